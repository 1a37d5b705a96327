/*
 * Keeps one active cell and one rectangular selection, working in 64-bit arithmetic and narrowing
 * the result back to cell addresses at the end. Range and move operations read the table's limits
 * through limits() and rowLimit(), which raise when no settings are held. Selection corners may be
 * stored in either order, so most tests and shifts first sort them with the small edge helpers.
 * Moving the active cell stops at the edges, whereas shifting the selection is refused as a whole
 * when it would cross one.
 */
#include "spreadsheet/api/services/selection_service.h"

#include <algorithm>
#include <string>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::api::services {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::printLine;

namespace {

// Counts beyond any table are cut here, so the arithmetic below cannot overflow.
constexpr int64_t kCountCap = int64_t(1) << 40;

// The comparison is made unsigned, before the conversion, so a count of 2^63 or more becomes 2^40
// and not a negative step.
int64_t cappedCount(uint64_t count) { return count > uint64_t(kCountCap) ? kCountCap : int64_t(count); }

// The last 0-based position under a limit.
int64_t lastIndex(uint64_t limit) { return int64_t(std::min<uint64_t>(limit, kCountCap)) - 1; }

// The start corner may lie below or to the right of the end corner, so these four sort the edges
// on each call.
int64_t firstRow(const CellRange& r) { return std::min(r.start.row.value, r.end.row.value); }
int64_t lastRow(const CellRange& r) { return std::max(r.start.row.value, r.end.row.value); }
int64_t firstColumn(const CellRange& r) { return std::min(r.start.column.value, r.end.column.value); }
int64_t lastColumn(const CellRange& r) { return std::max(r.start.column.value, r.end.column.value); }

// A range from 64-bit corners; positions of 2^31 or more raise.
CellRange rangeOf(int64_t row1, int64_t column1, int64_t row2, int64_t column2) {
    // A negative position, such as the -1 that lastIndex gives for a limit of 0, turns into a huge
    // unsigned value and so raises too.
    return CellRange(CellAddress::fromSize(uint64_t(row1), uint64_t(column1)),
                     CellAddress::fromSize(uint64_t(row2), uint64_t(column2)));
}

void checkDirection(MoveDirection direction) {
    // As an unsigned value a negative direction becomes large, so this one comparison refuses
    // values on both sides of the enum.
    if (static_cast<uint32_t>(direction) > static_cast<uint32_t>(MoveDirection::Right))
        throw EngineException("Invalid move direction: " + std::to_string(static_cast<int32_t>(direction)));
}

}  // namespace

const storage::TableSettings& SelectionService::limits() const {
    if (!settings_) throw EngineException("SelectionService.settings is null");
    return *settings_;
}

uint64_t SelectionService::rowLimit() const {
    const uint64_t fixed = limits().maxRows;
    // The callback can only raise the limit: with maxRows 1000, 5000 rows held give 5000, but 200
    // held still give 1000.
    return rowsHeld_ ? std::max(fixed, rowsHeld_()) : fixed;
}

void SelectionService::setActiveCell(const CellAddress& address) {
    printLine("[D] SelectionService.setActiveCell: ENTER addr=(%d, %d)", address.row.value, address.column.value);
    printLine("[D] this=%p", static_cast<const void*>(this));
    printLine("[D] settings=%p", static_cast<const void*>(settings_.get()));
    // The settings are only required to exist here; the refusal comes before activeCell_ changes,
    // so the old cell stays.
    if (!settings_) {
        printLine("[D] ERROR: settings is NULL!");
        throw EngineException("SelectionService.settings is null");
    }
    printLine("[D] Current activeCell=(%s, %s)", std::to_string(activeCell_.row.value).c_str(),
              std::to_string(activeCell_.column.value).c_str());
    printLine("[D] Setting activeCell to new value...");
    activeCell_ = address;
    printLine("[D] SelectionService.setActiveCell: SUCCESS, activeCell=(%d, %d)", activeCell_.row.value,
              activeCell_.column.value);
}

void SelectionService::selectAll() {
    const auto& s = limits();
    selection_ = rangeOf(0, 0, lastIndex(rowLimit()), lastIndex(s.maxColumns));
}

void SelectionService::selectColumn(uint64_t column) {
    // kCountCap lies above 2^31, so an oversized column is still refused by rangeOf after being
    // capped.
    selection_ = rangeOf(0, cappedCount(column), lastIndex(rowLimit()), cappedCount(column));
}

void SelectionService::selectRow(uint64_t row) {
    selection_ = rangeOf(cappedCount(row), 0, cappedCount(row), lastIndex(limits().maxColumns));
}

