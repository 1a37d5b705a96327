/*
 * Saves and loads the JSON metadata that accompanies a workbook: column types and formats,
 * conditional formatting, merged cells, sizes, named ranges and references to index files. Writing
 * gathers each sheet into one JSON tree, stores index bytes in a "data" folder beside the metadata
 * file, then writes the tree as text. Reading goes the other way onto sheets that must already
 * exist, and hands merged cells back as pending work, because they have to be applied once the
 * cells are loaded. Errors in the document as a whole throw EngineException, while faults inside a
 * sheet, rule or column are mostly logged and skipped.
 */
#include "spreadsheet/services/persistence/json_handler.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <iostream>
#include <sstream>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/api/spreadsheet_persistence.h"
#include "spreadsheet/api/services/merge_service.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/address.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/services/indexing/interfaces.h"
#include "spreadsheet/services/persistence/utils.h"
#include "spreadsheet/storage/paged/paged_files.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::services::persistence {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellType;
using core::types::CellValue;
using core::types::Color;
using formatting::ConditionalCondition;
using formatting::ConditionalStyle;
using nlohmann::json;

namespace {

// Appends the value to out by recursion. A negative indent gives compact text on one line;
// otherwise every element starts a new line with indent * depth spaces, so indent 4 at depth 2
// gives 8 spaces. An indent of 0 still breaks lines but adds no spaces.
void writeValue(std::string& out, const json& value, int indent, int level) {
    auto newline = [&](int depth) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * depth), ' ');
    };
    const char* colon = indent < 0 ? ":" : ": ";
    switch (value.type()) {
        case json::value_t::object: {
            // An empty container is written as a closed pair at once; without this the closing
            // bracket would land on a line of its own.
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // The object type is an ordered map: keys come in byte order.
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                // Wrapping the key in a json string and dumping it adds the quotes and the
                // escapes, so a key with a quote or a line break stays valid JSON.
                out += json(it.key()).dump();
                out += colon;
                writeValue(out, it.value(), indent, level + 1);
            }
            // The closing bracket goes back to the depth of the container itself, one level less
            // than its elements.
            newline(level);
            out += '}';
            return;
        }
        case json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const json& element : value) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                writeValue(out, element, indent, level + 1);
            }
            newline(level);
            out += ']';
            return;
        }
        case json::value_t::number_float: {
            double number = value.get<double>();
            // The library's own dump would turn NaN and infinity into null without a word. Here
            // they stop the write, so fields that may legitimately be unset have to pass through
            // boundToJSON first.
            if (!std::isfinite(number)) throw EngineException("JSON cannot hold a number that is not finite");
            char text[40];
            // Seventeen significant digits are enough to bring any double back exactly, and this
            // prints eighteen. The price is longer text: 0.1 is written as 0.100000000000000006.
            // The longest result, with sign, point and exponent, stays well under the 40 bytes of
            // the buffer.
            std::snprintf(text, sizeof text, "%.18g", number);
            out += text;
            // A whole number such as 2 prints as "2", which a parser would take for an integer and
            // fractionOf would then refuse. Adding ".0" keeps it a float on the way back; "1e+20"
            // already shows its kind through the "e".
            if (std::string_view(text).find_first_of(".e") == std::string_view::npos) out += ".0";
            return;
        }
        // Strings, integers, booleans and null keep the library's form. Its dump escapes strings
        // and throws when the bytes are not valid UTF-8.
        default:
            out += value.dump();
    }
}

