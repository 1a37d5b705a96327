/* Starts a CSV load whose callback copies each status into the caller's flow, then polls every two
   milliseconds for the end. The flow must stay alive until the load is complete. */
#define _POSIX_C_SOURCE 199309L
#include "load_flow.h"

#include <string.h>
#include <time.h>

static void keep_record(const SS_CSVLoadStatus* status, void* user_data) {
    LoadFlow* flow = (LoadFlow*)user_data;
    /* Counted even when the array is full: 4097 calls give total_calls 4097 and count 4096. */
    flow->total_calls++;
    if (flow->count < LOAD_FLOW_MAX_RECORDS) memcpy(&flow->records[flow->count++], status, sizeof *status);
}

int32_t load_flow_start(LoadFlow* flow, SS_Spreadsheet* handle, const char* path, int32_t flags,
                        AsyncOperation** out) {
    SS_CSVLoadParams params;
    memset(&params, 0, sizeof params);
    params.file_path = path;
    params.flags = flags;
    params.callback = keep_record;
    params.user_data = flow;
    return ss_load_csv_async(handle, &params, out);
}

int32_t load_flow_wait(AsyncOperation* op) {
    struct timespec pause = {0, 2000000};
    while (!ss_async_is_complete(op)) nanosleep(&pause, NULL);
    return ss_async_get_result(op);
}
