#pragma once
// The interactive selection of one handle: the active cell and one
// rectangular range, bounded by the table's row and column limits where a
// range or a move is computed from them. Independent of a sheet's own selection.

#include <cstdint>
#include <functional>
#include <memory>

#include "spreadsheet/core/navigation.h"
#include "spreadsheet/storage/metadata.h"

namespace spreadsheet::api::services {

enum class MoveDirection : int32_t { Up = 0, Down = 1, Left = 2, Right = 3 };

class SelectionService : public core::ISelectionCore {
public:
    explicit SelectionService(std::shared_ptr<storage::TableSettings> settings) : settings_(std::move(settings)) {}

    core::types::CellAddress getActiveCell() const override { return activeCell_; }
    // Stored without a bounds test; raises "SelectionService.settings is null"
    // without settings. Writes its diagnostic lines to standard output.
    void setActiveCell(const core::types::CellAddress& address) override;
    core::types::CellRange getSelection() const override { return selection_; }
    void setSelection(const core::types::CellRange& range) override { selection_ = range; }
    void selectAll() override;
    void selectColumn(uint64_t column) override;
    void selectRow(uint64_t row) override;
    // The range from the selection's top-left corner to the cell.
    void extendSelection(const core::types::CellAddress& address) override;
    bool isCellSelected(const core::types::CellAddress& address) const override;
    int32_t getSelectedCellCount() const override { return selection_.cellCount(); }
    void collapseSelection() override { selection_ = core::types::CellRange(activeCell_, activeCell_); }

    // The active cell's neighbourhood, clipped to the table.
    virtual void selectAroundActiveCell(int32_t rowReach, int32_t columnReach);
    // Whole rows (columns): the selection spans every column (row) and holds it.
    virtual bool isRowSelected(int32_t row) const;
    virtual bool isColumnSelected(int32_t column) const;
    virtual bool isAllSelected() const;
    // Moves the active cell, stopping at the table's edges.
    virtual void moveActiveCell(MoveDirection direction, uint64_t count);
    // Moves the whole selection when it stays inside the table; else nothing.
    virtual void shiftSelection(MoveDirection direction, uint64_t count);

    const std::shared_ptr<storage::TableSettings>& settings() const { return settings_; }
    // The rows of the table behind the selection, when it can hold more than
    // the settings' fixed maxRows: whole columns, moves and shifts then reach
    // every row it holds. The settings keep their fixed figures.
    void setRowsHeld(std::function<uint64_t()> rowsHeld) { rowsHeld_ = std::move(rowsHeld); }

private:
    const storage::TableSettings& limits() const;
    // The rows a range or a move may reach: the settings' maxRows, or more.
    uint64_t rowLimit() const;

    core::types::CellAddress activeCell_;
    core::types::CellRange selection_;
    std::shared_ptr<storage::TableSettings> settings_;
    std::function<uint64_t()> rowsHeld_;
};

}  // namespace spreadsheet::api::services
