#pragma once
// One worksheet: its cells (in the in-memory sparse store), the order that maps
// the columns a user sees onto the columns where cells are stored, the header
// row, and the per-sheet services it builds itself (navigation, formula
// evaluation, validation, conditional formatting, column indexes).
//
// Every cell operation takes a logical address (the column the user sees) and
// maps its column through the column order before it reaches a store; rows
// are never mapped. Conditional-formatting notices carry the logical address,
// index notices the physical column.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spreadsheet/core/cell.h"
#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/formula/sheet_view.h"
#include "spreadsheet/services/data/formula_evaluator.h"
#include "spreadsheet/services/data/validation_engine.h"
#include "spreadsheet/services/indexing/interfaces.h"
#include "spreadsheet/services/navigation/navigation_engine.h"
#include "spreadsheet/storage/cell_pool.h"
#include "spreadsheet/storage/merged.h"
#include "spreadsheet/storage/paged/column_cell.h"
#include "spreadsheet/storage/sparse_sheet_storage.h"

namespace spreadsheet::storage {

namespace paged {
class PagedStorage;
struct ColumnRecords;
struct CutRows;
struct RowSetDeletion;
}

using core::Cell;
using core::CellMetadata;
using core::CellStyle;
using core::errors::Result;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;

class Sheet;

// The sheet seen as ICellStorage. The sheet owns it; every call goes to the
// sheet's operation of the same meaning, exceptions included.
class SheetDataSourceAdapter : public core::interfaces::ICellStorage {
public:
    explicit SheetDataSourceAdapter(Sheet* sheet) : sheet(sheet) {}

    CellValue getCellValue(const CellAddress& address) override;
    Cell getCell(const CellAddress& address) override;
    CellRange getDataRange() override;
    bool hasValue(const CellAddress& address) override;
    std::optional<core::interfaces::CellMap> getCells() override;
    Result<void> setCellValue(const CellAddress& address, const CellValue& value) override;
    Result<void> setCell(const CellAddress& address, const Cell& cell) override;
    Result<void> clearCell(const CellAddress& address) override;
    Result<void> clearRange(const CellRange& range) override;
    std::string getName() override;
    Result<void> rename(const std::string& name) override;
    int64_t getId() override;
    bool isValidAddress(const CellAddress& address) override;
    uint64_t getMaxRows() override;
    uint64_t getRowLimit() override;
    uint64_t getMaxColumns() override;
    bool isCellMerged(const CellAddress& address) override;
    CellRange getMergedRange(const CellAddress& address) override;
    CellAddress getMergeMainCell(const CellAddress& address) override;
    Cell getCellAgain(const CellAddress& address) override;
    void setCellRecord(const CellAddress& address, const Cell& cell) override;
    std::pair<uint64_t, uint64_t> getUsedExtent() override;

    Sheet* sheet;
};

// What formula evaluation reads from the sheet: stored values and formula
// texts at the addresses formulas name (logical ones), never evaluated, and
// the sheet's kept formula results (none while the table is in pages).
class SheetFormulaView : public formula::FormulaSheetView {
public:
    explicit SheetFormulaView(Sheet& sheet) : sheet_(sheet) {}

    CellValue getStoredValue(const CellAddress& address) override;
    std::string getFormulaText(const CellAddress& address) override;
    std::optional<CellAddress> getLastUsedCell() override;
    CellValue readCell(const CellAddress& address, std::string& formula) override;
    formula::FormulaResults* resultCache() override;

private:
    Sheet& sheet_;
    // Results kept in memory mode are dropped on the way back from pages.
    bool sawPages_ = false;
};

// The facade's active cell and selection as a sheet answers them: always A1.
class SelectionStub {
public:
    virtual ~SelectionStub() = default;
    virtual CellAddress getActiveCell() { return CellAddress(0, 0); }
    virtual void setActiveCell(const CellAddress&) {}
    virtual CellRange getSelection() { return CellRange(CellAddress(0, 0), CellAddress(0, 0)); }
    virtual void setSelection(const CellRange&) {}
};

// Row and column visibility and the structure width as a sheet answers them
// (every row and column visible, nothing kept), and the column types of the
// sheet that made it.
class SheetStructureStub {
public:
    explicit SheetStructureStub(Sheet* sheet) : sheet(sheet) {}
    virtual ~SheetStructureStub() = default;
    virtual void setRowVisibility(uint64_t, const core::types::VisibilityInfo&) {}
    virtual core::types::VisibilityInfo getRowVisibility(uint64_t) { return {}; }
    virtual void setColumnVisibility(uint64_t, const core::types::VisibilityInfo&) {}
    virtual core::types::VisibilityInfo getColumnVisibility(uint64_t) { return {}; }
    virtual void setStructureWidth(float) {}
    // The sheet's column type; nothing without a sheet.
    virtual void setColumnType(uint64_t column, int32_t code);
    // The sheet's column type; Text without a sheet.
    virtual int32_t getColumnType(uint64_t column);

    Sheet* sheet;
};

// Fill operations over the sheet that made it.
class DataOpsStub {
public:
    // Directions of autoFill.
    static constexpr int32_t kUp = 0;
    static constexpr int32_t kDown = 1;
    static constexpr int32_t kLeft = 2;
    static constexpr int32_t kRight = 3;
    // Modes of autoFill; any other mode repeats the last value.
    static constexpr int32_t kCycle = 0;
    static constexpr int32_t kSeries = 1;

    explicit DataOpsStub(Sheet* sheet) : sheet(sheet) {}
    virtual ~DataOpsStub() = default;

    // Copies the top data row of the range into the rows below it.
    virtual void fillDown(const CellRange& range);
    // Copies the left column of the range into the columns right of it.
    virtual void fillRight(const CellRange& range);
    // Extends the range's lines by `count` cells beyond its edge.
    virtual void autoFill(const CellRange& range, int32_t direction, uint64_t count, int32_t mode);
    // Moves the range's start below the header row when it starts at or above it.
    virtual void excludeHeaderRow(CellRange& range);

    Sheet* sheet;
};

// A table of named ranges that lives only as long as the object.
class RangesStub {
public:
    explicit RangesStub(Sheet* sheet) : sheet(sheet) {}
    virtual ~RangesStub() = default;

    virtual void setRange(const std::string& name, const CellRange& range) { ranges[name] = range; }
    // A1:A1 for a name without an entry.
    virtual CellRange getRange(const std::string& name);
    virtual void removeRange(const std::string& name) { ranges.erase(name); }
    // Every entry with its range as A1 text.
    virtual std::map<std::string, std::string> listRanges();
    virtual uint64_t countRanges() { return ranges.size(); }

    Sheet* sheet;
    std::map<std::string, CellRange> ranges;
};

// The sheet's named ranges as the text dump walks them; nothing adds entries.
class NamedRangesStub {
public:
    virtual ~NamedRangesStub() = default;

    virtual const std::map<std::string, CellRange>& getRanges() { return ranges; }
    virtual uint64_t countRanges() { return ranges.size(); }
    // Stops at the first non-zero answer of the callback and returns it; 0 after a full walk.
    virtual int32_t forEachRange(const std::function<int32_t(const std::string&, const CellRange&)>& callback);

    std::map<std::string, CellRange> ranges;
};

// Figures of a column data operation; a sheet computes none.
struct DataStatistics {
    uint64_t count = 0;
    uint64_t numericCount = 0;
    uint64_t emptyCount = 0;
    uint64_t errorCount = 0;
    double sum = std::numeric_limits<double>::quiet_NaN();
    double mean = std::numeric_limits<double>::quiet_NaN();
    double deviation = std::numeric_limits<double>::quiet_NaN();
};

class DataOperationsStub {
public:
    virtual ~DataOperationsStub() = default;
    // Runs nothing; false.
    virtual bool runColumnOperation(const CellRange& range, const std::vector<uint64_t>& columns);
    // Zero counts and NaN figures.
    virtual DataStatistics getStatistics();
};

// The sheet's conditional formatting as the facade reaches it.
class ConditionalFormattingWrapper {
public:
    ConditionalFormattingWrapper(Sheet* sheet, formatting::ConditionalFormattingManager* manager)
        : sheet(sheet), manager(manager) {}
    virtual ~ConditionalFormattingWrapper() = default;

