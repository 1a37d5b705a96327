// Row-block scans of paged tables for replace-all.

#include "spreadsheet/services/replace/paged_scan.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::replace {

using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;

namespace {

// What dates, times and date-times show ("2024-01-31T08:00:00"), and what a
// finite number formatted by the value itself shows ("-1.5", "1.000000e+09").
constexpr std::string_view kDateAlphabet = "0123456789-:T";
constexpr std::string_view kLowerDateAlphabet = "0123456789-:t";
constexpr std::string_view kNumberAlphabet = "0123456789-.e+";

// Whether every character the query needs (its "%" aside in a pattern) is
// in the alphabet: when not, no text written in that alphabet matches.
bool fitsAlphabet(std::string_view query, bool pattern, std::string_view alphabet) {
    return std::all_of(query.begin(), query.end(), [&](char c) {
        return (pattern && c == '%') || alphabet.find(c) != std::string_view::npos;
    });
}

bool isTemporal(CellType type) { return type == CellType::Date || type == CellType::Time || type == CellType::DateTime; }

// The engine's test of one cell: its display text (a Text value's own bytes),
// lower-cased unless matchCase, equal to the query, matching it as a "%"
// pattern, or holding it. Numbers and dates whose display text cannot match
// are passed over without formatting them.
class CellTest {
public:
    CellTest(const std::string& query, bool matchCase, bool entireCell)
        : matchCase(matchCase),
          entireCell(entireCell),
          pattern(!entireCell && query.find('%') != std::string::npos),
          compared(matchCase ? query : indexing::lowerText(query)),
          queryHasDigit(std::any_of(query.begin(), query.end(), [](char c) { return c >= '0' && c <= '9'; })),
          fitsDates(fitsAlphabet(compared, pattern, matchCase ? kDateAlphabet : kLowerDateAlphabet)),
          fitsNumbers(fitsAlphabet(compared, pattern, kNumberAlphabet)) {}

    bool operator()(const CellValue& value) {
        if (value.isEmpty()) return false;
        std::string_view text;
        const CellType type = value.type();
        if (type == CellType::Text) {
            text = value.textView();
        } else {
            // Finite numbers and dates show a digit; a date shows only its alphabet.
            const bool finiteNumber = type == CellType::Number && std::isfinite(value.asNumber());
            if (entireCell && !queryHasDigit && (finiteNumber || isTemporal(type))) return false;
            if (isTemporal(type) && !fitsDates) return false;
            if (finiteNumber && !fitsNumbers && value.numberText().empty() && !value.isCurrency()) return false;
            display = value.toString();
            text = display;
        }
        if (!matchCase) {
            indexing::lowerTextInto(text, lowered);
            text = lowered;
        }
        if (entireCell) return text == compared;
        if (pattern) return search::SearchEngine::wildcardMatch(text, compared);
        return text.find(compared) != std::string_view::npos;
    }

private:
    bool matchCase;
    bool entireCell;
    bool pattern;
    std::string compared;
    bool queryHasDigit;
    bool fitsDates;
    bool fitsNumbers;
    std::string display;
    std::string lowered;
};

}  // namespace

std::optional<std::vector<CellAddress>> findInPages(storage::Sheet& sheet, const std::string& query, bool matchCase,
                                                    bool matchEntireCell,
                                                    const std::function<bool(uint64_t row)>& searchable) {
    storage::paged::PagedStorage* store = sheet.isPagedMode() ? sheet.getPagedStorage() : nullptr;
    if (!store || sheet.isColumnOrderActive()) return std::nullopt;
    std::vector<CellAddress> hits;
    const core::types::CellRange range = sheet.getDataRange();
    if (range.start.row.value < 0 || range.start.column.value < 0 || range.end.row.value < range.start.row.value ||
        range.end.column.value < range.start.column.value)
        return hits;
    const auto firstColumn = static_cast<size_t>(range.start.column.value);
    const auto endColumn = static_cast<size_t>(range.end.column.value) + 1;
    const int32_t firstRow = range.start.row.value;
    const int32_t endRow = range.end.row.value + 1;
    if (firstRow == 0 && store->hasHeader()) {
        // The header row shows its names, kept beside its page.
        CellTest test(query, matchCase, matchEntireCell);
        for (size_t column = firstColumn; column < endColumn; ++column)
            if (test(store->getCellValue(0, static_cast<int32_t>(column)))) hits.emplace_back(0, static_cast<int32_t>(column));
    }
    // The pages are read side by side, each page's hits kept apart until all
    // are in, then put in row order.
    const int32_t firstPage = firstRow / storage::paged::kRowsPerPage;
    std::vector<std::vector<CellAddress>> pageHits(static_cast<size_t>((endRow - 1) / storage::paged::kRowsPerPage - firstPage + 1));
    store->visitRowsParallel(firstRow, endRow, [&](int32_t from, int32_t, std::span<const std::vector<CellValue>> rows) {
        CellTest test(query, matchCase, matchEntireCell);
        auto& found = pageHits[static_cast<size_t>(from / storage::paged::kRowsPerPage - firstPage)];
        for (size_t r = 0; r < rows.size(); ++r) {
            const auto& cells = rows[r];
            const auto row = static_cast<int32_t>(from + static_cast<int32_t>(r));
            for (size_t column = firstColumn; column < std::min(endColumn, cells.size()); ++column)
                if (test(cells[column])) found.emplace_back(row, static_cast<int32_t>(column));
        }
    });
    for (const auto& found : pageHits) hits.insert(hits.end(), found.begin(), found.end());
    // Rows are judged once the pages are left: a filter may read the table.
    std::erase_if(hits, [&](const CellAddress& hit) { return !searchable(static_cast<uint64_t>(hit.row.value)); });
    return hits;
}

}  // namespace spreadsheet::services::replace
