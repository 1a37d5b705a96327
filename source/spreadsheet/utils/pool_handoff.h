#pragma once
// Hand-offs to the task pool, marked for the thread checker.
//
// The task pool's library is built without the thread checker, so the checker
// cannot see that handing work to a worker, and waiting for it, orders memory:
// it would report everything the giving thread wrote before queuing the work
// (the work's own data, the pool's copy of it) against the worker that reads
// it, and what a worker wrote against the thread that waited for it. These
// marks state that ordering at our own hand-offs; they compile to nothing in
// other builds. The giver marks before the work can start and the worker
// takes over at its start; a worker marks at its end and the waiter takes
// over once the wait returns.

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <functional>

#include <type_traits>
#include <utility>
#include <vector>

#include "spreadsheet/utils/foreground_pool.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace spreadsheet::utils {

inline void handOver([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void takeOver([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(token));
#endif
}

// Work for the pool (tbb::task_group::run, a tbb::parallel_for body). Every
// copy the pool makes of it is made before the copy can run, and marks the
// hand-over at its own address; a run takes over at that address before it
// reads any of the work. A copy takes over at its source first: the pool
// makes copies on whichever worker splits a loop's range, often one that
// stole its piece and has run nothing of it yet, and the chain from the
// thread that started the loop must pass through it. So what the thread
// that made the first copy had done is ordered before every run, and only
// that: two runs, or a run and what the giving thread does after queuing,
// are still checked. When `finished` is given, every run marks it at its
// end, for the thread that waits for the runs to take over there once its
// wait returns.
template <class Work>
class HandedOver {
public:
    explicit HandedOver(Work work, const void* finished = nullptr) : work_(std::move(work)), finished_(finished) {
        handOver(this);
    }
    HandedOver(const HandedOver& other) : work_((takeOver(&other), other.work_)), finished_(other.finished_) {
        handOver(this);
    }
    HandedOver(HandedOver&& other) noexcept(std::is_nothrow_move_constructible_v<Work>)
        : work_((takeOver(&other), std::move(other.work_))), finished_(other.finished_) {
        handOver(this);
    }
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;

    template <class... Args>
    decltype(auto) operator()(Args&&... args) const {
        takeOver(this);
        struct Finish {
            const void* token;
            ~Finish() {
                if (token) handOver(token);
            }
        } finish{finished_};
        return work_(std::forward<Args>(args)...);
    }

private:
    Work work_;
    const void* finished_;
};

// A step the pool runs in turn on whichever worker comes (a serial filter of
// a pipeline), or data passed on from step to step: while one lives, what
// earlier holders of the same token did is ordered before, and what it does
// is ordered before later holders.
class InTurn {
public:
    explicit InTurn(const void* token) : token_(token) { takeOver(token_); }
    ~InTurn() { handOver(token_); }
    InTurn(const InTurn&) = delete;
    InTurn& operator=(const InTurn&) = delete;

private:
    const void* token_;
};

// Pieces a loop of work others wait for is cut into: a few per thread, so
// that a thread held up elsewhere leaves little for the others to wait on.
inline constexpr size_t kForegroundPiecesPerThread = 4;
size_t foregroundPieces(size_t count);

// tbb::parallel_for over the numbers [begin, end), the hand-offs to the
// workers and back marked: on return, what every `body(i)` did is ordered
// before what the caller does next. Work others wait for (ForegroundWork)
// runs on the foreground pool instead, in runs of adjacent numbers.
template <class Index, class Body>
void parallelFor(Index begin, Index end, const Body& body) {
    if (inForegroundWork()) {
        if (!(begin < end)) return;
        const size_t count = static_cast<size_t>(end - begin);
        const size_t pieces = foregroundPieces(count);
        foregroundParallelFor(pieces, [&](size_t piece) {
            const Index first = begin + static_cast<Index>(count * piece / pieces);
            const Index last = begin + static_cast<Index>(count * (piece + 1) / pieces);
            for (Index i = first; i < last; ++i) body(i);
        });
        return;
    }
    const char finished = 0;
    tbb::parallel_for(begin, end, HandedOver([&body](Index i) { body(i); }, &finished));
    takeOver(&finished);
}

// The same over a tbb::blocked_range, split as the range says (its grain
// size kept): `body` gets each piece.
template <class Range, class Body>
void parallelFor(const Range& range, const Body& body) {
    if (inForegroundWork()) {
        // Split as the range allows, into about as many pieces as an index loop.
        std::vector<Range> pieces{range};
        const size_t wanted = foregroundPieces(static_cast<size_t>(-1));
        for (bool split = true; split && pieces.size() < wanted;) {
            split = false;
            for (size_t at = 0, had = pieces.size(); at < had && pieces.size() < wanted; ++at)
                if (pieces[at].is_divisible()) {
                    pieces.push_back(Range(pieces[at], tbb::split()));
                    split = true;
                }
        }
        foregroundParallelFor(pieces.size(), [&](size_t piece) { body(pieces[piece]); });
        return;
    }
    const char finished = 0;
    tbb::parallel_for(range, HandedOver([&body](const Range& piece) { body(piece); }, &finished));
    takeOver(&finished);
}

// tbb::parallel_invoke of two functions, the hand-offs marked: on return,
// what both did is ordered before what the caller does next.
template <class First, class Second>
void parallelInvoke(const First& first, const Second& second) {
    if (inForegroundWork()) {
        foregroundParallelFor(2, [&](size_t which) { which == 0 ? first() : second(); });
        return;
    }
    const char finished = 0;
    tbb::parallel_invoke(HandedOver([&first] { first(); }, &finished), HandedOver([&second] { second(); }, &finished));
    takeOver(&finished);
}

// tbb::parallel_sort of [first, last). The sort's own moves of the elements
// between the workers cannot be marked from outside: under the thread
// checker the same order comes from a sort on the calling thread, which has
// nothing of ours to check that a pool could race on (the order is a pure
// function of the elements). Other builds sort on the pool.
template <class Iterator, class Less = std::less<>>
void parallelSort(Iterator first, Iterator last, const Less& less = Less()) {
#if defined(__SANITIZE_THREAD__)
    std::sort(first, last, less);
#else
    tbb::parallel_sort(first, last, less);
#endif
}

}  // namespace spreadsheet::utils
