// Replace-all over whole columns, which searches and writes each column a
// few pages at a time in pages, or a run of rows at a time in memory, and
// keeps the replaced cells' records: its cells, column types, counts and
// filter results, with its undo and redo, are those of the same replace on
// the table in memory written cell by cell (inside a batch, which that road
// takes), under a filter and without; a read between its slices, made on
// the worker, sees every row whole; and in pages a replace, its undo and its
// redo read and write only the pages that hold replaced cells.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "boundary_reader.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "paged_table.h"
#include "search_flow.h"
#include "support/wait_scale.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using c_api_test::CApiTest;

constexpr int kRows = 25000;
constexpr int kColumns = 3;
// Rows of the tables read at the breaks of a replace: three slices of a
// column or more (two reads between them); in pages, slices of two pages
// (c_api_test::pagedSlicesOf).
constexpr int kLongPagedRows = 50000;
constexpr int kLongMemoryRows = 9000;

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

// The replaces read at their breaks.
struct SliceReplace {
    const char* name;
    const char* find;
    const char* replacement;
    int32_t lastColumn;
    size_t columnsChanging;  // in some row
};
const SliceReplace kSliceReplaces[] = {
    {"TheCodeColumn", "pdx", "Q", 0, 1},
    {"EveryColumn", "1", "Z", kColumns - 1, kColumns},
    // In memory undone and redone several slices at a time: one column changes.
    {"EveryColumnOneChanging", "pdx", "Q", kColumns - 1, 1},
};

// On a table in pages (true) or in memory, one of kSliceReplaces: each its
// own case, run side by side.
class ReplaceSlicesTest : public ColumnReplaceTest, public ::testing::WithParamInterface<std::tuple<bool, size_t>> {};

// Replace-all in a table long enough for several slices, in pages and in
// memory, over the code column alone and over every column, on the worker,
// then its undo and its redo there: every read at a break sees each row
// whole, as it was or as the same replace made at once leaves it, the rows
// from the top changed first, and the columns outside the range untouched.
TEST_P(ReplaceSlicesTest, AReadBetweenTheSlicesOfAReplaceSeesWholeRows) {
    // Every slice alone, however cheap, where the reads need breaks to fall
    // in; the calls made at once take cheap slices together.
    struct SlicesAlone {
        size_t before = spreadsheet::history::boundBlocksTogether(1);
        ~SlicesAlone() { spreadsheet::history::boundBlocksTogether(before); }
    };
    const auto [paged, which] = GetParam();
    SCOPED_TRACE(paged ? "in pages" : "in memory");
    const int rows = paged ? kLongPagedRows : kLongMemoryRows;
    const SliceReplace& replace = kSliceReplaces[which];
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
    ASSERT_EQ(ss_redo(h), 0);
    ASSERT_EQ(readAll(), target);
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
        const SlicesAlone alone;
        if (paged) c_api_test::pagedSlicesOf(2);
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

INSTANTIATE_TEST_SUITE_P(Stores, ReplaceSlicesTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(size_t{0}, std::size(kSliceReplaces))),
                         [](const ::testing::TestParamInfo<std::tuple<bool, size_t>>& info) {
                             return std::string(std::get<0>(info.param) ? "InPages" : "InMemory") +
                                    kSliceReplaces[std::get<1>(info.param)].name;
                         });

