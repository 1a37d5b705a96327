#pragma once
// The on-disk cache of built column indexes, per data file. A data file is
// known by the MD5 digest of its contents (a moved file keeps its cache, an
// edited one loses it); inside it each column is known by an id made of its
// name, data type and the start of its data, so cached indexes follow a
// column that moved.
//
// Layout below the root folder: "cache.json" (the register of data file
// folders with their last use, for clean-up by age) and one folder per data
// file, named by the compact hash of its digest, holding "meta.json",
// "index_map.json" and "indexes/<column id>_<type>.idx". Other folders of the
// root (formula histories, paged stores) are never touched.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "spreadsheet/services/cache/cache_files.h"

namespace spreadsheet::services::cache {

using IndexBytes = std::vector<uint8_t>;

struct HMTInfo {
    uint64_t nodeCount = 0;
    uint64_t maxDepth = 0;
    double avgDistance = std::numeric_limits<double>::quiet_NaN();
    uint64_t blockSize = 0;
};

struct NumericInfo {
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
    bool hasNegative = false;
};

struct ARTInfo {
    uint64_t keyCount = 0;
    uint64_t maxPrefixLength = 0;
};

// One cached index of a column.
struct SingleIndexInfo {
    std::string indexType;
    std::string fileName;
    std::string indexHash;
    uint64_t fileSizeBytes = 0;
    uint64_t recordCount = 0;
    int64_t buildTimeMs = 0;
    std::string createdAt;
    std::string lastModified;
    HMTInfo hmtInfo;
    NumericInfo numericInfo;
    ARTInfo artInfo;
};

// One cached column with its indexes by type.
struct ColumnIndexInfo {
    std::string columnId;
    uint64_t currentColumnIndex = 0;
    std::string columnName;
    std::string columnHash;
    std::string dataType;
    std::string createdAt;
    std::string lastModified;
    std::unordered_map<std::string, SingleIndexInfo> indexes;
};

// The contents of "index_map.json".
struct IndexMap {
    std::string created;
    std::string lastModified;
    std::unordered_map<std::string, ColumnIndexInfo> indexes;
    std::unordered_map<uint64_t, std::string> columnMapping;
    uint64_t totalIndexes = 0;
    uint64_t totalSizeBytes = 0;
    int64_t totalBuildTimeMs = 0;
};

// The contents of "meta.json".
struct CacheMetadata {
    std::string lib_version;
    std::string created_at;
    std::string last_accessed;
    std::string original_path;
    uint64_t file_size = 0;
    std::string md5;
    std::string compact_hash;
    uint64_t rows = 0;
    uint64_t columns = 0;
};

struct ColumnCacheResult {
    uint64_t column = 0;
    std::string columnName;
    bool valid = false;
    std::unordered_map<std::string, IndexBytes> indexes;
    std::string reason;
};

struct CacheStats {
    uint64_t entryCount = 0;
    uint64_t totalSizeBytes = 0;
    int64_t lastCleanup = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
};

// One column handed to checkColumnsCache.
struct ColumnCacheQuery {
    uint64_t column = 0;
    std::string columnName;
    std::string_view columnData;
    std::string dataType;
};

// The cache's root folder: "tamborix" inside the user's private temporary
// folder. Raises when that folder cannot be used.
std::filesystem::path defaultIndexCacheRoot();

class IndexCacheManager {
public:
    using NowFunction = std::function<CacheClock::time_point()>;

    // An empty root means defaultIndexCacheRoot(); when that cannot be used
    // the manager logs why and stays disabled with no root. `now` replaces
    // the system clock (tests).
    explicit IndexCacheManager(std::filesystem::path rootDir = {}, NowFunction now = {});
    virtual ~IndexCacheManager() = default;
    IndexCacheManager(const IndexCacheManager&) = delete;
    IndexCacheManager& operator=(const IndexCacheManager&) = delete;

    virtual void setEnabled(bool enabled);
    virtual bool isEnabled() const;
    virtual void setRootDir(const std::filesystem::path& rootDir);
    virtual std::filesystem::path getRootDir() const;
    virtual CacheStats getStats() const;

