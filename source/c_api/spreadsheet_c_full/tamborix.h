/*
 * The C interface of the Tamborix table engine: the records, codes and
 * callbacks that cross the boundary between the engine and its callers.
 *
 * Conventions that hold for every function of the interface:
 * - Functions take an opaque handle (SS_Spreadsheet*) first and return an
 *   SS_Error code: 0 on success, a negative code on failure. The message of
 *   the last failure is kept per handle (at most 1023 bytes).
 * - Text in is UTF-8 and NUL-terminated; the engine copies what it keeps.
 *   Text out goes into caller buffers given with their capacity in bytes and
 *   is always NUL-terminated; fixed text fields of records are cut to the
 *   field's size minus one.
 * - Records passed to callbacks belong to the engine and are valid only
 *   during the call; callbacks run on the engine's worker threads and must
 *   not call back into the same handle.
 * - Nothing the interface returns is freed by the caller: handles are freed
 *   only by ss_destroy, operation handles only by ss_async_destroy.
 *
 * Every record has a fixed little-endian layout with natural alignment on
 * 64-bit systems; padding is spelt out as reserved bytes, and the checks at
 * the end of this header hold the sizes and offsets to that layout.
 */
#ifndef TAMBORIX_C_API_H
#define TAMBORIX_C_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ handles */

/* One open table; created by ss_create, freed by ss_destroy. */
typedef struct SS_Spreadsheet SS_Spreadsheet;
/* One background operation; freed by ss_async_destroy. */
typedef struct AsyncOperation AsyncOperation;

/* ------------------------------------------------------------ codes */

typedef enum SS_Error {
    SS_OK = 0,
    SS_ERROR_NULL_POINTER = -1,      /* null handle or required pointer; never stored */
    SS_ERROR_INVALID_INDEX = -2,     /* negative row or column, row hidden by filters, bad value type */
    SS_ERROR_INVALID_RANGE = -3,     /* invalid rectangle or value count */
    SS_ERROR_FILE_NOT_FOUND = -4,    /* the file to load does not exist */
    SS_ERROR_IO = -5,                /* load, save, export or file information failed */
    SS_ERROR_PARSE = -6,             /* CSV import failed, filter pattern or text unreadable */
    /* -7 is not used */
    SS_ERROR_NOT_INITIALIZED = -8,   /* engine object missing, or an exception at the boundary */
    SS_ERROR_FILTER = -9,            /* filter service or active sheet missing */
    SS_ERROR_INIT_IN_PROGRESS = -10, /* ss_initialize entered while a start-up runs */
    SS_ERROR_OPERATION_FAILED = -11, /* the operation failed, had nothing to do or was cancelled */
    SS_ERROR_OUT_OF_BOUNDS = -12,    /* output area too small, count beyond 32 bits, bad index */
    SS_ERROR_NO_TYPE_SPEC = -13,     /* column without type specification or formula */
    SS_ERROR_TYPE_MISMATCH = -14,    /* index kind not allowed for the column's type */
    SS_ERROR_INVALID_FORMAT = -15,   /* empty or unknown format text */
    SS_ERROR_UNKNOWN_TYPE = -16,     /* unknown index kind, refused value kind, unreadable typed input */
    SS_ERROR_BUFFER_TOO_SMALL = -17, /* the caller's text buffer cannot hold the result */
    SS_ERROR_CANCELLED = -18         /* a running replace-all, fuzzy, text-key or rebuild was cancelled */
} SS_Error;

/* Kinds of cell values at the boundary (int32). */
typedef enum SS_ValueType {
    SS_VALUE_EMPTY = 0,
    SS_VALUE_TEXT = 1,
    SS_VALUE_NUMBER = 2,
    SS_VALUE_BOOLEAN = 3,
    SS_VALUE_ERROR = 4,   /* written only: an error value displayed "#VALUE!" */
    SS_VALUE_DATE = 5,
    SS_VALUE_TIME = 6,
    SS_VALUE_DATETIME = 7
} SS_ValueType;

/* Fuzzy search modes; a negative minimum similarity defaults to 0.7, 0.5
   and 0.6 for them. */
typedef enum SS_FuzzySearchMode {
    SS_FUZZY_MODE_FAST = 0,
    SS_FUZZY_MODE_EXACT = 1,
    SS_FUZZY_MODE_BALANCED = 2
} SS_FuzzySearchMode;

/* Operators of a column filter (SS_FilterCondition.op). */
typedef enum SS_FilterOperator {
    SS_FILTER_NONE = 0,               /* every row passes */
    SS_FILTER_EQUALS = 1,             /* one number or one text */
    SS_FILTER_NOT_EQUAL = 2,          /* one number */
    SS_FILTER_GREATER = 3,
    SS_FILTER_LESS = 4,
    SS_FILTER_GREATER_OR_EQUAL = 5,
    SS_FILTER_LESS_OR_EQUAL = 6,
    SS_FILTER_CONTAINS = 7,           /* one text */
    SS_FILTER_NOT_CONTAINS = 8,
    SS_FILTER_STARTS_WITH = 9,
    SS_FILTER_ENDS_WITH = 10,
    SS_FILTER_BETWEEN = 11,           /* two numbers, inclusive */
    SS_FILTER_ONE_OF = 12,            /* up to 64 numbers */
    SS_FILTER_PATTERN = 13            /* the text itself */
} SS_FilterOperator;

/* Kinds of index operations, shown to indexing callbacks. */
typedef enum SS_IndexOperationKind {
    SS_INDEX_OP_BASIC_COLUMN = 1,     /* ss_build_basic_index_column_async */
    SS_INDEX_OP_BASIC_ALL = 2,        /* ss_build_basic_indexes_all_columns_async, ss_build_indexes_all_columns_async */
    SS_INDEX_OP_REBUILD_COLUMN = 3,   /* ss_rebuild_column_index_async */
    SS_INDEX_OP_REBUILD_ALL = 4,      /* ss_rebuild_all_indexes_async */
    SS_INDEX_OP_FUZZY_COLUMN = 5,     /* ss_build_hmt_index_column_async */
    SS_INDEX_OP_TEXT_KEY_COLUMN = 6,  /* ss_build_art_index_column_async, ss_rebuild_dirty_indexes_async */
    SS_INDEX_OP_RANGE_COLUMN = 7,     /* ss_build_index_with_type_column_async with "range" */
    SS_INDEX_OP_BOOL_COLUMN = 8       /* ss_build_index_with_type_column_async with "bool" */
} SS_IndexOperationKind;

/* Phases of an index operation; callbacks see (0,1), (1,2), (2,3). */
typedef enum SS_IndexingPhase {
    SS_INDEXING_PHASE_NONE = 0,
    SS_INDEXING_PHASE_STARTED = 1,
    SS_INDEXING_PHASE_BUILDING = 2,
    SS_INDEXING_PHASE_FINISHED = 3
} SS_IndexingPhase;

/* States of SS_GlobalIndexingStatus.state. */
typedef enum SS_GlobalIndexingState {
    SS_GLOBAL_INDEXING_IDLE = 0,
    SS_GLOBAL_INDEXING_STARTED = 1,
    SS_GLOBAL_INDEXING_IN_PROGRESS = 2,
    SS_GLOBAL_INDEXING_COMPLETE = 3
} SS_GlobalIndexingState;

/* Kinds of SS_ColumnIndexMemory.kind. */
typedef enum SS_ColumnIndexKind {
    SS_COLUMN_INDEX_RANGE = 1,
    SS_COLUMN_INDEX_SORTED_KEY = 2,
    SS_COLUMN_INDEX_BOOLEAN = 3,
    SS_COLUMN_INDEX_TEXT_BLOCKS = 4,
    SS_COLUMN_INDEX_FUZZY = 5
} SS_ColumnIndexKind;

/* Where a handle's active sheet keeps its cells. */
typedef enum SS_StorageMode {
    IN_MEMORY = 0,
    PAGED = 1,   /* disk pages */
    HYBRID = 2
} SS_StorageMode;

/* ------------------------------------------------------------ records */

/* An inclusive rectangle of 0-based rows and columns. */
typedef struct SS_Range {
    int32_t start_row;
    int32_t start_col;
    int32_t end_row;
    int32_t end_col;
} SS_Range;

/* Rows first_row .. first_row + row_count - 1 (ss_delete_row_spans_async). */
typedef struct SS_RowSpan {
    int32_t first_row;
    int32_t row_count;
} SS_RowSpan;

/* One cell value. A read writes type and text always, number only for
   SS_VALUE_NUMBER and boolean only for SS_VALUE_BOOLEAN. */
typedef struct SS_CellValue {
    int32_t type;            /* SS_ValueType */
    char text[256];          /* display text, at most 255 bytes and a NUL */
    uint8_t reserved0[4];
    double number;
    bool boolean;
    uint8_t reserved1[7];
} SS_CellValue;

/* Progress of a CSV load and of its index phase; a fresh record per call. */
typedef struct SS_CSVLoadStatus {
    int32_t total_rows;
    int32_t rows_processed;
    float progress;          /* 0.0 to 1.0 */
    bool is_loading;
    uint8_t reserved0[3];
    int64_t start_time_ms;   /* wall clock */
    int64_t eta_ms;          /* -1 while unknown during the load */
    char status_message[128];
    char file_path[256];
    bool csv_data_ready;
    bool csv_phase_complete;
    bool indexing_complete;
    uint8_t reserved1;
    float indexing_progress; /* 0.0 to 1.0 */
    int32_t indexed_columns;
    int32_t total_columns;
    char indexing_column[128];
    char indexing_kind[32];
} SS_CSVLoadStatus;

typedef void (*SS_CSVLoadCallback)(const SS_CSVLoadStatus* status, void* user_data);

/* Arguments of ss_load_csv_async. */
typedef struct SS_CSVLoadParams {
    const char* file_path;   /* required */
    int32_t flags;           /* bit 0: index every column after the load */
    uint8_t reserved0[4];
    SS_CSVLoadCallback callback;   /* may be null */
    void* user_data;         /* handed back to the callback */
} SS_CSVLoadParams;

/* Figures of the handle's row filters (ss_filter_get_stats). */
typedef struct SS_FilterStats {
    int32_t count;           /* active column filters, plus 1 while show-only-selected is on */
    int32_t hidden_rows;
    int32_t visible_rows;
    int32_t total_rows;
    bool collection;         /* the row collection acts as a filter */
    bool any_active;
    uint8_t reserved0[2];
} SS_FilterStats;

/* One column filter (ss_filter_apply). */
typedef struct SS_FilterCondition {
    int32_t op;              /* SS_FilterOperator */
    uint8_t reserved0[4];
    double value;
    double value2;           /* upper bound of SS_FILTER_BETWEEN */
    char text[768];          /* NUL-terminated */
    int32_t value_count;     /* entries of values for SS_FILTER_ONE_OF */
    uint8_t reserved1[4];
    double values[64];
    bool match_case;         /* text comparisons ignore case when false */
    uint8_t reserved2[7];
} SS_FilterCondition;

/* Summary of a workbook file (ss_get_file_info). */
typedef struct SS_FileInfo {
    char path[256];
    char version[64];
    int32_t sheet_count;
    uint8_t reserved0[4];
    int64_t reserved_value;  /* always 0 */
    bool reserved_flag;      /* always false */
    uint8_t reserved1[7];
} SS_FileInfo;

/* The cell value cache (ss_get_cache_stats). */
typedef struct SS_CacheStats {
    uint64_t total_entries;
    uint64_t valid_entries;
    uint64_t stale_entries;
    double valid_ratio;      /* NaN when the cache is empty */
    uint64_t max_entries;
} SS_CacheStats;

/* Memory of the column indexes held in memory (ss_get_index_memory_stats). */
typedef struct SS_IndexMemoryStats {
    int32_t index_count;     /* range + sorted-key + boolean indexes */
    int32_t range_count;
    int32_t art_count;
    int32_t bool_count;
    int32_t mtree_count;
    int32_t hmt_count;
    int64_t range_bytes;
    int64_t art_bytes;
    int64_t bool_bytes;
    int64_t mtree_bytes;
    int64_t hmt_bytes;
    int64_t total_bytes;
} SS_IndexMemoryStats;

/* One index of one column (ss_get_column_index_memory). */
typedef struct SS_ColumnIndexMemory {
    int32_t column;
    int32_t kind;            /* SS_ColumnIndexKind */
    int64_t bytes;
    int32_t entries;
    char column_name[128];   /* empty without a header row */
    uint8_t reserved0[4];
} SS_ColumnIndexMemory;

/* A cell's value checked against its column (ss_validate_cell). */
typedef struct SS_ValidationResult {
    bool valid;
    char message[256];
    bool has_suggestion;
} SS_ValidationResult;

/* Options of the find and replace functions; -1 in search_range is open. */
typedef struct SS_SearchOptions {
    bool match_case;
    bool match_entire_cell;
    bool search_values;
    bool use_regex;
    bool wrap_around;
    uint8_t reserved0[3];
    SS_Range search_range;
    bool select_results;     /* ss_find_all selects the cells it returns */
    bool extend_selection;   /* find-next and replace-next add to the selection */
    uint8_t reserved1[2];
} SS_SearchOptions;

