#include "spreadsheet/services/persistence/csv_scanner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/services/persistence/file_errors.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;

namespace {

// How many leading bytes of a file are checked for binary content.
constexpr size_t kBinaryProbeBytes = 64 * 1024;
// Bytes read from a file at a time by the record reader.
constexpr size_t kReadChunk = 1 << 20;

const char* findByte(const char* from, const char* to, char byte) {
    if (from >= to) return nullptr;
    return static_cast<const char*>(std::memchr(from, byte, static_cast<size_t>(to - from)));
}

// A quote at `quote` opens a quoted stretch when only blanks stand between it
// and the start of its field.
bool opensField(const char* recordBegin, const char* quote, char delimiter) {
    const char* p = quote;
    while (p > recordBegin) {
        char c = p[-1];
        if (c == delimiter) return true;
        if (c != ' ' && c != '\t') return false;
        --p;
    }
    return true;
}

RecordBounds endAt(const char* base, const char* lineEnd, const char* textEnd) {
    RecordBounds bounds;
    size_t end = static_cast<size_t>(lineEnd - base);
    bounds.next = lineEnd < textEnd ? end + 1 : end;
    if (end > 0 && lineEnd > base && lineEnd[-1] == '\r') --end;
    bounds.contentEnd = end;
    return bounds;
}

// A run of whole lines without a double quote, from the start of a text: up
// to `wanted` LFs are counted. A quote ends the run unread (with `quote` set):
// what was counted then is of no use to the caller.
struct LineRun {
    size_t lines = 0;  // LFs counted
    size_t end = 0;    // offset after the last LF counted
    size_t crlf = 0;   // of those LFs, the ones right after a CR
    bool quote = false;
};

#if defined(__SSE2__)
// The LFs and CR-LF pairs of 16 * `groups` bytes (at most 255 groups, so that
// no byte counter overflows), and whether a quote is among them. `crBefore`
// tells whether the byte before them is a CR.
struct GroupCounts {
    size_t lines = 0;
    size_t crlf = 0;
    bool quote = false;
};

GroupCounts countGroups(const char* text, size_t groups, bool crBefore) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i zero = _mm_setzero_si128();
    __m128i lines = zero;
    __m128i crlf = zero;
    __m128i quotes = zero;
    __m128i last = crBefore ? _mm_slli_si128(cr, 15) : zero;  // only its top byte is used
    for (size_t g = 0; g < groups; ++g) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * g));
        const __m128i before = _mm_or_si128(_mm_slli_si128(bytes, 1), _mm_srli_si128(last, 15));
        const __m128i lfs = _mm_cmpeq_epi8(bytes, lf);
        // A matching byte compares to all ones, that is minus one.
        lines = _mm_sub_epi8(lines, lfs);
        crlf = _mm_sub_epi8(crlf, _mm_and_si128(lfs, _mm_cmpeq_epi8(before, cr)));
        quotes = _mm_or_si128(quotes, _mm_cmpeq_epi8(bytes, quote));
        last = bytes;
    }
    auto total = [&](__m128i counts) {
        const __m128i sums = _mm_sad_epu8(counts, zero);
        return static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
    };
    return GroupCounts{total(lines), total(crlf), _mm_movemask_epi8(quotes) != 0};
}
#endif

