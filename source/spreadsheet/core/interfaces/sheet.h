#pragma once
// The narrow views through which components read and write a sheet: ISheet,
// which a sheet implements, and ICellStorage, which its data-source adapter
// offers with bulk access on top.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "spreadsheet/core/cell.h"
#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::core::interfaces {

using CellMap = std::unordered_map<types::CellAddress, Cell>;

class ISheet {
public:
    virtual ~ISheet() = default;

    virtual types::CellValue getCellValue(const types::CellAddress& address) = 0;
    virtual Cell getCell(const types::CellAddress& address) = 0;
    virtual types::CellRange getDataRange() = 0;
    virtual bool hasValue(const types::CellAddress& address) = 0;
    virtual errors::Result<void> setCellValue(const types::CellAddress& address, const types::CellValue& value) = 0;
    virtual errors::Result<void> setCell(const types::CellAddress& address, const Cell& cell) = 0;
    virtual errors::Result<void> clearCell(const types::CellAddress& address) = 0;
    virtual errors::Result<void> clearRange(const types::CellRange& range) = 0;
    virtual std::string getName() = 0;
    virtual errors::Result<void> rename(const std::string& name) = 0;
    virtual int64_t getId() = 0;
    virtual bool isValidAddress(const types::CellAddress& address) = 0;
    virtual uint64_t getMaxRows() = 0;
    virtual uint64_t getMaxColumns() = 0;
    virtual bool isCellMerged(const types::CellAddress& address) = 0;
    virtual types::CellRange getMergedRange(const types::CellAddress& address) = 0;
    virtual types::CellAddress getMergeMainCell(const types::CellAddress& address) = 0;
};

class ICellStorage : public ISheet {
public:
    // Every non-empty cell, or nothing when there is no sheet behind the view.
    virtual std::optional<CellMap> getCells() = 0;
    virtual Cell getCellAgain(const types::CellAddress& address) = 0;
    virtual void setCellRecord(const types::CellAddress& address, const Cell& cell) = 0;
    // (last row, last column) in use.
    virtual std::pair<uint64_t, uint64_t> getUsedExtent() = 0;
    // The rows a walk over the view may reach: the fixed getMaxRows, unless
    // the view holds more rows than that.
    virtual uint64_t getRowLimit() { return getMaxRows(); }
};

}  // namespace spreadsheet::core::interfaces
