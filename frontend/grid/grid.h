#pragma once
// The state of one table view (ExcelGrid): columns, rows, metrics, graphic
// resources, the viewport cache's fields, scrollbars and highlights, and the
// cell text access every painter and editor uses. UI thread only, except the
// viewport cache's loader fields (viewport_cache.h).

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grid/context_menu.h"
#include "grid/grid_row_store.h"
#include "platform/base_types.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "panels/search_box.h"
#include "shell/spreadsheet_wrapper.h"
#include "shell/status_bar_slots.h"
#include "panels/replace_box.h"

struct GridColumn {
    float width;
    WCHAR label[4];
    int32_t isHidden;
};

// A table of cached texts: rows x cols owned strings (null = empty cell).
struct CellTable {
    WCHAR*** cells = nullptr;
    int32_t rows = 0;
    int32_t cols = 0;
    // Read with the cells, for the paint to draw without asking the engine
    // (a read waits while a write holds the table): each column's type code
    // (-1 none) and the table's count of merged regions (-1 not read).
    std::vector<int32_t> types;
    int32_t merges = -1;
};

// A step the user asked for while a change ran, made once it has ended: an
// undo, a redo, or the move of the column at `from` to the place `to`.
struct GridQueuedStep {
    enum Kind : int32_t { Undo, Redo, MoveColumn };
    Kind kind = Undo;
    int32_t from = -1;
    int32_t to = -1;
};

// One background loader: its thread and whether it has finished.
struct CacheLoader {
    std::thread thread;
    std::atomic<int32_t> finished{0};
};

// A finished load waiting for the UI thread to adopt it.
struct LoadedBlock {
    CellTable table;
    int32_t startRow = -1, startCol = -1, endRow = -1, endCol = -1;
    int32_t version = 0;
    int32_t visibleOnly = 0;
    int32_t present = 0;
};

struct D2DScrollbar {
    int32_t visible;
    int32_t thumbHover;
    int32_t dragging;
    int32_t arrowPressed;
    // Positions and sizes along the bar in DIPs: 64-bit, since a long table's
    // height passes both the int32 range and the whole numbers of a float.
    int64_t position;
    int64_t contentSize;
    int64_t viewportSize;
    D2D1_RECT_F thumbRect, trackRect, button1Rect, button2Rect;
    float dragAnchor;
};

struct CellAnimation {
    int32_t column;
    int32_t row;  // physical
    int32_t type;
    int32_t duration;
    DWORD startTick;
    int32_t shownStep;  // the step of its fade last drawn; -1 before its first paint
};

constexpr int kAnimationCapacity = 256;
constexpr UINT_PTR IDT_ANIMATION = 1003;

struct AnimationSystem {
    CellAnimation* entries;
    int32_t count;
    int32_t capacity;
    UINT_PTR timerId;
};

constexpr int kFormulaRowColumns = 1000;

// The in-place editor drawn over one cell (cell_editor.h).
struct InlineEditorState {
    int32_t isActive = 0;
    int32_t editColumn = -1;
    int32_t editRow = -1;  // physical
    float editorX = 0, editorY = 0;
    float editorWidth = 0, editorHeight = 0;
    WCHAR* editText = nullptr;
    int32_t caretPos = 0;
    int32_t selAnchor = -1;
    int32_t selEnd = -1;
    int32_t isSelecting = 0;
    int32_t acceptHover = 0;
    int32_t cancelHover = 0;
    int32_t caretVisible = 0;
    DWORD lastBlinkTime = 0;
    IDWriteTextFormat* textFormat = nullptr;
    int32_t validationFailed = 0;
    WCHAR validationMessage[256] = {};
    // The text the editor opened with: accepting it unchanged writes nothing.
    WCHAR* openedText = nullptr;
    int32_t editorOnScreen = 0;  // the edited cell shows in the cell area (set by the layout)
};

