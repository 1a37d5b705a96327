// The grid's row records kept as runs of heights: every edit compared with
// the same edit on one record per row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "grid/grid_row_store.h"

namespace {

// One height per row and the selected row, edited the plain way.
struct PlainRows {
    std::vector<int32_t> heights;
    int32_t selected = -1;

    void insert(int32_t at, int32_t count, int32_t height) {
        heights.insert(heights.begin() + at, static_cast<size_t>(count), height);
        if (selected >= at) selected += count;
    }
    void erase(int32_t first, int32_t count) {
        heights.erase(heights.begin() + first, heights.begin() + first + count);
        if (selected >= first + count) selected -= count;
        else if (selected >= first) selected = -1;
    }
    void erase(const std::vector<std::pair<int32_t, int32_t>>& spans) {
        for (size_t i = spans.size(); i-- > 0;) erase(spans[i].first, spans[i].second);
    }
};

// The first row where the store and the plain rows differ, "" when none.
std::string FirstDifference(const GridRowStore& store, const PlainRows& plain) {
    int64_t top = 0;
    for (int32_t r = 0; r < static_cast<int32_t>(plain.heights.size()); ++r) {
        const GridRow row = store[r];
        const bool selected = r == plain.selected;
        if (row.height != plain.heights[r] || row.displayNumber != r + 1 || (row.selected != 0) != selected ||
            store.top(r) != top)
            return "row " + std::to_string(r);
        // A point inside the row (rows of height 0 hold none).
        if (plain.heights[r] > 0 && store.rowAt(static_cast<double>(top) + 0.5) != r) return "rowAt " + std::to_string(r);
        top += plain.heights[r];
    }
    if (store.top(static_cast<int32_t>(plain.heights.size())) != top) return "total";
    return "";
}

TEST(GridRowStore, EditsGiveTheRowsThatOneRecordPerRowGives) {
    std::mt19937 random(20261214);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        PlainRows plain;
        plain.heights.assign(200, 29);
        GridRowStore store(29);
        for (int step = 0; step < 60; ++step) {
            const int32_t rows = static_cast<int32_t>(plain.heights.size());
            const int kind = static_cast<int>(random() % 6);
            const int32_t at = rows > 0 ? static_cast<int32_t>(random() % static_cast<uint32_t>(rows)) : 0;
            if (kind == 0 && rows > 0) {
                const int32_t height = 29 + static_cast<int32_t>(random() % 4) * 10;
                plain.heights[static_cast<size_t>(at)] = height;
                store.setHeight(at, height);
            } else if (kind == 1) {
                const int32_t count = 1 + static_cast<int32_t>(random() % 5);
                const int32_t place = static_cast<int32_t>(random() % static_cast<uint32_t>(rows + 1));
                const int32_t height = random() % 2 ? 29 : 50;
                plain.insert(place, count, height);
                store.insert(place, count, height);
            } else if (kind == 2 && rows > 10) {
                const int32_t count = 1 + static_cast<int32_t>(random() % 7);
                const int32_t first = std::min(at, rows - count);
                plain.erase(first, count);
                store.erase(first, count);
            } else if (kind == 3 && rows > 10) {
                // Spans of one row and longer, touching the first and last
                // rows at times, across runs and inside them.
                std::vector<std::pair<int32_t, int32_t>> spans;
                for (int32_t r = static_cast<int32_t>(random() % 3); r < rows;) {
                    const int32_t count = std::min(rows - r, 1 + static_cast<int32_t>(random() % 3 ? 0 : random() % 30));
                    spans.emplace_back(r, count);
                    r += count + 1 + static_cast<int32_t>(random() % 40);
                }
                plain.erase(spans);
                store.erase(spans);
            } else if (kind == 4 && rows > 0) {
                plain.selected = at;
                store.setSelectedRow(at);
            } else if (kind == 5 && rows > 3) {
                // A span of rows, as a load's new rows take their height.
                const int32_t end = std::min(rows, at + 1 + static_cast<int32_t>(random() % 30));
                for (int32_t r = at; r < end; ++r) plain.heights[static_cast<size_t>(r)] = 41;
                store.assign(at, end, 41);
            }
            ASSERT_EQ(FirstDifference(store, plain), "") << "after step " << step << " (kind " << kind << ")";
        }
        // Zoom: each height scaled and rounded on its own.
        for (int32_t& h : plain.heights) h = static_cast<int32_t>(std::lround(h * 1.5));
        store.scale(1.5);
        EXPECT_EQ(FirstDifference(store, plain), "");
    }
}

TEST(GridRowStore, RowsOfOneHeightAreOneRunWhateverTheirNumber) {
    GridRowStore store(29);
    EXPECT_EQ(store.uniformHeight(30000000), 29);
    store.insert(5, 1, 29);
    store.erase(7, 1000);
    EXPECT_EQ(store.runCount(), 1u);
    store.setHeight(100, 40);
    EXPECT_EQ(store.uniformHeight(100), 29);  // the rows above the resized one
    EXPECT_EQ(store.uniformHeight(101), 0);
    EXPECT_EQ(store.top(30000000), int64_t{30000000} * 29 + 11);
    // Rows appended after the last one take the height given, not the last run's.
    store.assign(200, GridRowStore::kEnd, 50);
    EXPECT_EQ(store[199].height, 29);
    EXPECT_EQ(store[29999999].height, 50);
    store.setHeight(100, 29);
    store.assign(200, GridRowStore::kEnd, 29);
    EXPECT_EQ(store.runCount(), 1u);
}

}  // namespace
