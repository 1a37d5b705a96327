/*
 * Inserts two rows, finds the last row showing text, gives columns A and B their types and checks
 * typed input against them. Each call's code is tested at once, and the first failure ends the run
 * with the call's name in the report.
 */
#include "structure_flow.h"

#include <string.h>

static int32_t failed(StructureFlowReport* report, const char* step, int32_t code) {
    /* The report was zeroed, so copying one byte less than the field leaves the closing null in
       place. */
    strncpy(report->failed_step, step, sizeof report->failed_step - 1);
    return code;
}

int32_t structure_flow_run(SS_Spreadsheet* handle, StructureFlowReport* report) {
    char text[64];
    int32_t code;
    int32_t row;
    int32_t is_valid = -1;
    memset(report, 0, sizeof *report);

    code = ss_insert_rows(handle, 1, 2);
    if (code != SS_OK) return failed(report, "ss_insert_rows", code);
    for (row = 0; row < 16; ++row) {
        code = ss_get_cell_formatted(handle, row, 0, text, (int32_t)sizeof text);
        if (code != SS_OK) return failed(report, "ss_get_cell_formatted", code);
        /* Blank rows do not end the search: a header, two data rows and two inserted ones give 5. */
        if (text[0] != '\0') report->rows_after_insert = row + 1;
    }

    code = ss_set_column_date_format(handle, 0, "yyyy-MM-dd");
    if (code != SS_OK) return failed(report, "ss_set_column_date_format", code);
    code = ss_validate_cell_input(handle, 0, "17.01.2024", report->refusal, &is_valid);
    if (code != SS_OK) return failed(report, "ss_validate_cell_input date", code);
    report->date_refused = is_valid == 0;

    code = ss_set_column_type(handle, 1, 4);
    if (code != SS_OK) return failed(report, "ss_set_column_type", code);
    code = ss_validate_cell_input(handle, 1, " YES ", text, &is_valid);
    if (code != SS_OK) return failed(report, "ss_validate_cell_input boolean", code);
    /* Acceptance also requires an empty message in text. */
    report->boolean_accepted = is_valid == 1 && text[0] == '\0';

    code = ss_validate_cell(handle, report->rows_after_insert - 1, 0, &report->cell_check);
    if (code != SS_OK) return failed(report, "ss_validate_cell", code);
    return SS_OK;
}
