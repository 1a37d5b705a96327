/*
 * Turns the table's size and the view's size into two scrollbars, and turns presses and drags on
 * them back into the grid's scroll offsets. UpdateD2DScrollbars derives ranges and positions from
 * scrollX and scrollY; presses and drags go the other way, changing a bar's position and then
 * writing the offset. Layout places the buttons, track and thumb in the bar's record, both when a
 * bar is painted and when it is pressed. Drags and hover tests receive no view size, so they read
 * the rectangles the last Layout left there. A release clears the drag and arrow marks of both
 * bars.
 */
#include "grid/grid_scrollbars.h"

#include <algorithm>
#include <cmath>

#include "grid/grid_rows.h"
#include "platform/window_api.h"

namespace {

// Shortest thumb, so that a long table still leaves something to grab: 500 of 1,000,000 units on a
// 400 track would give 0.2, and 20 is used.
constexpr float kMinThumb = 20.0f;
// Arrow steps are distances in content coordinates, not numbers of rows or columns.
constexpr int kRowArrowStep = 20;
constexpr int kColumnArrowStep = 50;

// All four edges count as inside, so neighbouring rectangles share their border; the order in
// which callers test them decides who gets a point on it.
bool Inside(const D2D1_RECT_F& r, float x, float y) { return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom; }

float HeaderBottom(const ExcelGrid* grid) { return 3.0f + grid->columnHeaderHeight; }

// Both bars' extents, shared by drawing and hit tests.
struct BarGeometry {
    D2D1_RECT_F bar;
    bool vertical;
};

// The bar runs from below the column header to the top of the horizontal bar, leaving the corner
// between the two free and staying above the docked panel.
BarGeometry VerticalBar(const ExcelGrid* grid, float w, float h) {
    float sb = grid->scrollbarSize;
    return {{w - sb, HeaderBottom(grid), w, h - sb - grid->dockedPanelHeight}, true};
}

BarGeometry HorizontalBar(const ExcelGrid* grid, float w, float h) {
    float sb = grid->scrollbarSize;
    float p = grid->dockedPanelHeight;
    return {{0.0f, h - sb - p, w - sb, h - p}, false};
}

// Buttons, track and thumb of a bar for its record's position and sizes.
void Layout(const ExcelGrid* grid, const BarGeometry& g, D2DScrollbar* bar) {
    // Expects contentSize, viewportSize and position to be set already; the rectangles come out in
    // view coordinates. The buttons are squares of the bar's thickness at both ends, and the track
    // is what lies between them.
    float sb = grid->scrollbarSize;
    const D2D1_RECT_F& r = g.bar;
    if (g.vertical) {
        bar->button1Rect = {r.left, r.top, r.right, r.top + sb};
        bar->button2Rect = {r.left, r.bottom - sb, r.right, r.bottom};
        bar->trackRect = {r.left, r.top + sb, r.right, r.bottom - sb};
    } else {
        bar->button1Rect = {r.left, r.top, r.left + sb, r.bottom};
        bar->button2Rect = {r.right - sb, r.top, r.right, r.bottom};
        bar->trackRect = {r.left + sb, r.top, r.right - sb, r.bottom};
    }
    float start = g.vertical ? bar->trackRect.top : bar->trackRect.left;
    float track = g.vertical ? bar->trackRect.bottom - bar->trackRect.top : bar->trackRect.right - bar->trackRect.left;
    float thumb = track;
    // An empty table keeps a thumb as long as the track, and the division by zero is avoided. The
    // ratio is taken in doubles because a float cannot hold large sizes exactly.
    if (bar->contentSize > 0)
        thumb = std::max(kMinThumb, static_cast<float>(static_cast<double>(bar->viewportSize) /
                                                       static_cast<double>(bar->contentSize) * track));
    float offset = 0;
    // The thumb travels over the track less its own length, so the largest position puts its end
    // at the track's end. With content 1000, view 100 and track 300 the thumb is 30 long, and
    // position 450 of 900 gives an offset of 135.
    if (bar->contentSize > bar->viewportSize)
        offset = static_cast<float>(static_cast<double>(bar->position) /
                                    static_cast<double>(bar->contentSize - bar->viewportSize) * (track - thumb));
    if (g.vertical)
        bar->thumbRect = {r.left + 2, start + offset, r.right - 2, start + offset + thumb};
    else
        bar->thumbRect = {start + offset, r.top + 2, start + offset + thumb, r.bottom - 2};
}

void DrawTriangle(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, const D2D1_RECT_F& button, float half,
                  int direction) {
    float cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2;
    D2D1_POINT_2F a, b, c;
    switch (direction) {
        case 0:  // up
            a = {cx, cy - half}; b = {cx - half, cy + half}; c = {cx + half, cy + half}; break;
        case 1:  // down
            a = {cx, cy + half}; b = {cx - half, cy - half}; c = {cx + half, cy - half}; break;
        case 2:  // left
            a = {cx - half, cy}; b = {cx + half, cy - half}; c = {cx + half, cy + half}; break;
        default:  // right
            a = {cx + half, cy}; b = {cx - half, cy - half}; c = {cx - half, cy + half}; break;
    }
    target->DrawLine(a, b, brush, 2.0f);
    target->DrawLine(b, c, brush, 2.0f);
    target->DrawLine(c, a, brush, 2.0f);
}

void DrawBar(ID2D1RenderTarget* target, ExcelGrid* grid, const BarGeometry& g, D2DScrollbar* bar) {
    if (!target || !bar->visible) return;
    // Done before the brush is made, so the rectangles are up to date for hover and drag even when
    // painting stops there.
    Layout(grid, g, bar);
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(target->CreateSolidColorBrush(D2D1::ColorF(0.902f, 0.929f, 0.961f, 1.0f), &brush))) return;
    target->FillRectangle(bar->trackRect, brush);
    brush->SetColor(D2D1::ColorF(0.561f, 0.682f, 0.82f, 1.0f));
    target->FillRectangle(bar->thumbRect, brush);
    brush->SetColor(D2D1::ColorF(0.25f, 0.25f, 0.25f, 1.0f));
    float cx = (bar->thumbRect.left + bar->thumbRect.right) / 2;
    float cy = (bar->thumbRect.top + bar->thumbRect.bottom) / 2;
    float half = 0.3f * grid->scrollbarSize;
    // Three grip lines across the middle of the thumb, 3 apart.
    for (int i = -1; i <= 1; ++i) {
        if (g.vertical)
            target->DrawLine({cx - half, cy + 3.0f * i}, {cx + half, cy + 3.0f * i}, brush, 1.5f);
        else
            target->DrawLine({cx + 3.0f * i, cy - half}, {cx + 3.0f * i, cy + half}, brush, 1.5f);
    }
    brush->SetColor(D2D1::ColorF(0.88f, 0.88f, 0.88f, 1.0f));
    target->FillRectangle(bar->button1Rect, brush);
    target->FillRectangle(bar->button2Rect, brush);
    brush->SetColor(D2D1::ColorF(3 / 255.0f, 105 / 255.0f, 161 / 255.0f, 1.0f));
    float triangle = 0.15f * grid->scrollbarSize;
    DrawTriangle(target, brush, bar->button1Rect, triangle, g.vertical ? 0 : 2);
    DrawTriangle(target, brush, bar->button2Rect, triangle, g.vertical ? 1 : 3);
    brush->Release();
}

