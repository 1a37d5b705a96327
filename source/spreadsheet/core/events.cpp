/*
 * Builds the change events with their one-line descriptions and runs the service that hands them
 * to listeners. A publish counts the event, then calls the global listeners and after them those
 * of the event's own type, stopping once the event is cancelled. Listeners may call back into the
 * service meanwhile, so it tracks the depth of nested publishes; per-type lists cleared during one
 * stay in the map until the outermost publish ends. Counts and subscriptions are independent:
 * clearing one leaves the other alone.
 */
#include "spreadsheet/core/events.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::core {

int64_t currentEventTimestamp() { return unixSeconds(std::chrono::system_clock::now()); }

// The timestamp is taken at construction, so an event published later still carries its creation
// time.
BaseSpreadsheetEvent::BaseSpreadsheetEvent(bool cancelable_) : timestamp(currentEventTimestamp()), cancelable(cancelable_) {}

void BaseSpreadsheetEvent::cancel() {
    if (cancelable) cancelled = true;
}

// ---- events ----

namespace {

// A zoom factor as whole percent: the factor times 100 in float, cut toward zero.
int32_t wholePercent(float zoom) { return static_cast<int32_t>(zoom * 100.0f); }

}  // namespace

CellChangedEvent::CellChangedEvent(bool cancelable_, CellAddress address_, CellValue oldValue_, CellValue newValue_,
                                   std::string changeType_)
    : BaseSpreadsheetEvent(cancelable_),
      address(address_),
      oldValue(std::move(oldValue_)),
      newValue(std::move(newValue_)),
      changeType(std::move(changeType_)) {}

std::string CellChangedEvent::getDescription() const {
    return "Cell " + address.toString() + " " + changeType + " changed";
}

SelectionChangedEvent::SelectionChangedEvent(bool cancelable_, std::vector<CellRange> oldRanges_,
                                             std::vector<CellRange> newRanges_)
    : BaseSpreadsheetEvent(cancelable_), oldRanges(std::move(oldRanges_)), newRanges(std::move(newRanges_)) {}

std::string SelectionChangedEvent::getDescription() const {
    return "Selection changed from " + std::to_string(oldRanges.size()) + " to " + std::to_string(newRanges.size()) +
           " ranges";
}

ActiveCellChangedEvent::ActiveCellChangedEvent(bool cancelable_, CellAddress oldCell_, CellAddress newCell_)
    : BaseSpreadsheetEvent(cancelable_), oldCell(oldCell_), newCell(newCell_) {}

std::string ActiveCellChangedEvent::getDescription() const {
    return "Active cell changed from " + oldCell.toString() + " to " + newCell.toString();
}

SheetStructureChangedEvent::SheetStructureChangedEvent(bool cancelable_, std::string operation_,
                                                       CellRange affectedRange_, int32_t count_)
    : BaseSpreadsheetEvent(cancelable_), operation(std::move(operation_)), affectedRange(affectedRange_), count(count_) {}

std::string SheetStructureChangedEvent::getDescription() const {
    return operation + " affecting " + affectedRange.toString();
}

ValidationFailedEvent::ValidationFailedEvent(bool cancelable_, CellAddress address_, CellValue attemptedValue_,
                                             ValidationRule rule_, std::string message_)
    : BaseSpreadsheetEvent(cancelable_),
      address(address_),
      attemptedValue(std::move(attemptedValue_)),
      rule(std::move(rule_)),
      message(std::move(message_)) {}

std::string ValidationFailedEvent::getDescription() const {
    return "Validation failed for cell " + address.toString() + ": " + message;
}

FormulaRecalculatedEvent::FormulaRecalculatedEvent(bool cancelable_, std::vector<CellAddress> recalculatedCells_,
                                                   double durationMs_)
    : BaseSpreadsheetEvent(cancelable_), recalculatedCells(std::move(recalculatedCells_)), durationMs(durationMs_) {}

std::string FormulaRecalculatedEvent::getDescription() const {
    // %g keeps six significant digits, so 1234.5678 reads as 1234.57.
    return "Recalculated " + std::to_string(recalculatedCells.size()) + " formulas in " +
           types::formatText("%g", durationMs) + "ms";
}

ColumnTypeChangedEvent::ColumnTypeChangedEvent(bool cancelable_, uint64_t column_, CellType oldType_,
                                               CellType newType_, int32_t auxValue_)
    : BaseSpreadsheetEvent(cancelable_), column(column_), oldType(oldType_), newType(newType_), auxValue(auxValue_) {}

std::string ColumnTypeChangedEvent::getDescription() const {
    return "Column " + types::columnIndexToLetters(column) + " type changed from " + types::cellTypeName(oldType) +
           " to " + types::cellTypeName(newType);
}

ZoomChangedEvent::ZoomChangedEvent(bool cancelable_, float oldZoom_, float newZoom_)
    : BaseSpreadsheetEvent(cancelable_), oldZoom(oldZoom_), newZoom(newZoom_) {}

std::string ZoomChangedEvent::getDescription() const {
    // Fractions of a percent are dropped, not rounded: a factor of 0.125 shows as 12%.
    return "Zoom changed from " + std::to_string(wholePercent(oldZoom)) + "% to " +
           std::to_string(wholePercent(newZoom)) + "%";
}

// ---- service ----

void EventService::add(List& list, std::shared_ptr<IEventListener> listener) {
    // A null listener is ignored here, before its priority and types are read. Those are read
    // once, so a listener that changes them later must subscribe again for the change to count.
    if (!listener) return;
    ListenerInfo info{listener, listener->getPriority(), listener->getEventTypes()};
    // Copied out first so that the insert call does not read from info while also moving it.
    const int32_t priority = info.priority;
    list.insert(std::move(info), priority);
}