// Readers of one key in the kind the document requires.
const json& member(const json& object, const char* key) {
    // The result refers into the given object, so it must not outlive it. On a value that is not
    // an object, find returns the end, so that case is reported as a missing key too.
    auto it = object.find(key);
    if (it == object.end()) throw EngineException(std::string("Key not found: ") + key);
    return *it;
}
std::string stringOf(const json& value) {
    if (!value.is_string()) throw EngineException("JSONValue is not a string");
    return value.get<std::string>();
}
int64_t integerOf(const json& value) {
    // Accepts signed and unsigned integers but no float, so 2.0 is refused even though its value
    // is whole.
    if (!value.is_number_integer()) throw EngineException("JSONValue is not an integer");
    return value.get<int64_t>();
}
double fractionOf(const json& value) {
    // Strict the other way round: 5 is refused and 5.0 is accepted. This relies on writeValue
    // giving every float a point or an exponent.
    if (!value.is_number_float()) throw EngineException("JSONValue is not a float");
    return value.get<double>();
}
// A fraction that may be "not set": written as null.
double boundOf(const json& value) {
    // NaN stands for "not set" in memory, and null stands for it in the file, because JSON has no
    // NaN.
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    return fractionOf(value);
}
// The counterpart of boundOf. Infinity becomes null as well, so an infinite bound is not told
// apart from a missing one after a round trip.
json boundToJSON(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
bool boolOf(const json& value) {
    if (!value.is_boolean()) throw EngineException("JSONValue is not a boolean");
    return value.get<bool>();
}
uint64_t indexOf(const json& value) {
    int64_t number = integerOf(value);
    // The check has to come before the cast: -1 turned into an unsigned value would become the
    // largest possible index.
    if (number < 0) throw EngineException("Negative index: " + std::to_string(number));
    return static_cast<uint64_t>(number);
}
std::string numberText(double value) {
    char text[40];
    // "%g" keeps six significant digits and drops trailing zeros: 100.0 becomes "100" and
    // 0.123456789 becomes "0.123457". It suits format properties, not cell values that must come
    // back exactly.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The position in this table is the numeric CellType code, and lookups run in both directions. The
// order must therefore follow the enum; moving an entry would change the type that a stored name
// stands for.
const char* kTypeNames[] = {"Empty", "None", "Text", "Number", "Boolean", "Date",
                            "Time",  "DateTime", "GeoPoint", "Error", "Formula"};

// A code outside the table, negative ones included, is written as "Empty" instead of failing the
// save.
std::string typeNameOf(int32_t code) {
    if (code >= 0 && code < static_cast<int32_t>(std::size(kTypeNames))) return kTypeNames[code];
    return "Empty";
}
// Exact member name to type; nothing for any other text.
std::optional<CellType> typeByName(const std::string& name) {
    for (size_t i = 0; i < std::size(kTypeNames); ++i)
        if (name == kTypeNames[i]) return static_cast<CellType>(i);
    return std::nullopt;
}

// Indexed by the iconType number of an icon set. The writer's bound of 6 has to grow together with
// this table.
const char* kIconSetNames[] = {"Arrows3", "Arrows5", "TrafficLights3", "RedToGreen", "Ratings", "Flags"};

// An unknown name throws, which makes readConditionalFormats skip the whole rule. The writer is
// more lenient: a number outside the table is saved under the first name.
int32_t iconSetByName(const std::string& name) {
    for (size_t i = 0; i < std::size(kIconSetNames); ++i)
        if (name == kIconSetNames[i]) return static_cast<int32_t>(i);
    throw EngineException("IconSetType does not have a member named '" + name + "'");
}

// Picks the fields that matter for the column's type, so the result is empty for types without
// settings, such as Text, and the caller then leaves "metadata" out. The key "format" holds a
// date, geographic or number format depending on the type.
json metadataOfColumn(int32_t type, const storage::Sheet::ColumnMetadata& m) {
    json meta = json::object();
    switch (static_cast<CellType>(type)) {
        case CellType::Date:
        case CellType::Time:
        case CellType::DateTime:
            meta["format"] = m.dateFormat;
            meta["timezone"] = m.timezone;
            break;
        case CellType::GeoPoint:
            meta["projection"] = m.projection;
            meta["format"] = m.geoFormat;
            break;
        case CellType::Number:
            // The kind of number is not stored as such but inferred, and the order decides: a
            // currency symbol makes it a currency even when a percent multiplier is set as well.
            // Only without a symbol does a multiplier above zero make it a percentage, and the
            // rest are plain numbers.
            if (!m.currencySymbol.empty()) {
                meta["subtype"] = "currency";
                meta["precision"] = m.precision;
                meta["currencySymbol"] = m.currencySymbol;
                meta["position"] = m.currencyPosition;
                meta["thousandsSeparator"] = m.thousandsSeparator;
            } else if (m.percentMultiplier > 0) {
                meta["subtype"] = "percentage";
                meta["precision"] = m.precision;
                meta["multiplier"] = m.percentMultiplier;
            } else {
                meta["precision"] = m.precision;
                meta["format"] = m.numberFormat;
                meta["thousandsSeparator"] = m.thousandsSeparator;
            }
            break;
        default:
            break;
    }
    return meta;
}

// Turns a scalar into the text form that sheet properties use: 3 gives "3", 2.5 gives "2.5" and
// true gives "true". The value must be a string, number or boolean, since the last line throws for
// null, arrays and objects.
std::string propertyText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    if (value.is_number_float()) return numberText(value.get<double>());
    return value.get<bool>() ? "true" : "false";
}

// Translates the saved keys into property names of the sheet and passes each value on as text. A
// wrong kind under most known keys throws; the type and the properties set before that point stay
// in place, and the caller logs the failure for this column only.
void readColumnMetadata(storage::Sheet& sheet, uint64_t column, CellType type, const json& meta) {
    auto set = [&](const std::string& key, const std::string& text) { sheet.setColumnFormatProperty(column, key, text); };
    // The subtype keys are renamed here: "position" becomes currencyPosition and "multiplier"
    // becomes percentMultiplier. They count only for Number columns. The lookups with [] on a
    // constant object do not check for a missing key, so each one needs a contains test before it.
    if (type == CellType::Number && meta.contains("subtype")) {
        std::string subtype = stringOf(meta["subtype"]);
        if (subtype == "currency") {
            if (meta.contains("currencySymbol")) set("currencySymbol", stringOf(meta["currencySymbol"]));
            if (meta.contains("position")) set("currencyPosition", stringOf(meta["position"]));
        } else if (subtype == "percentage" && meta.contains("multiplier")) {
            const json& multiplier = meta["multiplier"];
            // Both 100 and 0.5 are valid multipliers, so integers and floats are accepted here,
            // unlike in fractionOf.
            if (!multiplier.is_number()) throw EngineException("JSONValue is not a number");
            set("percentMultiplier", propertyText(multiplier));
        }
    }
    // Precision and format are optional in the soft sense: a value of another kind is ignored,
    // where the keys below would throw.
    if (meta.contains("precision") && meta["precision"].is_number_integer())
        set("precision", std::to_string(meta["precision"].get<int64_t>()));
    if (meta.contains("format") && meta["format"].is_string()) set("numberFormat", meta["format"].get<std::string>());
    if (meta.contains("thousandsSeparator")) set("thousandsSeparator", boolOf(meta["thousandsSeparator"]) ? "true" : "false");
    // These keys carry the sheet's own property names and are accepted for every column type, in
    // addition to the subtype form above.
    for (const char* key : {"dateFormat", "timezone", "projection", "geoFormat", "currencySymbol", "currencyPosition"})
        if (meta.contains(key)) set(key, stringOf(meta[key]));
    if (meta.contains("percentMultiplier")) set("percentMultiplier", numberText(fractionOf(meta["percentMultiplier"])));
    // Keys named here are left out of the pass-through loop below. A newly supported key belongs
    // in this set too, or the loop would set it a second time in its raw form.
    static const std::set<std::string> handled = {"subtype",    "precision",      "format",           "thousandsSeparator",
                                                  "dateFormat", "timezone",       "projection",       "geoFormat",
                                                  "currencySymbol", "currencyPosition", "percentMultiplier"};
    // Other keys reach the sheet under their own names, so custom properties survive loading.
    // Null, arrays and objects have no text form in propertyText and are dropped.
    for (auto it = meta.begin(); it != meta.end(); ++it) {
        if (handled.count(it.key())) continue;
        const json& value = it.value();
        if (value.is_string() || value.is_number() || value.is_boolean()) set(it.key(), propertyText(value));
    }
}

void readColumnType(storage::Sheet& sheet, const json& entry) {
    // Entries without a whole-number index and a text type are passed over silently; only an index
    // out of range is logged.
    if (!entry.is_object() || !entry.contains("index") || !entry.contains("type")) return;
    if (!entry["index"].is_number_integer() || !entry["type"].is_string()) return;
    int64_t index = entry["index"].get<int64_t>();
    // Both ends are included, so 0 and 702 are accepted while -1 and 703 are skipped.
    if (index < 0 || index > 702) {
        std::cout << "[WARNING] Invalid column index: " << index << ". Skipping." << std::endl;
        return;
    }
    // Only the types a column can hold; "Empty", "Error" and the rest clear it.
    std::string name = entry["type"].get<std::string>();
    CellType type = CellType::Empty;
    for (CellType candidate : {CellType::Date, CellType::Text, CellType::Time, CellType::Number, CellType::Boolean,
                               CellType::DateTime, CellType::GeoPoint})
        if (name == typeNameOf(static_cast<int32_t>(candidate))) type = candidate;
    auto column = static_cast<uint64_t>(index);
    // The type is set even when the name matched nothing, which clears the column to Empty. The
    // metadata follows, because its reading depends on the type just chosen.
    sheet.setColumnType(column, static_cast<int32_t>(type));
    if (entry.contains("metadata") && entry["metadata"].is_object())
        readColumnMetadata(sheet, column, type, entry["metadata"]);
}

// Stores a cell twice over: "fullData" is the complete JSON form, while "value" and "type" are the
// text pair that readMergedCells parses to put a covered cell back.
json cellValueEntry(const CellValue& value) {
    return json{{"fullData", value.toJSON()},
                {"value", value.toString()},
                {"type", persistence::cellTypeName(value.type())}};
}

// Describes one merged region. The main cell is the start of the range, and its value is written
// both in full and as a text pair, so the reader can use whichever form it finds. The cells held
// in preservedData are keyed by their address text.
json mergedRegionToJSON(const storage::MergedRegion& region) {
    const core::Cell& main = region.mainCell;
    json entry;
    entry["range"] = region.range.toString();
    entry["mainCell"] = region.range.start.toString();
    entry["mainCellData"] = main.value.toJSON();
    entry["mainValue"] = main.value.toString();
    entry["mainType"] = persistence::cellTypeName(main.value.type());
    entry["style"] = json{{"textColor", colorToHex(main.style.textColor)},
                          {"backgroundColor", colorToHex(main.style.backgroundColor)},
                          {"horizontalAlign", persistence::alignmentName(main.style.horizontalAlign)},
                          {"verticalAlign", persistence::alignmentName(main.style.verticalAlign)},
                          {"fontSize", static_cast<double>(main.style.fontSize)},
                          {"fontFamily", main.style.fontFamily},
                          {"bold", main.style.bold},
                          {"italic", main.style.italic}};
    json preserved = json::object();
    for (const auto& [address, cell] : region.preservedData) preserved[address.toString()] = cellValueEntry(cell.value);
    entry["preservedData"] = preserved;
    return entry;
}

// Loads the index data that the descriptor names into the sheet's index manager. A sheet without a
// manager is left alone. A missing or unreadable file costs only the indexes: it is logged, and
// loading of the workbook goes on.
void readIndexes(api::Spreadsheet& spreadsheet, storage::Sheet& sheet, const json& descriptor,
                 const std::filesystem::path& baseFolder) {
    auto manager = api::getOrCreateIndexManager(spreadsheet, sheet);
    if (!manager) return;
    if (descriptor.contains("indexFile") && descriptor["indexFile"].is_string()) {
        // Both kinds of slash are refused on every platform, so the name cannot lead out of the
        // folder. A JSON string can also carry a NUL character through an escape, and system calls
        // would end the path there, so that is refused as well. The exception is caught in
        // readMetadata and costs this sheet its index data only.
        std::string name = descriptor["indexFile"].get<std::string>();
        // The name comes from the file: it must stay a plain file name in "data".
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
            name.find('\0') != std::string::npos)
            throw EngineException("Invalid index file name: " + name);
        std::filesystem::path file = baseFolder / "data" / name;
        // Only a regular file will do; a folder with the same name is treated as missing.
        if (!std::filesystem::is_regular_file(file)) {
            std::cout << "[WARNING] Index file not found: " << file.string() << ". Indexes will be rebuilt." << std::endl;
            return;
        }
        try {
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // When the file cannot be opened, the iterators simply yield no bytes, and only the
            // stream's failed state shows it. Without this test an empty buffer would be handed to
            // deserialize as if it were real data.
            if (!in.good() && !in.eof()) throw EngineException("Failed to read " + file.string());
            manager->deserialize(bytes);
            std::cout << "[INFO] Loaded indexes from " << name << " (" << bytes.size() << " bytes)\n"
                      << "[INFO] Indexes loaded for sheet '" << sheet.getSheetName() << "'\n"
                      << "[INFO] Indexes are ready for immediate use" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "[WARNING] Failed to load indexes from file: " << e.what() << std::endl;
        }
        return;
    }
    std::cout << "[INFO] No serialized index data found. Indexes will be rebuilt on first use." << std::endl;
}

}  // namespace

