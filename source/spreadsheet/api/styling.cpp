/*
 * Turns a cell style into one 64-bit hash by folding the hash of each field into a running value;
 * the conditional style is hashed on its own and folded in as a single number. The std::hash
 * specialization for the style calls this, so styles can serve as keys of hash containers. That
 * only works while styles that compare equal also hash equal.
 */
#include "spreadsheet/api/styling.h"

#include "spreadsheet/core/types/hashing.h"

namespace spreadsheet::api {

using core::types::foldHash;
using core::types::hashOf;

namespace {

uint64_t hashColor(const Color& c) { return static_cast<uint64_t>(c.toHash()); }
// Equal floats hash equally: both zeros fold the same.
uint64_t hashOfFloat(float f) { return f == 0.0f ? 0u : core::types::hashOf(f); }
uint64_t hashAlign(Alignment a) { return core::types::hashOf(static_cast<int32_t>(a)); }

// Each has flag is folded beside its value, so a set colour and an unset one of the same value
// feed different input to the hash. A value counts even while its flag is off.
uint64_t hashConditional(const formatting::ConditionalStyle& s) {
    uint64_t h = 0;
    h = foldHash(h, hashColor(s.backgroundColor));
    h = foldHash(h, hashOf(s.hasBackgroundColor));
    h = foldHash(h, hashColor(s.fontColor));
    h = foldHash(h, hashOf(s.hasFontColor));
    h = foldHash(h, hashOf(s.fontBold));
    h = foldHash(h, hashOf(s.hasFontBold));
    h = foldHash(h, hashOf(s.fontItalic));
    h = foldHash(h, hashOf(s.hasFontItalic));
    h = foldHash(h, hashOf(s.fontUnderline));
    h = foldHash(h, hashOf(s.hasFontUnderline));
    h = foldHash(h, hashOf(s.fontStrikethrough));
    h = foldHash(h, hashOf(s.hasFontStrikethrough));
    h = foldHash(h, hashColor(s.borderColor));
    h = foldHash(h, hashOf(s.hasBorderColor));
    h = foldHash(h, hashOf(std::string_view(s.numberFormat)));
    h = foldHash(h, hashOf(s.hasNumberFormat));
    return h;
}

}  // namespace

// Folds the same members that the defaulted operator== compares. Leaving a new field out here only
// causes more collisions, but folding something equality ignores would let equal styles hash
// apart. Both float fields go through hashOfFloat because 0.0f equals -0.0f although their bits
// differ.
int64_t CellStyleInfo::toHash() const {
    uint64_t h = 0;
    h = foldHash(h, hashColor(textColor));
    h = foldHash(h, hashColor(backgroundColor));
    h = foldHash(h, hashAlign(horizontalAlign));
    h = foldHash(h, hashAlign(verticalAlign));
    h = foldHash(h, hashOf(wrapText));
    h = foldHash(h, hashOf(std::string_view(note)));
    h = foldHash(h, hashConditional(conditionalStyle));
    h = foldHash(h, hashOf(std::string_view(fontFamily)));
    h = foldHash(h, hashOfFloat(fontSize));
    h = foldHash(h, hashOf(bold));
    h = foldHash(h, hashOf(italic));
    h = foldHash(h, hashOf(underline));
    h = foldHash(h, hashOf(strikethrough));
    h = foldHash(h, hashOf(shrinkToFit));
    h = foldHash(h, hashColor(borderColor));
    h = foldHash(h, hashOfFloat(borderWidth));
    h = foldHash(h, hashOf(static_cast<int32_t>(borderStyle)));
    h = foldHash(h, hashOf(locked));
    h = foldHash(h, hashOf(hidden));
    h = foldHash(h, hashOf(hasCustomBorder));
    h = foldHash(h, hashOf(std::string_view(numberFormat)));
    return static_cast<int64_t>(h);
}

}  // namespace spreadsheet::api
