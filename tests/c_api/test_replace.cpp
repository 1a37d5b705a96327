// Replace through the C interface: replace-all and replace-next as one
// undoable step each, and the background replace-all with its progress.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api_fixture.h"
#include "paged_table.h"
#include "search_flow.h"
#include "search_support.h"

using namespace c_api_test;

namespace {

// The header row holds "item" too.
const char* const kItems =
    "item,note,n\n"
    "item one,cat,1\n"
    "item two,concat,2\n"
    "other,a%zoo,3\n"
    "ITEM four,Cat,4\n";

// A table of `rows` data rows that each hold "old".
std::string manyMatches(int rows) {
    std::string csv = "value,n\n";
    for (int i = 0; i < rows; ++i) csv += "old" + std::to_string(i) + "," + std::to_string(i) + "\n";
    return csv;
}

class ReplaceTest : public CApiTest {
protected:
    SS_SearchResult hit_{};
    int count_ = -1;
};

TEST_F(ReplaceTest, ReplaceAllSkipsHeaderAndHiddenRowsAsOneStep) {
    SS_Spreadsheet* h = loadCsv(kItems);
    showOnlyRows(h, {0, 1, 2, 3});  // row 4 hidden
    ASSERT_EQ(ss_replace_all(h, "item", "thing", nullptr, &count_), 0);
    EXPECT_EQ(count_, 2);
    EXPECT_EQ(cellText(h, 0, 0), "item");
    EXPECT_EQ(cellText(h, 1, 0), "thing one");
    EXPECT_EQ(cellText(h, 2, 0), "thing two");
    EXPECT_EQ(cellText(h, 4, 0), "ITEM four");
    // One undo takes back the whole call.
    undo(h);
    EXPECT_EQ(cellText(h, 1, 0), "item one");
    EXPECT_EQ(cellText(h, 2, 0), "item two");
    EXPECT_FALSE(canUndo(h));
}

TEST_F(ReplaceTest, ReplaceAllOptions) {
    struct Case {
        const char* name;
        const char* find;
        bool matchCase;
        bool wholeCell;
        SS_Range range;
        int count;
        std::vector<std::string> notes;  // column 1, rows 1-4 afterwards
    } cases[] = {
        {"contains", "cat", false, false, {-1, -1, -1, -1}, 3, {"X", "conX", "a%zoo", "X"}},
        {"match case", "cat", true, false, {-1, -1, -1, -1}, 2, {"X", "conX", "a%zoo", "Cat"}},
        {"whole cell", "cat", false, true, {-1, -1, -1, -1}, 2, {"X", "concat", "a%zoo", "X"}},
        // Nothing equals "onca": the fallback keeps to whole cells as well.
        {"whole cell, no hit", "onca", false, true, {-1, -1, -1, -1}, 0, {"cat", "concat", "a%zoo", "Cat"}},
        // A pattern that matches nothing falls back to a plain contains.
        {"fallback", "a%z", false, false, {-1, -1, -1, -1}, 1, {"cat", "concat", "Xoo", "Cat"}},
        // End row -1: to the last data row.
        {"range", "cat", false, false, {2, 1, -1, 1}, 2, {"cat", "conX", "a%zoo", "X"}},
        {"range rows", "cat", false, false, {1, 0, 2, 1}, 2, {"X", "conX", "a%zoo", "Cat"}},
    };
    for (const Case& c : cases) {
        SS_Spreadsheet* h = loadCsv(kItems, std::string(c.name) + ".csv");
        SS_SearchOptions opts{};
        opts.match_case = c.matchCase;
        opts.match_entire_cell = c.wholeCell;
        opts.search_range = c.range;
        ASSERT_EQ(ss_replace_all(h, c.find, "X", &opts, &count_), 0) << c.name;
        EXPECT_EQ(count_, c.count) << c.name;
        std::vector<std::string> notes;
        for (int row = 1; row <= 4; ++row) notes.push_back(cellText(h, row, 1));
        EXPECT_EQ(notes, c.notes) << c.name;
        EXPECT_EQ(canUndo(h), c.count > 0) << c.name;
    }
}

TEST_F(ReplaceTest, ReplaceNextIncludesTheHeaderRow) {
    SS_Spreadsheet* h = loadCsv(kItems);
    ASSERT_EQ(ss_replace_next(h, "item", "Thing", -1, -1, nullptr, &hit_), 0);
    EXPECT_EQ(hit_.row, 0);
    EXPECT_EQ(hit_.col, 0);
    EXPECT_STREQ(hit_.matched_text, "Thing");
    EXPECT_EQ(hit_.match_length, 5);
    ASSERT_EQ(ss_replace_next(h, "item", "Thing", 0, 0, nullptr, &hit_), 0);
    EXPECT_STREQ(hit_.matched_text, "Thing one");
    EXPECT_EQ(hit_.row, 1);
    EXPECT_EQ(cellText(h, 2, 0), "item two");
    auto& selection = wrapperOf(h)->activeSheet->getSelection();
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection[0].start, spreadsheet::core::types::CellAddress(1, 0));
    undo(h);
    EXPECT_EQ(cellText(h, 1, 0), "item one");
    EXPECT_EQ(cellText(h, 0, 0), "Thing");
    EXPECT_EQ(ss_replace_next(h, "item", "Thing", 4, 0, nullptr, &hit_), -11);
    EXPECT_STREQ(ss_get_last_error(h), "Not found");
}

