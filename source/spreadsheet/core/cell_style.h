/*
 * Defines the look of a cell as a plain value that can be copied, compared and hashed, with one
 * enum for both alignment directions.
 */
#pragma once
// How a cell is drawn: colours, alignment and font.

#include <cstdint>
#include <string>
#include <string_view>

#include "spreadsheet/core/types/color.h"

namespace spreadsheet::core {

// The values index the name table in cell_style.cpp, so a new member needs a name there and wider
// bounds in both conversions.
enum class Alignment : int32_t { LEFT = 0, CENTER = 1, RIGHT = 2, JUSTIFY = 3, TOP = 4, MIDDLE = 5, BOTTOM = 6 };

// "LEFT", "CENTER", ...; parsing an unknown name raises.
const char* alignmentName(Alignment alignment);
Alignment parseAlignmentName(std::string_view name);

// A default-constructed style is left- and top-aligned Arial 11 without borders.
struct CellStyle {
    types::Color textColor{0, 0, 0, 255};
    types::Color backgroundColor{255, 255, 255, 255};
    Alignment horizontalAlign = Alignment::LEFT;
    Alignment verticalAlign = Alignment::TOP;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
    bool wrapText = false;
    float fontSize = 11.0f;
    std::string fontFamily = "Arial";
    std::string numberFormat;
    bool borderTop = false;
    bool borderBottom = false;
    bool borderLeft = false;
    bool borderRight = false;

    static CellStyle createDefault() { return CellStyle(); }
    bool operator==(const CellStyle&) const = default;
    int64_t toHash() const;
};

}  // namespace spreadsheet::core
