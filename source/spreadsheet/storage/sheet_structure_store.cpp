/*
 * Keeps row and column layout in hash maps keyed by index, so a structural edit is a rewrite of
 * keys: inserting and deleting rebuild a map, moving and swapping re-key its nodes. A column edit
 * goes through columnMeta and columnVisibility in turn, and a row insert or delete through rowMeta
 * and rowVisibility, since both maps of an axis must stay aligned. Setters that return a Result
 * pass checkColumn or checkRow before they touch a map; getters skip the check and answer a
 * default for an absent key. Frozen panes take no part in these edits and change only in
 * setFrozen. The settings record is shared, and its bounds are read afresh at each call.
 */
#include "spreadsheet/storage/sheet_structure_store.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace spreadsheet::storage {

namespace {

// Moves every entry with a key at or above `at` by `count` places up.
template <typename Map>
void shiftUp(Map& map, uint64_t at, uint64_t count) {
    // A second map is filled because a key raised in place could land on an entry not yet moved.
    // With at 2 and count 3, keys 1, 2 and 5 become 1, 5 and 8.
    Map moved;
    for (auto& [key, value] : map) moved.emplace(key >= at ? key + count : key, std::move(value));
    map = std::move(moved);
}

// Drops the entries of keys at … at+count−1 and moves later keys down by count.
template <typename Map>
void dropAndShiftDown(Map& map, uint64_t at, uint64_t count) {
    Map moved;
    for (auto& [key, value] : map) {
        // Testing key >= at first keeps the unsigned difference from wrapping, and comparing the
        // difference avoids the sum at + count, which could overflow. With at 2 and count 3, keys
        // 2 to 4 go and key 5 becomes 2.
        if (key >= at && key - at < count) continue;
        moved.emplace(key >= at ? key - count : key, std::move(value));
    }
    map = std::move(moved);
}

// Takes the entry of `from` out, moves the entries between one place toward
// `from`, and puts the taken entry at `to`; absent entries move as absences.
template <typename Map>
void moveEntry(Map& map, uint64_t from, uint64_t to) {
    // insert refuses an occupied key, so a place must be vacated before an entry enters it. Taking
    // this one out first opens the gap that the others then close one by one. From 1 to 3, entry 2
    // goes to 1, entry 3 to 2, and the taken one to 3.
    auto taken = map.extract(from);
    if (from < to) {
        for (uint64_t k = from + 1; k <= to; ++k) {
            auto node = map.extract(k);
            if (!node.empty()) {
                node.key() = k - 1;
                map.insert(std::move(node));
            }
        }
    } else {
        // The test comes before the decrement, so k runs from from - 1 down to to and the loop
        // also ends properly when to is 0, where k >= 0 would never fail for an unsigned value.
        for (uint64_t k = from; k-- > to;) {
            auto node = map.extract(k);
            if (!node.empty()) {
                node.key() = k + 1;
                map.insert(std::move(node));
            }
        }
    }
    if (!taken.empty()) {
        taken.key() = to;
        map.insert(std::move(taken));
    }
}

// Both nodes leave the map before either returns, because insert would drop a node whose key is
// still held. When just one exists it changes places with the absence.
template <typename Map>
void swapEntries(Map& map, uint64_t a, uint64_t b) {
    auto na = map.extract(a);
    auto nb = map.extract(b);
    if (!na.empty()) {
        na.key() = b;
        map.insert(std::move(na));
    }
    if (!nb.empty()) {
        nb.key() = a;
        map.insert(std::move(nb));
    }
}

// A visible record removes the entry; a hidden one is stored.
void storeVisibility(std::unordered_map<uint64_t, VisibilityInfo>& map, uint64_t key, const VisibilityInfo& info) {
    if (info.visible)
        map.erase(key);
    else
        map[key] = info;
}

// No entry means visible, with the rest of the record empty, so details passed along with a
// visible record do not come back.
VisibilityInfo visibilityOf(const std::unordered_map<uint64_t, VisibilityInfo>& map, uint64_t key) {
    auto it = map.find(key);
    return it == map.end() ? VisibilityInfo{true, {}} : it->second;
}

// The keys come in the hash map's order, which is unspecified; a caller that needs ascending rows
// or columns must sort them.
std::vector<uint64_t> hiddenKeys(const std::unordered_map<uint64_t, VisibilityInfo>& map) {
    std::vector<uint64_t> keys;
    for (const auto& [key, info] : map)
        if (!info.visible) keys.push_back(key);
    return keys;
}

}  // namespace

// The parameter hides the member of the same name and has been moved from when the body runs, so
// the check has to name this->settings.
SheetStructure::SheetStructure(std::shared_ptr<TableSettings> settings) : settings(std::move(settings)) {
    if (!this->settings) throw std::invalid_argument("SheetStructure needs table settings");
}

// Indexes count from zero: with 10 columns, 9 passes and 10 is refused.
Result<void> SheetStructure::checkColumn(uint64_t column) const {
    if (column < settings->maxColumns) return Result<void>::ok();
    return Result<void>::err("Column " + std::to_string(column) + " is outside the table (" +
                             std::to_string(settings->maxColumns) + " columns)");
}

Result<void> SheetStructure::checkRow(uint64_t row) const {
    if (row < settings->maxRows) return Result<void>::ok();
    return Result<void>::err("Row " + std::to_string(row) + " is outside the table (" +
                             std::to_string(settings->maxRows) + " rows)");
}

// try_emplace leaves a present record as it is, so setting one property keeps the others.
ColumnMetadata& SheetStructure::columnRecord(uint64_t column) {
    return columnMeta.try_emplace(column, ColumnMetadata{}).first->second;
}

