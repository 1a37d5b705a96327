// The formula row (aggregates over visible rows, cached results, upkeep
// after edits) and the header-row judgement, driven through the exports.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "formula_flow.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/formula/operand_numbers.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::c_api::HandleLock;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;

// Text, numbers in B and C, an empty column D inside the data.
constexpr const char* kTable =
    "A,B,C,D,E\n"
    "x,1,10,,e\n"
    "y,2,20,,e\n"
    "z,3,30,,e\n";

SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

// A filter on one column keeping the rows whose number is not `value`.
void filterOut(SS_Spreadsheet* handle, int32_t column, int32_t op, double value) {
    SS_FilterCondition condition{};
    condition.op = op;
    condition.value = value;
    ASSERT_EQ(ss_filter_apply(handle, column, &condition), SS_OK) << ss_get_last_error(handle);
}

void setNumber(SS_Spreadsheet* handle, int32_t row, int32_t column, double value) {
    ASSERT_EQ(ss_set_cell_number(handle, row, column, value), SS_OK) << ss_get_last_error(handle);
}

std::string calculate(SS_Spreadsheet* handle, int32_t column, int32_t size = 256) {
    std::vector<char> buffer(static_cast<size_t>(size), '\x7f');
    EXPECT_EQ(ss_formula_row_calculate(handle, column, buffer.data(), size), SS_OK) << ss_get_last_error(handle);
    return buffer.data();
}

std::string resultOf(SS_Spreadsheet* handle, int32_t column, const std::string& formula) {
    EXPECT_EQ(ss_formula_row_set(handle, column, formula.c_str()), SS_OK);
    return calculate(handle, column);
}

TEST_F(CApiTest, FormulaRowResultsOfFormulas) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    struct Case {
        const char* formula;
        const char* expected;
    };
    const Case cases[] = {
        {"=SUM(B2:B4)", "6"},
        {"=SUM(B4:B2)", "6"},
        {"  =sum(B2:B4)  ", "6"},
        {"=SUM(B2:C4)", "66"},            // every column of the range
        {"=SUM(B2:B4, C2:C4)", "66"},     // every argument
        {"=SUM(B2:B4, 4)", "10"},
        {"=SUM(B2)", "1"},                // one cell, once
        {"=SUM((B2+B3)*2)", "6"},         // grouping of an expression argument kept
        {"=SUM(\"a,b\", B2:B4)", "6"},    // a comma inside a string separates nothing
        {"=SUM(B2:B100)", "6"},           // a range past the data
        {"=MAX(B2:C4)", "30"},
        {"=MIN(C2:C4)", "10"},
        {"=AVERAGE(B2:B4)", "2"},
        {"=MEDIAN(C2:C4)", "20"},
        {"=COUNT(A2:A4)", "3"},           // texts count
        {"=AVERAGE(D2:D4)", "#ERROR"},    // empty cells: nothing to divide by
        {"=SUM(b2:b4)", "#ERROR"},        // range letters must be upper case
        {"=SUM($B2:B4)", "#ERROR"},
        {"=SUM(B2:B4", "#ERROR"},
        {"=CORREL(B2:B4, C2:C4)", "#ERROR"},
        {"=1+2", "3"},
        {"=B3*C3", "40"},                 // evaluated at row 0 of the column
        {"plain text", "plain text"},
        {"=$B2", "#ERROR: Unexpected character: $"},
    };
    for (const Case& c : cases) EXPECT_EQ(resultOf(handle, 1, c.formula), c.expected) << c.formula;
}

