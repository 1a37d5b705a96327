/*
 * Declares the class through which callers work on a workbook, together with small structs that
 * some of its queries return. Its task methods are virtual, so a derived class can replace them,
 * while the service getters near the end are plain and hand out shared pointers. Failure travels
 * in two ways: a method returning Result can carry a reason, whereas the others can signal only
 * through their plain return value, or not at all when they return void. The services share the
 * active sheet and an optional cell cache, so a sheet switch has to be bound into them and a write
 * that goes round the data service has to refresh the cache.
 */
#pragma once
// The engine facade of one workbook: it owns the workbook's services, builds
// and wires them, binds the active sheet into the services that work on it,
// and offers one entry point per workbook task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/api/services/clipboard_service.h"
#include "spreadsheet/api/services/data_service.h"
#include "spreadsheet/api/services/database_service.h"
#include "spreadsheet/api/services/filter_service.h"
#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/api/services/merge_service.h"
#include "spreadsheet/api/services/named_ranges_service.h"
#include "spreadsheet/api/services/rowcolumn_service.h"
#include "spreadsheet/api/services/search_service.h"
#include "spreadsheet/api/services/sheet_service.h"
#include "spreadsheet/api/services/sort_service.h"
#include "spreadsheet/api/services/text_service.h"
#include "spreadsheet/api/services/validation_service.h"
#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/services/indexing/interfaces.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::macros {
// The name alone is enough here because the class holds this type and DatabaseMacroAPI through
// unique_ptr and hands them out as raw pointers. Code that calls into either one must include its
// full definition.
class SheetMacroManager;
class DatabaseMacroAPI;
struct SheetMacroInfo;
}  // namespace spreadsheet::macros
namespace spreadsheet::services::persistence {
class PersistenceService;
// Stays incomplete in this header: a declaration may name it inside a return type, but a caller of
// getWorkbookInfo needs the full definition, since the Result has to be built and destroyed there.
struct FileInfo;
}  // namespace spreadsheet::services::persistence

namespace spreadsheet::api {

namespace services {
// A shared_ptr member works with an incomplete type because the deleter is fixed where the object
// is created. Users of getImportExportService still need the full class before they can call
// anything on it.
class ImportExportService;
}

using core::errors::Result;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using SheetPtr = std::shared_ptr<storage::Sheet>;

// Returned by value without a Result around it, so a missing sheet has to be told through noSheet.
// The flag starts false and type starts at 0; code that builds this for a missing sheet must set
// the flag, or the answer looks like a column of type 0.
struct ColumnTypeInfo {
    int32_t type = 0;
    bool noSheet = false;
    core::types::ValidationRule rule;
};

// Both values travel with a flag that starts false, so code that fills in a value must set isValue
// as well for callers that test it.
struct ColumnSample {
    CellValue value;
    CellValue sameValue;
    bool isValue = false;
};

// One return type serves both outcomes, so a caller must test merged before treating range as a
// merged region. The flag starts false, which makes a default-built answer count as not merged.
struct MergedRangeOrCell {
    CellRange range;
    bool merged = false;
};

// A default-built instance holds 0.0 and an empty text. If number is ever NaN, comparing it with
// == fails even against itself, so test it with std::isnan.
struct NumberPlaceholder {
    double number = 0.0;
    std::string text;
};

// One match of a search over every sheet.
struct SheetSearchHit {
    std::string sheetName;
    CellAddress address;
    // Hits are equal only when sheet name and address both match: B2 on one sheet differs from B2
    // on another. The defaulted form compares every member, so a field added later joins the
    // comparison without further work.
    bool operator==(const SheetSearchHit&) const = default;
};

class Spreadsheet {
public:
    // Defined out of line because a constructor must be able to destroy the members already built
    // if a later step throws, and that needs the full types behind the unique_ptr members.
    Spreadsheet();
    // Must not be defaulted inside this header: destroying the unique_ptr members needs complete
    // types, which are only forward declared here. Being virtual, it lets a derived facade be
    // deleted through a Spreadsheet pointer.
    virtual ~Spreadsheet();
    // Two copies would share the same services through their shared pointers. Declaring the copy
    // operations also suppresses the implicit moves, so an instance stays at one address and is
    // passed on by reference or pointer.
    Spreadsheet(const Spreadsheet&) = delete;
    Spreadsheet& operator=(const Spreadsheet&) = delete;

