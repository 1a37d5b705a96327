/* Cell edits driven from C: writes, reads back through the cell records,
   undoes, and reports the first difference it finds. */
#ifndef TAMBORIX_TEST_CELLS_FLOW_H
#define TAMBORIX_TEST_CELLS_FLOW_H

#include <stddef.h>

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* On a table of at least 2 x 2 cells: writes a text and a number, reads them
   back one by one and as a rectangle, pastes the rectangle back, undoes.
   Returns 0, or -1 with what differed written into message. */
int cells_flow_round_trip(SS_Spreadsheet* handle, char* message, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
