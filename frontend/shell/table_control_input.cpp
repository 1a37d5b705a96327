#include "shell/table_control_input.h"

#include <algorithm>
#include <cmath>

#include "grid/cell_editor.h"
#include "grid/collections.h"
#include "grid/context_menu.h"
#include "grid/filter_row.h"
#include "grid/formula_row.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "platform/input.h"
#include "panels/formula_panel.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "platform/dialogs.h"
#include "platform/messages.h"
#include "platform/system.h"
#include "platform/window_api.h"
#include "shell/main_window_handle.h"
#include "shell/menu_bar.h"

namespace {

constexpr int kWheelLinesPerNotch = 3;
constexpr int kMinPageLines = 5;
constexpr int kPageOverlapLines = 2;
constexpr float kWheelEdgeSlack = 2.0f;
constexpr UINT kScrollEndDelayMs = 30;
// The shortest time between two paints of wheel scrolling.
constexpr DWORD kWheelFrameMs = 50;
constexpr DWORD kMenuClosePauseMs = 15;

// The table window's device pixels per DIP.
float ScaleOf(const TableControl* tc) {
    UINT dpi = tc->hwnd ? GetDpiForWindow(tc->hwnd) : 96;
    return static_cast<float>(dpi ? dpi : 96) / 96.0f;
}

// A point and the view's size, in DIPs.
struct DipPoint {
    float x, y;
    float width, height;
};

DipPoint ToDip(const TableControl* tc, int x, int y) {
    const float s = ScaleOf(tc);
    return {static_cast<float>(x) / s, static_cast<float>(y) / s, static_cast<float>(tc->width) / s,
            static_cast<float>(tc->height) / s};
}

bool KeyHeld(int vk) { return GetKeyState(vk) < 0; }

float HeaderBottom(const ExcelGrid* grid) { return grid->headerTop + grid->columnHeaderHeight; }

bool InCornerCell(const ExcelGrid* grid, float x, float y) {
    return x >= 0 && x < grid->rowHeaderWidth && y >= grid->headerTop && y < HeaderBottom(grid);
}

float DockedStripHeight(const ExcelGrid* grid) { return grid->dockedPanelVisible ? grid->dockedPanelHeight : 0.0f; }

bool InDockedStrip(const ExcelGrid* grid, const DipPoint& p) {
    const float strip = DockedStripHeight(grid);
    return strip > 0 && p.y >= p.height - strip && p.y <= p.height;
}

// The formula row's band: its two lines right above the docked strip and the horizontal scrollbar.
bool InFormulaRowBand(const ExcelGrid* grid, const DipPoint& p) {
    const float bottom = p.height - DockedStripHeight(grid) - grid->scrollbarSize;
    return grid->formulaRowVisible && p.x >= grid->rowHeaderWidth && p.y >= bottom - 2 * grid->formulaLineHeight &&
           p.y < bottom;
}

bool SearchBoxOpen(const ExcelGrid* grid) { return grid->searchBox.isActive != 0; }
bool ReplaceBoxOpen(const ExcelGrid* grid) { return grid->replaceBox.isActive != 0; }

// The first open panel under the point takes the press: search box, replace box, formula panel.
bool PanelTakesPress(ExcelGrid* grid, float x, float y) {
    if (HitTestSearchBox(grid, x, y)) OnSearchBoxMouseDown(grid, x, y);
    else if (HitTestReplaceBox(grid, x, y)) OnReplaceBoxMouseDown(grid, x, y);
    else if (HitTestFormulaPanel(grid, x, y)) OnFormulaPanelMouseDown(grid, x, y);
    else return false;
    return true;
}

// The open panels take their own right presses (their inputs' menus): formula
// panel, replace box, search box.
bool PanelTakesRightPress(ExcelGrid* grid, float x, float y, HWND window) {
    if (HitTestFormulaPanel(grid, x, y)) OnFormulaPanelRightClick(grid, x, y, window);
    else if (HitTestReplaceBox(grid, x, y)) OnReplaceBoxRightClick(grid, x, y);
    else if (HitTestSearchBox(grid, x, y)) OnSearchBoxRightClick(grid, x, y, window);
    else return false;
    return true;
}

bool IsPageKey(UINT key) { return key == VK_PRIOR || key == VK_NEXT; }

// The areas of the two scrollbars as the double click and the right press see them.
bool InScrollbarArea(const ExcelGrid* grid, const DipPoint& p) {
    const float sb = grid->scrollbarSize;
    const bool vertical = p.x >= p.width - sb && p.x <= p.width && p.y >= HeaderBottom(grid) &&
                          p.y <= p.height - sb - grid->bottomReserve;
    const bool horizontal =
        p.x >= grid->rowHeaderWidth && p.x <= p.width - sb && p.y >= p.height - sb && p.y <= p.height;
    return vertical || horizontal;
}

bool InFilterRow(const ExcelGrid* grid, float x, float y) {
    return grid->filtersVisible && y >= HeaderBottom(grid) && y < HeaderBottom(grid) + grid->filterRowHeight &&
           x >= grid->rowHeaderWidth;
}

bool FilterBoxActive(const ExcelGrid* grid) { return FilterRow_HasKeyboard(grid); }

bool ScrollbarPressed(const ExcelGrid* grid) {
    return grid->vScrollbar.dragging || grid->vScrollbar.arrowPressed || grid->hScrollbar.dragging ||
           grid->hScrollbar.arrowPressed;
}

// A resize, column move or drag selection that the grid follows move by move.
bool GridDragActive(const ExcelGrid* grid) {
    return grid->columnResizing || grid->rowResizing || grid->columnMoveActive || grid->selectionDragging;
}

// Presses arrive outside the client area only while another button holds the
// capture: they belong to no part of the view.
bool IsPress(UINT message) {
    return message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDOWN ||
           message == WM_MBUTTONDOWN;
}

bool InsideClient(const TableControl* tc, LPARAM lParam) {
    const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    return x >= 0 && y >= 0 && x < tc->width && y < tc->height;
}

void InvalidateErasing(TableControl* tc) {
    if (tc->hwnd) InvalidateRect(tc->hwnd, nullptr, TRUE);
}

// ---- left button

// A press of the left button, or a drag it began, still waits for its release.
bool LeftPressHeld(const TableControl* tc) {
    const ExcelGrid* grid = tc->grid;
    return tc->leftButtonHeld || ScrollbarPressed(grid) || GridDragActive(grid) || grid->formulaDragging ||
           grid->filterSelecting || (grid->editor.isActive && grid->editor.isSelecting);
}

// The left button's press ends: at its release, or, when the release was
// lost on its way, without the release's own effects (no click, no column
// move). Every open panel is told: a press in one may end over another.
void EndLeftPress(TableControl* tc, const DipPoint& p, bool released) {
    ExcelGrid* grid = tc->grid;
    tc->leftButtonHeld = 0;
    if (SearchBoxOpen(grid)) OnSearchBoxMouseUp(grid);
    if (ReplaceBoxOpen(grid)) OnReplaceBoxMouseUp(grid);
    if (FormulaPanel_IsOpen(grid)) OnFormulaPanelMouseUp(grid);
    if (grid->editor.isActive) {
        OnInlineEditorMouseUp(grid);
    } else {
        if (grid->filterSelecting) FilterRow_OnMouseUp(grid);
        // A held thumb or arrow was the whole press.
        const bool scrollbarHeld = HandleD2DScrollbarMouseUp(grid);
        if (!scrollbarHeld && released) OnColumnHeaderClick(grid, p.x, p.y);
        else if (!scrollbarHeld) Grid_EndLostDrag(grid);
    }
    TableControl_Invalidate(tc);
}

// An open grid menu takes every left press: outside it the press only closes
// it; inside, the item acts on the release.
bool MenuTakesPress(TableControl* tc, const DipPoint& p) {
    ExcelGrid* grid = tc->grid;
    if (!grid->contextMenu.isActive) return false;
    if (!ContextMenu_HitTest(grid, p.x, p.y)) CloseContextMenu(grid);
    TableControl_Invalidate(tc);
    return true;
}

void OnLeftButtonDown(TableControl* tc, WPARAM wParam, LPARAM lParam) {
    SetFocus(tc->hwnd);
    ExcelGrid* grid = tc->grid;
    const int px = GET_X_LPARAM(lParam), py = GET_Y_LPARAM(lParam);
    const DipPoint p = ToDip(tc, px, py);
    if (InCornerCell(grid, p.x, p.y)) {
        // The corner cell toggles the column list; without columns there is nothing to list.
        if (ContextMenu_IsHamburgerMenuOpen(grid)) CloseContextMenu(grid);
        else if (grid->colCount > 0) OpenHamburgerMenu(grid, tc->hwnd);
        TableControl_Invalidate(tc);
        return;
    }
    if (MenuTakesPress(tc, p)) return;
    TableControl_OnMouseDown(tc, px, py, wParam);
    SetCapture(tc->hwnd);
}

void OnLeftButtonUp(TableControl* tc, LPARAM lParam) {
    ExcelGrid* grid = tc->grid;
    const int px = GET_X_LPARAM(lParam), py = GET_Y_LPARAM(lParam);
    if (grid->contextMenu.isActive) {
        const DipPoint p = ToDip(tc, px, py);
        if (ContextMenu_HitTest(grid, p.x, p.y)) OnContextMenuClick(grid, p.x, p.y, tc->hwnd);
        TableControl_Invalidate(tc);
    } else {
        TableControl_OnMouseUp(tc, px, py);
    }
    if (GetCapture() == tc->hwnd) ReleaseCapture();
}

void OnLeftDoubleClick(TableControl* tc, LPARAM lParam) {
    SetFocus(tc->hwnd);
    ExcelGrid* grid = tc->grid;
    const int px = GET_X_LPARAM(lParam), py = GET_Y_LPARAM(lParam);
    const DipPoint p = ToDip(tc, px, py);
    if (InCornerCell(grid, p.x, p.y)) return;
    // The second press of a double click on an open menu is a press like the first.
    if (MenuTakesPress(tc, p)) return;
    if (HandleD2DScrollbarMouse(grid, p.x, p.y, 1, p.width, p.height)) {
        TableControl_Invalidate(tc);
        return;
    }
    TableControl_OnDoubleClick(tc, px, py);
}

// ---- right and middle buttons

void OnRightButtonDown(TableControl* tc, LPARAM lParam) {
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    if (InScrollbarArea(grid, p)) return;
    if (grid->contextMenu.isActive) {
        CloseContextMenu(grid);
        TableControl_Invalidate(tc);
        Sleep(kMenuClosePauseMs);
    }
    if (PanelTakesRightPress(grid, p.x, p.y, tc->hwnd)) {
        TableControl_Invalidate(tc);
        return;
    }
    if (grid->formulaRowVisible && FormulaRow_OnRightClick(grid, p.x, p.y, p.height, tc->hwnd)) {
        TableControl_Invalidate(tc);
        return;
    }
    if (grid->editor.isActive) {
        if (InlineEditor_HitTest(grid, p.x, p.y)) return;
        CloseInlineEditor(grid, false);
        TableControl_Invalidate(tc);
    }
    if (p.y >= p.height - grid->bottomReserve) return;
    ContextMenu& menu = grid->contextMenu;
    menu.openedByRightClick = 0;
    int physical = -1, column = -1, row = -1;
    if (InCornerCell(grid, p.x, p.y)) {
        // The column list from the corner cell while rows are filtered or collected.
        if (grid->filterActive || grid->collectionFilterActive || grid->collectionSize > 0) {
            OpenHamburgerMenu(grid, tc->hwnd);
            menu.openedByRightClick = menu.isActive;
            TableControl_Invalidate(tc);
        }
        return;
    }
    if (Grid_HitTestRowHeader(grid, p.x, p.y, &physical)) {
        const int logical = Grid_PhysicalToLogicalRow(grid, physical);
        if (logical < 0) return;
        int32_t selected = 0;
        SS_Spreadsheet* handle = grid->spreadsheet ? grid->spreadsheet->handle : nullptr;
        // A row already selected keeps the whole selection the menu acts on.
        if (!handle || ss_is_row_selected(handle, logical, &selected) != 0 || !selected) {
            SelectRow(grid, logical);
            grid->lastClickedRowHeader = logical;
        }
        grid->menuRow = physical;
        grid->menuColumn = -1;
        OpenRowHeaderContextMenu(grid, p.x, p.y, logical, tc->hwnd);
        menu.openedByRightClick = menu.isActive;
        TableControl_Invalidate(tc);
        return;
    }
    if (Grid_HitTestColumnHeader(grid, p.x, p.y, &column)) {
        grid->menuColumn = column;
        grid->menuRow = -1;
        OpenColumnHeaderContextMenu(grid, p.x, p.y, column, tc->hwnd);
        menu.openedByRightClick = menu.isActive;
        TableControl_Invalidate(tc);
        return;
    }
    if (InFormulaRowBand(grid, p)) return;
    if (Grid_HitTestCell(grid, p.x, p.y, &column, &row)) {
        if (!Grid_IsCellSelected(grid, column, row)) {
            Grid_ClearSelection(grid);
            SetSingleSelection(grid, column, row);
        }
        OpenContextMenu(grid, p.x, p.y, tc->hwnd);
        menu.openedByRightClick = menu.isActive;
        TableControl_Invalidate(tc);
    }
}

void OnRightButtonUp(TableControl* tc, LPARAM lParam) {
    ExcelGrid* grid = tc->grid;
    ContextMenu& menu = grid->contextMenu;
    if (SearchBoxOpen(grid) || !menu.isActive) return;
    if (menu.openedByRightClick) {
        // The release of the press that opened the menu.
        menu.openedByRightClick = 0;
        return;
    }
    const float x = static_cast<float>(GET_X_LPARAM(lParam)) / (tc->scaleX > 0 ? tc->scaleX : 1.0f);
    const float y = static_cast<float>(GET_Y_LPARAM(lParam)) / (tc->scaleY > 0 ? tc->scaleY : 1.0f);
    if (ContextMenu_HitTest(grid, x, y)) return;
    if (menu.contextType == kMenuRowHeader && x < grid->rowHeaderWidth) return;
    CloseContextMenu(grid);
    TableControl_Invalidate(tc);
}

void OnMiddleButtonDown(TableControl* tc, LPARAM lParam) {
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    int physical = -1, column = -1;
    if (Grid_HitTestRowHeader(grid, p.x, p.y, &physical))
        grid->markedRow = grid->markedRow == physical ? -1 : physical;
    else if (Grid_HitTestColumnHeader(grid, p.x, p.y, &column))
        grid->markedColumn = grid->markedColumn == column ? -1 : column;
    TableControl_Invalidate(tc);
}

// ---- wheel

// Rows per notch: three, or with Shift the rows of one page less two (at least three).
int WheelLines(const TableControl* tc, const ExcelGrid* grid, bool shift, int rowHeight) {
    if (!shift) return kWheelLinesPerNotch;
    const float s = ScaleOf(tc);
    float page = static_cast<float>(tc->height) / s - HeaderBottom(grid) - grid->scrollbarSize -
                 (grid->dockedPanelVisible ? grid->dockedPanelHeight : 0.0f) -
                 (grid->filtersVisible ? grid->filterRowHeight : 0.0f);
    const int rows = static_cast<int>(page / static_cast<float>(rowHeight));
    return std::max(rows, kMinPageLines) - kPageOverlapLines;
}

// The view a wheel notch scrolled is drawn at once when the last paint is a
// frame old, else with the next frame (IDT_WHEEL_FRAME): a burst of notches
// draws a few frames rather than one whole view of text per notch.
void WheelScrolled(TableControl* tc) {
    const DWORD since = GetTickCount() - tc->wheelFrameTick;
    if (since >= kWheelFrameMs) {
        TableControl_InvalidateForWheel(tc);
        return;
    }
    if (tc->wheelFrameWaiting) return;
    tc->wheelFrameWaiting = 1;
    SetTimer(tc->hwnd, IDT_WHEEL_FRAME, kWheelFrameMs - since, nullptr);
}

void OnWheel(TableControl* tc, WPARAM wParam) {
    ExcelGrid* grid = tc->grid;
    const int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
    const WPARAM keys = GET_KEYSTATE_WPARAM(wParam);
    // Less than a notch (fine-grained wheels) neither scrolls nor zooms.
    if (notches == 0) return;
    POINT cursor{};
    if (ContextMenu_IsHamburgerMenuOpen(grid) && GetCursorPos(&cursor) && ScreenToClient(tc->hwnd, &cursor)) {
        const DipPoint p = ToDip(tc, cursor.x, cursor.y);
        if (ContextMenu_OnWheel(grid, p.x, p.y, notches * WHEEL_DELTA)) {
            TableControl_Invalidate(tc);
            return;
        }
    }
    if (keys & MK_CONTROL) {
        if (notches < 1) Grid_ZoomOut(grid);
        else Grid_ZoomIn(grid);
        TableControl_UpdateScrollBars(tc);
        InvalidateErasing(tc);
        SetFocus(tc->hwnd);
        return;
    }
    // The view is drawn again once it scrolled, at the wheel's pace.
    TableControl_LayOutScrollBars(tc);
    bool scrolled = false;
    const int rowHeight = Grid_GetLogicalRowHeight(grid, 0);
    if (rowHeight > 0) {
        const int lines = WheelLines(tc, grid, (keys & MK_SHIFT) != 0, rowHeight);
        const double offset = grid->scrollY;
        const int64_t maximum = std::max<int64_t>(0, grid->vScrollbar.contentSize - grid->vScrollbar.viewportSize);
        int64_t target = std::max<int64_t>(
            0, static_cast<int64_t>(offset - static_cast<double>(lines) * notches * rowHeight));
        target = std::min(target, maximum);
        const bool stuckAtTop = offset <= kWheelEdgeSlack && target == 0;
        const bool stuckAtBottom = offset >= static_cast<double>(maximum) - kWheelEdgeSlack && target == maximum;
        if (!stuckAtTop && !stuckAtBottom && static_cast<double>(target) != offset) {
            Grid_SetScrollPosition(grid, true, target);
            SetTimer(tc->hwnd, IDT_SCROLL_END, kScrollEndDelayMs, nullptr);
            WheelScrolled(tc);
            scrolled = true;
        }
    }
    if (!scrolled) TableControl_Invalidate(tc);
    SetFocus(tc->hwnd);
}

// ---- keys

void OnKey(TableControl* tc, WPARAM key, LPARAM lParam) {
    // Escape closes an open menu of the menu bar before anything else sees it.
    if (MenuBar_TakeKey(static_cast<UINT>(key))) return;
    if (key == 'F' && KeyHeld(VK_CONTROL)) {
        // An open search box stays as it is.
        if (!SearchBoxOpen(tc->grid)) {
            OpenSearchBox(tc->grid);
            TableControl_Invalidate(tc);
        }
        return;
    }
    TableControl_OnKeyDown(tc, static_cast<UINT>(key), lParam);
}

}  // namespace

