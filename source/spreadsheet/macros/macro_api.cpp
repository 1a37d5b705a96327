/*
 * Gives a macro its operations on one sheet, on the workbook around it and on a database.
 * Arguments arrive as text addresses and loosely typed macro values; helpers at the top turn them
 * into cell values, colours, column types and operators, and turn results back. Sheet operations
 * first fetch the sheet through liveSheet, which raises an error once that sheet is gone. Workbook
 * and database operations instead report an absent workbook or database by a false, null or empty
 * result, or do nothing. Script variables live in the object itself, as text.
 */
#include "spreadsheet/macros/macro_api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"
#include "spreadsheet/macros/database_macro_api.h"
#include "spreadsheet/services/cache/cache_files.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::macros {

using core::errors::EngineException;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellType;
using core::types::CellValue;
using core::types::Color;
using core::types::parseCellAddress;
using core::types::parseCellRange;
using formatting::ConditionalCondition;

namespace {

// Merges several lambdas into one visitor, so std::visit picks the lambda by the exact type held.
// No deduction guide is declared, so the braced use in macroValueText relies on C++20 aggregate
// deduction.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Numbers count as true unless they are zero. Text must be exactly "true" or "false" in lower
// case; "True", "1", the null value and the empty value all raise an error that quotes the value's
// text.
bool macroValueToBool(const MacroValue& value) {
    if (auto b = std::get_if<bool>(&value)) return *b;
    if (auto i = std::get_if<int32_t>(&value)) return *i != 0;
    if (auto d = std::get_if<double>(&value)) return *d != 0.0;
    if (auto t = std::get_if<std::string>(&value)) {
        if (*t == "true") return true;
        if (*t == "false") return false;
    }
    throw EngineException("Cannot convert '" + macroValueText(value) + "' to a boolean");
}

// Turns a failed result into an exception carrying the same message, so a failed cell write stops
// the caller instead of passing unnoticed.
void check(const core::errors::Result<void>& result) {
    if (!result.isOk()) throw EngineException(result.error.message);
}

// Matching ignores case, and a name not listed here gives Text instead of an error. The short form
// "bool" counts as Boolean only when allowBool is set: setColumnTypeOption accepts it, while
// setColumnType turns it into Text.
CellType columnTypeCode(const std::string& name, bool allowBool) {
    const std::string lowered = services::cache::fullLowerText(name);
    if (lowered == "number") return CellType::Number;
    if (lowered == "boolean" || (allowBool && lowered == "bool")) return CellType::Boolean;
    if (lowered == "date") return CellType::Date;
    if (lowered == "time") return CellType::Time;
    if (lowered == "datetime") return CellType::DateTime;
    return CellType::Text;
}

// Matching ignores case but takes the names only in this joined spelling, so "GreaterEqual" is
// found and ">=" is not. An unknown name falls back to Equal without an error.
ConditionalCondition::Operator operatorOfName(const std::string& name) {
    using Op = ConditionalCondition::Operator;
    static const std::pair<const char*, Op> table[] = {
        {"equal", Op::Equal},           {"notequal", Op::NotEqual},
        {"greater", Op::GreaterThan},   {"less", Op::LessThan},
        {"greaterequal", Op::GreaterThanOrEqual}, {"lessequal", Op::LessThanOrEqual},
        {"contains", Op::Contains},     {"notcontains", Op::NotContains},
        {"beginswith", Op::StartsWith}, {"endswith", Op::EndsWith},
    };
    const std::string lowered = services::cache::fullLowerText(name);
    for (const auto& [key, op] : table)
        if (lowered == key) return op;
    return Op::Equal;
}

// The whole text has to be a decimal integer that fits 32 bits. "12" gives 12 and "-3" gives -3,
// while "2x" fails because parsing stops before the end; "+2", " 2" and an empty text fail too.
int32_t integerOption(const std::string& key, const std::string& text) {
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        throw EngineException("Invalid integer '" + text + "' for option '" + key + "'");
    return value;
}

}  // namespace