// A press on one bar: arrows step, the thumb starts a drag, the track pages.
void PressBar(ExcelGrid* grid, D2DScrollbar* bar, float along, float x, float y, int64_t step, double* scroll) {
    // The position is the content offset at the view's start, so it ends one view before the
    // content does; content that fits gives 0.
    int64_t maxPosition = std::max<int64_t>(0, bar->contentSize - bar->viewportSize);
    // The bar's identity tells the axis, and along must be the pointer's coordinate on that same
    // axis.
    bool before = along < (bar == &grid->vScrollbar ? bar->thumbRect.top : bar->thumbRect.left);
    if (Inside(bar->button1Rect, x, y) || Inside(bar->button2Rect, x, y)) {
        // Marks the press so that the release counts as ending something; paging on the track sets
        // no mark.
        bar->arrowPressed = 1;
        bar->position = Inside(bar->button1Rect, x, y) ? std::max<int64_t>(0, bar->position - step)
                                                        : std::min(maxPosition, bar->position + step);
    } else if (Inside(bar->thumbRect, x, y)) {
        // Grabbing the thumb moves nothing yet: the anchor is where the next drag distance is
        // measured from, and the scroll offset stays as it is.
        bar->dragAnchor = along;
        bar->dragging = 1;
        return;
    } else if (Inside(bar->trackRect, x, y)) {
        // Pages by one view and stops at the ends: from 850 with a view of 100 and a maximum of
        // 900 it goes to 900.
        bar->position = before ? std::max<int64_t>(0, bar->position - bar->viewportSize)
                               : std::min(maxPosition, bar->position + bar->viewportSize);
    } else {
        return;
    }
    *scroll = static_cast<double>(bar->position);
}

