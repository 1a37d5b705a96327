/*
 * The undo history's step serials for the window front end, which links the
 * engine in: part of the interface, not exported from the shared library.
 */
#ifndef TAMBORIX_C_STEP_SERIAL_H
#define TAMBORIX_C_STEP_SERIAL_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* *out = the serial of the step the next redo (forward 1) or undo (forward
   0) would take: a number no other step of the process has had, so that a
   view can tell a step it noted (a paste whose columns it widened) when
   that step is undone or redone. *out = 0 when there is no such step, or
   when the step is an edit queued while a save reads the table. 0; -1 for
   NULL. */
int32_t ss_get_step_serial(SS_Spreadsheet* handle, int32_t forward, uint64_t* out);

#ifdef __cplusplus
}
#endif

#endif