TEST_F(ReplaceTest, RefusedArgumentsChangeNothing) {
    SS_Spreadsheet* h = loadCsv(kItems);
    AsyncOperation* op = nullptr;
    ss_replace_next(h, "absent", "x", -1, -1, nullptr, &hit_);  // leaves "Not found"
    EXPECT_EQ(ss_replace_all(nullptr, "a", "b", nullptr, &count_), -1);
    EXPECT_EQ(ss_replace_all(h, "a", nullptr, nullptr, &count_), -1);
    EXPECT_EQ(ss_replace_all(h, "a", "b", nullptr, nullptr), -1);
    EXPECT_EQ(ss_replace_next(h, "a", "b", 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ss_replace_all_async(h, "a", "b", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ss_async_get_replace_count(nullptr), 0);
    EXPECT_STREQ(ss_get_last_error(h), "Not found");

    const char bad[] = {'x', static_cast<char>(0xE2), static_cast<char>(0x82), 0};
    EXPECT_EQ(ss_replace_all(h, "item", bad, nullptr, &count_), -6);
    EXPECT_STREQ(ss_get_last_error(h), "Invalid UTF-8 text");
    EXPECT_EQ(ss_replace_next(h, bad, "x", -1, -1, nullptr, &hit_), -6);
    EXPECT_EQ(ss_replace_all_async(h, "item", bad, nullptr, nullptr, nullptr, &op), -6);
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(cellText(h, 1, 0), "item one");
    EXPECT_FALSE(canUndo(h));
    // An empty search text replaces nothing.
    ASSERT_EQ(ss_replace_all(h, "", "x", nullptr, &count_), 0);
    EXPECT_EQ(count_, 0);
    EXPECT_FALSE(canUndo(h));
}

TEST_F(ReplaceTest, BackgroundReplaceWithoutMatch) {
    SS_Spreadsheet* h = loadCsv(kItems);
    ReplaceFlow flow{};
    flow.cancel_at = -1;
    int32_t replaced = -1;
    ASSERT_EQ(replace_flow_run(&flow, h, "absent", "x", nullptr, &replaced), 0);
    EXPECT_EQ(replaced, 0);
    ASSERT_EQ(flow.total_calls, 1);
    EXPECT_STREQ(flow.records[0].message, "Replaced 0 occurrences");
    EXPECT_EQ(flow.records[0].total, 0);
    EXPECT_EQ(flow.records[0].progress, 0.0f);
    EXPECT_FALSE(canUndo(h));
}

TEST_F(ReplaceTest, BackgroundReplaceReportsEveryHundredCells) {
    SS_Spreadsheet* h = loadCsv(manyMatches(250));
    ReplaceFlow flow{};
    flow.cancel_at = -1;
    int32_t replaced = -1;
    ASSERT_EQ(replace_flow_run(&flow, h, "old", "new", nullptr, &replaced), 0);
    EXPECT_EQ(replaced, 250);
    ASSERT_EQ(flow.total_calls, 5);
    const int completed[] = {0, 100, 200, 250, 250};
    const char* messages[] = {"Found 250 matches", "Replacing... 100/250 (40%)", "Replacing... 200/250 (80%)",
                              "Replaced 250 occurrences", "Replaced 250 occurrences"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(flow.records[i].completed, completed[i]) << i;
        EXPECT_EQ(flow.records[i].current, completed[i] + 1) << i;
        EXPECT_EQ(flow.records[i].total, 250) << i;
        EXPECT_STREQ(flow.records[i].message, messages[i]) << i;
        EXPECT_FLOAT_EQ(flow.records[i].progress, completed[i] / 250.0f) << i;
    }
    EXPECT_EQ(flow.records[0].row, -1);
    EXPECT_EQ(flow.records[1].row, 100);  // the 100th cell, below the header
    EXPECT_EQ(flow.records[1].col, 0);
    EXPECT_EQ(cellText(h, 250, 0), "new249");
    // The search cache does not keep the old hits.
    ASSERT_EQ(ss_find_next(h, "old", -1, -1, nullptr, &hit_), -11);
    undo(h);
    EXPECT_EQ(cellText(h, 250, 0), "old249");
    EXPECT_FALSE(canUndo(h));
}

// Replace-all over one column on the worker reports every 100th changed
// cell and the last one, with the row of each, however the changed cells
// fall into the blocks the change was made in: many in each block, and so
// few that whole blocks hold no 100th cell.
TEST_F(ReplaceTest, BackgroundReplaceOverAColumnReportsEveryHundredthCellAndTheLast) {
    struct Case {
        const char* name;
        int rows;
        int every;  // each every-th data row holds the text
    };
    const Case cases[] = {
        {"every row", 70000, 1}, {"one row in 600", 70000, 600}, {"one row in a thousand", 70000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string csv = "value,n\n";
        for (int i = 0; i < c.rows; ++i)
            csv += (i % c.every == 0 ? "old" : "keep") + std::to_string(i) + "," + std::to_string(i) + "\n";
        SS_Spreadsheet* h = loadCsv(csv);
        SS_SearchOptions options{};
        options.search_range = {0, 0, -1, 0};
        std::vector<int32_t> rows;  // the data row (from 1) of each changed cell
        for (int i = 0; i < c.rows; i += c.every) rows.push_back(i + 1);
        const auto total = static_cast<int32_t>(rows.size());
        auto flow = std::make_unique<ReplaceFlow>();
        flow->cancel_at = -1;
        int32_t replaced = -1;
        ASSERT_EQ(replace_flow_run(flow.get(), h, "old", "new", &options, &replaced), 0);
        EXPECT_EQ(replaced, total);
        // "Found", each 100th, the last (unless it is a 100th), and the end.
        std::vector<int32_t> places;
        for (int32_t place = 100; place <= total; place += 100) places.push_back(place);
        if (total % 100 != 0) places.push_back(total);
        ASSERT_EQ(flow->total_calls, static_cast<int>(places.size()) + 2);
        EXPECT_EQ(flow->records[0].completed, 0);
        // The flow keeps the first records only.
        for (size_t k = 0; k < places.size() && int(k) + 1 < flow->count; ++k) {
            const SS_ReplaceProgress& record = flow->records[k + 1];
            EXPECT_EQ(record.completed, places[k]) << k;
            EXPECT_EQ(record.row, rows[size_t(places[k] - 1)]) << k;
            EXPECT_EQ(record.col, 0) << k;
        }
        if (static_cast<int>(places.size()) + 1 < flow->count) {
            EXPECT_EQ(flow->records[places.size() + 1].completed, total);
            EXPECT_STREQ(flow->records[places.size() + 1].message,
                         ("Replaced " + std::to_string(total) + " occurrences").c_str());
        }
        EXPECT_EQ(cellText(h, rows.back(), 0), "new" + std::to_string(rows.back() - 1));
    }
}

// Replace-all limited to one indexed column, both forms: only that column's
// cells change (the others hold the text too), one undo takes them back and
// redo puts them again, and finds after it read the changed column.
TEST_F(ReplaceTest, ReplaceAllInOneColumnLeavesTheOthersForBothForms) {
    auto codeOf = [](int i) { return i % 3 == 0 ? std::string("PDX") : i % 3 == 1 ? "pdx-" + std::to_string(i) : "SEA"; };
    std::string csv = "code,copy,n\n";
    for (int i = 0; i < 600; ++i) csv += codeOf(i) + "," + codeOf(i) + "," + std::to_string(i) + "\n";
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "ss_replace_all_async" : "ss_replace_all");
        SS_Spreadsheet* h = loadCsv(csv, background ? "async.csv" : "sync.csv");
        for (int column = 0; column < 2; ++column) ASSERT_EQ(ss_build_basic_index_column(h, column), 0);
        SS_SearchOptions opts{};
        opts.search_range = {0, 0, -1, 0};
        int32_t replaced = -1;
        if (background) {
            ReplaceFlow flow{};
            flow.cancel_at = -1;
            ASSERT_EQ(replace_flow_run(&flow, h, "pdx", "LAX", &opts, &replaced), 0);
        } else {
            ASSERT_EQ(ss_replace_all(h, "pdx", "LAX", &opts, &replaced), 0);
        }
        EXPECT_EQ(replaced, 400);
        EXPECT_EQ(cellText(h, 0, 0), "code");
        EXPECT_EQ(cellText(h, 1, 0), "LAX");
        EXPECT_EQ(cellText(h, 2, 0), "LAX-1");
        EXPECT_EQ(cellText(h, 3, 0), "SEA");
        for (int row = 1; row <= 600; ++row) ASSERT_EQ(cellText(h, row, 1), codeOf(row - 1)) << row;
        std::vector<SS_SearchResult> hits(1000);
        int found = -1;
        SS_SearchOptions whole{};
        whole.match_entire_cell = true;
        ASSERT_EQ(ss_find_in_column(h, "lax", 0, &whole, hits.data(), 1000, &found), 0);
        EXPECT_EQ(found, 200);
        ASSERT_EQ(ss_find_in_column(h, "pdx", 1, &whole, hits.data(), 1000, &found), 0);
        EXPECT_EQ(found, 200);
        undo(h);
        EXPECT_EQ(cellText(h, 1, 0), "PDX");
        EXPECT_EQ(cellText(h, 2, 0), "pdx-1");
        EXPECT_FALSE(canUndo(h));
        ASSERT_EQ(ss_redo(h), 0);
        EXPECT_EQ(cellText(h, 2, 0), "LAX-1");
        EXPECT_EQ(cellText(h, 2, 1), "pdx-1");
    }
}

// A filter and replace-all on one column of a table in memory and of one in
// pages, each with and without the column's index: every road shows the
// same rows and leaves the same cells, and one undo takes the cells back.
TEST_F(ReplaceTest, FilterAndReplaceAllAnswerAlikeWithAndWithoutAnIndex) {
    // Long enough that the padding of the paged file lies past what the
    // loader samples of its text.
    constexpr int kRows = 7000;
    const auto codeOf = [](int i) {
        switch (i % 7) {
            case 0: return std::string("PDX");
            case 1: return "pdx-" + std::to_string(i);
            case 2: return std::string("SEA");
            case 3: return std::string("xPdXy");
            case 4: return std::string("pdx");
            case 5: return std::string();
            default: return std::to_string(i);
        }
    };
    std::string csv = "code,label,n\n";
    for (int i = 0; i < kRows; ++i) csv += codeOf(i) + ",label-" + std::to_string(i) + "," + std::to_string(i) + "\n";

    struct Outcome {
        std::vector<int32_t> visible;
        int replaced = -1;
        std::vector<std::string> after;
    };
    std::vector<std::pair<std::string, Outcome>> outcomes;
    for (bool paged : {false, true}) {
        for (bool indexed : {false, true}) {
            const std::string name = std::string(paged ? "in pages" : "in memory") + (indexed ? ", indexed" : "");
            SCOPED_TRACE(name);
            SS_Spreadsheet* h = ss_create();
            ASSERT_NE(h, nullptr);
            handles_.push_back(h);
            const std::string path = writeFile(std::to_string(outcomes.size()) + ".csv", csv);
            if (paged) {
                loadPadded(h, path, kRows + 1);
            } else {
                ASSERT_EQ(ss_load_csv(h, path.c_str()), 0) << ss_get_last_error(h);
                ASSERT_EQ(ss_get_storage_mode(h), 0);
            }
            if (indexed) {
                for (int column = 0; column < 3; ++column) ASSERT_EQ(ss_build_basic_index_column(h, column), 0);
            }
            Outcome outcome;
            ASSERT_EQ(ss_filter_apply_pattern(h, 0, "pdx", false), 0) << ss_get_last_error(h);
            int32_t count = 0;
            ASSERT_EQ(ss_get_visible_rows(h, nullptr, 0, &count), 0);
            outcome.visible.resize(static_cast<size_t>(count));
            ASSERT_EQ(ss_get_visible_rows(h, outcome.visible.data(), count, &count), 0);
            ASSERT_EQ(ss_filter_clear(h, 0), 0);
            SS_SearchOptions opts{};
            opts.search_values = true;
            opts.search_range = {0, 0, -1, 0};
            ASSERT_EQ(ss_replace_all(h, "pdx", "Q", &opts, &outcome.replaced), 0) << ss_get_last_error(h);
            for (int row = 0; row <= kRows; ++row) outcome.after.push_back(cellText(h, row, 0));
            for (int row = 1; row <= kRows; row += 97) ASSERT_EQ(cellText(h, row, 1), "label-" + std::to_string(row - 1));
            undo(h);
            for (int row = 1; row <= kRows; ++row) ASSERT_EQ(cellText(h, row, 0), codeOf(row - 1)) << row;
            outcomes.emplace_back(name, std::move(outcome));
        }
    }
    const Outcome& first = outcomes.front().second;
    // The rows whose code is the text, and every code that holds it.
    EXPECT_GT(first.visible.size(), 1u);
    EXPECT_EQ(first.replaced, 4 * kRows / 7);
    EXPECT_EQ(first.after[1], "Q");
    EXPECT_EQ(first.after[2], "Q-1");
    EXPECT_EQ(first.after[4], "xQy");
    EXPECT_EQ(first.after[3], "SEA");
    for (const auto& [name, outcome] : outcomes) {
        EXPECT_EQ(outcome.visible, first.visible) << name;
        EXPECT_EQ(outcome.replaced, first.replaced) << name;
        EXPECT_EQ(outcome.after, first.after) << name;
    }
}

// A cancel after the cells changed: they stay changed, the operation says so.
TEST_F(ReplaceTest, CancelledFromTheCallbackAfterTheCellsChanged) {
    SS_Spreadsheet* h = loadCsv(manyMatches(250));
    ReplaceFlow flow{};
    flow.cancel_at = 100;
    int32_t replaced = -1;
    ASSERT_EQ(replace_flow_run(&flow, h, "old", "new", nullptr, &replaced), 0);
    EXPECT_EQ(replaced, 250);
    EXPECT_EQ(flow.total_calls, 2);
    for (int row = 1; row <= 250; ++row) ASSERT_EQ(cellText(h, row, 0), "new" + std::to_string(row - 1));
    ASSERT_EQ(ss_find_next(h, "old", -1, -1, nullptr, &hit_), -11);
    ASSERT_EQ(ss_find_next(h, "new", -1, -1, nullptr, &hit_), 0);
}

// The handle is destroyed while its replace runs; the last operation's
// destruction frees it.
TEST_F(ReplaceTest, DestroyedWhileReplacing) {
    SS_Spreadsheet* h = ss_create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ss_load_csv(h, writeFile("many.csv", manyMatches(300)).c_str()), 0);
    struct Gate {
        std::atomic<int> calls{0};
        std::atomic<bool> open{false};
    } gate;
    auto hold = [](const SS_ReplaceProgress*, void* user) {
        auto* g = static_cast<Gate*>(user);
        if (g->calls++ == 0)
            while (!g->open) std::this_thread::yield();
    };
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_replace_all_async(h, "old", "new", nullptr, hold, &gate, &op), 0);
    while (gate.calls == 0) std::this_thread::yield();
    ss_destroy(h);  // deferred: the operation is registered
    gate.open = true;
    ss_async_destroy(op);  // cancels, joins, then frees the handle
    EXPECT_GE(gate.calls.load(), 1);
}

