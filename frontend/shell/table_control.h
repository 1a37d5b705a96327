#pragma once
// The table control: the child window of one tab. It owns the tab's grid (and
// through it the engine client), its render target, the tab's event queue and
// up to three registered background operations; it paints the grid, runs the
// tab's timers and keeps the tab's file path and modified flag. UI thread only.
//
// The window can be made by TableControl_Create or directly through the
// "TableControlClass" class (the tab container does); either way the record
// lives in the window's extra bytes at index 0 and goes with the window.

#include <cstdint>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "grid/grid.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/event_queue.h"

constexpr int kTableOperationCount = 3;

constexpr UINT_PTR IDT_CARET = 2;
constexpr UINT_PTR TIMER_ID_ASYNC_OPERATIONS = 4;
constexpr UINT_PTR IDT_EVENT_QUEUE = 6;
constexpr UINT_PTR IDT_SCROLL_END = 100;
// Draws the view a burst of wheel notches left, at most once a frame (see
// TableControl_WheelScrolled).
constexpr UINT_PTR IDT_WHEEL_FRAME = 101;

struct TableControl {
    HWND hwnd;
    HWND parent;
    ExcelGrid* grid;            // owned
    SpreadsheetClient* client;  // the grid's client (the grid destroys it)
    ID2D1Factory* d2dFactory;   // owned
    ID2D1HwndRenderTarget* renderTarget;  // owned
    IDWriteFactory* dwriteFactory;        // one reference
    float scaleX, scaleY;
    int32_t leftButtonHeld;
    int32_t lastMouseX, lastMouseY;
    int32_t x, y, width, height;
    WCHAR* filePath;  // owned, or null
    int32_t modified;
    int32_t scrollbarWidth;
    UINT_PTR caretTimerId;
    int32_t loading;     // a load started and its data has not reached the grid
    int32_t loadedData;  // the loaded file's data is in the grid
    AsyncOperation* operations[kTableOperationCount];
    int32_t operationSlots[kTableOperationCount];  // status slot of each registered operation, -1 for loads
    int32_t operationIsLoad[kTableOperationCount];  // 1 for the file load
    // Called on the UI thread once a registered operation ended, with its
    // result and the context given at registration; null for none.
    void (*operationDone[kTableOperationCount])(TableControl* tc, void* context, int result);
    void* operationDoneContext[kTableOperationCount];
    int32_t operationCount;
    UINT_PTR pollingTimerId;
    int32_t sizeMovePaused;
    EventQueue* eventQueue;  // owned
    UINT_PTR queueTimerId;
    AsyncOperation* saveOperation;  // the running save (also among operations), or null
    int32_t modifiedWhileSaving;    // an edit came while the save ran: the tab stays modified
    uint32_t changeCount;           // changes marked so far (TableControl_MarkModified)
    WCHAR* savePath;                // owned while a save runs
    TableSaveEnded saveEnded;
    // For a tab made to load a file: the tab that was active before it, to
    // which a failed load of this tab goes back; null otherwise.
    HWND openedFrom;
    // The wheel's frames: when the last one was drawn, and whether a scroll
    // since waits for the next (IDT_WHEEL_FRAME).
    DWORD wheelFrameTick;
    int32_t wheelFrameWaiting;
    // What the window's surface shows: the view of its last whole paint, at
    // the offsets and layout it was drawn at, kept by the paints since (a
    // part drawn alone over it, a wheel frame that moved it). Every paint
    // judges by it (TableControl_OnPaint): a part is drawn alone, and a
    // wheel scroll's frame moves the picture, only while it is the view as
    // it stands; valid is 0 when the surface holds no one view (a resize, a
    // failed draw, a view that changed while it was drawn).
    struct ShownPicture {
        int32_t valid;
        double scrollX, scrollY;
        float viewWidth, viewHeight, pixelsPerDip, rowHeaderWidth, contentTop, contentBottom, contentRight;
        bool operator==(const ShownPicture&) const = default;
    } picture;
    int32_t wheelMoveAsked;  // the frame to come was asked for by the wheel alone
    uint32_t picturesMoved;  // frames drawn by moving the picture
};

bool TableControl_RegisterClass(HINSTANCE instance);
TableControl* TableControl_Create(HWND parent, int x, int y, int width, int height);
// Destroys the window; the record goes with it.
void TableControl_Destroy(TableControl* tc);
bool TableControl_InitD2D(TableControl* tc);
// Asks for the next frame of a wheel scroll: drawn by moving the picture
// when nothing but the scroll changed since the window was last drawn.
void TableControl_InvalidateForWheel(TableControl* tc);
// Once a scroll has ended: asks for the view's load without drawing it again
// when the picture shown is the whole view as it stands, drawn from the
// cache. False, with nothing asked, when the view is to be drawn again.
bool TableControl_LoadShownViewAfterScroll(TableControl* tc);
// Before a press of a button: while a wheel scroll's frame is still to come,
// the picture shows the view at the scroll it was last drawn at, and the
// grid goes back to that scroll (the notches not drawn yet are dropped), so
// that the press acts on the row and cell painted under the pointer.
void TableControl_TakeShownScroll(TableControl* tc);
void TableControl_ReleaseDeviceResources(TableControl* tc);
LRESULT TableControl_WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

void TableControl_OnPaint(TableControl* tc);
void TableControl_OnSize(TableControl* tc, int width, int height);
void TableControl_Move(TableControl* tc, int x, int y, int width, int height);
void TableControl_Show(TableControl* tc, bool show);
void TableControl_SetFocus(TableControl* tc);
void TableControl_Invalidate(TableControl* tc);
void TableControl_UpdateDPI(TableControl* tc);
void TableControl_UpdateScrollBars(TableControl* tc);
// The scrollbars' sizes and positions brought up to date without a repaint.
void TableControl_LayOutScrollBars(TableControl* tc);
void TableControl_AutoFitColumns(TableControl* tc);
ExcelGrid* TableControl_GetGrid(TableControl* tc);
TableControl* TableControl_FromWindow(HWND hwnd);
// Replaces the tab's file path with a copy of path; false (path kept) when
// memory is short.
bool TableControl_SetFilePath(TableControl* tc, const WCHAR* path);

// Paints that followed each other within 99 ms, and the warnings written.
int TableControl_QuickPaintCount();
int TableControl_RepaintLoopWarnings();