LineRun scanLineRun(const char* text, size_t size, size_t wanted) {
    LineRun run;
    if (wanted == 0) return run;
    size_t i = 0;
    bool crBefore = false;  // the byte before position i is a CR
#if defined(__SSE2__)
    // Whole stretches of lines are counted at once while the wanted LF is not among them.
    while (size - i >= 16) {
        const size_t groups = std::min<size_t>((size - i) / 16, 255);
        const GroupCounts counts = countGroups(text + i, groups, crBefore);
        if (counts.quote) {
            run.quote = true;
            return run;
        }
        if (run.lines + counts.lines >= wanted) break;
        run.lines += counts.lines;
        run.crlf += counts.crlf;
        i += 16 * groups;
        crBefore = text[i - 1] == '\r';
    }
    // Then sixteen bytes at a time: a bit mask each of the LFs, CRs and quotes.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i quote = _mm_set1_epi8('"');
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)) != 0) {
            run.quote = true;
            return run;
        }
        const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
        const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, cr)));
        const unsigned crlfs = lfs & ((crs << 1) | (crBefore ? 1u : 0u));
        crBefore = (crs >> 15) != 0;
        const auto count = static_cast<size_t>(std::popcount(lfs));
        if (run.lines + count >= wanted) {
            // The LF that completes the count: drop the lower ones.
            unsigned rest = lfs;
            for (size_t k = run.lines + 1; k < wanted; ++k) rest &= rest - 1;
            const int bit = std::countr_zero(rest);
            const unsigned upTo = (2u << bit) - 1;
            run.crlf += static_cast<size_t>(std::popcount(crlfs & upTo));
            run.lines = wanted;
            run.end = i + static_cast<size_t>(bit) + 1;
            return run;
        }
        run.lines += count;
        run.crlf += static_cast<size_t>(std::popcount(crlfs));
    }
#endif
    for (; i < size; ++i) {
        const char c = text[i];
        if (c == '"') {
            run.quote = true;
            return run;
        }
        if (c == '\n') {
            ++run.lines;
            if (crBefore) ++run.crlf;
            if (run.lines == wanted) {
                run.end = i + 1;
                return run;
            }
        }
        crBefore = c == '\r';
    }
    // Every LF of the text was counted.
    const size_t lastLf = std::string_view(text, size).rfind('\n');
    run.end = lastLf == std::string_view::npos ? 0 : lastLf + 1;
    return run;
}

// The failure of opening a file to read, naming the file and the reason.
EngineException openFailure(const std::filesystem::path& path, int error) {
    return EngineException("Cannot open file: " + path.string() + ": " + fileErrorReason(FileCall::OpenForRead, error));
}

// Opens a file for reading only when it is a regular file: anything else (a
// named pipe would block the open until a writer comes) is refused before it
// is opened. The open itself does not block, and the type is checked again on
// the opened descriptor, in case the file was swapped in between.
std::FILE* openRegularFile(const std::filesystem::path& path, uint64_t* size = nullptr) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) throw EngineException("File not found: " + path.string());
    if (std::filesystem::is_directory(status)) throw openFailure(path, EISDIR);
    if (!std::filesystem::is_regular_file(status)) throw EngineException("Not a regular file: " + path.string());
    const int injected = injectedFileError(FileCall::OpenForRead);
    int fd = injected ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw openFailure(path, injected ? injected : errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw EngineException("Not a regular file: " + path.string());
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        const int error = errno;
        ::close(fd);
        throw openFailure(path, error);
    }
    // Every read asks for a whole file or a large chunk of it, which the
    // stream would pass through its own buffer only to copy it: without one,
    // opening a file allocates nothing more.
    std::setvbuf(file, nullptr, _IONBF, 0);
    if (size) *size = static_cast<uint64_t>(info.st_size);
    return file;
}

}  // namespace

std::string_view skipByteOrderMark(std::string_view text) {
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    return text;
}

