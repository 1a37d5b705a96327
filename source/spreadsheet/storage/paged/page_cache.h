#pragma once
// The pages of one paged table that are in memory: at most maxPages of them,
// least recently used evicted first, a changed page written to its file
// ("page_%05d.bin" in the cache's folder) before it leaves memory. Which
// page holds which rows is the directory's to say (PageDirectory): rows go
// in and out through the pages they fall in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "spreadsheet/storage/paged/page.h"
#include "spreadsheet/storage/paged/page_directory.h"

namespace spreadsheet::storage::paged {

struct PageCacheStats {
    int64_t hits = 0;
    int64_t misses = 0;
    int64_t evictions = 0;
    int64_t pagesLoaded = 0;
    int64_t pagesWritten = 0;
};

class PageReadAhead;
class OldPageFiles;

// Removes the files, several at once when they are many; a file missing or
// that cannot be removed is passed over.
void removeFilesQuietly(std::span<const std::filesystem::path> files);
// The file of page `id` in a cache's folder.
std::filesystem::path pageFileIn(const std::filesystem::path& folder, int32_t id);

// A stretch of a page's rows after a row edit: its stored rows [from, to)
// as they were, or `empty` rows holding nothing.
struct RowRun {
    int64_t from = 0;
    int64_t to = 0;
    int64_t empty = 0;
};
using RowRuns = std::vector<RowRun>;

// Rows [first, first + count) of a table.
struct RowSpan {
    int32_t first = 0;
    int32_t count = 0;
};

// One cell of a batch written with PageCache::setCells: the value is the
// caller's, not copied (unused by a read).
struct CellWrite {
    int32_t row = 0;
    int32_t col = 0;
    const core::types::CellValue* value = nullptr;
};

// One page's share of a column edit (PageCache::mapColumns): the page, its
// rows [from, to) of the columns rewritten, the records of the cells
// changed handed back in `taken`, one entry for each column of the edit.
// With `rows` (one list for each column: local rows, ascending) only those
// rows of a column are handed to its change, which leaves the others as
// they are (Page::mapColumnRows).
struct ColumnPageEdit {
    int32_t id = 0;
    int32_t from = 0;
    int32_t to = 0;
    std::vector<ColumnRecords> taken;
    std::vector<std::vector<int32_t>> rows;
};

// Whole pages a row edit took out of the order as they are
// (PageCache::takePages): nothing read or written of them, their files
// kept so that the edit's undo can put them back (PageCache::putPages).
struct TakenPages {
    std::vector<PageDirectory::Entry> pages;  // id and row count, in row order
    // What the cache knew of the columns each page holds (by id).
    std::unordered_map<int32_t, std::vector<uint64_t>> columnsHeld;
    bool empty() const { return pages.empty(); }
    int64_t rows() const;
};

// The rows a deletion takes from one page: its slot as the table stands and
// its deleted stretches, local rows [from, to) ascending.
struct PageCut {
    PageSlot slot;
    std::vector<std::pair<int64_t, int64_t>> gone;
    int64_t goneRows = 0;
    bool whole() const { return goneRows == slot.rows; }
};

// A page that rows deleted apart leave, written aside (PageCache::writeAside):
// the rows it keeps are a new page under a new id, in a file or, for a page
// that was in memory, here; the table shows the page as it was until the
// pages are swapped in (PageCache::swapInAside).
struct AsidePage {
    PageCut cut;
    int32_t newId = -1;  // -1: no row of it is left
    std::optional<Page> page;
};

// Pages swapped in for rows deleted apart: the order of the pages before and
// right after, the pages left (their files kept, for the swap back) and what
// the cache knew of the columns they held.
struct SwappedPages {
    std::vector<PageDirectory::Entry> before;
    std::vector<PageDirectory::Entry> after;
    std::vector<AsidePage> pages;
    std::unordered_map<int32_t, std::vector<uint64_t>> columnsHeld;
};

class PageCache {
public:
    // Creates the folder, with missing parents, when it does not exist.
    PageCache(std::filesystem::path folder, int32_t maxPages, int32_t columnCount);
    virtual ~PageCache();

    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // The page from memory or from its file, marked most recently used;
    // nullptr when it is in neither. The pointer stays valid until the page is
    // evicted, that is until the next call that may read or create a page.
    virtual Page* getPage(int32_t id);
    virtual Page& getOrCreatePage(int32_t id);
    virtual core::types::CellValue getCell(int32_t row, int32_t col);
    // The cell as getCell answers it, for a reader of a few cells, who does
    // not wait for a page out of memory to be read whole: the cell is read
    // from the rows around it in the page's file, and the page left out of
    // memory. A page many of whose cells are read so in a row (a scan), or
    // whose file does not allow it, is read as getCell reads it.
    core::types::CellValue readOneCell(int32_t row, int32_t col);
    virtual void setCell(int32_t row, int32_t col, const core::types::CellValue& value);
    virtual void setRow(int32_t row, std::vector<core::types::CellValue> values);
    // Writes many cells, as setCell would one after another, a page at a
    // time: each page the cells fall in is read once (from memory or its
    // file), changed and written to its file once, the pages side by side on
    // worker threads, each file replaced whole without waiting for the disk
    // (replaceFileUnsynced). Pages not in memory are not brought in, so the
    // batch evicts nothing. Gives each cell's value
    // before its write (Empty outside the stored cells). When a page file
    // cannot be read the error is raised and that page's cells are left as
    // they were; a page that cannot be written stays in memory, changed, and
    // the error is raised. Without `befores` the values written over are
    // not read where the page's file is patched (they come back Empty).
    std::vector<core::types::CellValue> setCells(std::span<const CellWrite> cells, bool befores = true);
    // The pages used last that a change of columns made beside readers
    // keeps in memory, decoded anew (mapColumns), at most.
    static constexpr size_t kPagesKeptReady = 8;