// The formula row's state (formula_row.h), a block of the grid record. The
// per-column arrays hold kFormulaRowColumns entries.
struct FormulaRowState {
    int32_t formulaRowVisible = 0;
    float formulaLineHeight = 30.0f;
    WCHAR** formulaResults = nullptr;  // owned; null entries: no result
    WCHAR** formulaNames = nullptr;    // owned; the function name shown above the result
    int32_t formulaSelectedColumn = -1;  // the cell the formula panel works on
    // Per column: 0 no result; kFormulaResultCurrent, the result shown is the
    // table's; kFormulaResultOutOfDate, the table changed since and the
    // result is being worked out again (drawn greyed until it is in).
    int32_t* formulaHasResult = nullptr;
    int32_t* formulaSelFlags = nullptr;  // cells selected for copying
    int32_t formulaSelStart = -1, formulaSelEnd = -1;  // smallest and largest selected column
    struct FormulaRowCalculations* formulaCalculations = nullptr;  // owned (formula_row.cpp)
    int32_t formulaDragging = 0;
    int32_t formulaDragColumn = -1;
    int32_t formulaDragLine = 0;  // 0 upper, 1 lower
    int32_t formulaSelMode = 3;   // lines of the selected cells: 1 upper, 2 lower, 3 both
};

struct ExcelGrid : FormulaRowState {
    GridColumn* columns = nullptr;
    // Heights, numbers and the selected flag of the physical rows.
    GridRowStore rows;
    int32_t colCount = 0;
    int32_t rowCount = 0;

    // Viewport cache, first block: the adopted table and its range (logical rows).
    int32_t cacheStartRow = -1, cacheStartCol = -1, cacheEndRow = -1, cacheEndCol = -1;
    CellTable cache;
    int32_t cacheValid = 0;
    // What the last table read (loaded or filled) said of the columns' types
    // (by column, -1 not known) and of merged regions: the header's badges
    // and the cells' merges are drawn from these.
    std::vector<int32_t> columnTypeCodes;
    int32_t mergedRegions = 0;

    // Row uniformity and checkpoints, over the displayed rows.
    int32_t uniformityKnown = 0;
    int32_t uniformRowHeight = 0;
    int32_t uniformHeight = 29;
    // The same answer over every physical row (a filter changes the displayed
    // rows, not this): their one height, 0 when they differ, -1 not known.
    int32_t physicalUniformHeight = -1;
    std::vector<int64_t> checkpoints;  // cumulative height at every 100th displayed row, then the total
    int32_t checkpointInterval = 100;
    int32_t checkpointsValid = 0;

    // Viewport cache, second block.
    DWORD lastUpdateTick = 0;
    DWORD debounceDelay = 30;
    int32_t debounceMode = 0;  // 0 responsive, 2 performance
    double lastLoadScrollX = -1.0, lastLoadScrollY = -1.0;
    std::mutex cacheLock;
    std::unique_ptr<CacheLoader> currentLoader;
    std::vector<std::unique_ptr<CacheLoader>> zombies;
    std::atomic<int32_t> asyncActive{0};
    std::atomic<int32_t> cancelRequested{0};
    std::atomic<int32_t> version{0};
    int32_t requestVersion = 0;
    int32_t reqStartRow = -1, reqStartCol = -1, reqEndRow = -1, reqEndCol = -1;
    DWORD requestStartTick = 0;
    int32_t needsFullLoad = 0;
    DWORD minRequestInterval = 3;
    DWORD lastRequestTick = 0;
    int32_t hasLastRequest = 0;
    int32_t pendingRequest = 0;
    float pendingWidth = 0, pendingHeight = 0;
    float lastScrollbarViewportWidth = 0, lastScrollbarViewportHeight = 0;
    std::vector<SS_CellValue> valueBuffer;  // the synchronous fill's reusable records
    LoadedBlock loaded;                     // guarded by cacheLock
    // A paint left cells blank for a running load to bring: that load's end
    // draws the view again. A load that only widens the cache around a view
    // drawn whole has a paint of one pixel take it in instead.
    std::atomic<int32_t> blanksAwaitLoad{0};
    int32_t repaintAfterPaint = 0;          // the load ended during the paint that left blanks (UI thread)
    int32_t loadsStarted = 0;               // loader threads started (diagnostics and tests)

