// The sheet's paged mode: switching it on and off, and the operations that
// reach the disk-paged store while it is on. The store holds values only, so
// writes that carry a style or a formula are refused there rather than
// landing in the in-memory store where no read would see them; column edits
// change the column order instead of the store (sheet_structure.cpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <set>
#include <span>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/page_cache.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/writer_aside.h"

namespace spreadsheet::storage {

namespace {

using core::errors::EngineException;

constexpr uint64_t kLargestRow = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// A larger row is cut to the largest 32-bit one, so a caller may pass a huge end row to mean "to
// the end" without it turning negative.
int32_t asRow(uint64_t row) { return static_cast<int32_t>(std::min(row, kLargestRow)); }

}  // namespace

// ---- switching ----

paged::PagedStorage* Sheet::activePagedStore() const {
    // Paged mode counts as on only if the mode is set and an open store is there. The pointer
    // returned does not own the store: it is good only as long as pagedStorage keeps it.
    if (storageMode != kPagedStorage || !pagedStorage || !pagedStorage->isOpen()) return nullptr;
    return pagedStorage.get();
}

void Sheet::releasePagedStorage() {
    if (!pagedStorage) return;
    // The pages belong to this table alone: once it lets them go nothing reads
    // them again, so the store's folder goes with them.
    std::shared_ptr<paged::PagedStorage> store = std::move(pagedStorage);
    // The member has been emptied by the move, so the sheet no longer refers to the store while
    // its files are being deleted.
    store->closeAndDelete();
}

// Takes the header and the size from the store, which must be set already. enablePagedMode does
// the reverse and hands the sheet's header to a new store.
void Sheet::adoptPagedStore() {
    formulaResults.clear();
    storageMode = kPagedStorage;
    hasHeader = pagedStorage->hasHeader();
    if (hasHeader) headerRowIndex = 0;
    // Negative counts become 0 before the cast, since -1 would turn into an enormous unsigned
    // number.
    rowCount = static_cast<uint64_t>(std::max(pagedStorage->getRowCount(), 0));
    columnCount = static_cast<uint64_t>(std::max(pagedStorage->getColumnCount(), 0));
}

void Sheet::enablePagedMode(const std::string& sourcePath, int32_t columns, int32_t maxPages,
                            const std::string& folder, bool keepPageFiles) {
    releasePagedStorage();
    try {
        pagedStorage = std::make_shared<paged::PagedStorage>(folder);
        pagedStorage->create(sourcePath, columns, maxPages, keepPageFiles);
    } catch (...) {
        // The old store is gone already: nothing usable is left to page into.
        if (pagedStorage) pagedStorage->closeAndDelete();
        // After a failure the sheet is left in memory mode without a store, and the caller still
        // gets the exception.
        pagedStorage.reset();
        storageMode = kInMemoryStorage;
        throw;
    }
    // The store is only told yes or no, so a header counts for it only when it is the very first
    // row.
    pagedStorage->setHeader(hasHeader && headerRowIndex == 0);
    storageMode = kPagedStorage;
    formulaResults.clear();
}

bool Sheet::openPagedMode(const std::string& sourcePath, const std::string& folder) {
    releasePagedStorage();
    pagedStorage = std::make_shared<paged::PagedStorage>(folder);
    if (!pagedStorage->openExisting(sourcePath)) {
        // Only the lock file of a store that is not there was made.
        pagedStorage->closeAndDelete();
        pagedStorage.reset();
        return false;
    }
    adoptPagedStore();
    return true;
}

void Sheet::attachPagedStorage(std::shared_ptr<paged::PagedStorage> store) {
    // Attaching the store already held must not release it, as that would delete its files; it is
    // only adopted again.
    if (store != pagedStorage) {
        releasePagedStorage();
        pagedStorage = std::move(store);
    }
    // With a null or closed store the mode, header and counts stay as they were.
    if (pagedStorage && pagedStorage->isOpen()) adoptPagedStore();
}

void Sheet::closePagedMode() {
    formulaResults.clear();
    releasePagedStorage();
    storageMode = kInMemoryStorage;
}

void Sheet::flushPagedStorage() {
    if (pagedStorage) pagedStorage->flush();
}

int64_t Sheet::getPagedMemoryUsage() { return pagedStorage ? pagedStorage->getMemoryUsage() : 0; }

void Sheet::preloadPagedRows(int32_t from, int32_t to) {
    if (pagedStorage) pagedStorage->preloadRows(from, to);
}

// ---- reads ----

std::optional<CellRange> Sheet::pagedDataRange() const {
    paged::PagedStorage* store = activePagedStore();
    // An empty store has no range; without this test the end address below would be worked out
    // from -1.
    if (!store || store->getRowCount() <= 0 || store->getColumnCount() <= 0) return std::nullopt;
    // The store's columns are stored ones; a column moved past the last one
    // is shown further right.
    const auto lastColumn = lastShownColumn(static_cast<uint64_t>(store->getColumnCount() - 1));
    return CellRange(CellAddress(0, 0), CellAddress(store->getRowCount() - 1, static_cast<int64_t>(lastColumn)));
}

core::interfaces::CellMap Sheet::getPagedCells(paged::PagedStorage& store) {
    const int32_t rows = store.getRowCount();
    const int32_t columns = store.getColumnCount();
    // Multiplied in 64 bits because the product can outgrow 32: 100,000 rows by 50,000 columns
    // make 5,000,000,000 cells.
    const int64_t cells = int64_t{rows} * columns;
    if (static_cast<uint64_t>(cells) > kMaxCellsForGetCells) {
        std::fprintf(stderr, "[SHEET WARNING] getCells() in Paged mode: %d x %d = %" PRId64 " cells exceeds limit\n",
                     rows, columns, cells);
        // Thrown before the first cell is read, so a caller gets either the whole map or none of
        // it.
        throw EngineException("Too many cells in paged storage for getCells()");
    }
    // Keys are logical, like every address a caller probes with.
    std::vector<uint64_t> logical;
    // An empty columnOrder means that logical and physical columns are the same, and then the list
    // stays empty and the column number serves as the key.
    if (!columnOrder.empty()) logical = logicalColumns();
    core::interfaces::CellMap result;
    for (int32_t row = 0; row < rows; ++row) {
        for (int32_t column = 0; column < columns; ++column) {
            CellValue value = store.getCellValue(row, column);
            if (value.isEmpty()) continue;
            auto key = static_cast<uint64_t>(column);
            // If logical[2] is 0, stored column 2 is shown first and its cells get column 0 as
            // key. Columns past the list keep their own number.
            if (!logical.empty() && key < logical.size()) key = logical[key];
            // A deleted column's cells, parked until the table is dropped, are not shown.
            if (key >= kMaxColumns) continue;
            result[CellAddress(row, static_cast<int32_t>(key))] = Cell::fromValue(value);
        }
    }
    return result;
}

// ---- writes ----

void Sheet::refuseInPagedMode(const std::string& operation) const {
    throw EngineException(operation + " is not available while the table is stored in pages");
}

// Paged mode must be on, as the store is used without a test. With markIndex false the index is
// not marked here and that is left to the caller.
void Sheet::writePagedValue(const CellAddress& address, const CellValue& value, bool markIndex) {
    paged::PagedStorage* store = activePagedStore();
    CellAddress physical = toPhysical(address);
    // The old value has to be read before the write, for it is needed both to tell whether
    // anything changed and to pass on with the notice.
    CellValue before = store->getCellValue(physical.row.value, physical.column.value);
    store->setCellValue(physical.row.value, physical.column.value, value);
    if (before == value) return;
    // The notice carries the logical address, while the index below is marked by the physical
    // column.
    notifyCellChanged(address, before, value);
    if (indexManager && markIndex) noteIndexedChange(static_cast<uint64_t>(physical.column.value));
}

// The one-column form of mapPagedColumns: it passes a list of one and appends that column's old
// records to `taken`, keeping what the caller had in it.
bool Sheet::mapPagedColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                           const std::function<PagedColumnChange()>& makeChange, bool everyRow,
                           std::vector<paged::ColumnRecords>& taken) {
    std::vector<std::vector<paged::ColumnRecords>> byColumn;
    const auto handBack = [&] {
        if (byColumn.empty()) return;
        for (paged::ColumnRecords& piece : byColumn[0]) taken.push_back(std::move(piece));
    };
    bool done = false;
    try {
        done = mapPagedColumns(std::span(&column, 1), fromRow, toRow, [&](size_t) { return makeChange; }, everyRow,
                               byColumn);
    } catch (...) {
        // Records of pages changed before the failure still reach the caller, who would otherwise
        // not know what the table held there.
        handBack();
        throw;
    }
    handBack();
    return done;
}

