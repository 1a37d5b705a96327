#pragma once
// Byte-level helpers shared by the page files and the store's meta file:
// little-endian encoding, a bounds-checked reader, whole-file reads and
// replacing writes, and the clock units the files record.

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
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
// buffer can be sized before a MemoryWriter fills it.
class ByteCounter : public FieldWriter<ByteCounter> {
public:
    void put(const char*, size_t count) { size_ += count; }
    size_t size() const { return size_; }

private:
    size_t size_ = 0;
};

// Writes what a ByteWriter appends into memory sized beforehand (by a
// ByteCounter for the same calls): no check or growth per field.
class MemoryWriter : public FieldWriter<MemoryWriter> {
public:
    explicit MemoryWriter(char* at) : at_(at) {}
    void put(const char* bytes, size_t count) {
        if (count != 0) std::memcpy(at_, bytes, count);
        at_ += count;
    }

private:
    char* at_;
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

    uint8_t u8() {
        need(1);
        return static_cast<uint8_t>(bytes_[pos_++]);
    }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    int32_t i32() { return static_cast<int32_t>(get<uint32_t>()); }
    int64_t i64() { return static_cast<int64_t>(get<uint64_t>()); }
    double f64() { return std::bit_cast<double>(get<uint64_t>()); }
    std::string_view bytes(size_t n) { return take(n); }
    // A uint32 byte length, then that many bytes.
    std::string_view text() { return take(u32()); }

    [[noreturn]] void fail() const;

private:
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

// The whole content of a file; raises an EngineException naming the path.
std::string readWholeFile(const std::filesystem::path& path);
// The same into a buffer whose memory is reused: one read call for a file
// that does not change meanwhile, and no clearing of the buffer first.
void readWholeFile(const std::filesystem::path& path, std::string& content);

// Asks the system to start reading a file into its cache; a missing file
// or a refusal is ignored.
void adviseWillRead(const std::filesystem::path& path);

// Writes the content to a temporary file beside the path, then renames it over
// the path once it is synced to the disk, so neither a failed write nor a power
// loss leaves a cut-short or empty file behind. Raises an
// EngineException naming the path.
void replaceFileContents(const std::filesystem::path& path, std::string_view content);

// Writes the content over the file where it lies (made when missing),
// without a temporary file and without waiting for the disk: far cheaper
// than a new file for content much like the old, but a failed write or a
// power loss may leave it part old, part new. Only for files nothing trusts
// before syncFile has run on them (the pages of a store whose meta.bin is
// gone). Raises an EngineException naming the path.
void overwriteFileUnsynced(const std::filesystem::path& path, std::string_view content);

// Writes a new file whole without waiting for the disk; the system is asked
// to start writing it back at once. Only for files that nothing trusts before
// syncFile has run on them (the pages of a store being made, before its
// meta.bin exists). Raises an EngineException naming the path.
void writeFileUnsynced(const std::filesystem::path& path, std::string_view content);
// Returns once the file's content is on the disk. Raises an EngineException
// naming the path.
void syncFile(const std::filesystem::path& path);

// 100-nanosecond units since midnight, 1 January of the year 1 (UTC).
int64_t ticksSinceYearOne(std::chrono::system_clock::time_point time);
int64_t fileModifiedTicks(const std::filesystem::path& path);
// The wall clock in milliseconds since the same origin.
int64_t currentTimeMs();

}  // namespace spreadsheet::storage::paged
