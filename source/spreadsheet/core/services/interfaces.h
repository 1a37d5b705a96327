#pragma once
// The operations every service of the workbook starts with, and the service
// interfaces built on them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/interfaces/commands.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::core::services {

class IService {
public:
    virtual ~IService() = default;

    virtual void initialize() = 0;
    virtual void dispose() = 0;
    virtual bool isReady() = 0;
};

class IHistoryService : public IService {
public:
    virtual errors::Result<void> executeCommand(std::shared_ptr<interfaces::ICommand> command) = 0;
    virtual errors::Result<void> undo() = 0;
    virtual errors::Result<void> redo() = 0;
    virtual bool canUndo() = 0;
    virtual bool canRedo() = 0;
    virtual std::string getUndoDescription() = 0;
    virtual std::string getRedoDescription() = 0;
    virtual void clear() = 0;
    // Reserved: has no effect.
    virtual void reserved() = 0;
    virtual uint64_t getHistorySize() = 0;
};

// Reads and undoable writes of the cells of the active sheet.
class IDataService : public IService {
public:
    virtual errors::Result<void> setCellValue(const types::CellAddress& address, const types::CellValue& value) = 0;
    virtual errors::Result<types::CellValue> getCellValue(const types::CellAddress& address) = 0;
    virtual errors::Result<void> setRangeValue(const types::CellRange& range, const types::CellValue& value) = 0;
    virtual errors::Result<void> setRangeValues(const types::CellRange& range,
                                                const std::vector<types::CellValue>& values) = 0;
    virtual errors::Result<std::vector<types::CellValue>> getRangeValues(const types::CellRange& range) = 0;
    virtual errors::Result<void> clearCell(const types::CellAddress& address) = 0;
    virtual errors::Result<void> clearRange(const types::CellRange& range) = 0;
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet) = 0;
};

// The ordered list of a workbook's sheets.
class ISheetService : public IService {
public:
    using SheetPtr = std::shared_ptr<storage::Sheet>;

    virtual errors::Result<SheetPtr> createSheet(const std::string& name) = 0;
    virtual errors::Result<SheetPtr> getSheet(uint64_t index) = 0;
    virtual errors::Result<SheetPtr> getSheetByName(const std::string& name) = 0;
    virtual errors::Result<void> deleteSheet(uint64_t index) = 0;
    virtual errors::Result<void> deleteSheetByName(const std::string& name) = 0;
    virtual errors::Result<void> renameSheet(uint64_t index, const std::string& name) = 0;
    virtual uint64_t getSheetCount() = 0;
    virtual std::vector<std::string> getSheetNames() = 0;
    virtual errors::Result<void> moveSheet(uint64_t from, uint64_t to) = 0;
    virtual errors::Result<SheetPtr> copySheet(uint64_t index, const std::string& name) = 0;
    virtual bool hasSheet(const std::string& name) = 0;
    virtual errors::Result<uint64_t> getSheetIndex(const std::string& name) = 0;
};

}  // namespace spreadsheet::core::services

namespace spreadsheet::core::services {

// Merged cells of the active sheet.
class IMergeService : public IService {
public:
    virtual errors::Result<void> merge(const types::CellRange& range) = 0;
    virtual errors::Result<void> unmerge(const types::CellRange& range) = 0;
    virtual bool isMerged(const types::CellAddress& address) = 0;
    virtual errors::Result<types::CellRange> getMergedRegion(const types::CellAddress& address) = 0;
    virtual std::vector<types::CellRange> getAllMergedRanges() = 0;
    virtual void clearAllMerges() = 0;
};

}  // namespace spreadsheet::core::services

namespace spreadsheet::core::services {

// The test a column filter applies to each cell of its column.
enum class FilterType : int32_t {
    None = 0,
    Equals = 1,
    NotEquals = 2,
    GreaterThan = 3,
    LessThan = 4,
    GreaterOrEqual = 5,
    LessOrEqual = 6,
    Contains = 7,
    NotContains = 8,
    StartsWith = 9,
    EndsWith = 10,
    Between = 11,
    InList = 12,
};

// One column's filter condition. Values are the operands (numbers, texts,
// booleans); `text` is carried along and compared, but no test reads it.
struct FilterCriteria {
    FilterType type = FilterType::None;
    std::vector<types::CellValue> values;
    std::string text;
    bool ignoreCase = true;

    bool operator==(const FilterCriteria&) const = default;
};

using ColumnFilterTable = std::unordered_map<uint64_t, FilterCriteria>;

// Which rows of the active sheet are hidden by column filters.
class IFilterService : public IService {
public:
    virtual errors::Result<void> setColumnFilter(uint64_t column, const FilterCriteria& criteria) = 0;
    virtual errors::Result<void> applyFilters(const ColumnFilterTable& filters) = 0;
    virtual errors::Result<void> clearFilter(uint64_t column) = 0;
    virtual void clearAllFilters() = 0;
    virtual std::vector<uint64_t> getHiddenRows() = 0;
    virtual std::vector<uint64_t> getFilteredRows() = 0;
    virtual bool isRowVisible(uint64_t row) = 0;
    virtual errors::Result<void> applyAutoFilter(const types::CellRange& range) = 0;
};

}  // namespace spreadsheet::core::services

namespace spreadsheet::api::services {
struct RowData;
}

namespace spreadsheet::core::services {

// Whether the first row goes before the second.
using RowComparator = std::function<bool(const api::services::RowData&, const api::services::RowData&)>;

// One key of a sort: a sheet column (absolute, not relative to the range).
struct SortCriteria {
    uint64_t column = 0;
    int32_t order = 0;  // 0 ascending, anything else descending
    bool ignoreCase = true;

    bool operator==(const SortCriteria&) const = default;
};

// Reorders the rows of a range of the active sheet.
class ISortService : public IService {
public:
    virtual errors::Result<void> sortByColumn(const types::CellRange& range, uint64_t column, int32_t order) = 0;
    virtual errors::Result<void> sortRange(const types::CellRange& range, const std::vector<SortCriteria>& criteria) = 0;
    virtual errors::Result<void> sortRows(uint64_t startRow, uint64_t endRow, uint64_t column, int32_t order) = 0;
    virtual errors::Result<void> sortCustom(const types::CellRange& range, const RowComparator& comparator) = 0;
};

}  // namespace spreadsheet::core::services
