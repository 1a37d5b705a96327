#pragma once
// The background index manager of one sheet: keeps every column index (the
// compact structures and the fuzzy text indexes), builds them at once or on
// its own worker threads, answers searches while a column is rebuilt, and
// publishes the status of a batch of builds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/index_worker_pool.h"
#include "spreadsheet/services/indexing/interfaces.h"

namespace spreadsheet::services::indexing {

struct FuzzySearchResult {
    uint64_t row = 0;
    int32_t distance = 0;
    bool operator==(const FuzzySearchResult&) const = default;
};

// Reusable buffers for text work on one thread: code points of a text and a
// text lower-cased in ASCII only.
class StringBufferPool {
public:
    StringBufferPool();
    // Fills the code points with those of a UTF-8 text; answers their number.
    size_t fillCodePoints(std::string_view text);
    // Fills the bytes with the text, 'A' to 'Z' lower-cased; answers the length.
    size_t fillAsciiLowered(std::string_view text);
    void clear();

    const std::u32string& codePoints() const { return codePoints_; }
    const std::string& bytes() const { return bytes_; }
    bool initialised() const { return initialised_; }

private:
    std::u32string codePoints_;
    std::string bytes_;
    bool initialised_ = false;
};

// Coarse counters in the units printed by the diagnostics.
struct IndexMemoryStats {
    uint64_t total = 0;
    uint64_t numeric = 0;
    uint64_t fuzzy = 0;
    uint64_t variable = 0;
    uint64_t indexedColumns = 0;
};

class AsyncIndexManager {
public:
    using DataProvider = std::function<ColumnValues(uint64_t column)>;
    using ProgressCallback = IIndexManager::ProgressCallback;
    using StatusCallback = IIndexManager::StatusCallback;
    // (done, total, phase): 0 gathering entries, 1 building, 2 stored.
    using FuzzyProgress = std::function<void(uint64_t done, uint64_t total, int32_t phase)>;
    using CancelFlag = const std::atomic<bool>*;
    // Chooses the value kind of a column from its values (on a worker).
    using KindChooser = std::function<int32_t(const ColumnValues&)>;

    // `workers` 0: one less than the processors, at least one.
    explicit AsyncIndexManager(size_t workers = 0);
    // Stops the pool and waits for its tasks before anything else goes.
    virtual ~AsyncIndexManager();
    AsyncIndexManager(const AsyncIndexManager&) = delete;
    AsyncIndexManager& operator=(const AsyncIndexManager&) = delete;

    // The live store; unsynchronised, for inspection while nothing builds.
    virtual IndexManager& getIndexManager() { return live_; }
    virtual void setDataProvider(DataProvider provider);
    virtual void startBatchBuild(uint64_t columns);
    virtual void adjustTotalColumns(uint64_t columns);
    virtual core::errors::OperationProgress getStatus();
    virtual IndexMemoryStats getMemoryStats();
    // Every structure of the live store with its memory figures, taken
    // under the manager's lock (fuzzy figures read after it is released).
    virtual std::vector<IndexFootprint> liveFootprints();
    // IndexManager::residentBytes of the live store.
    virtual uint64_t liveResidentBytes();
    virtual void printMemoryDiagnostics();
    virtual void setProgressCallback(ProgressCallback callback);
    virtual void setStatusCallback(StatusCallback callback);
    // Refuses further tasks (queued ones still run) and forgets build flags.
    virtual void stopAll();

    // Runs `edit` on the live store under the manager's lock, as the pool's
    // workers change it: for callers that change single structures.
    virtual void editLiveStore(const std::function<void(IndexManager&)>& edit);
    // Runs `read` on the live store under a shared hold of the manager's
    // lock: finds go on meanwhile, changes of the store wait.
    virtual void readLiveStore(const std::function<void(const IndexManager&)>& read);

