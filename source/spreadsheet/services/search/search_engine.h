#pragma once
// Find and replace over one sheet: whole-cell, contains and "%" pattern
// searches on the cells' display texts, answered from the column indexes
// where they are current and by reading the cells everywhere else.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/services/indexing/interfaces.h"

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::search {

using core::types::CellAddress;
using core::types::CellRange;

// The test one cell's display text (a Text value's own bytes) must pass:
// lower-cased unless matchCase, equal to the query, matching it as a "%"
// pattern, or holding it. Numbers and dates whose display text cannot match
// are passed over without formatting them. Not for use by two threads at once.
struct CellMatcher {
    // Without `patterns` a "%" is an ordinary character.
    CellMatcher(const std::string& query, bool matchCase, bool entireCell, bool patterns = true);

    bool matches(std::string_view display) const;
    bool matches(const core::types::CellValue& value) const;

    bool matchCase;
    bool entireCell;
    bool pattern;
    bool queryHasDigit;
    bool queryIsAscii;
    std::string original;
    std::string compared;
    bool fitsDates;
    bool fitsNumbers;
    mutable std::string lowered;
    mutable std::string display;
};

// The flag block of findAll and findNext; only the first two are read.
struct SearchFlags {
    bool matchCase = false;
    bool matchEntireCell = false;
    bool searchValues = true;
    bool useRegex = false;
    bool wrapAround = true;
};

// The options an asynchronous search keeps; range, matchCase and
// matchEntireCell are what the searches read.
struct SearchOptions {
    CellRange range;
    bool matchCase = false;
    bool matchEntireCell = false;
    bool searchFormulas = false;
    bool searchValues = true;
    bool reserved1 = false;
    bool useRegex = false;
    bool searchByRows = true;
    bool wrapAround = true;
    uint8_t reserved2 = 0;
};

struct SearchResult {
    CellAddress address;
    std::string matchedText;
    int32_t reserved = 0;
    int32_t distance = 0;
};

struct ReplaceResult {
    uint64_t count = 0;
    std::vector<CellAddress> addresses;
};

struct SearchStatistics {
    uint64_t cellsVisited = 0;
    uint64_t nonEmptyCells = 0;
    uint64_t matchingCells = 0;
    uint64_t occurrences = 0;
};

class SearchEngine {
public:
    // Answers whether a physical row is shown (the filter service's view).
    using RowFilter = std::function<bool(uint64_t row)>;

    // The index manager may be null, the filter empty.
    SearchEngine(storage::Sheet& sheet, std::shared_ptr<indexing::IIndexManager> indexManager, RowFilter filter = {});
    virtual ~SearchEngine() = default;

    virtual void setFilterProvider(RowFilter filter) { filter_ = std::move(filter); }
    virtual void setSearchHiddenRows(bool on) { searchHiddenRows_ = on; }
    bool searchesHiddenRows() const { return searchHiddenRows_; }
    virtual bool isRowSearchable(uint64_t row) const;

    // Every matching cell of the data range in rows hidden by no filter,
    // row by row. Case is ignored unless matchCase; a query holding "%" is a
    // pattern (wildcardMatch) unless matchEntireCell.
    virtual std::vector<CellAddress> find(const std::string& query, bool matchCase, bool matchEntireCell);
    // What find reports in columns firstColumn..lastColumn, reading no other
    // column: each column answers from its index when that is current, else
    // its cells are read, a span of rows at a time on the task pool. An
    // out-of-date index is never rebuilt here. Without `patterns` a "%" in
    // the query is an ordinary character.
    virtual std::vector<CellAddress> findInColumns(const std::string& query, bool matchCase, bool matchEntireCell,
                                                   uint64_t firstColumn, uint64_t lastColumn, bool patterns = true);
    // The rows of a column (as the user sees it) that its index says may
    // hold a match, ascending, the rows above the data among them, as
    // findInColumns reads them (no pattern); nothing when the column would
    // be read whole.
    std::optional<std::vector<uint64_t>> candidateRows(uint64_t column, const std::string& query, bool matchCase,
                                                       bool matchEntireCell);
    // findInColumns with each hit's value as it was matched (the value the
    // cell shows).
    std::vector<std::pair<CellAddress, core::types::CellValue>> findInColumnsWithValues(
        const std::string& query, bool matchCase, bool matchEntireCell, uint64_t firstColumn, uint64_t lastColumn,
        bool patterns = true);
    // Hands the hits that find reports in one column to `take`, row by row,
    // each with the value the cell shows, until it returns false; no other
    // column is read. A column outside the data range has no hits. With
    // `wanted`, the hits `take` is expected to ask for at most: a column
    // answered by its index then reads the cells of about that many
    // candidates first, so that the cost follows the hits taken.
    // A column read whole reports how far its reading has come (0 to 1) to
    // `reading`, from any of the threads reading it (at once, too); its
    // answer false stops the search, and then findInColumn answers false
    // without handing anything over. A column answered by its index reports
    // the share of its candidates read, after each batch, on the calling
    // thread; its answer false stops the reading there (hits handed over
    // stay handed over) and findInColumn answers false.
    using HitVisitor = std::function<bool(const CellAddress&, const core::types::CellValue&)>;
    using ReadProgress = std::function<bool(double done)>;
    virtual bool findInColumn(const std::string& query, bool matchCase, bool matchEntireCell, uint64_t column,
                              const HitVisitor& take, size_t wanted = SIZE_MAX, const ReadProgress& reading = {});
    // findInColumn answered from the column's index alone: false, with
    // nothing read or handed over, when the index cannot answer (none, out
    // of date, or of a kind that cannot hold the query). `answered` (when
    // given) tells the two falses apart: true once the index answered, and
    // false then means `reading` stopped it.
    virtual bool findInColumnFromIndex(const std::string& query, bool matchCase, bool matchEntireCell, uint64_t column,
                                       const HitVisitor& take, size_t wanted = SIZE_MAX,
                                       const ReadProgress& reading = {}, bool* answered = nullptr);
    // Matching cells with the part of the display text that matched; "%" is
    // an ordinary character here.
    virtual std::vector<SearchResult> findAll(const std::string& query, const SearchFlags& flags);
    // Replaces every occurrence (ignoring case unless matchCase) in the range's
    // cells, stores the changed texts and returns how many cells changed.
    virtual int32_t replaceAll(const std::string& search, const std::string& replacement, const CellRange& range,
                               bool matchCase);
    virtual ReplaceResult replaceAllInSheet(const std::string& search, const std::string& replacement, bool matchCase);
    // The next matching cell after `start`, column by column, wrapping at the
    // end of the data range; the start cell itself last. Nothing when no cell matches.
    virtual std::optional<CellAddress> findNext(const std::string& query, const CellAddress& start,
                                                const SearchFlags& flags);
    virtual std::optional<CellAddress> findNextWithOptions(const std::string& query, const CellAddress& start,
                                                           SearchFlags flags) {
        return findNext(query, start, flags);
    }
    virtual std::vector<CellAddress> findContaining(const std::string& query, bool matchCase) {
        return find(query, matchCase, false);
    }
    virtual SearchStatistics getSearchStatistics(const std::string& query, bool matchCase);
    // Starts background rebuilds of the data range's out-of-date indexes
    // (for the fuzzy searches, which only read indexes); nothing when
    // indexes are not used. Exact searches never call it: they read a column
    // whose index is out of date.
    void refreshIndexes();

    // "%" stands for any run of characters: "abc%" starts with, "%abc" ends
    // with, "%abc%" contains, "a%c" both ends, more than two: pieces in order.
    static bool wildcardMatch(std::string_view text, std::string_view pattern);

protected:
    // The record findAll reports for a cell, when it matches: `compared` is
    // the query as compared (lower-cased unless flags.matchCase).
    static std::optional<SearchResult> findAllHit(const CellAddress& address, const core::types::CellValue& value,
                                                  const std::string& query, const std::string& compared,
                                                  const SearchFlags& flags);

private:
    using Matcher = CellMatcher;
    // Rows of the column the index says may match, or nothing when the column
    // must be read whole.
    std::optional<std::vector<uint64_t>> indexedRows(uint64_t column, const Matcher& matcher);
    // The hits of the given columns in the range's rows (each column's in
    // ascending rows, into hits[i] for columns[i]), all cells read; rows the
    // filter hides are left out. False, with no hits, when `reading` stopped it.
    // With `values`, values[i] gets the value of each of hits[i]. A paged
    // table's texts are matched in its page files' bytes.
    bool scanColumns(const std::vector<uint64_t>& columns, const CellRange& range, const Matcher& matcher,
                     std::vector<std::vector<CellAddress>>& hits, const ReadProgress& reading = {},
                     std::vector<std::vector<core::types::CellValue>>* values = nullptr);
    // findInColumns, with the hits' values into `values` when given.
    void findHitsInColumns(const std::string& query, bool matchCase, bool matchEntireCell, uint64_t firstColumn,
                           uint64_t lastColumn, bool patterns, std::vector<CellAddress>& hits,
                           std::vector<core::types::CellValue>* values);
    // Tests the cells of an index's candidate rows (and the rows above the
    // data) in ascending row order, handing each hit to `take` until it
    // returns false; rows are judged only as the reading reaches them.
    // After each batch `reading` (when given) hears the share of the
    // candidates read; false from it stops the reading, and then this
    // answers false.
    bool readCandidates(uint64_t column, const std::vector<uint64_t>& indexRows, const CellRange& range,
                        const Matcher& matcher, const HitVisitor& take, size_t wanted = SIZE_MAX,
                        const ReadProgress& reading = {});
    // Hands the cells whose values pass the matcher (every cell without
    // one) to `take` with their values, in order, until it returns false:
    // the cells that `next` appends to a batch, at most the count it is
    // given, in order; none once there are no more. The first cells read at
    // once are about `wanted` of them. `batchDone` (when given) is asked
    // after each batch whether to go on.
    using CellSource = std::function<void(size_t count, std::vector<CellAddress>& batch)>;
    void handOverFrom(const CellSource& next, const Matcher* matcher, const HitVisitor& take, size_t wanted,
                      const std::function<bool()>& batchDone = {});
    bool indexesUsable();

    storage::Sheet& sheet_;
    std::shared_ptr<indexing::IIndexManager> indexManager_;
    RowFilter filter_;
    bool searchHiddenRows_ = false;
};

}  // namespace spreadsheet::services::search
