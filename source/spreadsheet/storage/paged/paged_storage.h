#pragma once
// The disk-backed cell store of a table made from a very large source file:
// a folder of page files with a bounded page cache, plus "meta.bin" holding
// the counts, the header row and the source file's size and time. The folder
// is named after a digest of the source file's path, size and modification
// time, so a changed source file never finds the pages of its older version.
//
// meta.bin (little-endian): magic 0x50534D54, version (2 or 3 written; 1, 2
// and 3 read), rowCount, columnCount, header flag byte, source path (uint32
// length + bytes), [version 2 and 3: source size int64, source time int64],
// header name count and names (uint32 length + text form each), [version 3:
// the page directory: page count uint32, next free page id int32, then each
// page's id int32 and row count int32, in row order]. Version 2 is written
// while the pages are those of a store filled in order (PageDirectory::
// isUniform), which it implies; version 3 once rows went in or out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/storage/paged/page_cache.h"

namespace spreadsheet::services::indexing {
struct TakenIndexRows;
}  // namespace spreadsheet::services::indexing

namespace spreadsheet::storage::paged {

inline constexpr uint32_t kMetaMagic = 0x50534D54;
inline constexpr uint32_t kMetaVersion = 2;
inline constexpr uint32_t kMetaVersionWithPages = 3;
inline constexpr int32_t kReopenedMaxPages = 50;

// Where stores live when the caller names no folder: "tamborix/paged" below
// the user's private temporary folder.
std::filesystem::path defaultPagedBaseFolder();

// The 16 upper-case hex digits naming a source file's store folder: the first
// 8 bytes of the MD5 of "<path>|<size>|<time>" (size and time 0 when the file
// does not exist; time in 100 ns units since 0001-01-01 UTC).
std::string pagedStorageKey(const std::string& sourcePath);

// Removes the store folders below `base` that no store holds, in this process
// or another (their lock is free): those of tables closed without being
// removed, or of a process that ended, and folders whose removal a process
// that ended left unfinished. Folders in use, or being removed by a live
// process, are never touched; anything not named like a store is left alone.
// Each folder is moved out of the way at once and removed in the background
// (removeStoreInBackground). Returns how many were taken.
int sweepUnheldStores(const std::filesystem::path& base);
// The same for the default folder, on the removals' thread: at the engine's
// start, whatever it loads next, what a killed process left goes.
void sweepUnheldStoresInBackground();

// Moves a store's folder out of the way at once, so that a new store of the
// same file can take its name, and removes it on a background thread.
// `lockFd` (or -1) is the descriptor holding the folder's lock: it is kept
// until the removal has run, so that no sweep takes the folder meanwhile.
// The process's normal end (exit, a return from main) waits for the
// removals handed over for a while, then hands what is left of them to a
// process that finishes them after it (utils::BackgroundQueue); should the
// process be killed first, the next sweep removes what is left. `releasedFirst` (when given) is let go
// on that thread before the folder is removed: the store's pages in memory,
// which take a while to free; their memory goes back to the system.
void removeStoreInBackground(const std::filesystem::path& folder, int lockFd,
                             std::shared_ptr<void> releasedFirst = nullptr);
// Returns once every store removal handed over before the call has run.
void waitForStoreRemovals();

// The files of pages row edits took out of a store's order whole
// (CutRows): kept while an edit may put them back, removed when it lets
// them go, but only while the store that took them holds its folder as it
// did (a store emptied, made anew or closed lets every such file be: its
// page ids may be given out again, and the folder goes with the store).
class KeptPageFiles {
public:
    explicit KeptPageFiles(std::filesystem::path folder = {}) : folder(std::move(folder)) {}
    // The files of the pages.
    void remove(std::span<const PageDirectory::Entry> pages);
    // The store no longer holds its pages as it did.
    void release();

private:
    std::mutex mutex;
    std::filesystem::path folder;
    bool held = true;
};

// Rows [first, first + rows()) that PagedStorage::cutRows took out of a
// table: the stored cells of the rows before the first page that lay whole
// inside them and after the last (one list a row, as deleteRowRuns takes
// them), and those pages as they were. Letting it go unused removes the
// pages' files, on the removals' thread (waitForStoreRemovals waits for it).
struct CutRows {
    int32_t first = 0;
    std::vector<std::vector<core::types::CellValue>> head;
    TakenPages pages;
    std::vector<std::vector<core::types::CellValue>> tail;
    std::shared_ptr<KeptPageFiles> files;
    // What the sheet's indexes took out with the rows, for the cut's return
    // to put back (none when they could not keep it).
    std::shared_ptr<services::indexing::TakenIndexRows> indexRows;

