/*
 * Events travel one path: a producer fills the public fields of a concrete event and passes it by
 * shared pointer to EventsAPI::emit, which drops it while disabled and otherwise hands it to its
 * EventManager. The manager either delivers it or, during a batch, keeps it in pendingEvents until
 * the batch ends. Handlers take the event by mutable reference, so they can cancel it or add
 * details to it. Subscriptions name an event type by the string that getEventType returns, and the
 * id from subscribing is the handle for ending them.
 */
#pragma once
// The object-style events interface: typed change events of cells, ranges,
// selections, sheet structure and formats; an EventManager that keeps
// subscriptions by priority, can hold events back in (nested) batches and
// merges overlapping range changes when a batch ends; and EventsAPI, the
// facade with typed subscription helpers. It shares nothing with the core
// event service.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/core/clock.h"
#include "spreadsheet/core/priority_list.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::api {

using core::WallClockTime;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;

// Row operations have even values and column operations the odd value after them. The fixed
// underlying type makes a cast from any int32_t well defined, so a value outside the list can
// reach operationTypeName, which has to cope with it.
enum class OperationType : int32_t {
    InsertRows = 0,
    InsertColumns = 1,
    DeleteRows = 2,
    DeleteColumns = 3,
    MoveRows = 4,
    MoveColumns = 5,
    ResizeRow = 6,
    ResizeColumn = 7,
};

enum class FormatType : int32_t {
    Font = 0,
    Color = 1,
    Alignment = 2,
    Borders = 3,
    NumberFormat = 4,
    ConditionalFormat = 5,
};

// Member names; a value outside the members reads as its number.
std::string operationTypeName(OperationType type);
std::string formatTypeName(FormatType type);

// Equality compares all four fields, timestamp included, so the same edit recorded at two
// different times gives two unequal details.
struct ChangeDetail {
    std::string property;
    std::string oldText;
    std::string newText;
    WallClockTime timestamp;
    bool operator==(const ChangeDetail&) const = default;
};

// Common base through which the manager holds and delivers all event kinds. The getters return the
// public fields below unless a subclass overrides them. A concrete kind must supply getEventType
// and getDescription, and its type string must match what subscribers pass as eventType.
class SpreadsheetEvent {
public:
    virtual ~SpreadsheetEvent() = default;

    virtual int32_t getScope() const { return scope; }
    virtual WallClockTime getTimestamp() const { return timestamp; }
    virtual std::string getSource() const { return source; }
    // Only raises the flag: it neither throws nor reverts the change that the event reports.
    virtual void cancel() { cancelled = true; }
    virtual bool isCancelled() const { return cancelled; }
    virtual void addDetail(const ChangeDetail& detail) { details.push_back(detail); }
    // Refers to the live list. A later addDetail may reallocate it, which invalidates references
    // and iterators a handler took earlier, so copy the list before adding to it in a loop.
    virtual const std::vector<ChangeDetail>& getDetails() const { return details; }
    virtual std::string getEventType() const = 0;
    virtual std::string getDescription() const = 0;

    // Filled by the producer.
    int32_t scope = 0;
    WallClockTime timestamp;
    std::string source;
    bool cancelled = false;
    std::vector<ChangeDetail> details;
};

class CellChangedEvent : public SpreadsheetEvent {
public:
    std::string getEventType() const override { return "CellChanged"; }
    std::string getDescription() const override;
    virtual CellAddress getAddress() const { return address; }
    virtual CellValue getOldValue() const { return oldValue; }
    virtual CellValue getNewValue() const { return newValue; }
    virtual bool getFlag() const { return flag; }

    CellAddress address;
    CellValue oldValue;
    CellValue newValue;
    bool flag = false;
};

// The one event kind that can merge when a batch ends; merge takes two of these and returns one.
class RangeChangedEvent : public SpreadsheetEvent {
public:
    std::string getEventType() const override { return "RangeChanged"; }
    std::string getDescription() const override;
    virtual CellRange getRange() const { return range; }
    virtual uint64_t getCellCount() const { return cellCount; }
    virtual std::string getChangeType() const { return changeType; }

    CellRange range;
    // Stored apart from range and not derived from it, so whoever sets or changes the range must
    // set this number too.
    uint64_t cellCount = 0;
    std::string changeType;
};

class SelectionChangedEvent : public SpreadsheetEvent {
public:
    std::string getEventType() const override { return "SelectionChanged"; }
    std::string getDescription() const override;
    // Returns a fresh copy on each call. Keep it in a local before iterating, because begin() and
    // end() taken from two calls belong to different vectors.
    virtual std::vector<CellRange> getOldRanges() const { return oldRanges; }
    virtual std::vector<CellRange> getNewRanges() const { return newRanges; }
    virtual CellAddress getActiveCell() const { return activeCell; }

