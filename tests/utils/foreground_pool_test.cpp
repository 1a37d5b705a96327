// Loops of work others wait for: run on the foreground pool at the asking
// thread's priority, every index once (nested loops, ranges and pairs of
// calls included), a failure raised once the bodies that started ended.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>

#include "spreadsheet/utils/foreground_pool.h"
#include "spreadsheet/utils/pool_handoff.h"
#include "spreadsheet/utils/thread_priority.h"

namespace {

using spreadsheet::utils::ForegroundWork;
using spreadsheet::utils::inForegroundWork;
using spreadsheet::utils::parallelFor;

int ownNiceness() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(ForegroundPool, EveryIndexRunsOnceInEveryFormOfLoop) {
    ForegroundWork marked;
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{33}, size_t{5000}}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> byIndex(count);
        parallelFor(size_t{0}, count, [&](size_t i) { ++byIndex[i]; });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(byIndex[i].load(), 1) << i;

        std::vector<std::atomic<int>> byRange(count);
        parallelFor(tbb::blocked_range<size_t>(0, count, 7), [&](const tbb::blocked_range<size_t>& piece) {
            for (size_t i = piece.begin(); i != piece.end(); ++i) ++byRange[i];
        });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(byRange[i].load(), 1) << i;
    }
    // A loop inside a body, run by whichever thread took the body.
    std::vector<std::atomic<int>> nested(40 * 40);
    parallelFor(0, 40, [&](int outer) { parallelFor(0, 40, [&](int inner) { ++nested[outer * 40 + inner]; }); });
    for (const auto& cell : nested) EXPECT_EQ(cell.load(), 1);
    int first = 0;
    int second = 0;
    spreadsheet::utils::parallelInvoke([&] { first = 1; }, [&] { second = 2; });
    EXPECT_EQ(first + second, 3);
}

TEST(ForegroundPool, AFailingBodyIsRaisedOnceEveryStartedBodyEnded) {
    ForegroundWork marked;
    std::atomic<int> running = 0;
    std::atomic<int> started = 0;
    EXPECT_THROW(parallelFor(0, 2000,
                             [&](int i) {
                                 ++started;
                                 ++running;
                                 const bool fails = i == 700;
                                 --running;
                                 if (fails) throw std::runtime_error("body failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
    EXPECT_GE(started.load(), 1);
    // The pool still serves the next loop whole.
    std::atomic<int> ran = 0;
    parallelFor(0, 100, [&](int) { ++ran; });
    EXPECT_EQ(ran.load(), 100);
}

TEST(ForegroundPool, WorkOthersWaitForRunsAtTheAskingThreadsPriorityNotThePoolsLoweredOne) {
    spreadsheet::utils::lowerTaskPoolPriority();
    // Told apart from the pool's workers when the test runs above their
    // priority (a run already lowered as far sees the same either way).
    const int asking = ownNiceness();
    EXPECT_FALSE(inForegroundWork());
    std::mutex mutex;
    std::set<int> seen;
    {
        ForegroundWork marked;
        EXPECT_TRUE(inForegroundWork());
        parallelFor(0, 4000, [&](int) {
            const int niceness = ownNiceness();
            std::lock_guard<std::mutex> guard(mutex);
            seen.insert(niceness);
        });
    }
    EXPECT_FALSE(inForegroundWork());
    EXPECT_EQ(seen, std::set<int>{asking});
}

}  // namespace