    // Always queues the build; the live index answers until the new one is installed.
    virtual void forceAsyncBuild(uint64_t column, const ColumnValues& values, int32_t kind);
    virtual void buildIndex(uint64_t column, const ColumnValues& values, int32_t kind);
    // A new or dirty column is built at once; a change of kind is queued; a
    // clean column of the same kind is left as it is.
    virtual void buildIndexInternal(uint64_t column, const ColumnValues& values, int32_t kind, bool queued);
    // The upkeep after edits: never builds on the calling thread. The build
    // is queued with the values handed over, its kind chosen on the worker; a
    // build of the column still waiting in the queue takes these newer values
    // instead of a second build being queued. Until the new index is installed
    // the column keeps its live index (dirty, so finds read the column).
    virtual void queueRebuild(uint64_t column, std::shared_ptr<const ColumnValues> values, KindChooser chooseKind);
    // True while a build of the column waits in the queue and has not started.
    virtual bool hasQueuedBuild(uint64_t column);

    // Upkeep of small writes. While recording, every cell change the sheet
    // reports is kept (up to kRecordedChangeLimit of them); at the end the
    // changes are applied to the structures of each column that was current
    // when recording began (IndexManager::patchColumn), which then stays
    // current, so no rebuild is needed. Recordings nest; the outermost ends.
    static constexpr uint64_t kRecordedChangeLimit = 4096;
    virtual void beginChangeRecording();
    virtual void recordCellChange(uint64_t column, uint64_t sheetRow, const CellValue& before, const CellValue& after);
    // The cell changes reported since recording began, kept or not.
    virtual uint64_t recordedChangeCount();
    // Whether recordCellChange keeps the changes it is told of now.
    bool isRecordingCellChanges() const { return recording_.load(std::memory_order_relaxed); }
    // With `apply`, brings the columns current at the start up to date (index
    // rows are sheet rows less `firstDataRow`) and answers them; columns it
    // cannot patch stay dirty. Without, only stops recording.
    virtual std::vector<uint64_t> endChangeRecording(bool apply, uint64_t firstDataRow);

    // Moves the rows of every index (IndexManager::shiftRows) as rows of the
    // table are inserted or deleted; each stays as current as it was. The
    // structures move after the bookkeeping, with the table's readers let
    // in where the caller's writer offers it (utils::WriterAside: a slice
    // the table is whole at), readers of the indexes waiting meanwhile. While
    // small writes are recorded, the changes recorded so far go in first
    // and the move counts as one change. A build from values read before
    // installs out of date.
    // With `taken`, a deletion keeps the entries of its rows there
    // (IndexManager::shiftRows) for putBackRows.
    virtual void shiftRows(const RowShift& shift, const RemovedColumnValues* removed,
                           const ColumnValueReader& readValue, uint64_t firstDataRow, TakenIndexRows* taken = nullptr);
    // What the counts of the columns lose to a deletion, from their own
    // entries (IndexManager::countDeletedEntries).
    RemovedColumnValues countDeletedEntries(const RowShift& deletion, ColumnRowRuns& unentered);
    // Undoes the deletion `taken` was kept from (IndexManager::putBackRows):
    // the columns whose structures are still those the rows left take their
    // entries back, the others are left dirty; counts as one change as
    // shiftRows does.
    virtual void putBackRows(TakenIndexRows&& taken, const ColumnValueReader& readValue, uint64_t firstDataRow);

    // Enters the values of rows a row edit put back (sheet rows, which the
    // indexes moved apart for them and hold nothing of) into each column's
    // structures in place (IndexManager::patchColumn), as the deletion took
    // them out; a column that cannot take them so, or is out of date or
    // being built, is left dirty. While small writes are recorded, this counts
    // as one change, as shiftRows does.
    virtual void fillRows(const FilledColumnValues& filled, uint64_t firstDataRow);

