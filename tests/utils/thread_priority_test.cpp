#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "spreadsheet/utils/thread_priority.h"

namespace {

using spreadsheet::utils::kBackgroundNiceness;

int ownNiceness() {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_FALSE(value == -1 && errno != 0);
    return value;
}

TEST(ThreadPriority, BackgroundThreadsRunLowerAndTheirStarterDoesNot) {
    const int starter = ownNiceness();
    int seen = -100;
    int passed = 0;
    std::thread worker = spreadsheet::utils::startBackgroundThread(
        [&seen, &passed](int value) {
            seen = ownNiceness();
            passed = value;
        },
        42);
    worker.join();
    EXPECT_EQ(seen, std::max(starter, kBackgroundNiceness));
    EXPECT_EQ(passed, 42);
    EXPECT_EQ(ownNiceness(), starter);
}

TEST(ThreadPriority, NeverRaisesAThreadThatAlreadyRunsLower) {
    int seen = -100;
    std::thread worker([&seen] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNiceness + 3), 0);
        spreadsheet::utils::runAsBackgroundThread();
        seen = ownNiceness();
    });
    worker.join();
    EXPECT_EQ(seen, kBackgroundNiceness + 3);
}

TEST(ThreadPriority, TaskPoolWorkersRunLowerWhileTheCallerKeepsItsPriority) {
    const int caller = ownNiceness();
    spreadsheet::utils::lowerTaskPoolPriority();
    spreadsheet::utils::lowerTaskPoolPriority();  // a second call changes nothing
    // An enqueued task runs on one of the pool's workers, never on the caller,
    // and the pool always has a worker for it.
    std::promise<int> workerValue;
    tbb::this_task_arena::enqueue([&workerValue] { workerValue.set_value(ownNiceness()); });
    EXPECT_EQ(workerValue.get_future().get(), std::max(caller, kBackgroundNiceness));
    // Parallel work the caller joins leaves the caller as it was.
    tbb::parallel_for(0, 64, [](int) {});
    EXPECT_EQ(ownNiceness(), caller);
}

}  // namespace