    // Columns `cols` of each page's rows [from, to) rewritten through the
    // changes changeFor(i, c) gives for edits[i] and cols[c] (Page::mapColumn:
    // local rows; each change is called on one worker thread only; an empty
    // one leaves that column of the page alone), the pages side by side, each
    // page file read and written once for all the columns: the records of
    // the cells changed handed back in the edit's `taken[c]`. With `everyRow`
    // every row of them is reached, cells not stored yet handed as Empty (a
    // page with no file made). The errors as setCells.
    // The pages not in memory, or held there unchanged, are made from their
    // files by a call handed to `aside` (when given), which may let readers
    // use the cache meanwhile (those held are read as they were):
    // each goes to a new file beside its own, put in its place once `aside`
    // has returned. Of those held, the kPagesKeptReady used last are decoded
    // from their new files by that call too and replace them in memory; the
    // others are let go. A page whose file changed meanwhile (or that came into
    // memory changed) is made again from what it holds then, through fresh
    // changes from changeFor.
    void mapColumns(std::span<const int32_t> cols, std::span<ColumnPageEdit> edits,
                    const std::function<Page::ColumnChange(size_t edit, size_t column)>& changeFor, bool everyRow,
                    const std::function<void(const std::function<void()>& build)>& aside = {});
    // What getCell answers for each cell (the values written are not read),
    // the pages side by side on worker threads; pages not in memory are read
    // from their files without being kept, and only the cells asked for are
    // made values where the file allows. An error reading a file is raised.
    std::vector<core::types::CellValue> getCells(std::span<const CellWrite> cells);
    // Hands each page of `ids` to `visit` on worker threads, several at once:
    // a page in memory as it is, any other read from its file into memory of
    // its own that is not kept; a page with neither is passed over. `visit`
    // must not call the cache. The first error raised, by a read or by
    // `visit`, is raised once every page is done.
    void visitPagesParallel(std::span<const int32_t> ids, const std::function<void(int32_t id, const Page& page)>& visit);
    // The page when it is in memory, else nullptr; nothing is read, and the
    // order of use is left as it is.
    const Page* findLoaded(int32_t id) const;
    // Reads the page's file into `into`, whose memory is reused, through
    // `bytes` (reused too); false when the page has no file. Touches nothing
    // else of the cache, so threads may call it side by side while nothing
    // writes the page files. A damaged file raises.
    bool readPageFile(int32_t id, Page& into, std::string& bytes) const;
    // The same without decoding: the file's bytes into `bytes`, for
    // PageFileRows to read a row at a time.
    bool readPageBytes(int32_t id, std::string& bytes) const;
    virtual void touch(int32_t id);
    virtual void evictIfFull();
    virtual void evictOldest();
    virtual void flushAll();
    virtual void savePage(int32_t id);
    virtual bool pageExists(int32_t id) const;
    // Ids of the pages in memory or on disk, ascending.
    virtual std::vector<int32_t> scanPages() const;
    // Drops every page unwritten and deletes the page files.
    virtual void clear();
    // The same, leaving the page files where they are for the caller to write
    // over or remove.
    void forgetPages();
    virtual void preloadRows(int32_t from, int32_t to);
    virtual size_t getLoadedPageCount() const { return pages.size(); }
    virtual int64_t getMemoryUsage() const;
    virtual PageCacheStats getStats() const;
    // Rows the directory's pages cover: up to the last row written, or as
    // set; setRowCount lists pages up to the count (a lower count deletes
    // the rows from there on).
    virtual int32_t getRowCount() const { return directory.rowCount(); }
    virtual void setRowCount(int32_t count);
    // Empty rows in before row `at` (past the last row: the rows covered
    // grow by `count`); rows [at, at + count) out. Only the pages the rows
    // fall in change: a page grown past kRowsPerPage rows is split, a page
    // left without rows dropped with its file, and the later pages keep
    // their files. The changed pages stay in memory, to be written when they
    // leave it. A page file that cannot be read raises before anything
    // changes.
    void insertRows(int32_t at, int32_t count);
    // insertRows, the new rows holding `cells` in turn (the rest empty): the
    // page they go into takes them into its rows in memory, or, on disk,
    // their bytes into its file's rows (no other row of it is decoded).
    // Files are replaced whole (replaceFileUnsynced); so in deleteRowRuns.
    // With `intoPageBefore`, rows going in where a page starts go to the end
    // of the page before it, when there is one.
    void insertRowsHolding(int32_t at, int32_t count, std::span<const std::vector<core::types::CellValue>> cells,
                           bool intoPageBefore = false);
    void deleteRows(int32_t at, int32_t count);
    // Pages [first, last) of the directory's order leave it whole: a page in
    // memory leaves it too (the changed ones written first, side by side),
    // every page keeps its file, and the later pages move up by the rows
    // they held. Only listed pages are taken. When a page cannot be written
    // the error is raised with the order as it was.
    TakenPages takePages(int64_t first, int64_t last);
    // Pages takePages answered go back into the order at `index` as they
    // were (`pages` is left empty).
    void putPages(int64_t index, TakenPages& pages);
    // A page starts at `row` (inside the rows covered): the page holding it
    // is split there when it does not, its two pieces rewritten as insertRows
    // rewrites a page.
    void splitAt(int32_t row);
    // The rows of `runs` out (each [first, first + count), ascending and
    // apart; rows past the rows covered are none), as deleteRows would take
    // them out run after run from the last: each page they fall in is read
    // and rewritten once, a page left without rows is dropped with its file,
    // and no other page is read or written. With `taken`, the stored cells of
    // each deleted row (none for a row past a page's stored ones) are handed
    // back there in row order; they are read from a page's file without
    // decoding its other rows. Every page is read, and every file written,
    // before the directory changes: a page that cannot be read or written
    // raises with the table as it was.
    void deleteRowRuns(std::span<const RowSpan> runs, std::vector<std::vector<core::types::CellValue>>* taken);
    // The pages a row edit of `runs` reads from their files (those not in
    // memory): deleting the runs' rows (deleteRowRuns), or, with
    // `inserting`, putting rows back in at the places the runs name once all
    // are in, the lowest run first (insertRowsHolding run after run).
    std::vector<int32_t> pagesReadBy(std::span<const RowSpan> runs, bool inserting) const;