// The entry point of the recursion, starting at depth 0. The text does not end with a line break.
std::string writeJsonText(const json& value, int indent) {
    std::string out;
    writeValue(out, value, indent, 0);
    return out;
}

// Alpha is not written, so a translucent colour comes back opaque. The buffer holds exactly the
// seven characters of "#RRGGBB" and the closing NUL.
std::string colorToHex(const Color& color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", color.r, color.g, color.b);
    return text;
}

// The "#" is optional and letters may be of either case. Text that is not exactly six hex digits
// gives opaque black instead of an error, so a bad colour does not cost its rule or style.
Color colorFromHex(const std::string& text) {
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
    // The digits are checked before the conversion because stoul alone would let through leading
    // spaces, a sign or a "0x" prefix, and would throw on text without digits.
    if (digits.size() != 6 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return Color{0, 0, 0, 255};
    // Each cast keeps the low eight bits of the shifted number. For "#FF8000" the shift by 16
    // leaves FF, which is 255; the shift by 8 leaves FF80, cut to 80, which is 128; the last byte
    // is 0.
    unsigned long rgb = std::stoul(std::string(digits), nullptr, 16);
    return Color{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb), 255};
}

// Builds a file name without spaces or slashes. Replacing characters can make two sheets look
// alike, as "A B" and "A_B" both become "A_B", so eight characters of the MD5 text of the
// unchanged name are added to tell them apart. Loading does not repeat this: it takes the name
// stored in the metadata.
std::string JSONMetadataHandler::indexFileName(const std::string& sheetName) {
    std::string name = sheetName;
    for (char& c : name)
        if (c == ' ' || c == '/' || c == '\\') c = '_';
    return name + "_" + cache::md5Text(sheetName).substr(0, 8) + ".idx";
}

// Returns one object per rule, or an empty array when the sheet has no manager; writeMetadata then
// leaves the key out. The rule's id is saved, but the reader uses it only in warnings, since
// addRule hands out an id on loading.
json JSONMetadataHandler::conditionalFormatsToJSON(storage::Sheet& sheet) {
    json rules = json::array();
    formatting::ConditionalFormattingManager* manager = sheet.getConditionalFormatting();
    if (!manager) return rules;
    for (const auto& rule : manager->getAllRules()) {
        const ConditionalCondition& c = rule.condition;
        json values = json::array();
        for (const CellValue& v : c.values) values.push_back(v.toJSON());
        json condition{{"type", formatting::conditionTypeName(c.type)},
                       {"operator", formatting::conditionOperatorName(c.operator_)},
                       {"values", values}};
        // Settings for colour scales, data bars and icon sets are written only for the matching
        // condition type, which is also the only case in which the reader looks at them.
        if (c.type == ConditionalCondition::Type::ColorScale)
            condition["colorScale"] = json{{"minColor", colorToHex(c.colorScale.minColor)},
                                           {"midColor", colorToHex(c.colorScale.midColor)},
                                           {"maxColor", colorToHex(c.colorScale.maxColor)},
                                           {"hasMidColor", c.colorScale.hasMidColor}};
        if (c.type == ConditionalCondition::Type::DataBar)
            condition["dataBar"] = json{{"barColor", colorToHex(c.dataBar.barColor)},
                                        {"minValue", boundToJSON(c.dataBar.minValue)},
                                        {"maxValue", boundToJSON(c.dataBar.maxValue)},
                                        {"showValue", c.dataBar.showValue},
                                        {"gradientFill", c.dataBar.gradientFill}};
        if (c.type == ConditionalCondition::Type::IconSet) {
            json thresholds = json::array();
            for (const CellValue& v : c.iconSet.thresholds) thresholds.push_back(v.toJSON());
            int32_t icon = c.iconSet.iconType;
            condition["iconSet"] = json{
                {"iconType", icon >= 0 && icon < 6 ? kIconSetNames[icon] : kIconSetNames[0]},
                {"thresholds", thresholds},
                {"reverseOrder", c.iconSet.reverseOrder}};
        }
        const ConditionalStyle& s = rule.style;
        json style = json::object();
        // Only attributes marked as set are written. Their presence in the file is what sets the
        // mark again on loading, so "bold is false" and "bold is not specified" stay different.
        if (s.hasBackgroundColor) style["backgroundColor"] = colorToHex(s.backgroundColor);
        if (s.hasFontColor) style["fontColor"] = colorToHex(s.fontColor);
        if (s.hasFontBold) style["fontBold"] = s.fontBold;
        if (s.hasFontItalic) style["fontItalic"] = s.fontItalic;
        if (s.hasFontStrikethrough) style["fontStrikethrough"] = s.fontStrikethrough;
        if (s.hasFontUnderline) style["fontUnderline"] = s.fontUnderline;
        rules.push_back(json{{"id", rule.id},
                             {"enabled", rule.enabled},
                             {"priority", rule.priority},
                             {"description", rule.description},
                             {"stopIfTrue", rule.stopIfTrue},
                             {"range",
                              {{"startRow", rule.range.start.row.value},
                               {"startCol", rule.range.start.column.value},
                               {"endRow", rule.range.end.row.value},
                               {"endCol", rule.range.end.column.value}}},
                             {"condition", condition},
                             {"style", style}});
    }
    return rules;
}

