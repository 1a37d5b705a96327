// Fuzzy index files: a refused file leaves the index as it was; a loaded one
// validates, answers searches, takes inserts and removals, and saves to bytes
// that load and save again unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

#include "fuzz_support.h"
#include "spreadsheet/services/indexing/hmt_index.h"
#include "spreadsheet/services/indexing/hmt_serialization.h"

using namespace spreadsheet::services::indexing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the image; its CRC is appended here, so that mutations reach
    // the sections and the tree instead of stopping at the checksum.
    std::string file(reinterpret_cast<const char*>(data), size);
    const auto crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(crc >> (8 * i)));
    const auto input = tamborix::fuzz::scratchFile("input.hmt");
    tamborix::fuzz::writeFile(input, file);

    HMTIndex index;
    index.insert("kept", 7);
    try {
        index.loadFromFile(input);
    } catch (const HMTException&) {
        const auto hits = index.search("kept");
        FUZZ_CHECK(hits.size() == 1 && hits[0].row == 7);
        FUZZ_CHECK(index.entryCount() == 1);
        return 0;
    }
    index.validate();
    index.depth();
    for (const char* query : {"", "a", "kept", "abcdef"}) {
        index.search(query);
        index.searchFuzzy(query, 2);
    }

    const auto saved = tamborix::fuzz::scratchFile("saved.hmt");
    index.saveToFile(saved);
    HMTIndex reloaded;
    reloaded.loadFromFile(saved);
    const auto again = tamborix::fuzz::scratchFile("again.hmt");
    reloaded.saveToFile(again);
    FUZZ_CHECK(tamborix::fuzz::readFile(saved) == tamborix::fuzz::readFile(again));

    // Changes to a loaded tree keep it sound.
    index.insert("abcdef", 1);
    index.remove("a");
    index.validate();
    FUZZ_CHECK(!index.search("abcdef").empty());
    return 0;
}
