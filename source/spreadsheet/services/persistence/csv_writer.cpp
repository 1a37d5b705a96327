// The table writer behind the grid, visible-rows and range saves, the
// replacing file they write through, and the saved text of each field.

#include "spreadsheet/services/persistence/csv_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/services/persistence/file_errors.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/pool_handoff.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;
using core::types::DateTime;

// ---- the replacing file -------------------------------------------------------

namespace {

// Bytes are handed to the writing thread in buffers of this size, at most
// kBuffersOut of them at a time.
constexpr size_t kWriteBytes = size_t{1} << 18;
constexpr size_t kBuffersOut = 3;
// Written bytes are sent on to the disk in runs of this size.
constexpr uint64_t kSendBytes = uint64_t{8} << 20;

// The system call's answer, or the failure a test injected for it (-1 with errno set).
template <typename Call>
auto systemCall(FileCall call, Call&& make) -> decltype(make()) {
    if (const int error = injectedFileError(call)) {
        errno = error;
        return -1;
    }
    return make();
}

// The errno that keeps an existing target from being replaced, else 0: a
// folder, or a file the process may not write (its own mode, or a read-only
// file system).
int targetRefusal(const std::filesystem::path& target) {
    if (const int error = injectedFileError(FileCall::CheckTarget)) return error;
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return 0;  // nothing there yet
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return errno;
    return 0;
}

// The failure of a save's file call, naming the file and the reason.
EngineException writeFailure(const std::filesystem::path& target, FileCall call, int error) {
    const char* what = call == FileCall::Rename ? "Cannot replace file: " : "Cannot write file: ";
    return EngineException(what + target.string() + ": " + saveErrorReason(call, error, target));
}

}  // namespace

ReplacingFileWriter::ReplacingFileWriter(const std::string& path) : target_(path) {
    // A file that may not be written, or a folder, is refused before
    // anything is written: the rename would replace it regardless.
    if (const int error = targetRefusal(target_)) throw writeFailure(target_, FileCall::CheckTarget, error);
    std::filesystem::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
    fd_ = systemCall(FileCall::CreateTemporary, [&] { return ::mkstemp(pattern.data()); });
    if (fd_ < 0) throw writeFailure(target_, FileCall::CreateTemporary, errno);
    temp_ = pattern;
}

