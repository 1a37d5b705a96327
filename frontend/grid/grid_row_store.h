#pragma once
// The grid's row records without one record per row: heights are kept as
// runs (a first row and the height of it and every row up to the next run),
// the number shown for a row is its place + 1, and one row at most carries
// the selected flag. A table of tens of millions of rows with a few resized
// rows holds a few runs; inserting or deleting rows moves the runs after the
// place, not the rows. UI thread only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

struct GridRow {
    int32_t height;
    int32_t displayNumber;
    int32_t selected;
};

class GridRowStore {
public:
    static constexpr int32_t kEnd = std::numeric_limits<int32_t>::max();

    explicit GridRowStore(int32_t height = 29) { reset(height); }

    // The record of a physical row (row >= 0), built from the runs.
    GridRow operator[](int32_t row) const { return {height(row), row + 1, row == selectedRow_ ? 1 : 0}; }

    // Every row of one height, none selected.
    void reset(int32_t height);
    int32_t height(int32_t row) const;
    // Rows [first, end) take the height (end kEnd: every row from first on).
    void assign(int32_t first, int32_t end, int32_t height);
    void setHeight(int32_t row, int32_t height) { assign(row, row + 1, height); }
    // count new rows of the given height go in before `at`; the later rows
    // (their heights and the selected flag) move down by count.
    void insert(int32_t at, int32_t count, int32_t height);
    // Rows [first, first + count) go; the later ones move up.
    void erase(int32_t first, int32_t count);
    // The rows of the given spans (first row, count; ascending and apart)
    // go; the others keep their order and heights. Costs the runs and the
    // spans, not the rows.
    void erase(const std::vector<std::pair<int32_t, int32_t>>& spans);
    // Every height scaled by the ratio (rounded to whole DIPs).
    void scale(double ratio);

    // Total height of rows [0, row).
    int64_t top(int32_t row) const;
    // The row whose span holds y >= 0 (rows past every run count at the last height).
    int32_t rowAt(double y) const;
    // The one height of rows [0, rows) (rows > 0), or 0 when they differ.
    int32_t uniformHeight(int32_t rows) const;
    // Runs held (for tests and figures).
    size_t runCount() const { return runs_.size(); }

    int32_t selectedRow() const { return selectedRow_; }
    // -1 clears the flag; a new row takes it from any other.
    void setSelectedRow(int32_t row) { selectedRow_ = row < 0 ? -1 : row; }

private:
    struct Run {
        int32_t start;
        int32_t height;
    };
    // Index of the run holding the row.
    size_t runOf(int32_t row) const;
    // Splits the run holding the row so that a run starts at it; its index.
    size_t splitAt(int32_t row);
    // Neighbouring runs of one height become one.
    void merge();
    void topsChanged() { topsValid_ = false; }
    void buildTops() const;

    std::vector<Run> runs_;  // starts ascending, the first at row 0
    int32_t selectedRow_ = -1;
    mutable std::vector<int64_t> tops_;  // top of each run
    mutable bool topsValid_ = false;
};
