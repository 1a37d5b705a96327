/*
 * Turns a fuzzy index tree into one flat byte image, stores it with a checksum, reads it back, and
 * checks a tree's links. Saving runs serializeHMT and then writeHMTFile, which appends the CRC;
 * loading runs readHMTFile, which hands the bytes to parseHMTImage. Writer and Reader share one
 * field order, so writeNode and readNode must change together. Parsing proves only that counts and
 * sections fit the file. Whether node and string ids lead anywhere valid is tested by the
 * Validator, which needs a finished tree and marks visited nodes across both its metric and its BK
 * walks.
 */
#include "spreadsheet/services/indexing/hmt_serialization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "spreadsheet/services/indexing/hmt_distance.h"
#include "spreadsheet/services/indexing/hmt_mtree.h"

namespace spreadsheet::services::indexing {

namespace {

constexpr uint8_t kMagic[4] = {'H', 'M', 'T', '1'};
// Thirty bits, 1073741823 at most: 16 go in the length field and 14 in the upper part of the flags
// field.
constexpr uint32_t kMaxStoredLength = (1u << 30) - 1;

// Little-endian writer over a growing byte buffer.
class Writer {
public:
    // Appends to the caller's vector and keeps only a reference, so the vector must outlive the
    // writer. Positions count from the vector's start, including bytes that were there before.
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t value) { out_.push_back(value); }
    void u16(uint16_t value) { put(value, 2); }
    void u32(uint32_t value) { put(value, 4); }
    void u64(uint64_t value) { put(value, 8); }
    void bytes(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    size_t position() const { return out_.size(); }
    // Overwrites bytes already present and never grows the buffer, so the whole field must lie
    // below position().
    void patch32(size_t at, uint32_t value) { patch(at, value, 4); }
    void patch64(size_t at, uint64_t value) { patch(at, value, 8); }

private:
    void put(uint64_t value, int size) {
        // Shifting instead of copying memory makes the bytes independent of the host's byte order:
        // 0x01020304 goes out as 04 03 02 01.
        for (int i = 0; i < size; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    void patch(size_t at, uint64_t value, int size) {
        for (int i = 0; i < size; ++i) out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
    std::vector<uint8_t>& out_;
};

// Little-endian reader over one section; running past its end is a format error.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return static_cast<uint8_t>(get(1)); }
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    uint64_t u64() { return get(8); }
    size_t remaining() const { return size_ - position_; }
    // A count of records of `recordSize` bytes that must fit in what is left.
    uint32_t count(size_t recordSize, const char* what) {
        const uint32_t n = u32();
        // The product is formed in 64 bits so that a large count cannot wrap to a small one.
        // Testing here, before callers reserve or loop, keeps a false count from causing a huge
        // allocation: 5 records of 12 bytes need 60 bytes left.
        if (uint64_t{n} * recordSize > remaining()) fail(std::string("count of ") + what + " exceeds the file");
        return n;
    }
    // Returns a pointer into the section itself, not a copy; it is valid only as long as the
    // buffer the reader was built on.
    const uint8_t* take(size_t size) {
        need(size);
        const uint8_t* p = data_ + position_;
        position_ += size;
        return p;
    }
    [[noreturn]] static void fail(const std::string& reason) {
        throw InvalidFormatException("Invalid fuzzy index file: " + reason);
    }

private:
    void need(size_t size) const {
        // position_ never passes size_, so the subtraction cannot wrap, whereas position_ + size
        // could overflow for a large size.
        if (size > size_ - position_) fail("section ends early");
    }
    uint64_t get(int size) {
        need(static_cast<size_t>(size));
        uint64_t value = 0;
        // Each byte is widened before the shift, because shifting a plain int by up to 56 bits
        // would be undefined.
        for (int i = 0; i < size; ++i) value |= uint64_t{data_[position_ + static_cast<size_t>(i)]} << (8 * i);
        position_ += static_cast<size_t>(size);
        return value;
    }
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

uint32_t crcOf(const uint8_t* data, size_t size) {
    // The inner call yields zlib's starting value. crc32_z takes a size_t length, so an image
    // beyond 4 GiB is still summed in one call.
    return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, size));
}

uint64_t readLE(const uint8_t* p, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= uint64_t{p[i]} << (8 * i);
    return value;
}

// The leading kind byte decides which fields follow. readNode matches it against the literals 0
// for routing, 1 for leaf and 2 for BK, so the enumerators must keep those values for files to
// stay readable.
void writeNode(Writer& out, const HMTNode& node) {
    out.u8(static_cast<uint8_t>(node.kind));
    switch (node.kind) {
        case HMTNodeKind::Routing:
            out.u32(node.pivot);
            out.u8(node.radius);
            out.u8(node.distanceToParent);
            out.u32(static_cast<uint32_t>(node.children.size()));
            for (size_t i = 0; i < node.children.size(); ++i) {
                out.u32(node.children[i]);
                // Writes a distance even where childDistances is shorter than children, so that
                // each child record keeps the five bytes readNode counts on.
                out.u8(i < node.childDistances.size() ? node.childDistances[i] : 0);
            }
            break;
        case HMTNodeKind::Leaf:
            out.u32(node.pivot);
            out.u8(node.radius);
            out.u8(node.distanceToParent);
            out.u8(node.isBK);
            // A leaf has one of two bodies: the id of a BK tree's root, or a counted list of
            // entries. The flag just written tells the reader which one comes.
            if (node.isBK) {
                out.u32(node.bkRoot);
            } else {
                out.u32(static_cast<uint32_t>(node.entries.size()));
                for (const HMTEntry& entry : node.entries) {
                    out.u32(entry.stringId);
                    out.u64(entry.row);
                }
            }
            break;
        case HMTNodeKind::BK:
            out.u32(node.pivot);
            out.u64(node.row);
            // Near slots go out without a count, empty ones included, since their number is fixed
            // by the node type. Changing that number would shift the fields after them and so
            // change the format.
            for (uint32_t child : node.nearChildren) out.u32(child);
            out.u32(static_cast<uint32_t>(node.farChildren.size()));
            for (const auto& [distance, child] : node.farChildren) {
                out.u8(distance);
                out.u32(child);
            }
            break;
        default:
            std::abort();
    }
}

HMTNode readNode(Reader& in) {
    HMTNode node;
    const uint8_t kind = in.u8();
    switch (kind) {
        case 0: {
            node.kind = HMTNodeKind::Routing;
            node.pivot = in.u32();
            node.radius = in.u8();
            node.distanceToParent = in.u8();
            // Five bytes per child: a 4-byte id and a 1-byte distance. The ids are taken as they
            // are; their range is tested later by the Validator.
            const uint32_t children = in.count(5, "children");
            for (uint32_t i = 0; i < children; ++i) {
                node.children.push_back(in.u32());
                node.childDistances.push_back(in.u8());
            }
            break;
        }
        case 1: {
            node.kind = HMTNodeKind::Leaf;
            node.pivot = in.u32();
            node.radius = in.u8();
            node.distanceToParent = in.u8();
            node.isBK = in.u8();
            if (node.isBK > 1) Reader::fail("bad BK flag");
            if (node.isBK) {
                node.bkRoot = in.u32();
            } else {
                // Twelve bytes per entry, a 4-byte string id and an 8-byte row. The check makes
                // the reserve below proportional to the bytes really present.
                const uint32_t entries = in.count(12, "entries");
                node.entries.reserve(entries);
                for (uint32_t i = 0; i < entries; ++i) {
                    const uint32_t stringId = in.u32();
                    node.entries.push_back(HMTEntry{stringId, in.u64()});
                }
            }
            break;
        }
        case 2: {
            node.kind = HMTNodeKind::BK;
            node.pivot = in.u32();
            node.row = in.u64();
            for (uint32_t& child : node.nearChildren) child = in.u32();
            const uint32_t far = in.count(5, "far children");
            for (uint32_t i = 0; i < far; ++i) {
                // Read in its own statement because the order in which function arguments are
                // evaluated is unspecified; two reads inside the call could swap distance and id.
                const uint8_t distance = in.u8();
                node.farChildren.emplace_back(distance, in.u32());
            }
            break;
        }
        default:
            Reader::fail("unknown node kind " + std::to_string(kind));
    }
    return node;
}

// Walks the tree from the root and stops at the first structural fault.
class Validator {
public:
    // One mark per node, starting clear, so an instance serves a single run.
    explicit Validator(const HMTTree& tree) : tree_(tree), visited_(tree.nodes.size(), false) {}

    void run() {
        const uint32_t root = tree_.root;
        // A tree without a root is empty and passes, whatever its node list holds.
        if (root == kHMTNone) return;
        if (root >= tree_.nodes.size()) throw ValidationException(root, "Invalid root node ID");
        metricTree(root);
    }

private:
    bool known(uint32_t stringId) const { return tree_.pool.isKnown(stringId); }

    // The range test must come first because the id then indexes visited_. Marks are not cleared
    // on the way back up, so a node reached from two parents is refused just like a true loop.
    void enter(uint32_t id) {
        if (id >= tree_.nodes.size()) throw ValidationException(id, "Invalid node ID");
        if (visited_[id]) throw ValidationException(id, "Cycle detected");
        visited_[id] = true;
    }

    void pivotChecks(uint32_t id, const HMTNode& n, uint32_t parent) {
        // The pivot is proved known before its text is fetched. The parent's pivot needs no test
        // here, since the parent went through this check before its children were looked at.
        if (!known(n.pivot)) throw ValidationException(id, "Invalid pivot string ID");
        if (parent == kHMTNone) return;
        // Computed with the same bound as stored distances are expected to use; an exact match is
        // required, so changing kHMTTreeBound can make existing files fail here.
        const uint8_t expected =
            boundedTreeDistance(tree_.pool.get(n.pivot), tree_.pool.get(tree_.nodes[parent].pivot), kHMTTreeBound);
        if (expected != n.distanceToParent) {
            throw ValidationException(id, "Invalid distanceToParent: expected " + std::to_string(expected) + ", got " +
                                              std::to_string(n.distanceToParent));
        }
    }

    // Checks one node of the metric tree; true for a routing node, whose children
    // are checked next.
    bool node(uint32_t id, uint32_t parent) {
        enter(id);
        const HMTNode& n = tree_.nodes[id];
        switch (n.kind) {
            case HMTNodeKind::Routing:
                pivotChecks(id, n, parent);
                if (n.children.size() != n.childDistances.size()) {
                    throw ValidationException(id, "Child arrays length mismatch");
                }
                return true;
            case HMTNodeKind::Leaf:
                pivotChecks(id, n, parent);
                if (n.isBK) {
                    if (n.bkRoot >= tree_.nodes.size()) throw ValidationException(id, "Invalid BK root ID");
                    bkTree(n.bkRoot, id);
                } else {
                    for (const HMTEntry& entry : n.entries) {
                        if (!known(entry.stringId)) throw ValidationException(id, "Invalid entry string ID");
                    }
                }
                return false;
            case HMTNodeKind::BK:
                bkTree(id, id);
                return false;
            default:
                std::abort();
        }
    }

    // Depth first with an explicit stack (a crafted file may chain any number of
    // routing nodes), in the order of a recursive walk; deeper than kHMTMaxTreeDepth
    // levels is refused.
    void metricTree(uint32_t root) {
        struct Frame {
            uint32_t id;
            size_t next;  // next child to look at
        };
        std::vector<Frame> stack;
        if (node(root, kHMTNone)) stack.push_back(Frame{root, 0});
        while (!stack.empty()) {
            const uint32_t owner = stack.back().id;
            const HMTNode& n = tree_.nodes[owner];
            // Advances the frame before any push, so that on return to this owner the walk goes on
            // with the following child.
            const size_t i = stack.back().next++;
            if (i == n.children.size()) {
                stack.pop_back();
                continue;
            }
            const uint32_t child = n.children[i];
            if (child >= tree_.nodes.size()) throw ValidationException(owner, "Invalid child ID");
            // Indexing childDistances is in range because node() accepted this owner only with
            // both arrays equally long.
            if (n.childDistances[i] > n.radius) {
                throw ValidationException(owner, "Child " + std::to_string(child) + " outside covering radius (dist=" +
                                                     std::to_string(n.childDistances[i]) +
                                                     ", radius=" + std::to_string(n.radius) + ")");
            }
            // With as many routing nodes open as the limit allows, the child would stand one level
            // too deep. The test runs before its kind is known, so a leaf there is refused too.
            if (stack.size() >= kHMTMaxTreeDepth) {
                throw ValidationException(child, "Tree deeper than " + std::to_string(kHMTMaxTreeDepth) + " levels");
            }
            if (node(child, owner)) stack.push_back(Frame{child, 0});
        }
    }

    // BK trees can be deep (long chains of equal texts): walked with an explicit
    // stack that keeps the order of a recursive walk. A near slot may be empty;
    // a far child is present by being listed, so "none" there is a bad id (the
    // searches and collection follow every far child).
    void bkTree(uint32_t root, uint32_t leaf) {
        struct Frame {
            uint32_t id;
            size_t next;  // next child slot to look at: 0..3 near, then far
        };
        enterBK(root, leaf, "Invalid BK root ID");
        std::vector<Frame> stack{{root, 0}};
        while (!stack.empty()) {
            // This reference is valid only until the push at the end of the loop, which may move
            // the stack's storage; the owner's id is copied out before that.
            Frame& frame = stack.back();
            const HMTNode& n = tree_.nodes[frame.id];
            const size_t slots = n.nearChildren.size() + n.farChildren.size();
            uint32_t child = kHMTNone;
            bool far = false;
            // Skips empty near slots but stops at any far one. With near slots none, 7, none, none
            // and one far child 9, the first pass yields 7 from slot 1, the second yields 9 from
            // slot 4, and the third finds nothing and pops the frame.
            while (frame.next < slots && child == kHMTNone && !far) {
                const size_t slot = frame.next++;
                far = slot >= n.nearChildren.size();
                child = far ? n.farChildren[slot - n.nearChildren.size()].second : n.nearChildren[slot];
            }
            if (child == kHMTNone && !far) {
                stack.pop_back();
                continue;
            }
            const uint32_t owner = frame.id;
            if (child >= tree_.nodes.size()) throw ValidationException(owner, "Invalid BK child ID");
            enterBK(child, owner, "Invalid BK child ID");
            stack.push_back(Frame{child, 0});
        }
    }

    // A node of a BK tree; one of another kind is a bad reference of its parent.
    void enterBK(uint32_t id, uint32_t parent, const char* badReference) {
        // A wrong kind is reported against the parent holding the reference, an unknown pivot
        // against the node itself.
        enter(id);
        if (tree_.nodes[id].kind != HMTNodeKind::BK) throw ValidationException(parent, badReference);
        if (!known(tree_.nodes[id].pivot)) throw ValidationException(id, "Invalid string ID in BK node");
    }

    const HMTTree& tree_;
    std::vector<bool> visited_;
};

}  // namespace

std::vector<uint8_t> serializeHMT(const HMTTree& tree) {
    // The header's space is held with zeros and filled in last, because section sizes are known
    // only after the sections are written.
    std::vector<uint8_t> image(kHMTHeaderSize, 0);
    // Only an estimate to save regrowth: 8 bytes is exact per string reference, while 64 per node
    // is a guess the vector may exceed.
    image.reserve(kHMTHeaderSize + 8 * tree.pool.size() + tree.pool.data().size() + 64 * tree.nodes.size() + 1024);
    Writer out(image);

    // String section.
    const size_t stringStart = out.position();
    out.u32(static_cast<uint32_t>(tree.pool.size()));
    for (const StringRef& ref : tree.pool.refs()) {
        if (ref.length > kMaxStoredLength) throw HMTException("A fuzzy index text is too long to store");
        out.u32(ref.offset);
        out.u16(static_cast<uint16_t>(ref.length & 0xFFFFu));
        // A length of 70000 is 65536 + 4464: the length field gets 4464 and the excess 1 moves up
        // two bits to become 4. With flags 2 the field holds 6.
        out.u16(static_cast<uint16_t>((ref.flags & 0x3u) | ((ref.length >> 16) << 2)));
    }
    out.u32(static_cast<uint32_t>(tree.pool.data().size()));
    out.bytes(tree.pool.data().data(), tree.pool.data().size());
    const size_t stringSize = out.position() - stringStart;

    // Node section.
    const size_t nodeStart = out.position();
    out.u32(static_cast<uint32_t>(tree.nodes.size()));
    // Nodes are written in vector order, linked or not, because ids are positions in this vector;
    // leaving one out would shift the ids after it.
    for (const HMTNode& node : tree.nodes) writeNode(out, node);
    const size_t nodeSize = out.position() - nodeStart;

    // Header.
    std::memcpy(image.data(), kMagic, 4);
    out.patch32(4, kHMTFileVersion);
    // Written as zero, and parseHMTImage does not look at these eight bytes.
    out.patch64(8, 0);
    out.patch64(16, stringStart);
    out.patch64(24, stringSize);
    out.patch64(32, nodeStart);
    out.patch64(40, nodeSize);
    out.patch32(48, tree.root);
    // Keeps the low 32 bits only, so a count of 4294967301 is stored as 5; the parsed field is
    // named entryCountLow accordingly.
    out.patch32(52, static_cast<uint32_t>(tree.entryCount & 0xFFFFFFFFu));
    return image;
}

void writeHMTFile(const std::filesystem::path& path, const std::vector<uint8_t>& image) {
    static std::atomic<uint64_t> counter{0};
    const uint32_t crc = crcOf(image.data(), image.size());
    uint8_t trailer[4];
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<uint8_t>(crc >> (8 * i));

    std::filesystem::path temporary = path;
    // Process id plus a counter shared by all calls gives simultaneous writers separate temporary
    // files. Appending to the full path keeps the file in the same directory, so the rename does
    // not have to cross file systems.
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Removes the temporary file and always throws, so the code after a call to it relies on not
    // being reached. The error number comes in as a value because the removal may change errno.
    auto failure = [&](const char* what, int error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw HMTException("Cannot write fuzzy index file '" + path.string() + "': " + what + ": " +
                           std::strerror(error));
    };

    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) failure("open", errno);
    bool ok = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    ok = ok && std::fwrite(trailer, 1, 4, file) == 4;
    ok = ok && std::fflush(file) == 0;
    // Asks for the data to reach the disk before the rename, lest a crash leave the final name on
    // contents that were still only in memory.
    ok = ok && ::fsync(::fileno(file)) == 0;
    // Saved before fclose, which can overwrite errno. The file is closed even after a failed
    // write, and a close error is reported only if nothing failed earlier.
    const int error = errno;
    if (std::fclose(file) != 0 && ok) {
        failure("close", errno);
    }
    if (!ok) failure("write", error);