// Picks the columns to work on, changes them in one pass over the store or one by one in memory,
// then tells index and formats and hands the old records over in `taken`, at each column's place
// in `columns`.
bool Sheet::mapPagedColumns(std::span<const uint64_t> columns, uint64_t fromRow, uint64_t toRow,
                            const std::function<std::function<PagedColumnChange()>(size_t column)>& makeChangeOf,
                            bool everyRow, std::vector<std::vector<paged::ColumnRecords>>& taken,
                            std::span<const std::vector<int32_t>> onlyRows) {
    // Sized before the first return, so the caller can look up each column in `taken` even if
    // nothing was done.
    taken.resize(columns.size());
    paged::PagedStorage* store = activePagedStore();
    // everyRow is only served by the store; false tells the caller that nothing was changed.
    if (store == nullptr && everyRow) return false;
    // A reversed range or one that starts past the largest row holds nothing to change, which
    // counts as done and not as refused.
    if (fromRow > toRow || fromRow > kLargestRow) return true;
    // The columns worked on (by their place in `columns`) and their changes.
    std::vector<size_t> worked;
    std::vector<std::function<PagedColumnChange()>> makers;
    std::vector<int32_t> physical;
    for (size_t c = 0; c < columns.size(); ++c) {
        const uint64_t at = physicalColumn(columns[c]);
        // The bound is that of a 32-bit number, here used for a column, so that the cast below
        // cannot cut it.
        if (at >= kLargestRow) continue;
        std::function<PagedColumnChange()> maker = makeChangeOf(c);
        // An empty function from makeChangeOf leaves the column out.
        if (!maker) continue;
        // The three lists run in step: with columns 5, 8 and 2 and no change for 8, `worked` is 0
        // and 2, and worked[1] leads back to column 2 and its place in `taken`.
        worked.push_back(c);
        makers.push_back(std::move(maker));
        physical.push_back(static_cast<int32_t>(at));
    }
    if (store == nullptr) {
        for (size_t k = 0; k < worked.size(); ++k)
            mapStoredColumn(columns[worked[k]], fromRow, toRow, makers[k], taken[worked[k]]);
        return true;
    }
    std::vector<std::vector<paged::ColumnRecords>> byWorked;
    // Told of also when a page failed: what was changed stays so. With the
    // table whole (`whole`), cells' values that go to the index's kept
    // changes alone are told while readers read, the columns' indexes out
    // of date before they are let in: the index keeps them for the end of
    // the write as before, and no reader meanwhile takes it as current.
    auto tell = [&](bool whole) {
        const bool aside = whole && utils::WriterAside::available() && cellValuesForIndexAlone();
        for (size_t k = 0; k < byWorked.size(); ++k)
            for (const paged::ColumnRecords& piece : byWorked[k])
                noteColumnChanges(columns[worked[k]], piece, makers[k], !aside);
        if (aside)
            utils::WriterAside::run([&] {
                for (size_t k = 0; k < byWorked.size(); ++k)
                    for (const paged::ColumnRecords& piece : byWorked[k])
                        noteColumnValues(columns[worked[k]], piece, makers[k]);
            });
        // The pieces are moved out last because both passes above still read them.
        for (size_t k = 0; k < byWorked.size(); ++k)
            for (paged::ColumnRecords& piece : byWorked[k]) taken[worked[k]].push_back(std::move(piece));
    };
    std::vector<std::vector<int32_t>> workedRows;
    // onlyRows follows `columns`, but the store is given the worked columns, so the row lists are
    // picked in that order. None given leaves workedRows empty.
    if (!onlyRows.empty())
        for (size_t c : worked) workedRows.push_back(onlyRows[c]);
    const auto start = std::chrono::steady_clock::now();
    try {
        store->mapColumns(physical, asRow(fromRow), asRow(toRow), [&](size_t k) { return makers[k](); }, everyRow,
                          byWorked, workedRows);
    } catch (...) {
        // Pieces finished before the failure are told of directly, not aside, and then the
        // exception goes on to the caller.
        tell(false);
        throw;
    }
    // Rows picked out cost less than their pages: not a page's pace.
    if (onlyRows.empty() && !worked.empty()) {
        // The end is cut to the last row held, with an empty store counted as one row so that the
        // subtraction cannot go below 0. If fromRow lies past that end, rows is 0 and no pace is
        // noted.
        const uint64_t last = std::min<uint64_t>(toRow, static_cast<uint64_t>(std::max(store->getRowCount(), 1)) - 1);
        const int64_t rows = last >= fromRow ? static_cast<int64_t>(last - fromRow + 1) : 0;
        // Pages are rounded up: if a page took 1,000 rows, 1,001 rows would count as 2 pages.
        notePagedRewritePace((rows + paged::kRowsPerPage - 1) / paged::kRowsPerPage,
                             std::chrono::steady_clock::now() - start);
    }
    tell(true);
    return true;
}

