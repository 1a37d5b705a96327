/*
 * Delivers spreadsheet events to subscribed handlers, either at once or gathered in a batch.
 * EventsAPI forwards to one EventManager and wraps typed callbacks in handlers that cast the event
 * to its class. While a batch is open, emitted events wait in a queue; the outermost endBatch
 * passes the queue through mergeBatch and dispatches what is left. mergeBatch joins range changes
 * that share cells, using one RangeIndex per event type name and scope to find the partner
 * quickly. A beginBatch needs a matching endBatch, or the events stay queued; batch pairs the two
 * even when its callback throws.
 */
#include "spreadsheet/api/events_api.h"

#include <algorithm>
#include <exception>
#include <map>
#include <unordered_map>
#include <utility>

#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::api {

using core::types::formatText;

// The names stand in the order of the enumerators, so a new one needs its name at the same place
// and a higher bound in the test. A code outside the table comes back as its number instead of
// reading past the array.
std::string operationTypeName(OperationType type) {
    static const char* const kNames[] = {"InsertRows",  "InsertColumns", "DeleteRows", "DeleteColumns",
                                         "MoveRows",    "MoveColumns",   "ResizeRow",  "ResizeColumn"};
    const auto i = static_cast<int32_t>(type);
    return i >= 0 && i < 8 ? kNames[i] : std::to_string(i);
}

// Follows the same order rule as operationTypeName. onFormatChanged hands these names to its
// callbacks, so changing one changes what subscribers receive.
std::string formatTypeName(FormatType type) {
    static const char* const kNames[] = {"Font", "Color", "Alignment", "Borders", "NumberFormat", "ConditionalFormat"};
    const auto i = static_cast<int32_t>(type);
    return i >= 0 && i < 6 ? kNames[i] : std::to_string(i);
}

// ---- descriptions ----

std::string CellChangedEvent::getDescription() const {
    return formatText("Cell %s changed from '%s' to '%s'", address.toString().c_str(), oldValue.toString().c_str(),
                      newValue.toString().c_str());
}

std::string RangeChangedEvent::getDescription() const {
    // The count is cast because %llu expects unsigned long long, which need not be the same type
    // as a 64-bit count on every platform.
    return formatText("Range %s changed (%llu cells, type: %s)", range.toString().c_str(),
                      static_cast<unsigned long long>(cellCount), changeType.c_str());
}

std::string SelectionChangedEvent::getDescription() const {
    return formatText("Selection changed to %zu range(s)", newRanges.size());
}

std::string StructureChangedEvent::getDescription() const {
    return formatText("%s at index %llu (count: %llu)", operationTypeName(operation).c_str(),
                      static_cast<unsigned long long>(index), static_cast<unsigned long long>(count));
}

std::string FormatChangedEvent::getDescription() const {
    return formatText("%s format changed for range %s", formatTypeName(formatType).c_str(), range.toString().c_str());
}

// ---- merging ----

namespace {

// Both ends are inclusive and both axes must overlap: rows 0 to 3 and 3 to 5 share row 3, whereas
// 0 to 2 and 3 to 5 merely touch and do not count.
bool rangesShareCell(const CellRange& a, const CellRange& b) {
    return a.end.row.value >= b.start.row.value && a.start.row.value <= b.end.row.value &&
           a.end.column.value >= b.start.column.value && a.start.column.value <= b.end.column.value;
}

// Finds, among the range events of one type name and scope, the earliest
// (lowest list position) whose range shares a cell with a given range. Ranges
// live in a hierarchy of square grids: a range of extent up to 2^L sits in at
// most 2 x 2 cells of level L, and a query visits at each level only the grid
// cells it covers (or the level's members, when they are fewer).
class RangeIndex {
public:
    void reserve(size_t count) {
        buckets.reserve(count);
        placements.reserve(count);
    }

    // The position must not be in the index already, or the old grid entries would stay behind
    // when its placement is overwritten. The member slot is taken before the push, so it is the
    // index the position is about to get.
    void add(uint32_t position, const CellRange& range) {
        const int level = levelOf(range);
        Placement& placed = placements[position];
        placed.range = range;
        placed.level = level;
        placed.memberSlot = members[level].size();
        members[level].push_back(position);
        forEachCell(level, range, [&](const CellKey& key) { buckets[key].push_back(position); });
    }

