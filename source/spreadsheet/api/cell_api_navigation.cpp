// Moving over the sheet, merging cells, converting cell values between types
// and the two scans of the object-style cell interface.

#include <algorithm>
#include <array>
#include <charconv>
#include <regex>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api {

using core::types::CellValue;
using core::types::GeoPoint;
using ::spreadsheet::services::persistence::parseTypedValue;
using ::spreadsheet::services::persistence::parseWholeDouble;
using ::spreadsheet::services::persistence::splitText;
using ::spreadsheet::services::persistence::toLowerAscii;
using ::spreadsheet::services::persistence::trimText;

namespace {

constexpr const char* kNoActiveSheet = "No active sheet";

// The target stays the starting cell, so a caller that reads it without testing success does not
// move.
NavigationResult failedAt(const CellAddress& from, std::string message = {}) {
    NavigationResult result;
    result.target = from;
    result.message = std::move(message);
    return result;
}

// With a path, the result holds the final cell alone, not the cells passed on the way. The two
// jump methods ask for no path.
NavigationResult arrivedAt(const CellAddress& target, bool withPath) {
    NavigationResult result;
    result.target = target;
    result.success = true;
    if (withPath) result.path.push_back(target);
    return result;
}

// The cell lies on the sheet's edge that the direction leads to.
bool onEdge(storage::Sheet& sheet, const CellAddress& cell, NavigationDirection direction) {
    // The far edges compare with >=, so a cell beyond the limit counts as on the edge too and the
    // jump loops still end. With a row limit of 100, row 99 is the lower edge.
    switch (direction) {
        case NavigationDirection::Up: return cell.row.value == 0;
        case NavigationDirection::Left: return cell.column.value == 0;
        case NavigationDirection::Down: return static_cast<uint64_t>(cell.row.value) >= sheet.getRowLimit() - 1;
        case NavigationDirection::Right: return static_cast<uint64_t>(cell.column.value) >= sheet.getMaxColumns() - 1;
    }
    // A direction outside the enumerators counts as an edge, which stops the jump loops instead of
    // letting them circle on one cell.
    return true;
}

// The edge cell reached by walking from the cell in the direction.
CellAddress edgeOf(storage::Sheet& sheet, const CellAddress& cell, NavigationDirection direction) {
    // Changes just the coordinate along the direction; the other one is kept from the cell.
    switch (direction) {
        case NavigationDirection::Up: return CellAddress(0, cell.column);
        case NavigationDirection::Left: return CellAddress(cell.row, 0);
        case NavigationDirection::Down: return CellAddress(static_cast<int32_t>(sheet.getRowLimit() - 1), cell.column);
        case NavigationDirection::Right:
            return CellAddress(cell.row, static_cast<int32_t>(sheet.getMaxColumns() - 1));
    }
    return cell;
}

// Neither the cell nor any cell after it in the direction can hold a value.
bool nothingAhead(const std::pair<int64_t, int64_t>& extent, const CellAddress& cell,
                  NavigationDirection direction) {
    // The extent is the last row and last column with data. Down and Right lead away from the
    // data, so being past it in either coordinate is enough. Up and Left lead back towards it, so
    // just the coordinate that stays fixed decides. With extent (9, 4), cell (12, 2) has nothing
    // ahead going Down but may still meet data going Up, while cell (3, 7) has nothing ahead going
    // Up.
    bool pastRows = cell.row.value > extent.first;
    bool pastColumns = cell.column.value > extent.second;
    switch (direction) {
        case NavigationDirection::Down:
        case NavigationDirection::Right: return pastRows || pastColumns;
        case NavigationDirection::Up: return pastColumns;
        case NavigationDirection::Left: return pastRows;
    }
    return false;
}

// A point or an exponent sends the text down the floating path, so "1e3" becomes a double while
// "42" stays a 64-bit integer.
std::optional<CellValue> readNumber(const std::string& text) {
    if (text.find_first_of(".eE") != std::string::npos) {
        std::optional<double> number = parseWholeDouble(text);
        if (!number) return std::nullopt;
        return CellValue::fromNumberFormatted(*number, core::types::NumberPrecision::Auto, false, -1);
    }
    int64_t whole = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
    // from_chars stops at the first character it cannot use, so the end has to be checked: "12 kg"
    // would otherwise read as 12. It takes no leading plus sign or blank, so "+5" gives none.
    // Digits too large for 64 bits give none as well; there is no fallback to a double.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return CellValue::fromInteger(whole);
}

// "lat, lon", optionally in parentheses and after a label, as a point's text reads.
std::optional<CellValue> readGeoPoint(const std::string& text) {
    std::string_view body = trimText(text);
    std::string label;
    // The last opening parenthesis is taken, so the label may hold parentheses itself: "Park
    // (north) (48.5, 2.25)" gives the label "Park (north)". The length drops both parentheses:
    // "(1, 2)" has size 6 and open 0, so 4 characters remain, "1, 2". A label without parentheses
    // after it stays in the body and makes the latitude fail to parse.
    if (size_t open = body.rfind('('); open != std::string_view::npos && body.ends_with(')')) {
        label = std::string(trimText(body.substr(0, open)));
        body = body.substr(open + 1, body.size() - open - 2);
    }
    auto parts = splitText(body, ',');
    // Exactly one comma is accepted, so numbers written with decimal commas are refused.
    if (parts.size() != 2) return std::nullopt;
    std::optional<double> latitude = parseWholeDouble(trimText(parts[0]));
    std::optional<double> longitude = parseWholeDouble(trimText(parts[1]));
    if (!latitude || !longitude) return std::nullopt;
    return CellValue::fromGeoPoint(GeoPoint{*latitude, *longitude, label});
}

// A value of the type as the CSV import reads a field of it; none when the
// text does not read as one.
std::optional<CellValue> readTyped(const std::string& text, CellType type) {
    // Works on a copy because a date-time may have its separator replaced. The callers pass Date,
    // Time or DateTime, and the name starts out as the one for Date.
    std::string source = text;
    const char* name = "DATE";
    if (type == CellType::Time) name = "TIME";
    if (type == CellType::DateTime) {
        name = "DATETIME";
        // A date-time shows with "T" between its parts; the import reads a blank there.
        if (size_t t = source.find('T'); t != std::string::npos && source.find(' ') == std::string::npos) source[t] = ' ';
    }
    CellValue value = parseTypedValue(source, name);
    // The type of the parsed value tells whether the text was understood; a value of another type
    // means that it was not.
    if (value.type() != type) return std::nullopt;
    return value;
}

// The value a cell's stored value becomes in the type; none when its text
// cannot be read as that type.
std::optional<CellValue> convertedValue(const CellValue& stored, CellType type) {
    // Every conversion starts from the text form of the stored value, not from its internal form.
    // Number, the date and time types and GeoPoint can fail on that text; the other types accept
    // whatever it holds.
    std::string text = stored.toString();
    switch (type) {
        // An empty value inside the optional counts as a successful conversion, so converting to
        // Empty clears the cell, whereas std::nullopt leaves it as it was.
        case CellType::Empty: return CellValue();
        case CellType::None: return CellValue::none();
        case CellType::Text: return CellValue::fromText(text, false);
        case CellType::Number: return readNumber(text);
        case CellType::Boolean: {
            std::string lower = toLowerAscii(text);
            // Text other than these three words becomes false rather than failing, so "no", "0"
            // and "abc" give the same result.
            return CellValue::fromBoolean(lower == "true" || lower == "yes" || lower == "1");
        }
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime: return readTyped(text, type);
        case CellType::GeoPoint: return readGeoPoint(text);
        case CellType::Error: return CellValue::fromError(core::types::ErrorType::VALUE);
        // The result is a text value with "=" in front, so the text 5 becomes "=5"; nothing is
        // evaluated here.
        case CellType::Formula: return CellValue::fromText("=" + text, false);
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- navigation

CellAddress CellAPI::step(storage::Sheet& sheet, const CellAddress& from, NavigationDirection direction, bool wrap) {
    // Moves one cell and stays within the sheet. At an edge without wrapping it returns the cell
    // it was given, which callers must expect. Wrapping keeps to the same row or column: Right
    // from the last column leads to column 0 of the same row, not of the next one.
    const auto lastRow = static_cast<int32_t>(sheet.getRowLimit() - 1);
    const auto lastColumn = static_cast<int32_t>(sheet.getMaxColumns() - 1);
    int32_t row = from.row, column = from.column;
    switch (direction) {
        case NavigationDirection::Up:
            if (row > 0) --row;
            else if (wrap) row = lastRow;
            break;
        case NavigationDirection::Down:
            if (row < lastRow) ++row;
            else if (wrap) row = 0;
            break;
        case NavigationDirection::Left:
            if (column > 0) --column;
            else if (wrap) column = lastColumn;
            break;
        case NavigationDirection::Right:
            if (column < lastColumn) ++column;
            else if (wrap) column = 0;
            break;
    }
    return CellAddress(row, column);
}

NavigationResult CellAPI::navigate(const CellAddress& from, NavigationDirection direction,
                                   const NavigationOptions& options) {
    // The jump methods call this while they hold the same mutex, so it has to be one that a thread
    // can lock again.
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return failedAt(from, kNoActiveSheet);
    // Wrapping applies to this first step alone. The steps that skip cells further down pass
    // false, so a run of skipped cells ends at the edge instead of circling the sheet.
    CellAddress current = step(*sheet, from, direction, options.wrapAround);
    for (int attempt = 0; attempt < kMaxNavigationAttempts; ++attempt) {
        bool skipped = options.skipEmpty && !sheet->hasValue(current);
        if (!skipped && options.skipMergedCells && sheet->isCellMerged(current)) {
            // The main cell of a merged region remains a valid stop; the cells it covers are
            // passed over.
            skipped = sheet->getMergeMainCell(current) != current;
        }
        if (!skipped) return arrivedAt(current, true);
        // At the edge this yields the same cell again, so when that cell is one to skip, the loop
        // uses up its attempts and the move fails.
        current = step(*sheet, current, direction, false);
    }
    return failedAt(from, "Max navigation attempts reached");
}

NavigationResult CellAPI::jumpToNextData(const CellAddress& from, NavigationDirection direction) {
    std::lock_guard lock(mutex);
    NavigationOptions options;
    options.jumpMode = true;
    // The starting cell is not examined; the walk begins with its neighbour. If rows 1, 2 and 5
    // hold values and the walk goes cell by cell, Down from row 1 passes 2, finds the gap at 3 and
    // arrives at 5.
    NavigationResult next = navigate(from, direction, options);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!next.success || !sheet) return failedAt(from, next.message);
    // Read once for the whole jump. The mutex stays held throughout, which keeps other callers of
    // this interface from changing the data in between.
    const auto extent = valueExtent(*sheet);
    bool seenGap = false;
    while (next.success) {
        const CellAddress cell = next.target;
        bool hasValue = sheet->hasValue(cell);
        // Tested before the edge, so a value in the last row or column can still be the target if
        // a gap came before it.
        if (hasValue && seenGap) return arrivedAt(cell, false);
        // Past the data the walk would only run on to the edge.
        if (onEdge(*sheet, cell, direction) || (!hasValue && nothingAhead(extent, cell, direction))) {
            // Running out of data is reported without a message, unlike a missing sheet or a move
            // that navigate gave up on.
            return failedAt(from);
        }
        if (!hasValue) seenGap = true;
        next = navigate(cell, direction, options);
    }
    return failedAt(from, next.message);
}

NavigationResult CellAPI::jumpToDataEdge(const CellAddress& from, NavigationDirection direction) {
    std::lock_guard lock(mutex);
    NavigationOptions options;
    options.jumpMode = true;
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return failedAt(from, kNoActiveSheet);
    // Whether the start holds a value decides the kind of jump. With values in rows 2 to 5, Down
    // from 2 runs to the empty row 6 and returns row 5, while Down from the empty row 0 stops at
    // row 2.
    bool seen = sheet->hasValue(from);
    CellAddress last = from;
    NavigationResult next = navigate(from, direction, options);
    if (!next.success) return failedAt(from);
    const auto extent = valueExtent(*sheet);
    while (true) {
        // A copy, because next is overwritten below while this cell is still needed to update
        // last.
        const CellAddress cell = next.target;
        bool hasValue = sheet->hasValue(cell);
        // The run of values ended one step ago, so the answer is the last cell that held one. If
        // the very first neighbour is empty, that is the starting cell itself, and the jump
        // succeeds without moving.
        if (seen && !hasValue) return arrivedAt(last, false);
        if (hasValue && !seen) return arrivedAt(cell, false);
        // Reached either with values running up to the edge or with no value seen so far; in both
        // cases the edge cell is the answer.
        if (onEdge(*sheet, cell, direction)) return arrivedAt(cell, false);
        // Nothing was seen and nothing lies ahead: the walk ends at the edge.
        if (!hasValue && nothingAhead(extent, cell, direction)) return arrivedAt(edgeOf(*sheet, cell, direction), false);
        next = navigate(cell, direction, options);
        seen = seen || hasValue;
        if (hasValue) last = cell;
        if (!next.success) return failedAt(from);
    }
}

NavigationResult CellAPI::goToCell(const CellAddress& address) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return failedAt(address, kNoActiveSheet);
    // An address off the sheet is returned unchanged in the failed result. A valid one is merely
    // confirmed; no current cell is stored here.
    if (!sheet->isValidAddress(address)) return failedAt(address, "Invalid address");
    return arrivedAt(address, true);
}

NavigationResult CellAPI::findText(const std::string& text, const CellAddress& from, bool forward) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return failedAt(from, kNoActiveSheet);
    const CellRange area = sheet->getDataRange();
    // The search is case-sensitive, and an empty text matches the first cell visited. Text cells
    // are searched through a view, which spares a copy of the string; other values are searched in
    // their text form.
    auto matches = [&](int32_t row, int32_t column) {
        CellValue value = sheet->getCellValue(CellAddress(row, column));
        if (value.isText()) return value.textView().find(text) != std::string_view::npos;
        return value.toString().find(text) != std::string::npos;
    };
    if (forward) {
        // Goes row by row, beginning just after the starting cell and ending at the end of the
        // data without wrapping, so searching again from a hit finds the next one. In data of
        // columns 0 to 4, a search from (1, 2) visits (1, 3), (1, 4), then (2, 0).
        for (int32_t row = from.row; row <= area.end.row; ++row) {
            int32_t first = row == from.row ? from.column + 1 : area.start.column.value;
            for (int32_t column = first; column <= area.end.column; ++column) {
                if (matches(row, column)) return arrivedAt(CellAddress(row, column), true);
            }
        }
    } else {
        // The mirror image of the forward scan: from (1, 2) it visits (1, 1), (1, 0), then the
        // last data column of row 0.
        for (int32_t row = from.row; row >= area.start.row; --row) {
            int32_t first = row == from.row ? from.column - 1 : area.end.column.value;
            for (int32_t column = first; column >= area.start.column; --column) {
                if (matches(row, column)) return arrivedAt(CellAddress(row, column), true);
            }
        }
    }
    return failedAt(from, "Text not found");
}

