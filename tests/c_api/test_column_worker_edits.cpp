// Changes of many cells that the window starts on an engine worker: a date
// column's format change (ss_convert_column_date_format_async) and a paste
// of tab-separated text (ss_paste_text_async). Each is one undo step; a read
// made at a break of the format change sees the column whole, with its new
// format; a paste's text is split as the window splits it and its columns'
// types follow the pasted cells.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "boundary_reader.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_types.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "paged_table.h"

namespace {

using c_api_test::BoundaryReader;
using c_api_test::CApiTest;

// More than the leading bytes a load probes for binary content.
constexpr int kRows = 5000;

// Whether a row of the day column holds "n/a" instead of a date: every
// tenth from the 25th on (the first rows decide the column's type).
bool notADate(int i) { return i >= 24 && i % 10 == 4; }
constexpr int kNotDates = (kRows - 24 + 9) / 10;

// A header, then ids and dates 2024-01-01..28 in the day column.
std::string dateTable() {
    std::string text = "id,day\n";
    for (int i = 0; i < kRows; ++i) {
        const int d = i % 28 + 1;
        const std::string day = notADate(i) ? "n/a" : "2024-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d);
        text += std::to_string(i) + "," + day + "\n";
    }
    return text;
}

// The day column's data rows as a reader is shown them, in one call.
std::vector<std::string> days(SS_Spreadsheet* handle) {
    SS_Range range{1, 1, kRows, 1};
    std::vector<SS_CellValue> values(kRows);
    int32_t count = 0;
    EXPECT_EQ(ss_get_range_values(handle, &range, values.data(), kRows, &count), 0) << ss_get_last_error(handle);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < count; ++i) texts.emplace_back(values[size_t(i)].text);
    return texts;
}

std::string cellText(SS_Spreadsheet* handle, int row, int column) {
    SS_CellValue value{};
    EXPECT_EQ(ss_get_cell(handle, row, column, &value), 0);
    return value.text;
}

int32_t finish(AsyncOperation* op) {
    while (!ss_async_is_complete(op)) std::this_thread::yield();
    EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

class ColumnWorkerEditsTest : public CApiTest {
protected:
    void TearDown() override {
        spreadsheet::c_api::setDateFormatSliceRows(0);
        CApiTest::TearDown();
    }

    // The date table in memory or in pages (the file padded to the paged
    // size with bytes that cost no disk; the padding's one cell cleared).
    SS_Spreadsheet* table(bool paged) {
        SS_Spreadsheet* handle = nullptr;
        if (!paged) {
            handle = loadCsv(dateTable());
        } else {
            handle = ss_create();
            handles_.push_back(handle);
            c_api_test::loadPadded(handle, writeFile("paged.csv", dateTable()), kRows + 1);
        }
        int32_t type = 0;
        EXPECT_EQ(ss_get_column_type(handle, 1, &type), 0);
        EXPECT_EQ(type, 5) << "the day column is a date column";
        ss_clear_history(handle);
        return handle;
    }
};

TEST_F(ColumnWorkerEditsTest, AFormatChangeOnTheWorkerIsOneStepAndEachBreakShowsTheColumnWhole) {
    // Several slices in a short table.
    spreadsheet::c_api::setDateFormatSliceRows(600);
    for (bool paged : {false, true}) {
        SCOPED_TRACE(paged ? "paged" : "in memory");
        SS_Spreadsheet* h = table(paged);
        const std::vector<std::string> before = days(h);
        ASSERT_EQ(before[2], "2024-01-03");

        BoundaryReader reader(h, [h] { return days(h); });
        int32_t valid = -1, invalid = -1;
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_convert_column_date_format_async(h, 1, "dd.MM.yyyy", 1, &valid, &invalid, &op), 0);
        ASSERT_NE(op, nullptr);
        reader.op = op;
        while (!ss_async_is_complete(op)) std::this_thread::yield();
        reader.stop();
        EXPECT_EQ(finish(op), 0) << ss_get_last_error(h);
        EXPECT_EQ(valid, kRows - kNotDates);
        EXPECT_EQ(invalid, kNotDates);
        const std::vector<std::string> after = days(h);
        EXPECT_EQ(after[2], "03.01.2024");
        EXPECT_EQ(after[24], "n/a");

        // The new format is in place before the first cell is judged: every
        // read between slices shows it, over cells the change never touches.
        ASSERT_GE(reader.reads.size(), 2u);
        for (size_t k = 0; k < reader.reads.size(); ++k) EXPECT_EQ(reader.reads[k], after) << "read " << k;
        reader.expectProgressMovedWithin();

        // One step, taken back and made again on the worker. The undo puts
        // back only the specification: it walks no cell and takes no break.
        ASSERT_EQ(ss_can_undo(h), 1);
        BoundaryReader undoReader(h, [h] { return days(h); });
        op = nullptr;
        ASSERT_EQ(ss_undo_async(h, &op), 0);
        undoReader.op = op;
        EXPECT_EQ(finish(op), 0) << ss_get_last_error(h);
        undoReader.stop();
        EXPECT_TRUE(undoReader.reads.empty());
        EXPECT_EQ(days(h), before);
        EXPECT_EQ(ss_can_undo(h), 0);
        op = nullptr;
        ASSERT_EQ(ss_redo_async(h, &op), 0);
        EXPECT_EQ(finish(op), 0) << ss_get_last_error(h);
        EXPECT_EQ(days(h), after);

        // The call on the caller's thread is the same step.
        int32_t syncValid = 0, syncInvalid = 0;
        ASSERT_EQ(ss_convert_column_date_format(h, 1, "yyyyMMdd", 1, &syncValid, &syncInvalid), 0);
        EXPECT_EQ(syncValid, kRows - kNotDates);
        EXPECT_EQ(cellText(h, 3, 1), "20240103");
        ASSERT_EQ(ss_undo(h), 0);
        EXPECT_EQ(days(h), after);
    }
}

