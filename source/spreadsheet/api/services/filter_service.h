#pragma once
// Which rows of the active sheet are hidden: one filter condition per column,
// applied over an auto-filter range below the header row, plus rows hidden
// and shown one by one. Rows of one merged region are hidden together when
// the service knows the workbook's merge service.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// A set of rows as one bit a row (a 30,000,000-row table takes under 4 MB),
// with its count kept. Rows past the end read as absent.
class RowBitmap {
public:
    static constexpr uint64_t kWordRows = 64;

    bool test(uint64_t row) const {
        const uint64_t word = row / kWordRows;
        return word < words_.size() && ((words_[word] >> (row % kWordRows)) & 1U) != 0;
    }
    void set(uint64_t row);
    void reset(uint64_t row);
    // Sets every row of [first, last].
    void setRange(uint64_t first, uint64_t last);
    void clear() {
        words_.clear();
        count_ = 0;
    }
    bool empty() const { return count_ == 0; }
    uint64_t count() const { return count_; }
    // Rows of [first, last] in the set.
    uint64_t countIn(uint64_t first, uint64_t last) const;
    // Ascending.
    std::vector<uint64_t> rows() const;
    // Calls visit(row) for each row in the set, ascending.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (size_t w = 0; w < words_.size(); ++w) {
            for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
                visit(w * kWordRows + static_cast<uint64_t>(__builtin_ctzll(bits)));
        }
    }
    // Calls visit(row) for each row of [first, last] not in the set, ascending.
    template <typename Visit>
    void forEachAbsentIn(uint64_t first, uint64_t last, Visit&& visit) const {
        if (last < first || last == UINT64_MAX) return;
        forEachWordPart(first, last, [&](uint64_t word, uint64_t mask) {
            uint64_t absent = ~(word < words_.size() ? words_[word] : 0) & mask;
            for (; absent != 0; absent &= absent - 1)
                visit(word * kWordRows + static_cast<uint64_t>(__builtin_ctzll(absent)));
        });
    }
    // Calls visit(word, mask) for the words that rows [first, last] fall in,
    // each with the bits of those rows.
    template <typename Visit>
    static void forEachWordPart(uint64_t first, uint64_t last, Visit&& visit) {
        for (uint64_t row = first; row <= last;) {
            const uint64_t from = row % kWordRows;
            const uint64_t width = std::min<uint64_t>(kWordRows - from, last - row + 1);
            visit(row / kWordRows, (width == kWordRows ? ~uint64_t{0} : ((uint64_t{1} << width) - 1)) << from);
            row += width;
        }
    }
    // The words, for filling disjoint words from several threads; recount()
    // afterwards. Words past the end are added as needed by reserveRows.
    void reserveRows(uint64_t rows);
    uint64_t* words() { return words_.data(); }
    void recount();

    bool operator==(const RowBitmap& other) const { return rows() == other.rows(); }

private:
    std::vector<uint64_t> words_;
    uint64_t count_ = 0;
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
    virtual void setRowScope(const FilterRowScope& scope) {
        rowScope = scope;
        ++changes;
    }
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
    bool isRowVisible(uint64_t row) override { return !hiddenRows.test(row); }
    virtual bool isRowHidden(uint64_t row) { return hiddenRows.test(row); }
    bool anyRowHidden() const { return !hiddenRows.empty(); }
    bool hasAnyColumnFilter() const { return !columnFilters.empty(); }
    // The hidden rows as they stand, for readers that walk them all.
    const RowBitmap& hiddenRowSet() const { return hiddenRows; }
    // Until the next application of the filters.
    virtual void hideRow(uint64_t row) {
        hiddenRows.set(row);
        ++changes;
    }
    virtual void showRow(uint64_t row) {
        hiddenRows.reset(row);
        ++changes;
    }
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

    // ---- Judging rows outside the writer's hold.
    // A background filter works out the hidden rows of a new condition table
    // while readers go on (judgeRows reads the service and the sheet only),
    // then installs them in a short hold, provided that nothing changed in
    // between (changeCount and the sheet's data version are the same).

    // Stores the range (as setAutoFilter does) without judging the rows;
    // the next installColumnFilters or re-application judges them.
    Result<void> storeAutoFilter(const CellRange& range);
    // The hidden rows the conditions give over the auto-filter range and the
    // row scope; nothing when `stop` answered true meanwhile (asked between
    // spans of rows, possibly from several threads at once). `progress` is
    // told the share done (0..1), likewise. Raises as the conditions'
    // preparation does (a text test without a text operand).
    std::optional<RowBitmap> judgeRows(const ColumnFilterTable& filters, const std::function<bool()>& stop = {},
                                       const std::function<void(double)>& progress = {});
    // Makes the table the service's conditions and `hidden` its hidden rows.
    Result<void> installColumnFilters(const ColumnFilterTable& filters, RowBitmap hidden);
    ColumnFilterTable getColumnFilters() const { return columnFilters; }
    bool isAutoFilterActive() const { return autoFilterActive; }
    // Rises with every change of conditions, range, row scope or hidden rows.
    uint64_t changeCount() const { return changes; }

    virtual void setUseIndex(bool use) { useIndex = use; }
    // No column index is consulted: a column's index answers whether a text
    // key is present, not whether a cell passes, so its candidates would
    // still need every page read.
    virtual bool isIndexActive() { return false; }
    // True: every row is judged by reading its cells one by one, as for
    // merged regions and formulas, whatever the table (the reference the
    // column-by-column road is held against).
    void setJudgeCellByCell(bool on) { cellByCell = on; }

    // Whether the cell's value passes the condition; raises for a text test
    // whose operand is not text.
    static bool passes(const CellValue& cell, const FilterCriteria& criteria);

private:
    void reapply();
    // The rows of [first, last] judged one by one through cell reads, with
    // merged regions taken into account; the slow road of judgeRows.
    bool judgeCellByCell(const ColumnFilterTable& filters, uint64_t first, uint64_t last, RowBitmap& hidden,
                         const std::function<bool()>& stop);
    // The rows of [first, last] judged column by column from the stored values.
    bool judgeByColumns(const ColumnFilterTable& filters, uint64_t first, uint64_t last, RowBitmap& hidden,
                        const std::function<bool()>& stop, const std::function<void(double)>& progress);
    // Hides the rows of [first, last] outside a row scope in force.
    void hideOutsideScope(RowBitmap& hidden, uint64_t first, uint64_t last) const;
    // True when stored values read in place answer what readCell would.
    bool storedValuesAnswer();
    // The range moved below the header row, as the auto filter stores it.
    CellRange belowHeader(const CellRange& range);
    CellValue readCell(uint64_t row, uint64_t column);

    std::shared_ptr<storage::Sheet> sheet;
    core::interfaces::ICellStorage* cellView = nullptr;
    std::shared_ptr<MergeService> mergeService;
    ColumnFilterTable columnFilters;
    RowBitmap hiddenRows;
    CellRange autoFilterRange;
    bool autoFilterActive = false;
    FilterRowScope rowScope;
    bool initialized = false;
    bool useIndex = true;
    uint64_t changes = 0;
    bool cellByCell = false;
};

}  // namespace spreadsheet::api::services