Result<void> SheetStructure::setColumnWidth(uint64_t column, float width) {
    Result<void> check = checkColumn(column);
    if (check.isOk()) columnRecord(column).width = width;
    return check;
}

float SheetStructure::getColumnWidth(uint64_t column) const {
    auto it = columnMeta.find(column);
    return it == columnMeta.end() ? kDefaultColumnWidth : it->second.width;
}

Result<void> SheetStructure::setColumnFont(uint64_t column, const std::string& fontFamily) {
    Result<void> check = checkColumn(column);
    if (check.isOk()) columnRecord(column).fontFamily = fontFamily;
    return check;
}

// The fallback is read at the time of the call, so a later change of the settings shows in columns
// without a record.
std::string SheetStructure::getColumnFont(uint64_t column) const {
    auto it = columnMeta.find(column);
    return it == columnMeta.end() ? settings->fontFamily : it->second.fontFamily;
}

CellType SheetStructure::getColumnType(uint64_t column) const {
    auto it = columnMeta.find(column);
    return it == columnMeta.end() ? settings->defaultType : it->second.dataType;
}

Result<void> SheetStructure::setColumnType(uint64_t column, CellType type) {
    Result<void> check = checkColumn(column);
    if (check.isOk()) columnRecord(column).dataType = type;
    return check;
}

core::types::CellRange SheetStructure::getSelectionRange() const {
    return core::types::CellRange(core::types::CellAddress(0, 0), core::types::CellAddress(0, 0));
}

core::types::CellAddress SheetStructure::getActiveAddress() const { return core::types::CellAddress(0, 0); }

bool SheetStructure::moveColumn(uint64_t from, uint64_t to) {
    if (from == to) return true;
    if (from >= settings->maxColumns || to >= settings->maxColumns) return false;
    // Bounds are checked before the first of the two moves, so a refusal leaves both maps as they
    // were.
    moveEntry(columnMeta, from, to);
    moveEntry(columnVisibility, from, to);
    return true;
}

bool SheetStructure::swapColumns(uint64_t a, uint64_t b) {
    if (a == b) return true;
    if (a >= settings->maxColumns || b >= settings->maxColumns) return false;
    swapEntries(columnMeta, a, b);
    swapEntries(columnVisibility, a, b);
    return true;
}

void SheetStructure::insertColumns(uint64_t at, uint64_t count) {
    if (at >= settings->maxColumns || count == 0) return;
    shiftUp(columnMeta, at, count);
    shiftUp(columnVisibility, at, count);
}

void SheetStructure::deleteColumns(uint64_t at, uint64_t count) {
    if (at >= settings->maxColumns || count == 0) return;
    // The span may reach past the last entry; keys that are not there cost nothing.
    dropAndShiftDown(columnMeta, at, count);
    dropAndShiftDown(columnVisibility, at, count);
}

void SheetStructure::setFixedColumnWidths(const std::vector<uint64_t>& columns) {
    // Filtering here means the setter's Result cannot be an error and may be ignored.
    for (uint64_t column : columns)
        if (column < settings->maxColumns) setColumnWidth(column, kFixedColumnWidth);
}

Result<void> SheetStructure::setRowHeight(uint64_t row, float height) {
    Result<void> check = checkRow(row);
    // The default record is used just for a row without one; a present record keeps its other
    // fields.
    if (check.isOk()) rowMeta.try_emplace(row, defaultRowMetadata()).first->second.height = height;
    return check;
}

float SheetStructure::getRowHeight(uint64_t row) const {
    auto it = rowMeta.find(row);
    return it == rowMeta.end() ? kDefaultRowHeight : it->second.height;
}

void SheetStructure::insertRows(uint64_t at, uint64_t count) {
    if (at >= settings->maxRows || count == 0) return;
    shiftUp(rowMeta, at, count);
    shiftUp(rowVisibility, at, count);
}

void SheetStructure::deleteRows(uint64_t at, uint64_t count) {
    if (at >= settings->maxRows || count == 0) return;
    dropAndShiftDown(rowMeta, at, count);
    dropAndShiftDown(rowVisibility, at, count);
}

Result<void> SheetStructure::setRowVisibility(uint64_t row, const VisibilityInfo& info) {
    Result<void> check = checkRow(row);
    if (check.isOk()) storeVisibility(rowVisibility, row, info);
    return check;
}

Result<void> SheetStructure::setColumnVisibility(uint64_t column, const VisibilityInfo& info) {
    Result<void> check = checkColumn(column);
    if (check.isOk()) storeVisibility(columnVisibility, column, info);
    return check;
}

VisibilityInfo SheetStructure::getRowVisibility(uint64_t row) const { return visibilityOf(rowVisibility, row); }
VisibilityInfo SheetStructure::getColumnVisibility(uint64_t column) const {
    return visibilityOf(columnVisibility, column);
}
std::vector<uint64_t> SheetStructure::getHiddenRows() const { return hiddenKeys(rowVisibility); }
std::vector<uint64_t> SheetStructure::getHiddenColumns() const { return hiddenKeys(columnVisibility); }

void SheetStructure::setFrozen(uint64_t rows, uint64_t columns) {
    // Each call replaces the earlier panes. setFrozen(2, 1) leaves keys 0 and 1 in frozenRows and
    // key 0 in frozenColumns, and zeros unfreeze everything.
    frozenRows.clear();
    frozenColumns.clear();
    for (uint64_t r = 0; r < std::min(rows, settings->maxRows); ++r) frozenRows[r] = true;
    for (uint64_t c = 0; c < std::min(columns, settings->maxColumns); ++c) frozenColumns[c] = true;
}

// Writes into the shared record, so other holders of the same settings see the new size.
void SheetStructure::setDefaultFontSize(float size) { settings->fontSize = size; }

}  // namespace spreadsheet::storage
