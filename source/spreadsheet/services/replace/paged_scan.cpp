// Row-block scans of paged tables for replace-all.

#include "spreadsheet/services/replace/paged_scan.h"

#include <algorithm>
#include <span>

#include "spreadsheet/services/search/search_engine.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::replace {

using core::types::CellAddress;
using core::types::CellValue;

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
        const search::CellMatcher test(query, matchCase, matchEntireCell);
        for (size_t column = firstColumn; column < endColumn; ++column)
            if (test.matches(store->getCellValue(0, static_cast<int32_t>(column)))) hits.emplace_back(0, static_cast<int32_t>(column));
    }
    // The pages are read side by side, each page's hits kept apart until all
    // are in, then put in row order.
    const int32_t firstPage = firstRow / storage::paged::kRowsPerPage;
    std::vector<std::vector<CellAddress>> pageHits(static_cast<size_t>((endRow - 1) / storage::paged::kRowsPerPage - firstPage + 1));
    store->visitRowsParallel(firstRow, endRow, [&](int32_t from, int32_t, std::span<const std::vector<CellValue>> rows) {
        // One matcher a page: its buffers are not shared between threads.
        const search::CellMatcher test(query, matchCase, matchEntireCell);
        auto& found = pageHits[static_cast<size_t>(from / storage::paged::kRowsPerPage - firstPage)];
        for (size_t r = 0; r < rows.size(); ++r) {
            const auto& cells = rows[r];
            const auto row = static_cast<int32_t>(from + static_cast<int32_t>(r));
            for (size_t column = firstColumn; column < std::min(endColumn, cells.size()); ++column)
                if (test.matches(cells[column])) found.emplace_back(row, static_cast<int32_t>(column));
        }
    });
    for (const auto& found : pageHits) hits.insert(hits.end(), found.begin(), found.end());
    // Rows are judged once the pages are left: a filter may read the table.
    std::erase_if(hits, [&](const CellAddress& hit) { return !searchable(static_cast<uint64_t>(hit.row.value)); });
    return hits;
}

}  // namespace spreadsheet::services::replace
