#pragma once
// Per-sheet macros of one workbook: a short script attached to a sheet by
// name, with an enabled flag, triggers and metadata. Macros run through a
// line runner, fire on sheet events whose trigger is enabled, are saved and
// restored as one JSON document and are read from and written to code files.
//
// The runner reaches nothing but the sheet's MacroAPI: no files, processes or
// environment. SET_CELL, GET_CELL, MERGE and FORMAT lines change nothing and
// are only reported as executed; MESSAGE lines go to MacroAPI::showMessage.
// Code is capped at 1 MiB, which also bounds a run's steps and transcript, and
// sheet events reached while a macro of the same manager runs start nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet/core/types/address.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/macros/macro_api.h"

namespace spreadsheet::api {
class Spreadsheet;
}

namespace spreadsheet::macros {

enum class MacroTrigger : int32_t {
    Manual = 0,
    OnSheetOpen = 1,
    OnSheetClose = 2,
    OnCellChange = 3,
    OnSelectionChange = 4,
    OnFormulaChange = 5,
    OnDataEntry = 6,
    OnBeforeSave = 7,
    OnAfterSave = 8,
    OnTimer = 9,
    OnRowInsert = 10,
    OnRowDelete = 11,
    OnColumnInsert = 12,
    OnColumnDelete = 13,
    OnMerge = 14,
    OnUnmerge = 15,
    OnSort = 16,
    OnFilter = 17,
    OnFormat = 18,
};

// The member's name, e.g. "OnCellChange".
const char* macroTriggerName(MacroTrigger trigger);

using MacroClock = std::chrono::system_clock;

// Local time as "YYYYMMDDTHHMMSS" with ".fraction" (up to seven digits) when
// the fraction is not zero; parsing raises on any other form.
std::string macroTimeText(MacroClock::time_point time);
MacroClock::time_point parseMacroTimeText(const std::string& text);

// Longest accepted macro code, in bytes.
inline constexpr size_t kMaxMacroCodeBytes = 1024 * 1024;

struct SheetMacroInfo {
    std::string id;
    std::string name;
    std::string sheetName;
    std::string fileName;
    std::string code;
    std::string language = "stub";
    std::string description;
    MacroClock::time_point lastModified{};
    bool enabled = true;
    std::vector<std::string> triggers;
    std::unordered_map<std::string, std::string> metadata;

    bool operator==(const SheetMacroInfo&) const = default;
};

struct MacroExecutionResult {
    bool success = false;
    std::string output;
    std::string error;
    MacroClock::time_point startTime{};
    MacroClock::time_point endTime{};
    uint64_t linesExecuted = 0;
    MacroValue value;
};

struct MacroStatistics {
    uint64_t totalMacros = 0;
    uint64_t enabledMacros = 0;
    uint64_t sheetsWithMacros = 0;
    uint64_t storedResults = 0;
    uint64_t successfulResults = 0;
    uint64_t failedResults = 0;
};

// Runs the code line by line; `api` may be null (MESSAGE lines are then only reported).
MacroExecutionResult runMacroCommands(const std::string& code, MacroAPI* api);

class SheetMacroManager {
public:
    explicit SheetMacroManager(api::Spreadsheet* spreadsheet);
    virtual ~SheetMacroManager() = default;

    virtual std::string createMacro(const std::string& sheetName, const std::string& name, const std::string& code,
                                    const std::string& description);
    virtual std::string loadMacroFromFile(const std::string& sheetName, const std::string& path);
    virtual void exportMacroToFile(const std::string& id, const std::string& path);
    virtual std::optional<SheetMacroInfo> getMacroForSheet(const std::string& sheetName) const;
    virtual bool removeMacroForSheet(const std::string& sheetName);
    virtual void updateMacroCode(const std::string& id, const std::string& code);
    virtual void setMacroEnabled(const std::string& id, bool enabled);
    virtual MacroExecutionResult executeMacro(const std::string& sheetName);
    virtual MacroExecutionResult executeMacroById(const std::string& id);
    virtual std::vector<MacroExecutionResult> fireTrigger(MacroTrigger trigger, const std::string& sheetName);
    virtual void addTrigger(const std::string& id, MacroTrigger trigger);
    virtual void removeTrigger(const std::string& id, MacroTrigger trigger);
    virtual void setTriggerEnabled(MacroTrigger trigger, bool enabled) { triggerEnabled[trigger] = enabled; }
    virtual std::vector<MacroExecutionResult> onSheetOpen(const std::string& sheetName);
    virtual std::vector<MacroExecutionResult> onSheetClose(const std::string& sheetName);
    virtual std::vector<MacroExecutionResult> onCellChanged(const std::string& sheetName,
                                                            const core::types::CellAddress& address,
                                                            const core::types::CellValue& oldValue,
                                                            const core::types::CellValue& newValue);
    virtual std::vector<MacroExecutionResult> onSelectionChanged(const std::string& sheetName,
                                                                 const core::types::CellRange& range);
    virtual nlohmann::json toJSON() const;
    virtual void fromJSON(const nlohmann::json& document);
    virtual std::vector<std::string> getMacroIds() const;
    virtual std::vector<std::string> getSheetsWithMacros() const;
    virtual std::optional<SheetMacroInfo> getMacro(const std::string& id) const;
    virtual std::optional<MacroExecutionResult> getLastResult(const std::string& id) const;
    virtual bool hasMacroForSheet(const std::string& sheetName) const { return sheetMacros.count(sheetName) > 0; }
    virtual MacroStatistics getStatistics() const;

    api::Spreadsheet* getSpreadsheet() const { return spreadsheet; }
    // The sheet's interface, when one was made and its sheet still exists.
    MacroAPI* getMacroApi(const std::string& sheetName);

protected:
    // Makes the interface a sheet's macros run with.
    virtual std::unique_ptr<MacroAPI> makeApi(const std::shared_ptr<storage::Sheet>& sheet,
                                              const std::string& macroName);

private:
    SheetMacroInfo& macroOrThrow(const std::string& id);
    // The sheet's interface, made (or remade when its sheet is gone) when the sheet exists.
    MacroAPI* ensureApi(const std::string& sheetName, const std::string& macroName);

    api::Spreadsheet* spreadsheet;
    std::unordered_map<std::string, SheetMacroInfo> macros;
    std::unordered_map<std::string, std::unique_ptr<MacroAPI>> apis;
    std::unordered_map<std::string, std::string> sheetMacros;
    std::unordered_map<std::string, MacroExecutionResult> lastResults;
    std::unordered_map<MacroTrigger, bool> triggerEnabled;
    bool running = false;
};

}  // namespace spreadsheet::macros
