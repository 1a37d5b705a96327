#pragma once
// Internals shared by the index exports of the C interface: basic, fuzzy,
// text-key and typed builds, rebuilds and the index cache. Functions named
// *Locked expect the caller to hold the writer side of dataLock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/history/column_replace_command.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"

namespace spreadsheet::c_api {

// Messages shared by several exports.
inline constexpr const char* kNoActiveSheet = "No active sheet";
inline constexpr const char* kNoIndexManager = "Index manager not available";
inline constexpr const char* kManagerTypeMismatch = "Index manager type mismatch";
inline constexpr const char* kNoTypeSpec = "Column has no type specification. Cannot build index.";
inline constexpr const char* kNoTypedColumns = "No columns with type specifications found. No indexes built.";
inline constexpr const char* kUnknownIndexKind = "Unknown index type. Valid types: hmt, art, range, bool";
inline constexpr const char* kArtRefused = "ART index can only be built on text/string columns";
inline constexpr const char* kHmtRefused = "HMT index can only be built on text/string columns";
inline constexpr const char* kBoolRefused = "Bool index can only be built on boolean columns";
inline constexpr const char* kRangeRefused = "Range index can only be built on numeric, date, time, or datetime columns";
inline constexpr const char* kHmtNotBuilt =
    "HMT index not built: the column has no text index or no text values";

// Index kinds named at the interface.
enum class IndexKindName { Art, Hmt, Range, Bool, Unknown };
// The kind a caller's text names, compared after lower-casing (ASCII).
IndexKindName parseIndexKind(const std::string& lowered);
std::string lowerAscii(const char* text);

// The last column of the sheet's computed data range plus 1 (0 without sheet).
int32_t indexColumnCount(storage::Sheet* sheet);
// The CellType code of a stored column's type specification, or 0 without one.
int32_t columnSpecKind(storage::Sheet* sheet, int32_t column);
// The stored column shown at a caller's column (indexes are kept per stored
// column); the caller holds dataLock, or the second form takes a reader hold.
int32_t storedColumnAt(SpreadsheetWrapper* wrapper, int32_t column);
int32_t storedColumnAtReading(SpreadsheetWrapper* wrapper, int32_t column);
// The values of a stored column, read at the place it is shown at.
std::vector<core::types::CellValue> storedColumnValues(storage::Sheet* sheet, int32_t column);

// The per-column change count of the interface's edits; the caller holds
// either side of dataLock.
uint64_t columnChangeCount(SpreadsheetWrapper* wrapper, int32_t column);
// After a build from values read at `countAtRead`, outside dataLock: when the
// column was edited since, its index is marked dirty again so that the next
// rebuild picks the edit up. Takes the reader side of dataLock.
void keepDirtyIfEdited(SpreadsheetWrapper* wrapper, const std::shared_ptr<storage::Sheet>& sheet, int32_t column,
                       uint64_t countAtRead);

// The basic index build of one typed column (kind of its specification).
int32_t buildBasicIndexLocked(SpreadsheetWrapper* wrapper, int32_t column);

// Builds the basic index of columns 0 .. columns - 1 of a sheet, rows from
// its first data row up to `rows`, reading each span of every column once in
// place under the reader side of the handle's lock (the caller holds no
// lock), each column's kind chosen from its values. False when cancelled or
// when the sheet has no index manager or could not be read.
bool indexColumnsBySpans(SpreadsheetWrapper* wrapper, storage::Sheet* sheet, int32_t columns, int32_t rows,
                         const std::atomic<bool>* cancel,
                         const std::function<void(uint64_t done, uint64_t total)>& progress);
// What the index phase of a load tells indexColumnsOfLoad: the basic-index
// scans the import gathered as it parsed the table (empty when it gathered
// none), and the sheet's data version when the table was put in place.
struct GatheredScans {
    std::vector<services::indexing::ColumnScan> scans;
    uint64_t dataVersion = 0;
};
// indexColumnsBySpans for a table just loaded: installs the scans the import
// gathered when they cover its columns and rows and the table was not changed
// since, without reading it again; otherwise reads it as indexColumnsBySpans
// does. The caller holds no lock.
bool indexColumnsOfLoad(SpreadsheetWrapper* wrapper, storage::Sheet* sheet, int32_t columns, int32_t rows,
                        GatheredScans gathered, const std::atomic<bool>* cancel,
                        const std::function<void(uint64_t done, uint64_t total)>& progress);
// Keeps the indexes current through a small write (an edit, a paste of a few
// cells, an undo of one): the write's cell changes are recorded, and when it
// changed nothing but cells, and not many, the indexes of the columns that
// were current before it take the changes (no column is read or rebuilt).
// Columns it cannot bring up to date stay dirty for the rebuild. Opened and
// finished under the writer side of dataLock; one left unfinished applies nothing.
class IndexUpkeepScope {
public:
    explicit IndexUpkeepScope(SpreadsheetWrapper& wrapper);
    ~IndexUpkeepScope();
    IndexUpkeepScope(const IndexUpkeepScope&) = delete;
    IndexUpkeepScope& operator=(const IndexUpkeepScope&) = delete;
    void finish();

private:
    void end(bool apply);

