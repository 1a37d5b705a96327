#include "shell/status_bar_slots.h"

namespace {
GridStatusReader g_gridStatusReader = nullptr;
}  // namespace

void GridStatus_SetReader(GridStatusReader reader) { g_gridStatusReader = reader; }

bool GridStatus_Read(ExcelGrid* grid, GridStatusInfo* out) {
    if (!out) return false;
    *out = GridStatusInfo{};
    if (!grid || !g_gridStatusReader) return false;
    if (g_gridStatusReader(grid, out)) return true;
    *out = GridStatusInfo{};
    return false;
}
