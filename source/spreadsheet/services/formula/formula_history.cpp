/*
 * Remembers the formulas entered per column, in one map for the formula row and another for the
 * formula column, and stores them on disk per data file. load binds the manager to a data file by
 * deriving _currentCacheKey from its path, name and size, then reads the folder of that name or
 * takes over a folder whose key matches in part. Adding, clearing and shifting work in memory and
 * set _isDirty; save writes only when that flag is set and a file is bound. Disk errors in loading
 * and saving are mostly logged instead of passed on, so callers learn little from them.
 */
#include "spreadsheet/services/formula/formula_history.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::services::formula {

namespace fs = std::filesystem;
using core::errors::EngineException;
using core::types::printLine;
using nlohmann::json;

namespace {

constexpr int kHistoryVersion = 1;
constexpr const char* kMetaFile = "meta.json";
constexpr const char* kFormulaFolder = "formulas";
constexpr const char* kHistoryFile = "formula_history.json";
// A share of the stored size, not of the current one; migrateFromOtherFolder applies it.
constexpr double kRenamedSizeTolerance = 0.05;

// The history sits one level below the key's folder, while meta.json lies directly in it:
// <cache>/<key>/formulas/formula_history.json.
fs::path historyFileOf(const fs::path& folder) { return folder / kFormulaFolder / kHistoryFile; }

json historiesJson(const FormulaHistoryManager::HistoryMap& histories) {
    // Starting from an explicit object makes an empty map come out as {} and not as null; the
    // entries below start from an array for the same reason.
    json out = json::object();
    for (const auto& [column, history] : histories) {
        json entries = json::array();
        for (const FormulaHistoryEntry& entry : history.entries) {
            entries.push_back({{"formula", entry.formula},
                               {"timestamp", entry.timestamp},
                               {"resultValue", entry.resultValue},
                               {"resultType", entry.resultType},
                               {"columnIndex", entry.columnIndex},
                               {"columnName", entry.columnName}});
        }
        // JSON member names are text, so the column number is written as a string, which
        // readHistories parses back.
        out[std::to_string(column)] = {
            {"columnIndex", history.columnIndex}, {"columnName", history.columnName}, {"entries", entries}};
    }
    return out;
}

// Reads one history object into the map, member by member, so a failure
// leaves what was read before it.
void readHistories(const json& section, FormulaHistoryManager::HistoryMap& histories) {
    for (const auto& [key, member] : section.items()) {
        auto column = persistence::parseWholeInt32(key);
        // A name that is not a whole 32-bit number ends the reading of the section.
        if (!column) throw EngineException("Bad column number in formula history: " + key);
        ColumnFormulaHistory history;
        // The member's name decides the column; the columnIndex stored inside the history object
        // is not consulted.
        history.columnIndex = *column;
        history.columnName = member.value("columnName", std::string());
        if (auto entries = member.find("entries"); entries != member.end()) {
            for (const json& item : *entries) {
                FormulaHistoryEntry entry;
                // The formula and its timestamp are required, and at() throws when one is missing.
                // The fields read with value() have fallbacks: an empty text, the column from the
                // key, or the name of the column's history.
                entry.formula = item.at("formula").get<std::string>();
                entry.timestamp = item.at("timestamp").get<std::string>();
                entry.resultValue = item.value("resultValue", std::string());
                entry.resultType = item.value("resultType", std::string());
                entry.columnIndex = item.value("columnIndex", *column);
                entry.columnName = item.value("columnName", history.columnName);
                history.entries.push_back(std::move(entry));
            }
        }
        // Stored only once its entries have been read, so a column with a bad entry is left out
        // whole instead of being kept in part.
        histories[*column] = std::move(history);
    }
}

std::vector<FormulaHistoryEntry> firstEntries(const FormulaHistoryManager::HistoryMap& histories, int32_t column,
                                              int32_t maxCount) {
    auto it = histories.find(column);
    if (it == histories.end()) return {};
    const auto& entries = it->second.entries;
    // Entries are kept newest first, so the front of the list is the latest part: of 5 entries, a
    // maxCount of 3 gives the 3 newest. Zero or a negative maxCount gives the whole list.
    if (maxCount > 0 && static_cast<size_t>(maxCount) < entries.size()) {
        return {entries.begin(), entries.begin() + maxCount};
    }
    return entries;
}

std::vector<int32_t> columnsOf(const FormulaHistoryManager::HistoryMap& histories) {
    std::vector<int32_t> columns;
    columns.reserve(histories.size());
    for (const auto& [column, history] : histories) columns.push_back(column);
    return columns;
}

}  // namespace

