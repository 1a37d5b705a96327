#pragma once
// The operations every service of the workbook starts with, and the service
// interfaces built on them.

#include <cstdint>
#include <memory>
#include <string>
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
