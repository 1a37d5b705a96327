// The formula histories of a handle: adding, reading as JSON, clearing,
// limits, and moving with column inserts and deletes.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <shared_mutex>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "spreadsheet/services/formula/formula_history.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::c_api::HandleLock;

// Exercises the two histories a handle keeps, one for the formula row and one for formula columns,
// through two parallel sets of C functions. Most tests add entries to an empty handle, then
// compare the JSON that small helpers read back. Both kinds add up in one count, but each has its
// own limit, column list and clearing. Column inserts and deletes must move a history together
// with the formulas it belongs to, without touching the other kind. The wrapper behind the handle
// is opened only to look at its formula columns or to take its history manager away.
SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// Returns one column's formula-row history as JSON; a maxEntries of 0 asks for every entry. A
// failed call is reported with EXPECT, since the ASSERT macros work only in functions returning
// void.
std::string historyOf(SS_Spreadsheet* handle, int32_t column, int32_t maxEntries = 0) {
    char buffer[4096];
    EXPECT_EQ(ss_formula_history_get(handle, column, buffer, sizeof buffer, maxEntries), SS_OK)
        << ss_get_last_error(handle);
    return buffer;
}

// The same for the formula-column history, always with every entry.
std::string columnHistoryOf(SS_Spreadsheet* handle, int32_t column) {
    char buffer[4096];
    EXPECT_EQ(ss_formula_column_history_get(handle, column, buffer, sizeof buffer, 0), SS_OK)
        << ss_get_last_error(handle);
    return buffer;
}

// Returns the indexes of the columns that have a history as a JSON array in ascending order, such
// as "[0,3,7]". The flag picks the formula-column history over the formula row's.
std::string listOf(SS_Spreadsheet* handle, bool formulaColumns = false) {
    char buffer[256];
    int32_t code = formulaColumns ? ss_formula_column_history_list_columns(handle, buffer, sizeof buffer)
                                  : ss_formula_history_list_columns(handle, buffer, sizeof buffer);
    EXPECT_EQ(code, SS_OK);
    return buffer;
}

class FormulaHistoryTest : public CApiTest {
protected:
    // The handle is checked before it joins the fixture's list, so a null never gets in. A failure
    // here also keeps the test body from running.
    void SetUp() override {
        CApiTest::SetUp();
        handle = ss_create();
        ASSERT_NE(handle, nullptr);
        handles_.push_back(handle);
    }
    SS_Spreadsheet* handle = nullptr;
};

