// Formula columns through the C interface: setting and clearing formulas,
// computing column functions over the visible rows, reading results as text,
// and recomputing after the table, the filters or the rows change.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/services/formula/formula_history.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;

// Runs column functions over a small CSV through the C interface and compares each result as text.
// A formula is set on a column index, computed for every row by calculate_all or on the first read
// of a cell, and read back one row at a time. Where the C calls used here offer no way in, the
// tests reach through the handle to its wrapper and change the sheet or the filters directly,
// holding dataLock. Later reads must then show the new state without another calculate_all.
const char* kTable =
    "name,score,age,note\n"
    "a,10,1,x\n"
    "b,20,2,\n"
    "c,,3,y\n"
    "d,40,4,\n";

class FormulaColumnTest : public CApiTest {
protected:
    // The cast has no run-time check, so the handle must be one the library itself made.
    SpreadsheetWrapper* wrapperOf(SS_Spreadsheet* handle) { return static_cast<SpreadsheetWrapper*>(handle); }

    // The text of one result, or the code as "#<code>".
    std::string cell(SS_Spreadsheet* handle, int32_t column, int32_t row) {
        char buffer[64];
        int32_t code = ss_formula_column_get_cell(handle, column, row, buffer, sizeof buffer);
        // "#N/A" is the text of a successful read, while "#-12" is a refused one; both start with
        // '#', so expected strings must not mix them up.
        return code == 0 ? std::string(buffer) : "#" + std::to_string(code);
    }
    // Joins the results of rows 0 to rows - 1 with '|', so a whole column compares as one string.
    // Row 0 gets no separator in front.
    std::string column(SS_Spreadsheet* handle, int32_t column, int32_t rows) {
        std::string all;
        for (int32_t row = 0; row < rows; ++row) all += (row ? "|" : "") + cell(handle, column, row);
        return all;
    }
    // Hides physical rows as a column filter would (the filter exports are
    // another family's).
    void hideRows(SS_Spreadsheet* handle, std::initializer_list<uint64_t> rows) {
        // Rows count from 0 with the header as row 0. The exclusive lock lasts until the function
        // returns, so hiding the rows and invalidating the visible rows happen as one step.
        auto* w = wrapperOf(handle);
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
        for (uint64_t row : rows) w->filterService->hideRow(row);
        spreadsheet::c_api::invalidateVisibleRows(w);
    }
};

