/*
 * Declares an abstract search interface and a class that implements it over a cell interface held
 * by reference. A caller passes a query with SearchOptions, or a criterion, cell type or range,
 * and gets matches back as SearchResult values. The replacing calls take the same kinds of input,
 * while highlighting takes a list of results. The class keeps counters, last results, highlighted
 * addresses and one cached search as members, so calls on one object share that state.
 */
#pragma once
// Object-style search and replace over the cells of the active sheet, read
// and written only through a cell interface: text search (substring, whole
// cell or regular expression) with stepping and wrap-around, finding cells
// by a value test, type, error look, emptiness and duplicates, replacing,
// highlights and work counters. The last search answers a repeated identical
// one for 5 seconds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/api/cell_api.h"

namespace spreadsheet::api {

struct SearchOptions {
    // Columns A to CW are 3 * 26 + 23 = 101 columns, so the default covers column indexes 0 to 100
    // and row indexes 0 to 1000. A range of just cell A1 has the same all-zero coordinates and
    // reads as the default too.
    CellRange range;  // all zero: A1:CW1001
    bool caseSensitive = false;
    bool wholeCell = false;
    bool searchFormulas = false;
    bool searchValues = true;
    bool useRegex = false;
    bool searchByRows = true;
    bool wrapAround = true;
    // Compares field by field. A field added later joins the comparison by itself, so options that
    // differ only in it compare unequal.
    bool operator==(const SearchOptions&) const = default;
};

// One match of this interface (not the engine's search result of the same short name).
struct SearchResult {
    CellAddress address;
    CellValue value;
    std::string formula;
    // The text that holds the match, not just the matched part: "total" found in "subtotal" has
    // start 3 and length 5. In UTF-8 a character may take several bytes, so the two numbers are
    // not character positions.
    std::string matchedText;
    uint64_t matchStart = 0;   // bytes into matchedText
    uint64_t matchLength = 0;  // bytes
    bool inFormula = false;
    bool operator==(const SearchResult&) const = default;
};

// The numbers are written out and the underlying type is fixed, so reordering the names does not
// change a number that is passed or stored. A cast from an integer outside 0 to 10 gives a value
// with no name here.
enum class CriterionOperator : int32_t {
    Equals = 0,
    NotEquals = 1,
    GreaterThan = 2,
    GreaterOrEqual = 3,
    LessThan = 4,
    LessOrEqual = 5,
    Contains = 6,
    NotContains = 7,
    StartsWith = 8,
    EndsWith = 9,
    Between = 10,
};

struct SearchCriterion {
    CriterionOperator op = CriterionOperator::Equals;
    CellValue value;
    CellValue upperValue;  // upper bound of Between
    bool matches(const CellValue& v) const;
};

struct SearchStats {
    uint64_t cellsSearched = 0;
    uint64_t matchesFound = 0;
    uint64_t replacementsMade = 0;
    uint64_t errorsFound = 0;
    uint64_t formulaMatches = 0;
    uint64_t lastSearchMillis = 0;
    bool operator==(const SearchStats&) const = default;
};

class ISearchAPI {
public:
    virtual ~ISearchAPI() = default;
    virtual std::vector<SearchResult> search(const std::string& query, const SearchOptions& options) = 0;
    // An empty optional tells no match apart from a match in A1, whose coordinates are zero.
    virtual std::optional<SearchResult> findNext(const std::string& query, const CellAddress& from,
                                                 const SearchOptions& options) = 0;
    virtual std::optional<SearchResult> findPrevious(const std::string& query, const CellAddress& from,
                                                     const SearchOptions& options) = 0;
    virtual std::optional<SearchResult> findFirst(const std::string& query, const SearchOptions& options) = 0;
    virtual std::optional<SearchResult> findLast(const std::string& query, const SearchOptions& options) = 0;
    virtual std::vector<SearchResult> findByCriteria(const SearchCriterion& criterion, const CellRange& range) = 0;
    virtual std::vector<SearchResult> findInFormulas(const std::string& pattern, bool wholeFormula) = 0;
    virtual std::vector<SearchResult> findByType(CellType type, const CellRange& range) = 0;
    virtual std::vector<SearchResult> findErrors(const CellRange& range) = 0;
    virtual std::vector<SearchResult> findEmpty(const CellRange& range) = 0;
    virtual std::vector<SearchResult> findNonEmpty(const CellRange& range) = 0;
    virtual std::vector<SearchResult> findDuplicates(const CellRange& range, bool ignoreCase) = 0;
    virtual uint64_t replaceAll(const std::string& query, const std::string& replacement,
                                const SearchOptions& options) = 0;
    virtual bool replaceNext(const std::string& query, const std::string& replacement, const CellAddress& from,
                             const SearchOptions& options) = 0;
    // Calling an empty std::function throws std::bad_function_call, so pass a real predicate. It
    // sees the match by const reference and answers yes or no.
    virtual void replaceWhere(const std::string& query, const std::string& replacement,
                              const std::function<bool(const SearchResult&)>& predicate,
                              const SearchOptions& options) = 0;
    virtual uint64_t replaceByCriteria(const SearchCriterion& criterion, const CellValue& newValue,
                                       const CellRange& range) = 0;
    virtual void highlightResults(const std::vector<SearchResult>& results) = 0;
    virtual void clearHighlights() = 0;
    virtual SearchStats getStats() = 0;
    virtual void resetStats() = 0;
};

class SearchAPI : public ISearchAPI {
public:
    // Same unit and type as Clock, so an age compares without conversion: a search stored at 1000
    // and asked for again at 7000 is 6000 old and past the limit.
    static constexpr int64_t kCacheMillis = 5000;
    // Milliseconds on some monotonic clock; tests give their own.
    using Clock = std::function<int64_t()>;