void TableControl_OnMouseDown(TableControl* tc, int x, int y, WPARAM /*keyFlags*/) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, x, y);
    const bool inHistoryList = FormulaPanel_HitTestDropdown(grid, p.x, p.y);
    if (!inHistoryList && HandleD2DScrollbarMouse(grid, p.x, p.y, 1, p.width, p.height)) {
        TableControl_Invalidate(tc);
        return;
    }
    if (!inHistoryList && InFormulaRowBand(grid, p) && FormulaRow_OnClick(grid, p.x, p.y, p.height)) {
        TableControl_Invalidate(tc);
        return;
    }
    // In the docked strip only the panels take presses; elsewhere they come first.
    if (PanelTakesPress(grid, p.x, p.y) || InDockedStrip(grid, p)) {
        TableControl_Invalidate(tc);
        return;
    }
    if (!grid->editor.isActive) {
        tc->leftButtonHeld = 1;
        tc->lastMouseX = x;
        tc->lastMouseY = y;
        Grid_OnMouseDown(grid, p.x, p.y);
    } else if (InlineEditor_HitTest(grid, p.x, p.y)) {
        OnInlineEditorClick(grid, p.x, p.y);
    } else {
        TableControl_AcceptOpenEdit(tc);
    }
    TableControl_Invalidate(tc);
}