// Expected values follow from the table. B holds 10, 20, blank, 40, so NORMALIZE gives row 2 (20 -
// 10) / (40 - 10) = 0.333333. C holds 1 to 4 with mean 2.5, so DISTANCE gives row 1 |1 - 2.5| =
// 1.5, and ZSCORE divides -1.5 by the population deviation sqrt(1.25) to get -1.34164.
// PREDICT_LINEAR fits y = 10x through the three complete pairs and so fills in 30 for the blank
// score.
TEST_F(FormulaColumnTest, FunctionsOverEveryRow) {
    SS_Spreadsheet* h = loadCsv(kTable);
    struct Case {
        // The first four formulas name the same column in different ways: a reference whose case
        // and row number do not matter, a zero-based index, and the header text.
        const char* formula;
        const char* results;  // rows 0-4; row 0 is the header, read as no number
    } cases[] = {
        {"=NORMALIZE(B1)", "#N/A|0|0.333333|#N/A|1"},
        {"=normalize(b7)", "#N/A|0|0.333333|#N/A|1"},
        {"=NORMALIZE(1)", "#N/A|0|0.333333|#N/A|1"},
        {"=NORMALIZE(\"score\")", "#N/A|0|0.333333|#N/A|1"},
        {"=RANK(C1)", "#N/A|1|2|3|4"},
        {"=PERCENTILE(C1, 0.5)", "2.5|2.5|2.5|2.5|2.5"},
        {"=ZSCORE(C1)", "#N/A|-1.34164|-0.447214|0.447214|1.34164"},
        {"=PREDICT_LINEAR(C1, B1)", "#N/A|10|20|30|40"},
        {"=DISTANCE(C1)", "#N/A|1.5|0.5|0.5|1.5"},
    };
    // Each round replaces the formula of column 7, an index outside the four columns of the table.
    // The last round leaves DISTANCE in place, and the checks after the loop read its results.
    for (const auto& c : cases) {
        ASSERT_EQ(ss_formula_column_set(h, 7, c.formula), 0) << c.formula;
        ASSERT_EQ(ss_formula_column_calculate_all(h, 7), 0) << c.formula << ": " << ss_get_last_error(h);
        EXPECT_EQ(column(h, 7, 5), c.results) << c.formula;
    }
    // The table has rows 0 to 4, so row 5 is the first one refused.
    EXPECT_EQ(cell(h, 7, 5), "#-12");
    EXPECT_STREQ(ss_get_last_error(h), "Row index out of bounds");

    // A buffer of exactly the text's length is too small.
    char small[4];
    // "1.5" takes three characters and a NUL, so size 3 fails and size 4 is just enough.
    EXPECT_EQ(ss_formula_column_get_cell(h, 7, 1, small, 3), SS_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(ss_get_last_error(h), "Buffer too small");
    EXPECT_EQ(ss_formula_column_get_cell(h, 7, 1, small, 4), 0);
    EXPECT_STREQ(small, "1.5");
}

// Setting accepts all of these formulas and the failure shows only when they are computed. The
// failures share one code, so the message is what tells them apart.
TEST_F(FormulaColumnTest, FormulasThatCannotBeComputed) {
    SS_Spreadsheet* h = loadCsv(kTable);
    struct Case {
        const char* formula;
        // For PERCENTILE, -0.5 is already refused as not being a number, while 2 passes that step
        // and fails the range check.
        const char* message;
    } cases[] = {
        {"=FOO(A1)", "Unknown column function: FOO"},
        {"=1+2", "Formula Column must be a function call"},
        {"=NORMALIZE(A1)",
         "NORMALIZE requires numeric column. 'name' has type Text. Formula cannot be applied to non-numeric data."},
        {"=ZSCORE(\"absent\")", "Column not found: absent"},
        {"=PERCENTILE(B1, -0.5)", "Expected numeric value"},
        {"=PERCENTILE(B1, 2)", "Percentile must be between 0 and 1"},
        {"=DISTANCE()", "DISTANCE requires at least 1 column argument"},
        {"=DISTANCE(B1, \"nothing\")", "Column not found: nothing"},
        {"=ZSCORE(B1, C1)", "ZSCORE requires 1 argument: column"},
        {"=PREDICT_LINEAR(B1)", "PREDICT_LINEAR requires 2 arguments: x_column, y_column"},
        {"=RANK(1+1)", "Invalid column argument type"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ss_formula_column_set(h, 2, c.formula), 0) << c.formula;
        EXPECT_EQ(ss_formula_column_calculate_all(h, 2), SS_ERROR_NOT_INITIALIZED) << c.formula;
        EXPECT_STREQ(ss_get_last_error(h), c.message) << c.formula;
    }
    // Columns beyond the sheet never wrap.
    for (const char* formula : {"=ZSCORE(99999999999)", "=ZSCORE(ZZZZ1)", "=ZSCORE(702)"}) {
        // Columns A to ZZ number 26 + 676 = 702, so the zero-based index 702 is the first one past
        // ZZ. The eleven-digit index does not fit in 32 bits.
        ASSERT_EQ(ss_formula_column_set(h, 2, formula), 0);
        EXPECT_EQ(ss_formula_column_calculate_all(h, 2), SS_ERROR_NOT_INITIALIZED) << formula;
        EXPECT_NE(std::string(ss_get_last_error(h)).find("Column out of range"), std::string::npos) << formula;
    }
    // A formula nested past the parser's limit fails like any parse error.
    std::string deep = "=ZSCORE(" + std::string(1000, '(') + "1" + std::string(1000, ')') + ")";
    ASSERT_EQ(ss_formula_column_set(h, 2, deep.c_str()), 0);
    EXPECT_EQ(ss_formula_column_calculate_all(h, 2), SS_ERROR_NOT_INITIALIZED);

    // A failed computation keeps the earlier results.
    ASSERT_EQ(ss_formula_column_set(h, 3, "=RANK(C1)"), 0);
    // No calculate_all came before this read: reading a cell computes the column on demand and
    // leaves the results that must survive below.
    ASSERT_EQ(cell(h, 3, 4), "4");
    auto* w = wrapperOf(h);
    {
        // Turning column C into text makes the next RANK fail. The inner block releases the lock
        // before the C interface is called again.
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
        w->activeSheet->setColumnType(2, static_cast<int32_t>(spreadsheet::core::types::CellType::Text));
        ASSERT_TRUE(w->activeSheet->setCellValue(CellAddress(1, 2), CellValue::fromNumberFormatted(9)).isOk());
    }
    EXPECT_EQ(ss_formula_column_calculate_all(h, 3), SS_ERROR_NOT_INITIALIZED);
    // Five results, one per row including the header, are still there after the failure.
    EXPECT_EQ(w->formulaColumnCells.at(3).results.size(), 5u);
    EXPECT_EQ(w->formulaColumnCells.at(3).formula, "=RANK(C1)");
}

TEST_F(FormulaColumnTest, ArgumentAndStateCodes) {
    SS_Spreadsheet* h = loadCsv(kTable);
    char buffer[16];
    // Starts at a value the call does not write, so the check for 0 proves that it was written.
    int32_t has = -1;
    EXPECT_EQ(ss_formula_column_set(nullptr, 0, "=RANK(B1)"), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_column_set(h, 0, nullptr), SS_ERROR_NULL_POINTER);
    EXPECT_EQ(ss_formula_column_set(h, -1, "=RANK(B1)"), SS_ERROR_OUT_OF_BOUNDS);
    EXPECT_EQ(ss_get_last_error_code(h), 0);  // not stored
    // Unlike the negative column above, a missing '=' is recorded as the handle's last error.
    EXPECT_EQ(ss_formula_column_set(h, 0, "RANK(B1)"), SS_ERROR_INVALID_FORMAT);
    EXPECT_STREQ(ss_get_last_error(h), "Formula must start with =");
    // Byte C3 opens a two-byte UTF-8 sequence, but '(' cannot continue it.
    EXPECT_EQ(ss_formula_column_set(h, 0, "=RANK(\xC3(B1)"), SS_ERROR_PARSE);
    // None of the refused formulas may leave anything behind on column 0.
    EXPECT_EQ(ss_formula_column_has_formula(h, 0, &has), 0);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(ss_formula_column_calculate_all(h, 0), SS_ERROR_NO_TYPE_SPEC);
    EXPECT_STREQ(ss_get_last_error(h), "No formula set for this column");
    EXPECT_EQ(ss_formula_column_get_cell(h, 0, 0, buffer, sizeof buffer), SS_ERROR_NO_TYPE_SPEC);
    // Column 0 still has no formula, yet the bad size and the negative row are reported first:
    // arguments are checked before state.
    EXPECT_EQ(ss_formula_column_get_cell(h, 0, 0, buffer, 0), SS_ERROR_INVALID_RANGE);
    EXPECT_EQ(ss_formula_column_get_cell(h, 0, -1, buffer, sizeof buffer), SS_ERROR_OUT_OF_BOUNDS);

    // Set twice: one entry, two history entries, the version moves.
    auto* w = wrapperOf(h);
    int32_t version = w->formulaColumnVersion;
    ASSERT_EQ(ss_formula_column_set(h, 5, "=RANK(B1)"), 0);
    ASSERT_EQ(ss_formula_column_set(h, 5, "=ZSCORE(B1)"), 0);
    EXPECT_EQ(w->formulaColumnCells.size(), 1u);
    EXPECT_EQ(w->formulaColumnVersion, version + 2);
    auto history = w->formulaHistory->getFormulaColumnHistory(5, 10);
    // Only a lower bound, because a file's history can outlive a run. Newest entries come first,
    // so indexes 0 and 1 are the two set here.
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0].formula, "=ZSCORE(B1)");
    EXPECT_EQ(history[1].formula, "=RANK(B1)");
    EXPECT_EQ(history[0].columnName, "Column_5");
    EXPECT_EQ(history[0].resultType, "column_formula");
    EXPECT_EQ(ss_formula_column_has_formula(h, 5, &has), 0);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(ss_formula_column_clear(h, 5), 0);
    EXPECT_EQ(ss_formula_column_clear(h, 5), 0);
    // Two sets and the first clear make three steps; clearing a column that has no formula
    // succeeds without moving the version.
    EXPECT_EQ(w->formulaColumnVersion, version + 3);
    ASSERT_EQ(ss_formula_column_set(h, 1, "=RANK(B1)"), 0);
    ASSERT_EQ(ss_formula_column_set(h, 2, "=RANK(C1)"), 0);
    EXPECT_EQ(ss_formula_column_clear_all(h), 0);
    EXPECT_EQ(ss_formula_column_has_formula(h, 2, &has), 0);
    EXPECT_EQ(has, 0);
}