    std::vector<CellRange> oldRanges;
    std::vector<CellRange> newRanges;
    CellAddress activeCell;
};

// One type name covers all the OperationType values, so a subscriber to "StructureChanged" has to
// look at getOperation to tell an insertion from a deletion or a resize.
class StructureChangedEvent : public SpreadsheetEvent {
public:
    std::string getEventType() const override { return "StructureChanged"; }
    std::string getDescription() const override;
    virtual OperationType getOperation() const { return operation; }
    virtual uint64_t getIndex() const { return index; }
    virtual uint64_t getCount() const { return count; }
    virtual float getNewSize() const { return newSize; }

    OperationType operation = OperationType::InsertRows;
    uint64_t index = 0;
    uint64_t count = 0;
    // NaN stands for no size given. It compares unequal even to itself, so test it with std::isnan
    // and not with ==.
    float newSize = std::numeric_limits<float>::quiet_NaN();
};

class FormatChangedEvent : public SpreadsheetEvent {
public:
    std::string getEventType() const override { return "FormatChanged"; }
    std::string getDescription() const override;
    virtual CellRange getRange() const { return range; }
    virtual FormatType getFormatType() const { return formatType; }
    virtual std::string getOldFormat() const { return oldFormat; }
    virtual std::string getNewFormat() const { return newFormat; }

    CellRange range;
    FormatType formatType = FormatType::Font;
    std::string oldFormat;
    std::string newFormat;
};

using EventHandler = std::function<void(SpreadsheetEvent&)>;
using EventFilter = std::function<bool(SpreadsheetEvent&)>;

// One registered handler with its matching rule. While active is false the entry can stay in the
// list, so a paused subscription keeps its id and its place.
struct EventSubscription {
    uint64_t id = 0;
    std::string eventType;  // a type name or "*"
    EventHandler handler;
    int32_t priority = 0;
    bool active = true;
    // Calling an empty std::function throws std::bad_function_call, so test it before the call.
    EventFilter filter;  // empty: no filter
};

// Returned by value from getStatistics: a snapshot that does not follow later events.
struct EventStatistics {
    uint64_t dispatchedCount = 0;
    uint64_t batchedCount = 0;
    uint64_t pendingCount = 0;
    uint64_t activeSubscriptions = 0;
    WallClockTime lastEventTime;
};

// Handlers run synchronously inside emit, endBatch and batch. A handler may
// subscribe, unsubscribe, clear or emit: list changes apply once the running
// dispatch is over. Equal priorities keep subscription order.
class EventManager {
public:
    virtual ~EventManager() = default;

    // The returned id is the only handle for unsubscribing, pausing and resuming, since
    // std::function objects cannot be compared with each other. The default filter is chosen by
    // the static type of the call, so an override should repeat the same default.
    virtual uint64_t subscribe(const std::string& eventType, EventHandler handler, int32_t priority,
                               EventFilter filter = {});
    virtual void unsubscribe(uint64_t id);
    virtual bool pauseSubscription(uint64_t id);
    virtual bool resumeSubscription(uint64_t id);
    // Takes shared ownership because an event held back by a batch must outlive this call. A
    // producer should not reuse the object while a batch is open, since later writes to it would
    // show in what the handlers get.
    virtual void emit(std::shared_ptr<SpreadsheetEvent> event);
    virtual void beginBatch();
    virtual void endBatch();
    virtual EventStatistics getStatistics() const;
    virtual void clear();

private:
    void dispatch(SpreadsheetEvent& event);
    void flushBatch();
    bool setActive(uint64_t id, bool active);

    core::PriorityList<EventSubscription> subscriptions;
    // Starts at 1, so the first number differs from the 0 that an EventSubscription holds by
    // default.
    uint64_t nextId = 1;
    // Kept in order of arrival, which matters when the batch ends: mergeBatch folds an event into
    // the first earlier entry that accepts it.
    std::vector<std::shared_ptr<SpreadsheetEvent>> pendingEvents;
    bool batching = false;
    // Nested batches need a count, as a flag cannot tell an inner end from the outer one: after
    // two begins and one end the depth is 1 and events are still held back.
    uint64_t batchDepth = 0;
    uint64_t dispatchedCount = 0;
    uint64_t batchedCount = 0;
    WallClockTime lastEventTime;
};

