// File loads on engine workers: the road from the start to the painted grid
// and the ended operation, refusals, failures in the worker, and the drain.

#include <cairo.h>

#include <cstring>

#include "frontend/platform_drawing/pixels.h"
#include "grid/grid_rows.h"
#include "shell/event_queue.h"
#include "shell/fuzzy_index_manager.h"
#include "table_fixture.h"

namespace table_test {
namespace {

// Holds only once the operation is gone and both timers are stopped, which can be later than
// loadedData turning 1. A failed load reaches this state too, so tests that need the data check
// loadedData as well.
bool LoadEnded(const TableControl* tc) {
    return tc->operationCount == 0 && !tc->loading && tc->pollingTimerId == 0 && tc->queueTimerId == 0;
}

// Dark (text) pixels in a band of the first data row's cells.
int DarkPixelsInFirstRow(HWND host) {
    cairo_surface_t* picture = Headless_Capture(host);
    int dark = 0;
    // The band is 22 pixels high and 230 wide, placed below the header row and right of the row
    // numbers, so that only cell text counts.
    for (int y = 30; y < 52; ++y)
        for (int x = 70; x < 300; ++x) {
            const Pixel p = PixelAt(picture, x, y);
            // All three channels must be below 120, so a strongly coloured pixel does not pass for
            // text.
            if (p.r < 120 && p.g < 120 && p.b < 120) ++dark;
        }
    // The captured surface belongs to the caller and has to be released here.
    cairo_surface_destroy(picture);
    return dark;
}

// Gives an empty string when no box was shown, because back() on an empty container is undefined;
// a comparison with an expected text then simply fails.
std::u16string LastBoxText() {
    const auto& boxes = Headless_MessageBoxes();
    return boxes.empty() ? std::u16string() : boxes.back().text;
}

TEST_F(TableTest, LoadRoadFromLoadingToPaintedGridAndEndedOperation) {
    TableControl* tc = MakeTable();
    Headless_PumpMessages();
    // The baseline: without data the band holds no dark pixel, so the ones found later come from
    // the loaded cells.
    EXPECT_EQ(DarkPixelsInFirstRow(host_), 0);
    // The extension is matched without regard to case.
    const std::u16string path = WriteCsv("data.CSV", 400, 4);
    ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
    // Nothing has been pumped since the start, so the flags, the slot and both timers checked here
    // were set by the call itself and not by a later message.
    EXPECT_EQ(tc->loading, 1);
    EXPECT_EQ(tc->grid->fileLoading, 1);
    EXPECT_EQ(tc->operationCount, 1);
    EXPECT_EQ(Label(tc, 0), u"Loading");
    EXPECT_EQ(tc->grid->asyncOperationCount, 1);
    EXPECT_EQ(tc->pollingTimerId, TIMER_ID_ASYNC_OPERATIONS);
    EXPECT_EQ(tc->queueTimerId, IDT_EVENT_QUEUE);

    // The data arrives before the operation is wound up, so this waits for loadedData alone; the
    // slot and the timers are checked after the second wait below.
    ASSERT_TRUE(PumpUntil([&] { return tc->loadedData == 1; }));
    EXPECT_EQ(tc->loading, 0);
    EXPECT_EQ(tc->grid->fileLoading, 0);
    EXPECT_EQ(tc->client->hasData, 1);
    // Filling the grid from a file does not count as an edit.
    EXPECT_EQ(tc->modified, 0);
    EXPECT_TRUE(WasPosted(WM_GRID_DATA_CHANGED, 0));
    // Sized from the used range: a header and 400 rows (columns never shrink below 26).
    EXPECT_EQ(tc->grid->rowCount, 401);
    EXPECT_EQ(tc->grid->colCount, 26);
    TableControl_Invalidate(tc);
    ASSERT_TRUE(PumpUntil([&] { return DarkPixelsInFirstRow(host_) > 20; }));

    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
    EXPECT_FALSE(AnySlotActive(tc));
    EXPECT_EQ(tc->grid->asyncOperationCount, 0);
    EXPECT_TRUE(tc->grid->asyncSlots[0].completed);
    // Only the check mark and the space after it are compared; the rest of the result text is left
    // open.
    EXPECT_EQ(std::u16string(tc->grid->asyncSlots[0].result).substr(0, 2), u"\u2713 ");
    EXPECT_TRUE(WasPosted(WM_TABLE_LOAD_COMPLETE, 0));
    EXPECT_FALSE(HasLoadContextFor(tc));
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    // The loaded cells are the engine's.
    EXPECT_EQ(std::u16string(GetCellValue(tc->grid, 1, 0)), u"head1");
    // GetCellValue takes the column first, then the row. Grid row 0 is the file's header line, so
    // data row 0 of the file stands in grid row 1.
    EXPECT_EQ(std::u16string(GetCellValue(tc->grid, 1, 1)), u"r0c1");
}

TEST_F(TableTest, RefusedStartsLeaveNothingLoading) {
    TableControl* tc = MakeTable();
    struct Case {
        std::string file;
        bool create;
        const char16_t* text;
        const char16_t* caption;
    } cases[] = {
        {"data.txt", true, u"Only CSV files are supported", u"Unsupported Format"},
        {"noextension", true, u"Only CSV files are supported", u"Unsupported Format"},
        // The path follows the text: the file and why it was not loaded.
        {"missing.csv", false, u"Failed to start file loading (error code: -4)\n\nFile not found: ", u"Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The files with a wrong extension really exist, so their refusal is due to the name
        // alone. For missing.csv only the path is built and no file is written.
        const std::u16string path = c.create ? WriteCsv(c.file, 3, 2) : PathOf(c.file);
        EXPECT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 0);
        ASSERT_FALSE(Headless_MessageBoxes().empty());
        // Boxes pile up over the cases, so back() is the latest. For the missing file the path is
        // appended to the expected text, which ends in "File not found: ".
        EXPECT_EQ(Headless_MessageBoxes().back().text, c.create ? std::u16string(c.text) : c.text + path);
        EXPECT_EQ(Headless_MessageBoxes().back().caption, c.caption);
        EXPECT_EQ(tc->loading, 0);
        EXPECT_EQ(tc->grid->fileLoading, 0);
        EXPECT_EQ(tc->operationCount, 0);
        EXPECT_FALSE(AnySlotActive(tc));
        EXPECT_FALSE(HasLoadContextFor(tc));
    }
}

TEST_F(TableTest, ThreeRegisteredOperationsRefuseSilently) {
    TableControl* tc = MakeTable();
    // Only the addresses of these ints matter: they serve as distinct non-null operation pointers
    // and must never reach the engine. The test pumps no messages while they are registered.
    int dummies[3];
    int fourth = 0;
    for (int& d : dummies)
        ASSERT_TRUE(TableControl_RegisterOperation(tc, reinterpret_cast<AsyncOperation*>(&d), -1));
    // Three operations fill a table, so the fourth registration fails, and the load below meets
    // the same limit.
    EXPECT_FALSE(TableControl_RegisterOperation(tc, reinterpret_cast<AsyncOperation*>(&fourth), -1));
    const std::u16string path = WriteCsv("a.csv", 50, 2);
    EXPECT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 0);
    // Unlike a wrong extension or a missing file, a full table is refused without a message box,
    // and the flags, slot and context taken for the attempt must be given back.
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    EXPECT_EQ(tc->loading, 0);
    EXPECT_EQ(tc->grid->fileLoading, 0);
    EXPECT_FALSE(AnySlotActive(tc));
    EXPECT_FALSE(HasLoadContextFor(tc));
    // The dummies are not engine operations: drop them before the window goes.
    for (auto*& op : tc->operations) op = nullptr;
    // The count has to be cleared together with the pointers, or the table would still believe it
    // has three operations.
    tc->operationCount = 0;
}

TEST_F(TableTest, FourthConcurrentLoadIsRefused) {
    const std::u16string path = WriteCsv("big.csv", 20000, 4);
    TableControl* tables[4];
    // Each load gets its own table, so the limit met here is the one shared by all tables and not
    // the limit of three operations in one table.
    for (auto*& t : tables) t = MakeTable();
    // Nothing is pumped: the three loads keep their contexts.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(TableControl_LoadFileAsync(tables[i], path.c_str()), 1);
    EXPECT_EQ(TableControl_LoadFileAsync(tables[3], path.c_str()), 0);
    EXPECT_EQ(LastBoxText(), u"Too many concurrent operations");
    EXPECT_EQ(tables[3]->loading, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tables[i]); }, 30, 30000));
    // Once the earlier loads have ended, their contexts are free and the table refused before can
    // load the same file.
    EXPECT_EQ(TableControl_LoadFileAsync(tables[3], path.c_str()), 1);
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tables[3]); }, 30, 30000));
    EXPECT_EQ(tables[3]->loadedData, 1);
}