TEST_F(FormulaColumnTest, HiddenRowsReadNanAndTakeNoPart) {
    SS_Spreadsheet* h = loadCsv(kTable);
    ASSERT_EQ(ss_formula_column_set(h, 4, "=RANK(C1)"), 0);
    EXPECT_EQ(column(h, 4, 5), "#N/A|1|2|3|4");
    hideRows(h, {1, 3});
    // Ranks are recounted among the visible rows: ages 2 and 4 remain and become 1 and 2. The
    // header row is visible but not numeric, so it reads #N/A and not nan.
    EXPECT_EQ(column(h, 4, 5), "#N/A|nan|1|nan|2");

    // The collection filter: only collected rows that are also visible.
    auto* w = wrapperOf(h);
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
        // Row 3 is collected but still hidden, and row 0 is visible but not collected. Both read
        // nan, since a row must pass both filters.
        w->collectionRows = {{2, true}, {3, true}, {4, true}};
        w->collectionFilterActive = true;
        spreadsheet::c_api::invalidateVisibleRows(w);
    }
    EXPECT_EQ(column(h, 4, 5), "nan|nan|1|nan|2");
}

TEST_F(FormulaColumnTest, ResultsFollowEditsAndRowChanges) {
    SS_Spreadsheet* h = loadCsv(kTable);
    auto* w = wrapperOf(h);
    ASSERT_EQ(ss_formula_column_set(h, 6, "=NORMALIZE(B1)"), 0);
    EXPECT_EQ(cell(h, 6, 2), "0.333333");
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
        // The address is row 4, column 1, so the top score drops from 40 to 30 and row 2 becomes
        // (20 - 10) / (30 - 10) = 0.5.
        ASSERT_TRUE(w->activeSheet->setCellValue(CellAddress(4, 1), CellValue::fromNumberFormatted(30)).isOk());
    }
    EXPECT_EQ(cell(h, 6, 2), "0.5");
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> guard(w->dataLock);
        w->activeSheet->insertRows(1, 1);
    }
    // The new blank row 1 reads #N/A and the old rows 1 to 4 move down to 2 to 5 with their values
    // unchanged, hence six rows are read.
    EXPECT_EQ(column(h, 6, 6), "#N/A|#N/A|0|0.5|#N/A|1");
}

}  // namespace