// ---------------------------------------------------------------- merging

bool CellAPI::canMerge(const CellRange& range) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    // A single cell has nothing to merge with and is refused before the sheet is asked.
    if (!sheet || range.start == range.end) return false;
    // A range sharing a cell with an existing region would tangle the two.
    return sheet->canMerge(range);
}

MergeResult CellAPI::mergeCells(const CellRange& range) {
    std::lock_guard lock(mutex);
    MergeResult result;
    result.range = range;
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet || !canMerge(range)) return result;
    // The values are gathered before the merge call, row by row, and each lost value has its
    // warning at the same index. The start cell is left out because its record is handed to the
    // merge. If the merge then fails, both lists are still filled, so success has to be read
    // first.
    for (int32_t row = range.start.row; row <= range.end.row; ++row) {
        for (int32_t column = range.start.column; column <= range.end.column; ++column) {
            CellAddress cell(row, column);
            if (cell == range.start || !sheet->hasValue(cell)) continue;
            result.lostValues.push_back(sheet->getCellValue(cell));
            result.warnings.push_back(core::types::formatText("Data in cell %s will be lost", cell.toString().c_str()));
        }
    }
    result.success = sheet->mergeCells(range, sheet->getCell(range.start));
    if (result.success) clearCache();
    return result;
}

