/*
 * Exercises the events API from the event classes up: their descriptions, EventManager's dispatch
 * by type name, priority and filter, its batches, and the typed callbacks of EventsAPI. Small
 * builders make the events as shared pointers, the form emit takes. Outside a batch an event
 * reaches its handlers during emit; inside one it is held until the outermost endBatch, which
 * merges overlapping ranges before delivering. The last test compares that merge with a simple
 * scan over random batches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "spreadsheet/api/events_api.h"

using namespace spreadsheet::api;

namespace {

// The cell count is passed in and not worked out from the corners, so a test can see whether a
// merge adds the counts up or measures the new range.
std::shared_ptr<RangeChangedEvent> rangeEvent(const char* a, const char* b, uint64_t cells, int32_t scope = 0,
                                              std::string type = "edit") {
    auto e = std::make_shared<RangeChangedEvent>();
    e->range = CellRange(spreadsheet::core::types::parseCellAddress(a), spreadsheet::core::types::parseCellAddress(b));
    e->cellCount = cells;
    e->changeType = std::move(type);
    e->scope = scope;
    return e;
}

// Both values stay at their defaults, which the description prints as ''.
std::shared_ptr<CellChangedEvent> cellEvent(int32_t row, int32_t col) {
    auto e = std::make_shared<CellChangedEvent>();
    e->address = CellAddress(row, col);
    return e;
}

std::shared_ptr<StructureChangedEvent> structureEvent(OperationType op, uint64_t index, uint64_t count) {
    auto e = std::make_shared<StructureChangedEvent>();
    e->operation = op;
    e->index = index;
    e->count = count;
    return e;
}

// Every delivered event's description, in order.
struct Recorder {
    std::vector<std::string> seen;
    // The handler keeps a pointer to this recorder, so the recorder must not be moved and has to
    // live as long as events can reach the subscription.
    EventHandler handler() {
        return [this](SpreadsheetEvent& e) { seen.push_back(e.getDescription()); };
    }
};

}  // namespace

TEST(EventsApiDescriptions, EveryEventClass) {
    auto cell = cellEvent(2, 1);
    cell->oldValue = CellValue::fromText("a");
    cell->newValue = CellValue::fromInteger(5);
    auto selection = std::make_shared<SelectionChangedEvent>();
    selection->newRanges = {CellRange(CellAddress(0, 0), CellAddress(1, 1)), CellRange(CellAddress(4, 4), CellAddress(4, 4))};
    auto format = std::make_shared<FormatChangedEvent>();
    format->range = CellRange(CellAddress(0, 0), CellAddress(0, 0));
    format->formatType = FormatType::NumberFormat;

    EXPECT_EQ(cell->getDescription(), "Cell B3 changed from 'a' to '5'");
    EXPECT_EQ(rangeEvent("A1", "B2", 4)->getDescription(), "Range A1:B2 changed (4 cells, type: edit)");
    EXPECT_EQ(selection->getDescription(), "Selection changed to 2 range(s)");
    EXPECT_EQ(structureEvent(OperationType::DeleteColumns, 3, 2)->getDescription(), "DeleteColumns at index 3 (count: 2)");
    // A range of one cell prints as A1, not as A1:A1.
    EXPECT_EQ(format->getDescription(), "NumberFormat format changed for range A1");
    // A value with no name in the enumeration falls back to its number.
    EXPECT_EQ(formatTypeName(static_cast<FormatType>(9)), "9");
    // NaN equals nothing, itself included, so a plain comparison could not check it.
    EXPECT_TRUE(std::isnan(StructureChangedEvent().getNewSize()));
}

TEST(EventManagerDispatch, PriorityOrderWildcardFilterAndCancel) {
    EventManager manager;
    std::vector<std::string> order;
    manager.subscribe("CellChanged", [&](SpreadsheetEvent&) { order.push_back("cell-1"); }, 1);
    manager.subscribe("*", [&](SpreadsheetEvent&) { order.push_back("all-5"); }, 5);
    manager.subscribe("RangeChanged", [&](SpreadsheetEvent&) { order.push_back("range-9"); }, 9);
    manager.subscribe("CellChanged", [&](SpreadsheetEvent&) { order.push_back("cell-1b"); }, 1);
    // The cast in the filter relies on the manager matching the type name before it asks the
    // filter; a range event is emitted below as well.
    manager.subscribe("CellChanged", [&](SpreadsheetEvent&) { order.push_back("filtered"); }, 3,
                      [](SpreadsheetEvent& e) { return static_cast<CellChangedEvent&>(e).address.row.value == 7; });

    manager.emit(cellEvent(0, 0));
    // Wildcard and typed subscriptions share one order by priority, unlike the two separate lists
    // of the core EventService. Equal priorities keep the order of subscription, so cell-1
    // precedes cell-1b. Row 0 does not pass the filter.
    EXPECT_EQ(order, (std::vector<std::string>{"all-5", "cell-1", "cell-1b"}));

    order.clear();
    manager.emit(cellEvent(7, 0));
    manager.emit(rangeEvent("A1", "A2", 2));
    // The first four entries belong to the cell in row 7, which passes the filter and lands
    // between 5 and 1. The last two belong to the range event.
    EXPECT_EQ(order, (std::vector<std::string>{"all-5", "filtered", "cell-1", "cell-1b", "range-9", "all-5"}));

    // A handler that cancels keeps every later subscription from the event.
    order.clear();
    // Priority 4 falls between "all-5" and "filtered" at 3, so the cancel has one handler before
    // it and three after it.
    manager.subscribe("*", [&](SpreadsheetEvent& e) { order.push_back("cancel-4"); e.cancel(); }, 4);
    manager.emit(cellEvent(7, 0));
    EXPECT_EQ(order, (std::vector<std::string>{"all-5", "cancel-4"}));
}

TEST(EventManagerDispatch, HandlerAndFilterErrorsArePrintedAndDeliveryGoesOn) {
    EventManager manager;
    int reached = 0;
    manager.subscribe("*", [](SpreadsheetEvent&) { throw std::runtime_error("boom"); }, 3);
    // A filter that throws counts as a refusal: the error is printed with the same words as a
    // handler's, and the next subscription gets its turn.
    manager.subscribe("*", [](SpreadsheetEvent&) {}, 2, [](SpreadsheetEvent&) -> bool { throw std::runtime_error("bad filter"); });
    manager.subscribe("*", [&](SpreadsheetEvent&) { ++reached; }, 1);
    testing::internal::CaptureStdout();
    manager.emit(cellEvent(0, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    // The comparison is of the whole output, so it also fixes the order of the two messages, by
    // priority 3 and then 2.
    EXPECT_EQ(out, "Error in event handler: boom\nError in event handler: bad filter\n");
    EXPECT_EQ(reached, 1);
}

TEST(EventManagerDispatch, PauseResumeUnknownIdsAndStatistics) {
    EventManager manager;
    int calls = 0;
    const uint64_t id = manager.subscribe("*", [&](SpreadsheetEvent&) { ++calls; }, 0);
    manager.subscribe("*", [](SpreadsheetEvent&) {}, 0);
    EXPECT_TRUE(manager.pauseSubscription(id));
    // Pausing and resuming report an unknown id with false, whereas unsubscribe takes one
    // silently.
    EXPECT_FALSE(manager.pauseSubscription(99));
    EXPECT_FALSE(manager.resumeSubscription(99));
    manager.unsubscribe(99);
    manager.emit(cellEvent(0, 0));
    EXPECT_EQ(calls, 0);
    EventStatistics stats = manager.getStatistics();
    // A paused subscription is kept but not counted as active: one of the two is left.
    EXPECT_EQ(stats.activeSubscriptions, 1u);
    EXPECT_EQ(stats.dispatchedCount, 1u);
    EXPECT_TRUE(stats.lastEventTime.isSet());
    EXPECT_TRUE(manager.resumeSubscription(id));
    manager.emit(cellEvent(0, 0));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager.getStatistics().activeSubscriptions, 2u);
}

TEST(EventManagerBatch, MergesOnlyOverlappingRangesOfOneScope) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<SpreadsheetEvent>> events;
        std::vector<std::string> delivered;
    };
    // Ranges merge when they share a cell and have the same scope. A1:B2 and B2:C3 share B2 and
    // become A1:C3; the count is the sum 4 + 4 = 8, not the 9 cells of the new range, and the type
    // is the first event's. Neighbouring columns share no cell, and cell events stay apart even
    // for the same cell. In the last case C3:D3 joins C1:C5 for 7 cells and A1:B1 joins A1 for 3,
    // each in the place of the earlier event.
    const std::vector<Case> cases = {
        {"overlapping", {rangeEvent("A1", "B2", 4, 0, "first"), rangeEvent("B2", "C3", 4, 0, "second")},
         {"Range A1:C3 changed (8 cells, type: first)"}},
        {"touching", {rangeEvent("A1", "A2", 2), rangeEvent("B1", "B2", 2)},
         {"Range A1:A2 changed (2 cells, type: edit)", "Range B1:B2 changed (2 cells, type: edit)"}},
        {"scopes", {rangeEvent("A1", "B2", 4, 1), rangeEvent("A1", "B2", 4, 2)},
         {"Range A1:B2 changed (4 cells, type: edit)", "Range A1:B2 changed (4 cells, type: edit)"}},
        {"same cell twice", {cellEvent(0, 0), cellEvent(0, 0)},
         {"Cell A1 changed from '' to ''", "Cell A1 changed from '' to ''"}},
        {"first mergeable wins, in place",
         {rangeEvent("A1", "A1", 1), rangeEvent("C1", "C5", 5), rangeEvent("C3", "D3", 2), rangeEvent("A1", "B1", 2)},
         {"Range A1:B1 changed (3 cells, type: edit)", "Range C1:D5 changed (7 cells, type: edit)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventManager manager;
        Recorder recorder;
        std::vector<SpreadsheetEvent*> received;
        manager.subscribe("*", recorder.handler(), 0);
        manager.subscribe("*", [&](SpreadsheetEvent& e) { received.push_back(&e); }, 0);
        manager.beginBatch();
        for (const auto& e : c.events) manager.emit(e);
        EXPECT_TRUE(recorder.seen.empty());
        // Pending events are counted as emitted; the merging waits for the end of the batch.
        EXPECT_EQ(manager.getStatistics().pendingCount, c.events.size());
        manager.endBatch();
        EXPECT_EQ(recorder.seen, c.delivered);
        // batchedCount counts the events before the merge and dispatchedCount those after it, once
        // per event and not per handler: 2 and 1 in the "overlapping" case, with two subscriptions
        // listening.
        EXPECT_EQ(manager.getStatistics().batchedCount, c.events.size());
        EXPECT_EQ(manager.getStatistics().dispatchedCount, c.delivered.size());
    }
}

TEST(EventManagerBatch, MergedEventHasScopeZeroAndSourceRange) {
    EventManager manager;
    int calls = 0;
    manager.subscribe("RangeChanged", [&](SpreadsheetEvent& e) {
        // The checks below run inside the handler and would pass unseen if it were never called,
        // so the calls are counted and checked at the end.
        ++calls;
        // Both events had scope 3; the merged one does not keep it.
        EXPECT_EQ(e.getScope(), 0);
        EXPECT_EQ(e.getSource(), "range");
        EXPECT_TRUE(e.getTimestamp().isSet());
    }, 0);
    manager.beginBatch();
    // The two ranges share B2 and their scope, which is what makes them merge into one event.
    manager.emit(rangeEvent("A1", "B2", 4, 3));
    manager.emit(rangeEvent("B2", "C3", 4, 3));
    manager.endBatch();
    EXPECT_EQ(calls, 1);
}

TEST(EventManagerBatch, NestingEndBatchAloneAndClear) {
    EventManager manager;
    Recorder recorder;
    manager.subscribe("*", recorder.handler(), 0);
    manager.beginBatch();
    manager.beginBatch();
    manager.emit(cellEvent(0, 0));
    manager.endBatch();
    EXPECT_TRUE(recorder.seen.empty());  // the inner end delivers nothing
    manager.endBatch();
    EXPECT_EQ(recorder.seen.size(), 1u);

    // endBatch without beginBatch flushes what is pending and stays at depth 0.
    manager.endBatch();
    manager.emit(cellEvent(1, 1));
    EXPECT_EQ(recorder.seen.size(), 2u);

    // clear drops subscriptions and held events, but the batch stays open.
    manager.beginBatch();
    manager.emit(cellEvent(2, 2));
    manager.clear();
    EXPECT_EQ(manager.getStatistics().pendingCount, 0u);
    // clear() dropped the first recorder's subscription, so a new one is needed to see what the
    // open batch still delivers.
    Recorder after;
    // Ids start again at 1 after clear(), so an id kept from before may then name another
    // subscription.
    EXPECT_EQ(manager.subscribe("*", after.handler(), 0), 1u);
    manager.emit(cellEvent(3, 3));
    EXPECT_TRUE(after.seen.empty());
    manager.endBatch();
    // The event held before clear(), for C3, is gone; the one emitted after it waited for the end
    // of the batch.
    EXPECT_EQ(after.seen, (std::vector<std::string>{"Cell D4 changed from '' to ''"}));
}

TEST(EventManagerReentry, HandlersChangingTheListDuringDispatch) {
    EventManager manager;
    std::vector<std::string> order;
    // The first handler reads this through a reference, because the id is not known until the
    // third subscription is made below.
    uint64_t third = 0;
    manager.subscribe("*", [&](SpreadsheetEvent&) {
        order.push_back("first");
        manager.unsubscribe(third);
        // Each run of the first handler adds one more such subscription, so the emit below leaves
        // two of them.
        manager.subscribe("*", [&](SpreadsheetEvent&) { order.push_back("added"); }, 10);
    }, 3);
    manager.subscribe("*", [&](SpreadsheetEvent&) {
        order.push_back("second");
        // The length of the log ends the recursion: it is 2 at the outer "second", which emits
        // again, and 4 at the nested one, which does not.
        if (order.size() < 4) manager.emit(cellEvent(9, 9));  // nested dispatch
    }, 2);
    third = manager.subscribe("*", [&](SpreadsheetEvent&) { order.push_back("third"); }, 1);

    // The outer walk logs first and second and then starts the nested one, which logs first,
    // second and third; after that the outer walk goes on to its own third. The nested walk does
    // not see the changes either.
    manager.emit(cellEvent(0, 0));
    // The removal applies after the walk; the addition from the next dispatch.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second", "third", "third"}));
    order.clear();
    // Two "added" entries and "first" come ahead of "second" now, so the log already holds four
    // names there and no nested dispatch follows.
    manager.emit(cellEvent(0, 0));
    EXPECT_EQ(order.front(), "added");
    EXPECT_EQ(std::count(order.begin(), order.end(), "third"), 0);

    // Clearing from inside a handler does not break the walk.
    EventManager other;
    int later = 0;
    // The list is emptied during the first emit, which still reaches the second handler; the
    // second emit finds nobody, so the count stays at 1.
    other.subscribe("*", [&](SpreadsheetEvent&) { other.clear(); }, 2);
    other.subscribe("*", [&](SpreadsheetEvent&) { ++later; }, 1);
    other.emit(cellEvent(0, 0));
    other.emit(cellEvent(0, 0));
    EXPECT_EQ(later, 1);
    EXPECT_EQ(other.getStatistics().activeSubscriptions, 0u);
}

TEST(EventsApiFacade, TypedHelpersDisableAndBatch) {
    EventsAPI api;
    std::vector<std::string> got;
    // The typed helpers unpack the event, so a callback gets its fields as arguments and does not
    // see the event object.
    api.onCellChanged([&](const CellAddress& a, const CellValue& o, const CellValue& n) {
        got.push_back("cell " + a.toString() + " " + o.toString() + "->" + n.toString());
    });
    api.onRangeChanged([&](const CellRange& r, const std::string& t) { got.push_back("range " + r.toString() + " " + t); });
    api.onSelectionChanged([&](const std::vector<CellRange>& r, const CellAddress& a) {
        got.push_back("selection " + std::to_string(r.size()) + " " + a.toString());
    });
    api.onRowsInserted([&](uint64_t i, uint64_t c) { got.push_back("rows+ " + std::to_string(i) + "," + std::to_string(c)); });
    api.onColumnsInserted([&](uint64_t i, uint64_t) { got.push_back("cols+ " + std::to_string(i)); });
    api.onRowsDeleted([&](uint64_t i, uint64_t) { got.push_back("rows- " + std::to_string(i)); });
    api.onColumnsDeleted([&](uint64_t i, uint64_t) { got.push_back("cols- " + std::to_string(i)); });
    api.onFormatChanged([&](const CellRange& r, const std::string& t) { got.push_back("format " + r.toString() + " " + t); });

    auto cell = cellEvent(0, 1);
    cell->newValue = CellValue::fromText("x");
    auto selection = std::make_shared<SelectionChangedEvent>();
    selection->newRanges = {CellRange(CellAddress(0, 0), CellAddress(1, 1))};
    selection->activeCell = CellAddress(1, 1);
    auto format = std::make_shared<FormatChangedEvent>();
    format->formatType = FormatType::Borders;
    api.emit(cell);
    api.emit(rangeEvent("A1", "B2", 4));
    api.emit(selection);
    // The operation's own number is used as the index, so each entry tells which operation caused
    // it: "rows- 2" comes from DeleteRows. MoveRows and ResizeRow belong to none of the four
    // structure helpers and leave no entry.
    for (OperationType op : {OperationType::InsertRows, OperationType::MoveRows, OperationType::InsertColumns,
                             OperationType::DeleteRows, OperationType::DeleteColumns, OperationType::ResizeRow})
        api.emit(structureEvent(op, static_cast<uint64_t>(op), 2));
    api.emit(format);
    EXPECT_EQ(got, (std::vector<std::string>{"cell B1 ->x", "range A1:B2 edit", "selection 1 B2", "rows+ 0,2",
                                              "cols+ 1", "rows- 2", "cols- 3", "format A1 Borders"}));

    // A class that reports another's type name is not handed to the helper.
    struct FakeRange : CellChangedEvent {
        // The reported name leads the event to the range subscription although the object is a
        // cell event. The cell helper does not get it either, since its subscription goes by the
        // name.
        std::string getEventType() const override { return "RangeChanged"; }
    };
    got.clear();
    api.emit(std::make_shared<FakeRange>());
    EXPECT_TRUE(got.empty());

    api.disable();
    // Events emitted while the API is disabled are dropped, not held back: the count after the
    // batch below does not include this one.
    api.emit(cellEvent(0, 0));
    EXPECT_TRUE(got.empty());
    api.enable();

    // The exception has to come back to the caller, and the event emitted before it still has to
    // be delivered as the batch closes.
    EXPECT_THROW(api.batch([&] {
        api.emit(cellEvent(0, 0));
        EXPECT_TRUE(got.empty());
        throw std::runtime_error("inside");
    }), std::runtime_error);
    EXPECT_EQ(got.size(), 1u);  // endBatch ran despite the exception
    EXPECT_EQ(api.getStatistics().pendingCount, 0u);

    api.unsubscribeAll();
    // The helpers above had used up several ids; unsubscribeAll starts the numbering again at 1.
    EXPECT_EQ(api.subscribe("CellChanged", [](SpreadsheetEvent&) {}, {}), 1u);
    EXPECT_EQ(api.subscribeAll([](SpreadsheetEvent&) {}, 5), 2u);
}

namespace {

// The merge as a plain scan of the list, for comparison with the indexed one.
std::vector<std::shared_ptr<SpreadsheetEvent>> plainMerge(const std::vector<std::shared_ptr<SpreadsheetEvent>>& events) {
    // Each event is merged into the first entry that accepts it, or else appended. A merged entry
    // keeps its place, and although it has grown it is not compared with the other entries again,
    // so two entries of the result may overlap.
    std::vector<std::shared_ptr<SpreadsheetEvent>> out;
    for (const auto& e : events) {
        bool merged = false;
        for (auto& existing : out) {
            if (canMerge(*existing, *e)) {
                // The casts rely on canMerge accepting nothing but pairs of range events. The
                // existing entry goes first because the merged event takes its change type from
                // the first one.
                existing = merge(static_cast<RangeChangedEvent&>(*existing), static_cast<RangeChangedEvent&>(*e));
                merged = true;
                break;
            }
        }
        if (!merged) out.push_back(e);
    }
    return out;
}

std::string summary(const SpreadsheetEvent& e) {
    // The description leaves out the scope and the source, which a merge also sets, so they are
    // added for the comparison.
    return e.getDescription() + " scope " + std::to_string(e.getScope()) + " " + e.getSource();
}

}  // namespace

TEST(EventManagerBatch, IndexedMergeEqualsPlainScanOnRandomBatches) {
    // The fixed seed makes a failing round repeatable with the same build. The distributions, and
    // the order of two draws within one call's arguments, are up to the library and the compiler,
    // so other builds may see other batches.
    std::mt19937 rng(48);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const int span = round % 4 == 0 ? 2000 : 40;  // sparse and crowded sheets
        // Every third round allows ranges up to 30 rows and columns longer than one cell, the
        // others up to 3. Three scopes make overlapping ranges that must stay apart common, and
        // one event in ten is a cell event, which never merges.
        std::uniform_int_distribution<int> pos(0, span), size(0, round % 3 == 0 ? 30 : 3), scope(0, 2), kind(0, 9);
        std::vector<std::shared_ptr<SpreadsheetEvent>> events;
        for (int i = 0; i < 60; ++i) {
            if (kind(rng) == 0) {
                events.push_back(cellEvent(pos(rng), pos(rng)));
                continue;
            }
            auto e = std::make_shared<RangeChangedEvent>();
            const int r = pos(rng), c = pos(rng);
            e->range = CellRange(CellAddress(r, c), CellAddress(r + size(rng), c + size(rng)));
            e->cellCount = static_cast<uint64_t>(e->range.cellCount());
            // Each range event gets a type of its own, so the result shows which event a merged
            // entry began with.
            e->changeType = "t" + std::to_string(i);
            e->scope = scope(rng);
            events.push_back(e);
        }
        // Both merges get the same event objects, so the comparison depends on the scan leaving
        // its input unchanged.
        const auto expected = plainMerge(events);
        const auto actual = mergeBatch(events);
        // This has to stop the test: the loop below indexes both lists up to the expected size and
        // would run past the end of a shorter result.
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(summary(*actual[i]), summary(*expected[i]));
    }
}