/* One search hit. */
typedef struct SS_SearchResult {
    int32_t row;
    int32_t col;
    char matched_text[256];
    int32_t match_start;
    int32_t match_length;
    float matchScore;
    int32_t distance;        /* edit distance; 0 for exact hits */
} SS_SearchResult;

/* Progress of a replace-all. */
typedef struct SS_ReplaceProgress {
    float progress;          /* completed / total */
    int32_t total;
    int32_t completed;
    int32_t current;         /* completed + 1 */
    int32_t row;             /* -1 before the first cell */
    int32_t col;
    int64_t elapsed_ms;
    int64_t eta_ms;
    char message[256];
} SS_ReplaceProgress;

typedef void (*SS_ReplaceProgressCallback)(const SS_ReplaceProgress* progress, void* user_data);

/* A saved row collection. */
typedef struct SS_CollectionInfo {
    char name[256];
    char description[256];
    char details[512];
    uint64_t row_count;
    int64_t created_at;      /* Unix time, seconds */
} SS_CollectionInfo;

typedef void (*SS_CollectionListCallback)(size_t index, const SS_CollectionInfo* info, void* user_data);

/* State of one index operation. The two texts are padded with NULs and not
   terminated when they fill their field. */
typedef struct SS_IndexingStatus {
    AsyncOperation* operation;
    int32_t kind;            /* SS_IndexOperationKind */
    int32_t phase;           /* SS_IndexingPhase */
    float progress;          /* 0.0 to 1.0 */
    int32_t total_columns;
    int32_t completed_columns;
    int32_t current_column;  /* -1 until set */
    int32_t current_column_again;
    char column_name[128];
    char index_kind[32];
    uint8_t reserved0[4];
    uint64_t block_counter1;
    uint64_t block_counter2;
    float column_progress;
    uint8_t reserved1[4];
    int64_t elapsed_ms;
    int64_t eta_ms;
} SS_IndexingStatus;

typedef void (*SS_IndexingCallback)(AsyncOperation* operation, int32_t kind, int32_t old_phase, int32_t new_phase,
                                    const SS_IndexingStatus* status, void* user_data);

/* Handle-wide indexing progress, from the rebuild of dirty indexes. */
typedef struct SS_GlobalIndexingStatus {
    int32_t state;           /* SS_GlobalIndexingState */
    int32_t total_columns;
    int32_t completed_columns;
    int32_t current_column;
    float step_progress;
    float overall_progress;  /* completed / total, at most 1.0 */
    int64_t start_time_ms;
    int64_t end_time_ms;
    int64_t elapsed_ms;      /* of a completed run, else 0 */
    int64_t eta_ms;          /* -1 when unknown */
    char status_message[256];
} SS_GlobalIndexingStatus;

typedef void (*SS_GlobalIndexingCallback)(const SS_GlobalIndexingStatus* status, void* user_data);

/* Counters of the on-disk index cache (ss_cache_get_stats). */
typedef struct SS_IndexCacheStats {
    int32_t entry_count;
    uint8_t reserved0[4];
    uint64_t total_size_bytes;
    int64_t last_cleanup;    /* Unix time, seconds; 0 when unknown */
    int32_t hits;
    int32_t misses;
} SS_IndexCacheStats;


/* ------------------------------------------------------------ functions */

#if defined(__GNUC__)
#define SS_API __attribute__((visibility("default")))
#else
#define SS_API
#endif

/* Start-up and shut-down of the engine; call ss_initialize first and
   ss_shutdown last, both from the process's main thread. ss_initialize returns
   0 (also when already started), -10 while a start-up runs, -8 on failure.
   The thread that calls ss_initialize is taken as the window's thread: its
   reads of a table do not queue behind a write that waits for the reads of
   other threads to end (they still wait while a write is under way). */
SS_API int32_t ss_initialize(void);
SS_API void ss_shutdown(void);
/* 1 while the engine is started, else 0. */
SS_API int32_t ss_is_initialized(void);

/* A new handle, or NULL when the engine is not started or creation fails. */
SS_API SS_Spreadsheet* ss_create(void);
/* Frees the handle, or, while async operations of it are registered, cancels
   them and frees it when the last of them is passed to ss_async_destroy.
   NULL is ignored. The handle must not be used afterwards. */
SS_API void ss_destroy(SS_Spreadsheet* handle);

/* The handle's last error: a copy taken for the calling thread, which stays
   as it is until that thread's next ss_get_last_error, whatever other threads
   do to the handle meanwhile; "Invalid handle" for NULL. */
SS_API const char* ss_get_last_error(SS_Spreadsheet* handle);
/* The code of the last error; -1 for NULL. */
SS_API int32_t ss_get_last_error_code(SS_Spreadsheet* handle);
SS_API void ss_clear_error(SS_Spreadsheet* handle);
/* Static text; not to be freed. */
SS_API const char* ss_get_version(void);
/* Column letters ("A", "Z", "AA", ...) into buffer, cut to capacity - 1 bytes.
   -1 for a NULL buffer or capacity 0, -2 for a negative column. */
SS_API int32_t ss_column_to_letter(int32_t column, char* buffer, size_t capacity);
/* A1 name of a 0-based cell ("A1", "AB10"); codes as ss_column_to_letter. */
SS_API int32_t ss_cell_to_a1(int32_t row, int32_t column, char* buffer, size_t capacity);
/* An opaque value that differs between threads and is stable within one. */
SS_API uintptr_t ss_get_current_thread_id(void);

/* Operations started by the *_async functions. The getters take no lock and
   answer neutral values for NULL (complete, -1, 0.0, 0, 0). The result is
   final once ss_async_is_complete returns 1. */
SS_API int32_t ss_async_is_complete(AsyncOperation* operation);
SS_API int32_t ss_async_get_result(AsyncOperation* operation);
SS_API void ss_async_cancel(AsyncOperation* operation);
SS_API float ss_async_get_progress(AsyncOperation* operation);
SS_API int32_t ss_async_get_rows_processed(AsyncOperation* operation);
SS_API int32_t ss_async_get_total_rows(AsyncOperation* operation);
/* Cancels a running operation, waits for its worker and frees it; must be
   called exactly once for every operation. May free a handle that
   ss_destroy left pending. */
SS_API void ss_async_destroy(AsyncOperation* operation);

/* Loads a CSV file in the background into a new table that replaces the
   handle's table when parsing has finished; flags bit 0 then indexes every
   column. Returns 0 and the operation in *out; -1 for NULL arguments, -4 when
   the file does not exist (no operation is created). Worker results: 0, -6
   import failure, -8 failure, -11 cancelled before the table was replaced. */
SS_API int32_t ss_load_csv_async(SS_Spreadsheet* handle, const SS_CSVLoadParams* params, AsyncOperation** out);
/* What the last CSV load (ss_load_csv, ss_load_file, ss_load_csv_async) of
   the handle's table left out of it, such as the fields of a file past the
   table's last column, as texts joined by line feeds: copied into buffer
   (capacity bytes, cut on a character boundary, always NUL-terminated when
   capacity > 0). Returns the whole length in bytes, 0 when the load left
   nothing out (or another table has come in since); -1 for a NULL handle, or
   a NULL buffer with a capacity above 0. */
SS_API int32_t ss_get_load_warnings(SS_Spreadsheet* handle, char* buffer, int32_t capacity);
/* The same load on the caller's thread, without progress and indexing;
   0, -1, -4, -6 or -8. A failed load leaves the old table in place; a file
   that cannot be opened gives -6 with a message naming it and the reason
   ("File not found", "Permission denied", "Is a folder, not a file"). */
SS_API int32_t ss_load_csv(SS_Spreadsheet* handle, const char* path);

/* ------------------------------------------------------------ filters, visible rows and row mapping; selection; row collections */

/* Rows: a physical row is a row of the sheet; a logical row is a position
   among the visible rows while a row filter (column filters, show-only-
   selected, the collection filter) is active. The functions below take the
   handle's data lock themselves; none of them may be called from a callback
   of the same handle. Errors are kept as the handle's last error except
   where a function says otherwise. */

/* Figures of the row filters into *stats. 0; -1 NULL handle or stats (not
   kept); -9 "FilterService not initialized" or "No active sheet"; -11 on an
   engine failure. */
SS_API int32_t ss_filter_get_stats(SS_Spreadsheet* handle, SS_FilterStats* stats);
/* The physical row shown at a logical row; -1 for NULL, a negative row, no
   filter service or a row past the visible rows. When every row is hidden
   the mapping answers as if none were (row r is row r). Nothing is kept. */
SS_API int32_t ss_logical_to_physical_row(SS_Spreadsheet* handle, int32_t logical_row);
/* The logical row of a physical row; -1 for NULL, a negative row, no filter
   service or a hidden row. Nothing is kept. */
SS_API int32_t ss_physical_to_logical_row(SS_Spreadsheet* handle, int32_t physical_row);
/* Removes the filter of one column; the other filters keep their rows
   hidden. 0; -1 NULL (not kept); -9 "FilterService not initialized"; -11. */
SS_API int32_t ss_filter_clear(SS_Spreadsheet* handle, int32_t column);
/* Removes every column filter and show-only-selected; the collection filter,
   when on, stays. Codes as ss_filter_clear. */
SS_API int32_t ss_filter_clear_all(SS_Spreadsheet* handle);
/* Shows only the rows of the current selection (as far as the column filters
   and the collection filter let them). 0; -1 NULL (not kept); -9 "No active
   sheet" or "Filter service not initialized"; -11 "No cells selected"; -11. */
SS_API int32_t ss_filter_show_only_selected(SS_Spreadsheet* handle);
/* Ends show-only-selected; rows the other filters hide stay hidden. Codes as
   ss_filter_show_only_selected without "No cells selected". */
SS_API int32_t ss_filter_clear_show_selected(SS_Spreadsheet* handle);
/* The visible physical rows, ascending, as the filters leave them now (no
   row when all are hidden); a background filter lists them before it ends. With rows NULL only *count is set (to the number); otherwise the
   first min(number, max) rows are written and *count is that minimum.
   0; -1 NULL handle or count (not kept); -9 "No active sheet" or "Filter
   service not initialized"; -11. */
SS_API int32_t ss_get_visible_rows(SS_Spreadsheet* handle, int32_t* rows, int32_t max, int32_t* count);
/* 1 when the physical row is hidden, 0 when visible (also for a negative
   row); -1 for NULL or no filter service (not kept). */
SS_API int32_t ss_is_row_hidden(SS_Spreadsheet* handle, int32_t physical_row);
/* Whether searches also look at hidden rows (flag != 0). 0; -1 NULL (not
   kept); -8 "Search engine not initialized". */
SS_API int32_t ss_search_set_include_hidden_rows(SS_Spreadsheet* handle, int32_t flag);
/* Applies a pattern as ss_filter_apply_pattern does (match_case false), on an
   engine thread. 0 and the operation in *out, to be freed with
   ss_async_destroy; -1 for NULL handle, pattern or out (not kept); -8
   "Failed to start async filter: ..." when no operation could be started.
   The operation's result is that of ss_filter_apply_pattern, -11 when it was
   cancelled, -8 "Async filter failed: ..." on a failure. The rows are judged
   while other calls that read the handle go on; the handle is written only
   briefly, to read the pattern and to install the result. */
SS_API int32_t ss_filter_apply_async(SS_Spreadsheet* handle, int32_t column, const char* pattern,
                                     AsyncOperation** out);
/* Sets the filter of one physical column from a condition record (text read
   to its first NUL; at most 64 list values). A text test whose text starts
   and/or ends with '%' becomes contains, ends-with or starts-with.
   0; -1 NULL handle or condition (not kept); -2 "Invalid filter operator"
   (op outside 0-13) or "Invalid column index", filters untouched; -6 "Invalid
   UTF-8 text"; -9 "FilterService not initialized"; -11 with the filter's
   message or "Failed to set autoFilter range: ...". */
SS_API int32_t ss_filter_apply(SS_Spreadsheet* handle, int32_t column, const SS_FilterCondition* condition);
/* Sets the filter of one physical column from the text typed into its filter
   box, read by the column's type: text with '%' wildcards; a number with an
   optional >=, <=, > or <; a date as year, year-month or year-month-day with
   the same operators; true or false. A blank pattern removes the filter.
   0; -1 NULL handle or pattern (not kept); -2 "Invalid column index"; -6
   "Invalid number format: ...", "Invalid date format: ...", "Invalid boolean
   value: ..." or "Invalid UTF-8 text", the column's filter unchanged; -9
   "FilterService not initialized"; -11 with the filter's message. */
SS_API int32_t ss_filter_apply_pattern(SS_Spreadsheet* handle, int32_t column, const char* pattern, bool match_case);

/* Selection and active cell of the active sheet. Rows of ranges are logical
   while a filter is active (ss_filter_get_stats any_active), columns
   physical; a whole row is columns 0-701, a whole column rows 0-1048575.
   Common codes: -1 NULL handle or pointer (not kept); -8 no active sheet or
   no selection state (not kept), or an engine failure (kept). */

/* Moves the active cell (rows as stored). 0; -8 "Row index too large" or
   "Column index too large" for negative numbers; -11 when refused. */
