#pragma once
// Byte-level helpers shared by the page files and the store's meta file:
// little-endian encoding, a bounds-checked reader, whole-file reads and
// replacing writes, and the clock units the files record.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace spreadsheet::storage::paged {

// The little-endian field encodings, handed as raw bytes to the derived
// class's put(bytes, count).
template <typename Sink>
class FieldWriter {
public:
    void u8(uint8_t v) {
        const auto byte = static_cast<char>(v);
        sink().put(&byte, 1);
    }
    void u16(uint16_t v) { number(v); }
    void u32(uint32_t v) { number(v); }
    void i32(int32_t v) { number(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { number(static_cast<uint64_t>(v)); }
    void f64(double v) { number(std::bit_cast<uint64_t>(v)); }
    // A uint32 byte length, then the bytes.
    void text(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        sink().put(s.data(), s.size());
    }
    // Seven bits a byte, lowest first; the high bit of every byte but the
    // last is set. From one byte (below 128) to ten.
    void varint(uint64_t v) {
        if (v < 0x80) {
            u8(static_cast<uint8_t>(v));
            return;
        }
        char bytes[10];
        size_t n = 0;
        for (; v >= 0x80; v >>= 7) bytes[n++] = static_cast<char>((v & 0x7F) | 0x80);
        bytes[n++] = static_cast<char>(v);
        sink().put(bytes, n);
    }

private:
    template <typename T>
    void number(T v) {
        if constexpr (std::endian::native == std::endian::big) {
            T r = 0;
            for (size_t i = 0; i < sizeof(T); ++i) r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xFF));
            v = r;
        }
        char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        sink().put(bytes, sizeof(T));
    }
    Sink& sink() { return static_cast<Sink&>(*this); }
};

// Appends little-endian fields to a byte string.
class ByteWriter : public FieldWriter<ByteWriter> {
public:
    explicit ByteWriter(std::string& out) : out_(out) {}
    void put(const char* bytes, size_t count) { out_.append(bytes, count); }

private:
    std::string& out_;
};

// Counts the bytes a ByteWriter would append for the same calls, so that a
// buffer can be sized before it is filled.
class ByteCounter : public FieldWriter<ByteCounter> {
public:
    void put(const char*, size_t count) { size_ += count; }
    size_t size() const { return size_; }
    size_t position() const { return size_; }

private:
    size_t size_ = 0;
};

// Writes what a ByteWriter appends into a byte string from its start, using
// all the memory the string already has before growing it; finish() cuts it
// to what was written. Cheaper than appending field by field when the string
// is reused for content of much the same size.
class BufferWriter : public FieldWriter<BufferWriter> {
public:
    explicit BufferWriter(std::string& out) : out_(out) {
        out_.resize(std::max(out_.capacity(), size_t{64}));
        at_ = out_.data();
        end_ = at_ + out_.size();
    }
    [[gnu::always_inline]] void put(const char* bytes, size_t count) {
        if (count > static_cast<size_t>(end_ - at_)) [[unlikely]]
            grow(count);
        std::memcpy(at_, bytes, count);
        at_ += count;
    }
    // As FieldWriter::varint, written in place.
    [[gnu::always_inline]] void varint(uint64_t v) {
        if (static_cast<size_t>(end_ - at_) < 10) [[unlikely]]
            grow(10);
        char* at = at_;
        for (; v >= 0x80; v >>= 7) *at++ = static_cast<char>((v & 0x7F) | 0x80);
        *at++ = static_cast<char>(v);
        at_ = at;
    }
    void finish() { out_.resize(static_cast<size_t>(at_ - out_.data())); }
    // Bytes written so far.
    size_t position() const { return static_cast<size_t>(at_ - out_.data()); }

private:
    void grow(size_t count) {
        const auto used = static_cast<size_t>(at_ - out_.data());
        out_.resize(std::max(out_.size() * 2, used + count));
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* at_;
    char* end_;
};

// Reads little-endian fields from a byte string. Every read checks that its
// bytes remain; `fits` lets a caller test first. A failed read raises the
// error text given at construction.
class ByteReader {
public:
    ByteReader(std::string_view bytes, const char* truncatedMessage)
        : bytes_(bytes), truncatedMessage_(truncatedMessage) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }
    bool fits(size_t n) const { return n <= remaining(); }