    // Reads the values of rows [firstRow, firstRow + count) of the columns
    // firstColumn, firstColumn + 1, ... into gatherers[0], gatherers[1], ...,
    // with row offsets counted from firstRow, each column's in ascending rows.
    using SpanReader = std::function<void(uint64_t firstColumn, uint64_t firstRow, uint64_t count,
                                          std::span<ColumnScan::SpanGatherer> gatherers)>;
    // The most columns worth reading together, for a source that reads all
    // of a row's columns at once (a paged table decodes whole pages): the
    // gatherers of a span take up to about 1 MiB a column on each thread.
    static constexpr uint64_t kColumnsReadTogether = 8;
    using KindForCounts = std::function<int32_t(const ValueKindCounts& counts)>;
    // (spans done, spans in all), from the calling thread.
    using SpanProgress = std::function<void(uint64_t done, uint64_t total)>;
    // Builds the basic index of columns 0 .. columns - 1 of `rows` rows each
    // from their values read span by span, on the calling thread and the
    // manager's workers, each call of `read` taking up to `together` columns
    // of a span; then installs each column with the kind chosen from its
    // values and counts it done in the current batch. A column changed
    // meanwhile stays dirty. Answers false, installing nothing, when
    // cancelled or when reading failed.
    virtual bool buildColumnsFromSpans(uint64_t columns, uint64_t rows, SpanReader read, uint64_t together,
                                       const KindForCounts& chooseKind, CancelFlag cancel,
                                       const SpanProgress& progress);
    // The same for the listed columns: `read` is asked for them by their
    // position in the list (its first column 0 is the list's first).
    virtual bool buildColumnListFromSpans(const std::vector<uint64_t>& targets, uint64_t rows, SpanReader read,
                                          uint64_t together, const KindForCounts& chooseKind, CancelFlag cancel,
                                          const SpanProgress& progress);

    // The change stamps of the columns now: a build from values read at this
    // point hands them to installScans.
    virtual std::vector<uint64_t> changeStampsOf(const std::vector<uint64_t>& columns);
    // The structures of finished scans (taken, and left empty), each with the
    // kind chosen from its values, the columns made side by side; no lock of
    // the manager is held.
    struct ScannedColumns {
        std::vector<int32_t> kinds;
        std::vector<ScannedColumn> columns;
    };
    static ScannedColumns scanColumns(std::vector<ColumnScan>& scans, const KindForCounts& chooseKind);
    // Installs them as the basic indexes of the listed columns and counts
    // each done in the current batch. A column whose change stamp moved on
    // from `stamps` (see changeStampsOf) stays dirty.
    virtual void installScanned(const std::vector<uint64_t>& targets, ScannedColumns made,
                                const std::vector<uint64_t>& stamps);

    // Indexes a step of the history leaves standing. A step that rewrites a
    // column only marks its index dirty; taking the step back puts the cells
    // back as they were before it, so an index that was current then, and
    // whose structures (the fuzzy index included) nothing changed since, is
    // current again without being rebuilt. Around each step the history
    // takes: currentColumns before it, keepForStep after it with the sheet's
    // data version then; the step that takes it back (an undo after the
    // step or a redo, a redo after an undo) finds them with takeKept and,
    // when the data version has not moved since, hands them to reinstate
    // once its own upkeep is done.
    struct CurrentColumns {
        uint64_t dataVersion = 0;
        // Each current column with the generation of its structures.
        std::vector<std::pair<uint64_t, uint64_t>> columns;
    };
    virtual CurrentColumns currentColumns();
    // Keeps what was current before the step of history serial `step`; the
    // latest steps' only (a history holds a hundred).
    virtual void keepForStep(uint64_t step, CurrentColumns current);
    static constexpr size_t kKeptSteps = 128;
    virtual std::optional<CurrentColumns> takeKept(uint64_t step);
    // Marks current each kept column whose structures are those of then and
    // that no build is about to replace; answers them.
    virtual std::vector<uint64_t> reinstate(const CurrentColumns& kept);