TEST_F(TableTest, LoadFailingInWorkerEndsWithErrorAndForgetsPath) {
    TableControl* tc = MakeTable();
    // A directory with a .csv name passes the checks at the start, as it exists and has the right
    // extension. Reading it fails only in the worker, which is the path wanted here.
    std::filesystem::create_directories(dir_ / "x.csv");
    const std::u16string path = PathOf("x.csv");
    // The buffer has one zeroed element more than the path, so the copy below, which takes only
    // the characters, ends up terminated. The test does not free it; the table's pointer is
    // expected to be null after the failure.
    tc->filePath = static_cast<WCHAR*>(std::calloc(path.size() + 1, sizeof(WCHAR)));
    std::memcpy(tc->filePath, path.c_str(), path.size() * sizeof(WCHAR));
    ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
    AsyncOperation* op = tc->operations[0];
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !Headless_MessageBoxes().empty(); }));
    EXPECT_EQ(Headless_MessageBoxes().back().caption, u"Error");
    EXPECT_FALSE(Headless_MessageBoxes().back().text.empty());
    // By the time the box is seen the operation must already be removed, so these checks follow
    // without a further wait.
    EXPECT_EQ(tc->operationCount, 0);
    EXPECT_EQ(tc->operations[0], nullptr);
    EXPECT_EQ(tc->loading, 0);
    EXPECT_EQ(tc->loadedData, 0);
    EXPECT_EQ(tc->grid->fileLoading, 0);
    EXPECT_EQ(tc->filePath, nullptr);
    EXPECT_FALSE(AnySlotActive(tc));
    EXPECT_FALSE(HasLoadContextFor(tc));
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
    // Timer ticks that came after the failure must not have reported it a second time.
    EXPECT_EQ(Headless_MessageBoxes().size(), 1u);
}