    CutRows() = default;
    CutRows(const CutRows&) = delete;
    CutRows& operator=(const CutRows&) = delete;
    ~CutRows();
    int64_t rows() const { return static_cast<int64_t>(head.size() + tail.size()) + pages.rows(); }
};

// Rows apart that PagedStorage::beginRowSetDeletion began to delete: the
// pages they fall in, those written aside so far (writeRowSetAside), and
// once the deletion is made (finishRowSetDeletion) the pages swapped out,
// whose files are kept for its undo (undoRowSetDeletion). Letting it go
// removes the files no longer of use, on the removals' thread: the new
// pages' of a deletion never made, the old pages' of one made and not undone.
struct RowSetDeletion {
    std::vector<RowSpan> runs;
    int64_t rows = 0;
    std::vector<PageCut> cuts;
    size_t written = 0;
    std::vector<AsidePage> aside;
    std::optional<SwappedPages> swapped;
    std::shared_ptr<KeptPageFiles> files;
    // What the sheet's indexes took out with the rows, for their return to
    // put back (none when they could not keep it).
    std::shared_ptr<services::indexing::TakenIndexRows> indexRows;

    RowSetDeletion() = default;
    RowSetDeletion(const RowSetDeletion&) = delete;
    RowSetDeletion& operator=(const RowSetDeletion&) = delete;
    ~RowSetDeletion();
    bool allWritten() const { return written == cuts.size(); }
    // The share of the pages written aside.
    double shareWritten() const { return cuts.empty() ? 1.0 : double(written) / double(cuts.size()); }
};

class PagedStorage {
public:
    // An empty base folder means defaultPagedBaseFolder(). The folder is
    // created when missing.
    explicit PagedStorage(const std::string& baseFolder = {});
    // Writes what is still unwritten when the store is dropped open; errors
    // are swallowed here (call close to see them).
    virtual ~PagedStorage();

    PagedStorage(const PagedStorage&) = delete;
    PagedStorage& operator=(const PagedStorage&) = delete;

    // A new, empty store for the source file. Page files and meta.bin left in
    // its folder by an earlier store are removed; a store open before is closed.
    // With `keepPageFiles` the page files stay for the caller to write over
    // (cheaper than new files) or remove before the store is flushed; only
    // meta.bin is removed, so that nothing trusts them meanwhile.
    virtual void create(const std::string& sourcePath, int32_t columnCount, int32_t maxPages,
                        bool keepPageFiles = false);
    // Reopens the store of an unchanged source file; false when there is none,
    // its meta.bin is damaged or the file changed since it was written.
    virtual bool openExisting(const std::string& sourcePath);

