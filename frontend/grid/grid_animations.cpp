/*
 * Keeps timed highlights over grid cells and paints them as they fade. The grid owns a fixed-size
 * array of entries: adding one stamps its start tick and arms a window timer, and a tick removes
 * ended entries, compares the others' fade step with the one last painted and sets the timer again
 * for the nearest step. Painting stores the step it drew in the entry, which is how tick and paint
 * agree on what is on screen. Entries name physical rows, so a highlight finds its displayed place
 * anew at each paint. Adding is refused until the array has been allocated.
 */
#include "grid/grid_animations.h"

#include <algorithm>
#include <new>

#include "grid/grid_rows.h"
#include "platform/system.h"
#include "platform/window_api.h"

namespace {

constexpr UINT kShortestFrameMs = 16;

// How far a highlight's fade has gone, in whole steps (kHighlightFadeSteps at its end).
int FadeStep(const CellAnimation& entry, DWORD now) {
    // A zero or negative duration counts as already finished, which also keeps the division below
    // from dividing by zero.
    if (entry.duration <= 0) return kHighlightFadeSteps;
    // The unsigned 32-bit difference stays right when the tick counter wraps. It is widened before
    // it is multiplied by the step count, so long fades do not overflow.
    const long long elapsed = static_cast<long long>(static_cast<DWORD>(now - entry.startTick));
    return static_cast<int>(std::min<long long>(kHighlightFadeSteps, elapsed * kHighlightFadeSteps / entry.duration));
}

// Milliseconds from `now` to the highlight's next step (or its end).
DWORD UntilNextStep(const CellAnimation& entry, DWORD now) {
    const int step = FadeStep(entry, now);
    // Rounded up to the first millisecond at which FadeStep gives the next step. With a duration
    // of 1000 and step 0 this is 1023 / 24 = 42: at 42 ms the step is 1, at 41 ms still 0.
    const long long next = (static_cast<long long>(step + 1) * entry.duration + kHighlightFadeSteps - 1) / kHighlightFadeSteps;
    const long long elapsed = static_cast<long long>(static_cast<DWORD>(now - entry.startTick));
    return static_cast<DWORD>(std::max<long long>(0, next - elapsed));
}

}  // namespace

void AnimationSystem_Init(ExcelGrid* grid) {
    if (!grid) return;
    grid->animations.entries = new (std::nothrow) CellAnimation[kAnimationCapacity]();
    grid->animations.count = 0;
    // A failed allocation leaves a capacity of 0 and no entries, so later adds return false
    // instead of writing.
    grid->animations.capacity = grid->animations.entries ? kAnimationCapacity : 0;
    grid->animations.timerId = 0;
}

bool AnimationSystem_Add(ExcelGrid* grid, int column, int physicalRow, int type, int durationMs) {
    if (!grid) return false;
    AnimationSystem& system = grid->animations;
    if (!system.entries || system.count >= system.capacity) return false;
    if (column < 0 || column >= grid->colCount || physicalRow < 0 || physicalRow >= grid->rowCount) return false;
    // A shown step of -1 equals no real step, so the next tick reports a change and the highlight
    // gets its first paint.
    system.entries[system.count++] = {column, physicalRow, type, durationMs, GetTickCount(), -1};
    // The first frame comes at the next tick; the ticks after it follow the steps.
    if (grid->hwnd) system.timerId = SetTimer(grid->hwnd, IDT_ANIMATION, kShortestFrameMs, nullptr);
    return true;
}

void AnimationSystem_Clear(ExcelGrid* grid) {
    if (!grid || grid->animations.count == 0) return;
    grid->animations.count = 0;
    if (grid->animations.timerId) KillTimer(grid->hwnd, IDT_ANIMATION);
    grid->animations.timerId = 0;
    if (grid->hwnd) InvalidateRect(grid->hwnd, nullptr, FALSE);
}

bool AnimationSystem_Tick(ExcelGrid* grid) {
    if (!grid || !grid->animations.entries) return false;
    AnimationSystem& system = grid->animations;
    DWORD now = GetTickCount();
    bool changed = false;
    DWORD wait = 0;
    // Goes from the end because a removed entry is replaced by the last one, which this order has
    // already visited.
    for (int i = system.count - 1; i >= 0; --i) {
        const CellAnimation& entry = system.entries[i];
        if (now - entry.startTick >= static_cast<DWORD>(std::max(entry.duration, 0))) {
            // From here `entry` names the slot's new content, so the loop must go on without using
            // it.
            system.entries[i] = system.entries[--system.count];
            changed = true;
            continue;
        }
        changed = changed || FadeStep(entry, now) != entry.shownStep;
        const DWORD until = UntilNextStep(entry, now);
        // A wait of 0 means none found yet. A live entry is at least 1 ms from its next step, so 0
        // cannot be a real wait.
        wait = (wait == 0) ? until : std::min(wait, until);
    }
    if (system.count == 0) {
        if (system.timerId) KillTimer(grid->hwnd, IDT_ANIMATION);
        system.timerId = 0;
    } else if (grid->hwnd) {
        // Setting a timer with the same window and id replaces the running one, so there is one
        // timer however many highlights run.
        system.timerId = SetTimer(grid->hwnd, IDT_ANIMATION, std::max<DWORD>(wait, kShortestFrameMs), nullptr);
    }
    return changed;
}

