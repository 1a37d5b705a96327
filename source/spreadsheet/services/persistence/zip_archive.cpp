/*
 * Reads and writes ZIP archives held wholly in memory. On the reading side, construction locates
 * the end record, walks the central directory and checks each entry against its local header, so
 * that a later expand() only has to decompress and verify one member. On the writing side, members
 * are gathered already in their stored or deflated form, a repeated name replacing the earlier
 * one, and build() then lays out local records, directory and end record in one string. Archives
 * that need ZIP64 are refused on both sides, which keeps sizes and offsets within 32 bits.
 */
#include "spreadsheet/services/persistence/zip_archive.h"

#include <algorithm>
#include <limits>

#include <zlib.h>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using storage::paged::ByteReader;
using storage::paged::ByteWriter;

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
// The sizes of the fixed parts of the records, without names, extra fields, comments or data.
// build() adds them up for its size limit, so they must agree with the fields it writes.
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
// The largest value of a 32-bit size or offset field. ZIP uses the same all-ones value to say that
// the real number is in a ZIP64 field.
constexpr uint64_t kMaxZipSize = 0xFFFFFFFFull;
constexpr size_t kMaxMembers = 0xFFFF;
// The constructor of ZipReader recognises truncation by comparing an exception's text with this
// one, so the byte readers here are given this same constant.
constexpr char kTruncated[] = "ZIP record runs past the end of the archive";