    void remove(uint32_t position) {
        auto it = placements.find(position);
        if (it == placements.end()) return;
        // A copy, since the map entry is erased on the next line while its range and level are
        // still needed.
        const Placement placed = it->second;
        placements.erase(it);
        forEachCell(placed.level, placed.range, [&](const CellKey& key) {
            // The bucket is sure to exist: add entered the position in the same grid cells, worked
            // out from the same range and level.
            auto bucket = buckets.find(key);
            auto& list = bucket->second;
            list.erase(std::find(list.begin(), list.end(), position));
            if (list.empty()) buckets.erase(bucket);
        });
        auto& level = members[placed.level];
        // The last member fills the hole and has its slot updated, which avoids shifting the list.
        // With members 4, 7, 9, removing 4 puts 9 into slot 0. If the removed member is itself the
        // last, the pop alone is enough.
        if (placed.memberSlot + 1 < level.size()) {
            level[placed.memberSlot] = level.back();
            placements.at(level[placed.memberSlot]).memberSlot = placed.memberSlot;
        }
        level.pop_back();
    }

    // The lowest position whose range shares a cell with the range, or -1.
    int64_t firstOverlapping(const CellRange& range) const {
        int64_t best = -1;
        auto consider = [&](uint32_t position) {
            // Skips positions that cannot improve the result, including one met again in a second
            // grid cell.
            if (best >= 0 && position >= best) return;
            // Sharing a grid cell merely makes a range a candidate, as two ranges can lie in one
            // grid cell without a common sheet cell; the exact test decides.
            if (rangesShareCell(placements.at(position).range, range)) best = position;
        };
        for (int level = 0; level < kLevels; ++level) {
            const auto& levelMembers = members[level];
            if (levelMembers.empty()) continue;
            const uint64_t rows = cellSpan(range.start.row.value, range.end.row.value, level);
            const uint64_t cols = cellSpan(range.start.column.value, range.end.column.value, level);
            // Picks the cheaper way through a level. A query of 1000 by 10 cells covers 10000 grid
            // cells at level 0; with 50 members there, testing the 50 directly is less work.
            if (rows * cols > levelMembers.size()) {
                for (uint32_t position : levelMembers) consider(position);
                continue;
            }
            forEachCell(level, range, [&](const CellKey& key) {
                auto bucket = buckets.find(key);
                if (bucket == buckets.end()) return;
                for (uint32_t position : bucket->second) consider(position);
            });
        }
        return best;
    }

private:
    // The widest extent of 32-bit coordinates is 2^32, which levelOf puts at level 32, so a level
    // stays inside the members array.
    static constexpr int kLevels = 34;

    // The level is part of the key because the grids of the different levels share one map.
    struct CellKey {
        int level;
        int64_t row;
        int64_t col;
        bool operator==(const CellKey&) const = default;
    };
    struct CellKeyHash {
        // Neighbouring grid cells differ by one in a coordinate; the multiplications and shifts
        // spread them over the buckets. A collision costs time but not correctness, since equality
        // compares the three fields.
        size_t operator()(const CellKey& k) const noexcept {
            uint64_t h = static_cast<uint64_t>(k.row) * 0x9E3779B97F4A7C15ULL;
            h ^= static_cast<uint64_t>(k.col) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
            h ^= static_cast<uint64_t>(k.level) * 0xC2B2AE3D27D4EB4FULL;
            return static_cast<size_t>(h ^ (h >> 29));
        }
    };
    // Keeps what remove needs to find the same grid cells that add filled, and the place in the
    // member list.
    struct Placement {
        CellRange range;
        int level = 0;
        size_t memberSlot = 0;
    };

    // Grid coordinates are taken from numbers shifted to be non-negative.
    static int64_t gridOf(int32_t value, int level) {
        // Widened to 64 bits before the subtraction, which would overflow in 32. At level 3, rows
        // 0 to 7 share grid row 268435456 and row 8 begins the next.
        return (static_cast<int64_t>(value) - INT32_MIN) >> level;
    }
    static uint64_t cellSpan(int32_t from, int32_t to, int level) {
        // Counts the grid rows or columns touched, both ends included: rows 6 to 9 at level 3
        // touch two.
        return static_cast<uint64_t>(gridOf(to, level) - gridOf(from, level) + 1);
    }
    static int levelOf(const CellRange& range) {
        // The longer side decides, and the level is the smallest whose grid side is not shorter.
        // Rows 2 to 6 with columns 0 to 1 have extent 5, which gives level 3 with side 8. The
        // range can therefore cross at most one grid line per axis.
        const int64_t extent = std::max<int64_t>(int64_t{range.end.row.value} - range.start.row.value,
                                                 int64_t{range.end.column.value} - range.start.column.value) + 1;
        int level = 0;
        while ((int64_t{1} << level) < extent) ++level;
        return level;
    }
    // Visits the same inclusive bounds that cellSpan counts, so the product in firstOverlapping is
    // the true number of visits.
    template <class Visit>
    static void forEachCell(int level, const CellRange& range, Visit&& visit) {
        for (int64_t r = gridOf(range.start.row.value, level); r <= gridOf(range.end.row.value, level); ++r)
            for (int64_t c = gridOf(range.start.column.value, level); c <= gridOf(range.end.column.value, level); ++c)
                visit(CellKey{level, r, c});
    }