    virtual std::string addRule(const CellRange& range, const formatting::ConditionalCondition& condition,
                                const formatting::ConditionalStyle& style);
    virtual void removeRulesInRange(const CellRange& range);
    virtual bool removeRule(const std::string& id);
    virtual formatting::ConditionalStyle getCellFormat(const CellAddress& address);
    virtual void reapplyAll();

    Sheet* sheet;
    formatting::ConditionalFormattingManager* manager;
};

// A named range record whose text form is its range's.
struct NamedRangeStub {
    CellRange range;
    std::string toString() const { return range.toString(); }
};

// A simple formatting rule kept in the sheet itself: the first enabled rule
// whose range holds a cell and whose condition holds for its value styles it.
struct FormatRule {
    formatting::ConditionalCondition condition;
    formatting::ConditionalStyle style;
    CellRange range;
    bool enabled = true;
};

// Helpers over a selection list (the list getSelection answers).
// The first range, or A1:A1 for an empty list.
CellRange selectionActiveRange(const std::vector<CellRange>& selection);
void selectionSetSingle(std::vector<CellRange>& selection, const CellRange& range);
bool selectionContains(const std::vector<CellRange>& selection, const CellAddress& address);
// The whole sheet: A1 to (last row, 701), the last row of a table of
// `rowLimit` rows (Sheet::getRowLimit), 1,048,575 by default.
void selectionSelectAll(std::vector<CellRange>& selection, uint64_t rowLimit = 1048576);
// One whole row: (row, 0) to (row, 701).
void selectionSelectRow(std::vector<CellRange>& selection, uint64_t row, uint64_t rowLimit = 1048576);

// Figures of the sheet's memory use.
struct SheetMemoryStats {
    uint64_t cellCount = 0;
    uint64_t estimatedBytes = 0;
    uint64_t styleCount = 0;
    uint64_t formulaCount = 0;
};

class Sheet : public core::interfaces::ISheet {
public:
    using IndexManagerPtr = std::shared_ptr<services::indexing::IIndexManager>;
    using ValidationCallback = services::data::ValidationCallback;
    using MacroHandler = std::function<void()>;
    // Answers a column's current values; the index manager's text searches read through it.
    using ColumnValuesProvider = std::function<std::vector<CellValue>(uint64_t column)>;
    // What a sheet with per-column filters would keep per column.
    using ColumnFilterMap = std::map<uint64_t, std::string>;
    using ValidationRuleMap = std::unordered_map<CellAddress, core::types::ValidationRule>;

    // Format properties of one column, as the sheet metadata file keeps them.
    struct ColumnMetadata {
        int32_t precision = 2;
        std::string numberFormat = "decimal";
        bool thousandsSeparator = false;
        std::string dateFormat = "yyyy-MM-dd";
        std::string timezone = "UTC";
        std::string currencySymbol = "$";
        std::string currencyPosition = "prefix";
        double percentMultiplier = 100.0;
        std::string projection = "WGS84";
        std::string geoFormat = "decimal-degrees";
        // Every key without a field of its own.
        std::map<std::string, std::string> properties;

        bool operator==(const ColumnMetadata&) const = default;
    };

    static constexpr uint64_t kMaxRows = 1048576;
    static constexpr uint64_t kMaxColumns = 702;
    // getCells refuses sheets with more cells than this.
    static constexpr uint64_t kMaxCellsForGetCells = 10000000;

    explicit Sheet(std::string name);
    ~Sheet() override;
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    // Owned services.
    virtual services::navigation::NavigationEngine* getNavigationEngine() { return navigationEngine.get(); }
    virtual services::data::FormulaEvaluator* getFormulaEvaluator() { return formulaEvaluator.get(); }
    virtual void setValidationCallback(ValidationCallback callback);
    // True without a callback and when the callback raises.
    virtual bool runValidationCallback(const CellValue& value);
    virtual services::data::ValidationEngine* getValidationEngine() { return validationEngine.get(); }
    virtual core::interfaces::ICellStorage* getCellStorage() { return dataSource.get(); }

    // Paged mode: the cell values of a very large table live in a disk-paged
    // store. Values are read and written there; clears write Empty there; row
    // insertion, deletion and moves shift the store's rows. Styles, formulas
    // and column edits cannot be kept there and are refused with an error.
    static constexpr int32_t kInMemoryStorage = 0;
    static constexpr int32_t kPagedStorage = 1;
    // The store belongs to the sheet: whenever the sheet lets it go (a new
    // store, closePagedMode, the sheet's end) its folder is removed.
    // Starts a new store for the source file (an empty folder means the
    // default one). A store held before is removed first. When the new store
    // cannot be made the error is raised and the sheet is left in memory mode
    // without a store.
    // `keepPageFiles` as PagedStorage::create takes it.
    virtual void enablePagedMode(const std::string& sourcePath, int32_t columnCount, int32_t maxPages,
                                 const std::string& folder = {}, bool keepPageFiles = false);
    // Reopens the store of an unchanged source file (one a PagedStorage closed
    // and kept); false (no store held) when there is none. A store held
    // before is removed first.
    virtual bool openPagedMode(const std::string& sourcePath, const std::string& folder = {});
    virtual int32_t getStorageMode() { return storageMode; }
    virtual bool isPagedMode() { return storageMode == kPagedStorage && pagedStorage != nullptr; }
    virtual paged::PagedStorage* getPagedStorage() { return pagedStorage.get(); }
    // Holds the given store (or none); a different store held before is removed first.
    virtual void attachPagedStorage(std::shared_ptr<paged::PagedStorage> store);
    // Lets the store go (its folder removed, nothing written) and returns to memory mode.
    virtual void closePagedMode();
    virtual void flushPagedStorage();
    virtual int64_t getPagedMemoryUsage();
    virtual void preloadPagedRows(int32_t from, int32_t to);

    // Column order (logical column -> physical column).
    virtual bool isColumnOrderActive() { return columnOrderActive; }
    // Indexes are kept per stored column, and a column order only changes
    // where each stored column is shown. The stored column shown at `shown`;
    // the column showing stored column `stored` (the first place the order
    // names it, else the column itself); the latter for each of `stored`.
    uint64_t storedColumnOf(uint64_t shown) const { return physicalColumn(shown); }
    // How many stored columns a paged table's store holds (0 without one).
    // Its store only grows as cells are written past them: the undo of such
    // writes hands back what this answered before them, and the columns
    // added since leave the store, so that the table ends where it did;
    // those up to the last that holds something (written outside the
    // history) stay, and all stay when a page cannot be read.
    uint64_t storedColumnsUsed() const;
    void takeBackStoredColumns(uint64_t count);
    uint64_t shownColumnOf(uint64_t stored) const;
    std::vector<uint64_t> shownColumnsOf(std::span<const uint64_t> stored) const;
    virtual std::vector<uint64_t> getColumnOrder();
    virtual void setColumnOrder(const std::vector<uint64_t>& order);
    // Reorder logical columns by editing the order only; stored cells stay.
    virtual bool moveColumn(uint64_t from, uint64_t to);
    virtual bool swapColumns(uint64_t a, uint64_t b);
    // Rearranges the stored columns so that the physical order is the logical
    // one, then drops the order. False (order kept) when the order is not a
    // permutation of the columns.
    virtual bool commitColumnOrder();
    // Column inserts and deletes of a paged table, which move no stored cell:
    // a deleted column leaves the order (its stored column keeps its cells,
    // width, type and index, parked where no shown column reaches it), and
    // an inserted column is an empty stored column placed in the order.
    // Positions are shown ones; `at` + `count` must stay within the 702
    // columns. Answers the stored columns taken out, for insertShownColumns
    // to put back.
    std::vector<uint64_t> removeShownColumns(uint64_t at, uint64_t count);
    // Puts the stored columns `stored` (as removeShownColumns answered them)
    // at `at`, or, with none given, `count` new empty columns; the columns
    // shown from `at` on move right and the last ones fall off the end, as
    // in memory. Answers the stored columns placed, which removeShownColumns
    // takes out again (and a later insert may put back).
    std::vector<uint64_t> insertShownColumns(uint64_t at, uint64_t count, const std::vector<uint64_t>& stored = {});
    // How many more columns a paged table can have deleted: the columns
    // shown after deleted ones take stored columns further right, and a
    // store holds paged::kMaxPageColumns of them.
    uint64_t deletableShownColumns() const;