uint32_t crcOf(std::string_view bytes) {
    // crc32_z takes a size_t length, where crc32 takes a narrower uInt. The inner call with a null
    // buffer returns the starting value.
    return static_cast<uint32_t>(
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// A raw deflate stream (no zlib header or checksum) at zlib's default level.
std::string deflateRaw(std::string_view bytes) {
    z_stream stream{};
    // Negative window bits select the raw format; ZIP keeps the checksum and sizes in its own
    // headers.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw EngineException("Cannot start deflate compression");
    // deflateBound gives enough room for the output to be finished by the single deflate call
    // below, so no loop is needed.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Thrown only after deflateEnd, so the stream's memory is released on failure too.
    if (rc != Z_STREAM_END) throw EngineException("Deflate compression failed");
    return out;
}

// Inflates a raw deflate stream into exactly `size` bytes; an empty answer
// with `problem` set when the stream is damaged or its size differs.
std::string inflateRaw(std::string_view compressed, uint32_t size, std::string& problem) {
    std::string out(size, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        problem = "cannot start inflating";
        return {};
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = Z_OK;
    while (rc == Z_OK) rc = inflate(&stream, Z_FINISH);
    bool overflow = false;
    if (rc != Z_STREAM_END && stream.avail_out == 0) {
        // The stated size is used up: one more byte of room tells a stream
        // that goes on from one that only has its end left to read.
        char extra = 0;
        stream.next_out = reinterpret_cast<Bytef*>(&extra);
        stream.avail_out = 1;
        rc = inflate(&stream, Z_FINISH);
        // For a stated size of 5 and a stream of 6 bytes, the sixth lands in `extra` and avail_out
        // drops to 0. If only the end mark was left, avail_out stays 1 and rc becomes
        // Z_STREAM_END.
        overflow = stream.avail_out == 0;
    }
    const std::string zlibMessage = stream.msg != nullptr ? stream.msg : "";
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    // Tested before rc, because a stream that is too long may or may not reach its end within the
    // extra byte.
    if (overflow) {
        problem = "expands beyond its stated size of " + std::to_string(size) + " bytes";
    } else if (rc != Z_STREAM_END) {
        problem = zlibMessage.empty() ? "has damaged or truncated data" : "has damaged data (" + zlibMessage + ")";
    } else if (produced != size) {
        // Here the stream ended properly but early, such as 7 bytes where 10 were stated.
        problem = "expands to " + std::to_string(produced) + " bytes, not its stated " + std::to_string(size);
    }
    // `problem` has to be empty on entry, since an old text in it would count as a failure.
    if (!problem.empty()) return {};
    return out;
}

}  // namespace

bool isSafeMemberName(std::string_view name) {
    // The length limit comes from the 16-bit name length field in both headers.
    if (name.empty() || name.size() > 0xFFFF || name.front() == '/') return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    // Refuses names that open with a drive letter, such as "C:x".
    if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        // An empty part comes from a doubled slash, so "a//b" fails, as do "./a" and "a/../b".
        if (part.empty() || part == "." || part == "..") return false;
        // After a trailing slash this equals name.size() and the loop ends, so the folder name
        // "docs/" is accepted.
        start = end + 1;
    }
    return true;
}

// ---------------------------------------------------------------- reading

ZipReader::ZipReader(std::string bytes, std::string archiveName)
    : bytes_(std::move(bytes)), archiveName_(std::move(archiveName)) {
    try {
        parse();
    } catch (const EngineException& e) {
        // Truncation inside a record surfaces from the byte reader without the archive's name.
        if (std::string_view(e.what()) == kTruncated) damaged(kTruncated);
        // Errors raised through damaged() already carry the archive's name and go on unchanged.
        throw;
    }
}

// Does not return. The checks in parse() rely on that: the code after a failed test is never
// reached.
void ZipReader::damaged(const std::string& problem) const {
    throw EngineException("Damaged or unsupported ZIP archive " + archiveName_ + ": " + problem);
}

const ZipEntry* ZipReader::find(std::string_view name) const {
    // Searches from the back, so the last of several entries with one name wins. The pointer
    // refers into entries_; null means there is no such member.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

void ZipReader::parse() {
    const std::string_view all(bytes_);
    // Find the end record: the last signature that leaves room for its comment.
    if (all.size() < kEndRecordSize) damaged("not a ZIP archive (no end of central directory record)");
    size_t endPos = std::string_view::npos;
    // The comment after the end record holds at most 65535 bytes, which limits the search: in an
    // archive of 100000 bytes it stops at 100000 - 22 - 65535 = 34443.
    const size_t lowest = all.size() > kEndRecordSize + 0xFFFF ? all.size() - kEndRecordSize - 0xFFFF : 0;
    // Starts one too high because the condition lowers `pos` before the body runs; `lowest` itself
    // is still tried. For an archive of 22 bytes, `pos` goes from 1 to 0 and is probed once.
    for (size_t pos = all.size() - kEndRecordSize + 1; pos-- > lowest;) {
        ByteReader probe(all.substr(pos), kTruncated);
        if (probe.u32() != kEndRecordSignature) continue;
        // Passes over the fields between the signature and the comment length, which stands at
        // offset 4 + 16 = 20.
        probe.bytes(16);
        if (probe.u16() <= probe.remaining()) {
            endPos = pos;
            break;
        }
    }
    if (endPos == std::string_view::npos) damaged("not a ZIP archive (no end of central directory record)");

    ByteReader end(all.substr(endPos + 4), kTruncated);
    const uint16_t thisDisk = end.u16();
    const uint16_t directoryDisk = end.u16();
    const uint16_t entriesOnDisk = end.u16();
    const uint16_t totalEntries = end.u16();
    const uint32_t directorySize = end.u32();
    const uint32_t directoryOffset = end.u32();
    if (thisDisk != 0 || directoryDisk != 0 || entriesOnDisk != totalEntries)
        damaged("archives spanning several disks are not supported");
    // A ZIP64 locator stands directly before the end record, so its signature is looked for just
    // 20 bytes back. The size test keeps the subtraction from wrapping.
    if (endPos >= kZip64LocatorSize &&
        ByteReader(all.substr(endPos - kZip64LocatorSize), kTruncated).u32() == kZip64LocatorSignature)
        damaged("ZIP64 archives are not supported");
    // Added in 64 bits, since two large 32-bit values could wrap to a small sum and pass.
    if (uint64_t(directoryOffset) + directorySize > endPos) damaged("central directory lies outside the archive");

    // Every central directory entry, checked against its local header.
    ByteReader directory(all.substr(directoryOffset, directorySize), kTruncated);
    // The entry count is only the archive's claim. Each entry takes at least 46 bytes, so a
    // directory of 460 bytes reserves room for 10 even if it claims 65535.
    entries_.reserve(std::min<size_t>(totalEntries, directorySize / kCentralHeaderSize));
    for (uint32_t i = 0; i < totalEntries; ++i) {
        if (directory.u32() != kCentralHeaderSignature) damaged("bad central directory entry " + std::to_string(i));
        ZipEntry entry;
        // Fields that are not kept must still be read, in this order and width, to bring the
        // reader to the next one.
        directory.u16();  // version made by
        directory.u16();  // version needed
        entry.flags = directory.u16();
        entry.method = directory.u16();
        directory.u32();  // time and date
        entry.crc32 = directory.u32();
        entry.compressedSize = directory.u32();
        entry.uncompressedSize = directory.u32();
        const uint16_t nameLength = directory.u16();
        const uint16_t extraLength = directory.u16();
        const uint16_t commentLength = directory.u16();
        const uint16_t startDisk = directory.u16();
        directory.u16();  // internal attributes
        directory.u32();  // external attributes
        const uint32_t localOffset = directory.u32();
        entry.name = std::string(directory.bytes(nameLength));
        // Skips the two variable fields after the name, so that the next pass starts at a
        // signature.
        directory.bytes(extraLength);
        directory.bytes(commentLength);

        const std::string member = "member " + entry.name;
        if (startDisk != 0) damaged("archives spanning several disks are not supported");
        if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) damaged(member + " is encrypted");
        if (entry.method != kZipMethodStored && entry.method != kZipMethodDeflated)
            damaged(member + " uses unsupported compression method " + std::to_string(entry.method));
        if (entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF || localOffset == 0xFFFFFFFF)
            damaged("ZIP64 archives are not supported");

        // The directory follows the local records, so a whole local header must fit before it.
        // This also keeps the offset and length of the substr below in range.
        if (uint64_t(localOffset) + kLocalHeaderSize > directoryOffset) damaged(member + " has a bad local header");
        ByteReader local(all.substr(localOffset, directoryOffset - localOffset), kTruncated);
        if (local.u32() != kLocalHeaderSignature) damaged(member + " has a bad local header");
        // Skips from the signature to the name length at offset 26. The local CRC and sizes among
        // these bytes are not used, as ZIP lets a streaming writer leave them zero; the
        // directory's values count.
        local.bytes(22);
        const uint16_t localNameLength = local.u16();
        const uint16_t localExtraLength = local.u16();
        // The local view ends where the directory begins, so a member's data cannot run into it.
        // The local extra field may differ in length from the directory's, so its own length is
        // used.
        if (!local.fits(size_t(localNameLength) + localExtraLength + entry.compressedSize) ||
            local.bytes(localNameLength) != entry.name)
            damaged(member + " has a bad local header");
        local.bytes(localExtraLength);
        entry.data = local.bytes(entry.compressedSize);
        entries_.push_back(std::move(entry));
    }
}

std::string ZipReader::expand(const ZipEntry& entry) const {
    std::string problem;
    std::string out;
    if (entry.method == kZipMethodStored) {
        // A stored member is not transformed, so its two sizes must be equal.
        if (entry.data.size() != entry.uncompressedSize)
            problem = "holds " + std::to_string(entry.data.size()) + " bytes, not its stated " +
                      std::to_string(entry.uncompressedSize);
        else
            out.assign(entry.data);
    } else {
        out = inflateRaw(entry.data, entry.uncompressedSize, problem);
    }
    // The CRC covers the expanded bytes, so it is computed after decompression and only when that
    // went well.
    if (problem.empty() && crcOf(out) != entry.crc32) problem = "fails its CRC-32 check";
    if (!problem.empty()) damaged("member " + entry.name + " " + problem);
    return out;
}

// ---------------------------------------------------------------- writing

void ZipBuilder::put(Member member) {
    // A member with a known name is replaced where it stands, so it keeps its place in the
    // archive's order.
    auto same = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.name == member.name; });
    if (same != members_.end())
        *same = std::move(member);
    else
        members_.push_back(std::move(member));
}