// Moves the position by the distance since the anchor, scaled from thumb travel to content; true
// when the position changed. The track and thumb lengths are those of the last layout.
bool DragBar(ExcelGrid* grid, D2DScrollbar* bar, float along, float margin, bool horizontal, double* scroll) {
    float track = horizontal ? bar->trackRect.right - bar->trackRect.left : bar->trackRect.bottom - bar->trackRect.top;
    float thumb = horizontal ? bar->thumbRect.right - bar->thumbRect.left : bar->thumbRect.bottom - bar->thumbRect.top;
    float free = track - thumb;
    // A thumb that fills the track has nowhere to go, and the division below needs a travel above
    // zero.
    if (free <= 0) return false;
    int64_t maxPosition = std::max<int64_t>(0, bar->contentSize - bar->viewportSize);
    double delta = along - bar->dragAnchor;
    // Within the margin of an end, a pull further outward is ignored and the anchor stays put.
    if ((bar->position <= margin && delta < 0) || (bar->position >= maxPosition - margin && delta > 0)) return false;
    // With a free travel of 270 and a maximum of 900, a pull of 3 moves the content by 10.
    double moved = delta / free * static_cast<double>(maxPosition);
    // Sideways moves of less than 2 units are dropped for good, since the anchor follows the
    // pointer.
    if (horizontal && std::fabs(moved) < 2) {
        bar->dragAnchor = along;
        return false;
    }
    int64_t newPosition = std::clamp<int64_t>(bar->position + static_cast<int64_t>(moved), 0, maxPosition);
    // The anchor is left alone here, so small vertical pulls add up until they make a whole unit.
    if (newPosition == bar->position) return false;
    bar->position = newPosition;
    *scroll = static_cast<double>(newPosition);
    bar->dragAnchor = along;
    if (grid->hwnd) InvalidateRect(grid->hwnd, nullptr, FALSE);
    return true;
}

}  // namespace

void InitD2DScrollbars(ExcelGrid* grid) {
    if (!grid) return;
    for (D2DScrollbar* bar : {&grid->vScrollbar, &grid->hScrollbar}) {
        *bar = D2DScrollbar{};
        bar->visible = 1;
        // Starting sizes that hold until the first UpdateD2DScrollbars replaces them.
        bar->contentSize = 1000;
        bar->viewportSize = 100;
    }
}

void UpdateD2DScrollbars(ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (!grid) return;
    double totalHeight = Grid_GetLogicalRowCount(grid) < 1 ? 0.0 : Grid_TotalRowsHeight(grid);
    // The left edge of the column just past the last one is the width of all the shown columns.
    double totalWidth = Grid_ColumnLeft(grid, grid->colCount);
    // The cell area the paint draws into and hit tests read.
    const GridContentRect content = Grid_GetContentRect(grid, viewWidth, viewHeight);
    float viewportWidth = content.width;
    float viewportHeight = content.height;
    if (viewportWidth != grid->lastScrollbarViewportWidth || viewportHeight != grid->lastScrollbarViewportHeight) {
        grid->lastScrollbarViewportWidth = viewportWidth;
        grid->lastScrollbarViewportHeight = viewportHeight;
        grid->lastUpdateTick = 0;
    }
    struct Axis {
        D2DScrollbar* bar;
        double total;
        float viewport;
        double* scroll;
    };
    // Both axes take the same steps; the pointer to the scroll offset lets the loop correct it in
    // the grid itself.
    for (const Axis& axis : {Axis{&grid->vScrollbar, totalHeight, viewportHeight, &grid->scrollY},
                             Axis{&grid->hScrollbar, totalWidth, viewportWidth, &grid->scrollX}}) {
        axis.bar->contentSize = static_cast<int64_t>(axis.total);
        axis.bar->viewportSize = static_cast<int64_t>(axis.viewport);
        axis.bar->visible = axis.total > axis.viewport ? 1 : 0;
        double maxScroll = std::max(0.0, axis.total - axis.viewport);
        // When the table shrinks or the view grows, the offset is pulled back: a total of 500 in a
        // view of 480 allows 20 at most, so 35 becomes 20.
        if (*axis.scroll > maxScroll) {
            *axis.scroll = maxScroll;
            grid->lastUpdateTick = 0;
        }
        // Taken after the offset was held to its range, so bar and offset agree except for the
        // dropped fraction.
        axis.bar->position = static_cast<int64_t>(*axis.scroll);
    }
}

