#pragma once
// Named places on the roads that take a handle's data lock, where a test may
// hold the thread that reaches them (to run an interleaving of saves, edits
// and background changes exactly, without timing). Nothing happens there
// unless a hook is installed; the engine installs none.

#include <atomic>

namespace spreadsheet::c_api {

enum class LockStep {
    // A save is about to take the reader side between two writes.
    SaveStarting,
    // A save found edits queued during an earlier save, not made yet, and
    // waits until they are (it holds no part of the lock meanwhile).
    SaveWaitsForEdits,
    // A save holds the reader side and is about to read the table.
    SaveReading,
    // A save is done reading and is about to give the reader side back.
    SaveEnding,
    // A writer holds the writers' turn and is about to wait for the readers.
    WriterWaiting,
    // A reader other than the window's is about to wait for a writer that
    // holds the writers' turn.
    ReaderWaiting,
    // A change that may have to wait for the saves asks for its turn after
    // them (the caller may hold the reader side).
    TurnReserving,
    // A change that waited for the saves goes for the writer side.
    WriterAfterSaves,
};

using LockStepHook = void (*)(LockStep step);

namespace detail {
extern std::atomic<LockStepHook> lockStepHook;
}

// Installs the hook called at every step (nullptr removes it); for tests.
void setLockStepHook(LockStepHook hook);

// Tells the hook, when one is installed, that the calling thread reached `step`.
inline void atLockStep(LockStep step) {
    if (LockStepHook hook = detail::lockStepHook.load(std::memory_order_acquire)) hook(step);
}

}  // namespace spreadsheet::c_api