TEST_F(TableTest, BadFilesEndAsGridOrThroughFailure) {
    struct Case {
        const char* name;
        // A std::string keeps its length, so contents with NUL bytes reach the file whole.
        std::string bytes;
    } cases[] = {
        {"empty.csv", ""},
        {"header.csv", "a,b,c\n"},
        {"ragged.csv", "a,b\n1\n2,3,4,5\n\"open quote\n"},
        {"binary.csv", std::string("\x00\xff\xfe\x01,\x00\n\x80\x81", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableControl* tc = MakeTable();
        {
            // The inner scope closes the stream, so the bytes are in the file before the worker
            // opens it.
            std::ofstream out(dir_ / c.name, std::ios::binary);
            out << c.bytes;
        }
        const std::u16string path = PathOf(c.name);
        ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
        // Whether a file ends as a grid or as an error is left open; what counts is that the load
        // ends and leaves neither an active slot nor a context.
        ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
        EXPECT_FALSE(AnySlotActive(tc));
        EXPECT_FALSE(HasLoadContextFor(tc));
        TableControl_Destroy(tc);
    }
}

// A binary file fails in the engine's worker: the window says why in words,
// not by a code, whatever other calls did to the handle's last error in the
// meantime.
TEST_F(TableTest, ABinaryFileFailsWithTheReasonShown) {
    TableControl* tc = MakeTable();
    {
        std::ofstream out(dir_ / "picture.csv", std::ios::binary);
        // The length is passed explicitly because the bytes contain NULs; without it the string
        // would end after the first eight.
        out << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20);
    }
    ASSERT_EQ(TableControl_LoadFileAsync(tc, PathOf("picture.csv").c_str()), 1);
    AsyncOperation* op = tc->operations[0];
    ASSERT_NE(op, nullptr);
    // Calls on the handle between the failure and its showing clear its error.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ss_async_is_complete(op) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    // The loop above also ends at its time limit, so this tells a finished worker from one that
    // ran out of time.
    ASSERT_TRUE(ss_async_is_complete(op));
    // From here on the handle no longer holds the reason, so the text in the box must come from
    // somewhere else, such as the operation itself.
    ss_clear_error(tc->client->handle);
    ASSERT_TRUE(PumpUntil([&] { return !Headless_MessageBoxes().empty(); }));
    EXPECT_EQ(Headless_MessageBoxes().back().caption, u"Error");
    EXPECT_NE(Headless_MessageBoxes().back().text.find(u"Not a CSV text file (binary content)"), std::u16string::npos)
        << platform::ToUtf8(Headless_MessageBoxes().back().text);
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
}

// Reports of one load that count progress differently never move its bar
// back; the index phase starts its own count once the data is in.
TEST_F(TableTest, LoadProgressShownNeverGoesBack) {
    TableControl* tc = MakeTable();
    const int slot = AllocateSlot(tc->grid);
    ASSERT_EQ(slot, 0);
    // Only its address is used, as the identity of an operation that does not exist in the engine.
    int fake;
    auto push = [&](float progress) {
        AsyncEvent e;
        std::memset(&e, 0, sizeof e);
        e.type = EVENT_CSV_LOAD_PROGRESS;
        e.operation = reinterpret_cast<AsyncOperation*>(&fake);
        e.slot = slot;
        e.csvStatus.is_loading = true;
        e.csvStatus.progress = progress;
        ASSERT_TRUE(EventQueue_Push(tc->eventQueue, &e));
        // Draining directly instead of waiting for the queue timer lets the slot be checked after
        // each single report.
        ProcessEventQueue(tc);
    };
    // The bar keeps the highest value so far: 0.2, 0.8 and 1.0 are taken as they come, then 0.4
    // and 0.9 leave it at 1.0.
    const float reports[] = {0.2f, 0.8f, 1.0f, 0.4f, 0.9f};
    const float shown[] = {0.2f, 0.8f, 1.0f, 1.0f, 1.0f};
    for (size_t i = 0; i < std::size(reports); ++i) {
        push(reports[i]);
        EXPECT_FLOAT_EQ(tc->grid->asyncSlots[slot].progress, shown[i]) << "report " << i;
    }
    // The rule holds for a direct call as well as for queued events: 0.3 does not lower the 1.0
    // already shown.
    SetSlotProgress(tc->grid, slot, 0.3f);
    EXPECT_FLOAT_EQ(tc->grid->asyncSlots[slot].progress, 1.0f);
    FreeSlot(tc->grid, slot);
}

TEST_F(TableTest, ClosingTabMidLoadCancelsAndJoins) {
    const std::u16string path = WriteCsv("big.csv", 50000, 5);
    // Three rounds match the number of loads that can run at once, so if each round kept its
    // context, none would be left for the load after the loop.
    for (int i = 0; i < 3; ++i) {
        TableControl* tc = MakeTable();
        ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
        // Gives the timers a chance to run, so the table is destroyed with its load already being
        // polled and not just started.
        Headless_AdvanceClock(30);
        Headless_PumpMessages();
        TableControl_Destroy(tc);
        EXPECT_FALSE(HasLoadContextFor(tc));
    }
    // The contexts are free again: a new load starts and ends.
    TableControl* tc = MakeTable();
    const std::u16string small = WriteCsv("small.csv", 100, 3);
    ASSERT_EQ(TableControl_LoadFileAsync(tc, small.c_str()), 1);
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }, 30, 30000));
}

