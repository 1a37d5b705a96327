#include "shell/table_control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "grid/background_edits.h"
#include "grid/clipboard.h"
#include "grid/formula_row.h"
#include "grid/grid_animations.h"
#include "grid/grid_paint.h"
#include "grid/grid_rows.h"
#include "grid/grid_scrollbars.h"
#include "grid/structure_edits.h"
#include "grid/viewport_cache.h"
#include "panels/formula_panel.h"
#include "platform/text_convert.h"
#include "shell/background_operations.h"
#include "shell/fuzzy_index_manager.h"
#include "shell/graphics_utils.h"
#include "shell/logger.h"
#include "shell/status_bar.h"
#include "shell/status_bar_pointer.h"
#include "shell/tab_container.h"
#include "shell/table_control_input.h"

namespace {

const WCHAR kClassName[] = u"TableControlClass";
constexpr int kEventQueueCapacity = 200;
constexpr DWORD kQuickPaintMs = 99;
constexpr int kRepaintLoopLimit = 50;

HINSTANCE g_instance = nullptr;
bool g_painting = false;
DWORD g_lastPaintTick = 0;
bool g_hasPainted = false;
int g_quickPaints = 0;
int g_repaintLoopWarnings = 0;

float dpiScaleOf(HWND hwnd) {
    UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 96;
    if (dpi == 0) dpi = 96;
    return static_cast<float>(dpi) / 96.0f;
}

// Device pixels per DIP of what the render target draws.
float targetPixelsPerDip(ID2D1RenderTarget* rt) {
    FLOAT dpiX = 96, dpiY = 96;
    rt->GetDpi(&dpiX, &dpiY);
    return dpiX > 0 ? dpiX / 96.0f : 1.0f;
}

// Repaints a part of the view given in DIPs, rounded out to whole pixels.
void invalidateArea(TableControl* tc, const D2D1_RECT_F& area) {
    if (!tc->renderTarget) {
        TableControl_Invalidate(tc);
        return;
    }
    const float pixels = targetPixelsPerDip(tc->renderTarget);
    RECT dirty = {static_cast<LONG>(std::floor(area.left * pixels)), static_cast<LONG>(std::floor(area.top * pixels)),
                  static_cast<LONG>(std::ceil(area.right * pixels)), static_cast<LONG>(std::ceil(area.bottom * pixels))};
    InvalidateRect(tc->hwnd, &dirty, FALSE);
}

void killTimer(TableControl* tc, UINT_PTR id, UINT_PTR* stored) {
    if (*stored) KillTimer(tc->hwnd, id);
    *stored = 0;
}

// The render target of the window at its dpi, sized to the client area.
bool createRenderTarget(TableControl* tc) {
    RECT rc{};
    if (tc->hwnd) GetClientRect(tc->hwnd, &rc);
    const float dpi = tc->hwnd ? static_cast<float>(GetDpiForWindow(tc->hwnd)) : 96.0f;
    const UINT32 w = rc.right > 0 ? static_cast<UINT32>(rc.right) : 1;
    const UINT32 h = rc.bottom > 0 ? static_cast<UINT32>(rc.bottom) : 1;
    HRESULT hr = tc->d2dFactory->CreateHwndRenderTarget(
        D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                     D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi,
                                     dpi),
        D2D1::HwndRenderTargetProperties(tc->hwnd, D2D1::SizeU(w, h)), &tc->renderTarget);
    if (FAILED(hr)) {
        tc->renderTarget = nullptr;
        Log_Write(LOG_LEVEL_ERROR, "[TableControl] CreateHwndRenderTarget failed with hr=0x%08lX\n",
                  static_cast<unsigned long>(hr));
        return false;
    }
    return true;
}

void releaseGraphics(TableControl* tc) {
    if (tc->renderTarget) Com_Release(tc->renderTarget);
    tc->renderTarget = nullptr;
    if (tc->dwriteFactory) Com_Release(tc->dwriteFactory);
    tc->dwriteFactory = nullptr;
    if (tc->d2dFactory) Com_Release(tc->d2dFactory);
    tc->d2dFactory = nullptr;
}

void destroyGrid(TableControl* tc) {
    if (!tc->grid) return;
    Grid_ReleaseDeviceResources(tc->grid);
    Grid_DestroySpreadsheet(tc->grid);
    DestroyGrid(tc->grid);
    tc->grid = nullptr;
    tc->client = nullptr;
}

void updateScrollBarsCallback(void* context) { TableControl_UpdateScrollBars(static_cast<TableControl*>(context)); }