    SpreadsheetClient* spreadsheet = nullptr;

    int32_t currentColumn = -1, currentRow = -1;

    int32_t columnResizing = 0, rowResizing = 0, resizeIndex = -1;
    double dragStart = 0;  // content DIPs for a row resize
    float sizeAtDragStart = 0;
    int32_t columnMoveActive = 0, moveColumn = -1, dropColumn = -1;
    float pressX = 0;

    // Scroll offsets in content DIPs (doubles: exact far beyond any table's height).
    double scrollX = 0, scrollY = 0;
    float dpiScale = 1.0f;
    float columnHeaderHeight = 25.0f;
    float rowHeaderWidth = 60.0f;
    int32_t menuRow = -1, menuColumn = -1;
    int32_t markedRow = -1, markedColumn = -1;

    int32_t selStartCol = -1, selStartRow = -1, selEndCol = -1, selEndRow = -1;
    int32_t rangeSelected = 0, selectionDragging = 0, lastClickedRowHeader = -1;

    // The engine's selection ranges, read when the selection changes (not per frame).
    std::vector<SS_Range> selectionRanges;
    int32_t selectionRangesKnown = 0;

    // View size copies written by every paint (search box, formula panel).
    float searchViewWidth = 0, searchViewHeight = 0;
    // The part of the view (DIPs) the current paint redraws when it redraws
    // only part of it; what lies wholly outside is not drawn at all.
    int32_t paintAreaSet = 0;
    D2D1_RECT_F paintArea = {};
    // The bottoms of the rows the current paint draws cells for (kept to reuse its room).
    std::vector<float> paintRowBottoms;
    float formulaPanelViewWidth = 0, formulaPanelViewHeight = 0;
    int32_t collectionFilterActive = 0;
    uint64_t collectionSize = 0;  // the engine's collection size when last read
    int32_t contextMenuHamburgerOpen = 0;

    float zoom = 1.0f, cellFontZoom = 1.0f, headerFontZoom = 1.0f;
    float headerTop = 3.0f;
    float bottomReserve = 28.8f;
    int32_t dockedPanelVisible = 0;
    float dockedPanelHeight = 0;
    D2D1_COLOR_F dockedPanelColor = {0.96f, 0.96f, 0.96f, 1.0f};
    float scrollbarSize = 20.0f;

    // Filter row.
    int32_t filtersVisible = 0;
    float filterRowHeight = 25.0f;
    WCHAR** filterTexts = nullptr;
    int32_t activeFilterColumn = -1;
    int32_t filterCaret = 0, filterSelAnchor = -1, filterSelEnd = -1;
    int32_t filterSelecting = 0;
    std::vector<uint8_t> filterHeld;  // per column: the engine holds its filter (tints the header)

    D2DScrollbar vScrollbar = {};
    D2DScrollbar hScrollbar = {};

    ID2D1SolidColorBrush* gridLineBrush = nullptr;
    ID2D1SolidColorBrush* headerBrush = nullptr;
    ID2D1SolidColorBrush* selectionBrush = nullptr;
    ID2D1SolidColorBrush* textBrush = nullptr;
    ID2D1SolidColorBrush* selectedRowHeaderBrush = nullptr;
    ID2D1SolidColorBrush* backgroundBrush = nullptr;
    ID2D1SolidColorBrush* highlightBrush = nullptr;
    ID2D1SolidColorBrush* accentBrush = nullptr;
    ID2D1SolidColorBrush* whiteBrush = nullptr;
    IDWriteTextFormat* cellFormat = nullptr;
    IDWriteTextFormat* rowNumberFormat = nullptr;
    IDWriteTextFormat* columnLabelFormat = nullptr;
    // The column type badge's format, kept while its size stays (a format made
    // anew is a new one to the text cache: its badges were laid out again).
    IDWriteTextFormat* badgeFormat = nullptr;
    float badgeFormatSize = 0;
    IDWriteFactory* dwriteFactory = nullptr;  // not owned
    IDWriteTypography* typography = nullptr;

