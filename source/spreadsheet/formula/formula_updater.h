#pragma once
// Rewrites the cell references inside formula texts so that they keep naming
// the same cells after rows or columns are inserted, deleted or moved.

#include <cstdint>
#include <string>

namespace spreadsheet::formula {

// Works on the text alone, in one pass over its references and ranges
// (matched case-insensitively, outside string literals). A reference that
// changes is written back upper-case; one that an edit leaves alone keeps its
// text. A reference into deleted rows or columns becomes "#REF!", and so does
// a range that lies wholly inside them. "$" markers stay and move with their
// reference. Rows and columns given here are 0-based; a count below 1 or a
// negative position changes nothing.
class FormulaUpdater {
public:
    static std::string updateFormulaForInsertRows(const std::string& formula, int32_t atRow, int32_t count);
    static std::string updateFormulaForDeleteRows(const std::string& formula, int32_t atRow, int32_t count);
    static std::string updateFormulaForInsertColumns(const std::string& formula, int32_t atColumn, int32_t count);
    static std::string updateFormulaForDeleteColumns(const std::string& formula, int32_t atColumn, int32_t count);
    // Column `fromColumn` takes position `toColumn`; the columns between shift
    // by one toward the gap it left.
    static std::string updateFormulaForMoveColumn(const std::string& formula, int32_t fromColumn, int32_t toColumn);
};

}  // namespace spreadsheet::formula
