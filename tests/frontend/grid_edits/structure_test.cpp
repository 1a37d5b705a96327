#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "frontend/followed_edit.h"
#include "frontend/grid_edits/edits_fixture.h"
#include "grid/formula_row.h"
#include "shell/background_operations.h"

namespace grid_edits_test {
namespace {

using Structure = EditsTest;
using tamborix::test::FollowedEdit;

std::u16string TextOf(const WCHAR* text) { return text ? std::u16string(text) : u"<null>"; }

std::string DisplayNumbers(const ExcelGrid* grid) {
    std::string out;
    for (int r = 0; r < grid->rowCount; ++r) out += (r ? "," : "") + std::to_string(grid->rows[r].displayNumber);
    return out;
}

// Pumps until the grid's index rebuild has ended (the engine's worker runs in real time).
bool RebuildEnds(ExcelGrid* grid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Grid_PollIndexRebuild(grid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(Structure, InsertedRowsShiftTheRowsBelowAndTakeTheDefaultHeight) {
    MakeTable(2, 3);
    grid_->rows.setHeight(0, 40);
    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertRows(grid_, 0, 1)), 1);
    EXPECT_EQ(grid_->rowCount, 4);
    EXPECT_EQ(DisplayNumbers(grid_), "1,2,3,4");
    EXPECT_EQ(grid_->rows[0].height, 29);
    EXPECT_EQ(grid_->rows[1].height, 40);
    EXPECT_EQ(Column(0, 4), ",r0c0,r1c0,r2c0");
    // After the last row.
    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertRows(grid_, 4, 2)), 1);
    EXPECT_EQ(grid_->rowCount, 6);

    for (auto [position, count] : {std::pair{-1, 1}, std::pair{7, 1}, std::pair{0, 0}, std::pair{0, 1001}})
        EXPECT_EQ(Grid_InsertRows(grid_, position, count), 0) << position << "," << count;
    EXPECT_EQ(grid_->rowCount, 6);

    // Under a filter the position is a displayed row: rows 0 and 3 show.
    Filter(0, "r1c0");
    ASSERT_EQ(grid_->logicalRowCount, 2);
    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertRows(grid_, 1, 1)), 1);
    EXPECT_EQ(Column(0, 5), ",r0c0,,r1c0,r2c0");
    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertRows(grid_, grid_->logicalRowCount, 1)), 1);  // after the last displayed row
    EXPECT_EQ(Column(0, 6), ",r0c0,,r1c0,,r2c0");
    EXPECT_EQ(grid_->rowCount, 8);
}