    // Rows and columns. Row positions are physical; column positions are
    // shown ones (in memory a column order is laid out first, a paged table
    // takes the edit in its column order). Cells, heights or widths, merged
    // regions and formulas follow.
    virtual void insertRows(uint64_t at, uint64_t count);
    virtual void deleteRows(uint64_t at, uint64_t count);
    virtual void insertColumns(uint64_t at, uint64_t count);
    virtual void deleteColumns(uint64_t at, uint64_t count);
    // Deletes the listed rows (ascending, without repeats) at once; answers the
    // removed entries under their addresses before the deletion, none for an empty list.
    virtual std::optional<OptimizedCellMap> deleteRowSet(const std::vector<uint64_t>& rows);
    virtual std::optional<core::interfaces::CellMap> deleteRowSetAsCells(const std::vector<uint64_t>& rows);
    // Opens empty rows at the listed positions (where they stand afterwards)
    // at once: the inverse of deleteRowSet with the same list. Heights, merged
    // regions and formulas follow.
    virtual void insertRowSet(const std::vector<uint64_t>& rows);
    // A table in pages keeps values only: the rows a row edit takes out of it
    // are handed back as one list of cells per row, in row order (cut at the
    // row's last stored cell; empty for a row that stored none), and go back
    // in the same form. The row edits of such a table go through the pages
    // the rows fall in, whatever the rows after them.
    using RowCells = std::vector<std::vector<CellValue>>;
    // Whether the rows are those of a table in pages (the operations below,
    // up to insertRowsCut, are for such a table alone, and raise for another).
    bool rowsInPages() const { return activePagedStore() != nullptr; }
    // deleteRowSet, answering the cells of the listed rows (ascending,
    // without repeats; one list per row, none for a row past the table's
    // end) instead of the removed entries.
    RowCells deleteRowSetTaking(const std::vector<uint64_t>& rows);
    // insertRowSet, the new rows (ascending, without repeats) holding `cells`
    // in turn.
    void insertRowSetHolding(const std::vector<uint64_t>& rows, std::span<const std::vector<CellValue>> cells);
    // A long span of rows goes out of a table in pages by whole pages: those
    // lying whole inside it leave the table's order as they are, neither read
    // nor copied, and only the rows at its two edges are taken as cells
    // (PagedStorage::cutRows); they go back the same way. A cut holds the
    // rows so taken; let go unused, the pages' files go. Indexed columns
    // alone are read, for the upkeep of their indexes.
    using PagedCut = std::shared_ptr<paged::CutRows>;
    // deleteRows by whole pages; none when the table holds no row of the span.
    PagedCut deleteRowsCutting(uint64_t at, uint64_t count);
    // insertRows of the cut's rows where they were cut from, as they were.
    void insertRowsCut(const PagedCut& cut);
    // The rows of a cut (none: 0).
    static uint64_t rowsOfCut(const PagedCut& cut);
    // Rows apart deleted from a table in pages in steps between which
    // readers read the table as it was, cells and indexes alike: the pages
    // the rows fall in are written aside a few at a time
    // (PagedStorage::writeRowSetAside), then swapped in at once, and the
    // indexes follow the whole deletion in one go. Its undo swaps the old
    // pages back, reading and writing none, and the indexes put back what
    // they took. Let go, the files of use to it alone go.
    using PagedRowSet = std::shared_ptr<paged::RowSetDeletion>;
    // The deletion of the listed rows (ascending, without repeats) begins:
    // nothing changes yet; the files of its first `pages` pages are noted
    // for takePagedFilesAhead.
    PagedRowSet beginPagedRowSetDeletion(const std::vector<uint64_t>& rows, int64_t pages);
    // The next `pages` pages written aside, the pages after them noted for
    // takePagedFilesAhead; true when all are. The share written to `share`.
    bool writePagedRowSetAside(const PagedRowSet& deletion, int64_t pages, double* share = nullptr);
    // deleteRowSet of the rows, as begun.
    void finishPagedRowSetDeletion(const PagedRowSet& deletion, const std::vector<uint64_t>& rows);
    // insertRowSet of the same rows, as they were.
    void undoPagedRowSetDeletion(const PagedRowSet& deletion, const std::vector<uint64_t>& rows);
    // insertRows of rows past the rows the table in pages holds, as a
    // delete past its end took them: what is kept by row moves as for any
    // insert, and the table holds no more rows than before.
    void insertRowsPastEnd(uint64_t at, uint64_t count);
    // A table in memory hands the cells of the rows a row edit deletes over
    // as its store held them, and takes them back so (the four below are for
    // such a table alone, and raise for a paged one): no cell is copied as
    // an object either way, and the rows after them move as runs of rows.
    using TakenRows = SparseStorage::TakenRows;
    // deleteRows, answering the deleted rows' cells.
    TakenRows deleteRowsKeeping(uint64_t at, uint64_t count);
    // insertRows, the new rows holding `cells`, as taken from the same rows
    // by deleteRowsKeeping (`cells` is left empty).
    void insertRowsKeeping(uint64_t at, uint64_t count, TakenRows&& cells);
    // deleteRowSet and insertRowSet (rows ascending, without repeats) the same way.
    TakenRows deleteRowSetKeeping(const std::vector<uint64_t>& rows);
    void insertRowSetKeeping(const std::vector<uint64_t>& rows, TakenRows&& cells);
    // A table in memory hands the cells of the columns a column edit deletes
    // over as its store held them, and takes them back so (the two below are
    // for such a table alone, and raise for a paged one): no cell is copied
    // either way. Their indexes leave and come back with them.
    struct TakenColumns {
        SparseStorage::TakenColumns cells;
        std::unique_ptr<services::indexing::TakenColumnIndexes> indexes;
        size_t cellCount() const { return cells.cellCount(); }
    };
    // deleteColumns, answering the deleted columns' cells.
    TakenColumns deleteColumnsTaking(uint64_t at, uint64_t count);
    // insertColumns, the new columns holding `cells`, as taken from the same
    // place by deleteColumnsTaking (`cells` is left empty).
    void insertColumnsHolding(uint64_t at, uint64_t count, TakenColumns&& cells);

    // The next of those edits of a table in pages will delete (`inserting`
    // false) or put back (true) the rows `rows` (ascending, without
    // repeats): the files of the pages it reads are noted for
    // takePagedFilesAhead (PagedStorage::notePagesAhead). Nothing for a
    // table in memory.
    void notePagedRowsAhead(std::span<const uint64_t> rows, bool inserting);
    // The same for deleteRowsCutting (`putting` false) and insertRowsCut (true)
    // of the `count` rows from `first` (PagedStorage::notePagesAheadOfCut).
    void notePagedCutAhead(uint64_t first, uint64_t count, bool putting);
    // The files noted, given once; none for a table in memory.
    std::vector<std::filesystem::path> takePagedFilesAhead();
    // Moves one row's cells to another row, shifting the rows between by one;
    // heights, merged regions and formulas stay as they are.
    virtual bool moveRow(uint64_t from, uint64_t to);
    virtual bool swapRows(uint64_t a, uint64_t b);

