#pragma once
// Per-sheet macros of one workbook, kept by sheet name. This holds the code of
// each sheet's macro, reads it from and writes it to files and reports what
// running it gives; scripts are not interpreted yet, so a run of an enabled
// macro reports that it cannot execute.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace spreadsheet::api {
class Spreadsheet;
}

namespace spreadsheet::macros {

struct SheetMacroInfo {
    std::string sheetName;
    std::string code;
    std::string language = "stub";
    std::string fileName;
    bool enabled = true;
};

struct MacroExecutionResult {
    bool success = false;
    std::string output;
    std::string error;
    // Releases what the result holds.
    void destroy() {
        output.clear();
        error.clear();
    }
};

class SheetMacroManager {
public:
    explicit SheetMacroManager(api::Spreadsheet* spreadsheet) : spreadsheet(spreadsheet) {}
    virtual ~SheetMacroManager() = default;

    // Stores (or replaces) the macro of the sheet name.
    virtual SheetMacroInfo saveMacro(const std::string& sheetName, const std::string& code, bool enabled = true);
    // Stores the file's text as the sheet's macro; a missing file raises.
    virtual void loadMacroFile(const std::string& sheetName, const std::string& path);
    // Writes the sheet's macro text to the file; no macro raises.
    virtual void exportMacroFile(const std::string& sheetName, const std::string& path);
    virtual std::optional<SheetMacroInfo> findMacro(const std::string& sheetName) const;
    virtual MacroExecutionResult executeMacro(const std::string& sheetName);
    virtual std::vector<SheetMacroInfo> listMacros() const;
    virtual bool hasMacro(const std::string& sheetName) const { return macros.count(sheetName) > 0; }
    api::Spreadsheet* getSpreadsheet() const { return spreadsheet; }

private:
    api::Spreadsheet* spreadsheet;
    std::map<std::string, SheetMacroInfo> macros;
};

}  // namespace spreadsheet::macros