// Steps of creation that need the window; false after logging the failing step.
bool initRecord(TableControl* tc) {
    if (!TableControl_InitD2D(tc)) {
        Log_Write(LOG_LEVEL_ERROR, "[TableControl_Create] Direct2D initialisation failed\n");
        return false;
    }
    tc->grid = CreateGrid(26, kEmptyViewRows);
    if (!tc->grid) {
        Log_Write(LOG_LEVEL_ERROR, "[TableControl_Create] CreateGrid failed\n");
        return false;
    }
    InitGridMetrics(tc->grid, dpiScaleOf(tc->hwnd));
    tc->grid->hwnd = tc->hwnd;
    InitGridResources(tc->grid, tc->renderTarget, tc->dwriteFactory);
    InitD2DScrollbars(tc->grid);
    UpdateD2DScrollbars(tc->grid, static_cast<float>(tc->width), static_cast<float>(tc->height));
    if (!Grid_InitSpreadsheet(tc->grid)) {
        Log_Write(LOG_LEVEL_ERROR, "[TableControl_Create] Grid_InitSpreadsheet failed\n");
        return false;
    }
    tc->client = tc->grid->spreadsheet;
    if (!TableControl_RegisterGlobalIndexingCallback(tc))
        Log_Write(LOG_LEVEL_WARN, "[TableControl_Create] The handle-wide indexing callback was not registered\n");
    TableControl_UpdateDPI(tc);
    for (int i = 0; i < kTableOperationCount; ++i) {
        tc->operations[i] = nullptr;
        tc->operationSlots[i] = -1;
    }
    tc->eventQueue = EventQueue_Create(kEventQueueCapacity);
    if (!tc->eventQueue) Log_Write(LOG_LEVEL_WARN, "[TableControl_Create] No event queue: progress will not show\n");
    TableControl_UpdateScrollBars(tc);
    SetFocus(tc->hwnd);
    tc->caretTimerId = SetTimer(tc->hwnd, IDT_CARET, 500, nullptr);
    SetSearchBoxCloseCallback(tc->grid, updateScrollBarsCallback, tc);
    return true;
}

// Everything but the window itself, in the order that keeps engine callbacks
// away from a record being torn down.
void teardown(TableControl* tc) {
    for (int i = 0; i < kTableOperationCount; ++i) {
        if (!tc->operations[i]) continue;
        AsyncOperation* op = tc->operations[i];
        ss_async_destroy(op);
        ReleaseLoadContext(op);
        tc->operations[i] = nullptr;
    }
    tc->operationCount = 0;
    if (tc->grid) Grid_DropQueuedSteps(tc->grid);
    if (tc->grid) Grid_ReleaseHistoryStep(tc->grid);
    if (tc->grid) Grid_ReleaseRowDelete(tc->grid);
    if (tc->grid) Grid_ReleaseIndexRebuild(tc->grid);
    if (tc->client) TableControl_UnregisterGlobalIndexingCallback(tc);
    killTimer(tc, IDT_CARET, &tc->caretTimerId);
    killTimer(tc, IDT_EVENT_QUEUE, &tc->queueTimerId);
    killTimer(tc, TIMER_ID_ASYNC_OPERATIONS, &tc->pollingTimerId);
    if (tc->eventQueue) EventQueue_Destroy(tc->eventQueue);
    tc->eventQueue = nullptr;
    std::free(tc->filePath);
    tc->filePath = nullptr;
    std::free(tc->savePath);
    tc->savePath = nullptr;
    tc->saveOperation = nullptr;
    // The next fuzzy-index command must not reach a freed client.
    HMTManager_Unbind(TableControl_GetFuzzyIndexManager(), tc->client);
    if (tc->client && tc->client->handle && ss_get_storage_mode(tc->client->handle) == 1)
        ss_close_paged_storage(tc->client->handle);
    // The status bar must not keep reading a grid that is about to go.
    if (g_statusBar && tc->grid && g_statusBar->grid == tc->grid) StatusBar_SetGrid(g_statusBar, nullptr);
    destroyGrid(tc);
    releaseGraphics(tc);
}

// The band at the bottom of the view where the search box is docked.
void invalidateSearchBand(TableControl* tc) {
    const ExcelGrid* grid = tc->grid;
    invalidateArea(tc, {0, grid->searchBox.y - 2, grid->searchViewWidth, grid->searchViewHeight});
}

