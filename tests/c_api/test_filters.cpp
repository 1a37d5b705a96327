// Row filters through the C interface: the row mapping, typed filter
// patterns, condition records, statistics and the background filter.

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "c_api_fixture.h"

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

}  // namespace
