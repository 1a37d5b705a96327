#pragma once
// Mouse, wheel and keyboard input of a table control. Every event goes to
// exactly one receiver, in a fixed order: the grid's open menu, the
// scrollbars, the panels drawn over the grid, the in-place editor, the filter
// row, the formula row and last the grid itself. The table control decides a
// few things itself: the corner cell, right-click selection, middle-click
// marks, wheel scrolling and zoom, and Ctrl+F. UI thread only.

#include "platform/windows.h"
#include "shell/table_control.h"

// Points in device pixels of the table window; the handlers convert to DIPs.
void TableControl_OnMouseDown(TableControl* tc, int x, int y, WPARAM keyFlags);
void TableControl_OnMouseMove(TableControl* tc, int x, int y, WPARAM keyFlags);
void TableControl_OnMouseUp(TableControl* tc, int x, int y);
// Ends a press of the left button, or a drag it began (scrollbar, resize,
// column move, selection, filter or formula row, editor), whose release
// never came (a move finds the button up, or another window took the
// capture), without acting as a click, and gives the capture back.
void TableControl_EndLostPress(TableControl* tc);
void TableControl_OnDoubleClick(TableControl* tc, int x, int y);
void TableControl_OnKeyDown(TableControl* tc, UINT key, LPARAM lParam);
void TableControl_OnChar(TableControl* tc, WCHAR character, LPARAM lParam);

// Accepts the text of the tab's open in-place editor as a click outside the
// cell does: a stored text marks the tab changed. False when the editor
// refused the text and stays open with its reason shown; true otherwise
// (also when no editor was open).
bool TableControl_AcceptOpenEdit(TableControl* tc);

// Whether the message is one of the input messages routed here.
bool TableControl_IsInputMessage(UINT message);
// Routes one input message (mouse buttons, moves, wheel, keys, characters).
LRESULT TableControl_RouteInput(TableControl* tc, UINT message, WPARAM wParam, LPARAM lParam);
