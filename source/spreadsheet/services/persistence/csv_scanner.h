#pragma once
// Reading CSV text: finding where records end (a line break inside a quoted
// field does not end a record), splitting a record into fields, and reading
// files whole or record by record. Every reader of the engine's CSV files
// goes through here, so they all agree on what a record is.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spreadsheet::services::persistence {

// The UTF-8 byte-order mark, skipped at the start of every file read.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Text without a leading byte-order mark.
std::string_view skipByteOrderMark(std::string_view text);

// The record that starts at `begin` in `text`: its content runs from `begin`
// to `contentEnd` (without its LF and a CR before it) and the next record
// starts at `next`.
//
// A double quote opens a quoted stretch only at the start of a field (after
// the delimiter or the record start, blanks allowed before it); a quote in the
// middle of an unquoted field is an ordinary byte for finding the record's
// end. A quoted stretch that is never closed runs to the end of the line it
// opened on, so one stray quote cannot swallow the rest of a file.
//
// With `atEnd` false the text is only the part of a file read so far; when
// the record's end cannot be told yet, `complete` is false.
struct RecordBounds {
    size_t contentEnd = 0;
    size_t next = 0;
    bool complete = true;
};
RecordBounds findRecord(std::string_view text, size_t begin, char delimiter, bool atEnd = true);

// Splits one record into fields, agreeing with findRecord: a double quote
// opens a quoted field only at the start of a field (blanks allowed before
// it), and inside it two quotes in a row give one quote and a single one
// closes it; any other quote is kept as an ordinary character ("12" pipe"
// stays one field with its quote). The delimiter outside quotes ends a field;
// an empty record gives one empty field and an unterminated quote runs to the
// end of the record.
void splitRecord(std::string_view record, char delimiter, std::vector<std::string>& fields);
std::vector<std::string> splitRecord(std::string_view record, char delimiter);

// As splitRecord, but fields are views: into the record itself when the field
// holds no quote, else into `scratch`, which must outlive the views. Answers
// the number of fields.
// At most `maxFields` fields are split out; the rest of the record is ignored.
size_t splitRecordViews(std::string_view record, char delimiter, std::vector<std::string_view>& fields,
                        std::string& scratch, size_t maxFields = SIZE_MAX);

// The number of fields of a record, split as above.
size_t countFields(std::string_view record, char delimiter);

// True when the bytes hold a NUL, which no CSV text does.
bool looksBinary(std::string_view bytes);

// Memory for a large, short-lived buffer (a whole file, an entry per
// record), taken from the system directly and in huge pages where it has
// them: filling fresh memory one small page at a time costs more than
// reading the file. A buffer under 1 MiB comes from the heap: a small
// file's import would spend more on mapping and unmapping it than on the file.
class LargeMemory {
public:
    static constexpr size_t kMappedBytes = size_t{1} << 20;

    LargeMemory() = default;
    explicit LargeMemory(size_t bytes);
    ~LargeMemory();
    LargeMemory(LargeMemory&& other) noexcept;
    LargeMemory& operator=(LargeMemory&& other) noexcept;
    LargeMemory(const LargeMemory&) = delete;
    LargeMemory& operator=(const LargeMemory&) = delete;

    void* data() const { return base_; }
    size_t bytes() const { return bytes_; }
    // Hands the memory below `offset` back to the system, in whole huge
    // pages; it reads as zeros afterwards. For a buffer consumed front to back.
    // A buffer from the heap keeps all its memory.
    void discardBelow(size_t offset);

private:
    void release();

    void* base_ = nullptr;
    size_t bytes_ = 0;
    size_t discarded_ = 0;
};

// A fixed-capacity array of trivially copyable elements in LargeMemory.
template <typename T>
class LargeArray {
public:
    LargeArray() = default;
    explicit LargeArray(size_t capacity) : memory_(capacity * sizeof(T)), capacity_(capacity) {}

