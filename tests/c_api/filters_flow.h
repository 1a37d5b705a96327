/* Filters, statistics and saved collections driven from C. */
#ifndef TAMBORIX_TEST_FILTERS_FLOW_H
#define TAMBORIX_TEST_FILTERS_FLOW_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FILTERS_FLOW_MAX_NAMES 8

typedef struct FiltersFlowList {
    char names[FILTERS_FLOW_MAX_NAMES][256];
    uint64_t row_counts[FILTERS_FLOW_MAX_NAMES];
    size_t count;
} FiltersFlowList;

/* Filters a column to the numbers between low and high (inclusive) with a
   condition record; returns the function's code. */
int32_t filters_flow_between(SS_Spreadsheet* handle, int32_t column, double low, double high);
/* Filters a text column to the texts containing needle, written as '%'
   wildcards into the record's text; returns the function's code. */
int32_t filters_flow_contains(SS_Spreadsheet* handle, int32_t column, const char* needle);
/* The statistics; returns the function's code. */
int32_t filters_flow_stats(SS_Spreadsheet* handle, SS_FilterStats* stats);
/* The saved collections' names and row counts, through the list callback. */
void filters_flow_list(SS_Spreadsheet* handle, FiltersFlowList* list);

#ifdef __cplusplus
}
#endif

#endif
