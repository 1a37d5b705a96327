// Memory exports of the C interface: the cell value cache, the memory held by
// column indexes, memory reports and snapshots, and reclaiming unused memory.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/package_indexing.h"
#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/performance/cache_engine.h"
#include "spreadsheet/storage/sheet.h"
#include "spreadsheet/utils/memory_profiler.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;
using core::types::CellType;
using core::types::formatText;

namespace {

// These numbers are compared with the kind in each IndexFootprint and have to agree with the
// values the index manager puts there. Changing one moves an index into another sum or out of all
// of them.
constexpr int32_t kKindRange = 1;
constexpr int32_t kKindSortedKey = 2;
constexpr int32_t kKindBoolean = 3;
constexpr int32_t kKindTextBlocks = 4;
constexpr int32_t kKindFuzzy = 5;
// Added to every sorted-key index's own estimate (its node overhead).
constexpr uint64_t kSortedKeyOverhead = 32;

// The indexes held in memory by the active sheet's background manager;
// empty without a sheet or such a manager. The caller holds dataLock.
std::vector<services::indexing::IndexFootprint> footprintsLocked(SpreadsheetWrapper* wrapper) {
    auto* adapter = asyncAdapterOf(wrapper->activeSheet.get());
    // No adapter, whether for lack of a sheet or of a background manager, counts as no indexes and
    // not as an error.
    if (!adapter) return {};
    return adapter->getAsyncManager().liveFootprints();
}

int64_t footprintBytes(const services::indexing::IndexFootprint& entry) {
    // Only sorted-key indexes get the surcharge: an estimate of 100 bytes becomes 132, while a
    // range index of 100 bytes stays at 100. The result is capped at the largest signed value
    // before the cast, so it cannot turn negative there.
    uint64_t bytes = entry.bytes + (entry.kind == kKindSortedKey ? kSortedKeyOverhead : 0);
    return static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max()));
}

// The per-kind sums of the active sheet's indexes; the caller holds dataLock.
SS_IndexMemoryStats indexMemoryLocked(SpreadsheetWrapper* wrapper) {
    SS_IndexMemoryStats stats;
    // Clears the whole struct, since the loop below only adds to its fields.
    std::memset(&stats, 0, sizeof stats);
    for (const auto& entry : footprintsLocked(wrapper)) {
        int64_t bytes = footprintBytes(entry);
        // Each kind has its own pair of count and byte fields: sorted-key indexes go to the art
        // fields, text blocks to mtree and fuzzy indexes to hmt.
        switch (entry.kind) {
            case kKindRange: ++stats.range_count, stats.range_bytes += bytes; break;
            case kKindSortedKey: ++stats.art_count, stats.art_bytes += bytes; break;
            case kKindBoolean: ++stats.bool_count, stats.bool_bytes += bytes; break;
            case kKindTextBlocks: ++stats.mtree_count, stats.mtree_bytes += bytes; break;
            case kKindFuzzy: ++stats.hmt_count, stats.hmt_bytes += bytes; break;
            // An index of another kind is left out of every sum here, although ss_get_index_count
            // still counts it.
            default: break;
        }
    }
    // The count covers range, sorted-key and boolean indexes only, while the byte total below
    // covers all five kinds. Two range indexes, one sorted-key index and one text block index give
    // a count of 3, with the bytes of all four in the total.
    stats.index_count = stats.range_count + stats.art_count + stats.bool_count;
    stats.total_bytes = stats.range_bytes + stats.art_bytes + stats.bool_bytes + stats.mtree_bytes + stats.hmt_bytes;
    return stats;
}

