/*
 * Draws a sheet as lines of text in which a plain cell takes cellWidth characters and a bar. dump
 * asks for the data range, writes the headings, builds each row from cellPart, adds a second line
 * from mergedInfo where a merged region has its main cell in that row, and ends with the list of
 * regions. The small helpers pad text and look regions up; padding counts characters instead of
 * bytes, so accented text still lines up. Nothing is kept between calls but the two widths given
 * to the constructor.
 */
#include "spreadsheet/io/dump.h"

#include <algorithm>
#include <stdexcept>

#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::io {

using core::Alignment;
using core::types::CellAddress;
using core::types::CellType;
using core::types::Color;
using core::types::formatText;
using storage::MergedRegion;

namespace {

// A text colour or background equal to these two counts as the plain look and gets no note.
const Color kOpaqueBlack{0, 0, 0, 255};
const Color kOpaqueWhite{255, 255, 255, 255};

// Characters (code points) of a UTF-8 text: every byte that does not continue
// a sequence starts one.
uint64_t charCount(const std::string& text) {
    // The top two bits of a continuing byte are 10: é is the bytes C3 A9, and A9 & C0 gives 80, so
    // it counts as one character.
    return static_cast<uint64_t>(
        std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// Text at or over the width gives 0, as the unsigned subtraction would otherwise wrap to a huge
// number of spaces. The justifying helpers built on this therefore only add and never cut.
uint64_t missing(const std::string& text, uint64_t width) {
    uint64_t length = charCount(text);
    return length >= width ? 0 : width - length;
}

// An odd gap puts the extra space on the right: "abc" in 8 has a gap of 5, with 2 before and 3
// after.
std::string centre(const std::string& text, uint64_t width) {
    uint64_t gap = missing(text, width);
    return std::string(gap / 2, ' ') + text + std::string(gap - gap / 2, ' ');
}

std::string leftJustify(const std::string& text, uint64_t width) { return text + std::string(missing(text, width), ' '); }

std::string rightJustify(const std::string& text, uint64_t width) {
    return std::string(missing(text, width), ' ') + text;
}

const char* alignmentCaption(Alignment alignment) {
    switch (alignment) {
        case Alignment::LEFT: return "Left";
        case Alignment::CENTER: return "Center";
        case Alignment::RIGHT: return "Right";
        case Alignment::JUSTIFY: return "Justify";
        case Alignment::TOP: return "Top";
        case Alignment::MIDDLE: return "Middle";
        case Alignment::BOTTOM: return "Bottom";
    }
    // Reached only by a value that has no case above; with no default in the switch, a compiler
    // can warn about a new alignment without a caption.
    return "";
}

// Appends a note, separated by one space from any text before it.
void addNote(std::string& text, const std::string& note) {
    if (!text.empty()) text += ' ';
    text += note;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Walks the regions in order and gives the first that holds the address, or null. The pointer
// leads to an element of the region list, so it must not be kept across a change of the merges.
const MergedRegion* regionContaining(storage::Sheet& sheet, const CellAddress& address) {
    for (const MergedRegion& region : sheet.getMergedRegions())
        if (region.contains(address)) return &region;
    return nullptr;
}

// Unlike regionContaining, gives null for the cells a region merely covers.
const MergedRegion* regionWithMainCell(storage::Sheet& sheet, const CellAddress& address) {
    for (const MergedRegion& region : sheet.getMergedRegions())
        if (region.isMainCell(address)) return &region;
    return nullptr;
}

CellAddress at(uint64_t row, uint64_t column) {
    return CellAddress(static_cast<int32_t>(row), static_cast<int32_t>(column));
}

}  // namespace

AsciiDumper::AsciiDumper(uint64_t cellWidth, uint64_t rowLabelWidth)
    : cellWidth(cellWidth), rowLabelWidth(rowLabelWidth) {
    // fitToCell subtracts 5 from this unsigned width; anything smaller would wrap round to a huge
    // number.
    if (cellWidth < 5) throw std::invalid_argument("AsciiDumper: cell width must be at least 5");
}

// Fills the cellWidth - 2 places inside a cell. Longer text is cut and closed with three dots: at
// width 15, the 13 places hold up to 10 of text and the dots. At the least width, 5, only the dots
// remain.
std::string AsciiDumper::fitToCell(const std::string& text) const {
    std::string fitted = text;
    if (text.size() > cellWidth - 2) fitted = core::types::cutUtf8(text, static_cast<int64_t>(cellWidth - 5)) + "...";
    return leftJustify(fitted, cellWidth - 2);
}

// A column is cellWidth dashes and a plus, matching the cellWidth + 1 places cellPart gives an
// unmerged cell with its bar and two spaces.
std::string AsciiDumper::separatorLine(uint64_t columns) const {
    std::string line = "----+";
    for (uint64_t c = 0; c < columns; ++c) line += std::string(cellWidth, '-') + "+";
    return line + "\n";
}

std::string AsciiDumper::cellPart(storage::Sheet& sheet, uint64_t row, uint64_t column) const {
    CellAddress address = at(row, column);
    if (const MergedRegion* region = regionContaining(sheet, address)) {
        if (!region->isMainCell(address)) return "| " + std::string(cellWidth - 2, ' ');
        uint64_t span = region->range.end.column.value - region->range.start.column.value + 1;
        std::string label = "Merged " + region->range.toString();
        // Centres the label over all the columns the region spans. At width 15 and 2 columns that
        // is 16 * 2 - 5 = 27 places, and the brackets make it 29, the length the next line pads
        // to.
        std::string field = "[" + centre(label, (cellWidth + 1) * span - 5) + "]";
        return "| " + leftJustify(field, (cellWidth + 1) * span - 3);
    }

    core::Cell cell = sheet.getCellAt(address);
    std::string text = cell.value.toString();
    if (cell.style.textColor != kOpaqueBlack) addNote(text, "color:" + cell.style.textColor.toString());
    if (cell.style.backgroundColor != kOpaqueWhite) addNote(text, "bg:" + cell.style.backgroundColor.toString());
    if (cell.style.horizontalAlign != Alignment::LEFT) addNote(text, alignmentCaption(cell.style.horizontalAlign));
    if (cell.style.verticalAlign != Alignment::TOP) addNote(text, alignmentCaption(cell.style.verticalAlign));
    CellType kind = cell.value.type();
    // The notes are already part of the text, so a number moves right together with them.
    if (kind == CellType::Number)
        text = rightJustify(text, cellWidth - 2);
    else if (kind != CellType::Text)
        addNote(text, std::string("type:") + core::types::cellTypeName(kind));
    return "| " + fitToCell(text) + " ";
}

// Text for the extra line under a row, empty unless a region has its main cell here. It reads the
// cell held in the region, not the one in the sheet.
std::string AsciiDumper::mergedInfo(storage::Sheet& sheet, uint64_t row, uint64_t column) const {
    const MergedRegion* region = regionWithMainCell(sheet, at(row, column));
    if (!region) return "";
    std::string info = "value:" + quoted(region->mainCell.value.toString());
    if (region->mainCell.style.textColor != kOpaqueBlack)
        info += " color:" + region->mainCell.style.textColor.toString();
    return info;
}

std::string AsciiDumper::dump(storage::Sheet& sheet) const {
    core::types::CellRange range = sheet.getDataRange();
    // Only the end of the range is used: the grid starts at the first row and column even when the
    // data begins further in.
    uint64_t lastColumn = range.end.column.value;
    uint64_t lastRow = range.end.row.value;
    uint64_t columns = lastColumn + 1;

    std::string out = "Sheet: " + quoted(sheet.getName()) + "\n";
    out += formatText("Font Size: %.1fpt\n", 11.0);
    out += formatText("Active: %s\n\n", sheet.getOrigin().toString().c_str());

    // Column headings.
    out += "    ";
    for (uint64_t c = 0; c < columns; ++c) {
        std::string heading = formatText("| %s[%.0fpx,%s] ", core::types::columnIndexToLetters(c).c_str(),
                                         static_cast<double>(sheet.getColumnWidth(c)),
                                         sheet.getDefaultFontName().c_str());
        // A heading wider than the column keeps its whole length, since centre only pads.
        out += centre(heading, std::max(cellWidth, charCount(heading)));
    }
    out += "|\n";
    std::string separator = separatorLine(columns);
    out += separator;

    for (uint64_t r = 0; r <= lastRow; ++r) {
        out += rightJustify(std::to_string(r + 1), rowLabelWidth) + " ";
        bool hasMainCell = false;
        for (uint64_t c = 0; c < columns; ++c) {
            out += cellPart(sheet, r, c);
            // Once a main cell is found, the search through the regions is skipped for the rest of
            // the row.
            hasMainCell = hasMainCell || regionWithMainCell(sheet, at(r, c)) != nullptr;
        }
        out += "|\n";
        if (hasMainCell) {
            out += "    ";
            for (uint64_t c = 0; c < columns; ++c) out += "| " + fitToCell(mergedInfo(sheet, r, c)) + " ";
            out += "|\n";
        }
        out += separator;
    }

    const storage::MergedRegionList& regions = sheet.getMergedRegions();
    if (regions.empty()) return out;
    out += "\nMerged Regions:\n";
    for (const MergedRegion& region : regions) {
        out += "  " + region.range.toString() + " -> " + quoted(region.mainCell.value.toString());
        if (!region.preservedData.empty()) {
            out += " (original:";
            bool first = true;
            for (const auto& [address, cell] : region.preservedData) {
                if (!first) out += ", ";
                first = false;
                out += " " + address.toString() + "=" + quoted(cell.value.toString());
            }
            out += ")";
        }
        out += "\n";
    }
    return out;
}

}  // namespace spreadsheet::io
