/* Runs a find-all from zeroed options, and a background replace-all that is polled to its end
   while a callback keeps progress records. The callback can cancel the operation, whose pointer
   reaches it through an atomic slot. */
#define _POSIX_C_SOURCE 199309L
#include "search_flow.h"

#include <stdatomic.h>
#include <string.h>
#include <time.h>

/* The operation the callback may cancel; written once the starter returns. */
static _Atomic(AsyncOperation*)* slot_of(ReplaceFlow* flow) { return (_Atomic(AsyncOperation*)*)flow->op_slot; }

static void keep_progress(const SS_ReplaceProgress* progress, void* user_data) {
    ReplaceFlow* flow = (ReplaceFlow*)user_data;
    flow->total_calls++;
    if (flow->count < REPLACE_FLOW_MAX_RECORDS) memcpy(&flow->records[flow->count++], progress, sizeof *progress);
    if (flow->cancel_at >= 0 && progress->completed == flow->cancel_at) {
        AsyncOperation* op;
        /* Spins until replace_flow_run stores the pointer, so the callback must run on another
           thread than the one starting the operation. */
        while ((op = atomic_load(slot_of(flow))) == NULL) {
        }
        ss_async_cancel(op);
    }
}

int32_t search_flow_find_all(SS_Spreadsheet* handle, const char* text, bool match_case, SS_Range range,
                             SS_SearchResult* out, int32_t max, int* count) {
    SS_SearchOptions opts;
    memset(&opts, 0, sizeof opts);
    opts.match_case = match_case;
    opts.search_values = true;
    opts.search_range = range;
    return ss_find_all(handle, text, &opts, out, max, count);
}

int32_t replace_flow_run(ReplaceFlow* flow, SS_Spreadsheet* handle, const char* find, const char* replace,
                         const SS_SearchOptions* opts, int32_t* replaced) {
    _Atomic(AsyncOperation*) slot;
    atomic_init(&slot, NULL);
    /* The slot lives in this stack frame and is set, still empty, before the start, because the
       callback may read it at once. */
    flow->op_slot = (void*)&slot;
    AsyncOperation* op = NULL;
    int32_t code = ss_replace_all_async(handle, find, replace, opts, keep_progress, flow, &op);
    if (code != SS_OK) return code;
    atomic_store(&slot, op);
    struct timespec pause = {0, 1000000};
    while (!ss_async_is_complete(op)) nanosleep(&pause, NULL);
    /* Result and replace count are read before the operation is destroyed. */
    int32_t result = ss_async_get_result(op);
    *replaced = ss_async_get_replace_count(op);
    ss_async_destroy(op);
    flow->op_slot = NULL;
    return result;
}
