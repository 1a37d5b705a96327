#pragma once
// Keyboard-style questions about a sheet: where the data ends, where the next
// filled cell lies in a direction, and the block of filled cells around a cell.

#include <cstdint>

#include "spreadsheet/core/interfaces/sheet.h"

namespace spreadsheet::services::navigation {

using core::types::CellAddress;
using core::types::CellRange;

class NavigationEngine {
public:
    // Directions: 0 up, 1 down, 2 left, 3 right.
    static constexpr int32_t kUp = 0;
    static constexpr int32_t kDown = 1;
    static constexpr int32_t kLeft = 2;
    static constexpr int32_t kRight = 3;
    static constexpr int64_t kMaxRows = 1048576;
    static constexpr int64_t kMaxColumns = 702;

    // The view may be null: the engine then answers as for an empty sheet.
    explicit NavigationEngine(core::interfaces::ICellStorage* view) : view_(view) {}
    virtual ~NavigationEngine() = default;

    virtual CellAddress getLastCell();
    virtual CellAddress getFirstCell() { return CellAddress(0, 0); }
    virtual CellAddress moveToEdge(const CellAddress& address, int32_t direction);
    // Keys 0-3 move down, up, right, left.
    virtual CellAddress moveToEdgeByKey(const CellAddress& address, int32_t key);
    virtual CellRange getCurrentRegion(const CellAddress& address);
    virtual CellAddress findNextNonEmpty(const CellAddress& address, int32_t direction);
    // 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right of the data.
    virtual CellAddress getCorner(int32_t kind);
    virtual uint64_t getLastUsedRow();
    virtual uint64_t getLastUsedColumn();
    virtual CellRange getDataRange();

private:
    bool isFilled(int64_t row, int64_t column);
    // The rows walks may reach: the fixed kMaxRows, or every row the view holds.
    int64_t rowLimit();

    core::interfaces::ICellStorage* view_;
};

}  // namespace spreadsheet::services::navigation
