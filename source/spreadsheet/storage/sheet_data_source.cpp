// The other shapes of a sheet: its ICellStorage adapter, the view that formula
// evaluation reads, and the sub-interface objects the facade asks for,
// among them the fill operations.

#include <algorithm>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::storage {

// ---- ICellStorage adapter ----

CellValue SheetDataSourceAdapter::getCellValue(const CellAddress& address) { return sheet->getCellValue(address); }
Cell SheetDataSourceAdapter::getCell(const CellAddress& address) { return sheet->getCell(address); }
CellRange SheetDataSourceAdapter::getDataRange() { return sheet->getDataRange(); }
bool SheetDataSourceAdapter::hasValue(const CellAddress& address) { return sheet->hasValue(address); }

// No sheet gives nullopt, which a caller can tell apart from a sheet whose map is empty.
std::optional<core::interfaces::CellMap> SheetDataSourceAdapter::getCells() {
    if (!sheet) return std::nullopt;
    return sheet->getCells();
}

Result<void> SheetDataSourceAdapter::setCellValue(const CellAddress& address, const CellValue& value) {
    return sheet->setCellValue(address, value);
}
Result<void> SheetDataSourceAdapter::setCell(const CellAddress& address, const Cell& cell) {
    return sheet->setCell(address, cell);
}
Result<void> SheetDataSourceAdapter::clearCell(const CellAddress& address) { return sheet->clearCell(address); }
Result<void> SheetDataSourceAdapter::clearRange(const CellRange& range) { return sheet->clearRange(range); }
std::string SheetDataSourceAdapter::getName() { return sheet->getSheetName(); }
Result<void> SheetDataSourceAdapter::rename(const std::string& name) { return sheet->rename(name); }
int64_t SheetDataSourceAdapter::getId() { return sheet->getSheetId(); }
bool SheetDataSourceAdapter::isValidAddress(const CellAddress& address) { return sheet->isValidAddress(address); }
uint64_t SheetDataSourceAdapter::getMaxRows() { return sheet->getMaxRows(); }
uint64_t SheetDataSourceAdapter::getRowLimit() { return sheet->getRowLimit(); }
uint64_t SheetDataSourceAdapter::getMaxColumns() { return sheet->getMaxColumns(); }
bool SheetDataSourceAdapter::isCellMerged(const CellAddress& address) { return sheet->isCellMerged(address); }
CellRange SheetDataSourceAdapter::getMergedRange(const CellAddress& address) { return sheet->getMergedRange(address); }
CellAddress SheetDataSourceAdapter::getMergeMainCell(const CellAddress& address) {
    return sheet->getMergeMainCell(address);
}
Cell SheetDataSourceAdapter::getCellAgain(const CellAddress& address) { return sheet->getCell(address); }
void SheetDataSourceAdapter::setCellRecord(const CellAddress& address, const Cell& cell) {
    sheet->setCellRecord(address, cell);
}
std::pair<uint64_t, uint64_t> SheetDataSourceAdapter::getUsedExtent() { return sheet->getUsedExtent(); }

// ---- formula view ----

CellValue SheetFormulaView::getStoredValue(const CellAddress& address) {
    // References shifted by a formula can point above or left of the sheet; they read as empty and
    // never reach the column translation.
    if (address.row.value < 0 || address.column.value < 0) return CellValue();
    // The active paged store takes the place of the in-memory one, so it has to be asked first.
    // Both are keyed by physical columns, hence the translation on either path.
    if (paged::PagedStorage* store = sheet_.activePagedStore()) {
        CellAddress physical = sheet_.toPhysical(address);
        return store->getCellValue(physical.row.value, physical.column.value);
    }
    return sheet_.storage.getValue(sheet_.toPhysical(address));
}

std::string SheetFormulaView::getFormulaText(const CellAddress& address) {
    if (address.row.value < 0 || address.column.value < 0) return {};
    return sheet_.getFormula(address);
}

