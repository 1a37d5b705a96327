/*
 * Fills a status view of a grid through a replaceable reader function and widens byte text to
 * UTF-16. GridStatus_Read zeroes the result first and again when the reader refuses, so a partly
 * filled view never gets out.
 */
#include "shell/status_bar_slots.h"

#include "grid/grid.h"
#include "grid/grid_rows.h"

namespace {

// The grid record's own fields.
bool ReadGridRecord(ExcelGrid* grid, GridStatusInfo* out) {
    out->colCount = grid->colCount;
    // Under a filter, the rows it keeps.
    out->rowCount = Grid_GetLogicalRowCount(grid);
    out->zoom = grid->zoom;
    out->hasSpreadsheet = grid->spreadsheet && grid->spreadsheet->handle;
    out->fileLoading = grid->fileLoading;
    out->spreadsheet = grid->spreadsheet;
    out->slots = grid->asyncSlots;
    // Points into the grid record itself, so it must not outlive the grid.
    out->asyncOperationCount = &grid->asyncOperationCount;
    out->notice = Grid_StatusNotice(grid);
    return true;
}

GridStatusReader g_gridStatusReader = ReadGridRecord;

}  // namespace

void GridStatus_SetReader(GridStatusReader reader) { g_gridStatusReader = reader ? reader : ReadGridRecord; }

bool GridStatus_Read(ExcelGrid* grid, GridStatusInfo* out) {
    if (!out) return false;
    *out = GridStatusInfo{};
    if (!grid || !g_gridStatusReader) return false;
    if (g_gridStatusReader(grid, out)) return true;
    *out = GridStatusInfo{};
    return false;
}

size_t CopyAsciiToWide(const char* text, WCHAR* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return 0;
    size_t n = 0;
    // Through unsigned char a byte such as 0xE9 becomes 0x00E9, not 0xFFE9. Capacity 4 turns
    // "Ready" into "Rea".
    for (; text && text[n] && n + 1 < capacity; ++n) buffer[n] = static_cast<WCHAR>(static_cast<unsigned char>(text[n]));
    buffer[n] = 0;
    return n;
}
