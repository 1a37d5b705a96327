#pragma once
// An ordered list of listeners (or subscriptions, hotkeys) that stays sound
// while it is being walked: entries are kept highest priority first, equal
// priorities in insertion order, and changes made by a callee during a walk
// (additions, removals, clearing) are held back and applied when the
// outermost walk ends. So a walk never skips or repeats an entry because of
// what a callee did, and nothing is copied per walk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace spreadsheet::core {

template <class T>
class PriorityList {
public:
    struct Entry {
        T item;
        int32_t priority = 0;
    };

    // Places the item after every entry of the same or a higher priority.
    void insert(T item, int32_t priority) {
        Entry entry{std::move(item), priority};
        if (walking_ > 0) {
            deferred_.push_back([entry = std::move(entry)](PriorityList& list) mutable { list.place(std::move(entry)); });
            return;
        }
        place(std::move(entry));
    }

    // Removes every entry the predicate holds for, keeping the order of the rest.
    void removeIf(std::function<bool(const T&)> matches) {
        if (walking_ > 0) {
            deferred_.push_back([matches = std::move(matches)](PriorityList& list) { list.erase(matches); });
            return;
        }
        erase(matches);
    }

    void clear() {
        if (walking_ > 0) {
            deferred_.push_back([](PriorityList& list) { list.entries_.clear(); });
            return;
        }
        entries_.clear();
    }

    // Holds changes back while the guard lives, as a walk does: for callers
    // whose one delivery walks the list more than once.
    class WalkGuard {
    public:
        explicit WalkGuard(PriorityList& list) : list_(list) { ++list_.walking_; }
        ~WalkGuard() {
            if (--list_.walking_ == 0) list_.applyDeferred();
        }
        WalkGuard(const WalkGuard&) = delete;
        WalkGuard& operator=(const WalkGuard&) = delete;

    private:
        PriorityList& list_;
    };

    // Calls visit(T&) for each entry in order; visit returns false to stop.
    template <class Visit>
    void walk(Visit&& visit) {
        WalkGuard guard(*this);
        const size_t count = entries_.size();
        for (size_t i = 0; i < count; ++i) {
            if (!visit(entries_[i].item)) break;
        }
    }

    // The first entry the predicate holds for (changes held back by a walk are
    // not seen until it ends).
    template <class Pred>
    T* findFirst(Pred&& matches) {
        for (Entry& e : entries_)
            if (matches(e.item)) return &e.item;
        return nullptr;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool isWalking() const { return walking_ > 0; }

private:
    void place(Entry entry) {
        auto at = entries_.begin();
        while (at != entries_.end() && at->priority >= entry.priority) ++at;
        entries_.insert(at, std::move(entry));
    }

    void erase(const std::function<bool(const T&)>& matches) {
        std::erase_if(entries_, [&](const Entry& e) { return matches(e.item); });
    }

    void applyDeferred() {
        // A held-back change may itself not walk, so this loop sees them all.
        auto pending = std::move(deferred_);
        deferred_.clear();
        for (auto& change : pending) change(*this);
    }

    std::vector<Entry> entries_;
    std::vector<std::function<void(PriorityList&)>> deferred_;
    int walking_ = 0;
};

}  // namespace spreadsheet::core
