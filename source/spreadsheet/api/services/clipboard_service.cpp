/*
 * Copies a block of cells into one held content and writes it elsewhere through commands that can
 * be undone. Copy, cut and paste check that the service is ready, build a command and pass it to
 * run, which executes it through the history if there is one. The command then calls back into the
 * service's cell helpers, which use the storage sheet when set and a value-only view otherwise.
 * Initialize must run and a sheet or view must be set before these operations are accepted.
 */
#include "spreadsheet/api/services/clipboard_service.h"

#include <exception>

#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/history/command_support.h"

namespace spreadsheet::api::services {

namespace {

using core::errors::Result;
using core::types::formatText;

const char* const kNotReady = "ClipboardService not ready";

// The rows and columns a range spans.
int64_t heightOf(const CellRange& range) { return int64_t(range.end.row.value) - range.start.row.value + 1; }
// Both ends belong to the range, hence the + 1: B2:D5 is 3 - 1 + 1 = 3 columns wide and 4 - 1 + 1
// = 4 rows high. Widening first keeps the subtraction from overflowing.
int64_t widthOf(const CellRange& range) { return int64_t(range.end.column.value) - range.start.column.value + 1; }

}  // namespace

// ---- cell access ----

Cell ClipboardService::readCell(const CellAddress& address) {
    if (sheet) return sheet->getCellAt(address);
    // The view gives a value only, so a block copied this way carries no formula or style.
    return Cell::fromValue(view->getCellValue(address));
}

history::CellSnapshot ClipboardService::snapshot(const CellAddress& address) {
    if (sheet) return history::captureCell(*sheet, address);
    return history::CellSnapshot{readCell(address), {}};
}

void ClipboardService::restore(const CellAddress& address, const history::CellSnapshot& cell) {
    if (!sheet) {
        writeCell(address, cell.record);
        return;
    }
    Result<void> written = history::restoreCell(*sheet, address, cell);
    if (!written.isOk()) throw core::errors::EngineException(written.error.message);
}

// Throws on failure, as restore and clearCell do, so that one failed cell ends the loop over the
// whole block. The exception becomes an error Result in run.
void ClipboardService::writeCell(const CellAddress& address, const Cell& cell) {
    Result<void> written = sheet ? sheet->setCell(address, cell) : view->setCellValue(address, cell.value);
    if (!written.isOk()) throw core::errors::EngineException(written.error.message);
}

void ClipboardService::clearCell(const CellAddress& address) {
    Result<void> cleared = sheet ? sheet->clearCell(address) : view->setCellValue(address, core::types::CellValue());
    if (!cleared.isOk()) throw core::errors::EngineException(cleared.error.message);
}

void ClipboardService::setStyle(const CellAddress& address, const core::CellStyle& style) {
    // A value-only view keeps no styles.
    if (sheet && sheet->getCellStyle(address) != style) sheet->setCellStyle(address, style);
}

// A paste may reach every row the table holds, past the fixed limit too.
uint64_t ClipboardService::maxRows() { return sheet ? sheet->getRowLimit() : view->getRowLimit(); }
uint64_t ClipboardService::maxColumns() { return sheet ? sheet->getMaxColumns() : view->getMaxColumns(); }

// ---- content ----

ClipboardContent ClipboardService::capture(const CellRange& range, bool cut) {
    ClipboardContent captured;
    captured.sourceRange = range;
    captured.cut = cut;
    range.forEachAddress([&](const CellAddress& address) {
        captured.cells.emplace(address, readCell(address));
        // Offsets count from the top-left corner: with B2:D5 copied, C4 gets row offset 3 - 1 = 2
        // and column offset 2 - 1 = 1. Both maps must hold the same addresses, because paste looks
        // up an offset for each copied cell.
        captured.offsets.emplace(address, RelativePosition{int64_t(address.row.value) - range.start.row.value,
                                                           int64_t(address.column.value) - range.start.column.value});
        return 0;
    });
    return captured;
}

void ClipboardService::takeContent(const ClipboardContent& taken, bool pendingCutToo) {
    content = taken;
    contentPresent = true;
    pendingCut = pendingCutToo;
    // A later copy leaves the old range here, so pendingCutRange means something only while
    // pendingCut is true.
    if (pendingCutToo) pendingCutRange = taken.sourceRange;
}

void ClipboardService::clear() {
    content = ClipboardContent();
    contentPresent = false;
    pendingCut = false;
}

// ---- service ----

void ClipboardService::initialize() {
    ready = true;
    clear();
}

void ClipboardService::dispose() {
    sheet.reset();
    view = nullptr;
    clear();
    ready = false;
}

// The clipboard content is left alone, so a block copied from one sheet can be pasted into the
// next.
void ClipboardService::setActiveSheet(std::shared_ptr<storage::Sheet> newSheet) {
    sheet = std::move(newSheet);
    // A plain sheet is no cell-storage view of its own; its adapter is a
    // separate object, and the sheet is used directly.
    view = nullptr;
}

Result<void> ClipboardService::run(history::CommandPtr command, const std::string& context) {
    try {
        if (history) {
            Result<void> done = history->executeCommand(command);
            if (done.isOk()) return done;
            return Result<void>::err(context + done.error.message);
        }
        // Without a history the command runs once and is then dropped, so it cannot be undone.
        if (command->execute()) return Result<void>::ok();
        return Result<void>::err(context + command->description() + " could not be applied");
    } catch (const std::exception& e) {
        return Result<void>::err(context + e.what());
    }
}

Result<void> ClipboardService::copy(const CellRange& range) {
    if (!isReady()) return Result<void>::err(kNotReady);
    return run(std::make_shared<CopyCommand>(*this, range), "Failed to copy: ");
}

Result<void> ClipboardService::cut(const CellRange& range) {
    if (!isReady()) return Result<void>::err(kNotReady);
    return run(std::make_shared<CutCommand>(*this, range), "Failed to cut: ");
}

Result<void> ClipboardService::paste(const CellAddress& target, int32_t mode) {
    if (!isReady()) return Result<void>::err(kNotReady);
    if (!contentPresent) return Result<void>::err("Clipboard is empty");
    if (mode < PasteAll || mode > PasteNothingC) return Result<void>::err(formatText("Invalid paste mode: %d", mode));
    // The command takes its own copy of the content, so a redo pastes the same block even after
    // something else was copied.
    auto command = std::make_shared<PasteCommand>(*this, target, mode, content);
    CellRange block;
    // Checked here to give a message that names the target. The command checks again in execute,
    // because a redo does not pass through this method.
    if (!command->destination(block)) {
        return Result<void>::err("Failed to paste: " + std::to_string(content.cells.size()) +
                                 " cells at " + target.toString() + " would reach past the end of the sheet");
    }
    return run(std::move(command), "Failed to paste: ");
}

std::string ClipboardService::describe() {
    if (!contentPresent) return "Empty";
    return formatText("%zu cells from %s%s", content.cells.size(), content.sourceRange.toString().c_str(),
                      pendingCut ? " (cut)" : " (copy)");
}

// ---- commands ----

bool CopyCommand::execute() {
    service.takeContent(service.capture(range, false), false);
    executed = true;
    return true;
}

bool CopyCommand::undo() {
    // Leaves the clipboard empty; the block held before the copy is not kept.
    service.clear();
    return true;
}

bool CutCommand::execute() {
    ClipboardContent captured = service.capture(range, true);
    // Only cells that hold something need putting back.
    savedCells.clear();
    for (const auto& [address, cell] : captured.cells) {
        // Must come before the clearing below, since this snapshot is what both undo and the
        // rollback write back.
        history::CellSnapshot saved = service.snapshot(address);
        if (!saved.isBlank()) savedCells.emplace(address, std::move(saved));
    }
    history::applyOrRestore(
        [&] {
            range.forEachAddress([&](const CellAddress& address) {
                service.clearCell(address);
                return 0;
            });
            return true;
        },
        [&] {
            for (const auto& [address, cell] : savedCells) service.restore(address, cell);
        });
    // Comes after the clearing, so an exception out of that step leaves the earlier clipboard
    // content in place.
    service.takeContent(captured, true);
    executed = true;
    return true;
}

bool CutCommand::undo() {
    // Cells missing from savedCells were blank before the cut and need no write.
    for (const auto& [address, cell] : savedCells) service.restore(address, cell);
    service.clear();
    return true;
}

bool PasteCommand::destination(CellRange& block) {
    const CellRange& source = content.sourceRange;
    // Index of the last row written, in 64 bits so that a large target cannot overflow. A block 4
    // rows high at row index 998 ends at 998 + 4 - 1 = 1001, which does not fit a sheet of 1000
    // rows.
    const int64_t lastRow = int64_t(target.row.value) + heightOf(source) - 1;
    const int64_t lastColumn = int64_t(target.column.value) + widthOf(source) - 1;
    if (target.row.value < 0 || target.column.value < 0 || lastRow >= int64_t(service.maxRows()) ||
        lastColumn >= int64_t(service.maxColumns()))
        return false;
    block = CellRange(target, CellAddress(int32_t(lastRow), int32_t(lastColumn)));
    return true;
}

void PasteCommand::write(const CellAddress& at, const Cell& copied) {
    switch (mode) {
        case PasteAll:
            service.writeCell(at, copied);
            break;
        case PasteValues:
            service.writeCell(at, Cell::fromValue(copied.value));
            break;
        case PasteSkipBlanks:
            if (!copied.isEmpty()) {
                service.writeCell(at, copied);
            } else {
                // Value, formula and metadata stay; only the style comes across.
                service.setStyle(at, copied.style);
            }
            break;
        // The reserved modes end here: no cell changes, yet the paste still counts as executed.
        default:
            break;
    }
}

bool PasteCommand::execute() {
    CellRange block;
    if (!destination(block)) return false;
    // A redo after the undo put a cut block back at its source moves it again.
    if (sourceRestored && content.cut) {
        // Must run before the snapshots below. Where source and destination overlap, they then
        // record the cleared cells, as they did for the first paste after the cut.
        for (const auto& [address, cell] : content.cells) service.clearCell(address);
        sourceRestored = false;
    }
    savedCells.clear();
    block.forEachAddress([&](const CellAddress& address) {
        history::CellSnapshot saved = service.snapshot(address);
        // Blank cells are left out; putBlockBack takes a missing entry to mean blank and clears
        // that cell.
        if (!saved.isBlank()) savedCells.emplace(address, std::move(saved));
        return 0;
    });
    history::applyOrRestore(
        [&] {
            for (const auto& [address, copied] : content.cells) {
                // The map's order is unspecified, but each copied cell has its own destination, so
                // order does not matter. With target F10, offset 2, 1 leads to row index 9 + 2 =
                // 11 and column index 5 + 1 = 6, cell G12.
                const RelativePosition& offset = content.offsets.at(address);
                write(CellAddress(int32_t(target.row.value + offset.rowOffset),
                                  int32_t(target.column.value + offset.colOffset)),
                      copied);
            }
            return true;
        },
        [&] { putBlockBack(block); });
    // The block stays on the clipboard for another paste; without the pending mark, describe
    // reports it as a copy.
    service.dropPendingCut();
    executed = true;
    return true;
}

void PasteCommand::putBlockBack(const CellRange& block) {
    block.forEachAddress([&](const CellAddress& address) {
        auto saved = savedCells.find(address);
        if (saved != savedCells.end()) {
            service.restore(address, saved->second);
        } else {
            service.clearCell(address);
        }
        return 0;
    });
}

bool PasteCommand::undo() {
    CellRange block;
    if (!destination(block)) return false;
    // The destination goes first because it may overlap the source. After cutting A1:A2 and
    // pasting at A2, this step resets A2:A3, and the loop below then fills A1 and A2 again; the
    // other way round, A2 would be lost.
    putBlockBack(block);
    if (content.cut) {
        for (const auto& [address, cell] : content.cells) service.writeCell(address, cell);
        sourceRestored = true;
    }
    return true;
}

}  // namespace spreadsheet::api::services
