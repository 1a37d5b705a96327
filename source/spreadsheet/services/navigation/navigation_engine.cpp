/*
 * Answers questions about where a sheet's filled cells lie by asking the view for its used extent
 * or for one cell's value at a time. The walks turn a direction into a row and column delta, step
 * in 64-bit numbers so that going past row 0 simply gives -1, and narrow back to a cell address
 * only for the cell they ask about or answer with. Questions about the extent turn an exception
 * from the view into zeros or the first cell, while an unknown direction, key or corner throws to
 * the caller.
 */
#include "spreadsheet/services/navigation/navigation_engine.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::services::navigation {

namespace {

struct Step {
    int64_t dRow;
    int64_t dColumn;
};

// Also serves as the check of a direction: a caller that needs no delta can call it just for the
// exception.
Step stepOf(int32_t direction) {
    switch (direction) {
        case NavigationEngine::kUp:
            return {-1, 0};
        case NavigationEngine::kDown:
            return {1, 0};
        case NavigationEngine::kLeft:
            return {0, -1};
        case NavigationEngine::kRight:
            return {0, 1};
        default:
            throw core::errors::EngineException("Invalid navigation direction: " + std::to_string(direction));
    }
}

// Inside the navigation bounds: the fixed rows, or every row of a view that
// holds more.
bool inBounds(int64_t row, int64_t column, int64_t rowLimit) {
    // The walks ask this before isFilled, so the view is not asked for a cell outside the bounds.
    return row >= 0 && column >= 0 && row < rowLimit && column < NavigationEngine::kMaxColumns;
}

CellAddress at(int64_t row, int64_t column) {
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

}  // namespace

int64_t NavigationEngine::rowLimit() {
    // With 500 rows in the view the limit is 1,048,576; with 3,000,000 it is 3,000,000; beyond
    // INT32_MAX it stays there, so that a row below it fits the 32-bit row of an address. Needs a
    // view: callers test for null first.
    return static_cast<int64_t>(std::clamp<uint64_t>(view_->getRowLimit(), kMaxRows, INT32_MAX));
}

// Uses the view without a null test, so each caller must make that test before its first call.
bool NavigationEngine::isFilled(int64_t row, int64_t column) {
    return !view_->getCellValue(at(row, column)).isEmpty();
}

// A failure answers 0 just as a missing view does; only the line on stderr tells the two apart.
uint64_t NavigationEngine::getLastUsedRow() {
    if (!view_) return 0;
    try {
        return view_->getUsedExtent().first;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] NavigationEngine.getLastUsedRow: %s\n", e.what());
        return 0;
    }
}

uint64_t NavigationEngine::getLastUsedColumn() {
    if (!view_) return 0;
    try {
        return view_->getUsedExtent().second;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ERROR] NavigationEngine.getLastUsedColumn: %s\n", e.what());
        return 0;
    }
}

// Takes both numbers from one call, so the row and the column belong to the same extent.
CellAddress NavigationEngine::getLastCell() {
    if (!view_) return CellAddress(0, 0);
    try {
        auto [row, column] = view_->getUsedExtent();
        return CellAddress::fromSize(row, column);
    } catch (const std::exception&) {
        return CellAddress(0, 0);
    }
}

CellRange NavigationEngine::getDataRange() {
    return CellRange(CellAddress(0, 0), CellAddress::fromSize(getLastUsedRow(), getLastUsedColumn()));
}

CellAddress NavigationEngine::getCorner(int32_t kind) {
    switch (kind) {
        case 0:
            return CellAddress(0, 0);
        case 1:
            return CellAddress::fromSize(0, getLastUsedColumn());
        case 2:
            return CellAddress::fromSize(getLastUsedRow(), 0);
        case 3:
            return getLastCell();
        default:
            throw core::errors::EngineException("Invalid corner: " + std::to_string(kind));
    }
}