// What of the table running operations have drawn again at every tick: the
// whole view for what shows in the table itself (a load's rows as they
// arrive, the replace box's state), only the search box's band for the
// box's own operations that it shows, and nothing for the rest. The grid's
// own changes on a worker (an undo or redo, a row deletion, an index
// rebuild, the steps queued behind them), work beside the window (a long
// paste's split, a filter's row map, a clear of shown rows), the operations
// followed to their end (a filter, an edit of many cells, a save) and the
// box's search of a column or its index build show their progress in the
// status bar alone, and the table is drawn again when they end: drawing it
// every tick meanwhile cost the window's thread a paint per tick for as
// long as they ran, which grows with the rows.
void repaintRunningWork(TableControl* tc) {
    const ExcelGrid* grid = tc->grid;
    bool searchBand = false;
    for (int slot = 0; slot < kAsyncOperationSlotCount; ++slot) {
        if (!grid->asyncSlots[slot].active) continue;
        if (slot == grid->historyStepSlot || slot == grid->rowDeleteSlot || slot == grid->indexRebuildSlot ||
            slot == grid->queuedStepSlot || grid->asyncSlots[slot].besideWindow)
            continue;
        bool shownInBox = false;
        if (SearchBox_OwnsSlot(grid, slot, &shownInBox)) {
            searchBand = searchBand || shownInBox;
            continue;
        }
        bool followedToItsEnd = false;
        for (int i = 0; i < kTableOperationCount; ++i)
            followedToItsEnd = followedToItsEnd || (tc->operations[i] && !tc->operationIsLoad[i] && tc->operationSlots[i] == slot);
        if (!followedToItsEnd) {
            TableControl_Invalidate(tc);
            return;
        }
    }
    if (searchBand) invalidateSearchBand(tc);
}

void onTimer(TableControl* tc, UINT_PTR id) {
    switch (id) {
    case IDT_SEARCH_CARET:
        // The caret and the running search's mark blink inside the box, which
        // is docked at the bottom of the view: only that band is drawn again.
        if (SearchBox_WantsCaretRepaint(tc->grid)) invalidateSearchBand(tc);
        break;
    case IDT_CARET:
        // The replace box's caret, in the box docked at the bottom of the
        // view: only the box is drawn again.
        if (ReplaceBox_WantsCaretRepaint(tc->grid)) {
            const ReplaceBox& box = tc->grid->replaceBox;
            invalidateArea(tc, {box.x, box.y - 2, box.x + box.width, box.y + box.height});
        }
        break;
    case IDT_REPLACE_POLL:
        CheckReplaceCompletion(tc->grid);
        break;
    case IDT_FORMULA_CARET:
        if (FormulaPanel_OnCaretTimer(tc->grid)) TableControl_Invalidate(tc);
        break;
    case TIMER_ID_ASYNC_OPERATIONS: {
        tc->pollingTimerId = TIMER_ID_ASYNC_OPERATIONS;  // pastes and row deletions start it on the grid's window
        CleanupCompleted(tc);
        TableControl_PollOperations(tc);
        // A step that ended may have moved columns, and their indexes with
        // them; a rebuild that ended may have dropped a fuzzy index.
        const bool stepping = tc->grid->historyStepOperation || tc->grid->indexRebuildOperation;
        const bool rebuilding = Grid_PollHistoryStep(tc->grid) | Grid_PollRowDelete(tc->grid) |
                                Grid_PollIndexRebuild(tc->grid) | Clipboard_PollPaste(tc->grid) |
                                BackgroundEdits_PollClear(tc->grid) |
                                Grid_StartQueuedSteps(tc->grid) |
                                Grid_PollRowMapFetch(tc->grid);
        if (stepping && !tc->grid->historyStepOperation && !tc->grid->indexRebuildOperation)
            TableControl_RefreshIndexState(tc);
        FormulaRow_AfterEdits(tc->grid);
        const bool searchBusy = SearchBox_OnPollTimer(tc->grid);
        bool anyActive = false;
        for (const AsyncOperationSlot& slot : tc->grid->asyncSlots) anyActive = anyActive || slot.active;
        if (anyActive) {
            repaintRunningWork(tc);
        } else if (tc->operationCount == 0 && !tc->loading && !rebuilding && !searchBusy) {
            killTimer(tc, TIMER_ID_ASYNC_OPERATIONS, &tc->pollingTimerId);
        }
        break;
    }
    case IDT_EVENT_QUEUE:
        ProcessEventQueue(tc);
        if (EventQueue_IsEmpty(tc->eventQueue) && tc->operationCount == 0)
            killTimer(tc, IDT_EVENT_QUEUE, &tc->queueTimerId);
        break;
    case IDT_WHEEL_FRAME:
        KillTimer(tc->hwnd, IDT_WHEEL_FRAME);
        tc->wheelFrameWaiting = 0;
        TableControl_InvalidateForWheel(tc);
        break;
    case IDT_SCROLL_END:
        KillTimer(tc->hwnd, IDT_SCROLL_END);
        // The view's load, held back while the scroll went on, is asked for
        // now: by the wheel's frame still to come, else here without drawing
        // the view again when the picture shown is the view, drawn from the
        // cache (a wheel burst's last frame stands; the load repaints when it
        // arrives).
        tc->grid->lastUpdateTick = 0;
        if (tc->wheelFrameWaiting) break;
        if (!TableControl_LoadShownViewAfterScroll(tc)) TableControl_Invalidate(tc);
        break;
    case IDT_ANIMATION: {
        // Only the highlighted cells change from frame to frame; the area is
        // taken before the tick so that a highlight that ends is wiped.
        D2D1_RECT_F area{};
        const bool shown = AnimationSystem_Area(tc->grid, &area);
        if (AnimationSystem_Tick(tc->grid) && shown) invalidateArea(tc, area);
        break;
    }
    default:
        break;
    }
}