// A thread beside the window (an index upkeep reading a span, say) that
// holds the reader side of the table until let go, or until a minute has
// passed, so that a click which waits for the table ends the test instead
// of hanging it.
class TableHeldBeside {
public:
    explicit TableHeldBeside(SS_Spreadsheet* handle) {
        auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
        holder_ = std::thread([this, wrapper] {
            std::shared_lock<spreadsheet::c_api::HandleLock> read(wrapper->dataLock);
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::milliseconds(tamborix::test::scaledWaitMs(60000)), [this] { return letGo_; });
            held_ = false;
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~TableHeldBeside() { LetGo(); }
    bool Held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    void LetGo() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            letGo_ = true;
        }
        changed_.notify_all();
        if (holder_.joinable()) holder_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool letGo_ = false;
    std::thread holder_;
};

// Insert Row and Delete Row return at once while the table is held beside
// the window: the engine's worker waits for it in the window's place, and the
// grid's rows follow once it is let go, each click one step of the history.
TEST_F(Structure, RowEditsReturnWhileTheTableIsHeldBeside) {
    MakeTable(1, 4);
    const struct {
        const char* name;
        std::function<int()> click;
        std::string shown;
        std::string numbers;
    } cases[] = {
        {"Insert Row", [&] { return Grid_InsertRows(grid_, 1, 1); }, "r0c0,,r1c0,r2c0,r3c0", "1,2,3,4,5"},
        {"Delete Row", [&] { return Grid_DeleteRows(grid_, 2, 1); }, "r0c0,,r2c0,r3c0", "1,2,3,4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int rowsBefore = grid_->rowCount;
        TableHeldBeside hold(Handle());
        const int started = c.click();
        EXPECT_TRUE(hold.Held()) << "the click waited for the table";
        EXPECT_EQ(grid_->rowCount, rowsBefore) << "the rows followed before the engine made the edit";
        EXPECT_TRUE(Grid_ChangeRunning(grid_));
        hold.LetGo();
        ASSERT_EQ(FollowedEdit(grid_, started), 1);
        const int rows = static_cast<int>(std::count(c.shown.begin(), c.shown.end(), ',')) + 1;
        EXPECT_EQ(grid_->rowCount, rows);
        EXPECT_EQ(Column(0, rows), c.shown);
        EXPECT_EQ(DisplayNumbers(grid_), c.numbers);
    }
    // One undo takes back the deletion alone, the next the insert.
    ASSERT_EQ(ss_undo(Handle()), 0);
    EXPECT_EQ(Column(0, 5), "r0c0,,r1c0,r2c0,r3c0");
    ASSERT_EQ(ss_undo(Handle()), 0);
    EXPECT_EQ(Column(0, 4), "r0c0,r1c0,r2c0,r3c0");
    EXPECT_TRUE(RebuildEnds(grid_));
}

TEST_F(Structure, DeletingRowsMovesTheCurrentCellWithThem) {
    MakeTable(1, 6);
    SelectCell(0, 4);
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteRows(grid_, 1, 2)), 1);
    EXPECT_EQ(Column(0, 4), "r0c0,r3c0,r4c0,r5c0");
    EXPECT_EQ(grid_->rowCount, 4);
    EXPECT_EQ(DisplayNumbers(grid_), "1,2,3,4");
    EXPECT_EQ(Current(), "0,2");  // moved up by the two rows

    SelectCell(0, 3);
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteRows(grid_, 2, 10)), 1);  // the count is cut at the last row
    EXPECT_EQ(grid_->rowCount, 2);
    EXPECT_EQ(Current(), "0,1");  // inside the deletion, nothing follows: the last row

    for (auto [row, count] : {std::pair{-1, 1}, std::pair{2, 1}, std::pair{0, 0}})
        EXPECT_EQ(Grid_DeleteRows(grid_, row, count), 0) << row << "," << count;
    EXPECT_EQ(grid_->rowCount, 2);
}

TEST_F(Structure, DeletingTheLastCollectedRowEndsTheCollectionFilter) {
    MakeTable(1, 5);
    int32_t rows[] = {1, 3};
    ASSERT_EQ(ss_select_rows(Handle(), rows, 2), 0);
    ss_collection_add_selected(Handle());
    ss_collection_toggle_filter(Handle(), true);
    UpdateRowMapping(grid_);
    ASSERT_EQ(grid_->collectionFilterActive, 1);
    const int shown = grid_->logicalRowCount;
    ASSERT_LT(shown, 5);

    int collected = Grid_PhysicalToLogicalRow(grid_, 1);
    ASSERT_GE(collected, 0);
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteRows(grid_, collected, 1)), 1);
    EXPECT_EQ(ss_collection_size(Handle()), 1u);
    EXPECT_EQ(grid_->collectionFilterActive, 1);
    EXPECT_EQ(grid_->collectionSize, 1);
    EXPECT_EQ(grid_->logicalRowCount, shown - 1);

    collected = Grid_PhysicalToLogicalRow(grid_, 2);  // the former row 3
    ASSERT_GE(collected, 0);
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteRows(grid_, collected, 1)), 1);
    EXPECT_EQ(ss_collection_size(Handle()), 0u);
    EXPECT_EQ(grid_->collectionFilterActive, 0);
    EXPECT_EQ(ss_collection_is_filter_active(Handle()), 0);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 3);
    EXPECT_EQ(Column(0, 3), "r0c0,r2c0,r4c0");
    EXPECT_TRUE(RebuildEnds(grid_));
}