SS_API int32_t ss_set_active_cell(SS_Spreadsheet* handle, int32_t row, int32_t col);
SS_API int32_t ss_get_active_cell(SS_Spreadsheet* handle, int32_t* row, int32_t* col);
/* The selection becomes this one range; (-1, -1, any, any) clears it. Under a
   filter end_row 1048575 reaches the last visible row. -3 "Invalid range:
   negative indices not allowed (except -1,-1 to clear)", "Invalid range:
   start row is hidden by filters" or "Invalid range: row is hidden by
   filters"; the selection is then unchanged. */
SS_API int32_t ss_set_selection(SS_Spreadsheet* handle, const SS_Range* range);
/* The selection becomes the usable ones of count ranges (those with a
   negative value or, under a filter, a row without a visible row are
   skipped). -3 (not kept) for count <= 0. */
SS_API int32_t ss_set_selection_multiple(SS_Spreadsheet* handle, const SS_Range* ranges, int32_t count);
/* The selection becomes the whole rows listed (negative or unmapped rows are
   skipped). -3 (not kept) for count <= 0. */
SS_API int32_t ss_select_rows(SS_Spreadsheet* handle, const int32_t* rows, int32_t count);
/* Appends a range to the selection; -3 as ss_set_selection. */
SS_API int32_t ss_add_selection_range(SS_Spreadsheet* handle, const SS_Range* range);
/* The selection state's primary range (around the active cell); under a
   filter its rows are logical, all four -1 when one of them is hidden. */
SS_API int32_t ss_get_selection(SS_Spreadsheet* handle, SS_Range* out);
/* The number of ranges of the selection. */
SS_API int32_t ss_get_selection_count(SS_Spreadsheet* handle, int32_t* out);
/* With out NULL *count is the number of ranges; otherwise up to max ranges
   are written from out[0] (under a filter ranges with a hidden end row are
   skipped) and *count is the number written. */
SS_API int32_t ss_get_selection_ranges(SS_Spreadsheet* handle, SS_Range* out, int32_t max, int32_t* count);
SS_API int32_t ss_clear_selection(SS_Spreadsheet* handle);
/* The same as ss_clear_selection. */
SS_API int32_t ss_clear_all_selections(SS_Spreadsheet* handle);
/* *out 1 when a range of the selection holds the cell (row as stored);
   -2 (not kept) for a negative row or column. */
SS_API int32_t ss_is_cell_selected(SS_Spreadsheet* handle, int32_t row, int32_t col, int32_t* out);
/* *out 1 when the primary range is the whole column down to the last row (or
   the last visible row); -2 (not kept) for a negative column. */
SS_API int32_t ss_is_column_selected(SS_Spreadsheet* handle, int32_t col, int32_t* out);
/* *out 1 when a whole-row range of the selection covers the logical row;
   -2 (not kept) for a negative row. */
SS_API int32_t ss_is_row_selected(SS_Spreadsheet* handle, int32_t row, int32_t* out);

/* Row collections: the handle's current set of physical rows and its saved
   copies, kept in memory until ss_destroy (loading a file keeps them). For a
   NULL handle the functions do nothing and answer 0, false or -1; the last
   error is kept only by the int-returning ones. */

/* Adds the rows of the selection that are visible now (rows a filter hides
   inside a selected range are skipped); each row is kept once. */
SS_API void ss_collection_add_selected(SS_Spreadsheet* handle);
/* Removes the visible rows of the selection from the collection. */
SS_API void ss_collection_remove_selected(SS_Spreadsheet* handle);
/* Empties the current collection; the filter flag and hidden rows stay. */
SS_API void ss_collection_clear(SS_Spreadsheet* handle);
/* On: only collected rows show (an empty collection hides nothing); the
   column filters and show-only-selected still apply. Off: rows come back as
   far as those filters let them. */
SS_API void ss_collection_toggle_filter(SS_Spreadsheet* handle, bool active);
SS_API size_t ss_collection_size(SS_Spreadsheet* handle);
SS_API bool ss_collection_contains(SS_Spreadsheet* handle, size_t row);
/* 1 while the collection filter is on, else 0. */
SS_API int ss_collection_is_filter_active(SS_Spreadsheet* handle);
/* Saves a copy of the current collection under name (description and details
   may be NULL: empty). 0; -1 NULL handle or name; -6 "Invalid UTF-8 text";
   -11 "Collection is empty". */
SS_API int ss_collection_save(SS_Spreadsheet* handle, const char* name, const char* description,
                              const char* details);
/* Adds the rows of saved collection index to the current one (replace:
   empties it first); under the collection filter the rows show at once.
   0; -1; -12 "Invalid collection index". */
SS_API int ss_collection_load(SS_Spreadsheet* handle, size_t index, bool replace);
SS_API size_t ss_collection_history_count(SS_Spreadsheet* handle);
/* Removes saved collection index; later ones move up. 0; -1; -12. */
SS_API int ss_collection_history_delete(SS_Spreadsheet* handle, size_t index);
SS_API void ss_collection_history_clear(SS_Spreadsheet* handle);
/* Writes the texts (cut on a character boundary, NUL-terminated) and the two
   counters of saved collection index into *out; false for a bad index or
   NULL out (the last error is left alone). */
SS_API bool ss_collection_history_get_info(SS_Spreadsheet* handle, size_t index, SS_CollectionInfo* out);
/* Calls fn once per saved collection in order, on the caller's thread while
   the handle is locked for reading: fn must not change the handle. The
   record is valid during the call only. */
SS_API void ss_collection_history_list(SS_Spreadsheet* handle, SS_CollectionListCallback fn, void* user_data);
/* Renames saved collection index. 0; -1 NULL handle or name; -6 "Invalid
   UTF-8 text"; -12 "Invalid collection index". */
SS_API int ss_collection_history_rename(SS_Spreadsheet* handle, size_t index, const char* name);

/* ------------------------------------------------------------ cell values and cell access; range values and bulk edits; undo history */

/* Cells. Rows of the single-cell functions are logical: while a row filter
   is active, row n is the n-th visible row. Columns are physical. All take
   the handle's data lock once (reads the reader side, writes the writer
   side) and clear the last error on entry unless a code says "not stored".
   Codes common to them: -1 NULL handle or pointer (not stored); -8 no active
   sheet or history (writes: not stored). */

/* Reads one cell into *out: type and text always (text at most 255 bytes,
   cut on a character boundary, NUL-terminated), number only for
   SS_VALUE_NUMBER, boolean only for SS_VALUE_BOOLEAN. Dates are shown in the
   column's date pattern. Cells past the table's rows (row 1,048,575, or
   the last row it holds when it holds more) or past column 701 read Empty.
   -2 for a negative row or column (not stored) or a logical row past the
   visible rows ("Row is hidden by filters"). */
SS_API int32_t ss_get_cell(SS_Spreadsheet* handle, int32_t row, int32_t col, SS_CellValue* out);
/* Reads the rectangle row by row into out, at most max records; *count is
   the number written, also on failure (then the failing cell's code). */
SS_API int32_t ss_get_range(SS_Spreadsheet* handle, const SS_Range* range, SS_CellValue* out, int32_t max,
                            int32_t* count);
/* Single-cell writes, each one undoable step (queued while a batch is open).
   The text is copied. -8 with the address type's message for a negative
   row or column; -2 "Row is hidden by filters"; -6 "Invalid UTF-8 text";
   -11 "Invalid cell address: row=..." past the table's rows (row
   1,048,575, or the last row it holds when it holds more; a paged table any
   row below 2,147,483,647) or column 701, or the history's refusal. A
   failed write changes nothing. */
SS_API int32_t ss_set_cell_text(SS_Spreadsheet* handle, int32_t row, int32_t col, const char* text);
SS_API int32_t ss_set_cell_number(SS_Spreadsheet* handle, int32_t row, int32_t col, double value);
SS_API int32_t ss_clear_cell(SS_Spreadsheet* handle, int32_t row, int32_t col);
/* Writes the text read by the column's type specification: numbers with
   either separator convention, currency and percent signs; true/yes/y/on/1
   and false/no/n/off/0; dates; times "h:mm[:ss]" on the 24-hour clock or
   with am/pm; date-times "date time" or "dateTtime". Text that does not fit
   is written as Text when allowTextFallback is non-zero, else -16 "Invalid
   number format: " (boolean, date, time, datetime likewise) followed by the
   text. Without a specification the text is classified and never refused. */
SS_API int32_t ss_set_cell_with_validation(SS_Spreadsheet* handle, int32_t row, int32_t col, const char* text,
                                           int32_t allowTextFallback);
/* Extent of the table. ss_get_used_range: -1 in all four fields for an
   empty sheet (whatever its column order), and for a table in pages whose
   every column is deleted. ss_get_last_row / ss_get_last_column: the last
   used index (-12 past the int32 range); a table in pages answers its last
   row and the last column it shows (a deleted column, kept stored for its
   undo, does not count), and 0 for both once it shows no column. ss_get_sheet_dimensions: the sheet's row and
   column extent (-12 "Virtual dimensions exceed maximum int value"). */
SS_API int32_t ss_get_used_range(SS_Spreadsheet* handle, SS_Range* out);
SS_API int32_t ss_get_last_row(SS_Spreadsheet* handle, int32_t* out);
SS_API int32_t ss_get_last_column(SS_Spreadsheet* handle, int32_t* out);
SS_API int32_t ss_get_sheet_dimensions(SS_Spreadsheet* handle, int32_t* rows, int32_t* cols);

/* Ranges. Every row and column here is physical (no filter mapping);
   rectangles are inclusive and may be given with their corners in either
   order. Writes take the writer side of the data lock, are one undoable
   step each (queued while a batch is open) and change nothing when they
   fail, unless said otherwise. A long write lets the readers in between its
   slices, as the steps made on a worker do (ss_undo_async): a reader may see
   part of it, every row of a slice whole. A write costs the same whether
   the table was loaded with its indexes or not: it builds no index. Common codes: -1 NULL handle or pointer, -8
   no active sheet or history (not stored), -2 "Negative row/col index",
   -6 "Invalid UTF-8 text", -11 "Invalid cell address: row=..." for cells
   past the table's rows (as for the single-cell writes) or column 701, or
   the engine's refusal. */

/* Every cell of the range holds one value: type 0 empty, 1 text (copied;
   NULL: -1), 2 number, 3 boolean; other types -2 "Invalid value type". */
SS_API int32_t ss_set_range_value(SS_Spreadsheet* handle, const SS_Range* range, int32_t type, const char* text,
                                  double number, bool boolean);
/* ss_set_range_value over count rectangles at once, as one undoable step:
   the rows a filter shows of a selection, say. The rectangles share their
   columns and follow each other downwards without overlapping (-3
   otherwise, or for a count below 1); the rows between them are neither
   read nor written. */
SS_API int32_t ss_set_ranges_value(SS_Spreadsheet* handle, const SS_Range* ranges, int32_t count, int32_t type,
                                   const char* text, double number, bool boolean);
/* Writes count records row by row from the range's first cell, as one undo
   step "Set range values"; records past the range's cells are checked and
   not written. Types: 0 and 4 empty, 1 text, 2 number, 3 boolean, 5-7 the
   record's text as text (so that what ss_get_range_values read pastes
   back). -3 "Not enough values for range"; -2 "Invalid value type" for a
   type outside 0-7; -11 with the history's message when a cell fails, and
   then no cell is changed. */
SS_API int32_t ss_set_range_values(SS_Spreadsheet* handle, const SS_Range* range, const SS_CellValue* values,
                                   int32_t count);
/* A paste of tab-separated UTF-8 text at (row, column) made on a worker
   thread: a tab ends a field, a line feed, a carriage return or both
   together end a row, a final line break adds no row; spaces at both ends
   of a field are dropped and a field of nothing else clears its cell; the
   rectangle is as wide as the widest row (shorter rows clear the rest).
   Each field is written as text, as ss_set_cell_text writes it, all as one
   undo step "Paste" made in slices with the table read between them (its
   progress moving from 0 to 1; a reader may see part of a long paste, never
   part of a short one); then the types of the columns whose indexes
   it left dirty are detected as ss_detect_all_column_types detects them
   (what that changes joins the paste's step).
   The text is copied. The operation's result: 0, -11 "Pasted data exceeds
   table boundaries." or the history's message (nothing written), -8 without
   a table. Asked during a CSV save it waits for the save's end as
   ss_undo_async does. 0; -1 for NULL; -12 for a negative row or column;
   -6 for text that is not UTF-8 (no operation then). */
SS_API int32_t ss_paste_text_async(SS_Spreadsheet* handle, int32_t row, int32_t column, const char* text,
                                   AsyncOperation** out);
/* Reads the rectangle row by row into out (reader side of the data lock);
   -12 "Output buffer too small for range" when max is below its cell count,
   and nothing is written. Cells past the sheet's limits read Empty. */
SS_API int32_t ss_get_range_values(SS_Spreadsheet* handle, const SS_Range* range, SS_CellValue* out, int32_t max,
                                   int32_t* count);
SS_API int32_t ss_clear_range(SS_Spreadsheet* handle, const SS_Range* range);
/* Copies the first row of the rectangle into the rows below it (ss_fill_down)
   or its first column into the columns right of it (ss_fill_right). Checked
   before locking, not stored: -2 negative index, -3 a rectangle of one row
   (one column). */