namespace {
// Nanoseconds a page took lately, as an average of the last few calls; 0: none yet.
std::atomic<int64_t> g_pagedRewritePace{0};
}  // namespace

std::chrono::nanoseconds Sheet::pagedRewritePace() {
    return std::chrono::nanoseconds(g_pagedRewritePace.load(std::memory_order_relaxed));
}

void Sheet::notePagedRewritePace(int64_t pages, std::chrono::nanoseconds spent) {
    if (pages <= 0) return;
    // At least 1, because 0 is kept for "no pace yet".
    const int64_t seen = std::max<int64_t>(1, spent.count() / pages);
    // Each call moves the average by a quarter of the difference: with 800 kept and 400 seen the
    // next value is 700. The first measurement is taken as it is.
    int64_t kept = g_pagedRewritePace.load(std::memory_order_relaxed);
    // Follows a change within a few calls; two writers at once may each
    // lose the other's note, which only slows the following.
    const int64_t next = kept == 0 ? seen : kept + (seen - kept) / 4;
    g_pagedRewritePace.store(std::max<int64_t>(1, next), std::memory_order_relaxed);
}

bool Sheet::holdsCellsInMemory(const CellRange& range) {
    // A range starting at a negative address is answered with true, which makes columnsMappable
    // say no while the store is on.
    if (range.start.column.value < 0 || range.start.row.value < 0) return true;
    for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column) {
        const auto physical = static_cast<int32_t>(physicalColumn(static_cast<uint64_t>(column)));
        // Columns side by side on the sheet may lie apart in storage, so the range is asked for
        // one physical column at a time.
        const CellRange slice(CellAddress(range.start.row.value, physical), CellAddress(range.end.row.value, physical));
        if (storage.forEachAddressInRange(slice, [](const CellAddress&) { return 1; }) != 0) return true;
    }
    return false;
}