    HWND hwnd = nullptr;
    int32_t fileLoading = 0;

    int32_t* logicalToPhysicalRowMap = nullptr;
    int32_t* physicalToLogicalRowMap = nullptr;
    int32_t logicalRowCount = 0;
    int32_t filterActive = 0;
    // A long row map being read beside the window's thread (grid_rows.h),
    // with its status slot; the map in place until it arrives.
    struct RowMapFetch* rowMapFetch = nullptr;  // owned

    AnimationSystem animations = {};

    InlineEditorState editor;

    // Background operations shown by the status bar: three slots and the number active.
    AsyncOperationSlot asyncSlots[kAsyncOperationSlotCount] = {};
    int32_t asyncOperationCount = 0;

    // Pastes and row deletions (structure_edits.h): the rebuild of the indexes they left dirty.
    AsyncOperation* indexRebuildOperation = nullptr;
    int32_t indexRebuildSlot = -1;
    // Undo and redo (structure_edits.h): the step running on an engine
    // worker, its status slot and the engine's rows when it started.
    AsyncOperation* historyStepOperation = nullptr;
    int32_t historyStepSlot = -1;
    int32_t historyStepRowsBefore = -1;
    // The column insert (delta above 0) or delete (below 0) the running step
    // makes, which the grid's columns follow at its end; delta 0 for an undo
    // or redo, whose columns the engine tells of then.
    int32_t historyStepColumnAt = -1;
    int32_t historyStepColumnDelta = 0;
    // The column move the running step makes (from, to; -1 for none), which
    // the grid's columns follow at its end.
    int32_t historyStepMoveFrom = -1;
    int32_t historyStepMoveTo = -1;
    // The rows Insert Row (count above 0) or Delete Row (below 0) the running
    // step inserts or deletes, which the grid's rows follow at its end: the
    // physical row they start at, the displayed row asked for, and for a
    // delete the current cell before it (column, displayed row; -1 for none).
    struct RowEdit {
        int32_t physical = -1;
        int32_t logical = -1;
        int32_t count = 0;
        int32_t currentColumn = -1;
        int32_t currentRow = -1;
        // The engine's selection goes once the step ended (a Delete Row
        // under the collection filter drops it in the grid at the click).
        bool dropSelection = false;
    };
    RowEdit historyStepRowEdit;
    // The engine's serial of the step the running undo or redo takes (0:
    // unknown) and whether it is a redo: a paste's widths follow it.
    uint64_t historyStepSerial = 0;
    int32_t historyStepRedo = 0;
    // Column widths a paste's auto-fit changed, kept for its undo and redo:
    // the paste's step serial, its first column, and the widths at zoom 1
    // before and after it; newest last, at most as many as the history holds.
    struct PasteWidths {
        uint64_t serial = 0;
        int32_t firstColumn = 0;
        std::vector<float> before, after;
    };
    std::vector<PasteWidths> pasteWidths;
    // An edit of many cells (a paste, a deletion) an engine worker is making
    // (background_edits.h), until the table control sees it end.
    AsyncOperation* editOperation = nullptr;
    // A long paste's text split and converted beside the window before the
    // engine's paste starts (clipboard.h), with its status slot.
    struct PastePreparation* pastePreparation = nullptr;  // owned
    // A clear of the rows a filter shows made beside the window
    // (background_edits.h), with its status slot.
    struct RowClear* rowClear = nullptr;  // owned
    // Undo, redo and column moves asked while a change ran on a worker
    // (structure_edits.h), made in the order asked once it has ended; one
    // status slot names them meanwhile.
    std::vector<GridQueuedStep> queuedSteps;
    int32_t queuedStepSlot = -1;
    // Delete Selected Rows (structure_edits.h): the deletion running on an
    // engine worker, its status slot and the spans of physical rows it
    // deletes (first row, count; ascending, apart, inside the grid's rows).
    AsyncOperation* rowDeleteOperation = nullptr;
    int32_t rowDeleteSlot = -1;
    std::vector<std::pair<int32_t, int32_t>> rowDeleteSpans;
    // The status slot of a save of the table running on an engine worker,
    // or -1 (set and cleared by the table control).
    int32_t saveSlot = -1;
    // A short notice the status bar shows (why an action did nothing) from
    // statusNoticeTick on, for kStatusNoticeMs or until a cell is chosen.
    std::u16string statusNotice;
    DWORD statusNoticeTick = 0;
    // Context menus: the one open menu (context_menu.h).
    ContextMenu contextMenu;
    // Formula row drags and the formula panel (formula_row.h, panels/formula_panel.h).
    struct FormulaPanel* formulaPanel = nullptr;  // owned
    // Search box (panels/search_box.h).
    SearchBox searchBox = {};
    // Replace box.
    ReplaceBox replaceBox;
};

