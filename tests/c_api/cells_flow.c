/*
 * Drives a fixed chain of edits on one handle and stops at the first call that fails or reads back
 * something else. The steps depend on each other: the two single writes and the paste each add an
 * undo step, and the undos at the end take them back in reverse order. The record array filled by
 * the range reads is also the input of the paste.
 */
#include "cells_flow.h"

#include <stdio.h>
#include <string.h>

/* Always returns -1, so a check can write its message and leave in one statement; snprintf keeps
   the text within capacity. */
static int fail(char* message, size_t capacity, const char* what, int32_t code) {
    snprintf(message, capacity, "%s (code %d)", what, (int)code);
    return -1;
}

int cells_flow_round_trip(SS_Spreadsheet* handle, char* message, size_t capacity) {
    SS_CellValue value;
    SS_CellValue cells[4];
    SS_Range range;
    int32_t count = 0;
    int32_t code;

    if ((code = ss_set_cell_text(handle, 0, 0, "from C")) != SS_OK) return fail(message, capacity, "set text", code);
    if ((code = ss_set_cell_number(handle, 0, 1, 42.5)) != SS_OK) return fail(message, capacity, "set number", code);

    memset(&value, 0, sizeof value);
    if ((code = ss_get_cell(handle, 0, 0, &value)) != SS_OK) return fail(message, capacity, "get text", code);
    if (value.type != SS_VALUE_TEXT || strcmp(value.text, "from C") != 0)
        return fail(message, capacity, "text read back", value.type);
    if ((code = ss_get_cell(handle, 0, 1, &value)) != SS_OK) return fail(message, capacity, "get number", code);
    /* A number's record also carries its display text, so both forms are compared. */
    if (value.type != SS_VALUE_NUMBER || value.number != 42.5 || strcmp(value.text, "42.5") != 0)
        return fail(message, capacity, "number read back", value.type);

    /* The end row and column are included: 0 to 1 both ways makes four cells. */
    range.start_row = 0;
    range.start_col = 0;
    range.end_row = 1;
    range.end_col = 1;
    if ((code = ss_get_range(handle, &range, cells, 4, &count)) != SS_OK || count != 4)
        return fail(message, capacity, "get range", code);
    /* Cells come row by row, so index 1 is row 0, column 1. */
    if (cells[0].type != SS_VALUE_TEXT || cells[1].type != SS_VALUE_NUMBER || cells[1].number != 42.5)
        return fail(message, capacity, "range read back", cells[1].type);

    /* What a read gives pastes back unchanged, as one undo step. */
    if ((code = ss_get_range_values(handle, &range, cells, 4, &count)) != SS_OK || count != 4)
        return fail(message, capacity, "get range values", code);
    /* Only the first record changes; the number must survive being pasted over itself. */
    cells[0].type = SS_VALUE_TEXT;
    strcpy(cells[0].text, "pasted");
    if ((code = ss_set_range_values(handle, &range, cells, 4)) != SS_OK)
        return fail(message, capacity, "set range values", code);
    if ((code = ss_get_cell(handle, 0, 0, &value)) != SS_OK || strcmp(value.text, "pasted") != 0)
        return fail(message, capacity, "pasted text", code);
    if ((code = ss_get_cell(handle, 0, 1, &value)) != SS_OK || value.type != SS_VALUE_NUMBER || value.number != 42.5)
        return fail(message, capacity, "pasted number", code);
    if ((code = ss_undo(handle)) != SS_OK) return fail(message, capacity, "undo paste", code);
    if ((code = ss_get_cell(handle, 0, 0, &value)) != SS_OK || strcmp(value.text, "from C") != 0)
        return fail(message, capacity, "undo of the paste", code);

    /* The paste is already undone, so this step takes back the number, the last single write. */
    if ((code = ss_undo(handle)) != SS_OK) return fail(message, capacity, "undo", code);
    if ((code = ss_get_cell(handle, 0, 1, &value)) != SS_OK) return fail(message, capacity, "get after undo", code);
    if (value.type == SS_VALUE_NUMBER && value.number == 42.5) return fail(message, capacity, "undo kept the number", 0);
    if (ss_can_redo(handle) != 1) return fail(message, capacity, "no redo step", 0);
    return 0;
}
