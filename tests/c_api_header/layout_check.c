/* The C side: the header's layout checks run in the C compiler here. */
#include <string.h>

#include "records.h"

/* The record list applies the macro it is given to each type name, so the trailing comma turns the
   list into array initialisers. */
#define SIZE_OF(type) sizeof(type),
#define ALIGN_OF(type) _Alignof(type),
const size_t tamborix_c_record_sizes[] = {TAMBORIX_RECORDS(SIZE_OF)};
const size_t tamborix_c_record_alignments[] = {TAMBORIX_RECORDS(ALIGN_OF)};

void tamborix_c_report_load(const SS_CSVLoadParams* params) {
    SS_CSVLoadStatus status;
    /* Zeroing first also ends the path: strncpy copies at most one byte less than the field holds,
       so a longer path is cut and the last byte stays zero. */
    memset(&status, 0, sizeof status);
    status.total_rows = 1000;
    status.rows_processed = 250;
    status.progress = 0.25f;
    status.is_loading = true;
    status.start_time_ms = 1234567890123LL;
    status.eta_ms = -1;
    strcpy(status.status_message, "Loading");
    strncpy(status.file_path, params->file_path, sizeof status.file_path - 1);
    status.indexing_progress = 0.5f;
    status.total_columns = 7;
    strcpy(status.indexing_kind, "range");
    /* The status lives on this stack frame, so a callback that wants to keep it must copy it
       before returning. */
    if (params->callback != NULL) params->callback(&status, params->user_data);
}

void tamborix_c_report_indexing(SS_IndexingCallback callback, AsyncOperation* operation, void* user_data) {
    SS_IndexingStatus status;
    memset(&status, 0, sizeof status);
    status.operation = operation;
    status.kind = SS_INDEX_OP_REBUILD_COLUMN;
    status.phase = SS_INDEXING_PHASE_BUILDING;
    status.current_column = 3;
    /* All eight bytes differ, so a shifted, swapped or shortened read gives another number. */
    status.block_counter2 = 0x0102030405060708ULL;
    status.eta_ms = 42;
    callback(operation, status.kind, SS_INDEXING_PHASE_STARTED, status.phase, &status, user_data);
}