TEST_F(TableTest, CompletionLostToFullQueueStillEndsTheLoad) {
    TableControl* tc = MakeTable();
    const std::u16string path = WriteCsv("data.csv", 300, 3);
    ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
    // Events ahead of the engine's keep the queue full until the worker is done,
    // so every report of the engine, its completion included, is dropped.
    AsyncEvent filler;
    std::memset(&filler, 0, sizeof filler);
    filler.type = EVENT_CSV_LOAD_PROGRESS;
    // Slot -1 ties the filler to no slot, so draining it later changes no progress bar.
    filler.slot = -1;
    AsyncOperation* op = tc->operations[0];
    auto fill = [&] {
        // Pushes until the queue refuses, which is how it reports being full. The test pumps
        // nothing in this phase, so nothing empties it again.
        while (EventQueue_Push(tc->eventQueue, &filler)) {
        }
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ss_async_is_complete(op) && std::chrono::steady_clock::now() < limit) {
        fill();
        std::this_thread::yield();
    }
    ASSERT_TRUE(ss_async_is_complete(op));
    fill();
    // The worker is done, yet the table has no data: that step waits for messages to be pumped.
    EXPECT_EQ(tc->loadedData, 0);
    // With the completion event lost, the load has to end by a route that does not depend on the
    // queue, and must still deliver the data and the completion message.
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }, 30, 20000));
    EXPECT_EQ(tc->loadedData, 1);
    EXPECT_FALSE(AnySlotActive(tc));
    EXPECT_TRUE(WasPosted(WM_TABLE_LOAD_COMPLETE, 0));
    EXPECT_TRUE(Headless_MessageBoxes().empty());
}