    // ---- files ----
    virtual ::spreadsheet::services::persistence::PersistenceService& getPersistence();
    virtual Result<void> saveWorkbook(const std::string& path);
    // activeOnly false: every sheet to "<base>_<sheet name><extension>".
    virtual Result<void> exportCSV(const std::string& path, bool activeOnly);
    virtual Result<void> importCSV(const std::string& path, bool clearFirst);
    virtual Result<::spreadsheet::services::persistence::FileInfo> getWorkbookInfo(const std::string& path);
    // Neither is supported by the facade: both always fail.
    virtual Result<void> loadFile(const std::string& path);
    virtual Result<void> saveFile(const std::string& path);
    virtual void dispose();
    // Not virtual and backed by a private flag, so a derived class that overrides dispose cannot
    // set the flag itself.
    bool isDisposed() const { return disposed; }

    // ---- sheets ----
    virtual Result<SheetPtr> createSheet(const std::string& name);
    // The index is unsigned, so the -1 that dumpSheet takes for the active sheet does not work
    // here: it would convert to 18446744073709551615.
    virtual Result<SheetPtr> getSheetByIndex(uint64_t index);
    // Hands back a bare pointer, so unlike createSheet it has no room for an error message.
    virtual SheetPtr getOrCreateSheet(const std::string& name);
    virtual Result<SheetPtr> getSheetByName(const std::string& name);
    virtual Result<void> deleteSheet(uint64_t index);
    virtual SheetPtr getActiveSheet();
    virtual SheetPtr peekActiveSheet();
    virtual void setActiveSheetIndex(uint64_t index);
    virtual uint64_t getSheetCount();
    virtual Result<SheetPtr> createSheetUnique(const std::string& baseName);
    virtual Result<uint64_t> getSheetIndex(const std::string& name);
    virtual Result<void> checkSheetRename(uint64_t index, const std::string& newName);
    virtual std::vector<std::string> getSheetNames();
    // The list is returned by value and its entries share ownership. A caller can loop over it
    // while sheets are added or deleted; a deleted sheet stays alive until the caller drops the
    // list.
    virtual std::vector<SheetPtr> getSheets();

    // ---- cells ----
    virtual Result<void> setCellValue(const CellAddress& address, const CellValue& value);
    // The A1 variants take the address as text: "B3" is the second column, third row. Text can be
    // malformed where a CellAddress cannot, and here the Result can report that.
    virtual Result<void> setCellValueA1(const std::string& a1, const CellValue& value);
    virtual CellValue getCellValue(const CellAddress& address);
    virtual CellValue getCellValueA1(const std::string& a1);
    virtual Result<void> clearCellA1(const std::string& a1);
    // Returns nothing, so a caller that must know whether the cell was changed has to read it
    // back.
    virtual void setCellTextColor(const CellAddress& address, uint32_t argb);
    virtual void setCellTextColorA1(const std::string& a1, uint32_t argb);
    virtual void setCellAlignment(const CellAddress& address, int32_t horizontal, int32_t vertical);
    virtual void setCellAlignmentA1(const std::string& a1, int32_t horizontal, int32_t vertical);
    virtual void setRangeValue(const std::string& rangeA1, const CellValue& value);
    virtual std::string getUsedRangeA1();

