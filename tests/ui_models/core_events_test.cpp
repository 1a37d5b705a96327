/*
 * Checks what the core event classes print, how the clock helpers round, and how EventService
 * delivers, counts and survives changes to its listener lists. Listeners of one test append their
 * names to one shared log, so the contents of the log are the order of the calls. A test
 * subscribes its listeners, publishes an event and compares the log; it clears the log before the
 * next publish, since the comparisons are of the whole list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/events.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"

using namespace spreadsheet::core;

namespace {

// Records its calls into a shared log under its name.
class LogListener : public BaseEventListener {
public:
    // The log is held by reference and has to outlive each publish that reaches this listener. An
    // empty type list means the listener hears every type it is subscribed for; a filled one
    // narrows even a global subscription.
    LogListener(std::string name, int32_t priority_, std::vector<std::string>& log, std::vector<EventType> types = {})
        : name_(std::move(name)), log_(log) {
        priority = priority_;
        eventTypes = std::move(types);
    }
    void onEvent(ISpreadsheetEvent& event) override {
        // The name is logged before the action runs, so a listener that cancels or throws still
        // shows up in the log.
        log_.push_back(name_);
        if (action) action(event);
    }
    // Changes the field of a listener that may already be subscribed, to show that the service
    // does not sort again.
    void setPriority(int32_t p) { priority = p; }
    std::function<void(ISpreadsheetEvent&)> action;

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// By default the event cannot be cancelled; pass true where a listener's cancel() has to take
// effect.
ZoomChangedEvent zoom(bool cancelable = false) { return ZoomChangedEvent(cancelable, 1.0f, 2.0f); }

}  // namespace

TEST(CoreEventDescriptions, EveryEventClass) {
    ValidationRule rule{};
    const CellRange b2c3(CellAddress(1, 1), CellAddress(2, 2));
    struct Case {
        std::string text;
        std::string expected;
    };
    // CellAddress takes the row and then the column, both from zero: (9, 27) is AB10, as column 25
    // is Z, 26 is AA and 27 is AB. Durations print with six significant digits, so 1e6 becomes
    // 1e+06 and a third 0.333333. The zoom percentage is cut, not rounded: 0.999 gives 99%.
    const std::vector<Case> cases = {
        {CellChangedEvent(false, CellAddress(0, 0), CellValue(), CellValue(), "value").getDescription(),
         "Cell A1 value changed"},
        {SelectionChangedEvent(false, {b2c3}, {b2c3, b2c3}).getDescription(), "Selection changed from 1 to 2 ranges"},
        {ActiveCellChangedEvent(false, CellAddress(0, 0), CellAddress(9, 27)).getDescription(),
         "Active cell changed from A1 to AB10"},
        {SheetStructureChangedEvent(false, "Insert rows", b2c3, 2).getDescription(), "Insert rows affecting B2:C3"},
        {ValidationFailedEvent(false, CellAddress(2, 0), CellValue::fromInteger(7), rule, "too big").getDescription(),
         "Validation failed for cell A3: too big"},
        {FormulaRecalculatedEvent(false, {CellAddress(0, 0), CellAddress(1, 0)}, 12.5).getDescription(),
         "Recalculated 2 formulas in 12.5ms"},
        {FormulaRecalculatedEvent(false, {}, 1e6).getDescription(), "Recalculated 0 formulas in 1e+06ms"},
        {FormulaRecalculatedEvent(false, {}, 1.0 / 3).getDescription(), "Recalculated 0 formulas in 0.333333ms"},
        {ColumnTypeChangedEvent(false, 27, CellType::Text, CellType::Number, 0).getDescription(),
         "Column AB type changed from Text to Number"},
        {ZoomChangedEvent(false, 1.0f, 1.5f).getDescription(), "Zoom changed from 100% to 150%"},
        {ZoomChangedEvent(false, 0.999f, 1.1f).getDescription(), "Zoom changed from 99% to 110%"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(CoreEventTimestamp, SecondsAfter2038StayRight) {
    using namespace std::chrono;
    // The value is above 2147483647, the largest signed 32-bit number, so any step that narrows
    // the seconds to 32 bits fails here.
    const auto year2040 = system_clock::time_point(seconds(2208988800LL));  // 2040-01-01
    EXPECT_EQ(unixSeconds(year2040), 2208988800LL);
    // Times before 1970 round down, not toward zero: -1.5 seconds is second -2.
    EXPECT_EQ(unixSeconds(system_clock::time_point(milliseconds(-1500))), -2);
    const WallClockTime t = wallClockTimeAt(year2040, TimeZone{60});
    // Both times use the same zone, so its offset cancels out and the 3 seconds between them
    // remain.
    EXPECT_EQ(durationToMsecs(t.stdTime - wallClockTimeAt(year2040 - seconds(3), TimeZone{60}).stdTime), 3000);
    EXPECT_EQ(durationToMsecs(-15999), -1);
}

TEST(EventServicePublish, GlobalBeforeTypedByPriorityAndTypeLists) {
    EventService service;
    std::vector<std::string> log;
    auto g5 = std::make_shared<LogListener>("g5", 5, log);
    auto g10 = std::make_shared<LogListener>("g10", 10, log);
    auto t100 = std::make_shared<LogListener>("t100", 100, log);
    // Subscribed globally like g5 and g10, but its type list keeps the zoom events from it.
    auto onlyValidation = std::make_shared<LogListener>("validation-only", 50, log, std::vector<EventType>{EventType::ValidationFailed});
    service.subscribeGlobal(g5);
    service.subscribeGlobal(g10);
    service.subscribeGlobal(onlyValidation);
    service.subscribe(EventType::ZoomChanged, t100);

    ZoomChangedEvent z = zoom();
    service.publish(z);
    // g10 comes before g5 although it was subscribed later. t100 has the highest priority of the
    // three and is still last, because the typed list is walked after the global one.
    EXPECT_EQ(log, (std::vector<std::string>{"g10", "g5", "t100"}));

    log.clear();
    ValidationFailedEvent v(false, CellAddress(0, 0), CellValue(), ValidationRule{}, "m");
    service.publish(v);
    EXPECT_EQ(log, (std::vector<std::string>{"validation-only", "g10", "g5"}));

    // The priority is read once, at subscription; a listener in both lists hears twice.
    log.clear();
    // If the service sorted by the current priority, g5 would now move ahead of g10.
    g5->setPriority(1000);
    service.subscribe(EventType::ZoomChanged, g10);
    service.publish(z);
    // The second "g10" comes from the typed list, where its 10 puts it after t100.
    EXPECT_EQ(log, (std::vector<std::string>{"g10", "g5", "t100", "g10"}));

    // Unsubscribing by identity, unknown types and listeners change nothing.
    log.clear();
    // This takes g10 out of the typed list alone; its global subscription stays, which is why it
    // is heard once below.
    service.unsubscribe(EventType::ZoomChanged, g10.get());
    service.unsubscribe(EventType::CellChanged, g10.get());
    service.unsubscribeGlobal(t100.get());
    service.unsubscribeGlobal(g5.get());
    service.publish(z);
    EXPECT_EQ(log, (std::vector<std::string>{"g10", "t100"}));
    // The result tells whether there was anything to remove: t100 the first time, nothing the
    // second.
    EXPECT_TRUE(service.removeListeners(EventType::ZoomChanged));
    EXPECT_FALSE(service.removeListeners(EventType::ZoomChanged));
}

TEST(EventServicePublish, CancelOnlyStopsCancelableEventsAndErrorsArePrinted) {
    EventService service;
    std::vector<std::string> log;
    auto first = std::make_shared<LogListener>("first", 9, log);
    // This listener tries to cancel each event it gets; whether that works depends on the event's
    // cancelable flag.
    first->action = [](ISpreadsheetEvent& e) { e.cancel(); };
    auto thrower = std::make_shared<LogListener>("thrower", 5, log);
    thrower->action = [](ISpreadsheetEvent&) { throw std::runtime_error("listener broke"); };
    service.subscribeGlobal(first);
    service.subscribeGlobal(thrower);
    // The test keeps no pointer to this listener, so the service's own share is what keeps it
    // alive until the publish.
    service.subscribe(EventType::ZoomChanged, std::make_shared<LogListener>("typed", 0, log));

    ZoomChangedEvent cancelable = zoom(true);
    service.publish(cancelable);
    // A cancel in the global list holds back the rest of that list and the whole typed list.
    EXPECT_EQ(log, (std::vector<std::string>{"first"}));

    log.clear();
    ZoomChangedEvent fixed = zoom(false);
    testing::internal::CaptureStdout();
    service.publish(fixed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Event listener error: listener broke\n");
    // The refused cancel changes nothing, and the exception costs the thrower nothing but its own
    // turn: the typed listener is still reached.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "thrower", "typed"}));
}

TEST(EventServiceStatisticsTest, CountsDisabledMostFrequentAndCopies) {
    EventService service;
    ZoomChangedEvent z = zoom();
    ActiveCellChangedEvent a(false, CellAddress(0, 0), CellAddress(1, 1));
    // With nothing published yet there is no most frequent type, and the count has to come back as
    // 0.
    EXPECT_EQ(service.getStatistics().mostFrequentCount, 0);

    // The less frequent type goes first, so taking the first type seen as the most frequent would
    // fail.
    service.publish(a);
    service.publish(z);
    service.publish(z);
    EventServiceStatistics stats = service.getStatistics();
    EXPECT_EQ(stats.totalPublished, 3u);
    // The type of the two zoom events is compared as a plain number, so renumbering EventType
    // breaks this line.
    EXPECT_EQ(stats.mostFrequentType, 13);
    EXPECT_EQ(stats.mostFrequentCount, 2);

    service.setEnabled(false);
    // An event published while the service is disabled is not counted, so the total stays at 3.
    service.publish(a);
    EXPECT_EQ(service.getStatistics().totalPublished, 3u);
    service.setEnabled(true);

    // The record holds a copy of the counts, not a view of them.
    service.resetStatistics();
    EXPECT_EQ(stats.eventCounts.at(EventType::ZoomChanged), 2);
    // The reset empties the map instead of leaving entries with a count of zero.
    EXPECT_TRUE(service.getStatistics().eventCounts.empty());
    EXPECT_EQ(service.getStatistics().totalPublished, 0u);
}

TEST(EventServicePublish, ConditionalFormatEventAndListenerKeptTypes) {
    EventService service;
    std::vector<std::string> log;
    auto listener = std::make_shared<LogListener>("cf", 0, log, std::vector<EventType>{EventType::ConditionalFormatChanged});
    service.subscribeGlobal(listener);
    std::string description;
    // The text is taken inside the callback, which shows that the listener receives the formatting
    // module's own event with its override intact.
    listener->action = [&](ISpreadsheetEvent& e) { description = e.getDescription(); };
    spreadsheet::formatting::ConditionalFormatChangedEvent cf(spreadsheet::formatting::ChangeType::RuleRemoved, "r1",
                                                              CellRange(), "");
    service.publish(cf);
    EXPECT_EQ(log, (std::vector<std::string>{"cf"}));
    // The change's name is looked up rather than spelled out, so this checks the text around it
    // and not the name itself.
    EXPECT_EQ(description, "ConditionalFormat " + std::string(spreadsheet::formatting::changeTypeName(
                                                      spreadsheet::formatting::ChangeType::RuleRemoved)) +
                               " (rule: r1)");
    EXPECT_EQ(service.getStatistics().mostFrequentType, 8);
}

TEST(EventServiceReentry, ListenersChangingListsDuringPublish) {
    EventService service;
    std::vector<std::string> log;
    auto late = std::make_shared<LogListener>("late", 0, log);
    auto typedLate = std::make_shared<LogListener>("typed-late", 0, log);
    auto remover = std::make_shared<LogListener>("remover", 9, log);
    auto second = std::make_shared<LogListener>("second", 5, log);
    // The remover runs first and changes both lists while they are in use. typedLate is added and
    // dropped again in the same call, so it is never heard.
    remover->action = [&](ISpreadsheetEvent&) {
        service.unsubscribeGlobal(second.get());
        service.subscribeGlobal(late);
        service.subscribe(EventType::ZoomChanged, typedLate);
        service.removeListeners(EventType::ZoomChanged);
    };
    service.subscribeGlobal(remover);
    service.subscribeGlobal(second);
    service.subscribe(EventType::ZoomChanged, std::make_shared<LogListener>("typed", 0, log));
    ZoomChangedEvent z = zoom();
    service.publish(z);
    // The publish under way still calls "second" and "typed", both already removed, and leaves out
    // "late": its listeners were settled before the first one ran.
    EXPECT_EQ(log, (std::vector<std::string>{"remover", "second", "typed"}));

    log.clear();
    remover->action = [&](ISpreadsheetEvent&) { service.clearAll(); };
    service.publish(z);
    // "late" was added during the previous publish, so it takes part now, and clearAll() does not
    // take it out of the running one.
    EXPECT_EQ(log, (std::vector<std::string>{"remover", "late"}));
    log.clear();
    service.publish(z);
    EXPECT_TRUE(log.empty());
}