RecordBounds findRecord(std::string_view text, size_t begin, char delimiter, bool atEnd) {
    const char* base = text.data();
    const char* end = base + text.size();
    const char* recordBegin = base + begin;
    const char* p = recordBegin;
    RecordBounds incomplete;
    incomplete.complete = false;
    incomplete.contentEnd = incomplete.next = text.size();

    while (true) {
        // Outside quotes: the record ends at the next LF unless a quote that
        // opens a field comes first.
        const char* lf = findByte(p, end, '\n');
        const char* lineEnd = lf ? lf : end;
        const char* quote = findByte(p, lineEnd, '"');
        while (quote && !opensField(recordBegin, quote, delimiter)) quote = findByte(quote + 1, lineEnd, '"');
        if (!quote) {
            if (!lf && !atEnd) return incomplete;
            return endAt(base, lineEnd, end);
        }
        // Inside quotes: look for the closing quote; a doubled quote stays inside.
        const char* open = quote;
        p = quote + 1;
        while (true) {
            const char* close = findByte(p, end, '"');
            if (!close) {
                if (!atEnd) return incomplete;
                // Never closed: the stretch runs to the end of its own line.
                const char* openLineEnd = findByte(open, end, '\n');
                return endAt(base, openLineEnd ? openLineEnd : end, end);
            }
            if (close + 1 == end && !atEnd) return incomplete;
            if (close + 1 < end && close[1] == '"') {
                p = close + 2;
                continue;
            }
            p = close + 1;
            break;
        }
    }
}

namespace {

// Walks the fields of a record by the dialect, as findRecord reads it: a
// double quote opens a quoted stretch only where it opens a field (blanks
// allowed before it); inside the stretch two quotes in a row give one quote
// and a single one closes it; every other quote is an ordinary byte. `byte`
// gets each byte of the current field and `endField` is called at each field's
// end, answering false to stop the walk.
template <typename Byte, typename EndField>
void walkFields(std::string_view record, char delimiter, Byte&& byte, EndField&& endField) {
    bool inQuotes = false;
    bool atFieldStart = true;  // only blanks so far in this field
    for (size_t i = 0; i < record.size(); ++i) {
        char c = record[i];
        if (inQuotes) {
            if (c != '"') {
                byte(c);
            } else if (i + 1 < record.size() && record[i + 1] == '"') {
                byte('"');
                ++i;
            } else {
                inQuotes = false;
            }
        } else if (c == delimiter) {
            if (!endField()) return;
            atFieldStart = true;
        } else if (c == '"' && atFieldStart) {
            inQuotes = true;
            atFieldStart = false;
        } else {
            if (c != ' ' && c != '\t') atFieldStart = false;
            byte(c);
        }
    }
    endField();
}

}  // namespace

void splitRecord(std::string_view record, char delimiter, std::vector<std::string>& fields) {
    fields.clear();
    std::string current;
    walkFields(
        record, delimiter, [&](char c) { current.push_back(c); },
        [&] {
            fields.push_back(std::move(current));
            current.clear();
            return true;
        });
}

std::vector<std::string> splitRecord(std::string_view record, char delimiter) {
    std::vector<std::string> fields;
    splitRecord(record, delimiter, fields);
    return fields;
}

size_t splitRecordViews(std::string_view record, char delimiter, std::vector<std::string_view>& fields,
                        std::string& scratch, size_t maxFields) {
    fields.clear();
    if (maxFields == 0) return 0;
    const char* begin = record.data();
    const char* end = begin + record.size();
    if (!findByte(begin, end, '"')) {
        // No quotes: every field is a plain slice of the record.
        const char* p = begin;
        while (true) {
            const char* d = findByte(p, end, delimiter);
            if (!d) {
                fields.emplace_back(p, static_cast<size_t>(end - p));
                return fields.size();
            }
            fields.emplace_back(p, static_cast<size_t>(d - p));
            if (fields.size() == maxFields) return fields.size();
            p = d + 1;
        }
    }
    // Quoted fields lose their quotes: build them in scratch, sized up front
    // so the views into it stay valid.
    scratch.clear();
    scratch.reserve(record.size());
    size_t fieldStart = 0;
    walkFields(
        record, delimiter, [&](char c) { scratch.push_back(c); },
        [&] {
            fields.emplace_back(scratch.data() + fieldStart, scratch.size() - fieldStart);
            fieldStart = scratch.size();
            return fields.size() < maxFields;
        });
    return fields.size();
}