TEST_F(CApiTest, FormulaRowCountsOnlyVisibleRows) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(resultOf(handle, 1, "=SUM(B2:B4)"), "6");
    ASSERT_EQ(ss_formula_row_set(handle, 2, "=SUM(B2:C4, B3)"), SS_OK);
    ASSERT_EQ(calculate(handle, 2), "68");
    filterOut(handle, 1, SS_FILTER_NOT_EQUAL, 2);  // hides row 3: B3 and C3
    EXPECT_EQ(calculate(handle, 1), "4");
    // Hidden rows leave ranges, not single references.
    EXPECT_EQ(calculate(handle, 2), "46");
    ASSERT_EQ(ss_filter_clear(handle, 1), SS_OK);
    EXPECT_EQ(calculate(handle, 1), "6");
    filterOut(handle, 1, SS_FILTER_GREATER, 100);  // hides every data row
    EXPECT_EQ(resultOf(handle, 1, "=AVERAGE(B2:B4)"), "0");  // no row left to aggregate
    EXPECT_EQ(resultOf(handle, 1, "=AVERAGE(B2:B5)"), "#ERROR");  // row 5 is visible and empty
}

TEST_F(CApiTest, FormulaRowAnswersFromItsCacheUntilTheTableChanges) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(resultOf(handle, 1, "=SUM(B2:B4)"), "6");
    ASSERT_EQ(resultOf(handle, 3, "=AVERAGE(D2:D4)"), "#ERROR");

    // A value written behind the interface's back is not seen: the result is cached.
    {
        auto* wrapper = wrapperOf(handle);
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        ASSERT_TRUE(wrapper->activeSheet->setCellValue(CellAddress(1, 1), CellValue::fromInteger(100)).isOk());
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(calculate(handle, 1), "6");
    EXPECT_EQ(calculate(handle, 3), "#ERROR");
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("[evaluateAggregateFormula] START"), std::string::npos);

    // An edit through the interface makes it compute again.
    setNumber(handle, 2, 1, 20);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(calculate(handle, 1), "123");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[evaluateAggregateFormula] Function result: 123"),
              std::string::npos);

    // Setting the formula again computes again; so does a load of another table.
    EXPECT_EQ(resultOf(handle, 1, "=SUM(B2:B4)"), "123");
    std::string other = writeFile("other.csv", "A,B\nx,5\ny,7\n");
    ASSERT_EQ(ss_load_csv(handle, other.c_str()), SS_OK);
    EXPECT_EQ(calculate(handle, 1), "12");
}

// Every kind of cell edit leaves the formula row computing the new total.
TEST_F(CApiTest, FormulaRowFollowsEveryEdit) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(resultOf(handle, 1, "=SUM(B2:B4)"), "6");
    const SS_Range b2b3{1, 1, 2, 1}, b2b4{1, 1, 3, 1}, b3b4{2, 1, 3, 1};
    SS_CellValue ones[2] = {};
    for (SS_CellValue& value : ones) {
        value.type = 2;
        value.number = 1;
    }
    struct Step {
        const char* edit;
        std::function<int32_t()> run;
        const char* total;
    };
    const Step steps[] = {
        {"set number", [&] { return ss_set_cell_number(handle, 1, 1, 10); }, "15"},
        {"set text", [&] { return ss_set_cell_text(handle, 2, 1, "20"); }, "33"},
        {"clear cell", [&] { return ss_clear_cell(handle, 3, 1); }, "30"},
        {"set range values", [&] { return ss_set_range_values(handle, &b2b3, ones, 2); }, "2"},
        {"set range value", [&] { return ss_set_range_value(handle, &b2b4, 2, nullptr, 5, false); }, "15"},
        {"clear range", [&] { return ss_clear_range(handle, &b3b4); }, "5"},
        {"fill down", [&] { return ss_fill_down(handle, 1, 1, 3, 1); }, "15"},
        {"undo", [&] { return ss_undo(handle); }, "5"},
        {"redo", [&] { return ss_redo(handle); }, "15"},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(step.run(), SS_OK) << step.edit << ": " << ss_get_last_error(handle);
        EXPECT_EQ(calculate(handle, 1), step.total) << step.edit;
    }
}

