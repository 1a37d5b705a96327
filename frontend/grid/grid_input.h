#pragma once
// Keyboard and mouse input of a table view: hit tests, keys, clicks and
// drags, selection operations (the engine's selection is authoritative when
// a handle is attached), row and column resizing, column moves, growing the
// grid, clearing cells and saving.

#include "grid/grid.h"
#include "platform/messages.h"

// Whole-row and whole-column ranges end at these.
constexpr int kGridLastColumn = 16383;
constexpr int kGridLastRow = 1048575;

// Grows the column and row arrays (never shrinks); false when memory runs out
// (the old arrays stay).
bool Grid_SetDimensions(ExcelGrid* grid, int columns, int rows);