bool TableControl_AcceptOpenEdit(TableControl* tc) {
    if (!tc || !tc->grid) return true;
    switch (InlineEditor_Accept(tc->grid)) {
    case InlineEditorOutcome::NotOpen:
        return true;
    case InlineEditorOutcome::Unchanged:
        TableControl_Invalidate(tc);
        return true;
    case InlineEditorOutcome::Stored:
        // Marked here, on this tab, at once: a save or close that follows
        // sees the change (the tab may not be the active one).
        TableControl_MarkModified(tc);
        PostToMainWindow(WM_GRID_DATA_CHANGED, 0, 0);
        TableControl_Invalidate(tc);
        return true;
    case InlineEditorOutcome::Refused:
        TableControl_Invalidate(tc);
        return false;
    }
    return true;
}

void TableControl_OnMouseMove(TableControl* tc, int x, int y, WPARAM keyFlags) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, x, y);
    // A move with the left button up while its press still holds a drag: the
    // release went elsewhere. The drag ends here, and the move goes on as a
    // plain one.
    if (!(keyFlags & MK_LBUTTON)) TableControl_EndLostPress(tc);
    const bool thumbDragged = grid->vScrollbar.dragging || grid->hScrollbar.dragging;
    bool changed = HandleD2DScrollbarDrag(grid, p.x, p.y);
    if (thumbDragged) {
        TableControl_Invalidate(tc);
        return;
    }
    if (grid->contextMenu.isActive) changed = ContextMenu_OnMouseMove(grid, p.x, p.y) || changed;
    if (SearchBoxOpen(grid)) {
        OnSearchBoxMouseMove(grid, p.x, p.y);
        if (HitTestSearchBox(grid, p.x, p.y)) {
            TableControl_Invalidate(tc);
            return;
        }
    }
    if (ReplaceBoxOpen(grid)) {
        OnReplaceBoxMouseMove(grid, p.x, p.y);
        if (HitTestReplaceBox(grid, p.x, p.y)) {
            TableControl_Invalidate(tc);
            return;
        }
    }
    if (FormulaPanel_IsOpen(grid)) {
        changed = OnFormulaPanelMouseMove(grid, p.x, p.y) || changed;
        if (HitTestFormulaPanel(grid, p.x, p.y)) {
            TableControl_Invalidate(tc);
            return;
        }
    }
    if (grid->editor.isActive) {
        const InlineEditorState before = grid->editor;
        OnInlineEditorMouseMove(grid, p.x, p.y);
        changed = changed || before.selAnchor != grid->editor.selAnchor || before.selEnd != grid->editor.selEnd ||
                  before.caretPos != grid->editor.caretPos;
        if (InlineEditor_HitTest(grid, p.x, p.y)) {
            TableControl_Invalidate(tc);
            return;
        }
    }
    if (grid->filterSelecting) {
        FilterRow_OnMouseMove(grid, p.x, tc->hwnd);
        changed = true;
    }
    if (InDockedStrip(grid, p) || GridDragActive(grid)) {
        // A drag in progress follows the pointer even where it rests on a border.
        Grid_OnMouseMove(grid, p.x, p.y, tc->hwnd);
    } else if (Grid_HitTestColumnResize(grid, p.x, p.y, nullptr)) {
        SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
    } else if (Grid_HitTestRowResize(grid, p.x, p.y, nullptr)) {
        SetCursor(LoadCursorW(nullptr, IDC_SIZENS));
    } else {
        Grid_OnMouseMove(grid, p.x, p.y, tc->hwnd);
    }
    tc->lastMouseX = x;
    tc->lastMouseY = y;
    if ((tc->leftButtonHeld && !ScrollbarPressed(grid)) || changed) TableControl_Invalidate(tc);
}

