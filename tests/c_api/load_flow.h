/* A background CSV load driven from C: starts it, keeps a copy of every
   callback record and waits for the operation to finish. */
#ifndef TAMBORIX_TEST_LOAD_FLOW_H
#define TAMBORIX_TEST_LOAD_FLOW_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOAD_FLOW_MAX_RECORDS 4096

typedef struct LoadFlow {
    SS_CSVLoadStatus records[LOAD_FLOW_MAX_RECORDS];
    int count;                  /* records kept (at most the maximum) */
    int total_calls;            /* callback calls seen */
} LoadFlow;

/* Starts the load; returns the starter's code and the operation in *out. */
int32_t load_flow_start(LoadFlow* flow, SS_Spreadsheet* handle, const char* path, int32_t flags,
                        AsyncOperation** out);
/* Polls until the operation is complete; returns its result. */
int32_t load_flow_wait(AsyncOperation* op);

#ifdef __cplusplus
}
#endif

#endif
