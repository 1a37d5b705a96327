// What a load tells its caller: why it failed, in words, through the handle
// and through the load's last progress record; progress that never goes
// back; and the writer's reason when a file cannot be written.

#include <memory>

#include "../storage_paged/temp_folder.h"
#include "c_api_fixture.h"
#include "load_flow.h"

using c_api_test::CApiTest;

namespace {

// Loads the file in the background with every column indexed, keeping
// every record in `flow`; the result.
int32_t loadAsync(SS_Spreadsheet* handle, const std::string& path, LoadFlow& flow) {
    AsyncOperation* op = nullptr;
    if (load_flow_start(&flow, handle, path.c_str(), 1, &op) != 0) return -100;
    const int32_t result = load_flow_wait(op);
    ss_async_destroy(op);
    return result;
}

}  // namespace

// A binary file is refused as not a table of text, through both loads; the
// background load's last record carries the same words, so a caller whose
// later calls cleared the handle's error still has them.
TEST_F(CApiTest, ABinaryFileFailsToLoadWithTheReasonInWords) {
    const std::string binary = writeFile("picture.csv", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20));
    SS_Spreadsheet* handle = loadCsv("k,v\nkept,1\n");
    EXPECT_EQ(ss_load_csv(handle, binary.c_str()), -6);
    EXPECT_NE(std::string(ss_get_last_error(handle)).find("Not a CSV text file (binary content)"), std::string::npos)
        << ss_get_last_error(handle);

    auto flow = std::make_unique<LoadFlow>();
    EXPECT_EQ(loadAsync(handle, binary, *flow), -6);
    EXPECT_EQ(ss_get_last_error_code(handle), -6);
    EXPECT_NE(std::string(ss_get_last_error(handle)).find("Not a CSV text file (binary content)"), std::string::npos)
        << ss_get_last_error(handle);
    ASSERT_GT(flow->count, 0);
    const SS_CSVLoadStatus& last = flow->records[flow->count - 1];
    EXPECT_FALSE(last.is_loading);
    EXPECT_FALSE(last.csv_data_ready);
    EXPECT_NE(std::string(last.status_message).find("binary content"), std::string::npos) << last.status_message;
    // The table open before is still there.
    SS_CellValue kept{};
    ASSERT_EQ(ss_get_cell(handle, 1, 0, &kept), 0);
    EXPECT_STREQ(kept.text, "kept");
}

// Within one load the progress shown never goes back: the load phase rises
// to its end, the data once ready stays ready, and the index phase's
// progress rises to its end.
TEST_F(CApiTest, LoadProgressNeverGoesBack) {
    std::string text = "id,name,amount,flag,day,code,note,score\n";
    for (int row = 0; row < 60000; ++row)
        text += std::to_string(row) + ",name" + std::to_string(row % 977) + "," + std::to_string(row * 3) + "," +
                (row % 2 ? "true" : "false") + ",2024-01-" + std::to_string(10 + row % 19) + ",C" +
                std::to_string(row % 31) + ",note " + std::to_string(row) + "," + std::to_string(row % 100) + ".5\n";
    const std::string path = writeFile("wide.csv", text);
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    auto flow = std::make_unique<LoadFlow>();
    ASSERT_EQ(loadAsync(handle, path, *flow), 0) << ss_get_last_error(handle);
    ASSERT_GT(flow->count, 0);
    ASSERT_LT(flow->count, LOAD_FLOW_MAX_RECORDS);
    EXPECT_TRUE(flow->records[flow->count - 1].indexing_complete);
    EXPECT_FLOAT_EQ(flow->records[flow->count - 1].indexing_progress, 1.0f);
    float load = 0, indexing = 0;
    bool ready = false;
    for (int i = 0; i < flow->count; ++i) {
        const SS_CSVLoadStatus& s = flow->records[i];
        SCOPED_TRACE("record " + std::to_string(i) + ": " + s.status_message);
        EXPECT_GE(s.progress, load);
        load = s.progress;
        if (ready) {
            EXPECT_TRUE(s.csv_data_ready);
        }
        ready = ready || s.csv_data_ready;
        if (!s.csv_data_ready) continue;
        EXPECT_GE(s.indexing_progress, indexing);
        indexing = s.indexing_progress;
    }
}

// A file the writer cannot finish says why.
TEST_F(CApiTest, AFailedWriteSaysWhy) {
    std::string rows = "a,b\n";
    for (int row = 0; row < 2000; ++row) rows += std::to_string(row) + ",value " + std::to_string(row) + "\n";
    SS_Spreadsheet* handle = loadCsv(rows);
    const std::string target = (dir_ / "out.csv").string();
    int32_t result = 0;
    std::string message;
    {
        tamborix::test::FileSizeLimit limit(4096);
        result = ss_export_csv(handle, target.c_str());
        message = ss_get_last_error(handle);
    }
    EXPECT_EQ(result, -5);
    EXPECT_NE(message.find("Cannot write file: " + target + ": File too large"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(target));
}
