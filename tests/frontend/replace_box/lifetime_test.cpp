// Background work of the replace box: one rebuild and one "Replace All" at a
// time, the progress message from the worker, a rebuild handed to the table
// control when the box closes, and a tab closed while "Replace All" runs.

#include <cstring>
#include <iterator>
#include <thread>

#include "replace_fixture.h"

namespace replace_test {
namespace {

struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

std::vector<Message>& Recorded() {
    static std::vector<Message> messages;
    return messages;
}

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_REPLACE_PROGRESS || message == WM_GRID_UPDATE_COMMANDS)
        Recorded().push_back({message, wParam, lParam});
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(ReplaceBoxTest, TenReplaceStepsHoldOneRebuildAndOneSlot) {
    LoadGenerated(30, 2);
    Open();
    Type(u"c1");
    TypeReplacement(u"k1");
    Select(0, 1);
    for (int i = 0; i < 10; ++i) {
        Key(VK_RETURN);
        EXPECT_EQ(Box().replacedCount, i + 1);
        ASSERT_NE(Box().rebuildOperation, nullptr);
        EXPECT_EQ(ActiveSlots(), 1) << "step " << i;
        EXPECT_EQ(grid_->asyncOperationCount, 1) << "step " << i;
        EXPECT_EQ(std::u16string(grid_->asyncSlots[Box().rebuildSlot].label), u"Indexing");
    }
    EXPECT_EQ(Text(10, 1), "r9k1");
    EXPECT_EQ(Text(11, 1), "r10c1");
    CloseReplaceBox(grid_);
    ASSERT_TRUE(PumpUntil([&] { return tc_->operationCount == 0 && ActiveSlots() == 0; }));
}

// A running rebuild holds the engine's lock: a replacement ends it first
// instead of waiting, and starts a new one after its own engine calls.
TEST_F(ReplaceBoxTest, ReplacingEndsARunningRebuildAndStartsItAgain) {
    LoadGenerated(100000, 2);
    Open();
    Type(u"7c1");
    TypeReplacement(u"x");
    Select(0, 1);
    Box().indexesDirty = 1;
    RebuildIndexesIfDirty(grid_);
    AsyncOperation* first = Box().rebuildOperation;
    ASSERT_NE(first, nullptr);
    Key(VK_RETURN);
    EXPECT_EQ(Text(8, 1), "rx");
    EXPECT_EQ(Current(), "1,18");
    ASSERT_NE(Box().rebuildOperation, nullptr);
    EXPECT_EQ(ActiveSlots(), 1);
    // A wrap that replaces nothing still restarts a rebuild it ended while running.
    Select(1, 100000);
    Box().indexesDirty = 1;
    RebuildIndexesIfDirty(grid_);
    const bool running = !ss_async_is_complete(Box().rebuildOperation);
    PerformReplaceNext(grid_);
    EXPECT_EQ(Current(), "1,18") << "wrapped to the first match left (r17c1)";
    EXPECT_EQ(Text(18, 1), "r17c1");
    EXPECT_EQ(Box().replacedCount, 1);
    EXPECT_EQ(Box().rebuildOperation != nullptr, running) << "a finished rebuild is only released";
    EXPECT_EQ(ActiveSlots(), running ? 1 : 0);
}

TEST_F(ReplaceBoxTest, SecondReplaceAllWhileOneRunsStartsNothing) {
    LoadGenerated(200, 3);
    Open();
    Type(u"c");
    TypeReplacement(u"C");
    Key(VK_RETURN, {VK_CONTROL});
    AsyncOperation* running = Box().replaceOperation;
    ASSERT_NE(running, nullptr);
    const int slot = Box().replaceSlot;
    // Until timer 9999 has taken the first one in, it counts as running.
    Key(VK_RETURN, {VK_CONTROL});
    PerformReplaceAll(grid_);
    EXPECT_EQ(Box().replaceOperation, running);
    EXPECT_EQ(Box().replaceSlot, slot);
    EXPECT_EQ(ActiveSlots(), 1);
    ASSERT_TRUE(WaitReplaceAll());
    EXPECT_EQ(Box().replacedCount, 600);
    EXPECT_EQ(Text(200, 2), "r199C2");
}

// The progress callback runs on an engine worker: it only posts, with the
// counts packed into 16 bits each and the percentage as lParam.
TEST_F(ReplaceBoxTest, ProgressIsPostedFromTheWorkerAndMovesTheSlot) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"ReplaceProgressRecorder";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND recorder = CreateWindowExW(0, u"ReplaceProgressRecorder", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                    nullptr, nullptr);
    ASSERT_NE(recorder, nullptr);
    Recorded().clear();
    ExcelGrid* grid = CreateGrid(3, 3);
    grid->hwnd = recorder;
    struct Case {
        int32_t total, completed;
        float progress;
        WPARAM wParam;
        LPARAM lParam;
    } cases[] = {
        {0, 0, 0.0f, 0, 0},
        {250, 100, 0.4f, (250u << 16) | 100u, 40},
        // Reports that leave the percent where it was are not posted.
        {70000, 200, 0.0029f, 0, 0},
        {70000, 700, 0.01f, ((70000u & 0xFFFFu) << 16) | 700u, 1},
        {70000, 70000, 1.0f, ((70000u & 0xFFFFu) << 16) | (70000u & 0xFFFFu), 100},  // counts keep 16 bits
    };
    const size_t posted[] = {0, 1, 3, 4};
    std::thread worker([&] {
        for (const Case& c : cases) {
            SS_ReplaceProgress p;
            std::memset(&p, 0, sizeof p);
            p.total = c.total;
            p.completed = c.completed;
            p.progress = c.progress;
            OnReplaceProgress(&p, grid);
        }
        OnReplaceProgress(nullptr, grid);  // nothing to report
        SS_ReplaceProgress p{};
        OnReplaceProgress(&p, nullptr);  // no grid: nothing is posted
    });
    worker.join();
    Headless_PumpMessages();
    ASSERT_EQ(Recorded().size(), std::size(posted));
    for (size_t i = 0; i < std::size(posted); ++i) {
        EXPECT_EQ(Recorded()[i].wParam, cases[posted[i]].wParam) << i;
        EXPECT_EQ(Recorded()[i].lParam, cases[posted[i]].lParam) << i;
    }
    DestroyGrid(grid);

