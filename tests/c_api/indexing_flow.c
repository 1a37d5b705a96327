/* Starts a dirty rebuild or attaches to a running operation, while callbacks copy each status into
   the caller's flow until its 64 slots are full. The flow must outlive the callbacks, and its
   operation pointer passes between starter and callback through atomics. */
#define _POSIX_C_SOURCE 199309L
#include "indexing_flow.h"

#include <string.h>
#include <time.h>

static void pause_briefly(void) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
}

static void keep_global(const SS_GlobalIndexingStatus* status, void* user_data) {
    GlobalFlow* flow = (GlobalFlow*)user_data;
    AsyncOperation* op = NULL;
    if (flow->count < INDEXING_FLOW_MAX_RECORDS) memcpy(&flow->records[flow->count++], status, sizeof *status);
    if (status->state == SS_GLOBAL_INDEXING_COMPLETE) {
        /* The starter may not have handed the operation over yet. */
        for (int tries = 0; tries < 2000 && !(op = __atomic_load_n(&flow->op, __ATOMIC_ACQUIRE)); ++tries)
            pause_briefly();
        /* Stays -1 if no operation pointer turned up within 2000 pauses of one millisecond, about
           two seconds. */
        flow->complete_at_last = op ? ss_async_is_complete(op) : -1;
    }
    if (flow->cancel_after > 0 && status->state == SS_GLOBAL_INDEXING_IN_PROGRESS &&
        status->completed_columns >= flow->cancel_after) {
        for (int tries = 0; tries < 2000 && !(op = __atomic_load_n(&flow->op, __ATOMIC_ACQUIRE)); ++tries)
            pause_briefly();
        ss_async_cancel(op);
    }
}

int32_t global_flow_rebuild(GlobalFlow* flow, SS_Spreadsheet* handle, AsyncOperation** out) {
    AsyncOperation* op = NULL;
    flow->complete_at_last = -1;
    /* Registered before the rebuild starts, so that records sent while the starter is still
       running are kept too. */
    int32_t started = ss_set_global_indexing_callback(handle, keep_global, flow);
    if (started != SS_OK) return started;
    started = ss_rebuild_dirty_indexes_async(handle, &op);
    if (started != SS_OK) return started;
    /* The release store pairs with the acquire loads in keep_global, which may already be waiting
       for this pointer. */
    __atomic_store_n(&flow->op, op, __ATOMIC_RELEASE);
    *out = op;
    return indexing_flow_wait(op);
}

static void keep_phase(AsyncOperation* operation, int32_t kind, int32_t old_phase, int32_t new_phase,
                       const SS_IndexingStatus* status, void* user_data) {
    PhaseFlow* flow = (PhaseFlow*)user_data;
    (void)operation;
    /* A full flow ignores further phase changes, so the records kept are the earliest ones. */
    if (flow->count >= INDEXING_FLOW_MAX_RECORDS) return;
    PhaseRecord* record = &flow->records[flow->count++];
    record->kind = kind;
    record->old_phase = old_phase;
    record->new_phase = new_phase;
    memcpy(&record->status, status, sizeof *status);
}

int32_t phase_flow_attach(PhaseFlow* flow, AsyncOperation* op) {
    return ss_async_set_indexing_callback(op, keep_phase, flow);
}

int32_t indexing_flow_wait(AsyncOperation* op) {
    while (!ss_async_is_complete(op)) pause_briefly();
    return ss_async_get_result(op);
}