// Under the collection filter Delete Row and Delete Selected Rows return
// while the table is held beside the window too: nothing of the click waits
// for the table. Once the engine's worker ended the row is gone from the
// table and the collection, which names the rows below it one up, the
// selection is empty in the grid and the engine, and each click is one step
// of the history.
TEST_F(Structure, RowDeletionsUnderTheCollectionFilterReturnWhileTheTableIsHeldBeside) {
    MakeTable(1, 6);
    int32_t collect[] = {1, 2, 4};
    ASSERT_EQ(ss_select_rows(Handle(), collect, 3), 0);
    ss_collection_add_selected(Handle());
    ss_collection_toggle_filter(Handle(), true);
    UpdateRowMapping(grid_);
    ASSERT_EQ(grid_->collectionFilterActive, 1);
    ss_clear_history(Handle());
    // Each click takes the first collected row, then waits for its worker.
    const auto deleteSelected = [&](int logical) {
        int32_t row = logical;
        EXPECT_EQ(ss_select_rows(Handle(), &row, 1), 0);
        Grid_RefreshSelectionRanges(grid_);
        return Grid_DeleteSelectedRows(grid_);
    };
    const auto selectedDeleted = [&](int answer) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Grid_PollRowDelete(grid_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return grid_->rowDeleteOperation ? -1 : answer;
    };
    const struct {
        const char* name;
        std::function<int(int)> click;
        std::function<int(int)> followed;
        std::string shown;
        std::vector<size_t> collected;
    } cases[] = {
        {"Delete Row",
         [&](int logical) {
             SelectCell(0, logical);
             return Grid_DeleteRows(grid_, logical, 1);
         },
         [&](int started) { return FollowedEdit(grid_, started); }, "r0c0,r2c0,r3c0,r4c0,r5c0", {1, 3}},
        {"Delete Selected Rows", deleteSelected, selectedDeleted, "r0c0,r3c0,r4c0,r5c0", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int rowsBefore = grid_->rowCount;
        const int logical = Grid_PhysicalToLogicalRow(grid_, 1);
        ASSERT_GE(logical, 0);
        int answer = 0;
        {
            TableHeldBeside hold(Handle());
            answer = c.click(logical);
            EXPECT_TRUE(hold.Held()) << "the click waited for the table";
            EXPECT_EQ(grid_->rowCount, rowsBefore) << "the rows followed before the engine made the edit";
        }
        ASSERT_EQ(c.followed(answer), 1);
        const int rows = static_cast<int>(std::count(c.shown.begin(), c.shown.end(), ',')) + 1;
        EXPECT_EQ(grid_->rowCount, rows);
        EXPECT_EQ(Column(0, rows), c.shown);
        EXPECT_EQ(ss_collection_size(Handle()), c.collected.size());
        for (size_t row : c.collected) EXPECT_TRUE(ss_collection_contains(Handle(), row)) << row;
        EXPECT_EQ(grid_->collectionFilterActive, 1);
        EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, Grid_GetLogicalRowCount(grid_) - 1),
                  static_cast<int>(c.collected.back()));
        int column = -1, row = -1;
        EXPECT_FALSE(Grid_GetCurrentCell(grid_, &column, &row));
        int32_t selected = -1;
        ASSERT_EQ(ss_get_selection_count(Handle(), &selected), 0);
        EXPECT_EQ(selected, 0);
        EXPECT_TRUE(grid_->selectionRanges.empty());
    }
    // One undo takes back the second deletion alone, the next the first.
    ASSERT_EQ(ss_undo(Handle()), 0);
    EXPECT_EQ(Column(0, 5), "r0c0,r2c0,r3c0,r4c0,r5c0");
    ASSERT_EQ(ss_undo(Handle()), 0);
    EXPECT_EQ(Column(0, 6), "r0c0,r1c0,r2c0,r3c0,r4c0,r5c0");
    EXPECT_EQ(ss_can_undo(Handle()), 0);
    EXPECT_TRUE(RebuildEnds(grid_));
}

