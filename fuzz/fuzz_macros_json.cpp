// Macros JSON: a refused document removes no macro (those it stored before
// the failing element stay); what is read writes back to JSON that reads and
// writes again unchanged.

#include <algorithm>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "spreadsheet/macros/sheet_macro_manager.h"

using spreadsheet::macros::SheetMacroManager;

namespace {

// The manager's document with its macros in id order (they are kept unordered).
nlohmann::json ordered(const SheetMacroManager& manager) {
    nlohmann::json document = manager.toJSON();
    auto& list = document["macros"];
    std::sort(list.begin(), list.end(),
              [](const nlohmann::json& a, const nlohmann::json& b) { return a.at("id") < b.at("id"); });
    return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json document =
        nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return 0;

    SheetMacroManager manager(nullptr);
    manager.fromJSON({{"version", "1.0"},
                      {"macros",
                       {{{"id", "kept"},
                         {"name", "Kept"},
                         {"sheetName", "Sheet1"},
                         {"code", "SET x 1"},
                         {"lastModified", "20240102T030405"}}}}});
    try {
        manager.fromJSON(document);
    } catch (const std::exception&) {
        FUZZ_CHECK(manager.getMacro("kept").has_value());
        return 0;
    }
    const nlohmann::json first = ordered(manager);
    SheetMacroManager again(nullptr);
    again.fromJSON(first);
    FUZZ_CHECK(ordered(again) == first);
    return 0;
}
