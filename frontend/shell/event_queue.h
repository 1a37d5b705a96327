#pragma once
// The bounded queue through which the engine's callbacks, on its worker
// threads, hand progress to the user-interface thread of a table control.
// Producers copy whole events in; the one consumer copies batches out. A full
// queue drops the new event rather than block the engine's worker.

#include <cstddef>
#include <cstdint>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "platform/threads.h"

constexpr int32_t EVENT_INDEXING_PROGRESS = 1;
constexpr int32_t EVENT_CSV_LOAD_PROGRESS = 2;

// One event, a fixed 1136-byte record: copies of the engine's status records
// and the fields the table control adds. Fields a producer does not write
// stay zero.
struct AsyncEvent {
    int32_t type;                      // EVENT_INDEXING_PROGRESS or EVENT_CSV_LOAD_PROGRESS
    uint8_t reserved0[4];
    AsyncOperation* operation;         // null for handle-wide indexing progress
    int32_t operationKind;             // indexing events
    int32_t slot;                      // status slot of the operation, -1 when unknown
    int32_t oldPhase;                  // indexing events
    int32_t newPhase;                  // indexing events: 1 preparing, 2 running, 3 complete
    SS_IndexingStatus indexingStatus;  // indexing events
    SS_CSVLoadStatus csvStatus;        // CSV load events
    int32_t loaded;                    // CSV load events: 1 when the loading flag is clear
    uint8_t reserved1[4];
    uint8_t reserved2[256];
    DWORD tickCount;                   // GetTickCount when the event was made
    uint8_t reserved3[4];
};

static_assert(sizeof(AsyncEvent) == 1136, "AsyncEvent is 1136 bytes");
static_assert(offsetof(AsyncEvent, type) == 0);
static_assert(offsetof(AsyncEvent, reserved0) == 4);
static_assert(offsetof(AsyncEvent, operation) == 8);
static_assert(offsetof(AsyncEvent, operationKind) == 16);
static_assert(offsetof(AsyncEvent, slot) == 20);
static_assert(offsetof(AsyncEvent, oldPhase) == 24);
static_assert(offsetof(AsyncEvent, newPhase) == 28);
static_assert(offsetof(AsyncEvent, indexingStatus) == 32 && sizeof(SS_IndexingStatus) == 240);
static_assert(offsetof(AsyncEvent, csvStatus) == 272 && sizeof(SS_CSVLoadStatus) == 592);
static_assert(offsetof(AsyncEvent, loaded) == 864);
static_assert(offsetof(AsyncEvent, reserved1) == 868);
static_assert(offsetof(AsyncEvent, reserved2) == 872);
static_assert(offsetof(AsyncEvent, tickCount) == 1128);
static_assert(offsetof(AsyncEvent, reserved3) == 1132);

// A ring of capacity events. The count changes only with interlocked calls,
// so that EventQueue_IsEmpty can read it without the lock.
struct EventQueue {
    AsyncEvent* buffer;
    int32_t capacity;
    int32_t writeIndex;
    int32_t readIndex;
    volatile LONG count;
    CRITICAL_SECTION lock;
    int32_t initialized;
};

// A queue of capacity events, or null (capacity <= 0, no memory); failures
// write their line to standard error.
EventQueue* EventQueue_Create(int capacity);
// Only once no producer can reach the queue any more.
void EventQueue_Destroy(EventQueue* queue);
// Copies the event in; false when the queue is full (the event is dropped,
// the queued ones stay) or an argument is missing. Any thread.
bool EventQueue_Push(EventQueue* queue, const AsyncEvent* event);
// Copies up to maximum events out, oldest first; true when at least one came
// out. The count is written whenever given (0 on every failure).
bool EventQueue_PopBatch(EventQueue* queue, AsyncEvent* events, int maximum, int* count);
void EventQueue_Clear(EventQueue* queue);
// True when nothing is queued, and for a missing or uninitialised queue.
// Takes no lock.
bool EventQueue_IsEmpty(EventQueue* queue);
