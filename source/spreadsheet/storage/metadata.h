/*
 * Plain value records whose member initialisers supply the defaults, with equality and a hash over
 * the same fields.
 */
#pragma once
// Layout records: per-row and per-column settings and the table's limits.

#include <cstdint>
#include <string>

#include "spreadsheet/core/types/color.h"
#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage {

struct RowMetadata {
    float height = 20.0f;
    bool hidden = false;

    // Being defaulted, the comparison takes in new members by itself, whereas toHash must be
    // extended by hand.
    bool operator==(const RowMetadata&) const = default;
    int64_t toHash() const;
};

RowMetadata defaultRowMetadata();

struct ColumnMetadata {
    float width = 100.0f;
    std::string fontFamily = "Arial";
    bool hidden = false;
    core::types::CellType dataType = core::types::CellType::Text;
    core::types::ValidationRule validation;

    bool operator==(const ColumnMetadata&) const = default;
    int64_t toHash() const;
};

struct TableSettings {
    float fontSize = 12.0f;
    std::string fontFamily = "Arial";
    // The limits are ordinary data: no member function here enforces them, so code that adds rows
    // or columns has to compare against them itself.
    uint64_t maxColumns = 256;
    uint64_t maxRows = 1048576;
    core::types::CellType defaultType = core::types::CellType::Text;

    bool operator==(const TableSettings&) const = default;
    int64_t toHash() const;
};

}  // namespace spreadsheet::storage