ReplacingFileWriter::~ReplacingFileWriter() {
    finishWriting();
    if (fd_ >= 0) {
        ::close(fd_);
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void ReplacingFileWriter::write(std::string_view text) {
    while (buffer_.size() + text.size() > kWriteBytes) {
        const size_t room = kWriteBytes - buffer_.size();
        buffer_.append(text.substr(0, room));
        text.remove_prefix(room);
        handOver();
    }
    buffer_.append(text);
}

void ReplacingFileWriter::handOver() {
    // The writing thread starts with the first full buffer: a file that fits
    // in one is written by commit() on the caller's thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { writeBuffers(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return buffersOut_ < kBuffersOut || failed_; });
    if (failed_) throw writeFailure(target_, FileCall::Write, error_);
    full_.push_back(std::move(buffer_));
    ++buffersOut_;
    if (empty_.empty()) {
        buffer_ = std::string();
    } else {
        buffer_ = std::move(empty_.back());
        empty_.pop_back();
    }
    buffer_.clear();
    buffer_.reserve(kWriteBytes);
    changed_.notify_all();
}

bool ReplacingFileWriter::nextBuffer(std::unique_lock<std::mutex>& lock, std::deque<std::string>& queue,
                                     const bool& done, std::string& bytes) {
    changed_.wait(lock, [&] { return !queue.empty() || done; });
    if (queue.empty()) return false;
    bytes = std::move(queue.front());
    queue.pop_front();
    return true;
}

int ReplacingFileWriter::writeOut(std::string_view bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t written = systemCall(FileCall::Write, [&] { return ::write(fd_, rest.data(), rest.size()); });
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return ENOSPC;  // a write of nothing: no room left
        rest.remove_prefix(static_cast<size_t>(written));
    }
    sendToDisk(bytes.size());
    return 0;
}

void ReplacingFileWriter::writeBuffers() {
    std::unique_lock lock(mutex_);
    std::string bytes;
    while (nextBuffer(lock, full_, ending_, bytes)) {
        lock.unlock();
        const int error = writeOut(bytes);
        lock.lock();
        if (error != 0 && !failed_) {
            failed_ = true;
            error_ = error;
        }
        giveBack(std::move(bytes));
        changed_.notify_all();
    }
}

void ReplacingFileWriter::giveBack(std::string bytes) {
    --buffersOut_;
    empty_.push_back(std::move(bytes));
}

void ReplacingFileWriter::sendToDisk(size_t bytes) {
    written_ += bytes;
#if defined(__linux__)
    // The disk starts on what is written while the rest is made, so that
    // the sync at the end waits for the last bytes only. A failure here
    // leaves it all to that sync.
    if (written_ - unsent_ < kSendBytes) return;
    ::sync_file_range(fd_, static_cast<off_t>(unsent_), static_cast<off_t>(written_ - unsent_), SYNC_FILE_RANGE_WRITE);
    unsent_ = written_;
#endif
}

void ReplacingFileWriter::finishWriting() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReplacingFileWriter::commit() {
    if (thread_.joinable()) {
        if (!buffer_.empty()) handOver();
        finishWriting();
    } else if (const int error = writeOut(buffer_)) {
        failed_ = true;
        error_ = error;
    }
    int error = failed_ ? error_ : 0;
    FileCall failedCall = FileCall::Write;
    if (error == 0 && systemCall(FileCall::Sync, [&] { return ::fsync(fd_); }) != 0) {
        error = errno;
        failedCall = FileCall::Sync;
    }
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    std::error_code ec;
    if (failed_ || error != 0) {
        std::filesystem::remove(temp_, ec);
        throw writeFailure(target_, failedCall, error);
    }
    // The temporary file was made private; the result gets the usual mode.
    std::filesystem::permissions(temp_,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 ec);
    if (const int injected = injectedFileError(FileCall::Rename)) ec.assign(injected, std::generic_category());
    else std::filesystem::rename(temp_, target_, ec);
    if (ec) {
        const int reason = ec.value();
        std::filesystem::remove(temp_, ec);
        throw writeFailure(target_, FileCall::Rename, reason);
    }
}

// ---- field texts --------------------------------------------------------------

namespace {

bool needsQuotes(std::string_view text, char delimiter) {
    for (char c : text)
        if (c == delimiter || c == '"' || c == '\n' || c == '\r') return true;
    return false;
}

// Quotes the field that starts at `start` of `out` when it needs quotes.
void quoteFieldFrom(std::string& out, size_t start, char delimiter) {
    std::string_view field(out.data() + start, out.size() - start);
    if (!needsQuotes(field, delimiter)) return;
    std::string text(field);
    out.resize(start);
    appendCsvField(out, text, delimiter);
}

// A number as the save writes it: the text it was read from when it kept
// one, else the shortest text that reads back as the same double (a display
// text such as "0" for 1.5e-9 would lose it), whole numbers as digits
// (10000000, not 1e+07). Zero is "0" whatever its sign, as it shows.
void appendSavedNumber(std::string& out, const CellValue& value) {
    if (!value.numberText().empty()) {
        out.append(value.numberText());
        return;
    }
    double number = value.asNumber();
    if (!std::isfinite(number)) {
        out += value.toString();
        return;
    }
    if (number == 0) {
        out.push_back('0');
        return;
    }
    char buffer[64];
    if (std::trunc(number) == number && std::fabs(number) < 1e15) {
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed);
        if (ec == std::errc()) {
            out.append(buffer, static_cast<size_t>(end - buffer));
            return;
        }
    }
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), number);
    if (ec == std::errc()) out.append(buffer, static_cast<size_t>(end - buffer));
}

// An integer printed with at least `width` digits, as "%0<width>d" prints
// it, at `at`, which has room for 16 bytes; returns the end.
char* putPadded(char* at, int32_t value, int width) {
    if (value >= 0 && value < 100 && width == 2) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
        return at + 2;
    }
    if (value < 0 || width > 4) {
        char buffer[24];
        int length = std::snprintf(buffer, sizeof(buffer), "%0*d", width, value);
        length = std::clamp(length, 0, 15);
        std::memcpy(at, buffer, static_cast<size_t>(length));
        return at + length;
    }
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    for (auto count = end - digits; count < width; ++count) *at++ = '0';
    std::memcpy(at, digits, static_cast<size_t>(end - digits));
    return at + (end - digits);
}