    virtual core::types::CellValue getCellValue(int32_t row, int32_t col);
    // The same for a reader of a few cells, who does not wait for a page
    // out of memory to be read whole (PageCache::readOneCell).
    core::types::CellValue readOneCellValue(int32_t row, int32_t col);
    virtual core::types::CellValue getCellValueAt(const core::types::CellAddress& address);
    virtual void setCellValue(int32_t row, int32_t col, const core::types::CellValue& value);
    virtual void setCellValueAt(const core::types::CellAddress& address, const core::types::CellValue& value);
    // setCellValue for each cell in turn, written a page at a time
    // (PageCache::setCells), over the page files in place: meta.bin is
    // removed first, and written again by the next flush.
    // Gives what getCellValue answered for each cell before its write;
    // without `befores`, Empty where finding it would cost a read of the value.
    std::vector<core::types::CellValue> setCellValues(
        std::span<const std::pair<core::types::CellAddress, core::types::CellValue>> cells, bool befores = true);
    // Column `col` of the rows [fromRow, toRow] rewritten a page at a time
    // (PageCache::mapColumn) through changes makeChange gives (one for each
    // page, each called on one thread; table rows), over the page files in
    // place: the records of the cells changed appended to `taken` a page at
    // a time, by row. Without `everyRow` only cells that store a record are
    // handed, and pages known to hold nothing in the column are not read;
    // with it every row of them is (an Empty record for a cell not stored).
    void mapColumn(int32_t col, int32_t fromRow, int32_t toRow, const std::function<Page::ColumnChange()>& makeChange,
                   bool everyRow, std::vector<ColumnRecords>& taken);
    // The same over several columns at once, each page read and written
    // once for all of them (PageCache::mapColumns): makeChange(c) gives the
    // changes of cols[c], and its records go to taken[c] (resized to the
    // columns). With `onlyRows` (one list for each column: table rows,
    // ascending) a change known to leave the other rows alone is handed
    // those rows alone: a page holding none of them is neither read nor
    // written, and in the others only the listed cells' records are found
    // and replaced (Page::mapColumnRows).
    void mapColumns(std::span<const int32_t> cols, int32_t fromRow, int32_t toRow,
                    const std::function<Page::ColumnChange(size_t column)>& makeChange, bool everyRow,
                    std::vector<std::vector<ColumnRecords>>& taken,
                    std::span<const std::vector<int32_t>> onlyRows = {});
    // Removes meta.bin ahead of a setCellValues. The store is not held
    // meanwhile, so reads go on; nothing may flush it.
    void forgetMetaBeforeWrites();
    // What getCellValue answers for each cell, read a page at a time
    // (PageCache::getCells).
    std::vector<core::types::CellValue> getCellValues(std::span<const core::types::CellAddress> cells);
    // Takes the values by value, so a caller that hands its row over moves it.
    virtual void setRow(int32_t row, std::vector<core::types::CellValue> values);
    // setRow for the rows firstRow, firstRow + 1, ... in turn, each row's
    // values moved out of `rows`.
    void setRowsMoved(int32_t firstRow, std::vector<std::vector<core::types::CellValue>>& rows);
    // For an import that writes whole pages of this new store to their files
    // itself, not through the cache: the store takes the rows below `rows`,
    // as wide as `columns`, and the header names of row 0 when it has a header.
    void adoptWrittenRows(int32_t rows, int32_t columns);
    virtual std::vector<core::types::CellValue> getRow(int32_t row);
    // Hands the stored rows [from, to) to `visit` a page at a time: the first
    // row, the number of rows and the page's rows read in place, of which
    // there may be fewer (the rest hold no cells). The store is held during
    // each call, so the rows stay as they are until it returns and may be
    // read from other threads meanwhile; `visit` must not call the store. The
    // header row is handed as stored, not as its names.
    using RowsVisitor =
        std::function<void(int32_t firstRow, int32_t rowCount, std::span<const std::vector<core::types::CellValue>> rows)>;
    void visitRows(int32_t from, int32_t to, const RowsVisitor& visit);
    // visitRows with the pages handed over side by side on worker threads
    // (PageCache::visitPagesParallel), so `visit` runs for several pages at
    // once and in no set order; the header row is not handed over: the rows
    // start after it when the store has one.
    void visitRowsParallel(int32_t from, int32_t to, const RowsVisitor& visit);
    // Hands the rows [fromRow, toRow) in order to `visit`, each as the cells
    // getCellValue answers for columns 0, 1, ... (fewer when the row ends
    // early), read in place from the pages without copying them. The span is
    // valid only during the call; `visit` must not call back into the store.
    using RowVisitor = std::function<void(int32_t row, std::span<const core::types::CellValue> cells)>;
    void visitRowCells(int32_t fromRow, int32_t toRow, const RowVisitor& visit);
    // visitRowCells for a reader that runs beside others: a page in memory is
    // handed over in one hold of the store, any other is read from its file
    // and decoded outside the hold, into memory of the call's own that is not
    // kept, so threads scanning side by side decode their pages at once and
    // the cache keeps what it held. Nothing may write to the store during the
    // call (reads may go on).
    void scanRowCells(int32_t fromRow, int32_t toRow, const RowVisitor& visit);
    // scanRowCells for a few columns: the value getCellValue answers for each
    // of `columns` in the rows [fromRow, toRow), row by row and in the order
    // of `columns` within a row, handed to `visit` with its position in
    // `columns`; cells holding nothing (Empty) are left out. Of a page read
    // from its file only those columns' records are decoded, the others'
    // stepped over, so a column of a wide table costs about what its own
    // cells do. The pages are gathered a few ahead on the worker pool, those
    // in memory copied in one short hold of the store each, the others read
    // from their files outside it into memory of the call's own that is not
    // kept, and visited in order outside the hold: one call at a time, on the
    // pool's threads. Up to six pages' cells of the columns are held at once,
    // so the columns are to be few. Nothing may write to the store during
    // the call.
    using ColumnCellVisitor = std::function<void(int32_t row, size_t which, const core::types::CellValue& value)>;
    void scanColumnCells(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                         const ColumnCellVisitor& visit);
    // scanColumnCells on the caller's thread, page after page: for readers
    // that already share the rows out among threads of their own. Nothing
    // may write to the store during the call.
    void readColumnCells(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                         const ColumnCellVisitor& visit);
    // readColumnCells a batch of a page's rows at a time, with no value made
    // of a text read from a page file: `visit` gets the first row, the
    // number of rows and their cells of `columns`, row k's cell of
    // columns[i] at k * columns.size() + i (ColumnCell: a text as a view of
    // the file's bytes, valid during the call; a page in memory copied as
    // values, whole). Rows past those a page file stores hold nothing and
    // may be left out. A negative column reads as Empty. The header row
    // comes alone, first.
    using ColumnPageVisitor = std::function<void(int32_t firstRow, int32_t rowCount, std::span<const ColumnCell> cells)>;
    // With `scratch`, the pages are read into memory the caller keeps from
    // call to call (one a thread), not made anew for each call.
    struct ColumnPageScratch;
    void readColumnPages(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                         const ColumnPageVisitor& visit, ColumnPageScratch* scratch = nullptr);
    // readColumnPages of one column for arithmetic over it: no value made of
    // a number or a text read from a page file (NumericCell); a page in
    // memory is copied as values, its numbers as their doubles.
    using NumericPageVisitor =
        std::function<void(int32_t firstRow, int32_t rowCount, std::span<const NumericCell> cells)>;
    void readNumericPages(int32_t fromRow, int32_t toRow, int32_t column, const NumericPageVisitor& visit);
    // True when every page of the rows [fromRow, toRow] is known to hold
    // no value in any of the columns (PageCache::holdsNothingIn), so that a
    // reader may step over them without reading a page; false when a page
    // may hold one, or is not known.
    bool columnsHoldNothing(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns) const;
    // What the import learnt of a page it wrote itself: the columns it may
    // hold values in.
    void setPageColumnsHeld(int32_t pageId, PageCache::ColumnsHeld held);
    // A page the import wrote itself is in its file (PageCache::noteFileWritten).
    void notePageFileWritten(int32_t pageId);
    virtual std::vector<core::types::CellValue> getColumnValues(int32_t col, int32_t fromRow, int32_t toRow);
    // Ends exclusive; starts raised to 0 and ends lowered to the counts.
    virtual std::vector<std::vector<core::types::CellValue>> getRange(int32_t row0, int32_t col0, int32_t row1,
                                                                      int32_t col1);
    virtual void setRows(int32_t startRow, int32_t startCol,
                         const std::vector<std::vector<core::types::CellValue>>& rows);
    // Empty rows in before `at`, or rows out from `at` on: only the pages the
    // rows fall in change (PageCache::insertRows, deleteRows), so the cost
    // follows the rows edited, not those after them. An insert that would
    // take the row count past the int32 range raises.
    virtual void insertRows(int32_t at, int32_t count);
    virtual void deleteRows(int32_t at, int32_t count);
    // The rows of `runs` out at once (each [first, first + count), ascending
    // and apart), as deleteRows would take them out run after run from the
    // last, each page they fall in read and written once
    // (PageCache::deleteRowRuns). With `taken`, the cells each deleted row
    // held (those getRow answers, cut at its last stored cell; the header
    // row's as stored) are handed back there in row order.
    void deleteRowRuns(std::span<const RowSpan> runs, std::vector<std::vector<core::types::CellValue>>* taken = nullptr);
    // The inverse: rows go in at the runs (positions after the insertion,
    // ascending and apart; the lowest goes in first), the rows of each run
    // holding the next lists of `cells` in turn (a row without cells, or
    // past the lists, stays empty). An insertion that would take the row
    // count past the int32 range raises before anything changes.
    void insertRowRuns(std::span<const RowSpan> runs, std::span<const std::vector<core::types::CellValue>> cells);
    // Rows [first, first + count) out of the table (as deleteRows takes
    // them) by whole pages: the pages lying whole inside them leave the
    // page order as they are (PageCache::takePages: nothing read or
    // written), and only the pages at the two edges are rewritten, their
    // rows in the cut taken as cells (deleteRowRuns). The cost follows the
    // pages touched, not the rows. Empty when no row of the table is in it.
    // A page that cannot be read or written raises with the table as it was.
    std::unique_ptr<CutRows> cutRows(int32_t first, int32_t count);
    // Rows apart deleted in steps between which readers read the table as
    // it was: the deletion of the rows of `runs` (ascending and apart; rows
    // past the table's are none) begins, nothing changed yet.
    std::unique_ptr<RowSetDeletion> beginRowSetDeletion(std::span<const RowSpan> runs);
    // The next pages of up to `pages` of those the rows fall in are written
    // aside (PageCache::writeAside), those of the following ones noted for
    // takeFilesAhead; true when all are. A page that cannot be read or
    // written raises, the table as it was.
    bool writeRowSetAside(RowSetDeletion& deletion, int64_t pages);
    // The files of the next `pages` pages to be written aside, noted for
    // takeFilesAhead.
    void noteAsideAhead(const RowSetDeletion& deletion, int64_t pages);
    // The deletion made at once: the pages written aside take the places of
    // the pages they came from, the rest written aside first.
    void finishRowSetDeletion(RowSetDeletion& deletion);
    // The inverse: the rows back as they were, the old pages back in place
    // when the pages are as the deletion left them, else the rows' cells
    // read from the old pages' files put back as insertRowRuns puts them.
    // Raises, leaving the table as it was, for a deletion another store (or
    // this one before it was emptied or made anew) made.
    void undoRowSetDeletion(RowSetDeletion& deletion);
    // The inverse, the rows going back at cut.first as they were: the edge
    // rows as cells into the pages next to the place (the head's to the end
    // of the page before it, the tail's to the start of the page after it),
    // the pages between them back into the order as they are (a page
    // holding the place is split there first). `cut` is left holding no pages.
    // Raises, leaving the table as it was, for a cut another store (or this
    // one before it was emptied or made anew) took, or when a page cannot
    // be read or written.
    void putBackCut(CutRows& cut);
    // Whether more than `limit` of the rows [first, first + count) lie in
    // pages that hold cells (in memory or in a file): pages of rows inserted
    // empty hold none. Stops at the first page past the limit.
    bool storesMoreRowsThan(int32_t first, int64_t count, int64_t limit);
    // The pages cutRows (`putting` false) or putBackCut (true) of these rows
    // reads from their files, noted for takeFilesAhead as notePagesAhead notes them.
    void notePagesAheadOfCut(int32_t first, int32_t count, bool putting);
    // The next row edit will be deleteRowRuns (`inserting` false) or
    // insertRowRuns (true) of `runs`: the files of the pages it reads, as the
    // table stands, are kept for takeFilesAhead, so that whoever makes the
    // edit may bring them from the disk (readIntoSystemCache) before it
    // holds the table for the edit. A later call replaces them.
    void notePagesAhead(std::span<const RowSpan> runs, bool inserting);
    // Those files, given once.
    std::vector<std::filesystem::path> takeFilesAhead();
    // Dirty pages, then meta.bin, are written. Nothing waits for the disk:
    // the store is a scratch copy of its source file, removed with its table
    // (or by the next sweep after a process that ended).
    virtual void flush();
    // Empties the store (page files and meta.bin deleted); it stays open.
    virtual void clear();
    // Flushes (pages and meta.bin) and closes. When writing fails the error is
    // raised and the store stays open with its pages.
    virtual void close();
    // Closes without writing; the store's folder is moved away at once and
    // removed in the background (removeStoreInBackground). Once the
    // process's end has taken the folders of open stores (as its static
    // objects are destroyed), the folder stays where it is for that end's
    // removal. A store still open when the process ends normally goes the
    // same way, after the end.
    virtual void closeAndDelete();