TEST_F(ColumnWorkerEditsTest, ARefusedFormatChangeRecordsNothing) {
    SS_Spreadsheet* h = table(false);
    const std::vector<std::string> before = days(h);
    struct Case {
        const char* name;
        int32_t column;
        const char* pattern;
        int32_t code;
        const char* message;
    };
    for (const Case& c : {Case{"empty pattern", 1, "", SS_ERROR_INVALID_FORMAT, "Format string cannot be empty"},
                          Case{"column past the table's", 702, "dd.MM.yyyy", SS_ERROR_OPERATION_FAILED, nullptr},
                          Case{"text that is not UTF-8", 1, "dd\xff", SS_ERROR_PARSE, nullptr}}) {
        SCOPED_TRACE(c.name);
        int32_t valid = -1, invalid = -1;
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_convert_column_date_format_async(h, c.column, c.pattern, 1, &valid, &invalid, &op), 0);
        EXPECT_EQ(finish(op), c.code);
        if (c.message) {
            EXPECT_STREQ(ss_get_last_error(h), c.message);
        }
        EXPECT_EQ(valid, 0);
        EXPECT_EQ(invalid, 0);
        EXPECT_EQ(ss_can_undo(h), 0);
        EXPECT_EQ(days(h), before);
    }
    // Refused before any worker starts.
    AsyncOperation* op = nullptr;
    EXPECT_EQ(ss_convert_column_date_format_async(h, -1, "dd.MM.yyyy", 1, nullptr, nullptr, &op), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_convert_column_date_format_async(h, 1, nullptr, 1, nullptr, nullptr, &op), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_convert_column_date_format_async(nullptr, 1, "dd.MM.yyyy", 1, nullptr, nullptr, &op),
              SS_ERROR_NULL_POINTER);
    EXPECT_EQ(op, nullptr);
}

TEST_F(ColumnWorkerEditsTest, InsideAnOpenBatchTheChangeIsMadeAtOnceAndJudgedByTheNewFormat) {
    SS_Spreadsheet* h = table(false);
    ASSERT_EQ(ss_begin_batch(h, "outer"), 0);
    int32_t valid = 0, invalid = 0;
    ASSERT_EQ(ss_convert_column_date_format(h, 1, "yyyyMMdd", 1, &valid, &invalid), 0);
    EXPECT_EQ(valid, kRows - kNotDates);
    EXPECT_EQ(invalid, kNotDates);
    EXPECT_EQ(cellText(h, 3, 1), "20240103");
    ASSERT_EQ(ss_end_batch(h), 0);
    EXPECT_EQ(cellText(h, 3, 1), "20240103");
}