    std::shared_ptr<storage::Sheet> sheet_;
    services::indexing::AsyncIndexManager* manager_ = nullptr;
    uint64_t versionAtStart_ = 0;
};

// Upkeep after a replace over whole columns, its undo or its redo, made under
// the writer side of dataLock. Opened before the write (it notes which
// indexes are current then); finished after the write's dirty marks, it
// hands each changed column's cell changes (`forward`: as the replace made
// them; else as its undo made them) to the index, so that the rebuild after
// it patches those cells instead of reading the column again. The changes
// are read from the step's own record of them, which the index keeps a hold
// of until then.
class ReplaceUpkeep {
public:
    explicit ReplaceUpkeep(SpreadsheetWrapper& wrapper);
    void finish(const std::shared_ptr<const history::ColumnReplaceCommand>& command, bool forward);

private:
    std::shared_ptr<storage::Sheet> sheet_;
    services::indexing::AsyncIndexManager* manager_ = nullptr;
    services::indexing::AsyncIndexManager::CurrentColumns current_;
};

// The rows a column's index holds: from the sheet's first data row to the
// last row of its data range (0 for an empty sheet).
uint64_t indexRowCount(storage::Sheet* sheet);
// Reads index rows [firstRow, firstRow + count) of the stored columns (rows counted
// from the first data row) into one gatherer each, under the reader side of
// the handle's lock (the caller holds no lock), so that writers get in
// between spans.
void gatherSpan(SpreadsheetWrapper* wrapper, storage::Sheet& sheet, std::span<const uint64_t> columns,
                uint64_t firstRow, uint64_t count,
                std::span<services::indexing::ColumnScan::SpanGatherer> gatherers);
// Reads a column's index rows span by span, each span under the reader side
// of the handle's lock (the caller holds no lock), rows counted from the
// first data row.
services::indexing::AsyncIndexManager::ColumnSpanSource columnSpanSource(SpreadsheetWrapper* wrapper,
                                                                         std::shared_ptr<storage::Sheet> sheet,
                                                                         int32_t column);
// The fuzzy index of a text column; -14 for another column type, -11 when the
// manager refuses (no text index, no text values).
int32_t buildHmtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column);
int32_t removeHmtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column);
// The text-key index with text blocks, built in the live store.
int32_t buildArtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column);
int32_t removeArtIndexLocked(SpreadsheetWrapper* wrapper, int32_t column);

// A new operation of the given kind registered on the handle, its worker
// started on `work`; null (with -8 stored) when it could not be started.
using IndexWorker = void (*)(AsyncOperation*);
// `kindText`, when given, is kept lower-cased for the worker.
AsyncOperation* startIndexOperation(SpreadsheetWrapper* wrapper, int32_t kind, int32_t column, IndexWorker work,
                                    const char* kindText = nullptr);
// Calls the operation's indexing callback, if any, for a phase change.
void fireIndexingCallback(AsyncOperation* op, int32_t oldPhase, int32_t newPhase);

// Starters shared by the typed asynchronous build.
int32_t startBasicColumnBuild(SpreadsheetWrapper* wrapper, int32_t column, int32_t kind, AsyncOperation** out);
int32_t startHmtColumnBuild(SpreadsheetWrapper* wrapper, int32_t column, AsyncOperation** out);
int32_t startArtColumnBuild(SpreadsheetWrapper* wrapper, int32_t column, AsyncOperation** out);

}  // namespace spreadsheet::c_api
