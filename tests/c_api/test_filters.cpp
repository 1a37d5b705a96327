// Row filters through the C interface: the row mapping, typed filter
// patterns, condition records, statistics and the background filter.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <cstring>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "c_api_fixture.h"
#include "filters_flow.h"
#include "row_tables.h"
#include "search_support.h"
#include "spreadsheet/storage/paged/paged_storage.h"

namespace {

using c_api_test::CApiTest;
using Rows = std::vector<int32_t>;

// Header row 0, data rows 1-6 over a text, a number, a date and a flag column.
const char* const kTable =
    "name,amount,when,flag\n"
    "abc,5,2024-02-10,true\n"
    "xab,10,2024-02-29,false\n"
    "zzz,15,2023-02-28,true\n"
    "abx,20,2025-01-01,false\n"
    "ab,25,2024-03-01,true\n"
    "XAB,8,2023-03-01,false\n";

Rows visibleRows(SS_Spreadsheet* h) {
    int32_t count = -1;
    EXPECT_EQ(ss_get_visible_rows(h, nullptr, 0, &count), 0);
    Rows rows(static_cast<size_t>(count > 0 ? count : 0));
    int32_t written = -1;
    EXPECT_EQ(ss_get_visible_rows(h, rows.data(), count, &written), 0);
    EXPECT_EQ(written, count);
    return rows;
}

Rows allRows(int32_t n) {
    Rows rows;
    for (int32_t r = 0; r < n; ++r) rows.push_back(r);
    return rows;
}

class FilterTest : public CApiTest {};

TEST_F(FilterTest, MappingFollowsTheFilter) {
    // Rows 2 and 4 hold 0 in the amount column and go under ">=1".
    SS_Spreadsheet* h = loadCsv("name,amount\na,5\nb,0\nc,7\nd,0\ne,9\n");
    for (int32_t r = 0; r < 6; ++r) {
        EXPECT_EQ(ss_logical_to_physical_row(h, r), r);
        EXPECT_EQ(ss_physical_to_logical_row(h, r), r);
    }
    EXPECT_EQ(ss_logical_to_physical_row(h, 6), -1);
    EXPECT_EQ(ss_logical_to_physical_row(h, -1), -1);
    EXPECT_EQ(ss_logical_to_physical_row(nullptr, 0), -1);

    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=1", false), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), (Rows{0, 1, 3, 5}));
    const int32_t physicalOf[] = {0, 1, 3, 5, -1};
    for (int32_t r = 0; r < 5; ++r) EXPECT_EQ(ss_logical_to_physical_row(h, r), physicalOf[r]) << r;
    EXPECT_EQ(ss_physical_to_logical_row(h, 3), 2);
    EXPECT_EQ(ss_physical_to_logical_row(h, 2), -1);
    EXPECT_EQ(ss_physical_to_logical_row(h, 99), -1);
    EXPECT_EQ(ss_is_row_hidden(h, 2), 1);
    EXPECT_EQ(ss_is_row_hidden(h, 3), 0);
    EXPECT_EQ(ss_is_row_hidden(nullptr, 2), -1);
}

TEST_F(FilterTest, VisibleRowsCountAndCutToMax) {
    std::string csv = "n\n";
    for (int r = 1; r < 25; ++r) csv += std::to_string(r) + "\n";
    SS_Spreadsheet* h = loadCsv(csv);
    int32_t count = -1;
    ASSERT_EQ(ss_get_visible_rows(h, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 25);
    int32_t rows[25];
    std::memset(rows, 0xff, sizeof rows);
    ASSERT_EQ(ss_get_visible_rows(h, rows, 10, &count), 0);
    EXPECT_EQ(count, 10);
    EXPECT_EQ(Rows(rows, rows + 10), allRows(10));
    EXPECT_EQ(rows[10], -1) << "nothing written past max";
    EXPECT_EQ(ss_get_visible_rows(h, rows, 10, nullptr), -1);
    EXPECT_EQ(ss_get_visible_rows(nullptr, rows, 10, &count), -1);
}

TEST_F(FilterTest, PatternsAreReadByColumnType) {
    SS_Spreadsheet* h = loadCsv(kTable);
    struct Case {
        int32_t column;
        const char* pattern;
        bool matchCase;
        Rows visible;
    };
    const Case cases[] = {
        {0, "%ab%", false, {0, 1, 2, 4, 5, 6}},
        {0, "%ab%", true, {0, 1, 2, 4, 5}},
        {0, "ab%", false, {0, 1, 4, 5}},
        {0, "%ab", false, {0, 2, 5, 6}},
        {0, "ab", false, {0, 5}},
        {0, "  ab  ", false, {0, 5}},
        {0, "%", false, allRows(7)},
        {1, ">=10", false, {0, 2, 3, 4, 5}},
        {1, "<10", false, {0, 1, 6}},
        {1, "15", false, {0, 3}},
        {2, "2024-02", false, {0, 1, 2}},
        {2, "2023-02", false, {0, 3}},
        {2, ">2024", false, {0, 4}},
        {2, "2024", false, {0, 1, 2, 5}},
        {2, "<=2024-02", false, {0, 1, 2, 3, 6}},
        {2, "2024-02-29", false, {0, 2}},
        {3, "TRUE", false, {0, 1, 3, 5}},
        {3, "false", false, {0, 2, 4, 6}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ss_filter_clear_all(h), 0);
        ASSERT_EQ(ss_filter_apply_pattern(h, c.column, c.pattern, c.matchCase), 0)
            << c.pattern << ": " << ss_get_last_error(h);
        EXPECT_EQ(visibleRows(h), c.visible) << "column " << c.column << " pattern " << c.pattern;
    }

    // A blank pattern clears the column's filter.
    ASSERT_EQ(ss_filter_clear_all(h), 0);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=10", false), 0);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, " \t ", false), 0);
    EXPECT_EQ(visibleRows(h), allRows(7));
}

TEST_F(FilterTest, UnreadablePatternsLeaveTheFilterAsItWas) {
    SS_Spreadsheet* h = loadCsv(kTable);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=10", false), 0);
    ASSERT_EQ(ss_filter_apply_pattern(h, 3, "true", false), 0);
    const Rows before = visibleRows(h);
    ASSERT_EQ(before, (Rows{0, 3, 5}));
    struct Case {
        int32_t column;
        const char* pattern;
        int32_t code;
        const char* message;
    };
    const Case cases[] = {
        {1, "abc", -6, "Invalid number format: abc"},
        {1, ">= x1", -6, "Invalid number format: x1"},
        {3, "yes", -6, "Invalid boolean value: yes"},
        {2, "2023-02-30", -6, "Invalid date format: 2023-02-30"},
        {2, ">2024-13", -6, "Invalid date format: 2024-13"},
        {2, "2024-xx", -6, "Invalid date format: 2024-xx"},
        {0, "ab\xC3", -6, "Invalid UTF-8 text"},
        {-1, "ab", -2, "Invalid column index"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ss_filter_apply_pattern(h, c.column, c.pattern, false), c.code) << c.pattern;
        EXPECT_STREQ(ss_get_last_error(h), c.message);
        EXPECT_EQ(visibleRows(h), before) << c.pattern;
    }
    EXPECT_EQ(ss_filter_apply_pattern(h, 1, nullptr, false), -1);
    EXPECT_EQ(ss_filter_apply_pattern(nullptr, 1, "1", false), -1);
}

TEST_F(FilterTest, ConditionRecords) {
    SS_Spreadsheet* h = loadCsv(kTable);
    SS_FilterCondition c;

    // One-of uses the first 64 values only: 25 sits at index 70.
    std::memset(&c, 0, sizeof c);
    c.op = SS_FILTER_ONE_OF;
    c.value_count = 100;
    for (double& v : c.values) v = -1;
    c.values[3] = 10;
    c.values[63] = 15;
    ASSERT_EQ(ss_filter_apply(h, 1, &c), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3}));

