#pragma once
// The main window's commands: the ids that the menu bar, the toolbar, the
// sidebar and the handler itself send with WM_COMMAND, applied to the active
// tab's table control and grid. UI thread only.

#include "platform/windows.h"

struct MainWindow;

enum MainWindowCommand : int {
    CMD_NEW_TAB = 101,
    IDM_FILE_OPEN = 102,
    CMD_SAVE = 103,
    CMD_SAVE_AS = 104,
    CMD_EXIT = 105,
    CMD_UNDO = 106,
    CMD_REDO = 107,
    CMD_INSERT_ROW = 108,
    CMD_DELETE_ROW = 109,
    CMD_INSERT_COLUMN = 110,
    CMD_DELETE_COLUMN = 111,
    CMD_AUTOFIT_COLUMN = 112,
    CMD_AUTOFIT_ALL = 113,
    CMD_COPY = 201,
    CMD_CUT = 202,
    CMD_PASTE = 203,
    CMD_COPY_MARKDOWN = 205,
    CMD_EDIT_CELL = 206,
    CMD_ZOOM_IN = 301,
    CMD_ZOOM_OUT = 302,
    CMD_ZOOM_RESET = 303,
    CMD_TOGGLE_FILTERS = 304,
    CMD_TOGGLE_COLLECTION_FILTER = 305,
    CMD_TOGGLE_SIDEBAR = 306,
    CMD_TOGGLE_SEARCH = 400,
    CMD_TOGGLE_REPLACE = 402,
    CMD_TOGGLE_FORMULAS = 404,
    CMD_ABOUT = 500,
    CMD_WEB_PAGE = 501,
    CMD_DEFAULT_APP = 502,
    CMD_FUZZY_INDEX_FIRST = 600,  // + the column
    CMD_FUZZY_INDEX_LAST = 699,
    CMD_REBUILD_INDEXES = 700,
    CMD_CLEAR_FUZZY_INDEXES = 701,
};

// WM_COMMAND of the main window: the command id is the low word of wParam;
// lParam is not used. Unknown ids, and commands that need a table, grid or
// engine handle when there is none, do nothing.
void MainWindow_OnCommand(MainWindow* window, WPARAM wParam, LPARAM lParam);

// Exit's question about unsaved changes (also asked by the window's close):
// true when the window may close now (nothing modified, or No); false after
// Cancel, and after Yes: the modified tabs are then written one after the
// other on engine workers (a tab without a file, or showing some of its
// rows, through Save As first), the window going on meanwhile, and the
// window closes once every change is in a file. A failed save or a cancelled
// Save As ends that and the window stays with its tabs as they are. Asked
// again while those saves run, it only beeps.
bool MainWindow_ConfirmClose(MainWindow* window);
// Whether Exit's saves run (the window closes when they end).
bool MainWindow_IsClosingAfterSaves();
// True once, after Exit approved the close it posted: that WM_CLOSE does not
// ask again.
bool MainWindow_TakeCloseApproval();

// A load that failed or was cancelled in the table control of the window
// `table`: a tab made for it is closed (the tab active before it comes back),
// and the title and commands follow the active tab.
void MainWindow_OnLoadFailed(MainWindow* window, HWND table);

// Whether the open-file dialog is being shown (a second Open is refused).
bool MainWindow_IsOpenDialogShown();

// The publisher's web page that About opens.
const WCHAR* MainWindow_PublisherPage();