// Adds the saved rules to the sheet's manager one at a time. Each rule has its own try block, so a
// rule with bad data is logged and the ones after it still load. The rule is built completely
// before addRule, and errors up to that point leave nothing behind in the manager.
void JSONMetadataHandler::readConditionalFormats(const json& rules, storage::Sheet& sheet) {
    formatting::ConditionalFormattingManager* manager = sheet.getConditionalFormatting();
    if (!manager) return;
    for (const json& entry : rules) {
        try {
            // An entry that is not an object ends here too, since contains is false for it. Range,
            // condition and style are required, though the last two may be empty objects.
            if (!entry.contains("range")) {
                std::cout << "[WARNING] Skipping rule without range" << std::endl;
                continue;
            }
            if (!entry.contains("condition")) {
                std::cout << "[WARNING] Skipping rule without condition" << std::endl;
                continue;
            }
            if (!entry.contains("style")) {
                std::cout << "[WARNING] Skipping rule without style" << std::endl;
                continue;
            }
            const json& c = entry["condition"];
            ConditionalCondition condition;
            // The type has to be read before the blocks below, which compare against it. Without
            // the key the condition keeps its default type and operator.
            if (c.contains("type")) condition.type = formatting::parseConditionTypeName(stringOf(c["type"]));
            if (c.contains("operator"))
                condition.operator_ = formatting::parseConditionOperatorName(stringOf(c["operator"]));
            if (c.contains("values") && c["values"].is_array())
                for (const json& v : c["values"]) condition.values.push_back(CellValue::fromJSON(v));
            using Type = ConditionalCondition::Type;
            // Colours that are missing keep their defaults from ConditionalCondition. A colorScale
            // block under another condition type is ignored.
            if (condition.type == Type::ColorScale && c.contains("colorScale") && c["colorScale"].is_object()) {
                const json& cs = c["colorScale"];
                if (cs.contains("minColor")) condition.colorScale.minColor = colorFromHex(stringOf(cs["minColor"]));
                if (cs.contains("midColor")) condition.colorScale.midColor = colorFromHex(stringOf(cs["midColor"]));
                if (cs.contains("maxColor")) condition.colorScale.maxColor = colorFromHex(stringOf(cs["maxColor"]));
                if (cs.contains("hasMidColor")) condition.colorScale.hasMidColor = boolOf(cs["hasMidColor"]);
            }
            if (condition.type == Type::DataBar && c.contains("dataBar") && c["dataBar"].is_object()) {
                const json& db = c["dataBar"];
                if (db.contains("barColor")) condition.dataBar.barColor = colorFromHex(stringOf(db["barColor"]));
                // Null gives NaN here and so restores "not set"; a bound written as an integer is
                // refused and the rule is skipped.
                if (db.contains("minValue")) condition.dataBar.minValue = boundOf(db["minValue"]);
                if (db.contains("maxValue")) condition.dataBar.maxValue = boundOf(db["maxValue"]);
                if (db.contains("showValue")) condition.dataBar.showValue = boolOf(db["showValue"]);
                if (db.contains("gradientFill")) condition.dataBar.gradientFill = boolOf(db["gradientFill"]);
            }
            if (condition.type == Type::IconSet && c.contains("iconSet") && c["iconSet"].is_object()) {
                const json& is = c["iconSet"];
                if (is.contains("iconType")) condition.iconSet.iconType = iconSetByName(stringOf(is["iconType"]));
                if (is.contains("thresholds") && is["thresholds"].is_array())
                    for (const json& v : is["thresholds"]) condition.iconSet.thresholds.push_back(CellValue::fromJSON(v));
                if (is.contains("reverseOrder")) condition.iconSet.reverseOrder = boolOf(is["reverseOrder"]);
            }
            const json& st = entry["style"];
            ConditionalStyle style;
            // The colours get a defined value even when the file has none. The "has" marks stay as
            // they were, so this black is not by itself a colour set by the rule.
            style.backgroundColor = Color{0, 0, 0, 255};
            style.fontColor = Color{0, 0, 0, 255};
            if (st.contains("backgroundColor")) {
                style.backgroundColor = colorFromHex(stringOf(st["backgroundColor"]));
                style.hasBackgroundColor = true;
            }
            if (st.contains("fontColor")) {
                style.fontColor = colorFromHex(stringOf(st["fontColor"]));
                style.hasFontColor = true;
            }
            // Reads one optional attribute: the key's presence sets the mark, and its value sets
            // the attribute. An explicit false therefore counts as specified.
            auto flag = [&](const char* key, bool& value, bool& has) {
                if (!st.contains(key)) return;
                value = boolOf(st[key]);
                has = true;
            };
            flag("fontBold", style.fontBold, style.hasFontBold);
            flag("fontItalic", style.fontItalic, style.hasFontItalic);
            flag("fontStrikethrough", style.fontStrikethrough, style.hasFontStrikethrough);
            flag("fontUnderline", style.fontUnderline, style.hasFontUnderline);

            const json& r = entry["range"];
            // A constant object's [] does not check for a missing key, so the four coordinates are
            // tested before they are read.
            if (!r.contains("startRow") || !r.contains("startCol") || !r.contains("endRow") || !r.contains("endCol")) {
                std::cout << "[WARNING] Invalid range data, skipping rule" << std::endl;
                continue;
            }
            int64_t startRow = integerOf(r["startRow"]), startCol = integerOf(r["startCol"]);
            int64_t endRow = integerOf(r["endRow"]), endCol = integerOf(r["endCol"]);
            // Equal ends are fine: a range from row 3 to row 3 covers one row. Only an end before
            // its start is skipped.
            if (endRow < startRow || endCol < startCol) {
                std::cout << "[WARNING] Invalid range coordinates (start > end), skipping rule" << std::endl;
                continue;
            }
            // Testing the starts is enough: the ends are already known not to lie before them, so
            // they cannot be negative either, and the casts below keep their values.
            if (startRow < 0 || startCol < 0) throw EngineException("Negative rule coordinates");
            CellRange range(CellAddress::fromSize(static_cast<uint64_t>(startRow), static_cast<uint64_t>(startCol)),
                            CellAddress::fromSize(static_cast<uint64_t>(endRow), static_cast<uint64_t>(endCol)));
            std::string description = entry.contains("description") ? stringOf(entry["description"]) : std::string();
            int32_t priority = entry.contains("priority") ? static_cast<int32_t>(integerOf(entry["priority"])) : 0;
            // addRule must come first because the next two calls need the id it returns. They are
            // made only for a disabled rule or one that stops further rules; otherwise the state
            // that addRule gives stays as it is.
            std::string id = manager->addRule(range, condition, style, description, priority);
            if (entry.contains("enabled") && !boolOf(entry["enabled"])) manager->setRuleEnabled(id, false);
            if (entry.contains("stopIfTrue") && boolOf(entry["stopIfTrue"])) manager->setStopIfTrue(id, true);
        } catch (const std::exception& e) {
            std::cout << "[WARNING] Failed to load conditional formatting rule: " << e.what() << std::endl;
            if (entry.is_object() && entry.contains("id")) std::cout << "  Rule ID: " << propertyText(entry["id"]) << std::endl;
            if (entry.is_object() && entry.contains("description"))
                std::cout << "  Description: " << propertyText(entry["description"]) << std::endl;
        }
    }
}

