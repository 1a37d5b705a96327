#pragma once
// Style records of the style store: a cell's full drawing style with font,
// border and number format, and the font settings applied in one step.

#include <cstdint>
#include <string>

#include "spreadsheet/core/cell_style.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/formatting/conditional_formatting_manager.h"

namespace spreadsheet::api {

using core::Alignment;
using core::types::Color;

// Carried with a style; no operation interprets it.
enum class BorderStyle : int32_t { None = 0, Solid = 1, Dashed = 2, Dotted = 3, Double = 4 };

struct CellStyleInfo {
    Color textColor{0, 0, 0, 255};
    Color backgroundColor{255, 255, 255, 255};
    Alignment horizontalAlign = Alignment::LEFT;
    Alignment verticalAlign = Alignment::TOP;
    bool wrapText = false;
    std::string note;
    formatting::ConditionalStyle conditionalStyle;
    std::string fontFamily = "Arial";
    float fontSize = 11.0f;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
    bool shrinkToFit = false;
    Color borderColor{128, 128, 128, 255};
    float borderWidth = 1.0f;
    BorderStyle borderStyle = BorderStyle::Solid;
    bool locked = false;
    bool hidden = false;
    bool hasCustomBorder = false;
    std::string numberFormat;

    static CellStyleInfo createDefault() { return CellStyleInfo(); }
    // Floats compare as floating-point values: a NaN size never equals.
    bool operator==(const CellStyleInfo&) const = default;
    int64_t toHash() const;
};

struct FontSettings {
    std::string fontFamily = "Arial";
    float fontSize = 11.0f;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
};

}  // namespace spreadsheet::api

template <>
struct std::hash<spreadsheet::api::CellStyleInfo> {
    size_t operator()(const spreadsheet::api::CellStyleInfo& s) const noexcept { return static_cast<size_t>(s.toHash()); }
};