SS_API int32_t ss_fill_down(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2);
SS_API int32_t ss_fill_right(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2);
/* Extends the source rectangle by count rows below row2 (direction 0) or
   count columns right of col2 (direction 1), as copies (mode 0) or as a
   series (mode 1). -2 negative index, -3 count below 1 or a direction or
   mode other than 0 and 1 (not stored). */
SS_API int32_t ss_auto_fill(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2,
                            int32_t direction, int32_t count, int32_t mode);
/* Writes one value into every shown cell of the selection, directly: not
   undoable. Types 0-7 (4 an error "#VALUE!", 1 and 5-7 the text, NULL as
   empty); others -2 "Invalid value type" and nothing written. A selection
   reaching past the sheet's limits gives -11 "Invalid cell address: ..."
   and nothing written. A failure keeps the cells written before it. */
SS_API int32_t ss_fill_selected(SS_Spreadsheet* handle, int32_t type, const char* text, double number, bool boolean);
/* Clears every shown cell of the selection, directly: not undoable (cells
   of a selection past the sheet's limits hold nothing to clear). */
SS_API int32_t ss_delete_selected(SS_Spreadsheet* handle);
/* Merged regions. Merge and unmerge: -2 for a negative index or a reversed
   rectangle (not stored); -11 "Invalid range for merging", "Range overlaps
   with existing merged cells", "No merged cells found in the specified
   range". ss_is_cell_merged: 1 or 0, -1 on any failure. ss_get_merged_region:
   -2 negative index, -13 a cell in no region (neither stored).
   ss_get_merged_regions_count: the count, -1 for NULL.
   ss_get_all_merged_regions: up to max regions, -2 for a negative max. */
SS_API int32_t ss_merge_cells(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2);
SS_API int32_t ss_unmerge_cells(SS_Spreadsheet* handle, int32_t row1, int32_t col1, int32_t row2, int32_t col2);
SS_API int32_t ss_is_cell_merged(SS_Spreadsheet* handle, int32_t row, int32_t col);
SS_API int32_t ss_get_merged_region(SS_Spreadsheet* handle, int32_t row, int32_t col, SS_Range* out);
SS_API int32_t ss_get_merged_regions_count(SS_Spreadsheet* handle);
SS_API int32_t ss_get_all_merged_regions(SS_Spreadsheet* handle, SS_Range* out, int32_t max, int32_t* count);

/* Undo history (depth 100, oldest dropped). ss_undo / ss_redo: 0, -1, -8 no
   history (not stored), -11 "Nothing to undo" / "Nothing to redo" or the
   history's refusal; the table is read between the slices of a long step as
   during ss_undo_async. ss_can_undo / ss_can_redo: 1 or 0 (0 for NULL).
   ss_clear_history forgets every step and leaves the last error alone. */
SS_API int32_t ss_undo(SS_Spreadsheet* handle);
SS_API int32_t ss_redo(SS_Spreadsheet* handle);
/* ss_undo_async / ss_redo_async: the same step on a worker thread; its
   progress moves from 0 to 1 and its result is what ss_undo / ss_redo
   answers. The table is read between slices of a long step (a reader may
   see part of it, every row of a slice whole); a short one (a cell, a batch
   of up to 16 short edits) is made whole before any reader gets in. Other
   changes wait for its end and come after it in the history. 0, or -1 for
   NULL. */
SS_API int32_t ss_undo_async(SS_Spreadsheet* handle, AsyncOperation** out);
SS_API int32_t ss_redo_async(SS_Spreadsheet* handle, AsyncOperation** out);
/* After an undo or redo (sync or async) that inserted or deleted whole
   columns: *column the first of them, *delta how many went in (above 0) or
   out (below 0); *column -1 and *delta 0 after any other step or a failed
   one. So a view can follow the columns. 0; -1 for NULL. */
SS_API int32_t ss_get_step_column_shift(SS_Spreadsheet* handle, int32_t* column, int32_t* delta);
/* After an undo or redo (sync or async) that moved a column: the column that
   stood at *from stands at *to now (the columns between shifted by one
   toward *from); both -1 after any other step (a swap of two columns among
   them) or a failed one. So a view's columns (their widths) can follow. 0;
   -1 for NULL. */
SS_API int32_t ss_get_step_column_move(SS_Spreadsheet* handle, int32_t* from, int32_t* to);
SS_API int32_t ss_can_undo(SS_Spreadsheet* handle);
SS_API int32_t ss_can_redo(SS_Spreadsheet* handle);
SS_API void ss_clear_history(SS_Spreadsheet* handle);
/* Batches: the edits between ss_begin_batch and the matching ss_end_batch
   are queued, run at the outermost end and undone as one step named by the
   outermost description (copied; NULL gives "Batch operation"). Begins nest.
   ss_end_batch: -11 "No active batch to end"; -11 "Failed to add batch to
   history" when a queued edit fails, and then none of them stays applied;
   the table is read between the slices of a long batch as during
   ss_end_batch_async. */
SS_API int32_t ss_begin_batch(SS_Spreadsheet* handle, const char* description);
SS_API int32_t ss_end_batch(SS_Spreadsheet* handle);
/* ss_end_batch with the outermost level's edits made on a worker thread, as
   ss_undo_async makes a step: the batch is closed at once (later edits are
   not queued in it) and its edits are made in slices, the table read
   between them, the progress moving from 0 to 1: a reader may see part of a
   long batch (more than 16 edits, or an edit long enough to be made in
   slices itself), while a batch of up to 16 short edits (cells, small
   rectangles) is made whole before any reader gets in; the operation's result is
   what ss_end_batch answers. A level that stays open, an empty batch, or a
   batch queued behind a running save ends at once (an operation already
   complete). Cancelled while it still waits for a save, it makes none of
   the batch's edits (-18). 0; -1 for NULL; -8 no history (not stored); -11
   "No active batch to end" (no operation). */
SS_API int32_t ss_end_batch_async(SS_Spreadsheet* handle, AsyncOperation** out);

/* ------------------------------------------------------------ rows and columns; column types and formats; cell input validation */

/* Rows and columns of the active sheet; rows and columns are physical and
   0-based. Unless said otherwise a function returns 0, -1 for a NULL handle,
   -2 for a negative index or a count below 1 (not stored), -8 without a
   table (stored: "Spreadsheet is null", "No active sheet", or an engine
   exception's message) and -11 with the engine's message when the edit is
   refused; a refused edit changes nothing. Row edits keep the row filters
   (column filters, show-only-selected, the collection) on the same table
   rows and invalidate cached cells, search hits and the visible rows. */

/* Inserts count empty rows before row, as one undoable step; row may be
   the table's row count, and the rows then go after its last. The table may
   grow past 1,048,576 rows by an insert: the new rows must lie within the
   larger of 1,048,576 rows and the table's rows once grown by count, and no
   row may be pushed past 2,147,483,647 rows. A row at
   or past that limit, or rows that would not fit, give -11 "Invalid cell
   address: row=..." naming the first row that cannot be made; nothing moves.
   A table in pages takes the rows in slices (readers let in between), each
   as long as all before it, so that an insert and its undo cost what their
   rows do, up to the 2,147,483,647 rows. */
SS_API int32_t ss_insert_rows(SS_Spreadsheet* handle, int32_t row, int32_t count);
/* ss_insert_rows on a worker thread, followed as ss_insert_columns_async is:
   the caller's thread takes no lock, the rows go in under the writer side
   (a table in pages lets readers in between its slices), as one undoable
   step; its progress moves from 0 to 1 and its result is what
   ss_insert_rows answers (its message the status text of a refusal). Asked
   during a CSV save it waits for the save's end as ss_undo_async does.
   0; -1 for NULL; -2 for a negative row or count below 1 (no operation). */
SS_API int32_t ss_insert_rows_async(SS_Spreadsheet* handle, int32_t row, int32_t count, AsyncOperation** out);
/* Deletes count rows from row, undoable. Rows past those the table holds
   hold nothing: a delete of those alone changes nothing and is no step (0,
   and a step waiting to be redone stays). -11 for a row past the table's
   end (the fixed 1,048,576 rows, or every row of a longer table). */
SS_API int32_t ss_delete_rows(SS_Spreadsheet* handle, int32_t row, int32_t count);
/* Deletes the listed rows (count entries of rows, read during the call) as
   one undoable step; negative entries and rows past those the table holds
   are skipped, repeats count once; nothing left to delete returns 0 and is
   no step (a step waiting to be redone stays). -1 for a NULL handle or rows
   and for count below 1. */
SS_API int32_t ss_delete_rows_batch(SS_Spreadsheet* handle, const int32_t* rows, int32_t count);
/* ss_delete_rows_batch on a worker thread: the rows are read during the
   call (taking the reader side of the table's lock, as a read does): those
   past the table's end as it then stands are dropped there, the others
   copied; the table is read between slices of a long deletion (a table in
   pages loses its rows a few pages at a time), and other changes wait for
   its end and come after it in the history. Asked while a save runs, it
   starts once the save ended (cancelled meanwhile: result -18 and nothing
   deleted). Its progress moves from 0 to 1; its result is what
   ss_delete_rows_batch answers. 0, or -1 for a NULL handle, rows or out and
   for count below 1 (no operation made). */
SS_API int32_t ss_delete_rows_batch_async(SS_Spreadsheet* handle, const int32_t* rows, int32_t count,
                                          AsyncOperation** out);
/* Deletes the rows of count spans as one undoable step on a worker thread,
   followed as ss_delete_rows_batch_async is (its turn after a running save,
   readers let in between slices, progress from 0 to 1). The spans are copied
   during the call, which takes no lock and lists no row: what a long span
   costs the caller is that of a short one. Spans may come in any order and
   overlap; rows below 0 or past those the table holds are skipped and a
   span of row_count below 1 names none; nothing left to delete ends with 0
   and is no step. Rows
   that make one span once merged are deleted as ss_delete_rows deletes them
   (a table in pages cuts them by whole pages), several spans as
   ss_delete_rows_batch deletes their rows. 0, or -1 for a NULL handle, spans
   or out and for count below 1 (no operation made). */
SS_API int32_t ss_delete_row_spans_async(SS_Spreadsheet* handle, const SS_RowSpan* spans, int32_t count,
                                         AsyncOperation** out);
/* Inserts count empty columns before column, undoable; columns that would not
   fit in the 702 columns give -11 "Invalid cell address: ...". */
SS_API int32_t ss_insert_columns(SS_Spreadsheet* handle, int32_t column, int32_t count);
/* Deletes count columns from column, undoable. On a table stored in pages
   neither call moves a stored cell: a deleted column leaves the column order
   (its stored cells, width, type and index kept for an undo) and an inserted
   one is an empty stored column placed in it, so both cost the same at any
   number of rows; after 702 columns deleted from such a table, further
   deletes give -11 until it is saved and opened again. A table in memory
   hands a deleted column's cells over with it, as they are stored, and its
   undo takes them back so: no cell is copied either way. In both, every
   index (basic, typed, text-key, fuzzy) goes with its column, as current as
   it was: a deleted column's leave with it and come back with its undo. */
SS_API int32_t ss_delete_columns(SS_Spreadsheet* handle, int32_t column, int32_t count);
/* ss_insert_columns_async / ss_delete_columns_async: the same edit on a worker
   thread; its progress moves from 0 to 1, its result is what the sync call
   answers (its message the status text of a refusal); a reader waits for
   the edit as a whole, which costs milliseconds at any number of rows. Asked
   during a CSV save it waits for the save's end as ss_undo_async does.
   0; -1 for NULL; -2 for a negative column or count below 1 (no operation). */
SS_API int32_t ss_insert_columns_async(SS_Spreadsheet* handle, int32_t column, int32_t count, AsyncOperation** out);
SS_API int32_t ss_delete_columns_async(SS_Spreadsheet* handle, int32_t column, int32_t count, AsyncOperation** out);
/* Moves a column to another position of the column order (the columns between
   shift by one), undoable; the stored cells stay until the order is committed. */
SS_API int32_t ss_move_column(SS_Spreadsheet* handle, int32_t from, int32_t to);
/* The same move on a worker thread, followed as ss_insert_columns_async is:
   its result is what ss_move_column answers. A window starts it without
   waiting on the table (a running change, the readers, a redo step the
   move drops). Asked during a CSV save it waits for the save's end.
   0; -1 for NULL; -2 for a negative column (no operation). */
SS_API int32_t ss_move_column_async(SS_Spreadsheet* handle, int32_t from, int32_t to, AsyncOperation** out);
/* Swaps two columns of the column order, undoable. -11 "Failed to swap
   columns" for a column past the 702 columns. */
SS_API int32_t ss_swap_columns(SS_Spreadsheet* handle, int32_t a, int32_t b);
/* *out = 1 while a column order is active, else 0; -1 for NULL out. */
SS_API int32_t ss_is_column_order_dirty(SS_Spreadsheet* handle, int32_t* out);
/* Stores the cells in the order they are shown and drops the column order
   (0 when none is active); -11 "Failed to commit column order". */
SS_API int32_t ss_commit_column_order(SS_Spreadsheet* handle);
/* Moves one row's cells to another row, the rows between shifting by one;
   swaps two rows. Each is one undoable step (a row onto itself changes
   nothing and is none). -8 without a table (not stored), -11 "Failed to
   move row" / "Failed to swap rows" for a row past the table's end. */
