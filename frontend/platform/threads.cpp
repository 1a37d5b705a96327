// Threads, events, waits and critical sections.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/platform_internal.h"
#include "platform/threads.h"

namespace {

// Something a wait can complete on: a finished thread or a set event.
struct Waitable : PlatformHandle {
    // Guards signalled and, in a thread's record, the exit code.
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    // When false, the wait that succeeds clears signalled again. Thread records keep true, so a
    // finished thread satisfies every later wait.
    bool manualReset = true;

    void signal() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
        }
        // Wakes all waiters even for an auto-reset event: the first to get the mutex clears
        // signalled, and the rest find it false and sleep on.
        cv.notify_all();
    }
};

struct ThreadHandle : Waitable {
    DWORD exitCode = STILL_ACTIVE;
};

// The thread keeps its record alive; the handle holds a reference too.
struct ThreadRef : PlatformHandle {
    std::shared_ptr<ThreadHandle> thread;
};

// Finds what a handle waits on, or null for a null handle or the one from GetCurrentThread. The
// pointer holds no reference, so the handle must stay open until the wait returns.
Waitable* waitable(HANDLE h) {
    if (auto* ref = dynamic_cast<ThreadRef*>(h)) return ref->thread.get();
    return dynamic_cast<Waitable*>(h);
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
    // Placement new, as the storage is raw bytes; no other call here may lock before this has run.
    new (cs->storage) std::recursive_mutex();
    cs->initialized = true;
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}

static std::recursive_mutex& csMutex(CRITICAL_SECTION* cs) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(cs->storage));
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    // Reads the flag, so the record must be zeroed or initialized beforehand. A second delete does
    // nothing.
    if (!cs->initialized) return;
    csMutex(cs).~recursive_mutex();
    cs->initialized = false;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) { csMutex(cs).lock(); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) { return csMutex(cs).try_lock() ? TRUE : FALSE; }
void LeaveCriticalSection(CRITICAL_SECTION* cs) { csMutex(cs).unlock(); }

HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD, DWORD* threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto record = std::make_shared<ThreadHandle>();
    auto* ref = new ThreadRef();
    ref->thread = record;
    try {
        std::thread t([record, start, param] {
            DWORD code = start(param);
            {
                std::lock_guard<std::mutex> lock(record->mutex);
                // Stored before the signal, so whoever has waited for the thread reads its final
                // code and not STILL_ACTIVE.
                record->exitCode = code;
            }
            record->signal();
        });
        // Must come before detach, which clears the id held by t. GetCurrentThreadId uses the same
        // hash, so the two values agree. The thread may already be running when the id is written.
        if (threadId) *threadId = static_cast<DWORD>(std::hash<std::thread::id>{}(t.get_id()));
        t.detach();
    } catch (const std::system_error&) {
        delete ref;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return ref;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    auto* ref = dynamic_cast<ThreadRef*>(thread);
    if (!ref || !exitCode) return FALSE;
    std::lock_guard<std::mutex> lock(ref->thread->mutex);
    *exitCode = ref->thread->exitCode;
    return TRUE;
}

HANDLE GetCurrentThread() {
    // The one handle of its kind; never closed, never waited on.
    static PlatformHandle current;
    return &current;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (thread != GetCurrentThread() || priority > THREAD_PRIORITY_NORMAL || priority < THREAD_PRIORITY_LOWEST) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Below normal is a nice value of 5, lowest 10: the window's thread keeps
    // the processors first when the machine is busy.
    const int niceness = -priority * 5;
    // Linux keeps a nice value per thread, so passing the thread's id leaves the other threads
    // alone.
    const id_t self = static_cast<id_t>(::gettid());
    // -1 is also a valid nice value, so only errno tells a failure from a result.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (current == -1 && errno != 0) return FALSE;
    // Already as low as asked or lower: at nice 10, a request for normal succeeds and changes
    // nothing.
    if (current >= niceness) return TRUE;
    return ::setpriority(PRIO_PROCESS, self, niceness) == 0 ? TRUE : FALSE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

// The name is ignored, so two calls with one name give two separate events.
HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, LPCWSTR) {
    auto* e = new Waitable();
    e->manualReset = manualReset != FALSE;
    e->signalled = initialState != FALSE;
    return e;
}

BOOL SetEvent(HANDLE event) {
    auto* e = dynamic_cast<Waitable*>(event);
    if (!e || dynamic_cast<ThreadHandle*>(e)) return FALSE;
    e->signal();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto* e = dynamic_cast<Waitable*>(event);
    if (!e || dynamic_cast<ThreadHandle*>(e)) return FALSE;
    std::lock_guard<std::mutex> lock(e->mutex);
    e->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
    Waitable* w = waitable(handle);
    if (!w) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(w->mutex);
    auto ready = [&] { return w->signalled; };
    // The predicate is checked before sleeping, so an event already set returns at once and a
    // timeout of 0 is a poll.
    if (timeoutMs == INFINITE) w->cv.wait(lock, ready);
    else if (!w->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) return WAIT_TIMEOUT;
    // Still under the lock, so one SetEvent releases a single waiter of an auto-reset event.
    if (!w->manualReset) w->signalled = false;
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
    if (!handle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // This handle is a static object and must not be deleted.
    if (handle == GetCurrentThread()) return TRUE;
    if (auto* ref = dynamic_cast<ThreadRef*>(handle)) {
        delete ref;  // a running thread keeps its own reference and goes on detached
        return TRUE;
    }
    if (auto* e = dynamic_cast<Waitable*>(handle)) {
        delete e;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