void SelectionService::extendSelection(const CellAddress& address) {
    // The anchor is the top-left corner, not the stored start. Extending (2,2)-(5,5) to (1,1)
    // stores start (2,2) and end (1,1); the next extension then starts from (1,1).
    selection_ = CellRange(CellAddress(int32_t(firstRow(selection_)), int32_t(firstColumn(selection_))), address);
}

bool SelectionService::isCellSelected(const CellAddress& address) const {
    return firstRow(selection_) <= address.row.value && address.row.value <= lastRow(selection_) &&
           firstColumn(selection_) <= address.column.value && address.column.value <= lastColumn(selection_);
}

void SelectionService::selectAroundActiveCell(int32_t rowReach, int32_t columnReach) {
    const auto& s = limits();
    const int64_t r = activeCell_.row.value;
    const int64_t c = activeCell_.column.value;
    // With the active cell in row 2, a reach of 5 and 1000 rows, this gives rows 0 to 7. The outer
    // max keeps the end at 0 when a limit of 0 makes lastIndex -1.
    selection_ = rangeOf(std::max<int64_t>(0, r - rowReach), std::max<int64_t>(0, c - columnReach),
                         std::max<int64_t>(0, std::min(r + rowReach, lastIndex(rowLimit()))),
                         std::max<int64_t>(0, std::min(c + columnReach, lastIndex(s.maxColumns))));
}

bool SelectionService::isRowSelected(int32_t row) const {
    return firstRow(selection_) <= row && row <= lastRow(selection_) && firstColumn(selection_) == 0 &&
           lastColumn(selection_) == lastIndex(limits().maxColumns);
}

bool SelectionService::isColumnSelected(int32_t column) const {
    // The end is compared with the present rowLimit(), so a column selected before rowsHeld_
    // reported more rows no longer counts as whole.
    return firstColumn(selection_) <= column && column <= lastColumn(selection_) && firstRow(selection_) == 0 &&
           lastRow(selection_) == lastIndex(rowLimit());
}

bool SelectionService::isAllSelected() const {
    const auto& s = limits();
    // Corners are compared as stored, in the order selectAll writes them, without sorting.
    return selection_.start == CellAddress(0, 0) && selection_.end.row.value == lastIndex(rowLimit()) &&
           selection_.end.column.value == lastIndex(s.maxColumns);
}

void SelectionService::moveActiveCell(MoveDirection direction, uint64_t count) {
    // The switch below has no default, so an unknown direction has to be stopped here.
    checkDirection(direction);
    const auto& s = limits();
    const int64_t n = cappedCount(count);
    int64_t row = activeCell_.row.value;
    int64_t column = activeCell_.column.value;
    switch (direction) {
        case MoveDirection::Up: row = std::max<int64_t>(0, row - n); break;
        // From row 998, a move of 5 in a table of 1000 rows stops at 999.
        case MoveDirection::Down: row = std::min(row + n, lastIndex(rowLimit())); break;
        case MoveDirection::Left: column = std::max<int64_t>(0, column - n); break;
        case MoveDirection::Right: column = std::min(column + n, lastIndex(s.maxColumns)); break;
    }
    // Only the active cell changes, the selection stays. The max turns the -1 of an empty table
    // into 0.
    setActiveCell(CellAddress::fromSize(uint64_t(std::max<int64_t>(0, row)), uint64_t(std::max<int64_t>(0, column))));
}

void SelectionService::shiftSelection(MoveDirection direction, uint64_t count) {
    checkDirection(direction);
    const auto& s = limits();
    const int64_t n = cappedCount(count);
    int64_t top = firstRow(selection_), bottom = lastRow(selection_);
    int64_t left = firstColumn(selection_), right = lastColumn(selection_);
    // Only the edge the selection moves towards is tested.
    switch (direction) {
        case MoveDirection::Up:
            // Returning early leaves the selection untouched: rows 2 to 4 moved up by 3 would
            // start at -1, so nothing moves.
            if (top - n < 0) return;
            top -= n, bottom -= n;
            break;
        case MoveDirection::Down:
            if (bottom + n > lastIndex(rowLimit())) return;
            top += n, bottom += n;
            break;
        case MoveDirection::Left:
            if (left - n < 0) return;
            left -= n, right -= n;
            break;
        case MoveDirection::Right:
            if (right + n > lastIndex(s.maxColumns)) return;
            left += n, right += n;
            break;
    }
    // The shifted range is stored from top-left to bottom-right, whatever the corner order was
    // before.
    selection_ = rangeOf(top, left, bottom, right);
}

}  // namespace spreadsheet::api::services