// The integer's digits at `at`, which has room for 16 bytes; returns the end.
char* putChars(char* at, int32_t value) { return std::to_chars(at, at + 16, value).ptr; }

// A date or time pattern compiled once per column: the pattern's own text
// with a marker byte where each part goes. The markers are put in by the
// same replacements, in the same order, as formatDatePattern and
// formatTimePattern make, so a value comes out exactly as they give it.
class MomentTemplate {
public:
    // False when the pattern holds bytes that could be taken for markers.
    bool compile(std::string_view pattern, bool datePart, bool timePart) {
        for (char c : pattern)
            if (static_cast<unsigned char>(c) < kLastMarker + 1u) return false;
        text_ = std::string(pattern);
        if (datePart) {
            replace("yyyy", kYear4);
            replace("yy", kYear2);
            replace("MM", kMonth2);
            replace("M", kMonth);
            replace("dd", kDay2);
            replace("d", kDay);
        }
        if (timePart) {
            replace("HH", kHour2);
            replace("H", kHour);
            replace("hh", kHour12Padded);
            replace("h", kHour12);
            replace("mm", kMinute2);
            replace("m", kMinute);
            replace("ss", kSecond2);
            replace("s", kSecond);
            replace("tt", kMeridiem);
            replace("t", kMeridiemLetter);
        }
        return true;
    }

    void append(std::string& out, const DateTime& moment) const {
        // Put together on the stack and appended at once: each part is a few bytes.
        char buffer[512];
        if (text_.size() * 16 > sizeof(buffer)) {
            for (char c : text_) {
                char part[16];
                out.append(part, static_cast<size_t>(put(part, c, moment) - part));
            }
            return;
        }
        char* at = buffer;
        for (char c : text_) at = put(at, c, moment);
        out.append(buffer, static_cast<size_t>(at - buffer));
    }

private:
    enum Marker : char {
        kYear4 = 1, kYear2, kMonth2, kMonth, kDay2, kDay, kHour2, kHour, kHour12Padded, kHour12,
        kMinute2, kMinute, kSecond2, kSecond, kMeridiem, kMeridiemLetter
    };
    static constexpr unsigned kLastMarker = kMeridiemLetter;

    // The part a byte of the compiled pattern stands for, at `at`, which
    // has room for 16 bytes; returns the end.
    static char* put(char* at, char c, const DateTime& moment) {
        switch (static_cast<Marker>(c)) {
            case kYear4: return putPadded(at, moment.year, 4);
            case kYear2: return putPadded(at, moment.year % 100, 2);
            case kMonth2: return putPadded(at, moment.month, 2);
            case kMonth: return putChars(at, moment.month);
            case kDay2: return putPadded(at, moment.day, 2);
            case kDay: return putChars(at, moment.day);
            case kHour2: return putPadded(at, moment.hour, 2);
            case kHour: return putChars(at, moment.hour);
            case kHour12Padded: return putPadded(at, hour12(moment), 2);
            case kHour12: return putChars(at, hour12(moment));
            case kMinute2: return putPadded(at, moment.minute, 2);
            case kMinute: return putChars(at, moment.minute);
            case kSecond2: return putPadded(at, moment.second, 2);
            case kSecond: return putChars(at, moment.second);
            case kMeridiem:
                at[0] = moment.hour < 12 ? 'A' : 'P';
                at[1] = 'M';
                return at + 2;
            case kMeridiemLetter: *at = moment.hour < 12 ? 'A' : 'P'; return at + 1;
            default: *at = c; return at + 1;
        }
    }
    static int32_t hour12(const DateTime& moment) { return moment.hour % 12 == 0 ? 12 : moment.hour % 12; }

    void replace(std::string_view token, Marker marker) {
        size_t at = 0;
        while ((at = text_.find(token, at)) != std::string::npos) {
            text_.replace(at, token.size(), 1, static_cast<char>(marker));
            at += 1;
        }
    }