TEST_F(CApiTest, FormulaRowKeepsOneFormulaPerColumn) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    char buffer[64];
    int32_t has = -1;
    ASSERT_EQ(ss_formula_row_has_formula(handle, 2, &has), SS_OK);
    EXPECT_EQ(has, 0);
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(ss_formula_row_calculate(handle, 2, buffer, sizeof buffer), SS_OK);
    EXPECT_STREQ(buffer, "");
    ASSERT_EQ(ss_formula_row_get(handle, 2, buffer, sizeof buffer), SS_OK);
    EXPECT_STREQ(buffer, "");

    ASSERT_EQ(ss_formula_row_set(handle, 2, "=SUM(C2:C4)"), SS_OK);
    ASSERT_EQ(ss_formula_row_set(handle, 1, "=MAX(B2:B4)"), SS_OK);
    ASSERT_EQ(ss_formula_row_get(handle, 2, buffer, sizeof buffer), SS_OK);
    EXPECT_STREQ(buffer, "=SUM(C2:C4)");
    ASSERT_EQ(ss_formula_row_has_formula(handle, 2, &has), SS_OK);
    EXPECT_EQ(has, 1);

    ASSERT_EQ(ss_formula_row_clear(handle, 2), SS_OK);
    EXPECT_EQ(ss_formula_row_clear(handle, 2), SS_OK);  // nothing left to clear
    ASSERT_EQ(ss_formula_row_has_formula(handle, 2, &has), SS_OK);
    EXPECT_EQ(has, 0);
    ASSERT_EQ(ss_formula_row_has_formula(handle, 1, &has), SS_OK);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(ss_formula_row_clear_all(handle), SS_OK);
    ASSERT_EQ(ss_formula_row_has_formula(handle, 1, &has), SS_OK);
    EXPECT_EQ(has, 0);

    // Every set is remembered under the column's header text.
    char history[1024];
    ASSERT_EQ(ss_formula_history_get(handle, 2, history, sizeof history, 0), SS_OK);
    EXPECT_NE(std::string(history).find("\"columnName\":\"C\",\"formula\":\"=SUM(C2:C4)\""), std::string::npos)
        << history;
}

TEST_F(CApiTest, FormulaRowTextIsCutOnACharacterBoundary) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(ss_formula_row_set(handle, 1, "=\"\xC3\xA9\xC3\xA9\xC3\xA9\""), SS_OK);  // three é
    char buffer[4];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(ss_formula_row_calculate(handle, 1, buffer, sizeof buffer), SS_OK);
    EXPECT_STREQ(buffer, "\xC3\xA9");
    ASSERT_EQ(ss_formula_row_get(handle, 1, buffer, 1), SS_OK);
    EXPECT_STREQ(buffer, "");
}

