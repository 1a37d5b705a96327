#pragma once
// What every test of the C interface shares: a started engine, a folder of
// its own per test, fixture files and a loaded handle.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/temp_folder.h"

namespace c_api_test {

// A text value record as a caller fills one (a paste's cells).
inline SS_CellValue textRecord(const char* text) {
    SS_CellValue value;
    std::memset(&value, 0, sizeof value);
    value.type = SS_VALUE_TEXT;
    std::snprintf(value.text, sizeof value.text, "%s", text);
    return value;
}

// Loads the CSV file at path as the window loads it (ss_load_csv_async,
// every column indexed after the load) and waits for the load's end,
// indexes included; the load's result.
inline int32_t loadWithIndexes(SS_Spreadsheet* handle, const std::string& path) {
    SS_CSVLoadParams params{};
    params.file_path = path.c_str();
    params.flags = 1;
    AsyncOperation* op = nullptr;
    if (ss_load_csv_async(handle, &params, &op) != 0 || !op) return -1;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

// Runs a background operation started by `start` to its end and destroys
// it; its result, or the start's code when it started none. An operation
// that ended has made all its progress.
inline int32_t runToEnd(const std::function<int32_t(AsyncOperation**)>& start) {
    AsyncOperation* op = nullptr;
    const int32_t started = start(&op);
    if (started != 0) return started;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

// A folder of its own for each test, removed afterwards.
class CApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ss_initialize(), 0);
        folder_ = std::make_unique<tamborix::test::TempFolder>("tamborix_c_api_");
        dir_ = folder_->path();
    }
    void TearDown() override {
        for (SS_Spreadsheet* handle : handles_) ss_destroy(handle);
        folder_.reset();
    }

    std::string writeFile(const std::string& name, const std::string& content) {
        std::filesystem::path path = dir_ / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // A CSV file of `rows` data rows under a header, large enough to parse
    // for a while.
    std::string writeLargeFile(const std::string& name, int rows) {
        std::string content = "id,name,amount\n";
        content.reserve(static_cast<size_t>(rows) * 24);
        for (int row = 0; row < rows; ++row)
            content += std::to_string(row) + ",name" + std::to_string(row % 977) + "," + std::to_string(row * 3) + "\n";
        return writeFile(name, content);
    }

    // A new handle with the CSV text loaded by ss_load_csv; destroyed at the
    // end of the test.
    SS_Spreadsheet* loadCsv(const std::string& content, const std::string& name = "table.csv") {
        SS_Spreadsheet* handle = ss_create();
        EXPECT_NE(handle, nullptr);
        if (!handle) return nullptr;
        handles_.push_back(handle);
        std::string path = writeFile(name, content);
        EXPECT_EQ(ss_load_csv(handle, path.c_str()), 0) << ss_get_last_error(handle);
        return handle;
    }

    std::unique_ptr<tamborix::test::TempFolder> folder_;
    std::filesystem::path dir_;
    std::vector<SS_Spreadsheet*> handles_;
};

}  // namespace c_api_test