    virtual std::optional<IndexMap> loadIndexMap(const std::string& dataPath);
    virtual IndexBytes loadColumnIndex(const std::string& dataPath, const std::string& columnId,
                                       const std::string& indexType);
    virtual std::optional<std::unordered_map<std::string, IndexBytes>> findColumnIndex(
        const std::string& dataPath, const std::string& columnId);
    virtual ColumnCacheResult checkColumnCache(const std::string& dataPath, uint64_t column,
                                               const std::string& columnName, std::string_view columnData,
                                               const std::string& dataType);
    virtual std::vector<ColumnCacheResult> checkColumnsCache(const std::string& dataPath,
                                                             const std::vector<ColumnCacheQuery>& columns);
    virtual IndexBytes loadIndexesOldFormat(const std::string& dataPath);

    virtual void saveColumnIndex(const std::string& dataPath, uint64_t column, const std::string& columnName,
                                 std::string_view columnData, const std::string& indexType,
                                 const IndexBytes& indexBytes, const std::string& dataType, uint64_t recordCount,
                                 int64_t buildTimeMs, const HMTInfo& hmtInfo = {},
                                 const NumericInfo& numericInfo = {}, const ARTInfo& artInfo = {});
    // An empty index type removes every type of the column.
    virtual void removeColumnIndex(const std::string& dataPath, const std::string& columnId,
                                   const std::string& indexType);
    virtual void updateColumnMapping(const std::string& dataPath,
                                     const std::unordered_map<std::string, uint64_t>& newColumns);
    virtual void saveIndexesOldFormat(const std::string& dataPath, const IndexBytes& bytes, uint64_t rows,
                                      uint64_t columns);
    virtual void invalidate(const std::string& dataPath);
    virtual void touch(const std::string& dataPath, const IndexBytes& bytes, uint64_t rows, uint64_t columns);

    // The refresh of a data file's entry after a save, in three steps, with
    // the digest its writer took. beginStreamedIndexes answers the file to
    // stream the indexes into ("indexes.idx" of the older format), inside
    // the entry's folder, when the file has no entry yet; nothing when the
    // cache is disabled or an entry exists (touchEntry then marks it used).
    // finishStreamedIndexes puts a completed file in place with its
    // "meta.json" and registers the entry; abandonStreamedIndexes hands its
    // removal (and the folder's, when nothing else is in it) to the
    // removals' thread and returns at once: freeing a long file's disk space,
    // or any change of the folder while the disk is busy, takes a while, and
    // the caller may be closing a table. Until then the folder is no entry
    // and none is begun in it. None of them raises.
    std::optional<std::filesystem::path> beginStreamedIndexes(const std::string& digest);
    void finishStreamedIndexes(const std::string& dataPath, const std::string& digest,
                               const std::filesystem::path& streamed, uint64_t rows, uint64_t columns);
    void abandonStreamedIndexes(const std::filesystem::path& streamed);
    void touchEntry(const std::string& dataPath, const std::string& digest);
    // Drops the register entries of the data file path whose content is not
    // the digest's (what a save replaced) and answers their folders, for
    // removeDataFolders once the caller no longer holds what guards the
    // counters. Never raises.
    std::vector<std::filesystem::path> unregisterOtherContent(const std::string& dataPath, const std::string& digest);
    // Removes each folder that exists, logging each removal and failure.
    static void removeDataFolders(const std::vector<std::filesystem::path>& folders, const char* why);
    // The same on the removals' thread, for a caller that must not wait for
    // the disk (a refresh that a closing table may stop); until it has run,
    // no entry is begun or touched in the folders.
    static void removeDataFoldersInBackground(std::vector<std::filesystem::path> folders, const char* why);
    // Removes data file folders not used for longer than 30 days, and those
    // sweepStaleEntries removes.
    virtual void cleanup();
    // Removes the registered folders whose data file is gone or no longer
    // has the size of the content they were made of, and every folder of a
    // path but its last registered one. Never raises.
    void sweepStaleEntries();
    // Removes every cached index and the register; formula histories and
    // other folders of the root stay.
    virtual void clearAll();