void Sheet::mapStoredColumn(uint64_t column, uint64_t fromRow, uint64_t toRow,
                            const std::function<PagedColumnChange()>& makeChange,
                            std::vector<paged::ColumnRecords>& taken) {
    paged::ColumnRecords changed;
    // Told of also when a cell could not be written: what was changed stays so.
    auto tell = [&] {
        // This reads `changed`, as does the loop below, so the records may only be moved into
        // `taken` at the end.
        noteColumnChanges(column, changed, makeChange);
        if (formulaResults.size() > 0)
            for (int32_t row : changed.rows) formulaResults.cellChanged(CellAddress(row, static_cast<int32_t>(column)));
        taken.push_back(std::move(changed));
    };
    const PagedColumnChange change = makeChange();
    std::string record;
    try {
        storage.mapColumnValues(physicalColumn(column), fromRow, toRow, [&](int32_t row, CellValue& value) {
            record.clear();
            paged::appendCellRecord(record, value);
            std::string_view replacement = record;
            // The view starts out on the old record; a change leaves a cell alone by not pointing
            // it elsewhere.
            change(row, record, replacement);
            // Addresses are compared, not contents: a replacement with the same bytes in another
            // place still counts as a change.
            if (replacement.data() == record.data()) return false;
            paged::ByteReader in(replacement, "Invalid page format: file is cut short");
            value = paged::readCellRecord(in);
            // The old record is kept, not the new one: the caller gets what was there before, and
            // noteColumnValues can work out the new value from it.
            changed.add(row, record);
            return true;
        });
    } catch (...) {
        tell();
        throw;
    }
    tell();
}

