#pragma once
// Writing a sheet as CSV lines: a file that replaces its target only once it
// is complete, the saved text of one field, and the table writer that formats
// blocks of rows in parallel straight from the sheet's store.

#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <mutex>
#include <vector>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::persistence {

// Writes a file through a temporary file in the same folder that replaces
// the target only once everything is written, so a failed write never
// destroys the previous file. Dropped without commit, it removes the
// temporary file and leaves the target as it was. The bytes are gathered
// into large buffers that a thread of the writer's own writes out, so the
// caller goes on producing the next ones meanwhile; a file that fits in one
// buffer is written at commit, without a thread. (The caches, which key
// data files by their digest, take it after the save, from the file: taken
// beside the writes it held them up.)
class ReplacingFileWriter {
public:
    explicit ReplacingFileWriter(const std::string& path);
    ~ReplacingFileWriter();
    ReplacingFileWriter(const ReplacingFileWriter&) = delete;
    ReplacingFileWriter& operator=(const ReplacingFileWriter&) = delete;

    // Raises when an earlier buffer could not be written.
    void write(std::string_view text);
    // Writes what is left, makes it durable and puts it in the target's place.
    void commit();

private:
    // Hands the filled buffer to the writing thread and takes an empty one.
    void handOver();
    void writeBuffers();
    // Writes `bytes` to the temporary file; 0, or the errno of the failure.
    int writeOut(std::string_view bytes);
    // Counts the bytes just written and has the disk start on them.
    void sendToDisk(size_t bytes);
    // The next buffer of `queue`, taken out once there is one; false once
    // it is empty and `done` is set.
    bool nextBuffer(std::unique_lock<std::mutex>& lock, std::deque<std::string>& queue, const bool& done,
                    std::string& bytes);
    // Takes back a buffer done with; the mutex is held.
    void giveBack(std::string bytes);
    // Stops the writing thread once it has written what it was handed.
    void finishWriting();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::string buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> full_;
    std::vector<std::string> empty_;
    size_t buffersOut_ = 0;  // buffers handed over and not yet back
    bool ending_ = false;
    bool failed_ = false;
    int error_ = 0;  // errno of the failed write, once failed_
    // Bytes written so far, and the first of them not yet sent to the disk.
    uint64_t written_ = 0;
    uint64_t unsent_ = 0;
    std::thread thread_;
};

// Appends the field, quoted when it holds the delimiter, a quote or a line break.
void appendCsvField(std::string& out, std::string_view text, char delimiter);

// Which cells a table save writes and how.
struct TableSelection {
    // The columns written, logical ones.
    int64_t firstColumn = 0;
    int64_t lastColumn = -1;
    // The rows written, in order: the listed ones when `rows` is given, else
    // firstRow .. lastRow.
    const std::vector<int64_t>* rows = nullptr;
    int64_t firstRow = 0;
    int64_t lastRow = -1;
    char delimiter = ',';
    // On, a value whose kind is its column's type is written in the column's
    // format (the grid); off, every value in its plain form (the range).
    bool columnFormats = true;
    // Told the share of the rows written so far (0 to 1) as the write goes; may be empty.
    std::function<void(double)> progress;
};

// Writes the selected cells of the sheet as CSV lines, one per row, fields
// joined by the delimiter, through a ReplacingFileWriter. Rows are formatted
// in blocks on the worker pool and written in order; the bytes do not depend
// on the number of workers. The caller keeps the sheet unchanged meanwhile.
void writeTable(storage::Sheet& sheet, const std::string& path, const TableSelection& selection);

}  // namespace spreadsheet::services::persistence
