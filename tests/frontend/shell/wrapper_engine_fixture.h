#pragma once
// What the engine client's tests against the real engine share: a started
// engine, a client with the small fixture table loaded, a folder per test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text_convert.h"
#include "shell/spreadsheet_wrapper.h"

namespace wrapper_test {

inline std::u16string LastError() { return SpreadsheetWrapper_GetLastError(); }
inline std::string LastErrorUtf8() { return platform::ToUtf8(SpreadsheetWrapper_GetLastError()); }
inline std::u16string Wide(const std::string& utf8) { return platform::ToUtf16(utf8); }

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class WrapperEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SpreadsheetWrapper_GlobalInit(), 1);
        client_ = SpreadsheetWrapper_Create();
        ASSERT_NE(client_, nullptr);
        dir_ = std::filesystem::temp_directory_path() /
               ("tamborix_wrapper_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        SpreadsheetWrapper_Destroy(client_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Loads the fixture as the table control does when a file is in the grid.
    void LoadFixture() {
        std::string path = std::string(TAMBORIX_TEST_DATA_DIR) + "/csv/client_cells.csv";
        ASSERT_EQ(ss_load_csv(client_->handle, path.c_str()), 0) << ss_get_last_error(client_->handle);
        client_->hasData = 1;
        client_->modified = 0;
    }

    std::u16string Cell(int column, int row) { return SpreadsheetWrapper_GetCellText(client_, column, row); }

    SpreadsheetClient* client_ = nullptr;
    std::filesystem::path dir_;
};

}  // namespace wrapper_test
