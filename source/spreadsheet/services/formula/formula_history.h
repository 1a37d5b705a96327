#pragma once
// The formulas a user entered per column, remembered per data file: one
// history for the formula row and one for formula columns, newest first.
// They are stored below the index cache's root folder in a folder named by
// the data file's history key, "<path hash>-<file hash>", holding
// "meta.json" and "formulas/formula_history.json", and are found again when
// the same file is opened from another folder or was changed a little in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "spreadsheet/services/cache/cache_files.h"

namespace spreadsheet::services::formula {

struct FormulaHistoryEntry {
    std::string formula;
    std::string timestamp;
    std::string resultValue;
    std::string resultType;
    int32_t columnIndex = 0;
    std::string columnName;
};

struct ColumnFormulaHistory {
    int32_t columnIndex = 0;
    std::string columnName;
    std::vector<FormulaHistoryEntry> entries;  // newest first
};

// The contents of a history folder's "meta.json".
struct FormulaHistoryMeta {
    std::string currentPath;
    std::string fileName;
    int64_t fileSize = 0;
    std::string pathHash;
    std::string fileHash;
    std::string lastAccess;
};

class FormulaHistoryManager {
public:
    using NowFunction = std::function<cache::CacheClock::time_point()>;
    using HistoryMap = std::map<int32_t, ColumnFormulaHistory>;

    static constexpr int32_t kDefaultMaxHistory = 5;

    // `cacheFolder` is the index cache's root folder, created when missing;
    // an empty one leaves the manager working in memory only. `now` replaces
    // the system clock (tests).
    explicit FormulaHistoryManager(std::filesystem::path cacheFolder, NowFunction now = {});
    virtual ~FormulaHistoryManager() = default;
    FormulaHistoryManager(const FormulaHistoryManager&) = delete;
    FormulaHistoryManager& operator=(const FormulaHistoryManager&) = delete;

    virtual void setMaxHistoryPerColumn(int32_t limit);
    virtual int32_t getMaxHistoryPerColumn() const;
    virtual void setMaxHistoryPerRow(int32_t limit);
    virtual int32_t getMaxHistoryPerRow() const;

    // Binds the manager to a data file and reads its stored histories. Unsaved
    // changes of the file bound before are saved first.
    virtual void load(const std::string& dataPath);
    // Writes both histories when they changed since the last load or save.
    virtual void save();

    virtual void addFormulaRowFormula(int32_t column, const std::string& columnName, const std::string& formula,
                                      const std::string& resultValue, const std::string& resultType);
    virtual std::vector<FormulaHistoryEntry> getFormulaRowHistory(int32_t column, int32_t maxCount) const;
    virtual void addFormulaColumnFormula(int32_t column, const std::string& columnName, const std::string& formula,
                                         const std::string& resultValue, const std::string& resultType);
    virtual std::vector<FormulaHistoryEntry> getFormulaColumnHistory(int32_t column, int32_t maxCount) const;
    virtual std::vector<int32_t> listFormulaRowColumns() const;
    virtual std::vector<int32_t> listFormulaColumnColumns() const;
    // Formula-row histories only.
    virtual void clearColumn(int32_t column);
    virtual void clearAll();
    // Formula-column histories only.
    virtual void clearFormulaColumnHistory(int32_t column);
    virtual void clearAllFormulaColumnHistories();
    // After a column insert (offset +1) or delete (offset -1) at position.
    virtual void shiftColumns(int32_t position, int32_t offset);
    virtual void shiftFormulaColumns(int32_t position, int32_t offset);
    virtual size_t totalEntryCount() const;

    bool isDirty() const { return _isDirty; }
    const std::string& currentCacheKey() const { return _currentCacheKey; }
    const std::filesystem::path& cacheFolder() const { return cacheFolder_; }

    // "<first 8 of MD5(lower-cased absolute path)>-<first 6 of MD5(lower-cased
    // file name + size in decimal)>".
    static std::string historyKey(const std::filesystem::path& absolutePath, uint64_t fileSize);

private:
    void addFormula(HistoryMap& histories, int32_t limit, bool alwaysRename, const char* addedFormat,
                    int32_t column, const std::string& columnName, const std::string& formula,
                    const std::string& resultValue, const std::string& resultType);
    void shift(HistoryMap& histories, int32_t position, int32_t offset, const char* removedFormat,
               const char* shiftedFormat);
    bool migrateFromOtherFolder();
    void readHistoryFile(const std::filesystem::path& file);
    void writeMeta(const std::filesystem::path& folder) const;
    std::string nowText() const;

    std::filesystem::path cacheFolder_;
    NowFunction now_;
    int32_t maxHistoryPerColumn_ = kDefaultMaxHistory;
    int32_t maxHistoryPerRow_ = kDefaultMaxHistory;
    std::filesystem::path currentPath_;
    uint64_t currentFileSize_ = 0;
    std::string _currentCacheKey;
    HistoryMap _history;
    HistoryMap formulaColumnHistory_;
    bool _isDirty = false;
};

}  // namespace spreadsheet::services::formula