// Writes a memory report with the given cell figures and the sheet's index
// figures; the caller holds dataLock while the figures are taken.
void writeReport(const char* path, uint64_t cells, uint64_t cellBytes, uint64_t stringBytes,
                 const SS_IndexMemoryStats& index) {
    utils::MemoryReportFigures figures;
    figures.cellCount = cells;
    figures.cellStructBytes = cellBytes;
    figures.stringBytes = stringBytes;
    // Turns the signed fields of the C struct into the unsigned pair the report uses. The values
    // come from indexMemoryLocked, which starts at zero and adds only values that are not
    // negative.
    auto kind = [](int32_t count, int64_t bytes) {
        return utils::IndexMemory{static_cast<uint64_t>(count), static_cast<uint64_t>(bytes)};
    };
    figures.range = kind(index.range_count, index.range_bytes);
    figures.art = kind(index.art_count, index.art_bytes);
    figures.boolean = kind(index.bool_count, index.bool_bytes);
    figures.mtree = kind(index.mtree_count, index.mtree_bytes);
    figures.hmt = kind(index.hmt_count, index.hmt_bytes);
    // A null or an empty path both select the default report path.
    std::string target = path && *path ? std::string(path) : utils::defaultMemoryReportPath("");
    utils::writeMemoryReport(target, figures);
}