TEST_F(TableTest, DrainHandlesBatchWithCompletion) {
    TableControl* tc = MakeTable();
    const int slot = AllocateSlot(tc->grid);
    ASSERT_EQ(slot, 0);
    int fake;
    AsyncEvent events[10];
    std::memset(events, 0, sizeof events);
    for (int i = 0; i < 10; ++i) {
        AsyncEvent& e = events[i];
        e.type = EVENT_INDEXING_PROGRESS;
        e.operation = reinterpret_cast<AsyncOperation*>(&fake);
        e.operationKind = 3;
        e.slot = slot;
        // Nine events report phase 2 and the tenth reports phase 3, the completion, so progress
        // and end arrive in one batch for the same slot.
        e.newPhase = i == 9 ? 3 : 2;
        e.indexingStatus.current_column = 4;
        e.indexingStatus.progress = 0.1f * i;
        ASSERT_TRUE(EventQueue_Push(tc->eventQueue, &e));
    }
    // One call must empty the whole batch of ten, not just part of it.
    ProcessEventQueue(tc);
    EXPECT_TRUE(EventQueue_IsEmpty(tc->eventQueue));
    // The finished label names column 4 from the event, and it stays readable although the slot is
    // no longer active.
    EXPECT_EQ(Label(tc, slot), u"\u2713 Rebuilt: Col 4");
    EXPECT_TRUE(tc->grid->asyncSlots[slot].completed);
    EXPECT_FALSE(tc->grid->asyncSlots[slot].active);
    EXPECT_EQ(tc->grid->asyncOperationCount, 0);
}

TEST_F(TableTest, HandleWideRecordIsReadInTheEngineLayout) {
    TableControl* tc = MakeTable();
    SS_GlobalIndexingStatus status;
    std::memset(&status, 0, sizeof status);
    status.state = SS_GLOBAL_INDEXING_IN_PROGRESS;
    status.total_columns = 5;
    status.completed_columns = 2;
    status.current_column = 3;
    // Step and overall progress differ on purpose: the label's 40% and the bar's 0.4 show that the
    // overall value is used, and a misread field would show up as a different number.
    status.step_progress = 0.9f;
    status.overall_progress = 0.4f;
    // The callback is called directly with the table as its context; the drain that follows brings
    // the report into the grid.
    OnGlobalIndexingProgress(&status, tc);
    ProcessEventQueue(tc);
    ASSERT_TRUE(AnySlotActive(tc));
    EXPECT_EQ(Label(tc, 0), u"Rebuilding: 2/5 (40%)");
    EXPECT_FLOAT_EQ(tc->grid->asyncSlots[0].progress, 0.4f);

    // The next report reuses the slot; completion ends it.
    status.state = SS_GLOBAL_INDEXING_COMPLETE;
    status.completed_columns = 5;
    status.overall_progress = 1.0f;
    OnGlobalIndexingProgress(&status, tc);
    ProcessEventQueue(tc);
    EXPECT_EQ(Label(tc, 0), u"\u2713 All indexes rebuilt");
    EXPECT_FALSE(AnySlotActive(tc));
    EXPECT_EQ(tc->grid->asyncOperationCount, 0);
    // A later run gets a fresh slot.
    status.state = SS_GLOBAL_INDEXING_STARTED;
    // The record still carries 5 completed columns and full progress from the last report, but a
    // started run shows a plain label without those counts.
    OnGlobalIndexingProgress(&status, tc);
    ProcessEventQueue(tc);
    EXPECT_EQ(tc->grid->asyncOperationCount, 1);
    EXPECT_EQ(Label(tc, 0), u"Rebuilding...");
}