TEST_F(CApiTest, FormulaRowRefusesBadArguments) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    char buffer[16];
    int32_t has = 0;
    // A stored error stays: these failures are not stored.
    ASSERT_EQ(ss_formula_history_columns_shifted(handle, 0, 5), SS_ERROR_INVALID_RANGE);
    const std::string before = ss_get_last_error(handle);
    EXPECT_EQ(ss_formula_row_set(nullptr, 0, "=1"), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_row_set(handle, 0, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_row_set(handle, -1, "=1"), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_formula_row_calculate(nullptr, 0, buffer, sizeof buffer), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_row_calculate(handle, 0, nullptr, sizeof buffer), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_row_calculate(handle, 0, buffer, 0), SS_ERROR_INVALID_RANGE);
    EXPECT_EQ(ss_formula_row_calculate(handle, -1, buffer, sizeof buffer), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_formula_row_get(handle, 0, buffer, 0), SS_ERROR_INVALID_RANGE);
    EXPECT_EQ(ss_formula_row_get(handle, -3, buffer, sizeof buffer), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_formula_row_clear(nullptr, 0), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_row_clear(handle, -1), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_formula_row_clear_all(nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_row_has_formula(handle, 0, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_row_has_formula(handle, -1, &has), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_get_last_error(handle), before);

    // Text that is not UTF-8 is refused and nothing is stored.
    EXPECT_EQ(ss_formula_row_set(handle, 0, "=SUM(\"\xC3\")"), SS_ERROR_PARSE);
    EXPECT_STREQ(ss_get_last_error(handle), "Invalid UTF-8 text");
    ASSERT_EQ(ss_formula_row_has_formula(handle, 0, &has), SS_OK);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(ss_get_last_error_code(handle), 0);  // cleared by the call that succeeded
}

// Whole columns going in or out (and their undo) leave each formula of the
// row naming the cells it named; which column it belongs to is reported
// apart, with ss_formula_history_columns_shifted.
TEST_F(CApiTest, FormulaRowFormulasKeepTheirCellsWhenColumnsGoInOrOut) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(ss_formula_row_set(handle, 1, "=SUM(B2:B4)"), SS_OK);
    ASSERT_EQ(ss_formula_row_set(handle, 2, "=SUM(C2:C4)-SUM(A2:A4)"), SS_OK);
    char text[64];
    auto formulaOf = [&](int32_t column) {
        EXPECT_EQ(ss_formula_row_get(handle, column, text, sizeof text), SS_OK);
        return std::string(text);
    };
    ASSERT_EQ(ss_insert_columns(handle, 1, 2), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(formulaOf(1), "=SUM(D2:D4)");
    EXPECT_EQ(formulaOf(2), "=SUM(E2:E4)-SUM(A2:A4)");
    ASSERT_EQ(ss_formula_history_columns_shifted(handle, 1, 1), SS_OK);
    ASSERT_EQ(ss_formula_history_columns_shifted(handle, 1, 1), SS_OK);
    EXPECT_EQ(calculate(handle, 3), "6");

    ASSERT_EQ(ss_undo(handle), SS_OK);
    EXPECT_EQ(formulaOf(3), "=SUM(B2:B4)");
    EXPECT_EQ(formulaOf(4), "=SUM(C2:C4)-SUM(A2:A4)");

    // Column B deleted: a reference into it is no cell any more.
    ASSERT_EQ(ss_delete_columns(handle, 1, 1), SS_OK) << ss_get_last_error(handle);
    EXPECT_EQ(formulaOf(3), "=SUM(#REF!)");
    EXPECT_EQ(formulaOf(4), "=SUM(B2:B4)-SUM(A2:A4)");
}

TEST_F(CApiTest, FormulaRowWithoutTableAnswersInTheBuffer) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(ss_formula_row_set(handle, 1, "=SUM(B2:B4)"), SS_OK);
    auto* wrapper = wrapperOf(handle);
    std::shared_ptr<spreadsheet::storage::Sheet> sheet;
    {
        std::unique_lock<HandleLock> guard(wrapper->dataLock);
        sheet = std::move(wrapper->activeSheet);
    }
    char buffer[64];
    EXPECT_EQ(ss_formula_row_calculate(handle, 1, buffer, sizeof buffer), SS_ERROR_NOT_INITIALIZED);
    EXPECT_STREQ(buffer, "#ERROR: No active sheet");
    EXPECT_EQ(ss_get_last_error_code(handle), 0);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    wrapper->activeSheet = std::move(sheet);
}

TEST_F(CApiTest, FormulaRowFromC) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    FormulaFlow flow;
    ASSERT_EQ(formula_flow_apply(&flow, handle, 2, "=SUM(C2:C4)"), SS_OK);
    EXPECT_EQ(flow.has_formula, 1);
    EXPECT_STREQ(flow.result, "60");
    EXPECT_EQ(std::string(flow.history).rfind("[{\"columnIndex\":2,\"columnName\":\"C\",\"formula\":\"=SUM(C2:C4)\"", 0),
              0u)
        << flow.history;
    EXPECT_EQ(formula_flow_apply(&flow, handle, -1, "=1"), SS_ERROR_OUT_OF_BOUNDS);
}

