#pragma once
// A store of layout data kept apart from the cells: per-column and per-row
// records, hidden rows and columns, and frozen panes, bounded by a
// TableSettings record. A row or column without an entry has the defaults.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/storage/metadata.h"

namespace spreadsheet::storage {

using core::errors::Result;
using core::types::CellType;
using core::types::VisibilityInfo;

class SheetStructure {
public:
    static constexpr float kDefaultColumnWidth = 100.0f;
    static constexpr float kDefaultRowHeight = 20.0f;
    static constexpr float kFixedColumnWidth = 120.0f;

    // Raises std::invalid_argument without settings.
    explicit SheetStructure(std::shared_ptr<TableSettings> settings);
    virtual ~SheetStructure() = default;

    // Setters refuse a row or column outside the table's bounds with an
    // error naming it, rather than dropping the value unseen.
    virtual Result<void> setColumnWidth(uint64_t column, float width);
    virtual float getColumnWidth(uint64_t column) const;
    virtual Result<void> setColumnFont(uint64_t column, const std::string& fontFamily);
    virtual std::string getColumnFont(uint64_t column) const;
    virtual CellType getColumnType(uint64_t column) const;
    virtual Result<void> setColumnType(uint64_t column, CellType type);
    virtual core::types::CellRange getSelectionRange() const;  // always A1:A1
    virtual core::types::CellAddress getActiveAddress() const;  // always A1
    virtual void refreshLayout() {}
    virtual bool moveColumn(uint64_t from, uint64_t to);
    virtual bool swapColumns(uint64_t a, uint64_t b);
    virtual void insertColumns(uint64_t at, uint64_t count);
    virtual void deleteColumns(uint64_t at, uint64_t count);
    // Width 120 for each listed column inside the bounds; others are skipped.
    virtual void setFixedColumnWidths(const std::vector<uint64_t>& columns);
    virtual void autoFitColumns() {}
    virtual Result<void> setRowHeight(uint64_t row, float height);
    virtual float getRowHeight(uint64_t row) const;
    virtual void autoFitRows() {}
    virtual void insertRows(uint64_t at, uint64_t count);
    virtual void deleteRows(uint64_t at, uint64_t count);
    virtual Result<void> setRowVisibility(uint64_t row, const VisibilityInfo& info);
    virtual Result<void> setColumnVisibility(uint64_t column, const VisibilityInfo& info);
    virtual VisibilityInfo getRowVisibility(uint64_t row) const;
    virtual VisibilityInfo getColumnVisibility(uint64_t column) const;
    virtual std::vector<uint64_t> getHiddenRows() const;
    virtual std::vector<uint64_t> getHiddenColumns() const;
    virtual void setFrozen(uint64_t rows, uint64_t columns);
    virtual const std::unordered_map<uint64_t, bool>& getFrozenRows() const { return frozenRows; }
    virtual const std::unordered_map<uint64_t, bool>& getFrozenColumns() const { return frozenColumns; }
    virtual std::shared_ptr<TableSettings> getSettings() const { return settings; }
    virtual void setDefaultFontSize(float size);

private:
    Result<void> checkColumn(uint64_t column) const;
    Result<void> checkRow(uint64_t row) const;
    ColumnMetadata& columnRecord(uint64_t column);

    std::unordered_map<uint64_t, ColumnMetadata> columnMeta;
    std::unordered_map<uint64_t, RowMetadata> rowMeta;
    std::unordered_map<uint64_t, VisibilityInfo> rowVisibility;
    std::unordered_map<uint64_t, VisibilityInfo> columnVisibility;
    std::unordered_map<uint64_t, bool> frozenRows;
    std::unordered_map<uint64_t, bool> frozenColumns;
    std::shared_ptr<TableSettings> settings;
};

}  // namespace spreadsheet::storage
