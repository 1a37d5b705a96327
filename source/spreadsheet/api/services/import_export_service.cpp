/*
 * Moves the active sheet's contents to and from text: CSV is read from a file and written to a
 * string or file, and HTML is built as a string. The Excel, JSON and import-from-string entries
 * only return errors. exportCSV goes through exportToFormat, which chooses buildCSV by format
 * name, and the whole text is held in memory before the file is replaced. Both exports read a
 * range of four zeros as a request for the sheet's data range.
 */
#include "spreadsheet/api/services/import_export_service.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "spreadsheet/services/persistence/persistence_service.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::types::CellAddress;
using core::types::CellRange;

namespace {

const char* kNotReady = "ImportExportService not ready";

// Four zeros count as no range given, so a request for the top left cell alone also becomes the
// whole data range.
bool isAllZero(const CellRange& range) {
    return range.start.row.value == 0 && range.start.column.value == 0 && range.end.row.value == 0 &&
           range.end.column.value == 0;
}

// Quotes a field only when it holds a line break, a double quote or the delimiter, and doubles the
// quotes inside: a"b becomes "a""b". The text 1,5 is quoted when the delimiter is a comma but left
// bare when it is a semicolon.
std::string csvField(const std::string& text, const std::string& delimiter) {
    // An empty delimiter is tested first because find would match it at position 0 and every field
    // would be quoted.
    bool quote = text.find_first_of("\n\r\"") != std::string::npos ||
                 (!delimiter.empty() && text.find(delimiter) != std::string::npos);
    if (!quote) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Works in a single pass into a new string, so the ampersands of the entities it adds are not
// escaped again.
std::string htmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

Result<void> ImportExportService::importCSV(const std::string& path) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        if (!std::filesystem::exists(path)) return Result<void>::err("File not found: " + path);
        SheetPtr sheet = sheets->getActiveSheet();
        if (!sheet) return Result<void>::err("No active sheet");
        // The data service is pointed at the same sheet that the import fills.
        data->setActiveSheet(sheet);
        spreadsheet::services::persistence::PersistenceService persistence;
        return persistence.importCSVToSheet(sheet.get(), path, false, true, nullptr, nullptr);
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to import CSV file: ") + e.what());
    }
}

// Makes no readiness check of its own; exportToFormat does that before calling it.
Result<std::string> ImportExportService::buildCSV(const ExportOptions& options) {
    try {
        SheetPtr sheet = sheets->getActiveSheet();
        if (!sheet) return Result<std::string>::err("No active sheet");
        CellRange range = isAllZero(options.range) ? sheet->getDataRange() : options.range;
        std::string text;
        bool firstLine = true;
        // Called before each line, it adds the break that ends the previous one. The first call
        // adds nothing, so the text has no trailing line break: a header and two rows contain two
        // breaks.
        auto endLine = [&] {
            if (!firstLine) text += '\n';
            firstLine = false;
        };
        if (options.includeHeaders) {
            endLine();
            for (int32_t c = range.start.column.value; c <= range.end.column.value; ++c) {
                if (c != range.start.column.value) text += options.delimiter;
                // The label follows the column's position in the sheet, not in the range, so a
                // range that starts further right does not begin again at the first letter.
                text += "Column " + core::types::columnIndexToLetters(static_cast<uint64_t>(c));
            }
        }
        // Both ends are included: rows 2 to 4 give three lines, and a range whose end lies before
        // its start gives none.
        for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
            endLine();
            for (int32_t c = range.start.column.value; c <= range.end.column.value; ++c) {
                // Written even beside empty cells, so each row has the same number of fields: four
                // columns give three delimiters.
                if (c != range.start.column.value) text += options.delimiter;
                text += csvField(sheet->getCellAt(CellAddress(r, c)).value.toString(), options.delimiter);
            }
        }
        return Result<std::string>::ok(text);
    } catch (const std::exception& e) {
        return Result<std::string>::err(std::string("CSV export failed: ") + e.what());
    }
}

Result<std::string> ImportExportService::exportToFormat(const std::string& format, const ExportOptions& options) {
    if (!isReady()) return Result<std::string>::err(kNotReady);
    std::string lower = format;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "csv") return buildCSV(options);
    return Result<std::string>::err("Unsupported export format: " + format);
}

Result<void> ImportExportService::exportCSV(const std::string& path, const ExportOptions& options) {
    if (!isReady()) return Result<void>::err(kNotReady);
    Result<std::string> text = exportToFormat("csv", options);
    // Returning here leaves an existing file untouched when the text could not be built.
    if (!text.isOk()) return Result<void>::err(text.error.message);
    try {
        storage::paged::replaceFileContents(path, text.value());
        return Result<void>::ok();
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to write CSV file: ") + e.what());
    }
}

Result<void> ImportExportService::importExcel() {
    return Result<void>::err(isReady() ? "Excel import not implemented yet" : kNotReady);
}

Result<void> ImportExportService::exportExcel() {
    return Result<void>::err(isReady() ? "Excel export not implemented yet" : kNotReady);
}

Result<void> ImportExportService::importFromString() {
    return Result<void>::err(isReady() ? "Import from string is deprecated. Use importCSV(filename) for better performance."
                                       : kNotReady);
}

// Needs only a sheet service with an active sheet, not isReady() as the CSV entries do.
Result<std::string> ImportExportService::exportHTML(const CellRange& requested) {
    try {
        SheetPtr sheet = sheets ? sheets->getActiveSheet() : nullptr;
        if (!sheet) return Result<std::string>::err("No active sheet");
        CellRange range = isAllZero(requested) ? sheet->getDataRange() : requested;
        const core::types::Color white{255, 255, 255, 255}, black{0, 0, 0, 255};
        std::string html = "<table border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n";
        for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
            html += "  <tr>\n";
            // The first row of the range becomes the header cells, wherever the range starts in
            // the sheet.
            const char* tag = r == range.start.row.value ? "th" : "td";
            for (int32_t c = range.start.column.value; c <= range.end.column.value; ++c) {
                core::Cell cell = sheet->getCellAt(CellAddress(r, c));
                std::string declarations;
                // Only colours that differ from a white background and black text are written, so
                // a cell with default colours gets no style attribute at all.
                if (!(cell.style.backgroundColor == white))
                    declarations += "background-color: " + cell.style.backgroundColor.toString() + "; ";
                if (!(cell.style.textColor == black)) declarations += "color: " + cell.style.textColor.toString() + "; ";
                std::string attribute = declarations.empty() ? "" : " style=\"" + declarations + "\"";
                html += std::string("    <") + tag + attribute + ">" + htmlEscape(cell.value.toString()) + "</" + tag + ">\n";
            }
            html += "  </tr>\n";
        }
        html += "</table>";
        return Result<std::string>::ok(html);
    } catch (const std::exception& e) {
        return Result<std::string>::err(std::string("HTML export failed: ") + e.what());
    }
}

Result<void> ImportExportService::importJSON() { return Result<void>::err("JSON import not implemented yet"); }

Result<std::string> ImportExportService::exportJSON() { return Result<std::string>::err("JSON export not implemented yet"); }

}  // namespace spreadsheet::api::services
