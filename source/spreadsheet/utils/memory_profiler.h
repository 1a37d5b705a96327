#pragma once
// Diagnostic text about the engine's memory: a per-thread log of labelled
// snapshots and reclamation records, and a one-off memory report. Heap figures
// are the allocator's own (bytes in use and free bytes it holds).

#include <cstdint>
#include <string>

namespace spreadsheet::utils {

struct HeapFigures {
    uint64_t used = 0;
    uint64_t free = 0;
};

// The allocator's figures at this moment.
HeapFigures readHeapFigures();

// Turns the profiler on for this thread with a log at `path` (its folder is
// created); an empty path turns it off. Only the first call (or a disable) in
// a thread decides. File errors raise std::filesystem / runtime errors.
void initMemoryProfiler(const std::string& path);
void disableMemoryProfiler();
bool isMemoryProfilerEnabled();
// Clears this thread's profiler state (as a new thread starts with).
void resetMemoryProfilerForThread();

struct MemorySnapshot {
    uint64_t gcUsed = 0;
    uint64_t gcFree = 0;
    uint64_t gcTotal = 0;
    uint64_t workingSetBytes = 0;
    uint64_t virtualBytes = 0;
    uint64_t privateBytes = 0;
    uint64_t cellCount = 0;
    uint64_t cellStructBytes = 0;
    uint64_t stringBytes = 0;
    uint64_t indexCount = 0;
    uint64_t indexBytes = 0;
    std::string label;
    std::string timestamp;  // local date and time of creation

    // Heap figures now; appended to the log when the profiler is on.
    MemorySnapshot(const std::string& label, bool echo);
    static MemorySnapshot withSheetStats(const std::string& label, uint64_t cellCount, uint64_t cellStructBytes,
                                         uint64_t stringBytes, uint64_t indexCount, uint64_t indexBytes, bool echo);

    // The snapshot's lines as the log holds them.
    std::string toText() const;

private:
    MemorySnapshot() = default;
    void record(bool echo) const;
};

// Hands free memory back to the system; logs the effect when the profiler is on.
void collectGarbageLogged(const std::string& label);

struct IndexMemory {
    uint64_t count = 0;
    uint64_t bytes = 0;
};

struct MemoryReportFigures {
    uint64_t cellCount = 0;
    uint64_t cellStructBytes = 0;
    uint64_t stringBytes = 0;
    IndexMemory range, art, boolean, mtree, hmt;
};

// Where a report goes when the caller names no file: "logs/memory_report.txt"
// under the given folder.
std::string defaultMemoryReportPath(const std::string& folder);

// Writes the report (creating its folder) whatever the profiler's state.
void writeMemoryReport(const std::string& path, const MemoryReportFigures& figures);
// The report's text for the given heap figures.
std::string memoryReportText(const HeapFigures& heap, const MemoryReportFigures& figures);

}  // namespace spreadsheet::utils