    // At the table control the message moves the "Replacing" slot.
    LoadGenerated(5, 2);
    Open();
    Box().replaceSlot = AllocateSlot(grid_);
    PostMessageW(tc_->hwnd, WM_REPLACE_PROGRESS, (10u << 16) | 4u, 40);
    Headless_PumpMessages();
    EXPECT_FLOAT_EQ(grid_->asyncSlots[Box().replaceSlot].progress, 0.4f);
}

TEST_F(ReplaceBoxTest, ClosingTellsTheMainWindowToUpdateItsCommands) {
    LoadGenerated(5, 2);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"ReplaceCommandsRecorder";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    g_mainWindowHwnd = CreateWindowExW(0, u"ReplaceCommandsRecorder", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                       nullptr, nullptr);
    Open();
    Headless_PumpMessages();
    Recorded().clear();
    Key(VK_ESCAPE);
    ASSERT_EQ(Recorded().size(), 1u);
    EXPECT_EQ(Recorded()[0].message, WM_GRID_UPDATE_COMMANDS);
}

TEST_F(ReplaceBoxTest, ClosingHandsARunningRebuildToTheTableControl) {
    LoadGenerated(100000, 2);
    Open();
    ASSERT_EQ(Box().selectedColumn, -1);
    // A rebuild of every index, as after a replacement, closed at once.
    Box().indexesDirty = 1;
    RebuildIndexesIfDirty(grid_);
    AsyncOperation* rebuild = Box().rebuildOperation;
    ASSERT_NE(rebuild, nullptr);
    const int slot = Box().rebuildSlot;
    ASSERT_GE(slot, 0);
    const bool running = !ss_async_is_complete(rebuild);
    CloseReplaceBox(grid_);
    EXPECT_EQ(Box().rebuildOperation, nullptr);
    EXPECT_EQ(Box().rebuildSlot, -1);
    EXPECT_EQ(Box().isActive, 0);
    if (running) {
        // Timer 4 follows it and releases operation and slot.
        EXPECT_EQ(tc_->operationCount, 1);
        EXPECT_EQ(tc_->operations[0], rebuild);
        EXPECT_TRUE(grid_->asyncSlots[slot].active);
        EXPECT_NE(tc_->pollingTimerId, 0u);
        ASSERT_TRUE(PumpUntil([&] { return tc_->operationCount == 0; }, 100));
        EXPECT_FALSE(grid_->asyncSlots[slot].active);
    } else {
        EXPECT_EQ(tc_->operationCount, 0);
        EXPECT_FALSE(grid_->asyncSlots[slot].active);
    }
}