// The empty value becomes an empty text while null becomes the word "null", so the two stay
// distinguishable. setVariable stores this text, so a changed spelling here also changes what
// getVariable returns.
std::string macroValueText(const MacroValue& value) {
    return std::visit(Overloaded{[](std::monostate) { return std::string(); },
                                 [](MacroNull) { return std::string("null"); },
                                 [](const std::string& text) { return text; },
                                 [](double number) {
                                     char buffer[64];
                                     // Without a format argument to_chars writes the shortest text
                                     // that reads back as the same double, independent of the
                                     // locale: 0.1 gives "0.1" and 2.0 gives "2". Such text is far
                                     // shorter than 64 characters, so the error code can be
                                     // ignored.
                                     auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
                                     (void)error;
                                     return std::string(buffer, end);
                                 },
                                 [](int32_t number) { return std::to_string(number); },
                                 [](bool flag) { return std::string(flag ? "true" : "false"); }},
                      value);
}

// Text stays text even when it looks like a number: the string "5" becomes a text cell, the
// integer 5 a number cell with integer precision. Empty and null values reach the last line and
// become the texts "" and "null".
CellValue macroValueToCell(const MacroValue& value) {
    if (auto t = std::get_if<std::string>(&value)) return CellValue::fromText(*t);
    if (auto d = std::get_if<double>(&value)) return CellValue::fromNumberFormatted(*d);
    if (auto i = std::get_if<int32_t>(&value))
        return CellValue::fromNumberFormatted(*i, core::types::NumberPrecision::Integer);
    if (auto b = std::get_if<bool>(&value)) return CellValue::fromBoolean(*b);
    return CellValue::fromText(macroValueText(value));
}

// Numbers and booleans keep their type; any other cell kind reaches the macro as its display text.
// A value written as an integer is therefore not promised to come back as the integer alternative.
MacroValue cellToMacroValue(const CellValue& value) {
    if (value.isNumber()) return value.asNumber();
    if (value.isBoolean()) return value.asBoolean();
    return value.toString();
}

// Accepts a listed colour name in any case, or "#RRGGBB". A seven-character text starting with '#'
// but holding a bad digit raises an error, while text of any other shape, such as "#FFF" or an
// unknown name, gives opaque black.
Color parseColor(const std::string& text) {
    static const std::pair<const char*, Color> names[] = {
        {"red", {255, 0, 0, 255}},     {"green", {0, 255, 0, 255}},     {"blue", {0, 0, 255, 255}},
        {"cyan", {0, 255, 255, 255}},  {"magenta", {255, 0, 255, 255}}, {"yellow", {255, 255, 0, 255}},
        {"white", {255, 255, 255, 255}}, {"black", {0, 0, 0, 255}},     {"gray", {128, 128, 128, 255}},
        {"grey", {128, 128, 128, 255}},
    };
    const std::string lowered = services::cache::fullLowerText(text);
    for (const auto& [name, color] : names)
        if (lowered == name) return color;
    if (text.size() == 7 && text[0] == '#') {
        uint8_t parts[3];
        for (int i = 0; i < 3; ++i) {
            const char* first = text.data() + 1 + 2 * i;
            // Each pass reads two hex digits, so "#FF8000" gives 255, 128, 0. Two digits cannot
            // exceed 255; checking the end pointer rejects a pair like "1G", where parsing
            // succeeds after one digit.
            auto [end, error] = std::from_chars(first, first + 2, parts[i], 16);
            if (error != std::errc() || end != first + 2) throw EngineException("Invalid colour '" + text + "'");
        }
        return Color{parts[0], parts[1], parts[2], 255};
    }
    return Color{0, 0, 0, 255};
}

// Alpha is dropped, so a colour sent through this and parseColor comes back opaque. The buffer
// holds exactly seven characters and the terminator.
std::string colorText(const Color& color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", color.r, color.g, color.b);
    return text;
}

// The sheet is held weakly, so a stored macro object does not keep a sheet alive. The workbook may
// be null, which leaves the database interface null as well.
MacroAPI::MacroAPI(api::Spreadsheet* spreadsheet, const SheetPtr& sheet, const std::string& macroName)
    : spreadsheet(spreadsheet), sheet(sheet), macroName(macroName),
      databaseApi(spreadsheet ? spreadsheet->getDatabaseMacroAPI() : nullptr) {}

