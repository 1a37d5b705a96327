// Workbook archives: every member reads or is refused with an exception; an
// extracted archive writes only below its staging folder, and a refused one
// leaves that folder empty.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>

#include "fuzz_support.h"
#include "spreadsheet/services/persistence/compression_handler.h"
#include "spreadsheet/services/persistence/zip_archive.h"

namespace fs = std::filesystem;
using spreadsheet::services::persistence::CompressionHandler;
using spreadsheet::services::persistence::ExtractionLimits;
using spreadsheet::services::persistence::ZipReader;

namespace {

// Every path below the folder, relative to it, as one sorted text.
std::string listing(const fs::path& folder) {
    std::string text;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error))
        text += fs::relative(it->path(), folder).generic_string() + "\n";
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        ZipReader reader(bytes, "fuzz.zip");
        for (const auto& entry : reader.entries()) {
            // Bounding what a member may expand to is the caller's part (below).
            if (entry.uncompressedSize > (1u << 20)) continue;
            try {
                const std::string expanded = reader.expand(entry);
                FUZZ_CHECK(expanded.size() == entry.uncompressedSize);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }

    // The archive and the staging folder sit inside a folder of their own, so
    // anything written beside the staging folder shows up in its listing.
    const fs::path outer = tamborix::fuzz::scratchFolder() / "archive";
    const fs::path staging = outer / "a" / "staging";
    std::error_code ignored;
    fs::remove_all(outer, ignored);
    fs::create_directories(staging);
    const fs::path archive = outer / "a" / "book.zip";
    tamborix::fuzz::writeFile(archive, bytes);
    const std::string outside = listing(outer);

    ExtractionLimits limits;
    limits.maxMemberSize = 1 << 20;
    limits.maxTotalSize = 4 << 20;
    limits.ratioFloor = 1 << 16;
    CompressionHandler handler(limits);
    bool refused = false;
    try {
        handler.extractAll(archive, staging);
    } catch (const std::exception&) {
        refused = true;
    }
    std::string after = listing(outer);
    const std::string staged = listing(staging);
    // Only paths below the staging folder may have appeared.
    std::string expectedOutside = outside;
    for (size_t start = 0; start < staged.size();) {
        const size_t end = staged.find('\n', start);
        expectedOutside += "a/staging/" + staged.substr(start, end - start) + "\n";
        start = end + 1;
    }
    auto sortedLines = [](const std::string& text) {
        std::vector<std::string> lines;
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    FUZZ_CHECK(sortedLines(after) == sortedLines(expectedOutside));
    if (refused) FUZZ_CHECK(staged.empty());
    fs::remove_all(outer, ignored);
    return 0;
}