bool Sheet::columnsMappable(const CellRange& range) {
    // With the store on, a change only reaches the pages, so the range must have no cells in the
    // in-memory store.
    if (activePagedStore()) return !holdsCellsInMemory(range);
    if (range.start.column.value < 0 || range.start.row.value < 0) return false;
    for (int32_t column = range.start.column.value; column <= range.end.column.value; ++column) {
        // mapStoredColumn passes bare values through the change, so a column with anything more in
        // these rows is turned down.
        if (storage.holdsMoreThanValues(physicalColumn(static_cast<uint64_t>(column)),
                                        static_cast<uint64_t>(range.start.row.value),
                                        static_cast<uint64_t>(range.end.row.value)))
            return false;
    }
    return true;
}

void Sheet::noteColumnChanges(uint64_t column, const paged::ColumnRecords& cells,
                              const std::function<PagedColumnChange()>& makeChange, bool values) {
    if (cells.size() == 0) return;
    // The version rises by the number of changed cells, not by one for the call. With no changed
    // cells neither version nor index is touched.
    dataVersion.fetch_add(cells.size(), std::memory_order_relaxed);
    if (values) noteColumnValues(column, cells, makeChange);
    // The column is marked also when `values` is false and the single values are told later.
    if (indexManager) indexManager->markDirty(physicalColumn(column));
}

// Only old records are kept, so each new value is found by running the change a second time. The
// change must therefore give the same result for the same row and record, and a fresh one is made
// for each run.
void Sheet::noteColumnValues(uint64_t column, const paged::ColumnRecords& cells,
                             const std::function<PagedColumnChange()>& makeChange) {
    const bool formats = formatRulesSet();
    // The values are made only for an index that keeps the changes (up to
    // its limit) and for conditional formats.
    const auto keeps = [&] { return indexManager && indexManager->keepsCellValueChanges(); };
    if (cells.size() == 0 || (!formats && !keeps())) return;
    const uint64_t physical = physicalColumn(column);
    const PagedColumnChange change = makeChange ? makeChange() : PagedColumnChange();
    for (size_t k = 0; k < cells.size(); ++k) {
        // Asked again for each cell, since noting a change may bring the index to its limit. Once
        // it stops keeping them and there are no format rules, the rest need not be decoded.
        const bool kept = keeps();
        if (!kept && !formats) break;
        const int32_t row = cells.rows[k];
        const std::string_view record = cells.record(k);
        paged::ByteReader in(record, "Invalid page format: file is cut short");
        const CellValue before = paged::readCellRecord(in);
        std::string_view replacement = record;
        if (change) change(row, record, replacement);
        paged::ByteReader out(replacement, "Invalid page format: file is cut short");
        const CellValue after = paged::readCellRecord(out);
        // The index gets the physical column, the formats get the logical one.
        if (kept) indexManager->noteCellValueChange(physical, static_cast<uint64_t>(row), before, after);
        if (formats) conditionalFormatting->onCellChanged(CellAddress(row, static_cast<int32_t>(column)), before, after);
    }
}

bool Sheet::cellValuesForIndexAlone() {
    // With format rules set this is false, because they need the values too and mapPagedColumns
    // must then tell them directly.
    return indexManager && indexManager->keepsCellValueChanges() && !formatRulesSet();
}

bool Sheet::formatRulesSet() { return conditionalFormatting && !conditionalFormatting->getAllRules().empty(); }

