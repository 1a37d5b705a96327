#pragma once
// The engine's core event service: events identified by a numeric type code,
// listener objects with a priority and the event types they want, and the
// service that delivers published events to global and per-type listeners in
// priority order and counts them.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/priority_list.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::core {

using types::CellAddress;
using types::CellRange;
using types::CellType;
using types::CellValue;
using types::ValidationRule;

// Numeric type codes of change events; 7 and 9 to 12 are unused.
enum class EventType : int32_t {
    CellChanged = 0,
    SelectionChanged = 1,
    ActiveCellChanged = 2,
    SheetStructureChanged = 3,
    ValidationFailed = 4,
    FormulaRecalculated = 5,
    ColumnTypeChanged = 6,
    ConditionalFormatChanged = 8,
    ZoomChanged = 13,
};

class ISpreadsheetEvent {
public:
    virtual ~ISpreadsheetEvent() = default;

    virtual EventType getType() const = 0;
    virtual std::string getDescription() const = 0;
    // Creation time in whole seconds since 1970-01-01 UTC.
    virtual int64_t getTimestamp() const = 0;
    virtual bool isCancelable() const = 0;
    // Marks the event cancelled; does nothing on an event that cannot be cancelled.
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

class BaseSpreadsheetEvent : public ISpreadsheetEvent {
public:
    explicit BaseSpreadsheetEvent(bool cancelable);

    int64_t getTimestamp() const override { return timestamp; }
    bool isCancelable() const override { return cancelable; }
    void cancel() override;
    bool isCancelled() const override { return cancelled; }

protected:
    int64_t timestamp = 0;
    bool cancelled = false;
    bool cancelable = false;
};

// The current time as whole Unix seconds (64-bit).
int64_t currentEventTimestamp();

// ---- events ----

class CellChangedEvent : public BaseSpreadsheetEvent {
public:
    CellChangedEvent(bool cancelable, CellAddress address, CellValue oldValue, CellValue newValue,
                     std::string changeType);
    EventType getType() const override { return EventType::CellChanged; }
    std::string getDescription() const override;  // "Cell <A1> <changeType> changed"

    virtual CellAddress getAddress() const { return address; }
    virtual CellValue getOldValue() const { return oldValue; }
    virtual CellValue getNewValue() const { return newValue; }
    virtual std::string getChangeType() const { return changeType; }

private:
    CellAddress address;
    CellValue oldValue;
    CellValue newValue;
    std::string changeType;
};

class SelectionChangedEvent : public BaseSpreadsheetEvent {
public:
    SelectionChangedEvent(bool cancelable, std::vector<CellRange> oldRanges, std::vector<CellRange> newRanges);
    EventType getType() const override { return EventType::SelectionChanged; }
    std::string getDescription() const override;

    virtual const std::vector<CellRange>& getOldRanges() const { return oldRanges; }
    virtual const std::vector<CellRange>& getNewRanges() const { return newRanges; }

private:
    std::vector<CellRange> oldRanges;
    std::vector<CellRange> newRanges;
};

class ActiveCellChangedEvent : public BaseSpreadsheetEvent {
public:
    ActiveCellChangedEvent(bool cancelable, CellAddress oldCell, CellAddress newCell);
    EventType getType() const override { return EventType::ActiveCellChanged; }
    std::string getDescription() const override;

    virtual CellAddress getOldCell() const { return oldCell; }
    virtual CellAddress getNewCell() const { return newCell; }

private:
    CellAddress oldCell;
    CellAddress newCell;
};

class SheetStructureChangedEvent : public BaseSpreadsheetEvent {
public:
    SheetStructureChangedEvent(bool cancelable, std::string operation, CellRange affectedRange, int32_t count);
    EventType getType() const override { return EventType::SheetStructureChanged; }
    std::string getDescription() const override;  // "<operation> affecting <range>"

    virtual std::string getOperation() const { return operation; }
    virtual CellRange getAffectedRange() const { return affectedRange; }
    virtual int32_t getCount() const { return count; }

private:
    std::string operation;
    CellRange affectedRange;
    int32_t count = 0;
};

class ValidationFailedEvent : public BaseSpreadsheetEvent {
public:
    ValidationFailedEvent(bool cancelable, CellAddress address, CellValue attemptedValue, ValidationRule rule,
                          std::string message);
    EventType getType() const override { return EventType::ValidationFailed; }
    std::string getDescription() const override;