bool CellAPI::unmergeCells(const CellAddress& address) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet || !sheet->isCellMerged(address)) return false;
    // The address may be any cell of the region. The region is copied before it is dissolved
    // because the cache clean-up below still needs its bounds.
    CellRange region = sheet->getMergedRange(address);
    if (!sheet->unmergeAndRestore(region)) return false;
    // Only cached states inside the region are dropped; the rest of the cache stays valid, unlike
    // after a merge, which clears it whole.
    std::erase_if(stateCache, [&](const auto& entry) { return region.contains(entry.first); });
    return true;
}

CellRange CellAPI::getMergedRange(const CellAddress& address) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return CellRange(address, address);
    CellRange range = sheet->getMergedRange(address);
    // A default range is the sheet's sign for no region. It is turned into a range of the one
    // cell, so callers can use start and end without a special case.
    if (range == CellRange()) return CellRange(address, address);
    return range;
}

// Takes no lock itself, since getMergedRange does. A cell counts as merged when its range is more
// than the cell alone, so without a sheet the answer is false.
bool CellAPI::isMerged(const CellAddress& address) {
    CellRange range = getMergedRange(address);
    return range.start != address || range.end != address;
}

CellAddress CellAPI::getMergeMainCell(const CellAddress& address) { return getMergedRange(address).start; }