CellValue Sheet::clearPagedValue(const CellAddress& address) {
    paged::PagedStorage* store = activePagedStore();
    CellAddress physical = toPhysical(address);
    int32_t row = physical.row.value, column = physical.column.value;
    // A cell outside the store counts as empty and is not written, so clearing never addresses a
    // row or column the store does not have.
    if (row < 0 || column < 0 || row >= store->getRowCount() || column >= store->getColumnCount()) return CellValue();
    CellValue before = store->getCellValue(row, column);
    if (!before.isEmpty()) store->setCellValue(row, column, CellValue());
    return before;
}

// Neither this nor clearPagedValue tells index or formats; clearRow and clearColumn do so once for
// the whole range, and only if true comes back.
bool Sheet::clearPagedRange(const CellRange& range) {
    paged::PagedStorage* store = activePagedStore();
    // An empty store gives -1 here, and the row loop does not run.
    int32_t lastRow = std::min(range.end.row.value, store->getRowCount() - 1);
    // Logical columns past both the order and the store show nothing.
    int64_t columnsShown = std::max<int64_t>(store->getColumnCount(), static_cast<int64_t>(columnOrder.size()));
    auto lastColumn = static_cast<int32_t>(std::min<int64_t>(range.end.column.value, columnsShown - 1));
    bool hadValue = false;
    for (int32_t column = range.start.column.value; column <= lastColumn; ++column) {
        // Logical columns map to physical ones; a column outside the store holds nothing.
        if (physicalColumn(static_cast<uint64_t>(column)) >= static_cast<uint64_t>(store->getColumnCount())) continue;
        for (int32_t row = range.start.row.value; row <= lastRow; ++row)
            if (!clearPagedValue(CellAddress(row, column)).isEmpty()) hadValue = true;
    }
    return hadValue;
}

// ---- row edits ----

bool Sheet::movePagedRow(uint64_t from, uint64_t to) {
    paged::PagedStorage* store = activePagedStore();
    auto rows = static_cast<uint64_t>(store->getRowCount());
    // Both places must be rows the store has; otherwise nothing is moved.
    if (from >= rows || to >= rows) return false;
    // Out of its page and into the page of its new place: the rows between
    // move with the pages' starts.
    RowCells moved;
    const paged::RowSpan out{asRow(from), 1};
    store->deleteRowRuns(std::span(&out, 1), &moved);
    // `to` is the place in the finished table. Moving row 0 to 2 in A B C D first leaves B C D,
    // and inserting at 2 gives B C A D.
    const paged::RowSpan in{asRow(to), 1};
    try {
        store->insertRowRuns(std::span(&in, 1), moved);
    } catch (...) {
        // Back where it was, so that the table keeps its rows.
        const paged::RowSpan back{asRow(from), 1};
        store->insertRowRuns(std::span(&back, 1), moved);
        throw;
    }
    // Rows have changed places, so indexes built on the old positions no longer fit.
    markIndexesStale(0);
    return true;
}

bool Sheet::swapPagedRows(uint64_t a, uint64_t b) {
    paged::PagedStorage* store = activePagedStore();
    auto rows = static_cast<uint64_t>(store->getRowCount());
    if (a >= rows || b >= rows) return false;
    // Both rows are read before either is written; otherwise the first write would destroy the
    // values the second one needs.
    std::vector<CellValue> rowA = store->getRow(asRow(a));
    std::vector<CellValue> rowB = store->getRow(asRow(b));
    store->setRow(asRow(a), rowB);
    store->setRow(asRow(b), rowA);
    markIndexesStale(0);
    return true;
}

namespace {

// Runs of rows as the store takes them: those past its 32-bit rows hold nothing.
std::vector<paged::RowSpan> storeSpans(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    std::vector<paged::RowSpan> spans;
    spans.reserve(runs.size());
    // A run that starts past the largest row or has no rows is dropped, so the result can be
    // shorter than `runs`.
    for (const auto& [first, count] : runs)
        if (first <= kLargestRow && count != 0) spans.push_back({asRow(first), asRow(count)});
    return spans;
}

}  // namespace

void Sheet::deletePagedRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs, RowCells* taken) {
    const std::vector<paged::RowSpan> spans = storeSpans(runs);
    activePagedStore()->deleteRowRuns(spans, taken);
}

void Sheet::notePagedRunsAhead(const std::vector<std::pair<uint64_t, uint64_t>>& runs, bool inserting) {
    if (paged::PagedStorage* store = activePagedStore()) store->notePagesAhead(storeSpans(runs), inserting);
}