    // The object keeps a reference to cellApi, so the cell interface must outlive it.
    explicit SearchAPI(ICellAPI& cellApi, Clock clock = {});

    std::vector<SearchResult> search(const std::string& query, const SearchOptions& options) override;
    std::optional<SearchResult> findNext(const std::string& query, const CellAddress& from,
                                         const SearchOptions& options) override;
    std::optional<SearchResult> findPrevious(const std::string& query, const CellAddress& from,
                                             const SearchOptions& options) override;
    std::optional<SearchResult> findFirst(const std::string& query, const SearchOptions& options) override;
    std::optional<SearchResult> findLast(const std::string& query, const SearchOptions& options) override;
    std::vector<SearchResult> findByCriteria(const SearchCriterion& criterion, const CellRange& range) override;
    std::vector<SearchResult> findInFormulas(const std::string& pattern, bool wholeFormula) override;
    std::vector<SearchResult> findByType(CellType type, const CellRange& range) override;
    std::vector<SearchResult> findErrors(const CellRange& range) override;
    std::vector<SearchResult> findEmpty(const CellRange& range) override;
    std::vector<SearchResult> findNonEmpty(const CellRange& range) override;
    std::vector<SearchResult> findDuplicates(const CellRange& range, bool ignoreCase) override;
    // Answers the number of cells whose text changed.
    uint64_t replaceAll(const std::string& query, const std::string& replacement,
                        const SearchOptions& options) override;
    bool replaceNext(const std::string& query, const std::string& replacement, const CellAddress& from,
                     const SearchOptions& options) override;
    void replaceWhere(const std::string& query, const std::string& replacement,
                      const std::function<bool(const SearchResult&)>& predicate,
                      const SearchOptions& options) override;
    uint64_t replaceByCriteria(const SearchCriterion& criterion, const CellValue& newValue,
                               const CellRange& range) override;
    void highlightResults(const std::vector<SearchResult>& results) override;
    void clearHighlights() override;
    SearchStats getStats() override { return stats; }
    // Resets the counters by assigning a fresh object, so a new counter needs its own zero
    // initializer. The cached search, last results and highlights stay.
    void resetStats() override { stats = SearchStats{}; }

    const std::vector<CellAddress>& getHighlightedCells() const { return highlightedCells; }
    const std::vector<SearchResult>& getLastResults() const { return lastResults; }

private:
    bool isCacheValid(const std::string& query, const SearchOptions& options);
    void clearCache();
    // Rewrites the found cell; false when its text does not change (nothing written).
    bool replaceInResult(const SearchResult& result, const std::string& query, const std::string& replacement,
                         const SearchOptions& options);
    // The callback gets one cell and the list to fill, so it can add no result, one or several for
    // that cell.
    std::vector<SearchResult> visit(const CellRange& range, const std::function<void(const CellState&,
                                                                                     std::vector<SearchResult>&)>&);

    // Not owned. The reference member also means that one SearchAPI cannot be assigned to another.
    ICellAPI& cellApi;
    Clock clock;
    SearchStats stats;
    std::vector<SearchResult> lastResults;
    std::vector<CellAddress> highlightedCells;
    // This and the next three fields describe one cached search and must change together: the
    // results belong to this query with these options.
    std::string cachedQuery;
    SearchOptions cachedOptions;
    std::vector<SearchResult> cachedResults;
    // Empty when no time is recorded, which a plain 0 could not express because a caller's clock
    // may return 0.
    std::optional<int64_t> cachedAt;
};

}  // namespace spreadsheet::api