void EventService::subscribe(EventType type, std::shared_ptr<IEventListener> listener) {
    // The index operator creates the type's list if there is none, even when add then ignores a
    // null listener.
    add(listeners[type], std::move(listener));
}

void EventService::subscribeGlobal(std::shared_ptr<IEventListener> listener) {
    add(globalListeners, std::move(listener));
}

void EventService::unsubscribe(EventType type, const IEventListener* listener) {
    auto it = listeners.find(type);
    if (it == listeners.end()) return;
    // Matches by object identity and never dereferences the given pointer. A list left without
    // listeners stays in the map, so removeListeners still finds it and answers true.
    it->second.removeIf([listener](const ListenerInfo& info) { return info.listener.get() == listener; });
}

void EventService::unsubscribeGlobal(const IEventListener* listener) {
    globalListeners.removeIf([listener](const ListenerInfo& info) { return info.listener.get() == listener; });
}

// Returns false only when a listener's turn comes and the event is already cancelled. A cancel
// made by the last listener of the list therefore still yields true.
bool EventService::deliver(List& list, ISpreadsheetEvent& event, EventType type) {
    bool goOn = true;
    list.walk([&](ListenerInfo& info) {
        if (event.isCancelled()) return goOn = false;
        // An empty type list accepts everything. The filter applies to per-type lists too, so a
        // listener subscribed to a type that its own non-empty list lacks is skipped.
        if (!info.eventTypes.empty() &&
            std::find(info.eventTypes.begin(), info.eventTypes.end(), type) == info.eventTypes.end())
            return true;
        // A standard exception from one listener is printed and the walk goes on to the next.
        // Anything not derived from std::exception leaves publish.
        try {
            info.listener->onEvent(event);
        } catch (const std::exception& e) {
            types::printLine("%s%s", "Event listener error: ", e.what());
        }
        return true;
    });
    return goOn;
}

void EventService::publish(ISpreadsheetEvent& event) {
    if (!enabled) return;
    // Counted before delivery, so events that are cancelled or have no listeners are included;
    // events published while the service is disabled are not.
    ++totalPublished;
    const EventType type = event.getType();
    ++eventCounts[type];

    // Raises the depth for the length of this call and lowers it on every way out, including the
    // early return and an exception. Only the outermost publish, bringing the depth back to 0,
    // erases the emptied lists.
    struct Depth {
        EventService& service;
        explicit Depth(EventService& s) : service(s) { ++service.publishing; }
        ~Depth() {
            if (--service.publishing == 0) service.dropEmptiedLists();
        }
    } depth(*this);

    // Both lists hold their changes until the whole publish is over.
    auto it = listeners.find(type);
    // Looked up before the global listeners run, so a list first created by one of them misses
    // this event. The pointer survives insertions into the map, and erasing waits until no publish
    // is running.
    List* typed = it != listeners.end() ? &it->second : nullptr;
    // Declared after depth and so destroyed before it: the hold on the list ends before
    // dropEmptiedLists may erase that list.
    std::optional<List::WalkGuard> typedHeld;
    if (typed) typedHeld.emplace(*typed);
    // If the last global listener cancels, this still goes on, and the first check in the typed
    // walk stops the event.
    if (!deliver(globalListeners, event, type)) return;
    if (typed) deliver(*typed, event, type);
}

void EventService::dropEmptiedLists() {
    // Takes the recorded types and leaves the member empty. A type may be recorded twice, which is
    // harmless because each one is looked up afresh.
    for (EventType type : std::exchange(emptiedTypes, {})) {
        auto it = listeners.find(type);
        // Listeners subscribed after the clearing keep their list alive; only a list that is still
        // empty goes.
        if (it != listeners.end() && it->second.empty()) listeners.erase(it);
    }
}

void EventService::clearAll() {
    globalListeners.clear();
    if (publishing == 0) {
        listeners.clear();
        return;
    }
    // A list may be walked right now: empty it once the walk ends.
    for (auto& [type, list] : listeners) {
        list.clear();
        emptiedTypes.push_back(type);
    }
}

// Answers whether there was a list to remove, not whether it held any listeners.
bool EventService::removeListeners(EventType type) {
    auto it = listeners.find(type);
    if (it == listeners.end()) return false;
    if (publishing == 0) {
        listeners.erase(it);
        return true;
    }
    // A type already removed during this publish reports false, as it would had its list been
    // erased outright.
    if (std::find(emptiedTypes.begin(), emptiedTypes.end(), type) != emptiedTypes.end()) return false;
    it->second.clear();
    emptiedTypes.push_back(type);
    return true;
}

EventServiceStatistics EventService::getStatistics() const {
    EventServiceStatistics stats;
    stats.totalPublished = totalPublished;
    stats.eventCounts = eventCounts;
    for (const auto& [type, count] : eventCounts) {
        // Strictly greater, over a map in ascending type order, so a tie goes to the lowest code:
        // 3 events each of types 0 and 13 report type 0. With no events the type is also 0, and
        // only a count of 0 tells the two apart.
        if (count > stats.mostFrequentCount) {
            stats.mostFrequentType = static_cast<int32_t>(type);
            stats.mostFrequentCount = count;
        }
    }
    return stats;
}

void EventService::resetStatistics() {
    eventCounts.clear();
    totalPublished = 0;
}

}  // namespace spreadsheet::core