// Readers answer from the cache while a writer edits: every answer is a total
// the table really had, and the last one is the final total.
TEST_F(CApiTest, FormulaRowReadersAndEditorsTogether) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(resultOf(handle, 1, "=SUM(B2:B4)"), "6");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                char buffer[32];
                if (ss_formula_row_calculate(handle, 1, buffer, sizeof buffer) != SS_OK) ++bad;
                int total = std::atoi(buffer);
                // B2 runs 1, 2, ..., 200 while B3 and B4 stay 2 and 3.
                if (total < 6 || total > 205) ++bad;
            }
        });
    }
    for (int value = 2; value <= 200; ++value) setNumber(handle, 1, 1, value);
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(calculate(handle, 1), "205");
}

// An edit that lands while a calculation runs, here between its reading of
// the rows and its putting the result in, makes it start again: the answer
// and the cached result are those of the table after the edit, never the
// result of the rows as they were.
TEST_F(CApiTest, FormulaRowCalculationStartsAgainAfterAnEditDuringIt) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    SpreadsheetWrapper* wrapper = wrapperOf(handle);
    ASSERT_EQ(ss_formula_row_set(handle, 1, "=SUM(B2:B4)"), SS_OK);
    std::string answer;
    {
        // A reader of the test's own keeps the calculation from putting its
        // result in; once its writer waits, new readers are turned away.
        std::shared_lock<HandleLock> reader(wrapper->dataLock);
        std::thread calculation([&] { answer = calculate(handle, 1); });
        // Probed from a thread other than this one, the window's, whose reads
        // do not queue behind a waiting writer.
        std::thread([&] {
            while (wrapper->dataLock.try_lock_shared()) {
                wrapper->dataLock.unlock_shared();
                std::this_thread::yield();
            }
        }).join();
        // The edit, as a cell edit leaves the handle (the writer itself waits
        // behind the calculation's).
        ASSERT_TRUE(wrapper->activeSheet->setCellValue(CellAddress(1, 1), CellValue::fromInteger(100)).isOk());
        spreadsheet::c_api::markFormulaRowStale(wrapper);
        reader.unlock();
        calculation.join();
    }
    EXPECT_EQ(answer, "105");
    char cached[32] = {};
    int32_t current = -1;
    ASSERT_EQ(ss_formula_row_get_result(handle, 1, cached, sizeof cached, &current), SS_OK);
    EXPECT_EQ(current, 1);
    EXPECT_STREQ(cached, "105");
}

// ss_formula_row_get_result answers from the cache only: nothing before the
// first calculation, the result while current, nothing once the table changed.
TEST_F(CApiTest, FormulaRowResultIsReadWithoutComputing) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    char text[32] = "old";
    int32_t current = -1;
    ASSERT_EQ(ss_formula_row_get_result(handle, 1, text, sizeof text, &current), SS_OK);  // no formula
    EXPECT_EQ(current, 0);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(ss_formula_row_set(handle, 1, "=SUM(B2:B4)"), SS_OK);
    ASSERT_EQ(ss_formula_row_get_result(handle, 1, text, sizeof text, &current), SS_OK);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(calculate(handle, 1), "6");
    ASSERT_EQ(ss_formula_row_get_result(handle, 1, text, sizeof text, &current), SS_OK);
    EXPECT_EQ(current, 1);
    EXPECT_STREQ(text, "6");
    setNumber(handle, 2, 1, 5);
    ASSERT_EQ(ss_formula_row_get_result(handle, 1, text, sizeof text, &current), SS_OK);
    EXPECT_EQ(current, 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(ss_formula_row_get_result(handle, -1, text, sizeof text, &current), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_formula_row_get_result(handle, 1, text, 0, &current), SS_ERROR_INVALID_RANGE);
    EXPECT_EQ(ss_formula_row_get_result(handle, 1, text, sizeof text, nullptr), SS_ERROR_NULL_POINTER);
}

// ---- tables past 1,048,576 rows