    [[gnu::always_inline]] uint8_t u8() {
        need(1);
        return static_cast<uint8_t>(bytes_[pos_++]);
    }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    int32_t i32() { return static_cast<int32_t>(get<uint32_t>()); }
    int64_t i64() { return static_cast<int64_t>(get<uint64_t>()); }
    double f64() { return std::bit_cast<double>(get<uint64_t>()); }
    std::string_view bytes(size_t n) { return take(n); }
    // The next byte, left to be read.
    uint8_t peek() const {
        need(1);
        return static_cast<uint8_t>(bytes_[pos_]);
    }
    // Steps over n bytes.
    void skip(size_t n) {
        need(n);
        pos_ += n;
    }
    // Steps over a varint by its length alone: its value is not checked.
    [[gnu::always_inline]] void skipVarint() {
        const size_t end = std::min(remaining(), size_t{10});
        for (size_t i = 0; i < end; ++i) {
            if (static_cast<uint8_t>(bytes_[pos_ + i]) < 0x80) {
                pos_ += i + 1;
                return;
            }
        }
        fail();
    }
    // Step over the fields of the same calls, for a reader of records it
    // passes by.
    void skipI32() { skip(4); }
    void skipF64() { skip(8); }
    // A uint32 byte length, then that many bytes.
    std::string_view text() { return take(u32()); }
    // What FieldWriter::varint writes; more than ten bytes, or bits beyond
    // the 64th, fail as a cut-short read does.
    [[gnu::always_inline]] uint64_t varint() {
        // One or two bytes, the most common lengths, read here when there.
        if (remaining() >= 2) [[likely]] {
            const auto first = static_cast<uint8_t>(bytes_[pos_]);
            if (first < 0x80) {
                pos_ += 1;
                return first;
            }
            const auto second = static_cast<uint8_t>(bytes_[pos_ + 1]);
            if (second < 0x80) {
                pos_ += 2;
                return (first & 0x7Fu) | (static_cast<uint64_t>(second) << 7);
            }
        }
        return longVarint();
    }

    [[noreturn]] void fail() const;

private:
    // A varint of more than one byte.
    uint64_t longVarint();
    void need(size_t n) const {
        if (n > remaining()) [[unlikely]]
            fail();
    }
    std::string_view take(size_t n) {
        need(n);
        std::string_view part(bytes_.data() + pos_, n);
        pos_ += n;
        return part;
    }
    template <typename T>
    T get() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        if constexpr (std::endian::native == std::endian::big) {
            T r = 0;
            for (size_t i = 0; i < sizeof(T); ++i) r = static_cast<T>((r << 8) | ((v >> (8 * i)) & 0xFF));
            v = r;
        }
        return v;
    }

    std::string_view bytes_;
    const char* truncatedMessage_;
    size_t pos_ = 0;
};

// Signed integers as unsigned ones of about their magnitude (0, -1, 1, -2 ...),
// so that small negative numbers take few varint bytes.
constexpr uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
constexpr int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// The same field calls as FieldWriter, written short: counts and integers as
// varints (signed ones zigzagged), texts after a varint length, and a double
// that holds an integer of at most 2^53 in magnitude (not -0) as the varint of
// its zigzagged value shifted up one bit; any other double is the varint 1 and
// its eight little-endian bytes. Fixed-size fields (u8, u16, i64 and the raw
// double) are as FieldWriter writes them.
template <typename Out>
class CompactWriter {
public:
    explicit CompactWriter(Out& out) : out_(out) {}
    void u8(uint8_t v) { out_.u8(v); }
    void u16(uint16_t v) { out_.u16(v); }
    void u32(uint32_t v) { out_.varint(v); }
    void i32(int32_t v) { out_.varint(zigzag(v)); }
    void i64(int64_t v) { out_.varint(zigzag(v)); }
    [[gnu::always_inline]] void f64(double v) {
        constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
        if (v >= -kExactIntegers && v <= kExactIntegers) {
            const auto whole = static_cast<int64_t>(v);
            if (static_cast<double>(whole) == v && (whole != 0 || !std::signbit(v))) {
                out_.varint(zigzag(whole) << 1);
                return;
            }
        }
        out_.u8(1);
        out_.f64(v);
    }
    void text(std::string_view s) {
        out_.varint(s.size());
        out_.put(s.data(), s.size());
    }

private:
    Out& out_;
};

// Reads what a CompactWriter writes, through a ByteReader's checks; a varint
// too large for its field fails as a cut-short read does.
class CompactReader {
public:
    explicit CompactReader(ByteReader& in) : in_(in) {}