    std::string text_;
};

DateTime momentOf(const core::types::Date& date) { return DateTime{date.year, date.month, date.day, 0, 0, 0}; }
DateTime momentOf(const core::types::TimeOfDay& time) { return DateTime{0, 1, 1, time.hour, time.minute, time.second}; }

// How the values of one written column become fields.
class ColumnWriter {
public:
    ColumnWriter(std::optional<data_types::ColumnTypeSpec> spec, char delimiter)
        : spec_(std::move(spec)), delimiter_(delimiter) {
        if (!spec_) return;
        data_types::ColumnFormat format = spec_->getFormat();
        const auto* held = std::get_if<data_types::DateTimeFormat>(&format);
        heldPatterns_ = held != nullptr;
        data_types::DateTimeFormat patterns = held ? *held : data_types::DateTimeFormat{};
        switch (spec_->getType()) {
            case CellType::Date: compiled_ = moment_.compile(patterns.dateFormat, true, false); break;
            case CellType::Time: compiled_ = moment_.compile(patterns.timeFormat, false, true); break;
            case CellType::DateTime:
                compiled_ = held && moment_.compile(patterns.dateTimeFormat, true, true);
                break;
            default: break;
        }
    }

    // Appends the field of a text value holding `text`, as append does.
    void appendText(std::string& out, std::string_view text) const {
        const size_t start = out.size();
        out.append(text);
        quoteFieldFrom(out, start, delimiter_);
    }

    // Appends the value's field (nothing for an Empty or None value).
    void append(std::string& out, const CellValue& value) const {
        if (value.isEmpty() || value.isNone()) return;
        const size_t start = out.size();
        if (spec_ && spec_->getType() == value.type()) appendFormatted(out, value);
        else appendPlain(out, value);
        if (!value.dateText().empty()) keepDateText(out, start, value);
        quoteFieldFrom(out, start, delimiter_);
    }

private:
    // A date, time or date-time that kept the field it was read from saves
    // it in place of the text just written for it, while that is still the
    // same form (blanks around it).
    static void keepDateText(std::string& out, size_t start, const CellValue& value) {
        const std::string_view written(out.data() + start, out.size() - start);
        const std::string_view kept = value.dateTextOr(written);
        if (kept.data() == written.data()) return;
        out.resize(start);
        out.append(kept);
    }

    static void appendPlain(std::string& out, const CellValue& value) {
        switch (value.type()) {
            case CellType::Number: appendSavedNumber(out, value); break;
            case CellType::Text: out.append(value.textView()); break;
            default: out += value.toString();
        }
    }

    // A value in a column whose type is its kind: what the file held where
    // the value keeps it (numbers, Booleans), date-times in the column's
    // date-time pattern (the form they were read in), everything else as the
    // column shows it.
    void appendFormatted(std::string& out, const CellValue& value) const {
        switch (value.type()) {
            case CellType::Number: appendSavedNumber(out, value); return;
            case CellType::Text: out.append(value.textView()); return;
            case CellType::Boolean:
                if (!value.boolText().empty()) {
                    out.append(value.boolText());
                    return;
                }
                break;
            case CellType::Date:
                if (compiled_) {
                    moment_.append(out, momentOf(value.asDate()));
                    return;
                }
                break;
            case CellType::Time:
                if (compiled_) {
                    moment_.append(out, momentOf(value.asTime()));
                    return;
                }
                break;
            case CellType::DateTime:
                if (compiled_) {
                    moment_.append(out, value.asDateTime());
                    return;
                }
                if (heldPatterns_) {
                    data_types::ColumnFormat format = spec_->getFormat();
                    const auto& patterns = std::get<data_types::DateTimeFormat>(format);
                    DateTime moment = value.asDateTime();
                    out += data_types::formatTimePattern(
                        data_types::formatDatePattern(patterns.dateTimeFormat, moment.date()), moment.time());
                    return;
                }
                break;
            default: break;
        }
        out += spec_->format(value);
    }

    std::optional<data_types::ColumnTypeSpec> spec_;
    char delimiter_;
    bool heldPatterns_ = false;
    bool compiled_ = false;
    MomentTemplate moment_;
};

// ---- the table writer ---------------------------------------------------------

