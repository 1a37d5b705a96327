#include "shell/table_control_input.h"

#include <algorithm>
#include <cmath>

#include "grid/cell_editor.h"
#include "grid/filter_row.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "platform/input.h"
#include "platform/messages.h"
#include "platform/window_api.h"

namespace {

constexpr int kWheelLinesPerNotch = 3;
constexpr int kMinPageLines = 5;
constexpr int kPageOverlapLines = 2;
constexpr float kWheelEdgeSlack = 2.0f;
constexpr UINT kScrollEndDelayMs = 30;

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

bool InDockedStrip(const ExcelGrid* grid, const DipPoint& p) {
    return grid->dockedPanelVisible && grid->dockedPanelHeight > 0 && p.y >= p.height - grid->dockedPanelHeight &&
           p.y <= p.height;
}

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

bool FilterBoxActive(const ExcelGrid* grid) {
    return grid->activeFilterColumn >= 0 && grid->activeFilterColumn < grid->colCount;
}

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

void OnLeftButtonDown(TableControl* tc, WPARAM wParam, LPARAM lParam) {
    SetFocus(tc->hwnd);
    ExcelGrid* grid = tc->grid;
    const int px = GET_X_LPARAM(lParam), py = GET_Y_LPARAM(lParam);
    const DipPoint p = ToDip(tc, px, py);
    if (InCornerCell(grid, p.x, p.y)) {
        // The column list opens here (OpenHamburgerMenu) once the grid's menus exist; without
        // columns there is nothing to list.
        TableControl_Invalidate(tc);
        return;
    }
    // A click outside an open grid menu only closes it (ContextMenu_HitTest, CloseContextMenu) once the menus exist.
    TableControl_OnMouseDown(tc, px, py, wParam);
    SetCapture(tc->hwnd);
}

void OnLeftButtonUp(TableControl* tc, LPARAM lParam) {
    // A release inside an open grid menu is its item's click (OnContextMenuClick) once the menus exist.
    TableControl_OnMouseUp(tc, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    if (GetCapture() == tc->hwnd) ReleaseCapture();
}

void OnLeftDoubleClick(TableControl* tc, LPARAM lParam) {
    SetFocus(tc->hwnd);
    ExcelGrid* grid = tc->grid;
    const int px = GET_X_LPARAM(lParam), py = GET_Y_LPARAM(lParam);
    const DipPoint p = ToDip(tc, px, py);
    if (InCornerCell(grid, p.x, p.y)) return;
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
    // An open grid menu closes first (CloseContextMenu), and the open panels take their own right
    // presses (OnFormulaPanelRightClick, OnReplaceBoxRightClick, OnSearchBoxRightClick) once they exist.
    if (grid->editor.isActive) {
        if (InlineEditor_HitTest(grid, p.x, p.y)) return;
        CloseInlineEditor(grid, false);
        TableControl_Invalidate(tc);
    }
    if (p.y >= p.height - grid->bottomReserve) return;
    int physical = -1, column = -1, row = -1;
    if (Grid_HitTestRowHeader(grid, p.x, p.y, &physical)) {
        const int logical = Grid_PhysicalToLogicalRow(grid, physical);
        if (logical < 0) return;
        int32_t selected = 0;
        SS_Spreadsheet* handle = grid->spreadsheet ? grid->spreadsheet->handle : nullptr;
        if (!handle || ss_is_row_selected(handle, logical, &selected) != 0 || !selected) {
            SelectRow(grid, logical);
            grid->lastClickedRowHeader = logical;
        }
        // The row-header menu opens here (OpenRowHeaderContextMenu, with menuRow) once the grid's menus exist.
        TableControl_Invalidate(tc);
        return;
    }
    if (Grid_HitTestColumnHeader(grid, p.x, p.y, &column)) {
        // The column-header menu opens here (OpenColumnHeaderContextMenu, with menuColumn) once it exists.
        return;
    }
    if (Grid_HitTestCell(grid, p.x, p.y, &column, &row)) {
        if (!Grid_IsCellSelected(grid, column, row)) {
            Grid_ClearSelection(grid);
            SetSingleSelection(grid, column, row);
        }
        // The cell menu opens here (OpenContextMenu) once the grid's menus exist.
        TableControl_Invalidate(tc);
    }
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

void OnWheel(TableControl* tc, WPARAM wParam) {
    ExcelGrid* grid = tc->grid;
    const int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
    const WPARAM keys = GET_KEYSTATE_WPARAM(wParam);
    // Less than a notch (fine-grained wheels) neither scrolls nor zooms.
    if (notches == 0) return;
    // The column list scrolls under the cursor here once the grid's menus exist.
    if (keys & MK_CONTROL) {
        if (notches < 1) Grid_ZoomOut(grid);
        else Grid_ZoomIn(grid);
        TableControl_UpdateScrollBars(tc);
        InvalidateErasing(tc);
        SetFocus(tc->hwnd);
        return;
    }
    TableControl_UpdateScrollBars(tc);
    const int rowHeight = Grid_GetLogicalRowHeight(grid, 0);
    if (rowHeight > 0) {
        const int lines = WheelLines(tc, grid, (keys & MK_SHIFT) != 0, rowHeight);
        const float offset = grid->scrollY;
        const int maximum = std::max(0, grid->vScrollbar.contentSize - grid->vScrollbar.viewportSize);
        int target = std::max(0, static_cast<int>(offset - static_cast<float>(lines * notches * rowHeight)));
        target = std::min(target, maximum);
        const bool stuckAtTop = offset <= kWheelEdgeSlack && target == 0;
        const bool stuckAtBottom = offset >= static_cast<float>(maximum) - kWheelEdgeSlack && target == maximum;
        if (!stuckAtTop && !stuckAtBottom && static_cast<float>(target) != offset) {
            Grid_SetScrollPosition(grid, true, target);
            SetTimer(tc->hwnd, IDT_SCROLL_END, kScrollEndDelayMs, nullptr);
            TableControl_Invalidate(tc);
        }
    }
    SetFocus(tc->hwnd);
}

// ---- keys

void OnKey(TableControl* tc, WPARAM key, LPARAM lParam) {
    if (key == 'F' && KeyHeld(VK_CONTROL)) {
        // Ctrl+F opens the search box (OpenSearchBox) once it exists; an open box stays as it is.
        return;
    }
    TableControl_OnKeyDown(tc, static_cast<UINT>(key), lParam);
}

}  // namespace

void TableControl_OnMouseDown(TableControl* tc, int x, int y, WPARAM /*keyFlags*/) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, x, y);
    // The formula panel's open history list keeps presses from the scrollbars once the panel exists.
    if (HandleD2DScrollbarMouse(grid, p.x, p.y, 1, p.width, p.height)) {
        TableControl_Invalidate(tc);
        return;
    }
    // A press on the shown formula row goes to FormulaRow_OnClick once the formula row exists.
    if (InDockedStrip(grid, p)) {
        // The docked search box, replace box and formula panel take their presses here once they exist.
        return;
    }
    // Open search box, replace box and formula panel come first here once they exist.
    if (!grid->editor.isActive) {
        tc->leftButtonHeld = 1;
        tc->lastMouseX = x;
        tc->lastMouseY = y;
        Grid_OnMouseDown(grid, p.x, p.y);
    } else if (InlineEditor_HitTest(grid, p.x, p.y)) {
        OnInlineEditorClick(grid, p.x, p.y);
    } else {
        CloseInlineEditor(grid, true);
        tc->modified = 1;
    }
    TableControl_Invalidate(tc);
}