    std::error_code renameError;
    // Replaces an existing file in one step, so a reader opening the path gets either the old
    // contents or the complete new ones.
    std::filesystem::rename(temporary, path, renameError);
    if (renameError) failure("rename", renameError.value());
}

// The order of tests decides which exception a caller sees. Version comes before length and CRC,
// so a file of another version is reported as incompatible, not corrupt. The shortest file to
// reach the CRC test has 60 bytes, header plus trailer.
HMTFileImage parseHMTImage(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        throw InvalidFormatException("Not a fuzzy index file (bad magic)");
    }
    if (bytes.size() < 8) throw CorruptedIndexException("Fuzzy index file is truncated");
    const auto version = static_cast<uint32_t>(readLE(bytes.data() + 4, 4));
    if (version != kHMTFileVersion) {
        throw IncompatibleVersionException("Unsupported fuzzy index file version " + std::to_string(version));
    }
    if (bytes.size() < kHMTHeaderSize + 4) throw CorruptedIndexException("Fuzzy index file is truncated");
    const size_t imageSize = bytes.size() - 4;
    const auto storedCrc = static_cast<uint32_t>(readLE(bytes.data() + imageSize, 4));
    if (crcOf(bytes.data(), imageSize) != storedCrc) {
        throw CorruptedIndexException("Fuzzy index file is truncated or corrupt (CRC mismatch)");
    }

