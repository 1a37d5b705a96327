/*
 * Keeps row heights as a sorted list of runs and answers position queries from it. Edits cut runs
 * at the borders of the change, alter, drop or shift whole runs, and finish in merge(), which
 * joins equal neighbours and marks the cached tops stale. The next position query that needs the
 * tops rebuilds them. The first run must start at row 0, since lookups take the last run starting
 * at or before a row.
 */
#include "grid/grid_row_store.h"

#include <algorithm>
#include <cmath>

void GridRowStore::reset(int32_t height) {
    runs_.assign(1, Run{0, height});
    selectedRow_ = -1;
    topsChanged();
}

size_t GridRowStore::runOf(int32_t row) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), row, [](int32_t r, const Run& run) { return r < run.start; });
    return it == runs_.begin() ? 0 : static_cast<size_t>(it - runs_.begin()) - 1;
}

int32_t GridRowStore::height(int32_t row) const { return runs_[runOf(row)].height; }

size_t GridRowStore::splitAt(int32_t row) {
    const size_t i = runOf(row);
    if (runs_[i].start == row) return i;
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, Run{row, runs_[i].height});
    return i + 1;
}

// Compacts in place: a dropped run needs no further record, because the kept one before it reaches
// to the next start.
void GridRowStore::merge() {
    size_t kept = 0;
    for (size_t i = 1; i < runs_.size(); ++i) {
        if (runs_[i].height == runs_[kept].height) continue;
        runs_[++kept] = runs_[i];
    }
    runs_.resize(kept + 1);
    topsChanged();
}

void GridRowStore::assign(int32_t first, int32_t end, int32_t height) {
    first = std::max(first, 0);
    if (first >= end) return;
    const size_t a = splitAt(first);
    // Cutting at the end after the start leaves index a valid. With 29 everywhere, assign(5, 6,
    // 40) gives runs 0:29, 5:40, 6:29.
    const size_t b = end == kEnd ? runs_.size() : splitAt(end);
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(a) + 1, runs_.begin() + static_cast<std::ptrdiff_t>(b));
    runs_[a].height = height;
    merge();
}

void GridRowStore::insert(int32_t at, int32_t count, int32_t height) {
    at = std::max(at, 0);
    if (count <= 0) return;
    const size_t s = splitAt(at);
    for (size_t i = s; i < runs_.size(); ++i) runs_[i].start += count;
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(s), Run{at, height});
    // A selected row at the insertion place moves too, as the new rows go in before it.
    if (selectedRow_ >= at) selectedRow_ += count;
    merge();
}

void GridRowStore::erase(int32_t first, int32_t count) {
    first = std::max(first, 0);
    if (count <= 0) return;
    const size_t s = splitAt(first);
    // This cut preserves the height of the rows after the gap when the gap ends inside a run.
    const size_t e = splitAt(first + count);
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(s), runs_.begin() + static_cast<std::ptrdiff_t>(e));
    for (size_t i = s; i < runs_.size(); ++i) runs_[i].start -= count;
    if (selectedRow_ >= first + count) selectedRow_ -= count;
    else if (selectedRow_ >= first) selectedRow_ = -1;
    merge();
}

void GridRowStore::erase(const std::vector<std::pair<int32_t, int32_t>>& spans) {
    if (spans.empty()) return;
    // The rows of the spans below a row; asked for rows ascending, it walks
    // the spans once.
    size_t passed = 0;     // spans wholly below the last row asked
    int64_t passedRows = 0;  // their rows
    // With spans (2, 3) and (8, 1), row 4 gives 2 and row 9 gives 4.
    const auto goneBelow = [&](int64_t row) {
        while (passed < spans.size() && int64_t{spans[passed].first} + spans[passed].second <= row)
            passedRows += spans[passed++].second;
        const bool inside = passed < spans.size() && spans[passed].first < row;
        return passedRows + (inside ? row - spans[passed].first : 0);
    };
    // The selected row first: the walk below passes it.
    if (selectedRow_ >= 0) {
        const int64_t below = goneBelow(selectedRow_), through = goneBelow(int64_t{selectedRow_} + 1);
        selectedRow_ = through > below ? -1 : selectedRow_ - static_cast<int32_t>(below);
        // The runs start again from row 0, and the helper can only walk forward.
        passed = 0;
        passedRows = 0;
    }
    std::vector<Run> kept;
    kept.reserve(runs_.size());
    for (size_t i = 0; i < runs_.size(); ++i) {
        const int64_t start = runs_[i].start;
        const int64_t end = i + 1 < runs_.size() ? runs_[i + 1].start : int64_t{kEnd} + 1;
        const int64_t below = goneBelow(start);
        // A run every row of which goes is dropped (the last run never ends).
        if (goneBelow(end) - below < end - start) kept.push_back(Run{static_cast<int32_t>(start - below), runs_[i].height});
    }
    runs_ = std::move(kept);
    merge();
}

void GridRowStore::scale(double ratio) {
    // Rounding can make different heights equal: 29 and 30 at ratio 0.5 both become 15, hence the
    // merge.
    for (Run& run : runs_) run.height = static_cast<int32_t>(std::lround(run.height * ratio));
    merge();
}

void GridRowStore::buildTops() const {
    if (topsValid_) return;
    tops_.resize(runs_.size());
    int64_t sum = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
        tops_[i] = sum;
        // The last run is open-ended, so it adds nothing to the sum.
        if (i + 1 < runs_.size()) sum += int64_t{runs_[i + 1].start - runs_[i].start} * runs_[i].height;
    }
    topsValid_ = true;
}

int64_t GridRowStore::top(int32_t row) const {
    if (row <= 0) return 0;
    buildTops();
    const size_t i = runOf(row);
    return tops_[i] + int64_t{row - runs_[i].start} * runs_[i].height;
}

int32_t GridRowStore::rowAt(double y) const {
    if (y <= 0) return 0;
    buildTops();
    // Of runs sharing a top the last is taken, which passes over zero-height runs before it.
    auto it = std::upper_bound(tops_.begin(), tops_.end(), y, [](double v, int64_t t) { return v < static_cast<double>(t); });
    const size_t i = it == tops_.begin() ? 0 : static_cast<size_t>(it - tops_.begin()) - 1;
    const Run& run = runs_[i];
    if (run.height <= 0) return run.start;
    const double within = std::floor((y - static_cast<double>(tops_[i])) / run.height);
    // Clamped while still a double, since a huge y would not fit the integer.
    return static_cast<int32_t>(std::min<double>(double{kEnd} - 1, run.start + within));
}

int32_t GridRowStore::uniformHeight(int32_t rows) const {
    if (rows <= 0) return 0;
    // Neighbouring runs differ in height after merge(), so the rows share one height exactly when
    // the last of them lies in the first run.
    return runOf(rows - 1) == 0 ? runs_[0].height : 0;
}