FormulaHistoryManager::FormulaHistoryManager(fs::path cacheFolder, NowFunction now)
    : cacheFolder_(std::move(cacheFolder)), now_(std::move(now)) {
    // With no cache folder the histories live in memory only: load and save return before they
    // touch the cache.
    if (cacheFolder_.empty()) return;
    try {
        if (!fs::exists(cacheFolder_)) {
            fs::create_directories(cacheFolder_);
            printLine("[FormulaHistory] Created cache directory: %s", cacheFolder_.c_str());
        }
    } catch (const std::exception& e) {
        // A failure here does not stop construction; save tries to create the directories again.
        printLine("[FormulaHistory] ERROR creating cache directory: %s", e.what());
    }
}

// Takes effect on a column when the next formula is added to it; lists already longer than the new
// limit are not cut here. A negative limit means no limit.
void FormulaHistoryManager::setMaxHistoryPerColumn(int32_t limit) { maxHistoryPerColumn_ = limit; }
int32_t FormulaHistoryManager::getMaxHistoryPerColumn() const { return maxHistoryPerColumn_; }
void FormulaHistoryManager::setMaxHistoryPerRow(int32_t limit) { maxHistoryPerRow_ = limit; }
int32_t FormulaHistoryManager::getMaxHistoryPerRow() const { return maxHistoryPerRow_; }

std::string FormulaHistoryManager::nowText() const {
    // An empty now_ falls back to the cache clock; a caller can supply its own to control the
    // timestamps.
    return cache::timestampText(now_ ? now_() : cache::CacheClock::now());
}

std::string FormulaHistoryManager::historyKey(const fs::path& absolutePath, uint64_t fileSize) {
    // The first half depends on the full path alone, the second on the file name and size. A file
    // moved to another folder therefore keeps the second half, and a file whose size changed in
    // place keeps the first, which is what migrateFromOtherFolder relies on. Lower-casing makes
    // paths that differ only in case give the same hash. For Book.csv of 1200 bytes the second
    // half hashes "book.csv1200".
    const std::string pathHash = cache::md5Text(cache::fullLowerText(absolutePath.string())).substr(0, 8);
    const std::string fileHash =
        cache::md5Text(cache::fullLowerText(absolutePath.filename().string()) + std::to_string(fileSize)).substr(0, 6);
    return pathHash + "-" + fileHash;
}

// ---- adding, reading, clearing, shifting ----