size_t countFields(std::string_view record, char delimiter) {
    if (record.find('"') == std::string_view::npos) {
        return static_cast<size_t>(std::count(record.begin(), record.end(), delimiter)) + 1;
    }
    size_t count = 0;
    walkFields(
        record, delimiter, [](char) {},
        [&] {
            ++count;
            return true;
        });
    return count;
}

bool looksBinary(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

LargeMemory::LargeMemory(size_t bytes) {
    if (bytes == 0) return;
    if (bytes < kMappedBytes) {
        base_ = ::operator new(bytes);
        bytes_ = bytes;
        return;
    }
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    ::madvise(mapped, bytes, MADV_HUGEPAGE);
    base_ = mapped;
    bytes_ = bytes;
}

void LargeMemory::discardBelow(size_t offset) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes_ < kMappedBytes) return;  // heap memory is not ours to hand back
    auto base = reinterpret_cast<uintptr_t>(base_);
    uintptr_t limit = (base + std::min(offset, bytes_)) & ~uintptr_t{kHugePage - 1};
    if (limit <= base + discarded_) return;
    size_t end = limit - base;
    ::madvise(static_cast<char*>(base_) + discarded_, end - discarded_, MADV_DONTNEED);
    discarded_ = end;
}

void LargeMemory::release() {
    if (!base_) return;
    if (bytes_ < kMappedBytes) ::operator delete(base_);
    else ::munmap(base_, bytes_);
}

LargeMemory::~LargeMemory() { release(); }

