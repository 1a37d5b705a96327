/*
 * Finds texts and value ranges in a chosen set of columns, answering from per-column indexes where
 * they can speak for the cells and by reading cells otherwise. For texts, an index only proposes
 * rows: candidateRows gathers them, testCandidates turns them into sheet rows and tests each cell,
 * and no answer from candidateRows sends the column to scanColumn. Range searches instead take the
 * index's rows as hits without reading the cells. The sorted column list set by setIndexedColumns
 * steers all searches; while it is empty, find and findAll fall back to the base class.
 * findInRange then looks only at columns whose type buildColumnIndex has recorded, so that call
 * has to come first.
 */
#include "spreadsheet/services/search/search_engine_enhanced.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::search {

using core::types::CellType;
using core::types::CellValue;
using indexing::IColumnIndex;
using indexing::RowList;

namespace {

// Bounds the loops that ask the manager column by column which indexes exist: columns 0 to 99 are
// looked at, column 100 is not.
constexpr uint64_t kColumnsLooked = 100;
// Counts non-empty values, not rows, so leading blank cells do not use up the sample in
// detectColumnType.
constexpr uint64_t kTypeSample = 100;

// <0, 0 or >0 for two values of one type; nothing when they do not compare.
std::optional<int> compareSameType(const CellValue& a, const CellValue& b) {
    // Needs only "<", so the same lambda serves text views, numbers and tuples.
    auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (a.type()) {
        case CellType::Text:
            return sign(a.textView(), b.textView());
        case CellType::Number: {
            const double x = a.asNumber();
            const double y = b.asNumber();
            // NaN is neither less nor greater than anything, so sign would answer 0 and make it
            // equal to every number; it is reported as not comparable instead.
            if (std::isnan(x) || std::isnan(y)) return std::nullopt;
            return sign(x, y);
        }
        case CellType::Date: {
            const auto x = a.asDate();
            const auto y = b.asDate();
            // The tuples compare year, then month, then day: 2023-12-31 against 2024-01-01 gives
            // -1 on the year alone. std::tie binds references, which is why x and y are named
            // values.
            return sign(std::tie(x.year, x.month, x.day), std::tie(y.year, y.month, y.day));
        }
        case CellType::DateTime: {
            // Compared by their date part.
            const auto x = a.asDateTime();
            const auto y = b.asDateTime();
            // Two times on one day compare as equal, so a range ending at 2024-03-05 00:00 also
            // holds 2024-03-05 18:00.
            return sign(std::tie(x.year, x.month, x.day), std::tie(y.year, y.month, y.day));
        }
        // Types without an order end here, which makes inRange false for them and findInRange
        // return no hits.
        default:
            return std::nullopt;
    }
}

// Both bounds are inclusive, and all three values must have one type: for 5 to 10, the value 5
// gives low 0 and high -1 and passes, while a text "5" is refused. A NaN leaves low or high
// without a value and so fails too.
bool inRange(const CellValue& value, const CellValue& min, const CellValue& max) {
    if (value.isEmpty() || value.type() != min.type() || min.type() != max.type()) return false;
    const auto low = compareSameType(min, value);
    const auto high = compareSameType(value, max);
    return low && high && *low <= 0 && *high <= 0;
}

bool rowMajor(const CellAddress& a, const CellAddress& b) {
    return a.row.value != b.row.value ? a.row.value < b.row.value : a.column.value < b.column.value;
}

// Gives null for a null manager and for one of another kind, so callers test the pointer before
// use. The shared_ptr keeps ownership.
indexing::AsyncIndexManagerAdapter* adapterOf(const std::shared_ptr<indexing::IIndexManager>& manager) {
    return dynamic_cast<indexing::AsyncIndexManagerAdapter*>(manager.get());
}

}  // namespace

// Whether one cell's display text matches, with the caller's flags.
struct EnhancedSearchEngine::CellTest {
    // Folds the query once here, so that each later call has only the cell's text to fold.
    CellTest(const std::string& query, bool matchCase, bool entireCell)
        : matchCase(matchCase), entireCell(entireCell), compared(matchCase ? query : indexing::lowerText(query)) {}

    // Writes to the mutable buffers although it is const, so one CellTest must not be used by two
    // threads at once. An empty cell never matches.
    bool operator()(const CellValue& value) const {
        if (value.isEmpty()) return false;
        std::string_view text;
        if (value.type() == CellType::Text) {
            text = value.textView();
        } else {
            // The formatted string has to live in a member because `text` is only a view of it and
            // is still read below.
            display = value.toString();
            text = display;
        }
        if (!matchCase) {
            indexing::lowerTextInto(text, lowered);
            text = lowered;
        }
        // A plain comparison or substring search: "%" has no special meaning, so "a%c" matches
        // only where those three characters stand together.
        return entireCell ? text == compared : text.find(compared) != std::string_view::npos;
    }

