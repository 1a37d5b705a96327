/* Search and replace driven from C: a find-all with options filled field by
   field, and a background replace-all whose progress records are kept. */
#ifndef TAMBORIX_TEST_SEARCH_FLOW_H
#define TAMBORIX_TEST_SEARCH_FLOW_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REPLACE_FLOW_MAX_RECORDS 64

typedef struct ReplaceFlow {
    SS_ReplaceProgress records[REPLACE_FLOW_MAX_RECORDS];
    int count;          /* records kept */
    int total_calls;    /* callback calls seen */
    int cancel_at;      /* cancels the operation from the callback that reports this many cells; -1: never */
    void* op_slot;      /* the running operation, published to the callback */
} ReplaceFlow;

/* find-all of text in the rectangle (all -1: everywhere), optionally
   case-sensitive; returns the export's code. */
int32_t search_flow_find_all(SS_Spreadsheet* handle, const char* text, bool match_case, SS_Range range,
                             SS_SearchResult* out, int32_t max, int* count);
/* Runs a replace-all in the background until it completes; returns the
   operation's result and the replace count in *replaced. The starter's
   failure code is returned as it came. */
int32_t replace_flow_run(ReplaceFlow* flow, SS_Spreadsheet* handle, const char* find, const char* replace,
                         const SS_SearchOptions* opts, int32_t* replaced);

#ifdef __cplusplus
}
#endif

#endif
