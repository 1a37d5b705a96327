// Cell states, the state cache, in-place editing and plain cell access of
// the object-style cell interface.

#include "spreadsheet/api/cell_api.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api {

using core::Alignment;
using core::types::formatText;
using core::types::stripTrailingZeros;

namespace {

// Folds the core's single alignment enum into the interface's own. Horizontal and vertical
// settings both pass through here, so one switch covers both axes, and a value outside the enum
// falls to Left.
TextAlignment textAlignmentOf(Alignment alignment) {
    switch (alignment) {
        case Alignment::LEFT: return TextAlignment::Left;
        case Alignment::CENTER: return TextAlignment::Center;
        case Alignment::RIGHT: return TextAlignment::Right;
        case Alignment::JUSTIFY: return TextAlignment::Justify;
        case Alignment::TOP: return TextAlignment::Top;
        case Alignment::MIDDLE: return TextAlignment::Middle;
        case Alignment::BOTTOM: return TextAlignment::Bottom;
    }
    return TextAlignment::Left;
}

// "%.0f" of x; a value that rounds to zero shows as "0", never "-0".
std::string wholeNumberText(double x) {
    // printf keeps the sign of a negative that rounds to zero: -0.3 prints as "-0", which the next
    // line turns into "0".
    std::string text = formatText("%.0f", x);
    return text == "-0" ? std::string("0") : text;
}

// At most ten decimals, rounded to the coarsest of a few scales that keeps
// the value within a millionth of itself, trailing zeros dropped.
std::string decimalText(double x) {
    // Catches values at or just above a whole number, so 2.0000000001 shows as "2". One just
    // below, such as 1.9999999999, has a floor of 1 and passes on to the loop.
    if (std::fabs(x - std::floor(x)) < 1e-9) return wholeNumberText(x);
    double chosen = x;
    for (double scale : {1e2, 1e4, 1e6, 1e8, 1e10, 1e12}) {
        double candidate = std::round(x * scale) / scale;
        // The relative part lets large values lose decimals: 12345.678 is accepted at the first
        // scale and shows as "12345.68", while 3.14159 fails at 3.14 and 3.1416 and keeps all
        // five. The 1e-8 covers values near zero, where the relative part shrinks to almost
        // nothing.
        if (std::fabs(candidate - x) < std::fabs(x) * 1e-6 + 1e-8) {
            chosen = candidate;
            break;
        }
    }
    // Rounding may have produced a whole number, as when 1.9999999999 became 2. It also sends a
    // negative zero, left by a value like -0.000000005, through the "-0" check.
    if (std::fabs(chosen - std::round(chosen)) < 1e-9) return wholeNumberText(chosen);
    return stripTrailingZeros(formatText("%.10f", chosen));
}

}  // namespace

std::string formatDisplayText(const CellValue& value, CellType type) {
    // Tested before the type, so an empty value shows nothing even when the type says Boolean or
    // Error.
    if (value.isEmpty()) return {};
    switch (type) {
        case CellType::Empty:
        case CellType::None: return {};
        case CellType::Text: return value.toString();
        case CellType::Number: return decimalText(value.toNumber());
        case CellType::Boolean: return value.toNumber() != 0.0 ? "TRUE" : "FALSE";
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
        case CellType::GeoPoint: return value.toString();
        case CellType::Error: return "#ERROR!";
        // The type tells that the cell holds a formula and the value carries what to show, so a
        // numeric value gets the same rounding as a plain number.
        case CellType::Formula: return value.isNumber() ? decimalText(value.toNumber()) : value.toString();
    }
    return {};
}

// ---------------------------------------------------------------- states

CellState CellAPI::getCellState(const CellAddress& address) {
    std::lock_guard lock(mutex);
    // The mutex is recursive, so the range calls and canEdit can come here while already holding
    // it.
    if (auto cached = stateCache.find(address); cached != stateCache.end()) return cached->second;
    CellState state;
    state.address = address;
    SheetPtr sheet = spreadsheet.getActiveSheet();
    // With no sheet the caller gets defaults plus the address, and nothing is cached, so a later
    // call asks again.
    if (!sheet) return state;
    state.value = sheet->getCellValue(address);
    Cell record = sheet->getCell(address);
    CellValue stored = record.getValue();
    // Type comes from the stored record, while the value above comes from getCellValue. An empty
    // record is reported as Text rather than Empty.
    state.type = stored.isEmpty() ? CellType::Text : stored.type();
    state.formula = sheet->getFormula(address);
    state.displayText = formatDisplayText(state.value, state.type);
    state.backgroundColor = record.style.backgroundColor;
    state.textColor = record.style.textColor;
    state.horizontalAlignment = textAlignmentOf(record.style.horizontalAlign);
    state.verticalAlignment = textAlignmentOf(record.style.verticalAlign);
    if (sheet->isCellMerged(address)) {
        state.isMerged = true;
        state.mergedRange = sheet->getMergedRange(address);
        // True just for the first cell of a merged range. Outside a merge isMainCell stays false,
        // so it has to be read together with isMerged.
        state.isMainCell = state.mergedRange.start == address;
    }
    cacheState(address, state);
    return state;
}