void FormulaHistoryManager::addFormula(HistoryMap& histories, int32_t limit, bool alwaysRename,
                                       const char* addedFormat, int32_t column, const std::string& columnName,
                                       const std::string& formula, const std::string& resultValue,
                                       const std::string& resultType) {
    const std::string_view trimmed = persistence::trimText(formula);
    // Trimming serves this test only; the formula is stored as it was given, spaces included. "
    // =A1" is accepted, while a lone "=" is refused for having nothing after the sign.
    if (trimmed.size() < 2 || trimmed.front() != '=') {
        printLine("[FormulaHistory] Skipping invalid formula: %s", formula.c_str());
        return;
    }
    // An existing history is left as it is; the new one is used only when the column has none yet.
    auto [it, created] = histories.try_emplace(column, ColumnFormulaHistory{column, columnName, {}});
    ColumnFormulaHistory& history = it->second;
    // With alwaysRename an empty name overwrites the known one; without it the known name stays.
    // The entry below records the name passed in either way.
    if (alwaysRename || !columnName.empty()) history.columnName = columnName;
    // Inserted at the front because firstEntries and the trimming below both count on newest-first
    // order.
    history.entries.insert(history.entries.begin(),
                           FormulaHistoryEntry{formula, nowText(), resultValue, resultType, column, columnName});
    // Cutting the tail drops the oldest: with a limit of 3 and 3 entries stored, the new one makes
    // 4 and the last goes. A limit of 0 keeps the column in the map with no entries.
    if (limit >= 0 && history.entries.size() > static_cast<size_t>(limit)) {
        history.entries.resize(static_cast<size_t>(limit));
    }
    _isDirty = true;
    // The format passed in must take an int and then a string, in that order.
    printLine(addedFormat, column, formula.c_str());
}

void FormulaHistoryManager::addFormulaRowFormula(int32_t column, const std::string& columnName,
                                                 const std::string& formula, const std::string& resultValue,
                                                 const std::string& resultType) {
    addFormula(_history, maxHistoryPerColumn_, true, "[FormulaHistory] Added formula for column %d: %s", column,
               columnName, formula, resultValue, resultType);
}

void FormulaHistoryManager::addFormulaColumnFormula(int32_t column, const std::string& columnName,
                                                    const std::string& formula, const std::string& resultValue,
                                                    const std::string& resultType) {
    // These histories are bounded by maxHistoryPerRow_, and an empty column name does not erase
    // the one already known.
    addFormula(formulaColumnHistory_, maxHistoryPerRow_, false,
               "[FormulaHistory] Added Formula Column formula for column %d: %s", column, columnName, formula,
               resultValue, resultType);
}

std::vector<FormulaHistoryEntry> FormulaHistoryManager::getFormulaRowHistory(int32_t column, int32_t maxCount) const {
    return firstEntries(_history, column, maxCount);
}

std::vector<FormulaHistoryEntry> FormulaHistoryManager::getFormulaColumnHistory(int32_t column,
                                                                               int32_t maxCount) const {
    return firstEntries(formulaColumnHistory_, column, maxCount);
}

std::vector<int32_t> FormulaHistoryManager::listFormulaRowColumns() const { return columnsOf(_history); }

std::vector<int32_t> FormulaHistoryManager::listFormulaColumnColumns() const {
    return columnsOf(formulaColumnHistory_);
}

void FormulaHistoryManager::clearColumn(int32_t column) {
    // Removing nothing leaves _isDirty alone, so save is not made to rewrite an unchanged file.
    if (_history.erase(column) == 0) return;
    _isDirty = true;
    printLine("[FormulaHistory] Cleared history for column %d", column);
}

void FormulaHistoryManager::clearAll() {
    // Empties the formula row's histories only; those of the formula column are cleared by
    // clearAllFormulaColumnHistories.
    _history.clear();
    _isDirty = true;
    printLine("[FormulaHistory] Cleared all history");
}

void FormulaHistoryManager::clearFormulaColumnHistory(int32_t column) {
    formulaColumnHistory_.erase(column);
    _isDirty = true;
    printLine("[FormulaHistory] Cleared Formula Column history for column %d", column);
}

void FormulaHistoryManager::clearAllFormulaColumnHistories() {
    formulaColumnHistory_.clear();
    _isDirty = true;
    printLine("[FormulaHistory] Cleared all Formula Column history");
}

