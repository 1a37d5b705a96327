#pragma once
// A table control over a loaded CSV file, driven through the headless
// backend's pointer and keys, so that every event takes the road a user's
// would: hit test, capture, double clicks, the table control's routing.

#include <array>
#include <string>

#include "frontend/table_control/table_fixture.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "platform/input.h"
#include "shell/background_operations.h"
#include "shell/spreadsheet_wrapper.h"
#include "shell/table_control_input.h"

namespace table_input_test {

class InputTest : public table_test::TableTest {
protected:
    // A table with a header line and rows x cols cells "r<row>c<col>", loaded,
    // in a table control from `top` down the host.
    TableControl* Loaded(int rows = 60, int cols = 4, int top = 0) {
        tc_ = MakeTable(top);
        if (!tc_) return nullptr;
        grid_ = tc_->grid;
        const std::u16string path = WriteCsv("input.csv", rows, cols);
        EXPECT_EQ(TableControl_LoadFileAsync(tc_, path.c_str()), 1);
        EXPECT_TRUE(PumpUntil([&] { return tc_->loadedData == 1 && tc_->operationCount == 0; }));
        Headless_PumpMessages();
        return tc_;
    }

    // Client points (DIPs at 96 DPI) of a cell's centre, a row header and a column header.
    int CellX(int column) {
        return static_cast<int>(grid_->rowHeaderWidth + Grid_ColumnLeft(grid_, column) - grid_->scrollX +
                                Grid_GetColumnWidth(grid_, column) / 2);
    }
    int CellY(int logicalRow) {
        const float top = Grid_GetContentRect(grid_, 0, 0).top;
        return static_cast<int>(top + Grid_LogicalRowOffset(grid_, logicalRow) - grid_->scrollY +
                                Grid_GetLogicalRowHeight(grid_, logicalRow) / 2.0f);
    }
    int RowHeaderX() { return static_cast<int>(grid_->rowHeaderWidth / 2); }
    int HeaderY() { return static_cast<int>(grid_->headerTop + grid_->columnHeaderHeight / 2); }

    POINT At(int x, int y) { return Headless_ClientToScreen(tc_->hwnd, x, y); }
    void Press(int button, int x, int y) {
        Headless_MouseDown(button, At(x, y));
        Headless_PumpMessages();
    }
    void Release(int button, int x, int y) {
        Headless_MouseUp(button, At(x, y));
        Headless_PumpMessages();
    }
    void Click(int button, int x, int y) {
        Press(button, x, y);
        Release(button, x, y);
        // Far enough apart that two clicks never make a double click.
        Headless_AdvanceClock(GetDoubleClickTime() + 1);
    }
    void DoubleClick(int x, int y) {
        Headless_Click(0, At(x, y));
        Headless_Click(0, At(x, y));
        Headless_PumpMessages();
    }
    void Move(int x, int y) {
        Headless_MouseMove(At(x, y));
        Headless_PumpMessages();
    }
    void Wheel(int delta, int x = 300, int y = 200) {
        Headless_Wheel(delta, At(x, y));
        Headless_PumpMessages();
    }
    // A key with modifiers held, typed as the user would (down, the character, up).
    // The key state follows injection: each key is pumped before the next changes it.
    void Key(UINT vk, std::initializer_list<UINT> modifiers = {}, std::u16string text = {}) {
        for (UINT m : modifiers) Headless_KeyDown(m);
        Headless_PumpMessages();
        Headless_TypeKey(vk, text);
        Headless_PumpMessages();
        for (UINT m : modifiers) Headless_KeyUp(m);
        Headless_PumpMessages();
    }
    void Type(const std::u16string& text) {
        for (char16_t unit : text) {
            // Letters and digits by their own keys; other characters by no key (the
            // code of '%' is the left arrow's).
            UINT vk = 0;
            if (unit >= u'a' && unit <= u'z') vk = unit - 32;
            else if ((unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9')) vk = unit;
            Headless_TypeKey(vk, std::u16string(1, unit));
            Headless_PumpMessages();
        }
    }

    // A left drag from one cell to another (logical rows).
    void DragSelect(int column1, int row1, int column2, int row2) {
        Press(0, CellX(column1), CellY(row1));
        Move(CellX(column2), CellY(row2));
        Release(0, CellX(column2), CellY(row2));
    }
    // The selection's bounds: first column, first row, last column, last row.
    std::array<int, 4> Bounds() {
        std::array<int, 4> b{};
        Grid_GetSelectionBounds(grid_, &b[0], &b[1], &b[2], &b[3]);
        return b;
    }

    std::u16string Cell(int column, int row) {
        LPCWSTR text = SpreadsheetWrapper_GetCellText(tc_->client, column, row);
        return text ? text : u"";
    }
    bool CurrentCell(int* column, int* row) { return Grid_GetCurrentCell(grid_, column, row); }

    TableControl* tc_ = nullptr;
    ExcelGrid* grid_ = nullptr;
};

}  // namespace table_input_test