// ---------------------------------------------------------------- types

bool CellAPI::convertCellType(const CellAddress& address, CellType type) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return false;
    Cell record = sheet->getCell(address);
    CellValue stored = record.getValue();
    if (stored.isEmpty()) return false;
    std::optional<CellValue> converted = convertedValue(stored, type);
    if (!converted) return false;
    // Just the value of the fetched record is replaced, so the rest of the record is written back
    // as it was read.
    record.setValue(*converted);
    (void)sheet->setCell(address, record);
    clearCache();
    return true;
}

bool CellAPI::convertRangeType(const CellRange& range, CellType type) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return false;
    // Cells past the data are empty: they make the answer false and need no visit.
    auto [lastRow, lastColumn] = valueExtent(*sheet);
    // With data down to row 9, a range over rows 5 to 20 starts out as false, and the loop below
    // stops at row 9 instead of visiting the empty rows.
    bool allConverted = range.end.row.value <= lastRow && range.end.column.value <= lastColumn;
    const int32_t endRow = static_cast<int32_t>(std::min<int64_t>(range.end.row, lastRow));
    const int32_t endColumn = static_cast<int32_t>(std::min<int64_t>(range.end.column, lastColumn));
    for (int32_t row = range.start.row; row <= endRow; ++row) {
        for (int32_t column = range.start.column; column <= endColumn; ++column) {
            CellAddress address(row, column);
            Cell record = sheet->getCell(address);
            CellValue stored = record.getValue();
            std::optional<CellValue> converted;
            if (!stored.isEmpty()) converted = convertedValue(stored, type);
            // An empty cell and an unreadable text both land here: the cell is left as it was and
            // the scan goes on. Cells already converted stay converted, so a false answer can mean
            // a partly converted range.
            if (!converted) {
                allConverted = false;
                continue;
            }
            record.setValue(*converted);
            (void)sheet->setCell(address, record);
        }
    }
    clearCache();
    return allConverted;
}