    // Upkeep of a write that changed many cells of a column at once without
    // telling the index of each (a replace over whole columns, its undo and
    // redo): the write hands over its changes (index rows), and the column's
    // next rebuild (takeKeptChanges) patches its structures with them in
    // place of reading the column again, at a cost that follows the changes.
    // Kept when the column was current before the write with the structures
    // of `generation` (see currentColumns), and only while nothing changes
    // the column or its structures after the write (its dirty marks counted).
    static constexpr size_t kMostKeptChanges = size_t{1} << 20;
    virtual void keepChanges(uint64_t column, uint64_t generation, std::vector<CellChange> changes);
    // The same for a write that changed most of the column, its changes read
    // from the write's own record when the column is patched.
    virtual void keepChanges(uint64_t column, uint64_t generation, std::shared_ptr<const ColumnChanges> changes);
    // Patches the column with the changes kept for it when they still apply:
    // true when the column is current now (no rebuild needed).
    virtual bool applyKeptChanges(uint64_t column);

    // Visits index rows of one column, ascending: every non-empty value of
    // rows [firstRow, firstRow + count) (empty ones may be left out).
    using RowVisitor = std::function<void(uint64_t row, const CellValue& value)>;
    using ColumnSpanSource = std::function<void(uint64_t firstRow, uint64_t count, const RowVisitor& visit)>;
    // Rows a fuzzy build asks its source for at a time.
    static constexpr uint64_t kFuzzySpanRows = 65536;
    // The fuzzy index of a text column built over its distinct texts from
    // `rows` rows read span by span (the source may hold a lock per span;
    // no copy of the column is made); the manager's lock is held only to
    // install it. A column changed meanwhile is left dirty.
    virtual bool buildHMTIndexFromSpans(uint64_t column, uint64_t rows, const ColumnSpanSource& source,
                                        CancelFlag cancel, const FuzzyProgress& progress);
    // The column's fuzzy index built again from `rows` rows of its cells as
    // buildHMTIndexFromSpans builds one, whatever kind the column's
    // structures now have: a column built as text once and turned mostly
    // numbers still holds texts, and its typo searches go on finding them.
    // A column with no text left loses its fuzzy index. False (nothing
    // done) when the column has no fuzzy index or the build was cancelled,
    // and when the column has no text left.
    virtual bool refreshHMTIndexFromSpans(uint64_t column, uint64_t rows, const ColumnSpanSource& source,
                                          CancelFlag cancel, const FuzzyProgress& progress);
    virtual bool buildHMTIndex(uint64_t column, const ColumnValues& values);
    virtual bool buildHMTIndexWithProgress(uint64_t column, const ColumnValues& values, CancelFlag cancel,
                                           const FuzzyProgress& progress);
    virtual bool buildHMTIndexWithCancellation(uint64_t column, const ColumnValues& values, CancelFlag cancel);
    virtual bool hasHMTIndex(uint64_t column);
    virtual bool isBuilding(uint64_t column);
    virtual double getBuildProgress(uint64_t column);
    // Hits within the distance (clamped to 3, narrowed further for short
    // queries) that share a long enough run of characters with the query.
    // A fuzzy index that may not hold the column's cells (the column dirty,
    // or the index behind them: IndexManager::markDirty) is built again
    // from the cells first.
    virtual std::vector<FuzzySearchResult> fuzzySearch(uint64_t column, const std::string& query,
                                                       double minSimilarity, int32_t mode, int32_t maxDistance,
                                                       uint64_t limit);