    // ---- selection and navigation ----
    // Sheets keep no active cell or selection record: the getters answer A1 and
    // the setters report that they are not supported.
    virtual CellAddress getActiveCell();
    virtual Result<void> setActiveCell(const CellAddress& address);
    virtual Result<void> setActiveCellA1(const std::string& a1);
    virtual CellRange getSelection();
    virtual Result<void> setSelection(const CellRange& range);
    virtual void setSelectionList(const std::vector<std::string>& ranges);
    virtual std::vector<std::string> getFirstSelectedRange();
    virtual bool isCellSelected(const CellAddress& address);
    virtual bool isCellSelectedA1(const std::string& a1);
    virtual void selectAll();
    virtual void selectRow(uint64_t row1);
    virtual void selectRangeA1(const std::string& rangeA1);
    virtual CellAddress getLastUsedCell();
    virtual CellAddress navigateFrom(const CellAddress& address, int32_t direction);
    virtual CellAddress navigateFromA1(const std::string& a1, int32_t direction);
    virtual CellRange getCurrentRegion(const CellAddress& address);
    virtual CellRange getCurrentRegionA1(const std::string& a1);

    // ---- fill, search, replace, clipboard ----
    virtual Result<void> fillDown(const CellRange& range);
    virtual Result<void> fillDownA1(const std::string& rangeA1);
    virtual Result<void> fillRight(const CellRange& range);
    virtual Result<void> fillRightA1(const std::string& rangeA1);
    virtual Result<void> autoFill(const CellRange& range, bool rightward, uint64_t count, int32_t mode);
    virtual Result<void> autoFillA1(const std::string& rangeA1, bool rightward, uint64_t count, int32_t mode);
    // Hits name their sheet by text instead of holding a pointer, so keeping them does not keep a
    // sheet alive. After a rename or deletion the stored name no longer leads to the same sheet.
    virtual std::vector<SheetSearchHit> findInAllSheets(const std::string& text, bool matchCase, bool matchEntireCell);
    virtual int32_t replaceInSheet(const std::string& find, const std::string& replacement, bool matchCase);
    virtual void copyRange(const std::string& rangeA1);
    virtual void cutRange(const std::string& rangeA1);
    // The mode is a bare integer, as in autoFill and exportSheetToTable, so the compiler accepts
    // any number and cannot catch a mode meant for one of the other calls.
    virtual void pasteAt(const std::string& a1, int32_t mode);

    // ---- merged regions ----
    virtual std::vector<services::MergedAreaInfo> getAllMergedRegions();
    virtual std::vector<services::MergedAreaInfo> getMergedRegionsIn(const std::string& rangeA1);
    virtual std::string checkMergeRange(const std::string& rangeA1);
    virtual bool isRangeFreeOfMerges(const std::string& rangeA1);
    virtual Result<void> mergeCells(const std::string& rangeA1);
    virtual Result<void> unmergeCells(const std::string& rangeA1);
    virtual bool isCellMerged(const CellAddress& address);
    virtual bool isCellMergedA1(const std::string& a1);
    virtual std::string getMergedRegionText(const CellAddress& address);
    virtual std::string getMergedRegionTextA1(const std::string& a1);
    virtual MergedRangeOrCell getMergedRangeOrCell(const CellAddress& address);
    virtual MergedRangeOrCell getMergedRangeOrCellA1(const std::string& a1);

    // ---- rows, columns, layout ----
    virtual void insertRows(uint64_t row1, uint64_t count);
    virtual void deleteRows(uint64_t row1, uint64_t count);
    virtual void clearRow(uint64_t row1);
    // Columns are given as letters, counted in base 26 without a zero: "Z" is the 26th column and
    // "AA" is 1 * 26 + 1 = the 27th. getColumnTypeInfo and getColumnSample take a number instead,
    // so convert before passing a column from one group to the other.
    virtual void insertColumns(const std::string& letters, uint64_t count);
    virtual void deleteColumns(const std::string& letters, uint64_t count);
    virtual void setColumnWidth(const std::string& letters, float width);
    virtual void setRowHeight(uint64_t row1, float height);
    virtual bool moveColumn(const std::string& from, const std::string& to);
    virtual bool swapColumns(const std::string& a, const std::string& b);
    virtual void setColumnTypeByLetters(const std::string& letters, int32_t type);
    virtual int32_t getColumnTypeByLetters(const std::string& letters);
    virtual ColumnTypeInfo getColumnTypeInfo(uint64_t column);
    virtual ColumnSample getColumnSample(uint64_t column);
    // Sheets keep no row visibility of their own: these report that.
    virtual Result<void> hideRows(const std::vector<uint64_t>& rows);
    virtual Result<void> showRows(const std::vector<uint64_t>& rows);
    virtual core::types::VisibilityInfo getRowVisibility(uint64_t row);
    virtual Result<void> setStructureWidth(float width);
    virtual Result<void> sortRangeByColumn(const std::string& rangeA1, const std::string& letters, bool ascending);