    // Contains with an empty text lets every row pass, but is a filter.
    std::memset(&c, 0, sizeof c);
    c.op = SS_FILTER_CONTAINS;
    ASSERT_EQ(ss_filter_apply(h, 0, &c), 0);
    SS_FilterStats stats;
    ASSERT_EQ(ss_filter_get_stats(h, &stats), 0);
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3}));

    // A text test reads its '%' signs; the text is taken to its first NUL.
    std::memset(&c, 0, sizeof c);
    c.op = SS_FILTER_STARTS_WITH;
    std::strcpy(c.text, "%b%");
    std::strcpy(c.text + 4, "zzz");
    ASSERT_EQ(ss_filter_apply(h, 0, &c), 0);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2}));

    // Between, inclusive at both ends.
    std::memset(&c, 0, sizeof c);
    c.op = SS_FILTER_BETWEEN;
    c.value = 8;
    c.value2 = 20;
    ASSERT_EQ(ss_filter_clear_all(h), 0);
    ASSERT_EQ(ss_filter_apply(h, 1, &c), 0);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 6}));

    // An unknown operator is refused and nothing changes.
    std::memset(&c, 0, sizeof c);
    for (int32_t op : {14, -1}) {
        c.op = op;
        EXPECT_EQ(ss_filter_apply(h, 1, &c), -2);
        EXPECT_STREQ(ss_get_last_error(h), "Invalid filter operator");
        EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 6}));
    }
    // The pattern operator has no test of its own in the filter: refused.
    c.op = SS_FILTER_PATTERN;
    std::strcpy(c.text, ">=10");
    EXPECT_EQ(ss_filter_apply(h, 1, &c), -11);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 6}));
    EXPECT_EQ(ss_filter_apply(h, 1, nullptr), -1);
}

TEST_F(FilterTest, ClearingOneColumnKeepsTheOthers) {
    SS_Spreadsheet* h = loadCsv(kTable);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=10", false), 0);
    ASSERT_EQ(ss_filter_apply_pattern(h, 3, "true", false), 0);
    ASSERT_EQ(ss_filter_clear(h, 3), 0);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 5}));
    ASSERT_EQ(ss_filter_clear(h, 3), 0) << "a column without a filter";
    ASSERT_EQ(ss_filter_clear(h, 1), 0);
    EXPECT_EQ(visibleRows(h), allRows(7));
    EXPECT_EQ(ss_filter_clear(nullptr, 1), -1);
    EXPECT_EQ(ss_filter_clear_all(nullptr), -1);
}

TEST_F(FilterTest, StatisticsCountFiltersAndRows) {
    SS_Spreadsheet* h = loadCsv(kTable);
    SS_FilterStats stats;
    ASSERT_EQ(ss_filter_get_stats(h, &stats), 0);
    EXPECT_EQ(stats.count, 0);
    EXPECT_EQ(stats.total_rows, 7);
    EXPECT_FALSE(stats.any_active);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=10", false), 0);
    ASSERT_EQ(ss_filter_apply_pattern(h, 3, "true", false), 0);
    ASSERT_EQ(ss_filter_get_stats(h, &stats), 0);
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(stats.hidden_rows, 4);
    EXPECT_EQ(stats.visible_rows, 3) << "the two rows passing both filters and the header row";
    EXPECT_EQ(stats.total_rows, 7);
    EXPECT_TRUE(stats.any_active);
    EXPECT_FALSE(stats.collection);
    EXPECT_EQ(ss_filter_get_stats(h, nullptr), -1);
    EXPECT_EQ(ss_filter_get_stats(nullptr, &stats), -1);
}

TEST_F(FilterTest, AsyncFilterAppliesThePattern) {
    SS_Spreadsheet* h = loadCsv(kTable);
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_filter_apply_async(h, 1, ">=10", &op), 0);
    while (!ss_async_is_complete(op)) std::this_thread::yield();
    EXPECT_EQ(ss_async_get_result(op), 0);
    EXPECT_FLOAT_EQ(ss_async_get_progress(op), 1.0f);
    ss_async_destroy(op);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 5}));

    ASSERT_EQ(ss_filter_apply_async(h, 1, "abc", &op), 0);
    while (!ss_async_is_complete(op)) std::this_thread::yield();
    EXPECT_EQ(ss_async_get_result(op), -6);
    ss_async_destroy(op);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid number format: abc");
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 5}));

    EXPECT_EQ(ss_filter_apply_async(h, 1, nullptr, &op), -1);
    EXPECT_EQ(ss_filter_apply_async(h, 1, "1", nullptr), -1);
}

// The rows a background filter leaves, as the window reads them once it
// ended (listed by the worker): counted, copied whole and cut to a buffer,
// mapped both ways; rows written past the end afterwards and a filter
// cleared on the worker are counted as a walk of the rows counts them.
TEST_F(FilterTest, VisibleRowsAfterABackgroundFilterAreTheRowsItLeaves) {
    std::string csv = "n\n";
    for (int r = 1; r <= 300; ++r) csv += std::to_string(r) + "\n";
    SS_Spreadsheet* h = loadCsv(csv);
    const auto onWorker = [&](const char* pattern) {
        AsyncOperation* op = nullptr;
        if (ss_filter_apply_async(h, 0, pattern, &op) != 0) return -100;
        while (!ss_async_is_complete(op)) std::this_thread::yield();
        const int32_t result = ss_async_get_result(op);
        ss_async_destroy(op);
        return result;
    };
    ASSERT_EQ(onWorker(">200"), 0) << ss_get_last_error(h);
    Rows expected = {0};
    for (int32_t r = 201; r <= 300; ++r) expected.push_back(r);
    EXPECT_EQ(visibleRows(h), expected);
    int32_t first[3] = {-1, -1, -1};
    int32_t count = -1;
    ASSERT_EQ(ss_get_visible_rows(h, first, 2, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Rows(first, first + 3), (Rows{0, 201, -1}));
    EXPECT_EQ(ss_logical_to_physical_row(h, 1), 201);
    EXPECT_EQ(ss_logical_to_physical_row(h, 100), 300);
    EXPECT_EQ(ss_logical_to_physical_row(h, 101), -1);
    EXPECT_EQ(ss_physical_to_logical_row(h, 250), 50);
    EXPECT_EQ(ss_physical_to_logical_row(h, 150), -1);

    // A row written past the end (rows of ranges are physical) shows, as no
    // filter judged it.
    const SS_Range past{301, 0, 301, 0};
    ASSERT_EQ(ss_set_range_value(h, &past, 1, "new", 0, false), 0) << ss_get_last_error(h);
    expected.push_back(301);
    EXPECT_EQ(visibleRows(h), expected);

    ASSERT_EQ(onWorker(""), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), allRows(302));
}