    bool matchCase;
    bool entireCell;
    std::string compared;
    mutable std::string display;
    mutable std::string lowered;
};

// The first sheet and manager go to the base class, whose searches run when no columns are chosen;
// the methods here read searchSheet and columnIndexManager. The latter may be null, which leaves
// only reading cells. The filter goes to the base and is applied here through isRowSearchable.
EnhancedSearchEngine::EnhancedSearchEngine(storage::Sheet& sheet, std::shared_ptr<indexing::IIndexManager> indexManager,
                                           RowFilter filter,
                                           std::shared_ptr<indexing::IIndexManager> columnIndexManager,
                                           storage::Sheet& searchSheet)
    : SearchEngine(sheet, std::move(indexManager), std::move(filter)),
      columnIndexManager_(std::move(columnIndexManager)),
      searchSheet_(searchSheet) {}

// The list must stay sorted for the binary search in findAll, and free of duplicates or find would
// report a column's hits twice: {3, 1, 3} becomes {1, 3}. A listed column needs no index, as it
// can be scanned. An empty list lifts the restriction for find and findAll.
void EnhancedSearchEngine::setIndexedColumns(const std::vector<uint64_t>& columns) {
    indexedColumns_ = columns;
    std::sort(indexedColumns_.begin(), indexedColumns_.end());
    indexedColumns_.erase(std::unique(indexedColumns_.begin(), indexedColumns_.end()), indexedColumns_.end());
}

// Tells only that an index exists, not that it is current; candidateRows and findInRange check
// isDirty themselves.
bool EnhancedSearchEngine::isColumnIndexed(uint64_t column) {
    return columnIndexManager_ != nullptr && columnIndexManager_->hasIndex(column);
}

// The answer holds for the whole sheet, not per column: a formula count of one already makes
// candidateRows give up on every column and findInRange treat every index as unusable.
bool EnhancedSearchEngine::indexesReflectCells() {
    // Indexes hold stored values per stored column: formulas show computed
    // values, and a column order shows columns elsewhere.
    return !searchSheet_.isColumnOrderActive() && searchSheet_.getMemoryStats().formulaCount == 0;
}

// ---- finding texts ----

std::vector<CellAddress> EnhancedSearchEngine::scanColumn(uint64_t column, const std::string& query, bool matchCase,
                                                          bool matchEntireCell) {
    std::vector<CellAddress> hits;
    const CellRange range = searchSheet_.getDataRange();
    // The sign is checked before the cast, since an end column of -1 would become a huge unsigned
    // number and let every column through.
    if (range.end.column.value < 0 || column > static_cast<uint64_t>(range.end.column.value)) return hits;
    const CellTest test(query, matchCase, matchEntireCell);
    for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
        if (!isRowSearchable(static_cast<uint64_t>(r))) continue;
        const CellAddress address(r, static_cast<int32_t>(column));
        if (test(searchSheet_.getCellValue(address))) hits.push_back(address);
    }
    return hits;
}

std::optional<RowList> EnhancedSearchEngine::candidateRows(uint64_t column, const std::string& query, bool matchCase,
                                                           bool matchEntireCell) {
    // No value means that the column has to be scanned, whereas an empty list means that the index
    // has no candidates. The rows returned count from the first data row and may be unsorted or
    // repeated. The caller makes sure that columnIndexManager_ is not null.
    if (!indexesReflectCells()) return std::nullopt;
    auto* adapter = adapterOf(columnIndexManager_);
    // The text-key candidates hold every text equal to the query in any case,
    // and every value that is not a text: a superset of the whole-cell hits.
    std::optional<RowList> keyed;
    if (adapter) keyed = adapter->getAsyncManager().textCandidates(column, query, false);
    if (matchEntireCell && keyed) return keyed;

    IColumnIndex* index = columnIndexManager_->getColumnIndex(column);
    // An out-of-date index may lack rows whose cells have changed. Testing the candidates removes
    // wrong rows but cannot bring back missing ones, so such an index is not used at all.
    if (!index || index->isDirty() || index->getValueType() != static_cast<int32_t>(CellType::Text)) {
        return std::nullopt;
    }
    RowList rows;
    if (matchEntireCell) {
        // The exact lookup compares case: without matchCase it misses texts
        // that differ only in case.
        if (!matchCase) return std::nullopt;
        rows = index->searchExact(CellValue::fromText(query));
    } else {
        if (!index->supportsPattern()) return std::nullopt;
        // Every text containing the query in any case (wildcard characters
        // in it match themselves too); verified below.
        rows = index->searchPattern(query);
    }
    // A text index sees only texts; through the sheet's own index manager
    // the key candidates add the rows of values of other kinds.
    if (keyed) rows.insert(rows.end(), keyed->begin(), keyed->end());
    // Joining the two lists can leave a row in twice and out of order; testCandidates sorts and
    // removes repeats.
    return rows;
}