    // Rows deleted apart in steps that readers may read between, the table
    // as it was until the last. The pages the rows of `runs` (ascending and
    // apart, inside the rows covered) fall in, in order.
    std::vector<PageCut> pagesCutBy(std::span<const RowSpan> runs) const;
    // Writes the rows each page of `cuts` keeps as a new page under a new
    // id, appended to `aside`; nothing the table shows changes. A page that
    // cannot be read or written raises, the new files of this call removed.
    void writeAside(std::span<const PageCut> cuts, std::vector<AsidePage>& aside);
    // The new pages take the places of the pages they were written from
    // (those left without rows leave the order), in one change of the
    // directory. The old pages changed in memory are written first, so that
    // their files hold them; a write that fails raises with the table as it
    // was. The old pages' files stay.
    SwappedPages swapInAside(std::vector<AsidePage> aside);
    // The old pages back in place of the new ones, when the pages are as
    // the swap left them; false, changing nothing, when they are not. The
    // new pages leave the cache, their files left for the caller to remove
    // (they are thousands after a deletion over the whole table).
    bool swapBack(SwappedPages& swapped);
    // The cells the swapped out pages held in their deleted rows, one list
    // a row in row order, read from their files.
    std::vector<std::vector<core::types::CellValue>> deletedCellsOf(const SwappedPages& swapped) const;
    const PageDirectory& getDirectory() const { return directory; }
    // For a store reopened from its meta file.
    void setDirectory(PageDirectory pages);
    virtual int32_t getColumnCount() const { return columnCount; }
    virtual void setColumnCount(int32_t count) { columnCount = count; }
    virtual std::string getFolder() const { return folder.string(); }
    virtual int32_t getMaxPages() const { return maxPages; }
    virtual void setMaxPages(int32_t n);
    virtual bool isRowLoaded(int32_t row) const;
    bool isPageLoaded(int32_t id) const { return pages.contains(id); }