    // Cells moved under the column indexes: every index from the first
    // affected physical column on is marked out of date, so no search answers
    // with rows or columns from before the edit.
    void markIndexesStale(uint64_t fromColumn);
    // Formula rewriting after cells moved (positions as in the edit).
    void updateFormulasForInsertRows(uint64_t at, uint64_t count);
    void updateFormulasForDeleteRows(uint64_t at, uint64_t count);
    void updateFormulasForInsertColumns(uint64_t at, uint64_t count);
    void updateFormulasForDeleteColumns(uint64_t at, uint64_t count);
    void updateFormulasForMoveColumn(uint64_t from, uint64_t to);
    // Moves physical column `from` to position `to`, the columns between shift
    // by one; its width, type, type specification, metadata and index go with it.
    // Formula references follow the moved data unless `formulasFollow` is off
    // (laying out a column order: what the user sees does not move then).
    bool moveColumnData(uint64_t from, uint64_t to, bool formulasFollow = true);

    virtual formatting::ConditionalFormattingManager* getConditionalFormatting() { return conditionalFormatting.get(); }
    virtual void* getMacroContext() { return macroContext; }
    virtual void setMacroContext(void* context) { macroContext = context; }
    virtual MacroHandler getMacroHandler() { return macroHandler; }
    virtual void setMacroHandler(MacroHandler handler) { macroHandler = std::move(handler); }
    virtual bool hasMacroHandler() { return static_cast<bool>(macroHandler); }
    virtual void runSheetMacro();

    // Identity.
    std::string getName() override { return name; }
    virtual void setName(const std::string& newName) { name = newName; }
    virtual core::interfaces::ICellStorage* getDataSource() { return dataSource.get(); }
    int64_t getId() override { return id; }
    virtual std::string getSheetName() { return name; }
    Result<void> rename(const std::string& newName) override;
    virtual int64_t getSheetId() { return id; }

    // Reading cells.
    CellValue getCellValue(const CellAddress& address) override;
    // getCellValue for a reader of a few cells: a cell of a page out of
    // memory is read from the page's file without the whole page.
    CellValue readOneCellValue(const CellAddress& address);
    Cell getCell(const CellAddress& address) override;
    virtual Cell getCellAt(const CellAddress& address) { return getCell(address); }
    // As getCell, always from the in-memory store.
    virtual Cell getCellRecord(const CellAddress& address);
    // The in-memory store's entry (value and pool ids), none when nothing is
    // stored; much cheaper than a full record when only the ids are asked.
    virtual std::optional<OptimizedCell> getStoredCell(const CellAddress& address) {
        return storage.getCell(toPhysical(address));
    }
    bool hasValue(const CellAddress& address) override;
    virtual bool isCellEmpty(const CellAddress& address) { return !hasValue(address); }
    virtual CellStyle getCellStyle(const CellAddress& address);
    virtual std::string getFormula(const CellAddress& address);
    virtual bool hasFormula(const CellAddress& address);
    // Every non-empty cell keyed by its logical address; raises over kMaxCellsForGetCells.
    virtual core::interfaces::CellMap getCells();
    // The logical addresses of the cells the in-memory store holds (a value,
    // a formula or a style), in row-major order; a paged store is not walked.
    std::vector<CellAddress> getStoredCellAddresses() const;
    virtual uint64_t getCellCount();
    // (last row, last column) in use.
    virtual std::pair<uint64_t, uint64_t> getUsedExtent();
    CellRange getDataRange() override;
    virtual CellRange computeDataRange();
    // The store's nearest stored cell in the direction; addresses as stored.
    virtual CellAddress findNextNonEmpty(const CellAddress& address, int32_t direction);
    // The block of stored cells connected to the cell.
    virtual CellRange getCurrentRegion(const CellAddress& address);
    // A column's data values (below the header row).
    virtual std::vector<CellValue> getColumnValues(uint64_t column);
    // The first `count` of those values, read without the rest of the column.
    std::vector<CellValue> getColumnHead(uint64_t column, uint64_t count);
    virtual std::vector<CellValue> getColumnValuesFrom(uint64_t column, uint64_t startRow);
    // A column's values from row 0, the header row included.
    virtual std::vector<CellValue> getColumnValuesFromTop(uint64_t column);
    // The values stored in a column's rows [fromRow, toRow], ascending, read
    // in place without copying the column; cells holding nothing are skipped
    // and a formula cell shows its stored value, not its result.
    void forEachStoredValue(uint64_t column, uint64_t fromRow, uint64_t toRow,
                            const std::function<void(uint64_t row, const CellValue& value)>& visitor);
    // forEachStoredValue of several columns over the same rows, for a reader
    // running beside others: `visitor` is told the value's column as its
    // position in `columns`, and each column's values come in ascending rows.
    // A paged table's pages are read once for all the columns, those not in
    // memory outside the store's hold and only the columns' own cells decoded
    // (PagedStorage::readColumnCells), on the caller's thread; nothing may
    // write to the sheet meanwhile.
    void forEachStoredValueOfColumns(
        std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
        const std::function<void(size_t which, uint64_t row, const CellValue& value)>& visitor);
    // forEachStoredValueOfColumns of a paged table a batch of a page's rows
    // at a time, on the caller's thread: `visitor` gets the first row, the
    // number of rows (rows holding nothing past a page's stored ones may be
    // left out) and their cells of `columns`, row k's cell of columns[i] at
    // k * columns.size() + i, a text read from a page file as a view of it
    // (PagedStorage::readColumnPages). False, visiting nothing, for a table
    // in memory. Nothing may write to the sheet meanwhile.
    using ColumnPageVisitor =
        std::function<void(uint64_t firstRow, uint64_t rowCount, std::span<const paged::ColumnCell> cells)>;
    bool forEachStoredPageOfColumns(std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
                                    const ColumnPageVisitor& visitor);
    // forEachStoredPageOfColumns of one column for arithmetic over it, with
    // no value made of a number or a text read from a page file
    // (PagedStorage::readNumericPages). False, visiting nothing, for a table
    // in memory. Nothing may write to the sheet meanwhile.
    using NumericPageVisitor =
        std::function<void(uint64_t firstRow, uint64_t rowCount, std::span<const paged::NumericCell> cells)>;
    bool forEachStoredPageOfNumbers(uint64_t column, uint64_t fromRow, uint64_t toRow,
                                    const NumericPageVisitor& visitor);
    // True when a paged table's pages of the rows [fromRow, toRow] are known
    // to hold nothing in the columns (as the user sees them), so that a
    // reader may step over the rows unread; false when they may hold
    // something, are not known, or the table is in memory.
    bool columnsHoldNothing(std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow);
    // forEachStoredValueOfColumns for a long read of a few columns, row by
    // row and in the order of `columns` within a row: of a paged table only
    // those columns' cells are decoded, a few pages ahead on the worker pool
    // (PagedStorage::scanColumnCells), so `visitor` is called one call at a
    // time but on the pool's threads. Nothing may write to the sheet meanwhile.
    void forEachStoredValueOfFewColumns(
        std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
        const std::function<void(size_t which, uint64_t row, const CellValue& value)>& visitor);

    // The addresses of the range (as the user sees them) where something is
    // stored (a value, style, formula or metadata), column by column in
    // ascending rows, found without going through the range's empty cells;
    // a paged table visits every address of the range. Stops at the first
    // non-zero visitor result and answers it. The visitor must not write to
    // the sheet.
    int forEachStoredAddress(const CellRange& range, const std::function<int(const CellAddress&)>& visitor);