// Two threads map rows and read the visible rows while a third switches
// between two filters; every answer belongs to one of the three states.
TEST_F(FilterTest, MappingStaysConsistentWhileFiltersChange) {
    std::string csv = "n\n";
    for (int r = 1; r <= 200; ++r) csv += std::to_string(r) + "\n";
    SS_Spreadsheet* h = loadCsv(csv);
    // States: no filter (r -> r), ">100" (rows 101..200 after the header),
    // "<=50" (rows 1..50).
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
        while (!stop.load()) {
            int32_t p = ss_logical_to_physical_row(h, 1);
            if (p != 1 && p != 101) bad++;
            int32_t count = 0;
            if (ss_get_visible_rows(h, nullptr, 0, &count) != 0 || (count != 201 && count != 101 && count != 51)) bad++;
            int32_t l = ss_physical_to_logical_row(h, 150);
            if (l != 150 && l != 50 && l != -1) bad++;
        }
    };
    std::thread a(reader), b(reader);
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(ss_filter_apply_pattern(h, 0, i % 2 ? ">100" : "<=50", false), 0);
        EXPECT_EQ(ss_filter_clear_all(h), 0);
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

// Shows only physical rows 2, 5 and 9 of a header and ten data rows.
SS_Spreadsheet* showRows259(CApiTest& test, SS_Spreadsheet* h) {
    (void)test;
    const int32_t rows[] = {2, 5, 9};
    EXPECT_EQ(ss_select_rows(h, rows, 3), 0);
    EXPECT_EQ(ss_filter_show_only_selected(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), (Rows{2, 5, 9}));
    return h;
}

const char* const kTenRows = "n,v\n1,a\n2,b\n3,c\n4,d\n5,e\n6,f\n7,g\n8,h\n9,i\n10,j\n";

SS_Range rangeAt(SS_Spreadsheet* h, int32_t index) {
    SS_Range ranges[8];
    int32_t count = 0;
    EXPECT_EQ(ss_get_selection_ranges(h, ranges, 8, &count), 0);
    if (index >= count) return SS_Range{-9, -9, -9, -9};
    return ranges[index];
}

bool sameRange(const SS_Range& a, const SS_Range& b) {
    return a.start_row == b.start_row && a.start_col == b.start_col && a.end_row == b.end_row && a.end_col == b.end_col;
}

