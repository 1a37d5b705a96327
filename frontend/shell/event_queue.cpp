/*
 * Implements a ring buffer whose storage is allocated once at creation. A push copies an event in
 * at writeIndex and a batch pop copies events out from readIndex, both wrapping at the capacity.
 * The two indexes are equal both when the ring is empty and when it is full, so count alone tells
 * these states apart. One critical section guards the indexes and the slots, and logging happens
 * outside it.
 */
#include "shell/event_queue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/logger.h"

EventQueue* EventQueue_Create(int capacity) {
    if (capacity <= 0) {
        std::fprintf(stderr, "[EventQueue] Invalid capacity: %d\n", capacity);
        return nullptr;
    }
    auto* queue = static_cast<EventQueue*>(std::calloc(1, sizeof(EventQueue)));
    if (!queue) {
        std::fprintf(stderr, "[EventQueue] Failed to allocate queue\n");
        return nullptr;
    }
    queue->buffer = static_cast<AsyncEvent*>(std::calloc(static_cast<size_t>(capacity), sizeof(AsyncEvent)));
    if (!queue->buffer) {
        std::fprintf(stderr, "[EventQueue] Failed to allocate event buffer\n");
        std::free(queue);
        return nullptr;
    }
    // A thread that finds the lock taken spins briefly before it sleeps, which suits sections that
    // only copy a few records.
    if (!InitializeCriticalSectionAndSpinCount(&queue->lock, 1024)) {
        std::fprintf(stderr, "[EventQueue] Failed to initialize critical section\n");
        std::free(queue->buffer);
        std::free(queue);
        return nullptr;
    }
    queue->capacity = capacity;
    queue->initialized = 1;
    return queue;
}

void EventQueue_Destroy(EventQueue* queue) {
    if (!queue) return;
    Log_Write(LOG_LEVEL_DEBUG, "[EventQueue] Destroying queue with %d pending events\n",
              static_cast<int>(InterlockedCompareExchange(&queue->count, 0, 0)));
    // The lock goes before the memory that contains it.
    if (queue->initialized) DeleteCriticalSection(&queue->lock);
    std::free(queue->buffer);
    std::free(queue);
}

bool EventQueue_Push(EventQueue* queue, const AsyncEvent* event) {
    if (!queue || !queue->initialized || !event) return false;
    EnterCriticalSection(&queue->lock);
    // The count is also read without the lock (EventQueue_IsEmpty), so every
    // access to it is an interlocked one.
    if (InterlockedCompareExchange(&queue->count, 0, 0) >= queue->capacity) {
        // The lock is released before the message is written, so slow output does not hold up
        // other threads.
        LeaveCriticalSection(&queue->lock);
        std::fprintf(stderr, "[EventQueue] Queue full, dropping event of type %d\n", event->type);
        std::fflush(stderr);
        return false;
    }
    std::memcpy(&queue->buffer[queue->writeIndex], event, sizeof(AsyncEvent));
    // With capacity 4, index 3 is followed by 0.
    queue->writeIndex = (queue->writeIndex + 1) % queue->capacity;
    InterlockedIncrement(&queue->count);
    LeaveCriticalSection(&queue->lock);
    return true;
}

bool EventQueue_PopBatch(EventQueue* queue, AsyncEvent* events, int maximum, int* count) {
    // Zeroed before the checks, so the caller can rely on it after each failure.
    if (count) *count = 0;
    if (!queue || !queue->initialized || !events || !count || maximum <= 0) return false;
    int taken = 0;
    EnterCriticalSection(&queue->lock);
    // The lock is held for the whole batch. With 10 events queued and a maximum of 4, four are
    // taken and six stay for the next call.
    while (taken < maximum && InterlockedCompareExchange(&queue->count, 0, 0) >= 1) {
        std::memcpy(&events[taken], &queue->buffer[queue->readIndex], sizeof(AsyncEvent));
        queue->readIndex = (queue->readIndex + 1) % queue->capacity;
        InterlockedDecrement(&queue->count);
        ++taken;
    }
    LeaveCriticalSection(&queue->lock);
    *count = taken;
    return taken > 0;
}

void EventQueue_Clear(EventQueue* queue) {
    if (!queue || !queue->initialized) return;
    EnterCriticalSection(&queue->lock);
    // Old events stay in the buffer but cannot be reached, and later pushes overwrite them.
    queue->writeIndex = 0;
    queue->readIndex = 0;
    LONG pending = InterlockedExchange(&queue->count, 0);
    LeaveCriticalSection(&queue->lock);
    if (pending > 0) Log_Write(LOG_LEVEL_DEBUG, "[EventQueue] Cleared %d pending events\n", static_cast<int>(pending));
}

bool EventQueue_IsEmpty(EventQueue* queue) {
    if (!queue || !queue->initialized) return true;
    return InterlockedCompareExchange(&queue->count, 0, 0) == 0;
}