TEST_F(FormulaHistoryTest, HistoryIsCompactSortedJsonNewestFirst) {
    ASSERT_EQ(ss_formula_history_add(handle, 1, "B", "=SUM(B2:B9)", "45", "number"), SS_OK);
    // Name, result and type may be null and come back as empty strings; only the formula is
    // required.
    ASSERT_EQ(ss_formula_history_add(handle, 1, nullptr, "=MAX(B2:B9)", nullptr, nullptr), SS_OK);
    const std::string json = historyOf(handle, 1);
    // The keys are in alphabetical order with no spaces between tokens. The timestamp differs on
    // every run, so only its characters are checked. The raw strings need the delimiter "re"
    // because the JSON itself contains a parenthesis followed by a quote, which would end a plain
    // raw string.
    const std::regex expected(
        R"re(\[\{"columnIndex":1,"columnName":"","formula":"=MAX\(B2:B9\)","result":"","timestamp":"[0-9T:.-]+","type":""\},)re"
        R"re(\{"columnIndex":1,"columnName":"B","formula":"=SUM\(B2:B9\)","result":"45","timestamp":"[0-9T:.-]+","type":"number"\}\])re");
    EXPECT_TRUE(std::regex_match(json, expected)) << json;
    // A column without history is an empty array, not an error.
    EXPECT_EQ(historyOf(handle, 5), "[]");

    // The JSON and its NUL must fit: one byte short leaves the buffer alone.
    std::string buffer(json.size() + 8, '#');
    // The length without the NUL, so this size is one byte short and exact + 1 is the smallest
    // that works.
    const int32_t exact = static_cast<int32_t>(json.size());
    EXPECT_EQ(ss_formula_history_get(handle, 1, buffer.data(), exact, 0), SS_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(ss_get_last_error(handle), "Buffer too small");
    // The '#' filling shows that the refused call wrote nothing, not even a cut-off text.
    EXPECT_EQ(buffer, std::string(json.size() + 8, '#'));
    ASSERT_EQ(ss_formula_history_get(handle, 1, buffer.data(), exact + 1, 0), SS_OK);
    EXPECT_STREQ(buffer.c_str(), json.c_str());
    // The successful read also reset the error stored by the refused one.
    EXPECT_EQ(ss_get_last_error_code(handle), 0);

    // maxEntries 1: the newest only; 0 and below: every entry.
    EXPECT_EQ(historyOf(handle, 1, 1).find("=SUM"), std::string::npos);
    EXPECT_NE(historyOf(handle, 1, 1).find("=MAX"), std::string::npos);
    EXPECT_EQ(historyOf(handle, 1, -1), json);
}

TEST_F(FormulaHistoryTest, AddKeepsOnlyFormulasAndHonoursTheLimit) {
    ASSERT_EQ(ss_formula_history_add(handle, 0, "A", "=SUM(A2:A4)", nullptr, nullptr), SS_OK);
    ASSERT_EQ(ss_formula_history_count(handle), 1);
    // Text without a leading '=' is dropped quietly: the call reports success but the count stays
    // at 1.
    EXPECT_EQ(ss_formula_history_add(handle, 0, "A", "SUM(A2:A4)", nullptr, nullptr), SS_OK);
    EXPECT_EQ(ss_formula_history_count(handle), 1);

    EXPECT_EQ(ss_formula_history_get_max_per_column(handle), 5);
    ASSERT_EQ(ss_formula_history_set_max_per_column(handle, 2), SS_OK);
    EXPECT_EQ(ss_formula_history_get_max_per_column(handle), 2);
    // With the entry from the start, four formulas have been offered to a limit of 2. The oldest
    // ones give way, which leaves "=2" and "=3".
    for (const char* formula : {"=1", "=2", "=3"}) ASSERT_EQ(ss_formula_history_add(handle, 0, "A", formula, nullptr, nullptr), SS_OK);
    EXPECT_EQ(ss_formula_history_count(handle), 2);
    EXPECT_NE(historyOf(handle, 0).find("\"formula\":\"=3\""), std::string::npos);

    // The formula-column limit is a separate one.
    EXPECT_EQ(ss_formula_column_history_get_max_per_row(handle), 5);
    ASSERT_EQ(ss_formula_column_history_set_max_per_row(handle, 1), SS_OK);
    EXPECT_EQ(ss_formula_column_history_get_max_per_row(handle), 1);
    // With a limit of 1, the second formula pushes out the first.
    for (const char* formula : {"=A1*2", "=A1*3"})
        ASSERT_EQ(ss_formula_column_history_add(handle, 4, "E", formula, nullptr, nullptr), SS_OK);
    // Two entries of the formula row plus one of the formula column.
    EXPECT_EQ(ss_formula_history_count(handle), 3);  // both histories count
    EXPECT_NE(columnHistoryOf(handle, 4).find("=A1*3"), std::string::npos);
    // The entry at column 4 belongs to the formula column alone, so the formula row's history
    // there is empty.
    EXPECT_EQ(historyOf(handle, 4), "[]");

    EXPECT_EQ(ss_formula_history_set_max_per_column(handle, 0), SS_ERROR_INVALID_RANGE);
    EXPECT_EQ(ss_formula_column_history_set_max_per_row(handle, -4), SS_ERROR_INVALID_RANGE);
    // The refused limits of 0 and -4 leave the earlier 2 in force.
    EXPECT_EQ(ss_formula_history_get_max_per_column(handle), 2);
}

TEST_F(FormulaHistoryTest, ClearAndList) {
    // Added out of order on purpose, so that the list can only match if it is sorted.
    for (int32_t column : {7, 0, 3}) ASSERT_EQ(ss_formula_history_add(handle, column, "", "=1", nullptr, nullptr), SS_OK);
    ASSERT_EQ(ss_formula_column_history_add(handle, 2, "", "=2", nullptr, nullptr), SS_OK);
    EXPECT_EQ(listOf(handle), "[0,3,7]");
    EXPECT_EQ(listOf(handle, true), "[2]");

    // Only -1 means every column; other negative indexes such as -2 are refused, and the refusal
    // is stored as the last error.
    EXPECT_EQ(ss_formula_history_clear(handle, -2), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_get_last_error_code(handle), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_formula_history_clear(handle, 9), SS_OK);  // no history there
    ASSERT_EQ(ss_formula_history_clear(handle, 3), SS_OK);
    EXPECT_EQ(listOf(handle), "[0,7]");

    // Clearing every formula-column history leaves the formula row's.
    ASSERT_EQ(ss_formula_column_history_clear(handle, -1), SS_OK);
    EXPECT_EQ(listOf(handle, true), "[]");
    EXPECT_EQ(listOf(handle), "[0,7]");
    EXPECT_EQ(ss_formula_column_history_clear(handle, -5), SS_ERROR_OUT_OF_BOUNDS);
    // Also empties the formula row's history, after which saving must still succeed with nothing
    // to save.
    ASSERT_EQ(ss_formula_history_clear(handle, -1), SS_OK);
    EXPECT_EQ(listOf(handle), "[]");
    EXPECT_EQ(ss_formula_history_save(handle), SS_OK);

    char small[4];
    ASSERT_EQ(ss_formula_history_add(handle, 10, "", "=1", nullptr, nullptr), SS_OK);
    // "[10]" is four characters and needs a fifth byte for the NUL.
    EXPECT_EQ(ss_formula_history_list_columns(handle, small, sizeof small), SS_ERROR_BUFFER_TOO_SMALL);
}

// Column 1 is deleted first: its entry and formula go, column 2 takes index 1, and column 0, left
// of the change, stays. An insert at 0 then moves the remaining two to 1 and 2.
TEST_F(FormulaHistoryTest, ShiftsMoveHistoriesAndFormulas) {
    ASSERT_EQ(ss_formula_history_add(handle, 1, "B", "=SUM(B2:B4)", nullptr, nullptr), SS_OK);
    ASSERT_EQ(ss_formula_history_add(handle, 2, "C", "=SUM(C2:C4)", nullptr, nullptr), SS_OK);
    ASSERT_EQ(ss_formula_history_add(handle, 0, "A", "=COUNT(A2:A4)", nullptr, nullptr), SS_OK);
    ASSERT_EQ(ss_formula_row_set(handle, 1, "=SUM(B2:B4)"), SS_OK);
    ASSERT_EQ(ss_formula_row_set(handle, 2, "=SUM(C2:C4)"), SS_OK);
    ASSERT_EQ(ss_formula_row_set(handle, 0, "=COUNT(A2:A4)"), SS_OK);

    // Only one column can be shifted per call. The refused offset changes nothing, so the shift
    // below still starts from columns 0, 1 and 2.
    EXPECT_EQ(ss_formula_history_columns_shifted(handle, 1, 2), SS_ERROR_INVALID_RANGE);
    EXPECT_STREQ(ss_get_last_error(handle), "Offset must be +1 (insert) or -1 (delete)");

    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ss_formula_history_columns_shifted(handle, 1, -1), SS_OK);
    // Ends the capture and returns what the shift printed to standard output, where both the
    // removal and the move are logged.
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[FormulaRow] Removed formula for deleted column 1"), std::string::npos) << log;
    EXPECT_NE(log.find("[FormulaRow] Shifted column 2 → 1"), std::string::npos) << log;
    EXPECT_NE(log.find("[API] Columns shifted at position 1 by -1"), std::string::npos) << log;

    const std::string moved = historyOf(handle, 1);
    // Only the index is rewritten. The stored name "C" and the formula text stay as they were
    // entered, although the entry now sits at column 1.
    EXPECT_NE(moved.find("\"columnIndex\":1,\"columnName\":\"C\",\"formula\":\"=SUM(C2:C4)\""), std::string::npos)
        << moved;
    EXPECT_EQ(moved.find("=SUM(B2:B4)"), std::string::npos);
    EXPECT_EQ(historyOf(handle, 2), "[]");
    EXPECT_EQ(listOf(handle), "[0,1]");
    char buffer[64];
    // The formulas in the formula row must move in step with their history, so the same shift is
    // checked on both.
    ASSERT_EQ(ss_formula_row_get(handle, 1, buffer, sizeof buffer), SS_OK);
    EXPECT_STREQ(buffer, "=SUM(C2:C4)");
    ASSERT_EQ(ss_formula_row_get(handle, 0, buffer, sizeof buffer), SS_OK);
    EXPECT_STREQ(buffer, "=COUNT(A2:A4)");
    // Starts at 1 so that the 0 below must come from the call.
    int32_t has = 1;
    ASSERT_EQ(ss_formula_row_has_formula(handle, 2, &has), SS_OK);
    EXPECT_EQ(has, 0);

    // An insert before column 0 moves everything one to the right.
    ASSERT_EQ(ss_formula_history_columns_shifted(handle, 0, 1), SS_OK);
    EXPECT_EQ(listOf(handle), "[1,2]");
    ASSERT_EQ(ss_formula_row_get(handle, 2, buffer, sizeof buffer), SS_OK);
    EXPECT_STREQ(buffer, "=SUM(C2:C4)");
}

