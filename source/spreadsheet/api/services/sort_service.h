#pragma once
// Sorting the rows of a rectangular range of the active sheet by one or more
// key columns, written through one undoable command.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/core/cell.h"
#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::services::RowComparator;
using core::services::SortCriteria;
using core::types::CellRange;
using core::types::CellValue;

// One row being sorted: where it stood, and copies of its cells in the
// range's columns, left to right.
struct RowData {
    uint64_t rowIndex = 0;
    std::vector<core::Cell> cells;
};

// -1, 0 or 1. Empty cells go last; different kinds go by their type code
// (texts before numbers); texts by their bytes, lower-cased when ignoring
// case; a NaN goes after every number and equals another NaN.
int compareCellValues(const CellValue& x, const CellValue& y, bool ignoreCase);
// -1, 0 or 1 for two numbers as compareCellValues orders them.
int compareNumbers(double a, double b);

class SortCommand : public core::interfaces::BaseCommand {
public:
    // sourceRows: the range's rows in their new order; the range's k-th row
    // takes the cells (value and style) that row sourceRows[k] holds when the
    // command runs. A list that is not a permutation of the range's rows
    // makes execute answer false and change nothing.
    SortCommand(std::shared_ptr<storage::Sheet> sheet, const CellRange& range, std::vector<uint64_t> sourceRows);
    bool execute() override;
    // Puts back every cell of the range as the last execute found it, formulas included.
    bool undo() override;
    std::string description() override { return "Sort range " + range.toString(); }

private:
    // A cell as execute found it: the value alone for a cell without style,
    // formula or metadata, else the whole snapshot.
    struct SavedCell {
        CellValue value;
        std::unique_ptr<history::CellSnapshot> full;
    };
    SavedCell save(const core::types::CellAddress& address, bool paged);
    void write(const core::types::CellAddress& address, const SavedCell& source, const SavedCell& current,
               bool undoing);
    void moveRows(bool paged, bool undoing);
    void writeWithIndexingPaused(const std::function<void()>& writes);

    std::shared_ptr<storage::Sheet> sheet;
    CellRange range;
    std::vector<uint64_t> sourceRows;
    // The range's cells before the last execute, row-major.
    std::vector<SavedCell> backup;
};

class SortService : public core::services::ISortService {
public:
    // Without a history the sort is written at once and not recorded.
    explicit SortService(std::shared_ptr<HistoryService> history) : history(std::move(history)) {}

    void initialize() override { initialized = true; }
    void dispose() override;
    bool isReady() override { return initialized && sheet != nullptr; }
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet) { this->sheet = std::move(sheet); }
    // One key, case ignored.
    Result<void> sortByColumn(const CellRange& range, uint64_t column, int32_t order) override;
    // The first key decides first; rows with equal keys keep their order.
    Result<void> sortRange(const CellRange& range, const std::vector<SortCriteria>& criteria) override;
    // Rows start to end (inclusive) across the columns of the sheet's data range.
    Result<void> sortRows(uint64_t startRow, uint64_t endRow, uint64_t column, int32_t order) override;
    Result<void> sortCustom(const CellRange& range, const RowComparator& comparator) override;

private:
    std::vector<RowData> readRows(const CellRange& range);
    Result<void> run(const CellRange& range, std::vector<uint64_t> sourceRows, const std::string& failure);

    std::shared_ptr<storage::Sheet> sheet;
    std::shared_ptr<HistoryService> history;
    bool initialized = false;
};

}  // namespace spreadsheet::api::services