// An integer with "," between groups of three digits.
std::string grouped(int64_t value) {
    // A negative value is negated as an unsigned number, because the smallest int64_t has no
    // positive counterpart and negating it directly would overflow.
    std::string digits = std::to_string(value < 0 ? -static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // The comma goes in where the number of digits still to come is a multiple of three. For
        // 1234567 that is before the second digit, with 6 left, and before the fifth, with 3 left,
        // giving 1,234,567. The test i > 0 keeps 123 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return value < 0 ? "-" + out : out;
}

// A megabyte here is 1024 times 1024 bytes, so 1572864 bytes are 1.50 MB.
double megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// "<label><n> bytes (<mb> MB)" with the count grouped.
std::string bytesLine(const char* label, uint64_t bytes) {
    return formatText("%s%s bytes (%.2f MB)", label, grouped(static_cast<int64_t>(bytes)).c_str(), megabytes(bytes));
}

std::string countLine(const char* label, uint64_t count) {
    return std::string(label) + grouped(static_cast<int64_t>(count));
}

std::string localTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the local struct instead of the shared one that localtime uses, so threads calling
    // this at the same time do not disturb each other.
    localtime_r(&now, &local);
    // The format yields 19 characters for a four-digit year, which fits with room for the
    // terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The sections of the diagnostics file that read the sheet; the caller holds
// the reader side of dataLock.
void appendSheetSections(SpreadsheetWrapper* wrapper, std::vector<std::string>& lines) {
    // Dereferenced without a check: the caller has to make sure that there is an active sheet, as
    // ss_dump_memory_stats does.
    storage::Sheet& sheet = *wrapper->activeSheet;
    auto range = sheet.getDataRange();
    int64_t lastRow = range.end.row.value;
    int64_t lastColumn = range.end.column.value;
    // The ends are the last row and column counted from zero, so 99 means 100 rows. The signed
    // type above matters for an end of -1: the count becomes 0 and the loops below do not run.
    uint64_t rows = static_cast<uint64_t>(lastRow + 1);
    uint64_t columns = static_cast<uint64_t>(lastColumn + 1);
    lines.push_back("== SHEET STATISTICS ==");
    lines.push_back(countLine("  Rows:             ", rows));
    lines.push_back(countLine("  Columns:          ", columns));
    // The full rectangle up to the last row and column, with its empty cells included. The
    // non-empty cells are counted separately below.
    lines.push_back(countLine("  Total cells:      ", rows * columns));
    lines.push_back("");

    // Counts by kind: Empty, None, Text, Number, Boolean, Date, Time,
    // DateTime, GeoPoint (the kind's number), then errors.
    uint64_t kinds[9] = {};
    uint64_t errors = 0, nonEmpty = 0, stringLength = 0, withSourceText = 0;
    // Every cell of the rectangle is read one by one while the caller holds the lock, so on a
    // large sheet this is the slow part of the report and writers wait for it.
    for (int64_t row = 0; row <= lastRow; ++row) {
        for (int64_t column = 0; column <= lastColumn; ++column) {
            core::types::CellValue value =
                sheet.getCellValue(core::types::CellAddress(static_cast<uint64_t>(row), static_cast<uint64_t>(column)));
            CellType type = value.type();
            auto index = static_cast<size_t>(type);
            // The kind's number is used directly as the index, so the order of the labels below
            // has to match the numbering of CellType. Errors are counted apart, and a kind that is
            // neither is not counted by type.
            if (index < 9) ++kinds[index];
            else if (type == CellType::Error) ++errors;
            if (type == CellType::Empty || type == CellType::None) continue;
            ++nonEmpty;
            // A number can count twice, once with its text and once with the source text kept
            // beside it. With 3 characters of text and 4 of source text, the cell adds 7.
            stringLength += value.asText().size();
            if (type == CellType::Number && !value.numberText().empty()) {
                stringLength += value.numberText().size();
                ++withSourceText;
            }
        }
    }
    static const char* const kLabels[9] = {"  Empty:            ", "  None:             ", "  Text:             ",
                                           "  Number:           ", "  Boolean:          ", "  Date:             ",
                                           "  Time:             ", "  DateTime:         ", "  GeoPoint:         "};
    lines.push_back("== CELL TYPE DISTRIBUTION ==");
    for (size_t k = 0; k < 9; ++k) lines.push_back(countLine(kLabels[k], kinds[k]));
    lines.push_back(countLine("  Error:            ", errors));
    lines.push_back(countLine("  Non-empty total:  ", nonEmpty));
    lines.push_back("");

    lines.push_back("== STRING MEMORY ==");
    lines.push_back(bytesLine("  Total string length:      ", stringLength));
    lines.push_back(countLine("  Cells with originalText:  ", withSourceText));
    // A fixed multiple of the length summed above, not a measurement: 1,000 bytes of text are
    // shown as 3,000 bytes of overhead.
    lines.push_back(bytesLine("  Estimated string overhead: ", 3 * stringLength));
    lines.push_back("");

    // Assumes 80 bytes for each non-empty cell; empty cells add nothing to this estimate.
    uint64_t structs = 80 * nonEmpty;
    lines.push_back("== ESTIMATED MEMORY USAGE ==");
    lines.push_back(bytesLine("  CellValue structs:  ", structs));
    lines.push_back(bytesLine("  String data:        ", stringLength));
    // Equal to the two lines before it taken together, so adding this line doubles the estimate,
    // which is the factor of two in the label.
    lines.push_back(bytesLine("  GC overhead (~2x):  ", structs + stringLength));
    lines.push_back("");

    lines.push_back("== INDEX STATISTICS ==");
    if (sheet.getIndexManager()) {
        uint64_t typed = 0;
        for (int64_t column = 0; column <= lastColumn; ++column)
            if (sheet.hasColumnTypeSpec(static_cast<uint64_t>(column))) ++typed;
        lines.push_back(countLine("  Columns with type spec: ", typed));
        lines.push_back("  (Index memory not directly measurable)");
    } else {
        lines.push_back("  No index manager");
    }
    lines.push_back("");

    lines.push_back("== COLUMN TYPE SPECIFICATIONS ==");
    // Looks at the first 50 columns at most, 0 to 49, to keep the list short. A column without a
    // type specification gets no line.
    for (int64_t column = 0; column <= std::min<int64_t>(lastColumn, 49); ++column) {
        auto spec = sheet.getColumnTypeSpec(static_cast<uint64_t>(column));
        if (spec && sheet.hasColumnTypeSpec(static_cast<uint64_t>(column)))
            lines.push_back(formatText("  Column %d: %s", static_cast<int>(column),
                                       core::types::cellTypeName(spec->getType())));
    }
    // Counts all columns beyond the first 50, whether or not they have a specification: with a
    // last column of 59 it says 10 more.
    if (lastColumn >= 50) lines.push_back(formatText("  ... and %d more columns", static_cast<int>(lastColumn - 49)));
    lines.push_back("");
}

}  // namespace

