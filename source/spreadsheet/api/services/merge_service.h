#pragma once
// Merging and unmerging rectangular ranges of the active sheet as undoable
// commands, and questions about merged cells. The service keeps its own list
// of merged ranges, rebuilt from the sheet's regions whenever a sheet is
// bound; every merge it makes is registered with the sheet as well.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;

// The region that holds a cell, or the cell alone (merged false).
struct MergedCellInfo {
    CellRange range;
    bool merged = false;
    uint8_t reserved[3] = {0, 0, 0};
};

// A merged region as the workbook lists it: its range and its main cell's value.
struct MergedAreaInfo {
    CellRange range;
    CellValue value;
    std::string text;
    formatting::ConditionalStyle style;
};

class MergeService : public core::services::IMergeService {
public:
    // Without a history, merges and unmerges apply at once and are not undoable.
    explicit MergeService(std::shared_ptr<HistoryService> history) : history(std::move(history)) {}

    void initialize() override;
    // Unbinds and forgets the list; the history stays.
    void dispose() override;
    bool isReady() override { return ready && (sheet != nullptr || cellView != nullptr); }
    // Binds the sheet and rebuilds the list from its regions; null only unbinds.
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet);
    virtual void setStorageViews(core::interfaces::ICellStorage* cells, core::interfaces::ISheet* sheetView);

    // Refuses ranges of one cell and ranges touching a listed one; does not
    // refuse covering several non-empty cells (undo brings them back).
    core::errors::Result<void> merge(const CellRange& range) override;
    // Unmerges the whole of the first listed region the range touches.
    core::errors::Result<void> unmerge(const CellRange& range) override;
    bool isMerged(const CellAddress& address) override;
    core::errors::Result<CellRange> getMergedRegion(const CellAddress& address) override;
    std::vector<CellRange> getAllMergedRanges() override { return mergedRanges; }
    // Unmerges every listed range without recording anything.
    void clearAllMerges() override;

    virtual MergedCellInfo getMergeInfo(const CellAddress& address);
    virtual bool canMerge(const CellRange& range);
    virtual std::vector<MergedAreaInfo> getMergedAreasIn(const CellRange& range);
    // Why a merge would be refused or lose data; "" when it would not.
    virtual std::string validateMerge(const CellRange& range);

    // The steps the commands share.
    CellValue readValue(const CellAddress& address);
    void writeValue(const CellAddress& address, const CellValue& value);
    void clearValue(const CellAddress& address);
    void doMerge(const CellRange& range);
    void removeRegion(const CellRange& range);

private:
    const CellRange* firstIntersecting(const CellRange& range) const;

    std::shared_ptr<storage::Sheet> sheet;
    core::interfaces::ICellStorage* cellView = nullptr;
    core::interfaces::ISheet* sheetView = nullptr;
    std::shared_ptr<HistoryService> history;
    std::vector<CellRange> mergedRanges;
    bool ready = false;
};

class MergeCellsCommand : public core::interfaces::BaseCommand {
public:
    // Remembers the value of every cell of the range as it is now.
    MergeCellsCommand(MergeService& service, const CellRange& range);
    bool execute() override;
    bool undo() override;
    std::string description() override;

private:
    MergeService& service;
    CellRange range;
    std::unordered_map<CellAddress, CellValue> savedValues;
};

class UnmergeCellsCommand : public core::interfaces::BaseCommand {
public:
    // Remembers the value of the region's top-left cell as it is now.
    UnmergeCellsCommand(MergeService& service, const CellRange& range);
    bool execute() override;
    bool undo() override;
    std::string description() override;

private:
    MergeService& service;
    CellRange range;
    CellValue savedMainValue;
};

}  // namespace spreadsheet::api::services