void FormulaHistoryManager::shift(HistoryMap& histories, int32_t position, int32_t offset, const char* removedFormat,
                                  const char* shiftedFormat) {
    // Built as a new map because the keys change: moving in place could overwrite a neighbour that
    // has not been visited yet. Deleting column 2 (position 2, offset -1) leaves 1 in place, drops
    // 2 and turns 3 into 2 and 4 into 3; inserting there (offset 1) turns 2 into 3 and 3 into 4.
    HistoryMap moved;
    for (auto& [column, history] : histories) {
        if (column < position) {
            moved[column] = std::move(history);
        } else if (column == position && offset == -1) {
            // Only an offset of exactly -1 drops the history at `position`; with other offsets
            // that column moves along with those after it.
            printLine(removedFormat, column);
        } else {
            const int32_t target = column + offset;
            // The column number is held in the map key, the history and each entry, and the three
            // must agree after the move.
            history.columnIndex = target;
            for (FormulaHistoryEntry& entry : history.entries) entry.columnIndex = target;
            moved[target] = std::move(history);
            printLine(shiftedFormat, column, target);
        }
    }
    histories = std::move(moved);
    _isDirty = true;
}

void FormulaHistoryManager::shiftColumns(int32_t position, int32_t offset) {
    // Moves the formula row's histories alone; keeping the formula column's in step takes a call
    // of shiftFormulaColumns as well.
    printLine("[FormulaHistory] Shifting columns at position %d by %d", position, offset);
    shift(_history, position, offset, "[FormulaHistory] Removed history for deleted column %d",
          "[FormulaHistory] Shifted column %d → %d");
}

void FormulaHistoryManager::shiftFormulaColumns(int32_t position, int32_t offset) {
    shift(formulaColumnHistory_, position, offset,
          "[FormulaHistory] Removed Formula Column history for deleted column %d",
          "[FormulaHistory] Shifted Formula Column history: column %d → %d");
}

size_t FormulaHistoryManager::totalEntryCount() const {
    size_t total = 0;
    for (const auto& [column, history] : _history) total += history.entries.size();
    for (const auto& [column, history] : formulaColumnHistory_) total += history.entries.size();
    return total;
}

// ---- files ----

void FormulaHistoryManager::writeMeta(const fs::path& folder) const {
    // Relies on the path, size and key that load has set, and splits the key at its dash into the
    // two hashes. The fileSize written here is what a later migration compares with the size of
    // the file at the same path.
    const auto dash = _currentCacheKey.find('-');
    cache::writeJsonFile(folder / kMetaFile, {{"currentPath", currentPath_.string()},
                                              {"fileName", currentPath_.filename().string()},
                                              {"fileSize", static_cast<int64_t>(currentFileSize_)},
                                              {"pathHash", _currentCacheKey.substr(0, dash)},
                                              {"fileHash", _currentCacheKey.substr(dash + 1)},
                                              {"lastAccess", nowText()}});
}

void FormulaHistoryManager::readHistoryFile(const fs::path& file) {
    // Both maps are emptied before the file is opened, so a file that cannot be read leaves no
    // histories of an earlier one behind.
    _history.clear();
    formulaColumnHistory_.clear();
    try {
        const json j = cache::readJsonFile(file);
        if (auto row = j.find("formulaRow"); row != j.end()) {
            readHistories(*row, _history);
        } else if (auto older = j.find("columns"); older != j.end()) {
            // Files without a formulaRow member may keep the same structure under "columns", which
            // is read only in that case.
            readHistories(*older, _history);
        }
        if (auto columns = j.find("formulaColumn"); columns != j.end()) readHistories(*columns, formulaColumnHistory_);
        printLine("[FormulaHistory] Loaded %d Formula Row columns, %d Formula Column columns",
                  static_cast<int>(_history.size()), static_cast<int>(formulaColumnHistory_.size()));
    } catch (const std::exception& e) {
        // The error stops here, and the columns read before it stay in the maps; the caller is not
        // told.
        printLine("[FormulaHistory] ERROR loading history: %s", e.what());
    }
}

