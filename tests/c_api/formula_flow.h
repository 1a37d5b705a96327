/* The formula panel driven from C: a formula for a column, its result, and
   the history the formula's drop-down is filled from. */
#ifndef TAMBORIX_TEST_FORMULA_FLOW_H
#define TAMBORIX_TEST_FORMULA_FLOW_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FormulaFlow {
    char result[64];       /* what ss_formula_row_calculate wrote */
    char history[8192];    /* what ss_formula_history_get wrote (at most 5 entries) */
    int32_t has_formula;   /* ss_formula_row_has_formula after the set */
} FormulaFlow;

/* Sets the formula of the column, calculates it and reads the column's
   history; returns the first code that is not 0, else 0. */
int32_t formula_flow_apply(FormulaFlow* flow, SS_Spreadsheet* handle, int32_t column, const char* formula);

#ifdef __cplusplus
}
#endif

#endif
