/* Rows, column types and typed input driven from C: inserts rows, gives two
   columns a type, checks typed text and one cell, and reports what it saw. */
#ifndef TAMBORIX_TEST_STRUCTURE_FLOW_H
#define TAMBORIX_TEST_STRUCTURE_FLOW_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StructureFlowReport {
    int32_t rows_after_insert;      /* rows up to the last one that shows text */
    int32_t date_refused;           /* 1 when "17.01.2024" was refused by the date column */
    int32_t boolean_accepted;       /* 1 when " YES " was accepted by the boolean column */
    char refusal[256];              /* the date column's message */
    SS_ValidationResult cell_check; /* the last date cell checked against its column */
    char failed_step[64];           /* empty, or the call that failed */
} StructureFlowReport;

/* The table must hold a date column A and a yes/no column B with a header
   and two data rows. Returns 0, or the code of the first call that failed. */
int32_t structure_flow_run(SS_Spreadsheet* handle, StructureFlowReport* report);

#ifdef __cplusplus
}
#endif

#endif
