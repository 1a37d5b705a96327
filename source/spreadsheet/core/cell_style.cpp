/*
 * Converts alignments to and from their names and folds the fields of a style into one hash. Both
 * name conversions share one table.
 */
#include "spreadsheet/core/cell_style.h"

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::core {

using types::foldHash;
using types::hashOf;

namespace {
// Indexed by the numeric value of Alignment, so the order must match the enum: CENTER is 1 and
// sits second.
constexpr const char* kAlignmentNames[] = {"LEFT", "CENTER", "RIGHT", "JUSTIFY", "TOP", "MIDDLE", "BOTTOM"};
}

const char* alignmentName(Alignment alignment) {
    auto i = static_cast<int32_t>(alignment);
    // A number outside 0 to 6, possible through a cast, gives an empty text instead of reading
    // past the table.
    return (i >= 0 && i < 7) ? kAlignmentNames[i] : "";
}

// The match is exact and case-sensitive, so center raises.
Alignment parseAlignmentName(std::string_view name) {
    for (int32_t i = 0; i < 7; ++i)
        if (name == kAlignmentNames[i]) return static_cast<Alignment>(i);
    throw errors::EngineException("Alignment does not have a member named '" + std::string(name) + "'");
}

int64_t CellStyle::toHash() const {
    uint64_t h = static_cast<uint64_t>(textColor.toHash());
    h = foldHash(h, static_cast<uint64_t>(backgroundColor.toHash()));
    h = foldHash(h, hashOf(static_cast<int32_t>(horizontalAlign)));
    h = foldHash(h, hashOf(static_cast<int32_t>(verticalAlign)));
    for (bool flag : {bold, italic, underline, strikethrough, wrapText}) h = foldHash(h, hashOf(flag));
    h = foldHash(h, hashOf(fontSize));
    h = foldHash(h, hashOf(fontFamily));
    h = foldHash(h, hashOf(numberFormat));
    for (bool flag : {borderTop, borderBottom, borderLeft, borderRight}) h = foldHash(h, hashOf(flag));
    return static_cast<int64_t>(h);
}

}  // namespace spreadsheet::core
