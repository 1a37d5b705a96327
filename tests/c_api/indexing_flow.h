/* Index operations driven from C: the handle-wide callback of a dirty
   rebuild and the per-operation indexing callback, each keeping a copy of
   every record it was given. */
#ifndef TAMBORIX_TEST_INDEXING_FLOW_H
#define TAMBORIX_TEST_INDEXING_FLOW_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INDEXING_FLOW_MAX_RECORDS 64

typedef struct GlobalFlow {
    SS_GlobalIndexingStatus records[INDEXING_FLOW_MAX_RECORDS];
    int count;
    /* Whether the operation already reported completion when the last
       (state 3) record arrived: 1 yes, 0 no, -1 no such record. */
    int complete_at_last;
    /* Cancels the operation once this many columns are done (0: never). */
    int cancel_after;
    AsyncOperation* op; /* written and read with atomic builtins only */
} GlobalFlow;

typedef struct PhaseRecord {
    int32_t kind;
    int32_t old_phase;
    int32_t new_phase;
    SS_IndexingStatus status;
} PhaseRecord;

typedef struct PhaseFlow {
    PhaseRecord records[INDEXING_FLOW_MAX_RECORDS];
    int count;
} PhaseFlow;

/* Registers the flow as the handle-wide callback, starts the dirty rebuild
   and waits for it; returns the operation's result, the operation in *out. */
int32_t global_flow_rebuild(GlobalFlow* flow, SS_Spreadsheet* handle, AsyncOperation** out);
/* Sets the flow as the operation's indexing callback. */
int32_t phase_flow_attach(PhaseFlow* flow, AsyncOperation* op);
/* Polls until the operation is complete; returns its result. */
int32_t indexing_flow_wait(AsyncOperation* op);

#ifdef __cplusplus
}
#endif

#endif
