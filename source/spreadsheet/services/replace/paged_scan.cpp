// Row-block scans of paged tables for replace-all.

#include "spreadsheet/services/replace/paged_scan.h"

#include <algorithm>
#include <string_view>

#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::replace {

using core::types::CellAddress;
using core::types::CellType;
using core::types::CellValue;

namespace {

// The engine's test of one cell: its display text (a Text value's own bytes),
// lower-cased unless matchCase, equal to the query, matching it as a "%"
// pattern, or holding it.
class CellTest {
public:
    CellTest(const std::string& query, bool matchCase, bool entireCell)
        : matchCase(matchCase),
          entireCell(entireCell),
          pattern(!entireCell && query.find('%') != std::string::npos),
          compared(matchCase ? query : indexing::lowerText(query)) {}

    bool operator()(const CellValue& value) {
        if (value.isEmpty()) return false;
        std::string_view text;
        if (value.type() == CellType::Text) {
            text = value.textView();
        } else {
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
    CellTest test(query, matchCase, matchEntireCell);
    const int32_t firstColumn = range.start.column.value;
    const int32_t endColumn = range.end.column.value + 1;
    // A page's rows at a time: each block is one page read.
    constexpr int32_t kBlockRows = storage::paged::kRowsPerPage;
    for (int32_t blockStart = range.start.row.value; blockStart <= range.end.row.value;) {
        const int32_t blockEnd =
            std::min((blockStart / kBlockRows + 1) * kBlockRows, range.end.row.value + 1);
        const auto rows = store->getRange(blockStart, firstColumn, blockEnd, endColumn);
        for (size_t k = 0; k < rows.size(); ++k) {
            const int32_t row = blockStart + static_cast<int32_t>(k);
            if (!searchable(static_cast<uint64_t>(row))) continue;
            for (size_t j = 0; j < rows[k].size(); ++j)
                if (test(rows[k][j])) hits.emplace_back(row, firstColumn + static_cast<int32_t>(j));
        }
        blockStart = blockEnd;
    }
    return hits;
}

}  // namespace spreadsheet::services::replace