    const uint64_t stringOffset = readLE(bytes.data() + 16, 8);
    const uint64_t stringSize = readLE(bytes.data() + 24, 8);
    const uint64_t nodeOffset = readLE(bytes.data() + 32, 8);
    const uint64_t nodeSize = readLE(bytes.data() + 40, 8);
    // Sections must follow the header without gaps and end at the CRC. The order matters:
    // stringSize is bounded before it enters the sum, and nodeOffset is fixed before it is
    // subtracted, so nothing wraps. For a 200-byte image with stringSize 44, nodeOffset and
    // nodeSize must both be 100.
    if (stringOffset != kHMTHeaderSize || stringSize > imageSize - kHMTHeaderSize ||
        nodeOffset != stringOffset + stringSize || nodeSize != imageSize - nodeOffset) {
        Reader::fail("section bounds");
    }

    HMTFileImage image;
    // Copied without a range check against the node count; validateHMTIndex does that once a tree
    // exists.
    image.root = static_cast<uint32_t>(readLE(bytes.data() + 48, 4));
    image.entryCountLow = static_cast<uint32_t>(readLE(bytes.data() + 52, 4));

    Reader strings(bytes.data() + stringOffset, stringSize);
    const uint32_t stringCount = strings.count(8, "strings");
    image.strings.reserve(stringCount);
    for (uint32_t i = 0; i < stringCount; ++i) {
        StringRef ref;
        ref.offset = strings.u32();
        const uint16_t lengthLow = strings.u16();
        const uint16_t flags = strings.u16();
        // Undoes the packing of serializeHMT: a length field of 4464 and a flags field of 6 give 1
        // << 16 plus 4464, or 70000, with flags 2.
        ref.length = lengthLow | (uint32_t{static_cast<uint16_t>(flags >> 2)} << 16);
        ref.flags = flags & 0x3u;
        image.strings.push_back(ref);
    }
    const uint32_t dataLength = strings.u32();
    const uint8_t* data = strings.take(dataLength);
    if (strings.remaining() != 0) Reader::fail("string section has trailing bytes");
    image.data.assign(reinterpret_cast<const char*>(data), dataLength);
    for (const StringRef& ref : image.strings) {
        // Possible only now that the data length is known. The 64-bit sum keeps offset plus length
        // from wrapping, and an empty text may sit exactly at the end.
        if (uint64_t{ref.offset} + ref.length > dataLength) Reader::fail("string outside the text data");
    }