    // Writing cells.
    Result<void> setCellValue(const CellAddress& address, const CellValue& value) override;
    Result<void> setCell(const CellAddress& address, const Cell& cell) override;
    virtual void setCellRecord(const CellAddress& address, const Cell& cell);
    virtual void setCellRecordCopy(const CellAddress& address, const Cell& cell) { setCellRecord(address, Cell(cell)); }
    virtual void setCellStyle(const CellAddress& address, const CellStyle& style);
    // Stores the text as the cell's formula (empty text removes it).
    virtual void setCellFormula(const CellAddress& address, const std::string& formula);
    // Stores entries as given (physical addresses), without notices.
    virtual void setCells(const std::unordered_map<CellAddress, OptimizedCell>* cells);
    // Writes a row-major batch: value j of each row goes to (row, firstColumn + j).
    // Leaves the sheet exactly as setCellValue of every value in row order
    // would, notices included; without anyone to notify, the values go
    // straight into the store a column at a time.
    void setRowValues(int32_t firstColumn, std::span<const SparseStorage::RowValues> rows);
    // Writes each value as setCellValue would, in the order given (a value
    // over a formula replaces it; style and metadata stay), with the
    // conditional-formatting notice of every changed cell but a single index
    // notice per changed column: its index is marked out of date and no
    // rebuild is requested, whatever automatic indexing says. An address
    // setCellValue refuses is refused here before anything is written.
    Result<void> setCellValues(std::span<const std::pair<CellAddress, CellValue>> cells);
    // How a column write over pages changes a cell: given its row (of the
    // table) and its record as a page file holds it, it leaves
    // `replacement` alone to keep the cell or points it at the record that
    // takes its place (valid until its next call).
    using PagedColumnChange = std::function<void(int32_t row, std::string_view record, std::string_view& replacement)>;
    // A paged table's column (as the user sees it) on the rows [fromRow,
    // toRow] rewritten a page at a time, each page file read and written
    // once, several side by side (PagedStorage::mapColumn), through changes
    // makeChange gives (one for each page, called on one thread each; the
    // same for the same record and row): the records of the cells changed go
    // to `taken`, a page at a time, by row. With `everyRow` cells that hold
    // nothing are handed too (as Empty records). Told of as setCellValues
    // tells of the writes. A table in memory is rewritten the same way
    // through its stored cells' values, a run of 64 rows at a time in one
    // pass (one change for the call; the records taken as one piece); it
    // hands no cell that holds nothing: with `everyRow` it answers false,
    // changing nothing.
    bool mapPagedColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                        const std::function<PagedColumnChange()>& makeChange, bool everyRow,
                        std::vector<paged::ColumnRecords>& taken);
    // The same over several columns at once, each page file read and
    // written once for all of them: makeChangeOf(c) gives the changes of
    // columns[c] (none: the column is left alone), whose records go to
    // taken[c] (resized to the columns). With `onlyRows` (a list of rows
    // for each column, ascending) a change that leaves every other row as it
    // is: a paged table's pages are read and written for those rows alone
    // (PagedStorage::mapColumns).
    bool mapPagedColumns(std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
                         const std::function<std::function<PagedColumnChange()>(size_t column)>& makeChangeOf,
                         bool everyRow, std::vector<std::vector<paged::ColumnRecords>>& taken,
                         std::span<const std::vector<int32_t>> onlyRows = {});
    // The time a page of a paged table took lately to be rewritten by
    // mapPagedColumns (of every row; the pages of a call side by side, so
    // the call's time over its pages), in this process, averaged over the
    // last few calls; zero before the first. Long writes size their slices
    // by it: on a busy machine a page takes many times its time on an idle one.
    static std::chrono::nanoseconds pagedRewritePace();
    // Notes that a call rewrote `pages` pages in `spent` (for tests as well).
    static void notePagedRewritePace(int64_t pages, std::chrono::nanoseconds spent);
    // Whether the store in memory holds anything (a value, style, formula or
    // metadata) in the range (as the user sees it); of a paged table, what
    // was written beside its pages.
    bool holdsCellsInMemory(const CellRange& range);
    // Whether mapPagedColumn reaches every cell of the range (as the user
    // sees it) as the single writes would: a paged table's cells are all in
    // its pages (none written beside them), a table in memory's hold values
    // alone (no style, metadata or formula).
    bool columnsMappable(const CellRange& range);
    // What getCellValue answers for each cell; a paged table reads them a
    // page at a time, each page once.
    std::vector<CellValue> getCellValues(std::span<const CellAddress> cells);
    // Reorders the rows of a range inside the store, one pass per column: row
    // (range.start.row + i) receives what row sources[i] held in the range's
    // columns (values, styles, metadata and formulas as they are), and rows of
    // the range past sources.size() are emptied. `sources` are distinct rows
    // of the range, else std::invalid_argument with nothing changed. One
    // round of notices for the whole edit: the data version rises, the
    // columns' indexes are marked out of date and conditional formatting
    // hears of the range. False, with nothing changed, when the table is in
    // pages or the range has a negative corner: then move cells one by one.
    bool permuteRangeRows(const CellRange& range, std::span<const int32_t> sources);
    // Replaces every cell of one column in rows [firstRow, lastRow] (style and
    // formula included) by the values given for some of those rows, each
    // written as setCellValue writes a value; the other rows are left empty.
    // Rows ascending inside the span, else std::invalid_argument with nothing
    // changed. Notices and answer as permuteRangeRows.
    bool replaceColumnValues(uint64_t column, int32_t firstRow, int32_t lastRow,
                             std::span<const std::pair<int32_t, CellValue>> values);
    Result<void> clearCell(const CellAddress& address) override;
    virtual void deleteCell(const CellAddress& address);
    // Both clear what the range's cells hold; their cost follows the cells
    // held there, not the range's area (in memory; a paged table is gone
    // through cell by cell).
    Result<void> clearRange(const CellRange& range) override;
    virtual void clearCells(const CellRange& range);
    virtual void clearAll();

    // Header row.
    virtual void setHeaderRow(bool present, uint64_t index);
    virtual bool hasHeaderRow() { return hasHeader; }
    // Raised by every change of cell values and of the table's structure
    // (rows, columns, their order), so that results computed from the cells
    // can tell they are out of date.
    uint64_t getDataVersion() const { return dataVersion.load(std::memory_order_relaxed); }
    virtual uint64_t getHeaderRowIndex() { return headerRowIndex; }
    virtual uint64_t getFirstDataRow() { return hasHeader ? headerRowIndex + 1 : 0; }
    virtual bool isHeaderRow(uint64_t row) { return hasHeader && row == headerRowIndex; }
    virtual std::vector<std::string> getHeaderNames();

    // Limits and dimensions.
    bool isValidAddress(const CellAddress& address) override;
    uint64_t getMaxRows() override { return kMaxRows; }
    uint64_t getMaxColumns() override { return kMaxColumns; }
    // The rows an operation may reach: the fixed kMaxRows, or every row the
    // table holds when it holds more (a loaded file can be of any length),
    // never more than a row index can name. getMaxRows stays the fixed figure
    // that callers are told; operations bound rows by this one.
    virtual uint64_t getRowLimit();
    static constexpr uint64_t kAddressableRows = 2147483647;
    virtual uint64_t getRowCount() { return rowCount; }
    virtual uint64_t getColumnCount() { return columnCount; }
    virtual void setDimensions(uint64_t rows, uint64_t columns);