// Returns null when the sheet has been destroyed or is no longer listed in the workbook. Without a
// workbook there is no list to check, so a sheet that is still alive is enough.
MacroAPI::SheetPtr MacroAPI::getSheet() {
    SheetPtr held = sheet.lock();
    if (!held || !spreadsheet) return held;
    // A removed sheet may still be kept alive elsewhere (undo history).
    const auto sheets = spreadsheet->getSheets();
    return std::find(sheets.begin(), sheets.end(), held) != sheets.end() ? held : nullptr;
}

// Entry point for the sheet operations below. The returned shared pointer keeps the sheet alive
// while the caller works with it, so methods needing several steps hold it in a local variable
// instead of asking again.
MacroAPI::SheetPtr MacroAPI::liveSheet() {
    SheetPtr held = getSheet();
    if (!held) throw EngineException("The sheet of macro '" + macroName + "' no longer exists");
    return held;
}

void MacroAPI::setValue(const std::string& address, const MacroValue& value) {
    check(liveSheet()->setCellValue(parseCellAddress(address), macroValueToCell(value)));
}

MacroValue MacroAPI::getValue(const std::string& address) {
    return cellToMacroValue(liveSheet()->getCellValue(parseCellAddress(address)));
}

void MacroAPI::rewriteCell(const std::string& address, const std::string&) {
    SheetPtr held = liveSheet();
    const CellAddress at = parseCellAddress(address);
    held->setCellRecord(at, held->getCellRecord(at));
}

std::string MacroAPI::getFormula(const std::string& address) {
    return liveSheet()->getFormula(parseCellAddress(address));
}

void MacroAPI::clearCell(const std::string& address) { check(liveSheet()->clearCell(parseCellAddress(address))); }

void MacroAPI::clearRange(const std::string& range) { check(liveSheet()->clearRange(parseCellRange(range))); }

// Reads the cell's whole style, changes one field and writes the whole style back, which leaves
// the other properties as they were. An unknown property or a value that is no boolean raises an
// error before the write, so the cell stays untouched. A colour value that is not text leaves the
// colour unchanged.
void MacroAPI::setStyleProperty(const std::string& address, const std::string& property, const MacroValue& value) {
    SheetPtr held = liveSheet();
    const CellAddress at = parseCellAddress(address);
    core::CellStyle style = held->getCellStyle(at);
    const std::string* text = std::get_if<std::string>(&value);
    if (property == "bold")
        style.bold = macroValueToBool(value);
    else if (property == "italic")
        style.italic = macroValueToBool(value);
    else if (property == "underline")
        style.underline = macroValueToBool(value);
    else if (property == "textColor") {
        if (text) style.textColor = parseColor(*text);
    } else if (property == "backgroundColor") {
        if (text) style.backgroundColor = parseColor(*text);
    } else
        throw EngineException("Unknown style property: " + property);
    held->setCellStyle(at, style);
}

// Colours come back as "#RRGGBB" text, a form setStyleProperty accepts again. The property names
// have to match the ones handled there.
MacroValue MacroAPI::getStyleProperty(const std::string& address, const std::string& property) {
    const core::CellStyle style = liveSheet()->getCellStyle(parseCellAddress(address));
    if (property == "bold") return style.bold;
    if (property == "italic") return style.italic;
    if (property == "underline") return style.underline;
    if (property == "textColor") return colorText(style.textColor);
    if (property == "backgroundColor") return colorText(style.backgroundColor);
    throw EngineException("Unknown style property: " + property);
}

void MacroAPI::mergeRange(const std::string& range) {
    // The top-left cell's record stays the region's content.
    SheetPtr held = liveSheet();
    const CellRange region = parseCellRange(range);
    held->mergeCells(region, held->getCellRecord(region.start));
}

void MacroAPI::unmergeRange(const std::string& range) { liveSheet()->unmergeAndRestore(parseCellRange(range)); }

bool MacroAPI::isMerged(const std::string& address) { return liveSheet()->isMergedCell(parseCellAddress(address)); }

std::string MacroAPI::getMergedRange(const std::string& address) {
    return liveSheet()->getMergedRange(parseCellAddress(address)).toString();
}

void MacroAPI::setColumnType(int32_t column, const std::string& typeName) {
    liveSheet()->setColumnType(static_cast<uint64_t>(column), static_cast<int32_t>(columnTypeCode(typeName, false)));
}

