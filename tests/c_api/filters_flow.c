/*
 * Fills a zeroed condition record for a number range or a text match and applies it to one column,
 * and copies saved collections out of a callback into a fixed-size list. The library's codes go
 * back to the caller as they came.
 */
#include "filters_flow.h"

#include <stdio.h>
#include <string.h>

int32_t filters_flow_between(SS_Spreadsheet* handle, int32_t column, double low, double high) {
    SS_FilterCondition condition;
    memset(&condition, 0, sizeof condition);
    condition.op = SS_FILTER_BETWEEN;
    condition.value = low;
    condition.value2 = high;
    return ss_filter_apply(handle, column, &condition);
}

int32_t filters_flow_contains(SS_Spreadsheet* handle, int32_t column, const char* needle) {
    SS_FilterCondition condition;
    memset(&condition, 0, sizeof condition);
    /* The needle "ab" becomes "%ab%". snprintf ends the field with a null and cuts what does not
       fit. */
    snprintf(condition.text, sizeof condition.text, "%%%s%%", needle);
    condition.op = SS_FILTER_CONTAINS;
    condition.match_case = false;
    return ss_filter_apply(handle, column, &condition);
}

int32_t filters_flow_stats(SS_Spreadsheet* handle, SS_FilterStats* stats) { return ss_filter_get_stats(handle, stats); }

static void keep_entry(size_t index, const SS_CollectionInfo* info, void* user_data) {
    FiltersFlowList* list = (FiltersFlowList*)user_data;
    /* Entries past the list's eight slots are dropped, so count ends at 8 when more collections
       are saved. */
    if (index >= FILTERS_FLOW_MAX_NAMES) return;
    memcpy(list->names[index], info->name, sizeof list->names[index]);
    list->row_counts[index] = info->row_count;
    list->count = index + 1;
}

void filters_flow_list(SS_Spreadsheet* handle, FiltersFlowList* list) {
    memset(list, 0, sizeof *list);
    ss_collection_history_list(handle, keep_entry, list);
}
