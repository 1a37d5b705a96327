#pragma once
// A cell of a column read from a page file without making a value of its text
// (or, for arithmetic, of its number).

#include <cstdint>
#include <string_view>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::storage::paged {

// A cell of a column as PageFileRows::nextColumnCells reads it: a text cell
// (not marked JSON) as a view of its text in the page file's bytes, valid as
// long as they are, any other cell as its value (Empty where the row holds
// no cell).
struct ColumnCell {
    core::types::CellValue value;
    std::string_view text;
    bool isText = false;
};

// A cell of a column as PageFileRows::nextNumericCells reads it, for
// arithmetic over the column: a number as its double alone (a Number value
// holding it would answer the same to arithmetic), a text not marked JSON as
// a view of its text in the page file's bytes, any other cell as its value.
struct NumericCell {
    enum class Kind : uint8_t { Empty, Number, Text, Other };
    Kind kind = Kind::Empty;
    double number = 0.0;
    std::string_view text;
    core::types::CellValue value;  // of Other only
};

}  // namespace spreadsheet::storage::paged
