#include "grid/clipboard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grid/background_edits.h"
#include "grid/formula_row.h"
#include "grid/grid_input.h"
#include "grid/grid_rows.h"
#include "grid/structure_edits.h"
#include "grid/text_edit.h"
#include "grid/viewport_cache.h"
#include "grid/work_beside_window.h"
#include "c_api/spreadsheet_c_full/step_serial.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"

// A paste of a long text split and converted beside the window's thread; the
// window starts the engine's paste with what it made once it arrived.
struct PastePreparation {
    // Where a paste goes: the selected range's corner and size, or one cell.
    struct Target {
        int row = 0, column = 0;
        int width = 0, height = 0;
        bool multiCell = false;
    };
    // The rows and columns of a pasted text.
    struct Shape {
        int64_t rows = 0;
        int columns = 0;
    };
    HWND window = nullptr;
    Target target;
    platform::Utf8Buffer text;  // as the clipboard handed it
    Shape shape;
    WorkBesideWindow beside;  // last: its thread ends before the rest goes
};

namespace {

using PasteTarget = PastePreparation::Target;
using PastedShape = PastePreparation::Shape;

// Rows past it may belong to a whole-column selection, which ends at the last
// displayed row.
constexpr int kWholeColumnRow = 1048574;
// A record text this long may have been cut by the engine: the cell is read whole.
constexpr size_t kRecordTextMayBeCut = sizeof(SS_CellValue::text) - 4;
constexpr int kMaxWholeTextBytes = 64 * 1024 * 1024;
// Cells read per engine call while copying: well inside the engine's cell
// cache (10,000 entries in a tab), whose upkeep slows down sharply once one
// read brings in more than half as many again.
constexpr int kBlockCells = 4096;
// Cells written per range call while pasting: each call is one range write
// in the engine, and the records of a block (a fixed 256-byte text each) are
// made again in the same memory for the next one.
constexpr int kPasteBlockCells = 16384;

bool RowsHidden(const ExcelGrid* grid) { return grid->filterActive || grid->collectionFilterActive; }

// The whole display text of a physical cell, however long; nothing when the
// engine cannot give it.
std::optional<std::string> WholeText(SS_Spreadsheet* handle, int physicalRow, int column) {
    std::string buffer(1024, '\0');
    while (true) {
        int32_t rc = ss_get_cell_formatted(handle, physicalRow, column, buffer.data(),
                                           static_cast<int32_t>(buffer.size()));
        if (rc == 0) return std::string(buffer.c_str());
        if (rc != -17 || buffer.size() >= static_cast<size_t>(kMaxWholeTextBytes)) return std::nullopt;
        buffer.assign(buffer.size() * 4, '\0');
    }
}

// A cell's clipboard text (UTF-8) from its engine record: the record's text,
// else a number with 15 significant digits or TRUE/FALSE.
std::optional<std::string> RecordText(SS_Spreadsheet* handle, const SS_CellValue& value, int physicalRow,
                                      int column) {
    if (value.type == SS_VALUE_EMPTY) return std::string();
    size_t length = strnlen(value.text, sizeof value.text);
    if (length >= kRecordTextMayBeCut) return WholeText(handle, physicalRow, column);
    if (length > 0) return std::string(value.text, length);
    if (value.type == SS_VALUE_NUMBER) {
        char number[64];
        std::snprintf(number, sizeof number, "%.15g", value.number);
        return std::string(number);
    }
    if (value.type == SS_VALUE_BOOLEAN) return std::string(value.boolean ? "TRUE" : "FALSE");
    return std::string();
}

// The copied rectangle: columns, and the physical rows of the displayed rows
// in it (rows without one are left out).
struct CopyArea {
    int firstColumn = -1, lastColumn = -1;
    int firstRow = -1;  // logical
    std::vector<int32_t> physicalRows;
};

bool CopyBounds(ExcelGrid* grid, CopyArea* area) {
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid, &c1, &r1, &c2, &r2);
    if (c1 < 0 || r1 < 0 || c2 < 0 || r2 < 0) return false;
    int displayed = RowsHidden(grid) ? grid->logicalRowCount : grid->rowCount;
    if (r2 > kWholeColumnRow) r2 = std::max(std::min(r2, displayed - 1), 0);
    SS_Range used = {-1, -1, -1, -1};
    if (SS_Spreadsheet* handle = Grid_Engine(grid); handle && ss_get_used_range(handle, &used) == 0 && used.end_col >= 0 &&
                                               used.end_col < c2)
        c2 = std::max(used.end_col, c1);
    // Columns the grid does not have hold nothing to copy.
    c2 = std::min(c2, std::max(c1, grid->colCount - 1));
    area->firstColumn = c1;
    area->lastColumn = c2;
    area->firstRow = r1;
    try {
        area->physicalRows.reserve(static_cast<size_t>(r2 - r1 + 1));
        for (int r = r1; r <= r2; ++r) {
            int physical = Grid_DisplayedToPhysicalRow(grid, r);
            if (physical >= 0) area->physicalRows.push_back(physical);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Calls emit with the texts of each listed physical row (columns first..last)
// in order, reading the engine in blocks of rows. False when a cell could not
// be read whole (nothing cut reaches the clipboard).
bool ForEachRow(ExcelGrid* grid, const std::vector<int32_t>& rows, size_t begin, int firstColumn, int lastColumn,
                const std::function<void(const std::vector<std::u16string>&)>& emit) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    const int width = lastColumn - firstColumn + 1;
    std::vector<std::u16string> texts(static_cast<size_t>(width));
    if (!handle) {
        // Without an engine the grid's own texts are all there is.
        for (size_t i = begin; i < rows.size(); ++i) {
            for (int c = 0; c < width; ++c) texts[c] = GetCellValue(grid, firstColumn + c, rows[i]);
            emit(texts);
        }
        return true;
    }
    const int blockRows = std::max(1, kBlockCells / width);
    std::vector<SS_CellValue> values;
    size_t i = begin;
    while (i < rows.size()) {
        // A block spans at most blockRows physical rows, and (under a filter)
        // not much more rows than it keeps.
        const int32_t first = rows[i];
        size_t end = i + 1;
        while (end < rows.size() && rows[end] - first < blockRows &&
               rows[end] - first + 1 <= 4 * static_cast<int32_t>(end - i + 1))
            ++end;
        const int32_t last = rows[end - 1];
        const size_t cells = static_cast<size_t>(last - first + 1) * width;
        values.assign(cells, SS_CellValue{});
        SS_Range range = {first, firstColumn, last, lastColumn};
        int32_t count = 0;
        if (ss_get_range_values(handle, &range, values.data(), static_cast<int32_t>(cells), &count) != 0) return false;
        for (size_t k = i; k < end; ++k) {
            const SS_CellValue* row = values.data() + static_cast<size_t>(rows[k] - first) * width;
            for (int c = 0; c < width; ++c) {
                std::optional<std::string> text = RecordText(handle, row[c], rows[k], firstColumn + c);
                if (!text) return false;
                texts[c] = platform::ToUtf16(*text);
            }
            emit(texts);
        }
        i = end;
    }
    return true;
}

// One Markdown table line: "| a | b |" and a line break.
void AppendTableLine(std::u16string& out, const std::vector<std::u16string>& texts) {
    out += u"| ";
    for (size_t c = 0; c < texts.size(); ++c) {
        if (c) out += u' ';
        out += texts[c];
        out += u" |";
    }
    out += u"\r\n";
}

void AppendTsvRow(std::u16string& out, const std::vector<std::u16string>& texts) {
    for (size_t c = 0; c < texts.size(); ++c) {
        if (c) out += u'\t';
        out += texts[c];
    }
}

// The formula row's names and results of the selected columns that are also
// selected in the formula row (between its first and last selected cell).
void AppendFormulaRow(const ExcelGrid* grid, const CopyArea& area, bool markdown, std::u16string& out) {
    if (!grid->formulaRowVisible || !FormulaRow_HasSelection(grid)) return;
    int selStart = -1, selEnd = -1;
    for (int c = 0; c < std::min(grid->colCount, kFormulaRowColumns); ++c)
        if (grid->formulaSelFlags[c]) {
            if (selStart < 0) selStart = c;
            selEnd = c;
        }
    const int first = std::max(area.firstColumn, selStart), last = std::min(area.lastColumn, selEnd);
    if (first < 0 || first > last) return;
    std::vector<std::u16string> names, results;
    for (int c = first; c <= last; ++c) {
        names.emplace_back(grid->formulaNames[c] ? grid->formulaNames[c] : u"");
        results.emplace_back(grid->formulaResults[c] ? grid->formulaResults[c] : u"");
    }
    if (markdown) {
        AppendTableLine(out, names);
        AppendTableLine(out, results);
        return;
    }
    out += u"\r\n";
    AppendTsvRow(out, names);
    out += u"\r\n";
    AppendTsvRow(out, results);
}

// The text of the selection in one of the two forms; nothing on failure.
std::optional<std::u16string> SelectionText(ExcelGrid* grid, bool markdown) {
    CopyArea area;
    if (!CopyBounds(grid, &area)) return std::nullopt;
    std::u16string out;
    size_t begin = 0;
    bool ok = true;
    try {
        if (!markdown) {
            bool firstLine = true;
            ok = ForEachRow(grid, area.physicalRows, 0, area.firstColumn, area.lastColumn,
                            [&](const std::vector<std::u16string>& texts) {
                                if (!firstLine) out += u"\r\n";
                                firstLine = false;
                                AppendTsvRow(out, texts);
                            });
        } else {
            int firstPhysical = Grid_DisplayedToPhysicalRow(grid, area.firstRow);
            if (firstPhysical < 0) firstPhysical = area.firstRow;
            if (firstPhysical == 0) {
                // The table's first row is the header, followed by the separator line.
                std::vector<int32_t> header = {0};
                ok = ForEachRow(grid, header, 0, area.firstColumn, area.lastColumn,
                                [&](const std::vector<std::u16string>& texts) { AppendTableLine(out, texts); });
                out += u"|";
                for (int c = area.firstColumn; c <= area.lastColumn; ++c) out += u"------|";
                out += u"\r\n";
                if (!area.physicalRows.empty() && area.physicalRows[0] == 0) begin = 1;
            }
            ok = ok && ForEachRow(grid, area.physicalRows, begin, area.firstColumn, area.lastColumn,
                                  [&](const std::vector<std::u16string>& texts) { AppendTableLine(out, texts); });
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    AppendFormulaRow(grid, area, markdown, out);
    return out;
}

int CopyAs(ExcelGrid* grid, HWND window, bool markdown) {
    if (!grid || !window) return 0;
    std::optional<std::u16string> text = SelectionText(grid, markdown);
    if (!text) return 0;
    return TextEdit_PutClipboard(window, text->data(), static_cast<int>(text->size())) ? 1 : 0;
}

// The cleared rectangle goes through the grid's one-step range clearing.
int ClearSelection(ExcelGrid* grid) {
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid, &c1, &r1, &c2, &r2);
    if (c1 < 0 || r1 < 0 || c2 < 0 || r2 < 0) return 0;
    if (Grid_Engine(grid) && Grid_RefuseWhileChanging(grid)) return 0;
    Grid_ClearCellRange(grid, c1, r1, c2, r2);
    Grid_TableChanged(grid);
    Grid_InvalidateWindow(grid);
    return 1;
}

// ---- paste

// Tab-separated text split into rows of fields: a line feed, a carriage
// return, or both together end a row; a final line break adds no row.
struct PastedTable {
    std::vector<std::vector<std::u16string_view>> rows;
    int columns = 0;
};

PastedTable SplitPasted(std::u16string_view text) {
    PastedTable table;
    std::vector<std::u16string_view> fields;
    size_t start = 0;
    auto endRow = [&] {
        table.columns = std::max(table.columns, static_cast<int>(fields.size()));
        table.rows.push_back(std::move(fields));
        fields.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        WCHAR unit = text[i];
        if (unit == u'\t') {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        } else if (unit == u'\n' || unit == u'\r') {
            fields.push_back(text.substr(start, i - start));
            endRow();
            if (unit == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size() || !fields.empty()) {
        fields.push_back(text.substr(start));
        endRow();
    }
    return table;
}

std::u16string_view TrimSpaces(std::u16string_view field) {
    size_t first = field.find_first_not_of(u' ');
    if (first == std::u16string_view::npos) return {};
    return field.substr(first, field.find_last_not_of(u' ') - first + 1);
}

void PasteRefused(HWND window, const char16_t* text, const char16_t* caption) {
    MessageBoxW(window, text, caption, MB_ICONWARNING);
}

// Writes the table at (row, column) as one undo step: blocks of records
// through the range call, and fields too long for a record on their own.
bool WriteTable(SS_Spreadsheet* handle, const PastedTable& table, int row, int column) {
    const int width = table.columns;
    const int rowCount = static_cast<int>(table.rows.size());
    const int blockRows = std::max(1, kPasteBlockCells / width);
    std::vector<SS_CellValue> values;
    struct LongField {
        int row, column;
        std::string text;
    };
    std::vector<LongField> longFields;
    bool batched = rowCount > blockRows;
    if (!batched) {
        // A field too long for a record needs its own write in the same step.
        for (const auto& fields : table.rows)
            for (std::u16string_view field : fields)
                if (TrimSpaces(field).size() * 3 >= sizeof(SS_CellValue::text)) batched = true;
    }
    if (batched && ss_begin_batch(handle, "Paste") != 0) return false;
    bool ok = true;
    for (int top = 0; top < rowCount && ok; top += blockRows) {
        const int rows = std::min(blockRows, rowCount - top);
        values.assign(static_cast<size_t>(rows) * width, SS_CellValue{});
        for (int r = 0; r < rows; ++r) {
            const auto& fields = table.rows[top + r];
            for (size_t c = 0; c < fields.size(); ++c) {
                std::u16string_view field = TrimSpaces(fields[c]);
                if (field.empty()) continue;
                std::string utf8 = platform::ToUtf8(field);
                if (utf8.size() < sizeof(SS_CellValue::text)) {
                    SS_CellValue& value = values[static_cast<size_t>(r) * width + c];
                    value.type = SS_VALUE_TEXT;
                    std::memcpy(value.text, utf8.c_str(), utf8.size() + 1);
                } else {
                    longFields.push_back({row + top + r, column + static_cast<int>(c), std::move(utf8)});
                }
            }
        }
        SS_Range range = {row + top, column, row + top + rows - 1, column + width - 1};
        ok = ss_set_range_values(handle, &range, values.data(), static_cast<int32_t>(values.size())) == 0;
    }
    for (size_t i = 0; i < longFields.size() && ok; ++i)
        ok = ss_set_cell_text(handle, longFields[i].row, longFields[i].column, longFields[i].text.c_str()) == 0;
    if (!batched) return ok;
    if (ss_end_batch(handle) != 0) return false;
    // A write that failed inside the step leaves nothing of the paste behind.
    if (!ok) ss_undo(handle);
    return ok;
}

// The rows and columns of tab-separated text as SplitPasted counts them,
// read in one pass without keeping the fields. In UTF-8 as in UTF-16 a tab or
// line break is never part of another character.
template <typename Char>
PastedShape ShapeOfPasted(std::basic_string_view<Char> text) {
    PastedShape shape;
    int fields = 1;
    bool rowOpen = false;  // something read since the last row ended
    for (size_t i = 0; i < text.size(); ++i) {
        const Char unit = text[i];
        if (unit == '\t') {
            ++fields;
            rowOpen = true;
        } else if (unit == '\n' || unit == '\r') {
            shape.columns = std::max(shape.columns, fields);
            ++shape.rows;
            fields = 1;
            rowOpen = false;
            if (unit == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            rowOpen = true;
        }
    }
    if (rowOpen) {
        shape.columns = std::max(shape.columns, fields);
        ++shape.rows;
    }
    return shape;
}

// Where a paste went, for what follows it once its cells are in; whether
// the engine detected the columns' types after it already.
struct PastedArea {
    int column = 0;
    int columns = 0;
    bool typesDetected = false;
};

// Widths the undo history keeps for pastes: one entry per paste step.
constexpr size_t kKeptPasteWidths = 100;

float Zoom(const ExcelGrid* grid) { return grid->zoom > 0 ? grid->zoom : 1.0f; }

// The widths of `count` columns from `first`, at zoom 1.
std::vector<float> WidthsAtZoomOne(const ExcelGrid* grid, int first, int count) {
    std::vector<float> widths;
    for (int c = first; c < first + count && c < grid->colCount; ++c) widths.push_back(grid->columns[c].width / Zoom(grid));
    return widths;
}

// Keeps the widths the paste's auto-fit changed (before: as they were) for
// the undo and redo of the paste's step, the engine's last one now.
void KeepPasteWidths(ExcelGrid* grid, int first, std::vector<float> before) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    std::vector<float> after = WidthsAtZoomOne(grid, first, static_cast<int>(before.size()));
    uint64_t serial = 0;
    if (!handle || after == before || ss_get_step_serial(handle, 0, &serial) != 0 || serial == 0) return;
    if (grid->pasteWidths.size() >= kKeptPasteWidths) grid->pasteWidths.erase(grid->pasteWidths.begin());
    grid->pasteWidths.push_back({serial, first, std::move(before), std::move(after)});
}

// After a paste's cells are in: they show at once, then the columns' widths
// and types follow the new cells and the indexes they left dirty are rebuilt.
void FollowPaste(ExcelGrid* grid, const PastedArea& area) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    // With the types still to detect here, the cells are shown ahead of that
    // slower work and the view is read again after it. A paste whose worker
    // detected them is shown once, its widths settled.
    const bool detectHere = handle && !area.typesDetected;
    if (detectHere) ViewportCache_ShowEditedCells(grid);
    std::vector<float> widthsBefore = WidthsAtZoomOne(grid, area.column, area.columns);
    for (int c = area.column; c < area.column + area.columns && c < grid->colCount; ++c) Grid_AutoFitColumn(grid, c);
    KeepPasteWidths(grid, area.column, std::move(widthsBefore));
    if (detectHere) {
        int32_t detected = 0;
        ss_detect_all_column_types(handle, &detected);
        InvalidateViewportCache(grid);
    } else {
        // Before a rebuild holds the table.
        ViewportCache_ShowEditedCells(grid);
    }
    int32_t dirty = 0;
    if (handle && ss_has_dirty_indexes(handle, &dirty) == 0 && dirty) Grid_StartIndexRebuild(grid, "Rebuilding");
    Grid_TableChanged(grid);
}

// The refusal of a paste the engine did not make, with its reason when it gave one.
void ReportPasteFailure(SS_Spreadsheet* handle, HWND window) {
    const char* reason = handle ? ss_get_last_error(handle) : nullptr;
    PasteRefused(window, reason && reason[0] ? platform::ToUtf16(reason).c_str() : u"The cells could not be pasted.",
                 u"Paste Error");
}

// A paste's worker ended.
void BackgroundPasteEnded(ExcelGrid* grid, void* context, int result) {
    std::unique_ptr<PastedArea> area(static_cast<PastedArea*>(context));
    if (result != 0) {
        // Nothing of the paste stays: the engine put back what it wrote.
        InvalidateViewportCache(grid);
        Grid_InvalidateWindow(grid);
        ReportPasteFailure(Grid_Engine(grid), grid->hwnd);
        return;
    }
    FollowPaste(grid, *area);
}

// One cell's clipboard text (row in the engine's numbering); empty when the
// engine cannot read the cell, nothing without an engine or when the cell
// cannot be read whole.
std::optional<std::u16string> CellClipboardText(ExcelGrid* grid, int column, int row) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    if (!handle) return std::nullopt;
    SS_CellValue value{};
    if (ss_get_cell(handle, row, column, &value) != 0 || value.type == SS_VALUE_EMPTY) return std::u16string();
    std::optional<std::string> text = RecordText(handle, value, Grid_DisplayedToPhysicalRow(grid, row), column);
    if (!text) return std::nullopt;
    return platform::ToUtf16(*text);
}

}  // namespace

int Clipboard_GetCellText(ExcelGrid* grid, int column, int row, WCHAR* buffer, int capacity) {
    if (!grid || !buffer || capacity < 1) return 0;
    buffer[0] = 0;
    std::optional<std::u16string> text = CellClipboardText(grid, column, row);
    if (!text || text->size() + 1 > static_cast<size_t>(capacity)) return 0;
    std::memcpy(buffer, text->c_str(), (text->size() + 1) * sizeof(WCHAR));
    return 1;
}

int Clipboard_GetCellTextLength(ExcelGrid* grid, int column, int row) {
    std::optional<std::u16string> text = grid ? CellClipboardText(grid, column, row) : std::nullopt;
    return text ? static_cast<int>(text->size()) : 0;
}

int Clipboard_CanCopy(ExcelGrid* grid) {
    if (!grid) return 0;
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid, &c1, &r1, &c2, &r2);
    if (c1 < 0 || r1 < 0 || c2 < 0 || r2 < 0) return 0;
    if (SS_Spreadsheet* handle = Grid_Engine(grid)) {
        SS_Range used = {-1, -1, -1, -1};
        if (ss_get_used_range(handle, &used) == 0) {
            if (used.end_row < 0 || used.end_col < 0) return 0;  // an empty table
            c2 = std::min(c2, used.end_col);
            r2 = std::min(r2, used.end_row);
        }
    }
    c2 = std::min(c2, grid->colCount - 1);
    r2 = std::min(r2, Grid_GetLogicalRowCount(grid) - 1);
    // A selection wholly past the used cells holds nothing (walking its
    // rows with no column left to read went over every row of the table).
    if (c1 > c2 || r1 > r2) return 0;
    // Asked at every command to enable Copy, Cut and Delete: the window's
    // thread reads a bounded number of cells beyond those the view holds. A
    // larger selection with nothing in its first cells may hold text further
    // on, and is taken as able to be copied (reading a long empty column cell
    // by cell held the window for seconds).
    int64_t left = kCanCopyCells;
    for (int r = r1; r <= r2; ++r) {
        int physical = Grid_DisplayedToPhysicalRow(grid, r);
        if (physical < 0) {
            if (left-- == 0) return 1;
            continue;
        }
        for (int c = c1; c <= c2; ++c) {
            if (!ViewportCache_Contains(grid, c, physical) && left-- == 0) return 1;
            LPCWSTR text = GetCellValue(grid, c, physical);
            if (text && text[0]) return 1;
        }
    }
    return 0;
}

int Clipboard_CanPaste(ExcelGrid* grid, HWND window) {
    if (!grid || !window) return 0;
    int c1, r1, c2, r2;
    Grid_GetSelectionBounds(grid, &c1, &r1, &c2, &r2);
    if (c1 < 0 || r1 < 0 || c2 < 0 || r2 < 0) return 0;
    if (!OpenClipboard(window)) return 0;
    bool available = IsClipboardFormatAvailable(CF_UNICODETEXT) || IsClipboardFormatAvailable(CF_TEXT);
    CloseClipboard();
    return available ? 1 : 0;
}

int Clipboard_CopySelection(ExcelGrid* grid, HWND window) { return CopyAs(grid, window, false); }

int Clipboard_CopyAsMarkdown(ExcelGrid* grid, HWND window) { return CopyAs(grid, window, true); }

int Clipboard_CutSelection(ExcelGrid* grid, HWND window) {
    if (!Clipboard_CopySelection(grid, window)) return 0;
    return ClearSelection(grid);
}

int Clipboard_DeleteSelection(ExcelGrid* grid) { return grid ? ClearSelection(grid) : 0; }

namespace {

// From this many bytes of clipboard text (UTF-8) a paste is split beside
// the window: each pass over a few megabytes of text took the window's
// thread tens of milliseconds.
int g_prepareBytes = 1 << 18;
BesideHook g_prepareHook;

// Rows a filter hides would be overwritten unseen.
void RefusePasteUnderFilter(HWND window) {
    PasteRefused(window,
                 u"Cannot paste while filters are active.\n\nPlease clear filters first to avoid overwriting "
                 u"hidden data.",
                 u"Paste Not Allowed");
}

// The refusals of a paste whose shape is known, said in words; true when the
// paste may go on.
bool PasteFits(ExcelGrid* grid, HWND window, const PasteTarget& target, const PastedShape& shape) {
    if (shape.rows == 0 || shape.columns == 0) return false;
    if (target.multiCell && (shape.rows != target.height || shape.columns != target.width)) {
        grid->rangeSelected = 0;
        Grid_InvalidateWindow(grid);
        PasteRefused(window,
                     u"Selection size does not match the size of the data being pasted.\nSelect one cell or a range "
                     u"of the required size.",
                     u"Paste Error");
        return false;
    }
    if (target.row + shape.rows > grid->rowCount || target.column + shape.columns > grid->colCount) {
        PasteRefused(window, u"Pasted data exceeds table boundaries.", u"Paste Error");
        return false;
    }
    return true;
}

// Hands UTF-8 text to the engine's paste worker, followed by `tc`.
int StartEnginePaste(ExcelGrid* grid, TableControl* tc, HWND window, const PasteTarget& target,
                     const PastedShape& shape, const char* utf8) {
    SS_Spreadsheet* handle = Grid_Engine(grid);
    AsyncOperation* operation = nullptr;
    if (ss_paste_text_async(handle, target.row, target.column, utf8, &operation) != 0 || !operation) {
        ReportPasteFailure(handle, window);
        return 0;
    }
    BackgroundEdits_Follow(tc, operation, "Pasting", BackgroundPasteEnded,
                           new PastedArea{target.column, shape.columns, true});
    return 1;
}

// Starts the split of `text` on a thread of its own; false when no thread
// could be started (nothing taken from `text` then).
bool StartPastePreparation(ExcelGrid* grid, HWND window, const PasteTarget& target, platform::Utf8Buffer& text) {
    auto* preparation = new (std::nothrow) PastePreparation();
    if (!preparation) return false;
    preparation->window = window;
    preparation->target = target;
    std::swap(preparation->text, text);
    const bool started = preparation->beside.start(grid, "Pasting", g_prepareHook, [preparation] {
        preparation->shape = ShapeOfPasted(preparation->text.view());
    });
    if (!started) {
        std::swap(text, preparation->text);
        delete preparation;
        return false;
    }
    // Its slot in the status bar shows it; the table is drawn again once
    // the cells are in.
    grid->pastePreparation = preparation;
    return true;
}

// Starts the engine's paste with what the preparation made, once it arrived
// on the window's thread.
void PastePrepared(ExcelGrid* grid, PastePreparation& preparation) {
    TableControl* tc = BackgroundEdits_Host(grid);
    if (!tc || !Grid_Engine(grid)) return;
    // Edits waited meanwhile; a filter may have been applied since.
    if (RowsHidden(grid)) {
        RefusePasteUnderFilter(preparation.window);
        return;
    }
    if (!PasteFits(grid, preparation.window, preparation.target, preparation.shape)) return;
    StartEnginePaste(grid, tc, preparation.window, preparation.target, preparation.shape,
                     preparation.text.bytes.get());
}

}  // namespace

int PasteCells(ExcelGrid* grid, HWND window) {
    if (!grid || !window) return 0;
    // Behind a running change the paste would wait on the table: refused, in words.
    if (Grid_Engine(grid) && Grid_RefuseWhileChanging(grid)) return 0;
    if (RowsHidden(grid)) {
        RefusePasteUnderFilter(window);
        return 0;
    }
    PasteTarget target;
    if (grid->rangeSelected) {
        target.column = std::min(grid->selStartCol, grid->selEndCol);
        target.row = std::min(grid->selStartRow, grid->selEndRow);
        target.width = std::abs(grid->selEndCol - grid->selStartCol) + 1;
        target.height = std::abs(grid->selEndRow - grid->selStartRow) + 1;
    } else if (!Grid_GetCurrentCell(grid, &target.column, &target.row)) {
        // No cell chosen (a second click on the current cell lets it go):
        // nothing is written where the user did not point.
        Grid_SetStatusNotice(grid, u"Choose a cell to paste into");
        return 0;
    }
    if (target.column < 0 || target.row < 0) return 0;
    target.multiCell = grid->rangeSelected && (target.width > 1 || target.height > 1);

    // The desktop's UTF-8 as it came: a long text goes to the engine with
    // no conversion or copy made here.
    std::optional<platform::Utf8Buffer> text;
    if (OpenClipboard(window)) {
        text = platform::GetClipboardUtf8();
        CloseClipboard();
    }
    if (!text || text->size == 0) return 0;
    SS_Spreadsheet* handle = Grid_Engine(grid);
    // A long text is split beside the window; the paste starts when the
    // table control sees that done (Clipboard_PollPaste).
    if (handle && text->size >= static_cast<size_t>(g_prepareBytes) && BackgroundEdits_Host(grid) &&
        StartPastePreparation(grid, window, target, *text))
        return 1;
    const PastedShape shape = ShapeOfPasted(text->view());
    if (!PasteFits(grid, window, target, shape)) return 0;
    if (!handle) return 0;
    // A large paste into a grid a table control hosts is made on a worker,
    // which also splits the text and detects the columns' types after it:
    // here it is only handed over.
    if (TableControl* tc = BackgroundEdits_Follower(grid, shape.rows * shape.columns))
        return StartEnginePaste(grid, tc, window, target, shape, text->bytes.get());
    const PastedArea area{target.column, shape.columns};
    try {
        const std::u16string units = platform::ToUtf16(text->view());
        if (!WriteTable(handle, SplitPasted(units), target.row, target.column)) {
            // Refused by the engine (a change started during a save still
            // to be made, among others): said, not dropped silently.
            ReportPasteFailure(handle, window);
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    FollowPaste(grid, area);
    return 1;
}

bool Clipboard_PastePending(const ExcelGrid* grid) { return grid && grid->pastePreparation; }

bool Clipboard_PollPaste(ExcelGrid* grid) {
    return grid && PollWorkBesideWindow(grid, grid->pastePreparation,
                                        [grid](PastePreparation& preparation) { PastePrepared(grid, preparation); });
}

void Clipboard_CancelPaste(ExcelGrid* grid) {
    if (grid) TakeWorkBesideWindow(grid, grid->pastePreparation);
}

int Clipboard_PrepareBytes() { return g_prepareBytes; }

void Clipboard_SetPrepareBytes(int bytes) { g_prepareBytes = std::max(bytes, 1); }

void Clipboard_SetPrepareHook(void (*hook)(void* context), void* context) { g_prepareHook = {hook, context}; }

void Clipboard_FollowPasteStep(ExcelGrid* grid, uint64_t serial, bool redo) {
    if (!grid || serial == 0) return;
    for (const ExcelGrid::PasteWidths& kept : grid->pasteWidths) {
        if (kept.serial != serial) continue;
        const std::vector<float>& widths = redo ? kept.after : kept.before;
        for (size_t i = 0; i < widths.size(); ++i) {
            const int column = kept.firstColumn + static_cast<int>(i);
            if (column < grid->colCount) grid->columns[column].width = widths[i] * Zoom(grid);
        }
        Grid_InvalidateWindow(grid);
        return;
    }
}
