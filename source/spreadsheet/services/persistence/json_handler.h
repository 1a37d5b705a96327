#pragma once
// "metadata.json" of a workbook: what the sheets' cell lists do not carry
// (header row, column types and their formats, layout, index files,
// conditional formats, merged regions, named ranges), and the exact JSON text
// writer the workbook files use.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet/core/types/color.h"

namespace spreadsheet::api {
class Spreadsheet;
}
namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::services::persistence {

// The JSON text of a value: keys in ascending byte order, integers in
// decimal, fractions as "%.18g" (with ".0" added when that looks like an
// integer). indent < 0 writes compact text, else one member per line indented
// by `indent` blanks per level. Raises on a number that is not finite.
std::string writeJsonText(const nlohmann::json& value, int indent);

// "#RRGGBB" (alpha not written), and back: six hexadecimal digits with or
// without '#' give that colour, opaque; any other text is opaque black.
std::string colorToHex(const core::types::Color& color);
core::types::Color colorFromHex(const std::string& text);

// A sheet's merged regions waiting until its cells are loaded.
struct PendingMergedCells {
    std::string sheetName;
    nlohmann::json mergedCells;
};

class JSONMetadataHandler {
public:
    virtual ~JSONMetadataHandler() = default;

    // Writes the document in one write, and one index file per sheet into the
    // folder "data" beside it.
    virtual void writeMetadata(api::Spreadsheet& spreadsheet, const std::filesystem::path& path);
    // Applies the document to the spreadsheet's sheets; answers the merged
    // regions to restore once the cells are loaded. `baseFolder` empty: the
    // folder of `path`.
    virtual std::vector<PendingMergedCells> readMetadata(api::Spreadsheet& spreadsheet,
                                                         const std::filesystem::path& path,
                                                         const std::filesystem::path& baseFolder = {});
    // The sheet's "mergedCells" array, or null when it has no merged region.
    virtual nlohmann::json mergedCellsToJSON(storage::Sheet& sheet);
    virtual void readMergedCells(const nlohmann::json& mergedData, storage::Sheet& sheet);
    virtual void restorePendingMergedCells(api::Spreadsheet& spreadsheet,
                                           const std::vector<PendingMergedCells>& pending);

    // The sections of one sheet entry, public for the persistence code.
    static nlohmann::json conditionalFormatsToJSON(storage::Sheet& sheet);
    static void readConditionalFormats(const nlohmann::json& rules, storage::Sheet& sheet);
    static nlohmann::json columnTypeSpecsToJSON(storage::Sheet& sheet);
    static void readColumnTypeSpecs(const nlohmann::json& specs, storage::Sheet& sheet);
    // "<name with ' ', '/', '\\' as '_'>_<first 8 hex digits of its MD5>.idx"
    static std::string indexFileName(const std::string& sheetName);
};

}  // namespace spreadsheet::services::persistence