bool FormulaHistoryManager::migrateFromOtherFolder() {
    // Only the folder names are needed to find candidates, because each is a key made of the same
    // two hashes.
    const auto dash = _currentCacheKey.find('-');
    const std::string pathHash = _currentCacheKey.substr(0, dash);
    const std::string fileHash = _currentCacheKey.substr(dash + 1);

    std::error_code listError;
    // If the folder cannot be opened, the error_code form gives an end iterator and the loop body
    // does not run.
    for (const fs::directory_entry& item : fs::directory_iterator(cacheFolder_, listError)) {
        std::error_code typeError;
        // is_directory follows links, so links to folders have to be ruled out separately.
        if (!item.is_directory(typeError) || item.is_symlink(typeError)) continue;
        const std::string name = item.path().filename().string();
        const auto parts = persistence::splitText(name, '-');
        // Names that do not split into two parts are not keys. The current key's own folder can
        // turn up when one of its two files is absent, and it cannot be moved onto itself.
        if (parts.size() != 2 || name == _currentCacheKey) continue;

        if (parts[1] == fileHash) {
            // Same name and size under another path: this is accepted without reading the
            // metadata.
            printLine("[FormulaHistory] Found same file at different location: %s", name.c_str());
        } else if (parts[0] == pathHash && fs::exists(item.path() / kMetaFile, typeError)) {
            // The path matches but the name-and-size hash does not, so the stored size has to show
            // whether the contents are still close enough.
            int64_t storedSize = 0;
            try {
                storedSize = cache::readJsonFile(item.path() / kMetaFile).at("fileSize").get<int64_t>();
            } catch (const std::exception& e) {
                printLine("[FormulaHistory] ERROR loading metadata: %s", e.what());
                storedSize = 0;
            }
            // Covers unreadable metadata, set to 0 above, and also keeps the division in the log
            // line below from dividing by zero.
            if (storedSize <= 0) continue;
            const double difference =
                std::fabs(static_cast<double>(currentFileSize_) - static_cast<double>(storedSize));
            // For a stored size of 1000 bytes the difference must stay under 50: 1040 is accepted,
            // 1050 is not.
            if (difference >= kRenamedSizeTolerance * static_cast<double>(storedSize)) continue;
            printLine("[FormulaHistory] Found renamed file (size diff: %.1f%%): %s",
                      difference * 100.0 / static_cast<double>(storedSize), name.c_str());
        } else {
            continue;
        }

        try {
            const fs::path target = cacheFolder_ / _currentCacheKey;
            fs::rename(item.path(), target);
            // The moved folder still carries the metadata of its former key, so it is rewritten
            // for the file now bound.
            writeMeta(target);
            // The migrated folder's histories replace those of the file bound before.
            _history.clear();
            formulaColumnHistory_.clear();
            // A folder without a history file still counts as migrated, with empty histories.
            if (fs::exists(historyFileOf(target))) readHistoryFile(historyFileOf(target));
            printLine("[FormulaHistory] ✓ Migrated cache: %s → %s", name.c_str(), _currentCacheKey.c_str());
            return true;
        } catch (const std::exception& e) {
            printLine("[FormulaHistory] ERROR migrating cache: %s", e.what());
            // A failed move ends the search; the remaining folders are not tried.
            return false;
        }
    }
    return false;
}