extern "C" {

int32_t ss_get_cache_stats(SS_Spreadsheet* handle, SS_CacheStats* stats) {
    if (!handle || !stats) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    if (!wrapper->cellCache) return SS_ERROR_NOT_INITIALIZED;
    try {
        clearError(wrapper);
        auto figures = wrapper->cellCache->getStats();
        // The cache keeps its hot entries apart from the others, so the totals of entries and
        // valid entries are each the sum of both parts.
        stats->total_entries = static_cast<uint64_t>(figures.hotEntries + figures.entries);
        stats->valid_entries = static_cast<uint64_t>(figures.hotValid + figures.validEntries);
        stats->stale_entries = static_cast<uint64_t>(figures.invalidEntries);
        // An empty cache has no ratio, so the field is not a number. Callers have to test for that
        // with isnan, because NaN does not compare equal even to itself.
        stats->valid_ratio = stats->total_entries == 0 ? std::nan("") : figures.validRatio;
        stats->max_entries = wrapper->cellCache->getMaxEntries();
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

void ss_clear_cache(SS_Spreadsheet* handle) {
    if (!handle) return;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    // The writer side is needed because the cache is changed, whereas ss_get_cache_stats gets by
    // with the reader side. Without a cache the call does nothing.
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    if (wrapper->cellCache) wrapper->cellCache->clear();
}

void ss_set_cache_size(SS_Spreadsheet* handle, size_t capacity) {
    if (!handle) return;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    if (wrapper->cellCache) wrapper->cellCache->setMaxEntries(capacity);
}

void ss_invalidate_cache_cell(SS_Spreadsheet* handle, int32_t row, int32_t column) {
    // Negative positions have to be turned away here: the casts below are to unsigned numbers, and
    // -1 would become the largest possible row or column.
    if (!handle || row < 0 || column < 0) return;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    if (wrapper->cellCache)
        wrapper->cellCache->invalidateCell(
            core::types::CellAddress(static_cast<uint64_t>(row), static_cast<uint64_t>(column)));
}

void ss_invalidate_cache_range(SS_Spreadsheet* handle, const SS_Range* range) {
    if (!handle || !range) return;
    // Once the start is known not to be negative, comparing each end with its start also rules out
    // negative ends. A range of a single cell, with end equal to start, passes; an inverted one is
    // ignored.
    if (range->start_row < 0 || range->start_col < 0 || range->end_row < range->start_row ||
        range->end_col < range->start_col)
        return;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::unique_lock<HandleLock> guard(wrapper->dataLock);
    if (wrapper->cellCache)
        wrapper->cellCache->invalidateRange(core::types::CellRange(
            core::types::CellAddress(static_cast<uint64_t>(range->start_row), static_cast<uint64_t>(range->start_col)),
            core::types::CellAddress(static_cast<uint64_t>(range->end_row), static_cast<uint64_t>(range->end_col))));
}

void ss_force_gc_collect(SS_Spreadsheet* handle) {
    // The handle only decides whether anything happens at all; the reclaiming itself takes no
    // sheet and no lock here.
    if (handle) reclaimMemory();
}

int32_t ss_gc_collect(void) {
    reclaimMemory();
    return SS_OK;
}

int32_t ss_get_index_memory_stats(SS_Spreadsheet* handle, SS_IndexMemoryStats* stats) {
    if (!handle || !stats) return SS_ERROR_NULL_POINTER;
    // Cleared before the lock is taken, so the caller finds zeros and not old values if the call
    // fails. The handler clears it again for the same reason.
    std::memset(stats, 0, sizeof *stats);
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        *stats = indexMemoryLocked(wrapper);
        return SS_OK;
    } catch (const std::exception& e) {
        std::memset(stats, 0, sizeof *stats);
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

// The column is the one shown to the user. On success count receives the number of records
// written, not the number of indexes that exist: with 3 indexes and max 2 it is 2, and with a null
// out it is 0.
int32_t ss_get_column_index_memory(SS_Spreadsheet* handle, int32_t column, SS_ColumnIndexMemory* out, int32_t max,
                                   int32_t* count) {
    if (!handle || !count) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_INVALID_INDEX;
    *count = 0;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        auto& sheet = wrapper->activeSheet;
        if (!sheet) return SS_OK;
        std::string name;
        // The name comes from row 0 and stays empty if the sheet has no header row or the header
        // cell holds nothing. Each record of the column then carries the same empty name.
        if (sheet->hasHeaderRow()) {
            auto header = sheet->getCellValue(core::types::CellAddress(0, static_cast<uint64_t>(column)));
            if (!header.isEmpty() && !header.isNone()) name = header.asText();
        }
        int32_t written = 0;
        // Indexes are kept per stored column: the one shown there.
        const auto stored = static_cast<uint64_t>(storedColumnAt(wrapper, column));
        for (const auto& entry : footprintsLocked(wrapper)) {
            if (entry.column != stored) continue;
            if (!out || written >= max) break;
            SS_ColumnIndexMemory& record = out[written++];
            // Clears the record first, so that no field or padding keeps what was in the caller's
            // array before.
            std::memset(&record, 0, sizeof record);
            record.column = column;
            record.kind = entry.kind;
            record.bytes = footprintBytes(entry);
            // Limited to the largest 32-bit value, so a very long index shows that value instead
            // of a negative count.
            record.entries = static_cast<int32_t>(std::min<uint64_t>(entry.entries, INT32_MAX));
            copyFixedField(record.column_name, sizeof record.column_name, name);
        }
        *count = written;
        return SS_OK;
    } catch (const std::exception& e) {
        *count = 0;
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_get_index_count(SS_Spreadsheet* handle) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        // Counts every entry of the manager, text block and fuzzy indexes included, so the result
        // can be higher than index_count in the memory statistics.
        return static_cast<int32_t>(std::min<size_t>(footprintsLocked(wrapper).size(), INT32_MAX));
    } catch (const std::exception&) {
        return SS_ERROR_NULL_POINTER;
    }
}

int64_t ss_get_index_memory(SS_Spreadsheet* handle) {
    SS_IndexMemoryStats stats;
    // A failure is returned as 0 and cannot be told from a sheet without indexes. A caller who
    // needs the difference has to use ss_get_index_memory_stats.
    if (ss_get_index_memory_stats(handle, &stats) != SS_OK) return 0;
    return stats.total_bytes;
}

int32_t ss_write_memory_report(SS_Spreadsheet* handle, const char* path) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        // Without an active sheet the report is still written, with zero cells.
        uint64_t cells = 0;
        if (wrapper->activeSheet) {
            auto range = wrapper->activeSheet->getDataRange();
            cells = static_cast<uint64_t>(range.end.row.value + 1) * static_cast<uint64_t>(range.end.column.value + 1);
        }
        // The cell figures are estimates from the size of the rectangle: 104 bytes a cell, and 50
        // bytes of text for every full ten cells. For 1,009 cells that is 104,936 and, because the
        // division by 10 drops the remainder, 5,000.
        writeReport(path, cells, cells * 104, cells / 10 * 50, indexMemoryLocked(wrapper));
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_write_memory_report_ex(SS_Spreadsheet* handle, const char* path, int64_t cells, int64_t cell_bytes,
                                  int64_t string_bytes) {
    if (!handle) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    try {
        // The cell figures come from the caller, so negative ones become 0; a plain cast would
        // turn them into huge unsigned numbers. Only the index figures are taken from the sheet.
        auto positive = [](int64_t value) { return static_cast<uint64_t>(std::max<int64_t>(value, 0)); };
        writeReport(path, positive(cells), positive(cell_bytes), positive(string_bytes), indexMemoryLocked(wrapper));
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

int32_t ss_dump_memory_stats(SS_Spreadsheet* handle, const char* path) {
    if (!handle || !path) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    // Has to come before appendSheetSections, which uses the active sheet without checking it.
    if (!wrapper->activeSheet) return SS_ERROR_NOT_INITIALIZED;
    try {
        const std::string rule(61, '=');
        std::vector<std::string> lines = {rule, "MEMORY DIAGNOSTICS REPORT", "Generated: " + localTimeText(), rule, ""};
        utils::HeapFigures heap = utils::readHeapFigures();
        lines.push_back("== GC HEAP STATISTICS ==");
        lines.push_back(bytesLine("  Used size:        ", heap.used));
        lines.push_back(bytesLine("  Free size:        ", heap.free));
        lines.push_back(bytesLine("  Total heap:       ", heap.used + heap.free));
        lines.push_back("");
        appendSheetSections(wrapper, lines);
        lines.insert(lines.end(),
                     {rule, "SUMMARY", rule, formatText("GC reports %.2f MB used", megabytes(heap.used)), "",
                      "If OS reports much higher memory usage, possible causes:",
                      "  1. GC fragmentation (memory allocated but not released to OS)",
                      "  2. Index structures (not tracked by GC stats)", "  3. Memory-mapped regions",
                      "  4. Allocator overhead (memory the allocator keeps for reuse)", "", "To reduce memory:",
                      "  - Call ss_gc_collect() after large operations", "  - Disable auto-indexing if not needed",
                      rule});
        // The whole report is put together in memory before the file is opened, so an exception
        // while reading the sheet leaves an existing file as it was.
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        // An existing file is replaced, and binary mode keeps the line ends exactly as they are in
        // the text.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
        // Closing writes out what is still buffered, so the stream is checked after it: a full
        // disk may show only at this point. A file that could not be opened is caught by the same
        // check.
        file.close();
        if (!file) throw std::runtime_error(std::string("Cannot write file: ") + path);
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_OPERATION_FAILED, e.what());
        return SS_ERROR_OPERATION_FAILED;
    }
}

int32_t ss_memory_snapshot(SS_Spreadsheet* handle, const char* label) {
    if (!handle || !label) return SS_ERROR_NULL_POINTER;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    return runLocked<ReadGuard>(wrapper, SS_ERROR_NOT_INITIALIZED, "Memory snapshot failed: ", [&]() -> int32_t {
        uint64_t cells = 0, indexedColumns = 0;
        if (auto& sheet = wrapper->activeSheet) {
            // Taken from the sheet's own cell count, not from the size of the data rectangle that
            // the written reports use, so the two can differ for the same sheet.
            cells = sheet->getMemoryStats().cellCount;
            if (auto indexes = sheet->getIndexManager()) {
                uint64_t columns = sheet->getMaxColumns();
                // Asks the index manager about each column up to the sheet's maximum, and counts a
                // column once however many indexes it has.
                for (uint64_t column = 0; column < columns; ++column)
                    if (indexes->hasIndex(column)) ++indexedColumns;
            }
        }
        // The sizes are estimates from the counts. For 1,000 cells and 3 indexed columns they are
        // 104,000, then 20,000 / 25 * 16 = 12,800, and 3 * 20 * 1,000 = 60,000. The integer
        // division comes before the factor 16, so the second is a multiple of 16.
        utils::MemorySnapshot::withSheetStats(label, cells, cells * 104, cells * 20 / 25 * 16, indexedColumns,
                                              indexedColumns * 20 * cells, false);
        return SS_OK;
    }, true);
}

int32_t ss_memory_profiler_init(const char* log_path) {
    // A null or empty path turns the profiler off. A failure to start it is only logged, and the
    // call still returns SS_OK, so the result does not tell whether profiling is running.
    try {
        if (log_path && *log_path) utils::initMemoryProfiler(log_path);
        else utils::disableMemoryProfiler();
    } catch (const std::exception& e) {
        logLine(std::string("[MemoryProfiler] ") + e.what());
    }
    return SS_OK;
}

int32_t ss_memory_profiler_disable(void) {
    utils::disableMemoryProfiler();
    return SS_OK;
}

}  // extern "C"