// Options refine the type only when its leading key is present: trueValue for booleans,
// decimalPlaces for numbers. Otherwise the column gets a plain spec of that type, and keys
// belonging to another type are ignored.
void MacroAPI::setColumnTypeOption(int32_t column, const std::string& typeName, const Options& options) {
    SheetPtr held = liveSheet();
    const CellType type = columnTypeCode(typeName, true);
    data_types::ColumnTypeSpec spec(type);
    auto option = [&](const char* key) -> const std::string* {
        auto it = options.find(key);
        return it == options.end() ? nullptr : &it->second;
    };
    if (type == CellType::Boolean) {
        // The other two keys count only alongside trueValue. A missing falseValue becomes "false",
        // and caseSensitive is on only for the exact text "true".
        if (const std::string* trueValue = option("trueValue")) {
            data_types::BooleanFormat format;
            format.trueValue = *trueValue;
            const std::string* falseValue = option("falseValue");
            format.falseValue = falseValue ? *falseValue : "false";
            const std::string* caseSensitive = option("caseSensitive");
            format.caseSensitive = caseSensitive && *caseSensitive == "true";
            spec.setBooleanFormat(format);
        }
    } else if (type == CellType::Number) {
        // A currency is looked at only when decimalPlaces is given. With "2" and currency "EUR"
        // the column gets currencyFormat("EUR", 2); with "2" alone it gets decimalFormat(2). A bad
        // count raises an error before the column is changed.
        if (const std::string* places = option("decimalPlaces")) {
            const int32_t count = integerOption("decimalPlaces", *places);
            if (const std::string* currency = option("currency"))
                spec.setNumberFormat(data_types::NumberFormat::currencyFormat(*currency, count));
            else
                spec.setNumberFormat(data_types::NumberFormat::decimalFormat(count));
        }
    }
    held->setColumnTypeSpec(static_cast<uint64_t>(column), spec);
}

// Builds a rule that compares cell values and hands it to the sheet's conditional formatting. The
// returned text identifies the rule, and removeConditionalFormat takes such an id. Both colours
// are parsed before the rule is added, so a bad colour adds nothing.
std::string MacroAPI::addConditionalFormat(const std::string& range, const std::string& operatorName,
                                           const MacroValue& value, const Options& styleOptions, int32_t priority) {
    SheetPtr held = liveSheet();
    const CellRange region = parseCellRange(range);
    ConditionalCondition condition;
    condition.type = ConditionalCondition::Type::CellValue;
    condition.operator_ = operatorOfName(operatorName);
    // The test relies on the order of the variant's alternatives: those at index 0 and 1 add no
    // comparison value. Reordering the alternatives would change which values reach the condition.
    if (value.index() >= 2) condition.values.push_back(macroValueToCell(value));

    formatting::ConditionalStyle style;
    auto flag = [&](const char* key) {
        auto it = styleOptions.find(key);
        return it != styleOptions.end() && it->second == "true";
    };
    if (auto it = styleOptions.find("textColor"); it != styleOptions.end()) {
        style.fontColor = parseColor(it->second);
        style.hasFontColor = true;
    }
    if (auto it = styleOptions.find("backgroundColor"); it != styleOptions.end()) {
        style.backgroundColor = parseColor(it->second);
        style.hasBackgroundColor = true;
    }
    // The value and its "has" mark are set together, so "bold" given as "false" means the rule
    // says nothing about bold; it does not switch bold off.
    style.fontBold = style.hasFontBold = flag("bold");
    style.fontItalic = style.hasFontItalic = flag("italic");
    style.fontUnderline = style.hasFontUnderline = flag("underline");
    return held->getConditionalFormatting()->addRule(region, condition, style, "", priority);
}

void MacroAPI::removeConditionalFormat(const std::string& ruleId) {
    liveSheet()->getConditionalFormatting()->removeRule(ruleId);
}

void MacroAPI::clearConditionalFormats(const std::string& range) {
    SheetPtr held = liveSheet();
    held->getConditionalFormatting()->removeRulesInRange(parseCellRange(range));
}

void MacroAPI::setRowHeight(int32_t row, float height) { liveSheet()->setRowHeight(static_cast<uint64_t>(row), height); }

float MacroAPI::getRowHeight(int32_t row) { return liveSheet()->getRowHeight(static_cast<uint64_t>(row)); }