void FormulaHistoryManager::load(const std::string& dataPath) {
    // Changes made to the file bound before must not be lost with it.
    if (_isDirty && !_currentCacheKey.empty()) save();

    // Must come after the save above, which still needs the old histories and the old key.
    _history.clear();
    formulaColumnHistory_.clear();
    // An empty key means that no file is bound. It stays empty if the path or size below cannot be
    // determined, and save then writes nothing.
    _currentCacheKey.clear();
    _isDirty = false;
    try {
        // Made absolute first, so that the path hash does not depend on a relative spelling.
        currentPath_ = fs::absolute(dataPath);
        // Throws for a file that does not exist, before a key has been made.
        currentFileSize_ = fs::file_size(currentPath_);
        _currentCacheKey = historyKey(currentPath_, currentFileSize_);
    } catch (const std::exception& e) {
        printLine("[FormulaHistory] ERROR loading history: %s", e.what());
        return;
    }
    printLine("[FormulaHistory] Loading for file: %s", currentPath_.c_str());
    printLine("[FormulaHistory] Cache key: %s", _currentCacheKey.c_str());
    if (cacheFolder_.empty()) {
        printLine("[FormulaHistory] No cache found, starting fresh");
        return;
    }

    const fs::path folder = cacheFolder_ / _currentCacheKey;
    std::error_code error;
    // Both files must be present for an exact match; a folder with only one of them leads to the
    // migration search.
    if (fs::exists(historyFileOf(folder), error) && fs::exists(folder / kMetaFile, error)) {
        printLine("[FormulaHistory] ✓ Exact cache match found");
        readHistoryFile(historyFileOf(folder));
    } else if (migrateFromOtherFolder()) {
        printLine("[FormulaHistory] ✓ Migrated cache found and loaded");
    } else {
        printLine("[FormulaHistory] No cache found, starting fresh");
        _history.clear();
        formulaColumnHistory_.clear();
    }
    _isDirty = false;
}

void FormulaHistoryManager::save() {
    printLine("[FormulaHistory] ========================================");
    printLine("[FormulaHistory] save() called");
    printLine("[FormulaHistory] _isDirty = %s", _isDirty ? "true" : "false");
    printLine("[FormulaHistory] _currentCacheKey = '%s'", _currentCacheKey.c_str());
    printLine("[FormulaHistory] _history.length = %d", static_cast<int>(_history.size()));
    // Checked first, so a save without changes does not touch the disk.
    if (!_isDirty) {
        printLine("[FormulaHistory] ❌ SKIP: No changes, _isDirty = false");
        return;
    }
    // _isDirty stays set here, so the changes still count as unsaved.
    if (_currentCacheKey.empty() || cacheFolder_.empty()) {
        printLine("[FormulaHistory] ❌ SKIP: No file loaded, _currentCacheKey is empty");
        return;
    }
    const fs::path folder = cacheFolder_ / _currentCacheKey;
    std::error_code error;
    // Empty histories are written over a stored file (so cleared histories
    // stay cleared), but never make a folder of their own.
    if (_history.empty() && formulaColumnHistory_.empty() && !fs::exists(historyFileOf(folder), error)) {
        printLine("[FormulaHistory] ❌ SKIP: No history to save, _history is empty");
        // With nothing in memory and nothing on disk the two already agree, so no write is left
        // pending.
        _isDirty = false;
        return;
    }
    printLine("[FormulaHistory] ✅ All checks passed, proceeding with save...");
    try {
        // The directories are made first, so that the folder exists when the lock is taken on it.
        // The lock lasts to the end of the try block and so covers both the history and the
        // metadata.
        fs::create_directories(folder / kFormulaFolder);
        cache::FolderLock lock(folder, true);
        // readHistoryFile takes back only the two history sections; the version and the limits are
        // not read from the file.
        cache::writeJsonFile(historyFileOf(folder), {{"version", kHistoryVersion},
                                                     {"maxHistoryPerColumn", maxHistoryPerColumn_},
                                                     {"maxHistoryPerRow", maxHistoryPerRow_},
                                                     {"formulaRow", historiesJson(_history)},
                                                     {"formulaColumn", historiesJson(formulaColumnHistory_)}});
        // The size and key written are those taken by load; save does not measure the data file
        // again.
        writeMeta(folder);
        // Cleared only after both files are written, so a save that throws leaves the changes
        // pending for the next call.
        _isDirty = false;
        printLine("[FormulaHistory] ✓ Saved to %s", historyFileOf(folder).c_str());
    } catch (const std::exception& e) {
        printLine("[FormulaHistory] ERROR saving: %s", e.what());
    }
}

}  // namespace spreadsheet::services::formula