    // The column count back to `columns`, for the undo of writes that
    // widened the store, or to just past the last column after it that
    // still holds something (read in the pages that may hold one).
    void takeBackColumns(int32_t columns);

    virtual int32_t getRowCount() const { return rowCount; }
    virtual int32_t getColumnCount() const { return columnCount; }
    virtual bool hasHeader() const { return headerRow; }
    virtual void setHeader(bool value) { headerRow = value; }
    virtual int32_t getStorageMode() const { return storageMode; }
    virtual bool isOpen() const { return opened; }
    virtual int64_t getMemoryUsage() const {
        const Guard guard(access);
        return cache ? cache->getMemoryUsage() : 0;
    }
    virtual size_t getLoadedPageCount() const {
        const Guard guard(access);
        return cache ? cache->getLoadedPageCount() : 0;
    }
    virtual PageCacheStats getCacheStats() const {
        const Guard guard(access);
        return cache ? cache->getStats() : PageCacheStats{};
    }
    virtual bool isRowLoaded(int32_t row) const {
        const Guard guard(access);
        return cache && cache->isRowLoaded(row);
    }
    virtual void preloadRows(int32_t from, int32_t to) {
        const Guard guard(access);
        if (cache) cache->preloadRows(from, to);
    }
    virtual std::string getStorageFolder() const { return storageFolder; }
    // For the import that fills the store before anyone else can reach it:
    // the cache itself is not guarded.
    virtual PageCache* getPageCache() const { return cache.get(); }

