#pragma once
// The fuzzy index of one text column: the column's distinct texts, lower-cased
// and normalised, held once each in search order (hmt_distinct.h), and the
// text of every row in four bytes. A column of a few hundred codes over
// millions of rows keeps a few hundred texts and four bytes a row; a column
// of millions of distinct texts about its text and twelve bytes a row.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/indexing/hmt_distinct.h"
#include "spreadsheet/services/indexing/hmt_index.h"
#include "spreadsheet/services/indexing/row_shift.h"

namespace spreadsheet::services::indexing {

// The rows a deletion took out of a fuzzy index with their texts' ids, in
// row order, and the insertion that opens them again where they stood, for
// its undo to put back.
struct FuzzyTakenRows {
    RowShift opening;
    RowValues rows;
    uint64_t held = 0;
};

class FuzzyColumnIndex {
public:
    // Gathers a column's texts, rows in ascending order, then builds the index.
    class Builder {
    public:
        Builder();
        // Makes room for a column of up to this many rows at once.
        void reserve(uint64_t rows) { gathered_.reserve(rows); }
        // Non-text and empty values are left out, as the index holds texts only.
        void add(uint64_t row, const core::types::CellValue& value);
        uint64_t rowCount() const { return rows_; }
        // Puts the distinct texts in search order, reporting phase 1 with
        // (done, total) that never go back; raises OperationCancelledException
        // once the build is cancelled through `index().buildControl().cancel()`. Null
        // when no text was gathered.
        std::shared_ptr<FuzzyColumnIndex> finish(const HMTIndex::ProgressCallback& progress = {});
        // The index being built, for cancelling its build.
        FuzzyColumnIndex& index() { return *index_; }

    private:
        // Interns the ASCII texts waiting in the batch and gives their rows
        // their ids.
        void flush();
        // Gives the row its value id.
        void place(uint32_t row, uint32_t id);

        std::shared_ptr<FuzzyColumnIndex> index_;
        InternedTexts gathered_;
        // Lower-cased ASCII texts waiting to be interned, and their rows.
        std::string batchChars_;
        std::vector<uint32_t> batchEnds_;
        std::vector<uint32_t> batchRows_;
        // Raw non-ASCII texts already seen, with their value, so that most
        // rows need no Unicode case mapping.
        std::unordered_map<std::string, uint32_t> rawValues_;
        uint64_t rows_ = 0;
    };

    // Cancels a build in progress.
    class BuildControl {
    public:
        void cancel() { token_.cancel(); }
        void resetCancellation() { token_.reset(); }
        const CancellationToken& token() const { return token_; }

    private:
        CancellationToken token_;
    };

    FuzzyColumnIndex();

    // Rows holding exactly the normalised text, ascending.
    std::vector<HMTSearchResult> search(std::string_view normalized);
    // Rows whose text lies within maxDistance of the normalised text, by
    // distance and then row.
    std::vector<HMTSearchResult> searchFuzzy(std::string_view normalized, uint32_t maxDistance);
    // The text of a result's stringId (a copy: texts may be added meanwhile).
    std::string textOf(uint32_t stringId) const;

    // One cell's change: the row takes the new value's text, or none.
    void replaceRow(uint64_t row, const core::types::CellValue& before, const core::types::CellValue& after);
    // Many cells' changes taken from runs of rows side by side, while the
    // index is held: a Batch hands out one Run for each run of rows, and
    // each row takes its new value's text, or none, as replaceRow does. The
    // runs may be any that do not overlap; within one run, rows given the
    // same `id` below kNoId take equal values, whose text is worked out
    // once. The cost follows the changed rows.
    static constexpr uint32_t kNoId = UINT32_MAX;
    class Batch {
    public:
        explicit Batch(FuzzyColumnIndex& index);
        // Puts in the rows the runs left for it, and lets searches in.
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // The changes of the rows [first, end), rows ascending, one a row,
        // given on one thread. Rows of blocks the run holds whole are set as
        // they come; the others (blocks shared with a run beside it, rows
        // past the last block) wait for the batch's end.
        class Run {
        public:
            void take(uint64_t row, uint32_t id, const core::types::CellValue& after);
            ~Run();
            Run(const Run&) = delete;
            Run& operator=(const Run&) = delete;

        private:
            friend class Batch;
            Run(Batch& batch, uint64_t first, uint64_t end);

            Batch* batch_;
            uint64_t first_;
            uint64_t end_;
            uint64_t rowsHeld_;
            // The block the last row fell in, and whether this run holds it whole.
            size_t block_ = 0;
            bool placed_ = false;
            bool owned_ = false;
            // Each id's value once worked out, plus one (0: not yet).
            std::vector<uint32_t> known_;
            std::string normalized_;
            int64_t change_ = 0;
            std::vector<std::pair<uint32_t, uint32_t>> later_;
        };
        Run run(uint64_t first, uint64_t end) { return Run(*this, first, end); }

    private:
        FuzzyColumnIndex& index_;
        std::unique_lock<std::shared_mutex> lock_;
        std::mutex adding_;  // new texts are added one at a time
        std::mutex handing_;
        int64_t change_ = 0;
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> later_;
    };
    // Moves the rows as the table's rows are inserted or deleted, in one
    // pass over the blocks from the first the change reaches
    // (RowValues::shiftRuns): blocks no run reaches move over whole.
    void shiftRows(const RowShift& shift);
    using TakenRows = FuzzyTakenRows;
    // shiftRows of a change that only deletes, keeping the deleted rows.
    TakenRows takeRows(const RowShift& deletion);
    // Puts back rows takeRows took, where they stood: the rows after them
    // move down again. The ids stay valid while this index lives (its texts
    // are only ever added to).
    void putBackRows(TakenRows&& taken);

    // Rows holding a text.
    uint64_t entryCount() const;
    uint64_t distinctCount() const;
    uint64_t memoryUsage();
    // What a build in progress is cancelled through.
    BuildControl& buildControl() { return control_; }

private:
    // The value id of a normalised text, added when new.
    uint32_t valueOf(std::string_view normalized);
    // The texts within k of the decoded query, with their distances.
    std::vector<TextMatch> matchesOf(std::u32string_view query, uint32_t k) const;
    // One result per row holding a matched text, by distance, then row.
    std::vector<HMTSearchResult> rowsOf(std::vector<TextMatch> matches) const;

    mutable std::shared_mutex lock_;
    BuildControl control_;
    DistinctTexts base_;    // the texts of the build: ids [0, base_.size())
    InternedTexts added_;   // texts first seen by later changes: ids base_.size() + i
    RowValues rows_;
    uint64_t rowCount_ = 0;
};

}  // namespace spreadsheet::services::indexing