SS_API int32_t ss_move_row(SS_Spreadsheet* handle, int32_t from, int32_t to);
SS_API int32_t ss_swap_rows(SS_Spreadsheet* handle, int32_t a, int32_t b);

/* Column types and formats. Type codes are the engine's: 0 empty, 2 text,
   3 number, 4 boolean, 5 date, 6 time, 7 date-time, 8 geo point, 10 error.
   Unless said otherwise a function returns 0, -1 for a NULL handle or
   required pointer, -12 for a negative column or row and -8 without a table
   (these three are not stored), -11 with the message of an engine exception,
   and -11 "Invalid cell address: ..." when a setter names a column past the
   702 columns. Text arguments must be UTF-8 (-6 "Invalid UTF-8 text"). */

/* Detects the column's type from its values (20 of them decide) and stores
   it; date and date-time columns get their texts turned into dates (written
   directly, not undoable) and a date specification with the pattern found.
   *type (may be NULL) = the type found; 2 for an empty column, which stores
   nothing. Stored -8 "No active sheet" and -8 for exceptions. */
SS_API int32_t ss_detect_column_type(SS_Spreadsheet* handle, int32_t column, int32_t* type);
/* The same for every column whose index is marked changed since its last
   build; *count (may be NULL) = columns processed (date columns count when
   a cell was converted). When the newest step of the history is a range
   write or a batch (a paste), the types and converted cells it changed join
   that step: its undo brings back the columns' types and formats with the
   cells, its redo the detected ones. */
SS_API int32_t ss_detect_all_column_types(SS_Spreadsheet* handle, int32_t* count);
/* The same for the date columns only; *count = date columns converted. */
SS_API int32_t ss_convert_text_dates(SS_Spreadsheet* handle, int32_t* count);
/* Stores a type: codes 3-7 and 10 as given, 0 as empty, anything else as text. */
SS_API int32_t ss_set_column_type(SS_Spreadsheet* handle, int32_t column, int32_t code);
/* The type of the column's specification (0 for codes 9 and above 10);
   -13 "Column has no type specification". */
SS_API int32_t ss_get_column_type(SS_Spreadsheet* handle, int32_t column, int32_t* type);
/* *out = 1 when the column has a type specification, else 0. */
SS_API int32_t ss_column_has_type_spec(SS_Spreadsheet* handle, int32_t column, int32_t* out);
/* Removes the column's specification; 0 also when it had none. */
SS_API int32_t ss_clear_column_type_spec(SS_Spreadsheet* handle, int32_t column);
/* Give the column a date, time or date-time specification with the pattern
   ("dd.MM.yyyy", "HH:mm", ...), replacing any other; the pattern is copied.
   -15 "Format string cannot be empty". Dates read with ss_get_cell show in
   the column's date pattern. */
SS_API int32_t ss_set_column_date_format(SS_Spreadsheet* handle, int32_t column, const char* pattern);
SS_API int32_t ss_set_column_time_format(SS_Spreadsheet* handle, int32_t column, const char* pattern);
SS_API int32_t ss_set_column_datetime_format(SS_Spreadsheet* handle, int32_t column, const char* pattern);
/* The column's date pattern into buffer (size bytes, the rest NUL-filled,
   cut to size - 1): "yyyy-MM-dd" without a specification, empty text for a
   type other than date and date-time. -3 for size below 1. */
SS_API int32_t ss_get_column_date_format(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t size);
/* Gives the column a number specification of a kind ("decimal", "integer",
   "currency", "percentage" (0 to 100), "scientific"; case matters) with the
   decimal places; the currency symbol (may be NULL) is not kept. -15 "Invalid
   format type. Use: integer, decimal, currency, percentage, or scientific". */
SS_API int32_t ss_set_column_number_format(SS_Spreadsheet* handle, int32_t column, const char* kind,
                                           int32_t decimals, const char* currency_symbol);
/* Gives the column a date specification with the pattern as one undo step
   (cells keep their values and show with it; the undo puts back the
   specification the column had, or none) and, when either count pointer is
   given, counts the non-empty data cells that pass and fail the new
   specification. `option` is not read. -15 "Format string cannot be empty"
   (the old specification stays, nothing is recorded). */
SS_API int32_t ss_convert_column_date_format(SS_Spreadsheet* handle, int32_t column, const char* pattern,
                                             int32_t option, int32_t* valid_count, int32_t* invalid_count);
/* ss_convert_column_date_format on a worker thread: the table is read
   between slices of the counting, its progress moves from 0 to 1, and its
   result is what the sync call answers (-8 "No active sheet" stored as
   well; a refusal's message is also the status text and ss_async_get_error's).
   The counts (0 and 0 when refused) are written into the given places, which
   may be NULL, before the operation completes: they must stay valid until
   then or until ss_async_destroy returns. Asked during a CSV save it waits
   for the save's end as ss_undo_async does. 0; -1 for NULL handle, pattern
   or out; -12 for a negative column (no operation then). */
SS_API int32_t ss_convert_column_date_format_async(SS_Spreadsheet* handle, int32_t column, const char* pattern,
                                                   int32_t option, int32_t* valid_count, int32_t* invalid_count,
                                                   AsyncOperation** out);
/* The cell's value shown by its column's specification into buffer; never
   cut: -17 "Buffer too small. Need %d bytes, have %d" when size is below the
   text's length + 1. -12 also for size below 1. */
SS_API int32_t ss_get_cell_formatted(SS_Spreadsheet* handle, int32_t row, int32_t column, char* buffer,
                                     int32_t size);
/* The cell's value checked against its column's specification. */
SS_API int32_t ss_validate_cell(SS_Spreadsheet* handle, int32_t row, int32_t column, SS_ValidationResult* out);

/* Checks text typed into a cell of the column before it is stored; nothing
   is changed. Date, boolean and number columns with a specification are
   checked, every other text is accepted, and so is text that is empty or
   blank. Returns 0 with *is_valid = 1 and an empty message, or *is_valid = 0
   and the reason in message (a buffer of at least 256 bytes; always
   NUL-terminated within 256 bytes). -1 for a NULL handle, text, message or
   is_valid, -12 for a negative column, -8 without a table (not stored), -6
   "Invalid UTF-8 text" (then *is_valid = 0). */
SS_API int32_t ss_validate_cell_input(SS_Spreadsheet* handle, int32_t column, const char* text, char* message,
                                      int32_t* is_valid);

/* ------------------------------------------------------------ index builds, rebuilds, fuzzy, text-key and typed indexes; index cache */

/* Index kinds are named by text, compared after lower-casing: "art" (text
   key, text columns), "hmt" (fuzzy, text columns), "range" (number, date,
   time and date-time columns), "bool" (boolean columns). Columns are
   physical. Codes common to this family: -1 NULL handle or pointer (never
   stored), -2 negative column, -8 no active sheet or index manager, -11
   "Column has no type specification. Cannot build index.", -14 kind not
   allowed for the column's type, -16 "Unknown index type. Valid types: hmt,
   art, range, bool", -6 kind text not valid UTF-8. Operations returned in
   *out belong to the caller until ss_async_destroy. */

/* Sets the operation's indexing callback; it runs on the operation's worker
   at each phase change (0->1, 1->2, 2->3) of the rebuilds and the text-key
   build. 0; -1 for a NULL operation or callback. */
SS_API int32_t ss_async_set_indexing_callback(AsyncOperation* operation, SS_IndexingCallback callback,
                                              void* user_data);
/* Sets (NULL clears) the handle-wide indexing callback, called by
   ss_rebuild_dirty_indexes_async on its worker thread. 0; -1. */
SS_API int32_t ss_set_global_indexing_callback(SS_Spreadsheet* handle, SS_GlobalIndexingCallback callback,
                                               void* user_data);
/* Fills *status from the operation without locking; the reserved bytes are
   not written. 0; -1. */
SS_API int32_t ss_get_indexing_status_extended(AsyncOperation* operation, SS_IndexingStatus* status);
/* Status of the sheet's index manager. 0; -1; -11 "No active sheet". */
SS_API int32_t ss_get_indexing_status(SS_Spreadsheet* handle, SS_GlobalIndexingStatus* status);
/* 1 while a column is being built, else 0; -1 for NULL. */
SS_API int32_t ss_is_index_rebuilding(SS_Spreadsheet* handle);
/* Overall progress of the manager's builds (1.0 when idle); -1.0 for NULL or
   without sheet or manager. */
SS_API double ss_get_index_rebuild_progress(SS_Spreadsheet* handle);
/* Build progress of one column (0 when unknown); -1.0 as above. */
SS_API double ss_get_column_index_rebuild_progress(SS_Spreadsheet* handle, int32_t column);
/* 1 when the column has an index (a recorded kind), else 0; -1 for NULL or
   without active sheet. */
SS_API int32_t ss_has_column_index(SS_Spreadsheet* handle, int32_t column);
/* Builds the compact index of one typed column, of its type's kind. 0; -1;
   -8; -11. */
SS_API int32_t ss_build_basic_index_column(SS_Spreadsheet* handle, int32_t column);
/* The same for every typed column; -11 "No columns with type specifications
   found. No indexes built." when there is none. */
SS_API int32_t ss_build_basic_indexes_all_columns(SS_Spreadsheet* handle);
/* The same, reading and filling the on-disk index cache when the handle
   holds a loaded file and the cache is on. 0; -1; -8; -11. */
SS_API int32_t ss_build_indexes_all_columns(SS_Spreadsheet* handle);

/* 0 with *out 1 when a column's index is dirty, else 0; -1. */
SS_API int32_t ss_has_dirty_indexes(SS_Spreadsheet* handle, int32_t* out);
/* Rebuilds the dirty columns on a worker. out may be NULL: the operation
   then frees itself when it ends and is never passed to ss_async_destroy. The handle-wide
   callback sees state 1, state 2 with the total, one call per column, then
   state 3 before the operation completes. Result 0, or -18 when cancelled
   (its last callback then carries the columns done). 0; -1. */
SS_API int32_t ss_rebuild_dirty_indexes_async(SS_Spreadsheet* handle, AsyncOperation** out);
/* Rebuilds every typed column's compact index (and its fuzzy index) on a
   worker; untyped columns keep their indexes. Result 0 or -18. 0; -1. */
SS_API int32_t ss_rebuild_all_indexes_async(SS_Spreadsheet* handle, AsyncOperation** out);
/* Rebuilds one column on a worker after removing the named kind (NULL: all
   kinds; another text: none). Result 0 or -18. 0; -1; -2. */
SS_API int32_t ss_rebuild_column_index_async(SS_Spreadsheet* handle, int32_t column, const char* index_kind,
                                             AsyncOperation** out);

/* Builds the fuzzy index of a text column from its text index. 0; -1; -2;
   -8; -14 another column type; -11 when nothing could be built (no text
   index, no text values). */
SS_API int32_t ss_build_hmt_index_column(SS_Spreadsheet* handle, int32_t column);
/* ss_build_hmt_index_column for the first count columns, stopping at the
   first failure, whose code it returns. */
SS_API int32_t ss_build_hmt_indexes_columns(SS_Spreadsheet* handle, const int32_t* columns, int32_t count);
/* Fuzzy indexes of every text column; -11 when none was built. */
SS_API int32_t ss_build_all_hmt_indexes_DEPRECATED(SS_Spreadsheet* handle);
/* The fuzzy build on a worker; values are read once, the build runs without
   blocking edits. Results as ss_build_hmt_index_column, -18 when cancelled. */
SS_API int32_t ss_build_hmt_index_column_async(SS_Spreadsheet* handle, int32_t column, AsyncOperation** out);
/* 0 (also without a fuzzy index); -1; -2; -8. */
SS_API int32_t ss_remove_hmt_index(SS_Spreadsheet* handle, int32_t column);
/* 1 or 0; -1; -2. */
SS_API int32_t ss_has_hmt_index(SS_Spreadsheet* handle, int32_t column);
/* The text-key index of a text column. 0; -1; -2; -8; -11; -14. */
SS_API int32_t ss_build_art_index_column(SS_Spreadsheet* handle, int32_t column);
/* The same on a worker, which fires the indexing callback; the column type
   is checked first. Result 0 or -18. */
SS_API int32_t ss_build_art_index_column_async(SS_Spreadsheet* handle, int32_t column, AsyncOperation** out);
/* Removes the text-key index; the column's recorded kind stays. 0; -1; -2; -8. */
SS_API int32_t ss_remove_art_index(SS_Spreadsheet* handle, int32_t column);
/* 1 or 0; -1; -2. */
SS_API int32_t ss_has_art_index(SS_Spreadsheet* handle, int32_t column);
/* Builds the named kind. The kind's build result; -1; -2; -6; -8; -11; -14;
   -16. */
SS_API int32_t ss_build_index_with_type_column(SS_Spreadsheet* handle, int32_t column, const char* kind);
/* The same on a worker ("range" and "bool" report kinds 7 and 8); refusals
   are returned before an operation is made. */
SS_API int32_t ss_build_index_with_type_column_async(SS_Spreadsheet* handle, int32_t column, const char* kind,
                                                     AsyncOperation** out);