TEST_F(Structure, SelectedRowsUnderAFilterDeleteTheirPhysicalRowsAndRebuildIndexes) {
    MakeTable(2, 10);
    for (int r = 1; r < 10; r += 2) Set(r, 0, "odd");
    Filter(0, "odd");  // displayed: 0, 1, 3, 5, 7, 9
    int32_t rows[] = {2, 3, 4};  // physical 3, 5, 7
    ASSERT_EQ(ss_select_rows(Handle(), rows, 3), 0);
    Grid_SetScrollPosition(grid_, true, 50);
    // The deletion runs on the engine's worker, shown in a status slot; the
    // grid's rows follow when it ends.
    ASSERT_EQ(Grid_DeleteSelectedRows(grid_), 3);
    ASSERT_NE(grid_->rowDeleteOperation, nullptr);
    ASSERT_GE(grid_->rowDeleteSlot, 0);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[grid_->rowDeleteSlot].label), u"Deleting rows");
    EXPECT_EQ(Grid_DeleteRows(grid_, 0, 1), 0);  // refused meanwhile
    EXPECT_EQ(grid_->statusNotice, kChangeRunningNotice);
    // An undo waits behind it (queued_steps_test.cpp); here it is taken back.
    EXPECT_TRUE(Grid_StartHistoryStep(grid_, false));
    EXPECT_EQ(grid_->queuedSteps.size(), 1u);
    Grid_DropQueuedSteps(grid_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Grid_PollRowDelete(grid_) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(grid_->rowDeleteOperation, nullptr);
    EXPECT_EQ(grid_->rowCount, 7);
    EXPECT_EQ(DisplayNumbers(grid_), "1,2,3,4,5,6,7");
    EXPECT_EQ(Column(1, 7), "r0c1,r1c1,r2c1,r4c1,r6c1,r8c1,r9c1");
    EXPECT_EQ(grid_->scrollY, 0.0f);
    EXPECT_EQ(Current(), "none");
    EXPECT_EQ(grid_->logicalRowCount, 3);  // rows 0, 1 and the former 9

    ASSERT_GE(grid_->indexRebuildSlot, 0);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[grid_->indexRebuildSlot].label), u"Rebuilding indexes");
    const int slot = grid_->indexRebuildSlot;
    ASSERT_TRUE(RebuildEnds(grid_));
    EXPECT_EQ(grid_->asyncSlots[slot].active, 0);
    EXPECT_EQ(grid_->indexRebuildSlot, -1);

    // Nothing selected: nothing deleted.
    EXPECT_EQ(DeleteSelectedRows(), 0);
    EXPECT_EQ(grid_->rowCount, 7);
}

// Under a filter the rows shown side by side in the table go to the engine
// as one span each, however many rows a span holds; a span shown with a
// gap above or below it ends there.
TEST_F(Structure, SelectedRowsUnderAFilterGoToTheEngineAsTheirRuns) {
    MakeTable(2, 14);
    for (int r : {2, 3, 4, 5, 8, 9, 12}) Set(r, 0, "run");
    Filter(0, "run");  // displayed: 0, 2, 3, 4, 5, 8, 9, 12
    ASSERT_EQ(grid_->logicalRowCount, 8);
    const struct {
        std::vector<int32_t> displayed;
        std::vector<std::pair<int32_t, int32_t>> spans;  // (first physical row, count)
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, {{2, 4}, {8, 2}}},
        {{2, 3}, {{3, 2}}},
        {{0, 1, 7}, {{0, 1}, {2, 1}, {12, 1}}},
        {{4, 5}, {{5, 1}, {8, 1}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ss_select_rows(Handle(), c.displayed.data(), static_cast<int32_t>(c.displayed.size())), 0);
        ASSERT_EQ(Grid_DeleteSelectedRows(grid_), static_cast<int>(c.displayed.size()));
        // Handed over as spans; the grid keeps them for its rows at the end.
        EXPECT_EQ(grid_->rowDeleteSpans, c.spans) << c.displayed.size();
        ASSERT_NE(grid_->rowDeleteOperation, nullptr);
        Grid_ReleaseRowDelete(grid_);  // waits for the worker; the grid's rows left as they were
        ASSERT_EQ(ss_undo(Handle()), 0);
        UpdateRowMapping(grid_);
        ASSERT_EQ(grid_->logicalRowCount, 8);
    }
    // Followed to its end, the first selection leaves the rows around the runs.
    int32_t rows[] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ss_select_rows(Handle(), rows, 6), 0);
    EXPECT_EQ(DeleteSelectedRows(), 6);
    EXPECT_EQ(grid_->rowCount, 8);
    EXPECT_EQ(Column(1, 8), "r0c1,r1c1,r6c1,r7c1,r10c1,r11c1,r12c1,r13c1");
    EXPECT_TRUE(RebuildEnds(grid_));
}

