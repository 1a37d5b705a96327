#pragma once
// Which rows of the active sheet are hidden: one filter condition per column,
// applied over an auto-filter range below the header row, plus rows hidden
// and shown one by one. Rows of one merged region are hidden together when
// the service knows the workbook's merge service.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "spreadsheet/api/services/merge_service.h"
#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::services::ColumnFilterTable;
using core::services::FilterCriteria;
using core::services::FilterType;

// Rows a filter application may show: a set is in force when its flag is set
// and it is not empty; a row is in scope when it belongs to every set in force.
struct FilterRowScope {
    bool useFirstSet = false;
    std::unordered_set<uint64_t> firstSet;
    bool useSecondSet = false;
    std::unordered_set<uint64_t> secondSet;

    bool inForce() const { return (useFirstSet && !firstSet.empty()) || (useSecondSet && !secondSet.empty()); }
    bool contains(uint64_t row) const;
};

struct FilterStatistics {
    uint64_t filterCount = 0;
    uint64_t hiddenRows = 0;
    uint64_t visibleRows = 0;
    CellRange autoFilterRange;  // A1:A1 when no auto filter is active

    bool operator==(const FilterStatistics&) const = default;
};

class FilterService : public core::services::IFilterService {
public:
    explicit FilterService(std::shared_ptr<MergeService> mergeService) : mergeService(std::move(mergeService)) {}

    void initialize() override;
    void dispose() override;
    bool isReady() override { return initialized && (sheet != nullptr || cellView != nullptr); }
    // Cells are read through the sheet's data source from then on.
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet);
    virtual void setCellView(core::interfaces::ICellStorage* view) { cellView = view; }
    // Taken into account at the next application of the filters.
    virtual void setRowScope(const FilterRowScope& scope) { rowScope = scope; }
    virtual FilterRowScope getRowScope() { return rowScope; }
    // Rows above the header row are left out of the range; re-applies.
    virtual Result<void> setAutoFilter(const CellRange& range);
    // The same, under the name the C interface's filter functions use.
    Result<void> setAutoFilterRange(const CellRange& range) { return setAutoFilter(range); }
    // True when the auto filter is on over the range setAutoFilter(range)
    // would store, so that setting it again would only re-apply.
    bool autoFilterCovers(const CellRange& range);
    // Stores the condition (a kind the service does not know is refused) and re-applies.
    Result<void> setColumnFilter(uint64_t column, const FilterCriteria& criteria) override;
    // The table replaces every condition; re-applies.
    Result<void> applyFilters(const ColumnFilterTable& filters) override;
    Result<void> clearFilter(uint64_t column) override;
    // Works whether ready or not.
    void clearAllFilters() override;
    // Ascending.
    std::vector<uint64_t> getHiddenRows() override;
    std::vector<uint64_t> getFilteredRows() override { return getHiddenRows(); }
    bool isRowVisible(uint64_t row) override { return !hiddenRows.contains(row); }
    virtual bool isRowHidden(uint64_t row) { return hiddenRows.contains(row); }
    bool anyRowHidden() const { return !hiddenRows.empty(); }
    bool hasAnyColumnFilter() const { return !columnFilters.empty(); }
    // Until the next application of the filters.
    virtual void hideRow(uint64_t row) { hiddenRows.insert(row); }
    virtual void showRow(uint64_t row) { hiddenRows.erase(row); }
    Result<void> applyAutoFilter(const CellRange& range) override { return setAutoFilter(range); }
    // A default condition (None) when the column has none.
    virtual FilterCriteria getColumnFilter(uint64_t column);
    virtual bool hasColumnFilter(uint64_t column) { return columnFilters.contains(column); }
    // Ascending.
    virtual std::vector<uint64_t> getFilteredColumns();
    virtual FilterStatistics getStatistics();
    // Hidden rows worked out afresh from the conditions and the row scope:
    // with an auto filter its rows are judged again; without one, the rows of
    // `rows` outside a scope in force are hidden and every other row shown.
    void refreshHiddenRows(const CellRange& rows);
    virtual void setUseIndex(bool use) { useIndex = use; }
    // The service answers from cell reads only; no index is consulted.
    virtual bool isIndexActive() { return false; }

    // Whether the cell's value passes the condition; raises for a text test
    // whose operand is not text.
    static bool passes(const CellValue& cell, const FilterCriteria& criteria);

private:
    void reapply();
    // The range moved below the header row, as the auto filter stores it.
    CellRange belowHeader(const CellRange& range);
    CellValue readCell(uint64_t row, uint64_t column);

    std::shared_ptr<storage::Sheet> sheet;
    core::interfaces::ICellStorage* cellView = nullptr;
    std::shared_ptr<MergeService> mergeService;
    ColumnFilterTable columnFilters;
    std::unordered_set<uint64_t> hiddenRows;
    CellRange autoFilterRange;
    bool autoFilterActive = false;
    FilterRowScope rowScope;
    bool initialized = false;
    bool useIndex = true;
};

}  // namespace spreadsheet::api::services