/* Removes the named kind, or with NULL every kind; the recorded kind stays,
   so ss_has_column_index still answers 1. 0; -1; -2; -6; -16. */
SS_API int32_t ss_remove_column_index(SS_Spreadsheet* handle, int32_t column, const char* kind);
/* Which indexes the column has, 1 or 0 each. 0; -1; -2; -8. */
SS_API int32_t ss_get_column_indexes(SS_Spreadsheet* handle, int32_t column, int32_t* hmt, int32_t* art,
                                     int32_t* range, int32_t* boolean);

/* Basic index builds on a worker; no indexing callback, progress through
   the operation. One column (result 0, -8, -11), every typed column (result
   0; -11 when cancelled, built columns stay), every typed column followed
   by a fuzzy index on every text column (holds the data lock throughout;
   -11 when cancelled). 0; -1. */
SS_API int32_t ss_build_basic_index_column_async(SS_Spreadsheet* handle, int32_t column, AsyncOperation** out);
SS_API int32_t ss_build_basic_indexes_all_columns_async(SS_Spreadsheet* handle, AsyncOperation** out);
SS_API int32_t ss_build_indexes_all_columns_async(SS_Spreadsheet* handle, AsyncOperation** out);

/* The on-disk index cache (used only by ss_build_indexes_all_columns).
   Each clears the last error except ss_cache_is_enabled; -1 for NULL
   arguments, -8 with the message on an engine failure. */
SS_API int32_t ss_cache_set_enabled(SS_Spreadsheet* handle, int32_t enabled);
/* 1 or 0; -1. */
SS_API int32_t ss_cache_is_enabled(SS_Spreadsheet* handle);
SS_API int32_t ss_cache_get_stats(SS_Spreadsheet* handle, SS_IndexCacheStats* out);
/* Removes cached data files unused for 30 days. */
SS_API int32_t ss_cache_cleanup(SS_Spreadsheet* handle);
/* Removes every cached index; formula histories under the same folder stay. */
SS_API int32_t ss_cache_clear(SS_Spreadsheet* handle);
/* The cache's root folder, cut to size - 1 bytes, the rest of the buffer
   NUL; -1 for a size below 1. */
SS_API int32_t ss_cache_get_root_dir(SS_Spreadsheet* handle, char* buffer, int32_t size);

/* ------------------------------------------------------------ file exports; cell cache and memory diagnostics */

/* Opens a file by its extension, compared lower-cased: ".csv" and ".txt" as
   ss_load_csv does (0, -4, -6, -8), ".tbx" as a workbook (-5 with the
   loader's message); any other extension -5 "Unsupported file format: ...".
   -1 for NULL arguments. A failed load leaves the table as it was. */
SS_API int32_t ss_load_file(SS_Spreadsheet* handle, const char* path);
/* Saves the workbook (".tbx" appended unless the path ends in it), first
   committing a pending column order (-11 when that fails); -5 with the
   save's message; -1 for NULL arguments. The old file stays on failure. */
SS_API int32_t ss_save_file(SS_Spreadsheet* handle, const char* path);
/* Writes the active sheet, every row, as CSV, after committing a pending
   column order (-11 when that fails; a table stored in pages is written in
   its shown column order without one), then refreshes the index cache entry of
   the written file. 0; -1 for NULL arguments; -8 without an active sheet (not
   stored); -5 with the writer's message, which names the file and the reason
   ("Read-only file system", "Permission denied", "No such folder", "No space
   left on device", "Is a folder, not a file"). The file is replaced only once
   it has been written whole; a folder or a file the process may not write is
   refused before anything is written. ss_save_csv is the same function.
   While a CSV save runs the file gets the table as it was when the save
   started, and other calls do not wait for it: edits of cell values
   (ss_set_cell_*, ss_clear_cell, ss_set_range_values, ss_begin_batch /
   ss_end_batch) are checked at once, shown by the reads and made after the
   save in the order given, each the undo step it would have been; ss_undo /
   ss_redo of such a step takes it back or puts it back at once; any other
   ss_undo / ss_redo, and ss_undo_async, ss_redo_async, ss_replace_all_async
   and ss_filter_apply_async, wait for the save's end (the async ones on
   their workers, in the order asked, readers going on meanwhile), and while
   one of these but the filter waits or runs after the save, edits of cell
   values are refused with -11. The exact searches (ss_find_all,
   ss_find_in_column, ss_find_next, ss_find_all_async), the formula row's
   aggregates and the visible rows answer meanwhile from the table as the
   reads show it, queued edits included, without waiting for the save. */
SS_API int32_t ss_export_csv(SS_Spreadsheet* handle, const char* path);
SS_API int32_t ss_save_csv(SS_Spreadsheet* handle, const char* path);
/* Writes only the rows the filters and the row collection let through, as
   CSV with line-feed line ends. 0; -1 for NULL arguments; -8 without an
   active sheet (not stored); -5 "Failed to write CSV file: ..." (the old file
   stays). ss_export_csv_filtered is the same function. */
SS_API int32_t ss_save_csv_visible(SS_Spreadsheet* handle, const char* path);
SS_API int32_t ss_export_csv_filtered(SS_Spreadsheet* handle, const char* path);
/* The summary of a workbook file, read without opening it, into *info.
   0; -1 for NULL arguments; -5 with the reader's message ("File not found:
   ..." for a missing file). */
SS_API int32_t ss_get_file_info(SS_Spreadsheet* handle, const char* path, SS_FileInfo* info);

/* The cell value cache. 0; -1 for NULL arguments; -8 when the handle has no
   cache (not stored). */
SS_API int32_t ss_get_cache_stats(SS_Spreadsheet* handle, SS_CacheStats* stats);
/* Empty the cache, set its capacity (evicting the least recently used
   entries down to it), mark cells stale. NULL arguments and negative cells
   are ignored. */
SS_API void ss_clear_cache(SS_Spreadsheet* handle);
SS_API void ss_set_cache_size(SS_Spreadsheet* handle, size_t capacity);
SS_API void ss_invalidate_cache_cell(SS_Spreadsheet* handle, int32_t row, int32_t column);
SS_API void ss_invalidate_cache_range(SS_Spreadsheet* handle, const SS_Range* range);
/* Return unused memory to the system; take no lock of the handle.
   ss_force_gc_collect ignores NULL; ss_gc_collect returns 0. */
SS_API void ss_force_gc_collect(SS_Spreadsheet* handle);
SS_API int32_t ss_gc_collect(void);

/* Memory of the column indexes held in memory; the record is zeroed first
   (and stays zero without a sheet or index manager). 0; -1 for NULL
   arguments; -8 on failure. */
SS_API int32_t ss_get_index_memory_stats(SS_Spreadsheet* handle, SS_IndexMemoryStats* stats);
/* The indexes of one column, in the kind order range, sorted-key, boolean,
   text blocks, fuzzy: at most max entries into out (may be NULL), the number
   written into *count. 0; -1 for a NULL handle or count; -2 for a negative
   column; -8 on failure. */
SS_API int32_t ss_get_column_index_memory(SS_Spreadsheet* handle, int32_t column, SS_ColumnIndexMemory* out,
                                          int32_t max, int32_t* count);
/* Indexes of all five kinds; 0 without a sheet; -1 for NULL or failure. */
SS_API int32_t ss_get_index_count(SS_Spreadsheet* handle);
/* total_bytes of ss_get_index_memory_stats; 0 when that fails. */
SS_API int64_t ss_get_index_memory(SS_Spreadsheet* handle);
/* Writes a memory report; a NULL or empty path means
   "logs/memory_report.txt" under the current folder. 0; -1 for a NULL
   handle; -8 on failure. The _ex form takes the cell figures from the
   caller and reads nothing of the sheet. */
SS_API int32_t ss_write_memory_report(SS_Spreadsheet* handle, const char* path);
SS_API int32_t ss_write_memory_report_ex(SS_Spreadsheet* handle, const char* path, int64_t cells,
                                         int64_t cell_bytes, int64_t string_bytes);
/* Writes a detailed memory diagnostics text file. 0; -1 for NULL arguments;
   -8 without an active sheet (not stored); -11 on failure. */
SS_API int32_t ss_dump_memory_stats(SS_Spreadsheet* handle, const char* path);
/* Records a labelled snapshot with the sheet's estimates in the memory
   profiler's log. 0; -1 for NULL arguments; -8 on failure. */
SS_API int32_t ss_memory_snapshot(SS_Spreadsheet* handle, const char* label);
/* Switch the memory profiler of the calling thread on (a non-empty log
   path) or off (NULL or empty path, or the disable call); both return 0. */
SS_API int32_t ss_memory_profiler_init(const char* log_path);
SS_API int32_t ss_memory_profiler_disable(void);

/* ------------------------------------------------------------ search, fuzzy search and replace */

/* Row numbers: ss_find_all, ss_find_in_column and ss_fuzzy_search_in_column
   return logical rows (the n-th visible row while a row filter is active);
   ss_find_next, ss_replace_next, ss_fuzzy_search and every background
   search return physical rows. Result arrays are the caller's: at most max
   records are written and *count says how many (max 0 or less: none).
   matched_text is cut on a character boundary within 255 bytes.
   Common codes: -1 NULL handle or required pointer (nothing stored),
   -6 "Invalid UTF-8 text" for a query or replacement, -8 "Search engine not
   initialized" or an engine error's message, -12 a negative column. */

/* Every cell whose display text holds text (case-insensitive and not
   whole-cell when opts is NULL), in row-major order, hidden rows left out.
   opts->search_range limits the search when its end row and end column are
   0 or more; select_results makes the returned cells the selection. */
SS_API int32_t ss_find_all(SS_Spreadsheet* handle, const char* text, const SS_SearchOptions* opts,
                           SS_SearchResult* out, int32_t max, int* count);
/* ss_find_all limited to one column (rows 0 to the last data row); the
   range of opts is replaced. -1 also when out or count is NULL. */
SS_API int32_t ss_find_in_column(SS_Spreadsheet* handle, const char* text, int32_t column,
                                 const SS_SearchOptions* opts, SS_SearchResult* out, int32_t max, int* count);
/* ss_find_in_column when the column's index answers it: -11 "Not answered by
   the column's index" (*count 0, nothing read) when the column has no current
   index or one that cannot hold the text; ss_find_in_column_async then reads
   the column on a worker thread. */
SS_API int32_t ss_find_in_column_from_index(SS_Spreadsheet* handle, const char* text, int32_t column,
                                            const SS_SearchOptions* opts, SS_SearchResult* out, int32_t max,
                                            int* count);
/* The first hit after (start_row, start_col) in row-major order (pass -1, -1
   to start at the top); it never wraps. The hits of a query are kept until
   the next edit, so stepping costs one search. The hit becomes the
   selection (added to it with extend_selection). The range of opts applies
   when its end row and end column are set (0 or more), the end column below
   10,000; it reaches any row, the last row of a long table included.
   -11 "Not found" past the last hit. */
SS_API int32_t ss_find_next(SS_Spreadsheet* handle, const char* text, int32_t start_row, int32_t start_col,
                            const SS_SearchOptions* opts, SS_SearchResult* out);
/* ss_find_all on a worker thread; with opts, a range is used when its start
   row or column is 0 or more (open ends up to the last data row or column).
   Results (physical rows, empty matched_text) through
   ss_async_get_search_results. Worker results: 0, -8, -11 cancelled. */
SS_API int32_t ss_find_all_async(SS_Spreadsheet* handle, const char* text, const SS_SearchOptions* opts,
                                 AsyncOperation** out);
/* Copies up to max hits of a finished background search (find-all, fuzzy,
   find-in-column, replace: none) into out; matchScore is 1.0. -1 for NULL
   arguments, -11 while the operation runs. Takes no lock of the handle. */
SS_API int32_t ss_async_get_search_results(AsyncOperation* operation, SS_SearchResult* out, int32_t max,
                                           int* count);
/* Makes (row, col) the active cell and the scroll target; -12 for a
   negative row or column, -11 when the active cell cannot be set. */
SS_API int32_t ss_goto_cell(SS_Spreadsheet* handle, int32_t row, int32_t col);
/* The scroll target last set by ss_goto_cell (0, 0 at first). */
SS_API int32_t ss_get_scroll_position(SS_Spreadsheet* handle, int* row, int* col);

/* Typo-tolerant searches through the columns' fuzzy indexes. A mode outside
   SS_FUZZY_MODE_FAST..SS_FUZZY_MODE_BALANCED gives -2 "Invalid fuzzy search
   mode" before any work. A negative min_similarity takes the mode's default
   (0.7, 0.5, 0.6), except in ss_fuzzy_search. Columns without a fuzzy index
   contribute nothing. distance is each hit's edit distance. */
/* All indexed columns; physical rows. -11 "Fuzzy search requires text
   indexes - indexes not available" without index manager (*count 0). */
SS_API int32_t ss_fuzzy_search(SS_Spreadsheet* handle, const char* text, double min_similarity,
                               SS_FuzzySearchMode mode, int32_t max_distance, SS_SearchResult* out, int32_t max,
                               int* count);
/* One column; logical rows. -11 as ss_fuzzy_search, or "Column does not
   have a text index - cannot perform fuzzy search". */