// A deletion of rows apart under a filter, its undo and its redo hold the
// table on the engine's worker while they run (held beside here, so that
// each waits for as long as the test likes): the window draws the view's
// cells throughout, also when its cache did not hold them as the step began
// (a load asked meanwhile would wait for the step), the step shows in its
// status slot, and the first paint after the step ended draws the result.
TEST_F(Structure, TheViewIsDrawnThroughoutARowDeletionItsUndoAndRedo) {
    MakeTable(3, 60);
    for (int r = 0; r < 60; ++r) Set(r, 2, r % 3 == 0 ? "x" : "y");
    Filter(2, "x");  // displayed: 0, 3, 6, ..., 57
    ASSERT_EQ(grid_->logicalRowCount, 20);
    // The displayed row's column-0 cell holds text on screen and in the cache.
    const auto drawn = [&](int logical, const std::string& text) {
        const WCHAR* cached = GetFromViewportCache(grid_, 0, Grid_LogicalToPhysicalRow(grid_, logical));
        if (!cached || platform::ToUtf8(cached) != text) return false;
        const float y = CellY(logical);
        for (int x = static_cast<int>(CellX(0)) - 45; x < static_cast<int>(CellX(0)) + 45; ++x)
            for (int dy = -8; dy <= 8; ++dy)
                if (At(static_cast<float>(x), y + dy).r < 100) return true;
        return false;
    };
    const auto slotLabel = [&](int slot) {
        return slot >= 0 && grid_->asyncSlots[slot].active ? std::u16string(grid_->asyncSlots[slot].label) : u"<none>";
    };
    const auto ended = [&](const std::function<bool()>& poll) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (poll() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !poll();
    };
    ASSERT_TRUE(PaintUntil([&] { return drawn(1, "r3c0"); }));
    ss_clear_history(Handle());

    // Delete Selected Rows of displayed rows 1..4 (rows 3, 6, 9 and 12).
    int32_t rows[] = {1, 2, 3, 4};
    ASSERT_EQ(ss_select_rows(Handle(), rows, 4), 0);
    InvalidateViewportCache(grid_);  // the view just changed: its cells are not in the cache
    {
        TableHeldBeside hold(Handle());
        ASSERT_EQ(Grid_DeleteSelectedRows(grid_), 4);
        Paint();
        EXPECT_TRUE(drawn(0, "r0c0"));
        EXPECT_TRUE(drawn(1, "r3c0")) << "the cells were left blank while the deletion ran";
        EXPECT_EQ(slotLabel(grid_->rowDeleteSlot), u"Deleting rows");
    }
    ASSERT_TRUE(ended([&] { return Grid_PollRowDelete(grid_); }));
    Paint();
    EXPECT_TRUE(drawn(1, "r15c0")) << "the first paint after the deletion did not draw its result";
    EXPECT_EQ(grid_->logicalRowCount, 16);
    ASSERT_TRUE(RebuildEnds(grid_));

    // Its undo and redo, each started as the view changed again.
    const struct {
        bool redo;
        const char16_t* label;
        const char* before;
        const char* after;
        int shown;
    } steps[] = {{false, u"Undoing", "r15c0", "r3c0", 20}, {true, u"Redoing", "r3c0", "r15c0", 16}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.redo ? "redo" : "undo");
        InvalidateViewportCache(grid_);
        {
            TableHeldBeside hold(Handle());
            ASSERT_TRUE(Grid_StartHistoryStep(grid_, step.redo));
            Paint();
            EXPECT_TRUE(drawn(1, step.before)) << "the cells were left blank while the step ran";
            EXPECT_EQ(slotLabel(grid_->historyStepSlot), step.label);
        }
        ASSERT_TRUE(ended([&] { return Grid_PollHistoryStep(grid_); }));
        Paint();
        EXPECT_TRUE(drawn(1, step.after)) << "the first paint after the step did not draw its result";
        EXPECT_EQ(grid_->logicalRowCount, step.shown);
        ASSERT_TRUE(RebuildEnds(grid_));
    }
}