// Fetches the formula text and the value with a single lookup in the in-memory store. Negative
// addresses and paged sheets take the base class's way instead.
CellValue SheetFormulaView::readCell(const CellAddress& address, std::string& formula) {
    if (address.row.value < 0 || address.column.value < 0 || sheet_.activePagedStore())
        return FormulaSheetView::readCell(address, formula);
    auto stored = sheet_.storage.getCell(sheet_.toPhysical(address));
    // Nothing is stored here, so formula is left exactly as the caller passed it in.
    if (!stored) return CellValue();
    formula = sheet_.formulaTextOf(*stored);
    // A cell with a formula returns an empty value next to its text: the value kept in the record
    // is not handed out as if it were the formula's result.
    return formula.empty() ? stored->value : CellValue();
}

// Offers the sheet's kept formula results, or null when they must not be used and each result has
// to be computed.
formula::FormulaResults* SheetFormulaView::resultCache() {
    if (!sheet_.columnsShownOnce) return nullptr;
    if (sheet_.activePagedStore()) {
        // Remembers that the sheet was seen on pages, so that results kept before then are not
        // taken up again afterwards.
        sawPages_ = true;
        return nullptr;
    }
    // First call after the sheet has left its pages: cells may have changed in the meantime, so
    // the old results are dropped once and the cache starts afresh.
    if (sawPages_) {
        sheet_.formulaResults.clear();
        sawPages_ = false;
    }
    return &sheet_.formulaResults;
}

// The bottom right corner of the used area in logical columns, or nullopt when nothing is stored.
// Row and column are separate maxima, so the cell at that corner may itself be empty.
std::optional<CellAddress> SheetFormulaView::getLastUsedCell() {
    if (std::optional<CellRange> range = sheet_.pagedDataRange()) return range->end;
    if (sheet_.storage.getCellCount() == 0) return std::nullopt;
    auto [maxRow, maxColumn] = sheet_.storage.getBounds();
    uint64_t lastColumn = maxColumn;
    // The bounds speak of physical columns. Without a column order the two numberings agree and
    // the bound can be used as it is.
    if (!sheet_.columnOrder.empty()) {
        // The rightmost logical column that shows a stored column.
        std::vector<uint64_t> logical = sheet_.logicalColumns();
        // Starts over from 0 so that only shown positions count. If physical columns 0, 1 and 2
        // are shown at 2, 0 and 1 and the bound is 1, the loop compares 2 and 0 and gives 2.
        // Columns past the end of the order stand at their own index. Each physical column up to
        // the bound counts, filled or not, so the answer may lie right of the last filled column.
        lastColumn = 0;
        for (uint64_t physical = 0; physical <= maxColumn; ++physical)
            lastColumn = std::max(lastColumn, physical < logical.size() ? logical[physical] : physical);
    }
    return CellAddress(static_cast<int32_t>(maxRow), static_cast<int32_t>(lastColumn));
}

// ---- fills ----

// The sources of a fill are never among its targets, so each target can take
// its source's record as it is when written.
void DataOpsStub::fillDown(const CellRange& range) {
    // Copies the first row of the range that is not the header into the rows below it, as whole
    // stored records and not just as values.
    if (!sheet) return;
    int32_t startRow = range.start.row.value, endRow = range.end.row.value;
    if (startRow == endRow) return;
    // With the header in row 0 and a range of rows 0 to 4, row 1 becomes the source and rows 2 to
    // 4 are written.
    int32_t sourceRow = sheet->isHeaderRow(static_cast<uint64_t>(startRow)) ? startRow + 1 : startRow;
    if (sourceRow > endRow) return;
    for (int32_t row = sourceRow + 1; row <= endRow; ++row) {
        // A range that starts above the header can still run across it; the header keeps its
        // content.
        if (sheet->isHeaderRow(static_cast<uint64_t>(row))) continue;
        for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column)
            sheet->copyStoredCell(CellAddress(sourceRow, column), CellAddress(row, column));
    }
}

// Copies the first column over the columns to its right, row by row. The header row is not treated
// apart here, unlike in fillDown.
void DataOpsStub::fillRight(const CellRange& range) {
    if (!sheet) return;
    int32_t startColumn = range.start.column.value, endColumn = range.end.column.value;
    if (startColumn == endColumn) return;
    for (int32_t column = startColumn + 1; column <= endColumn; ++column) {
        for (int32_t row = range.start.row.value; row <= range.end.row.value; ++row)
            sheet->copyStoredCell(CellAddress(row, startColumn), CellAddress(row, column));
    }
}

