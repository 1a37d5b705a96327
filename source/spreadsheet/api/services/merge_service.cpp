/*
 * Merges and unmerges cell ranges and answers questions about them from a list of ranges held
 * beside the sheet's own regions. A request is checked against that list, then runs either
 * directly or as a command handed to the history. Both ways end in doMerge and removeRegion, which
 * keep the list and the sheet in step. The commands add the saved cell values that undo writes
 * back. Initialize the service before binding a sheet, because initializing empties the list that
 * binding fills.
 */
#include "spreadsheet/api/services/merge_service.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace spreadsheet::api::services {

using core::errors::Result;

namespace {

// At least two cells, counted without walking a large range.
bool hasTwoCells(const CellRange& range) {
    int seen = 0;
    // The callback's return value steers the walk: 0 goes on to the next cell and 1 stops it. A
    // range of a million cells therefore costs two calls.
    range.forEachAddress([&](const CellAddress&) { return ++seen >= 2 ? 1 : 0; });
    return seen >= 2;
}

}  // namespace

void MergeService::initialize() {
    ready = true;
    mergedRanges.clear();
}

void MergeService::dispose() {
    sheet.reset();
    // Both views are raw pointers that this service does not own, so they are dropped together
    // with the sheet.
    cellView = nullptr;
    sheetView = nullptr;
    mergedRanges.clear();
    ready = false;
}

void MergeService::setActiveSheet(std::shared_ptr<storage::Sheet> newSheet) {
    sheet = std::move(newSheet);
    if (!sheet) return;
    // A sheet is no cell-storage view of itself; its data source is a separate object.
    cellView = dynamic_cast<core::interfaces::ICellStorage*>(sheet.get());
    sheetView = sheet.get();
    mergedRanges.clear();
    for (const auto& region : sheet->getMergedRegions()) mergedRanges.push_back(region.range);
}

// Call this after setActiveSheet, which overwrites both views. With a view set, isReady() can hold
// even when no sheet is bound.
void MergeService::setStorageViews(core::interfaces::ICellStorage* cells, core::interfaces::ISheet* view) {
    cellView = cells;
    sheetView = view;
}

// With neither a view nor a sheet the cell reads as empty, so callers need no null check.
CellValue MergeService::readValue(const CellAddress& address) {
    if (cellView) return cellView->getCellValue(address);
    if (sheet) return sheet->getCellValue(address);
    return CellValue::empty();
}

void MergeService::writeValue(const CellAddress& address, const CellValue& value) {
    if (sheet)
        sheet->setCellValue(address, value);
    else if (cellView)
        cellView->setCellValue(address, value);
}

void MergeService::clearValue(const CellAddress& address) {
    if (sheet)
        sheet->clearCell(address);
    else if (cellView)
        cellView->setCellValue(address, CellValue::empty());
}

// The pointer leads into mergedRanges and is good only until that list changes; copy the range
// before adding or removing one.
const CellRange* MergeService::firstIntersecting(const CellRange& range) const {
    for (const auto& listed : mergedRanges)
        if (listed.intersects(range)) return &listed;
    return nullptr;
}

void MergeService::doMerge(const CellRange& range) {
    // The main value has to be read before the sheet is touched, since it becomes the content of
    // the merged cell.
    const CellValue main = readValue(range.start);
    mergedRanges.push_back(range);
    // A refusal by the sheet is only printed: the range stays in the list and the other cells are
    // still cleared.
    if (sheet && !sheet->mergeCells(range, core::Cell::fromValue(main)))
        std::printf("[WARNING] Failed to register merged region in Sheet's manager\n");
    range.forEachAddress([&](const CellAddress& address) {
        // The top-left cell is spared because it carries the value of the whole region.
        if (address != range.start) clearValue(address);
        return 0;
    });
}

void MergeService::removeRegion(const CellRange& range) {
    std::erase(mergedRanges, range);
    if (sheet) sheet->unmergeCells(range);
}

Result<void> MergeService::merge(const CellRange& range) {
    if (!isReady()) return Result<void>::err("MergeService not ready");
    try {
        // Only size and overlap are refused here. A range that validateMerge() rejects for holding
        // several filled cells still merges.
        if (!hasTwoCells(range)) return Result<void>::err("Invalid range for merging");
        if (firstIntersecting(range)) return Result<void>::err("Range overlaps with existing merged cells");
        if (history) {
            // The command holds a plain reference to this service, so the service must outlive the
            // history entries made here.
            history->executeCommand(std::make_shared<MergeCellsCommand>(*this, range));
        } else {
            doMerge(range);
        }
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to merge cells: ") + e.what());
    }
}