TEST_F(FilterTest, SelectionUnderAFilterUsesLogicalRows) {
    SS_Spreadsheet* h = showRows259(*this, loadCsv(kTenRows));
    int32_t flag = -1;

    SS_Range twoRows = {0, 0, 1, 3};
    ASSERT_EQ(ss_set_selection(h, &twoRows), 0);
    EXPECT_TRUE(sameRange(rangeAt(h, 0), twoRows)) << "read back as given";
    ASSERT_EQ(ss_is_cell_selected(h, 4, 0, &flag), 0);
    EXPECT_EQ(flag, 1) << "stored as physical rows 2-5";
    ASSERT_EQ(ss_is_cell_selected(h, 6, 0, &flag), 0);
    EXPECT_EQ(flag, 0);

    SS_Range columnB = {0, 1, 1048575, 1};
    ASSERT_EQ(ss_set_selection(h, &columnB), 0);
    EXPECT_TRUE(sameRange(rangeAt(h, 0), (SS_Range{0, 1, 2, 1})));
    for (auto [row, expected] : {std::pair{1, 0}, {2, 1}, {9, 1}, {10, 0}}) {
        ASSERT_EQ(ss_is_cell_selected(h, row, 1, &flag), 0);
        EXPECT_EQ(flag, expected) << row;
    }

    SS_Range pastVisible = {1, 0, 3, 0};
    EXPECT_EQ(ss_set_selection(h, &pastVisible), -3);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid range: row is hidden by filters");
    EXPECT_EQ(ss_add_selection_range(h, &pastVisible), -3);
    int32_t count = 0;
    ASSERT_EQ(ss_get_selection_count(h, &count), 0);
    EXPECT_EQ(count, 1) << "a refused call leaves the selection";

    SS_Range beyondColumn = {3, 1, 1048575, 1};
    EXPECT_EQ(ss_set_selection(h, &beyondColumn), -3);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid range: start row is hidden by filters");

    // Whole rows by logical row; the row check maps too.
    const int32_t rows[] = {1, 7};
    ASSERT_EQ(ss_select_rows(h, rows, 2), 0);
    ASSERT_EQ(ss_get_selection_count(h, &count), 0);
    EXPECT_EQ(count, 1) << "row 7 has no visible row";
    ASSERT_EQ(ss_is_row_selected(h, 1, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(ss_is_cell_selected(h, 5, 701, &flag), 0);
    EXPECT_EQ(flag, 1) << "logical row 1 is physical row 5";
}

TEST_F(FilterTest, SelectionEditsAndQueries) {
    SS_Spreadsheet* h = loadCsv(kTenRows);
    int32_t flag = -1;
    int32_t count = -1;

    SS_Range clearing = {-1, -1, 5, 5};
    SS_Range half = {-1, 0, 5, 5};
    SS_Range cell = {4, 2, 1, 1};
    ASSERT_EQ(ss_set_selection(h, &cell), 0);
    EXPECT_TRUE(sameRange(rangeAt(h, 0), (SS_Range{1, 1, 4, 2}))) << "normalised";
    EXPECT_EQ(ss_set_selection(h, &half), -3);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid range: negative indices not allowed (except -1,-1 to clear)");
    ASSERT_EQ(ss_get_selection_count(h, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(ss_set_selection(h, &clearing), 0);
    ASSERT_EQ(ss_get_selection_count(h, &count), 0);
    EXPECT_EQ(count, 0);

    const int32_t rows[] = {3, -1, 7};
    ASSERT_EQ(ss_select_rows(h, rows, 3), 0);
    ASSERT_EQ(ss_get_selection_ranges(h, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(sameRange(rangeAt(h, 0), (SS_Range{3, 0, 3, 701})));
    EXPECT_TRUE(sameRange(rangeAt(h, 1), (SS_Range{7, 0, 7, 701})));
    for (auto [row, expected] : {std::pair{3, 1}, {4, 0}, {7, 1}}) {
        ASSERT_EQ(ss_is_row_selected(h, row, &flag), 0);
        EXPECT_EQ(flag, expected) << row;
    }
    EXPECT_EQ(ss_select_rows(h, rows, 0), -3);

    SS_Range narrow = {4, 0, 4, 700};
    ASSERT_EQ(ss_set_selection(h, &narrow), 0);
    ASSERT_EQ(ss_is_row_selected(h, 4, &flag), 0);
    EXPECT_EQ(flag, 0) << "columns 0-700 are no whole row";

    SS_Range two[] = {{0, 0, 1, 1}, {2, -1, 3, 3}, {5, 5, 6, 6}};
    EXPECT_EQ(ss_set_selection_multiple(h, two, 0), -3);
    ASSERT_EQ(ss_set_selection_multiple(h, two, 3), 0);
    ASSERT_EQ(ss_get_selection_count(h, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(sameRange(rangeAt(h, 1), two[2]));
    SS_Range added = {8, 0, 8, 0};
    ASSERT_EQ(ss_add_selection_range(h, &added), 0);
    SS_Range out[2];
    ASSERT_EQ(ss_get_selection_ranges(h, out, 2, &count), 0);
    EXPECT_EQ(count, 2) << "cut to max";
    ASSERT_EQ(ss_clear_all_selections(h), 0);
    ASSERT_EQ(ss_get_selection_count(h, &count), 0);
    EXPECT_EQ(count, 0);

    // The active cell, and the primary range around it.
    ASSERT_EQ(ss_set_active_cell(h, 3, 2), 0);
    int32_t row = -1, col = -1;
    ASSERT_EQ(ss_get_active_cell(h, &row, &col), 0);
    EXPECT_EQ(row, 3);
    EXPECT_EQ(col, 2);
    EXPECT_EQ(ss_set_active_cell(h, -1, 0), -8);
    EXPECT_STREQ(ss_get_last_error(h), "Row index too large");
    SS_Range primary;
    ASSERT_EQ(ss_get_selection(h, &primary), 0);
    EXPECT_TRUE(sameRange(primary, (SS_Range{0, 0, 0, 0}))) << "the selection state's own range, not the list";
    ASSERT_EQ(ss_is_column_selected(h, 2, &flag), 0);
    EXPECT_EQ(flag, 0);

    // Bad arguments.
    EXPECT_EQ(ss_is_cell_selected(h, -1, 0, &flag), -2);
    EXPECT_EQ(ss_is_row_selected(h, -1, &flag), -2);
    EXPECT_EQ(ss_is_column_selected(h, -1, &flag), -2);
    EXPECT_EQ(ss_set_selection(nullptr, &cell), -1);
    EXPECT_EQ(ss_set_selection(h, nullptr), -1);
    EXPECT_EQ(ss_get_selection_ranges(h, out, 2, nullptr), -1);
    EXPECT_EQ(ss_get_active_cell(h, &row, nullptr), -1);
}

TEST_F(FilterTest, ShowOnlySelectedCombinesWithColumnFilters) {
    SS_Spreadsheet* h = loadCsv(kTable);
    EXPECT_EQ(ss_filter_show_only_selected(h), -11);
    EXPECT_STREQ(ss_get_last_error(h), "No cells selected");

    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=10", false), 0);   // rows 2-5
    ASSERT_EQ(ss_filter_apply_pattern(h, 0, "%a%", false), 0);    // rows 2, 4, 5 remain
    SS_Range physicalRows = {0, 0, 3, 0};                          // logical 0-3: rows 0, 2, 4, 5
    ASSERT_EQ(ss_set_selection(h, &physicalRows), 0);
    ASSERT_EQ(ss_filter_show_only_selected(h), 0);
    SS_FilterStats stats;
    ASSERT_EQ(ss_filter_get_stats(h, &stats), 0);
    EXPECT_EQ(stats.count, 3);
    EXPECT_TRUE(stats.any_active);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 4, 5})) << "rows the column filters hide stay hidden";

    const int32_t one[] = {2};  // logical 2: physical row 4
    ASSERT_EQ(ss_select_rows(h, one, 1), 0);
    ASSERT_EQ(ss_filter_show_only_selected(h), 0);
    EXPECT_EQ(visibleRows(h), (Rows{4}));
    ASSERT_EQ(ss_filter_apply_pattern(h, 0, "", false), 0);
    EXPECT_EQ(visibleRows(h), (Rows{4})) << "show-only-selected outlives a column filter's removal";

    ASSERT_EQ(ss_filter_clear_show_selected(h), 0);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 5})) << "the number filter still hides rows 1 and 6";
    ASSERT_EQ(ss_filter_get_stats(h, &stats), 0);
    EXPECT_EQ(stats.count, 1);

    // A selection past the data hides every data row: no row is visible,
    // but the mapping still answers row for row.
    ASSERT_EQ(ss_filter_clear_all(h), 0);
    SS_Range beyond = {40, 0, 40, 0};
    ASSERT_EQ(ss_set_selection(h, &beyond), 0);
    ASSERT_EQ(ss_filter_show_only_selected(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), Rows{});
    EXPECT_EQ(ss_logical_to_physical_row(h, 4), 4);
    EXPECT_EQ(ss_physical_to_logical_row(h, 4), 4);
    EXPECT_EQ(ss_filter_show_only_selected(nullptr), -1);
    EXPECT_EQ(ss_filter_clear_show_selected(nullptr), -1);
}

void selectRows(SS_Spreadsheet* h, std::initializer_list<int32_t> rows) {
    std::vector<int32_t> list(rows);
    ASSERT_EQ(ss_select_rows(h, list.data(), static_cast<int32_t>(list.size())), 0);
}

TEST_F(FilterTest, CollectionGathersRowsAndActsAsAFilter) {
    SS_Spreadsheet* h = loadCsv(kTable);
    selectRows(h, {1, 2, 3});
    ss_collection_add_selected(h);
    selectRows(h, {2, 3, 4});
    ss_collection_add_selected(h);
    EXPECT_EQ(ss_collection_size(h), 4u) << "each row once";
    EXPECT_TRUE(ss_collection_contains(h, 4));
    EXPECT_FALSE(ss_collection_contains(h, 5));
    selectRows(h, {1});
    ss_collection_remove_selected(h);
    EXPECT_EQ(ss_collection_size(h), 3u);

    // Off with a number filter on: rows 2-5 pass ">=10"; the collection
    // (rows 2-4) narrows them further, and switching it off keeps the number
    // filter's rows hidden.
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=10", false), 0);
    ss_collection_toggle_filter(h, true);
    EXPECT_EQ(ss_collection_is_filter_active(h), 1);
    EXPECT_EQ(visibleRows(h), (Rows{2, 3, 4}));
    EXPECT_EQ(ss_logical_to_physical_row(h, 1), 3);
    SS_FilterStats stats;
    ASSERT_EQ(ss_filter_get_stats(h, &stats), 0);
    EXPECT_TRUE(stats.collection);
    ss_collection_toggle_filter(h, false);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3, 4, 5}));

    // Under the number filter logical rows 0-2 span physical rows 0-3; only
    // the visible ones (0, 2, 3) are collected, never the hidden row 1.
    ss_collection_clear(h);
    SS_Range span = {0, 0, 2, 0};
    ASSERT_EQ(ss_set_selection(h, &span), 0);
    ss_collection_add_selected(h);
    EXPECT_EQ(ss_collection_size(h), 3u);
    EXPECT_FALSE(ss_collection_contains(h, 1));

    // With only the collection filter, any_active follows it.
    ASSERT_EQ(ss_filter_clear_all(h), 0);
    ss_collection_toggle_filter(h, true);
    ASSERT_EQ(ss_filter_get_stats(h, &stats), 0);
    EXPECT_EQ(stats.count, 0);
    EXPECT_EQ(stats.any_active, stats.collection);
    EXPECT_TRUE(stats.any_active);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 3}));

    // Switched on with an empty collection: the flag only.
    ss_collection_clear(h);
    ss_collection_toggle_filter(h, true);
    EXPECT_EQ(ss_collection_is_filter_active(h), 1);
    EXPECT_EQ(visibleRows(h), allRows(7));

    ss_collection_add_selected(nullptr);
    EXPECT_EQ(ss_collection_size(nullptr), 0u);
    EXPECT_FALSE(ss_collection_contains(nullptr, 0));
    EXPECT_EQ(ss_collection_is_filter_active(nullptr), 0);
}