    // The three containers are kept in step: a position in the index has one placement, one slot
    // in the member list of its level, and an entry in each grid cell its range touches.
    std::unordered_map<CellKey, std::vector<uint32_t>, CellKeyHash> buckets;
    std::unordered_map<uint32_t, Placement> placements;
    std::vector<uint32_t> members[kLevels];
};

}  // namespace

bool canMerge(const SpreadsheetEvent& existing, const SpreadsheetEvent& incoming) {
    if (existing.getEventType() != incoming.getEventType()) return false;
    if (existing.getScope() != incoming.getScope()) return false;
    // The type name alone does not prove the class, so both events must also be range events for
    // their ranges to be compared.
    const auto* a = dynamic_cast<const RangeChangedEvent*>(&existing);
    const auto* b = dynamic_cast<const RangeChangedEvent*>(&incoming);
    if (!a || !b) return false;
    return rangesShareCell(a->getRange(), b->getRange());
}

std::shared_ptr<RangeChangedEvent> merge(const RangeChangedEvent& existing, const RangeChangedEvent& incoming) {
    const CellRange a = existing.getRange();
    const CellRange b = incoming.getRange();
    auto merged = std::make_shared<RangeChangedEvent>();
    // The result is the bounding box, which can include cells that neither event touched:
    // (0,0)-(1,1) with (1,1)-(2,2) gives (0,0)-(2,2), including (0,2).
    merged->range = CellRange(CellAddress(std::min(a.start.row.value, b.start.row.value),
                                          std::min(a.start.column.value, b.start.column.value)),
                              CellAddress(std::max(a.end.row.value, b.end.row.value),
                                          std::max(a.end.column.value, b.end.column.value)));
    // A plain sum, so shared cells count twice: two events of 4 cells sharing one give 8.
    merged->cellCount = existing.getCellCount() + incoming.getCellCount();
    merged->changeType = existing.getChangeType();
    // The scope is 0 whatever the inputs had, so the merged event can belong to another index than
    // its sources; mergeBatch allows for that.
    merged->scope = 0;
    merged->source = "range";
    merged->timestamp = core::currentTime();
    return merged;
}

std::vector<std::shared_ptr<SpreadsheetEvent>> mergeBatch(std::vector<std::shared_ptr<SpreadsheetEvent>> events) {
    std::vector<std::shared_ptr<SpreadsheetEvent>> merged;
    merged.reserve(events.size());
    // Only range events merge, and only with entries of their own type name
    // and scope: one index per such pair.
    std::map<std::pair<std::string, int32_t>, RangeIndex> indexes;
    // The reference remains valid when later calls add indexes, because std::map does not move its
    // elements. The loop below relies on this when it holds two of them at once.
    auto indexOf = [&](const SpreadsheetEvent& e) -> RangeIndex& {
        auto [it, added] = indexes.try_emplace({e.getEventType(), e.getScope()});
        // Batches are mostly of one scope: size the first index for the batch.
        if (added && indexes.size() == 1) it->second.reserve(events.size());
        return it->second;
    };
    for (auto& event : events) {
        const auto* incoming = dynamic_cast<const RangeChangedEvent*>(event.get());
        if (!incoming) {
            // Other events keep their place in the order and take up a list position, but do not
            // enter an index.
            merged.push_back(std::move(event));
            continue;
        }
        RangeIndex& index = indexOf(*incoming);
        const CellRange range = incoming->getRange();
        // Just the earliest overlapping entry absorbs the event, and the grown range is not
        // compared with later entries. With equal columns, rows 0-1, 4-5 and then 1-4 give 0-4 and
        // 4-5, which still overlap.
        const int64_t at = index.firstOverlapping(range);
        if (at < 0) {
            // The size before the push is the position the event is about to take.
            index.add(static_cast<uint32_t>(merged.size()), range);
            merged.push_back(std::move(event));
            continue;
        }
        const auto position = static_cast<uint32_t>(at);
        // The cast holds because only range events are added to an index.
        const auto& existing = static_cast<const RangeChangedEvent&>(*merged[position]);
        auto replacement = merge(existing, *incoming);
        RangeIndex& target = indexOf(*replacement);
        // The entry is indexed anew when its range grew or when the merged scope of 0 belongs to
        // another index. Two events of scope 5, for example, leave an entry in the index for scope
        // 0, where later events of scope 5 no longer find it.
        if (&target != &index || !(replacement->getRange() == existing.getRange())) {
            index.remove(position);
            target.add(position, replacement->getRange());
        }
        // Done last, because existing refers to the event that this assignment may destroy. The
        // merged event takes the place of the earlier of the two.
        merged[position] = std::move(replacement);
    }
    return merged;
}