// A change still running on a worker (Replace All, an undo, a large paste
// or deletion) marks the tab only when it ends; it is an unsaved change
// already, and closing must not let it go unasked.
bool tabIsModified(HWND table) {
    TableControl* tc = TableControl_FromWindow(table);
    return tc && (tc->modified || Grid_ChangeRunning(tc->grid));
}

void tabUpdateDpi(HWND table) { TableControl_UpdateDPI(TableControl_FromWindow(table)); }

// The process-wide status bar follows the active tab's grid.
void tabBindStatusBar(HWND table) {
    TableControl* tc = TableControl_FromWindow(table);
    if (tc) StatusBar_SetGrid(g_statusBar, tc->grid);
}

bool tabAcceptOpenEdit(HWND table) { return TableControl_AcceptOpenEdit(TableControl_FromWindow(table)); }

}  // namespace

TableControl* TableControl_FromWindow(HWND hwnd) {
    return hwnd ? reinterpret_cast<TableControl*>(GetWindowLongPtrW(hwnd, 0)) : nullptr;
}

bool TableControl_RegisterClass(HINSTANCE instance) {
    g_instance = instance;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = TableControl_WindowProc;
    wc.cbWndExtra = 8;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc)) return false;
    static const TabTableCalls calls = {tabIsModified, tabBindStatusBar, tabUpdateDpi, tabAcceptOpenEdit};
    TabContainer_SetTableCalls(&calls);
    return true;
}

TableControl* TableControl_Create(HWND parent, int x, int y, int width, int height) {
    HWND hwnd = CreateWindowExW(0, kClassName, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_TABSTOP, x, y, width,
                                height, parent, nullptr, g_instance, nullptr);
    if (!hwnd) {
        Log_Write(LOG_LEVEL_ERROR, "[TableControl_Create] CreateWindowExW failed\n");
        return nullptr;
    }
    return TableControl_FromWindow(hwnd);
}

void TableControl_Destroy(TableControl* tc) {
    if (tc && tc->hwnd) DestroyWindow(tc->hwnd);
}

bool TableControl_InitD2D(TableControl* tc) {
    if (!tc) return false;
    if (!tc->d2dFactory && FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &tc->d2dFactory))) {
        tc->d2dFactory = nullptr;
        return false;
    }
    if (!tc->dwriteFactory && FAILED(DWrite_GetSharedFactory(&tc->dwriteFactory))) {
        tc->dwriteFactory = nullptr;
        return false;
    }
    return tc->renderTarget || createRenderTarget(tc);
}

void TableControl_ReleaseDeviceResources(TableControl* tc) {
    if (!tc) return;
    if (tc->grid) Grid_ReleaseDeviceResources(tc->grid);
    if (tc->renderTarget) Com_Release(tc->renderTarget);
    tc->renderTarget = nullptr;
}

