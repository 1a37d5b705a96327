// The index cache's JSON files: the first byte chooses which of "cache.json",
// "meta.json" and "index_map.json" the rest replaces. Whatever they hold, the
// cache's calls read or refuse them, and nothing outside the cache's root
// folder is written or removed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "spreadsheet/services/cache/index_cache.h"

namespace fs = std::filesystem;
using spreadsheet::services::cache::CacheClock;
using spreadsheet::services::cache::IndexBytes;
using spreadsheet::services::cache::IndexCacheManager;

namespace {

std::vector<std::string> listing(const fs::path& folder, const fs::path& skipped) {
    std::vector<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        paths.push_back(fs::relative(it->path(), folder).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const files[] = {"cache.json", "meta.json", "index_map.json"};
    const char* file = files[data[0] % 3];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    // <outer>/cache is the root; a data file and a folder of other files sit
    // beside it, and a folder named like a cache folder sits one level up.
    const fs::path outer = tamborix::fuzz::scratchFolder() / "index-cache";
    std::error_code ignored;
    fs::remove_all(outer, ignored);
    const fs::path root = outer / "cache";
    fs::create_directories(root);
    fs::create_directories(outer / "other");
    tamborix::fuzz::writeFile(outer / "other" / "keep.idx", "keep");
    const std::string dataPath = (outer / "data.csv").string();
    tamborix::fuzz::writeFile(dataPath, "id,name\n1,north\n2,south\n");

    CacheClock::time_point clock = CacheClock::time_point(std::chrono::hours(24 * 365 * 55));
    IndexCacheManager manager(root, [&clock] { return clock; });
    const std::string columnData = "north\nsouth\n";
    const std::string id = IndexCacheManager::columnId("name", "string", columnData);
    manager.saveColumnIndex(dataPath, 1, "name", columnData, "art", IndexBytes{1, 2, 3}, "string", 2, 5);
    const std::string folder = IndexCacheManager::compactHash(IndexCacheManager::fileMD5(dataPath));
    const fs::path target = std::string(file) == "cache.json" ? root / file : root / folder / file;
    tamborix::fuzz::writeFile(target, text);
    const std::vector<std::string> outside = listing(outer, root);

    try {
        IndexCacheManager reader(root, [&clock] { return clock; });
        (void)reader.loadIndexMap(dataPath);
        (void)reader.findColumnIndex(dataPath, id);
        (void)reader.loadColumnIndex(dataPath, id, "art");
        (void)reader.checkColumnCache(dataPath, 1, "name", columnData, "string");
        reader.updateColumnMapping(dataPath, {{id, 3}});
        reader.removeColumnIndex(dataPath, id, "");
        clock += std::chrono::hours(24 * 90);
        reader.cleanup();
        reader.invalidate(dataPath);
    } catch (const std::exception&) {
    }
    FUZZ_CHECK(listing(outer, root) == outside);
    FUZZ_CHECK(tamborix::fuzz::readFile(outer / "other" / "keep.idx") == "keep");
    fs::remove_all(outer, ignored);
    return 0;
}