void ZipBuilder::add(const std::string& name, std::string_view bytes, uint16_t method) {
    if (method != kZipMethodStored && method != kZipMethodDeflated)
        throw EngineException("Unsupported compression method " + std::to_string(method) + " for member " + name);
    if (!isSafeMemberName(name)) throw EngineException("Invalid member name for an archive: " + name);
    // Must come before the work below: deflateRaw and the uncompressedSize field both narrow the
    // size to 32 bits.
    if (bytes.size() >= kMaxZipSize)
        throw EngineException("Member " + name + " is too large for an archive without ZIP64");
    Member member;
    member.name = name;
    member.method = method;
    member.crc32 = crcOf(bytes);
    member.uncompressedSize = static_cast<uint32_t>(bytes.size());
    member.data = method == kZipMethodDeflated ? deflateRaw(bytes) : std::string(bytes);
    put(std::move(member));
}

void ZipBuilder::addStored(const ZipEntry& entry) {
    // Copies the data as it is, still in the form that entry.method names, along with its CRC and
    // size; nothing is expanded or compressed again.
    put(Member{entry.name, entry.method, entry.crc32, entry.uncompressedSize, std::string(entry.data)});
}

std::string ZipBuilder::build() const {
    if (members_.size() > kMaxMembers)
        throw EngineException("Archive cannot hold more than 65535 members without ZIP64");
    uint64_t total = kEndRecordSize;
    for (const Member& m : members_)
        total += kLocalHeaderSize + kCentralHeaderSize + 2 * m.name.size() + m.data.size();
    // This limit makes the 32-bit casts below lossless, for the data sizes as well as the offsets.
    if (total > kMaxZipSize) throw EngineException("Archive would reach 4 GiB, which needs ZIP64");

    std::string out;
    out.reserve(total);
    // The writer and the += lines below append to the same string, so out.size() is the current
    // offset in the archive.
    ByteWriter w(out);
    // The fields both headers share after their version fields.
    auto commonFields = [&](const Member& m) {
        w.u16(0);  // flags
        w.u16(m.method);
        // With a constant here, the headers depend on the members alone and not on when the
        // archive is built.
        w.u32(0);  // time and date
        w.u32(m.crc32);
        w.u32(static_cast<uint32_t>(m.data.size()));
        w.u32(m.uncompressedSize);
        w.u16(static_cast<uint16_t>(m.name.size()));
        w.u16(0);  // extra field length
    };
    std::vector<uint32_t> offsets;
    offsets.reserve(members_.size());
    for (const Member& m : members_) {
        // Taken before the signature is written, as the directory must point at the start of the
        // local header.
        offsets.push_back(static_cast<uint32_t>(out.size()));
        w.u32(kLocalHeaderSignature);
        w.u16(kVersion);
        commonFields(m);
        out += m.name;
        out += m.data;
    }
    const auto directoryOffset = static_cast<uint32_t>(out.size());
    // Goes through the members in the same order as above, so offsets[i] belongs to members_[i].
    for (size_t i = 0; i < members_.size(); ++i) {
        const Member& m = members_[i];
        w.u32(kCentralHeaderSignature);
        w.u16(kVersion);  // made by
        w.u16(kVersion);  // needed to extract
        commonFields(m);
        w.u16(0);  // comment length
        w.u16(0);  // disk number start
        w.u16(0);  // internal attributes
        w.u32(0);  // external attributes
        // The value that parse() reads as localOffset.
        w.u32(offsets[i]);
        out += m.name;
    }
    // Has to be taken before the end record is appended, which is not part of the directory.
    const auto directorySize = static_cast<uint32_t>(out.size() - directoryOffset);
    w.u32(kEndRecordSignature);
    w.u16(0);
    w.u16(0);
    w.u16(static_cast<uint16_t>(members_.size()));
    // The count for this disk and the total are the same, as parse() demands. With no members the
    // archive is just this 22-byte record, which parse() accepts.
    w.u16(static_cast<uint16_t>(members_.size()));
    w.u32(directorySize);
    w.u32(directoryOffset);
    w.u16(0);  // comment length
    return out;
}

}  // namespace spreadsheet::services::persistence