// Uses a loaded sheet, whose columns the formulas refer to. Setting a formula column also records
// it in the history, which is why the list reads [1,3] without any direct add.
TEST_F(CApiTest, FormulaColumnShiftsMoveTheHandlesFormulaColumns) {
    SS_Spreadsheet* handle = loadCsv("A,B,C,D\n1,2,3,4\n5,6,7,8\n");
    // Histories of a file are kept between runs: start from none.
    ASSERT_EQ(ss_formula_history_clear(handle, -1), SS_OK);
    ASSERT_EQ(ss_formula_column_history_clear(handle, -1), SS_OK);
    ASSERT_EQ(ss_formula_column_set(handle, 3, "=ZSCORE(A1)"), SS_OK) << ss_get_last_error(handle);
    ASSERT_EQ(ss_formula_column_set(handle, 1, "=RANK(A1)"), SS_OK) << ss_get_last_error(handle);
    // An entry of the other kind at the same index 3, to show that the shift leaves it alone.
    ASSERT_EQ(ss_formula_history_add(handle, 3, "D", "=SUM(D2:D4)", nullptr, nullptr), SS_OK);
    ASSERT_EQ(listOf(handle, true), "[1,3]");

    // An insert before column 2 moves column 3 to 4, while column 1 lies to the left and stays.
    ASSERT_EQ(ss_formula_column_history_columns_shifted(handle, 2, 1), SS_OK);
    EXPECT_EQ(listOf(handle, true), "[1,4]");
    EXPECT_EQ(listOf(handle), "[3]");  // the formula row's history does not move
    EXPECT_NE(columnHistoryOf(handle, 4).find("\"columnIndex\":4"), std::string::npos);
    int32_t has = 0;
    ASSERT_EQ(ss_formula_column_has_formula(handle, 4, &has), SS_OK);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(ss_formula_column_has_formula(handle, 3, &has), SS_OK);
    EXPECT_EQ(has, 0);
    auto* wrapper = wrapperOf(handle);
    // Shared mode is enough for reading, and the lock is taken only after the last C call of the
    // test.
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    ASSERT_EQ(wrapper->formulaColumnCells.size(), 2u);
    // The map key and the column stored in the entry must agree after a move, so both are checked.
    EXPECT_EQ(wrapper->formulaColumnCells.at(4).column, 4);
    // The formula's own references are not adjusted by the shift.
    EXPECT_EQ(wrapper->formulaColumnCells.at(4).formula, "=ZSCORE(A1)");
    EXPECT_EQ(wrapper->formulaColumnCells.at(1).column, 1);
}

