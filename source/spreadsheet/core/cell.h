#pragma once
// One stored cell: its value, style and metadata.

#include <cstdint>

#include "spreadsheet/core/cell_data.h"
#include "spreadsheet/core/cell_metadata.h"
#include "spreadsheet/core/cell_style.h"

namespace spreadsheet::core {

struct Cell {
    CellData value;
    CellStyle style;
    CellMetadata metadata;

    static Cell createDefault() { return Cell(); }
    static Cell fromValue(const types::CellValue& v) {
        Cell c;
        c.value = v;
        return c;
    }
    static Cell fromParts(const types::CellValue& v, const CellStyle& s, const CellMetadata& m) {
        return Cell{v, s, m};
    }
    // Only the value decides: a bold empty cell is still empty.
    bool isEmpty() const { return value.isEmpty(); }
    void copyFrom(const Cell& other) { *this = other; }
    Cell& setValue(const types::CellValue& v) {
        value = v;
        return *this;
    }
    types::CellValue getValue() const { return value; }

    bool operator==(const Cell&) const = default;
    int64_t toHash() const;
};

}  // namespace spreadsheet::core
