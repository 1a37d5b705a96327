#pragma once
// Cell data between the grid's selection and the clipboard (CF_UNICODETEXT):
// copy as tab-separated text or as a Markdown table, cut, delete, and paste
// of tab-separated text. Every copied cell carries its whole text; a paste
// writes its fields whole as one undo step. Rows of the selection are
// displayed (logical) rows. UI thread only.
//
// Each returns 1 on success and 0 otherwise (a null grid or window, no
// selection, a busy clipboard, an engine failure); only the three paste
// refusals show a message box.

#include <cstdint>

#include "grid/grid.h"

// 1 when a cell of the selection shows text. The cells the view holds are
// looked at without asking the engine; of the others only kCanCopyCells are
// read, and with none of them showing text it answers 1 all the same. It is
// asked on the window's thread after every command, and under a filter those
// cells lie rows apart, each read in a page of its own on a paged table: the
// count stays small enough for a page or two.
constexpr int64_t kCanCopyCells = 32;
int Clipboard_CanCopy(ExcelGrid* grid);
int Clipboard_CanPaste(ExcelGrid* grid, HWND window);
int Clipboard_CopySelection(ExcelGrid* grid, HWND window);
int Clipboard_CopyAsMarkdown(ExcelGrid* grid, HWND window);
// Copies, and only when the copy succeeded clears the selected cells.
int Clipboard_CutSelection(ExcelGrid* grid, HWND window);
int Clipboard_DeleteSelection(ExcelGrid* grid);
// A cell's clipboard text (row in the engine's numbering: logical while rows
// are hidden) into buffer; 0 when it does not fit capacity units.
int Clipboard_GetCellText(ExcelGrid* grid, int column, int row, WCHAR* buffer, int capacity);
int Clipboard_GetCellTextLength(ExcelGrid* grid, int column, int row);
// A paste of many cells into a grid a table control hosts is made on an
// engine worker (background_edits.h), shown in a status slot ("Pasting"):
// the cells show, widths and types follow and the tab is marked changed once
// the table control sees it end. A smaller paste is made at once.
// A paste of a long clipboard text is split on a thread of its own first
// (the window only takes the clipboard's UTF-8 over): until the table control
// sees that done (Clipboard_PollPaste), edits are refused or queued as behind
// any change a worker makes, and the paste then starts as above, one undo
// step. A filter applied meanwhile, a selection that does not match or
// cells past the table's end refuse it then, in the same words.
int PasteCells(ExcelGrid* grid, HWND window);
bool Clipboard_PastePending(const ExcelGrid* grid);
// Starts the prepared paste once its text is ready; true while it is not.
bool Clipboard_PollPaste(ExcelGrid* grid);
// Waits for a running preparation and drops it (nothing is pasted).
void Clipboard_CancelPaste(ExcelGrid* grid);
// From this many bytes of UTF-8 text a paste is prepared beside the window.
int Clipboard_PrepareBytes();
void Clipboard_SetPrepareBytes(int bytes);
// Called on the preparation's thread before it reads (tests hold it there).
void Clipboard_SetPrepareHook(void (*hook)(void* context), void* context);
// After the undo (redo) of the engine's step with this serial succeeded: the
// columns a paste's auto-fit widened or narrowed take back the widths they
// had before (after) it. Other steps change no width.
void Clipboard_FollowPasteStep(ExcelGrid* grid, uint64_t serial, bool redo);
