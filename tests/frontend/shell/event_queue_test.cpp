// The event queue between the engine's worker threads and the user-interface
// thread: capacity, order, batches, clearing and concurrent producers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <thread>
#include <vector>

#include "shell/event_queue.h"

namespace {

// An event whose every byte depends on its number, so a partial copy shows.
AsyncEvent MakeEvent(int number, int32_t type = EVENT_CSV_LOAD_PROGRESS) {
    AsyncEvent event;
    // Filling through a byte pointer reaches any padding too. Each byte is number * 31 + i cut to
    // eight bits, so event 1 starts 31, 32, 33 and event 2 starts 62, 63, 64.
    auto* bytes = reinterpret_cast<unsigned char*>(&event);
    for (size_t i = 0; i < sizeof event; ++i) bytes[i] = static_cast<unsigned char>(number * 31 + i);
    // These fields are set after the fill, which would otherwise overwrite them. tickCount holds
    // the whole number, so events 0 and 256, whose byte patterns are equal, still differ.
    event.type = type;
    event.tickCount = static_cast<DWORD>(number);
    return event;
}

// Compares padding as well as fields, so it suits events filled by MakeEvent, where every byte has
// a known value.
bool SameEvent(const AsyncEvent& a, const AsyncEvent& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Lets a unique_ptr own the queue, so it is destroyed even when a failed ASSERT returns from the
// test early.
struct QueueDeleter {
    void operator()(EventQueue* queue) const { EventQueue_Destroy(queue); }
};
using QueuePtr = std::unique_ptr<EventQueue, QueueDeleter>;

}  // namespace

TEST(EventQueue, CapacityOfZeroOrBelowIsRefusedWithItsLine) {
    for (int capacity : {0, -3}) {
        // Capturing anew for each capacity lets the exact comparison below see the output of one
        // call only.
        testing::internal::CaptureStderr();
        EXPECT_EQ(EventQueue_Create(capacity), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[EventQueue] Invalid capacity: " + std::to_string(capacity) + "\n");
    }
}

TEST(EventQueue, FullQueueDropsTheNewEventAndKeepsTheQueuedOnes) {
    QueuePtr queue(EventQueue_Create(200));
    ASSERT_TRUE(queue);
    // All 200 pushes must succeed: the full capacity is usable, with no slot held back to tell a
    // full queue from an empty one.
    for (int i = 0; i < 200; ++i) {
        AsyncEvent event = MakeEvent(i);
        ASSERT_TRUE(EventQueue_Push(queue.get(), &event)) << i;
    }
    AsyncEvent extra = MakeEvent(999, EVENT_INDEXING_PROGRESS);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(EventQueue_Push(queue.get(), &extra));
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("[EventQueue]"), std::string::npos) << line;
    EXPECT_NE(line.find(" 1"), std::string::npos) << "names the dropped type: " << line;

    // One pop makes room for exactly one more.
    std::vector<AsyncEvent> out(200);
    // Starting at -1 shows whether the pop wrote the count at all.
    int count = -1;
    ASSERT_TRUE(EventQueue_PopBatch(queue.get(), out.data(), 1, &count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(SameEvent(out[0], MakeEvent(0)));
    AsyncEvent late = MakeEvent(200);
    EXPECT_TRUE(EventQueue_Push(queue.get(), &late));
    // The second refusal is captured only to keep its output out of the test log; the text was
    // checked above.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(EventQueue_Push(queue.get(), &extra));
    testing::internal::GetCapturedStderr();

    // The 199 left and the late one come out whole and in order.
    ASSERT_TRUE(EventQueue_PopBatch(queue.get(), out.data(), 200, &count));
    ASSERT_EQ(count, 200);
    // Event 0 is already gone, so position i holds event i + 1: out[0] is event 1 and out[199] is
    // the late event 200.
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(SameEvent(out[i], MakeEvent(i + 1))) << i;
    EXPECT_TRUE(EventQueue_IsEmpty(queue.get()));
}

TEST(EventQueue, BatchTakesWhatIsThereInOrder) {
    QueuePtr queue(EventQueue_Create(200));
    for (int i = 0; i < 3; ++i) {
        AsyncEvent event = MakeEvent(i);
        ASSERT_TRUE(EventQueue_Push(queue.get(), &event));
    }
    AsyncEvent out[10];
    int count = -1;
    // Asking for 10 with 3 queued succeeds with a count of 3; a batch does not need to be full.
    ASSERT_TRUE(EventQueue_PopBatch(queue.get(), out, 10, &count));
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameEvent(out[i], MakeEvent(i)));
    // An empty queue gives false and also resets the count, here from 3 to 0.
    EXPECT_FALSE(EventQueue_PopBatch(queue.get(), out, 10, &count));
    EXPECT_EQ(count, 0);
}

TEST(EventQueue, IndexesWrapAroundWithoutLosingOrder) {
    QueuePtr queue(EventQueue_Create(200));
    int next = 0;
    int expected = 0;
    AsyncEvent out[10];
    // 130 in and 130 out three times: both indexes pass the end of the ring.
    for (int round = 0; round < 3; ++round) {
        // 130 events fit into 200 slots because each round is drained before the next one starts,
        // so no push here may fail.
        for (int i = 0; i < 130; ++i) {
            AsyncEvent event = MakeEvent(next++);
            ASSERT_TRUE(EventQueue_Push(queue.get(), &event));
        }
        int count = 0;
        // Each round takes 13 full batches of 10; the next call finds nothing, returns false and
        // ends the loop.
        while (EventQueue_PopBatch(queue.get(), out, 10, &count)) {
            for (int i = 0; i < count; ++i) ASSERT_TRUE(SameEvent(out[i], MakeEvent(expected++)));
        }
    }
    EXPECT_EQ(expected, 390);
    // The write index stands at 130 after the first round, at 260 - 200 = 60 after the second and
    // at 190 after the third. The read index catches up each time, so the two are equal when the
    // queue is empty.
    EXPECT_EQ(queue->writeIndex, 390 % 200);
    EXPECT_EQ(queue->readIndex, 390 % 200);
}

TEST(EventQueue, ClearEmptiesTheQueue) {
    QueuePtr queue(EventQueue_Create(200));
    for (int i = 0; i < 5; ++i) {
        AsyncEvent event = MakeEvent(i);
        ASSERT_TRUE(EventQueue_Push(queue.get(), &event));
    }
    EXPECT_FALSE(EventQueue_IsEmpty(queue.get()));
    EventQueue_Clear(queue.get());
    EXPECT_TRUE(EventQueue_IsEmpty(queue.get()));
    AsyncEvent out[10];
    int count = -1;
    EXPECT_FALSE(EventQueue_PopBatch(queue.get(), out, 10, &count));
    EXPECT_EQ(count, 0);
    // Usable again after clearing.
    AsyncEvent event = MakeEvent(7);
    ASSERT_TRUE(EventQueue_Push(queue.get(), &event));
    // Only the event pushed after the clear may come out; a count above 1 would mean that some of
    // the five old ones survived.
    ASSERT_TRUE(EventQueue_PopBatch(queue.get(), out, 10, &count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(SameEvent(out[0], event));
}

TEST(EventQueue, MissingArgumentsFailWithACountOfZero) {
    QueuePtr queue(EventQueue_Create(4));
    AsyncEvent event = MakeEvent(1);
    AsyncEvent out[4];
    int count = -1;

    // A null queue counts as empty, so a caller that tests for emptiness first will not go on to
    // pop from it.
    EXPECT_TRUE(EventQueue_IsEmpty(nullptr));
    EXPECT_FALSE(EventQueue_Push(nullptr, &event));
    EXPECT_FALSE(EventQueue_Push(queue.get(), nullptr));
    // The count becomes 0 even without a queue, so a caller that loops up to it reads nothing from
    // the output array.
    EXPECT_FALSE(EventQueue_PopBatch(nullptr, out, 4, &count));
    EXPECT_EQ(count, 0);

    // With one event waiting, the failures below can only come from the bad arguments, not from an
    // empty queue.
    ASSERT_TRUE(EventQueue_Push(queue.get(), &event));
    for (int maximum : {0, -1}) {
        // Set back to -1 each round, because the 0 left by the previous call would hide a count
        // that was not written.
        count = -1;
        EXPECT_FALSE(EventQueue_PopBatch(queue.get(), out, maximum, &count));
        EXPECT_EQ(count, 0);
    }
    count = -1;
    EXPECT_FALSE(EventQueue_PopBatch(queue.get(), nullptr, 4, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(EventQueue_PopBatch(queue.get(), out, 4, nullptr));
    // None of the failed pops took the event.
    EXPECT_FALSE(EventQueue_IsEmpty(queue.get()));
    // Clear and destroy return nothing to check; the test passes if both calls come back from a
    // null queue.
    EventQueue_Clear(nullptr);
    EventQueue_Destroy(nullptr);
}

namespace {

// Also the number of lists in the result: a producer's index goes into operationKind and selects
// its list.
constexpr int kProducers = 4;

// Four producers push numbered events while one consumer drains batches of
// 10; returns, per producer, the numbers the consumer saw in arrival order.
// With retry false a failed push fails the test; with retry true a producer
// waits for room.
std::vector<std::vector<int>> RunProducers(EventQueue* queue, int perProducer, bool retry) {
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // The queue pointer and settings are copied into each thread, but the counter is shared by
        // reference so that the consumer sees every increment.
        producers.emplace_back([=, &finished] {
            for (int i = 0; i < perProducer; ++i) {
                // operationKind names the producer and slot its running number, which is all the
                // consumer needs to sort the mixed stream back into one list per producer.
                AsyncEvent event{};
                event.type = EVENT_INDEXING_PROGRESS;
                event.operationKind = p;
                event.slot = i;
                while (!EventQueue_Push(queue, &event)) {
                    if (!retry) {
                        ADD_FAILURE() << "push failed below capacity";
                        // Leaves only the retry loop, so the thread goes on with its next event
                        // and still reaches the increment below. Without that increment the
                        // consumer would never stop.
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
            // Counted after the last push, so a total of kProducers means that no more events can
            // arrive.
            finished.fetch_add(1);
        });
    }
    std::vector<std::vector<int>> seen(kProducers);
    AsyncEvent batch[10];
    for (;;) {
        // Read before draining, not after. If it were read afterwards, a producer could push its
        // last event and finish between the drain and the read; this way a true value means the
        // drain saw everything.
        bool done = finished.load() == kProducers;
        int count = 0;
        while (EventQueue_PopBatch(queue, batch, 10, &count)) {
            // at() throws if a damaged event carries a producer number outside 0 to 3, where plain
            // indexing would write out of bounds.
            for (int i = 0; i < count; ++i) seen.at(batch[i].operationKind).push_back(batch[i].slot);
        }
        if (done && EventQueue_IsEmpty(queue)) break;
        std::this_thread::yield();
    }
    // The threads must be joined before the vector and the counter they refer to go out of scope;
    // destroying a joinable thread ends the program.
    for (auto& thread : producers) thread.join();
    return seen;
}

void ExpectEveryEventOnceInOrder(const std::vector<std::vector<int>>& seen, int perProducer) {
    for (int p = 0; p < kProducers; ++p) {
        // The size is checked first so that the indexing below stays in range. Value i at position
        // i then rules out lost, repeated and swapped events within a producer; order between
        // producers is left open.
        ASSERT_EQ(static_cast<int>(seen[p].size()), perProducer) << "producer " << p;
        for (int i = 0; i < perProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

}  // namespace

TEST(EventQueue, ConcurrentProducersBelowCapacityLoseNothingAndKeepTheirOrder) {
    QueuePtr queue(EventQueue_Create(200));
    // 4 producers times 50 events is exactly the capacity of 200, so no push may fail even if the
    // consumer takes nothing until the end.
    ExpectEveryEventOnceInOrder(RunProducers(queue.get(), 50, false), 50);
}

TEST(EventQueue, ConcurrentProducersWaitingForRoomKeepTheirOrder) {
    QueuePtr queue(EventQueue_Create(200));
    testing::internal::CaptureStderr();  // the drop lines of a full queue
    // 8000 events pass through 200 slots, so producers may find the queue full and must push the
    // same event again before moving on to the next.
    auto seen = RunProducers(queue.get(), 2000, true);
    testing::internal::GetCapturedStderr();
    ExpectEveryEventOnceInOrder(seen, 2000);
}