namespace {

// The pixel a wheel scroll's frame is asked for by: any other change drawn
// meanwhile makes the area to draw larger than it, and the frame is then
// drawn whole.
constexpr RECT kWheelMarker = {1, 1, 2, 2};

// Whether something is drawn over the cells that does not move with them.
bool OverlayOnCells(TableControl* tc) {
    const ExcelGrid* grid = tc->grid;
    D2D1_RECT_F animated{};
    return grid->searchBox.isActive || grid->replaceBox.isActive || grid->editor.isActive ||
           grid->contextMenu.isActive || grid->contextMenuHamburgerOpen || FormulaPanel_IsOpen(grid) ||
           AnimationSystem_Area(tc->grid, &animated) || GetCapture() == tc->hwnd;
}

// The view a whole paint of the grid as it stands draws.
TableControl::ShownPicture PictureNow(const TableControl* tc, float width, float height, float pixels) {
    const ExcelGrid* grid = tc->grid;
    const GridContentRect content = Grid_GetContentRect(grid, width, height);
    return {1,      grid->scrollX,        grid->scrollY, width,          height,
            pixels, grid->rowHeaderWidth, content.top,   content.bottom, content.right};
}

// The table's size in DIPs and the target's pixels per DIP, with the scroll
// offsets held to the table's size as a paint holds them before drawing.
struct ViewSize {
    float width, height, pixels;
};

ViewSize HeldViewSize(TableControl* tc) {
    RECT rc{};
    GetClientRect(tc->hwnd, &rc);
    const float scale = dpiScaleOf(tc->hwnd);
    const ViewSize size = {static_cast<float>(rc.right) / scale, static_cast<float>(rc.bottom) / scale,
                           tc->renderTarget ? targetPixelsPerDip(tc->renderTarget) : scale};
    if (tc->grid) UpdateD2DScrollbars(tc->grid, size.width, size.height);
    return size;
}

// Whether the picture on the surface is the whole view of the grid as it
// stands, apart from what waits in the window's invalid part: the record
// of the last whole paint, kept by every paint since, at the same offsets
// and layout. A part drawn alone is right only over such a picture.
bool ShowsView(const TableControl* tc, const ViewSize& size) {
    return tc->grid && tc->picture.valid && PictureNow(tc, size.width, size.height, size.pixels) == tc->picture;
}

// A wheel scroll's frame drawn by moving the picture the last whole paint
// left by the scroll since, then drawing only what that uncovered, the
// edges of the moved band and the vertical scrollbar. False, with nothing
// drawn, when anything but the vertical scroll differs from that picture:
// the frame is then drawn whole.
bool DrawScrollByMoving(TableControl* tc, ID2D1HwndRenderTarget* rt, const ViewSize& size) {
    ExcelGrid* grid = tc->grid;
    TableControl::ShownPicture& shown = tc->picture;
    const float width = size.width, pixels = size.pixels;
    // At a scale of a part of a pixel per DIP the edges drawn across pixels
    // would not move exactly with the rows.
    if (!grid || !shown.valid || pixels != std::floor(pixels) || OverlayOnCells(tc)) return false;
    TableControl::ShownPicture now = PictureNow(tc, size.width, size.height, pixels);
    now.scrollY = shown.scrollY;
    if (!(now == shown)) return false;
    const double shift = (shown.scrollY - grid->scrollY) * pixels;
    const long dy = std::lround(shift);
    if (dy == 0 || std::fabs(shift - static_cast<double>(dy)) > 1e-3) return false;
    const float top = shown.contentTop, bottom = shown.contentBottom, right = shown.contentRight;
    const RECT band = {0, static_cast<LONG>(std::ceil(top * pixels)), static_cast<LONG>(std::floor(right * pixels)),
                       static_cast<LONG>(std::floor(bottom * pixels))};
    if (std::labs(dy) >= band.bottom - band.top ||
        ScrollWindowEx(tc->hwnd, 0, static_cast<int>(dy), &band, &band, nullptr, nullptr, 0) != SIMPLEREGION)
        return false;
    // What the move uncovered runs into the band's edge on its side.
    const float moved = static_cast<float>(dy) / pixels;
    const D2D1_RECT_F areas[] = {
        {0, top - 1, right, dy > 0 ? std::max(top + moved + 1, top + 2) : top + 2},
        {0, dy < 0 ? std::min(bottom + moved - 1, bottom - 2) : bottom - 2, right, bottom + 1},
        {right, top - 1, width, bottom + 1},
    };
    rt->BeginDraw();
    rt->SetTransform(D2D1::Matrix3x2F::Identity());
    for (const D2D1_RECT_F& area : areas) {
        rt->PushAxisAlignedClip(area, D2D1_ANTIALIAS_MODE_ALIASED);
        rt->Clear(D2D1::ColorF(1, 1, 1, 1));
        grid->paintAreaSet = 1;
        grid->paintArea = area;
        DrawGrid(rt, grid, width, size.height);
        rt->PopAxisAlignedClip();
    }
    grid->paintAreaSet = 0;
    const HRESULT hr = rt->EndDraw();
    if (FAILED(hr)) {
        // Whatever is on the surface now, it is not the view: drawn whole.
        shown.valid = 0;
        TableControl_Invalidate(tc);
        return true;
    }
    shown.scrollY = grid->scrollY;
    ++tc->picturesMoved;
    return true;
}

}  // namespace

bool TableControl_LoadShownViewAfterScroll(TableControl* tc) {
    if (!tc || !tc->grid || !tc->renderTarget) return false;
    const ViewSize size = HeldViewSize(tc);
    return ShowsView(tc, size) && Grid_LoadViewAfterScroll(tc->grid, size.width, size.height);
}