void TableControl_OnMouseUp(TableControl* tc, int x, int y) {
    if (!tc || !tc->grid) return;
    EndLeftPress(tc, ToDip(tc, x, y), true);
}

void TableControl_EndLostPress(TableControl* tc) {
    if (!tc || !tc->grid || !LeftPressHeld(tc)) return;
    EndLeftPress(tc, DipPoint{}, false);
    if (GetCapture() == tc->hwnd) ReleaseCapture();
}

void TableControl_OnDoubleClick(TableControl* tc, int x, int y) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, x, y);
    if (InScrollbarArea(grid, p)) return;
    // The panels lie over cells: their double clicks must not open the editor underneath.
    if (HitTestSearchBox(grid, p.x, p.y) || HitTestReplaceBox(grid, p.x, p.y) || HitTestFormulaPanel(grid, p.x, p.y))
        return;
    if (grid->editor.isActive && InlineEditor_HitTest(grid, p.x, p.y)) return;
    if (FilterBoxActive(grid) && InFilterRow(grid, p.x, p.y)) {
        FilterRow_OnDoubleClick(grid, p.x, tc->hwnd);
    } else {
        Grid_OnDoubleClick(grid, p.x, p.y);
        if (grid->editor.isActive) SetFocus(tc->hwnd);
    }
    TableControl_Invalidate(tc);
}

