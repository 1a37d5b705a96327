#pragma once
// A registry of named macro texts, global or per sheet, and a thin context
// that gives a macro access to one sheet. Executing a macro only announces
// its text; nothing is interpreted.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/core/interfaces/sheet.h"

namespace spreadsheet::macros {

class MacroContext {
public:
    explicit MacroContext(core::interfaces::ISheet& target) : target(target) {}
    virtual ~MacroContext() = default;

    virtual core::types::CellValue getCellValue(const core::types::CellAddress& address) {
        return target.getCellValue(address);
    }
    virtual core::Cell getCell(const core::types::CellAddress& address) { return target.getCell(address); }
    virtual std::string getName() { return target.getName(); }

private:
    core::interfaces::ISheet& target;
};

// Answers the context macros currently run in, or null.
class IMacroContextSource {
public:
    virtual ~IMacroContextSource() = default;
    virtual MacroContext* currentContext() = 0;
};

class MacroEngine {
public:
    explicit MacroEngine(IMacroContextSource* contextSource = nullptr) : contextSource(contextSource) {}
    virtual ~MacroEngine() = default;

    // With a sheet name the text goes to that sheet's macros, without one to
    // the global ones; an existing entry is replaced.
    virtual void registerMacro(const std::string& name, const std::string& text,
                               const std::optional<std::string>& sheetName = std::nullopt);
    virtual std::vector<std::string> getGlobalMacroNames() const;
    // Looks the name up for the current context's sheet, then globally, and
    // writes "Executing macro: <text>" when found.
    virtual void execute(const std::string& name);
    virtual bool isRunning() const { return false; }
    virtual void stop() {}

    // The text execute would pick, if any.
    std::optional<std::string> resolve(const std::string& name) const;

private:
    std::unordered_map<std::string, std::string> globalMacros;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> perSheetMacros;
    IMacroContextSource* contextSource;
};

}  // namespace spreadsheet::macros