// Data row r (1-based, under the header "id,label,amount") holds the amount
// (r * 7919) % 100003 - 50001, except the last two rows, which hold the
// smallest and the largest amount of the table.
constexpr int64_t kLongRows = 1100000;

int64_t amountOfRow(int64_t row) {
    if (row == kLongRows) return 2000000;
    if (row == kLongRows - 1) return -2000000;
    return (row * 7919) % 100003 - 50001;
}

// Writes the table with labels of `labelLength` characters (long ones make
// the file big enough to be held in pages).
std::string writeLongTable(const std::filesystem::path& path, int labelLength) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    if (!out) return {};
    const std::string padding(static_cast<size_t>(labelLength), 'x');
    std::fputs("id,label,amount\n", out);
    for (int64_t row = 1; row <= kLongRows; ++row)
        std::fprintf(out, "%lld,%s,%lld\n", static_cast<long long>(row), padding.c_str(),
                     static_cast<long long>(amountOfRow(row)));
    std::fclose(out);
    return path.string();
}

// The formula row's texts of SUM, AVERAGE, COUNT, MIN and MAX over the whole
// amount column, worked out from the generator for the rows `keep` accepts.
std::vector<std::pair<std::string, std::string>> expectedAggregates(const std::function<bool(int64_t)>& keep) {
    int64_t total = 0, count = 0, lowest = INT64_MAX, highest = INT64_MIN;
    for (int64_t row = 1; row <= kLongRows; ++row) {
        const int64_t amount = amountOfRow(row);
        if (!keep(amount)) continue;
        total += amount;
        ++count;
        lowest = std::min(lowest, amount);
        highest = std::max(highest, amount);
    }
    const std::string range = "(C2:C" + std::to_string(kLongRows + 1) + ")";
    // The average as the engine writes a number of that value.
    const double average = static_cast<double>(total) / static_cast<double>(count);
    return {{"=SUM" + range, std::to_string(total)},
            {"=AVERAGE" + range, spreadsheet::formula::automaticNumber(average).toString()},
            {"=COUNT" + range, std::to_string(count)},
            {"=MIN" + range, std::to_string(lowest)},
            {"=MAX" + range, std::to_string(highest)}};
}

// The whole column aggregated at full length, then over the rows a filter
// on the amounts leaves visible.
void checkLongTable(SS_Spreadsheet* handle) {
    for (const auto& [formula, expected] : expectedAggregates([](int64_t) { return true; }))
        EXPECT_EQ(resultOf(handle, 2, formula), expected) << formula;
    filterOut(handle, 2, SS_FILTER_GREATER, 0);  // keeps the positive amounts
    for (const auto& [formula, expected] : expectedAggregates([](int64_t amount) { return amount > 0; }))
        EXPECT_EQ(resultOf(handle, 2, formula), expected) << formula << " under the filter";
    ASSERT_EQ(ss_filter_clear(handle, 2), SS_OK);
}

TEST_F(CApiTest, FormulaRowOverAWholeLongColumnInMemory) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    const std::string path = writeLongTable(dir_ / "long.csv", 1);
    ASSERT_EQ(ss_load_csv(handle, path.c_str()), SS_OK) << ss_get_last_error(handle);
    ASSERT_EQ(ss_get_storage_mode(handle), 0);
    checkLongTable(handle);
}

TEST_F(CApiTest, FormulaRowOverAWholeLongColumnInPages) {
    SS_Spreadsheet* handle = ss_create();
    ASSERT_NE(handle, nullptr);
    handles_.push_back(handle);
    const std::string path = writeLongTable(dir_ / "long_paged.csv", 90);
    ASSERT_GE(std::filesystem::file_size(path), 104857600u);
    ASSERT_EQ(ss_load_csv(handle, path.c_str()), SS_OK) << ss_get_last_error(handle);
    ASSERT_EQ(ss_get_storage_mode(handle), 1);
    checkLongTable(handle);
}