    // Text searches are verified against the column's current values when a
    // data provider is installed.
    virtual RowList searchPrefix(uint64_t column, const std::string& prefix);
    virtual RowList searchContains(uint64_t column, const std::string& fragment);
    virtual RowList searchExact(uint64_t column, const CellValue& value);
    virtual RowList searchSimilar(uint64_t column, const std::string& text);
    virtual RowList searchRange(uint64_t column, const CellValue& low, const CellValue& high);
    virtual void waitForAll();
    virtual std::vector<uint64_t> getBuildingColumns();
    virtual void removeIndex(uint64_t column);
    virtual bool hasIndex(uint64_t column);
    virtual int32_t getIndexType(uint64_t column);
    virtual void markDirty(uint64_t column);
    virtual bool isDirty(uint64_t column);
    virtual bool isAnyBuilding();
    virtual double getOverallProgress();
    virtual void clearAll();
    virtual std::unique_ptr<IColumnIndex> getColumnIndex(uint64_t column);
    virtual uint64_t estimateIndexMemory(uint64_t column);
    virtual std::vector<uint8_t> serialize();
    // The live store replaced by a payload of a table of `tableRows` rows
    // (IndexManager::deserialize).
    virtual void deserialize(const std::vector<uint8_t>& bytes, uint64_t tableRows = IndexManager::kAnyRowCount);
    // The live store's structures checked against the table's row count
    // once known, after a payload read without it (IndexManager::refuseRowsPast).
    std::vector<uint64_t> refuseRowsPast(uint64_t tableRows);
    virtual void moveColumn(uint64_t from, uint64_t to);
    virtual void swapColumns(uint64_t a, uint64_t b);

    // What deleteColumns takes of the columns it deletes: everything the live
    // store keeps of them (structures, fuzzy indexes, dirty flags and kinds),
    // as its columns 0, 1, ...
    struct TakenColumns {
        IndexManager live;
    };
    // Columns inserted before `at`, the cells already moved: the index of
    // every column from `at` on moves with its column and stays as current as
    // it was, and the builds of those columns (queued, or reading the values)
    // install where their column is now. `restored`, when given, is what
    // deleteColumns took of the same columns, which come back as they were.
    virtual void insertColumns(uint64_t at, uint64_t count, TakenColumns* restored);
    // Columns [at, at + count) deleted, the cells already moved: their indexes
    // leave (handed back for their return), and those of the columns after
    // them move `count` places left, as current as they were. Builds of the
    // deleted columns install nothing.
    virtual TakenColumns deleteColumns(uint64_t at, uint64_t count);

    virtual void submitAsyncHMTBuild(uint64_t column, const ColumnValues& values);
    virtual void removeHMTIndex(uint64_t column);
    virtual RowList searchHMT(uint64_t column, const std::string& query, int32_t maxDistance);
    virtual uint64_t hmtIndexCount();
    virtual void clearHMTIndexes();

    // For whole-cell and prefix finds: rows of a text column that may hold
    // the query (rows sharing its key, and every non-empty value that is not
    // text), or nothing when the column has no current text index (none,
    // dirty, or being rebuilt).
    virtual std::optional<RowList> textCandidates(uint64_t column, const std::string& query, bool prefix);
    // For a number, date or time column: the rows of values that are not of
    // the column's kind (and non-finite numbers), the only ones whose display
    // text may hold what its kind never shows; nothing without a current index.
    virtual std::optional<RowList> otherKindRows(uint64_t column);

protected:
    // The workers builds are queued on (subclasses may queue work of their own).
    IndexWorkerPool& workerPool() { return pool_; }

private:
    struct BuildTask;
    using Lock = std::unique_lock<std::shared_mutex>;