struct Listed {
    std::vector<std::string> names;
    std::vector<uint64_t> counts;
};

void listOne(size_t index, const SS_CollectionInfo* info, void* user_data) {
    auto* listed = static_cast<Listed*>(user_data);
    EXPECT_EQ(index, listed->names.size());
    listed->names.emplace_back(info->name);
    listed->counts.push_back(info->row_count);
}

TEST_F(FilterTest, SavedCollections) {
    SS_Spreadsheet* h = loadCsv(kTenRows);
    EXPECT_EQ(ss_collection_save(h, "none", nullptr, nullptr), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Collection is empty");
    EXPECT_EQ(ss_collection_save(h, nullptr, nullptr, nullptr), -1);

    const auto before = std::chrono::system_clock::now();
    for (int32_t i = 1; i <= 3; ++i) {
        std::vector<int32_t> rows;
        for (int32_t r = 1; r <= i; ++r) rows.push_back(r * 2);
        ASSERT_EQ(ss_select_rows(h, rows.data(), i), 0);
        ss_collection_add_selected(h);
        std::string name = "set" + std::to_string(i);
        ASSERT_EQ(ss_collection_save(h, name.c_str(), i == 1 ? nullptr : "about", "more"), 0);
    }
    EXPECT_EQ(ss_collection_history_count(h), 3u);

    SS_CollectionInfo info;
    std::memset(&info, 'x', sizeof info);
    ASSERT_TRUE(ss_collection_history_get_info(h, 0, &info));
    EXPECT_STREQ(info.name, "set1");
    EXPECT_STREQ(info.description, "") << "null description";
    EXPECT_STREQ(info.details, "more");
    EXPECT_EQ(info.row_count, 1u);
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(info.created_at, seconds);
    EXPECT_LE(info.created_at, seconds + 60);
    EXPECT_FALSE(ss_collection_history_get_info(h, 3, &info));
    EXPECT_FALSE(ss_collection_history_get_info(h, static_cast<size_t>(-1), &info));

    EXPECT_EQ(ss_collection_load(h, 3, true), -12);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid collection index");
    EXPECT_EQ(ss_collection_history_rename(h, static_cast<size_t>(-1), "x"), -12);
    EXPECT_EQ(ss_collection_history_rename(h, 1, "bad\xFF"), -6);
    ASSERT_EQ(ss_collection_history_rename(h, 1, "second"), 0);

    // Saved copies do not follow the current collection.
    ss_collection_clear(h);
    ASSERT_EQ(ss_collection_load(h, 0, false), 0);
    EXPECT_EQ(ss_collection_size(h), 1u);
    ASSERT_EQ(ss_collection_load(h, 2, false), 0);
    EXPECT_EQ(ss_collection_size(h), 3u);
    ASSERT_EQ(ss_collection_load(h, 0, true), 0);
    EXPECT_EQ(ss_collection_size(h), 1u);

    // A load under the collection filter shows its rows at once.
    ss_collection_toggle_filter(h, true);
    EXPECT_EQ(visibleRows(h), (Rows{2}));
    ASSERT_EQ(ss_collection_load(h, 2, false), 0);
    EXPECT_EQ(visibleRows(h), (Rows{2, 4, 6}));
    EXPECT_EQ(ss_logical_to_physical_row(h, 2), 6);

    ASSERT_EQ(ss_collection_history_delete(h, 0), 0);
    Listed listed;
    ss_collection_history_list(h, listOne, &listed);
    EXPECT_EQ(listed.names, (std::vector<std::string>{"second", "set3"}));
    EXPECT_EQ(listed.counts, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(ss_collection_history_delete(h, 2), -12);
    ss_collection_history_clear(h);
    EXPECT_EQ(ss_collection_history_count(h), 0u);
    EXPECT_EQ(ss_collection_load(nullptr, 0, true), -1);
    EXPECT_EQ(ss_collection_history_count(nullptr), 0u);
}

TEST_F(FilterTest, DrivenFromC) {
    SS_Spreadsheet* h = loadCsv(kTable);
    ASSERT_EQ(filters_flow_between(h, 1, 8, 15), 0);
    ASSERT_EQ(filters_flow_contains(h, 0, "AB"), 0);
    EXPECT_EQ(visibleRows(h), (Rows{0, 2, 6}));
    SS_FilterStats stats;
    ASSERT_EQ(filters_flow_stats(h, &stats), 0);
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(stats.hidden_rows, 4);
    EXPECT_TRUE(stats.any_active);

    selectRows(h, {1, 2});  // logical 1-2: physical rows 2 and 6
    ss_collection_add_selected(h);
    ASSERT_EQ(ss_collection_save(h, "pair", "", ""), 0);
    FiltersFlowList list;
    filters_flow_list(h, &list);
    ASSERT_EQ(list.count, 1u);
    EXPECT_STREQ(list.names[0], "pair");
    EXPECT_EQ(list.row_counts[0], 2u);
    EXPECT_TRUE(ss_collection_contains(h, 6));
}

}  // namespace

// ---- The column-by-column road against the cell-by-cell one.
//
// Two handles hold the same table; one judges rows from the stored values
// column by column (background filters on a worker), the other reads every
// cell one by one as a filter always did. After every step of a session of
// filters and edits both show the same rows.

namespace roads {

using spreadsheet::core::types::CellValue;

// Header row, then a code column (mixed case, non-ASCII texts whose lower
// case differs in length or lands on ASCII, some empty), a number column
// (some empty), a date column and a text column with number-like texts.
// With `emptyTexts` (a table stored in pages) every other empty code is a
// text holding nothing rather than no cell.
std::vector<std::vector<CellValue>> roadTable(int32_t rows, bool emptyTexts = false) {
    static const char* const kCodes[] = {"ACY",   "acy",   "ACX",         "BDL",       "Acy ",     "",
                                         "ZZA",   "acya",  "BDl",         "\xC3\x84rger", "\xC3\x84RGER", "stra\xC3\x9F" "e",
                                         "\xC4\xB0stanbul", "Zw\xC3\xB6lf" "ACY", "acy\xC3\xA9"};
    std::vector<std::vector<CellValue>> table;
    table.push_back({CellValue::fromText("code"), CellValue::fromText("amount"), CellValue::fromText("when"),
                     CellValue::fromText("note")});
    for (int32_t r = 1; r < rows; ++r) {
        const uint32_t k = static_cast<uint32_t>(r) * 2654435761u;
        const char* code = kCodes[(k >> 5) % std::size(kCodes)];
        std::vector<CellValue> row;
        row.push_back(code[0] || (emptyTexts && r % 2) ? CellValue::fromText(code) : CellValue());
        row.push_back((k >> 9) % 11 == 0 ? CellValue() : CellValue::fromNumberFormatted(static_cast<double>((k >> 11) % 100)));
        row.push_back(CellValue::fromText("202" + std::to_string((k >> 13) % 5) + "-0" + std::to_string(1 + (k >> 17) % 9) + "-1" +
                                          std::to_string((k >> 19) % 10)));
        row.push_back(CellValue::fromText((k >> 21) % 3 == 0 ? std::to_string((k >> 23) % 20) : "n" + std::to_string(r % 7)));
        table.push_back(std::move(row));
    }
    return table;
}

std::string csvOf(const std::vector<std::vector<CellValue>>& table) {
    std::string text;
    for (const auto& row : table) {
        for (size_t c = 0; c < row.size(); ++c) text += (c ? "," : "") + row[c].toString();
        text += "\n";
    }
    return text;
}

// Which road a handle's filters take.
void useCellByCellRoad(SS_Spreadsheet* h) { c_api_test::wrapperOf(h)->filterService->setJudgeCellByCell(true); }

// A pattern applied as the window applies it: on a worker for the new road.
int32_t applyOnWorker(SS_Spreadsheet* h, int32_t column, const char* pattern) {
    AsyncOperation* op = nullptr;
    if (int32_t code = ss_filter_apply_async(h, column, pattern, &op); code != 0) return code;
    while (!ss_async_is_complete(op)) std::this_thread::yield();
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

class FilterRoadsTest : public CApiTest, public ::testing::WithParamInterface<bool> {
protected:
    // The pair of handles over the table: loaded from CSV in memory, or
    // stored in pages written row by row.
    void makePair(int32_t rows) {
        const auto table = roadTable(rows, GetParam());
        for (SS_Spreadsheet*& h : {std::ref(fresh_), std::ref(old_)}) {
            if (!GetParam()) {
                h = loadCsv(csvOf(table), h == fresh_ ? "fresh.csv" : "old.csv");
                continue;
            }
            h = ss_create();
            ASSERT_NE(h, nullptr);
            handles_.push_back(h);
            auto* sheet = c_api_test::wrapperOf(h)->activeSheet.get();
            const std::string name = h == fresh_ ? "fresh" : "old";
            sheet->enablePagedMode(writeFile(name + ".csv", "code,amount,when,note\n"), 4, 4, (dir_ / name).string());
            ASSERT_TRUE(sheet->isPagedMode());
            for (int32_t r = 0; r < rows; ++r) sheet->getPagedStorage()->setRow(r, table[static_cast<size_t>(r)]);
        }
        useCellByCellRoad(old_);
    }

    // Both handles show the same rows, and the filters hide some of them.
    void expectSameRows(const std::string& step, bool someHidden = true) {
        const Rows fresh = visibleRows(fresh_);
        const Rows old = visibleRows(old_);
        EXPECT_EQ(fresh.size(), old.size()) << step;
        EXPECT_TRUE(fresh == old) << step;
        SS_FilterStats stats{};
        ASSERT_EQ(ss_filter_get_stats(fresh_, &stats), 0);
        if (someHidden) {
            EXPECT_GT(stats.hidden_rows, 0) << step;
        }
    }

    void apply(int32_t column, const char* pattern) {
        const int32_t fresh = applyOnWorker(fresh_, column, pattern);
        const int32_t old = ss_filter_apply_pattern(old_, column, pattern, false);
        EXPECT_EQ(fresh, old) << pattern;
        EXPECT_STREQ(ss_get_last_error(fresh_), ss_get_last_error(old_)) << pattern;
    }

    // A condition record on both handles (the column road judges it on
    // the calling thread).
    void applyCondition(int32_t column, const SS_FilterCondition& condition) {
        const int32_t fresh = ss_filter_apply(fresh_, column, &condition);
        const int32_t old = ss_filter_apply(old_, column, &condition);
        EXPECT_EQ(fresh, 0) << ss_get_last_error(fresh_);
        EXPECT_EQ(fresh, old) << condition.text;
    }

    template <typename Step>
    void onBoth(Step step) {
        step(fresh_);
        step(old_);
    }

    SS_Spreadsheet* fresh_ = nullptr;
    SS_Spreadsheet* old_ = nullptr;
};

TEST_P(FilterRoadsTest, PatternsKeepTheRowsTheCellByCellRoadKeeps) {
    // Past one span of the column-by-column road when paged.
    makePair(GetParam() ? 90001 : 400);
    struct Case {
        int32_t column;
        const char* pattern;
    };
    const Case cases[] = {{0, "ACY"},  {0, "acy"},     {0, "ac%"},  {0, "%Y"},         {0, "%c%"},
                          {0, "%"},    {0, "nothing"}, {0, "\xC3\xA4rger"}, {0, "%RGER"},
                          {0, "%\xC3\x9F%"}, {0, "i%"}, {0, "%STANBUL"}, {0, "%\xC3\x89"}, {0, "%\xC3\xB6%"},
                          {1, ">=50"}, {1, "<10"},     {1, "15"},   {1, "abc"},        {2, "2024-02"},
                          {2, ">2023"}, {3, "7"},      {3, "%1%"}};
    for (const Case& c : cases) {
        onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_filter_clear_all(h), 0); });
        apply(c.column, c.pattern);
        // "%" keeps every row, and a number column refuses "abc".
        const std::string pattern = c.pattern;
        expectSameRows(std::to_string(c.column) + " " + pattern, pattern != "%" && pattern != "abc");
    }
    // Condition records: each kind, case kept or not, texts against a
    // number column and numbers against a text column.
    const auto condition = [](int32_t op, const char* text, bool matchCase, std::vector<double> numbers) {
        SS_FilterCondition c{};
        c.op = op;
        std::snprintf(c.text, sizeof c.text, "%s", text);
        c.match_case = matchCase;
        if (!numbers.empty()) c.value = numbers[0];
        if (numbers.size() > 1) c.value2 = numbers[1];
        c.value_count = static_cast<int32_t>(numbers.size());
        std::copy(numbers.begin(), numbers.end(), c.values);
        return c;
    };
    const std::pair<int32_t, SS_FilterCondition> conditions[] = {
        {0, condition(SS_FILTER_EQUALS, "ACY", true, {})},
        {0, condition(SS_FILTER_EQUALS, "acy", false, {})},
        {0, condition(SS_FILTER_EQUALS, "\xC3\xA4rger", false, {})},
        {0, condition(SS_FILTER_EQUALS, "\xC3\x84RGER", true, {})},
        {0, condition(SS_FILTER_NOT_CONTAINS, "%cy%", false, {})},
        {0, condition(SS_FILTER_NOT_CONTAINS, "%cy%", true, {})},
        {0, condition(SS_FILTER_CONTAINS, "\xC3\xA4", false, {})},
        {0, condition(SS_FILTER_ENDS_WITH, "Y", true, {})},
        {0, condition(SS_FILTER_STARTS_WITH, "\xC4\xB0", true, {})},
        {0, condition(SS_FILTER_NOT_EQUAL, "", false, {0})},
        {0, condition(SS_FILTER_GREATER, "", false, {-1})},
        {3, condition(SS_FILTER_ONE_OF, "", false, {7, 12})},
        {1, condition(SS_FILTER_NOT_EQUAL, "", false, {50})},
        {1, condition(SS_FILTER_BETWEEN, "", false, {10, 20})},
        {1, condition(SS_FILTER_ONE_OF, "", false, {5, 15, 25})},
        {1, condition(SS_FILTER_STARTS_WITH, "1", false, {})},
        {3, condition(SS_FILTER_LESS_OR_EQUAL, "", false, {5})},
        {3, condition(SS_FILTER_CONTAINS, "N", false, {})},
    };
    for (const auto& [column, c] : conditions) {
        onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_filter_clear_all(h), 0); });
        applyCondition(column, c);
        expectSameRows(std::to_string(column) + " op " + std::to_string(c.op) + " " + c.text, false);
    }
    // Several columns at once, and one of them cleared: on the worker by a
    // blank pattern, the other column's rows judged again there.
    apply(0, "a%");
    apply(3, "%n%");
    expectSameRows("two columns");
    ASSERT_EQ(applyOnWorker(fresh_, 0, " "), 0);
    ASSERT_EQ(ss_filter_clear(old_, 0), 0);
    expectSameRows("first column cleared");
    ASSERT_EQ(applyOnWorker(fresh_, 3, ""), 0);
    ASSERT_EQ(ss_filter_clear(old_, 3), 0);
    expectSameRows("both cleared", false);
}