    virtual CellAddress getAddress() const { return address; }
    virtual CellValue getAttemptedValue() const { return attemptedValue; }
    virtual ValidationRule getRule() const { return rule; }
    virtual std::string getMessage() const { return message; }

private:
    CellAddress address;
    CellValue attemptedValue;
    ValidationRule rule;
    std::string message;
};

class FormulaRecalculatedEvent : public BaseSpreadsheetEvent {
public:
    FormulaRecalculatedEvent(bool cancelable, std::vector<CellAddress> recalculatedCells, double durationMs);
    EventType getType() const override { return EventType::FormulaRecalculated; }
    // "Recalculated <n> formulas in <duration, %g>ms"
    std::string getDescription() const override;

    virtual const std::vector<CellAddress>& getRecalculatedCells() const { return recalculatedCells; }
    virtual double getDurationMs() const { return durationMs; }

private:
    std::vector<CellAddress> recalculatedCells;
    double durationMs = 0.0;
};

class ColumnTypeChangedEvent : public BaseSpreadsheetEvent {
public:
    ColumnTypeChangedEvent(bool cancelable, uint64_t column, CellType oldType, CellType newType, int32_t auxValue);
    EventType getType() const override { return EventType::ColumnTypeChanged; }
    std::string getDescription() const override;

    virtual uint64_t getColumn() const { return column; }
    virtual CellType getOldType() const { return oldType; }
    virtual CellType getNewType() const { return newType; }
    virtual int32_t getAuxValue() const { return auxValue; }

private:
    uint64_t column = 0;
    CellType oldType = CellType::Empty;
    CellType newType = CellType::Empty;
    int32_t auxValue = 0;
};

class ZoomChangedEvent : public BaseSpreadsheetEvent {
public:
    ZoomChangedEvent(bool cancelable, float oldZoom, float newZoom);
    EventType getType() const override { return EventType::ZoomChanged; }
    // "Zoom changed from <old>% to <new>%", whole percents cut toward zero.
    std::string getDescription() const override;

    virtual float getOldZoom() const { return oldZoom; }
    virtual float getNewZoom() const { return newZoom; }

private:
    float oldZoom = 1.0f;
    float newZoom = 1.0f;
};

// ---- listeners ----

class IEventListener {
public:
    virtual ~IEventListener() = default;
    virtual void onEvent(ISpreadsheetEvent& event) = 0;
    virtual int32_t getPriority() const = 0;
    // Empty: every type.
    virtual std::vector<EventType> getEventTypes() const = 0;
};

class BaseEventListener : public IEventListener {
public:
    void onEvent(ISpreadsheetEvent& event) override = 0;
    int32_t getPriority() const override { return priority; }
    std::vector<EventType> getEventTypes() const override { return eventTypes; }

protected:
    int32_t priority = 0;
    std::vector<EventType> eventTypes;
};

// What the service keeps of a listener: its priority and event types as the
// listener gave them when it subscribed.
struct ListenerInfo {
    std::shared_ptr<IEventListener> listener;
    int32_t priority = 0;
    std::vector<EventType> eventTypes;
};

struct EventServiceStatistics {
    uint64_t totalPublished = 0;
    std::map<EventType, int32_t> eventCounts;  // a copy, taken by getStatistics
    int32_t mostFrequentType = 0;
    int32_t mostFrequentCount = 0;
};

// Listeners are called synchronously inside `publish`. A listener may
// subscribe or unsubscribe (itself or others) while it runs: such changes
// apply once the publish has finished.
class EventService {
public:
    virtual ~EventService() = default;

    virtual void subscribe(EventType type, std::shared_ptr<IEventListener> listener);
    virtual void subscribeGlobal(std::shared_ptr<IEventListener> listener);
    virtual void unsubscribe(EventType type, const IEventListener* listener);
    virtual void unsubscribeGlobal(const IEventListener* listener);
    virtual void publish(ISpreadsheetEvent& event);
    virtual void setEnabled(bool value) { enabled = value; }
    virtual void setOption(bool value) { option = value; }
    virtual void clearAll();
    virtual bool removeListeners(EventType type);
    virtual EventServiceStatistics getStatistics() const;
    virtual void resetStatistics();

private:
    using List = PriorityList<ListenerInfo>;

    static void add(List& list, std::shared_ptr<IEventListener> listener);
    // Delivers to one list; false once the event is cancelled.
    static bool deliver(List& list, ISpreadsheetEvent& event, EventType type);

    // Drops the per-type lists emptied while a publish ran.
    void dropEmptiedLists();

    std::map<EventType, List> listeners;
    List globalListeners;
    int publishing = 0;  // depth of running publishes
    std::vector<EventType> emptiedTypes;  // lists removed while a publish ran
    bool enabled = true;
    bool option = false;
    std::map<EventType, int32_t> eventCounts;
    uint64_t totalPublished = 0;
};

}  // namespace spreadsheet::core