TEST_F(TableTest, RegisteredIndexBuildEndsOnPollingTimer) {
    HMTManager* manager = HMTManager_Create();
    ASSERT_NE(manager, nullptr);
    // The manager is set for all tables, not for one, so it has to be unset before it is destroyed
    // at the end of the test.
    TableControl_SetFuzzyIndexManager(manager);
    TableControl* tc = MakeTable();
    const std::u16string path = WriteCsv("text.csv", 200, 2);
    ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
    // The manager is bound only after the load has ended, so that the refresh sees the loaded
    // columns.
    ASSERT_TRUE(HMTManager_SetSpreadsheet(manager, tc->client));
    ASSERT_TRUE(HMTManager_Refresh(manager));

    AsyncOperation* op = nullptr;
    int slot = -1, column = -1;
    ASSERT_TRUE(HMTManager_StartBuild(manager, 0, tc->grid, &op, &slot, &column));
    // The manager starts the build, but the table polls it: registering hands over the operation
    // with its slot and starts the polling timer, which had stopped after the load.
    ASSERT_TRUE(TableControl_RegisterOperation(tc, op, slot));
    EXPECT_EQ(tc->pollingTimerId, TIMER_ID_ASYNC_OPERATIONS);
    ASSERT_TRUE(PumpUntil([&] { return tc->operationCount == 0; }, 100));
    EXPECT_FALSE(tc->grid->asyncSlots[slot].active);
    EXPECT_TRUE(tc->grid->asyncSlots[slot].completed);
    EXPECT_EQ(tc->grid->asyncOperationCount, 0);
    // The manager was refreshed: the column has its index and no build is pending.
    HMTColumnState state{};
    ASSERT_TRUE(HMTManager_GetColumnState(manager, 0, &state));
    EXPECT_EQ(state.hasIndex, 1);
    EXPECT_EQ(state.building, 0);
    // The timer may outlive the last operation for a while, so its stop is awaited separately.
    ASSERT_TRUE(PumpUntil([&] { return tc->pollingTimerId == 0; }, 100));

    // The tab goes: the manager no longer holds its client.
    TableControl_Destroy(tc);
    EXPECT_FALSE(HMTManager_IsBoundTo(manager, nullptr));
    HMTColumnState after{};
    // With its client gone the manager has no column to describe, so the query fails instead of
    // returning old state.
    EXPECT_FALSE(HMTManager_GetColumnState(manager, 0, &after));
    TableControl_SetFuzzyIndexManager(nullptr);
    HMTManager_Destroy(manager);
}

}  // namespace
}  // namespace table_test

namespace table_test {
namespace {

// An indexing completion for the load ends its slot and releases its contexts
// before the engine's last CSV report: the load still puts its data in the
// grid, ends and tells the main window.
TEST_F(TableTest, LoadEndsAfterIndexingCompletionTookItsSlot) {
    TableControl* tc = MakeTable();
    const std::u16string path = WriteCsv("data.csv", 300, 3);
    ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
    AsyncOperation* op = tc->operations[0];
    AsyncEvent e;
    std::memset(&e, 0, sizeof e);
    e.type = EVENT_INDEXING_PROGRESS;
    e.operation = op;
    e.operationKind = 0;
    // The forged completion names the real operation and its own slot, so it is handled as if the
    // engine had sent it.
    e.slot = FindIndexingSlot(op);
    e.oldPhase = 2;
    e.newPhase = 3;
    // Drops the reports queued so far, so that they are not handled ahead of the forged
    // completion.
    EventQueue_Clear(tc->eventQueue);
    ASSERT_TRUE(EventQueue_Push(tc->eventQueue, &e));
    ProcessEventQueue(tc);
    EXPECT_FALSE(AnySlotActive(tc));
    // The link from the operation to its slot is gone, so the rest of the load has to manage
    // without one.
    EXPECT_EQ(FindIndexingSlot(op), -1);
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
    EXPECT_EQ(tc->loadedData, 1);
    EXPECT_TRUE(WasPosted(WM_TABLE_LOAD_COMPLETE, 0));
    EXPECT_TRUE(WasPosted(WM_GRID_DATA_CHANGED, 0));
}

}  // namespace
}  // namespace table_test

