#pragma once
// The grid input host with clipboard helpers: the headless clipboard read and
// written as text, and range selections made as a drag would make them.

#include <chrono>
#include <string>
#include <thread>

#include "frontend/grid_input/input_fixture.h"
#include "grid/clipboard.h"
#include "grid/structure_edits.h"
#include "grid/text_edit.h"
#include "platform/clipboard.h"
#include "platform/headless.h"

namespace grid_edits_test {

// A text the grid owns (freed with delete[]).
inline WCHAR* Owned(const std::u16string& text) {
    WCHAR* copy = new WCHAR[text.size() + 1];
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    return copy;
}

class EditsTest : public grid_input_test::InputTest {
protected:
    // The clipboard's text; "<none>" when it holds no text.
    std::u16string Clip() {
        std::u16string text;
        return TextEdit_GetClipboard(hwnd_, &text) ? text : u"<none>";
    }
    void PutClip(const std::u16string& text) {
        ASSERT_TRUE(TextEdit_PutClipboard(hwnd_, text.data(), static_cast<int>(text.size())));
    }
    // One cell, as a click on it leaves the selection.
    void SelectCell(int column, int row) {
        Grid_ClearSelection(grid_);
        SetSingleSelection(grid_, column, row);
    }
    void SelectRange(int c1, int r1, int c2, int r2) {
        BeginMultiSelection(grid_, c1, r1);
        UpdateMultiSelection(grid_, c2, r2);
        EndMultiSelection(grid_);
    }
    // The captions of the message boxes shown so far, joined by "|".
    std::u16string Boxes() {
        std::u16string captions;
        for (const Headless_MessageBoxRecord& box : Headless_MessageBoxes())
            captions += (captions.empty() ? u"" : u"|") + box.caption;
        return captions;
    }
    // Delete Selected Rows through the grid, followed to its end as timer 4
    // follows it (the engine's worker runs in real time); the handler's answer.
    int DeleteSelectedRows() {
        const int answer = Grid_DeleteSelectedRows(grid_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Grid_PollRowDelete(grid_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return answer;
    }
    // Displayed rows of column 0 as "a,b,c" (engine numbering).
    std::string Column(int column, int rows) {
        std::string out;
        for (int r = 0; r < rows; ++r) out += (r ? "," : "") + Text(r, column);
        return out;
    }
};

}  // namespace grid_edits_test