struct GridContentRect {
    float top, bottom, height, left, right, width;
};

// The rows an empty table's view starts with (a new tab, a tab whose table
// gives way to another file's).
constexpr int kEmptyViewRows = 100;

ExcelGrid* CreateGrid(int cols, int rows);
void DestroyGrid(ExcelGrid* grid);
void Grid_ReleaseDeviceResources(ExcelGrid* grid);
// The grid's engine handle; null without a grid or engine client.
SS_Spreadsheet* Grid_Engine(const ExcelGrid* grid);
void InitGridMetrics(ExcelGrid* grid, float dpiScale);
void InitGridResources(ExcelGrid* grid, ID2D1RenderTarget* target, IDWriteFactory* factory);
void Grid_RecreateTextFormats(ExcelGrid* grid);
void Grid_SetZoom(ExcelGrid* grid, float zoom);
void Grid_ZoomIn(ExcelGrid* grid);
void Grid_ZoomOut(ExcelGrid* grid);
bool Grid_AutoFitColumn(ExcelGrid* grid, int column);
void Grid_AutoFitAllColumns(ExcelGrid* grid);
// Never null: the cache's text, or the wrapper's scratch buffer; use at once.
LPCWSTR GetCellValue(ExcelGrid* grid, int column, int physicalRow);
LPCWSTR Grid_GetCellValue(ExcelGrid* grid, int column, int physicalRow);
void SetCellValue(ExcelGrid* grid, int column, int physicalRow, LPCWSTR text);
bool Grid_SetCellValue(ExcelGrid* grid, int column, int physicalRow, LPCWSTR text);
// After the grid changed the table's cells, rows or columns: the formula
// row's results are worked out again (drawn out of date until they are in)
// and the main window is told, which marks the tab changed.
void Grid_TableChanged(ExcelGrid* grid);
bool Grid_InitSpreadsheet(ExcelGrid* grid);
void Grid_DestroySpreadsheet(ExcelGrid* grid);
// Before another file's table is loaded into the grid: nothing of the table
// shown so far stays, its rows included (an empty view's rows until the
// new table's arrive).
void Grid_ResetForNewFile(ExcelGrid* grid);
void GridClearData(ExcelGrid* grid);
GridContentRect Grid_GetContentRect(const ExcelGrid* grid, float viewWidth, float viewHeight);
void Grid_FormatColumnLabel(int index, WCHAR* buffer, int capacity);
void Grid_GetColumnLabel(int index, WCHAR* buffer, int capacity);
void Grid_InvalidateWindow(ExcelGrid* grid);
// How long a status notice shows.
constexpr DWORD kStatusNoticeMs = 6000;
// Shows a notice in the status bar while the grid is bound to it; empty
// text ends one.
void Grid_SetStatusNotice(ExcelGrid* grid, const std::u16string& text);
// The notice showing now, or null.
const WCHAR* Grid_StatusNotice(const ExcelGrid* grid);
void Grid_SetScrollPosition(ExcelGrid* grid, bool vertical, int64_t position);
// Re-reads the engine's selection ranges (call when the selection changed).
void Grid_RefreshSelectionRanges(ExcelGrid* grid);
