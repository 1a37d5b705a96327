#pragma once
// A cell of a column read from a page file without making a value of its text.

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

}  // namespace spreadsheet::storage::paged