namespace {

// Shift, Ctrl, Alt or a logo key pressed on its own: nothing in the table
// answers it, so nothing is drawn again for it (a Ctrl+V would otherwise
// draw the whole table once for the Ctrl and once for the V).
bool IsModifierKey(UINT key) {
    switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
        return true;
    default:
        return false;
    }
}

}  // namespace

void TableControl_OnKeyDown(TableControl* tc, UINT key, LPARAM /*lParam*/) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const bool boxOpen = SearchBoxOpen(grid) || ReplaceBoxOpen(grid);
    if (FilterBoxActive(grid) || grid->editor.isActive) {
        Grid_OnKeyDown(grid, key, tc->hwnd);
    } else if (boxOpen && IsPageKey(key)) {
        // Paging scrolls the grid under an open box and takes the keyboard back to the table.
        SetFocus(tc->hwnd);
        Grid_OnKeyDown(grid, key, tc->hwnd);
    } else if (SearchBoxOpen(grid)) {
        if (key == 'A' && KeyHeld(VK_CONTROL)) {
            if (grid->collectionFilterActive) Collection_SelectAllVisible(grid);
            else SelectAll(grid);
        }
        OnSearchBoxKeyDown(grid, key);
    } else if (ReplaceBoxOpen(grid)) {
        OnReplaceBoxKeyDown(grid, key);
    } else if (FormulaPanel_IsOpen(grid)) {
        const bool rowHasFocus =
            grid->formulaRowVisible && (FormulaRow_HasSelection(grid) || grid->formulaSelectedColumn >= 0);
        if (!rowHasFocus || !FormulaRow_OnKeyDown(grid, key, tc->hwnd)) OnFormulaPanelKeyDown(grid, key);
    } else {
        Grid_OnKeyDown(grid, key, tc->hwnd);
    }
    if (!IsModifierKey(key)) TableControl_Invalidate(tc);
}