void EnhancedSearchEngine::testCandidates(uint64_t column, const RowList& rows, const CellTest& test,
                                          std::vector<CellAddress>& hits) {
    const CellRange range = searchSheet_.getDataRange();
    // The range's ends are signed, so negatives are raised to 0 before the unsigned comparisons
    // below.
    const auto first = static_cast<uint64_t>(std::max(range.start.row.value, 0));
    const auto last = static_cast<uint64_t>(std::max(range.end.row.value, 0));
    // Index rows count from the first data row; rows above it (the header)
    // are read directly.
    const uint64_t dataStart = searchSheet_.getFirstDataRow();
    std::vector<uint64_t> sheetRows;
    for (uint64_t row = first; row <= last && row < dataStart; ++row) sheetRows.push_back(row);
    for (uint64_t row : rows) sheetRows.push_back(row + dataStart);
    // Sorting gives hits in ascending rows and brings repeats together for unique. With a first
    // data row of 1, a range from row 0 and index rows {4, 0, 4}, the list is {0, 5, 1, 5} and
    // becomes {0, 1, 5}.
    std::sort(sheetRows.begin(), sheetRows.end());
    sheetRows.erase(std::unique(sheetRows.begin(), sheetRows.end()), sheetRows.end());
    for (uint64_t row : sheetRows) {
        // The index may name rows outside the data range or hidden by the filter; both are dropped
        // before the cell is read.
        if (row < first || row > last || !isRowSearchable(row)) continue;
        const CellAddress address(static_cast<int32_t>(row), static_cast<int32_t>(column));
        if (test(searchSheet_.getCellValue(address))) hits.push_back(address);
    }
}

std::vector<CellAddress> EnhancedSearchEngine::findWithIndexes(const std::string& query, bool matchCase,
                                                               bool matchEntireCell) {
    // Hits come column by column, in ascending rows within each. With no chosen columns the loop
    // finds nothing, so callers check for that case first.
    std::vector<CellAddress> hits;
    if (query.empty() || !columnIndexManager_) return hits;
    const CellTest test(query, matchCase, matchEntireCell);
    for (uint64_t column : indexedColumns_) {
        // The choice is made per column, so one search may mix index answers and scans. Both paths
        // apply the same kind of CellTest, so the choice affects the cost rather than what counts
        // as a match.
        if (const auto rows = candidateRows(column, query, matchCase, matchEntireCell)) {
            testCandidates(column, *rows, test, hits);
        } else {
            const auto scanned = scanColumn(column, query, matchCase, matchEntireCell);
            hits.insert(hits.end(), scanned.begin(), scanned.end());
        }
    }
    return hits;
}

std::vector<CellAddress> EnhancedSearchEngine::find(const std::string& query, bool matchCase, bool matchEntireCell) {
    if (query.empty()) return {};
    if (indexedColumns_.empty()) return SearchEngine::find(query, matchCase, matchEntireCell);
    if (useIndexes_ && columnIndexManager_) return findWithIndexes(query, matchCase, matchEntireCell);
    std::vector<CellAddress> hits;
    for (uint64_t column : indexedColumns_) {
        const auto scanned = scanColumn(column, query, matchCase, matchEntireCell);
        hits.insert(hits.end(), scanned.begin(), scanned.end());
    }
    return hits;
}