    std::filesystem::path pageFilePath(int32_t id) const;

    // Which columns of a page may hold a value, where the cache was told
    // (one bit a column, kMaxPageColumns of them): the import tells it of
    // each page it writes. Writes of values into a page add their columns;
    // row edits keep each page's record (rows put in add their columns, a
    // page split gives its pieces its record); a store emptied forgets.
    using ColumnsHeld = std::vector<uint64_t>;
    static ColumnsHeld noColumnsHeld() { return ColumnsHeld((kMaxPageColumns + 63) / 64, 0); }
    static void noteColumn(ColumnsHeld& held, int32_t col) {
        if (col >= 0 && col < kMaxPageColumns) held[static_cast<size_t>(col) / 64] |= uint64_t{1} << (col % 64);
    }
    void setColumnsHeld(int32_t id, ColumnsHeld held) { columnsHeld.insert_or_assign(id, std::move(held)); }
    // True when the page is known to hold no value in any of the columns
    // (negative ones hold none).
    bool holdsNothingIn(int32_t id, std::span<const int32_t> columns) const;

    // Which pages have a file: those the cache wrote, and those it was told
    // of (an import that writes pages itself, a store reopened over its
    // folder). Such a page out of memory is read from its file, and a file
    // found missing then is an error, where a page that never had one holds
    // no cells. A page dropped (or the store emptied) has none again.
    void noteFileWritten(int32_t id);
    // Every page file in the folder now is its page's.
    void noteFilesInFolder();

private:
    bool hasFile(int32_t id) const;
    void forgetFiles(std::span<const int32_t> ids);
    void forgetFiles();
    // Writes a file of page `id` as replaceFileUnsynced does, noting that
    // the page has one.
    std::function<void(const std::filesystem::path&, std::string_view)> fileWriter(int32_t id);
    // Raises for a page whose file is missing though it has one: its rows
    // are lost, not empty.
    [[noreturn]] void fileMissing(int32_t id) const;
    // A page file could not be opened for reading with `error`: true when
    // the page simply has no file (it holds no cells); raises when it has one.
    bool noFile(int32_t id, int error) const;
    // Drops a page held in memory unchanged (no file is written).
    void forgetLoaded(int32_t id);
    // A value written into a page's column.
    void noteWritten(int32_t id, int32_t col, const core::types::CellValue& value);
    bool loadPage(int32_t id);
    void writePageFile(int32_t id, Page& page);
    // readOneCell's read of a page not in memory: nothing when many of its
    // cells were read so in a row or when the file does not allow it.
    std::optional<core::types::CellValue> readCellBeside(int32_t id, int32_t localRow, int32_t col);
    // The page's file open for reading (closed by the caller), or its old
    // file while a change puts new files in place beside readers; -1 with
    // errno set when it cannot be opened.
    int openPageFile(int32_t id) const;
    // Starts reading the pages after the one at `index` of the directory on
    // worker threads.
    void readAheadAfter(int64_t index);
    // A page a row edit rewrites: in memory, it is changed there and kept
    // there; otherwise its file's rows are copied as they are into the files
    // of the pages it becomes, without being decoded.
    struct EditedPage;
    // Takes the page of a slot out of memory, or reads its file's bytes.
    void openForEdit(const PageSlot& slot, EditedPage& edited);
    // The file bytes of the pages a page in a file becomes (the first with
    // its own id, which is always written; the others only when they hold rows).
    std::vector<std::string> filesOfPieces(const EditedPage& edited, std::span<const int32_t> ids,
                                           std::span<const RowRuns> pieces) const;
    // Writes them, the page's own file last; when a write fails, the new
    // files written are removed and the error raised, the page as it was.
    void writePieces(std::span<const int32_t> ids, std::span<const std::string> files);
    // The pages of `ids` changed in memory written to their files, side by
    // side; raises when one cannot be written.
    void writeChangedPages(std::span<const int32_t> ids);
    // Puts the pages a page in memory becomes into memory, changed.
    void keepPieces(EditedPage& edited, std::span<const int32_t> ids, std::span<const RowRuns> pieces);
    // Puts a page in memory under its id, changed (to be written when it
    // leaves) or as it was.
    void keepPage(int32_t id, Page page, bool changed);
    // The pages leave memory unwritten and their files are removed.
    void dropPages(std::span<const int32_t> ids, bool removeFiles = true);
    // Pages read ahead and the run of pages read in order no longer follow
    // the directory.
    void forgetOrder();
    // A page of rows with room for a whole row each, for memory to read into.
    Page emptyPageShape() const;

