#pragma once
// Writing a sheet as CSV lines: a file that replaces its target only once it
// is complete, the saved text of one field, and the table writer that formats
// blocks of rows in parallel straight from the sheet's store.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::persistence {

// Writes a file through a temporary file in the same folder that replaces
// the target only once everything is written, so a failed write never
// destroys the previous file. Dropped without commit, it removes the
// temporary file and leaves the target as it was.
class ReplacingFileWriter {
public:
    explicit ReplacingFileWriter(const std::string& path);
    ~ReplacingFileWriter();
    ReplacingFileWriter(const ReplacingFileWriter&) = delete;
    ReplacingFileWriter& operator=(const ReplacingFileWriter&) = delete;

    // Small pieces are gathered and written in large writes; a large piece
    // is written as it is.
    void write(std::string_view text);
    // Writes what is left, makes it durable and puts it in the target's place.
    void commit();

private:
    void flush();
    void writeOut(std::string_view bytes);

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::string buffer_;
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
};

// Writes the selected cells of the sheet as CSV lines, one per row, fields
// joined by the delimiter, through a ReplacingFileWriter. Rows are formatted
// in blocks on the worker pool and written in order; the bytes do not depend
// on the number of workers. The caller keeps the sheet unchanged meanwhile.
void writeTable(storage::Sheet& sheet, const std::string& path, const TableSelection& selection);

}  // namespace spreadsheet::services::persistence