TEST_F(Structure, DeletingSelectedRowsKeepsInsertedEmptyRowsAndCanEmptyTheTable) {
    MakeTable(1, 3);
    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertRows(grid_, 3, 2)), 1);  // two empty rows past the data
    SelectRow(grid_, 0);
    ASSERT_EQ(DeleteSelectedRows(), 1);
    EXPECT_EQ(grid_->rowCount, 4);
    EXPECT_EQ(Column(0, 2), "r1c0,r2c0");

    Key('A', {VK_CONTROL});
    EXPECT_EQ(Grid_GetSelectedLogicalRows(grid_).size(), 4u);
    ASSERT_EQ(DeleteSelectedRows(), 4);
    EXPECT_EQ(grid_->rowCount, 0);
    EXPECT_EQ(Text(0, 0), "");
    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertRows(grid_, 0, 1)), 1);
    EXPECT_EQ(grid_->rowCount, 1);
    EXPECT_TRUE(RebuildEnds(grid_));

    // Without an engine handle.
    DestroyHostedGrid();
    MakeGrid(1, 3, false);
    EXPECT_EQ(Grid_DeleteSelectedRows(grid_), -1);
    EXPECT_EQ(Grid_InsertRows(grid_, 0, 1), 0);
    EXPECT_EQ(Grid_DeleteRows(grid_, 0, 1), 0);
    EXPECT_EQ(Grid_InsertColumns(grid_, 0, 1), 0);
    EXPECT_EQ(Grid_DeleteColumns(grid_, 0, 1), 0);
}

std::string Flags(const ExcelGrid* grid) {
    std::string out;
    for (int r = 0; r < grid->rowCount; ++r) out += grid->rows[r].selected ? '1' : '0';
    return out;
}

