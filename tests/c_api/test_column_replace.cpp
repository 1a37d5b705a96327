// Replace-all over whole columns, which searches and writes each column a
// few pages at a time in pages, or a run of rows at a time in memory, and
// keeps the replaced cells' records: its cells, column types, counts and
// filter results, with its undo and redo, are those of the same replace on
// the table in memory written cell by cell (inside a batch, which that road
// takes), under a filter and without; and a read between its slices, made
// on the worker, sees every row whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary_reader.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "paged_table.h"
#include "search_flow.h"

namespace {

using c_api_test::CApiTest;

constexpr int kRows = 25000;
constexpr int kColumns = 3;
// Rows of the tables read at the breaks of a replace: three slices of a
// column or more (two reads between them).
constexpr int kLongPagedRows = 170000;
constexpr int kLongMemoryRows = 70000;

// Codes of every kind: texts that hold "pdx" in any case, others, numbers
// (some with a 7), and empty cells.
std::string codeOf(int i) {
    switch (i % 8) {
        case 0: return "PDX";
        case 1: return "pdx-" + std::to_string(i);
        case 2: return "SEA";
        case 3: return "xPdXy";
        case 4: return std::to_string(i);
        case 5: return "";
        case 6: return "a7pdx";
        default: return std::to_string(i % 100);
    }
}

std::string tableText(int rows) {
    std::string csv = "code,tag,n\n";
    for (int i = 0; i < rows; ++i)
        csv += codeOf(i) + ",t" + std::to_string(i % 5) + "," + std::to_string(i) + "\n";
    return csv;
}

// Every cell of the table, row-major: its type and text.
std::vector<std::string> cellsOf(SS_Spreadsheet* h, int rows) {
    return c_api_test::rangeTexts(h, SS_Range{0, 0, rows, kColumns - 1});
}

std::vector<int32_t> visibleRows(SS_Spreadsheet* h) {
    int32_t count = 0;
    EXPECT_EQ(ss_get_visible_rows(h, nullptr, 0, &count), 0);
    std::vector<int32_t> rows(static_cast<size_t>(count));
    EXPECT_EQ(ss_get_visible_rows(h, rows.data(), count, &count), 0);
    return rows;
}

// What a table shows after a replace: its cells, the count replaced, the
// code column's type, and the rows a filter of the code column then shows.
struct Outcome {
    int replaced = -1;
    std::vector<std::string> cells;
    int32_t type = -1;
    std::vector<int32_t> filtered;
    bool operator==(const Outcome&) const = default;
};

class ColumnReplaceTest : public CApiTest {
protected:
    SS_Spreadsheet* table(bool paged, const std::string& name, int rows = kRows) {
        SS_Spreadsheet* h = ss_create();
        handles_.push_back(h);
        const std::string path = writeFile(name, tableText(rows));
        if (paged) {
            c_api_test::loadPadded(h, path, rows + 1);
        } else {
            EXPECT_EQ(ss_load_csv(h, path.c_str()), 0) << ss_get_last_error(h);
            EXPECT_EQ(ss_get_storage_mode(h), 0);
        }
        ss_clear_history(h);
        return h;
    }