    // Merged cells.
    bool isCellMerged(const CellAddress& address) override;
    CellRange getMergedRange(const CellAddress& address) override;
    CellAddress getMergeMainCell(const CellAddress& address) override;
    virtual const MergedRegionList& getMergedRegions() { return mergedRegions; }
    // Puts back a list taken from getMergedRegions (undoing a structural edit).
    virtual void setMergedRegions(const MergedRegionList& regions) { mergedRegions = regions; }
    virtual bool isMerged(const CellAddress& address) { return isCellMerged(address); }
    virtual bool isMergedCell(const CellAddress& address) { return isCellMerged(address); }
    virtual bool isMergeMainCell(const CellAddress& address);
    virtual const MergedRegion* findMergedRegion(const CellAddress& address);
    // True when no region shares a cell with the range.
    virtual bool canMerge(const CellRange& range);
    // Merges without clearing: the covered values are only remembered.
    virtual bool mergeCells(const CellRange& range, const Cell& mainRecord);
    // Merges, remembering every record of the range, and clears all but the top-left cell.
    virtual bool mergeCellsAndClear(const CellRange& range);
    // Removes the region with exactly this range; answers what it preserved, none when no region matched.
    virtual std::optional<PreservedCells> unmergeCells(const CellRange& range);
    // Removes the region and writes its preserved records back.
    virtual bool unmergeAndRestore(const CellRange& range);

    // Layout. Heights are keyed by row, widths by physical column.
    static constexpr float kDefaultRowHeight = 20.0f;
    static constexpr float kDefaultColumnWidth = 80.0f;
    virtual std::map<uint64_t, float>& getRowHeights() { return rowHeights; }
    virtual std::map<uint64_t, float>& getColumnWidths() { return columnWidths; }
    virtual float getRowHeight(uint64_t row);
    virtual float getColumnWidth(uint64_t column);
    virtual void setRowHeight(uint64_t row, float height) { rowHeights[row] = height; }
    virtual void setColumnWidth(uint64_t column, float width) { columnWidths[physicalColumn(column)] = width; }
    virtual std::string getDefaultFontName() { return "Arial"; }
    virtual CellAddress getOrigin() { return CellAddress(0, 0); }

    // Selection.
    virtual void setSelection(const CellRange& range) { selectionSetSingle(selection, range); }
    virtual void addSelection(const CellRange& range) { selection.push_back(range); }
    virtual void clearSelection() { selection.clear(); }
    virtual CellRange getActiveRange() { return selectionActiveRange(selection); }
    virtual std::vector<CellRange>& getSelection() { return selection; }

    // Clearing whole lines: the stored cells go, indexes are marked dirty and
    // conditional formatting hears of the cleared span.
    virtual void clearColumn(uint64_t column);
    virtual void clearRow(uint64_t row);

    // Format rules kept in the sheet.
    virtual std::vector<FormatRule>& getFormatRules() { return formatRules; }
    // The cell's own colours and flags, overlaid by the first matching format rule.
    virtual CellStyle getEffectiveCellStyle(const CellAddress& address);

    // Operations of features a sheet does not hold: setters do nothing,
    // getters answer none or the default record.
    virtual void setColumnFontName(uint64_t, const std::string&) {}
    virtual void removeConditionalFormat(const std::string&) {}
    virtual void setRangeValidation(const CellRange&, const core::types::ValidationRule&) {}
    virtual std::optional<ValidationRuleMap> getValidationRules() { return std::nullopt; }
    virtual void removeValidationRules(const CellRange&) {}
    virtual void setRowVisibility(uint64_t, const core::types::VisibilityInfo&) {}
    virtual core::types::VisibilityInfo getRowVisibility(uint64_t) { return {}; }
    virtual void setColumnVisibility(uint64_t, const core::types::VisibilityInfo&) {}
    virtual core::types::VisibilityInfo getColumnVisibility(uint64_t) { return {}; }
    virtual std::optional<ColumnFilterMap> getColumnFilters() { return std::nullopt; }
    virtual void setColumnFilter(uint64_t, const std::string&) {}
    virtual void removeColumnFilter(uint64_t) {}
    // Hooks the facade forwards to; a sheet does nothing with them.
    virtual void reservedSheetHookA() {}
    virtual void reservedSheetHookB(int64_t, int64_t) {}

    // Column types and column metadata; columns are logical and mapped.
    // The stored type code, else the kind most frequent among the column's
    // first 100 non-empty data values (0 for none).
    virtual int32_t getColumnType(uint64_t column);
    virtual int32_t getColumnTypeOfIndex(int32_t column);
    virtual void setColumnType(uint64_t column, int32_t code);
    virtual void setColumnTypeSpec(uint64_t column, const data_types::ColumnTypeSpec& spec);
    virtual std::optional<data_types::ColumnTypeSpec> getColumnTypeSpec(uint64_t column);
    virtual bool hasColumnTypeSpec(uint64_t column);
    virtual void removeColumnTypeSpec(uint64_t column);
    virtual data_types::ColumnValidationResult validateValueForColumn(const CellAddress& address, const CellValue& value);
    // Validates, optionally converts, and writes; answers the validation's
    // message when it rejects without conversion, else the write's own result.
    virtual Result<void> setCellValueForColumn(const CellAddress& address, const CellValue& value, bool convert);
    // The value setCellValueForColumn stores with conversion on: the
    // validation's suggestion for a rejected value, else the column's conversion.
    CellValue convertForColumn(const CellAddress& address, const CellValue& value);
    // What convertForColumn does to a value of the column, as a function
    // any thread may call while the column's type stays (none: the value
    // as it is); nothing when converting tells a validation callback.
    std::optional<std::function<CellValue(const CellValue&)>> columnConversion(uint64_t column);
    virtual std::string formatCellForColumn(const CellAddress& address);
    virtual void setColumnValidationCallback(data_types::ColumnValidationCallback callback);
    // Known keys set their field ("precision" must be a whole number, else this
    // raises); any other key goes to the properties.
    virtual void setColumnFormatProperty(uint64_t column, const std::string& key, const std::string& value);
    // A copy of the column's record, or one of defaults.
    virtual ColumnMetadata getColumnMetadata(uint64_t column);
    data_types::ColumnTypeManager& getColumnTypeManager() { return columnTypeManager; }

    // Whole sheet.
    // A new sheet with this sheet's cells at their logical positions; an empty
    // name gives the name followed by "_Copy".
    virtual std::unique_ptr<Sheet> copy(const std::string& newName);
    virtual void clearCaches();
    virtual SheetMemoryStats getMemoryStats();
    // A new random UUID text; the arguments are not kept.
    virtual std::string newUniqueId(const CellRange& range, const CellValue& value,
                                    const formatting::ConditionalStyle& style, int32_t priority);

    // Sub-interface objects, new at every call.
    virtual std::unique_ptr<SelectionStub> createSelectionStub();
    virtual std::unique_ptr<SheetStructureStub> createStructureStub();
    virtual std::unique_ptr<DataOpsStub> createDataOpsStub();
    virtual std::unique_ptr<RangesStub> createRangesStub();
    virtual std::unique_ptr<NamedRangesStub> createNamedRangesStub();
    virtual std::unique_ptr<ConditionalFormattingWrapper> createConditionalFormattingWrapper();
    virtual std::unique_ptr<DataOperationsStub> createDataOperationsStub();