// ---- manager ----

uint64_t EventManager::subscribe(const std::string& eventType, EventHandler handler, int32_t priority,
                                 EventFilter filter) {
    const uint64_t id = nextId++;
    subscriptions.insert(EventSubscription{id, eventType, std::move(handler), priority, true, std::move(filter)},
                         priority);
    return id;
}

void EventManager::unsubscribe(uint64_t id) {
    subscriptions.removeIf([id](const EventSubscription& s) { return s.id == id; });
}

bool EventManager::setActive(uint64_t id, bool active) {
    // A paused subscription stays in the list and keeps its id; dispatch passes over it until it
    // is resumed. An unknown id gives false.
    EventSubscription* found = subscriptions.findFirst([id](const EventSubscription& s) { return s.id == id; });
    if (!found) return false;
    found->active = active;
    return true;
}

bool EventManager::pauseSubscription(uint64_t id) { return setActive(id, false); }
bool EventManager::resumeSubscription(uint64_t id) { return setActive(id, true); }

void EventManager::emit(std::shared_ptr<SpreadsheetEvent> event) {
    if (!event) return;
    if (batching) {
        pendingEvents.push_back(std::move(event));
        // Counts events as they are queued, before merging, so it can exceed the number later
        // dispatched from the batch.
        ++batchedCount;
        return;
    }
    // Handlers run inside this call and have finished when emit returns.
    dispatch(*event);
}

void EventManager::beginBatch() {
    // Batches nest: the depth counts the open ones, and the queue is held until the outermost
    // closes.
    ++batchDepth;
    batching = true;
}

void EventManager::endBatch() {
    // Going from depth 2 to 1 returns here; from 1 to 0 goes on to the flush. A call with no open
    // batch leaves the depth at 0 and flushes whatever is queued.
    if (batchDepth > 0 && --batchDepth > 0) return;
    // Switched off before the flush, so events emitted by the handlers go straight out instead of
    // joining a queue that nobody is about to flush.
    batching = false;
    flushBatch();
}

void EventManager::flushBatch() {
    // The queue is emptied before the first handler runs, so a handler that opens a batch of its
    // own fills a fresh queue and does not disturb this loop.
    for (auto& event : mergeBatch(std::exchange(pendingEvents, {}))) dispatch(*event);
}

void EventManager::dispatch(SpreadsheetEvent& event) {
    // Counts events, not handler calls, and counts an event that nobody subscribed to as well.
    ++dispatchedCount;
    lastEventTime = core::currentTime();
    const std::string type = event.getEventType();
    subscriptions.walk([&](EventSubscription& s) {
        // Checked before each subscription, so a handler that cancels the event keeps it from the
        // ones after it. Returning false ends the walk, true moves on.
        if (event.isCancelled()) return false;
        if (!s.active) return true;
        if (s.eventType != "*" && s.eventType != type) return true;
        // An exception from a filter or handler is printed and the walk goes on, so one failing
        // subscriber does not cut off the others. Exceptions not derived from std::exception pass
        // through to the caller.
        try {
            if (s.filter && !s.filter(event)) return true;
            if (s.handler) s.handler(event);
        } catch (const std::exception& e) {
            core::types::printLine("%s%s", "Error in event handler: ", e.what());
        }
        return true;
    });
}

EventStatistics EventManager::getStatistics() const {
    EventStatistics stats;
    stats.dispatchedCount = dispatchedCount;
    stats.batchedCount = batchedCount;
    stats.pendingCount = pendingEvents.size();
    // Paused subscriptions are left out of the count.
    for (const auto& entry : subscriptions.entries())
        if (entry.item.active) ++stats.activeSubscriptions;
    stats.lastEventTime = lastEventTime;
    return stats;
}

void EventManager::clear() {
    subscriptions.clear();
    pendingEvents.clear();
    // Numbering starts again, so an id kept from before the clear can come to name a new
    // subscription. An open batch stays open and the counters keep their values.
    nextId = 1;
}

// ---- facade ----

EventsAPI::EventsAPI() : manager(std::make_unique<EventManager>()) {}

