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
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "spreadsheet/services/cache/index_cache.h"

namespace fs = std::filesystem;
using spreadsheet::services::cache::CacheClock;
using spreadsheet::services::cache::IndexBytes;
using spreadsheet::services::cache::IndexCacheManager;

namespace {

// Adds the paths below the folder to `paths`, each as `prefix` and its path
// relative to the folder, but not `skipped` or what it holds. Names are
// joined as text: paths made relative element by element cost a dozen
// allocations each, for every input.
void addListing(const fs::path& folder, const fs::path& skipped, const std::string& prefix,
                std::vector<std::string>& paths) {
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
        if (it->path() == skipped) continue;
        std::string name = prefix + it->path().filename().native();
        std::error_code kindError;
        const bool folderInside = it->is_directory(kindError) && !it->is_symlink(kindError);
        paths.push_back(name);
        if (folderInside) addListing(it->path(), skipped, name + "/", paths);
    }
}

// The paths below the folder, relative to it, but not `skipped` or what it
// holds.
std::vector<std::string> listing(const fs::path& folder, const fs::path& skipped) {
    std::vector<std::string> paths;
    addListing(folder, skipped, {}, paths);
    std::sort(paths.begin(), paths.end());
    return paths;
}

const CacheClock::time_point kStart = CacheClock::time_point(std::chrono::hours(24 * 365 * 55));
const std::string kColumnData = "north\nsouth\n";

// The cache as its writer left it, made once: <outer>/cache is the root; a
// data file and a folder of other files sit beside it. Every input starts
// from the root's files as they were written.
struct Setup {
    fs::path outer;
    fs::path root;
    std::string dataPath;
    std::string dataText;
    std::string id;
    std::string folder;                                   // the data file's folder in the cache
    std::vector<fs::path> folders;                        // under the root, each after its parent
    std::vector<std::pair<fs::path, std::string>> files;  // under the root, with their bytes
    std::vector<std::string> outside;                     // what lies outside the root
    fs::path keep;                                        // a file outside the root
    fs::path targets[3];                                  // the files an input replaces
};

const Setup& setup() {
    static const Setup made = [] {
        Setup s;
        s.outer = tamborix::fuzz::scratchFolder() / "index-cache";
        s.root = s.outer / "cache";
        fs::create_directories(s.root);
        fs::create_directories(s.outer / "other");
        s.keep = s.outer / "other" / "keep.idx";
        tamborix::fuzz::writeFile(s.keep, "keep");
        s.dataPath = (s.outer / "data.csv").string();
        s.dataText = "id,name\n1,north\n2,south\n";
        tamborix::fuzz::writeFile(s.dataPath, s.dataText);
        IndexCacheManager manager(s.root, [] { return kStart; });
        s.id = IndexCacheManager::columnId("name", "string", kColumnData);
        manager.saveColumnIndex(s.dataPath, 1, "name", kColumnData, "art", IndexBytes{1, 2, 3}, "string", 2, 5);
        s.folder = IndexCacheManager::compactHash(IndexCacheManager::fileMD5(s.dataPath));
        for (const auto& entry : fs::recursive_directory_iterator(s.root)) {
            if (entry.is_directory()) s.folders.push_back(entry.path());
            if (entry.is_regular_file()) s.files.emplace_back(entry.path(), tamborix::fuzz::readFile(entry.path()));
        }
        std::sort(s.folders.begin(), s.folders.end());
        s.outside = listing(s.outer, s.root);
        s.targets[0] = s.root / "cache.json";
        s.targets[1] = s.root / s.folder / "meta.json";
        s.targets[2] = s.root / s.folder / "index_map.json";
        return s;
    }();
    return made;
}

// Puts the root back as its writer left it.
void restoreCache(const Setup& s) {
    std::error_code ignored;
    fs::remove_all(s.root, ignored);
    fs::create_directory(s.root, ignored);
    for (const fs::path& folder : s.folders) fs::create_directory(folder, ignored);
    for (const auto& [path, bytes] : s.files) tamborix::fuzz::writeFile(path, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Setup& s = setup();
    restoreCache(s);
    tamborix::fuzz::writeFile(s.targets[data[0] % 3], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    CacheClock::time_point clock = kStart;
    try {
        IndexCacheManager reader(s.root, [&clock] { return clock; });
        (void)reader.loadIndexMap(s.dataPath);
        (void)reader.findColumnIndex(s.dataPath, s.id);
        (void)reader.loadColumnIndex(s.dataPath, s.id, "art");
        (void)reader.checkColumnCache(s.dataPath, 1, "name", kColumnData, "string");
        reader.updateColumnMapping(s.dataPath, {{s.id, 3}});
        reader.removeColumnIndex(s.dataPath, s.id, "");
        clock += std::chrono::hours(24 * 90);
        reader.cleanup();
        reader.invalidate(s.dataPath);
    } catch (const std::exception&) {
    }
    FUZZ_CHECK(listing(s.outer, s.root) == s.outside);
    FUZZ_CHECK(tamborix::fuzz::readFile(s.keep) == "keep");
    FUZZ_CHECK(tamborix::fuzz::readFile(s.dataPath) == s.dataText);
    return 0;
}
