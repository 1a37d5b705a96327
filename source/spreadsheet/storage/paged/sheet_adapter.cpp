/*
 * Reads and writes cells, rows and ranges of a paged store and, in mirrored mode, keeps a sheet
 * beside it. A store comes in through open or attach, which also make the adapter active; reads
 * without an active store return empty results, while writes pass through writableStore, which
 * throws. A mirrored single-cell read asks the sheet first and falls back to the store, whereas
 * row, column and range reads go straight to the store. Bring in the store before calling
 * attachSheet, since dimensions and header are copied only from a store that is already readable.
 */
#include "spreadsheet/storage/paged/sheet_adapter.h"

#include <algorithm>
#include <limits>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::storage::paged {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;

namespace {

// Positions a paged store can hold a value at.
bool storablePosition(int32_t row, int32_t col) {
    // The largest index is refused so that index + 1, used as a count or exclusive end, still fits
    // in 32 bits.
    constexpr int32_t kLargest = std::numeric_limits<int32_t>::max();
    return row >= 0 && col >= 0 && row != kLargest && col != kLargest;
}

std::string positionText(int32_t row, int32_t col) {
    return "(" + std::to_string(row) + ", " + std::to_string(col) + ")";
}

}  // namespace

bool SheetPagedAdapter::open(const std::string& path) {
    sourcePath = path;
    // The previous store is let go before the new one is known to open. After a failed open,
    // storage is set but active is false, which is why readable() tests both.
    storage = std::make_unique<PagedStorage>(cacheFolder);
    active = storage->openExisting(path);
    if (active) loadProgress = 1.0f;
    return active;
}

void SheetPagedAdapter::attach(std::unique_ptr<PagedStorage> store, const std::string& path) {
    // Checked before any member changes, so a refused store leaves the adapter as it was.
    if (!store || !store->isOpen()) throw EngineException("Cannot attach a paged store that is not open");
    storage = std::move(store);
    sourcePath = path;
    active = true;
    loadProgress = 1.0f;
}

void SheetPagedAdapter::attachSheet(Sheet* target) {
    sheet = target;
    mode = kMirrored;
    // A null sheet still switches the mode, so code that uses the mirror tests the pointer as well
    // as the mode.
    if (!sheet || !readable()) return;
    sheet->setDimensions(static_cast<uint64_t>(storage->getRowCount()),
                         static_cast<uint64_t>(storage->getColumnCount()));
    if (copyHeaderOnAttach && storage->hasHeader()) {
        std::vector<CellValue> header = storage->getRow(0);
        for (size_t i = 0; i < header.size(); ++i) setIntoSheet(0, static_cast<int32_t>(i), header[i]);
        sheet->setHeaderRow(true, 0);
    }
}

CellValue SheetPagedAdapter::getCellValueAt(const CellAddress& address) {
    return getCellValue(address.row.value, address.column.value);
}

CellValue SheetPagedAdapter::getCellValue(int32_t row, int32_t col) {
    if (!readable() || row < 0 || col < 0) return CellValue();
    if (mode == kMirrored && sheet) {
        CellAddress address(row, col);
        // An empty cell in the sheet counts as having no answer, and the read goes on to the
        // store.
        if (sheet->hasValue(address)) return sheet->getCellValue(address);
    }
    preloadAround(row);
    return storage->getCellValue(row, col);
}

void SheetPagedAdapter::setCellValueAt(const CellAddress& address, const CellValue& value) {
    setCellValue(address.row.value, address.column.value, value);
}

void SheetPagedAdapter::setCellValue(int32_t row, int32_t col, const CellValue& value) {
    PagedStorage& store = writableStore("set a cell");
    if (!storablePosition(row, col)) throw EngineException("Invalid cell position " + positionText(row, col));
    // A cell the sheet cannot hold still lands in the store, which reads
    // fall through to, so nothing is lost when the mirror refuses it.
    if (mode == kMirrored && sheet) (void)sheet->setCellValue(CellAddress(row, col), value);
    store.setCellValue(row, col, value);
    countWrite();
    // The counter is reset after the flush returns, so a flush that throws is tried again at the
    // next cell write.
    if (writesSinceFlush >= autoFlushInterval) {
        flush();
        writesSinceFlush = 0;
    }
}