    // The meta file of the store's folder, read, checked against the source
    // file and written. Reading raises "Invalid metadata file" (with the
    // fault) or "Unsupported metadata version"; the pages it lists go to the
    // cache when the store opens.
    void readPagedMeta();
    bool validatePagedMeta() const;
    void writePagedMeta();

private:
    // getCellValue, or readOneCellValue with `oneCell`.
    core::types::CellValue cellValue(int32_t row, int32_t col, bool oneCell);
    // Takes the store folder of the source file, locked for this store alone:
    // while another live store (in this process or another) holds the folder,
    // a numbered sibling folder is used instead, so two stores of one file
    // never write over each other's pages.
    void useFolderOf(const std::string& path);
    // The folder is no longer in use (utils::BackgroundQueue::folderLetGo):
    // false when the process's end removes it once it has ended.
    bool letGoOfFolder();
    void releaseFolder();
    std::filesystem::path metaPath() const;
    // The rows [row, end) of one page (nullptr: a page holding no cells) to
    // `visit`, each row's cells cut to the store's width.
    static void visitPageRowCells(const Page* page, const PageSlot& slot, int32_t row, int32_t end,
                                  int32_t storeColumns, const RowVisitor& visit);
    // The rows [from, end) of a page that it stores (it may store fewer).
    static std::span<const std::vector<core::types::CellValue>> storedRows(const Page* page, const PageSlot& slot,
                                                                           int32_t from, int32_t end);
    // The start of a scan of the rows [fromRow, toRow), in one hold of the
    // store: the rows to walk, [row, end), and the store's width; the header
    // row is handed to `header` first (as visitRowCells hands it) when the
    // scan starts there. False when the store is not open.
    bool beginScan(int32_t fromRow, int32_t toRow, const RowVisitor& header, int32_t& row, int32_t& end,
                   int32_t& width);
    // The cells of `columns` in one page's rows [first, end): row k's cell of
    // column i at values[k * columns + i], Empty where there is nothing.
    // Cell: CellValue, or ColumnCell to leave the texts of a page file in its bytes.
    template <typename Cell = core::types::CellValue>
    struct alignas(64) ColumnCellsOfPage {
        PageSlot slot;
        int32_t first = 0;
        int32_t end = 0;
        std::vector<Cell> values;
        std::string bytes;  // the page file's, reused
    };

public:
    struct ColumnPageScratch {
        ColumnCellsOfPage<ColumnCell> page;
    };

private:
    // Fills page.values for page.first..page.end: a page in memory copied in
    // one hold of the store, any other decoded from its file outside it, only
    // the columns' records read.
    template <typename Cell>
    void gatherColumnCells(std::span<const int32_t> columns, int32_t width, ColumnCellsOfPage<Cell>& page);
    // readColumnPages for cells of the type Cell, to `visit`; with `kept`,
    // the pages are read into it, kept by the caller from call to call. With
    // `skipBlankPages`, a page neither in memory nor in a file (rows inserted
    // empty) is passed over, not handed over as empty cells.
    template <typename Cell, typename Visit>
    void readColumnBatchesOf(int32_t fromRow, int32_t toRow, std::span<const int32_t> columns,
                             const RowVisitor& header, Visit&& visit, ColumnCellsOfPage<Cell>* kept = nullptr,
                             bool skipBlankPages = false);
    // The cells of the rows [first, end), `columns` a row, those holding
    // something each to `visit` with its position in the row.
    static void visitCellRows(int32_t first, int32_t end, std::span<const core::types::CellValue> cells,
                              size_t columns, const ColumnCellVisitor& visit);
    // The page of `row` into page.slot and the rows of it up to `end` to gather.
    template <typename Cell>
    void placeGathered(ColumnCellsOfPage<Cell>& page, int32_t row, int32_t end);
    // The cache's pages reach the row count.
    void coverRows();
    // insertRows (checked) with the new rows holding `cells` in turn
    // (PageCache::insertRowsHolding).
    void insertRowsHolding(int32_t at, int32_t count, std::span<const std::vector<core::types::CellValue>> cells,
                           bool intoPageBefore = false);
    // The pages that lie whole inside rows [first, end) (PageCache's order,
    // [firstWhole, lastWhole); none when they are equal).
    void wholePagesWithin(int32_t first, int32_t end, int64_t& firstWhole, int64_t& lastWhole) const;
    // The store now holds other pages than the ones cuts took: those no
    // longer answer for their files.
    void renewKeptFiles();
    void refreshHeaderNames();