    // Index hooks.
    virtual void setIndexManager(IndexManagerPtr manager);
    virtual IndexManagerPtr getIndexManager() { return indexManager; }
    virtual void setAutoIndexing(bool on);
    virtual bool isAutoIndexing() { return autoIndexing; }
    // Sets the flag alone: unlike setAutoIndexing(true), no missing index is built.
    void setAutoIndexingFlag(bool on) { autoIndexing = on; }
    // While deferred, an edit only marks its column's index dirty: nothing on
    // the editing thread gathers a column's values or builds an index (nor
    // does switching automatic indexing back on). For single-cell edits and
    // undo steps, whose cost must not grow with the length of a column.
    void setIndexUpkeepDeferred(bool deferred) { indexUpkeepDeferred = deferred; }
    bool isIndexUpkeepDeferred() const { return indexUpkeepDeferred; }
    virtual void processPendingIndexUpdates();
    virtual bool hasIndexManager() { return indexManager != nullptr; }
    virtual void flushIndexChanges();
    // Throttled index rebuild after an edit of the physical column.
    void noteColumnChange(uint64_t column);
    // Builds an index for every column with a stored type.
    void indexTypedColumns();
    // An in-memory column whose stored cells are few for the rows down to
    // its last one (a lone cell far down) has its index built here from the
    // cells present, its memory following them, and answers true; any other
    // column answers false and nothing is done: its values are gathered whole.
    bool indexColumnFromCells(uint64_t physical, int32_t hint);
    // Builds the index of a physical column under the hint (from its cells
    // as above, or from its values); `queued`: the upkeep after edits, which
    // hands the values to the manager's workers.
    void indexColumn(uint64_t physical, int32_t hint, bool queued);
    // The callback through which an index manager reads this sheet's
    // columns; it is asked for physical columns, as indexes are kept.
    ColumnValuesProvider getDataProvider();
    IndexManagerPtr makeIndexManager();

private:
    friend class SheetFormulaView;
    friend class DataOpsStub;