std::vector<SearchResult> EnhancedSearchEngine::findAll(const std::string& query, const SearchFlags& flags) {
    std::vector<SearchResult> results;
    if (query.empty()) return results;
    // all_of is true for an empty list, so the emptiness test is needed: without it, a search with
    // no chosen columns would go to findWithIndexes and find nothing.
    const bool allIndexed =
        !indexedColumns_.empty() && std::all_of(indexedColumns_.begin(), indexedColumns_.end(),
                                                [&](uint64_t column) { return isColumnIndexed(column); });
    if (useIndexes_ && columnIndexManager_ && allIndexed) {
        std::vector<CellAddress> hits = findWithIndexes(query, flags.matchCase, flags.matchEntireCell);
        // findWithIndexes delivers column by column; this puts the results in row order, so (2, 7)
        // comes before (3, 0).
        std::sort(hits.begin(), hits.end(), rowMajor);
        const std::string compared = flags.matchCase ? query : indexing::lowerText(query);
        for (const CellAddress& address : hits) {
            if (auto hit = findAllHit(address, searchSheet_.getCellValue(address), query, compared, flags)) {
                results.push_back(std::move(*hit));
            }
        }
        return results;
    }
    results = SearchEngine::findAll(query, flags);
    if (!indexedColumns_.empty()) {
        // The base search covers all columns, so hits outside the chosen ones are removed
        // afterwards. The binary search relies on the order kept by setIndexedColumns.
        std::erase_if(results, [&](const SearchResult& result) {
            return !std::binary_search(indexedColumns_.begin(), indexedColumns_.end(),
                                       static_cast<uint64_t>(result.address.column.value));
        });
    }
    return results;
}

// ---- indexes ----

int32_t EnhancedSearchEngine::detectColumnType(uint64_t column) {
    const CellRange range = searchSheet_.getDataRange();
    std::map<int32_t, uint64_t> counts;
    std::vector<int32_t> order;  // types in the order first seen
    uint64_t seen = 0;
    for (int32_t r = range.start.row.value; r <= range.end.row.value && seen < kTypeSample; ++r) {
        const CellValue value = searchSheet_.getCellValue(CellAddress(r, static_cast<int32_t>(column)));
        if (value.isEmpty()) continue;
        const auto type = static_cast<int32_t>(value.type());
        // The first value of a type also records its place in `order`, which settles ties below.
        if (counts[type]++ == 0) order.push_back(type);
        ++seen;
    }
    int32_t best = static_cast<int32_t>(CellType::Text);
    uint64_t bestCount = 0;
    for (int32_t type : order) {
        // The strict ">" lets the type seen first win a tie: Text, Number, Number, Text counts two
        // each and gives Text. A column without values keeps the Text default.
        if (counts[type] > bestCount) {
            best = type;
            bestCount = counts[type];
        }
    }
    return best;
}

void EnhancedSearchEngine::buildColumnIndex(uint64_t column, int32_t type) {
    if (!columnIndexManager_) return;
    // Type 0 asks for detection from the cells. The type does not steer the build; it is only
    // remembered, and findInRange uses it to pick columns when none are chosen.
    if (type == 0) type = detectColumnType(column);
    // Hint 4: the index manager picks the kind from the values themselves.
    columnIndexManager_->buildIndex(column, searchSheet_.getColumnValues(column), 4);
    columnTypes_[column] = type;
}

void EnhancedSearchEngine::rebuildIndexes() {
    if (!columnIndexManager_) return;
    auto* adapter = adapterOf(columnIndexManager_);
    const CellRange range = searchSheet_.getDataRange();
    const auto lastColumn = static_cast<uint64_t>(std::max(range.end.column.value, 0));
    std::unordered_map<uint64_t, indexing::ColumnValues> columns;
    for (uint64_t column = 0; column < kColumnsLooked && column <= lastColumn; ++column) {
        if (!columnIndexManager_->hasIndex(column)) continue;
        // Only dirty columns are rebuilt: the others need not be read.
        if (adapter && !adapter->getAsyncManager().isDirty(column)) continue;
        // Without the adapter there is no telling here which columns are dirty, so the values of
        // every indexed column looked at are read and handed over.
        columns.emplace(column, searchSheet_.getColumnValues(column));
    }
    columnIndexManager_->rebuildDirtyIndexes(columns);
}

// ---- ranges ----

std::vector<CellAddress> EnhancedSearchEngine::scanRange(uint64_t column, const CellValue& min, const CellValue& max) {
    std::vector<CellAddress> hits;
    const CellRange range = searchSheet_.getDataRange();
    if (range.end.column.value < 0 || column > static_cast<uint64_t>(range.end.column.value)) return hits;
    // Reads every searchable row, the ones above the first data row included; inRange passes over
    // values of another type than the bounds.
    for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
        if (!isRowSearchable(static_cast<uint64_t>(r))) continue;
        const CellAddress address(r, static_cast<int32_t>(column));
        if (inRange(searchSheet_.getCellValue(address), min, max)) hits.push_back(address);
    }
    return hits;
}

