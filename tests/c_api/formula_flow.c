/*
 * Sets a column's formula, asks whether it is there, calculates it and reads its history, in that
 * order. The record is cleared first, so after a failure the later steps' fields stay zero.
 */
#include "formula_flow.h"

#include <string.h>

int32_t formula_flow_apply(FormulaFlow* flow, SS_Spreadsheet* handle, int32_t column, const char* formula) {
    int32_t code;
    memset(flow, 0, sizeof *flow);
    code = ss_formula_row_set(handle, column, formula);
    if (code != SS_OK) return code;
    code = ss_formula_row_has_formula(handle, column, &flow->has_formula);
    if (code != SS_OK) return code;
    code = ss_formula_row_calculate(handle, column, flow->result, (int32_t)sizeof flow->result);
    if (code != SS_OK) return code;
    return ss_formula_history_get(handle, column, flow->history, (int32_t)sizeof flow->history, 5);
}