    static Outcome outcomeOf(SS_Spreadsheet* h, int replaced) {
        Outcome outcome;
        outcome.replaced = replaced;
        outcome.cells = cellsOf(h, kRows);
        EXPECT_EQ(ss_get_column_type(h, 0, &outcome.type), 0);
        EXPECT_EQ(ss_filter_apply_pattern(h, 0, "q", false), 0) << ss_get_last_error(h);
        outcome.filtered = visibleRows(h);
        EXPECT_EQ(ss_filter_clear(h, 0), 0);
        return outcome;
    }
};

struct Replace {
    const char* name;
    const char* find;
    const char* replacement;
    bool matchCase;
    bool wholeCell;
    bool underFilter;  // only the rows whose tag is t1 shown
    bool background;
};

TEST_F(ColumnReplaceTest, ReplacesByColumnsLeaveWhatCellByCellLeavesAndUndoAndRedoAlike) {
    const Replace replaces[] = {
        {"every case of a text", "pdx", "Q", false, false, false, false},
        {"a digit in texts and numbers, on the worker", "7", "q7", true, false, false, true},
        {"whole cells under a filter", "PDX", "q", false, true, true, false},
        {"a text under a filter, on the worker", "pd", "Qpd", true, false, true, true},
        {"nothing found", "absent", "q", false, false, false, false},
    };
    for (const Replace& replace : replaces) {
        SCOPED_TRACE(replace.name);
        // Cell by cell in memory, by columns in memory, by columns in pages.
        Outcome outcomes[3];
        for (int road = 0; road < 3; ++road) {
            const bool paged = road == 2;
            SCOPED_TRACE(road == 0 ? "in memory, cell by cell" : paged ? "in pages" : "in memory");
            SS_Spreadsheet* h = table(paged, std::to_string(road) + replace.name + ".csv");
            const std::vector<std::string> loaded = cellsOf(h, kRows);
            if (road == 0) {
                ASSERT_EQ(ss_begin_batch(h, "cell by cell"), 0);
            }
            if (replace.underFilter) {
                ASSERT_EQ(ss_filter_apply_pattern(h, 1, "t1", false), 0);
            }
            SS_SearchOptions opts{};
            opts.search_values = true;
            opts.match_case = replace.matchCase;
            opts.match_entire_cell = replace.wholeCell;
            opts.search_range = {0, 0, -1, 0};
            int32_t replaced = -1;
            if (replace.background) {
                ReplaceFlow flow{};
                flow.cancel_at = -1;
                ASSERT_EQ(replace_flow_run(&flow, h, replace.find, replace.replacement, &opts, &replaced), 0);
            } else {
                ASSERT_EQ(ss_replace_all(h, replace.find, replace.replacement, &opts, &replaced), 0)
                    << ss_get_last_error(h);
            }
            if (road == 0) {
                ASSERT_EQ(ss_end_batch(h), 0) << ss_get_last_error(h);
            }
            if (replace.underFilter) {
                ASSERT_EQ(ss_filter_clear(h, 1), 0);
            }
            Outcome& outcome = outcomes[road];
            outcome = outcomeOf(h, replaced);
            if (replaced == 0) {
                EXPECT_EQ(ss_can_undo(h), 0);
                continue;
            }
            ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
            EXPECT_EQ(cellsOf(h, kRows), loaded);
            ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
            EXPECT_EQ(outcomeOf(h, replaced), outcome);
            AsyncOperation* op = nullptr;
            ASSERT_EQ(ss_undo_async(h, &op), 0);
            while (!ss_async_is_complete(op)) std::this_thread::yield();
            EXPECT_EQ(ss_async_get_result(op), 0);
            ss_async_destroy(op);
            EXPECT_EQ(cellsOf(h, kRows), loaded);
        }
        for (int road = 1; road < 3; ++road) {
            SCOPED_TRACE(road == 2 ? "in pages" : "in memory");
            EXPECT_EQ(outcomes[road].replaced, outcomes[0].replaced);
            EXPECT_EQ(outcomes[road].type, outcomes[0].type);
            EXPECT_EQ(outcomes[road].filtered, outcomes[0].filtered);
            ASSERT_EQ(outcomes[road].cells.size(), outcomes[0].cells.size());
            for (size_t i = 0; i < outcomes[0].cells.size(); ++i)
                ASSERT_EQ(outcomes[road].cells[i], outcomes[0].cells[i])
                    << "row " << i / kColumns << ", column " << i % kColumns;
        }
    }
}

// Replace-all in a table long enough for several slices, in pages and in
// memory, over the code column alone and over every column, on the worker,
// then its undo and its redo there: every read at a break sees each row
// whole, as it was or as the same replace made at once leaves it, the rows
// from the top changed first, and the columns outside the range untouched.
TEST_F(ColumnReplaceTest, AReadBetweenTheSlicesOfAReplaceSeesWholeRows) {
    struct Case {
        const char* name;
        const char* find;
        const char* replacement;
        int32_t lastColumn;
        size_t columnsChanging;  // in some row
    };
    const Case cases[] = {
        {"the code column", "pdx", "Q", 0, 1},
        {"every column", "1", "Z", kColumns - 1, kColumns},
        // In memory undone and redone several slices at a time: one column changes.
        {"every column, one changing", "pdx", "Q", kColumns - 1, 1},
    };
    for (bool paged : {true, false}) {
        SCOPED_TRACE(paged ? "in pages" : "in memory");
        const int rows = paged ? kLongPagedRows : kLongMemoryRows;
        for (const Case& replace : cases) {
            SCOPED_TRACE(replace.name);
            SS_Spreadsheet* h = table(paged, std::string(paged ? "p-" : "m-") + replace.name + ".csv", rows);
            const auto readAll = [&] { return c_api_test::rangeTexts(h, SS_Range{0, 0, rows, kColumns - 1}); };
            const std::vector<std::string> before = readAll();
            SS_SearchOptions opts{};
            opts.search_values = true;
            opts.match_case = true;
            opts.search_range = {0, 0, -1, replace.lastColumn};
            int replaced = 0;
            ASSERT_EQ(ss_replace_all(h, replace.find, replace.replacement, &opts, &replaced), 0);
            const std::vector<std::string> target = readAll();
            ASSERT_EQ(ss_undo(h), 0);
            ASSERT_EQ(readAll(), before);
            // Some row changes in as many columns as the case says; in several,
            // a read between two columns' writes would show it half made.
            size_t rowsChangedWhole = 0;
            for (size_t row = 1; row <= size_t(rows); ++row) {
                size_t changed = 0;
                for (size_t c = 0; c < kColumns; ++c) {
                    if (before[row * kColumns + c] == target[row * kColumns + c]) continue;
                    ASSERT_LE(c, size_t(replace.lastColumn)) << "row " << row;
                    ++changed;
                }
                if (changed == replace.columnsChanging) ++rowsChangedWhole;
            }
            ASSERT_GT(rowsChangedWhole, 0u);

            const auto readAtBreaks = [&](const std::function<int32_t(AsyncOperation**)>& start,
                                          const std::vector<std::string>& from, const std::vector<std::string>& to) {
                c_api_test::expectReadWholeAtBreaks(h, readAll, start, from, to, kColumns, false);
            };
            readAtBreaks(
                [&](AsyncOperation** op) {
                    return ss_replace_all_async(h, replace.find, replace.replacement, &opts, nullptr, nullptr, op);
                },
                before, target);
            readAtBreaks([&](AsyncOperation** op) { return ss_undo_async(h, op); }, target, before);
            readAtBreaks([&](AsyncOperation** op) { return ss_redo_async(h, op); }, before, target);
        }
    }
}

}  // namespace