void MacroAPI::setColumnWidth(int32_t column, float width) {
    liveSheet()->setColumnWidth(static_cast<uint64_t>(column), width);
}

float MacroAPI::getColumnWidth(int32_t column) { return liveSheet()->getColumnWidth(static_cast<uint64_t>(column)); }

// Returns the addresses of matching cells, row by row and left to right, with both corners
// included. An empty range means the sheet's data range. An empty or null search value matches no
// cell.
std::vector<std::string> MacroAPI::findCells(const MacroValue& value, const std::string& range) {
    SheetPtr held = liveSheet();
    const CellRange region = range.empty() ? held->computeDataRange() : parseCellRange(range);
    std::vector<std::string> found;
    // The 64-bit counters can step past an end at the largest 32-bit index without overflowing;
    // the address is narrowed back for each cell.
    for (int64_t row = region.start.row.value; row <= region.end.row.value; ++row) {
        for (int64_t column = region.start.column.value; column <= region.end.column.value; ++column) {
            const CellAddress at(static_cast<int32_t>(row), static_cast<int32_t>(column));
            const CellValue cell = held->getCellValue(at);
            bool match = false;
            // Text is compared with the cell's display text, so the string "5" can also match a
            // number cell shown that way. Numbers match only number cells, by exact equality, and
            // booleans only boolean cells.
            if (auto t = std::get_if<std::string>(&value))
                match = cell.toString() == *t;
            else if (auto d = std::get_if<double>(&value))
                match = cell.isNumber() && cell.asNumber() == *d;
            else if (auto i = std::get_if<int32_t>(&value))
                match = cell.isNumber() && cell.asNumber() == static_cast<double>(*i);
            else if (auto b = std::get_if<bool>(&value))
                match = cell.isBoolean() && cell.asBoolean() == *b;
            if (match) found.push_back(at.toString());
        }
    }
    return found;
}

// The matches are collected before the first write, so a replacement equal to the searched value
// is not found again. Each write looks the sheet up anew; if one fails, the error leaves the
// earlier replacements in place and the count is lost.
int32_t MacroAPI::replaceValue(const MacroValue& find, const MacroValue& replacement, const std::string& range) {
    int32_t count = 0;
    for (const std::string& address : findCells(find, range)) {
        setValue(address, replacement);
        ++count;
    }
    return count;
}

std::string MacroAPI::getSheetName() { return liveSheet()->getSheetName(); }

void MacroAPI::renameSheet(const std::string& name) { check(liveSheet()->rename(name)); }

// The workbook is switched by index, so the sheet found by name is looked for again by identity to
// learn its position. An unknown name or an absent workbook changes nothing and raises no error.
void MacroAPI::activateSheet(const std::string& name) {
    if (!spreadsheet) return;
    auto found = spreadsheet->getSheetByName(name);
    if (!found.isOk()) return;
    const uint64_t count = spreadsheet->getSheetCount();
    for (uint64_t index = 0; index < count; ++index) {
        auto candidate = spreadsheet->getSheetByIndex(index);
        if (candidate.isOk() && candidate.value() == found.value()) {
            spreadsheet->setActiveSheetIndex(index);
            return;
        }
    }
}

// Null means there is no workbook, or the sheet could not be created or then found by name. The
// macro itself stays bound to its original sheet.
MacroAPI::SheetPtr MacroAPI::addSheet(const std::string& name) {
    if (!spreadsheet || !spreadsheet->createSheet(name).isOk()) return nullptr;
    auto found = spreadsheet->getSheetByName(name);
    return found.isOk() ? found.value() : nullptr;
}

// Takes the first exact, case-sensitive match and passes its place in the name list as the sheet
// index, so the list has to be in index order. If a macro removes its own sheet, its later sheet
// operations raise an error.
bool MacroAPI::removeSheet(const std::string& name) {
    if (!spreadsheet) return false;
    const std::vector<std::string> names = spreadsheet->getSheetNames();
    for (uint64_t index = 0; index < names.size(); ++index)
        if (names[index] == name) return spreadsheet->deleteSheet(index).isOk();
    return false;
}

std::vector<std::string> MacroAPI::getSheetNames() {
    return spreadsheet ? spreadsheet->getSheetNames() : std::vector<std::string>{};
}

