/*
 * Samples the allocator's figures and turns them into text: snapshots and trim records appended to
 * a log, and a separate report file. The log's path and switches belong to the calling thread, so
 * each thread that wants a log has to call initMemoryProfiler itself. Snapshots read the heap and
 * keep their figures even with the profiler off; only the logging depends on the switch. The
 * report ignores the switch and replaces its file on each write.
 */
#include "spreadsheet/utils/memory_profiler.h"

#include <malloc.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "spreadsheet/core/types/printf_text.h"

// A sanitizer that replaces the allocator keeps its own figures: the C
// library's are all 0 there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBORIX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// Reached by compilers that announce sanitizers through __has_feature instead of the macros tested
// above.
#define TAMBORIX_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef TAMBORIX_SANITIZER_ALLOCATOR
// From the sanitizer runtime (not every compiler ships their header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
#endif

namespace spreadsheet::utils {

using core::types::formatText;

namespace {

// Being initialised but not enabled means the thread has decided against a log: a later
// initMemoryProfiler with a path then changes nothing until the state is reset.
struct ProfilerState {
    std::string logPath;
    bool initialised = false;
    bool enabled = false;
};

thread_local ProfilerState state;

// Binary megabytes: 1048576 bytes print as 1.00 MB.
constexpr double kMegabyte = 1024.0 * 1024.0;
const std::string kRule(80, '=');

double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / kMegabyte; }
// The %llu format needs exactly this type, while uint64_t is unsigned long on 64-bit Linux.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The local date and time, as "YYYY-MM-DD HH:MM:SS".
std::string localNowText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills our own buffer, so threads can take timestamps at the same time.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Creates the folder part of a path when it is missing.
void ensureParentFolder(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, and then there is nothing to create.
    if (!parent.empty() && !std::filesystem::exists(parent)) std::filesystem::create_directories(parent);
}

std::ofstream openOrThrow(const std::string& path, std::ios::openmode mode) {
    std::ofstream out(path, mode);
    if (!out) throw std::runtime_error("Cannot open memory profiler file: " + path);
    return out;
}

void appendToLog(const std::string& text) {
    // Opened and closed for each entry, so the text has left the stream's buffer when this
    // returns. Callers check state.enabled first, since the path is only set along with it.
    std::ofstream out = openOrThrow(state.logPath, std::ios::app);
    out << text;
}

// The part of used memory not explained by cells and indexes, never negative.
uint64_t overhead(uint64_t used, uint64_t explained) { return used > explained ? used - explained : 0; }

// The share is not capped: a part of 30 against 20 used gives 150.0, while overhead() gives 0 for
// the same figures. Nothing used gives 0.0 instead of a division by zero.
double percentOf(uint64_t part, uint64_t used) {
    return used == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(used);
}

}  // namespace

HeapFigures readHeapFigures() {
#ifdef TAMBORIX_SANITIZER_ALLOCATOR
    return HeapFigures{__sanitizer_get_current_allocated_bytes(), __sanitizer_get_free_bytes()};
#else
    // The fields of mallinfo2 are size_t, so heaps beyond 2 GiB do not wrap as in the int fields
    // of the older mallinfo.
    struct mallinfo2 info = mallinfo2();
    return HeapFigures{info.uordblks, info.fordblks};
#endif
}

void initMemoryProfiler(const std::string& path) {
    // Tested before the initialised check, so an empty path turns a running log off at any time,
    // and also settles the matter for later calls.
    if (path.empty()) {
        state.enabled = false;
        state.initialised = true;
        return;
    }
    if (state.initialised) return;
    state.logPath = path;
    state.initialised = true;
    state.enabled = true;
    ensureParentFolder(path);
    // Truncating drops what an earlier run left at this path; entries after the header are
    // appended.
    std::ofstream out = openOrThrow(path, std::ios::trunc);
    out << kRule << "\nMEMORY PROFILER LOG\nStarted: " << localNowText() << "\n" << kRule << "\n";
}

void disableMemoryProfiler() {
    state.enabled = false;
    state.initialised = true;
}

bool isMemoryProfilerEnabled() { return state.enabled; }

// Forgets the path and both switches, so the next initMemoryProfiler decides again. A log already
// written stays on the disk.
void resetMemoryProfilerForThread() { state = ProfilerState{}; }