LargeMemory::LargeMemory(LargeMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      discarded_(std::exchange(other.discarded_, 0)) {}

LargeMemory& LargeMemory::operator=(LargeMemory&& other) noexcept {
    if (this != &other) {
        release();
        base_ = std::exchange(other.base_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        discarded_ = std::exchange(other.discarded_, 0);
    }
    return *this;
}

LargeArray<char> readCsvFile(const std::filesystem::path& path, uint64_t maxBytes) {
    uint64_t size = 0;
    std::FILE* file = openRegularFile(path, &size);
    if (size > maxBytes) {
        std::fclose(file);
        throw EngineException("File too large to read at once: " + path.string() + " (" + std::to_string(size) +
                              " bytes)");
    }
    LargeArray<char> bytes;
    size_t got = 0;
    bool failed = false;
    try {
        bytes = LargeArray<char>(static_cast<size_t>(size));
        got = size ? std::fread(bytes.data(), 1, static_cast<size_t>(size), file) : 0;
        failed = std::ferror(file) != 0;
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    if (failed) throw EngineException("Cannot read file: " + path.string());
    // The file may have shrunk since its size was taken.
    bytes.resize(got);
    if (looksBinary(std::string_view(bytes.data(), got).substr(0, kBinaryProbeBytes))) {
        throw EngineException("Not a CSV text file (binary content): " + path.string());
    }
    return bytes;
}

void checkReadableFile(const std::filesystem::path& path) { std::fclose(openRegularFile(path)); }

CsvRecordReader::CsvRecordReader(const std::filesystem::path& path, char delimiter, size_t maxRecordBytes)
    : path_(path), delimiter_(delimiter), maxRecordBytes_(maxRecordBytes) {
    file_ = openRegularFile(path, &fileSize_);
}

CsvRecordReader::~CsvRecordReader() {
    if (file_) std::fclose(file_);
}

bool CsvRecordReader::fill() {
    if (eof_) return false;
    // Drop what was consumed, then read at least as much as is pending so a
    // long record is rescanned only a logarithmic number of times.
    buffer_.erase(0, start_);
    start_ = 0;
    size_t want = std::max(kReadChunk, buffer_.size());
    // A file smaller than a chunk costs what it holds: the read asks for the
    // bytes the file had when it was opened and one more, which shows its end
    // at once (a file that grew since reads on a chunk at a time).
    if (bytesRead_ <= fileSize_) want = static_cast<size_t>(std::min<uint64_t>(want, fileSize_ - bytesRead_ + 1));
    size_t old = buffer_.size();
    buffer_.resize(old + want);
    size_t got = std::fread(buffer_.data() + old, 1, want, file_);
    buffer_.resize(old + got);
    bytesRead_ += got;
    if (got < want) {
        if (std::ferror(file_)) throw EngineException("Cannot read file: " + path_.string());
        eof_ = true;
    }
    if (first_) {
        first_ = false;
        if (looksBinary(std::string_view(buffer_).substr(0, kBinaryProbeBytes))) {
            throw EngineException("Not a CSV text file (binary content): " + path_.string());
        }
        if (std::string_view(buffer_).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            start_ = kByteOrderMark.size();
        }
    }
    return got > 0;
}

bool CsvRecordReader::next(std::string_view& record) {
    if (first_) fill();
    while (true) {
        if (start_ >= buffer_.size() && eof_) return false;
        RecordBounds bounds = findRecord(buffer_, start_, delimiter_, eof_);
        size_t pending = bounds.complete ? bounds.contentEnd - start_ : buffer_.size() - start_;
        if (pending > maxRecordBytes_) {
            throw EngineException("CSV record longer than " + std::to_string(maxRecordBytes_) + " bytes in " +
                                  path_.string() + " (record " + std::to_string(records_ + 1) + ")");
        }
        if (bounds.complete) {
            if (bounds.next == start_ && eof_) return false;
            record = std::string_view(buffer_).substr(start_, bounds.contentEnd - start_);
            start_ = bounds.next;
            ++records_;
            return true;
        }
        fill();
    }
}

void RecordBlock::clear() {
    text.clear();
    spans.clear();
    count = 0;
    tallyBytes = 0;
}

size_t CsvRecordReader::takeRecords(size_t wanted, RecordBlock& block) {
    block.clear();
    if (wanted == 0) return 0;
    if (first_) fill();
    // Lines without quotes are whole records: found by counting LFs and taken
    // in one copy. Anything else goes record by record.
    size_t scanned = start_;  // after the last LF counted
    size_t lines = 0;
    size_t crlf = 0;
    while (true) {
        LineRun run = scanLineRun(buffer_.data() + scanned, buffer_.size() - scanned, wanted - lines);
        if (run.quote) return takeRecordByRecord(wanted, block);
        lines += run.lines;
        crlf += run.crlf;
        scanned += run.end;
        if (lines == wanted || eof_) break;
        // A record too long to hold is refused there.
        if (buffer_.size() - scanned > maxRecordBytes_) return takeRecordByRecord(wanted, block);
        const size_t consumed = start_;
        fill();
        scanned -= consumed;
    }
    size_t end = scanned;
    uint64_t tail = 0;
    if (lines < wanted && scanned < buffer_.size()) {
        // The file's last record, without a line end.
        if (findByte(buffer_.data() + scanned, buffer_.data() + buffer_.size(), '"'))
            return takeRecordByRecord(wanted, block);
        end = buffer_.size();
        tail = (end - scanned) - (buffer_[end - 1] == '\r' ? 1 : 0) + 1;
    }
    if (end - start_ > maxRecordBytes_) return takeRecordByRecord(wanted, block);
    block.text.assign(buffer_, start_, end - start_);
    block.count = lines + (tail != 0 ? 1 : 0);
    block.tallyBytes = (scanned - start_) - crlf + tail;
    start_ = end;
    records_ += block.count;
    return block.count;
}

size_t CsvRecordReader::takeRecordByRecord(size_t wanted, RecordBlock& block) {
    std::string_view record;
    while (block.count < wanted && next(record)) {
        block.spans.emplace_back(block.text.size(), record.size());
        block.text.append(record);
        block.tallyBytes += record.size() + 1;
        ++block.count;
    }
    return block.count;
}

}  // namespace spreadsheet::services::persistence