// Scattered selected rows leave the row array with the others in order,
// their heights with them; no row keeps its selected flag, whether the
// flagged row is known where it is or moved since; the undo brings the rows
// back.
TEST_F(Structure, DeletingScatteredSelectedRowsKeepsTheOthersAndTheUndoBringsThemBack) {
    struct Case {
        bool flagMoved;  // a row inserted above the flagged row after it was flagged
        std::vector<int32_t> selected;
        int rowsLeft;
        std::string left, numbers;
        int tallRow;  // where the row of height 40 ends up
    };
    const Case cases[] = {
        {false, {2, 4, 6, 11}, 8, "r0c0,r1c0,r3c0,r5c0,r7c0,r8c0,r9c0,r10c0", "1,2,3,4,5,6,7,8", 5},
        {true, {2, 4, 6, 12}, 9, ",r0c0,r2c0,r4c0,r6c0,r7c0,r8c0,r9c0,r10c0", "1,2,3,4,5,6,7,8,9", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flagMoved ? "flag moved" : "flag where it was set");
        MakeTable(2, 12);
        grid_->rows.setHeight(8, 40);
        SelectRow(grid_, 10);  // flags row 10, a row that stays
        ASSERT_EQ(Flags(grid_), "000000000010");
        if (c.flagMoved) {
            ASSERT_EQ(FollowedEdit(grid_, Grid_InsertRows(grid_, 0, 1)), 1);
            ASSERT_EQ(Flags(grid_), "0000000000010");
        }
        const int rowsBefore = grid_->rowCount;
        const std::string before = Column(0, rowsBefore);
        ASSERT_EQ(ss_select_rows(Handle(), c.selected.data(), 4), 0);
        ASSERT_EQ(DeleteSelectedRows(), 4);
        EXPECT_EQ(grid_->rowCount, c.rowsLeft);
        EXPECT_EQ(Column(0, c.rowsLeft), c.left);
        EXPECT_EQ(DisplayNumbers(grid_), c.numbers);
        EXPECT_EQ(grid_->rows[c.tallRow].height, 40);
        EXPECT_EQ(grid_->rows[c.tallRow - 1].height, 29);
        EXPECT_EQ(Flags(grid_), std::string(size_t(c.rowsLeft), '0'));
        EXPECT_EQ(grid_->rows.selectedRow(), -1);

        ASSERT_TRUE(Grid_StartHistoryStep(grid_, false));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Grid_PollHistoryStep(grid_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(grid_->rowCount, rowsBefore);
        EXPECT_EQ(Column(0, rowsBefore), before);
        EXPECT_TRUE(RebuildEnds(grid_));
        DestroyHostedGrid();
    }
}

TEST_F(Structure, SelectedRowsComeFromWholeRowRanges) {
    MakeTable(3, 8);
    SS_Range ranges[] = {{1, 0, 3, 701}, {2, 0, 5, 701}, {6, 1, 7, 2}};  // the last is not whole rows
    ASSERT_EQ(ss_set_selection_multiple(Handle(), ranges, 3), 0);
    EXPECT_EQ(Grid_GetSelectedLogicalRows(grid_), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    for (int r = 0; r < 8; ++r) {
        int32_t selected = 0;
        ASSERT_EQ(ss_is_row_selected(Handle(), r, &selected), 0);
        EXPECT_EQ(selected, r >= 1 && r <= 5) << r;
    }
}

TEST_F(Structure, ColumnInsertsStopAtFiftyTwoAndEveryColumnArrayFollows) {
    MakeTable(51, 2);
    grid_->filterTexts[1] = Owned(u"f");
    grid_->formulaNames[1] = Owned(u"SUM");
    grid_->formulaResults[1] = Owned(u"3");
    grid_->formulaHasResult[1] = 1;
    grid_->formulaSelFlags[1] = 1;
    grid_->filterHeld.assign(51, 0);
    grid_->filterHeld[1] = 1;
    grid_->columns[1].width = 70.0f;

    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertColumns(grid_, 1, 1)), 1);
    EXPECT_EQ(grid_->colCount, 52);
    EXPECT_EQ(Text(0, 1), "");
    EXPECT_EQ(Text(0, 2), "r0c1");
    EXPECT_EQ(grid_->columns[1].width, 100.0f);
    EXPECT_EQ(grid_->columns[2].width, 70.0f);
    EXPECT_EQ(std::u16string(grid_->columns[2].label), u"C");
    EXPECT_EQ(std::u16string(grid_->columns[51].label), u"AZ");
    EXPECT_EQ(TextOf(grid_->filterTexts[1]), u"<null>");
    EXPECT_EQ(TextOf(grid_->filterTexts[2]), u"f");
    EXPECT_EQ(TextOf(grid_->formulaNames[2]), u"SUM");
    EXPECT_EQ(TextOf(grid_->formulaResults[2]), u"3");
    // The result goes with its column, out of date until worked out again.
    EXPECT_EQ(grid_->formulaHasResult[1], 0);
    EXPECT_EQ(grid_->formulaHasResult[2], kFormulaResultOutOfDate);
    EXPECT_EQ(grid_->formulaSelFlags[2], 1);
    EXPECT_EQ(grid_->filterHeld, [] {
        std::vector<uint8_t> held(52, 0);
        held[2] = 1;
        return held;
    }());

    EXPECT_EQ(Grid_InsertColumns(grid_, 0, 1), 0);  // a 53rd column is refused
    EXPECT_EQ(grid_->colCount, 52);
    EXPECT_EQ(Text(0, 0), "r0c0");

    // Deleting the inserted column closes every gap again.
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteColumns(grid_, 1, 1)), 1);
    EXPECT_EQ(grid_->colCount, 51);
    EXPECT_EQ(Text(0, 1), "r0c1");
    EXPECT_EQ(TextOf(grid_->filterTexts[1]), u"f");
    EXPECT_EQ(TextOf(grid_->formulaNames[1]), u"SUM");
    EXPECT_EQ(grid_->formulaHasResult[1], kFormulaResultOutOfDate);
    EXPECT_EQ(grid_->filterHeld.size(), 51u);
    EXPECT_EQ(grid_->filterHeld[1], 1);
    EXPECT_EQ(std::u16string(grid_->columns[1].label), u"B");

    // Deleting a column with a filter text and a formula frees and closes them.
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteColumns(grid_, 1, 1)), 1);
    EXPECT_EQ(TextOf(grid_->filterTexts[1]), u"<null>");
    EXPECT_EQ(TextOf(grid_->formulaNames[1]), u"<null>");
    EXPECT_EQ(grid_->formulaHasResult[1], 0);
    EXPECT_EQ(Text(0, 1), "r0c2");
}