MemorySnapshot::MemorySnapshot(const std::string& label, bool echo) {
    // Read before the label and timestamp are stored, so that the snapshot's own strings do not
    // count in its figures.
    HeapFigures heap = readHeapFigures();
    gcUsed = heap.used;
    gcFree = heap.free;
    gcTotal = heap.used + heap.free;
    this->label = label;
    timestamp = localNowText();
    record(echo);
}

MemorySnapshot MemorySnapshot::withSheetStats(const std::string& label, uint64_t cellCount, uint64_t cellStructBytes,
                                              uint64_t stringBytes, uint64_t indexCount, uint64_t indexBytes,
                                              bool echo) {
    // Built with the private constructor, which logs nothing: the public one would write an entry
    // before the sheet's figures are filled in.
    MemorySnapshot s;
    HeapFigures heap = readHeapFigures();
    s.gcUsed = heap.used;
    s.gcFree = heap.free;
    s.gcTotal = heap.used + heap.free;
    s.cellCount = cellCount;
    s.cellStructBytes = cellStructBytes;
    s.stringBytes = stringBytes;
    s.indexCount = indexCount;
    s.indexBytes = indexBytes;
    s.label = label;
    s.timestamp = localNowText();
    s.record(echo);
    return s;
}

void MemorySnapshot::record(bool echo) const {
    // Leaves before any text is built, so with the profiler off echo prints nothing either.
    if (!state.enabled) return;
    std::string text = toText();
    if (echo) std::cout << text << std::endl;
    appendToLog(text + "\n");
}

std::string MemorySnapshot::toText() const {
    std::string t;
    t += formatText("=== Memory Snapshot: %s ===\n", label.c_str());
    t += formatText("Timestamp: %s\n", timestamp.c_str());
    t += "\nGC Heap:\n";
    t += formatText("  Used:      %10.2f MB (%12llu bytes)\n", megabytes(gcUsed), ull(gcUsed));
    t += formatText("  Free:      %10.2f MB (%12llu bytes)\n", megabytes(gcFree), ull(gcFree));
    t += formatText("  Total:     %10.2f MB (%12llu bytes)\n", megabytes(gcTotal), ull(gcTotal));
    t += "\n";
    // A zero cell count stands for a snapshot without sheet figures. An empty sheet therefore gets
    // the heap lines only, even if index figures were passed.
    if (cellCount == 0) return t;
    // What the given figures leave unexplained: 100 MB used with 50 MB of structs, 15 MB of
    // strings and 5 MB of indexes leaves 30 MB.
    uint64_t over = overhead(gcUsed, cellStructBytes + stringBytes + indexBytes);
    t += "Application Components:\n";
    t += formatText("  Cells:        %10llu (%.2f MB struct + %.2f MB strings)\n", ull(cellCount),
                    megabytes(cellStructBytes), megabytes(stringBytes));
    if (indexCount != 0)
        t += formatText("  Indexes:      %10llu (~%.2f MB estimated)\n", ull(indexCount), megabytes(indexBytes));
    // The empty string padded to ten places keeps this line in the column of the counts above.
    t += formatText("  GC Overhead:  %10s (~%.2f MB)\n", "", megabytes(over));
    t += "\nMemory Breakdown:\n";
    t += formatText("  Cells structs:  %6.1f%%  (%.2f MB)\n", percentOf(cellStructBytes, gcUsed),
                    megabytes(cellStructBytes));
    t += formatText("  String data:    %6.1f%%  (%.2f MB)\n", percentOf(stringBytes, gcUsed), megabytes(stringBytes));
    t += formatText("  Indexes:        %6.1f%%  (%.2f MB)\n", percentOf(indexBytes, gcUsed), megabytes(indexBytes));
    t += formatText("  GC overhead:    %6.1f%%  (%.2f MB)\n", percentOf(over, gcUsed), megabytes(over));
    return t;
}

