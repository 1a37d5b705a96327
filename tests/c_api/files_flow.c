/* Loads a CSV file in the background, then exports it and queries file, cache and index data,
   storing each result in the report for the caller to judge. A failed load start ends the run
   early. The macro must precede all includes, so that time.h declares nanosleep. */
#define _POSIX_C_SOURCE 199309L
#include "files_flow.h"

#include <string.h>
#include <time.h>

static void count_call(const SS_CSVLoadStatus* status, void* user_data) {
    (void)status;
    ((FilesFlowReport*)user_data)->callback_calls++;
}

void files_flow_run(SS_Spreadsheet* handle, const char* csv_path, const char* export_path,
                    const char* visible_path, const char* missing_path, FilesFlowReport* report) {
    SS_CSVLoadParams params;
    AsyncOperation* op = NULL;
    /* Two million nanoseconds, so the loop polls every 2 ms. */
    struct timespec pause = {0, 2000000};

    memset(report, 0, sizeof *report);
    memset(&params, 0, sizeof params);
    params.file_path = csv_path;
    params.callback = count_call;
    params.user_data = report;
    report->load_result = ss_load_csv_async(handle, &params, &op);
    if (report->load_result != 0) return;
    while (!ss_async_is_complete(op)) nanosleep(&pause, NULL);
    report->load_result = ss_async_get_result(op);
    ss_async_destroy(op);

    report->export_result = ss_export_csv(handle, export_path);
    report->visible_result = ss_export_csv_filtered(handle, visible_path);
    /* Fills the record with a non-zero pattern, so fields the call leaves unwritten can be told
       from cleared ones. */
    memset(&report->info, 0x7f, sizeof report->info);
    report->info_result = ss_get_file_info(handle, missing_path, &report->info);
    ss_set_cache_size(handle, 500);
    report->cache_result = ss_get_cache_stats(handle, &report->cache);
    report->index_result = ss_get_index_memory_stats(handle, &report->index);
    report->column_result = ss_get_column_index_memory(handle, 0, report->columns, 2, &report->column_count);
}