// The background replace holds the table the window waits to read while it
// writes: its worker runs at the caller's priority, not below it as the
// workers that only read do, so that a busy machine does not stretch its hold.
TEST_F(ReplaceTest, TheBackgroundReplaceRunsAtTheCallersPriority) {
    SS_Spreadsheet* h = loadCsv(manyMatches(250));
    struct Seen {
        std::mutex mutex;
        std::set<int> niceness;
    } seen;
    auto note = [](const SS_ReplaceProgress*, void* user) {
        auto* s = static_cast<Seen*>(user);
        const int niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        std::lock_guard<std::mutex> guard(s->mutex);
        s->niceness.insert(niceness);
    };
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_replace_all_async(h, "old", "new", nullptr, note, &seen, &op), 0);
    while (ss_async_is_complete(op) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ss_async_get_result(op), 0);
    ss_async_destroy(op);
    EXPECT_EQ(cellText(h, 1, 0), "new0");
    EXPECT_EQ(seen.niceness, std::set<int>{::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))});
}

// Replace-all writes its cells in blocks under the handle's lock and lets
// the readers waiting meanwhile (the window's paints) in between: a reader
// that waits for the writer gets in at a yield, a writer never does.
TEST(HandleLockTest, AWriterLetsWaitingReadersInBetweenStepsButNoOtherWriter) {
    spreadsheet::c_api::HandleLock lock;
    std::unique_lock<spreadsheet::c_api::HandleLock> writer(lock);
    std::atomic<bool> read = false;
    std::atomic<bool> wrote = false;
    std::thread otherWriter([&] {
        std::unique_lock<spreadsheet::c_api::HandleLock> hold(lock);
        wrote = true;
    });
    std::thread reader([&] {
        std::shared_lock<spreadsheet::c_api::HandleLock> hold(lock);
        read = true;
    });
    // The reader may not be waiting yet at the first yields.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!read && std::chrono::steady_clock::now() < limit) lock.yieldToReaders();
    EXPECT_TRUE(read);
    EXPECT_FALSE(wrote);
    // Still the writer: further yields let no writer in either.
    for (int i = 0; i < 20; ++i) lock.yieldToReaders();
    EXPECT_FALSE(wrote);
    writer.unlock();
    otherWriter.join();
    reader.join();
    EXPECT_TRUE(wrote);
}