TEST_P(FilterRoadsTest, EditsCollectionsAndRowMovesUnderAFilter) {
    makePair(GetParam() ? 90001 : 400);
    apply(0, "acy");
    expectSameRows("code");
    apply(3, "%n%");
    expectSameRows("code and note");

    // An edit that takes a shown row out of the filter, and its undo.
    const int32_t shown = ss_logical_to_physical_row(fresh_, 1);
    ASSERT_GT(shown, 0);
    ASSERT_EQ(shown, ss_logical_to_physical_row(old_, 1));
    onBoth([&](SS_Spreadsheet* h) { ASSERT_EQ(ss_set_cell_text(h, shown, 0, "zzz"), 0) << ss_get_last_error(h); });
    expectSameRows("edited");
    onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_undo(h), 0); });
    expectSameRows("edit undone");

    // Rows inserted and deleted under the filter, and the delete undone.
    onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_insert_rows(h, 5, 2), 0); });
    expectSameRows("rows inserted");
    onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_delete_rows(h, 3, 4), 0); });
    expectSameRows("rows deleted");
    onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_undo(h), 0); });
    expectSameRows("delete undone");

    // A collection as a filter and show-only-selected, over the column filters.
    onBoth([](SS_Spreadsheet* h) { c_api_test::showOnlyRows(h, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144}); });
    expectSameRows("collection");
    onBoth([](SS_Spreadsheet* h) {
        ss_collection_toggle_filter(h, false);
        SS_Range range = {0, 0, 2, 3};
        ASSERT_EQ(ss_set_selection(h, &range), 0);
        ASSERT_EQ(ss_filter_show_only_selected(h), 0);
    });
    expectSameRows("selected rows");
    onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_filter_clear_show_selected(h), 0); });
    expectSameRows("selected rows off");
    onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_filter_clear(h, 0), 0); });
    expectSameRows("code filter cleared");
    onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_filter_clear_all(h), 0); });
    expectSameRows("all cleared", false);
}

