/* Every record of the C interface, for the checks that compare the C and the
   C++ view of them. */
#ifndef TAMBORIX_TEST_RECORDS_H
#define TAMBORIX_TEST_RECORDS_H

#include "c_api/spreadsheet_c_full/tamborix.h"

#define TAMBORIX_RECORDS(X)                                                                                      \
    X(SS_Range) X(SS_RowSpan) X(SS_CellValue) X(SS_CSVLoadStatus) X(SS_CSVLoadParams) X(SS_FilterStats) X(SS_FilterCondition) \
    X(SS_FileInfo) X(SS_CacheStats) X(SS_IndexMemoryStats) X(SS_ColumnIndexMemory) X(SS_ValidationResult)     \
    X(SS_SearchOptions) X(SS_SearchResult) X(SS_ReplaceProgress) X(SS_CollectionInfo) X(SS_IndexingStatus)     \
    X(SS_GlobalIndexingStatus) X(SS_IndexCacheStats)

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes and alignments of the records as the C compiler lays them out, in
   the order of TAMBORIX_RECORDS. */
extern const size_t tamborix_c_record_sizes[];
extern const size_t tamborix_c_record_alignments[];

/* Fills a load status in C and hands it to the callback, as the engine does. */
void tamborix_c_report_load(const SS_CSVLoadParams* params);
/* Hands an indexing status for the phase change to the callback. */
void tamborix_c_report_indexing(SS_IndexingCallback callback, AsyncOperation* operation, void* user_data);

#ifdef __cplusplus
}
#endif

#endif
