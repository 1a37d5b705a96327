/*
 * Keeps macro texts in one global map plus one map per sheet and picks among them by name. Running
 * a macro goes through the same lookup that callers can query directly, so both agree on the text.
 */
#include "spreadsheet/macros/engine.h"

#include <cstdio>

namespace spreadsheet::macros {

void MacroEngine::registerMacro(const std::string& name, const std::string& text,
                                const std::optional<std::string>& sheetName) {
    if (sheetName)
        perSheetMacros[*sheetName][name] = text;
    else
        globalMacros[name] = text;
}

std::vector<std::string> MacroEngine::getGlobalMacroNames() const {
    std::vector<std::string> names;
    for (const auto& entry : globalMacros) names.push_back(entry.first);
    return names;
}

std::optional<std::string> MacroEngine::resolve(const std::string& name) const {
    // With no source, or a source answering null, the sheet step is skipped. A sheet lacking this
    // name falls through to the globals, so a sheet's macro hides a global one of the same name.
    if (MacroContext* context = contextSource ? contextSource->currentContext() : nullptr) {
        auto sheet = perSheetMacros.find(context->getName());
        if (sheet != perSheetMacros.end()) {
            auto macro = sheet->second.find(name);
            if (macro != sheet->second.end()) return macro->second;
        }
    }
    auto macro = globalMacros.find(name);
    if (macro == globalMacros.end()) return std::nullopt;
    return macro->second;
}

void MacroEngine::execute(const std::string& name) {
    if (auto text = resolve(name)) {
        std::printf("Executing macro: %s\n", text->c_str());
        std::fflush(stdout);
    }
}

}  // namespace spreadsheet::macros