void TableControl_TakeShownScroll(TableControl* tc) {
    if (!tc || !tc->grid || !tc->renderTarget || !(tc->wheelFrameWaiting || tc->wheelMoveAsked)) return;
    const ViewSize size = HeldViewSize(tc);
    TableControl::ShownPicture now = PictureNow(tc, size.width, size.height, size.pixels);
    now.scrollY = tc->picture.scrollY;
    if (!tc->picture.valid || !(now == tc->picture) || tc->grid->scrollY == tc->picture.scrollY) return;
    Grid_SetScrollPosition(tc->grid, true, static_cast<int64_t>(tc->picture.scrollY));
    if (tc->wheelFrameWaiting) {
        KillTimer(tc->hwnd, IDT_WHEEL_FRAME);
        tc->wheelFrameWaiting = 0;
    }
}

void TableControl_InvalidateForWheel(TableControl* tc) {
    if (!tc || !tc->hwnd) return;
    tc->wheelMoveAsked = 1;
    InvalidateRect(tc->hwnd, &kWheelMarker, FALSE);
}

void TableControl_OnPaint(TableControl* tc) {
    if (!tc) return;
    PAINTSTRUCT ps;
    if (!tc->renderTarget) {
        // Nothing can be drawn; validating keeps the paint from repeating.
        BeginPaint(tc->hwnd, &ps);
        EndPaint(tc->hwnd, &ps);
        return;
    }
    if (g_painting) {
        Log_Write(LOG_LEVEL_WARN, "[TableControl_OnPaint] WARNING: paint re-entered while drawing\n");
        return;
    }
    g_painting = true;
    const DWORD now = GetTickCount();
    if (g_hasPainted && now - g_lastPaintTick <= kQuickPaintMs) {
        if (++g_quickPaints > kRepaintLoopLimit) {
            Log_Write(LOG_LEVEL_WARN, "[TableControl_OnPaint] WARNING: %d paints in quick succession (repaint loop?)\n",
                      g_quickPaints);
            ++g_repaintLoopWarnings;
            g_quickPaints = 0;
        }
    } else {
        g_quickPaints = 0;
    }
    g_lastPaintTick = now;
    g_hasPainted = true;
    // This paint draws any wheel scroll waiting for its frame.
    tc->wheelFrameTick = now;
    if (tc->wheelFrameWaiting) {
        KillTimer(tc->hwnd, IDT_WHEEL_FRAME);
        tc->wheelFrameWaiting = 0;
    }

    BeginPaint(tc->hwnd, &ps);
    RECT rc{};
    GetClientRect(tc->hwnd, &rc);
    ID2D1HwndRenderTarget* rt = tc->renderTarget;
    // The offsets are held to the table's size before the picture is judged.
    const ViewSize size = HeldViewSize(tc);
    const float width = size.width, height = size.height, pixels = size.pixels;
    const RECT& dirty = ps.rcPaint;
    const bool partial = dirty.right > dirty.left && dirty.bottom > dirty.top &&
                         (dirty.left > 0 || dirty.top > 0 || dirty.right < rc.right || dirty.bottom < rc.bottom);
    const bool wheelMove = tc->wheelMoveAsked && EqualRect(&dirty, &kWheelMarker);
    tc->wheelMoveAsked = 0;
    if (wheelMove && DrawScrollByMoving(tc, rt, size)) {
        EndPaint(tc->hwnd, &ps);
        if (tc->grid) ViewportCache_PaintEnded(tc->grid);
        g_painting = false;
        return;
    }
    // Only the invalid part is drawn again, and only over a picture that is
    // the view as it stands: the rest of it stays. Over any other picture (a
    // scroll not drawn yet, a resize) a part would be drawn at other offsets
    // or sizes than its neighbours, and the view is drawn whole. Asked for by
    // the wheel alone, a frame that cannot move the picture is drawn whole.
    const bool whole = !partial || wheelMove || !ShowsView(tc, size);
    const TableControl::ShownPicture drawn = tc->grid ? PictureNow(tc, width, height, pixels) : tc->picture;
    const D2D1_RECT_F area = {dirty.left / pixels, dirty.top / pixels, dirty.right / pixels, dirty.bottom / pixels};
    rt->BeginDraw();
    rt->SetTransform(D2D1::Matrix3x2F::Identity());
    if (!whole) rt->PushAxisAlignedClip(area, D2D1_ANTIALIAS_MODE_ALIASED);
    rt->Clear(D2D1::ColorF(1, 1, 1, 1));
    if (tc->grid) {
        tc->grid->paintAreaSet = !whole;
        tc->grid->paintArea = area;
        DrawGrid(rt, tc->grid, width, height);
        tc->grid->paintAreaSet = 0;
    }
    if (!whole) rt->PopAxisAlignedClip();
    const HRESULT hr = rt->EndDraw();
    if (tc->grid) {
        if (whole) tc->picture = drawn;
        // A paint that failed, or whose view changed while it drew, left no
        // one view on the surface: it is drawn whole again.
        if (FAILED(hr) || !(PictureNow(tc, width, height, pixels) == drawn)) {
            tc->picture.valid = 0;
            if (SUCCEEDED(hr)) TableControl_Invalidate(tc);
        }
    }
    if (hr == D2DERR_RECREATE_TARGET || hr == D2DERR_WRONG_STATE) {
        TableControl_ReleaseDeviceResources(tc);
        if (TableControl_InitD2D(tc)) {
            if (tc->grid) InitGridResources(tc->grid, tc->renderTarget, tc->dwriteFactory);
            // The lost frame is drawn again with the new target.
            TableControl_Invalidate(tc);
        } else {
            Log_Write(LOG_LEVEL_ERROR, "[TableControl_OnPaint] ERROR: the render target could not be rebuilt\n");
        }
    } else if (FAILED(hr)) {
        Log_Write(LOG_LEVEL_ERROR, "[TableControl_OnPaint] ERROR: EndDraw failed with hr=0x%08lX\n",
                  static_cast<unsigned long>(hr));
    }
    EndPaint(tc->hwnd, &ps);
    if (tc->grid) ViewportCache_PaintEnded(tc->grid);
    g_painting = false;
}

