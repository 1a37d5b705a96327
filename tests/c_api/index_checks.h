#pragma once
// Checks of what a table's indexes answer, shared by the tests of index
// upkeep: finds set against a read of the cells, and the dirty rebuild run
// to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "indexing_flow.h"
#include "spreadsheet/services/indexing/index_text.h"

namespace c_api_test {

// The rows a whole-cell find of `text` (any case) in a column answers.
inline std::vector<int32_t> foundRows(SS_Spreadsheet* handle, const std::string& text, int32_t column) {
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    std::vector<SS_SearchResult> hits(20000);
    int count = 0;
    EXPECT_EQ(ss_find_in_column(handle, text.c_str(), column, &options, hits.data(), int32_t(hits.size()), &count), 0);
    std::vector<int32_t> rows;
    for (int i = 0; i < count; ++i) rows.push_back(hits[size_t(i)].row);
    return rows;
}

// Every cell of a column down to the table's last row, lower-cased, read
// as a caller reads them.
inline std::vector<std::string> columnTexts(SS_Spreadsheet* handle, int32_t column) {
    SS_Range used{};
    EXPECT_EQ(ss_get_used_range(handle, &used), 0);
    std::vector<std::string> texts;
    std::vector<SS_CellValue> cells(4096);
    for (int32_t first = 0; first <= used.end_row; first += int32_t(cells.size())) {
        SS_Range range{first, column, std::min(first + int32_t(cells.size()) - 1, used.end_row), column};
        int32_t read = 0;
        EXPECT_EQ(ss_get_range_values(handle, &range, cells.data(), int32_t(cells.size()), &read), 0);
        for (int32_t i = 0; i < read; ++i)
            texts.push_back(spreadsheet::services::indexing::lowerText(cells[size_t(i)].text));
    }
    return texts;
}

// The rows whose text is `text` (any case).
inline std::vector<int32_t> rowsHolding(const std::vector<std::string>& texts, const std::string& text) {
    const std::string wanted = spreadsheet::services::indexing::lowerText(text);
    std::vector<int32_t> rows;
    for (size_t row = 0; row < texts.size(); ++row)
        if (texts[row] == wanted) rows.push_back(int32_t(row));
    return rows;
}

// The rows of a column whose cell is `text` (any case), as a find answers
// them and as a read of every cell of the column gives them.
struct FoundAndRead {
    std::vector<int32_t> found, read;
};

inline FoundAndRead findAndRead(SS_Spreadsheet* handle, const std::string& text, int32_t column) {
    return {foundRows(handle, text, column), rowsHolding(columnTexts(handle, column), text)};
}

// Runs the dirty-index rebuild to its end.
inline void rebuildDirty(SS_Spreadsheet* handle) {
    AsyncOperation* op = nullptr;
    ASSERT_EQ(ss_rebuild_dirty_indexes_async(handle, &op), 0);
    EXPECT_EQ(indexing_flow_wait(op), 0);
    ss_async_destroy(op);
}

}  // namespace c_api_test
