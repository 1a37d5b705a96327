/*
 * Runs the strip docked at the bottom of the grid where a formula is typed, picked from history or
 * built by a function button, and hands it on to FormulaRow_SetFormula. The state hangs off the
 * grid: InitFormulaPanel must create it first, and LayoutFormulaPanel supplies the container size
 * that opening and scrolling depend on. Drawing and mouse handling both take their rectangles from
 * Layout, so what is painted and what reacts stay the same. The history comes from the engine as
 * JSON, is held as owned strings for one column, and reaches the input's drop-down list through
 * OnFormulaHistoryRequest.
 */
#include "panels/formula_panel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "grid/cell_editor.h"
#include "grid/filter_row.h"
#include "grid/formula_row.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/text_edit.h"
#include "grid/viewport_cache.h"
#include "panels/replace_box.h"
#include "panels/search_box.h"
#include "platform/input.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/font_size.h"
#include "shell/graphics_utils.h"

namespace {

// Each name is both the caption of its button and the text InsertFormulaFunction puts after "=",
// so a change here alters the formula too.
const char* const kFunctionNames[kFormulaFunctionCount] = {"SUM", "AVG", "MEDIAN", "MAX", "MIN"};
constexpr int32_t kHistoryBytes = 8192;
// A history whose JSON outgrows the first buffer is read again into larger ones up to this size.
constexpr int32_t kHistoryBytesLimit = 1 << 20;
constexpr float kDefaultWidth = 800.0f;
constexpr float kDefaultHeight = 600.0f;
constexpr float kCloseSize = 26.0f;

// Gives null for a null grid as well as for a grid without a panel. The functions below rely on
// this: once they have tested the panel, they use the grid without a test of its own.
FormulaPanel* Panel(const ExcelGrid* grid) { return grid ? grid->formulaPanel : nullptr; }

// Falls back to 96, the scale at which one DIP is one pixel, when there is no window or
// GetDpiForWindow returns 0, so later sizes and divisions never see a zero.
UINT Dpi(const ExcelGrid* grid) {
    UINT dpi = grid && grid->hwnd ? GetDpiForWindow(grid->hwnd) : 96;
    return dpi ? dpi : 96;
}

void Repaint(ExcelGrid* grid) { Grid_InvalidateWindow(grid); }

// The factors multiply to about 3.388 scaled units, against the 2.75 of the row in Layout, which
// leaves a margin of about 0.32 units above and below the controls.
float PanelHeight(const ExcelGrid* grid) { return FontSize_GetScaled(Dpi(grid), 1.0f) * 2.5f * 1.1f * 1.232f; }

// The function buttons need a selected column, since its letters become the argument. A column of
// -1 means that nothing is selected.
bool FunctionsEnabled(const ExcelGrid* grid) { return grid->formulaRowVisible && grid->formulaSelectedColumn >= 0; }

struct Rect {
    float left, top, right, bottom;
    // Left and top edges belong to the rectangle, right and bottom do not, so a point on a shared
    // edge counts for one neighbour only.
    bool contains(float x, float y) const { return x >= left && x < right && y >= top && y < bottom; }
    D2D1_RECT_F d2d() const { return D2D1::RectF(left, top, right, bottom); }
};

struct Geometry {
    Rect close, calculate, functions[kFormulaFunctionCount], input;
};

// Works from the right edge inwards, and the input takes what is left. With x = 0 and a width of
// 800, the close button starts at 773, "Calculate" at 623 and the functions at 297, so the input
// ends at 287. Vertical sizes follow the font scale while the horizontal offsets are fixed DIPs.
Geometry Layout(const ExcelGrid* grid, const FormulaPanel* p) {
    float s = FontSize_GetScaled(Dpi(grid), 1.0f);
    float rowH = 2.75f * s, buttonH = 0.85f * rowH, inputH = 0.98f * rowH;
    float rowY = p->y + (p->height - rowH) / 2;
    float buttonY = rowY + (rowH - buttonH) / 2;
    float closeX = p->x + p->width - 27;
    float calcX = closeX - 150;
    float functionsX = calcX - 326;
    float inputX = p->x + grid->rowHeaderWidth + 4;
    Geometry g{};
    g.close = {closeX, p->y + 1, closeX + kCloseSize, p->y + 1 + kCloseSize};
    g.calculate = {calcX, buttonY, calcX + 100, buttonY + buttonH};
    // Five buttons of 60 at a step of 64 span 316, so the 326 reserved above leaves a gap of 10
    // before "Calculate".
    for (int i = 0; i < kFormulaFunctionCount; ++i)
        g.functions[i] = {functionsX + 64.0f * i, buttonY, functionsX + 64.0f * i + 60, buttonY + buttonH};
    // In a narrow container the right edge would fall left of inputX. The maximum turns that into
    // an empty rectangle, which contains no point, instead of an inverted one.
    g.input = {inputX, rowY, std::max(inputX, functionsX - 10), rowY + inputH};
    return g;
}

// Frees the strings and the array and leaves an empty list, so it can be called repeatedly.
// EnsureHistoryList allocates again on the next use. historyColumn is left for the caller to
// reset.
void FreeHistory(FormulaPanel* p) {
    for (int i = 0; i < p->historyCount; ++i) delete[] p->historyItems[i];
    delete[] p->historyItems;
    p->historyItems = nullptr;
    p->historyCount = p->historyCapacity = 0;
}

// Allocates the full array once, with every slot null, and keeps an existing list as it is. False
// means that the allocation failed and the list is still null.
bool EnsureHistoryList(FormulaPanel* p) {
    if (p->historyItems) return true;
    p->historyItems = new (std::nothrow) WCHAR*[kFormulaHistoryEntries]();
    if (!p->historyItems) return false;
    p->historyCapacity = kFormulaHistoryEntries;
    p->historyCount = 0;
    return true;
}

// The pointers must go back to null, because CreateFormat fills only empty slots. This is how a
// reopened panel gets formats for the current DPI.
void ReleaseFormats(FormulaPanel* p) {
    if (p->textFormat) Com_Release(p->textFormat);
    if (p->centeredTextFormat) Com_Release(p->centeredTextFormat);
    p->textFormat = p->centeredTextFormat = nullptr;
}

// An "Open Sans" format of the size, unless the slot holds one already.
void CreateFormat(IDWriteFactory* factory, float size, DWRITE_TEXT_ALIGNMENT alignment, IDWriteTextFormat** slot) {
    // The filled slot is tested first, so an existing format is neither replaced nor leaked. After
    // a failed creation the alignment calls are skipped, as there is no format to set them on.
    if (*slot || FAILED(DWrite_CreateTextFormat(factory, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                                DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, size, u"",
                                                slot)))
        return;
    DWrite_SetTextAlignment(*slot, alignment);
    DWrite_SetParagraphAlignment(*slot, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
}

void CreateFormats(ExcelGrid* grid, FormulaPanel* p) {
    if (!grid->dwriteFactory) return;
    UINT dpi = Dpi(grid);
    CreateFormat(grid->dwriteFactory, FontSize_GetScaled(dpi, 1.3f), DWRITE_TEXT_ALIGNMENT_LEADING, &p->textFormat);
    CreateFormat(grid->dwriteFactory, FontSize_GetScaled(dpi, 1.056f), DWRITE_TEXT_ALIGNMENT_CENTER,
                 &p->centeredTextFormat);
}

// Heights of the cell area and of every displayed row, for the scroll adjustments.
struct RowExtent {
    double cellArea;
    double total;
    int firstRowHeight;
    bool uniform;
};

// Compares at most the first 100 rows. If they are equally high, the total is a multiplication,
// for example 5000 rows of 30 give 150000; otherwise, or with no rows, the grid adds up the
// heights. The cell area reflects the docked strip as currently set, so callers update that state
// before measuring.
RowExtent MeasureRows(ExcelGrid* grid, const FormulaPanel* p) {
    RowExtent e{};
    e.cellArea = Grid_GetContentRect(grid, p->containerWidth, p->containerHeight).height;
    int count = Grid_GetLogicalRowCount(grid);
    e.firstRowHeight = count > 0 ? Grid_GetLogicalRowHeight(grid, 0) : 0;
    e.uniform = true;
    for (int r = 1; r < std::min(count, 100); ++r)
        if (Grid_GetLogicalRowHeight(grid, r) != e.firstRowHeight) {
            e.uniform = false;
            break;
        }
    e.total = e.uniform && e.firstRowHeight > 0 ? static_cast<double>(count) * e.firstRowHeight
                                                : Grid_TotalRowsHeight(grid);
    return e;
}

// Raises negative positions to 0 and drops the fraction, since the grid takes a whole number.
void SetVerticalScroll(ExcelGrid* grid, double position) {
    Grid_SetScrollPosition(grid, true, static_cast<int64_t>(std::max(0.0, position)));
}

void CloseButton(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, const Rect& r, bool hover) {
    brush->SetColor(hover ? D2D1::ColorF(0.988f, 0.647f, 0.647f, 1) : D2D1::ColorF(0.98f, 0.98f, 0.98f, 1));
    target->FillRectangle(r.d2d(), brush);
    brush->SetColor(D2D1::ColorF(0.82f, 0.84f, 0.87f, 1));
    target->DrawRectangle(r.d2d(), brush, 3.0f);
    float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    brush->SetColor(D2D1::ColorF(0.067f, 0.094f, 0.153f, 1));
    target->DrawLine(D2D1::Point2F(cx - 6, cy - 6), D2D1::Point2F(cx + 6, cy + 6), brush, 2.5f);
    target->DrawLine(D2D1::Point2F(cx - 6, cy + 6), D2D1::Point2F(cx + 6, cy - 6), brush, 2.5f);
}

void Caption(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, const char* text, IDWriteTextFormat* format,
             const Rect& r) {
    std::u16string wide = platform::ToUtf16(text);
    target->DrawText(wide.c_str(), static_cast<UINT32>(wide.size()), format, r.d2d(), brush,
                     D2D1_DRAW_TEXT_OPTIONS_CLIP);
}

}  // namespace

// Turns a zero-based column into spreadsheet letters: 0 is A, 25 is Z, 26 is AA, 701 is ZZ and 702
// is AAA. Each branch subtracts the number of shorter names first. For 16383, 15681 remains: 15681
// / 676 = 23 gives X, the rest 133 / 26 = 5 gives F, and 15681 % 26 = 3 gives D, so XFD. A
// negative column gives an empty string.
std::string FormulaPanel_ColumnLetters(int c) {
    std::string letters;
    if (c < 0) return letters;
    if (c < 26) {
        letters += static_cast<char>('A' + c);
    } else if (c < 702) {
        letters += static_cast<char>('A' + (c - 26) / 26);
        letters += static_cast<char>('A' + (c - 26) % 26);
    } else {
        letters += static_cast<char>('A' + (c - 702) / 676);
        letters += static_cast<char>('A' + ((c - 702) % 676) / 26);
        letters += static_cast<char>('A' + (c - 702) % 26);
    }
    return letters;
}

// A second call changes nothing. The grid is handed to the input as context for its history
// callback, and the 0 makes the list open above the field, as the strip sits at the bottom.
// historyColumn starts at -1, which matches no column, so the first request loads.
void InitFormulaPanel(ExcelGrid* grid) {
    if (!grid || grid->formulaPanel) return;
    FormulaPanel* p = new (std::nothrow) FormulaPanel();
    if (!p) return;
    p->width = kDefaultWidth;
    p->historyColumn = -1;
    p->formulaInput = new (std::nothrow) FormulaInput();
    if (p->formulaInput) FormulaInput_Init(p->formulaInput, 0, nullptr, OnFormulaHistoryRequest, grid);
    grid->formulaPanel = p;
}

// Stops the timer while the window handle is still at hand, then frees what the panel owns before
// the panel itself. Clearing the grid's pointer turns later calls into no-ops and lets
// InitFormulaPanel create a new panel.
void DestroyFormulaPanel(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    if (!p) return;
    if (p->caretTimerId && grid->hwnd) KillTimer(grid->hwnd, IDT_FORMULA_CARET);
    ReleaseFormats(p);
    FreeHistory(p);
    if (p->formulaInput) FormulaInput_Destroy(p->formulaInput);
    delete p->formulaInput;
    delete p;
    grid->formulaPanel = nullptr;
}

// Forgets the history and closes its list, since both belong to the previous contents. The panel
// stays open if it was, and the typed text is left alone.
void FormulaPanel_OnGridReset(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    if (!p) return;
    FreeHistory(p);
    p->historyColumn = -1;
    if (FormulaInput* input = p->formulaInput) {
        input->dropdownOpen = 0;
        input->hoverItem = input->selectedItem = -1;
    }
}

int FormulaPanel_IsOpen(const ExcelGrid* grid) {
    const FormulaPanel* p = Panel(grid);
    return p && p->isActive ? 1 : 0;
}

// Returns a copy, so the result stays valid when the field is edited or destroyed afterwards.
std::u16string FormulaPanel_GetInputText(const ExcelGrid* grid) {
    const FormulaPanel* p = Panel(grid);
    if (!p || !p->formulaInput) return {};
    const WCHAR* text = FormulaInput_GetText(p->formulaInput);
    return text ? std::u16string(text) : std::u16string();
}

void FormulaPanel_SetInputText(ExcelGrid* grid, const WCHAR* text) {
    FormulaPanel* p = Panel(grid);
    if (p && p->formulaInput) FormulaInput_SetText(p->formulaInput, text);
}

void OpenFormulaPanel(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    if (!p) return;
    // The edit in progress is dropped, not saved.
    if (grid->editor.isActive) CloseInlineEditor(grid, false);
    // One docked panel at a time.
    if (grid->searchBox.isActive) CloseSearchBox(grid);
    if (grid->replaceBox.isActive) CloseReplaceBox(grid);
    p->isActive = 1;
    grid->formulaRowVisible = 1;
    if (grid->formulaLineHeight <= 0) grid->formulaLineHeight = 30.0f;
    float h = PanelHeight(grid);
    p->dockedPanelHeight = h;
    grid->dockedPanelVisible = 1;
    grid->dockedPanelHeight = h;
    // The size is known only once LayoutFormulaPanel has run. The strip and formula row are
    // already switched on above, so the measured cell area is the reduced one.
    if (p->containerWidth > 0 && p->containerHeight > 0) {
        RowExtent e = MeasureRows(grid, p);
        double r0 = e.firstRowHeight;
        double maxScroll = std::max(0.0, e.total - e.cellArea);
        // Estimates the largest scroll position before opening by adding the formula lines and the
        // strip back to the cell area. With 100 rows of 30, a cell area of 410, a line height of
        // 30 and h = 50, this is 3000 - 522 = 2478.
        double before = std::max(0.0, e.total - (e.cellArea + 2 * grid->formulaLineHeight + 2 + h));
        // A view within three rows of its old end follows to the new end, so the last rows are not
        // hidden behind the strip. In the example above, positions from 2388 on move to 3000 - 410
        // = 2590. Elsewhere the position changes only if it exceeds the new maximum.
        if (e.uniform && r0 > 0 && grid->scrollY >= before - 3 * r0)
            SetVerticalScroll(grid, std::min(maxScroll, std::max(0.0, e.total - r0 * std::floor(e.cellArea / r0))));
        else if (grid->scrollY > maxScroll)
            SetVerticalScroll(grid, maxScroll);
        InvalidateViewportCache(grid);
        UpdateD2DScrollbars(grid, p->containerWidth, p->containerHeight);
        Repaint(grid);
    }
    if (grid->hwnd) {
        UINT blink = GetCaretBlinkTime();
        // GetCaretBlinkTime returns 0 on failure and INFINITE when the caret is set not to blink.
        // Neither is a usable timer interval, so 530 ms stands in.
        if (blink == 0 || blink == INFINITE) blink = 530;
        p->caretTimerId = SetTimer(grid->hwnd, IDT_FORMULA_CARET, blink, nullptr);
    }
    CreateFormats(grid, p);
    p->x = 0;
    p->width = p->containerWidth > 0 ? p->containerWidth : kDefaultWidth;
    p->y = (p->containerHeight > 0 ? p->containerHeight : kDefaultHeight) - h;
    p->height = h;
    Repaint(grid);
}

// Undoes what opening set up: docked space, scroll range, timer, formats and hover marks. The
// typed text and the loaded history are kept for the next opening.
void CloseFormulaPanel(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    if (!p) return;
    p->isActive = 0;
    grid->formulaRowVisible = 0;
    grid->formulaDragging = 0;
    InvalidateViewportCache(grid);
    // The strip goes first so that the cell area measured below is the one left.
    grid->dockedPanelVisible = 0;
    grid->dockedPanelHeight = 0;
    if (p->containerWidth > 0 && p->containerHeight > 0) {
        RowExtent e = MeasureRows(grid, p);
        double maxScroll = std::max(0.0, e.total - e.cellArea);
        // Without the strip the cell area grows and the maximum shrinks, so a view at the end has
        // to be pulled back or it would show space past the last row.
        if (grid->scrollY > maxScroll) SetVerticalScroll(grid, maxScroll);
        UpdateD2DScrollbars(grid, p->containerWidth, p->containerHeight);
        Repaint(grid);
    }
    if (p->caretTimerId && grid->hwnd) KillTimer(grid->hwnd, IDT_FORMULA_CARET);
    p->caretTimerId = 0;
    ReleaseFormats(p);
    if (FormulaInput* input = p->formulaInput) {
        input->dropdownOpen = 0;
        input->hoverItem = -1;
        input->arrowHover = input->arrowPressed = 0;
    }
    p->calculateHover = p->closeHover = 0;
    std::fill(p->functionHover, p->functionHover + kFormulaFunctionCount, 0);
    Repaint(grid);
    // The panel reports its closing through the search box's callback, after its own state is
    // fully reset, so the callback sees it as closed.
    if (grid->searchBox.closeCallback) grid->searchBox.closeCallback(grid->searchBox.closeCallbackContext);
}

// Records the container size even while the panel is closed, because OpenFormulaPanel needs it.
// The strip is placed only while open, at full width against the bottom edge.
void LayoutFormulaPanel(ExcelGrid* grid, float width, float height) {
    FormulaPanel* p = Panel(grid);
    if (!p) return;
    p->containerWidth = width;
    p->containerHeight = height;
    if (!p->isActive) return;
    float w = width > 0 ? width : kDefaultWidth, hgt = height > 0 ? height : kDefaultHeight;
    float h = PanelHeight(grid);
    p->x = 0;
    p->width = w;
    p->dockedPanelHeight = h;
    grid->dockedPanelHeight = h;
    p->height = h;
    p->y = hgt - h;
    Repaint(grid);
}

// The list's rectangle is derived from the field's, so it is brought up to date before the test.
// Otherwise a resize since the last update would leave the old position in place.
int FormulaPanel_HitTestDropdown(ExcelGrid* grid, float x, float y) {
    FormulaPanel* p = Panel(grid);
    if (!p || !p->isActive || !p->formulaInput || !p->formulaInput->dropdownOpen) return 0;
    FormulaInput_UpdateGeometry(p->formulaInput, Layout(grid, p).input.d2d());
    const FormulaInput* in = p->formulaInput;
    return x >= in->listX && x < in->listX + in->listWidth && y >= in->listY && y < in->listY + in->listHeight;
}

int HitTestFormulaPanel(ExcelGrid* grid, float x, float y) {
    FormulaPanel* p = Panel(grid);
    if (!p || !p->isActive) return 0;
    if (x >= p->x && x < p->x + p->width && y >= p->y && y < p->y + p->height) return 1;
    // The open list reaches above the strip, so points outside the panel's own rectangle can still
    // belong to it.
    return FormulaPanel_HitTestDropdown(grid, x, y);
}

void OnFormulaPanelChar(ExcelGrid* grid, WCHAR character) {
    FormulaPanel* p = Panel(grid);
    if (!p || !p->isActive) return;
    FormulaInput_InsertChar(p->formulaInput, character);
    Repaint(grid);
}

// Enter and Escape are taken here before the field sees them, whether or not the list is open.
// Other keys go to the field.
void OnFormulaPanelKeyDown(ExcelGrid* grid, UINT key) {
    FormulaPanel* p = Panel(grid);
    if (!p || !p->isActive) return;
    if (key == VK_RETURN) {
        ApplyFormulaPanelFormula(grid);
    } else if (key == VK_ESCAPE) {
        CloseFormulaPanel(grid);
    } else {
        FormulaInput_OnKeyDown(p->formulaInput, key);
        Repaint(grid);
    }
}

// The buttons are tested before the input and its list, and each hit ends the handling. A click on
// a disabled function button is swallowed and does nothing.
void OnFormulaPanelMouseDown(ExcelGrid* grid, float x, float y) {
    FormulaPanel* p = Panel(grid);
    if (!p || !p->isActive) return;
    if (grid->activeFilterColumn >= 0) FilterRow_Deactivate(grid);
    Geometry g = Layout(grid, p);
    if (g.calculate.contains(x, y)) {
        ApplyFormulaPanelFormula(grid);
        return;
    }
    if (g.close.contains(x, y)) {
        CloseFormulaPanel(grid);
        return;
    }
    for (int i = 0; i < kFormulaFunctionCount; ++i)
        if (g.functions[i].contains(x, y)) {
            if (FunctionsEnabled(grid)) InsertFormulaFunction(grid, kFunctionNames[i]);
            return;
        }
    if (!p->formulaInput) return;
    if (g.input.contains(x, y) || FormulaPanel_HitTestDropdown(grid, x, y)) {
        FormulaInput_OnMouseDown(p->formulaInput, x, y, g.input.d2d(), Dpi(grid), grid->dwriteFactory,
                                 p->textFormat);
        Repaint(grid);
    }
}

// Remembers the hover flags, recomputes them from zero and compares, so a result of 1 means that
// something visible changed. Over a button it returns before the cursor shape is set and before
// the input sees the move.
int OnFormulaPanelMouseMove(ExcelGrid* grid, float x, float y) {
    FormulaPanel* p = Panel(grid);
    if (!p || !p->isActive) return 0;
    int before[2 + kFormulaFunctionCount] = {p->calculateHover, p->closeHover};
    std::copy(p->functionHover, p->functionHover + kFormulaFunctionCount, before + 2);
    p->calculateHover = p->closeHover = 0;
    std::fill(p->functionHover, p->functionHover + kFormulaFunctionCount, 0);
    auto hoverChanged = [&] {
        int after[2 + kFormulaFunctionCount] = {p->calculateHover, p->closeHover};
        std::copy(p->functionHover, p->functionHover + kFormulaFunctionCount, after + 2);
        return !std::equal(before, before + 2 + kFormulaFunctionCount, after);
    };
    Geometry g = Layout(grid, p);
    if (g.calculate.contains(x, y)) p->calculateHover = 1;
    else if (g.close.contains(x, y)) p->closeHover = 1;
    for (int i = 0; i < kFormulaFunctionCount; ++i)
        if (g.functions[i].contains(x, y)) p->functionHover[i] = 1;
    if (p->calculateHover || p->closeHover ||
        std::any_of(p->functionHover, p->functionHover + kFormulaFunctionCount, [](int h) { return h != 0; }))
        return hoverChanged() ? 1 : 0;
    SetCursor(LoadCursorW(nullptr, g.input.contains(x, y) ? IDC_IBEAM : IDC_ARROW));
    int changed = hoverChanged() ? 1 : 0;
    if (!p->formulaInput) return changed;
    TextField& field = p->formulaInput->textField;
    int cursor = field.cursor, anchor = field.selAnchor, end = field.selEnd;
    // The input's answer counts only while its list is open or a selection is being dragged. The
    // comparison below catches any other change of caret or selection.
    if (FormulaInput_OnMouseMove(p->formulaInput, x, y, g.input.d2d(), grid->dwriteFactory, p->textFormat) &&
        (p->formulaInput->dropdownOpen || field.isDragging))
        changed = 1;
    if (field.cursor != cursor || field.selAnchor != anchor || field.selEnd != end) changed = 1;
    if (changed) Repaint(grid);
    return changed;
}

void OnFormulaPanelMouseUp(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    if (p && p->isActive) FormulaInput_OnMouseUp(p->formulaInput);
}

int OnFormulaPanelRightClick(ExcelGrid* grid, float x, float y, HWND tableWindow) {
    FormulaPanel* p = Panel(grid);
    if (!p || !p->isActive || !p->formulaInput) return 0;
    Geometry g = Layout(grid, p);
    if (!FormulaInput_AcceptsPoint(p->formulaInput, x, y, g.input.d2d())) return 0;
    UINT dpi = Dpi(grid);
    // Mouse positions are in DIPs, while the menu needs screen pixels. At 144 DPI, x = 100 becomes
    // 150 before the conversion from client to screen.
    POINT at = {static_cast<LONG>(x * dpi / 96.0f), static_cast<LONG>(y * dpi / 96.0f)};
    if (tableWindow) ClientToScreen(tableWindow, &at);
    if (FormulaInput_ShowContextMenu(p->formulaInput, tableWindow, at.x, at.y)) Repaint(grid);
    return 1;
}

bool FormulaPanel_OnCaretTimer(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    return p && p->isActive && p->formulaInput;
}

void ApplyFormulaPanelFormula(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    if (!p || !grid->formulaRowVisible) return;
    // Without a selected cell FormulaRow_SetFormula says so; only a formula
    // applied to a cell is recorded.
    std::u16string text = FormulaPanel_GetInputText(grid);
    if (grid->formulaSelectedColumn >= 0 && !text.empty()) AddFormulaToHistory(grid, text.c_str());
    FormulaRow_SetFormula(grid);
}

// Builds, for example, "=SUM(AB)" from "SUM" and column 27, and puts it in the input in place of
// its text. FormulaRow_SetFormula is handed only the grid, so the text must be in place before
// that call. This path does not go through AddFormulaToHistory.
void InsertFormulaFunction(ExcelGrid* grid, const char* name) {
    FormulaPanel* p = Panel(grid);
    if (!p || !name || !FunctionsEnabled(grid)) return;
    std::string formula = "=" + std::string(name) + "(" + FormulaPanel_ColumnLetters(grid->formulaSelectedColumn) + ")";
    if (formula.size() > 63) formula.resize(63);
    FormulaPanel_SetInputText(grid, platform::ToUtf16(formula).c_str());
    if (grid->spreadsheet) FormulaRow_SetFormula(grid);
    Repaint(grid);
}

void SetFormulaPanelColumn(ExcelGrid* grid, int column) {
    FormulaPanel* p = Panel(grid);
    if (!p) return;
    // Marks the history as belonging to no column, so the next OnFormulaHistoryRequest reads it
    // anew. A negative column stops here and leaves the grid's selection unchanged.
    p->historyColumn = -1;
    if (column < 0) return;
    grid->formulaSelectedColumn = column;
    LoadFormulaHistory(grid);
}

// Records the formula with the engine and reloads the list from there, or keeps a local list when
// that yields nothing. Text without a leading "=" is ignored. The text must not point into the
// history list, because the reload frees those strings while it is still needed below.
void AddFormulaToHistory(ExcelGrid* grid, const WCHAR* text) {
    FormulaPanel* p = Panel(grid);
    if (!p || !text || text[0] != u'=') return;
    int column = grid->formulaSelectedColumn;
    if (SS_Spreadsheet* handle = Grid_Engine(grid); handle && column >= 0) {
        std::string formula = platform::ToUtf8(text);
        // Letters are passed only up to column 701, which is ZZ. Beyond that the engine gets null
        // and has the column number alone.
        std::string letters = column <= 701 ? FormulaPanel_ColumnLetters(column) : std::string();
        if (ss_formula_history_add(handle, column, column <= 701 ? letters.c_str() : nullptr, formula.c_str(), nullptr,
                                   nullptr) == 0)
            LoadFormulaHistory(grid);
    }
    // A non-empty list on a grid with a spreadsheet is the engine's, and the local insertion below
    // would mix its own order into it.
    if (p->historyCount > 0 && grid->spreadsheet) return;
    if (p->historyCount > 0) {
        // Moves a repeated formula to the front instead of listing it twice: adding =B to =A, =B,
        // =C first leaves =A, =C and then gives =B, =A, =C. One match is enough, since the list is
        // kept free of duplicates here.
        for (int i = 0; i < p->historyCount; ++i) {
            if (std::u16string(p->historyItems[i]) != text) continue;
            delete[] p->historyItems[i];
            std::copy(p->historyItems + i + 1, p->historyItems + p->historyCount, p->historyItems + i);
            p->historyItems[--p->historyCount] = nullptr;
            break;
        }
    }
    if (!EnsureHistoryList(p)) return;
    WCHAR* entry = TextEdit_Duplicate(text);
    if (!entry) return;
    // A full list loses its last entry, the oldest one in this order. That frees the slot which
    // the shift by one below writes to. The copy was made earlier, so a failed allocation evicts
    // nothing.
    if (p->historyCount == kFormulaHistoryEntries) {
        delete[] p->historyItems[kFormulaHistoryEntries - 1];
        p->historyItems[kFormulaHistoryEntries - 1] = nullptr;
        --p->historyCount;
    }
    std::copy_backward(p->historyItems, p->historyItems + p->historyCount, p->historyItems + p->historyCount + 1);
    p->historyItems[0] = entry;
    ++p->historyCount;
}

// Replaces the list with the selected column's history. The old list is freed before the read, so
// a failed read leaves it empty and not filled with another column's formulas. historyColumn is
// not set here; OnFormulaHistoryRequest does that.
void LoadFormulaHistory(ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    SS_Spreadsheet* handle = Grid_Engine(grid);
    int column = grid ? grid->formulaSelectedColumn : -1;
    if (!p || !handle || column < 0) return;
    FreeHistory(p);
    std::vector<char> buffer(kHistoryBytes, 0);
    int32_t result = ss_formula_history_get(handle, column, buffer.data(), kHistoryBytes, kFormulaHistoryEntries);
    // Long formulas can outgrow the first buffer: read again into larger ones.
    while (result == -17 && buffer.size() < static_cast<size_t>(kHistoryBytesLimit)) {
        // Doubles from 8192 to 1048576 bytes, so there are at most seven further reads. If the
        // largest buffer is still too small, the result stays non-zero and the list remains empty.
        buffer.assign(buffer.size() * 2, 0);
        result = ss_formula_history_get(handle, column, buffer.data(), static_cast<int32_t>(buffer.size()),
                                        kFormulaHistoryEntries);
    }
    if (result != 0 || !EnsureHistoryList(p)) return;
    p->historyCount = ParseFormulaHistoryJson(buffer.data(), p->historyItems, kFormulaHistoryEntries);
}

// Copies the formulas of a JSON array into the slots and returns how many were written. Malformed
// JSON is reported by a discarded value and not by an exception, and gives 0. Entries without a
// non-empty "formula" string are skipped without leaving a gap:
// [{"formula":"=A1"},{},{"formula":"=B1"}] fills slots 0 and 1. The strings belong to the caller,
// and slots past the count are untouched.
int ParseFormulaHistoryJson(const char* json, WCHAR** out, int max) {
    if (!json || !out || max < 1) return 0;
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return 0;
    int count = 0;
    for (const nlohmann::json& entry : parsed) {
        if (count >= max) break;
        if (!entry.is_object()) continue;
        auto formula = entry.find("formula");
        if (formula == entry.end() || !formula->is_string()) continue;
        const std::string& text = formula->get_ref<const std::string&>();
        if (text.empty()) continue;
        if (WCHAR* copy = TextEdit_Duplicate(platform::ToUtf16(text))) out[count++] = copy;
    }
    return count;
}

// The input calls this for the entries of its list. It reloads when the column has changed or the
// list is empty, so a column without history is asked for again on each request. The array stays
// the panel's and is valid only until the history is next loaded, changed or freed.
WCHAR** OnFormulaHistoryRequest(void* context, int* count) {
    auto* grid = static_cast<ExcelGrid*>(context);
    FormulaPanel* p = Panel(grid);
    if (count) *count = 0;
    if (!p) return nullptr;
    int column = grid->formulaSelectedColumn;
    if (column >= 0 && (column != p->historyColumn || p->historyCount == 0)) {
        p->historyColumn = column;
        LoadFormulaHistory(grid);
    }
    if (count) *count = p->historyCount;
    return p->historyItems;
}

// Draws nothing until both text formats exist. One brush serves all parts, so its colour is set
// anew before each shape, and no return lies between its creation and its release at the end.
void DrawFormulaPanel(ID2D1RenderTarget* target, ExcelGrid* grid) {
    FormulaPanel* p = Panel(grid);
    if (!target || !p || !p->isActive || !p->textFormat || !p->centeredTextFormat) return;
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(target->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &brush)) || !brush) return;
    Geometry g = Layout(grid, p);

    // Input.
    if (p->formulaInput) {
        FormulaInput_Draw(p->formulaInput, g.input.left, g.input.top, g.input.right - g.input.left,
                          g.input.bottom - g.input.top, 1, 1, u"Enter formula (e.g., =A1+B1)...", target, brush,
                          p->textFormat, grid->dwriteFactory, grid->editor.isActive ? 1 : 0, 1);
    } else {
        brush->SetColor(D2D1::ColorF(1, 1, 1, 1));
        target->FillRectangle(g.input.d2d(), brush);
        brush->SetColor(D2D1::ColorF(0.6f, 0.6f, 0.6f, 1));
        target->DrawRectangle(g.input.d2d(), brush, 1.0f);
    }

    // "Calculate".
    const Rect& calc = g.calculate;
    // The shadow is 1.5 DIPs larger on each side and goes first, so the button painted over it
    // leaves only a rim visible.
    if (p->calculateHover) {
        brush->SetColor(D2D1::ColorF(0, 0, 0, 0.12f));
        target->FillRectangle(D2D1::RectF(calc.left - 1.5f, calc.top - 1.5f, calc.right + 1.5f, calc.bottom + 1.5f),
                              brush);
    }
    brush->SetColor(p->calculateHover ? D2D1::ColorF(0.902f, 0.929f, 0.961f, 1)
                                      : D2D1::ColorF(0.973f, 0.98f, 0.988f, 1));
    target->FillRectangle(calc.d2d(), brush);
    brush->SetColor(p->calculateHover ? D2D1::ColorF(0.65f, 0.75f, 0.85f, 1) : D2D1::ColorF(0.82f, 0.84f, 0.87f, 1));
    target->DrawRectangle(calc.d2d(), brush, 2.0f);
    brush->SetColor(D2D1::ColorF(0, 0, 0, 1));
    Caption(target, brush, "Calculate", p->centeredTextFormat, calc);

    CloseButton(target, brush, g.close, p->closeHover != 0);

    // Function buttons.
    bool enabled = FunctionsEnabled(grid);
    for (int i = 0; i < kFormulaFunctionCount; ++i) {
        const Rect& r = g.functions[i];
        // Mouse moves set the hover flag on disabled buttons too, so it is masked here to keep
        // them grey.
        bool hover = enabled && p->functionHover[i];
        brush->SetColor(!enabled ? D2D1::ColorF(0.85f, 0.85f, 0.85f, 1)
                                 : hover ? D2D1::ColorF(0.9f, 0.95f, 1, 1) : D2D1::ColorF(1, 1, 1, 1));
        target->FillRectangle(r.d2d(), brush);
        brush->SetColor(!enabled ? D2D1::ColorF(0.7f, 0.7f, 0.7f, 1)
                                 : hover ? D2D1::ColorF(0, 0.5f, 1, 1) : D2D1::ColorF(0.6f, 0.6f, 0.6f, 1));
        target->DrawRectangle(r.d2d(), brush, 1.0f);
        brush->SetColor(enabled ? D2D1::ColorF(0, 0, 0, 1) : D2D1::ColorF(0.6f, 0.6f, 0.6f, 1));
        Caption(target, brush, kFunctionNames[i], p->centeredTextFormat, r);
    }
    brush->Release();
}
