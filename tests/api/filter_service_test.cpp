// The filter service: conditions judged cell by cell, the auto-filter range
// under the header row, merged regions hidden together, rows hidden by hand,
// the row scope, clearing, and the statistics.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "spreadsheet/api/services/filter_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::FilterRowScope;
using spreadsheet::api::services::FilterService;
using spreadsheet::api::services::MergeService;
using spreadsheet::core::services::ColumnFilterTable;
using spreadsheet::core::services::FilterCriteria;
using spreadsheet::core::services::FilterType;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::Sheet;
using tamborix::test::errorOf;

CellValue N(double n) { return CellValue::fromNumberFormatted(n); }
CellValue T(const char* text) { return CellValue::fromText(text); }
// Conditions here ignore case unless the caller says otherwise; the third member of the criteria
// stays at its default.
FilterCriteria criterion(FilterType type, std::vector<CellValue> values, bool ignoreCase = true) {
    return FilterCriteria{type, std::move(values), {}, ignoreCase};
}
using Rows = std::vector<uint64_t>;

// A sheet whose column B holds the given values from row 0 down.
std::shared_ptr<Sheet> columnB(const std::vector<CellValue>& values) {
    // Expected row numbers in the tests below are zero-based positions in this list: the value at
    // index 2 is in cell B3, on row 2.
    auto sheet = std::make_shared<Sheet>("S");
    for (size_t row = 0; row < values.size(); ++row)
        sheet->setCellValue(CellAddress(static_cast<int32_t>(row), 1), values[row]);
    return sheet;
}

// A service that has not been set up refuses conditions, so both steps are done before it is
// handed out. With the default null merge service, merged rows are judged one by one.
FilterService readyService(std::shared_ptr<Sheet> sheet, std::shared_ptr<MergeService> merges = nullptr) {
    FilterService service(std::move(merges));
    service.initialize();
    service.setActiveSheet(std::move(sheet));
    return service;
}

}  // namespace