    // ---- history, named ranges, formats, validation ----
    virtual void undo();
    virtual void redo();
    virtual bool canUndo();
    virtual bool canRedo();
    // The sheet at the index (-1: the active sheet) as a text grid, also
    // printed when asked; "No sheet found: " and the reason when there is none.
    virtual std::string dumpSheet(int64_t index, bool print);
    virtual bool addNamedRange(const std::string& name, const std::string& reference);
    // A plain string leaves no place for a reason when the lookup fails, unlike the calls that
    // return a Result.
    virtual std::string getNamedRange(const std::string& name);
    virtual bool removeNamedRange(const std::string& name);
    virtual std::string addValueHighlight(const std::string& rangeA1, const std::string& op, const std::string& value,
                                          uint32_t colorA, uint32_t colorB);
    virtual std::string addTextHighlight(const std::string& rangeA1, const std::string& text, uint32_t colorA,
                                         uint32_t colorB);
    virtual void removeConditionalFormatsInRange(const std::string& rangeA1);
    virtual bool removeConditionalFormatRule(const std::string& id);
    virtual void removeRangeValidation(const std::string& rangeA1);

    // ---- macros and database ----
    // Attaches a new macro to the sheet (the active one when no name is
    // given) and answers its id; empty without an active sheet.
    virtual std::string saveSheetMacro(const std::string& name, const std::string& code,
                                       const std::string& sheetName = {});
    virtual void runActiveSheetMacro();
    // The names of the sheets that have a macro attached.
    virtual std::vector<std::string> listSheetMacros();
    virtual void runNamedSheetMacro(const std::string& sheetName);
    virtual void loadSheetMacro(const std::string& sheetName, const std::string& path);
    virtual void exportSheetMacro(const std::string& sheetName, const std::string& path);
    virtual bool hasSheetMacro(const std::string& sheetName);
    // The facade keeps ownership: do not delete the pointer or keep it beyond the facade's life.
    // It is null whenever the member is empty.
    virtual macros::SheetMacroManager* getMacroManager() { return macroManager.get(); }
    virtual std::shared_ptr<services::DatabaseService> getDatabaseService() { return databaseService; }
    virtual macros::DatabaseMacroAPI* getDatabaseMacroAPI() { return databaseMacroAPI.get(); }
    virtual Result<void> dbConnect(const std::string& name);
    virtual Result<void> dbDisconnect(const std::string& name);
    // Into the given sheet, or the active one when none is given.
    virtual Result<CellRange> importQueryToSheet(const services::DatabaseQuery& query, const CellAddress& start,
                                                 bool includeHeaders, const std::string& connection,
                                                 SheetPtr sheet = nullptr);
    virtual Result<CellRange> importQueryToNamedSheet(const std::string& sheetName, const services::DatabaseQuery& query,
                                                      const CellAddress& start, bool includeHeaders,
                                                      const std::string& connection);
    // Default arguments of virtual methods are chosen by the static type at the call, not by the
    // override that runs. An override should repeat the same default, or the outcome depends on
    // the pointer type used.
    virtual Result<uint64_t> exportSheetToTable(const CellRange& range, const std::string& table, int32_t mode,
                                                const std::string& connection, SheetPtr sheet = nullptr);
    virtual Result<uint64_t> exportNamedSheetToTable(const std::string& sheetName, const CellRange& range,
                                                     const std::string& table, int32_t mode,
                                                     const std::string& connection);