// The rows a save writes: a list, or a span of consecutive rows.
class RowList {
public:
    explicit RowList(const TableSelection& selection)
        : listed_(selection.rows),
          first_(selection.firstRow),
          count_(selection.rows ? selection.rows->size()
                                : selection.lastRow >= selection.firstRow
                                    ? static_cast<size_t>(selection.lastRow - selection.firstRow + 1)
                                    : 0) {}

    size_t size() const { return count_; }
    int64_t at(size_t index) const { return listed_ ? (*listed_)[index] : first_ + static_cast<int64_t>(index); }
    bool consecutive() const { return listed_ == nullptr; }
    // Rows that can be read a block at a time: ascending without repeats, none negative.
    bool ascending() const {
        if (!listed_) return first_ >= 0;
        for (size_t i = 0; i < count_; ++i)
            if ((*listed_)[i] < 0 || (i > 0 && (*listed_)[i] <= (*listed_)[i - 1])) return false;
        return true;
    }

private:
    const std::vector<int64_t>* listed_;
    int64_t first_;
    size_t count_;
};

struct Layout {
    const TableSelection& selection;
    RowList rows;
    size_t width;
    std::vector<ColumnWriter> columns;
    // The stored column of each written one (a paged table's column order).
    std::vector<int64_t> stored;

    int64_t columnAt(size_t k) const { return selection.firstColumn + static_cast<int64_t>(k); }
    // Tells the selection's progress that `done` rows of the list are written.
    void written(size_t done) const {
        if (selection.progress && rows.size() > 0) selection.progress(static_cast<double>(done) / rows.size());
    }
};

