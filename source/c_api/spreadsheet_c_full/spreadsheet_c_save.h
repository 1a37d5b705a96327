/*
 * The CSV save of the C interface on a worker, for the window front end,
 * which links the engine in: part of the interface, not exported from the
 * shared library.
 */
#ifndef TAMBORIX_C_SAVE_H
#define TAMBORIX_C_SAVE_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ss_save_csv (visible_rows_only 0) or ss_save_csv_visible (1) of the path
   on a worker thread; *out gets the operation, which the caller polls
   (ss_async_is_complete, ss_async_get_progress: the share of the rows
   written) and ends with ss_async_destroy. Its result is the save's code,
   with the save's message in the handle's last error and, kept with the
   operation, in ss_async_get_error. 0; -1 for a NULL handle, path or out;
   -8 when the worker cannot start. */
int32_t ss_save_csv_async(SS_Spreadsheet* handle, const char* path, int32_t visible_rows_only, AsyncOperation** out);

/* Why a finished save (ss_save_csv_async) or load (ss_load_csv_async)
   failed, naming the file and the reason: the operation's own message,
   which no later call of the handle replaces, copied into buffer (cut to
   capacity - 1 bytes on a character boundary, NUL-terminated); empty text
   when it did not fail. 0; -1 for a NULL operation or buffer or capacity 0. */
int32_t ss_async_get_error(AsyncOperation* operation, char* buffer, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