std::pair<int64_t, int64_t> CellAPI::valueExtent(storage::Sheet& sheet) {
    auto [lastRow, lastColumn] = sheet.getUsedExtent();
    CellRange data = sheet.getDataRange();
    // Each axis takes the farther of the two extents on its own: a used extent of (5, 2) and a
    // data end of (3, 7) give (5, 7).
    return {std::max<int64_t>(static_cast<int64_t>(lastRow), data.end.row),
            std::max<int64_t>(static_cast<int64_t>(lastColumn), data.end.column)};
}

void CellAPI::cacheState(const CellAddress& address, const CellState& state) {
    // Expects the caller to hold the mutex. A full cache loses a quarter of its entries at once,
    // so the cost of copying the keys is not paid on each insert: at 10000 entries 2500 go,
    // leaving 7500 before the new one.
    if (stateCache.size() >= maxCachedStates) {
        std::vector<CellAddress> keys;
        keys.reserve(stateCache.size());
        // Keys are copied first because erasing from the map while iterating over it would
        // invalidate the iterator. Their order is the hash map's, so the entries dropped are
        // arbitrary, not the oldest.
        for (const auto& entry : stateCache) keys.push_back(entry.first);
        if (keys.size() >= 4) {
            for (size_t i = 0; i < keys.size() / 4; ++i) stateCache.erase(keys[i]);
        }
    }
    stateCache[address] = state;
    // Moves on inserts alone; erasing entries or clearing the cache leaves this time as it was.
    cacheUpdatedAt = core::currentTime(localZone);
}

uint64_t CellAPI::cachedStateCount() {
    std::lock_guard lock(mutex);
    return stateCache.size();
}

WallClockTime CellAPI::getCacheUpdatedAt() {
    std::lock_guard lock(mutex);
    return cacheUpdatedAt;
}

std::vector<CellState> CellAPI::getCellStates(const CellRange& range) {
    std::lock_guard lock(mutex);
    // Both ends of the range are inclusive, hence the +1: rows 2 to 4 make 3.
    uint64_t rows = static_cast<uint64_t>(range.end.row.value - range.start.row.value) + 1;
    uint64_t columns = static_cast<uint64_t>(range.end.column.value - range.start.column.value) + 1;
    if (rows * columns > kMaxRangeStates) return {};
    // Without this check the loop would return a default state for each address instead of an
    // empty list.
    if (!spreadsheet.getActiveSheet()) return {};
    std::vector<CellState> states;
    states.reserve(rows * columns);
    for (int32_t row = range.start.row; row <= range.end.row; ++row) {
        for (int32_t column = range.start.column; column <= range.end.column; ++column) {
            states.push_back(getCellState(CellAddress(row, column)));
        }
    }
    return states;
}

std::vector<CellState> CellAPI::getNonEmptyCellStates(const CellRange& range, uint64_t& cellCount) {
    std::lock_guard lock(mutex);
    // Set before the early return, so the caller's variable is defined even without a sheet.
    cellCount = 0;
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return {};
    uint64_t rows = static_cast<uint64_t>(range.end.row.value - range.start.row.value) + 1;
    uint64_t columns = static_cast<uint64_t>(range.end.column.value - range.start.column.value) + 1;
    // Counts the whole requested range, empty cells included, not the number of states returned.
    cellCount = rows * columns;
    auto [lastRow, lastColumn] = valueExtent(*sheet);
    // Clips the scan to where values can exist, so asking for a million rows of a sheet whose last
    // row is 99 visits rows up to 99. A range starting past the extent runs no iteration.
    int64_t endRow = std::min<int64_t>(range.end.row, lastRow);
    int64_t endColumn = std::min<int64_t>(range.end.column, lastColumn);
    std::vector<CellState> states;
    for (int64_t row = range.start.row; row <= endRow; ++row) {
        for (int64_t column = range.start.column; column <= endColumn; ++column) {
            CellAddress address(static_cast<int32_t>(row), static_cast<int32_t>(column));
            if (sheet->hasValue(address)) states.push_back(getCellState(address));
        }
    }
    return states;
}

// ---------------------------------------------------------------- editing