TEST_F(ColumnWorkerEditsTest, APastedTextIsSplitOnTheWorkerAsOneStep) {
    SS_Spreadsheet* h = loadCsv("name,city,amount\nann,oslo,5\nbob,rome,7\ncid,oslo,9\ndan,bern,4\n");
    ss_clear_history(h);
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::vector<std::string>> rows;  // rows 1..3, columns 0..2 afterwards
    };
    const std::vector<Case> cases = {
        {"line feeds, a final break adds no row", "x1\ty1\nx2\ty2\n",
         {{"x1", "y1", "5"}, {"x2", "y2", "7"}, {"cid", "oslo", "9"}}},
        {"carriage returns alone and with line feeds", "x1\ty1\r\nx2\ty2\rx3\ty3",
         {{"x1", "y1", "5"}, {"x2", "y2", "7"}, {"x3", "y3", "9"}}},
        {"spaces trimmed, a field of spaces and a short row clear their cells", "  a b \t   \tz\nq\n",
         {{"a b", "", "z"}, {"q", "", ""}, {"cid", "oslo", "9"}}},
        {"an empty last field keeps its row", "p\t\n\t",
         {{"p", "", "5"}, {"", "", "7"}, {"cid", "oslo", "9"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncOperation* op = nullptr;
        ASSERT_EQ(ss_paste_text_async(h, 1, 0, c.text, &op), 0);
        ASSERT_EQ(finish(op), 0) << ss_get_last_error(h);
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) EXPECT_EQ(cellText(h, r + 1, col), c.rows[r][col]) << r + 1 << "," << col;
        EXPECT_EQ(cellText(h, 4, 0), "dan");
        // One step takes the whole paste back.
        ASSERT_EQ(ss_undo(h), 0);
        EXPECT_EQ(cellText(h, 1, 0), "ann");
        EXPECT_EQ(cellText(h, 2, 1), "rome");
        EXPECT_EQ(cellText(h, 1, 2), "5");
        EXPECT_EQ(ss_can_undo(h), 0);
    }

    // Past the table's last column: refused on the worker, nothing recorded.
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_paste_text_async(h, 1, 701, "a\tb", &op), 0);
    EXPECT_EQ(finish(op), SS_ERROR_OPERATION_FAILED);
    EXPECT_STREQ(ss_get_last_error(h), "Pasted data exceeds table boundaries.");
    EXPECT_EQ(ss_can_undo(h), 0);
    // Refused at once.
    op = nullptr;
    EXPECT_EQ(ss_paste_text_async(h, -1, 0, "a", &op), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_paste_text_async(h, 1, 0, "a\xff", &op), SS_ERROR_PARSE);
    EXPECT_EQ(ss_paste_text_async(h, 1, 0, nullptr, &op), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(op, nullptr);
}

TEST_F(ColumnWorkerEditsTest, APasteOnTheWorkerTakesBreaksAndItsColumnsTypesFollowTheCells) {
    // More cells than one block of the range write, in an indexed column.
    constexpr int kLong = 20000;
    std::string csv = "id,code\n";
    for (int i = 0; i < kLong; ++i) csv += std::to_string(i) + ",c" + std::to_string(i % 7) + "\n";
    SS_Spreadsheet* h = loadCsv(csv);
    ASSERT_EQ(ss_build_basic_index_column(h, 1), 0) << ss_get_last_error(h);
    ss_clear_history(h);
    std::string text;
    for (int i = 0; i < kLong; ++i) {
        const int d = i % 28 + 1;
        text += "2023-05-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "\t" + std::to_string(i) + "\n";
    }

    auto* wrapper = static_cast<SpreadsheetWrapper*>(h);
    int breaks = 0;
    wrapper->historyStepBreakHook = [&](double) { ++breaks; };
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_paste_text_async(h, 1, 1, text.c_str(), &op), 0);
    EXPECT_EQ(finish(op), 0) << ss_get_last_error(h);
    wrapper->historyStepBreakHook = nullptr;
    EXPECT_GT(breaks, 0) << "the paste took no break";

    // The code column now holds dates: detected as a date column.
    int32_t type = 0;
    ASSERT_EQ(ss_get_column_type(h, 1, &type), 0);
    EXPECT_EQ(type, 5);
    SS_CellValue value{};
    ASSERT_EQ(ss_get_cell(h, 3, 1, &value), 0);
    EXPECT_EQ(std::string(value.text), "2023-05-03");
    EXPECT_EQ(cellText(h, kLong, 2), std::to_string(kLong - 1));
}

}  // namespace