CellAddress addressAt(int64_t row, int64_t column) {
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

// Appends one row from a reader of its k-th value.
template <typename ValueAt>
void appendRow(std::string& out, const Layout& layout, ValueAt&& valueAt) {
    for (size_t k = 0; k < layout.width; ++k) {
        if (k > 0) out.push_back(layout.selection.delimiter);
        layout.columns[k].append(out, valueAt(k));
    }
    out.push_back('\n');
}

// Rows one at a time through the sheet's cell reads, on the calling thread:
// for what the block readers do not cover (formula results, rows out of order).
void writeRowByRow(storage::Sheet& sheet, const Layout& layout, ReplacingFileWriter& out) {
    std::string line;
    for (size_t index = 0; index < layout.rows.size(); ++index) {
        const int64_t row = layout.rows.at(index);
        line.clear();
        appendRow(line, layout, [&](size_t k) {
            const CellAddress address = addressAt(row, layout.columnAt(k));
            return layout.selection.columnFormats ? sheet.getCellValue(address) : sheet.getCell(address).value;
        });
        out.write(line);
        if (index % 65536 == 65535) layout.written(index + 1);
    }
}

// One field placed in a block's gathered field texts.
struct Piece {
    uint32_t position;  // the row's place in the block
    uint32_t begin;
    uint32_t length;
};

// Rows [begin, end) of the list from the in-memory store: each column's
// stored values are visited once, in place, then the lines are put together.
void formatStoredBlock(storage::Sheet& sheet, const Layout& layout, size_t begin, size_t end, std::string& out) {
    const int64_t firstRow = layout.rows.at(begin);
    const int64_t lastRow = layout.rows.at(end - 1);
    // Kept by each thread from block to block: memory handed back to the
    // system and taken again costs every thread of the process a stall.
    thread_local std::string fields;
    thread_local std::vector<std::vector<Piece>> pieces;
    thread_local std::vector<size_t> next;
    fields.clear();
    if (pieces.size() < layout.width) pieces.resize(layout.width);
    for (size_t k = 0; k < layout.width; ++k) pieces[k].clear();
    next.assign(layout.width, 0);
    for (size_t k = 0; k < layout.width; ++k) {
        const int64_t column = layout.columnAt(k);
        if (column < 0) continue;
        size_t cursor = begin;
        const ColumnWriter& writer = layout.columns[k];
        std::vector<Piece>& placed = pieces[k];
        sheet.forEachStoredValue(static_cast<uint64_t>(column), static_cast<uint64_t>(firstRow),
                                 static_cast<uint64_t>(lastRow), [&](uint64_t row, const CellValue& value) {
                                     size_t position;
                                     if (layout.rows.consecutive()) {
                                         position = static_cast<size_t>(static_cast<int64_t>(row) - firstRow);
                                     } else {
                                         while (cursor < end && layout.rows.at(cursor) < static_cast<int64_t>(row))
                                             ++cursor;
                                         if (cursor == end || layout.rows.at(cursor) != static_cast<int64_t>(row))
                                             return;
                                         position = cursor - begin;
                                     }
                                     const size_t at = fields.size();
                                     writer.append(fields, value);
                                     if (fields.size() > at)
                                         placed.push_back(Piece{static_cast<uint32_t>(position),
                                                                static_cast<uint32_t>(at),
                                                                static_cast<uint32_t>(fields.size() - at)});
                                 });
    }
    out.reserve(fields.size() + (end - begin) * (layout.width + 1));
    const char delimiter = layout.selection.delimiter;
    for (size_t position = 0; position < end - begin; ++position) {
        for (size_t k = 0; k < layout.width; ++k) {
            if (k > 0) out.push_back(delimiter);
            const std::vector<Piece>& placed = pieces[k];
            if (next[k] < placed.size() && placed[next[k]].position == position) {
                out.append(fields, placed[next[k]].begin, placed[next[k]].length);
                ++next[k];
            }
        }
        out.push_back('\n');
    }
}

size_t workerCount() { return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

// The in-memory store: blocks of rows formatted in parallel, a wave at a
// time, and written in order; the next wave is formatted while this thread
// writes the last one.
void writeStoredBlocks(storage::Sheet& sheet, const Layout& layout, ReplacingFileWriter& out) {
    const size_t total = layout.rows.size();
    // Blocks of about 4K cells, a wave of one a worker: coarse enough for
    // the pool, small enough that two waves of them, with the writer's
    // buffers, stay below what a load of the table held at its peak.
    const size_t blockRows = std::clamp<size_t>(4096 / std::max<size_t>(layout.width, 1), 16, 1024);
    const size_t blocks = (total + blockRows - 1) / blockRows;
    const size_t wave = workerCount();
    std::vector<std::string> texts[2] = {std::vector<std::string>(wave), std::vector<std::string>(wave)};
    auto format = [&](size_t first, std::vector<std::string>& into) {
        utils::parallelFor(size_t{0}, std::min(wave, blocks - first), [&](size_t i) {
            // Formatted apart from its neighbours, whose lengths share its cache line.
            const size_t begin = (first + i) * blockRows;
            std::string text = std::move(into[i]);
            text.clear();
            formatStoredBlock(sheet, layout, begin, std::min(total, begin + blockRows), text);
            into[i] = std::move(text);
        });
    };
    if (blocks == 0) return;
    format(0, texts[0]);
    const char formatted = 0;
    auto awaitNext = [&](tbb::task_group& next) {
        next.wait();
        utils::takeOver(&formatted);
    };
    for (size_t first = 0, turn = 0; first < blocks; first += wave, turn ^= 1) {
        tbb::task_group next;
        if (first + wave < blocks)
            next.run(utils::HandedOver([&, first, turn] { format(first + wave, texts[turn ^ 1]); }, &formatted));
        try {
            for (size_t i = 0; i < std::min(wave, blocks - first); ++i) out.write(texts[turn][i]);
            layout.written(std::min(total, (first + wave) * blockRows));
        } catch (...) {
            awaitNext(next);
            throw;
        }
        awaitNext(next);
    }
}

// The paged store: the listed rows of one page at a time, formatted on the
// worker pool a few pages ahead and written in order as they come. Pages not
// in memory are decoded from their files a row at a time for the save alone,
// so a save neither fills the cache nor holds more than a row of values per
// worker. Row 0 is read through the sheet, as it may be the store's header
// row, and so are rows past what a page store can hold.
void writePagedRows(storage::Sheet& sheet, storage::paged::PagedStorage& store, const Layout& layout,
                    ReplacingFileWriter& out) {
    const size_t total = layout.rows.size();
    auto stored = [](int64_t row) { return row > 0 && row <= INT32_MAX; };
    auto throughSheet = [&](size_t index) {
        const int64_t row = layout.rows.at(index);
        std::string line;
        appendRow(line, layout, [&](size_t k) { return sheet.getCellValue(addressAt(row, layout.columnAt(k))); });
        out.write(line);
    };
    // The rows are ascending, so those not stored come first or last.
    size_t begin = 0, end = total;
    for (; begin < total && !stored(layout.rows.at(begin)); ++begin) throughSheet(begin);
    while (end > begin && !stored(layout.rows.at(end - 1))) --end;

    // The listed rows of one page, [begin, end) of layout.rows, and their text.
    struct alignas(64) PageRows {
        size_t begin = 0, end = 0;
        std::string text;
    };
    // The written columns' stored ones as the page files number them; a
    // column no page holds reads as empty.
    std::vector<int32_t> columns;
    for (int64_t column : layout.stored)
        columns.push_back(column >= 0 && column <= INT32_MAX ? static_cast<int32_t>(column) : -1);
    // What each worker reads its pages into, kept from page to page.
    tbb::enumerable_thread_specific<storage::paged::PagedStorage::ColumnPageScratch> scratches;
    // Enough pages on their way to keep every worker busy while the pages
    // before them are written; each holds its text until then. The pages on
    // their way are always consecutive ones, so page n takes slot n modulo
    // their number, whose page is written by then.
    std::vector<PageRows> slots(workerCount() + 2);
    size_t next = begin, taken = 0;
    static const CellValue kEmpty;
    // The pool runs the serial filters on whichever worker comes and passes
    // the slots between the filters: each hand-off is marked for the thread
    // checker (pool_handoff.h), and every run marks `finished` at its end.
    const char finished = 0;
    try {
        tbb::parallel_pipeline(
            slots.size(),
            tbb::make_filter<void, PageRows*>(
                tbb::filter_mode::serial_in_order,
                utils::HandedOver([&](tbb::flow_control& control) -> PageRows* {
                    const utils::InTurn turn(&next);
                    if (next == end) {
                        control.stop();
                        return nullptr;
                    }
                    PageRows& rows = slots[taken++ % slots.size()];
                    const utils::InTurn passed(&rows);
                    const int64_t page = layout.rows.at(next) / storage::paged::kRowsPerPage;
                    rows.begin = next;
                    while (next < end && layout.rows.at(next) / storage::paged::kRowsPerPage == page) ++next;
                    rows.end = next;
                    return &rows;
                }, &finished)) &
                tbb::make_filter<PageRows*, PageRows*>(
                    tbb::filter_mode::parallel,
                    utils::HandedOver([&](PageRows* rows) {
                        const utils::InTurn passed(rows);
                        // Formatted apart from the other slots, whose lengths share its cache line.
                        std::string text = std::move(rows->text);
                        text.clear();
                        size_t index = rows->begin;
                        auto appendEmptyUpTo = [&](int64_t row) {
                            for (; index < rows->end && layout.rows.at(index) < row; ++index)
                                appendRow(text, layout, [](size_t) -> const CellValue& { return kEmpty; });
                        };
                        // Only the written columns are decoded, their texts
                        // copied straight from the page files' bytes.
                        const size_t width = columns.size();
                        store.readColumnPages(
                            static_cast<int32_t>(layout.rows.at(rows->begin)),
                            static_cast<int32_t>(layout.rows.at(rows->end - 1)) + 1, columns,
                            [&](int32_t first, int32_t count, std::span<const storage::paged::ColumnCell> cells) {
                                for (int32_t k = 0; k < count; ++k) {
                                    const int32_t row = first + k;
                                    appendEmptyUpTo(row);
                                    if (index == rows->end || layout.rows.at(index) != row) continue;
                                    const storage::paged::ColumnCell* cell = cells.data() + static_cast<size_t>(k) * width;
                                    for (size_t c = 0; c < width; ++c) {
                                        if (c > 0) text.push_back(layout.selection.delimiter);
                                        if (cell[c].isText) layout.columns[c].appendText(text, cell[c].text);
                                        else layout.columns[c].append(text, cell[c].value);
                                    }
                                    text.push_back('\n');
                                    ++index;
                                }
                            },
                            &scratches.local());
                        // Rows past the store's rows are written empty.
                        appendEmptyUpTo(INT64_MAX);
                        rows->text = std::move(text);
                        return rows;
                    }, &finished)) &
                tbb::make_filter<PageRows*, void>(tbb::filter_mode::serial_in_order,
                                                  utils::HandedOver([&](PageRows* rows) {
                                                      const utils::InTurn turn(&out);
                                                      const utils::InTurn passed(rows);
                                                      out.write(rows->text);
                                                      layout.written(rows->end);
                                                  }, &finished)));
    } catch (...) {
        utils::takeOver(&finished);
        throw;
    }
    utils::takeOver(&finished);
    for (; end < total; ++end) throughSheet(end);
}

// The last of the store's rows [1, lastRow] holding a value in one of the
// `stored` columns (those written), or 0 (the header row) when none does;
// read from the end a page's worth at a time.
int64_t lastRowHoldingValue(storage::paged::PagedStorage& store, int64_t lastRow, const std::vector<int64_t>& stored) {
    for (int64_t end = std::min<int64_t>(lastRow, store.getRowCount() - 1); end >= 1;) {
        const int64_t from = std::max<int64_t>(1, end - storage::paged::kRowsPerPage + 1);
        int64_t found = 0;
        store.scanRowCells(static_cast<int32_t>(from), static_cast<int32_t>(end) + 1,
                           [&](int32_t row, std::span<const CellValue> cells) {
                               for (int64_t column : stored)
                                   if (column >= 0 && static_cast<size_t>(column) < cells.size() &&
                                       !cells[static_cast<size_t>(column)].isEmpty()) {
                                       found = row;
                                       return;
                                   }
                           });
        if (found > 0) return found;
        end = from - 1;
    }
    return 0;
}

}  // namespace

void appendCsvField(std::string& out, std::string_view text, char delimiter) {
    if (!needsQuotes(text, delimiter)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

void writeTable(storage::Sheet& sheet, const std::string& path, const TableSelection& asked) {
    const bool paged = sheet.isPagedMode() && sheet.getPagedStorage()->isOpen();
    TableSelection selection = asked;
    // A span of a paged table ends at its last row holding a value, as the
    // in-memory store ends: rows left empty at the end (inserted there, or
    // cleared) are not written as empty lines. Listed rows are written as listed.
    // The stored column of each written one: the columns are written as
    // shown, each from the stored column the column order shows there.
    std::vector<int64_t> stored;
    if (paged) {
        for (int64_t column = selection.firstColumn; column <= selection.lastColumn; ++column)
            stored.push_back(column < 0 ? column
                                        : static_cast<int64_t>(sheet.storedColumnOf(static_cast<uint64_t>(column))));
    }
    if (paged && !selection.rows && selection.lastRow > 0)
        selection.lastRow = lastRowHoldingValue(*sheet.getPagedStorage(), selection.lastRow, stored);
    Layout layout{selection, RowList(selection),
                  selection.lastColumn >= selection.firstColumn
                      ? static_cast<size_t>(selection.lastColumn - selection.firstColumn + 1)
                      : 0,
                  {}, std::move(stored)};
    // The columns' specifications, looked up once.
    layout.columns.reserve(layout.width);
    for (size_t k = 0; k < layout.width; ++k) {
        std::optional<data_types::ColumnTypeSpec> spec;
        const uint64_t column = static_cast<uint64_t>(layout.columnAt(k));
        if (selection.columnFormats && sheet.hasColumnTypeSpec(column)) spec = sheet.getColumnTypeSpec(column);
        layout.columns.emplace_back(std::move(spec), selection.delimiter);
    }

    ReplacingFileWriter out(path);
    const bool inOrder = layout.rows.ascending();
    if (paged) {
        if (inOrder) writePagedRows(sheet, *sheet.getPagedStorage(), layout, out);
        else writeRowByRow(sheet, layout, out);
    } else if (inOrder && sheet.getMemoryStats().formulaCount == 0) {
        // Without formulas every cell reads as its stored value.
        writeStoredBlocks(sheet, layout, out);
    } else {
        writeRowByRow(sheet, layout, out);
    }
    out.commit();
}

}  // namespace spreadsheet::services::persistence
