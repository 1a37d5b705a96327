#pragma once
// The fuzzy index file ("HMT1", little-endian): a 56-byte header, the string section,
// the node section and a trailing CRC-32 of everything before it. Also the structural
// self-check of an index.
//
// String references take 8 bytes: offset (4), length (2), flags (2). Flags bits 0 and 1
// are "freed" and "temporary"; bits 2..15 carry bits 16..29 of the length, so texts of
// 64 KiB and more are stored whole while shorter ones keep the plain layout.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "spreadsheet/services/indexing/hmt_core.h"

namespace spreadsheet::services::indexing {

struct HMTTree;

inline constexpr uint32_t kHMTFileVersion = 1;
inline constexpr size_t kHMTHeaderSize = 56;

// The complete image of a tree, without the CRC.
std::vector<uint8_t> serializeHMT(const HMTTree& tree);

// Writes image + CRC to a temporary file beside `path`, then renames it over `path`.
void writeHMTFile(const std::filesystem::path& path, const std::vector<uint8_t>& image);

// What a file holds, checked for format, version, bounds and CRC.
struct HMTFileImage {
    std::vector<StringRef> strings;
    std::string data;
    std::vector<HMTNode> nodes;
    uint32_t root = kHMTNone;
    uint32_t entryCountLow = 0;
};

// Throws InvalidFormatException (not an index file, or sections out of bounds),
// IncompatibleVersionException, or CorruptedIndexException (truncated or CRC mismatch).
HMTFileImage parseHMTImage(const std::vector<uint8_t>& fileBytes);
HMTFileImage readHMTFile(const std::filesystem::path& path);

// Checks references, cycles and stored distances from the root; throws
// ValidationException at the first problem.
void validateHMTIndex(const HMTTree& tree);

}  // namespace spreadsheet::services::indexing
