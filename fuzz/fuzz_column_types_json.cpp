// Column-type JSON: a refused document leaves the manager as it was; what is
// read writes back to JSON that reads and writes again unchanged.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "spreadsheet/data_types/column_types.h"

using spreadsheet::core::types::CellType;
using spreadsheet::data_types::ColumnTypeManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json document =
        nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return 0;

    ColumnTypeManager manager;
    manager.setSpec(2, spreadsheet::data_types::ColumnTypeSpec(CellType::Number));
    const nlohmann::json before = manager.toJSON();
    try {
        manager.fromJSON(document);
    } catch (const std::exception&) {
        FUZZ_CHECK(manager.toJSON() == before);
        return 0;
    }
    const nlohmann::json first = manager.toJSON();
    ColumnTypeManager again;
    again.fromJSON(first);
    FUZZ_CHECK(again.toJSON() == first);
    return 0;
}