// Collects the columns that have a type specification into an object keyed by column number. JSON
// keys are text, so the number is converted, and the ordered map puts "10" before "2"; the reader
// does not depend on the order.
json JSONMetadataHandler::columnTypeSpecsToJSON(storage::Sheet& sheet) {
    json specs = json::object();
    for (uint64_t column = 0; column < storage::Sheet::kMaxColumns; ++column) {
        if (!sheet.hasColumnTypeSpec(column)) continue;
        std::optional<data_types::ColumnTypeSpec> spec = sheet.getColumnTypeSpec(column);
        if (!spec) continue;
        json entry{{"baseType", typeNameOf(static_cast<int32_t>(spec->getType()))},
                   {"strict", spec->isStrict()},
                   {"displayName", spec->getDisplayName()}};
        data_types::ColumnFormat format = spec->getFormat();
        // The format holds one of several kinds, and the "kind" text records which one, so the
        // reader can rebuild the same one. If none of the four matches, the entry has no "format"
        // and only type, strictness and name are saved.
        if (const auto* n = std::get_if<data_types::NumberFormat>(&format)) {
            entry["format"] = json{{"kind", "number"},
                                   {"decimalPlaces", n->decimalPlaces},
                                   {"useThousandsSeparator", n->useThousandsSeparator},
                                   {"thousandsSeparator", n->thousandsSeparator},
                                   {"decimalSeparator", n->decimalSeparator},
                                   {"allowNegative", n->allowNegative},
                                   {"minValue", boundToJSON(n->minValue)},
                                   {"maxValue", boundToJSON(n->maxValue)},
                                   {"locale", static_cast<int32_t>(n->locale)},
                                   {"keepNumberText", n->keepNumberText}};
        } else if (const auto* d = std::get_if<data_types::DateTimeFormat>(&format)) {
            entry["format"] = json{{"kind", "dateTime"},
                                   {"dateFormat", d->dateFormat},
                                   {"timeFormat", d->timeFormat},
                                   {"dateTimeFormat", d->dateTimeFormat}};
        } else if (const auto* b = std::get_if<data_types::BooleanFormat>(&format)) {
            entry["format"] = json{{"kind", "boolean"},
                                   {"trueValue", b->trueValue},
                                   {"falseValue", b->falseValue},
                                   {"caseSensitive", b->caseSensitive}};
        } else if (const auto* t = std::get_if<data_types::TextFormat>(&format)) {
            entry["format"] = json{{"kind", "text"},
                                   {"maxLength", t->maxLength},
                                   {"pattern", t->pattern},
                                   {"allowedValues", t->allowedValues},
                                   {"trimWhitespace", t->trimWhitespace},
                                   {"allowEmpty", t->allowEmpty}};
        }
        specs[std::to_string(column)] = entry;
    }
    return specs;
}

// Applies the specifications column by column. The specification is handed to the sheet only at
// the end of each pass, so an error on the way leaves the column as it was and the loop goes on
// with the next key.
void JSONMetadataHandler::readColumnTypeSpecs(const json& specs, storage::Sheet& sheet) {
    for (auto it = specs.begin(); it != specs.end(); ++it) {
        try {
            // The key must be a whole number in text form and below the column limit; anything
            // else is logged with the key and skipped.
            std::optional<uint64_t> column = parseWholeUInt64(it.key());
            if (!column || *column >= storage::Sheet::kMaxColumns)
                throw EngineException("Invalid column number: " + it.key());
            const json& entry = it.value();
            if (!entry.is_object() || !entry.contains("baseType")) continue;
            std::string typeName = stringOf(entry["baseType"]);
            // Here an unknown type name is an error, unlike in readColumnType, where it clears the
            // column. The name has to match exactly, including case.
            std::optional<CellType> type = typeByName(typeName);
            if (!type) throw EngineException("CellType does not have a member named '" + typeName + "'");
            data_types::ColumnTypeSpec spec(*type);
            if (entry.contains("strict")) spec.setStrict(boolOf(entry["strict"]));
            if (entry.contains("displayName")) spec.setDisplayName(stringOf(entry["displayName"]));
            if (entry.contains("format") && entry["format"].is_object()) {
                const json& f = entry["format"];
                std::string kind = f.contains("kind") ? stringOf(f["kind"]) : std::string();
                // Data without a "kind" is recognised by its fields: decimalPlaces on a Number
                // column means a number format, and trueValue together with falseValue on a
                // Boolean column means a boolean one. An explicit kind is followed whatever the
                // base type is.
                if ((kind.empty() && *type == CellType::Number && f.contains("decimalPlaces")) || kind == "number") {
                    // Starts from a ready decimal format, with 2 places if none are given, and
                    // overwrites only the fields that are present.
                    data_types::NumberFormat n = data_types::NumberFormat::decimalFormat(
                        f.contains("decimalPlaces") ? static_cast<int32_t>(integerOf(f["decimalPlaces"])) : 2);
                    if (f.contains("useThousandsSeparator")) n.useThousandsSeparator = boolOf(f["useThousandsSeparator"]);
                    if (f.contains("thousandsSeparator")) n.thousandsSeparator = stringOf(f["thousandsSeparator"]);
                    if (f.contains("decimalSeparator")) n.decimalSeparator = stringOf(f["decimalSeparator"]);
                    if (f.contains("allowNegative")) n.allowNegative = boolOf(f["allowNegative"]);
                    // Null is skipped here instead of read through boundOf, so the bound keeps the
                    // value that decimalFormat gave it.
                    if (f.contains("minValue") && !f["minValue"].is_null()) n.minValue = fractionOf(f["minValue"]);
                    if (f.contains("maxValue") && !f["maxValue"].is_null()) n.maxValue = fractionOf(f["maxValue"]);
                    if (f.contains("locale")) {
                        int64_t locale = integerOf(f["locale"]);
                        // The range is tested before the cast, since a cast would accept any
                        // number and produce a locale that the enum does not name.
                        if (locale < 0 || locale > 2) throw EngineException("Invalid number locale");
                        n.locale = static_cast<data_types::NumberLocale>(locale);
                    }
                    if (f.contains("keepNumberText")) n.keepNumberText = boolOf(f["keepNumberText"]);
                    spec.setNumberFormat(n);
                } else if ((kind.empty() && *type == CellType::Boolean && f.contains("trueValue") &&
                            f.contains("falseValue")) ||
                           kind == "boolean") {
                    data_types::BooleanFormat b;
                    if (f.contains("trueValue")) b.trueValue = stringOf(f["trueValue"]);
                    if (f.contains("falseValue")) b.falseValue = stringOf(f["falseValue"]);
                    if (f.contains("caseSensitive")) b.caseSensitive = boolOf(f["caseSensitive"]);
                    spec.setBooleanFormat(b);
                } else if (kind == "dateTime") {
                    // Date and text formats have no defaults to fall back on here: member throws
                    // for any missing field, and the column's whole specification is then skipped.
                    // They also need an explicit "kind".
                    data_types::DateTimeFormat d;
                    d.dateFormat = stringOf(member(f, "dateFormat"));
                    d.timeFormat = stringOf(member(f, "timeFormat"));
                    d.dateTimeFormat = stringOf(member(f, "dateTimeFormat"));
                    spec.setDateTimeFormat(d);
                } else if (kind == "text") {
                    data_types::TextFormat t;
                    t.maxLength = integerOf(member(f, "maxLength"));
                    t.pattern = stringOf(member(f, "pattern"));
                    for (const json& v : member(f, "allowedValues")) t.allowedValues.push_back(stringOf(v));
                    t.trimWhitespace = boolOf(member(f, "trimWhitespace"));
                    t.allowEmpty = boolOf(member(f, "allowEmpty"));
                    spec.setTextFormat(t);
                }
            }
            // Reached also when the kind is unknown; the specification is then set without a
            // format from the file.
            sheet.setColumnTypeSpec(*column, spec);
        } catch (const std::exception& e) {
            std::cout << "[WARNING] Failed to load column type spec for column " << it.key() << ": " << e.what()
                      << std::endl;
        }
    }
}