    // ---- other ----
    virtual core::errors::OperationProgress getIndexStatus();
    // The callback is taken by value, so whatever it captures by reference must outlive its last
    // invocation.
    virtual void setIndexProgressCallback(::spreadsheet::services::indexing::IIndexManager::ProgressCallback callback);
    virtual NumberPlaceholder getZeroOrNaN();
    virtual void reservedSheetHookA();
    virtual void reservedSheetHookB(int64_t a, int64_t b);
    virtual bool runColumnDataOperation(const std::string& rangeA1, const std::vector<std::string>& letters);

    // ---- services ----
    std::shared_ptr<services::SheetService> getSheetService() { return sheetService; }
    std::shared_ptr<services::DataService> getDataService() { return dataService; }
    std::shared_ptr<services::HistoryService> getHistoryService() { return historyService; }
    std::shared_ptr<services::RowColumnService> getRowColumnService() { return rowColumnService; }
    std::shared_ptr<services::SearchService> getSearchService() { return searchService; }
    std::shared_ptr<services::ClipboardService> getClipboardService() { return clipboardService; }
    std::shared_ptr<services::MergeService> getMergeService() { return mergeService; }
    std::shared_ptr<services::FilterService> getFilterService() { return filterService; }
    std::shared_ptr<services::SortService> getSortService() { return sortService; }
    std::shared_ptr<services::TextService> getTextService() { return textService; }
    std::shared_ptr<services::ValidationService> getValidationService() { return validationService; }
    std::shared_ptr<services::NamedRangesService> getNamedRangesService() { return namedRangesService; }
    std::shared_ptr<services::ImportExportService> getImportExportService() { return importExportService; }
    // Attaches a cell value cache to the data service; the facade's own writes
    // that bypass the data service (replace, cut, paste) refresh it.
    void setCellCache(std::shared_ptr<::spreadsheet::services::performance::CacheEngine> cache);

private:
    // Services hold on to the sheet they were given, so a path that changes the active sheet has
    // to come through here; otherwise they go on working on the previous one.
    void bindActiveSheet(const SheetPtr& sheet);
    // A new write path that skips the data service must call this with the whole range it touched,
    // since cells left out could keep their old cached values.
    void refreshCache(const CellRange& range);

    // Members are built in the order listed here and destroyed in reverse, whatever order an
    // initializer list uses. The macro objects therefore go before the facade's service
    // references, and persistence goes last of the owned objects.
    std::unique_ptr<::spreadsheet::services::persistence::PersistenceService> persistence;
    std::shared_ptr<services::SheetService> sheetService;
    std::shared_ptr<services::DataService> dataService;
    std::shared_ptr<services::ClipboardService> clipboardService;
    std::shared_ptr<services::HistoryService> historyService;
    std::shared_ptr<services::ValidationService> validationService;
    std::shared_ptr<services::SearchService> searchService;
    std::shared_ptr<services::SortService> sortService;
    std::shared_ptr<services::FilterService> filterService;
    std::shared_ptr<services::MergeService> mergeService;
    std::shared_ptr<services::ImportExportService> importExportService;
    std::shared_ptr<services::TextService> textService;
    std::shared_ptr<services::NamedRangesService> namedRangesService;
    std::shared_ptr<services::DatabaseService> databaseService;
    std::shared_ptr<services::RowColumnService> rowColumnService;
    std::unique_ptr<macros::SheetMacroManager> macroManager;
    std::unique_ptr<macros::DatabaseMacroAPI> databaseMacroAPI;
    // Shared with whoever attached it, so dropping this reference need not destroy the cache. The
    // setter's parameter can be null, so code using this member must cope with having no cache.
    std::shared_ptr<::spreadsheet::services::performance::CacheEngine> cellCache;
    bool disposed = false;
};

}  // namespace spreadsheet::api