TEST(HandleLockTest, TheWriterSideMarksItsHolderAsAwaitedWhileHeldOnly) {
    using spreadsheet::utils::inForegroundWork;
    spreadsheet::c_api::HandleLock lock;
    spreadsheet::c_api::HandleLock unawaited(false);
    EXPECT_FALSE(inForegroundWork());
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> writer(lock);
        EXPECT_TRUE(inForegroundWork());
        // Let go while the readers read, the mark goes with the lock.
        bool markedMeanwhile = true;
        lock.yieldToReaders([&] { markedMeanwhile = inForegroundWork(); });
        EXPECT_FALSE(markedMeanwhile);
        EXPECT_TRUE(inForegroundWork());
    }
    EXPECT_FALSE(inForegroundWork());
    {
        std::unique_lock<spreadsheet::c_api::HandleLock> writer(lock, std::try_to_lock);
        ASSERT_TRUE(writer.owns_lock());
        EXPECT_TRUE(inForegroundWork());
    }
    {
        std::shared_lock<spreadsheet::c_api::HandleLock> reader(lock);
        std::unique_lock<spreadsheet::c_api::HandleLock> writer(unawaited);
        EXPECT_FALSE(inForegroundWork());
    }
    EXPECT_FALSE(inForegroundWork());
}

}  // namespace