std::vector<std::filesystem::path> Sheet::takePagedFilesAhead() {
    paged::PagedStorage* store = activePagedStore();
    return store ? store->takeFilesAhead() : std::vector<std::filesystem::path>();
}

void Sheet::insertPagedRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs,
                            std::span<const std::vector<CellValue>> cells) {
    activePagedStore()->insertRowRuns(storeSpans(runs), cells);
}

// Goes through removeRows like other deletions, but the removed rows come back as a cut, which
// insertRowsCut can put in again.
Sheet::PagedCut Sheet::deleteRowsCutting(uint64_t at, uint64_t count) {
    requireRowsInPages();
    PagedCut cut;
    removeRows(at, count, nullptr, &cut);
    return cut;
}

void Sheet::insertRowsCut(const PagedCut& cut) {
    requireRowsInPages();
    // The rows go back to where the cut began, as many as it holds. An empty cut changes nothing.
    if (cut && cut->rows() > 0) openRows(static_cast<uint64_t>(cut->first), rowsOfCut(cut), {}, nullptr, &cut);
}

// First step of a deletion in parts: the set returned here goes to writePagedRowSetAside, then to
// finishPagedRowSetDeletion, and undoPagedRowSetDeletion opens the rows again from the same set.
Sheet::PagedRowSet Sheet::beginPagedRunsDeletion(const std::vector<std::pair<uint64_t, uint64_t>>& runs, int64_t pages) {
    requireRowsInPages();
    paged::PagedStorage* store = activePagedStore();
    PagedRowSet deletion = store->beginRowSetDeletion(storeSpans(runs));
    store->noteAsideAhead(*deletion, pages);
    return deletion;
}

bool Sheet::writePagedRowSetAside(const PagedRowSet& deletion, int64_t pages, double* share) {
    requireRowsInPages();
    const bool done = activePagedStore()->writeRowSetAside(*deletion, pages);
    // Read after the writing, so the share includes the pages of this call; a caller not
    // interested passes null.
    if (share) *share = deletion->shareWritten();
    return done;
}

void Sheet::finishPagedRowSetDeletion(const PagedRowSet& deletion, const std::vector<uint64_t>& rows) {
    requireRowsInPages();
    // The rows are taken out of the sheet only here, with the prepared set handed along. An empty
    // list removes nothing.
    if (!rows.empty()) removeRowSet(rows, nullptr, nullptr, deletion.get());
}

void Sheet::undoPagedRowSetDeletion(const PagedRowSet& deletion, const std::vector<uint64_t>& rows) {
    requireRowsInPages();
    if (!rows.empty()) openRowSet(rows, {}, nullptr, deletion.get());
}

void Sheet::insertRowsPastEnd(uint64_t at, uint64_t count) {
    requireRowsInPages();
    paged::PagedStorage* store = activePagedStore();
    // Must be read before openRows, which may make the store longer. If 100 rows were held and 105
    // are there afterwards, the 5 from row 100 on are deleted again and the store keeps its
    // length.
    const int32_t held = store->getRowCount();
    openRows(at, count, {});
    if (store->getRowCount() > held) store->deleteRows(held, store->getRowCount() - held);
}

uint64_t Sheet::rowsOfCut(const PagedCut& cut) { return cut ? static_cast<uint64_t>(cut->rows()) : 0; }

void Sheet::notePagedCutAhead(uint64_t first, uint64_t count, bool putting) {
    paged::PagedStorage* store = activePagedStore();
    // Without a store, without rows or past the largest row there is nothing to prepare, so the
    // call does nothing and raises no error.
    if (store && first <= kLargestRow && count != 0) store->notePagesAheadOfCut(asRow(first), asRow(count), putting);
}

void Sheet::requireRowsInMemory() const {
    if (activePagedStore()) throw EngineException("The rows of this table are stored in pages");
}

void Sheet::requireRowsInPages() const {
    // Thrown before anything is changed; methods that call this first may then use
    // activePagedStore() without testing for null.
    if (!activePagedStore()) throw EngineException("The rows of this table are not stored in pages");
}

}  // namespace spreadsheet::storage