    size_t position() const { return in_.position(); }
    size_t remaining() const { return in_.remaining(); }
    bool fits(size_t n) const { return in_.fits(n); }

    [[gnu::always_inline]] uint8_t u8() { return in_.u8(); }
    [[gnu::always_inline]] uint16_t u16() { return in_.u16(); }
    [[gnu::always_inline]] uint32_t u32() {
        const uint64_t v = in_.varint();
        if (v > UINT32_MAX) in_.fail();
        return static_cast<uint32_t>(v);
    }
    [[gnu::always_inline]] int32_t i32() {
        const int64_t v = unzigzag(in_.varint());
        if (v < INT32_MIN || v > INT32_MAX) in_.fail();
        return static_cast<int32_t>(v);
    }
    [[gnu::always_inline]] int64_t i64() { return unzigzag(in_.varint()); }
    [[gnu::always_inline]] double f64() {
        const uint64_t v = in_.varint();
        if ((v & 1) == 0) return static_cast<double>(unzigzag(v >> 1));
        if (v != 1) in_.fail();
        return in_.f64();
    }
    [[gnu::always_inline]] std::string_view bytes(size_t n) { return in_.bytes(n); }
    // Step over a field by its length alone, its value not checked.
    [[gnu::always_inline]] void skipI32() { in_.skipVarint(); }
    [[gnu::always_inline]] void skipF64() {
        // The varint 1 stands before a double's eight bytes; any other is the number.
        if (in_.peek() == 1)
            in_.skip(9);
        else
            in_.skipVarint();
    }
    [[gnu::always_inline]] std::string_view text() {
        const uint64_t n = in_.varint();
        if (n > in_.remaining()) in_.fail();
        return in_.bytes(static_cast<size_t>(n));
    }
    [[noreturn]] void fail() const { in_.fail(); }

private:
    ByteReader& in_;
};

// The whole content of a file; raises an EngineException naming the path.
std::string readWholeFile(const std::filesystem::path& path);
// The same into a buffer whose memory is reused: one read call for a file
// that does not change meanwhile, and no clearing of the buffer first.
void readWholeFile(const std::filesystem::path& path, std::string& content);
// The same from a file open for reading (`path` only names it in an
// error), from its first byte whatever its offset; the file stays open.
void readWholeFileAt(int fd, const std::filesystem::path& path, std::string& content);

// A file descriptor, closed with the object (a negative one is none).
class OpenedFile {
public:
    explicit OpenedFile(int fd) : fd_(fd) {}
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A file opened for reading parts of it at given offsets; closed with the
// object. Never raises: a file that cannot be opened leaves isOpen() false
// and its error number in error().
class FileRangeReader {
public:
    explicit FileRangeReader(const std::filesystem::path& path);
    // The file `fd` opened, which the reader now owns; with `fd` negative,
    // the error number its opening gave.
    FileRangeReader(int fd, int openError);
    ~FileRangeReader();
    FileRangeReader(const FileRangeReader&) = delete;
    FileRangeReader& operator=(const FileRangeReader&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    int error() const { return error_; }
    uint64_t size() const { return size_; }
    // Exactly `length` bytes from `offset` into `into` (replacing what it
    // held); false when they cannot all be read.
    bool read(uint64_t offset, size_t length, std::string& into);

private:
    // Takes the size of the file opened, or keeps the error of its opening.
    void adopt(int openError);

    int fd_ = -1;
    int error_ = 0;
    uint64_t size_ = 0;
};

// Asks the system to start reading a file into its cache; a missing file
// or a refusal is ignored.
void adviseWillRead(const std::filesystem::path& path);
// Reads the files whole, several at once, and lets go of what was read, so
// that the system has them in memory when they are read next; a file that
// cannot be read is passed over.
void readIntoSystemCache(std::span<const std::filesystem::path> paths);

// Bytes kept out of memory in a file of their own that has no name (so that
// it goes with the last holder, or with the process), for what a step of the
// history keeps to put a whole column back: the records it wrote over, as
// large as the column's part of the page files. The bytes put are written
// on a thread of their own (BackgroundQueue::writes), so that the caller
// (which may hold the table for it) never waits on the disk; they are served
// from memory until written, and stay in memory when their write fails.
// Put and read by one thread at a time.
class KeptBytesFile {
public:
    struct Place {
        uint64_t offset = 0;
        uint64_t size = 0;
    };
    // A file in `folder`, or in the temporary folder when that fails;
    // nullptr when neither can hold one.
    static std::shared_ptr<KeptBytesFile> open(const std::filesystem::path& folder);
    ~KeptBytesFile();
    KeptBytesFile(const KeptBytesFile&) = delete;
    KeptBytesFile& operator=(const KeptBytesFile&) = delete;
    // Appends the bytes (taken over). Waits only while more than
    // kMostUnwritten bytes put wait for their write.
    Place put(std::string bytes);
    // The bytes put at `place`; raises an EngineException when they cannot
    // be read back.
    void get(const Place& place, std::string& out) const;