uint64_t EventsAPI::subscribeAll(EventHandler handler, int32_t priority) {
    return manager->subscribe("*", std::move(handler), priority);
}

uint64_t EventsAPI::onCellChanged(std::function<void(const CellAddress&, const CellValue&, const CellValue&)> fn) {
    // Subscriptions match by name, so the cast makes sure of the class before its members are
    // read; an event of another class under this name is ignored.
    return manager->subscribe("CellChanged", [fn = std::move(fn)](SpreadsheetEvent& event) {
        if (const auto* e = dynamic_cast<const CellChangedEvent*>(&event))
            fn(e->getAddress(), e->getOldValue(), e->getNewValue());
    }, 0);
}

uint64_t EventsAPI::onRangeChanged(std::function<void(const CellRange&, const std::string&)> fn) {
    return manager->subscribe("RangeChanged", [fn = std::move(fn)](SpreadsheetEvent& event) {
        if (const auto* e = dynamic_cast<const RangeChangedEvent*>(&event)) fn(e->getRange(), e->getChangeType());
    }, 0);
}

uint64_t EventsAPI::onSelectionChanged(std::function<void(const std::vector<CellRange>&, const CellAddress&)> fn) {
    return manager->subscribe("SelectionChanged", [fn = std::move(fn)](SpreadsheetEvent& event) {
        if (const auto* e = dynamic_cast<const SelectionChangedEvent*>(&event))
            fn(e->getNewRanges(), e->getActiveCell());
    }, 0);
}

uint64_t EventsAPI::onStructure(OperationType operation, std::function<void(uint64_t, uint64_t)> fn) {
    // Structure changes share one event name, so the operation is compared in the handler.
    // Subscribers to row inserts are thus also called for deletes and moves, but do not pass them
    // on.
    return manager->subscribe("StructureChanged", [operation, fn = std::move(fn)](SpreadsheetEvent& event) {
        const auto* e = dynamic_cast<const StructureChangedEvent*>(&event);
        if (e && e->getOperation() == operation) fn(e->getIndex(), e->getCount());
    }, 0);
}

uint64_t EventsAPI::onRowsInserted(std::function<void(uint64_t, uint64_t)> fn) {
    return onStructure(OperationType::InsertRows, std::move(fn));
}
uint64_t EventsAPI::onColumnsInserted(std::function<void(uint64_t, uint64_t)> fn) {
    return onStructure(OperationType::InsertColumns, std::move(fn));
}
uint64_t EventsAPI::onRowsDeleted(std::function<void(uint64_t, uint64_t)> fn) {
    return onStructure(OperationType::DeleteRows, std::move(fn));
}
uint64_t EventsAPI::onColumnsDeleted(std::function<void(uint64_t, uint64_t)> fn) {
    return onStructure(OperationType::DeleteColumns, std::move(fn));
}

uint64_t EventsAPI::onFormatChanged(std::function<void(const CellRange&, const std::string&)> fn) {
    return manager->subscribe("FormatChanged", [fn = std::move(fn)](SpreadsheetEvent& event) {
        // The callback receives the name of the format type, or its number as text if the table
        // has no name for it.
        if (const auto* e = dynamic_cast<const FormatChangedEvent*>(&event))
            fn(e->getRange(), formatTypeName(e->getFormatType()));
    }, 0);
}

void EventsAPI::unsubscribe(uint64_t id) { manager->unsubscribe(id); }
// Also drops events still queued in an open batch.
void EventsAPI::unsubscribeAll() { manager->clear(); }
void EventsAPI::beginBatch() { manager->beginBatch(); }
void EventsAPI::endBatch() { manager->endBatch(); }

void EventsAPI::batch(const std::function<void()>& fn) {
    manager->beginBatch();
    try {
        if (fn) fn();
    } catch (...) {
        // Events queued before the exception are still delivered, then the same exception is
        // passed on. Without this the depth would stay raised and later events would wait in the
        // queue.
        manager->endBatch();
        throw;
    }
    manager->endBatch();
}

uint64_t EventsAPI::subscribe(const std::string& eventType, EventHandler handler, EventFilter filter) {
    return manager->subscribe(eventType, std::move(handler), 0, std::move(filter));
}

EventStatistics EventsAPI::getStatistics() const { return manager->getStatistics(); }

void EventsAPI::emit(std::shared_ptr<SpreadsheetEvent> event) {
    // While disabled, events are dropped: neither queued nor counted. Events queued earlier are
    // still delivered when their batch ends.
    if (enabled) manager->emit(std::move(event));
}

}  // namespace spreadsheet::api