void collectGarbageLogged(const std::string& label) {
    uint64_t before = readHeapFigures().used;
    // Done whether or not the profiler is on; only the record of it is conditional.
    malloc_trim(0);
    uint64_t after = readHeapFigures().used;
    if (!state.enabled) return;
    std::string first = formatText("[GC] Collecting garbage at: %s (before: %.2f MB)", label.c_str(), megabytes(before));
    // Subtracted as doubles because other threads may allocate between the two readings: 10 MB
    // before and 12 MB after gives -2.00, where unsigned values would wrap.
    double freed = (static_cast<double>(before) - static_cast<double>(after)) / kMegabyte;
    std::string second = formatText("[GC] Freed: %.2f MB (after: %.2f MB)", freed, megabytes(after));
    std::cout << first << "\n" << second << std::endl;
    appendToLog(first + "\n" + second + "\n\n");
}

// Only composes the path, so "data" gives "data/logs/memory_report.txt"; the folder is created
// when the report is written.
std::string defaultMemoryReportPath(const std::string& folder) {
    return (std::filesystem::path(folder) / "logs" / "memory_report.txt").string();
}

std::string memoryReportText(const HeapFigures& heap, const MemoryReportFigures& f) {
    // Runs parallel to headings, and the loop that prints the kinds has its bound of 5 written
    // out. A new kind needs an entry in both arrays at the same position and a higher bound.
    const IndexMemory* kinds[] = {&f.range, &f.art, &f.boolean, &f.mtree, &f.hmt};
    const char* headings[] = {"  Range (Numeric/Date):", "  ART (Text):", "  Bool (Boolean):", "  M-Tree (Fuzzy):",
                              "  HMT (Fuzzy):"};
    uint64_t indexCount = 0, indexBytes = 0;
    for (const IndexMemory* k : kinds) {
        indexCount += k->count;
        indexBytes += k->bytes;
    }
    uint64_t over = overhead(heap.used, indexBytes + f.cellStructBytes + f.stringBytes);
    // Captions carry their own padding, so a changed caption must keep its width for the numbers
    // to line up.
    auto sizeLine = [](const char* caption, uint64_t bytes) {
        return formatText("%s%10.2f MB (%12llu bytes)\n", caption, megabytes(bytes), ull(bytes));
    };
    // Every share is taken of the same heap.used, so the breakdown lines can be compared with each
    // other.
    auto shareLine = [&](const char* caption, uint64_t part) {
        return formatText("%s%6.1f%%  (%10.2f MB)\n", caption, percentOf(part, heap.used), megabytes(part));
    };

    std::string t;
    t += kRule + "\nMEMORY REPORT\nGenerated: " + localNowText() + "\n" + kRule + "\n\n";
    t += "=== GC HEAP ===\n";
    t += sizeLine("  Used:         ", heap.used);
    t += sizeLine("  Free:         ", heap.free);
    t += sizeLine("  Total:        ", heap.used + heap.free);
    t += "\n=== CELLS ===\n";
    t += formatText("  Count:        %10llu\n", ull(f.cellCount));
    t += sizeLine("  Struct size:  ", f.cellStructBytes);
    t += sizeLine("  String data:  ", f.stringBytes);
    t += formatText("  Total:        %10.2f MB\n", megabytes(f.cellStructBytes + f.stringBytes));
    t += "\n=== INDEXES SUMMARY ===\n";
    t += formatText("  Total indexes:    %6llu\n", ull(indexCount));
    t += sizeLine("  Total memory:     ", indexBytes);
    t += "\n=== INDEXES BY TYPE ===\n\n";
    for (size_t i = 0; i < 5; ++i) {
        t += std::string(headings[i]) + "\n";
        t += formatText("    Count:      %6llu\n", ull(kinds[i]->count));
        t += sizeLine("    Memory:     ", kinds[i]->bytes);
        t += "\n";
    }
    t += "=== MEMORY BREAKDOWN ===\n";
    t += shareLine("  Cells structs:    ", f.cellStructBytes);
    t += shareLine("  String data:      ", f.stringBytes);
    t += shareLine("  Indexes:          ", indexBytes);
    t += shareLine("  GC overhead:      ", over);
    t += "\n" + kRule + "\nEND OF REPORT\n" + kRule + "\n";
    return t;
}

void writeMemoryReport(const std::string& path, const MemoryReportFigures& figures) {
    ensureParentFolder(path);
    std::ofstream out = openOrThrow(path, std::ios::trunc);
    // The heap is read once, before the text is built, so all lines rest on one sample and the
    // report's own strings are not in it.
    out << memoryReportText(readHeapFigures(), figures);
}

}  // namespace spreadsheet::utils