    // Helpers, public for their callers and tests.
    static std::string fileMD5(const std::string& dataPath);
    static std::string compactHash(std::string_view digestText);
    static std::string columnId(std::string_view columnName, std::string_view dataType,
                                std::string_view columnData);
    static bool isIndexTypeCompatible(std::string_view indexType, std::string_view dataType);
    // Whether a folder name has the shape compactHash gives (base-62 digits;
    // "0", or 10 or 11 characters).
    static bool isCompactHashName(std::string_view name);

    static constexpr std::chrono::hours kMaxAge{24 * 30};
    // How long a recorded use stands for later ones: the register is not
    // written again for each column checked.
    static constexpr std::chrono::minutes kUseRecordedFor{1};

private:
    // The paths of a data file folder of the cache and of its files.
    struct FolderPaths {
        std::string name;  // the folder's own, a compact hash
        std::filesystem::path folder;
        std::filesystem::path metaFile;
        std::filesystem::path mapFile;
        std::filesystem::path indexFolder;
    };
    // A data file folder of the cache and the paths of its files.
    struct DataFolder {
        std::string digest;  // of the data file's content; empty when not known
        std::shared_ptr<const FolderPaths> paths;
        const std::filesystem::path& folder() const { return paths->folder; }
        const std::filesystem::path& metaFile() const { return paths->metaFile; }
        const std::filesystem::path& mapFile() const { return paths->mapFile; }
        const std::filesystem::path& indexFolder() const { return paths->indexFolder; }
    };
    // A file's content as parsed, or why it was refused.
    template <class T>
    struct Reading {
        std::shared_ptr<const T> value;  // nothing when refused
        std::string error;
    };

    CacheClock::time_point now() const;
    std::string nowText() const;
    // The folder of what the data file holds now, its digest read afresh;
    // raises when it cannot be read.
    DataFolder dataFolder(const std::string& dataPath) const;
    // The data file folder of that name, its digest not known. The paths of
    // the folder named last are kept: each call of a chain on one data file
    // names the same folder, and a path is made of a dozen allocations.
    DataFolder folderNamed(const std::string& compactHash) const;

    // `text` (when given) receives the file's text.
    Reading<CacheMetadata> readCacheMetadata(const DataFolder& folder, std::string* text = nullptr) const;
    // `held` as writeParsed takes it.
    void writeCacheMetadata(const DataFolder& folder, const CacheMetadata& meta,
                            const std::string* held = nullptr) const;
    // The folder's "index_map.json" as read; the same object (or the same
    // refusal) while the file holds the text it was last parsed from.
    Reading<IndexMap> readIndexMap(const DataFolder& folder) const;
    void writeIndexMap(const DataFolder& folder, IndexMap map) const;
    // Runs `change` on the data file's map under its folder's lock, and
    // writes the map when `change` answers true; a missing map is left
    // alone. Answers the refusal of a map that cannot be parsed (empty when
    // there is none); raises other failures.
    std::string changeIndexMap(const std::string& dataPath,
                               const std::function<bool(IndexMap&, const DataFolder&)>& change);
    CacheMetadata newMetadata(const std::string& dataPath, const std::string& digest, uint64_t rows,
                              uint64_t columns) const;
    // Writes the older format's file of a data file through `writeFile`,
    // then its "meta.json", and registers the folder; raises on failure.
    void placeOldFormat(const std::string& dataPath, const std::string& digest, uint64_t rows, uint64_t columns,
                        const std::function<void(const std::filesystem::path&)>& writeFile, uint64_t bytes);
    // Sets last_accessed of an existing "meta.json"; false when it is missing.
    bool refreshMetadata(const DataFolder& folder) const;
    void loadCacheInfo();
    // Registers the folder with its size; without one, the size the register
    // holds stays (or the folder is measured when it has none). Other entries
    // of the same data file path are dropped with their folders. `onlyUse`:
    // the register is left as it is when it records a use of the folder under
    // the same path and size less than kUseRecordedFor ago.
    void registerCacheEntry(const std::string& compactHash, const CacheMetadata& meta,
                            std::optional<uint64_t> sizeBytes = std::nullopt, bool onlyUse = false);
    // Whether a register entry of the folder records a use of it under the
    // normal `path` less than kUseRecordedFor ago, with `sizeBytes` when given.
    bool recordsRecentUse(const nlohmann::json& entry, const std::string& path,
                          std::optional<uint64_t> sizeBytes) const;
    // Registers the folder as used now, logging instead of raising.
    void recordUse(const std::string& compactHash, const std::string& dataPath,
                   std::optional<uint64_t> sizeBytes = std::nullopt);
    // Removes a data file folder while holding its lock.
    static void removeDataFolder(const std::filesystem::path& folder);
    // Whether the file at `path` is gone or differs in size from the content
    // the folder of that name was made of; false when that cannot be told.
    bool describesOtherContent(const std::string& path, const std::string& compactHash) const;
    // The register without stale entries (sweepStaleEntries) and, with
    // `byAge`, without entries unused for longer than kMaxAge; answers the
    // refusal of a register that cannot be parsed, raises other failures.
    std::string sweepRegister(bool byAge);

