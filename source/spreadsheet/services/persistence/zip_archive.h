#pragma once
// ZIP archives held whole in memory: a reader that parses and checks an
// archive's bytes and expands its members, and a builder that lays out a new
// archive (single disk, no ZIP64, members stored or raw-deflated).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spreadsheet::services::persistence {

// Compression-method codes this code reads and writes.
inline constexpr uint16_t kZipMethodStored = 0;
inline constexpr uint16_t kZipMethodDeflated = 8;

// One member as its archive stores it; `data` is the member's stored bytes
// (compressed for method 8), viewing the buffer it was read from.
struct ZipEntry {
    std::string name;
    uint16_t method = kZipMethodStored;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    std::string_view data;

    // A name ending in '/' stands for a folder.
    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

// Whether a member name is a relative path that stays below the folder it is
// joined to: not empty, no leading '/', no drive, no '\\' or NUL, no empty,
// "." or ".." component (a final '/' marks a folder entry).
bool isSafeMemberName(std::string_view name);

// Parses a whole archive. Anything damaged or unsupported (no end record,
// several disks, ZIP64, encryption, methods other than 0 and 8, directory or
// local headers out of bounds or disagreeing) raises an EngineException whose
// message names the archive and the problem.
class ZipReader {
public:
    ZipReader(std::string bytes, std::string archiveName);
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::vector<ZipEntry>& entries() const { return entries_; }
    // The member of exactly that name (the last one when a name repeats), or null.
    const ZipEntry* find(std::string_view name) const;
    // The member's uncompressed bytes; raises when the data is damaged, does
    // not match its stated size or its CRC-32.
    std::string expand(const ZipEntry& entry) const;

private:
    void parse();
    [[noreturn]] void damaged(const std::string& problem) const;

    std::string bytes_;
    std::string archiveName_;
    std::vector<ZipEntry> entries_;
};

// Collects members and lays them out as one archive: version 20, flags 0, zero
// times, no extra fields or comments. A member of a name already present
// replaces it.
class ZipBuilder {
public:
    // Compresses the bytes with the method (0 stored, 8 raw deflate at zlib's
    // default level); any other method, an unsafe name or more than 4 GiB
    // of bytes raises.
    void add(const std::string& name, std::string_view bytes, uint16_t method);
    // Takes a member over as another archive stores it, without recompressing.
    void addStored(const ZipEntry& entry);
    bool empty() const { return members_.empty(); }
    // The archive's bytes; raises when it would need ZIP64 (4 GiB or more,
    // more than 65,535 members).
    std::string build() const;

private:
    struct Member {
        std::string name;
        uint16_t method = kZipMethodStored;
        uint32_t crc32 = 0;
        uint32_t uncompressedSize = 0;
        std::string data;
    };
    void put(Member member);

    std::vector<Member> members_;
};

}  // namespace spreadsheet::services::persistence