    Reader nodes(bytes.data() + nodeOffset, nodeSize);
    // Every node takes at least its kind byte, so one byte is a cheap lower bound that caps the
    // count before the reserve; readNode does the exact checks.
    const uint32_t nodeCount = nodes.count(1, "nodes");
    image.nodes.reserve(nodeCount);
    for (uint32_t i = 0; i < nodeCount; ++i) image.nodes.push_back(readNode(nodes));
    if (nodes.remaining() != 0) Reader::fail("node section has trailing bytes");
    return image;
}

HMTFileImage readHMTFile(const std::filesystem::path& path) {
    // Read with plain system calls into a buffer of the file's size: a stream
    // would allocate its own buffer for every file and copy through it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw HMTException("Cannot open fuzzy index file '" + path.string() + "'");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0) {
        ::close(fd);
        throw HMTException("Cannot read fuzzy index file '" + path.string() + "'");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
        // A read interrupted by a signal is simply repeated. Any other error, or an early end
        // because the file shrank after fstat, leaves total short and throws below.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        total += static_cast<size_t>(got);
    }
    ::close(fd);
    if (total < bytes.size()) throw HMTException("Cannot read fuzzy index file '" + path.string() + "'");
    return parseHMTImage(bytes);
}

void validateHMTIndex(const HMTTree& tree) { Validator(tree).run(); }

}  // namespace spreadsheet::services::indexing
