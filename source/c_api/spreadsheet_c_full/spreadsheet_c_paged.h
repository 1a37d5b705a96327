/*
 * Storage functions of the C interface for the window front end, which
 * links the engine in: they are part of the interface but are not exported
 * from the shared library.
 */
#ifndef TAMBORIX_C_PAGED_H
#define TAMBORIX_C_PAGED_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where the handle's active sheet keeps its cells (SS_StorageMode): 0 in
   memory, 1 disk pages; 0 without an active sheet; -1 for NULL or a handle
   without a table. */
int32_t ss_get_storage_mode(SS_Spreadsheet* handle);
/* Closes the active sheet's paged storage when the sheet is paged: its disk
   pages are removed, nothing is written, and the table reads empty from then
   on. Clears the last error. 0; -1 for NULL or a handle without a table; -8
   with the message on failure. Called before ss_destroy when
   ss_get_storage_mode returned 1. */
int32_t ss_close_paged_storage(SS_Spreadsheet* handle);

#ifdef __cplusplus
}
#endif

#endif
