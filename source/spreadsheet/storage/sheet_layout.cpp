// What sits around a sheet's cells: row heights and column widths, merged
// regions with the data a merge hides, the selection list, clearing whole rows
// and columns, and the simple format rules kept in the sheet.

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::storage {

namespace {

using formatting::ConditionalCondition;
using Operator = ConditionalCondition::Operator;

// The last row a selection can cover in a table of `rowLimit` rows, and the last column.
int32_t lastRowUnder(uint64_t rowLimit) {
    // The limit is clamped before one is taken off, so a limit of 0 still gives kMaxRows - 1 and
    // never -1, and a huge one stops at kAddressableRows - 1.
    return static_cast<int32_t>(std::clamp<uint64_t>(rowLimit, Sheet::kMaxRows, Sheet::kAddressableRows) - 1);
}
constexpr int32_t kLastColumn = static_cast<int32_t>(Sheet::kMaxColumns - 1);

std::string lowerAscii(std::string text) {
    // std::tolower is undefined for a negative char, so each byte goes through unsigned char
    // first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Equality of what two values hold: same kind and payload, numbers compared
// as numbers, so a number read from text equals the same number typed in.
bool sameContent(const CellValue& a, const CellValue& b) {
    // Emptiness is settled here: two empties are equal and an empty never equals a filled value,
    // so the matcher below only compares two filled ones.
    if (a.isEmpty() || b.isEmpty()) return a.isEmpty() && b.isEmpty();
    ConditionalCondition equal;
    equal.operator_ = Operator::Equal;
    equal.values.push_back(b);
    return formatting::conditionMatches(equal, a);
}

}  // namespace

// ---- selection helpers ----

CellRange selectionActiveRange(const std::vector<CellRange>& selection) {
    // With nothing selected the answer is the first cell alone, so callers get a usable range
    // without testing for an empty list.
    return selection.empty() ? CellRange(CellAddress(0, 0), CellAddress(0, 0)) : selection.front();
}

void selectionSetSingle(std::vector<CellRange>& selection, const CellRange& range) { selection.assign(1, range); }

bool selectionContains(const std::vector<CellRange>& selection, const CellAddress& address) {
    return std::any_of(selection.begin(), selection.end(), [&](const CellRange& range) { return range.contains(address); });
}

void selectionSelectAll(std::vector<CellRange>& selection, uint64_t rowLimit) {
    selectionSetSingle(selection, CellRange(CellAddress(0, 0), CellAddress(lastRowUnder(rowLimit), kLastColumn)));
}

void selectionSelectRow(std::vector<CellRange>& selection, uint64_t row, uint64_t rowLimit) {
    // A row past the end is pulled back to the last selectable one instead of being refused. The
    // comparison is made in 64 bits, before the cast could cut the number.
    auto r = static_cast<int32_t>(std::min<uint64_t>(row, uint64_t(lastRowUnder(rowLimit))));
    selectionSetSingle(selection, CellRange(CellAddress(r, 0), CellAddress(r, kLastColumn)));
}

// ---- layout ----

float Sheet::getRowHeight(uint64_t row) {
    // Heights are looked up by the row as given, while widths go through physicalColumn, so a
    // width stays with its column when the column order changes.
    auto found = rowHeights.find(row);
    return found == rowHeights.end() ? kDefaultRowHeight : found->second;
}

float Sheet::getColumnWidth(uint64_t column) {
    auto found = columnWidths.find(physicalColumn(column));
    return found == columnWidths.end() ? kDefaultColumnWidth : found->second;
}

// ---- merged regions ----

bool Sheet::isMergeMainCell(const CellAddress& address) {
    const MergedRegion* region = mergedRegionsFind(mergedRegions, address);
    // False both for a cell in no region and for a cell that a merge covers without being its main
    // one.
    return region && region->isMainCell(address);
}

const MergedRegion* Sheet::findMergedRegion(const CellAddress& address) {
    return mergedRegionsFind(mergedRegions, address);
}

bool Sheet::canMerge(const CellRange& range) {
    // One existing region that meets the range is enough to refuse; with no regions at all each
    // range can be merged.
    return std::none_of(mergedRegions.begin(), mergedRegions.end(),
                        [&](const MergedRegion& region) { return region.range.intersects(range); });
}

// Notes what the merge hides but leaves the covered cells' values where they are;
// mergeCellsAndClear is the variant that empties them.
bool Sheet::mergeCells(const CellRange& range, const Cell& mainRecord) {
    PreservedCells preserved;
    PreservedTypes types;
    range.forEachAddress([&](const CellAddress& address) {
        // The first cell is left out because its record arrives separately as mainRecord.
        if (address == range.start) return 0;
        CellValue value = getCellValue(address);
        if (value.isEmpty()) return 0;
        // The kept record is built from the value alone, so a covered cell's style or formula is
        // not part of it.
        preserved[address] = Cell::fromValue(value);
        types[address] = static_cast<int32_t>(value.type());
        return 0;
    });
    return mergedRegionsAdd(mergedRegions, range, mainRecord, preserved, types);
}

// The records are gathered first, then the region is added, and the cells are cleared last.
// Clearing earlier would lose the data, and a refused merge returns with the cells as they were.
bool Sheet::mergeCellsAndClear(const CellRange& range) {
    // The records kept for the unmerge come from where the values live.
    const bool paged = activePagedStore() != nullptr;
    auto recordAt = [&](const CellAddress& address) { return paged ? getCell(address) : getCellRecord(address); };
    Cell main = recordAt(range.start);
    PreservedCells preserved;
    PreservedTypes types;
    // A column's type is the same for all its cells; infer it once.
    std::map<int32_t, int32_t> typeOfColumn;
    range.forEachAddress([&](const CellAddress& address) {
        // Unlike mergeCells, this keeps the first cell and empty cells too, so unmergeAndRestore
        // writes back the whole range.
        preserved[address] = recordAt(address);
        auto type = typeOfColumn.find(address.column.value);
        if (type == typeOfColumn.end())
            type = typeOfColumn.emplace(address.column.value, getColumnType(static_cast<uint64_t>(address.column.value))).first;
        // The type noted here is the one inferred for the column, where mergeCells notes the type
        // of the value itself.
        types[address] = type->second;
        return 0;
    });
    if (!mergedRegionsAdd(mergedRegions, range, main, preserved, types)) return false;
    range.forEachAddress([&](const CellAddress& address) {
        if (address != range.start) clearCell(address);
        return 0;
    });
    if (conditionalFormatting) conditionalFormatting->onRangeCleared(range);
    return true;
}

std::optional<PreservedCells> Sheet::unmergeCells(const CellRange& range) {
    return mergedRegionsRemove(mergedRegions, range);
}

bool Sheet::unmergeAndRestore(const CellRange& range) {
    std::optional<PreservedCells> preserved = mergedRegionsRemove(mergedRegions, range);
    // False means that nothing was written back: either no region came off or it had kept no
    // cells.
    if (!preserved || preserved->empty()) return false;
    for (const auto& [address, record] : *preserved) setCellRecord(address, record);
    return true;
}

// ---- clearing whole rows and columns ----

void Sheet::clearColumn(uint64_t column) {
    if (column > static_cast<uint64_t>(kLastColumn)) return;
    // The version goes up before the work and also when the column turns out to be empty. Relaxed
    // order is enough for a plain count that publishes no other data.
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    // Storage and indexes go by the physical column, conditional formats by the logical one, so
    // both numbers are needed below.
    uint64_t physical = physicalColumn(column);
    if (activePagedStore()) {
        auto logical = static_cast<int32_t>(column);
        // The range reaches to the largest row number, which is cheap because clearPagedRange cuts
        // it to the rows the store has.
        CellRange whole(CellAddress(0, logical), CellAddress(std::numeric_limits<int32_t>::max(), logical));
        // False means no cell held a value, so indexes and formats have nothing to hear about.
        if (!clearPagedRange(whole)) return;
        if (indexManager) noteIndexedChange(physical);
        if (conditionalFormatting) conditionalFormatting->onRangeChanged(whole);
        return;
    }
    OptimizedCellMap removed = storage.removeColumns(physical, 1);
    if (removed.empty()) return;
    formulaResults.clear();
    // The bounds start at opposite extremes so that the first address sets them: cells in rows 4,
    // 9 and 7 give rows 4 to 9.
    int32_t firstRow = std::numeric_limits<int32_t>::max();
    int32_t lastRow = 0;
    for (const auto& [address, entry] : removed) {
        firstRow = std::min(firstRow, address.row.value);
        lastRow = std::max(lastRow, address.row.value);
    }
    if (indexManager) noteIndexedChange(physical);
    // Only the rows that held something changed.
    auto logical = static_cast<int32_t>(column);
    if (conditionalFormatting)
        conditionalFormatting->onRangeChanged(CellRange(CellAddress(firstRow, logical), CellAddress(lastRow, logical)));
}

void Sheet::clearRow(uint64_t row) {
    if (row >= getRowLimit()) return;
    dataVersion.fetch_add(1, std::memory_order_relaxed);
    if (paged::PagedStorage* store = activePagedStore()) {
        auto r = static_cast<int32_t>(row);
        CellRange line(CellAddress(r, 0), CellAddress(r, kLastColumn));
        if (!clearPagedRange(line)) return;
        // Each column of the store is marked, whether or not it held a value in this row. The
        // numbers are physical already and need no mapping.
        if (indexManager)
            for (int32_t column = 0; column < store->getColumnCount(); ++column)
                noteIndexedChange(static_cast<uint64_t>(column));
        if (conditionalFormatting) conditionalFormatting->onRangeChanged(line);
        return;
    }
    // The addresses are copied out first, so the removal below does not change what is being
    // walked.
    std::vector<CellAddress> cells = storage.getRowCells(row);
    if (cells.empty()) return;
    for (const CellAddress& address : cells) storage.removeCell(address);
    formulaResults.clear();
    // Only columns that had a cell in this row are marked. The addresses come from storage, so
    // their columns are physical.
    if (indexManager)
        for (const CellAddress& address : cells) noteIndexedChange(static_cast<uint64_t>(address.column.value));
    auto r = static_cast<int32_t>(row);
    if (conditionalFormatting)
        conditionalFormatting->onRangeChanged(CellRange(CellAddress(r, 0), CellAddress(r, kLastColumn)));
}

// ---- format rules ----

CellStyle Sheet::getEffectiveCellStyle(const CellAddress& address) {
    CellStyle effective;
    CellStyle own = getCell(address).style;
    effective.textColor = own.textColor;
    effective.backgroundColor = own.backgroundColor;
    effective.bold = own.bold;
    effective.italic = own.italic;
    effective.underline = own.underline;
    for (const FormatRule& rule : formatRules) {
        // The first enabled rule that covers the cell and whose condition holds decides; the order
        // of formatRules is therefore their priority. The condition comes last because it has to
        // read the cell's value.
        if (!rule.enabled || !rule.range.contains(address) || !evaluateRuleCondition(address, rule.condition)) continue;
        // Colours are replaced by the rule's, but the font flags are only ever switched on: a bold
        // cell stays bold under a rule that does not ask for bold.
        effective.textColor = rule.style.fontColor;
        effective.backgroundColor = rule.style.backgroundColor;
        if (rule.style.fontBold) effective.bold = true;
        if (rule.style.fontItalic) effective.italic = true;
        if (rule.style.fontUnderline) effective.underline = true;
        break;
    }
    return effective;
}

bool Sheet::evaluateRuleCondition(const CellAddress& address, const ConditionalCondition& condition) {
    // Header cells match no rule, not even NotEqual or IsEmpty. A negative row skips the test
    // because the cast would turn it into a huge row number.
    if (address.row.value >= 0 && isHeaderRow(static_cast<uint64_t>(address.row.value))) return false;
    CellValue value = getCellValue(address);
    if (condition.type != ConditionalCondition::Type::CellValue || condition.values.empty()) return false;
    const CellValue& first = condition.values[0];
    // Ordering needs numbers on all sides; with anything else the comparison is false. This must
    // be tested before asNumber is used.
    auto numbers = [&](std::initializer_list<const CellValue*> values) {
        return std::all_of(values.begin(), values.end(), [](const CellValue* v) { return v->isNumber(); });
    };
    switch (condition.operator_) {
        case Operator::Equal:
            return sameContent(value, first);
        case Operator::NotEqual:
            // The exact opposite of Equal, so an empty cell does match "not equal to 5".
            return !sameContent(value, first);
        case Operator::GreaterThan:
            return numbers({&value, &first}) && value.asNumber() > first.asNumber();
        case Operator::LessThan:
            return numbers({&value, &first}) && value.asNumber() < first.asNumber();
        case Operator::GreaterThanOrEqual:
            return numbers({&value, &first}) && value.asNumber() >= first.asNumber();
        case Operator::LessThanOrEqual:
            return numbers({&value, &first}) && value.asNumber() <= first.asNumber();
        case Operator::Between:
        case Operator::NotBetween: {
            if (condition.values.size() < 2) return false;
            const CellValue& second = condition.values[1];
            // A value that is not a number fails NotBetween as well, so text is not counted as
            // lying outside the bounds.
            if (!numbers({&value, &first, &second})) return false;
            double v = value.asNumber();
            // Both bounds belong to the range: with 10 and 20, the values 10 and 20 match Between
            // and do not match NotBetween.
            if (condition.operator_ == Operator::Between) return first.asNumber() <= v && v <= second.asNumber();
            return v < first.asNumber() || v > second.asNumber();
        }
        case Operator::Contains:
            // Case is ignored here and in NotContains, by lowering both texts.
            return lowerAscii(value.toString()).find(lowerAscii(first.toString())) != std::string::npos;
        case Operator::NotContains:
            return lowerAscii(value.toString()).find(lowerAscii(first.toString())) == std::string::npos;
        case Operator::StartsWith:
            // Case counts here and in EndsWith: "Total" starts with "To" but not with "to".
            return value.toString().starts_with(first.toString());
        case Operator::EndsWith:
            return value.toString().ends_with(first.toString());
        case Operator::IsEmpty:
            return value.isEmpty();
        case Operator::IsNotEmpty:
            return !value.isEmpty();
    }
    return false;
}

}  // namespace spreadsheet::storage