// ---- header row

// A handle whose table holds exactly these cells: numbers as numbers, other
// texts as text, empty texts as nothing. (A CSV import decides on its own
// whether its first line is a header and stores it as text then.)
class HeaderRowTest : public CApiTest {
protected:
    SS_Spreadsheet* tableOf(const std::vector<std::vector<std::string>>& rows) {
        SS_Spreadsheet* handle = ss_create();
        EXPECT_NE(handle, nullptr);
        handles_.push_back(handle);
        for (size_t row = 0; row < rows.size(); ++row) {
            for (size_t column = 0; column < rows[row].size(); ++column) {
                const std::string& text = rows[row][column];
                const auto r = static_cast<int32_t>(row), c = static_cast<int32_t>(column);
                char* end = nullptr;
                const double number = std::strtod(text.c_str(), &end);
                if (text.empty()) continue;
                EXPECT_EQ(*end == '\0' ? ss_set_cell_number(handle, r, c, number) : ss_set_cell_text(handle, r, c, text.c_str()),
                          SS_OK);
            }
        }
        return handle;
    }
};

TEST_F(HeaderRowTest, HeaderRowDetection) {
    using Rows = std::vector<std::vector<std::string>>;
    // Row 0 mixes a name and numbers; rows 1-10 fill only the text column,
    // the numbers start below them.
    Rows numbersBelowTen{{"n", "5", "6"}};
    for (int row = 1; row <= 10; ++row) numbersBelowTen.push_back({"a", "", ""});
    for (int row = 0; row < 20; ++row) numbersBelowTen.push_back({"a", "1", "2"});
    struct Case {
        const char* name;
        Rows rows;
        int32_t header;
    };
    const Case cases[] = {
        {"names over names and numbers", {{"Name", "Age"}, {"ann", "30"}, {"bob", "41"}, {"cid", "25"}}, 1},
        {"all text", {{"a", "b"}, {"c", "d"}, {"e", "f"}}, 1},
        {"one text among numbers", {{"id", "1", "2", "3"}, {"1", "2", "3", "4"}, {"5", "6", "7", "8"}}, 1},
        {"numeric first row", {{"1", "2"}, {"3", "4"}, {"5", "6"}}, 0},
        {"one row", {{"Name", "Age"}}, 0},
        {"empty table", {}, 0},
        {"numbers below row 10 are not sampled", numbersBelowTen, 0},
    };
    for (const Case& c : cases) {
        SS_Spreadsheet* handle = tableOf(c.rows);
        int32_t isHeader = -1, firstDataRow = -1;
        ASSERT_EQ(ss_detect_header_row(handle, &isHeader), SS_OK) << c.name;
        EXPECT_EQ(isHeader, c.header) << c.name;
        ASSERT_EQ(ss_get_first_data_row(handle, &firstDataRow), SS_OK) << c.name;
        EXPECT_EQ(firstDataRow, c.header) << c.name;
    }
    // The same table with its numbers moved into rows 1-10 has a header.
    Rows numbersAboveTen{{"n", "5", "6"}};
    for (int row = 0; row < 20; ++row) numbersAboveTen.push_back({"a", "1", "2"});
    int32_t isHeader = -1;
    ASSERT_EQ(ss_detect_header_row(tableOf(numbersAboveTen), &isHeader), SS_OK);
    EXPECT_EQ(isHeader, 1);

    SS_Spreadsheet* handle = tableOf({{"a"}});
    EXPECT_EQ(ss_detect_header_row(nullptr, &isHeader), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_detect_header_row(handle, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_get_first_data_row(handle, nullptr), SS_ERROR_NULL_POINTER);
}

TEST_F(HeaderRowTest, HeaderRowOfOneRow) {
    SS_Spreadsheet* handle = tableOf({{"a", "b", "1", "2"}, {"a", "b", "c", "1"}, {"1", "", "", ""}});
    int32_t isHeader = -1;
    ASSERT_EQ(ss_is_header_row(handle, 0, &isHeader), SS_OK);
    EXPECT_EQ(isHeader, 0);  // two texts are not more than half of four
    ASSERT_EQ(ss_is_header_row(handle, 1, &isHeader), SS_OK);
    EXPECT_EQ(isHeader, 1);
    ASSERT_EQ(ss_is_header_row(handle, 2, &isHeader), SS_OK);
    EXPECT_EQ(isHeader, 0);

    ASSERT_EQ(ss_formula_history_columns_shifted(handle, 0, 5), SS_ERROR_INVALID_RANGE);
    EXPECT_EQ(ss_is_header_row(handle, 5, &isHeader), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_is_header_row(handle, -1, &isHeader), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_get_last_error_code(handle), SS_ERROR_INVALID_RANGE);  // -12 is not stored
    EXPECT_EQ(ss_is_header_row(handle, 0, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_is_header_row(nullptr, 0, &isHeader), SS_ERROR_NULL_POINTER);
}

// The text ss_get_last_error hands a thread stays as it was while another
// thread's calls clear and replace the handle's error, during those calls and
// after them; a new read gives the handle's error as it is then.
TEST_F(CApiTest, LastErrorTextStaysWholeWhileAnotherThreadCallsTheEngine) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    ASSERT_EQ(ss_formula_row_set(handle, 0, "=SUM(\xff)"), SS_ERROR_PARSE);
    const char* text = ss_get_last_error(handle);
    const std::string seen = text;
    ASSERT_FALSE(seen.empty());
    std::atomic<bool> done{false};
    std::thread other([&] {
        SS_Range range{0, 0, 3, 4};
        std::vector<SS_CellValue> cells(20);
        for (int i = 0; i < 300; ++i) {
            int32_t count = 0;
            ss_get_range_values(handle, &range, cells.data(), static_cast<int32_t>(cells.size()), &count);
            ss_set_cell_text(handle, -1, 0, "x");  // fails with a message of its own
            ss_get_last_error(handle);
        }
        ASSERT_EQ(ss_formula_row_set(handle, 0, "=1"), SS_OK);  // clears the error
        done = true;
    });
    int changed = 0;
    while (!done) changed += std::strcmp(text, seen.c_str()) != 0;
    other.join();
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(std::string(text), seen);
    EXPECT_STREQ(ss_get_last_error(handle), "");
}

}  // namespace