// A whole-cell replace that changes rows of two pages out of six, in pages:
// without indexes the replace reads every page (it searches them), with the
// column's index only the two whose rows the index names, and either way
// writes those two alone; its undo and its redo read and write those two
// alone, each once; the files of the other pages are never replaced (same
// inode throughout); and the cells come back exactly. The pages are left on
// the disk until the steps are done: a page read into memory is rewritten
// there instead.
TEST_F(ColumnReplaceTest, InPagesAReplaceAndItsUndoAndRedoTouchOnlyThePagesItChanges) {
    namespace paged = spreadsheet::storage::paged;
    constexpr int kPages = 6;
    constexpr int rows = kPages * paged::kRowsPerPage - 1;
    // "PDX" in rows of pages 1 and 4 alone (table rows; row 0 is the header).
    const auto hit = [](int row) {
        const int page = row / paged::kRowsPerPage;
        return (page == 1 || page == 4) && row % 97 == 3;
    };
    const auto codeAt = [&](int row) { return std::string(hit(row) ? "PDX" : row % 2 ? "SEA" : "pdx-x"); };
    std::string csv = "code,tag,n\n";
    for (int row = 1; row <= rows; ++row) csv += codeAt(row) + ",t," + std::to_string(row) + "\n";
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with indexes" : "without indexes");
        SS_Spreadsheet* h = ss_create();
        handles_.push_back(h);
        c_api_test::loadPadded(h, writeFile(indexed ? "indexed.csv" : "pages.csv", csv), rows + 1, indexed);
        ss_clear_history(h);
        auto* wrapper = static_cast<SpreadsheetWrapper*>(h);
        paged::PagedStorage* store = wrapper->activeSheet->getPagedStorage();
        ASSERT_NE(store, nullptr);
        if (indexed) {
            // The index is built on a worker: its rows are waited for.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(tamborix::test::scaledWaitMs(60000));
            while (!wrapper->searchEngine->candidateRows(0, "PDX", true, true) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(wrapper->searchEngine->candidateRows(0, "PDX", true, true)) << "the index never came";
        }
        const std::filesystem::path folder = store->getStorageFolder();
        // The inode of each page file.
        const auto inodes = [&] {
            std::map<std::string, ino_t> found;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                struct stat info {};
                if (name.rfind("page_", 0) == 0 && name.ends_with(".bin") && ::stat(entry.path().c_str(), &info) == 0)
                    found[name] = info.st_ino;
            }
            return found;
        };
        const std::map<std::string, ino_t> loadedFiles = inodes();
        ASSERT_GE(loadedFiles.size(), size_t{kPages});
        // The pages a step read from their files, and those it wrote.
        struct Pages {
            int64_t loaded = 0;
            int64_t written = 0;
            bool operator==(const Pages&) const = default;
        };
        const auto counted = [&](const std::function<int32_t()>& step) {
            const paged::PageCacheStats start = store->getCacheStats();
            EXPECT_EQ(step(), 0) << ss_get_last_error(h);
            const paged::PageCacheStats end = store->getCacheStats();
            return Pages{end.pagesLoaded - start.pagesLoaded, end.pagesWritten - start.pagesWritten};
        };

        SS_SearchOptions opts{};
        opts.match_case = true;
        opts.match_entire_cell = true;
        opts.search_range = {0, 0, -1, 0};
        int replaced = 0;
        const Pages replace = counted([&] { return ss_replace_all(h, "PDX", "ZZZ", &opts, &replaced); });
        int expected = 0;
        for (int row = 1; row <= rows; ++row) expected += hit(row) ? 1 : 0;
        EXPECT_EQ(replaced, expected);
        EXPECT_EQ(replace.written, 2);
        if (indexed) {
            EXPECT_EQ(replace.loaded, 2);
        }
        EXPECT_EQ(counted([&] { return ss_undo(h); }), (Pages{2, 2}));
        EXPECT_EQ(counted([&] { return ss_redo(h); }), (Pages{2, 2}));
        const std::map<std::string, ino_t> now = inodes();
        for (const auto& [name, inode] : loadedFiles) {
            ASSERT_TRUE(now.contains(name)) << name;
            if (name != "page_00001.bin" && name != "page_00004.bin") {
                EXPECT_EQ(now.at(name), inode) << name;
            }
        }

        // The cells: each read as its type, then its text.
        const auto readAll = [&] { return c_api_test::rangeTexts(h, SS_Range{0, 0, rows, kColumns - 1}); };
        const std::vector<std::string> after = readAll();
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        const std::vector<std::string> before = readAll();
        ASSERT_EQ(before.size(), after.size());
        for (int row = 1; row <= rows; ++row) {
            const size_t at = size_t(row) * kColumns;
            ASSERT_TRUE(before[at].ends_with(codeAt(row))) << "row " << row << ": " << before[at];
            ASSERT_EQ(before[at + 2].substr(1), std::to_string(row));
            std::string replacedCell = before[at];
            if (hit(row)) replacedCell.replace(replacedCell.size() - 3, 3, "ZZZ");
            ASSERT_EQ(after[at], replacedCell) << "row " << row;
            ASSERT_EQ(after[at + 1], before[at + 1]);
            ASSERT_EQ(after[at + 2], before[at + 2]);
        }
        ASSERT_EQ(ss_redo(h), 0) << ss_get_last_error(h);
        EXPECT_EQ(readAll(), after);
    }
}

}  // namespace
