#pragma once
// A table control with a small CSV file loaded through the engine, the
// replace box opened over it, and its input fed as the table control will
// route it (characters, keys with modifiers held, clicks in DIPs).

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "frontend/table_control/table_fixture.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/viewport_cache.h"
#include "panels/replace_box.h"
#include "panels/text_field.h"
#include "platform/input.h"
#include "shell/font_size.h"

namespace replace_test {

class ReplaceBoxTest : public table_test::TableTest {
protected:
    // Loads the CSV text into a new table control and waits for the load to end
    // (the limit is generous for the sanitizer builds).
    TableControl* Load(const std::string& csv) {
        const std::string name = "table" + std::to_string(files_++) + ".csv";
        {
            std::ofstream out(dir_ / name, std::ios::binary);
            out << csv;
        }
        tc_ = MakeTable();
        EXPECT_EQ(TableControl_LoadFileAsync(tc_, PathOf(name).c_str()), 1);
        EXPECT_TRUE(PumpUntil([&] { return tc_->loadedData == 1 && tc_->operationCount == 0 && !AnySlotActive(tc_); },
                              30, 120000));
        grid_ = tc_->grid;
        return tc_;
    }
    // A table of rows x cols cells "r<row>c<col>" under a header line.
    TableControl* LoadGenerated(int rows, int cols) {
        std::string csv;
        for (int c = 0; c < cols; ++c) csv += (c ? ",h" : "h") + std::to_string(c);
        csv += "\n";
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) csv += (c ? ",r" : "r") + std::to_string(r) + "c" + std::to_string(c);
            csv += "\n";
        }
        return Load(csv);
    }

    ReplaceBox& Box() { return grid_->replaceBox; }
    SS_Spreadsheet* Handle() { return grid_->spreadsheet->handle; }

    void Open() {
        OpenReplaceBox(grid_);
        LayoutReplaceBox(grid_, kWidth, kHeight);
    }
    void Type(const std::u16string& text) {
        for (char16_t ch : text) OnReplaceBoxChar(grid_, ch);
    }
    // Focuses the replacement input and types into it.
    void TypeReplacement(const std::u16string& text) {
        Box().findFocused = 0;
        Box().replaceFocused = 1;
        Type(text);
        Box().findFocused = 1;
        Box().replaceFocused = 0;
    }
    void Key(UINT vk, std::initializer_list<UINT> modifiers = {}) {
        for (UINT m : modifiers) Headless_KeyDown(m);
        Headless_PumpMessages();
        OnReplaceBoxKeyDown(grid_, vk);
        for (UINT m : modifiers) Headless_KeyUp(m);
        Headless_PumpMessages();
    }
    void Select(int column, int logicalRow) { SetSingleSelection(grid_, column, logicalRow); }

    // Cell text through the engine (logical rows while a filter is active).
    std::string Text(int row, int column) {
        std::vector<char> buffer(4096);
        EXPECT_EQ(ss_get_cell_formatted(Handle(), row, column, buffer.data(), 4096), 0);
        return buffer.data();
    }
    std::string Current() { return std::to_string(grid_->currentColumn) + "," + std::to_string(grid_->currentRow); }
    int ActiveSlots() {
        int n = 0;
        for (const AsyncOperationSlot& s : grid_->asyncSlots) n += s.active ? 1 : 0;
        return n;
    }
    // Runs timer 9999 until the "Replace All" has been taken in.
    bool WaitReplaceAll() {
        return PumpUntil([&] { return Box().replaceOperation == nullptr; }, 100);
    }

    TableControl* tc_ = nullptr;
    ExcelGrid* grid_ = nullptr;
    int files_ = 0;
};

}  // namespace replace_test