// Steps cell by cell in the direction, bounded by the used extent, to the
// first filled cell; without one, to the sheet's edge (up, left) or the edge
// of the data (down, right).
CellAddress NavigationEngine::moveToEdge(const CellAddress& address, int32_t direction) {
    // Comes before the null test, so a bad direction throws even when there is no view.
    stepOf(direction);  // refuses directions outside 0-3
    const int64_t lastRow = static_cast<int64_t>(getLastUsedRow());
    const int64_t lastColumn = static_cast<int64_t>(getLastUsedColumn());
    int64_t row = address.row.value;
    int64_t column = address.column.value;
    if (!view_) return address;
    switch (direction) {
        case kUp:
            // Starts one row above, so a filled starting cell is not its own answer. From row 0
            // the loop does not run and the answer is row 0.
            for (int64_t r = row - 1; r >= 0; --r)
                if (isFilled(r, column)) return at(r, column);
            return at(0, column);
        case kDown:
            for (int64_t r = row + 1; r <= lastRow + 1; ++r)
                if (isFilled(r, column)) return at(r, column);
            return at(lastRow, column);
        case kLeft:
            for (int64_t c = column - 1; c >= 0; --c)
                if (isFilled(row, c)) return at(row, c);
            return at(row, 0);
        // Stands for kRight alone, since stepOf has already thrown for anything outside the four
        // directions.
        default:
            for (int64_t c = column + 1; c <= lastColumn + 1; ++c)
                if (isFilled(row, c)) return at(row, c);
            return at(row, lastColumn);
    }
}

CellAddress NavigationEngine::moveToEdgeByKey(const CellAddress& address, int32_t key) {
    // Keys are numbered in another order than directions: key 0 gives kDown (1), key 2 gives
    // kRight (3). The range test below must come before the table is indexed.
    static constexpr int32_t kKeyDirections[] = {kDown, kUp, kRight, kLeft};
    if (key < 0 || key > 3) throw core::errors::EngineException("Invalid navigation key: " + std::to_string(key));
    return moveToEdge(address, kKeyDirections[key]);
}

CellRange NavigationEngine::getCurrentRegion(const CellAddress& address) {
    if (!view_ || !isFilled(address.row.value, address.column.value)) return CellRange(address, address);
    // Walks from (row, column) while the next cell is inside the bounds and filled.
    const int64_t rowLimit = this->rowLimit();
    auto walk = [this, rowLimit](int64_t& row, int64_t& column, Step step) {
        while (inBounds(row + step.dRow, column + step.dColumn, rowLimit) &&
               isFilled(row + step.dRow, column + step.dColumn)) {
            row += step.dRow;
            column += step.dColumn;
        }
    };
    int64_t topRow = address.row.value, leftColumn = address.column.value;
    // The region comes from two bent walks, up then left and down then right, and only cells on
    // those paths are tested. With rows 0-2 and columns 0-2 filled, a start at (1, 1) goes to (0,
    // 1) and (0, 0), then to (2, 1) and (2, 2).
    walk(topRow, leftColumn, stepOf(kUp));
    walk(topRow, leftColumn, stepOf(kLeft));
    int64_t bottomRow = address.row.value, rightColumn = address.column.value;
    walk(bottomRow, rightColumn, stepOf(kDown));
    walk(bottomRow, rightColumn, stepOf(kRight));
    return CellRange(at(topRow, leftColumn), at(bottomRow, rightColumn));
}

// From an empty cell the walk crosses the gap and runs on to the far end of the next filled run:
// with rows 3 to 5 filled, going down from row 0 ends on row 5. From a filled cell whose neighbour
// is empty it stays put. With nothing filled ahead it ends on the last cell inside the bounds.
CellAddress NavigationEngine::findNextNonEmpty(const CellAddress& address, int32_t direction) {
    Step step = stepOf(direction);
    int64_t row = address.row.value;
    int64_t column = address.column.value;
    if (!view_) return address;
    const int64_t rowLimit = this->rowLimit();
    bool inFilled = isFilled(row, column);
    while (inBounds(row + step.dRow, column + step.dColumn, rowLimit)) {
        bool nextFilled = isFilled(row + step.dRow, column + step.dColumn);
        // Leaving a filled run for an empty cell ends the walk on the run's last cell.
        if (inFilled && !nextFilled) break;
        row += step.dRow;
        column += step.dColumn;
        inFilled = nextFilled;
    }
    return at(row, column);
}

}  // namespace spreadsheet::services::navigation