void MacroAPI::select(const std::string& range) { liveSheet()->setSelection(parseCellRange(range)); }

std::string MacroAPI::getSelection() { return liveSheet()->getActiveRange().toString(); }

void MacroAPI::addToSelection(const std::string& range) { liveSheet()->addSelection(parseCellRange(range)); }

// Only the text form is kept, so the type is lost: storing the integer 5 gives back the string
// "5", and storing true gives back "true".
void MacroAPI::setVariable(const std::string& name, const MacroValue& value) { variables[name] = macroValueText(value); }

MacroValue MacroAPI::getVariable(const std::string& name) {
    auto it = variables.find(name);
    // An unset name gives the null value, which differs from a variable that was set to null: that
    // one returns the text "null".
    if (it == variables.end()) return MacroNull{};
    return it->second;
}

// Without a database interface the answer is false, the same as for a failed connection; the
// import and export calls below follow this pattern.
bool MacroAPI::dbConnect(const std::string& connectionText, const std::string& name) {
    return databaseApi && databaseApi->connect(connectionText, name);
}

std::vector<MacroValue> MacroAPI::dbQuery(const std::string& query, const std::vector<MacroValue>& parameters) {
    if (!databaseApi) return {};
    std::vector<nlohmann::json> list;
    // Parameters keep their type and order on the way to the query. Empty and null values both
    // become JSON null, which keeps the later parameters in their positions.
    for (const MacroValue& parameter : parameters) {
        if (auto t = std::get_if<std::string>(&parameter))
            list.emplace_back(*t);
        else if (auto i = std::get_if<int32_t>(&parameter))
            list.emplace_back(*i);
        else if (auto d = std::get_if<double>(&parameter))
            list.emplace_back(*d);
        else if (auto b = std::get_if<bool>(&parameter))
            list.emplace_back(*b);
        else
            list.emplace_back(nullptr);
    }
    const nlohmann::json answer = databaseApi->executeQuery(query, list);
    std::vector<MacroValue> rows;
    // Each row is returned as one JSON text, not split into columns: a row object with a = 1
    // arrives as {"a":1}. An answer without a "rows" array gives an empty list, just as a query
    // without rows does.
    if (answer.is_object() && answer.contains("rows") && answer["rows"].is_array())
        for (const auto& row : answer["rows"]) rows.emplace_back(row.dump());
    return rows;
}

bool MacroAPI::dbImportQuery(const std::string& query, const std::string& targetCell, bool includeHeaders) {
    return databaseApi && databaseApi->importQuery(query, targetCell, includeHeaders);
}

bool MacroAPI::dbExportRange(const std::string& range, const std::string& table, const std::string& mode) {
    return databaseApi && databaseApi->exportRange(range, table, mode);
}

// Only builds and returns the text, for example "[Macro] Done"; nothing is displayed here.
std::string MacroAPI::showMessage(const std::string& message, const std::string& title) {
    return "[" + title + "] " + message;
}

// Does not wait for input: the default is the answer every time, so a macro runs through without a
// user.
std::string MacroAPI::prompt(const std::string& message, const std::string& defaultValue) {
    showMessage(message + " (returning default: " + defaultValue + ")", "Macro");
    return defaultValue;
}

// Local time such as "2026-Dec-13 00:05:07", with a fraction only when the microseconds are not
// zero. The month names come from the table, so the text does not depend on the locale.
std::string MacroAPI::now() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto current = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(current.time_since_epoch()).count() % 1000000;
    const std::time_t whole = std::chrono::system_clock::to_time_t(current);
    std::tm local{};
    // localtime_r fills the caller's own structure, so calls on several threads do not overwrite
    // each other. It counts months from 0, which fits the table, and years from 1900.
    localtime_r(&whole, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900, months[local.tm_mon],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string result = text;
    // Six padded digits keep the place value, then trailing zeros go: 120000 gives ".12" and 5
    // gives ".000005". The test for zero ensures that the trimming stops at a real digit and never
    // leaves a bare point.
    if (micros != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros));
        std::string digits = text;
        while (digits.back() == '0') digits.pop_back();
        result += digits;
    }
    return result;
}

}  // namespace spreadsheet::macros