// Formulas with characters outside ASCII where none may stand: the formula
// row's result and the last error name the whole character, and every text
// handed out is UTF-8, a path of bytes that are not UTF-8 included.
TEST_F(CApiTest, ErrorTextsHandedOutAreUtf8) {
    SS_Spreadsheet* handle = loadCsv(kTable);
    struct Case {
        const char* formula;
        const char* message;
    };
    const Case cases[] = {
        {"=\xF0\x9F\x98\x80", "Unexpected character: \xF0\x9F\x98\x80"},
        {"=\xC3\xA9+1", "Unexpected character: \xC3\xA9"},
        {"=\xE2\x82\xAC", "Unexpected character: \xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resultOf(handle, 1, c.formula), std::string("#ERROR: ") + c.message) << c.formula;
        ASSERT_EQ(ss_formula_column_set(handle, 2, c.formula), SS_OK);
        EXPECT_NE(ss_formula_column_calculate_all(handle, 2), SS_OK);
        EXPECT_STREQ(ss_get_last_error(handle), c.message) << c.formula;
    }

    std::string missing = ::testing::TempDir() + "/absent\xFF\xFE.csv";
    EXPECT_NE(ss_load_csv(handle, missing.c_str()), SS_OK);
    std::string error = ss_get_last_error(handle);
    EXPECT_TRUE(spreadsheet::core::types::isValidUtf8(error)) << error;
    EXPECT_NE(error.find("absent\xEF\xBF\xBD\xEF\xBF\xBD.csv"), std::string::npos) << error;
}