Result<void> MergeService::unmerge(const CellRange& range) {
    if (!isReady()) return Result<void>::err("MergeService not ready");
    try {
        const CellRange* found = firstIntersecting(range);
        if (!found) return Result<void>::err("No merged cells found in the specified range");
        // A copy is needed because removeRegion erases from the very list that found points into.
        const CellRange region = *found;
        if (history) {
            history->executeCommand(std::make_shared<UnmergeCellsCommand>(*this, region));
        } else {
            removeRegion(region);
        }
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to unmerge cells: ") + e.what());
    }
}

bool MergeService::isMerged(const CellAddress& address) {
    return std::any_of(mergedRanges.begin(), mergedRanges.end(),
                       [&](const CellRange& listed) { return listed.contains(address); });
}

Result<CellRange> MergeService::getMergedRegion(const CellAddress& address) {
    for (const auto& listed : mergedRanges)
        if (listed.contains(address)) return Result<CellRange>::ok(listed);
    return Result<CellRange>::err("Cell is not part of a merged region");
}

void MergeService::clearAllMerges() {
    // Loops over a copy, since removeRegion erases from mergedRanges and would invalidate the
    // iterators of a loop over it.
    const std::vector<CellRange> listed = mergedRanges;
    for (const auto& range : listed) removeRegion(range);
    mergedRanges.clear();
}

MergedCellInfo MergeService::getMergeInfo(const CellAddress& address) {
    for (const auto& listed : mergedRanges)
        if (listed.contains(address)) return MergedCellInfo{listed, true};
    return MergedCellInfo{CellRange(address, address), false};
}

bool MergeService::canMerge(const CellRange& range) { return validateMerge(range).empty(); }

std::vector<MergedAreaInfo> MergeService::getMergedAreasIn(const CellRange& range) {
    std::vector<MergedAreaInfo> areas;
    for (const auto& listed : mergedRanges) {
        // A region that is only partly inside is still listed with its full range, so its main
        // cell may lie outside the range asked about.
        if (!listed.intersects(range)) continue;
        MergedAreaInfo area;
        area.range = listed;
        area.value = readValue(listed.start);
        areas.push_back(std::move(area));
    }
    return areas;
}

std::string MergeService::validateMerge(const CellRange& range) {
    if (!hasTwoCells(range)) return "Range must contain at least 2 cells";
    if (const CellRange* existing = firstIntersecting(range))
        return "Range overlaps with existing merged region " + existing->toString();
    int filled = 0;
    range.forEachAddress([&](const CellAddress& address) {
        if (!readValue(address).isEmpty()) ++filled;
        // Two filled cells settle the answer, so the walk stops there.
        return filled >= 2 ? 1 : 0;
    });
    if (filled >= 2) return "Merging would cause data loss in non-empty cells";
    return {};
}

// ---- commands ----

MergeCellsCommand::MergeCellsCommand(MergeService& service, const CellRange& range) : service(service), range(range) {}

// The values are taken when the merge runs: a batch runs it after the
// commands queued before it.
bool MergeCellsCommand::execute() {
    // Running the command again after an undo must not mix in values from the earlier run.
    savedValues.clear();
    range.forEachAddress([&](const CellAddress& address) {
        // Empty cells are saved too, so undo also empties cells that were filled after the merge.
        savedValues[address] = service.readValue(address);
        return 0;
    });
    service.doMerge(range);
    executed = true;
    return true;
}

bool MergeCellsCommand::undo() {
    // The region is taken off the list and the sheet first, then the saved values go back cell by
    // cell, including those that doMerge cleared.
    service.removeRegion(range);
    for (const auto& [address, value] : savedValues) service.writeValue(address, value);
    executed = false;
    return true;
}

std::string MergeCellsCommand::description() { return "Merge cells " + range.toString(); }

UnmergeCellsCommand::UnmergeCellsCommand(MergeService& service, const CellRange& range)
    : service(service), range(range) {}

bool UnmergeCellsCommand::execute() {
    savedMainValue = service.readValue(range.start);
    service.removeRegion(range);
    executed = true;
    return true;
}

bool UnmergeCellsCommand::undo() {
    service.doMerge(range);
    // doMerge takes whatever the top-left cell holds now; the value saved at unmerge time then
    // replaces it.
    service.writeValue(range.start, savedMainValue);
    executed = false;
    return true;
}

std::string UnmergeCellsCommand::description() { return "Unmerge cells " + range.toString(); }

}  // namespace spreadsheet::api::services