    T* data() const { return static_cast<T*>(memory_.data()); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    T& operator[](size_t i) const { return data()[i]; }
    // Within the capacity only.
    void push_back(const T& value) { data()[size_++] = value; }
    void resize(size_t size) { size_ = size; }
    // Elements before `index` are no longer needed.
    void discardBelow(size_t index) { memory_.discardBelow(index * sizeof(T)); }

private:
    LargeMemory memory_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// The whole file as bytes. Raises an EngineException naming the file when it
// is missing ("File not found: "), a folder ("Cannot open file: " and "Is a
// folder, not a file"), not a regular file ("Not a regular file: ", checked
// before anything is read, so a named pipe never blocks), unreadable ("Cannot
// open file: " and the reason), larger than `maxBytes`, or binary (a NUL
// among its first 64 KiB).
LargeArray<char> readCsvFile(const std::filesystem::path& path, uint64_t maxBytes);

// Raises what opening the file to read it would raise (as readCsvFile does),
// so that a load names the file and its reason before it reads anything.
void checkReadableFile(const std::filesystem::path& path);

// Whole records taken from a file together, to be split and parsed elsewhere.
// A plain block holds no double quote: every LF in its text ends a record, and
// the text ends with an LF except after the file's last record. Otherwise
// `spans` gives each record's content within the text.
struct RecordBlock {
    std::string text;
    std::vector<std::pair<size_t, size_t>> spans;  // (offset, length); empty for a plain block
    size_t count = 0;                              // records in the block
    // What the records count for when bytes are tallied record by record:
    // each record's content (without its line end) and one byte more.
    uint64_t tallyBytes = 0;

    bool plain() const { return spans.empty(); }
    void clear();
    // Calls `record` with each record's content (a view into the text), in order.
    template <typename Record>
    void forEachRecord(Record&& record) const;
    // Calls `record` with each record's content and its fields, split as
    // splitRecordViews splits it with the same arguments, in order; `fields`
    // (and `scratch`, for quoted fields) are refilled for each record.
    template <typename Record>
    void forEachSplitRecord(char delimiter, size_t maxFields, std::vector<std::string_view>& fields,
                            std::string& scratch, Record&& record) const;
};

// Reads a file record by record with a fixed-size buffer, so memory stays
// bounded whatever the file's size. A byte-order mark at the start is
// skipped. Raises an EngineException when the file is not a regular file
// (as readCsvFile does), cannot be opened or read,
// is binary, or a record is longer than `maxRecordBytes`.
class CsvRecordReader {
public:
    static constexpr size_t kDefaultMaxRecordBytes = size_t{256} << 20;

    CsvRecordReader(const std::filesystem::path& path, char delimiter,
                    size_t maxRecordBytes = kDefaultMaxRecordBytes);
    ~CsvRecordReader();
    CsvRecordReader(const CsvRecordReader&) = delete;
    CsvRecordReader& operator=(const CsvRecordReader&) = delete;

    // The next record (without its line end), valid until the next call;
    // false at the end of the file.
    bool next(std::string_view& record);
    // Replaces the block's content by the next `wanted` records, or as many
    // as are left; answers how many it holds. Mixes with next().
    size_t takeRecords(size_t wanted, RecordBlock& block);
    // Records handed out so far.
    uint64_t recordCount() const { return records_; }
    // The file's size when it was opened.
    uint64_t fileSize() const { return fileSize_; }

private:
    // Reads more bytes behind the unread part; false at the end of the file.
    bool fill();
    // takeRecords through next(), for text with quotes.
    size_t takeRecordByRecord(size_t wanted, RecordBlock& block);

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    char delimiter_;
    size_t maxRecordBytes_;
    uint64_t fileSize_ = 0;   // when opened
    uint64_t bytesRead_ = 0;  // from the file so far
    std::string buffer_;
    size_t start_ = 0;  // first unread byte of buffer_
    bool eof_ = false;
    bool first_ = true;
    uint64_t records_ = 0;
};

template <typename Record>
void RecordBlock::forEachRecord(Record&& record) const {
    const std::string_view all(text);
    if (!plain()) {
        for (const auto& [offset, length] : spans) record(all.substr(offset, length));
        return;
    }
    for (size_t at = 0; at < all.size();) {
        size_t lf = all.find('\n', at);
        size_t end = lf == std::string_view::npos ? all.size() : lf;
        size_t contentEnd = end > at && all[end - 1] == '\r' ? end - 1 : end;
        record(all.substr(at, contentEnd - at));
        at = end + 1;
    }
}

template <typename Record>
void RecordBlock::forEachSplitRecord(char delimiter, size_t maxFields, std::vector<std::string_view>& fields,
                                     std::string& scratch, Record&& record) const {
    if (!plain() || maxFields == 0 || delimiter == '\n' || delimiter == '\r') {
        forEachRecord([&](std::string_view line) {
            splitRecordViews(line, delimiter, fields, scratch, maxFields);
            record(line, static_cast<const std::vector<std::string_view>&>(fields));
        });
        return;
    }
    // The lines of a plain block hold no quote: one pass over each finds its
    // fields and its end.
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        fields.clear();
        const char* fieldStart = at;
        const char* lf = at;
        bool full = false;
        for (; lf < end && *lf != '\n'; ++lf) {
            if (*lf != delimiter || full) continue;
            fields.emplace_back(fieldStart, static_cast<size_t>(lf - fieldStart));
            full = fields.size() == maxFields;
            fieldStart = lf + 1;
        }
        const char* contentEnd = lf > at && lf[-1] == '\r' ? lf - 1 : lf;
        if (!full) fields.emplace_back(fieldStart, static_cast<size_t>(contentEnd - fieldStart));
        record(std::string_view(at, static_cast<size_t>(contentEnd - at)),
               static_cast<const std::vector<std::string_view>&>(fields));
        at = lf + 1;
    }
}

}  // namespace spreadsheet::services::persistence
