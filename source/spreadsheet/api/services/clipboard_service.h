#pragma once
// The engine's own copy, cut and paste of cell blocks inside a sheet (the
// operating system's clipboard is the front end's business). The service
// keeps one copied block of whole cells with their positions relative to the
// block's top-left corner; copy, cut and paste are commands that do their
// work when they execute, so the history can undo and redo each of them.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::Cell;
using core::types::CellAddress;
using core::types::CellRange;

class IClipboardService : public core::services::IService {
public:
    virtual core::errors::Result<void> copy(const CellRange& range) = 0;
    virtual core::errors::Result<void> cut(const CellRange& range) = 0;
    virtual core::errors::Result<void> paste(const CellAddress& target, int32_t mode) = 0;
    virtual bool hasContent() = 0;
    virtual void clear() = 0;
    virtual std::string describe() = 0;
};

struct RelativePosition {
    int64_t rowOffset = 0;
    int64_t colOffset = 0;
};

struct ClipboardContent {
    CellRange sourceRange;
    // One entry per address of the source range, empty cells included.
    std::unordered_map<CellAddress, Cell> cells;
    std::unordered_map<CellAddress, RelativePosition> offsets;
    bool cut = false;
};

// What paste writes at each destination cell.
enum PasteMode : int32_t {
    PasteAll = 0,         // the copied cell, whole
    PasteValues = 1,      // only the value, with default style and metadata
    PasteNothingA = 2,    // reserved: writes nothing
    PasteSkipBlanks = 3,  // whole cells; an empty copied cell only brings its style
    PasteNothingB = 4,
    PasteNothingC = 5,
};

class ClipboardService : public IClipboardService {
public:
    explicit ClipboardService(std::shared_ptr<HistoryService> history) : history(std::move(history)) {}

    void initialize() override;
    void dispose() override;
    bool isReady() override { return ready && (sheet != nullptr || view != nullptr); }
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet);
    virtual void setCellStorage(core::interfaces::ICellStorage* storage) { view = storage; }

    core::errors::Result<void> copy(const CellRange& range) override;
    // Takes the block and clears the source cells.
    core::errors::Result<void> cut(const CellRange& range) override;
    // Modes 0 to 5 (PasteMode); a block that would reach past the sheet's
    // last row or column is refused before anything is written.
    core::errors::Result<void> paste(const CellAddress& target, int32_t mode) override;
    void clear() override;
    bool hasContent() override { return contentPresent; }
    virtual bool canPaste() { return contentPresent; }
    virtual void clearAlias() { clear(); }
    std::string describe() override;

    // The steps the commands share.
    ClipboardContent capture(const CellRange& range, bool cut);
    void takeContent(const ClipboardContent& content, bool pendingCutToo);
    const ClipboardContent& currentContent() const { return content; }
    void dropPendingCut() { pendingCut = false; }
    Cell readCell(const CellAddress& address);
    // What undo needs to put the cell back: the whole cell and its formula.
    history::CellSnapshot snapshot(const CellAddress& address);
    void restore(const CellAddress& address, const history::CellSnapshot& cell);
    void writeCell(const CellAddress& address, const Cell& cell);
    void clearCell(const CellAddress& address);
    void setStyle(const CellAddress& address, const core::CellStyle& style);
    uint64_t maxRows();
    uint64_t maxColumns();

private:
    core::errors::Result<void> run(history::CommandPtr command, const std::string& context);

    std::shared_ptr<storage::Sheet> sheet;
    core::interfaces::ICellStorage* view = nullptr;
    std::shared_ptr<HistoryService> history;
    ClipboardContent content;
    bool contentPresent = false;
    bool pendingCut = false;
    CellRange pendingCutRange;
    bool ready = false;
};

class CopyCommand : public core::interfaces::BaseCommand {
public:
    CopyCommand(ClipboardService& service, const CellRange& range) : service(service), range(range) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Copy " + range.toString(); }

private:
    ClipboardService& service;
    CellRange range;
};

class CutCommand : public core::interfaces::BaseCommand {
public:
    CutCommand(ClipboardService& service, const CellRange& range) : service(service), range(range) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Cut " + range.toString(); }

private:
    ClipboardService& service;
    CellRange range;
    history::CellSnapshots savedCells;
};

class PasteCommand : public core::interfaces::BaseCommand {
public:
    PasteCommand(ClipboardService& service, const CellAddress& target, int32_t mode, ClipboardContent content)
        : service(service), target(target), mode(mode), content(std::move(content)) {}
    bool execute() override;
    bool undo() override;
    std::string description() override { return "Paste to " + target.toString(); }

    // The destination block; false when it does not fit the sheet.
    bool destination(CellRange& block);

private:
    void write(const CellAddress& at, const Cell& copied);
    // Puts the destination block back as it was before the paste.
    void putBlockBack(const CellRange& block);

    ClipboardService& service;
    CellAddress target;
    int32_t mode;
    ClipboardContent content;
    history::CellSnapshots savedCells;
    // Set when an undo put a cut block back at its source, so that a redo
    // moves it again.
    bool sourceRestored = false;
};

}  // namespace spreadsheet::api::services