// Edits that come while a background filter judges its rows: each edit is
// let in while the judging runs (the judging waits in its first progress
// report until the edit waits for the writer side), and what the filter
// installs is judged on the table after the edit, as the cell-by-cell road
// judges it.
TEST_P(FilterRoadsTest, AnEditDuringARunningFilterIsJudgedBeforeTheRowsAreInstalled) {
    makePair(GetParam() ? 90001 : 400);
    auto* wrapper = c_api_test::wrapperOf(fresh_);
    struct Edit {
        const char* text;
        bool shown;  // whether the edited row passes "acy"
    };
    const Edit edits[] = {{"ACY", true}, {"zzz", false}, {"acy", true}};
    int32_t row = 7;
    for (const Edit& edit : edits) {
        onBoth([](SS_Spreadsheet* h) { ASSERT_EQ(ss_filter_clear_all(h), 0); });
        ++row;
        std::once_flag once;
        std::thread editor;
        const auto progress = [&](double) {
            std::call_once(once, [&] {
                editor = std::thread([&] { EXPECT_EQ(ss_set_cell_text(fresh_, row, 0, edit.text), 0); });
                while (!wrapper->dataLock.writerWaiting()) std::this_thread::yield();
            });
        };
        const int32_t result =
            spreadsheet::c_api::applyPatternInBackground(wrapper, 0, "acy", false, nullptr, progress);
        if (editor.joinable()) editor.join();
        ASSERT_EQ(result, 0) << ss_get_last_error(fresh_);
        ASSERT_EQ(ss_set_cell_text(old_, row, 0, edit.text), 0);
        ASSERT_EQ(ss_filter_apply_pattern(old_, 0, "acy", false), 0);
        EXPECT_EQ(ss_physical_to_logical_row(fresh_, row) >= 0, edit.shown) << edit.text;
        expectSameRows(std::string("edited to ") + edit.text);
    }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndPaged, FilterRoadsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Paged" : "InMemory"; });

}  // namespace roads