namespace {

// Where a highlight is drawn, relative to the cell area, culled by the view
// actually shown (the cell area of the last paint); false when out of view
// or on a hidden row (which has no place).
bool PlaceAnimation(ExcelGrid* grid, const CellAnimation& entry, const GridContentRect& content, D2D1_RECT_F* rect) {
    int logical = Grid_PhysicalToLogicalRow(grid, entry.row);
    if (logical < 0) return false;
    *rect = Grid_BoxInView(grid, Grid_GetLogicalCellRect(grid, entry.column, logical));
    // A box that just touches the edge counts as in view, since its outline reaches inside.
    return !(rect->right < 0 || rect->left > content.width || rect->bottom < 0 || rect->top > content.height);
}

GridContentRect ShownContent(const ExcelGrid* grid) {
    return Grid_GetContentRect(grid, grid->searchViewWidth, grid->searchViewHeight);
}

// Half the widest outline a highlight draws, with a pixel to spare for antialiasing.
constexpr float kAnimationOverhang = 3.0f;

}  // namespace

bool AnimationSystem_Area(ExcelGrid* grid, D2D1_RECT_F* area) {
    if (!grid || !area || !grid->animations.entries) return false;
    GridContentRect content = ShownContent(grid);
    bool any = false;
    for (int i = 0; i < grid->animations.count; ++i) {
        D2D1_RECT_F rect;
        if (!PlaceAnimation(grid, grid->animations.entries[i], content, &rect)) continue;
        if (!any) *area = rect;
        area->left = std::min(area->left, rect.left);
        area->top = std::min(area->top, rect.top);
        area->right = std::max(area->right, rect.right);
        area->bottom = std::max(area->bottom, rect.bottom);
        any = true;
    }
    if (!any) return false;
    // From the cell area's coordinates to the view's.
    *area = {area->left + content.left - kAnimationOverhang, area->top + content.top - kAnimationOverhang,
             area->right + content.left + kAnimationOverhang, area->bottom + content.top + kAnimationOverhang};
    return true;
}

void DrawAnimations(ID2D1RenderTarget* target, ExcelGrid* grid) {
    if (!target || !grid || grid->animations.count == 0) return;
    GridContentRect content = ShownContent(grid);
    ID2D1SolidColorBrush* brush = nullptr;
    if (FAILED(target->CreateSolidColorBrush(D2D1::ColorF(1, 1, 1, 1), &brush))) return;
    DWORD now = GetTickCount();
    for (int i = 0; i < grid->animations.count; ++i) {
        CellAnimation& entry = grid->animations.entries[i];
        D2D1_RECT_F rect;
        if (!PlaceAnimation(grid, entry, content, &rect)) continue;
        // Drawn at its fade's step, so that it looks the same until the next one.
        entry.shownStep = FadeStep(entry, now);
        // Step 6 of 24 gives 0.75, so a filled highlight is then drawn at an opacity of 0.6 * 0.75
        // = 0.45.
        float fade = 1.0f - static_cast<float>(entry.shownStep) / kHighlightFadeSteps;
        switch (entry.type) {
            case 0:
                brush->SetColor(D2D1::ColorF(1.0f, 0.5f, 0.0f, fade));
                target->DrawRectangle(rect, brush, 3.0f);
                break;
            case 1: brush->SetColor(D2D1::ColorF(1.0f, 0.65f, 0.0f, 0.6f * fade)); target->FillRectangle(rect, brush); break;
            case 2: brush->SetColor(D2D1::ColorF(1.0f, 0.0f, 0.0f, 0.6f * fade)); target->FillRectangle(rect, brush); break;
            case 3: brush->SetColor(D2D1::ColorF(0.0f, 0.5f, 1.0f, 0.6f * fade)); target->FillRectangle(rect, brush); break;
            default: break;
        }
    }
    // The brush belongs to this call; the return above is reached only when none was made.
    brush->Release();
}

void AnimationSystem_Cleanup(ExcelGrid* grid) {
    if (!grid) return;
    if (grid->animations.timerId) KillTimer(grid->hwnd, IDT_ANIMATION);
    grid->animations.timerId = 0;
    delete[] grid->animations.entries;
    // With no entries, a later add or tick returns false at its first checks.
    grid->animations.entries = nullptr;
    grid->animations.count = 0;
}
