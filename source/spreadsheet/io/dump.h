#pragma once
// Renders one sheet as a fixed-width text grid for diagnostics: header lines,
// column headings, a block of lines per row of the data range with each
// cell's display text and notes on its colours, alignment and kind, markers
// across merged blocks, and the list of merged regions.

#include <cstdint>
#include <string>

namespace spreadsheet::storage {
class Sheet;
}

namespace spreadsheet::io {

class AsciiDumper {
public:
    // cellWidth must be at least 5.
    AsciiDumper(uint64_t cellWidth, uint64_t rowLabelWidth);
    virtual ~AsciiDumper() = default;

    // Reads the sheet only; whatever its reads raise reaches the caller.
    virtual std::string dump(storage::Sheet& sheet) const;

    uint64_t getCellWidth() const { return cellWidth; }
    uint64_t getRowLabelWidth() const { return rowLabelWidth; }

private:
    std::string fitToCell(const std::string& text) const;
    std::string cellPart(storage::Sheet& sheet, uint64_t row, uint64_t column) const;
    std::string mergedInfo(storage::Sheet& sheet, uint64_t row, uint64_t column) const;
    std::string separatorLine(uint64_t columns) const;

    uint64_t cellWidth;
    uint64_t rowLabelWidth;
};

}  // namespace spreadsheet::io