SS_API int32_t ss_fuzzy_search_in_column(SS_Spreadsheet* handle, const char* text, int32_t column,
                                         double min_similarity, SS_FuzzySearchMode mode, int32_t max_distance,
                                         SS_SearchResult* out, int32_t max, int* count);
/* Background fuzzy searches of all indexed columns or one column (rows not
   filtered). Worker results: 0, -8, -11 no index manager (one column: no
   index on it), -18 cancelled. */
SS_API int32_t ss_fuzzy_search_all_async(SS_Spreadsheet* handle, const char* text, double min_similarity,
                                         SS_FuzzySearchMode mode, int32_t max_distance, AsyncOperation** out);
SS_API int32_t ss_fuzzy_search_in_column_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                               double min_similarity, SS_FuzzySearchMode mode,
                                               int32_t max_distance, AsyncOperation** out);
/* ss_fuzzy_search_in_column_async keeping only the first max matches in
   the order the column's fuzzy index gives them (none for a max of 0 or
   less); only their cells' texts are read. */
SS_API int32_t ss_fuzzy_search_in_column_first_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                                     double min_similarity, SS_FuzzySearchMode mode,
                                                     int32_t max_distance, int32_t max, AsyncOperation** out);
/* A background case-insensitive contains search of the whole sheet;
   min_similarity and max_distance are not used. Worker results: 0, -8,
   -11 cancelled. */
SS_API int32_t ss_fuzzy_search_async(SS_Spreadsheet* handle, const char* text, double min_similarity,
                                     SS_FuzzySearchMode mode, int32_t max_distance, AsyncOperation** out);
/* A background find in one whole column (the range of opts is not used);
   results carry the cells' texts. Only that column is read; while it is read
   whole (its index cannot answer), the progress moves and a cancel stops the
   reading. Worker results: 0, -8, -11 cancelled. */
SS_API int32_t ss_find_in_column_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                       const SS_SearchOptions* opts, AsyncOperation** out);
/* ss_find_in_column_async keeping only the first max hits in row order
   (none for a max of 0 or less): the reading stops once they are found. The
   progress follows the reading whether the index answers or the column is
   read whole. Rows are stored (physical) rows; rows hidden by a filter are
   searched as ss_search_set_include_hidden_rows says. */
SS_API int32_t ss_find_in_column_first_async(SS_Spreadsheet* handle, const char* text, int32_t column,
                                             const SS_SearchOptions* opts, int32_t max, AsyncOperation** out);

/* Replaces find by replace in every matching cell as one undoable step and
   writes the number of cells in *count (0: no step). The header row and
   hidden rows are left alone; the range applies when its start row, start
   column and end column are 0 or more (end row -1: the last data row). When
   the search finds nothing, cells whose text holds find are taken (with
   match_entire_cell: whose whole text is find). -8 without sheet or history
   (no message), -11 with the command's message when it fails. */
SS_API int32_t ss_replace_all(SS_Spreadsheet* handle, const char* find, const char* replace,
                              const SS_SearchOptions* opts, int* count);
/* Replaces in the next hit after (start_row, start_col) as ss_find_next
   finds it (header row included) as one undoable step; out gets the cell
   (physical row), its new text and match_length = the replacement's length.
   -11 "Not found". */
SS_API int32_t ss_replace_next(SS_Spreadsheet* handle, const char* find, const char* replace, int32_t start_row,
                               int32_t start_col, const SS_SearchOptions* opts, SS_SearchResult* out);
/* ss_replace_all on a worker thread as one undoable step. callback (may be
   NULL) runs on the worker while it holds the handle's data lock: it must
   not call functions of the same handle (ss_async_cancel of the operation is
   fine). It is called once with completed 0 ("Found N matches", or
   "Replaced 0 occurrences" when nothing matches), for every 100th cell, for
   the last cell and once more at the end. The table is read between slices
   of rows of the change, as in ss_undo_async (every row of a slice whole).
   A cancel before the cells change completes with -18; once they have
   changed, with 0 and the full count. Worker results: 0, -8, -11 the
   command failed, -18 cancelled. */
SS_API int32_t ss_replace_all_async(SS_Spreadsheet* handle, const char* find, const char* replace,
                                    const SS_SearchOptions* opts, SS_ReplaceProgressCallback callback,
                                    void* user_data, AsyncOperation** out);
/* Cells a replace operation has reported so far; 0 for NULL. */
SS_API int32_t ss_async_get_replace_count(AsyncOperation* operation);

/* ------------------------------------------------------------ formula row, header row and formula histories */

/* The formula row: one aggregate formula per column (=SUM(B2:B500),
   =AVERAGE(C2:C80), ...), kept by the handle and computed on request.
   Aggregates (SUM, AVG, AVERAGE, COUNT, MAX, MIN, VARIANCE, VAR, STDEV,
   STDDEV, MEDIAN, CORREL, PEARSON, SLOPE, INTERCEPT, RSQ) take every argument:
   a range A1:B9 counts the cells of all its columns in the rows of the range
   that the filters leave visible; any other argument is evaluated once. Other
   formulas are evaluated as the formula of row 0 of the column. All run on the
   caller's thread, which may be any thread: a calculation reads the table
   beside other readers and lets edits in between slices of its rows. Columns are physical; a negative column gives -12, not
   stored. Each clears the last error once it holds the handle's lock; an
   unexpected engine failure is stored as -11 with a message naming the call. */

/* Stores the formula (copied) for the column, replacing an earlier one, and
   adds it to the formula-row history; nothing is evaluated. 0; -1 NULL handle
   or formula; -6 "Invalid UTF-8 text" (nothing stored); -12. */
SS_API int32_t ss_formula_row_set(SS_Spreadsheet* handle, int32_t column, const char* formula);
/* The column's result as text into buffer, cut on a character boundary to
   bufferSize - 1 bytes: the cached result while nothing changed since it was
   computed, else computed now and cached. A change of the table or of the
   formula row while it is computed makes it start again, so the answer is
   the row's result for the table as it is when the call returns. Error values read "#ERROR"; a formula that
   cannot be read gives "#ERROR: " and the reason, still with 0. A column
   without formula gives the empty text. 0; -1 NULL handle or buffer; -3
   bufferSize < 1; -12; -8 without a table (buffer "#ERROR: No active sheet",
   not stored). */
SS_API int32_t ss_formula_row_calculate(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t bufferSize);
/* The column's result as ss_formula_row_calculate would answer it from its
   cache, never computing: *current = 1 and the text while a result computed
   since the last change of the table or of the column's formula is there;
   else *current = 0 and the empty text (no formula, not computed yet, or
   out of date). 0; -1 NULL handle, buffer or current; -3; -12. */
SS_API int32_t ss_formula_row_get_result(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t bufferSize,
                                         int32_t* current);
/* The column's formula text (empty without one), cut as above. 0, -1, -3, -12. */
SS_API int32_t ss_formula_row_get(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t bufferSize);
/* Removes the column's formula (none is fine). 0, -1, -12. */
SS_API int32_t ss_formula_row_clear(SS_Spreadsheet* handle, int32_t column);
/* Removes every formula of the formula row. 0, -1. */
SS_API int32_t ss_formula_row_clear_all(SS_Spreadsheet* handle);
/* *out = 1 when the column has a formula, else 0. 0, -1 NULL handle or out, -12. */
SS_API int32_t ss_formula_row_has_formula(SS_Spreadsheet* handle, int32_t column, int32_t* out);

/* Header row: judged from the kinds of the stored values (formulas are not
   evaluated); nothing is kept. *out starts at 0; a table without data gives 0.
   -1 for NULL arguments. */

/* *isHeader = 1 when row 0 looks like column names over the first ten data
   rows: mostly text in row 0, or some text over rows that are more than 30 %
   numbers. A one-row table has no header. 0 or -1. */
SS_API int32_t ss_detect_header_row(SS_Spreadsheet* handle, int32_t* isHeader);
/* *firstDataRow = 1 when ss_detect_header_row finds a header, else 0; its
   failures are returned as they come. */
SS_API int32_t ss_get_first_data_row(SS_Spreadsheet* handle, int32_t* firstDataRow);
/* *isHeader = 1 when more than half of the row's non-empty cells are text.
   0; -1; -12 (not stored) for a negative row or one past the last data row. */
SS_API int32_t ss_is_header_row(SS_Spreadsheet* handle, int32_t row, int32_t* isHeader);

/* Formula histories: the formulas entered per column, newest first, kept per
   data file and saved beside the index cache; one history for the formula row
   (ss_formula_history_*) and one for formula columns
   (ss_formula_column_history_*). Text in is UTF-8 and copied. JSON out has no
   white space and sorted keys:
     history:      [{"columnIndex":1,"columnName":"B","formula":"=SUM(B2:B9)",
                     "result":"","timestamp":"...","type":""},...]
     column list:  [0,3,7]
   Codes, not stored: -1 NULL handle, formula or buffer; -3 size < 1 or
   max < 1; -12 negative column or position. Stored: -8 "Formula history
   manager not initialized" or an engine failure's message; -17 "Buffer too
   small" when the JSON and its NUL do not fit (the buffer is left untouched);
   -6 "Invalid UTF-8 text". Each call clears the last error once it holds the
   handle's lock, except the three that return a number. */

/* Adds the formula for the column; columnName, result and type may be NULL.
   A formula that does not start with "=" is not kept and still gives 0. */
SS_API int32_t ss_formula_history_add(SS_Spreadsheet* handle, int32_t column, const char* columnName,
                                      const char* formula, const char* result, const char* type);
/* The column's history JSON into buffer; maxEntries <= 0 gives every entry. */
SS_API int32_t ss_formula_history_get(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t size,
                                      int32_t maxEntries);
/* The columns that have a history, ascending, as JSON. */
SS_API int32_t ss_formula_history_list_columns(SS_Spreadsheet* handle, char* buffer, int32_t size);
/* column -1 clears every formula-row history, 0 or more that column's;
   below -1 gives -12 (stored). */
SS_API int32_t ss_formula_history_clear(SS_Spreadsheet* handle, int32_t column);
/* Writes the histories of the loaded file when they changed; 0 also when
   nothing was written or writing failed (the reason goes to the log). */
SS_API int32_t ss_formula_history_save(SS_Spreadsheet* handle);
/* Entries of both histories; -1 for NULL or without a history manager. */
SS_API int32_t ss_formula_history_count(SS_Spreadsheet* handle);
/* After inserting (offset +1) or deleting (offset -1) the column at position:
   histories and formula-row formulas of later columns move by the offset, those
   of a deleted column go. Another offset gives -3 "Offset must be +1 (insert)
   or -1 (delete)" (stored). */
SS_API int32_t ss_formula_history_columns_shifted(SS_Spreadsheet* handle, int32_t position, int32_t offset);
/* Most entries kept per column (max >= 1) for the formula row. */
SS_API int32_t ss_formula_history_set_max_per_column(SS_Spreadsheet* handle, int32_t max);
/* The limit; -1 for NULL or without a history manager. */
SS_API int32_t ss_formula_history_get_max_per_column(SS_Spreadsheet* handle);

/* The same for formula columns. */
SS_API int32_t ss_formula_column_history_add(SS_Spreadsheet* handle, int32_t column, const char* columnName,
                                             const char* formula, const char* result, const char* type);
SS_API int32_t ss_formula_column_history_get(SS_Spreadsheet* handle, int32_t column, char* buffer, int32_t size,
                                             int32_t maxEntries);
SS_API int32_t ss_formula_column_history_list_columns(SS_Spreadsheet* handle, char* buffer, int32_t size);
/* -1 clears every formula-column history (the formula row's stay). */
SS_API int32_t ss_formula_column_history_clear(SS_Spreadsheet* handle, int32_t column);
/* Moves formula-column histories and the handle's formula columns. */
SS_API int32_t ss_formula_column_history_columns_shifted(SS_Spreadsheet* handle, int32_t position, int32_t offset);
/* Most entries kept per formula column (max >= 1). */
SS_API int32_t ss_formula_column_history_set_max_per_row(SS_Spreadsheet* handle, int32_t max);
SS_API int32_t ss_formula_column_history_get_max_per_row(SS_Spreadsheet* handle);

/* ------------------------------------------------------------ formula columns */

/* A formula column: one column function per column number (=ZSCORE(C1),
   =NORMALIZE(A1), =RANK(A1), =PERCENTILE(A1, 0.9), =PREDICT_LINEAR(A1, B1),
   =DISTANCE(A1, B1, ...)), computed over the visible rows, one result per
   sheet row. Columns are named by number, by letters or by header text.
   Results are computed on first use and again after the formula, the
   table's data or the visible rows changed.
   Codes: -1 NULL handle or pointer (not stored); -12 negative column or row
   (not stored); -15 "Formula must start with ="; -13 "No formula set for
   this column"; -8 and the message when the formula cannot be computed
   (unknown function, wrong arguments, a non-numeric or unknown column); -6
   "Invalid UTF-8 text". */
SS_API int32_t ss_formula_column_set(SS_Spreadsheet* handle, int32_t column, const char* formula);
SS_API int32_t ss_formula_column_calculate_all(SS_Spreadsheet* handle, int32_t column);
/* The result of one row as text into buffer: "%g" (nan in hidden rows),
   "#N/A" for rows without input. -3 for buffer_size < 1 (not stored); -12
   "Row index out of bounds"; -17 "Buffer too small" (the text needs
   buffer_size bytes or more; nothing written). */