    std::unique_ptr<PageCache> cache;
    std::string baseFolder;
    std::string storageFolder;
    std::string sourcePath;
    int32_t storageMode = 1;
    std::vector<core::types::CellValue> headerNames;
    bool headerRow = false;
    int32_t rowCount = 0;
    int32_t columnCount = 0;
    bool opened = false;
    int folderLock = -1;  // descriptor holding the folder's lock file
    // The folder's registration as in use, removed at the process's end
    // should the store still be open (utils::BackgroundQueue::takeFolderInUse).
    uint64_t folderTicket = 0;
    // The folder itself, opened and held with a shared lock while the store
    // uses it: the system's cleaning of old files in its temporary folders
    // passes over a folder held so, however long ago its files were written.
    int folderHeld = -1;
    int64_t sourceSize = 0;
    int64_t sourceModified = 0;
    // The pages meta.bin listed (version 3), until the cache takes them.
    PageDirectory pagesRead;
    bool pagesListed = false;
    std::vector<std::filesystem::path> filesAhead;
    std::shared_ptr<KeptPageFiles> keptFiles = std::make_shared<KeptPageFiles>();
    // Even a read changes the page cache (it loads and evicts pages), and
    // several readers of one sheet may run at once (the reader side of a
    // handle's lock): every call that reaches the cache holds this.
    using Guard = std::lock_guard<std::recursive_mutex>;
    mutable std::recursive_mutex access;
};

}  // namespace spreadsheet::storage::paged
