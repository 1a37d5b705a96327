#pragma once
// Helpers of the index tests: columns of every kind with values their
// structures do not keep, and a check of one column's structures in a store
// against a store built afresh over the column's values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet/services/indexing/compact_indexes.h"

namespace index_test {

// One column's record as the engine writes it, taken from `from`.
inline spreadsheet::services::indexing::Bytes recordOf(const spreadsheet::services::indexing::IndexManager& from,
                                                       uint64_t column, int32_t type) {
    spreadsheet::services::indexing::Bytes out;
    from.serializeColumnTo(column, type, [&](uint64_t offset, const uint8_t* data, size_t size) {
        if (out.size() < offset + size) out.resize(offset + size);
        std::copy(data, data + size, out.begin() + static_cast<std::ptrdiff_t>(offset));
    }, 0);
    return out;
}

// A text column (with empty cells and empty texts), a number column (with
// texts and gaps) and a flag column (with numbers among the flags), of
// `rows` rows each; a store indexes them as kinds 2, 3 and 4.
inline std::vector<std::vector<spreadsheet::core::types::CellValue>> mixedKindColumns(uint64_t rows) {
    using spreadsheet::core::types::CellValue;
    std::vector<std::vector<CellValue>> columns(3, std::vector<CellValue>(rows));
    for (uint64_t row = 0; row < rows; ++row) {
        columns[0][row] = row % 11 == 0 ? CellValue()
                        : row % 13 == 0 ? CellValue::fromText("")
                                        : CellValue::fromText("code" + std::to_string(row % 17));
        columns[1][row] = row % 5 == 0 ? CellValue()
                        : row % 9 == 0 ? CellValue::fromText("n/a")
                                       : CellValue::fromNumberFormatted(static_cast<double>(row % 101));
        columns[2][row] = row % 7 == 0 ? CellValue::fromInteger(1) : CellValue::fromBoolean(row % 3 == 0);
    }
    return columns;
}

// Every structure the fresh store holds of the column, the store holds
// equal (entries, rows and readings), the column clean.
inline void expectColumnAsBuilt(const spreadsheet::services::indexing::IndexManager& store,
                                const spreadsheet::services::indexing::IndexManager& fresh, uint64_t column) {
    EXPECT_FALSE(store.isDirty(column));
    if (const auto* keys = fresh.textKeyIndex(column)) {
        ASSERT_NE(store.textKeyIndex(column), nullptr);
        EXPECT_EQ(store.textKeyIndex(column)->keys(), keys->keys());
        EXPECT_EQ(store.textKeyIndex(column)->rows(), keys->rows());
    }
    if (const auto* range = fresh.rangeIndex(column)) {
        ASSERT_NE(store.rangeIndex(column), nullptr);
        EXPECT_EQ(store.rangeIndex(column)->rows(), range->rows());
        EXPECT_EQ(store.rangeIndex(column)->values(), range->values());
    }
    if (const auto* flags = fresh.boolIndex(column)) {
        ASSERT_NE(store.boolIndex(column), nullptr);
        EXPECT_EQ(store.boolIndex(column)->trueRows, flags->trueRows);
        EXPECT_EQ(store.boolIndex(column)->falseRows, flags->falseRows);
    }
    if (const auto* others = fresh.unindexedRows(column)) {
        ASSERT_NE(store.unindexedRows(column), nullptr);
        EXPECT_EQ(*store.unindexedRows(column), *others);
    }
}

}  // namespace index_test
