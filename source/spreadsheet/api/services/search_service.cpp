/*
 * Finds text in the bound sheet and replaces it, looking at the cells' values as text. The
 * searched area is a range set by the caller or, failing that, the sheet's current data range.
 * Finding all matches may go through column indexes, while finding the next one walks cells
 * outward from a start and wraps around. Replacing everywhere first collects the addresses and
 * then rewrites them one by one. The public searches and replacements check readiness and refuse
 * an empty search text before they touch the sheet.
 */
#include "spreadsheet/api/services/search_service.h"

#include <algorithm>
#include <exception>

#include "spreadsheet/history/command.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace spreadsheet::api::services {

namespace {

using core::errors::Result;
using core::types::CellValue;
using spreadsheet::services::indexing::lowerText;

const char* const kNotReady = "SearchService not ready: no active sheet";

// Whether `text` holds `wanted` (or equals it), as the options compare.
bool textMatches(const std::string& text, const std::string& wanted, const SearchOptions& options) {
    if (options.matchCase) return options.matchEntireCell ? text == wanted : text.find(wanted) != std::string::npos;
    // Both sides are lowered, so with matchCase off "Total" is found by "TOTAL".
    const std::string lowered = lowerText(text);
    const std::string needle = lowerText(wanted);
    return options.matchEntireCell ? lowered == needle : lowered.find(needle) != std::string::npos;
}

// Row-major order of two addresses.
bool before(const CellAddress& a, const CellAddress& b) {
    // Columns count only within the same row: row 1, column 9 comes before row 2, column 0. Equal
    // addresses give false both ways, as std::sort requires.
    return a.row.value != b.row.value ? a.row.value < b.row.value : a.column.value < b.column.value;
}

}  // namespace

void SearchService::dispose() {
    sheet.reset();
    // Dropping the flag is enough, since the old range is not consulted while it is false.
    searchRangeSet = false;
}

void SearchService::setActiveSheet(std::shared_ptr<storage::Sheet> newSheet) {
    sheet = std::move(newSheet);
    // A range set by the caller survives a change of sheet; otherwise the range follows the new
    // sheet.
    if (!searchRangeSet && sheet) searchRange = sheet->getDataRange();
}

void SearchService::setSearchRange(const CellRange& range) {
    searchRange = range;
    searchRangeSet = true;
}

void SearchService::resetSearchRange() {
    searchRangeSet = false;
    if (sheet) searchRange = sheet->getDataRange();
}

// Without a set range the data range is asked for anew, so cells added since binding are covered.
// The sheet is used unchecked, so callers test isReady() first.
CellRange SearchService::searchedArea() { return searchRangeSet ? searchRange : sheet->getDataRange(); }

bool SearchService::matches(const CellAddress& address, const std::string& text, const SearchOptions& options) {
    // Values are the only thing compared here, so turning searchValues off means no cell matches.
    if (!options.searchValues) return false;
    const core::Cell cell = sheet->getCellAt(address);
    if (cell.isEmpty()) return false;
    const std::string shown = cell.value.toString();
    // Numbers and other kinds are compared by their toString() text, and a value whose text is
    // empty cannot match.
    return !shown.empty() && textMatches(shown, text, options);
}

std::vector<CellAddress> SearchService::findWithIndex(const std::string& text, const SearchOptions& options) {
    auto manager = sheet->getIndexManager();
    const CellRange area = sheet->getDataRange();
    const std::vector<uint64_t> order = sheet->getColumnOrder();
    std::vector<CellAddress> found;
    for (int32_t column = area.start.column.value; column <= area.end.column.value; ++column) {
        const auto logical = static_cast<uint64_t>(column);
        // Indexes are kept by physical column while addresses use the logical one. With the order
        // {2, 0, 1}, logical column 0 looks up index 2, yet its hits are reported in column 0.
        // Columns past the end of the order keep their own number.
        const uint64_t physical = logical < order.size() ? order[logical] : logical;
        if (manager->hasIndex(physical)) {
            std::vector<uint64_t> rows;
            const bool asked = options.exactLookup || options.patternLookup;
            if (options.exactLookup) {
                rows = manager->searchExact(physical, CellValue::fromText(text));
            } else if (options.patternLookup) {
                rows = manager->searchPattern(physical, text);
            } else {
                // The index compares without regard to case; its candidates
                // are checked against the options below.
                rows = manager->searchContains(physical, text);
            }
            for (uint64_t row : rows) {
                const CellAddress address(static_cast<int32_t>(row), column);
                // Rows from an exact or pattern lookup are taken as they are, without the case and
                // entire-cell options. Rows from the contains lookup still have to pass matches().
                if (asked || matches(address, text, options)) found.push_back(address);
            }
            continue;
        }
        // A column without an index is scanned cell by cell, so indexed and unindexed columns can
        // be mixed in one search.
        for (int32_t row = area.start.row.value; row <= area.end.row.value; ++row) {
            const CellAddress address(row, column);
            if (matches(address, text, options)) found.push_back(address);
        }
    }
    return found;
}

