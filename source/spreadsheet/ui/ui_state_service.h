#pragma once
// The interactive state of one handle around its selection: Result-returning
// selection operations with A1 forms, a view of the named ranges, freeze
// panes, a font size, a display flag, the last active cell, and a snapshot
// of all of it.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "spreadsheet/api/services/named_ranges_service.h"
#include "spreadsheet/api/services/selection_service.h"
#include "spreadsheet/core/errors/result.h"

namespace spreadsheet::ui {

using api::services::MoveDirection;
using api::services::NamedRangesService;
using api::services::NamedRangeTable;
using api::services::SelectionService;
using core::errors::Result;
using core::types::CellAddress;
using core::types::CellRange;

struct UIStateSnapshot {
    CellAddress activeCell;
    CellRange selection;
    uint64_t freezeRows = 0;
    uint64_t freezeColumns = 0;
    bool displayFlag = false;
    float fontSize = std::numeric_limits<float>::quiet_NaN();
    NamedRangeTable namedRanges;
    // A1 stands for none.
    CellAddress lastActiveCell;
};

class UIStateService {
public:
    UIStateService(std::shared_ptr<SelectionService> selectionService,
                   std::shared_ptr<NamedRangesService> namedRangesService)
        : selectionService_(std::move(selectionService)), namedRangesService_(std::move(namedRangesService)) {}
    virtual ~UIStateService() = default;

    // A1 without a selection service.
    virtual CellAddress getActiveCell() const;
    // Also remembers the cell as the last active one. Writes diagnostic lines.
    virtual Result<void> setActiveCell(const CellAddress& address);
    virtual Result<void> setActiveCellA1(std::string_view text);
    virtual CellRange getSelection() const;
    virtual Result<void> setSelection(const CellRange& range);
    virtual Result<void> setSelectionA1(std::string_view text);
    virtual Result<void> selectAll();
    virtual Result<void> selectRow(uint64_t row);
    virtual Result<void> selectColumn(uint64_t column);
    virtual bool isCellSelected(const CellAddress& address) const;
    // False when the text is not a cell address.
    virtual bool isCellSelectedA1(std::string_view text) const;

    virtual Result<void> addNamedRange(std::string_view name, const std::string& reference);
    virtual Result<std::string> getNamedRange(std::string_view name) const;
    virtual Result<void> removeNamedRange(std::string_view name);
    // The named ranges service's live table; raises without that service.
    virtual NamedRangeTable& getNamedRanges();

    // Each at most 1000.
    virtual Result<void> setFreezePanes(uint64_t rows, uint64_t columns);
    virtual Result<void> clearFreezePanes();
    virtual uint64_t getFreezeRows() const { return freezeRows_; }
    virtual uint64_t getFreezeColumns() const { return freezeColumns_; }
    virtual void setDisplayFlag(bool flag) { displayFlag_ = flag; }
    virtual bool getDisplayFlag() const { return displayFlag_; }
    // 6 to 72 points, both included.
    virtual Result<void> setFontSize(float points);
    virtual float getFontSize() const { return fontSize_; }

    // The new active cell, which also becomes the last active one.
    virtual Result<CellAddress> moveActiveCell(MoveDirection direction, uint64_t count);
    virtual Result<void> extendSelection(const CellAddress& address);
    virtual std::optional<CellAddress> getLastActiveCell() const { return lastActiveCell_; }
    // Collapses the selection to the active cell.
    virtual Result<void> clearSelection();

    virtual UIStateSnapshot exportState() const;
    // Takes every field over without range tests; named ranges the service
    // refuses are dropped.
    virtual Result<void> importState(const UIStateSnapshot& snapshot);

private:
    SelectionService& selection() const;
    NamedRangesService& namedRanges() const;

    std::shared_ptr<SelectionService> selectionService_;
    std::shared_ptr<NamedRangesService> namedRangesService_;
    bool displayFlag_ = true;
    uint64_t freezeRows_ = 0;
    uint64_t freezeColumns_ = 0;
    float fontSize_ = 11.0f;
    std::optional<CellAddress> lastActiveCell_;
};

}  // namespace spreadsheet::ui