// Extends a range outwards by count cells in one direction. Each line across the fill is handled
// alone: its source values are read first, then the targets are written from them. Only values are
// carried over, not the whole records that fillDown copies. The direction test relies on kUp being
// the lowest code and kRight the highest.
void DataOpsStub::autoFill(const CellRange& range, int32_t direction, uint64_t count, int32_t mode) {
    if (!sheet || direction < kUp || direction > kRight) return;
    bool vertical = direction == kUp || direction == kDown;

    // A fill past row 0 or column 0 is refused before anything is written.
    if (direction == kUp) range.start.row.subtractSize(count);
    if (direction == kLeft) range.start.column.subtractSize(count);

    // Every row the table holds can be filled, past the fixed limit too.
    const uint64_t rowLimit = sheet->getRowLimit();
    // A line is a column when filling up or down and a row when filling left or right.
    int32_t firstLine = vertical ? range.start.column.value : range.start.row.value;
    int32_t lastLine = vertical ? range.end.column.value : range.end.row.value;
    for (int32_t line = firstLine; line <= lastLine; ++line) {
        // The line's source values, in reading order.
        std::vector<CellValue> sources;
        // The header's text is left out of the sources, so it is neither repeated nor taken for
        // the start of a series.
        if (vertical) {
            for (int32_t row = range.start.row.value; row <= range.end.row.value; ++row)
                if (!sheet->isHeaderRow(static_cast<uint64_t>(row))) sources.push_back(sheet->getCellValue(CellAddress(row, line)));
        } else {
            for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column)
                sources.push_back(sheet->getCellValue(CellAddress(line, column)));
        }

        // The step comes from the first two sources alone and stays 1 for a single number. With 2,
        // 5 and 9 it is 3, and a downward series goes on from the last value with 12, 15 and so
        // on.
        double step = 1.0;
        if (mode == kSeries && sources.size() >= 2 && sources[0].isNumber() && sources[1].isNumber())
            step = sources[1].asNumber() - sources[0].asNumber();

        for (uint64_t i = 0; i < count; ++i) {
            // Worked out in 64 bits, as the end of the range plus a large count could overflow a
            // 32-bit row or column.
            int64_t target = 0;
            switch (direction) {
                case kDown: target = int64_t{range.end.row.value} + static_cast<int64_t>(i) + 1; break;
                case kUp: target = int64_t{range.start.row.value} - static_cast<int64_t>(i) - 1; break;
                case kRight: target = int64_t{range.end.column.value} + static_cast<int64_t>(i) + 1; break;
                default: target = int64_t{range.start.column.value} - static_cast<int64_t>(i) - 1; break;
            }
            // Downwards and to the right, each further target lies beyond this one, so the line
            // ends here. The fill is cut short at the edge without an error, and the cells already
            // written stay.
            if (target >= static_cast<int64_t>(vertical ? rowLimit : sheet->getMaxColumns())) break;
            // The skipped header row still uses up its i, so the row after it gets the value it
            // would have had without the skip.
            if (vertical && sheet->isHeaderRow(static_cast<uint64_t>(target))) continue;

            // Stays empty when the line has no sources, as when the range holds nothing but the
            // header row; the targets are then written as empty.
            CellValue value;
            if (!sources.empty()) {
                const CellValue& last = sources.back();
                if (mode == kSeries && last.isNumber()) {
                    // Multiplies the step by the distance rather than adding it to the previous
                    // result, which keeps rounding errors from piling up. Filling down from 10 and
                    // 20, i = 0 gives 20 + 1 * 10 = 30 and i = 1 gives 40.
                    value = CellValue::fromNumberFormatted(last.asNumber() + static_cast<double>(i + 1) * step);
                } else if (mode == kCycle) {
                    // Starts again from the first source when they run out: with three sources, i
                    // = 3 takes the first once more.
                    value = sources[i % sources.size()];
                } else {
                    // Also reached by a series whose last source is not a number, and by mode
                    // codes other than the two tested above.
                    value = last;
                }
            }
            // The line number is the column in a vertical fill and the row in a horizontal one.
            CellAddress address = vertical ? CellAddress(static_cast<int32_t>(target), line)
                                           : CellAddress(line, static_cast<int32_t>(target));
            sheet->setCellValue(address, value);
        }
    }
}