// Returns null, not an empty array, when nothing is merged; writeMetadata tests for null to leave
// the key out.
json JSONMetadataHandler::mergedCellsToJSON(storage::Sheet& sheet) {
    const auto& regions = sheet.getMergedRegions();
    if (regions.empty()) return nullptr;
    json list = json::array();
    for (const auto& region : regions) list.push_back(mergedRegionToJSON(region));
    return list;
}

// Builds the complete tree in memory and writes the metadata file as the very last step. Index
// files are written along the way, so by the time the metadata names one it is already in place.
// An exception on the way leaves the earlier metadata file untouched, though index files may
// already have been replaced.
void JSONMetadataHandler::writeMetadata(api::Spreadsheet& spreadsheet, const std::filesystem::path& path) {
    json root;
    root["version"] = "1.0";
    json sheets = json::array();
    int64_t id = 1;
    // This fixed style is written for every sheet and is not taken from its cells. On reading,
    // "styles" is only checked for being an array or null.
    const json styleEntry = json{{"id", 1},
                                 {"font", {{"family", "Arial"}, {"size", 11}, {"bold", false}}},
                                 {"colors", {{"text", "#000000"}, {"background", "#FFFFFF"}}},
                                 {"alignment", {{"horizontal", "LEFT"}, {"vertical", "TOP"}}}};
    for (const auto& sheetPtr : spreadsheet.getSheets()) {
        storage::Sheet& sheet = *sheetPtr;
        json entry;
        entry["name"] = sheet.getSheetName();
        // Numbers the sheets from 1 in their current order. Loading finds a sheet by its name, so
        // the number does not have to be stable between saves.
        entry["id"] = id;
        if (sheet.hasHeaderRow())
            entry["headerRow"] = json{{"enabled", true}, {"rowIndex", sheet.getHeaderRowIndex()}};
        CellRange dataRange = sheet.getDataRange();
        json columnTypes = json::array();
        // The end column is included, so the loop runs one step more than its index: with a data
        // range ending at row 9 and column 3 it writes four types, and "dimensions" below gives 10
        // rows and 4 columns.
        for (uint64_t column = 0; column <= static_cast<uint64_t>(dataRange.end.column.value); ++column) {
            int32_t type = sheet.getColumnType(column);
            json typeEntry{{"index", column}, {"type", typeNameOf(type)}};
            json meta = metadataOfColumn(type, sheet.getColumnMetadata(column));
            if (!meta.empty()) typeEntry["metadata"] = meta;
            columnTypes.push_back(typeEntry);
        }
        entry["columnTypes"] = columnTypes;
        entry["dimensions"] = json{{"rows", dataRange.end.row.value + 1}, {"cols", dataRange.end.column.value + 1}};
        if (auto manager = api::getOrCreateIndexManager(spreadsheet, sheet)) {
            std::vector<uint8_t> payload = manager->serialize();
            // Without payload there is neither a file nor an "indexes" entry, so the reader does
            // not go looking for one.
            if (!payload.empty()) {
                std::string fileName = indexFileName(sheet.getSheetName());
                // The folder sits beside the metadata file. readMetadata looks in the same place
                // when it is given no base folder; a caller that reads the metadata from elsewhere
                // has to pass the folder that contains "data".
                std::filesystem::path dataFolder = path.parent_path() / "data";
                std::filesystem::create_directories(dataFolder);
                std::filesystem::path file = dataFolder / fileName;
                // The length is passed along with the pointer, so zero bytes in the binary data do
                // not cut it short.
                storage::paged::replaceFileContents(
                    file, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
                std::cout << "[DEBUG] Saved index file: " << file.string() << " (" << payload.size() << " bytes)"
                          << std::endl;
                // Only "indexFile" is used on loading; the size, format and progress fields just
                // describe the state at the time of saving.
                entry["indexes"] = json{{"indexFile", fileName},
                                        {"format", "binary"},
                                        {"version", "1.0"},
                                        {"size", payload.size()},
                                        {"isRebuilding", manager->isAnyBuilding()},
                                        {"rebuildProgress", manager->getOverallProgress()}};
            }
        }
        entry["styles"] = json::array({styleEntry});
        json rules = conditionalFormatsToJSON(sheet);
        if (!rules.empty()) entry["conditionalFormatting"] = rules;
        json merged = mergedCellsToJSON(sheet);
        if (!merged.is_null()) entry["mergedCells"] = merged;
        json specs = columnTypeSpecsToJSON(sheet);
        if (!specs.empty()) entry["columnTypeSpecs"] = specs;
        json detail = json::object();
        if (!sheet.getColumnWidths().empty()) {
            json widths = json::array();
            // The width goes out as a float, so 100 is written as 100.0. The reader's fractionOf
            // needs that form, and the same holds for the row heights below.
            for (const auto& [column, width] : sheet.getColumnWidths())
                widths.push_back(json{{"index", column}, {"width", static_cast<double>(width)}});
            detail["columnWidths"] = widths;
        }
        if (!sheet.getRowHeights().empty()) {
            json heights = json::array();
            for (const auto& [row, height] : sheet.getRowHeights())
                heights.push_back(json{{"index", row}, {"height", static_cast<double>(height)}});
            detail["rowHeights"] = heights;
        }
        if (!detail.empty()) entry["dimensions_detail"] = detail;
        sheets.push_back(entry);
        ++id;
    }
    root["sheets"] = sheets;
    // The result is tested before use, and the key is left out when there are no named ranges.
    if (auto ranges = api::getAllNamedRanges(spreadsheet); ranges && !ranges->empty()) {
        json named = json::array();
        for (const auto& [name, value] : *ranges) named.push_back(json{{"name", name}, {"value", value}});
        root["namedRanges"] = named;
    }
    storage::paged::replaceFileContents(path, writeJsonText(root, 4));
}

// Reads the metadata and applies it to sheets that were created beforehand. Merged cells are only
// collected: the caller passes the returned list to restorePendingMergedCells after the cells are
// loaded. A file that cannot be read, invalid JSON, a root that is no object or a version that is
// not text throws; below that level faults are caught and logged.
std::vector<PendingMergedCells> JSONMetadataHandler::readMetadata(api::Spreadsheet& spreadsheet,
                                                                  const std::filesystem::path& path,
                                                                  const std::filesystem::path& baseFolder) {
    std::cout << "[DEBUG] readMetadata called, filename: " << path.string() << std::endl;
    std::string text;
    {
        // The extra block closes the file before parsing begins. An empty file passes the read
        // test and is then reported as invalid JSON by the parser.
        std::ifstream in(path, std::ios::binary);
        if (!in) throw EngineException("Failed to read metadata file: cannot open " + path.string());
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (in.bad()) throw EngineException("Failed to read metadata file: read error in " + path.string());
        text = buffer.str();
    }
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        throw EngineException(std::string("Invalid JSON in metadata file: ") + e.what());
    }
    if (!root.is_object()) throw EngineException("Invalid JSON in metadata file: the document is not an object");
    // Called only for its check: a version of another kind stops the load, while the value itself
    // is not compared with anything.
    if (root.contains("version")) stringOf(root["version"]);
    std::filesystem::path base = baseFolder.empty() ? path.parent_path() : baseFolder;

    std::vector<PendingMergedCells> pending;
    if (root.contains("sheets") && root["sheets"].is_array()) {
        std::cout << "[DEBUG] Found " << root["sheets"].size() << " sheets in metadata" << std::endl;
        for (const json& entry : root["sheets"]) {
            // One try block per sheet entry: an error not caught further in abandons the rest of
            // that entry, keeps what was already applied and goes on with the next sheet.
            try {
                if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
                std::string name = entry["name"].get<std::string>();
                std::shared_ptr<storage::Sheet> sheet = api::findSheetByName(spreadsheet, name);
                std::cout << "[DEBUG] Processing sheet: " << name << ", sheet found: " << (sheet ? "true" : "false")
                          << std::endl;
                // An entry whose sheet does not exist in the workbook is not an error; its
                // settings are just not applied.
                if (sheet) {
                    if (entry.contains("headerRow")) {
                        const json& header = entry["headerRow"];
                        // A header that is absent or disabled changes nothing on the sheet. When
                        // enabled without a row it means row 0, and a negative row throws and ends
                        // this entry.
                        if (header.contains("enabled") && boolOf(header["enabled"]))
                            sheet->setHeaderRow(true, header.contains("rowIndex") ? indexOf(header["rowIndex"]) : 0);
                    }
                    if (entry.contains("styles") && !entry["styles"].is_null() && !entry["styles"].is_array())
                        throw EngineException("JSONValue is not an array");
                    // Column types first: setting a column's type drops the rules on that
                    // column, so the rules come after them.
                    if (entry.contains("columnTypes") && entry["columnTypes"].is_array()) {
                        for (const json& typeEntry : entry["columnTypes"]) {
                            // The inner try keeps a bad column from ending the whole sheet entry,
                            // so the remaining columns, rules and sizes still load.
                            try {
                                readColumnType(*sheet, typeEntry);
                            } catch (const std::exception& e) {
                                std::cout << "[WARNING] Failed to load column type: " << e.what() << std::endl;
                            }
                        }
                    }
                    if (entry.contains("columnTypeSpecs") && entry["columnTypeSpecs"].is_object())
                        readColumnTypeSpecs(entry["columnTypeSpecs"], *sheet);
                    if (entry.contains("conditionalFormatting") && entry["conditionalFormatting"].is_array())
                        readConditionalFormats(entry["conditionalFormatting"], *sheet);
                    // Stored with the sheet's name instead of a pointer, because the sheet is
                    // looked up again when the merges are restored.
                    if (entry.contains("mergedCells") && entry["mergedCells"].is_array())
                        pending.push_back(PendingMergedCells{name, entry["mergedCells"]});
                    if (entry.contains("dimensions_detail") && entry["dimensions_detail"].is_object()) {
                        const json& detail = entry["dimensions_detail"];
                        // Entries without both keys are passed over, but a wrong kind throws: a
                        // width of 100 instead of 100.0 ends this sheet's entry, and its row
                        // heights and indexes are then not read. The merged cells were queued
                        // above and are kept.
                        if (detail.contains("columnWidths") && detail["columnWidths"].is_array())
                            for (const json& w : detail["columnWidths"])
                                if (w.contains("index") && w.contains("width"))
                                    sheet->setColumnWidth(indexOf(w["index"]), static_cast<float>(fractionOf(w["width"])));
                        if (detail.contains("rowHeights") && detail["rowHeights"].is_array())
                            for (const json& h : detail["rowHeights"])
                                if (h.contains("index") && h.contains("height"))
                                    sheet->setRowHeight(indexOf(h["index"]), static_cast<float>(fractionOf(h["height"])));
                    }
                    if (entry.contains("indexes") && entry["indexes"].is_object()) {
                        // Indexes can be built again from the cells, so trouble with them is
                        // logged here and does not reach the handler for the whole sheet.
                        try {
                            readIndexes(spreadsheet, *sheet, entry["indexes"], base);
                        } catch (const std::exception& e) {
                            std::cout << "[WARNING] Failed to load indexes: " << e.what() << std::endl;
                        }
                    }
                }
                // Macros are not kept in workbooks: entries are only checked.
                if (root.contains("macros") && root["macros"].is_array()) {
                    try {
                        for (const json& macro : root["macros"]) {
                            if (!macro.contains("id") || !macro.contains("code")) continue;
                            // The returned texts are dropped; the calls serve only to throw when a
                            // field is not a string.
                            stringOf(macro["id"]);
                            stringOf(macro["code"]);
                            if (macro.contains("language")) stringOf(macro["language"]);
                        }
                    } catch (const std::exception& e) {
                        std::cout << "[WARNING] Failed to load macros: " << e.what() << std::endl;
                    }
                }
            } catch (const std::exception& e) {
                std::cout << "[WARNING] Failed to process sheet metadata: " << e.what() << std::endl;
            }
        }
    }
    // Named ranges belong to the workbook, not to a sheet, and load even if some sheet entries
    // failed.
    if (root.contains("namedRanges") && root["namedRanges"].is_array()) {
        try {
            for (const json& entry : root["namedRanges"]) {
                try {
                    if (!entry.is_object() || !entry.contains("name") || !entry.contains("value") ||
                        !entry["name"].is_string() || !entry["value"].is_string())
                        continue;
                    std::string name = entry["name"].get<std::string>();
                    // The limit counts bytes, not characters, so a name in a non-Latin script
                    // reaches 255 with fewer letters. An empty name is refused as well.
                    if (name.empty() || name.size() > 255) {
                        std::cout << "[WARNING] Invalid named range name length: " << name.size() << ". Skipping."
                                  << std::endl;
                        continue;
                    }
                    spreadsheet.addNamedRange(name, entry["value"].get<std::string>());
                } catch (const std::exception& e) {
                    std::cout << "[WARNING] Failed to load named range: " << e.what() << std::endl;
                }
            }
        } catch (const std::exception& e) {
            std::cout << "[WARNING] Failed to load named ranges: " << e.what() << std::endl;
        }
    }
    return pending;
}