bool CellAPI::setColumnType(uint64_t column, CellType type) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return false;
    // Records the type code for the column; the values already in its cells are not converted
    // here.
    sheet->setColumnType(column, static_cast<int32_t>(type));
    clearCache();
    return true;
}

CellType CellAPI::getCellType(const CellAddress& address) {
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return CellType::Text;
    CellValue stored = sheet->getCell(address).getValue();
    // An empty cell answers Text, the same as a missing sheet, so the answer does not show whether
    // the cell holds anything.
    return stored.isEmpty() ? CellType::Text : stored.type();
}

CellType CellAPI::detectCellType(const CellAddress& address) {
    // The patterns are built once and check the shape alone: "99/99/2024" passes as a date,
    // whereas "2024-05-01" does not, as the first group takes at most two digits.
    static const std::regex datePattern(R"(^\d{1,2}[/\-]\d{1,2}[/\-]\d{2,4}$)");
    static const std::regex timePattern(R"(^\d{1,2}:\d{2}(:\d{2})?(\s*[AP]M)?$)", std::regex::icase);
    std::lock_guard lock(mutex);
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return CellType::Text;
    CellValue stored = sheet->getCell(address).getValue();
    // Only stored text is examined. A cell that already holds another type answers Text here;
    // getCellType reports the stored type.
    if (!stored.isText()) return CellType::Text;
    std::string text = stored.toString();
    // Numbers are tried first, so "1" is a Number here although convertedValue would accept it as
    // true.
    if (parseWholeDouble(text)) return CellType::Number;
    // Guards the front() call below, which is undefined on an empty string.
    if (!text.empty()) {
        if (std::regex_match(text, datePattern)) return CellType::Date;
        if (std::regex_match(text, timePattern)) return CellType::Time;
        if (text.front() == '=') return CellType::Formula;
    }
    std::string lower = toLowerAscii(text);
    if (lower == "true" || lower == "false" || lower == "yes" || lower == "no") return CellType::Boolean;
    return CellType::Text;
}

