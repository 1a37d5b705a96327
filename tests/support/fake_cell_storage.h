/*
 * Implements the cell storage interface over an ordered map, so a test can fill cells directly and
 * hand the object to the code it examines. An address missing from the map reads as an empty cell,
 * and writes replace or erase map entries without checking the address. The used extent is worked
 * out from the map on each call, and the data range is built on it. Value reads are counted, which
 * lets a test see how often the sheet was asked.
 */
#pragma once
// A cell view over a plain map, for testing components that read a sheet only
// through ICellStorage.

#include <algorithm>
#include <atomic>
#include <map>

#include "spreadsheet/core/interfaces/sheet.h"

namespace tamborix::test {

using spreadsheet::core::Cell;
using spreadsheet::core::errors::Result;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;

class FakeCellStorage : public spreadsheet::core::interfaces::ICellStorage {
public:
    // Concurrent reads are fine, but the map has no lock, so nothing may write to it while other
    // threads read.
    std::map<CellAddress, Cell> cells;
    // Counted from several threads at once (a cache reads the sheet beside others).
    std::atomic<int> valueReads{0};

    void put(const char* a1, const CellValue& v) { cells[spreadsheet::core::types::parseCellAddress(a1)] = Cell::fromValue(v); }

    CellValue getCellValue(const CellAddress& a) override {
        // Counts reads of missing cells too, and those made through hasValue(); getCell() and
        // getCells() leave the counter alone.
        ++valueReads;
        auto it = cells.find(a);
        return it == cells.end() ? CellValue() : it->second.value;
    }
    Cell getCell(const CellAddress& a) override {
        auto it = cells.find(a);
        return it == cells.end() ? Cell() : it->second;
    }
    // Both corners belong to the range, so an empty map still gives the single cell (0, 0), just
    // as one filled cell there would.
    CellRange getDataRange() override {
        auto [r, c] = getUsedExtent();
        return CellRange(CellAddress(0, 0), CellAddress(static_cast<int32_t>(r), static_cast<int32_t>(c)));
    }
    bool hasValue(const CellAddress& a) override { return !getCellValue(a).isEmpty(); }
    Result<void> setCellValue(const CellAddress& a, const CellValue& v) override {
        cells[a] = Cell::fromValue(v);
        return Result<void>::ok();
    }
    Result<void> setCell(const CellAddress& a, const Cell& c) override {
        cells[a] = c;
        return Result<void>::ok();
    }
    Result<void> clearCell(const CellAddress& a) override {
        cells.erase(a);
        return Result<void>::ok();
    }
    Result<void> clearRange(const CellRange& r) override {
        r.forEachAddress([&](const CellAddress& a) {
            // Erasing an address that is not in the map does nothing, so the range may cover gaps.
            cells.erase(a);
            return 0;
        });
        return Result<void>::ok();
    }
    std::string getName() override { return "Fake"; }
    Result<void> rename(const std::string&) override { return Result<void>::ok(); }
    int64_t getId() override { return 1; }
    bool isValidAddress(const CellAddress& a) override { return a.row.value >= 0 && a.column.value >= 0; }
    uint64_t getMaxRows() override { return 1048576; }
    uint64_t getMaxColumns() override { return 702; }
    bool isCellMerged(const CellAddress&) override { return false; }
    CellRange getMergedRange(const CellAddress& a) override { return CellRange(a, a); }
    CellAddress getMergeMainCell(const CellAddress& a) override { return a; }
    // Entries stored with an empty cell are left out here, though getUsedExtent() still counts
    // them.
    std::optional<spreadsheet::core::interfaces::CellMap> getCells() override {
        spreadsheet::core::interfaces::CellMap out;
        for (const auto& [a, c] : cells)
            if (!c.isEmpty()) out[a] = c;
        return out;
    }
    Cell getCellAgain(const CellAddress& a) override { return getCell(a); }
    void setCellRecord(const CellAddress& a, const Cell& c) override { cells[a] = c; }
    // Gives the highest row and column index, not counts, each taken on its own: cells at (4, 0)
    // and (1, 3) give {4, 3}, a corner that holds nothing itself.
    std::pair<uint64_t, uint64_t> getUsedExtent() override {
        uint64_t r = 0, c = 0;
        for (const auto& [a, cell] : cells) {
            r = std::max<uint64_t>(r, a.row.value);
            c = std::max<uint64_t>(c, a.column.value);
        }
        return {r, c};
    }
};

}  // namespace tamborix::test