    // The store paged branches use: held, open and in paged mode; else nullptr.
    paged::PagedStorage* activePagedStore() const;
    // Removes every cell stored in the range (in memory): the formula results
    // of those cells are told, and conditional formatting hears of the range
    // when `changed` answers true for one of them.
    void removeStoredRange(const CellRange& range, const std::function<bool(const CellAddress&)>& changed);
    // Lets a held store go and removes its folder.
    void releasePagedStorage();
    // Takes the counts and header of an open store (after it was opened or attached).
    void adoptPagedStore();
    // The error of an operation paged mode cannot carry out.
    [[noreturn]] void refuseInPagedMode(const std::string& operation) const;
    // A paged write at a logical address with the conditional-formatting
    // notice; `markIndex` adds the index notice (when an index manager is held).
    void writePagedValue(const CellAddress& address, const CellValue& value, bool markIndex);
    // Writes the value at a logical address as setCellValue does, without
    // any notice; answers the value the cell showed before.
    CellValue storeValue(const CellAddress& address, const CellValue& value);
    // setCellValues of a table in memory when every value is Empty and no
    // address repeats: the cells' values taken, then the cells removed
    // together, then `noteChange` told of each (address, before, after).
    // False, nothing done, otherwise.
    bool emptyStoredCells(std::span<const std::pair<CellAddress, CellValue>> cells,
                          const std::function<void(const CellAddress&, const CellValue&, const CellValue&)>& noteChange);
    // Writes Empty where the store holds a cell; positions beyond its counts
    // hold nothing and are left alone, so a clear never grows the table.
    // Answers the value that was there.
    CellValue clearPagedValue(const CellAddress& address);
    // mapPagedColumn of a table in memory.
    void mapStoredColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                         const std::function<PagedColumnChange()>& makeChange, std::vector<paged::ColumnRecords>& taken);
    // The notices of the cells of a column mapColumn changed: each taken
    // record's cell now holds what a change from makeChange makes of it.
    // Without `values` the column is told changed and its index out of
    // date, and the cells' values are left to noteColumnValues.
    void noteColumnChanges(uint64_t column, const paged::ColumnRecords& cells,
                           const std::function<PagedColumnChange()>& makeChange, bool values = true);
    // The values before and after of the cells noteColumnChanges told of,
    // for the index that keeps a write's changes and the conditional formats.
    void noteColumnValues(uint64_t column, const paged::ColumnRecords& cells,
                          const std::function<PagedColumnChange()>& makeChange);
    // Whether cells' values would go to the index's kept changes alone (no
    // conditional format is told of them), which has a lock of its own.
    bool cellValuesForIndexAlone();
    // Whether conditional formats are told of changed cells: some rule is set.
    bool formatRulesSet();
    // The logical range clipped to the store's rows and (physical) columns is
    // walked; every cell there is cleared. Answers whether any held a value.
    bool clearPagedRange(const CellRange& range);
    // A1 to the store's last row and column when it holds both; else none.
    std::optional<CellRange> pagedDataRange() const;
    // Every non-empty paged cell keyed by its logical address; raises over kMaxCellsForGetCells.
    core::interfaces::CellMap getPagedCells(paged::PagedStorage& store);
    // Rows of the paged store as whole rows.
    bool movePagedRow(uint64_t from, uint64_t to);
    bool swapPagedRows(uint64_t a, uint64_t b);
    // The stored rows of runs of the table out of the pages (their cells to
    // `taken` when given) or in, holding `cells` in turn; runs past the
    // store's rows hold nothing.
    void deletePagedRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs, RowCells* taken);
    void notePagedRunsAhead(const std::vector<std::pair<uint64_t, uint64_t>>& runs, bool inserting);
    PagedRowSet beginPagedRunsDeletion(const std::vector<std::pair<uint64_t, uint64_t>>& runs, int64_t pages);
    void insertPagedRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs, std::span<const std::vector<CellValue>> cells);
    // deleteRows and deleteRowSet (rows ascending, without repeats): a paged
    // table's deleted rows' cells go to `taken` when given, the removed
    // entries are answered (those of a paged table when `taken` is not given).
    // A table in memory keeps the deleted rows' cells in `kept` when given;
    // a paged table's rows go by whole pages into `cut` when it is given.
    void removeRows(uint64_t at, uint64_t count, TakenRows* kept = nullptr, PagedCut* cut = nullptr);
    // With `aside`, a paged table's rows go as written aside there.
    OptimizedCellMap removeRowSet(const std::vector<uint64_t>& rows, RowCells* taken, TakenRows* kept = nullptr,
                                  paged::RowSetDeletion* aside = nullptr);
    // insertRows and insertRowSet (rows ascending, without repeats), a paged
    // table's new rows holding `cells` in turn.
    // A table in memory puts `kept` into the new rows when given; a paged
    // one takes the rows of `cut` back when it is given.
    void openRows(uint64_t at, uint64_t count, std::span<const std::vector<CellValue>> cells, TakenRows* kept = nullptr,
                  const PagedCut* cut = nullptr);
    // With `aside`, a paged table takes back the rows deleted so.
    void openRowSet(const std::vector<uint64_t>& rows, std::span<const std::vector<CellValue>> cells,
                    TakenRows* kept = nullptr, paged::RowSetDeletion* aside = nullptr);
    void requireRowsInPages() const;
    void requireRowsInMemory() const;

    // The notices of a bulk edit of the logical range whose stored columns are `physical`.
    void noteBulkChange(const CellRange& range, std::span<const int32_t> physical);
    // The stored values of the columns in rows [fromRow, toRow] of the store,
    // only those columns decoded: on the worker pool (`onPool`) or on the
    // caller's thread.
    void readPagedColumns(paged::PagedStorage& store, std::span<const uint64_t> columns, uint64_t fromRow,
                          uint64_t toRow, bool onPool,
                          const std::function<void(size_t which, uint64_t row, const CellValue& value)>& visitor);
    // The physical column of a logical one.
    uint64_t physicalColumn(uint64_t logical) const;
    CellAddress toPhysical(const CellAddress& address) const;
    // The last column the user sees that can show a stored cell, when the
    // store's last used physical column is `physicalLast`: under a column
    // order a stored column may be shown anywhere.
    uint64_t lastShownColumn(uint64_t physicalLast) const;
    // The last row and shown column that hold a cell in memory, the rows
    // appended past the last cell counted; (0, 0) when there are none,
    // whatever the column order shows at column 0.
    std::pair<uint64_t, uint64_t> shownBounds() const;
    // The rows of a table in memory up to its last cell; 0 without cells.
    uint64_t rowsUpToLastCell() const;
    // Keeps `end` as the end of the rows appended past the last cell, or
    // none when the cells reach it.
    void followAppendedRows(uint64_t end);
    // For each physical column, the logical column that shows it (the first
    // position in the order that names it, else the column itself); a column
    // parked by a paged delete maps past the 702 columns.
    std::vector<uint64_t> logicalColumns() const;
    // The column order laid as the identity when none is (kept in memory).
    void beginColumnOrder();
    // The first `upTo` shown columns listed one by one (what they show stays).
    void listShownColumns(uint64_t upTo);
    // After an edit of the listed part or the parked ones: the tail's
    // entries worked out again and the order's flags with them.
    void settleColumnOrder();
    // `count` new empty stored columns for a paged table's order: the
    // tail's first ones past every stored column used, the tail moved on
    // past them. Answers the first.
    uint64_t takeEmptyStoredColumns(uint64_t count);
    // Exchanges what stored columns `a` and `b` keep of their own: width,
    // type, metadata, type specification and index.
    void swapStoredColumnKeys(uint64_t a, uint64_t b);
    // Lays out an active column order before an in-memory column edit.
    void layOutColumnOrderForEdit();
    // Lays out an active column order, where it can be, before rows of a
    // table in memory are kept or put back.
    void layOutColumnOrderForKeptRows();
    // insertColumns and deleteColumns of a table in memory, the deleted
    // columns' cells to `taken` when given, the new ones holding `cells`
    // when given.
    void closeColumns(uint64_t at, uint64_t count, TakenColumns* taken);
    void openColumns(uint64_t at, uint64_t count, TakenColumns* cells);
    // A stored cell as a Cell record: value and the pool's style.
    Cell recordOf(const OptimizedCell& stored) const;
    // A stored cell's formula text; empty when it has none.
    std::string formulaTextOf(const OptimizedCell& stored) const;
    // The conditional-formatting notice of one changed cell.
    void notifyCellChanged(const CellAddress& address, const CellValue& before, const CellValue& after);
    // Marks the physical column's index dirty and counts the change.
    void noteIndexedChange(uint64_t column);
    // Writes a full stored record (value, style, metadata, formula) at a
    // logical address with the notices of setCell.
    void writeRecord(const CellAddress& address, const CellValue& value, const CellStyle& style,
                     const CellMetadata& metadata, const std::string& formula);
    // The data values (below the header row) of a physical column, at most
    // `limit` of them from the top; `column` is checked against the data range.
    std::vector<CellValue> columnDataValues(uint64_t column, uint64_t physical, uint64_t limit = UINT64_MAX);
    // What an index of the physical column is built from.
    std::vector<CellValue> indexValues(uint64_t physical) { return columnDataValues(physical, physical); }
    // A1 to the extent hints (rowCount, columnCount).
    CellRange extentHintRange() const;
    // Puts the record stored at `from` (value, style, metadata, formula text)
    // at `to`, or clears `to` when nothing is stored at `from`; with the
    // notices of setCell.
    void copyStoredCell(const CellAddress& from, const CellAddress& to);
    // Evaluates the formula stored at a cell; "#VALUE!" when evaluation raises.
    CellValue evaluateFormula(const std::string& formula, const CellAddress& address);
    // What getCellValue answers for a stored cell: its formula's result when
    // it has one, else its value.
    CellValue currentValueOf(const OptimizedCell& stored, const CellAddress& address);
    // Rewrites every stored formula through `rewrite` and stores the changed ones.
    void rewriteFormulas(const std::function<std::string(const std::string&)>& rewrite);
    // The same with one of the reference updaters and its two positions or counts.
    using FormulaRewrite = std::string (*)(const std::string&, int32_t, int32_t);
    void rewriteFormulasWith(FormulaRewrite update, uint64_t a, uint64_t b);
    // Whether a format rule's condition holds for the cell.
    bool evaluateRuleCondition(const CellAddress& address, const formatting::ConditionalCondition& condition);
    // The kind most frequent among the first non-empty data values of a logical column.
    int32_t inferColumnType(uint64_t column);

    std::string name;
    int64_t id = 0;
    int32_t storageMode = 0;
    SparseStorage storage;
    CellPoolManager* cellPool = nullptr;
    std::shared_ptr<paged::PagedStorage> pagedStorage;
    std::unique_ptr<SheetDataSourceAdapter> dataSource;
    MergedRegionList mergedRegions;
    std::map<uint64_t, float> columnWidths;
    std::map<uint64_t, float> rowHeights;
    uint64_t rowCount = 1000;
    uint64_t columnCount = 26;
    // A table in memory counts its rows up to its last cell. Rows appended
    // after its last row that take it past the fixed limit stay its rows
    // while they hold nothing, so that they can be written like any other:
    // the end of those rows, or 0 when none lies past the last cell. Row
    // edits move it as they move the extent hint (followAppendedRows).
    uint64_t appendedRowEnd = 0;
    std::unique_ptr<services::navigation::NavigationEngine> navigationEngine;
    std::unique_ptr<services::data::FormulaEvaluator> formulaEvaluator;
    std::unique_ptr<services::data::ValidationEngine> validationEngine;
    // Lives as long as the sheet: a manager kept beyond it reads no columns then.
    std::shared_ptr<const bool> providerToken = std::make_shared<const bool>(true);
    // Every sheet starts with its own index manager reading this sheet's columns.
    IndexManagerPtr indexManager = makeIndexManager();
    std::unordered_map<uint64_t, uint64_t> columnChangeCounts;
    std::unordered_map<uint64_t, std::chrono::system_clock::time_point> lastIndexRebuild;
    bool indexingBusy = false;
    bool autoIndexing = true;
    bool indexUpkeepDeferred = false;
    std::vector<CellAddress> pendingIndexUpdates;
    std::vector<CellRange> selection;
    std::vector<FormatRule> formatRules;
    bool hasHeader = false;
    uint64_t headerRowIndex = 0;
    std::map<uint64_t, int32_t> columnTypes;
    data_types::ColumnTypeManager columnTypeManager;
    std::unique_ptr<formatting::ConditionalFormattingManager> conditionalFormatting;
    std::atomic<uint64_t> dataVersion{0};
    ValidationCallback validationCallback;
    void* macroContext = nullptr;
    MacroHandler macroHandler;
    std::map<uint64_t, ColumnMetadata> columnMetadata;
    // The column order: shown column -> stored column, made of three parts.
    // The first `orderListed` entries are listed one by one; shown column
    // orderListed + k (up to the last of the 702) shows stored column
    // `orderTailBase` + k, and every listed one is below orderTailBase;
    // entries past the 702 are the stored columns deleted from a paged
    // table, parked where no shown column reaches them (they keep their
    // cells for an undo). Empty when no order was ever laid.
    std::vector<uint64_t> columnOrder;
    uint64_t orderListed = 0;
    uint64_t orderTailBase = 0;
    // The parked columns that lay past every column the store held when they
    // were deleted (the empty columns shown past a paged table's last one,
    // or empty ones inserted): they hold nothing, and the table did not
    // reach them. One put back after the store has grown past it is swapped
    // for a new empty column, so that the table ends where it did.
    std::set<uint64_t> parkedEmptyColumns;
    bool columnOrderActive = false;
    // Whether every stored column is shown at most once; when one is shown
    // twice, a write shows in two places and formula results are not kept.
    bool columnsShownOnce = true;
    // What formula evaluation reads; handed to the evaluator on every read.
    std::unique_ptr<SheetFormulaView> formulaView;
    // The last result of each formula cell (logical addresses). Every write
    // of a cell tells it of the change; edits that move cells or change what
    // addresses mean clear it.
    formula::FormulaResults formulaResults;
};

}  // namespace spreadsheet::storage