namespace {

std::string textAt(SS_Spreadsheet* h, int32_t row, int32_t column) {
    SS_CellValue value{};
    EXPECT_EQ(ss_get_cell(h, row, column, &value), 0);
    return value.text;
}

}  // namespace

TEST_F(FilterTest, UndoAndRedoOfCellStepsKeepOrJudgeTheFilteredRowsAsTheirColumnsAsk) {
    // Rows 2 and 4 hold 0 in the filtered amount column.
    SS_Spreadsheet* h = loadCsv("name,amount,note\na,5,p\nb,0,q\nc,7,r\nd,0,s\ne,9,t\n");
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=1", false), 0) << ss_get_last_error(h);
    const Rows filtered{0, 1, 3, 5};
    ASSERT_EQ(visibleRows(h), filtered);

    // A step over a column no condition judges: its cells go and come back,
    // the filtered rows stay as they are.
    SS_Range notes{1, 2, 5, 2};
    ASSERT_EQ(ss_set_range_value(h, &notes, SS_VALUE_TEXT, "x", 0, false), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), filtered);
    EXPECT_EQ(textAt(h, 1, 2), "p");
    ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), filtered);
    EXPECT_EQ(textAt(h, 1, 2), "x");

    // A step over the filtered column: its undo and redo judge the rows again.
    SS_Range amounts{2, 1, 2, 1};
    ASSERT_EQ(ss_set_range_value(h, &amounts, SS_VALUE_NUMBER, nullptr, 6, false), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), filtered);
    ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), (Rows{0, 1, 2, 3, 5}));

    // A step that adds rows past the filter's range: they come and go with
    // its undo and redo, the filtered rows before them as they were.
    SS_Range past{6, 2, 7, 2};
    ASSERT_EQ(ss_set_range_value(h, &past, SS_VALUE_TEXT, "y", 0, false), 0) << ss_get_last_error(h);
    const Rows written = visibleRows(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), (Rows{0, 1, 2, 3, 5}));
    ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), written);
}

namespace {

// A table of 12,000 data rows (two pages when paged) whose data row r holds
// "c<(r - 1) % 7>" in its code column, filtered on "c3".
class RowDeleteFilterTest : public c_api_test::RowTableTest, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kDataRows = 12000;

    // The rows the filter should show when the table holds the loaded rows
    // `held` (by their loaded numbers) in that order: the header, then those
    // holding "c3".
    static Rows shownOf(const std::vector<int32_t>& held) {
        Rows shown{0};
        for (size_t at = 1; at < held.size(); ++at)
            if ((held[at] - 1) % 7 == 3) shown.push_back(int32_t(at));
        return shown;
    }

    static int32_t lastRow(SS_Spreadsheet* h) {
        SS_Range used{};
        EXPECT_EQ(ss_get_used_range(h, &used), 0);
        return used.end_row;
    }
};

int32_t deleteSpansOnWorker(SS_Spreadsheet* h, const std::vector<SS_RowSpan>& spans) {
    AsyncOperation* op = nullptr;
    const int32_t started = ss_delete_row_spans_async(h, spans.data(), int32_t(spans.size()), &op);
    if (started != 0) return started;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

}  // namespace

// Rows deleted and put back by undo and redo: the filter shows the rows a
// filter set afresh would, and the table keeps its length. The deletes take
// spans that start and end inside pages, one across the first page's end,
// the table's last rows (the filter's last rows with them), and rows past
// the end, which hold nothing and must not come back as rows.
TEST_P(RowDeleteFilterTest, UndoAndRedoOfRowDeletesShowTheRowsAFreshFilterShows) {
    const bool paged = GetParam();
    struct Case {
        const char* name;
        std::vector<SS_RowSpan> spans;  // several go through the worker's listed delete
    };
    const std::vector<Case> cases = {
        {"spans inside pages, across the first page's end and past the table's end",
         {{105, 30}, {9990, 20}, {kDataRows + 10, 10}}},
        {"spans with the table's last rows", {{2000, 7}, {kDataRows - 12, 40}}},
        {"the table's last rows in one span", {{kDataRows - 12, 40}}},
    };
    SS_Spreadsheet* h = table(paged, kDataRows);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, "c3", false), 0) << ss_get_last_error(h);
    std::vector<int32_t> loaded(kDataRows + 1);
    std::iota(loaded.begin(), loaded.end(), 0);
    const Rows before = shownOf(loaded);
    ASSERT_EQ(visibleRows(h), before);
    const int32_t lastBefore = lastRow(h);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> kept;
        for (int32_t row = 0; row <= kDataRows; ++row)
            if (std::none_of(c.spans.begin(), c.spans.end(), [&](const SS_RowSpan& s) {
                    return row >= s.first_row && row < s.first_row + s.row_count;
                }))
                kept.push_back(row);
        const Rows after = shownOf(kept);
        ASSERT_EQ(deleteSpansOnWorker(h, c.spans), 0) << ss_get_last_error(h);
        EXPECT_EQ(visibleRows(h), after);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        EXPECT_EQ(lastRow(h), lastBefore);
        EXPECT_EQ(visibleRows(h), before);
        ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
        EXPECT_EQ(visibleRows(h), after);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        EXPECT_EQ(visibleRows(h), before);
    }
    // The filter set afresh over the table as the steps left it agrees.
    ASSERT_EQ(ss_filter_clear_all(h), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, "c3", false), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), before);
}

INSTANTIATE_TEST_SUITE_P(Tables, RowDeleteFilterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "InPages" : "InMemory"; });

TEST_F(FilterTest, RowsPutBackAfterTheFiltersRangeStayUnjudged) {
    // Rows 2 and 4 hold 0 in the filtered amount column; rows 6 and 7 are
    // written past the filter's range after it was set, and shown as such.
    SS_Spreadsheet* h = loadCsv("name,amount\na,5\nb,0\nc,7\nd,0\ne,9\n");
    ASSERT_EQ(ss_filter_apply_pattern(h, 1, ">=1", false), 0) << ss_get_last_error(h);
    SS_Range past{6, 1, 7, 1};
    ASSERT_EQ(ss_set_range_value(h, &past, SS_VALUE_NUMBER, nullptr, 0, false), 0) << ss_get_last_error(h);
    const Rows before = visibleRows(h);
    ASSERT_EQ(before, (Rows{0, 1, 3, 5, 6, 7}));
    // Row 6 out and back, with row 7 still after it: both stay past the range.
    ASSERT_EQ(ss_delete_rows(h, 6, 1), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), before);
    const int32_t listed[] = {4, 6};
    ASSERT_EQ(ss_delete_rows_batch(h, listed, 2), 0) << ss_get_last_error(h);
    ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
    EXPECT_EQ(visibleRows(h), before);
}