namespace table_test {
namespace {

// A path longer than any fixed buffer still names the same file.
// Another file loaded into a tab that shows a table: the view's rows are
// the new table's (as a new tab loading it shows them), none of the old
// table's rows, heights or cells stay, whether the new table is shorter or
// longer.
TEST_F(TableTest, AFileLoadedIntoATabShowingATableShowsTheNewTablesRows) {
    const std::u16string big = WriteCsv("big.csv", 3000, 4);
    // Writes a single column under the header "word". Data row r holds "w" followed by r and lands
    // in grid row r + 1, so grid row 5 shows "w4".
    auto writeWords = [&](const std::string& name, int rows) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << "word\n";
        for (int r = 0; r < rows; ++r) out << "w" << r << "\n";
        return PathOf(name);
    };
    struct Case {
        const char* name;
        int rows;
        int shownRows;
    };
    // Ten rows are fewer than an empty view shows, so the view keeps its minimum; 4500 rows and
    // the header make 4501.
    for (const Case& c : {Case{"short.csv", 10, kEmptyViewRows}, Case{"long.csv", 4500, 4501}}) {
        SCOPED_TRACE(c.name);
        const std::u16string next = writeWords(c.name, c.rows);
        // A new tab with the same file serves as the yardstick for the reused one.
        TableControl* fresh = MakeTable();
        ASSERT_EQ(TableControl_LoadFileAsync(fresh, next.c_str()), 1);
        ASSERT_TRUE(PumpUntil([&] { return LoadEnded(fresh); }));
        EXPECT_EQ(fresh->grid->rowCount, c.shownRows);

        TableControl* tc = MakeTable();
        ASSERT_EQ(TableControl_LoadFileAsync(tc, big.c_str()), 1);
        ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
        ASSERT_EQ(tc->grid->rowCount, 3001);
        // A height set by hand on the old table must not survive: row 5 is expected at 29 again
        // after the second load.
        tc->grid->rows.setHeight(5, 40);
        ASSERT_EQ(TableControl_LoadFileAsync(tc, next.c_str()), 1);
        ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
        EXPECT_EQ(tc->grid->rowCount, fresh->grid->rowCount);
        EXPECT_EQ(Grid_GetLogicalRowCount(tc->grid), c.shownRows);
        EXPECT_EQ(tc->grid->rows[5].height, 29);
        // Display numbers count from 1, so the last row, at index shownRows - 1, carries the
        // number shownRows.
        EXPECT_EQ(tc->grid->rows[c.shownRows - 1].displayNumber, c.shownRows);
        EXPECT_EQ(std::u16string(GetCellValue(tc->grid, 0, 5)), u"w4");
        // The old table had four columns and the new one has one, so text here would be left over
        // from the old table.
        EXPECT_EQ(std::u16string(GetCellValue(tc->grid, 1, 5)), u"");
        // The first row below the new data: for the short file this is row 11, which the old table
        // had filled.
        EXPECT_EQ(std::u16string(GetCellValue(tc->grid, 0, c.rows + 1)), u"");
        TableControl_Destroy(tc);
        TableControl_Destroy(fresh);
    }
}

TEST_F(TableTest, LongPathLoadsTheNamedFile) {
    std::filesystem::path deep = dir_;
    // Four directory names of 200 characters each make the path long while every single name stays
    // within usual file system limits.
    for (int i = 0; i < 4; ++i) deep /= std::string(200, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    // Cuts off the test directory and the separator after it, because WriteCsv takes a name
    // relative to that directory.
    const std::string relative = (deep / "data.csv").string().substr(dir_.string().size() + 1);
    ASSERT_GT((deep / "data.csv").string().size(), 800u);
    const std::u16string path = WriteCsv(relative, 5, 2);
    TableControl* tc = MakeTable();
    ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
    ASSERT_TRUE(PumpUntil([&] { return LoadEnded(tc); }));
    EXPECT_EQ(tc->loadedData, 1);
    // A shortened path would name something else and lead to an error box, so the absence of one
    // matters here as much as the loaded data.
    EXPECT_TRUE(Headless_MessageBoxes().empty());
}

}  // namespace
}  // namespace table_test