// Restores merges in two steps per entry: first the values of the main cell and the covered cells
// are written, then the range is merged, so that the merge runs on a sheet that already holds
// them. It has to run after the normal cell load, because the formula test below looks at what
// that load put in place.
void JSONMetadataHandler::readMergedCells(const json& mergedData, storage::Sheet& sheet) {
    if (!mergedData.is_array()) {
        std::cout << "[DEBUG] mergedData is not an array, returning" << std::endl;
        return;
    }
    api::services::MergeService merges(nullptr);
    // The service wants a shared pointer, but the sheet belongs to the caller. The empty deleter
    // keeps this pointer from destroying the sheet when it goes away; the service is local, so it
    // does not outlive the sheet either.
    std::shared_ptr<storage::Sheet> bound(&sheet, [](storage::Sheet*) {});
    try {
        // If the service cannot be set up, nothing has been written to the sheet yet, and no entry
        // is attempted.
        merges.initialize();
        merges.setActiveSheet(bound);
    } catch (const std::exception& e) {
        std::cout << "[WARNING] Failed to initialize merge service: " << e.what() << std::endl;
        return;
    }
    for (const json& entry : mergedData) {
        std::string rangeText;
        // An exception ends this entry before its merge, but cell values written up to then
        // remain. The next entry is tried as usual.
        try {
            rangeText = stringOf(member(entry, "range"));
            CellRange range = core::types::parseCellRange(rangeText);
            const CellAddress main = range.start;
            if (entry.contains("mainCellData")) {
                // The cell list has already put the main cell back, with its formula;
                // writing the value again would drop that formula.
                if (!sheet.hasFormula(main)) sheet.setCellValue(main, CellValue::fromJSON(entry["mainCellData"]));
            } else if (entry.contains("mainValue") && entry.contains("mainType")) {
                // This form is used for entries that have only the text pair and no full cell
                // data. It is also the only one in which the formula and the style of the main
                // cell come from the entry itself.
                sheet.setCellValue(main, parseTypedValue(stringOf(entry["mainValue"]), stringOf(entry["mainType"])));
                // The formula has to follow the value, because setting a value drops the cell's
                // formula. The same order holds for the covered cells below.
                if (entry.contains("mainFormula") && entry["mainFormula"].is_string() &&
                    !entry["mainFormula"].get<std::string>().empty())
                    sheet.setCellFormula(main, entry["mainFormula"].get<std::string>());
                if (entry.contains("style")) {
                    const json& s = entry["style"];
                    core::CellStyle style;
                    // A style that leaves fields out is filled with black text on white, left and
                    // top alignment and Arial 11, which are the values of the default style in
                    // writeMetadata.
                    style.textColor = s.contains("textColor") ? colorFromHex(stringOf(s["textColor"])) : Color{0, 0, 0, 255};
                    style.backgroundColor = s.contains("backgroundColor") ? colorFromHex(stringOf(s["backgroundColor"]))
                                                                          : Color{255, 255, 255, 255};
                    style.horizontalAlign = s.contains("horizontalAlign") ? parseAlignment(stringOf(s["horizontalAlign"]))
                                                                          : core::Alignment::LEFT;
                    style.verticalAlign = s.contains("verticalAlign") ? parseAlignment(stringOf(s["verticalAlign"]))
                                                                      : core::Alignment::TOP;
                    style.fontSize = s.contains("fontSize") ? static_cast<float>(integerOf(s["fontSize"])) : 11.0f;
                    style.fontFamily = s.contains("fontFamily") ? stringOf(s["fontFamily"]) : std::string("Arial");
                    style.bold = s.contains("bold") && boolOf(s["bold"]);
                    style.italic = s.contains("italic") && boolOf(s["italic"]);
                    sheet.setCellStyle(main, style);
                }
            }
            if (entry.contains("preservedData") && entry["preservedData"].is_object()) {
                const json& preserved = entry["preservedData"];
                for (auto it = preserved.begin(); it != preserved.end(); ++it) {
                    CellAddress address = core::types::parseCellAddress(it.key());
                    // The main cell was dealt with above; writing it again from this list would
                    // replace its value and drop its formula.
                    if (address == main) continue;
                    const json& cell = it.value();
                    // Both fields are required. If one is missing, member throws and the range is
                    // not merged.
                    sheet.setCellValue(address, parseTypedValue(stringOf(member(cell, "value")), stringOf(member(cell, "type"))));
                    if (cell.contains("formula") && cell["formula"].is_string() &&
                        !cell["formula"].get<std::string>().empty())
                        sheet.setCellFormula(address, cell["formula"].get<std::string>());
                }
            }
            auto result = merges.merge(range);
            // A refused merge comes back as a result, not as an exception, so it is reported here
            // with the service's message, and the loop goes on.
            if (result.isOk())
                std::cout << "[DEBUG] Successfully merged cells: " << rangeText << std::endl;
            else
                std::cout << "[WARNING] Failed to restore merge " << rangeText << ": " << result.error.message << std::endl;
        } catch (const std::exception& e) {
            std::cout << "[ERROR] Exception while restoring merge: " << e.what() << std::endl;
        }
    }
    std::cout << "[DEBUG] readMergedCells completed" << std::endl;
}

