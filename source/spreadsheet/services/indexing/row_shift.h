#pragma once
// Where the rows of a column index go when rows of the table are inserted or
// deleted: an index keeps its entries and moves their row numbers instead of
// reading the column again.

#include <cstdint>
#include <optional>
#include <vector>

namespace spreadsheet::services::indexing {

class RowShift {
public:
    // One place where rows change, in the numbering before the change: rows
    // [at, at + gone) are deleted, `added` new rows stand before row `at`,
    // and every later row (up to the next step) moves by `shiftAfter`.
    struct Step {
        uint64_t at = 0;
        uint64_t gone = 0;
        uint64_t added = 0;
        int64_t shiftAfter = 0;
        bool operator==(const Step&) const = default;
    };

    RowShift() = default;
    // `count` new rows before row `at`.
    static RowShift insertion(uint64_t at, uint64_t count);
    // New rows that stand at the given positions once inserted (positions
    // after the change, ascending without repeats).
    static RowShift insertionAt(const std::vector<uint64_t>& newRows);
    // Rows [at, at + count) deleted.
    static RowShift deletion(uint64_t at, uint64_t count);
    // The listed rows deleted (ascending without repeats).
    static RowShift deletionOf(const std::vector<uint64_t>& rows);

    bool empty() const { return steps_.empty(); }
    bool operator==(const RowShift&) const = default;
    const std::vector<Step>& steps() const { return steps_; }
    // The row's number after the change; none when it was deleted.
    std::optional<uint64_t> place(uint64_t row) const;
    // When no row of [first, last] is deleted and all move alike: how far.
    std::optional<int64_t> uniformShift(uint64_t first, uint64_t last) const;
    // Rows of [0, rows) deleted, and rows that a table of `rows` rows gains.
    uint64_t deletedBelow(uint64_t rows) const;
    uint64_t addedWithin(uint64_t rows) const;
    // The same change with every row `rows` lower (no step may lie below).
    RowShift lowered(uint64_t rows) const;
    // Whether every row of [first, last] is deleted.
    bool deletesAll(uint64_t first, uint64_t last) const;
    // Whether the change only deletes rows.
    bool onlyDeletes() const;
    // The insertion that undoes a change that only deletes: the deleted rows
    // open again where they stood.
    RowShift reopening() const;
    // Whether this change, with every row `rows` lower, is the reopening of
    // `deletion` (deletion.reopening() == lowered(rows)), made without
    // either being built.
    bool reopens(const RowShift& deletion, uint64_t rows) const;
    // The first row the change moves or deletes.
    uint64_t firstTouched() const { return steps_.empty() ? UINT64_MAX : steps_.front().at; }

    // place() of rows asked in ascending order (a row may be asked again),
    // the steps walked once: a walk over n rows costs n plus the steps.
    class Cursor {
    public:
        explicit Cursor(const RowShift& shift) : steps_(&shift.steps_) {}
        std::optional<uint64_t> place(uint64_t row);

    private:
        const std::vector<Step>* steps_;
        size_t next_ = 0;  // the first step past the last row asked
    };

private:
    // The step of reopening() that puts back the rows a deletion's `step`
    // took, `goneBefore` rows having gone at its earlier steps.
    static Step reopened(const Step& step, uint64_t goneBefore);
    // The last step at or before `row`, or -1.
    std::ptrdiff_t stepOf(uint64_t row) const;

    std::vector<Step> steps_;
};

}  // namespace spreadsheet::services::indexing