TEST_F(ReplaceBoxTest, ClosingTheTabDuringReplaceAllEndsItsOperations) {
    LoadGenerated(20000, 3);
    Open();
    Type(u"r");
    TypeReplacement(u"R");
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_NE(Box().replaceOperation, nullptr);
    Box().indexesDirty = 1;  // and a rebuild beside it
    RebuildIndexesIfDirty(grid_);
    ASSERT_NE(Box().rebuildOperation, nullptr);
    // The worker reports to the grid while the window goes: destroying the
    // engine handle cancels and waits for both operations first, so no
    // callback reads the freed grid (the address and thread checkers see it)
    // and the handle is freed rather than left pending (the leak checker).
    HWND window = tc_->hwnd;
    TableControl_Destroy(tc_);
    tc_ = nullptr;
    grid_ = nullptr;
    EXPECT_FALSE(IsWindow(window));
    Headless_AdvanceClock(200);
    EXPECT_GE(Headless_PumpMessages(), 0);
}

TEST_F(ReplaceBoxTest, DestroyingTheEngineHandleEndsTheBoxWork) {
    LoadGenerated(2000, 2);
    Open();
    Type(u"r1");
    TypeReplacement(u"x");
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_NE(Box().replaceOperation, nullptr);
    Box().indexesDirty = 1;
    RebuildIndexesIfDirty(grid_);
    ASSERT_NE(Box().rebuildOperation, nullptr);
    Grid_DestroySpreadsheet(grid_);
    EXPECT_EQ(Box().replaceOperation, nullptr);
    EXPECT_EQ(Box().rebuildOperation, nullptr);
    EXPECT_EQ(Box().replaceSlot, -1);
    EXPECT_EQ(Box().rebuildSlot, -1);
    EXPECT_EQ(ActiveSlots(), 0);
    // Timer 9999 is gone: advancing past it runs nothing.
    Headless_AdvanceClock(500);
    Headless_PumpMessages();
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    tc_->client = nullptr;  // the handle is gone; teardown must not reach it
}

// Closing does not cancel a running "Replace All": timer 9999 still takes it
// in, and the rebuild after it goes to the table control, as the box is closed.
TEST_F(ReplaceBoxTest, ReplaceAllFinishesAfterTheBoxClosed) {
    LoadGenerated(20000, 2);
    Open();
    Type(u"c1");
    TypeReplacement(u"k1");
    Box().indexesDirty = 1;
    RebuildIndexesIfDirty(grid_);
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_NE(Box().replaceOperation, nullptr);
    Key(VK_ESCAPE);
    EXPECT_EQ(Box().isActive, 0);
    ASSERT_TRUE(WaitReplaceAll());
    EXPECT_EQ(Box().replacedCount, 20000);
    EXPECT_EQ(Box().rebuildOperation, nullptr) << "the rebuild after it is the table control's";
    EXPECT_EQ(Text(20000, 1), "r19999k1");
    ASSERT_TRUE(PumpUntil([&] { return tc_->operationCount == 0 && ActiveSlots() == 0; }, 100));
}

// With the box left open, its timer follows the rebuild after "Replace All"
// to its end: no operation is left and the status slot goes.
TEST_F(ReplaceBoxTest, ReplaceAllWithTheBoxOpenEndsItsRebuildAndStatus) {
    LoadGenerated(20000, 3);
    Select(1, 1);
    Open();
    Type(u"c1");
    TypeReplacement(u"k1");
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_TRUE(WaitReplaceAll());
    EXPECT_EQ(Box().replacedCount, 20000);
    ASSERT_NE(Box().rebuildOperation, nullptr) << "the replaced column is indexed again";
    ASSERT_TRUE(PumpUntil([&] { return Box().rebuildOperation == nullptr && ActiveSlots() == 0; }, 100, 60000));
    EXPECT_EQ(Box().isActive, 1);
    EXPECT_EQ(tc_->operationCount, 0);
    EXPECT_EQ(ss_has_column_index(Handle(), 1), 1);
    EXPECT_EQ(Text(20000, 1), "r19999k1");
    EXPECT_EQ(Text(20000, 2), "r19999c2") << "other columns are left alone";
}

TEST_F(ReplaceBoxTest, ANewFileEndsTheBoxWorkAndClosesIt) {
    LoadGenerated(2000, 2);
    Open();
    Type(u"r1");
    TypeReplacement(u"x");
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_NE(Box().replaceOperation, nullptr);
    Grid_ResetForNewFile(grid_);
    EXPECT_EQ(Box().isActive, 0);
    EXPECT_EQ(Box().replaceOperation, nullptr);
    EXPECT_EQ(ActiveSlots(), 0);
    EXPECT_EQ(std::u16string(TextField_GetText(Box().findInput)), u"");
    // Nothing is taken in later: the next file does not come up modified.
    grid_->spreadsheet->modified = 0;
    Headless_AdvanceClock(500);
    Headless_PumpMessages();
    EXPECT_EQ(grid_->spreadsheet->modified, 0);
    EXPECT_EQ(Box().replacedCount, 0);
}

}  // namespace
}  // namespace replace_test