TEST_F(FormulaHistoryTest, BadArgumentsAreRefusedBeforeAnyChange) {
    char buffer[64];
    // Leaves a known error on the handle, so that the check after the loop can tell whether a
    // later call replaced it.
    ASSERT_EQ(ss_formula_history_columns_shifted(handle, 0, 0), SS_ERROR_INVALID_RANGE);  // stored
    struct Case {
        const char* call;
        int32_t code;
        int32_t expected;
    };
    // The calls run here in order, while the array is being filled; the loop only compares the
    // codes they returned. The functions that return a number answer a null handle with -1 and not
    // with an error code.
    const Case cases[] = {
        {"add null handle", ss_formula_history_add(nullptr, 0, "", "=1", nullptr, nullptr), SS_ERROR_NULL_POINTER},
        {"add null formula", ss_formula_history_add(handle, 0, "", nullptr, nullptr, nullptr), SS_ERROR_NULL_POINTER},
        {"add negative column", ss_formula_column_history_add(handle, -1, "", "=1", nullptr, nullptr),
         SS_ERROR_OUT_OF_BOUNDS},
        {"get null buffer", ss_formula_history_get(handle, 0, nullptr, 8, 0), SS_ERROR_NULL_POINTER},
        {"get size 0", ss_formula_column_history_get(handle, 0, buffer, 0, 0), SS_ERROR_INVALID_RANGE},
        {"get negative column", ss_formula_history_get(handle, -1, buffer, sizeof buffer, 0), SS_ERROR_OUT_OF_BOUNDS},
        {"list null buffer", ss_formula_column_history_list_columns(handle, nullptr, 8), SS_ERROR_NULL_POINTER},
        {"list size 0", ss_formula_history_list_columns(handle, buffer, 0), SS_ERROR_INVALID_RANGE},
        {"clear null handle", ss_formula_history_clear(nullptr, 0), SS_ERROR_NULL_POINTER},
        {"save null handle", ss_formula_history_save(nullptr), SS_ERROR_NULL_POINTER},
        {"shift negative position", ss_formula_column_history_columns_shifted(handle, -1, 1), SS_ERROR_OUT_OF_BOUNDS},
        {"count null handle", ss_formula_history_count(nullptr), -1},
        {"limit null handle", ss_formula_column_history_get_max_per_row(nullptr), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << c.call;
    // Still the message from the start: none of the refusals in the table was stored on the
    // handle.
    EXPECT_STREQ(ss_get_last_error(handle), "Offset must be +1 (insert) or -1 (delete)");

    // Byte FF never occurs in UTF-8, and E2 82 below is a three-byte sequence cut short by the
    // quote. Unlike the refusals above, this kind is stored, and the name is checked as well as
    // the formula.
    EXPECT_EQ(ss_formula_history_add(handle, 0, "\xFF", "=1", nullptr, nullptr), SS_ERROR_PARSE);
    EXPECT_EQ(ss_formula_column_history_add(handle, 0, nullptr, "=\"\xE2\x82\"", nullptr, nullptr), SS_ERROR_PARSE);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid UTF-8 text");
    // Neither history took an entry from any refused call.
    EXPECT_EQ(ss_formula_history_count(handle), 0);
}

TEST_F(FormulaHistoryTest, HandleWithoutHistoryManager) {
    auto* wrapper = wrapperOf(handle);
    // Holds the manager while the handle goes without it, so that it can be handed back at the
    // end.
    std::unique_ptr<spreadsheet::services::formula::FormulaHistoryManager> manager;
    {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        manager = std::move(wrapper->formulaHistory);
    }
    EXPECT_EQ(ss_formula_history_add(handle, 0, "", "=1", nullptr, nullptr), SS_ERROR_NOT_INITIALIZED);
    EXPECT_STREQ(ss_get_last_error(handle), "Formula history manager not initialized");
    char buffer[16];
    EXPECT_EQ(ss_formula_column_history_list_columns(handle, buffer, sizeof buffer), SS_ERROR_NOT_INITIALIZED);
    // An offset of 7 and the column -2 below would be refused for their values, but the missing
    // manager is reported first.
    EXPECT_EQ(ss_formula_history_columns_shifted(handle, 0, 7), SS_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(ss_formula_history_clear(handle, -2), SS_ERROR_NOT_INITIALIZED);
    // The number getters answer -1 and leave the last error.
    EXPECT_EQ(ss_formula_history_count(handle), -1);
    EXPECT_EQ(ss_formula_history_get_max_per_column(handle), -1);
    EXPECT_EQ(ss_get_last_error_code(handle), SS_ERROR_NOT_INITIALIZED);
    // The formula row still works without a history.
    EXPECT_EQ(ss_formula_row_set(handle, 0, "=1+1"), SS_OK);
    // Puts the manager back under the lock, once no more C calls follow, so the handle is whole
    // again when the test ends.
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    wrapper->formulaHistory = std::move(manager);
}

}  // namespace
