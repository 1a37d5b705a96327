/*
 * Declares a purely abstract interface with no state, leaving each implementing class to decide
 * how the active cell and the range affect each other.
 */
#pragma once
// The core of a cell selection: one active cell and one rectangular range.

#include <cstdint>

#include "spreadsheet/core/types/address.h"

namespace spreadsheet::core {

class ISelectionCore {
public:
    // Lets an implementation be deleted through a pointer to this interface.
    virtual ~ISelectionCore() = default;

    virtual types::CellAddress getActiveCell() const = 0;
    virtual void setActiveCell(const types::CellAddress& address) = 0;
    // Returned by value, so a caller's copy does not follow later changes.
    virtual types::CellRange getSelection() const = 0;
    virtual void setSelection(const types::CellRange& range) = 0;
    virtual void selectAll() = 0;
    virtual void selectColumn(uint64_t column) = 0;
    virtual void selectRow(uint64_t row) = 0;
    virtual void extendSelection(const types::CellAddress& address) = 0;
    virtual bool isCellSelected(const types::CellAddress& address) const = 0;
    virtual int32_t getSelectedCellCount() const = 0;
    virtual void collapseSelection() = 0;
};

}  // namespace spreadsheet::core