TEST_F(Structure, TheCurrentCellFollowsADeletedColumn) {
    MakeTable(4, 2);
    SelectCell(2, 1);
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteColumns(grid_, 2, 1)), 1);
    EXPECT_EQ(Current(), "2,1");  // the column that took its place
    EXPECT_EQ(Text(1, 2), "r1c3");

    SelectCell(2, 1);
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteColumns(grid_, 2, 5)), 1);  // the last column: the new last one
    EXPECT_EQ(grid_->colCount, 2);
    EXPECT_EQ(Current(), "1,1");

    SelectCell(1, 0);
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteColumns(grid_, 0, 1)), 1);  // right of the deletion: one to the left
    EXPECT_EQ(Current(), "0,0");
    EXPECT_EQ(Text(0, 0), "r0c1");

    for (auto [first, count] : {std::pair{-1, 1}, std::pair{1, 1}, std::pair{0, 0}})
        EXPECT_EQ(Grid_DeleteColumns(grid_, first, count), 0) << first << "," << count;
    for (auto [position, count] : {std::pair{-1, 1}, std::pair{2, 1}, std::pair{0, 0}})
        EXPECT_EQ(Grid_InsertColumns(grid_, position, count), 0) << position << "," << count;
    EXPECT_EQ(grid_->colCount, 1);
}

// The undo and redo of a column edit, as the toolbar runs them, bring the
// grid's columns along: its count, widths and filter texts follow the engine.
TEST_F(Structure, UndoAndRedoOfColumnEditsMoveTheGridsColumnsAlong) {
    MakeTable(4, 2);
    grid_->columns[2].width = 70.0f;
    grid_->filterTexts[2] = Owned(u"f");
    auto step = [&](bool redo) {
        if (!Grid_StartHistoryStep(grid_, redo)) return false;
        return FollowedEdit(grid_, 1) == 1;
    };
    ASSERT_EQ(FollowedEdit(grid_, Grid_DeleteColumns(grid_, 1, 1)), 1);
    EXPECT_EQ(grid_->colCount, 3);
    EXPECT_EQ(grid_->columns[1].width, 70.0f);
    ASSERT_TRUE(step(false));
    EXPECT_EQ(grid_->colCount, 4);
    EXPECT_EQ(Text(0, 1), "r0c1");
    EXPECT_EQ(grid_->columns[2].width, 70.0f);
    EXPECT_EQ(TextOf(grid_->filterTexts[2]), u"f");
    ASSERT_TRUE(step(true));
    EXPECT_EQ(grid_->colCount, 3);
    EXPECT_EQ(Text(0, 1), "r0c2");
    EXPECT_EQ(TextOf(grid_->filterTexts[1]), u"f");

    ASSERT_EQ(FollowedEdit(grid_, Grid_InsertColumns(grid_, 0, 2)), 1);
    EXPECT_EQ(grid_->colCount, 5);
    ASSERT_TRUE(step(false));
    EXPECT_EQ(grid_->colCount, 3);
    EXPECT_EQ(Text(0, 0), "r0c0");
    EXPECT_EQ(std::u16string(grid_->columns[2].label), u"C");
}

}  // namespace
}  // namespace grid_edits_test
