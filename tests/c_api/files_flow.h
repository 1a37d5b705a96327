/* The file and memory functions driven from C: a background load with a
   progress callback, then the exports and the memory records. */
#ifndef TAMBORIX_TEST_FILES_FLOW_H
#define TAMBORIX_TEST_FILES_FLOW_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FilesFlowReport {
    int32_t load_result;
    int callback_calls;         /* load callbacks seen */
    int32_t export_result;      /* ss_export_csv */
    int32_t visible_result;     /* ss_export_csv_filtered */
    int32_t info_result;        /* ss_get_file_info on a missing path */
    SS_FileInfo info;
    int32_t cache_result;
    SS_CacheStats cache;
    int32_t index_result;
    SS_IndexMemoryStats index;
    int32_t column_result;
    int32_t column_count;
    SS_ColumnIndexMemory columns[2];
} FilesFlowReport;

/* Loads csv_path in the background on the handle, then writes it to
   export_path and visible_path and fills the report. */
void files_flow_run(SS_Spreadsheet* handle, const char* csv_path, const char* export_path,
                    const char* visible_path, const char* missing_path, FilesFlowReport* report);

#ifdef __cplusplus
}
#endif

#endif