SS_API int32_t ss_formula_column_get_cell(SS_Spreadsheet* handle, int32_t column, int32_t row, char* buffer,
                                          int32_t buffer_size);
/* 0 also when the column had no formula. */
SS_API int32_t ss_formula_column_clear(SS_Spreadsheet* handle, int32_t column);
SS_API int32_t ss_formula_column_clear_all(SS_Spreadsheet* handle);
/* *out = 1 when the column has a formula, else 0. */
SS_API int32_t ss_formula_column_has_formula(SS_Spreadsheet* handle, int32_t column, int32_t* out);

/* ------------------------------------------------------------ layout checks */

#ifdef __cplusplus
#define SS_LAYOUT_CHECK(condition, what) static_assert(condition, what)
#else
#define SS_LAYOUT_CHECK(condition, what) _Static_assert(condition, what)
#endif
#define SS_CHECK_SIZE(type, size) SS_LAYOUT_CHECK(sizeof(type) == (size), #type " is " #size " bytes")
#define SS_CHECK_FIELD(type, field, offset) \
    SS_LAYOUT_CHECK(offsetof(type, field) == (offset), #type "." #field " is at offset " #offset)

SS_LAYOUT_CHECK(sizeof(bool) == 1 && sizeof(float) == 4 && sizeof(double) == 8, "1-byte bool, IEEE float and double");
SS_LAYOUT_CHECK(sizeof(void*) == 8 && sizeof(size_t) == 8, "a 64-bit system");
SS_LAYOUT_CHECK(sizeof(SS_Error) == 4 && sizeof(SS_ValueType) == 4 && sizeof(SS_FuzzySearchMode) == 4,
                "codes are 32-bit");

SS_CHECK_SIZE(SS_Range, 16);
SS_CHECK_FIELD(SS_Range, start_row, 0);
SS_CHECK_FIELD(SS_Range, start_col, 4);
SS_CHECK_FIELD(SS_Range, end_row, 8);
SS_CHECK_FIELD(SS_Range, end_col, 12);

SS_CHECK_SIZE(SS_CellValue, 280);
SS_CHECK_FIELD(SS_CellValue, type, 0);
SS_CHECK_FIELD(SS_CellValue, text, 4);
SS_CHECK_FIELD(SS_CellValue, number, 264);
SS_CHECK_FIELD(SS_CellValue, boolean, 272);

SS_CHECK_SIZE(SS_CSVLoadStatus, 592);
SS_CHECK_FIELD(SS_CSVLoadStatus, total_rows, 0);
SS_CHECK_FIELD(SS_CSVLoadStatus, rows_processed, 4);
SS_CHECK_FIELD(SS_CSVLoadStatus, progress, 8);
SS_CHECK_FIELD(SS_CSVLoadStatus, is_loading, 12);
SS_CHECK_FIELD(SS_CSVLoadStatus, start_time_ms, 16);
SS_CHECK_FIELD(SS_CSVLoadStatus, eta_ms, 24);
SS_CHECK_FIELD(SS_CSVLoadStatus, status_message, 32);
SS_CHECK_FIELD(SS_CSVLoadStatus, file_path, 160);
SS_CHECK_FIELD(SS_CSVLoadStatus, csv_data_ready, 416);
SS_CHECK_FIELD(SS_CSVLoadStatus, csv_phase_complete, 417);
SS_CHECK_FIELD(SS_CSVLoadStatus, indexing_complete, 418);
SS_CHECK_FIELD(SS_CSVLoadStatus, indexing_progress, 420);
SS_CHECK_FIELD(SS_CSVLoadStatus, indexed_columns, 424);
SS_CHECK_FIELD(SS_CSVLoadStatus, total_columns, 428);
SS_CHECK_FIELD(SS_CSVLoadStatus, indexing_column, 432);
SS_CHECK_FIELD(SS_CSVLoadStatus, indexing_kind, 560);

SS_CHECK_SIZE(SS_CSVLoadParams, 32);
SS_CHECK_FIELD(SS_CSVLoadParams, file_path, 0);
SS_CHECK_FIELD(SS_CSVLoadParams, flags, 8);
SS_CHECK_FIELD(SS_CSVLoadParams, callback, 16);
SS_CHECK_FIELD(SS_CSVLoadParams, user_data, 24);

SS_CHECK_SIZE(SS_FilterStats, 20);
SS_CHECK_FIELD(SS_FilterStats, count, 0);
SS_CHECK_FIELD(SS_FilterStats, hidden_rows, 4);
SS_CHECK_FIELD(SS_FilterStats, visible_rows, 8);
SS_CHECK_FIELD(SS_FilterStats, total_rows, 12);
SS_CHECK_FIELD(SS_FilterStats, collection, 16);
SS_CHECK_FIELD(SS_FilterStats, any_active, 17);

SS_CHECK_SIZE(SS_FilterCondition, 1320);
SS_CHECK_FIELD(SS_FilterCondition, op, 0);
SS_CHECK_FIELD(SS_FilterCondition, value, 8);
SS_CHECK_FIELD(SS_FilterCondition, value2, 16);
SS_CHECK_FIELD(SS_FilterCondition, text, 24);
SS_CHECK_FIELD(SS_FilterCondition, value_count, 792);
SS_CHECK_FIELD(SS_FilterCondition, values, 800);
SS_CHECK_FIELD(SS_FilterCondition, match_case, 1312);

SS_CHECK_SIZE(SS_FileInfo, 344);
SS_CHECK_FIELD(SS_FileInfo, path, 0);
SS_CHECK_FIELD(SS_FileInfo, version, 256);
SS_CHECK_FIELD(SS_FileInfo, sheet_count, 320);
SS_CHECK_FIELD(SS_FileInfo, reserved_value, 328);
SS_CHECK_FIELD(SS_FileInfo, reserved_flag, 336);

SS_CHECK_SIZE(SS_CacheStats, 40);
SS_CHECK_FIELD(SS_CacheStats, total_entries, 0);
SS_CHECK_FIELD(SS_CacheStats, valid_entries, 8);
SS_CHECK_FIELD(SS_CacheStats, stale_entries, 16);
SS_CHECK_FIELD(SS_CacheStats, valid_ratio, 24);
SS_CHECK_FIELD(SS_CacheStats, max_entries, 32);

SS_CHECK_SIZE(SS_IndexMemoryStats, 72);
SS_CHECK_FIELD(SS_IndexMemoryStats, index_count, 0);
SS_CHECK_FIELD(SS_IndexMemoryStats, range_count, 4);
SS_CHECK_FIELD(SS_IndexMemoryStats, art_count, 8);
SS_CHECK_FIELD(SS_IndexMemoryStats, bool_count, 12);
SS_CHECK_FIELD(SS_IndexMemoryStats, mtree_count, 16);
SS_CHECK_FIELD(SS_IndexMemoryStats, hmt_count, 20);
SS_CHECK_FIELD(SS_IndexMemoryStats, range_bytes, 24);
SS_CHECK_FIELD(SS_IndexMemoryStats, art_bytes, 32);
SS_CHECK_FIELD(SS_IndexMemoryStats, bool_bytes, 40);
SS_CHECK_FIELD(SS_IndexMemoryStats, mtree_bytes, 48);
SS_CHECK_FIELD(SS_IndexMemoryStats, hmt_bytes, 56);
SS_CHECK_FIELD(SS_IndexMemoryStats, total_bytes, 64);

SS_CHECK_SIZE(SS_ColumnIndexMemory, 152);
SS_CHECK_FIELD(SS_ColumnIndexMemory, column, 0);
SS_CHECK_FIELD(SS_ColumnIndexMemory, kind, 4);
SS_CHECK_FIELD(SS_ColumnIndexMemory, bytes, 8);
SS_CHECK_FIELD(SS_ColumnIndexMemory, entries, 16);
SS_CHECK_FIELD(SS_ColumnIndexMemory, column_name, 20);

SS_CHECK_SIZE(SS_ValidationResult, 258);
SS_CHECK_FIELD(SS_ValidationResult, valid, 0);
SS_CHECK_FIELD(SS_ValidationResult, message, 1);
SS_CHECK_FIELD(SS_ValidationResult, has_suggestion, 257);

SS_CHECK_SIZE(SS_SearchOptions, 28);
SS_CHECK_FIELD(SS_SearchOptions, match_case, 0);
SS_CHECK_FIELD(SS_SearchOptions, match_entire_cell, 1);
SS_CHECK_FIELD(SS_SearchOptions, search_values, 2);
SS_CHECK_FIELD(SS_SearchOptions, use_regex, 3);
SS_CHECK_FIELD(SS_SearchOptions, wrap_around, 4);
SS_CHECK_FIELD(SS_SearchOptions, search_range, 8);
SS_CHECK_FIELD(SS_SearchOptions, select_results, 24);
SS_CHECK_FIELD(SS_SearchOptions, extend_selection, 25);

SS_CHECK_SIZE(SS_SearchResult, 280);
SS_CHECK_FIELD(SS_SearchResult, row, 0);
SS_CHECK_FIELD(SS_SearchResult, col, 4);
SS_CHECK_FIELD(SS_SearchResult, matched_text, 8);
SS_CHECK_FIELD(SS_SearchResult, match_start, 264);
SS_CHECK_FIELD(SS_SearchResult, match_length, 268);
SS_CHECK_FIELD(SS_SearchResult, matchScore, 272);
SS_CHECK_FIELD(SS_SearchResult, distance, 276);

SS_CHECK_SIZE(SS_ReplaceProgress, 296);
SS_CHECK_FIELD(SS_ReplaceProgress, progress, 0);
SS_CHECK_FIELD(SS_ReplaceProgress, total, 4);
SS_CHECK_FIELD(SS_ReplaceProgress, completed, 8);
SS_CHECK_FIELD(SS_ReplaceProgress, current, 12);
SS_CHECK_FIELD(SS_ReplaceProgress, row, 16);
SS_CHECK_FIELD(SS_ReplaceProgress, col, 20);
SS_CHECK_FIELD(SS_ReplaceProgress, elapsed_ms, 24);
SS_CHECK_FIELD(SS_ReplaceProgress, eta_ms, 32);
SS_CHECK_FIELD(SS_ReplaceProgress, message, 40);

SS_CHECK_SIZE(SS_CollectionInfo, 1040);
SS_CHECK_FIELD(SS_CollectionInfo, name, 0);
SS_CHECK_FIELD(SS_CollectionInfo, description, 256);
SS_CHECK_FIELD(SS_CollectionInfo, details, 512);
SS_CHECK_FIELD(SS_CollectionInfo, row_count, 1024);
SS_CHECK_FIELD(SS_CollectionInfo, created_at, 1032);

SS_CHECK_SIZE(SS_IndexingStatus, 240);
SS_CHECK_FIELD(SS_IndexingStatus, operation, 0);
SS_CHECK_FIELD(SS_IndexingStatus, kind, 8);
SS_CHECK_FIELD(SS_IndexingStatus, phase, 12);
SS_CHECK_FIELD(SS_IndexingStatus, progress, 16);
SS_CHECK_FIELD(SS_IndexingStatus, total_columns, 20);
SS_CHECK_FIELD(SS_IndexingStatus, completed_columns, 24);
SS_CHECK_FIELD(SS_IndexingStatus, current_column, 28);
SS_CHECK_FIELD(SS_IndexingStatus, current_column_again, 32);
SS_CHECK_FIELD(SS_IndexingStatus, column_name, 36);
SS_CHECK_FIELD(SS_IndexingStatus, index_kind, 164);
SS_CHECK_FIELD(SS_IndexingStatus, block_counter1, 200);
SS_CHECK_FIELD(SS_IndexingStatus, block_counter2, 208);
SS_CHECK_FIELD(SS_IndexingStatus, column_progress, 216);
SS_CHECK_FIELD(SS_IndexingStatus, elapsed_ms, 224);
SS_CHECK_FIELD(SS_IndexingStatus, eta_ms, 232);

SS_CHECK_SIZE(SS_GlobalIndexingStatus, 312);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, state, 0);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, total_columns, 4);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, completed_columns, 8);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, current_column, 12);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, step_progress, 16);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, overall_progress, 20);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, start_time_ms, 24);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, end_time_ms, 32);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, elapsed_ms, 40);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, eta_ms, 48);
SS_CHECK_FIELD(SS_GlobalIndexingStatus, status_message, 56);

SS_CHECK_SIZE(SS_IndexCacheStats, 32);
SS_CHECK_FIELD(SS_IndexCacheStats, entry_count, 0);
SS_CHECK_FIELD(SS_IndexCacheStats, total_size_bytes, 8);
SS_CHECK_FIELD(SS_IndexCacheStats, last_cleanup, 16);
SS_CHECK_FIELD(SS_IndexCacheStats, hits, 24);
SS_CHECK_FIELD(SS_IndexCacheStats, misses, 28);

#undef SS_CHECK_FIELD
#undef SS_CHECK_SIZE
#undef SS_LAYOUT_CHECK

#ifdef __cplusplus
}
#endif

#endif /* TAMBORIX_C_API_H */
