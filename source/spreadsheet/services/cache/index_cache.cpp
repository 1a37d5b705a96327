/*
 * Keeps built column indexes on disk so that they can be loaded instead of built again. Each data
 * file content has its own folder, named after the file's MD5, with a metadata file, a map that
 * lists columns and their index files, and the index files themselves; a register in the root
 * lists the folders with path, last use and size. A typical call hashes the data file, finds the
 * folder, works on its files under the folder's lock, releases that lock and only then updates the
 * register under the root's lock. Parsed files are remembered together with their exact text, so
 * an unchanged file is read but not parsed again. Where both locks are held at once the root's is
 * taken first; the reverse order could leave two handles waiting for each other.
 */
#include "spreadsheet/services/cache/index_cache.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include <nlohmann/json.hpp>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/platform_paths.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/utils/background_queue.h"

#include <mutex>
#include <set>

namespace spreadsheet::services::cache {

namespace fs = std::filesystem;
using core::errors::EngineException;
using core::types::printLine;
using nlohmann::json;

namespace {

// Written into the metadata of a new folder. The loading code requires the member to be there but
// compares it with nothing, so a new value does not turn existing folders away.
constexpr const char* kLibVersion = "2.1.0";
constexpr const char* kRegisterFile = "cache.json";
constexpr const char* kMetaFile = "meta.json";
constexpr const char* kMapFile = "index_map.json";
constexpr const char* kIndexFolder = "indexes";
constexpr const char* kOldFormatFile = "indexes.idx";
// Only this many leading bytes of a column enter its id. A change further in keeps the id and is
// noticed through the hash of the whole column instead.
constexpr size_t kColumnIdSampleBytes = 1024;
constexpr size_t kKeptReadBytes = size_t{1} << 20;  // the most a thread's read buffer keeps
// Digit values follow the position in this text, so "a" is 10 and "A" is 36. Another order would
// give the same digest another folder name, and the folders already on disk would no longer be
// found.
constexpr std::string_view kBase62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Recommended index types of a lower-cased data type, as the log lists them.
std::string recommendedTypesText(std::string_view dataType) {
    // The groups mirror isIndexTypeCompatible, which decides what is stored; a data type added
    // there belongs here too, or the advice in the log no longer fits the check.
    if (dataType == "text" || dataType == "string") return "[\"hmt\", \"art\"]";
    if (dataType == "bool" || dataType == "boolean") return "[\"bool\"]";
    if (dataType == "date" || dataType == "time" || dataType == "number" || dataType == "datetime")
        return "[\"range\"]";
    return "[]";
}

// Bytes of a whole file as an index byte array.
IndexBytes readBytes(const fs::path& path) {
    // The content is held twice for a moment, as text and as the byte array copied from it.
    const std::string content = storage::paged::readWholeFile(path);
    return IndexBytes(content.begin(), content.end());
}

// Whether the file whose open just failed (errno tells why) is not there. A
// file is opened once, which tells whether it is there: when it cannot be
// opened for another reason, asking whether it exists raises what that
// answers, or reading it does.
bool missingAfterFailedOpen(const fs::path& file) {
    // Must follow the failed open directly, since another system call could overwrite errno. A
    // file that exists but may not be opened gives false, so the caller goes on to read it and
    // gets the real error.
    return errno == ENOENT || errno == ENOTDIR || !fs::exists(file);
}

// The bytes of the index file `name` in the folder `indexes`, whose path
// `file` receives; nothing when there is no such file.
std::optional<IndexBytes> readIndexFile(const fs::path& indexes, const std::string& name, fs::path& file) {
    // Set before the open, so that a caller can name the path in its log even when nothing comes
    // back.
    file = indexes / name;
    const storage::paged::OpenedFile opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.get() < 0) {
        if (missingAfterFailedOpen(file)) return std::nullopt;
        // The file is there but did not open. Reading it by path raises the reason, or delivers
        // the bytes if the obstacle has gone meanwhile.
        return readBytes(file);
    }
    std::string content;
    storage::paged::readWholeFileAt(opened.get(), file, content);
    return IndexBytes(content.begin(), content.end());
}

// The bytes are passed on as a view, so even a large index is not copied before it is written.
void writeBytes(const fs::path& path, const IndexBytes& bytes) {
    storage::paged::replaceFileContents(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Saving records this text as an index's hash and loading compares against it, so both sides have
// to go through the same function.
std::string md5OfBytes(const IndexBytes& bytes) {
    return md5Text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// "size_bytes" of a register entry; a missing or non-integer size counts as 0.
uint64_t entrySize(const json& entry) {
    // Finding a member in a JSON value that is no object answers end(), so a stray number or text
    // in the register also counts as 0.
    auto it = entry.find("size_bytes");
    if (it == entry.end() || !it->is_number_integer()) return 0;
    // Asked before the signed case: a size above the largest int64_t would come out negative there
    // and be counted as 0.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // A negative size, -5 say, becomes 0; cast directly it would turn into a number near 2^64 and
    // spoil the totals.
    return static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
}

// The path text in its normal form. A text with no "." element and no
// doubled "/" is normal already, as the register's paths are: it is not
// split into elements, a dozen allocations for a path of a few folders.
bool isNormalPathText(const std::string& text) {
    // The test may err only towards the slow way. "/data/.x/a.csv" holds "/." and is split into
    // elements although it comes back unchanged, while "/a/../b" is caught by the same test and
    // becomes "/b".
    return text.find("//") == std::string::npos && text.find("/.") == std::string::npos && !text.starts_with('.');
}

// Works on the text alone: "/a//b/../c" becomes "/a/c" without a look at the disk. Symbolic links
// are not resolved, so a file reached through a link and through its real folder counts as two
// paths.
std::string normalPathText(const std::string& text) {
    return isNormalPathText(text) ? text : fs::path(text).lexically_normal().string();
}

// The path of a data file as entries record it: absolute and normal.
std::string entryPathText(const std::string& dataPath) {
    // A relative path is completed with the working directory of the moment, so the same text
    // given after a change of directory names another entry.
    return normalPathText(dataPath.starts_with('/') ? dataPath : fs::absolute(dataPath).string());
}

// The data file path of a register entry, normalised as entryPathText
// gives it; empty when the entry names none.
std::string entryPath(const json& entry) {
    // A member that is missing, no text or empty gives the empty path, which the sweep takes as
    // "no path known" and leaves out of its comparison by path.
    auto it = entry.find("original_path");
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
    return normalPathText(it->get_ref<const std::string&>());
}

// Whether entryPath(entry) is `path`, told without a copy of a normal path.
bool entryPathIs(const json& entry, const std::string& path) {
    // Follows entryPath in each case, including the one without a path, which equals only an empty
    // `path`. A caller that must not match nameless entries has to rule out an empty path first,
    // as registerCacheEntry does.
    auto it = entry.find("original_path");
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return path.empty();
    const std::string& text = it->get_ref<const std::string&>();
    return isNormalPathText(text) ? text == path : normalPathText(text) == path;
}

// Answers an empty text for anything unusable. isCompactHashName refuses the empty text, so such
// an entry never leads to a folder being removed.
std::string entryHash(const json& entry) {
    if (!entry.is_object()) return {};
    auto it = entry.find("compact_hash");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text member `key` of a parsed object, moved out of it; raises as
// get<std::string>() does when it is missing or no text.
std::string takeText(json& object, const char* key) {
    // The member is left as a moved-from text, so each can be taken once and the document is of no
    // further use. For a member that is no text the final get raises the type error.
    json& member = object.at(key);
    if (std::string* text = member.get_ptr<std::string*>()) return std::move(*text);
    return member.get<std::string>();
}

// An index file name read from the map: it must name a file inside "indexes".
std::string checkedFileName(json& entry) {
    // The name is later joined to the index folder for reading and deleting, so one like "../x"
    // would reach outside it. Raising here refuses the whole map, not just this one entry.
    std::string name = takeText(entry, "fileName");
    if (!isPlainFileName(name)) throw EngineException("Index map names an unsafe index file: " + name);
    return name;
}

// The members of a map (or list of pairs), in ascending byte order of their
// keys, as the files' objects list them.
template <class Map>
std::vector<const typename Map::value_type*> sortedByKey(const Map& map) {
    // The pointers lead into `map`, which must neither change nor go away while the result is
    // used. Sorting makes the text independent of the order in which the map happens to iterate.
    std::vector<const typename Map::value_type*> sorted;
    sorted.reserve(map.size());
    for (const auto& member : map) sorted.push_back(&member);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return sorted;
}

// The member `name` of the object open: an object of the members of `map`
// in the order of their keys, each value written by `write`.
template <class Map, class Write>
void writeObjectOf(CacheJsonWriter& out, std::string_view name, const Map& map, const Write& write) {
    // `write` has to write exactly one value for each call, because the key before it has already
    // been written.
    out.key(name);
    out.open();
    for (const auto* member : sortedByKey(map)) {
        out.key(member->first);
        write(out, member->second);
    }
    out.close();
}

// The files' objects are written member by member, in the order of their
// keys, with no document built first.
void writeIndexEntry(CacheJsonWriter& out, const SingleIndexInfo& info) {
    // A new member has to be placed by the byte order of its key, between its neighbours here, and
    // read in indexEntryFromJson as well.
    out.open();
    // A group without content is left out; on reading, the fields then keep the defaults they have
    // in SingleIndexInfo.
    if (info.artInfo.keyCount != 0) {
        out.key("artInfo");
        out.open();
        out.member("keyCount", info.artInfo.keyCount);
        out.member("maxPrefixLength", info.artInfo.maxPrefixLength);
        out.close();
    }
    out.member("buildTimeMs", info.buildTimeMs);
    out.member("createdAt", info.createdAt);
    out.member("fileName", info.fileName);
    out.member("fileSizeBytes", info.fileSizeBytes);
    if (info.hmtInfo.nodeCount != 0) {
        out.key("hmtInfo");
        out.open();
        // JSON has no NaN, and the reader demands a number for this member, so an undefined
        // average is stored as 0.
        out.member("avgDistance", std::isnan(info.hmtInfo.avgDistance) ? 0.0 : info.hmtInfo.avgDistance);
        out.member("blockSize", info.hmtInfo.blockSize);
        out.member("maxDepth", info.hmtInfo.maxDepth);
        out.member("nodeCount", info.hmtInfo.nodeCount);
        out.close();
    }
    out.member("indexHash", info.indexHash);
    out.member("indexType", info.indexType);
    out.member("lastModified", info.lastModified);
    const NumericInfo& numeric = info.numericInfo;
    // Bounds that are NaN, or both 0, count as no numeric information. With min 0 and max 0 the
    // group is left out; with min 0 and max 5 it is written.
    if (!std::isnan(numeric.min) && !std::isnan(numeric.max) && !(numeric.min == 0 && numeric.max == 0)) {
        out.key("numericInfo");
        out.open();
        out.member("hasNegative", numeric.hasNegative);
        out.member("max", numeric.max);
        out.member("min", numeric.min);
        out.close();
    }
    out.member("recordCount", info.recordCount);
    out.close();
}

// The index entries are nested under their index type. The reader accepts a column without
// "indexes" but raises when one of the other members is missing.
void writeColumnEntry(CacheJsonWriter& out, const ColumnIndexInfo& column) {
    out.open();
    out.member("columnHash", column.columnHash);
    out.member("columnId", column.columnId);
    out.member("columnName", column.columnName);
    out.member("createdAt", column.createdAt);
    out.member("currentColumnIndex", column.currentColumnIndex);
    out.member("dataType", column.dataType);
    writeObjectOf(out, "indexes", column.indexes, writeIndexEntry);
    out.member("lastModified", column.lastModified);
    out.close();
}

// The text of "index_map.json", its statistics as the map holds them.
std::string indexMapText(const IndexMap& map) {
    // Only a guess for the first reservation; longer texts still fit. Three mapped columns with
    // two indexes each give 256 + 96 + 3 * (320 + 960) = 4192 bytes.
    size_t expected = 256 + 32 * map.columnMapping.size();
    for (const auto& [id, column] : map.indexes) expected += 320 + 480 * column.indexes.size();
    CacheJsonWriter out(expected);
    out.open();
    // Its keys are the column numbers' texts, in the order of those texts.
    std::vector<std::pair<std::string, const std::string*>> mapping;
    mapping.reserve(map.columnMapping.size());
    // Column 10 is written before column 2, since "10" sorts before "2" as text. The ids are
    // pointed to, not copied, which holds because `map` does not change here.
    for (const auto& [column, id] : map.columnMapping) mapping.emplace_back(std::to_string(column), &id);
    writeObjectOf(out, "columnMapping", mapping, [](CacheJsonWriter& to, const std::string* id) { to.value(*id); });
    out.member("created", map.created);
    writeObjectOf(out, "indexes", map.indexes, writeColumnEntry);
    out.member("lastModified", map.lastModified);
    // The totals are taken over without a recount, so the map must have gone through
    // recomputeStatistics first; writeIndexMap sees to that.
    out.key("statistics");
    out.open();
    out.member("totalBuildTimeMs", map.totalBuildTimeMs);
    out.member("totalIndexes", map.totalIndexes);
    out.member("totalSizeBytes", map.totalSizeBytes);
    out.close();
    out.close();
    return out.take();
}

// The readers of the map's objects move its texts out of the parsed document.
SingleIndexInfo indexEntryFromJson(json& j) {
    // Consumes `j` while it reads. A required member that is missing or of the wrong type raises,
    // and since nothing below catches it, the whole map is refused.
    SingleIndexInfo info;
    info.indexType = takeText(j, "indexType");
    info.fileName = checkedFileName(j);
    info.indexHash = takeText(j, "indexHash");
    info.fileSizeBytes = j.at("fileSizeBytes").get<uint64_t>();
    info.recordCount = j.at("recordCount").get<uint64_t>();
    info.buildTimeMs = j.at("buildTimeMs").get<int64_t>();
    info.createdAt = takeText(j, "createdAt");
    info.lastModified = takeText(j, "lastModified");
    // The three groups are optional because the writer leaves out empty ones. A group that is
    // present has to be complete, apart from the block size below.
    if (auto it = j.find("hmtInfo"); it != j.end()) {
        info.hmtInfo.nodeCount = it->at("nodeCount").get<uint64_t>();
        info.hmtInfo.maxDepth = it->at("maxDepth").get<uint64_t>();
        info.hmtInfo.avgDistance = it->at("avgDistance").get<double>();
        // The one member of the group that may be missing; it then counts as 0 instead of refusing
        // the map.
        info.hmtInfo.blockSize = it->value("blockSize", uint64_t{0});
    }
    if (auto it = j.find("numericInfo"); it != j.end()) {
        info.numericInfo.min = it->at("min").get<double>();
        info.numericInfo.max = it->at("max").get<double>();
        info.numericInfo.hasNegative = it->at("hasNegative").get<bool>();
    }
    if (auto it = j.find("artInfo"); it != j.end()) {
        info.artInfo.keyCount = it->at("keyCount").get<uint64_t>();
        info.artInfo.maxPrefixLength = it->at("maxPrefixLength").get<uint64_t>();
    }
    return info;
}

ColumnIndexInfo columnEntryFromJson(json& j) {
    ColumnIndexInfo column;
    column.columnId = takeText(j, "columnId");
    column.currentColumnIndex = j.at("currentColumnIndex").get<uint64_t>();
    column.columnName = takeText(j, "columnName");
    column.columnHash = takeText(j, "columnHash");
    column.dataType = takeText(j, "dataType");
    column.createdAt = takeText(j, "createdAt");
    column.lastModified = takeText(j, "lastModified");
    if (auto it = j.find("indexes"); it != j.end()) {
        // The key decides under which type an index is found later; the entry's own "indexType" is
        // read but not compared with it.
        for (auto& [type, entry] : it->items()) column.indexes[type] = indexEntryFromJson(entry);
    }
    return column;
}

// The contents of "index_map.json"; raises on a missing required member or
// one of the wrong type.
IndexMap indexMapFromJson(json& j) {
    // Builds the whole map or raises; a map read halfway is never handed on. readParsed turns the
    // exception into the error text of its answer.
    IndexMap map;
    map.created = takeText(j, "created");
    map.lastModified = takeText(j, "lastModified");
    if (auto it = j.find("indexes"); it != j.end()) {
        for (auto& [id, entry] : it->items()) map.indexes[id] = columnEntryFromJson(entry);
    }
    if (auto it = j.find("columnMapping"); it != j.end()) {
        for (auto& [key, id] : it->items()) {
            // Keys of a JSON object are texts, so each column number is parsed back from one; a
            // key that is not a whole number refuses the map.
            auto column = persistence::parseWholeUInt64(key);
            if (!column) throw EngineException("Index map has a bad column number: " + key);
            // Same way as takeText: the id is moved out when it is a text, and get raises the type
            // error when it is not.
            std::string* text = id.template get_ptr<std::string*>();
            map.columnMapping[*column] = text != nullptr ? std::move(*text) : id.template get<std::string>();
        }
    }
    if (auto it = j.find("statistics"); it != j.end()) {
        // Missing totals count as 0. The values read here serve the log line of loadIndexMap; a
        // writer of the map counts anew from the entries.
        map.totalIndexes = it->value("totalIndexes", uint64_t{0});
        map.totalSizeBytes = it->value("totalSizeBytes", uint64_t{0});
        map.totalBuildTimeMs = it->value("totalBuildTimeMs", int64_t{0});
    }
    return map;
}

void recomputeStatistics(IndexMap& map) {
    // Starts from zero, so it may run several times on one map, as it does during saveColumnIndex.
    // Two indexes of 300 and 500 bytes give a total size of 800 however often it runs.
    map.totalIndexes = 0;
    map.totalSizeBytes = 0;
    map.totalBuildTimeMs = 0;
    for (const auto& [id, column] : map.indexes) {
        for (const auto& [type, info] : column.indexes) {
            ++map.totalIndexes;
            map.totalSizeBytes += info.fileSizeBytes;
            map.totalBuildTimeMs += info.buildTimeMs;
        }
    }
}

// Deletes an index file of the map from the folder's "indexes" when it
// exists; logs each removal.
void removeIndexFile(const fs::path& indexFolder, const SingleIndexInfo& info) {
    // Through the error code a failed removal raises nothing: the change of the map goes on and
    // the file merely stays on disk. A file that is not there gives false as well, so only a real
    // removal is logged.
    std::error_code error;
    if (fs::remove(indexFolder / info.fileName, error)) {
        printLine("[Cache] ✗ Removed index file: %s", info.fileName.c_str());
    }
}

}  // namespace

// Taken by the constructor when it is given an empty root.
fs::path defaultIndexCacheRoot() { return core::privateTempFolder() / "tamborix"; }

// Raises no exception for a folder that cannot be made: the object then exists with its cache
// switched off, and callers get the answers of a disabled cache.
IndexCacheManager::IndexCacheManager(fs::path rootDir, NowFunction now) : now_(std::move(now)) {
    try {
        root_ = rootDir.empty() ? defaultIndexCacheRoot() : std::move(rootDir);
        registerFile_ = root_ / kRegisterFile;
        fs::create_directories(root_);
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Cache folder unavailable, cache disabled: %s", e.what());
        // The empty root keeps isEnabled false even after setEnabled(true), until setRootDir names
        // a folder.
        root_.clear();
        registerFile_.clear();
        enabled_ = false;
        return;
    }
    // Comes last because it reads the register through the paths set above. A failure in it is
    // logged and leaves the cache switched on.
    loadCacheInfo();
}

// ---- settings and helpers ----

void IndexCacheManager::setEnabled(bool enabled) { enabled_ = enabled; }

// Both conditions count: the switch alone is not enough while there is no root to join folder
// names to.
bool IndexCacheManager::isEnabled() const { return enabled_ && !root_.empty(); }

// Changes only where the cache lives. The switch and the counters stay as they are, so after a
// constructor that failed, setEnabled(true) is needed too.
void IndexCacheManager::setRootDir(const fs::path& rootDir) {
    root_ = rootDir;
    {
        std::lock_guard lock(parsedMutex_);
        // The remembered folder is looked up by name alone but holds full paths. Kept, it would
        // send the same content to the folder under the old root. The parsed files need no such
        // reset, since their memos are compared by full path.
        namedLast_.reset();
    }
    registerFile_ = root_ / kRegisterFile;
    try {
        fs::create_directories(root_);
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Cannot create cache folder: %s", e.what());
    }
}

fs::path IndexCacheManager::getRootDir() const { return root_; }

// Each counter is loaded by itself, so while other threads work the five values need not belong to
// the same moment.
CacheStats IndexCacheManager::getStats() const {
    return CacheStats{stats_.entryCount.load(), stats_.totalSizeBytes.load(), stats_.lastCleanup.load(),
                      stats_.hits.load(), stats_.misses.load()};
}

// A clock passed to the constructor replaces the system clock here, and with it the time stamps,
// the check for recent use and the ages in clean-up.
CacheClock::time_point IndexCacheManager::now() const { return now_ ? now_() : CacheClock::now(); }

std::string IndexCacheManager::nowText() const { return timestampText(now()); }

std::string IndexCacheManager::fileMD5(const std::string& dataPath) { return fileMD5Text(dataPath.c_str()); }

// Reads the first 16 hexadecimal digits as a 64-bit number and writes it in base 62, padded with
// zeros to ten characters. "0000000000000040" is 64, or 1 * 62 + 2, and becomes "0000000012".
// Digits after the sixteenth have no influence, and upper and lower case give the same name.
std::string IndexCacheManager::compactHash(std::string_view digestText) {
    uint64_t number = 0;
    for (size_t i = 0; i < 16; ++i) {
        // A digest shorter than 16 digits is filled up with zeros on the right, so "4" counts as 4
        // followed by fifteen zeros.
        const char c = i < digestText.size() ? digestText[i] : '0';
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        number = number * 16 + digit;
    }
    // Zero has its own short name without padding, which isCompactHashName admits as an exception.
    if (number == 0) return "0";
    // Digits from the last; a 64-bit number has at most 11.
    char digits[12];
    // The remainders arrive from the lowest digit up, so the buffer is filled from its end and
    // `first` marks where the number begins.
    size_t first = sizeof digits;
    while (number != 0) {
        digits[--first] = kBase62[number % 62];
        number /= 62;
    }
    const size_t count = sizeof digits - first;
    // Padding makes the names 10 or 11 characters long, the lengths isCompactHashName expects.
    std::string text(count < 10 ? 10 - count : 0, '0');
    text.append(digits + first, count);
    return text;
}

// Stands between register texts or directory listings and the removal of folders: only names
// compactHash can form by length and alphabet pass. "cache.json" has ten characters too but fails
// on its dot, and a name with "/" fails the same way.
bool IndexCacheManager::isCompactHashName(std::string_view name) {
    if (name != "0" && (name.size() < 10 || name.size() > 11)) return false;
    return name.find_first_not_of(kBase62) == std::string_view::npos;
}

std::string IndexCacheManager::columnId(std::string_view columnName, std::string_view dataType,
                                        std::string_view columnData) {
    // The name is lower-cased, the data type is taken as given. For "Price" of type "number" the
    // text hashed is "price|number|" and the MD5 of the first 1024 bytes. Columns that agree in
    // these three share an id, so users of the id compare the hash of the full data as well.
    const std::string text = fullLowerText(columnName) + "|" + std::string(dataType) + "|" +
                             md5Text(columnData.substr(0, kColumnIdSampleBytes));
    // The id is always 16 characters long: the prefix and the first 12 digits of the digest. Index
    // file names begin with it.
    return "col_" + md5Text(text).substr(0, 12);
}

bool IndexCacheManager::isIndexTypeCompatible(std::string_view indexType, std::string_view dataType) {
    // Only the index type may come in any case. The data type has to be lower-case already;
    // "Number" matches none of the lists below.
    const std::string type = persistence::toLowerAscii(indexType);
    if (type == "art" || type == "hmt") return dataType == "string" || dataType == "text";
    if (type == "bool") return dataType == "boolean" || dataType == "bool";
    if (type == "range")
        return dataType == "number" || dataType == "date" || dataType == "time" || dataType == "datetime";
    printLine("[Cache] Unknown index type: %s", std::string(indexType).c_str());
    return false;
}

// Remembers the paths of the folder asked for last, as consecutive calls tend to concern the same
// data file. The result shares ownership of them, so it stays valid when another thread asks for
// another folder. The digest is left empty here; dataFolder fills it in.
IndexCacheManager::DataFolder IndexCacheManager::folderNamed(const std::string& compactHash) const {
    DataFolder named;
    {
        std::lock_guard lock(parsedMutex_);
        if (namedLast_ && namedLast_->name == compactHash) named.paths = namedLast_;
    }
    if (named.paths) return named;
    // Built without the mutex held. Two threads may do this at once for the same name; their paths
    // are equal, and the one stored last is kept.
    auto paths = std::make_shared<FolderPaths>();
    paths->name = compactHash;
    paths->folder = root_ / compactHash;
    paths->metaFile = paths->folder / kMetaFile;
    paths->mapFile = paths->folder / kMapFile;
    paths->indexFolder = paths->folder / kIndexFolder;
    named.paths = paths;
    std::lock_guard lock(parsedMutex_);
    namedLast_ = std::move(paths);
    return named;
}

// Turns a data file into its cache folder by way of its digest. It raises when the file cannot be
// read, so it is called inside the callers' try blocks. The folder itself need not exist.
IndexCacheManager::DataFolder IndexCacheManager::dataFolder(const std::string& dataPath) const {
    std::string digest = fileMD5(dataPath);
    DataFolder data = folderNamed(compactHash(digest));
    data.digest = std::move(digest);
    return data;
}

// ---- files of a data file folder ----

namespace {

// The value read, or its refusal raised, for a caller that reports it as it
// reports any other failure.
template <class Reading>
const auto& valueOrRaise(const Reading& read) {
    // The result refers into the value owned by `read`. When `read` is a temporary, the caller has
    // to copy within the same expression, as refreshMetadata and saveColumnIndex do.
    if (!read.value) throw EngineException(read.error);
    return *read.value;
}

}  // namespace

template <class T, class Parse>
IndexCacheManager::Reading<T> IndexCacheManager::readParsed(ParsedFile<T>& memo, const fs::path& file,
                                                           const Parse& parse, std::string* text, int opened) const {
    // Read into a buffer of the thread's, which keeps its memory: a file that
    // holds the text parsed last is read without an allocation.
    thread_local std::string buffer;
    const std::string& read = buffer;
    // A caller that has the file open passes its descriptor, so the file is not opened twice; a
    // negative one means reading by path. A failure to read raises, whereas a failure to parse is
    // returned in the answer's error.
    if (opened >= 0)
        storage::paged::readWholeFileAt(opened, file, buffer);
    else
        storage::paged::readWholeFile(file, buffer);
    // One that held a long file gives its memory back.
    struct Trim {
        // Runs on each return below, the early one included. Clearing the buffer would keep its
        // capacity; swapping it with an empty text gives the memory back.
        ~Trim() {
            if (buffer.capacity() > kKeptReadBytes) std::string().swap(buffer);
        }
    } trim;
    Reading<T> answer;
    {
        std::lock_guard lock(parsedMutex_);
        // Comparing the text itself notices a write by any handle or process without relying on
        // modification times. A refusal is remembered like a value, so a bad file that does not
        // change is not parsed a second time.
        if (memo.file == file.native() && memo.text == read) {
            if (text != nullptr) *text = read;
            answer.value = memo.value;
            if (!answer.value) answer.error = memo.error;
            return answer;
        }
    }
    // Parsing runs without the mutex, so threads that need one of the other memos do not wait for
    // a long file.
    try {
        // Made modifiable: toChange may take it from the memo.
        json document;
        if (parseJsonTextInto(read, file, document, answer.error))
            answer.value = std::make_shared<T>(parse(document));
    } catch (const std::exception& e) {
        // Takes what `parse` raises, a missing member for instance; text that is no JSON has
        // already put its message into the error.
        answer.error = e.what();
    }
    {
        // Assigned member by member: a memo of the same file keeps the memory
        // of its texts.
        std::lock_guard lock(parsedMutex_);
        memo.file = file.native();
        memo.text = read;
        memo.value = answer.value;
        if (answer.value)
            memo.error.clear();
        else
            memo.error = answer.error;
    }
    // The caller gets the text exactly as read, to hand it back as `held` when it writes the file
    // under the same lock.
    if (text != nullptr) *text = read;
    return answer;
}

template <class T>
T IndexCacheManager::toChange(ParsedFile<T>& memo, Reading<T> read) const {
    // Takes the value out of the memo when nobody else uses it and copies it otherwise. The
    // reading has to be moved in or passed as a temporary: a copy left with the caller raises the
    // count to three and forces the copy.
    if (!read.value) throw EngineException(read.error);
    {
        std::lock_guard lock(parsedMutex_);
        // Held by the memo and this reading alone: the memo gives it up, and
        // the write that follows puts the changed value there.
        if (memo.value == read.value && read.value.use_count() == 2) {
            // Emptied under the mutex, so no reader can find a value whose contents have been
            // moved away. When the change is given up afterwards, the next reading simply parses
            // the file again.
            memo = {};
            return std::move(const_cast<T&>(*read.value));
        }
    }
    // Another reader still holds the value, so it must stay unchanged and the caller works on a
    // copy.
    return *read.value;
}

template <class T>
void IndexCacheManager::writeParsed(ParsedFile<T>& memo, const fs::path& file, std::string text,
                                    std::shared_ptr<const T> value, const std::string* held) const {
    // With `held` given, a text equal to what the file already has is not written again; a null
    // `held` always writes. The memo is updated only after this line, so a failed write does not
    // leave it describing text that never reached the disk.
    if (held == nullptr || *held != text) storage::paged::replaceFileContents(file, text);
    std::lock_guard lock(parsedMutex_);
    memo.file = file.native();
    memo.text = std::move(text);
    memo.value = std::move(value);
    memo.error.clear();
}

IndexCacheManager::Reading<CacheMetadata> IndexCacheManager::readCacheMetadata(const DataFolder& folder,
                                                                                std::string* text) const {
    // All the members are required. One that is missing or of the wrong type makes the answer a
    // refusal with an error text, which callers treat like damaged metadata.
    return readParsed(
        parsedMeta_, folder.metaFile(),
        [](json& j) {
            CacheMetadata meta;
            meta.lib_version = takeText(j, "lib_version");
            meta.created_at = takeText(j, "created_at");
            meta.last_accessed = takeText(j, "last_accessed");
            meta.original_path = takeText(j, "original_path");
            meta.file_size = j.at("file_size").get<uint64_t>();
            meta.md5 = takeText(j, "md5");
            meta.compact_hash = takeText(j, "compact_hash");
            meta.rows = j.at("rows").get<uint64_t>();
            meta.columns = j.at("columns").get<uint64_t>();
            return meta;
        },
        text);
}

// The caller holds the folder's exclusive lock from reading `held` to this write; otherwise a
// change made in between would be overwritten. An empty `held` equals no text written here, so the
// file is then written in any case.
void IndexCacheManager::writeCacheMetadata(const DataFolder& folder, const CacheMetadata& meta,
                                           const std::string* held) const {
    // Only a first reservation: a fixed share for the other members and the path, whose length
    // varies most.
    CacheJsonWriter out(192 + meta.original_path.size());
    out.open();
    out.member("columns", meta.columns);
    out.member("compact_hash", meta.compact_hash);
    out.member("created_at", meta.created_at);
    out.member("file_size", meta.file_size);
    out.member("last_accessed", meta.last_accessed);
    out.member("lib_version", meta.lib_version);
    out.member("md5", meta.md5);
    out.member("original_path", meta.original_path);
    out.member("rows", meta.rows);
    out.close();
    std::string text = out.take();
    writeParsed<CacheMetadata>(parsedMeta_, folder.metaFile(), std::move(text), std::make_shared<CacheMetadata>(meta),
                               held);
}

CacheMetadata IndexCacheManager::newMetadata(const std::string& dataPath, const std::string& digest, uint64_t rows,
                                             uint64_t columns) const {
    CacheMetadata meta;
    meta.lib_version = kLibVersion;
    meta.created_at = nowText();
    // Copied from the line above and not asked of the clock again, so a new folder starts with two
    // equal times.
    meta.last_accessed = meta.created_at;
    meta.original_path = entryPathText(dataPath);
    // describesOtherContent later compares this size with the file on disk to tell whether the
    // folder still fits. A data file that has vanished raises here.
    meta.file_size = fs::file_size(dataPath);
    meta.md5 = digest;
    meta.compact_hash = compactHash(digest);
    meta.rows = rows;
    meta.columns = columns;
    return meta;
}

// The caller holds the folder's exclusive lock. False means there is no metadata to refresh;
// metadata that is there but cannot be parsed raises instead.
bool IndexCacheManager::refreshMetadata(const DataFolder& folder) const {
    if (!fs::exists(folder.metaFile())) return false;
    std::string held;
    CacheMetadata meta = valueOrRaise(readCacheMetadata(folder, &held));
    meta.last_accessed = nowText();
    writeCacheMetadata(folder, meta, &held);
    return true;
}

IndexCacheManager::Reading<IndexMap> IndexCacheManager::readIndexMap(const DataFolder& folder) const {
    // Callers check first that the map file exists, so that a folder without a map is an ordinary
    // miss and not an error.
    return readParsed(parsedMap_, folder.mapFile(), indexMapFromJson);
}

// Takes the map by value because it ends up in the memo, where the next reading finds it without
// parsing. It passes no held text, so the file is replaced at each call; the caller holds the
// folder's exclusive lock.
void IndexCacheManager::writeIndexMap(const DataFolder& folder, IndexMap map) const {
    recomputeStatistics(map);
    std::string text = indexMapText(map);
    writeParsed<IndexMap>(parsedMap_, folder.mapFile(), std::move(text), std::make_shared<IndexMap>(std::move(map)));
}

// Serialised from the document, unlike the other files, because the register may hold members this
// code does not know and has to keep. The text is made before the document is moved into the memo.
void IndexCacheManager::writeRegister(json cache, const std::string& held) const {
    std::string text = cacheJsonText(cache);
    writeParsed<json>(parsedRegister_, registerFile_, std::move(text), std::make_shared<json>(std::move(cache)), &held);
}

IndexCacheManager::Reading<json> IndexCacheManager::readRegister(std::string* text) const {
    const fs::path& file = registerFile_;
    const storage::paged::OpenedFile opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (opened.get() < 0 && missingAfterFailedOpen(file)) {
        // The cleared text differs from any register text, so the first write creates the file.
        if (text != nullptr) text->clear();
        // A register that does not exist yet reads as an empty object and not as a failure; it is
        // not put into the memo.
        return {std::make_shared<json>(json::object()), {}};
    }
    // The descriptor may be negative here, when the register exists but did not open; readParsed
    // then reads by path and raises the reason.
    return readParsed(parsedRegister_, file, [](json& document) { return std::move(document); }, text, opened.get());
}

void IndexCacheManager::removeDataFolder(const fs::path& folder) {
    {
        // Wait for a writer of the folder to finish before it goes.
        FolderLock lock(folder, true);
    }
    // Runs after the lock is released, since the lock is taken on a file inside the folder that is
    // going away. For the same reason the caller must not hold this folder's lock.
    removeTree(folder);
}

void IndexCacheManager::removeDataFolders(const std::vector<fs::path>& folders, const char* why) {
    // Each folder has its own try, so one that cannot be removed is logged and the others still
    // go.
    for (const fs::path& folder : folders) {
        try {
            // Asks about the name itself without following a link, so a folder already gone, or a
            // link in its place, is passed over.
            if (!fs::is_directory(fs::symlink_status(folder))) continue;
            removeDataFolder(folder);
            printLine("[Cache] ✗ Removed cache of %s (%s)", why, folder.filename().c_str());
        } catch (const std::exception& e) {
            printLine("[Cache] Warning: Failed to remove %s: %s", folder.c_str(), e.what());
        }
    }
}

// ---- the register ----

void IndexCacheManager::loadCacheInfo() {
    try {
        // Read without the root's lock, as the values only start the counters. Without a register
        // each counter keeps its initial value.
        const Reading<json> read = readRegister();
        if (!read.value) {
            printLine("[Cache] Warning: Failed to load cache info: %s", read.error.c_str());
            return;
        }
        const json& j = *read.value;
        // Each member is optional. One of the wrong type raises, which leaves the counters after
        // it untouched.
        if (j.contains("entry_count")) stats_.entryCount = j.at("entry_count").get<uint64_t>();
        if (j.contains("total_size_bytes")) stats_.totalSizeBytes = j.at("total_size_bytes").get<uint64_t>();
        if (j.contains("last_cleanup")) stats_.lastCleanup = j.at("last_cleanup").get<int64_t>();
        if (j.contains("hits")) stats_.hits = j.at("hits").get<uint64_t>();
        if (j.contains("misses")) stats_.misses = j.at("misses").get<uint64_t>();
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to load cache info: %s", e.what());
    }
}

void IndexCacheManager::registerCacheEntry(const std::string& compactHash, const CacheMetadata& meta,
                                           std::optional<uint64_t> sizeBytes, bool onlyUse) {
    // Collected under the root's lock and removed at the end, once that lock is released.
    std::vector<fs::path> replaced;
    {
        FolderLock lock(root_, true);
        std::string held;
        // A register that cannot be read or parsed is started anew.
        std::shared_ptr<const json> read;
        try {
            // Whatever goes wrong in reading leaves `read` empty. The register is then built anew
            // with this one entry, and further folders come back into it as they are used.
            read = readRegister(&held).value;
        } catch (const std::exception&) {
        }
        // A file has one entry: that of what it holds now. The entries of the
        // same path with other contents are what the file held before.
        const std::string path = normalPathText(meta.original_path);
        // Points into the document kept alive by `read`; the pointers collected in `kept` rely on
        // that too.
        const json* listed = nullptr;
        if (read && read->is_object()) {
            if (auto it = read->find("entries"); it != read->end() && it->is_array()) listed = &*it;
        }
        // The entries kept are noted where they stand in the register as
        // read: it is copied only when it is to be written.
        std::vector<const json*> kept;
        uint64_t totalSize = 0;
        bool usedJustNow = false;
        if (listed != nullptr) {
            kept.reserve(listed->size());
            for (const json& entry : *listed) {
                if (!entry.is_object()) continue;
                const std::string hash = entryHash(entry);
                if (hash == compactHash) {
                    // Has to run before the next line fills in a missing size: it compares the
                    // size the caller gave, if any, with the one listed.
                    if (onlyUse) usedJustNow = recordsRecentUse(entry, path, sizeBytes);
                    // A caller that does not know the size keeps the one listed, which saves
                    // walking the folder.
                    if (!sizeBytes && entry.contains("size_bytes")) sizeBytes = entrySize(entry);
                    // The old entry is left out and a new one is appended at the end.
                    // sweepRegister relies on this order when it takes the last entry of a path as
                    // the newest.
                    continue;
                }
                if (!path.empty() && entryPathIs(entry, path)) {
                    // An entry with another kind of name leaves the register as well, but no
                    // folder is touched for it.
                    if (isCompactHashName(hash)) replaced.push_back(root_ / hash);
                    continue;
                }
                totalSize += entrySize(entry);
                kept.push_back(&entry);
            }
        }
        // A folder used moments ago, by the check of another column say,
        // keeps its entry as it stands: clean-up counts ages in days.
        if (usedJustNow && replaced.empty()) return;

        // The register's other members are kept; its entries are made anew.
        json cache = json::object();
        // Members this code does not know survive the rewrite; "entries" is skipped because it is
        // rebuilt from the pointers noted above.
        if (read && read->is_object()) {
            for (auto member = read->begin(); member != read->end(); ++member)
                if (member.key() != "entries") cache[member.key()] = member.value();
        }
        json entries = json::array();
        entries.get_ref<json::array_t&>().reserve(kept.size() + 1);
        for (const json* entry : kept) entries.push_back(*entry);
        // The folder is walked only when neither the caller nor the old entry gave a size.
        const uint64_t size = sizeBytes ? *sizeBytes : treeFileBytes(root_ / compactHash);
        json& entry = entries.emplace_back(json::object());
        entry["compact_hash"] = compactHash;
        entry["original_path"] = meta.original_path;
        entry["last_accessed"] = meta.last_accessed;
        entry["size_bytes"] = size;
        stats_.entryCount = entries.size();
        stats_.totalSizeBytes = totalSize + size;

        cache["entries"] = std::move(entries);
        cache["entry_count"] = stats_.entryCount.load();
        cache["total_size_bytes"] = stats_.totalSizeBytes.load();
        cache["last_cleanup"] = stats_.lastCleanup.load();
        // Hits and misses reach the disk only through this write; the sweeps leave these two
        // members as they read them.
        cache["hits"] = stats_.hits.load();
        cache["misses"] = stats_.misses.load();
        writeRegister(std::move(cache), held);
    }
    // Each removal waits for writers of its folder. Done here, after the root's lock is released,
    // it does not hold up other handles that want the register.
    removeDataFolders(replaced, "replaced content");
}

bool IndexCacheManager::recordsRecentUse(const json& entry, const std::string& path,
                                         std::optional<uint64_t> sizeBytes) const {
    // True means a new entry would say nothing worth a write: same path, a size on record that
    // matches, and a last use within kUseRecordedFor.
    if (!entryPathIs(entry, path) || !entry.contains("size_bytes")) return false;
    if (sizeBytes && entrySize(entry) != *sizeBytes) return false;
    const auto lastUse = entry.find("last_accessed");
    if (lastUse == entry.end() || !lastUse->is_string()) return false;
    const auto time = parseTimestampText(lastUse->get_ref<const std::string&>());
    const CacheClock::time_point current = now();
    // A last use in the future, after the clock was set back say, does not count as recent, so the
    // entry is written with the present time.
    return time && *time <= current && current - *time < kUseRecordedFor;
}

void IndexCacheManager::recordUse(const std::string& compactHash, const std::string& dataPath,
                                  std::optional<uint64_t> sizeBytes) {
    try {
        // Only the path and the last use are filled in, the two members registerCacheEntry reads
        // from it. Call this without holding a folder's lock, since it takes the root's. A failure
        // is logged, so a load that has succeeded is still answered.
        CacheMetadata meta;
        meta.original_path = entryPathText(dataPath);
        meta.last_accessed = nowText();
        registerCacheEntry(compactHash, meta, sizeBytes, true);
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to register cache entry: %s", e.what());
    }
}

// ---- reading ----

std::optional<IndexMap> IndexCacheManager::loadIndexMap(const std::string& dataPath) {
    if (!isEnabled()) return std::nullopt;
    // A refused file answers as a raised error does.
    const auto failed = [this](const char* why) -> std::optional<IndexMap> {
        printLine("[Cache] Error loading index map: %s", why);
        ++stats_.misses;
        return std::nullopt;
    };
    try {
        const DataFolder data = dataFolder(dataPath);
        const fs::path& folder = data.folder();
        // Without metadata nothing tells whether the map belongs to this content, so both files
        // have to be there.
        if (!fs::exists(data.mapFile()) || !fs::exists(data.metaFile())) {
            ++stats_.misses;
            return std::nullopt;
        }
        std::optional<IndexMap> map;
        {
            // Exclusive although this is a load, because the time of last use is written into the
            // metadata.
            FolderLock lock(folder, true);
            std::string held;
            const Reading<CacheMetadata> read = readCacheMetadata(data, &held);
            if (!read.value) return failed(read.error.c_str());
            // The folder's name carries only the first 16 digits of the digest, so two contents
            // could share one folder. The full MD5 in the metadata decides.
            if (read.value->md5 == data.digest) {
                // A copy, because the value read is shared with the memo and may be in use by
                // other threads.
                CacheMetadata meta = *read.value;
                meta.last_accessed = nowText();
                writeCacheMetadata(data, meta, &held);
                const Reading<IndexMap> readMap = readIndexMap(data);
                if (!readMap.value) return failed(readMap.error.c_str());
                map = *readMap.value;
            }
        }
        if (!map) {
            printLine("[Cache] Hash mismatch, removing invalid cache");
            // Placed outside the block above, because removeDataFolder takes the lock that block
            // held.
            removeDataFolder(folder);
            ++stats_.misses;
            return std::nullopt;
        }
        ++stats_.hits;
        printLine("[Cache] ✓ Loaded index map from cache (%s) - %d indexes", data.paths->name.c_str(),
                  static_cast<int>(map->totalIndexes));
        recordUse(data.paths->name, dataPath);
        return map;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

IndexBytes IndexCacheManager::loadColumnIndex(const std::string& dataPath, const std::string& columnId,
                                              const std::string& indexType) {
    // Anything but a verified index is answered with empty bytes, and this method does not touch
    // the hit and miss counters.
    if (!isEnabled()) return {};
    const auto failed = [](const char* why) {
        printLine("[Cache] Error loading column index: %s", why);
        return IndexBytes();
    };
    try {
        const DataFolder data = dataFolder(dataPath);
        if (!fs::exists(data.mapFile())) return {};
        // Exclusive because an index file that fails its hash is removed below.
        FolderLock lock(data.folder(), true);
        const Reading<IndexMap> read = readIndexMap(data);
        if (!read.value) return failed(read.error.c_str());
        const IndexMap* map = read.value.get();
        auto column = map->indexes.find(columnId);
        if (column == map->indexes.end()) return {};
        auto index = column->second.indexes.find(indexType);
        if (index == column->second.indexes.end()) {
            printLine("[Cache] Index type '%s' not found for column %s", indexType.c_str(),
                      column->second.columnName.c_str());
            return {};
        }
        fs::path file;
        std::optional<IndexBytes> found = readIndexFile(data.indexFolder(), index->second.fileName, file);
        if (!found) {
            printLine("[Cache] Index file not found: %s", file.c_str());
            return {};
        }
        IndexBytes& bytes = *found;
        if (md5OfBytes(bytes) != index->second.indexHash) {
            printLine("[Cache] Index file corrupted, removing: %s", file.c_str());
            // The map goes on naming the file, so later loads report it as not found until the
            // index is saved again.
            fs::remove(file);
            return {};
        }
        printLine("[Cache] ✓ Loaded column index %s (%s, type: %s) - %d bytes", column->second.columnName.c_str(),
                  columnId.c_str(), indexType.c_str(), static_cast<int>(bytes.size()));
        return bytes;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

std::optional<std::unordered_map<std::string, IndexBytes>> IndexCacheManager::findColumnIndex(
    const std::string& dataPath, const std::string& columnId) {
    if (!isEnabled()) return std::nullopt;
    const auto failed = [](const char* why) -> std::optional<std::unordered_map<std::string, IndexBytes>> {
        printLine("[Cache] Error loading column index: %s", why);
        return std::nullopt;
    };
    try {
        const DataFolder data = dataFolder(dataPath);
        if (!fs::exists(data.mapFile())) return std::nullopt;
        // Shared, so several readers can load at once. That is why a damaged file is only skipped
        // here, while loadColumnIndex removes it under its exclusive lock.
        FolderLock lock(data.folder(), false);
        const Reading<IndexMap> read = readIndexMap(data);
        if (!read.value) return failed(read.error.c_str());
        const IndexMap* map = read.value.get();
        auto column = map->indexes.find(columnId);
        if (column == map->indexes.end()) return std::nullopt;
        std::unordered_map<std::string, IndexBytes> found;
        fs::path file;
        for (const auto& [type, info] : column->second.indexes) {
            std::optional<IndexBytes> bytes = readIndexFile(data.indexFolder(), info.fileName, file);
            if (!bytes) {
                printLine("[Cache] Index file not found: %s", file.c_str());
                continue;
            }
            if (md5OfBytes(*bytes) != info.indexHash) {
                printLine("[Cache] Index file corrupted, skipping: %s", file.c_str());
                continue;
            }
            printLine("[Cache] ✓ Loaded %s index for column %s - %d bytes", type.c_str(),
                      column->second.columnName.c_str(), static_cast<int>(bytes->size()));
            found[type] = std::move(*bytes);
        }
        // May be empty: the column is listed but none of its files could be used. An unknown
        // column answers nothing instead.
        return found;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

ColumnCacheResult IndexCacheManager::checkColumnCache(const std::string& dataPath, uint64_t column,
                                                      const std::string& columnName, std::string_view columnData,
                                                      const std::string& dataType) {
    ColumnCacheResult result;
    // Filled in before the first return, so a result that reports a refusal still tells which
    // column it is about.
    result.column = column;
    result.columnName = columnName;
    if (!isEnabled()) {
        result.reason = "Cache disabled";
        return result;
    }
    const int number = static_cast<int>(column);
    const auto failed = [&](const char* why) {
        // Also undoes a success half reported: indexes already loaded are dropped, so an invalid
        // result carries no bytes.
        result.valid = false;
        result.indexes.clear();
        result.reason = std::string("Error: ") + why;
        ++stats_.misses;
        return result;
    };
    try {
        const DataFolder data = dataFolder(dataPath);
        const fs::path& folder = data.folder();
        if (!fs::exists(data.mapFile())) {
            result.reason = "No cache exists for this file";
            ++stats_.misses;
            return result;
        }
        {
            FolderLock lock(folder, false);
            const Reading<IndexMap> held = readIndexMap(data);
            if (!held.value) return failed(held.error.c_str());
            const IndexMap& map = *held.value;
            // Taken over the whole column, unlike the id, which sees only its first 1024 bytes.
            const std::string currentHash = md5Text(columnData);

            const ColumnIndexInfo* entry = nullptr;
            // The column number is tried first because it needs no hashing of an id. The entry it
            // leads to is not checked by name; the hash below decides whether it fits.
            if (auto mapped = map.columnMapping.find(column);
                mapped != map.columnMapping.end() && !mapped->second.empty()) {
                if (auto it = map.indexes.find(mapped->second); it != map.indexes.end()) entry = &it->second;
            }
            // Tried only when the number leads to no entry, for example because the mapping for
            // this column was removed while its entry stayed.
            if (entry == nullptr) {
                if (auto it = map.indexes.find(columnId(columnName, dataType, columnData)); it != map.indexes.end())
                    entry = &it->second;
            }
            if (entry == nullptr) {
                result.reason = "Column not found in cache";
                ++stats_.misses;
                return result;
            }
            if (entry->columnHash != currentHash) {
                printLine("[Cache] Column %d '%s': hash mismatch (cached: %s..., current: %s...)", number,
                          columnName.c_str(), entry->columnHash.substr(0, 8).c_str(), currentHash.substr(0, 8).c_str());
                result.reason = "Column data changed (hash mismatch)";
                ++stats_.misses;
                return result;
            }
            fs::path file;
            for (const auto& [type, info] : entry->indexes) {
                std::optional<IndexBytes> bytes = readIndexFile(data.indexFolder(), info.fileName, file);
                if (!bytes) {
                    printLine("[Cache] Index file missing: %s", info.fileName.c_str());
                    // A missing or damaged file costs only that index. With two indexes listed and
                    // one damaged, the result is valid and holds the other.
                    continue;
                }
                if (md5OfBytes(*bytes) != info.indexHash) {
                    printLine("[Cache] Index file corrupted: %s", info.fileName.c_str());
                    continue;
                }
                result.indexes[type] = std::move(*bytes);
            }
        }
        if (result.indexes.empty()) {
            result.reason = "No valid index files found";
            ++stats_.misses;
            return result;
        }
        result.valid = true;
        ++stats_.hits;
        printLine("[Cache] ✓ Column %d '%s': cache valid, loaded %d index(es)", number, columnName.c_str(),
                  static_cast<int>(result.indexes.size()));
        // A folder in use is registered as used now, so clean-up by age
        // counts from its last use.
        recordUse(data.paths->name, dataPath);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    return result;
}

std::vector<ColumnCacheResult> IndexCacheManager::checkColumnsCache(const std::string& dataPath,
                                                                    const std::vector<ColumnCacheQuery>& columns) {
    std::vector<ColumnCacheResult> results;
    // Answers stand in the order of the queries, one for each. Each column is checked by itself,
    // so one that fails does not affect the next.
    results.reserve(columns.size());
    for (const ColumnCacheQuery& query : columns) {
        results.push_back(checkColumnCache(dataPath, query.column, query.columnName, query.columnData, query.dataType));
    }
    return results;
}

IndexBytes IndexCacheManager::loadIndexesOldFormat(const std::string& dataPath) {
    if (!isEnabled()) return {};
    const auto failed = [this](const char* why) {
        printLine("[Cache] Error loading from cache: %s", why);
        ++stats_.misses;
        return IndexBytes();
    };
    try {
        const DataFolder data = dataFolder(dataPath);
        const fs::path& folder = data.folder();
        if (!fs::exists(folder / kOldFormatFile) || !fs::exists(data.metaFile())) {
            ++stats_.misses;
            return {};
        }
        // Nothing here means the metadata did not match. An index file of zero bytes is still a
        // value and counts as a hit.
        std::optional<IndexBytes> bytes;
        {
            FolderLock lock(folder, true);
            std::string held;
            const Reading<CacheMetadata> read = readCacheMetadata(data, &held);
            if (!read.value) return failed(read.error.c_str());
            if (read.value->md5 == data.digest) {
                CacheMetadata meta = *read.value;
                meta.last_accessed = nowText();
                writeCacheMetadata(data, meta, &held);
                // Read under the same lock as the metadata, so a writer cannot replace the file
                // between the comparison and the read.
                bytes = readBytes(folder / kOldFormatFile);
            }
        }
        if (!bytes) {
            printLine("[Cache] Hash mismatch, removing invalid cache");
            removeDataFolder(folder);
            ++stats_.misses;
            return {};
        }
        ++stats_.hits;
        printLine("[Cache] ✓ Loaded indexes from cache (old format) (%s) - %d bytes", data.paths->name.c_str(),
                  static_cast<int>(bytes->size()));
        recordUse(data.paths->name, dataPath);
        return std::move(*bytes);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}

// ---- writing ----

void IndexCacheManager::saveColumnIndex(const std::string& dataPath, uint64_t column, const std::string& columnName,
                                        std::string_view columnData, const std::string& indexType,
                                        const IndexBytes& indexBytes, const std::string& dataType,
                                        uint64_t recordCount, int64_t buildTimeMs, const HMTInfo& hmtInfo,
                                        const NumericInfo& numericInfo, const ARTInfo& artInfo) {
    if (!isEnabled()) return;
    if (!isIndexTypeCompatible(indexType, dataType)) {
        printLine("[Cache] ERROR: Index type '%s' is not compatible with data type '%s'", indexType.c_str(),
                  dataType.c_str());
        // Lower-cased for the advice only. The check above took the data type as given, so for
        // "Number" the log can recommend the very type that was refused.
        const std::string lowered = persistence::toLowerAscii(dataType);
        printLine("[Cache] Recommended index types for %s: %s", dataType.c_str(),
                  recommendedTypesText(lowered).c_str());
        return;
    }
    try {
        const DataFolder data = dataFolder(dataPath);
        const fs::path& folder = data.folder();
        // Comes before the lock because the lock needs the folder to exist; the data folder is
        // made along the way as the parent.
        fs::create_directories(data.indexFolder());

        const std::string id = columnId(columnName, dataType, columnData);
        const std::string columnHash = md5Text(columnData);
        // One file for each column and index type, such as "col_0123456789ab_range.idx". Saving
        // the same pair again replaces that file.
        const std::string fileName = id + "_" + indexType + ".idx";
        // Read once, so the map, the column, the index and the metadata written by this call carry
        // the same time.
        const std::string now = nowText();
        uint64_t folderBytes = 0;
        {
            FolderLock lock(folder, true);
            IndexMap map;
            if (fs::exists(data.mapFile())) {
                // The map may leave the memo here. If a later step raises, the memo stays empty
                // and the next reading starts from the file.
                map = toChange(parsedMap_, readIndexMap(data));
            } else {
                map.created = now;
            }

            ColumnIndexInfo entry;
            auto existing = map.indexes.find(id);
            if (existing != map.indexes.end() && existing->second.columnHash == columnHash) {
                // Same data as before: the entry is carried over, so indexes of the column's other
                // types stay listed beside the new one.
                entry = existing->second;
                entry.lastModified = now;
            } else {
                if (existing != map.indexes.end()) {
                    // Indexes built from the column's earlier data must not be
                    // served for the new data: the entry starts over.
                    printLine("[Cache] Column %d '%s': data changed, replacing cached indexes",
                              static_cast<int>(column), columnName.c_str());
                    for (const auto& [type, info] : existing->second.indexes) {
                        // The file of the type being saved is spared, as it is replaced further
                        // down.
                        if (info.fileName != fileName) removeIndexFile(data.indexFolder(), info);
                    }
                }
                entry = ColumnIndexInfo{id, column, columnName, columnHash, dataType, now, now, {}};
            }

            SingleIndexInfo info;
            info.indexType = indexType;
            info.fileName = fileName;
            // Hashed from the bytes about to be written; each load compares the file with this
            // value before it hands the index out.
            info.indexHash = md5OfBytes(indexBytes);
            info.fileSizeBytes = indexBytes.size();
            info.recordCount = recordCount;
            info.buildTimeMs = buildTimeMs;
            info.createdAt = now;
            info.lastModified = now;
            info.hmtInfo = hmtInfo;
            info.numericInfo = numericInfo;
            info.artInfo = artInfo;
            entry.indexes[indexType] = std::move(info);

            map.lastModified = now;
            map.indexes[id] = std::move(entry);
            // Gives checkColumnCache its quick way from the column number to the entry.
            map.columnMapping[column] = id;

            recomputeStatistics(map);
            // Noted now because the map is moved away two lines on; the folder's size below needs
            // the total.
            const uint64_t indexFileBytes = map.totalSizeBytes;
            // The index file goes first and the map second, so a new index is not listed before
            // its file exists. If a replaced file is written but the map is not, the old hash no
            // longer matches and loads turn the file away.
            writeBytes(data.indexFolder() / fileName, indexBytes);
            writeIndexMap(data, std::move(map));

            std::string heldMeta;  // stays empty (no JSON text) when there is no file
            // Rows and columns are set to 0 in new metadata because this call does not know them.
            // Existing metadata is kept apart from its last use.
            CacheMetadata meta = fs::exists(data.metaFile()) ? valueOrRaise(readCacheMetadata(data, &heldMeta))
                                                            : newMetadata(dataPath, data.digest, 0, 0);
            meta.last_accessed = now;
            writeCacheMetadata(data, meta, &heldMeta);
            // The folder's size without walking it: the index files the map
            // counts, its two files and an older-format file when present.
            std::error_code error;
            const auto oldFormat = fs::file_size(folder / kOldFormatFile, error);
            // Index files of 800 bytes, a map of 500 and metadata of 300 give 1600 when there is
            // no file of the older format; the error code turns its absence into 0.
            folderBytes = indexFileBytes + fs::file_size(data.mapFile()) + fs::file_size(data.metaFile()) +
                          (error ? 0 : oldFormat);
        }
        printLine("[Cache] ✓ Saved column index %s (%s, type: %s) - %d bytes", columnName.c_str(), id.c_str(),
                  indexType.c_str(), static_cast<int>(indexBytes.size()));
        // Passing the size spares a walk of the folder. When it differs from the listed one the
        // register is rewritten, even right after another use.
        recordUse(data.paths->name, dataPath, folderBytes);
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to save column index: %s", e.what());
    }
}

std::string IndexCacheManager::changeIndexMap(const std::string& dataPath,
                                             const std::function<bool(IndexMap&, const DataFolder&)>& change) {
    // Reads the map, lets `change` work on it and writes it back, with the lock held throughout.
    // The answer is the reason for a refused map, and empty otherwise, also when there is no map;
    // callers need a flag of their own to tell whether `change` ran.
    const DataFolder data = dataFolder(dataPath);
    if (!fs::exists(data.mapFile())) return {};
    FolderLock lock(data.folder(), true);
    Reading<IndexMap> read = readIndexMap(data);
    if (!read.value) return read.error;
    IndexMap map = toChange(parsedMap_, std::move(read));
    // When `change` answers false it must have left the map as it was, since its result is thrown
    // away.
    if (change(map, data)) writeIndexMap(data, std::move(map));
    return {};
}

void IndexCacheManager::removeColumnIndex(const std::string& dataPath, const std::string& columnId,
                                          const std::string& indexType) {
    if (!isEnabled()) return;
    const auto failed = [](const char* why) { printLine("[Cache] Warning: Failed to remove column index: %s", why); };
    try {
        std::string columnName;
        bool removed = false;
        const std::string refused = changeIndexMap(dataPath, [&](IndexMap& map, const DataFolder& data) {
            auto column = map.indexes.find(columnId);
            if (column == map.indexes.end()) return false;
            // Copied out because the entry may be erased before the name is logged.
            columnName = column->second.columnName;
            if (!indexType.empty()) {
                if (auto index = column->second.indexes.find(indexType); index != column->second.indexes.end()) {
                    removeIndexFile(data.indexFolder(), index->second);
                    column->second.indexes.erase(index);
                }
                // A column without indexes is not kept, so taking away its last type removes the
                // entry as a whole.
                if (column->second.indexes.empty()) {
                    map.indexes.erase(column);
                } else {
                    column->second.lastModified = nowText();
                }
            } else {
                // The files go before the changed map is written. If that write fails, the map
                // names files that are gone, which readers report as not found.
                for (const auto& [type, info] : column->second.indexes) removeIndexFile(data.indexFolder(), info);
                map.indexes.erase(column);
            }
            // Drops each number that leads to this id, also when the column keeps other types;
            // checkColumnCache then finds the entry through the computed id.
            std::erase_if(map.columnMapping, [&](const auto& pair) { return pair.second == columnId; });
            map.lastModified = nowText();
            removed = true;
            return true;
        });
        if (!refused.empty()) return failed(refused.c_str());
        if (!removed) return;
        printLine("[Cache] ✗ Removed column index: %s (%s, type: %s)", columnName.c_str(), columnId.c_str(),
                  indexType.empty() ? "all types" : indexType.c_str());
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

void IndexCacheManager::updateColumnMapping(const std::string& dataPath,
                                            const std::unordered_map<std::string, uint64_t>& newColumns) {
    if (!isEnabled()) return;
    const auto failed = [](const char* why) { printLine("[Cache] Warning: Failed to update column mapping: %s", why); };
    try {
        bool updated = false;
        const std::string refused = changeIndexMap(dataPath, [&](IndexMap& map, const DataFolder&) {
            const std::string now = nowText();
            for (const auto& [id, column] : newColumns) {
                // Ids the map does not know are passed over, so the caller may give the columns of
                // the whole sheet.
                if (auto it = map.indexes.find(id); it != map.indexes.end()) {
                    it->second.currentColumnIndex = column;
                    it->second.lastModified = now;
                }
            }
            // Rebuilt from the entries, so old numbers do not linger. When ids a and b swap
            // columns 0 and 1, the new mapping is 0 to b and 1 to a. Of two entries with the same
            // number only one stays mapped, so the caller should give every column that moved.
            map.columnMapping.clear();
            for (const auto& [id, entry] : map.indexes) map.columnMapping[entry.currentColumnIndex] = id;
            map.lastModified = now;
            updated = true;
            return true;
        });
        if (!refused.empty()) return failed(refused.c_str());
        if (updated)
            printLine("[Cache] ✓ Updated column mapping for %d columns", static_cast<int>(newColumns.size()));
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

void IndexCacheManager::saveIndexesOldFormat(const std::string& dataPath, const IndexBytes& bytes, uint64_t rows,
                                             uint64_t columns) {
    if (!isEnabled()) return;
    try {
        const DataFolder data = dataFolder(dataPath);
        // placeOldFormat locks the folder and expects it to exist.
        fs::create_directories(data.folder());
        placeOldFormat(dataPath, data.digest, rows, columns, [&](const fs::path& file) { writeBytes(file, bytes); },
                       bytes.size());
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to save cache: %s", e.what());
    }
}

void IndexCacheManager::placeOldFormat(const std::string& dataPath, const std::string& digest, uint64_t rows,
                                       uint64_t columns, const std::function<void(const fs::path&)>& writeFile,
                                       uint64_t bytes) {
    // Shared by the save in one piece and the streamed one. `writeFile` gets the final path and
    // has to leave the complete file there; it runs under the folder's exclusive lock. Failures
    // raise and are handled by the callers; `bytes` serves only the log.
    const std::string folderName = compactHash(digest);
    const DataFolder named = folderNamed(folderName);
    const fs::path& folder = named.folder();
    const CacheMetadata meta = newMetadata(dataPath, digest, rows, columns);
    {
        FolderLock lock(folder, true);
        writeFile(folder / kOldFormatFile);
        // Written after the index file, so a new folder whose writing broke off has no metadata
        // and loads treat it as a miss.
        writeCacheMetadata(named, meta);
    }
    // Measured by walking, since the folder may also hold column indexes besides this file. The
    // folder's lock is released by now, as the register's is taken inside.
    registerCacheEntry(folderName, meta, treeFileBytes(folder));
    printLine("[Cache] ✓ Saved indexes to cache (old format) (%s) - %d bytes", folderName.c_str(),
              static_cast<int>(bytes));
}

namespace {

// The data file folders whose removal, or that of the streamed file given up
// in them, has not run yet, in the whole process (handles share the cache's
// folders). Taken alone. Never destroyed: a removal may still run while the
// process's static objects are destroyed.
std::mutex& g_givenUpMutex = *new std::mutex;
// A multiset, because one folder can be given up by several calls at once and has to count until
// the last of them is done.
std::multiset<fs::path>& g_givenUp = *new std::multiset<fs::path>;  // guarded by g_givenUpMutex

// The answer describes the moment of the call only; a folder can be given up right after the mutex
// is released.
bool beingGivenUp(const fs::path& folder) {
    std::lock_guard lock(g_givenUpMutex);
    return g_givenUp.contains(folder);
}

// Runs `removal` of what is in `folders` on the removals' thread (here, when
// it cannot be handed over); the folders count as given up until it has run.
void removeInBackground(std::vector<fs::path> folders, std::function<void()> removal) {
    // `removal` must not raise, or its folders would count as given up for the rest of the
    // process. The removals passed in below log or ignore their failures.
    auto job = [folders, removal = std::move(removal)] {
        removal();
        std::lock_guard lock(g_givenUpMutex);
        // Erases one occurrence through its iterator; erasing by value would also drop those of
        // other removals still waiting.
        for (const fs::path& folder : folders) g_givenUp.erase(g_givenUp.find(folder));
    };
    {
        // Entered before the job is posted: it may run at once, and it expects to find its folders
        // here.
        std::lock_guard lock(g_givenUpMutex);
        for (const fs::path& folder : folders) g_givenUp.insert(folder);
    }
    try {
        utils::BackgroundQueue::waitForRemovalsAtExit();
        // Posts a copy, so that the job is still at hand to be run below when posting fails.
        utils::BackgroundQueue::removals().post(job);
    } catch (const std::exception&) {
        job();
    }
}

}  // namespace

void IndexCacheManager::removeDataFoldersInBackground(std::vector<fs::path> folders, const char* why) {
    if (folders.empty()) return;
    // The job copies the folder paths but only the pointer `why`, so that text has to live until
    // the job has run, as a literal does.
    removeInBackground(folders, [folders, why] { removeDataFolders(folders, why); });
}

std::optional<fs::path> IndexCacheManager::beginStreamedIndexes(const std::string& digest) {
    // First step of a streamed save. The caller writes its indexes into the file named here and
    // then passes that path to finishStreamedIndexes or abandonStreamedIndexes. No path means this
    // save is not cached.
    if (!isEnabled()) return std::nullopt;
    try {
        const fs::path folder = root_ / compactHash(digest);
        // A folder given up a moment ago is no entry, and soon gone: this
        // save makes none (touchEntry leaves it alone too).
        if (fs::exists(folder)) return std::nullopt;
        fs::create_directories(folder);
        // The temporary file lies in the folder of the final one, so the rename at the end stays
        // within one file system. The leading dot and random ending keep it apart from the file
        // that loads look for.
        std::string pattern = (folder / (std::string(".") + kOldFormatFile + ".XXXXXX")).string();
        // Replaces the X characters in `pattern` in place and creates the file. The descriptor is
        // only needed for its creation; the path is what the caller gets.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) throw core::errors::EngineException("Cannot create file in " + folder.string());
        ::close(fd);
        return fs::path(pattern);
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to save cache: %s", e.what());
        return std::nullopt;
    }
}

void IndexCacheManager::finishStreamedIndexes(const std::string& dataPath, const std::string& digest,
                                              const fs::path& streamed, uint64_t rows, uint64_t columns) {
    // Switched off while the file was written: nothing is registered.
    if (!isEnabled()) {
        abandonStreamedIndexes(streamed);
        return;
    }
    try {
        // Asked before the rename, after which the temporary name no longer exists.
        const uint64_t bytes = fs::file_size(streamed);
        // The finished file takes its final name in one step, so a reader does not meet it half
        // written.
        placeOldFormat(dataPath, digest, rows, columns, [&](const fs::path& file) { fs::rename(streamed, file); },
                       bytes);
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to save cache: %s", e.what());
        // Works whichever step failed: if the file was already renamed there is nothing left under
        // this name, and the folder, no longer empty, stays.
        abandonStreamedIndexes(streamed);
    }
}

void IndexCacheManager::abandonStreamedIndexes(const fs::path& streamed) {
    const fs::path folder = streamed.parent_path();
    // Until the job has run, the folder counts as given up and touchEntry keeps out of it.
    removeInBackground({folder}, [streamed, folder] {
        std::error_code ec;
        fs::remove(streamed, ec);
        // Only an empty folder goes; one another writer filled meanwhile stays.
        fs::remove(folder, ec);
    });
}

void IndexCacheManager::touchEntry(const std::string& dataPath, const std::string& digest) {
    if (!isEnabled()) return;
    try {
        // The digest comes from the caller, so the data file is not hashed here.
        const DataFolder named = folderNamed(compactHash(digest));
        const fs::path& folder = named.folder();
        // Its lock file would keep the folder from going.
        if (beingGivenUp(folder)) return;
        bool refreshed = false;
        {
            FolderLock lock(folder, true);
            // The result is carried out of the block because recordUse has to wait until the
            // folder's lock is released.
            refreshed = refreshMetadata(named);
        }
        if (refreshed) {
            printLine("[Cache] ✓ Updated cache timestamp (%s)", named.paths->name.c_str());
            recordUse(named.paths->name, dataPath);
        }
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to update cache: %s", e.what());
    }
}

// Takes the entries of earlier contents of a data file out of the register and returns their
// folders, without removing them. The caller disposes of these, for which
// removeDataFoldersInBackground is suited.
std::vector<fs::path> IndexCacheManager::unregisterOtherContent(const std::string& dataPath,
                                                               const std::string& digest) {
    if (!isEnabled()) return {};
    try {
        FolderLock lock(root_, true);
        std::string held;
        json cache = toChange(parsedRegister_, readRegister(&held));
        // Without a list of entries there is nothing to take out, and the register stays as it is.
        if (!cache.is_object() || !cache.contains("entries") || !cache.at("entries").is_array()) return {};
        const std::string path = entryPathText(dataPath);
        const std::string keep = compactHash(digest);
        std::vector<fs::path> folders;
        json kept = json::array();
        uint64_t keptSize = 0;
        for (const json& entry : cache.at("entries")) {
            const std::string hash = entryHash(entry);
            if (entry.is_object() && hash != keep && entryPathIs(entry, path)) {
                if (isCompactHashName(hash)) folders.push_back(root_ / hash);
                continue;
            }
            // Elements that are no objects are kept as they stand and add nothing to the size.
            keptSize += entry.is_object() ? entrySize(entry) : 0;
            kept.push_back(entry);
        }
        // Nothing to give up means no write at all.
        if (folders.empty()) return {};
        cache["entries"] = kept;
        cache["entry_count"] = kept.size();
        cache["total_size_bytes"] = keptSize;
        writeRegister(std::move(cache), held);
        // Set only after the write has succeeded, so the counters do not run ahead of the register
        // on disk.
        stats_.entryCount = kept.size();
        stats_.totalSizeBytes = keptSize;
        return folders;
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to update the register: %s", e.what());
        return {};
    }
}

void IndexCacheManager::invalidate(const std::string& dataPath) {
    if (!isEnabled()) return;
    try {
        // The folder is found by what the data file holds now; folders of earlier contents are not
        // reached. The register entry stays, and clean-up by age drops it once it has expired.
        const DataFolder data = dataFolder(dataPath);
        if (!fs::exists(data.folder())) return;
        removeDataFolder(data.folder());
        printLine("[Cache] ✗ Invalidated cache (%s)", data.paths->name.c_str());
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to invalidate cache: %s", e.what());
    }
}

void IndexCacheManager::touch(const std::string& dataPath, const IndexBytes& bytes, uint64_t rows,
                              uint64_t columns) {
    if (!isEnabled()) return;
    try {
        const DataFolder data = dataFolder(dataPath);
        if (!fs::exists(data.folder())) {
            // `bytes`, `rows` and `columns` are used only on this way, when the content has no
            // folder yet; otherwise just the time of last use is renewed.
            saveIndexesOldFormat(dataPath, bytes, rows, columns);
            return;
        }
        touchEntry(dataPath, data.digest);
    } catch (const std::exception& e) {
        printLine("[Cache] Warning: Failed to update cache: %s", e.what());
    }
}

// ---- clean-up ----

void IndexCacheManager::cleanup() {
    if (!isEnabled()) return;
    const auto failed = [](const char* why) { printLine("[Cache] Warning: Cleanup failed: %s", why); };
    try {
        // A register that cannot be parsed comes back as text, other failures are raised; both end
        // in the same warning.
        if (const std::string refused = sweepRegister(true); !refused.empty()) failed(refused.c_str());
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

void IndexCacheManager::sweepStaleEntries() {
    if (!isEnabled()) return;
    const auto failed = [](const char* why) { printLine("[Cache] Warning: Sweep of stale entries failed: %s", why); };
    try {
        // Without the age test: only entries whose data file is gone, changed or registered again
        // are given up, and the time of the last clean-up is not touched.
        if (const std::string refused = sweepRegister(false); !refused.empty()) failed(refused.c_str());
    } catch (const std::exception& e) {
        failed(e.what());
    }
}

bool IndexCacheManager::describesOtherContent(const std::string& path, const std::string& compactHash) const {
    // Judges by size alone and does not hash the file, which would be costly for each entry of the
    // register. A change that keeps the size is not noticed here but by the digest when the file
    // is used next.
    if (path.empty()) return false;
    // One look at the file: a gone one differs, and one that cannot be told
    // (or is no regular file) stays.
    struct stat info {};
    // Only an answer that the path does not exist counts as gone. A folder that may not be
    // searched, for instance, gives another error, and the cache is kept.
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<uint64_t>(info.st_size);
    try {
        // Without its metadata the folder cannot be judged; it stays.
        const Reading<CacheMetadata> read = readCacheMetadata(folderNamed(compactHash));
        return read.value && read.value->file_size != size;
    } catch (const std::exception&) {
        // Without its metadata the folder cannot be judged; it stays.
        return false;
    }
}

std::string IndexCacheManager::sweepRegister(bool byAge) {
    std::vector<fs::path> stale;
    int removed = 0;
    uint64_t freed = 0;
    {
        FolderLock lock(root_, true);
        std::string held;
        Reading<json> read = readRegister(&held);
        // Returned and not raised, with the register left on disk as it is.
        if (!read.value) return read.error;
        if (!read.value->is_object() || !read.value->contains("entries") || !read.value->at("entries").is_array())
            return {};
        // `read` is moved in so that the document can be taken from the memo without a copy.
        json cache = toChange(parsedRegister_, std::move(read));
        json& entries = cache.at("entries");

        // Entries are appended as they are registered: the last of a path is
        // the one of what the file held when it was last seen.
        std::unordered_map<std::string, size_t> lastOfPath;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (const std::string path = entries[i].is_object() ? entryPath(entries[i]) : std::string(); !path.empty())
                lastOfPath[path] = i;
        }
        const CacheClock::time_point current = now();
        json kept = json::array();
        uint64_t keptSize = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            json& entry = entries[i];
            // Read before anything else is done with the entry, since the folder to remove is
            // formed from it.
            const std::string hash = entryHash(entry);
            if (!isCompactHashName(hash)) {
                // Only folders this cache names may be removed; anything
                // else in the register is dropped without touching files.
                printLine("[Cache] Warning: Dropping register entry with a bad folder name: %s",
                          entry.is_object() ? entry.value("compact_hash", json()).dump().c_str() : "?");
                continue;
            }
            const fs::path folder = root_ / hash;
            // A link in place of the folder does not count as one, so it is never followed into a
            // removal.
            const bool folderExists = fs::is_directory(fs::symlink_status(folder));
            // The entry of a file that is gone, holds other content now, or
            // was registered again with newer content goes.
            const std::string path = entryPath(entry);
            // The lookup by path cannot fail, as the first loop entered each path that is not
            // empty. An entry whose folder is gone skips this test and is judged by age only.
            if (folderExists && ((!path.empty() && lastOfPath.at(path) != i) || describesOtherContent(path, hash))) {
                // Only noted here; the folders are removed after the register is written and its
                // lock released.
                stale.push_back(folder);
                continue;
            }
            const auto lastUse = parseTimestampText(entry.value("last_accessed", std::string()));
            // In a sweep by age an entry without a readable time counts as expired, while one
            // exactly kMaxAge old is still kept. A sweep without age keeps all entries that come
            // this far.
            if (!byAge || (lastUse && current - *lastUse <= kMaxAge)) {
                keptSize += entrySize(entry);
                kept.push_back(std::move(entry));
                continue;
            }
            // An expired entry whose folder is already gone is dropped silently.
            if (!folderExists) continue;
            const uint64_t size = entrySize(entry);
            // Takes the folder's lock while the root's is held. That order is allowed; taking the
            // root's lock inside a folder's is what has to be avoided.
            removeDataFolder(folder);
            // The size is the one registered, not measured anew: 5242880 bytes are shown as 5.0
            // MB.
            printLine("[Cache] Removed old cache: %s (%.1f MB)", hash.c_str(), size / 1048576.0);
            ++removed;
            freed += size;
        }
        // Counted before the list is moved into the register.
        const size_t keptCount = kept.size();
        entries = std::move(kept);
        cache["entry_count"] = keptCount;
        cache["total_size_bytes"] = keptSize;
        if (byAge) {
            const int64_t cleanupTime =
                std::chrono::duration_cast<std::chrono::seconds>(current.time_since_epoch()).count();
            cache["last_cleanup"] = cleanupTime;
            stats_.lastCleanup = cleanupTime;
        }
        // When the sweep changed nothing the text equals `held`, and the file is not written.
        writeRegister(std::move(cache), held);
        stats_.entryCount = keptCount;
        stats_.totalSizeBytes = keptSize;
    }
    removeDataFolders(stale, "a gone or changed file");
    // Counts the expired folders only; the outdated ones have just been logged one by one.
    if (removed > 0) {
        printLine("[Cache] Cleanup complete: removed %d entries, freed %.1f MB", removed, freed / 1048576.0);
    }
    return {};
}

void IndexCacheManager::clearAll() {
    try {
        // Asks for a root but not for the switch, so a cache that is switched off can still be
        // cleared.
        if (root_.empty()) throw EngineException("No cache folder");
        fs::create_directories(root_);
        {
            FolderLock lock(root_, true);
            for (const fs::directory_entry& item : fs::directory_iterator(root_)) {
                const std::string name = item.path().filename().string();
                // Other files and folders in the root are left alone, among them the root's lock
                // file, which is in use at this moment.
                if (isCompactHashName(name) && fs::is_directory(fs::symlink_status(item.path()))) {
                    removeDataFolder(item.path());
                }
            }
            // Goes last: if the removal of a folder raises, the register is still there and lists
            // what remains.
            fs::remove(registerFile_);
        }
        // Reached only when everything above succeeded; after a failure the counters keep their
        // values.
        stats_.entryCount = 0;
        stats_.totalSizeBytes = 0;
        stats_.lastCleanup = 0;
        stats_.hits = 0;
        stats_.misses = 0;
        printLine("[Cache] ✓ Cleared entire cache");
    } catch (const std::exception& e) {
        printLine("[Cache] Error clearing cache: %s", e.what());
    }
}

}  // namespace spreadsheet::services::cache