cell_api::ColumnTypeInfo CellAPI::analyzeColumn(uint64_t column) {
    std::lock_guard lock(mutex);
    cell_api::ColumnTypeInfo info;
    info.column = column;
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return info;
    // Counts by type code, walked in code order; no row past the data holds a value.
    std::array<uint64_t, static_cast<size_t>(CellType::Formula) + 1> counts{};
    uint64_t counted = 0;
    auto [lastRow, lastColumn] = valueExtent(*sheet);
    // The limit is checked on the unsigned number first, so a huge column cannot turn negative in
    // the cast that follows.
    if (column < sheet->getMaxColumns() && static_cast<int64_t>(column) <= lastColumn) {
        for (int64_t row = 0; row <= lastRow; ++row) {
            CellValue stored = sheet->getCell(CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column))).getValue();
            if (stored.isEmpty()) continue;
            auto code = static_cast<size_t>(stored.type());
            // A code beyond the array is not tallied but still raises counted, which lowers the
            // confidence.
            if (code < counts.size()) ++counts[code];
            ++counted;
        }
    }
    if (counted == 0) {
        // An empty column contradicts no type, so it reports full confidence with the default
        // dominant type.
        info.confidence = 1.0f;
        return info;
    }
    uint64_t best = 0;
    int kinds = 0;
    for (size_t code = 0; code < counts.size(); ++code) {
        if (counts[code] == 0) continue;
        ++kinds;
        // The strict comparison gives a tie to the type with the lower code. With 6 texts and 2
        // numbers, best is 6, confidence is 0.75 and mixedTypes is true.
        if (counts[code] > best) {
            best = counts[code];
            info.dominantType = static_cast<CellType>(code);
        }
    }
    info.confidence = static_cast<float>(best) / static_cast<float>(counted);
    info.mixedTypes = kinds > 1;
    return info;
}

CellRange CellAPI::getUsedRange() {
    std::lock_guard lock(mutex);
    const CellRange origin(CellAddress(0, 0), CellAddress(0, 0));
    SheetPtr sheet = spreadsheet.getActiveSheet();
    if (!sheet) return origin;
    auto [boundRow, boundColumn] = valueExtent(*sheet);
    // The extent is clamped to the sheet's limits, which also keeps the scans from asking for
    // cells off the sheet.
    boundRow = std::min<int64_t>(boundRow, static_cast<int64_t>(sheet->getRowLimit()) - 1);
    boundColumn = std::min<int64_t>(boundColumn, static_cast<int64_t>(sheet->getMaxColumns()) - 1);
    auto holds = [&](int64_t row, int64_t column) {
        return sheet->hasValue(CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column)));
    };
    // The last row and the last column holding a value, each searched from the far end.
    int64_t lastRow = -1;
    // The break leaves only the inner loop; the test on lastRow ends the outer one.
    for (int64_t row = boundRow; row >= 0 && lastRow < 0; --row) {
        for (int64_t column = 0; column <= boundColumn; ++column) {
            if (holds(row, column)) {
                lastRow = row;
                break;
            }
        }
    }
    // An empty sheet gives the same range as a sheet with a value in the first cell alone.
    if (lastRow < 0) return origin;
    int64_t lastColumn = 0;
    for (int64_t column = boundColumn; column >= 0; --column) {
        bool found = false;
        // Rows below lastRow are known to hold nothing, so the column scan leaves them out.
        for (int64_t row = 0; row <= lastRow && !found; ++row) found = holds(row, column);
        if (found) {
            lastColumn = column;
            break;
        }
    }
    // The range starts at the first cell even if the data does not: values in (2, 2) to (4, 3)
    // give (0, 0) to (4, 3).
    return CellRange(CellAddress(0, 0), CellAddress(static_cast<int32_t>(lastRow), static_cast<int32_t>(lastColumn)));
}

}  // namespace spreadsheet::api
