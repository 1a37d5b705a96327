#pragma once
// Handing the memory of a closed table back to the system.
//
// The allocator keeps freed memory for reuse: small blocks wait unmerged in
// its fast lists, and the free end of a worker thread's heap is only given
// back when it has grown past a threshold that rises to tens of MiB on its
// own; returning free memory (malloc_trim) walks the lists but leaves those
// heap ends alone. A closed long table would so stay resident in the heaps
// of the threads that built it.

namespace spreadsheet::utils {

// While one of these lives, freed blocks merge at once and the free end of
// every heap they reach goes back to the system; when the last one ends,
// what is still free is returned as well (when any scope open meanwhile
// asked for it) and the allocator keeps its freed memory again. For the threads
// that release what a closed table held.
//
// Returning what is still free walks every heap holding its lock in turn,
// the window thread's own among them: with gigabytes freed over a session
// the walk takes hundreds of milliseconds, and the window waits for its next
// allocation. `returnTheRest` false leaves that walk out, for releases that
// come with edits (steps that can no longer be redone, a copy of indexes).
class MemoryReturnScope {
public:
    explicit MemoryReturnScope(bool returnTheRest = true);
    ~MemoryReturnScope();
    MemoryReturnScope(const MemoryReturnScope&) = delete;
    MemoryReturnScope& operator=(const MemoryReturnScope&) = delete;
};

}  // namespace spreadsheet::utils