// The second half of loading, run with the list from readMetadata after the cells are in the
// sheets. It finds each sheet by name and leaves the work to readMergedCells; a sheet that no
// longer exists under that name is logged and skipped.
void JSONMetadataHandler::restorePendingMergedCells(api::Spreadsheet& spreadsheet,
                                                    const std::vector<PendingMergedCells>& pending) {
    std::cout << "[DEBUG] restorePendingMergedCells called, pending count: " << pending.size() << std::endl;
    if (pending.empty()) {
        std::cout << "[DEBUG] No pending merged cells to restore" << std::endl;
        return;
    }
    for (const PendingMergedCells& entry : pending) {
        std::cout << "[DEBUG] Restoring merged cells for sheet: " << entry.sheetName << std::endl;
        // The shared pointer held here keeps the sheet alive while readMergedCells works on a
        // plain reference to it.
        std::shared_ptr<storage::Sheet> sheet = api::findSheetByName(spreadsheet, entry.sheetName);
        if (!sheet) {
            std::cout << "[WARNING] Could not find sheet '" << entry.sheetName << "' for merged cells restoration"
                      << std::endl;
            continue;
        }
        readMergedCells(entry.mergedCells, *sheet);
        std::cout << "[DEBUG] Sheet '" << entry.sheetName << "' now has " << sheet->getMergedRegions().size()
                  << " merged regions" << std::endl;
    }
    std::cout << "[DEBUG] Pending merged cells restored" << std::endl;
}

}  // namespace spreadsheet::services::persistence
