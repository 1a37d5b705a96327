#pragma once
// An index-first search engine over a chosen list of columns: each listed
// column is answered from its column index where the index is current and
// can give every match, and read cell by cell otherwise. Adds finds of
// values between two bounds and figures on how much of a search the indexes
// can serve.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/search/search_engine.h"

namespace spreadsheet::services::search {

struct SearchIndexStats {
    uint64_t totalColumns = 0;
    uint64_t indexedColumnCount = 0;
    uint64_t searchColumns = 0;
    bool indexSearchEnabled = false;
    // Share of the searched columns that have an index; NaN until known.
    double coverage = std::numeric_limits<double>::quiet_NaN();
};

class EnhancedSearchEngine : public SearchEngine {
public:
    // `columnIndexManager` may be null; `searchSheet` is the sheet the
    // engine's own scans read (normally the same sheet).
    EnhancedSearchEngine(storage::Sheet& sheet, std::shared_ptr<indexing::IIndexManager> indexManager,
                         RowFilter filter, std::shared_ptr<indexing::IIndexManager> columnIndexManager,
                         storage::Sheet& searchSheet);

    // With a list of columns, only those are searched, each through its index
    // when it has a current one. An empty query finds nothing.
    std::vector<CellAddress> find(const std::string& query, bool matchCase, bool matchEntireCell) override;
    std::vector<SearchResult> findAll(const std::string& query, const SearchFlags& flags) override;

    virtual void setIndexedColumns(const std::vector<uint64_t>& columns);
    virtual void clearIndexedColumns() { indexedColumns_.clear(); }
    virtual std::vector<uint64_t> getIndexedColumns() const { return indexedColumns_; }
    virtual bool isColumnIndexed(uint64_t column);
    virtual void setUseIndexes(bool on) { useIndexes_ = on; }
    // Builds the column's index from its current values; type 0 is detected.
    virtual void buildColumnIndex(uint64_t column, int32_t type);
    virtual void rebuildIndexes();
    // Cells whose value lies in [min, max] (bounds of one type) in the listed
    // columns, else in the indexed number and date columns. Columns without a
    // usable index are read unless scanFallbackOff.
    virtual std::vector<CellAddress> findInRange(bool scanFallbackOff, const core::types::CellValue& min,
                                                 const core::types::CellValue& max);
    virtual SearchIndexStats getIndexStatistics();

    // The cells of one column that match, row by row (rows hidden by filters skipped).
    std::vector<CellAddress> scanColumn(uint64_t column, const std::string& query, bool matchCase,
                                        bool matchEntireCell);
    std::vector<CellAddress> findWithIndexes(const std::string& query, bool matchCase, bool matchEntireCell);
    // The most frequent type among the column's first 100 non-empty values; Text when none.
    int32_t detectColumnType(uint64_t column);

private:
    struct CellTest;
    // Index rows of the column that may match, or nothing when the column must be read.
    std::optional<indexing::RowList> candidateRows(uint64_t column, const std::string& query, bool matchCase,
                                                   bool matchEntireCell);
    // Tests the rows above the data and the candidates (positions in the column's data).
    void testCandidates(uint64_t column, const indexing::RowList& rows, const CellTest& test,
                        std::vector<CellAddress>& hits);
    // Whether the stored values the indexes hold are what the cells show.
    bool indexesReflectCells();
    std::vector<CellAddress> scanRange(uint64_t column, const core::types::CellValue& min,
                                       const core::types::CellValue& max);

    std::shared_ptr<indexing::IIndexManager> columnIndexManager_;
    std::vector<uint64_t> indexedColumns_;
    bool useIndexes_ = true;
    std::unordered_map<uint64_t, int32_t> columnTypes_;
    storage::Sheet& searchSheet_;
};

}  // namespace spreadsheet::services::search