void TableControl_OnChar(TableControl* tc, WCHAR character, LPARAM /*lParam*/) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const bool panelsListen = !FilterBoxActive(grid) && !grid->editor.isActive;
    if (panelsListen && SearchBoxOpen(grid)) OnSearchBoxChar(grid, character);
    else if (panelsListen && ReplaceBoxOpen(grid)) OnReplaceBoxChar(grid, character);
    else if (panelsListen && FormulaPanel_IsOpen(grid)) OnFormulaPanelChar(grid, character);
    else Grid_OnChar(grid, character, tc->hwnd);
    TableControl_Invalidate(tc);
}

bool TableControl_IsInputMessage(UINT message) {
    switch (message) {
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
    case WM_CHAR:
        return true;
    default:
        return false;
    }
}

LRESULT TableControl_RouteInput(TableControl* tc, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!tc || !tc->grid) return 0;
    if (IsPress(message) && !InsideClient(tc, lParam)) return 0;
    if (IsPress(message)) TableControl_TakeShownScroll(tc);
    switch (message) {
    case WM_LBUTTONDOWN:
        OnLeftButtonDown(tc, wParam, lParam);
        break;
    case WM_MOUSEMOVE:
        TableControl_OnMouseMove(tc, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), wParam);
        break;
    case WM_LBUTTONUP:
        OnLeftButtonUp(tc, lParam);
        break;
    case WM_LBUTTONDBLCLK:
        OnLeftDoubleClick(tc, lParam);
        break;
    case WM_RBUTTONDOWN:
        OnRightButtonDown(tc, lParam);
        break;
    case WM_RBUTTONUP:
        OnRightButtonUp(tc, lParam);
        break;
    case WM_MBUTTONDOWN:
        OnMiddleButtonDown(tc, lParam);
        break;
    case WM_MOUSEWHEEL:
        OnWheel(tc, wParam);
        break;
    case WM_KEYDOWN:
        OnKey(tc, wParam, lParam);
        break;
    case WM_CHAR:
        TableControl_OnChar(tc, static_cast<WCHAR>(wParam), lParam);
        break;
    default:
        break;
    }
    return 0;
}