Result<std::vector<CellAddress>> SearchService::findAll(const std::string& text, const SearchOptions& options) {
    using Addresses = std::vector<CellAddress>;
    if (!isReady()) return Result<Addresses>::err(kNotReady);
    if (text.empty()) return Result<Addresses>::err("Search text cannot be empty");
    try {
        Addresses found;
        // The index path covers the whole data range, so a range set by the caller forces the cell
        // walk.
        if (!searchRangeSet && canUseIndex()) {
            found = findWithIndex(text, options);
        } else {
            searchedArea().forEachAddress([&](const CellAddress& address) {
                if (matches(address, text, options)) found.push_back(address);
                return 0;
            });
        }
        // The index path collects column by column; sorting puts the hits in reading order. It
        // must also precede std::unique, which removes only neighbouring duplicates.
        std::sort(found.begin(), found.end(), before);
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return Result<Addresses>::ok(std::move(found));
    } catch (const std::exception& e) {
        return Result<Addresses>::err(std::string("Search failed: ") + e.what());
    }
}

Result<CellAddress> SearchService::findFirst(const std::string& text, const CellAddress& start,
                                             const SearchOptions& options) {
    if (!isReady()) return Result<CellAddress>::err(kNotReady);
    if (text.empty()) return Result<CellAddress>::err("Search text cannot be empty");
    try {
        const CellRange area = searchedArea();
        const bool forward = options.direction == 0;
        const bool inside = area.contains(start);
        const int32_t columns = area.end.column.value - area.start.column.value + 1;
        // The product is formed in 64 bits, because a large area can exceed what 32 bits hold.
        const int64_t cells = int64_t(area.end.row.value - area.start.row.value + 1) * columns;
        // The i-th cell in the direction of the search.
        auto addressAt = [&](int64_t i) {
            // Counting from the far end turns the same walk backward. With 2 rows of 3 columns
            // starting at (0, 0), i = 4 is cell (1, 1) going forward; backward it becomes 6 - 1 -
            // 4 = 1, cell (0, 1).
            if (!forward) i = cells - 1 - i;
            return CellAddress(area.start.row.value + int32_t(i / columns), area.start.column.value + int32_t(i % columns));
        };
        // The first pass looks at the cells beyond the start cell, the wrapped
        // pass at those before it; a start outside the area leaves only the
        // wrapped pass, over the whole area.
        for (const bool wrapped : {false, true}) {
            if (!wrapped && !inside) continue;
            for (int64_t i = 0; i < cells; ++i) {
                const CellAddress address = addressAt(i);
                // Skipping the start lets a caller pass the last hit to get the next one. If the
                // start is the only match, the result is "No match found".
                if (address == start) continue;
                const bool beyondStart = forward ? before(start, address) : before(address, start);
                // Going forward from (0, 1) in that 2 by 3 area, the first pass tests (0, 2)
                // through (1, 2) and the wrapped pass only (0, 0).
                if (inside && beyondStart == wrapped) continue;
                if (matches(address, text, options)) return Result<CellAddress>::ok(address);
            }
        }
        return Result<CellAddress>::err("No match found");
    } catch (const std::exception& e) {
        return Result<CellAddress>::err(std::string("Search failed: ") + e.what());
    }
}

Result<bool> SearchService::replaceCell(const CellAddress& address, const std::string& find,
                                        const std::string& replacement, const SearchOptions& options,
                                        bool firstOnly) {
    if (!isReady()) return Result<bool>::err(kNotReady);
    if (find.empty()) return Result<bool>::err("Find text cannot be empty");
    try {
        core::Cell cell = sheet->getCellAt(address);
        // A cell that does not match is a normal outcome, reported as false rather than as an
        // error.
        if (!options.searchValues || cell.isEmpty()) return Result<bool>::ok(false);
        const std::string text = cell.value.toString();
        if (text.empty() || !textMatches(text, find, options)) return Result<bool>::ok(false);
        // Positions are found in the lower-cased text and mapped back onto
        // the cell's own text, whose bytes may differ in length.
        const std::string replaced = options.matchEntireCell
                                         ? replacement
                                         : history::replaceText(text, find, replacement, options.matchCase, firstOnly);
        // Only the value of the copied cell changes, so its other fields are written back as read.
        // The new value is made by fromText whatever kind the old one was.
        cell.value = CellValue::fromText(replaced);
        Result<void> written = sheet->setCell(address, cell);
        if (!written.isOk()) return Result<bool>::err("Replace failed: " + written.error.message);
        return Result<bool>::ok(true);
    } catch (const std::exception& e) {
        return Result<bool>::err(std::string("Replace failed: ") + e.what());
    }
}

Result<bool> SearchService::replaceInCell(const CellAddress& address, const std::string& find,
                                          const std::string& replacement, const SearchOptions& options) {
    return replaceCell(address, find, replacement, options, true);
}

Result<int32_t> SearchService::replaceAll(const std::string& find, const std::string& replacement,
                                          const SearchOptions& options) {
    if (!isReady()) return Result<int32_t>::err(kNotReady);
    if (find.empty()) return Result<int32_t>::err("Find text cannot be empty");
    try {
        // The addresses are complete before the first write, so replacing "a" with "aa" does not
        // find its own results again.
        Result<std::vector<CellAddress>> found = findAll(find, options);
        if (!found.isOk()) return Result<int32_t>::err(found.error.message);
        int32_t count = 0;
        for (const CellAddress& address : found.value()) {
            Result<bool> replaced = replaceCell(address, find, replacement, options, false);
            // replaceCell tests the text again, so a hit from an exact or pattern lookup that
            // fails the options is not counted. A cell that cannot be written is passed over and
            // the rest go on.
            if (replaced.isOk() && replaced.value()) ++count;
        }
        return Result<int32_t>::ok(count);
    } catch (const std::exception& e) {
        return Result<int32_t>::err(std::string("Replace all failed: ") + e.what());
    }
}

}  // namespace spreadsheet::api::services