    // Status changes and progress reports; the caller holds mutex_.
    void changeState(int32_t state, uint64_t total, const char* message);
    void reportProgress(uint64_t column, float progress, const std::string& kindLabel, const std::string& message);
    void markColumnCompleted(uint64_t column);
    void noteBatchColumnDone(uint64_t column);
    // Queues the build of a column into a fresh store; the caller holds mutex_.
    // Null when the pool refused it (after stopAll).
    std::shared_ptr<BuildTask> queueBuild(uint64_t column, std::shared_ptr<const ColumnValues> values, int32_t kind, bool batch,
                    KindChooser chooseKind = {});
    void runBuildTask(const std::shared_ptr<BuildTask>& task);
    // The column now holding a queued build's ticket, if any still does.
    std::optional<uint64_t> columnOfTicket(uint64_t ticket) const;
    void forgetBuild(uint64_t column);
    // Drops a build's ticket from its column, and the older ones with
    // `olderToo`; the column stops building when none is left.
    void retireBuild(uint64_t column, uint64_t ticket, bool olderToo = true);
    // The column's current values through the data provider, cached for three columns.
    std::shared_ptr<const ColumnValues> columnData(uint64_t column);
    void evictColumnData(uint64_t column);
    void clearColumnData();
    // Moves or swaps the per-column build records as the stores' columns move.
    template <typename Rearrange>
    void rearrangeColumns(Rearrange&& rearrange);
    // A build that reads a column's values outside the lock (span by span, or
    // a fuzzy build) notes it first, so that it installs where the column is
    // when it ends; the caller holds mutex_.
    struct ColumnReading {
        uint64_t ticket = 0;
        uint64_t stamp = 0;   // the column's change stamp when reading began
        uint64_t layout = 0;  // columnLayout_ when reading began
    };
    ColumnReading startReading(uint64_t column);
    // Where the column read is now (none when it was deleted); the reading is
    // forgotten. `moved` is set when stored columns moved while it was read:
    // values read after that may be another column's. The caller holds mutex_.
    std::optional<uint64_t> endReading(const ColumnReading& reading, bool& moved);
    // Installs a scanned column's structures and counts it done in the
    // current batch; it stays dirty when `changed`. The caller holds mutex_.
    void installScannedColumn(uint64_t column, int32_t kind, ScannedColumn scanned, bool changed);
    // The fuzzy index of a column's texts read span by span; null when
    // cancelled or when it holds no text.
    std::shared_ptr<FuzzyColumnIndex> gatherFuzzy(const char* tag, uint64_t column, uint64_t rows,
                                                  const ColumnSpanSource& source, CancelFlag cancel,
                                                  const FuzzyProgress& progress);
    // Applies the recorded changes to the columns current at the start
    // (index rows are sheet rows less `firstDataRow`); a column it cannot
    // patch stops counting as current. Answers the patched columns.
    std::vector<uint64_t> applyRecordedChanges(uint64_t firstDataRow);
    // Around a move of rows, under mutex_: what goes before (recorded
    // changes in first) and after it (the temporary store's moves added to
    // the move's, builds from values read before made out of date).
    void beforeRowMove(uint64_t firstDataRow);
    void afterRowMove(IndexManager::RowMove& move, const RowShift& shift);
    // Makes a move of rows (`work`: its preparation, its moves and its
    // records) holding `lock` (of mutex_), which it releases as the work
    // ends; the table's readers are let in meanwhile where the table's
    // writer lets them (utils::WriterAside). The work touches the indexes
    // alone, and reads the table as the writer left it.
    void runRowMove(std::unique_lock<std::shared_mutex>& lock, const std::function<void()>& work);
    RowList verify(uint64_t column, RowList hits, const std::string& query, int mode);
    // Keeps the rows whose current value is a text equal to the query, ignoring case.
    RowList verifyEquals(uint64_t column, RowList hits, std::string_view query);
    bool currentIndex(uint64_t column) const;
    // The caller holds mutex_. A column's structures changed (built,
    // patched, moved, dropped, their fuzzy index set or removed); every
    // column's at once.
    void structuresChanged(uint64_t column) { generations_[column] = nextGeneration_++; }
    void allStructuresChanged();
    uint64_t generationOf(uint64_t column) const;
    // Whether changes kept for a column current with the structures of
    // `generation` may patch it: still those structures, none being built.
    bool changesApply(uint64_t column, uint64_t generation) const;
    bool buildFuzzy(const char* tag, uint64_t column, const ColumnValues& values, CancelFlag cancel,
                    const FuzzyProgress& progress, uint64_t checkEvery);
    // What a fuzzy build asks of its column: a text column (a new index), or
    // a fuzzy index already there, whatever the column's kind (its refresh).
    enum class FuzzyBuild : uint8_t { OfTextColumn, Refresh };
    bool buildFuzzyFromSpans(const char* tag, uint64_t column, uint64_t rows, const ColumnSpanSource& source,
                             CancelFlag cancel, const FuzzyProgress& progress,
                             FuzzyBuild build = FuzzyBuild::OfTextColumn);
    // The same from a reading of the column begun already: the index installs
    // out of date (its column dirty) when the column changed since it began.
    // A refresh that finds no text removes the column's fuzzy index.
    bool buildFuzzyOfReading(const char* tag, uint64_t column, const ColumnReading& reading, uint64_t rows,
                             const ColumnSpanSource& source, CancelFlag cancel, const FuzzyProgress& progress,
                             FuzzyBuild build = FuzzyBuild::OfTextColumn);
    // Visits the values of a column held whole (they must outlive the source).
    static ColumnSpanSource valuesSource(const ColumnValues& values);

