#pragma once
// Helpers of the column index tests: value columns and sorted row lists.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet/core/types/value.h"

namespace index_test {

using spreadsheet::core::types::CellValue;
using Rows = std::vector<uint64_t>;

inline CellValue text(const std::string& s) { return CellValue::fromText(s); }
inline CellValue num(double d) { return CellValue::fromNumberFormatted(d); }

inline std::vector<CellValue> texts(const std::vector<std::string>& items) {
    std::vector<CellValue> out;
    for (const auto& s : items) out.push_back(text(s));
    return out;
}

inline Rows sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace index_test