// Moves the start of a range that begins at or above the header down to the first data row, so
// rows above the header drop out too. A range that begins below the header is left as it is, and
// the end is kept in either case.
void DataOpsStub::excludeHeaderRow(CellRange& range) {
    if (!sheet || !sheet->hasHeaderRow()) return;
    if (static_cast<uint64_t>(range.start.row.value) > sheet->getHeaderRowIndex()) return;
    range = CellRange(CellAddress(static_cast<int32_t>(sheet->getFirstDataRow()), range.start.column.value), range.end);
}

// ---- small sub-interface objects ----

CellRange RangesStub::getRange(const std::string& name) {
    auto found = ranges.find(name);
    // An unknown name gives the single cell at row 0, column 0, which a caller cannot tell from a
    // range really set to that cell.
    return found == ranges.end() ? CellRange(CellAddress(0, 0), CellAddress(0, 0)) : found->second;
}

std::map<std::string, std::string> RangesStub::listRanges() {
    std::map<std::string, std::string> texts;
    for (const auto& [name, range] : ranges) texts[name] = range.toString();
    return texts;
}

// Visits the ranges until the callback returns something other than 0 and passes that answer on. A
// result of 0 means that none stopped the walk, or that there were no ranges. The callback must
// not remove the entry it is being shown, as the loop still stands on it.
int32_t NamedRangesStub::forEachRange(const std::function<int32_t(const std::string&, const CellRange&)>& callback) {
    for (const auto& [name, range] : ranges) {
        int32_t answer = callback(name, range);
        if (answer != 0) return answer;
    }
    return 0;
}

void SheetStructureStub::setColumnType(uint64_t column, int32_t code) {
    if (sheet) sheet->setColumnType(column, code);
}

int32_t SheetStructureStub::getColumnType(uint64_t column) {
    // Without a sheet the answer is Text, whereas an untyped column without values on a real sheet
    // gives Empty.
    return sheet ? sheet->getColumnType(column) : static_cast<int32_t>(core::types::CellType::Text);
}

bool DataOperationsStub::runColumnOperation(const CellRange&, const std::vector<uint64_t>&) { return false; }

DataStatistics DataOperationsStub::getStatistics() { return DataStatistics(); }

std::string ConditionalFormattingWrapper::addRule(const CellRange& range,
                                                  const formatting::ConditionalCondition& condition,
                                                  const formatting::ConditionalStyle& style) {
    return manager->addRule(range, condition, style, std::string(), 0);
}

void ConditionalFormattingWrapper::removeRulesInRange(const CellRange& range) { manager->removeRulesInRange(range); }
bool ConditionalFormattingWrapper::removeRule(const std::string& id) { return manager->removeRule(id); }
formatting::ConditionalStyle ConditionalFormattingWrapper::getCellFormat(const CellAddress& address) {
    return manager->getCellFormat(address);
}
void ConditionalFormattingWrapper::reapplyAll() { manager->reapplyAll(); }

// ---- factories on the sheet ----

std::unique_ptr<SelectionStub> Sheet::createSelectionStub() { return std::make_unique<SelectionStub>(); }
// The object is given a plain pointer to this sheet, which does not keep the sheet alive, so it
// must not be used after the sheet is gone. The same goes for the other factories that pass this.
std::unique_ptr<SheetStructureStub> Sheet::createStructureStub() { return std::make_unique<SheetStructureStub>(this); }
std::unique_ptr<DataOpsStub> Sheet::createDataOpsStub() { return std::make_unique<DataOpsStub>(this); }
std::unique_ptr<RangesStub> Sheet::createRangesStub() { return std::make_unique<RangesStub>(this); }
std::unique_ptr<NamedRangesStub> Sheet::createNamedRangesStub() { return std::make_unique<NamedRangesStub>(); }
std::unique_ptr<ConditionalFormattingWrapper> Sheet::createConditionalFormattingWrapper() {
    // The manager is lent as a raw pointer and stays owned on the sheet's side, so the wrapper
    // must not be used once that manager has been destroyed or replaced.
    return std::make_unique<ConditionalFormattingWrapper>(this, conditionalFormatting.get());
}
std::unique_ptr<DataOperationsStub> Sheet::createDataOperationsStub() { return std::make_unique<DataOperationsStub>(); }

}  // namespace spreadsheet::storage