std::vector<CellValue> SheetPagedAdapter::getRow(int32_t row) { return readable() ? storage->getRow(row) : std::vector<CellValue>{}; }

void SheetPagedAdapter::setRow(int32_t row, std::vector<CellValue> values) {
    PagedStorage& store = writableStore("set a row");
    if (!storablePosition(row, 0)) throw EngineException("Invalid row " + std::to_string(row));
    store.setRow(row, std::move(values));
    // Counts towards the automatic flush without starting one; the next setCellValue past the
    // interval does that.
    countWrite();
}

std::vector<CellValue> SheetPagedAdapter::getColumnValues(int32_t col, int32_t fromRow, int32_t toRow) {
    return readable() ? storage->getColumnValues(col, fromRow, toRow) : std::vector<CellValue>{};
}

std::vector<std::vector<CellValue>> SheetPagedAdapter::getRange(int32_t row0, int32_t col0, int32_t row1, int32_t col1) {
    return readable() ? storage->getRange(row0, col0, row1, col1) : std::vector<std::vector<CellValue>>{};
}

bool SheetPagedAdapter::hasValue(const CellAddress& address) { return !getCellValueAt(address).isEmpty(); }

void SheetPagedAdapter::copyRowsToSheet(int32_t fromRow, int32_t toRow) {
    if (!sheet || !readable()) return;
    const int32_t end = std::min(toRow, storage->getRowCount());
    for (int32_t row = std::max(0, fromRow); row < end; ++row) {
        std::vector<CellValue> values = storage->getRow(row);
        for (size_t i = 0; i < values.size(); ++i) setIntoSheet(row, static_cast<int32_t>(i), values[i]);
    }
}

void SheetPagedAdapter::preloadAround(int32_t row) {
    if (!readable()) return;
    const int32_t half = preloadWindow / 2;
    // Worked out in 64 bits, because a row near the 32-bit limit plus half a window would
    // overflow. With a window of 100, row 20 asks for rows 0 up to but not including 70.
    const int64_t from = std::max<int64_t>(0, int64_t{row} - half);
    const int64_t to = std::min<int64_t>(int64_t{row} + half, storage->getRowCount());
    storage->preloadRows(static_cast<int32_t>(from), static_cast<int32_t>(to));
}

void SheetPagedAdapter::copySheetToStorage(const CellRange& range) {
    if (!sheet) return;
    PagedStorage& store = writableStore("copy sheet cells");
    for (const auto& [address, cell] : sheet->getCells()) {
        if (!range.contains(address)) continue;
        // These are the sheet's shown positions, and a formula cell hands over its stored value
        // without being evaluated. These writes do not count towards the automatic flush.
        store.setCellValue(address.row.value, address.column.value, cell.value);
    }
}

void SheetPagedAdapter::flush() {
    if (storage) storage->flush();
}

void SheetPagedAdapter::clear() {
    if (!storage) return;
    storage->clear();
    // The store object stays, but writes now throw until open or attach succeeds.
    active = false;
}

void SheetPagedAdapter::closeAndDelete() {
    if (storage) storage->closeAndDelete();
}

PagedStorage& SheetPagedAdapter::writableStore(const char* operation) const {
    // closeAndDelete leaves active as it is, so the store itself is asked as well.
    if (!readable() || !storage->isOpen())
        throw EngineException(std::string("Cannot ") + operation + ": no paged storage is open");
    return *storage;
}

void SheetPagedAdapter::setIntoSheet(int32_t row, int32_t col, const CellValue& value) {
    auto result = sheet->setCellValue(CellAddress(row, col), value);
    if (!result.isOk())
        throw EngineException("Cannot copy cell " + positionText(row, col) + " into the sheet: " + result.error.message);
}

void SheetPagedAdapter::countWrite() { ++writesSinceFlush; }

}  // namespace spreadsheet::storage::paged
