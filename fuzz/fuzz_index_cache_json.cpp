// The index cache's JSON files: the first byte chooses which of "cache.json",
// "meta.json" and "index_map.json" the rest replaces. Whatever they hold, the
// cache's calls read or refuse them, and nothing outside the cache's root
// folder is written or removed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/services/cache/index_cache.h"

namespace fs = std::filesystem;
using spreadsheet::services::cache::CacheClock;
using spreadsheet::services::cache::IndexBytes;
using spreadsheet::services::cache::IndexCacheManager;

namespace {

// Calls `visit(name, type)` for each entry of the folder open at `fd` but
// "." and "..", with its type (DT_DIR, DT_LNK, DT_REG, ...), read as the
// cache reads folders: a directory stream allocates 32 KiB for each folder,
// which the address checker fills and tracks, on every input.
template <class Visit>
void forEachEntry(int fd, const Visit& visit) {
    spreadsheet::services::cache::forEachFolderEntry(fd, [&](const char* name, unsigned char type) {
        struct stat info {};
        if (type == DT_UNKNOWN && ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
        visit(name, type);
        return true;
    });
}

// The folder `name` inside the one open at `parent`, not through a link;
// -1 when it cannot be opened.
int openFolder(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Calls `visit(path)` for each path below the folder open at `fd`, as
// `prefix` (which it restores) and its path relative to the folder, but not
// the entry named `skipped` (when given) or what it holds.
template <class Visit>
void forEachPath(int fd, const char* skipped, std::string& prefix, const Visit& visit) {
    forEachEntry(fd, [&](const char* name, unsigned char type) {
        if (skipped != nullptr && std::strcmp(name, skipped) == 0) return;
        const size_t length = prefix.size();
        prefix += name;
        visit(prefix);
        if (type == DT_DIR) {
            if (const int inner = openFolder(fd, name); inner >= 0) {
                prefix += '/';
                forEachPath(inner, nullptr, prefix, visit);
                ::close(inner);
            }
        }
        prefix.resize(length);
    });
}

// Whether the paths below the folder, but its entry `skipped` and what that
// holds, are those of `expected` (sorted). The paths are only looked up: a
// listing made for every input would allocate a text for each.
bool listsAsBefore(const fs::path& folder, const char* skipped, const std::vector<std::string>& expected) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return expected.empty();
    thread_local std::string path;
    path.clear();
    size_t found = 0;
    bool same = true;
    forEachPath(fd, skipped, path, [&](const std::string& listed) {
        same = same && std::binary_search(expected.begin(), expected.end(), listed);
        ++found;
    });
    ::close(fd);
    return same && found == expected.size();
}

// Whether the file holds exactly `bytes`, read in one call into a buffer
// longer than they are: a regular file that gives fewer bytes than asked for
// is at its end.
bool holds(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[256];
    if (bytes.size() >= sizeof buffer) {
        ::close(fd);
        return tamborix::fuzz::readFile(file) == bytes;
    }
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got == static_cast<ssize_t>(bytes.size()) && std::memcmp(buffer, bytes.data(), bytes.size()) == 0;
}

// The paths below the folder, relative to it, but not its entry `skipped` or
// what that holds.
std::vector<std::string> listing(const fs::path& folder, const char* skipped) {
    std::vector<std::string> paths;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return paths;
    std::string prefix;
    forEachPath(fd, skipped, prefix, [&](const std::string& path) { paths.push_back(path); });
    ::close(fd);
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
    std::string rootName;  // the root's name in the outer folder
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
        s.rootName = s.root.filename().string();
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
        s.outside = listing(s.outer, s.rootName.c_str());
        s.targets[0] = s.root / "cache.json";
        s.targets[1] = s.root / s.folder / "meta.json";
        s.targets[2] = s.root / s.folder / "index_map.json";
        return s;
    }();
    return made;
}

// Puts the root back as its writer left it, but for the file `replaced`,
// which the input is written into next.
void restoreCache(const Setup& s, const fs::path& replaced) {
    int root = openFolder(AT_FDCWD, s.root.c_str());
    if (root < 0) {
        std::error_code ignored;
        fs::remove(s.root, ignored);
        fs::create_directory(s.root, ignored);
        root = openFolder(AT_FDCWD, s.root.c_str());
    }
    if (root >= 0) {
        spreadsheet::services::cache::clearFolderAt(root);
        ::close(root);
    }
    for (const fs::path& folder : s.folders) ::mkdir(folder.c_str(), 0755);
    for (const auto& [path, bytes] : s.files)
        if (path != replaced) tamborix::fuzz::writeFile(path, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Setup& s = setup();
    const fs::path& target = s.targets[data[0] % 3];
    restoreCache(s, target);
    tamborix::fuzz::writeFile(target, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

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
    FUZZ_CHECK(listsAsBefore(s.outer, s.rootName.c_str(), s.outside));
    FUZZ_CHECK(holds(s.keep, "keep"));
    FUZZ_CHECK(holds(s.dataPath, s.dataText));
    return 0;
}