    // The counters of CacheStats. The refresh of an entry after a save
    // changes them with no lock of the handle held (its file work waits for
    // the disk), while the handle's callers read and change them under its
    // data lock: each counter is atomic on its own.
    struct Counters {
        std::atomic<uint64_t> entryCount{0};
        std::atomic<uint64_t> totalSizeBytes{0};
        std::atomic<int64_t> lastCleanup{0};
        std::atomic<uint64_t> hits{0};
        std::atomic<uint64_t> misses{0};
    };

    // A file's content as last parsed, with the file and the text it was
    // parsed from (or last written): a chain of calls on one data file (a
    // load, a check of each column, a re-map, a clean-up) reads each file
    // every time but parses it once, and not at all after writing it.
    template <class T>
    struct ParsedFile {
        std::string file;
        std::string text;
        std::shared_ptr<const T> value;  // nothing when the text was refused
        std::string error;               // why it was
    };
    // The file's JSON made into a value by `parse` (which takes the parsed
    // document and may raise), or the refusal of its text or of `parse`, as
    // `memo` holds it while the file holds the same text; `text` (when given)
    // receives the file's text. `opened` is the file open for reading, or
    // negative for none yet. A refusal is answered, not raised.
    template <class T, class Parse>
    Reading<T> readParsed(ParsedFile<T>& memo, const std::filesystem::path& file, const Parse& parse,
                          std::string* text = nullptr, int opened = -1) const;
    // Replaces the file with `text`, the written form of `value`, which
    // `memo` then holds; not written when `held`, the text the file was read
    // with under the same lock, is that text already.
    // The value read, to change and write back: taken from `memo` when
    // nothing else holds it, or a copy; raises a refusal.
    template <class T>
    T toChange(ParsedFile<T>& memo, Reading<T> read) const;
    template <class T>
    void writeParsed(ParsedFile<T>& memo, const std::filesystem::path& file, std::string text,
                     std::shared_ptr<const T> value, const std::string* held = nullptr) const;
    // The register ("cache.json") as read; an object when it is missing.
    Reading<nlohmann::json> readRegister(std::string* text = nullptr) const;
    // Writes the register, unless `held` (the text it was read with under
    // the root's lock) is its text already.
    void writeRegister(nlohmann::json cache, const std::string& held) const;

    std::filesystem::path root_;
    std::filesystem::path registerFile_;  // "cache.json" in the root
    std::atomic<bool> enabled_{true};
    mutable std::mutex parsedMutex_;
    // Guarded by parsedMutex_.
    mutable ParsedFile<IndexMap> parsedMap_;
    mutable ParsedFile<CacheMetadata> parsedMeta_;
    mutable ParsedFile<nlohmann::json> parsedRegister_;
    mutable std::shared_ptr<const FolderPaths> namedLast_;  // of the folder folderNamed named last
    NowFunction now_;
    Counters stats_;
};

}  // namespace spreadsheet::services::cache
