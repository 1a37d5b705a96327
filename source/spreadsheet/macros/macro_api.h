#pragma once
// What a running sheet macro reaches of its sheet and workbook: values,
// formulas, styles, merged regions, conditional formats, sizes, column types,
// the selection, the workbook's sheets, macro variables, the database macro
// interface and simple messages. Addresses and ranges arrive as A1 text.
//
// The sheet is held weakly: once the workbook removes it (or it is freed),
// every operation on it raises instead of reaching a sheet that is gone.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "spreadsheet/core/types/color.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::api {
class Spreadsheet;
}
namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::macros {

class DatabaseMacroAPI;

struct MacroNull {
    bool operator==(const MacroNull&) const = default;
};

// Nothing, null, text, number, 32-bit integer or boolean.
using MacroValue = std::variant<std::monostate, MacroNull, std::string, double, int32_t, bool>;

// "" for nothing, "null", the text itself, numbers in decimal, "true"/"false".
std::string macroValueText(const MacroValue& value);
core::types::CellValue macroValueToCell(const MacroValue& value);
MacroValue cellToMacroValue(const core::types::CellValue& value);

// Colour names (any case), "#RRGGBB", or black; alpha is always 255. A
// "#" text with a bad hexadecimal digit raises.
core::types::Color parseColor(const std::string& text);
// "#RRGGBB" in upper case.
std::string colorText(const core::types::Color& color);

class MacroAPI {
public:
    using SheetPtr = std::shared_ptr<storage::Sheet>;
    using Options = std::unordered_map<std::string, std::string>;

    MacroAPI(api::Spreadsheet* spreadsheet, const SheetPtr& sheet, const std::string& macroName);
    virtual ~MacroAPI() = default;

    // The sheet, or null once it was removed from its workbook.
    virtual SheetPtr getSheet();
    virtual api::Spreadsheet* getSpreadsheet() { return spreadsheet; }
    const std::string& getMacroName() const { return macroName; }

    virtual void setValue(const std::string& address, const MacroValue& value);
    virtual MacroValue getValue(const std::string& address);
    virtual void rewriteCell(const std::string& address, const std::string& text);
    virtual std::string getFormula(const std::string& address);
    virtual void clearCell(const std::string& address);
    virtual void clearRange(const std::string& range);
    virtual void setStyleProperty(const std::string& address, const std::string& property, const MacroValue& value);
    virtual MacroValue getStyleProperty(const std::string& address, const std::string& property);
    virtual void mergeRange(const std::string& range);
    virtual void unmergeRange(const std::string& range);
    virtual bool isMerged(const std::string& address);
    virtual std::string getMergedRange(const std::string& address);
    virtual void setColumnType(int32_t column, const std::string& typeName);
    virtual void setColumnTypeOption(int32_t column, const std::string& typeName, const Options& options);
    virtual std::string addConditionalFormat(const std::string& range, const std::string& operatorName,
                                             const MacroValue& value, const Options& styleOptions,
                                             int32_t priority);
    virtual void removeConditionalFormat(const std::string& ruleId);
    virtual void clearConditionalFormats(const std::string& range);
    virtual void setRowHeight(int32_t row, float height);
    virtual float getRowHeight(int32_t row);
    virtual void setColumnWidth(int32_t column, float width);
    virtual float getColumnWidth(int32_t column);
    virtual std::vector<std::string> findCells(const MacroValue& value, const std::string& range);
    virtual int32_t replaceValue(const MacroValue& find, const MacroValue& replacement, const std::string& range);
    virtual std::string getSheetName();
    virtual void renameSheet(const std::string& name);
    virtual void activateSheet(const std::string& name);
    virtual SheetPtr addSheet(const std::string& name);
    virtual bool removeSheet(const std::string& name);
    virtual std::vector<std::string> getSheetNames();
    virtual void select(const std::string& range);
    virtual std::string getSelection();
    virtual void addToSelection(const std::string& range);
    virtual void setVariable(const std::string& name, const MacroValue& value);
    virtual MacroValue getVariable(const std::string& name);
    virtual void clearVariables() { variables.clear(); }
    virtual DatabaseMacroAPI* getDatabaseApi() { return databaseApi; }
    virtual bool dbConnect(const std::string& connectionText, const std::string& name);
    virtual std::vector<MacroValue> dbQuery(const std::string& query, const std::vector<MacroValue>& parameters);
    virtual bool dbImportQuery(const std::string& query, const std::string& targetCell, bool includeHeaders);
    virtual bool dbExportRange(const std::string& range, const std::string& table, const std::string& mode);
    // Nothing is displayed; the text that would be.
    virtual std::string showMessage(const std::string& message, const std::string& title);
    virtual std::string prompt(const std::string& message, const std::string& defaultValue);
    virtual std::string now();
    virtual MacroValue zero() { return 0.0; }

private:
    // The sheet, or an exception saying it was removed.
    SheetPtr liveSheet();

    api::Spreadsheet* spreadsheet;
    std::weak_ptr<storage::Sheet> sheet;
    std::string macroName;
    std::unordered_map<std::string, std::string> variables;
    DatabaseMacroAPI* databaseApi = nullptr;
};

}  // namespace spreadsheet::macros
