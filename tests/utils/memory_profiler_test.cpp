// The memory profiler: per-thread log with its header, snapshots and
// reclamation records, and the memory report file.

#include "spreadsheet/utils/memory_profiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace spreadsheet::utils;

// A file that cannot be opened reads as empty text, with no error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A fresh folder per test; the profiler's state is per thread, so every test
// body runs on a thread of its own, which starts with the profiler off.
class MemoryProfilerTest : public ::testing::Test {
protected:
    // The process id and the test name keep parallel runs apart. The folder is removed but not
    // created, so tests can see whether the profiler makes it.
    void SetUp() override {
        folder = fs::path(::testing::TempDir()) /
                 ("memprof_" + std::to_string(::getpid()) + "_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Joins before returning, so the body may capture the test's locals by reference and files can
    // be read right after. An exception that leaves the body would end the process, so expected
    // throws must be caught inside it.
    template <typename Body>
    void onNewThread(Body body) {
        std::thread worker(body);
        worker.join();
    }

    fs::path folder;
};

// The line of 80 signs that frames the headings of the log and the report.
const std::string kRule(80, '=');

}  // namespace

TEST_F(MemoryProfilerTest, FirstInitInAThreadDecidesAndWritesTheHeaderOnce) {
    // Neither the folder nor "nested" exists yet; the first init has to create them.
    fs::path log = folder / "nested" / "profile.log";
    fs::path second = folder / "second.log";
    onNewThread([&] {
        initMemoryProfiler(log.string());
        // Ignored, because this thread has already chosen its log; the second file is not even
        // created.
        initMemoryProfiler(second.string());
        EXPECT_TRUE(isMemoryProfilerEnabled());
        // Constructing a snapshot is enough to log it, so the temporary needs no further use.
        MemorySnapshot("Start", false);
    });
    EXPECT_FALSE(fs::exists(second));
    std::string text = readFile(log);
    // Searching backwards from position 0 can match just the start of the text, which makes this a
    // prefix check.
    EXPECT_EQ(text.rfind(kRule + "\nMEMORY PROFILER LOG\nStarted: ", 0), 0u) << text;
    EXPECT_EQ(occurrences(text, "MEMORY PROFILER LOG"), 1u);
    EXPECT_EQ(occurrences(text, "=== Memory Snapshot: Start ===\n"), 1u);

    // Another thread has the profiler off: its snapshots stay out of the log.
    onNewThread([&] {
        EXPECT_FALSE(isMemoryProfilerEnabled());
        MemorySnapshot("Elsewhere", false);
        collectGarbageLogged("Elsewhere");
    });
    EXPECT_EQ(occurrences(readFile(log), "Elsewhere"), 0u);
}

TEST_F(MemoryProfilerTest, DisabledOrEmptyPathStaysOffInThatThread) {
    fs::path log = folder / "off.log";
    onNewThread([&] {
        // Disabling before any init also counts as the thread's decision, so the later path is not
        // used.
        disableMemoryProfiler();
        initMemoryProfiler(log.string());
        EXPECT_FALSE(isMemoryProfilerEnabled());
    });
    onNewThread([&] {
        // An empty path decides too: it turns the profiler off, and the valid path that follows
        // changes nothing.
        initMemoryProfiler("");
        initMemoryProfiler(log.string());
        EXPECT_FALSE(isMemoryProfilerEnabled());
    });
    EXPECT_FALSE(fs::exists(log));
    // Not even the parent folder is made while the profiler stays off.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MemoryProfilerTest, SnapshotWithoutApplicationFiguresShowsOnlyTheHeap) {
    fs::path log = folder / "snap.log";
    onNewThread([&] {
        initMemoryProfiler(log.string());
        MemorySnapshot snapshot("Plain", false);
        EXPECT_EQ(snapshot.gcTotal, snapshot.gcUsed + snapshot.gcFree);
        EXPECT_GT(snapshot.gcUsed, 0u);
        std::string text = snapshot.toText();
        EXPECT_EQ(text.find("Application Components"), std::string::npos);
        EXPECT_EQ(text.find("Memory Breakdown"), std::string::npos);
        // The timestamp is taken from the snapshot itself, so the check does not depend on the
        // clock.
        EXPECT_EQ(text.rfind("=== Memory Snapshot: Plain ===\nTimestamp: " + snapshot.timestamp + "\n\nGC Heap:\n", 0),
                  0u);
        EXPECT_NE(text.find("  Total:     "), std::string::npos);
        // Heading, timestamp, empty line, "GC Heap:", three figures, empty line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
        // Read while the snapshot and its thread are still alive, so the entry must reach the file
        // at construction. The log adds one newline after the text.
        EXPECT_NE(readFile(log).find(text + "\n"), std::string::npos);
    });
}

TEST_F(MemoryProfilerTest, SnapshotTextBreaksDownTheHeap) {
    onNewThread([&] {
        // After the label come 1000 cells, 2 MB of cell structs, 1 MB of strings, and 3 indexes
        // taking 1 MB.
        auto snapshot = MemorySnapshot::withSheetStats("Load", 1000, 2 * 1048576, 1048576, 3, 1048576, false);
        EXPECT_EQ(snapshot.cellCount, 1000u);
        // Fix the heap figures so the text can be checked exactly.
        snapshot.gcUsed = 8 * 1048576;
        snapshot.gcFree = 1048576;
        snapshot.gcTotal = 9 * 1048576;
        snapshot.timestamp = "T";
        // Overhead is the used heap minus what the components explain: 8 - 2 - 1 - 1 = 4 MB.
        // Shares are taken from the used heap, not the total of 9 MB, so the structs are 2 / 8 =
        // 25%.
        std::string expected =
            "=== Memory Snapshot: Load ===\n"
            "Timestamp: T\n"
            "\nGC Heap:\n"
            "  Used:            8.00 MB (     8388608 bytes)\n"
            "  Free:            1.00 MB (     1048576 bytes)\n"
            "  Total:           9.00 MB (     9437184 bytes)\n"
            "\n"
            "Application Components:\n"
            "  Cells:              1000 (2.00 MB struct + 1.00 MB strings)\n"
            "  Indexes:               3 (~1.00 MB estimated)\n"
            "  GC Overhead:             (~4.00 MB)\n"
            "\nMemory Breakdown:\n"
            "  Cells structs:    25.0%  (2.00 MB)\n"
            "  String data:      12.5%  (1.00 MB)\n"
            "  Indexes:          12.5%  (1.00 MB)\n"
            "  GC overhead:      50.0%  (4.00 MB)\n";
        EXPECT_EQ(snapshot.toText(), expected);

        // More explained than used: no negative overhead; no index line without indexes.
        snapshot.gcUsed = 1048576;
        // The index line depends on the count alone; the index bytes are still set to 1 MB here.
        snapshot.indexCount = 0;
        std::string text = snapshot.toText();
        EXPECT_NE(text.find("  GC Overhead:             (~0.00 MB)\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("estimated"), std::string::npos);
    });
}

TEST_F(MemoryProfilerTest, GarbageCollectionIsLoggedOnlyWhenOn) {
    fs::path log = folder / "gc.log";
    onNewThread([&] {
        // Comes before init in this thread, so it must leave no trace in the log.
        collectGarbageLogged("Before init");
        initMemoryProfiler(log.string());
        collectGarbageLogged("CSV Load - GC cleanup");
    });
    std::string text = readFile(log);
    EXPECT_EQ(text.find("Before init"), std::string::npos);
    size_t at = text.find("[GC] Collecting garbage at: CSV Load - GC cleanup (before: ");
    // The searches below start from this position, so the test stops here if the record is absent.
    ASSERT_NE(at, std::string::npos) << text;
    size_t freed = text.find("\n[GC] Freed: ", at);
    ASSERT_NE(freed, std::string::npos) << text;
    EXPECT_NE(text.find(" MB (after: ", freed), std::string::npos);
    // A record ends with its closing parenthesis and an empty line. The assertions above also
    // ensure that the text is long enough for this substring.
    EXPECT_EQ(text.substr(text.size() - 3), ")\n\n");
}

TEST_F(MemoryProfilerTest, ReportWithNothingUsedShowsZeroShares) {
    MemoryReportFigures figures;
    figures.cellCount = 7;
    figures.cellStructBytes = 1048576;
    // Each pair is a count and its bytes. The two kinds add up to 3 indexes and 524288 + 524288
    // bytes, which is 1.00 MB.
    figures.art = {2, 524288};
    figures.hmt = {1, 524288};
    // The heap figures are used and free. With nothing used there is nothing to divide by, so the
    // shares must print as 0.0%, and the overhead stays at zero although the components claim 2
    // MB.
    std::string text = memoryReportText(HeapFigures{0, 0}, figures);
    EXPECT_EQ(text.rfind(kRule + "\nMEMORY REPORT\nGenerated: ", 0), 0u);
    // Index kinds without any index, such as Bool here, are still listed with a count of 0.
    // Printing the whole text on failure shows which column moved.
    for (const char* line : {"  Count:                 7\n",
                             "  Total indexes:         3\n",
                             "  Total memory:           1.00 MB (     1048576 bytes)\n",
                             "  ART (Text):\n    Count:           2\n    Memory:           0.50 MB (      524288 bytes)\n",
                             "  Bool (Boolean):\n    Count:           0\n",
                             "  Cells structs:       0.0%  (      1.00 MB)\n",
                             "  Indexes:             0.0%  (      1.00 MB)\n",
                             "  GC overhead:         0.0%  (      0.00 MB)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Compared with the very end of the text, so nothing may follow the closing rule.
    std::string ending = "\n\n" + kRule + "\nEND OF REPORT\n" + kRule + "\n";
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);

    // Now 4 MB are used: the cells take 1 / 4 = 25%, and 4 - 1 - 1 = 2 MB of overhead makes 50%.
    std::string used = memoryReportText(HeapFigures{4 * 1048576, 0}, figures);
    EXPECT_NE(used.find("  Cells structs:      25.0%  (      1.00 MB)\n"), std::string::npos) << used;
    EXPECT_NE(used.find("  GC overhead:        50.0%  (      2.00 MB)\n"), std::string::npos) << used;
}

TEST_F(MemoryProfilerTest, ReportGoesUnderTheCallersFolderAndCreatesIt) {
    std::string path = defaultMemoryReportPath(folder.string());
    // Compared as paths, so the test does not spell out separators itself.
    EXPECT_EQ(fs::path(path), folder / "logs" / "memory_report.txt");
    // The report does not depend on the profiler being on, and writing it creates both the test
    // folder and "logs".
    writeMemoryReport(path, MemoryReportFigures{});  // the profiler is off in this thread
    std::string text = readFile(path);
    EXPECT_NE(text.find("=== GC HEAP ==="), std::string::npos);
    EXPECT_NE(text.find("END OF REPORT"), std::string::npos);

    // A folder that cannot be made (a file stands in the way) raises.
    std::ofstream(folder / "blocker") << "x";
    EXPECT_ANY_THROW(writeMemoryReport((folder / "blocker" / "r.txt").string(), MemoryReportFigures{}));
    // Init raises for the same reason. The throw is caught inside the body because it must not
    // leave the thread.
    onNewThread([&] { EXPECT_ANY_THROW(initMemoryProfiler((folder / "blocker" / "p.log").string())); });
}