void Grid_FollowTableSize(ExcelGrid* grid) {
    if (grid && grid->searchViewWidth > 0 && grid->searchViewHeight > 0)
        UpdateD2DScrollbars(grid, grid->searchViewWidth, grid->searchViewHeight);
}

void DrawD2DScrollbarVertical(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (grid) DrawBar(target, grid, VerticalBar(grid, viewWidth, viewHeight), &grid->vScrollbar);
}

void DrawD2DScrollbarHorizontal(ID2D1RenderTarget* target, ExcelGrid* grid, float viewWidth, float viewHeight) {
    if (grid) DrawBar(target, grid, HorizontalBar(grid, viewWidth, viewHeight), &grid->hScrollbar);
}

bool HandleD2DScrollbarMouse(ExcelGrid* grid, float x, float y, int buttonDown, float viewWidth, float viewHeight) {
    if (!grid || !buttonDown) return false;
    BarGeometry vertical = VerticalBar(grid, viewWidth, viewHeight);
    BarGeometry horizontal = HorizontalBar(grid, viewWidth, viewHeight);
    // The square where the bars would meet belongs to neither. A press there is reported as
    // handled without doing anything, so that it does not reach the cells.
    D2D1_RECT_F corner = {vertical.bar.left, horizontal.bar.top, vertical.bar.right, horizontal.bar.bottom};
    if (grid->vScrollbar.visible && Inside(vertical.bar, x, y)) {
        // The rectangles may date from another view size or position, so they are laid out afresh
        // before the press is matched against them.
        Layout(grid, vertical, &grid->vScrollbar);
        PressBar(grid, &grid->vScrollbar, y, x, y, kRowArrowStep, &grid->scrollY);
        return true;
    }
    if (Inside(corner, x, y)) return true;
    if (grid->hScrollbar.visible && Inside(horizontal.bar, x, y)) {
        Layout(grid, horizontal, &grid->hScrollbar);
        PressBar(grid, &grid->hScrollbar, x, x, y, kColumnArrowStep, &grid->scrollX);
        return true;
    }
    return false;
}

bool HandleD2DScrollbarDrag(ExcelGrid* grid, float x, float y) {
    if (!grid) return false;
    // A running drag takes the pointer wherever it is, even off the bar, and leaves the hover
    // marks untouched.
    if (grid->vScrollbar.dragging) return DragBar(grid, &grid->vScrollbar, y, 2, false, &grid->scrollY);
    if (grid->hScrollbar.dragging) return DragBar(grid, &grid->hScrollbar, x, 5, true, &grid->scrollX);
    bool changed = false;
    for (D2DScrollbar* bar : {&grid->vScrollbar, &grid->hScrollbar}) {
        int hover = Inside(bar->thumbRect, x, y) ? 1 : 0;
        if (hover != bar->thumbHover) changed = true;
        bar->thumbHover = hover;
    }
    // True asks for a repaint: a thumb was entered or left.
    return changed;
}

bool HandleD2DScrollbarMouseUp(ExcelGrid* grid) {
    if (!grid) return false;
    // Read before the loop below clears the marks; false tells the caller that the release ended
    // nothing on the bars.
    bool active = grid->vScrollbar.dragging || grid->vScrollbar.arrowPressed || grid->hScrollbar.dragging ||
                  grid->hScrollbar.arrowPressed;
    for (D2DScrollbar* bar : {&grid->vScrollbar, &grid->hScrollbar}) bar->dragging = bar->arrowPressed = 0;
    if (!active) return false;
    if (grid->spreadsheet) {
        grid->lastUpdateTick = 0;
        if (grid->hwnd) InvalidateRect(grid->hwnd, nullptr, FALSE);
    }
    return true;
}