std::vector<CellAddress> EnhancedSearchEngine::findInRange(bool scanFallbackOff, const CellValue& min,
                                                           const CellValue& max) {
    std::vector<CellAddress> hits;
    // With index use switched off or no manager, the answer is empty whatever scanFallbackOff
    // says; the fallback scan serves only single columns whose index cannot be used.
    if (!useIndexes_ || !columnIndexManager_) return hits;
    // Bounds of two types, or the wrong way round, hold nothing.
    if (min.isEmpty() || min.type() != max.type()) return hits;
    const auto order = compareSameType(min, max);
    // Also stops bounds that have no order, such as a NaN or a type compareSameType does not
    // handle. Equal bounds go on and find that single value.
    if (!order || *order > 0) return hits;

    std::vector<uint64_t> columns = indexedColumns_;
    // Without chosen columns, only indexed columns remembered as numbers, dates or date-times are
    // searched; a range of texts therefore needs setIndexedColumns first.
    if (columns.empty()) {
        for (uint64_t column = 0; column < kColumnsLooked; ++column) {
            if (!columnIndexManager_->hasIndex(column)) continue;
            const auto remembered = columnTypes_.find(column);
            if (remembered == columnTypes_.end()) continue;
            const auto type = static_cast<CellType>(remembered->second);
            if (type == CellType::Number || type == CellType::Date || type == CellType::DateTime) {
                columns.push_back(column);
            }
        }
    }
    const CellRange range = searchSheet_.getDataRange();
    const uint64_t dataStart = searchSheet_.getFirstDataRow();
    for (uint64_t column : columns) {
        if (range.end.column.value < 0 || column > static_cast<uint64_t>(range.end.column.value)) continue;
        IColumnIndex* index = indexesReflectCells() ? columnIndexManager_->getColumnIndex(column) : nullptr;
        // All conditions must hold because the rows found are reported without reading their
        // cells: a stale index would yield wrong hits, and one of another value type cannot judge
        // these bounds.
        const bool usable = index && !index->isDirty() && index->supportsRange() &&
                            index->getValueType() == static_cast<int32_t>(min.type());
        if (!usable) {
            // With scanFallbackOff set, a column without a usable index is silently left out, so
            // an empty result does not prove that no cell lies in the range.
            if (!scanFallbackOff) {
                const auto scanned = scanRange(column, min, max);
                hits.insert(hits.end(), scanned.begin(), scanned.end());
            }
            continue;
        }
        RowList rows = index->searchRange(min, max);
        std::sort(rows.begin(), rows.end());
        for (uint64_t position : rows) {
            // Index positions count from the first data row: with that row at 1, position 4 is
            // sheet row 5.
            const uint64_t row = position + dataStart;
            if (row > static_cast<uint64_t>(range.end.row.value) || !isRowSearchable(row)) continue;
            hits.emplace_back(static_cast<int32_t>(row), static_cast<int32_t>(column));
        }
    }
    return hits;
}

SearchIndexStats EnhancedSearchEngine::getIndexStatistics() {
    SearchIndexStats stats;
    const CellRange range = searchSheet_.getDataRange();
    // The end column is inclusive and zero-based: 4 means five columns, and -1, an empty range,
    // gives 0.
    stats.totalColumns = static_cast<uint64_t>(std::max(range.end.column.value + 1, 0));
    if (columnIndexManager_) {
        for (uint64_t column = 0; column < kColumnsLooked; ++column) {
            if (columnIndexManager_->hasIndex(column)) ++stats.indexedColumnCount;
        }
    }
    stats.searchColumns = indexedColumns_.empty() ? stats.totalColumns : indexedColumns_.size();
    stats.indexSearchEnabled = stats.indexedColumnCount > 0 && useIndexes_;
    // Guards the division below; with no columns to search, coverage keeps its initial value.
    if (stats.searchColumns > 0) {
        uint64_t covered = 0;
        if (indexedColumns_.empty()) {
            for (uint64_t column = 0; column < stats.totalColumns; ++column) covered += isColumnIndexed(column) ? 1 : 0;
        } else {
            for (uint64_t column : indexedColumns_) covered += isColumnIndexed(column) ? 1 : 0;
        }
        // The share of searched columns that have an index, current or not: with columns 1 and 3
        // chosen and only 1 indexed, it is 1 / 2 = 0.5.
        stats.coverage = static_cast<double>(covered) / static_cast<double>(stats.searchColumns);
    }
    return stats;
}

}  // namespace spreadsheet::services::search