void TableControl_OnMouseMove(TableControl* tc, int x, int y, WPARAM /*keyFlags*/) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, x, y);
    const bool thumbDragged = grid->vScrollbar.dragging || grid->hScrollbar.dragging;
    bool changed = HandleD2DScrollbarDrag(grid, p.x, p.y);
    if (thumbDragged) {
        TableControl_Invalidate(tc);
        return;
    }
    // The open grid menu and the open panels follow the pointer here once they exist.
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
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, x, y);
    tc->leftButtonHeld = 0;
    // The open search box, replace box and formula panel are told of every release once they exist.
    if (grid->editor.isActive) {
        OnInlineEditorMouseUp(grid);
    } else {
        if (grid->filterSelecting) FilterRow_OnMouseUp(grid);
        if (!HandleD2DScrollbarMouseUp(grid)) OnColumnHeaderClick(grid, p.x, p.y);
    }
    TableControl_Invalidate(tc);
}

void TableControl_OnDoubleClick(TableControl* tc, int x, int y) {
    if (!tc || !tc->grid) return;
    ExcelGrid* grid = tc->grid;
    const DipPoint p = ToDip(tc, x, y);
    if (InScrollbarArea(grid, p)) return;
    // Double clicks in the open search box or formula panel stop here once they exist.
    if (grid->editor.isActive && InlineEditor_HitTest(grid, p.x, p.y)) return;
    if (FilterBoxActive(grid) && InFilterRow(grid, p.x, p.y)) {
        FilterRow_OnDoubleClick(grid, p.x, tc->hwnd);
    } else {
        Grid_OnDoubleClick(grid, p.x, p.y);
        if (grid->editor.isActive) SetFocus(tc->hwnd);
    }
    TableControl_Invalidate(tc);
}

void TableControl_OnKeyDown(TableControl* tc, UINT key, LPARAM /*lParam*/) {
    if (!tc || !tc->grid) return;
    // The open search box, replace box and formula panel take their keys first once they exist.
    Grid_OnKeyDown(tc->grid, key, tc->hwnd);
    TableControl_Invalidate(tc);
}

void TableControl_OnChar(TableControl* tc, WCHAR character, LPARAM /*lParam*/) {
    if (!tc || !tc->grid) return;
    // With no filter box active and the editor closed, the first open panel takes the character once panels exist.
    Grid_OnChar(tc->grid, character, tc->hwnd);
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
        // A right release closes an open grid menu outside it once the menus exist.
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