    IndexManager live_;
    IndexManager temp_;
    // Held shared by the lookups that only read the stores (finds and the
    // reading of the live store), exclusive by everything else.
    std::shared_mutex mutex_;
    StringBufferPool bufferPool_;
    // Columns with queued or running builds, each with its builds' tickets,
    // oldest first; installing a build drops the older ones.
    std::unordered_map<uint64_t, std::vector<uint64_t>> buildingTickets_;
    // The queued upkeep build of a column that has not started yet.
    std::unordered_map<uint64_t, std::shared_ptr<BuildTask>> waitingBuilds_;
    std::unordered_map<uint64_t, double> buildProgress_;
    uint64_t nextTicket_ = 1;
    // The readings of builds under way (startReading), by the column read.
    std::unordered_map<uint64_t, std::vector<uint64_t>> readingTickets_;
    // Raised whenever stored columns move (inserted, deleted, moved, swapped).
    uint64_t columnLayout_ = 0;
    // Counts the dirty marks of each column, so that a build installs a clean
    // flag only when no change came after its values were taken.
    std::unordered_map<uint64_t, uint64_t> changeStamps_;
    // The generation of each column's structures (generationFloor_ for a
    // column not listed), raised by every change of them, never lowered.
    std::unordered_map<uint64_t, uint64_t> generations_;
    uint64_t generationFloor_ = 0;
    uint64_t nextGeneration_ = 1;
    // What was current before each of the latest steps (keepForStep).
    std::map<uint64_t, CurrentColumns> keptForSteps_;
    // Changes kept for a column's next rebuild (keepChanges).
    struct KeptChanges {
        uint64_t generation = 0;
        uint64_t stamp = 0;
        std::vector<CellChange> changes;
        std::shared_ptr<const ColumnChanges> many;
    };
    std::unordered_map<uint64_t, KeptChanges> keptChanges_;
    // The recording of small writes (see beginChangeRecording).
    struct SheetCellChange {
        uint64_t sheetRow = 0;
        CellValue before;
        CellValue after;
    };
    std::atomic<bool> recording_{false};
    int recordingDepth_ = 0;
    std::unordered_map<uint64_t, bool> currentAtRecordingStart_;
    std::unordered_map<uint64_t, std::vector<SheetCellChange>> recordedChanges_;
    uint64_t recordedCount_ = 0;
    DataProvider dataProvider_;
    std::unordered_map<uint64_t, std::shared_ptr<const ColumnValues>> columnDataCache_;
    std::list<uint64_t> columnDataOrder_;
    static constexpr size_t kColumnDataCacheCapacity = 3;

    std::mutex statusMutex_;
    core::errors::OperationProgress status_;
    ProgressCallback progressCallback_;
    StatusCallback statusCallback_;
    std::atomic<int64_t> batchTotal_{0};
    std::atomic<int64_t> batchCompleted_{0};
    std::atomic<bool> batchActive_{false};

    IndexWorkerPool pool_;
};

}  // namespace spreadsheet::services::indexing
