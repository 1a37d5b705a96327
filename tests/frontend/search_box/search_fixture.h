#pragma once
// A table control in a headless host with a real engine handle, cells written
// through the C interface, and helpers that drive the docked search box as
// the table control's routing would (DIPs relative to the control).

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/table_control/table_fixture.h"
#include "grid/collections.h"
#include "grid/grid_animations.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "panels/search_box.h"
#include "panels/search_execution.h"

namespace search_test {

class SearchTest : public table_test::TableTest {
protected:
    // A table control whose grid has at least cols x rows and whose client reads cells.
    TableControl* MakeSearchTable(int cols = 4, int rows = 100) {
        tc_ = MakeTable();
        if (!tc_) return nullptr;
        grid_ = tc_->grid;
        EXPECT_TRUE(Grid_SetDimensions(grid_, std::max(cols, grid_->colCount), std::max(rows, grid_->rowCount)));
        grid_->logicalRowCount = grid_->rowCount;
        grid_->spreadsheet->hasData = 1;
        Headless_PumpMessages();  // the first paint gives the grid its view size
        return tc_;
    }

    // Loads columns (a header line "c0,c1,...", then the values row by row)
    // as a file would be: typed columns with their indexes.
    TableControl* LoadColumns(const std::vector<std::vector<std::string>>& columns) {
        size_t rows = 0;
        for (const auto& c : columns) rows = std::max(rows, c.size());
        std::string csv;
        for (size_t c = 0; c < columns.size(); ++c) csv += (c ? ",c" : "c") + std::to_string(c);
        csv += "\n";
        for (size_t r = 0; r < rows; ++r) {
            for (size_t c = 0; c < columns.size(); ++c) {
                if (c) csv += ",";
                if (r < columns[c].size()) csv += columns[c][r];
            }
            csv += "\n";
        }
        std::ofstream(dir_ / "table.csv", std::ios::binary) << csv;
        tc_ = MakeTable();
        if (!tc_) return nullptr;
        grid_ = tc_->grid;
        EXPECT_EQ(TableControl_LoadFileAsync(tc_, PathOf("table.csv").c_str()), 1);
        EXPECT_TRUE(PumpUntil([&] {
            return tc_->operationCount == 0 && !tc_->loading && tc_->pollingTimerId == 0 && tc_->queueTimerId == 0;
        }));
        return tc_;
    }

    SS_Spreadsheet* Handle() { return grid_->spreadsheet->handle; }
    SearchBox& Box() { return grid_->searchBox; }

    void Set(int row, int col, const std::string& text) {
        ASSERT_EQ(ss_set_cell_text(Handle(), row, col, text.c_str()), 0) << ss_get_last_error(Handle());
    }
    // Column values from row 1 on (row 0 holds a header).
    void Column(int col, const std::vector<std::string>& values) {
        Set(0, col, "head");
        for (size_t i = 0; i < values.size(); ++i) Set(static_cast<int>(i) + 1, col, values[i]);
    }

    // The rows among the column's first `rows` whose cell shows one of the texts, in order.
    std::vector<int> RowsShowing(int col, int rows, const std::vector<std::string>& texts) {
        std::vector<SS_CellValue> cells(static_cast<size_t>(rows));
        SS_Range range{0, col, rows - 1, col};
        int32_t read = 0;
        EXPECT_EQ(ss_get_range_values(Handle(), &range, cells.data(), rows, &read), 0);
        std::vector<int> found;
        for (int row = 0; row < read; ++row)
            if (std::find(texts.begin(), texts.end(), std::string(cells[static_cast<size_t>(row)].text)) != texts.end())
                found.push_back(row);
        return found;
    }

    void Input(const std::u16string& text) { TextField_SetText(Box().searchInput, text.c_str()); }

    void Open(int column) {
        OpenSearchBox(grid_);
        SetSearchColumn(grid_, column);
    }

    void ClickAt(const SearchBoxRect& r) {
        OnSearchBoxMouseDown(grid_, r.left + r.width / 2, r.top + r.height / 2);
    }
    SearchBoxLayout Layout() { return SearchBox_GetLayout(grid_); }

    std::u16string SearchCaption(bool* enabled = nullptr) {
        WCHAR caption[32];
        bool on = SearchBox_GetSearchCaption(grid_, caption, 32);
        if (enabled) *enabled = on;
        return caption;
    }

    std::vector<int> ResultRows() {
        std::vector<int> rows;
        for (int i = 0; i < Box().searchResultsCount; ++i) rows.push_back(Box().searchResults[i].row);
        return rows;
    }

    // Pumps the table control's timers until the running "Search All" has been taken.
    bool FinishSearchAll() {
        return PumpUntil([&] { return Box().asyncSearchHandle == nullptr && !Box().searchRunning; }, 100);
    }

    void Key(UINT vk, std::initializer_list<UINT> modifiers = {}) {
        for (UINT m : modifiers) Headless_KeyDown(m);
        Headless_PumpMessages();
        OnSearchBoxKeyDown(grid_, vk);
        for (UINT m : modifiers) Headless_KeyUp(m);
        Headless_PumpMessages();
    }

    std::vector<CellAnimation> Highlights() {
        return {grid_->animations.entries, grid_->animations.entries + grid_->animations.count};
    }

    TableControl* tc_ = nullptr;
    ExcelGrid* grid_ = nullptr;
};

}  // namespace search_test