void TableControl_OnSize(TableControl* tc, int width, int height) {
    if (!tc) return;
    tc->width = width;
    tc->height = height;
    // The surface was cut or grown to the new size: what it holds is no view.
    tc->picture.valid = 0;
    if (!tc->renderTarget) return;
    const float scale = dpiScaleOf(tc->hwnd);
    tc->scrollbarWidth = static_cast<int32_t>(scale * 20.0f);
    tc->grid->scrollbarSize = 20.0f;
    tc->renderTarget->Resize(D2D1::SizeU(width > 0 ? width : 1, height > 0 ? height : 1));
    tc->renderTarget->SetTransform(D2D1::Matrix3x2F::Identity());
    UpdateD2DScrollbars(tc->grid, static_cast<float>(width) / scale, static_cast<float>(height) / scale);
    TableControl_Invalidate(tc);
    LayoutSearchBox(tc->grid, static_cast<float>(width) / scale, static_cast<float>(height) / scale);
    LayoutReplaceBox(tc->grid, static_cast<float>(width) / scale, static_cast<float>(height) / scale);
    LayoutFormulaPanel(tc->grid, static_cast<float>(width) / scale, static_cast<float>(height) / scale);
    InvalidateViewportCache(tc->grid);
}

void TableControl_Move(TableControl* tc, int x, int y, int width, int height) {
    if (!tc) return;
    tc->x = x;
    tc->y = y;
    SetWindowPos(tc->hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    if (width != tc->width || height != tc->height) TableControl_OnSize(tc, width, height);
}

void TableControl_Show(TableControl* tc, bool show) {
    if (tc) ShowWindow(tc->hwnd, show ? SW_SHOW : SW_HIDE);
}

void TableControl_SetFocus(TableControl* tc) {
    if (tc) SetFocus(tc->hwnd);
}

void TableControl_Invalidate(TableControl* tc) {
    if (tc && tc->hwnd) InvalidateRect(tc->hwnd, nullptr, FALSE);
}

void TableControl_UpdateDPI(TableControl* tc) {
    if (!tc || !tc->grid) return;
    const float scale = dpiScaleOf(tc->hwnd);
    tc->scaleX = tc->scaleY = scale;
    tc->scrollbarWidth = static_cast<int32_t>(scale * 20.0f);
    InitGridMetrics(tc->grid, scale);
    Grid_RecreateTextFormats(tc->grid);
    UpdateD2DScrollbars(tc->grid, static_cast<float>(tc->width) / scale, static_cast<float>(tc->height) / scale);
    if (tc->hwnd) InvalidateRect(tc->hwnd, nullptr, TRUE);
}

void TableControl_LayOutScrollBars(TableControl* tc) {
    if (!tc || !tc->grid) return;
    const float scale = dpiScaleOf(tc->hwnd);
    UpdateD2DScrollbars(tc->grid, static_cast<float>(tc->width) / scale, static_cast<float>(tc->height) / scale);
}

void TableControl_UpdateScrollBars(TableControl* tc) {
    if (!tc || !tc->grid) return;
    TableControl_LayOutScrollBars(tc);
    TableControl_Invalidate(tc);
}

void TableControl_AutoFitColumns(TableControl* tc) {
    if (!tc || !tc->grid) return;
    Grid_AutoFitAllColumns(tc->grid);
    TableControl_Invalidate(tc);
}

ExcelGrid* TableControl_GetGrid(TableControl* tc) { return tc ? tc->grid : nullptr; }

int TableControl_QuickPaintCount() { return g_quickPaints; }
int TableControl_RepaintLoopWarnings() { return g_repaintLoopWarnings; }

LRESULT TableControl_WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    TableControl* tc = TableControl_FromWindow(hwnd);
    switch (message) {
    case WM_CREATE: {
        if (tc) return 0;
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        tc = static_cast<TableControl*>(std::calloc(1, sizeof(TableControl)));
        if (!tc) return -1;
        tc->hwnd = hwnd;
        tc->parent = cs ? cs->hwndParent : GetParent(hwnd);
        tc->x = cs ? cs->x : 0;
        tc->y = cs ? cs->y : 0;
        RECT rc{};
        GetClientRect(hwnd, &rc);
        tc->width = rc.right;
        tc->height = rc.bottom;
        tc->scaleX = tc->scaleY = 1.0f;
        tc->scrollbarWidth = GetSystemMetrics(SM_CXVSCROLL);
        SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(tc));
        if (!initRecord(tc)) {
            SetWindowLongPtrW(hwnd, 0, 0);
            teardown(tc);
            std::free(tc);
            return -1;  // the window is not made
        }
        return 0;
    }
    case WM_DESTROY:
        if (tc) {
            SetWindowLongPtrW(hwnd, 0, 0);
            teardown(tc);
            std::free(tc);
        }
        return 0;
    default:
        break;
    }
    if (!tc) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (TableControl_IsInputMessage(message)) return TableControl_RouteInput(tc, message, wParam, lParam);

    switch (message) {
    case WM_SIZE:
        TableControl_OnSize(tc, LOWORD(lParam), HIWORD(lParam));
        return 0;
    case WM_PAINT:
        TableControl_OnPaint(tc);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        // No WM_SIZE follows: a size set from outside (the tab container places
        // its tabs with SetWindowPos) is taken here, or the target would keep the old size.
        if (pos && !(pos->flags & SWP_NOSIZE)) {
            RECT rc{};
            GetClientRect(hwnd, &rc);
            if (rc.right != tc->width || rc.bottom != tc->height) TableControl_OnSize(tc, rc.right, rc.bottom);
        }
        if (pos && (pos->flags & SWP_NOSIZE) && !(pos->flags & SWP_NOMOVE) && tc->renderTarget) {
            RECT rc{};
            GetClientRect(hwnd, &rc);
            tc->renderTarget->Resize(D2D1::SizeU(rc.right > 0 ? rc.right : 1, rc.bottom > 0 ? rc.bottom : 1));
            tc->renderTarget->SetTransform(D2D1::Matrix3x2F::Identity());
            TableControl_Invalidate(tc);
        }
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        return 0;
    case WM_CAPTURECHANGED: {
        // Another window took the pointer while the button was held: its
        // release will not come here.
        const HWND taker = reinterpret_cast<HWND>(lParam);
        if (taker && taker != hwnd) TableControl_EndLostPress(tc);
        return 0;
    }
    case WM_GETDLGCODE:
        return tc->grid && tc->grid->editor.isActive ? DLGC_WANTALLKEYS : 0;
    case WM_TIMER:
        onTimer(tc, wParam);
        return 0;
    case WM_ENTERSIZEMOVE:
        if (tc->pollingTimerId && tc->queueTimerId) {
            KillTimer(hwnd, IDT_EVENT_QUEUE);
            tc->queueTimerId = 0;
            tc->sizeMovePaused = 1;
        }
        return 0;
    case WM_EXITSIZEMOVE:
        if (tc->sizeMovePaused) {
            tc->queueTimerId = SetTimer(hwnd, IDT_EVENT_QUEUE, 10, nullptr);
            tc->sizeMovePaused = 0;
        }
        return 0;
    case WM_DPICHANGED:
        TableControl_UpdateDPI(tc);
        return 0;
    case WM_FORMULA_ROW_CALCULATED:
        if (tc->grid) FormulaRow_OnCalculated(tc->grid);
        return 0;
    case WM_REPLACE_PROGRESS:
        if (tc->grid) {
            OnReplaceProgressMessage(tc->grid, wParam, lParam);
        } else {
            Log_Write(LOG_LEVEL_INFO, "[TableControl] Replace progress %lu/%ld\n", static_cast<unsigned long>(wParam),
                      static_cast<long>(lParam));
        }
        return 0;
    default:
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

bool TableControl_SetFilePath(TableControl* tc, const WCHAR* path) {
    if (!tc || !path) return false;
    const size_t length = platform::WideLength(path);
    auto* copy = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (!copy) return false;
    std::copy_n(path, length + 1, copy);
    std::free(tc->filePath);
    tc->filePath = copy;
    return true;
}