    static constexpr uint64_t kMostUnwritten = uint64_t{128} << 20;

private:
    struct Writes;
    explicit KeptBytesFile(int fd);
    std::shared_ptr<Writes> writes;
    uint64_t end = 0;
};

// Writes the content to a temporary file beside the path, then renames it over
// the path once it is synced to the disk, so neither a failed write nor a power
// loss leaves a cut-short or empty file behind. Raises an
// EngineException naming the path.
void replaceFileContents(const std::filesystem::path& path, std::string_view content);
// The same without waiting for the disk, for the files of a paged store (a
// scratch copy of its source file that nothing reads after the process that
// made it has ended), fit to be called while readers wait: the content goes
// to a new file beside the path, which takes the old file's place at once
// (a reader finds the old content or the new, never part of each). The
// old file is kept, a few at most, to take a later file's content in the
// same folder in its turn (written over, never cut short), or else unlinked
// later on the removals' thread. Nothing in it waits for the disk: neither
// a file's writing out nor the freeing of its blocks.
// A failed write leaves the old content; a power loss may leave either or an
// empty file. Raises an EngineException naming the path.
void replaceFileUnsynced(const std::filesystem::path& path, std::string_view content);
// replaceFileUnsynced in two steps, for content made while readers may
// still read the old file: writeFileBeside writes it to a new file beside
// the path (answered; the path's file is not touched), and putFileInPlace
// later puts that file in the path's place at once. A failed write raises
// and leaves no new file; a failed put raises and removes it.
std::filesystem::path writeFileBeside(const std::filesystem::path& path, std::string_view content);
void putFileInPlace(const std::filesystem::path& path, const std::filesystem::path& written);
// putFileInPlace, the old file left for the caller: answers where its
// content is now (to be handed to keepReplacedFile once nothing reads it),
// or an empty path when the path held no file.
struct ReplacedFile {
    std::filesystem::path path;  // where the new file went
    std::filesystem::path old;   // where the old one's content is now
    uint64_t size = 0;
};
ReplacedFile exchangeFileInPlace(const std::filesystem::path& path, const std::filesystem::path& written);
void keepReplacedFile(ReplacedFile replaced);
// Lets go of the old files replaceFileUnsynced keeps in `folder`: unlinked
// on the removals' thread, or only forgotten where the folder goes whole
// (`unlink` false).
void releaseSpareFiles(const std::filesystem::path& folder, bool unlink);

// Removes the files (or folders, with what they hold), on up to `ways`
// threads when there are many: freeing a page file's blocks takes the
// system a while, and a long table has thousands of them. Errors are
// ignored. At the process's end (utils::BackgroundQueue::removalsStopping)
// it stops between two files and leaves the rest.
void removeFilesSideBySide(std::span<const std::filesystem::path> paths, size_t ways);

// Takes the file away from its path at once and unlinks it later on the
// removals' thread, so that freeing its blocks is not waited for; false
// when there was no file. Raises an EngineException naming the path when it
// cannot be moved.
bool removeFileLater(const std::filesystem::path& path);

// Writes the content over the file where it lies (made when missing),
// without a temporary file and without asking for its writing out: the
// cheapest write of a file, for the page files a store's load makes, which
// nothing reads before the load ends. A file that was longer is cut to the
// content's size, which may wait for the system's writing out of it: not
// for a file that readers wait on. A failed write may leave it part old,
// part new. Raises an EngineException naming the path.
void overwriteFileUnsynced(const std::filesystem::path& path, std::string_view content);

// 100-nanosecond units since midnight, 1 January of the year 1 (UTC).
int64_t ticksSinceYearOne(std::chrono::system_clock::time_point time);
int64_t fileModifiedTicks(const std::filesystem::path& path);
// The wall clock in milliseconds since the same origin.
int64_t currentTimeMs();

}  // namespace spreadsheet::storage::paged