TEST(FilterService, ConditionsJudgeOneCell) {
    // Used both as a cell and as an operand: even a lower bound of -1e308 does not let it through,
    // and it does not equal itself.
    const double nan = std::nan("");
    // One cell meets one condition, with no sheet, range or header involved. How they compare
    // follows the operand: the text 10 reads as a number, so 9 is less than it, while alpha does
    // not, so Beta is compared as text and counts as greater.
    struct Case {
        const char* what;
        CellValue cell;
        // A missing operand is decided by the sense of the condition: Equals, Contains, InList and
        // a Between with a single value reject, while NotEquals and NotContains pass.
        FilterCriteria criteria;
        bool passes;
    } cases[] = {
        {"text operand compares display texts, case ignored", T("ABC"), criterion(FilterType::Equals, {T("abc")}), true},
        {"text operand, case kept", T("ABC"), criterion(FilterType::Equals, {T("abc")}, false), false},
        {"numeric text operand compares numbers", N(5), criterion(FilterType::Equals, {T(" 5.0 ")}), true},
        {"Equals without a value rejects", N(5), criterion(FilterType::Equals, {}), false},
        {"NotEquals without a value passes", N(5), criterion(FilterType::NotEquals, {}), true},
        {"NotEquals", N(4), criterion(FilterType::NotEquals, {N(5)}), true},
        {"text reads as 0 under GreaterThan 0", T("abc"), criterion(FilterType::GreaterThan, {N(0)}), false},
        {"TRUE reads as 1 under GreaterThan 0", CellValue::fromBoolean(true), criterion(FilterType::GreaterThan, {N(0)}), true},
        {"GreaterThan excludes its bound", N(10), criterion(FilterType::GreaterThan, {N(10)}), false},
        {"LessThan excludes its bound", N(10), criterion(FilterType::LessThan, {N(10)}), false},
        {"GreaterOrEqual includes its bound", N(10), criterion(FilterType::GreaterOrEqual, {N(10)}), true},
        {"LessOrEqual includes its bound", N(10), criterion(FilterType::LessOrEqual, {N(10)}), true},
        {"numbers, not texts: 9 < 10", N(9), criterion(FilterType::LessThan, {T("10")}), true},
        {"text fallback ignores case", T("Beta"), criterion(FilterType::GreaterThan, {T("alpha")}, false), true},
        {"NaN fails every numeric comparison", N(nan), criterion(FilterType::GreaterOrEqual, {N(-1e308)}), false},
        {"NaN is not equal", N(nan), criterion(FilterType::Equals, {N(nan)}), false},
        {"a date reads as its day number", CellValue::fromDate(Date::fromParts(2024, 1, 2)),
         criterion(FilterType::GreaterThan, {N(double(Date::fromParts(2024, 1, 1).toDayNumber()))}), true},
        {"a date and time reads as its date", CellValue::fromDateTime(DateTime::fromParts(2024, 1, 1, 23, 0, 0)),
         criterion(FilterType::Equals, {N(double(Date::fromParts(2024, 1, 1).toDayNumber()))}), true},
        {"Between includes both ends", N(3), criterion(FilterType::Between, {N(1), N(3)}), true},
        {"Between outside", N(3.5), criterion(FilterType::Between, {N(1), N(3)}), false},
        {"Between with one value rejects", N(2), criterion(FilterType::Between, {N(1)}), false},
        {"Contains ignoring case", T("Hello World"), criterion(FilterType::Contains, {T("WORLD")}), true},
        {"Contains keeping case", T("Hello World"), criterion(FilterType::Contains, {T("WORLD")}, false), false},
        {"Contains an empty text passes", T("x"), criterion(FilterType::Contains, {T("")}), true},
        {"Contains without a value rejects", T("x"), criterion(FilterType::Contains, {}), false},
        {"Contains on a number's display text", N(12345), criterion(FilterType::Contains, {T("234")}), true},
        {"NotContains", T("apple"), criterion(FilterType::NotContains, {T("PP")}), false},
        {"NotContains without a value passes", T("apple"), criterion(FilterType::NotContains, {}), true},
        {"StartsWith", T("Prefix-rest"), criterion(FilterType::StartsWith, {T("prefix")}), true},
        {"EndsWith", T("Prefix-rest"), criterion(FilterType::EndsWith, {T("prefix")}), false},
        {"EndsWith keeping case", T("file.CSV"), criterion(FilterType::EndsWith, {T(".csv")}, false), false},
        {"Unicode lower-casing", T("ÄRGER"), criterion(FilterType::StartsWith, {T("är")}), true},
        {"InList keeps case", T("Red"), criterion(FilterType::InList, {T("red"), T("Red")}), true},
        {"InList, case differs", T("RED"), criterion(FilterType::InList, {T("red")}), false},
        {"InList of nothing rejects", T("red"), criterion(FilterType::InList, {}), false},
        {"None passes", T("x"), criterion(FilterType::None, {}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(FilterService::passes(c.cell, c.criteria), c.passes) << c.what;
}

TEST(FilterService, AutoFilterUnderTheHeaderRow) {
    // Row 0 is the header, and rows 1, 3, 7 and 9 hold the number 5. Row 4 holds the text 5 to
    // show that a cell's text is not taken for the number; row 6 is empty.
    auto sheet = columnB({T("amount"), N(5), N(4), N(5), T("5"), N(6), CellValue(), N(5), N(50), N(5)});
    sheet->setHeaderRow(true, 0);
    FilterService service(nullptr);
    EXPECT_EQ(errorOf(service.setColumnFilter(1, criterion(FilterType::Equals, {N(5)}))), "FilterService not ready");
    service.initialize();
    service.setActiveSheet(sheet);

    // Stored but nothing hidden until an auto filter exists.
    ASSERT_TRUE(service.setColumnFilter(1, criterion(FilterType::Equals, {N(5)})).isOk());
    EXPECT_TRUE(service.getHiddenRows().empty());
    EXPECT_EQ(service.getColumnFilter(1), criterion(FilterType::Equals, {N(5)}));
    EXPECT_EQ(service.getColumnFilter(2), FilterCriteria{});

    ASSERT_TRUE(service.setAutoFilter(parseCellRange("A1:C10")).isOk());
    // The header row is never judged; the text "5" reads as 0.
    EXPECT_EQ(service.getHiddenRows(), (Rows{2, 4, 5, 6, 8}));
    EXPECT_FALSE(service.isRowVisible(4));
    EXPECT_TRUE(service.isRowVisible(0));
    auto stats = service.getStatistics();
    EXPECT_EQ(stats.filterCount, 1u);
    EXPECT_EQ(stats.hiddenRows, 5u);
    EXPECT_EQ(stats.visibleRows, 5u);  // rows 0-9 less five hidden
    EXPECT_EQ(stats.autoFilterRange, parseCellRange("A1:C10"));

    // A range starting above the header row starts on it.
    sheet->setHeaderRow(true, 2);
    ASSERT_TRUE(service.setAutoFilter(parseCellRange("A1:C10")).isOk());
    EXPECT_EQ(service.getStatistics().autoFilterRange, parseCellRange("A3:C10"));
    // Row 2 is now the header and drops out of the list although its 4 fails the condition; rows 3
    // to 9 are judged as before.
    EXPECT_EQ(service.getHiddenRows(), (Rows{4, 5, 6, 8}));
    // Covered: the same range as stored, also when given from above the header.
    EXPECT_TRUE(service.autoFilterCovers(parseCellRange("A1:C10")));
    EXPECT_TRUE(service.autoFilterCovers(parseCellRange("A3:C10")));
    // The given range gets the same header adjustment before it is compared: A1:C11 becomes A3:C11
    // and differs at its end. A4:C10 already starts below the header, so it differs at its start.
    EXPECT_FALSE(service.autoFilterCovers(parseCellRange("A1:C11")));
    EXPECT_FALSE(service.autoFilterCovers(parseCellRange("A4:C10")));
}

TEST(FilterService, RefusedConditions) {
    auto service = readyService(columnB({N(1), T("a"), N(3)}));
    ASSERT_TRUE(service.setAutoFilter(parseCellRange("A1:B3")).isOk());

    // A text test with a number operand ends the application; the condition stays stored.
    EXPECT_EQ(errorOf(service.setColumnFilter(1, criterion(FilterType::Contains, {N(3)}))),
              "Failed to apply filter: text filters need a text value, not 3");
    EXPECT_TRUE(service.hasColumnFilter(1));
    // A whole table keyed by column is applied at once, here with column 1 alone, and a boolean
    // operand is refused just like a number.
    ColumnFilterTable table{{1, criterion(FilterType::StartsWith, {CellValue::fromBoolean(true)})}};
    EXPECT_EQ(errorOf(service.applyFilters(table)), "Failed to apply filters: text filters need a text value, not true");

    // Kinds the service does not know are refused, not let through.
    service.clearAllFilters();
    for (int32_t code : {13, -1, 99}) {
        auto unknown = criterion(static_cast<FilterType>(code), {T("a*")});
        EXPECT_EQ(errorOf(service.setColumnFilter(0, unknown)), "Unsupported filter type " + std::to_string(code));
        EXPECT_EQ(errorOf(service.applyFilters({{0, unknown}})), "Unsupported filter type " + std::to_string(code));
    }
    // Unlike a bad operand, an unknown kind is refused before it is stored. The clear above
    // removed the earlier Contains condition, so a column listed here could only come from the
    // loop.
    EXPECT_TRUE(service.getFilteredColumns().empty());
}

TEST(FilterService, MergedRegionsAreHiddenTogether) {
    // Region B3:B5 with its value in B3; B4 and B5 are empty.
    auto sheet = columnB({N(1), N(1), N(7), N(1), N(1), N(1)});
    auto merges = std::make_shared<MergeService>(nullptr);
    merges->initialize();
    merges->setActiveSheet(sheet);
    // B4 and B5 held 1 until now; merging keeps the value of B3 and empties them, so their old
    // values no longer count below.
    ASSERT_TRUE(merges->merge(parseCellRange("B3:B5")).isOk());
    auto service = readyService(sheet, merges);
    ASSERT_TRUE(service.setAutoFilter(parseCellRange("A1:B6")).isOk());

    ASSERT_TRUE(service.setColumnFilter(1, criterion(FilterType::Equals, {N(1)})).isOk());
    // The region follows B3, whose 7 fails Equals 1, so rows 2 to 4 go together; rows 0, 1 and 5
    // hold 1 and stay.
    EXPECT_EQ(service.getHiddenRows(), (Rows{2, 3, 4}));
    // The main cell passes: the empty covered rows follow it and stay visible.
    ASSERT_TRUE(service.setColumnFilter(1, criterion(FilterType::Equals, {N(7)})).isOk());
    EXPECT_EQ(service.getHiddenRows(), (Rows{0, 1, 5}));

    // Without the merge service the covered rows are judged on their own (empty cells).
    auto plain = readyService(sheet);
    ASSERT_TRUE(plain.setAutoFilter(parseCellRange("A1:B6")).isOk());
    ASSERT_TRUE(plain.setColumnFilter(1, criterion(FilterType::Equals, {N(7)})).isOk());
    // Only row 2 passes now: rows 3 and 4 are empty, fail Equals 7 and are hidden although their
    // main cell shows.
    EXPECT_EQ(plain.getHiddenRows(), (Rows{0, 1, 3, 4, 5}));
}

TEST(FilterService, HiddenRowsScopeAndClearing) {
    std::vector<CellValue> values;
    // The value equals its row number, so the expected rows can be read straight from a
    // condition's operand.
    for (int i = 0; i < 100; ++i) values.push_back(N(i));
    auto sheet = columnB(values);
    auto service = readyService(sheet);

    for (uint64_t row : {9, 2, 5}) service.hideRow(row);
    EXPECT_EQ(service.getHiddenRows(), (Rows{2, 5, 9}));
    service.showRow(5);
    EXPECT_TRUE(service.isRowVisible(5));
    // These eight rows, 20 to 27, and rows 2 and 9 from above make the ten counted below; row 5
    // was shown again.
    for (uint64_t row = 20; row < 28; ++row) service.hideRow(row);
    service.hideRow(5000);  // beyond the data
    // No auto filter: rows 0-99 of the data less the 10 hidden among them.
    EXPECT_EQ(service.getStatistics().visibleRows, 90u);
    // With no auto filter the range reads as the single cell A1, so the range alone does not say
    // whether a filter is set.
    EXPECT_EQ(service.getStatistics().autoFilterRange, parseCellRange("A1"));
    service.clearAllFilters();
    EXPECT_TRUE(service.isRowVisible(9));
    EXPECT_TRUE(service.getHiddenRows().empty());

    // Only rows in every set in force may show; rows out of scope are hidden unjudged.
    FilterRowScope scope;
    scope.useFirstSet = true;
    // A set limits the rows only when its flag is on and it is not empty; this one lets rows 1 to
    // 5 show.
    scope.firstSet = {1, 2, 3, 4, 5};
    scope.useSecondSet = true;
    scope.secondSet = {};  // empty: not in force
    service.setRowScope(scope);
    EXPECT_TRUE(service.getHiddenRows().empty());  // taken into account at the next application
    ASSERT_TRUE(service.setAutoFilter(parseCellRange("B1:B10")).isOk());
    EXPECT_EQ(service.getHiddenRows(), (Rows{0, 6, 7, 8, 9}));
    ASSERT_TRUE(service.setColumnFilter(1, criterion(FilterType::GreaterThan, {N(2)})).isOk());
    // Scope and condition must both hold: rows 1 and 2 are in scope, but their values are not
    // above 2, which leaves 3, 4 and 5.
    EXPECT_EQ(service.getHiddenRows(), (Rows{0, 1, 2, 6, 7, 8, 9}));
    EXPECT_EQ(service.getStatistics().visibleRows, 3u);

    // Hand-hidden rows are lost at the next application while the auto filter is active.
    service.hideRow(4);
    ASSERT_TRUE(service.clearFilter(7).isOk());  // no condition there: nothing changes
    EXPECT_FALSE(service.isRowVisible(4));
    ASSERT_TRUE(service.clearFilter(1).isOk());
    // Removing a stored condition applies the filters afresh: row 4 shows again, along with rows 1
    // and 2, and only the scope still hides rows.
    EXPECT_EQ(service.getHiddenRows(), (Rows{0, 6, 7, 8, 9}));
    service.setRowScope({});
    service.clearAllFilters();
    EXPECT_TRUE(service.getHiddenRows().empty());
}

TEST(FilterService, StatisticsCountInclusivelyAndNeverWrap) {
    // Only three rows hold data, yet the count below runs over the ten rows of the range, so empty
    // rows count as visible.
    auto service = readyService(columnB({N(1), N(2), N(3)}));
    ASSERT_TRUE(service.setAutoFilter(parseCellRange("B1:B10")).isOk());
    for (uint64_t row : {0, 4, 9, 40}) service.hideRow(row);
    auto stats = service.getStatistics();
    EXPECT_EQ(stats.hiddenRows, 4u);
    EXPECT_EQ(stats.visibleRows, 7u);  // ten rows, three of them hidden, row 40 outside

    // Setting a new range rebuilds the hidden rows and drops those hidden by hand. B2 covers row 1
    // alone, so just one of the three rows hidden next lies inside it.
    ASSERT_TRUE(service.setAutoFilter(parseCellRange("B2")).isOk());
    for (uint64_t row : {1, 2, 3}) service.hideRow(row);
    // One row less the one hidden inside gives 0. Subtracting all three hidden rows would give -2,
    // which an unsigned count turns into a huge number.
    EXPECT_EQ(service.getStatistics().visibleRows, 0u);

    FilterService unbound(nullptr);
    unbound.hideRow(3);
    EXPECT_EQ(unbound.getStatistics().visibleRows, 0u);
}

// The row set of hidden rows, against a plain set of the same rows: ranges
// that start and end inside words, span whole words and touch nothing.
TEST(RowBitmapTest, AnswersAsASetOfTheSameRows) {
    using spreadsheet::api::services::RowBitmap;
    RowBitmap bitmap;
    std::set<uint64_t> rows;
    // In blocks of 64 rows, 3 to 5 lie inside the first, 60 to 200 run from the first into the
    // fourth with two whole ones between, 256 to 319 fill one exactly, 1000 to 999 is reversed and
    // adds nothing, and 400 stands alone.
    const std::pair<uint64_t, uint64_t> ranges[] = {{3, 5}, {60, 200}, {256, 319}, {1000, 999}, {400, 400}};
    for (const auto& [first, last] : ranges) {
        bitmap.setRange(first, last);
        for (uint64_t row = first; row <= last && first <= last; ++row) rows.insert(row);
    }
    // Rows 4, 70 and 130 are taken out of filled ranges; 1025 was never set and lies past the
    // highest set row, 400, so resetting it must change nothing.
    for (uint64_t row : {4u, 130u, 70u, 1025u}) {
        bitmap.reset(row);
        rows.erase(row);
    }
    // Coming after the reset, this leaves row 1025 present in both. The ranges gave 3 + 141 + 64 +
    // 1 rows; less the three removed and plus this one, that makes 207.
    bitmap.set(1025);
    rows.insert(1025);
    EXPECT_EQ(bitmap.count(), rows.size());
    EXPECT_EQ(bitmap.rows(), std::vector<uint64_t>(rows.begin(), rows.end()));
    for (uint64_t first : {0u, 3u, 63u, 64u, 199u, 300u})
        for (uint64_t last : {5u, 64u, 127u, 255u, 320u, 5000u}) {
            // Counted by walking the plain set: 3 to 5 holds two rows, since 4 was reset. Reversed
            // bounds such as 300 to 5 must count as 0.
            uint64_t inside = 0;
            for (uint64_t row : rows) inside += row >= first && row <= last ? 1 : 0;
            EXPECT_EQ(bitmap.countIn(first, last), first <= last ? inside : 0) << first << ".." << last;
        }
    // Bounds inside a word, on its edges and past the last word.
    for (uint64_t first : {0u, 3u, 50u, 63u, 64u, 1025u})
        for (uint64_t last : {0u, 5u, 63u, 64u, 127u, 2000u, 5000u}) {
            std::vector<uint64_t> absent;
            // The rows must come in ascending order and go on up to last even where nothing is
            // set: 1025 to 2000 gives 1026 to 2000, 975 rows. Reversed bounds such as 64 to 5 must
            // give none.
            bitmap.forEachAbsentIn(first, last, [&](uint64_t row) { absent.push_back(row); });
            std::vector<uint64_t> expected;
            for (uint64_t row = first; row <= last; ++row)
                if (!rows.contains(row)) expected.push_back(row);
            EXPECT_EQ(absent, expected) << first << ".." << last;
        }
    EXPECT_FALSE(bitmap.test(100000));
}