// Whether two held-back events merge, and the merged event (only range
// changes of one type name and scope whose ranges share a cell merge).
bool canMerge(const SpreadsheetEvent& existing, const SpreadsheetEvent& incoming);
// Call only for a pair that canMerge accepts. Range ends are inclusive and touching is not enough:
// in one column, rows 0 to 1 and rows 1 to 2 share row 1 and qualify, while rows 0 to 1 and rows 2
// to 3 do not.
std::shared_ptr<RangeChangedEvent> merge(const RangeChangedEvent& existing, const RangeChangedEvent& incoming);

// The batch's events after merging: each event is merged into the first
// earlier entry it can merge with, else appended.
std::vector<std::shared_ptr<SpreadsheetEvent>> mergeBatch(std::vector<std::shared_ptr<SpreadsheetEvent>> events);

// The subscriber's view of the events. It has no emit, which exists on EventsAPI alone, so code
// that holds just this interface can listen and batch but cannot raise events.
class IEventsAPI {
public:
    virtual ~IEventsAPI() = default;
    virtual uint64_t subscribeAll(EventHandler handler, int32_t priority) = 0;
    // The typed callbacks get the event's values and not the event itself, so they cannot cancel
    // it or add details. Use subscribe or subscribeAll where that is needed.
    virtual uint64_t onCellChanged(std::function<void(const CellAddress&, const CellValue&, const CellValue&)> fn) = 0;
    virtual uint64_t onRangeChanged(std::function<void(const CellRange&, const std::string&)> fn) = 0;
    virtual uint64_t onSelectionChanged(std::function<void(const std::vector<CellRange>&, const CellAddress&)> fn) = 0;
    virtual uint64_t onRowsInserted(std::function<void(uint64_t, uint64_t)> fn) = 0;
    virtual uint64_t onColumnsInserted(std::function<void(uint64_t, uint64_t)> fn) = 0;
    virtual uint64_t onRowsDeleted(std::function<void(uint64_t, uint64_t)> fn) = 0;
    virtual uint64_t onColumnsDeleted(std::function<void(uint64_t, uint64_t)> fn) = 0;
    virtual uint64_t onFormatChanged(std::function<void(const CellRange&, const std::string&)> fn) = 0;
    virtual void unsubscribe(uint64_t id) = 0;
    virtual void unsubscribeAll() = 0;
    virtual void disable() = 0;
    virtual void enable() = 0;
    virtual void beginBatch() = 0;
    virtual void endBatch() = 0;
    virtual void batch(const std::function<void()>& fn) = 0;
    // Takes no priority, unlike EventManager::subscribe; of the subscription calls here only
    // subscribeAll lets the caller choose one.
    virtual uint64_t subscribe(const std::string& eventType, EventHandler handler, EventFilter filter) = 0;
    virtual EventStatistics getStatistics() const = 0;
};

class EventsAPI : public IEventsAPI {
public:
    EventsAPI();

    uint64_t subscribeAll(EventHandler handler, int32_t priority) override;
    uint64_t onCellChanged(std::function<void(const CellAddress&, const CellValue&, const CellValue&)> fn) override;
    uint64_t onRangeChanged(std::function<void(const CellRange&, const std::string&)> fn) override;
    uint64_t onSelectionChanged(std::function<void(const std::vector<CellRange>&, const CellAddress&)> fn) override;
    uint64_t onRowsInserted(std::function<void(uint64_t, uint64_t)> fn) override;
    uint64_t onColumnsInserted(std::function<void(uint64_t, uint64_t)> fn) override;
    uint64_t onRowsDeleted(std::function<void(uint64_t, uint64_t)> fn) override;
    uint64_t onColumnsDeleted(std::function<void(uint64_t, uint64_t)> fn) override;
    uint64_t onFormatChanged(std::function<void(const CellRange&, const std::string&)> fn) override;
    void unsubscribe(uint64_t id) override;
    void unsubscribeAll() override;
    // Flips the flag and leaves the subscriptions in place, so enable resumes delivery without
    // subscribing again. Events emitted in between are lost, not queued.
    void disable() override { enabled = false; }
    void enable() override { enabled = true; }
    void beginBatch() override;
    void endBatch() override;
    void batch(const std::function<void()>& fn) override;
    uint64_t subscribe(const std::string& eventType, EventHandler handler, EventFilter filter) override;
    EventStatistics getStatistics() const override;

    // Hands the event to the manager; dropped while disabled.
    void emit(std::shared_ptr<SpreadsheetEvent> event);

private:
    // Takes the operation to listen for, because the event type alone does not separate inserted
    // rows from, say, deleted columns.
    uint64_t onStructure(OperationType operation, std::function<void(uint64_t, uint64_t)> fn);

    std::unique_ptr<EventManager> manager;
    bool enabled = true;
};

}  // namespace spreadsheet::api
