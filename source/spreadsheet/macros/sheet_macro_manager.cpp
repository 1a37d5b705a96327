#include "spreadsheet/macros/sheet_macro_manager.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/storage/paged/paged_files.h"

namespace spreadsheet::macros {

using core::errors::EngineException;

SheetMacroInfo SheetMacroManager::saveMacro(const std::string& sheetName, const std::string& code, bool enabled) {
    SheetMacroInfo& info = macros[sheetName];
    info.sheetName = sheetName;
    info.code = code;
    info.enabled = enabled;
    return info;
}

void SheetMacroManager::loadMacroFile(const std::string& sheetName, const std::string& path) {
    if (!std::filesystem::is_regular_file(path)) throw EngineException("Macro file '" + path + "' not found");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) throw EngineException("Failed to read macro file '" + path + "'");
    saveMacro(sheetName, text.str());
    macros[sheetName].fileName = path;
}

void SheetMacroManager::exportMacroFile(const std::string& sheetName, const std::string& path) {
    auto it = macros.find(sheetName);
    if (it == macros.end()) throw EngineException("Macro '" + sheetName + "' not found");
    storage::paged::replaceFileContents(path, it->second.code);
    it->second.fileName = path;
}

std::optional<SheetMacroInfo> SheetMacroManager::findMacro(const std::string& sheetName) const {
    auto it = macros.find(sheetName);
    if (it == macros.end()) return std::nullopt;
    return it->second;
}

MacroExecutionResult SheetMacroManager::executeMacro(const std::string& sheetName) {
    MacroExecutionResult result;
    auto it = macros.find(sheetName);
    if (it == macros.end())
        result.error = "No macro for sheet '" + sheetName + "'";
    else if (!it->second.enabled)
        result.error = "Macro is disabled";
    else
        result.error = "Macro execution is not supported";
    return result;
}

std::vector<SheetMacroInfo> SheetMacroManager::listMacros() const {
    std::vector<SheetMacroInfo> list;
    for (const auto& [name, info] : macros) list.push_back(info);
    return list;
}

}  // namespace spreadsheet::macros
