// Fuzzy index files: a refused file leaves the index as it was; a loaded one
// validates, answers searches, takes inserts and removals, and saves to bytes
// that load and save again unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "spreadsheet/services/indexing/hmt_index.h"
#include "spreadsheet/services/indexing/hmt_serialization.h"

using namespace spreadsheet::services::indexing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = tamborix::fuzz::scratchFile("input.hmt");
    tamborix::fuzz::writeFile(input, std::string_view(reinterpret_cast<const char*>(data), size));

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