    std::unordered_map<int32_t, Page> pages;
    std::unordered_map<int32_t, ColumnsHeld> columnsHeld;
    // The pages that have a file (see noteFileWritten). Readers that run
    // beside the store's other calls ask, and page writes add, at once.
    mutable std::mutex filedMutex;
    std::unordered_set<int32_t> filed;
    std::vector<int32_t> lruOrder;  // least recently used first
    int32_t maxPages;
    std::filesystem::path folder;
    int32_t columnCount;
    PageDirectory directory;
    int64_t hits = 0;
    int64_t misses = 0;
    int64_t evictions = 0;
    int64_t pagesLoaded = 0;
    int64_t pagesWritten = 0;
    // Kept between reads, so that reading a page reuses the memory of the
    // file read before and of the page evicted last.
    std::string readBuffer;
    Page sparePage;
    // While pages are read in order, the ones that follow are read and decoded
    // on worker threads; started on the first such run.
    std::unique_ptr<PageReadAhead> readAhead;
    // The page of the cells read last by readCellBeside, the last of them
    // and how many.
    struct ReadBeside {
        int32_t page = -1;
        int32_t row = -1;
        int32_t col = -1;
        int32_t count = 0;
    };
    ReadBeside readBeside;
    // While a change of columns puts new page files in place with readers
    // reading (mapColumns), the old files they read instead.
    std::unique_ptr<OldPageFiles> oldFiles;
    // The page getPage returned last, while it is in memory and most recent.
    Page* lastPage = nullptr;
    int32_t lastPageId = 0;
    // The directory's place of the page loaded last.
    int64_t lastLoadedIndex = -2;
    // The directory's place of the last page file the system was asked to
    // fetch ahead.
    int64_t fetchedUpTo = -1;
};

}  // namespace spreadsheet::storage::paged