CellEdit CellAPI::beginEdit(const CellAddress& address, EditMode mode) {
    std::lock_guard lock(mutex);
    // A running edit is stored first; when that fails it keeps running.
    if (editing && !commitLocked(activeEdit)) return CellEdit{};
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return CellEdit{};
    std::string text;
    if (mode == EditMode::Formula) {
        text = sheet->getFormula(address);
        // A cell without a formula opens with its stored value as text, so formula mode also works
        // on plain cells.
        if (text.empty()) {
            CellValue stored = sheet->getCell(address).getValue();
            if (!stored.isEmpty()) text = stored.toString();
        }
    } else {
        text = sheet->getCellValue(address).toString();
    }
    CellEdit edit;
    edit.address = address;
    edit.mode = mode;
    // Both texts start equal, which is how a commit without typing is recognised as no change.
    edit.originalText = text;
    edit.currentText = text;
    edit.cursorPosition = text.size();
    edit.startedAt = core::currentTime(localZone);
    // The caller receives a separate copy; updateEdit is what brings the two back in step.
    activeEdit = edit;
    editing = true;
    stateCache.erase(address);
    return edit;
}

bool CellAPI::updateEdit(CellEdit& edit, const std::string& text, uint64_t cursorPosition) {
    std::lock_guard lock(mutex);
    // An edit is matched by address alone, so a copy for another cell is refused and left
    // unchanged.
    if (!editing || edit.address != activeEdit.address) return false;
    edit.currentText = text;
    edit.cursorPosition = cursorPosition;
    // Compared with the original rather than latched: typing "ab" over "a" and then going back to
    // "a" makes it false again.
    edit.modified = text != edit.originalText;
    activeEdit = edit;
    return true;
}

bool CellAPI::commitEdit(CellEdit edit) {
    std::lock_guard lock(mutex);
    return commitLocked(edit);
}

bool CellAPI::commitLocked(const CellEdit& edit) {
    // Expects the mutex to be held. The text written is that of the edit passed in, which need not
    // equal activeEdit's.
    if (!editing || edit.address != activeEdit.address) return false;
    // Unchanged text ends the edit without touching the sheet, so the stored value is not replaced
    // by one parsed back from its text.
    if (edit.currentText == edit.originalText) {
        editing = false;
        activeEdit = CellEdit{};
        return true;
    }
    SheetPtr sheet = spreadsheet.getActiveSheet();
    // This and the failures below return with the edit still running, so the caller can correct
    // the text and commit again.
    if (!sheet) return false;
    try {
        if (edit.mode == EditMode::Formula) {
            // Formulas need this check up front, whereas setCellValue reports a refusal through
            // its result.
            if (!sheet->isValidAddress(edit.address)) return false;
            sheet->setCellFormula(edit.address, edit.currentText);
        } else if (!sheet->setCellValue(edit.address, CellValue::fromText(edit.currentText, false)).isOk()) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    editing = false;
    activeEdit = CellEdit{};
    stateCache.erase(edit.address);
    if (edit.mode == EditMode::Formula) clearCache();
    return true;
}

void CellAPI::cancelEdit(CellEdit& edit) {
    std::lock_guard lock(mutex);
    // Nothing typed has reached the sheet before a commit, so cancelling only resets the two
    // copies of the edit.
    if (!editing || edit.address != activeEdit.address) return;
    editing = false;
    activeEdit = CellEdit{};
    edit = CellEdit{};
}

bool CellAPI::canEdit(const CellAddress& address) {
    std::lock_guard lock(mutex);
    // Needed because getCellState would answer with an unmerged default state, which would count
    // as editable.
    if (!spreadsheet.getActiveSheet()) return false;
    CellState state = getCellState(address);
    if (state.isLocked) return false;
    // Within a merge only the main cell takes edits: with B2:C3 merged, B2 can be edited and C3
    // cannot.
    return !state.isMerged || state.isMainCell;
}

std::optional<CellEdit> CellAPI::getActiveEdit() {
    std::lock_guard lock(mutex);
    if (!editing) return std::nullopt;
    return activeEdit;
}

// ---------------------------------------------------------------- access

bool CellAPI::setCellValue(const CellAddress& address, const CellValue& value) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return false;
    (void)sheet->setCellValue(address, value);
    stateCache.erase(address);
    return true;
}

bool CellAPI::setCellFormula(const CellAddress& address, const std::string& formula) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return false;
    // The sheet checks values but not formulas: refuse one beyond its columns here.
    if (sheet->isValidAddress(address)) sheet->setCellFormula(address, formula);
    // Drops all states, not just this address, since the shown values of other cells can depend on
    // this formula's result.
    clearCache();
    return true;
}

Cell CellAPI::getCell(const CellAddress& address) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    // A default Cell stands for having no active sheet. This call reads the sheet directly and
    // neither uses nor fills the state cache.
    if (!sheet) return Cell();
    return sheet->getCell(address);
}

}  // namespace spreadsheet::api
