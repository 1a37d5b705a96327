/*
 * Decides how cells look by testing them against a priority-ordered list of rules and merging the
 * styles of those that match. Results are cached per cell together with the value they were
 * computed from, and a second map orders the entries by evaluation stamp for eviction; both maps
 * must change together. Rule edits drop the cached cells of the rule's range, notify the handler
 * and then, with autoApply on, evaluate the range again. Small ranges are evaluated cell by cell,
 * large ones rule by rule with column index queries where an index can answer. Sheet edits arrive
 * through the on... methods, which shift rules or refresh cached formats.
 */
#include "spreadsheet/formatting/conditional_formatting_manager.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/errors/result.h"

namespace spreadsheet::formatting {

using core::types::CellType;
using Type = ConditionalCondition::Type;
using Operator = ConditionalCondition::Operator;

namespace {

// A name's position is the numeric value of its enum member, in this table and the two below.
// Reordering one, or inserting in the middle, changes both the printed and the parsed names.
constexpr const char* kTypeNames[] = {"CellValue", "Formula", "ColorScale", "DataBar",
                                      "IconSet",   "Text",    "Date",       "Duplicate"};
constexpr const char* kOperatorNames[] = {
    "Equal",       "NotEqual",   "GreaterThan", "LessThan", "GreaterThanOrEqual", "LessThanOrEqual", "Between",
    "NotBetween",  "Contains",   "NotContains", "StartsWith", "EndsWith",         "IsEmpty",         "IsNotEmpty"};
constexpr const char* kChangeTypeNames[] = {"RuleAdded",        "RuleRemoved",       "RuleModified",
                                            "RuleToggled",      "AllRulesCleared",   "CellValueChanged",
                                            "ColumnTypeChanged", "RangeModified"};

// Looks a name up in one of the tables above, raising the engine's usual message.
template <typename Enum, size_t N>
Enum parseMemberName(const char* const (&names)[N], const char* enumName, std::string_view name) {
    // The comparison is exact, letter case included, and the index found is cast straight to the
    // enum.
    for (size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<Enum>(i);
    throw core::errors::EngineException(std::string(enumName) + " does not have a member named '" +
                                        std::string(name) + "'");
}

// A new random version-4 UUID in its 36-character lower-case text form.
std::string newRuleId() {
    uuid_t raw;
    uuid_generate_random(raw);
    // Room for 36 characters and the terminating zero that uuid_unparse_lower writes.
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

// Both end columns are included, so a range from B to D gives B, C and D. The 64-bit counter can
// step past the largest 32-bit column without overflowing.
std::vector<std::string> columnLettersOf(const CellRange& range) {
    std::vector<std::string> names;
    for (int64_t c = range.start.column.value; c <= range.end.column.value; ++c)
        names.push_back(core::types::columnIndexToLetters(static_cast<uint64_t>(c)));
    return names;
}

// Both ends count, so rows 2 to 5 are 4 rows. Widening before the subtraction keeps the arithmetic
// out of 32-bit overflow.
int64_t rowsOf(const CellRange& r) { return int64_t{r.end.row.value} - r.start.row.value + 1; }
int64_t columnsOf(const CellRange& r) { return int64_t{r.end.column.value} - r.start.column.value + 1; }

// The overlap of two ranges that are known to intersect.
CellRange intersectionOf(const CellRange& a, const CellRange& b) {
    // The later start and the earlier end on each axis: rows 1 to 5 and 3 to 9 give 3 to 5. For
    // ranges that do not meet, the start would lie after the end, so callers test intersects
    // first.
    return CellRange(CellAddress(std::max(a.start.row.value, b.start.row.value),
                                 std::max(a.start.column.value, b.start.column.value)),
                     CellAddress(std::min(a.end.row.value, b.end.row.value),
                                 std::min(a.end.column.value, b.end.column.value)));
}

// Equality of what a value says rather than how it was written: numbers compare
// numerically (so 5 read as "5.0" equals 5), texts by content, and the other
// kinds by their payload; different kinds never compare equal.
bool sameContent(const CellValue& a, const CellValue& b) {
    // After this check both values have the same type, so each case below can read both with the
    // same accessor.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case CellType::Empty:
        case CellType::None:
            return true;
        case CellType::Number:
            return a.asNumber() == b.asNumber();
        case CellType::Text:
            return a.textView() == b.textView();
        case CellType::Boolean:
            return a.asBoolean() == b.asBoolean();
        case CellType::Date:
            return a.asDate() == b.asDate();
        case CellType::Time:
            return a.asTime() == b.asTime();
        case CellType::DateTime:
            return a.asDateTime() == b.asDateTime();
        case CellType::Error:
            return a.asError() == b.asError();
        case CellType::GeoPoint: {
            const auto pa = a.asGeoPoint();
            const auto pb = b.asGeoPoint();
            // The label takes part too, so two points at the same place with different labels are
            // different.
            return pa.lat == pb.lat && pa.lon == pb.lon && pa.label == pb.label;
        }
        default:
            return a.toString() == b.toString();
    }
}

// Orders two values for the comparison operators: numerically when both are
// numbers, else by their text forms byte by byte. Negative, zero or positive.
int compareForOrdering(const CellValue& value, const CellValue& operand) {
    if (value.isNumber() && operand.isNumber()) {
        const double a = value.asNumber();
        const double b = operand.asNumber();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    // Also used when just one side is a number, so the order is then that of characters: the text
    // 10 comes before the text 9 because 1 sorts before 9.
    const int c = value.toString().compare(operand.toString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The style of a later matching rule laid over the result of the earlier ones:
// colours replace when the rule sets one, bold, italic and underline add up,
// everything else stays as the first match set it.
void mergeRuleStyle(ConditionalStyle& result, const ConditionalStyle& ruleStyle, bool firstMatch) {
    // The first match is copied whole, including fields that the lines below do not merge.
    if (firstMatch) {
        result = ruleStyle;
        return;
    }
    // kNoColorArgb marks a colour the rule leaves unset, so the earlier one survives. A red bold
    // first match followed by a rule with only a blue font gives blue and bold.
    if (ruleStyle.fontColor.toArgb() != kNoColorArgb) result.fontColor = ruleStyle.fontColor;
    if (ruleStyle.backgroundColor.toArgb() != kNoColorArgb) result.backgroundColor = ruleStyle.backgroundColor;
    // A later rule can switch these flags on but not off.
    if (ruleStyle.fontBold) result.fontBold = true;
    if (ruleStyle.fontItalic) result.fontItalic = true;
    if (ruleStyle.fontUnderline) result.fontUnderline = true;
}

CellValue numberValue(double value) { return CellValue::fromNumberFormatted(value); }

// Moves the span [first, last] of row or column indexes for an insertion or a
// deletion at `at`. False when nothing valid is left of it.
bool shiftSpan(int32_t& first, int32_t& last, int32_t at, int32_t delta, bool isInsert) {
    // Worked out in 64 bits so that adding delta cannot overflow before the range check at the
    // end.
    int64_t s = first;
    int64_t e = last;
    if (isInsert) {
        // An end moves when it lies at or after the insertion point. With 2 inserted at 4, the
        // span 3 to 5 grows to 3 to 7; inserted at 3, it moves to 5 to 7.
        if (s >= at) s += delta;
        if (e >= at) e += delta;
    } else {
        // The size of a deletion is accepted with either sign.
        const int64_t n = delta < 0 ? -int64_t{delta} : int64_t{delta};
        // Indexes before the removed block stay and those after it move down by n. An end inside
        // the block snaps to its edge: a first index to at, a last index to at - 1. Deleting 2 at
        // 5 turns 3 to 8 into 3 to 6; deleting 3 at 4 turns 3 to 5 into 3 to 3.
        auto moved = [&](int64_t i, bool isFirst) -> int64_t {
            if (i < at) return i;
            if (i >= at + n) return i - n;
            return isFirst ? at : at - 1;
        };
        s = moved(s, true);
        e = moved(e, false);
    }
    const int64_t lo = std::min(s, e);
    const int64_t hi = std::max(s, e);
    // A span deleted whole at index 0 would end at -1: nothing is left to format.
    if (lo < 0 || hi > std::numeric_limits<int32_t>::max()) return false;
    // The caller's values are written only on success, so a false return leaves them as they were.
    first = static_cast<int32_t>(lo);
    last = static_cast<int32_t>(hi);
    return true;
}

}  // namespace

// A value outside the table gives an empty string, not an error. The cast to size_t turns a
// negative value into a huge one, so the single comparison covers both sides.
const char* conditionTypeName(Type type) {
    const auto i = static_cast<size_t>(type);
    return i < std::size(kTypeNames) ? kTypeNames[i] : "";
}

const char* conditionOperatorName(Operator op) {
    const auto i = static_cast<size_t>(op);
    return i < std::size(kOperatorNames) ? kOperatorNames[i] : "";
}

// Unlike the lookup by value, an unknown name raises an exception.
Type parseConditionTypeName(std::string_view name) { return parseMemberName<Type>(kTypeNames, "Type", name); }

Operator parseConditionOperatorName(std::string_view name) {
    return parseMemberName<Operator>(kOperatorNames, "Operator", name);
}

const char* changeTypeName(ChangeType type) {
    const auto i = static_cast<size_t>(type);
    return i < std::size(kChangeTypeNames) ? kChangeTypeNames[i] : "";
}

// ---- change event ----

ConditionalFormatChangedEvent::ConditionalFormatChangedEvent(ChangeType changeType_, std::string ruleId_,
                                                             const CellRange& range_, std::string details_)
    : BaseSpreadsheetEvent(false),
      changeType(changeType_),
      ruleId(std::move(ruleId_)),
      range(range_),
      details(std::move(details_)) {}

// The rule id and the details are each added only when present, so an event for a cell change
// reads just ConditionalFormat CellValueChanged.
std::string ConditionalFormatChangedEvent::getDescription() const {
    std::string text = std::string("ConditionalFormat ") + changeTypeName(changeType);
    if (!ruleId.empty()) text += " (rule: " + ruleId + ")";
    if (!details.empty()) text += " - " + details;
    return text;
}

// ---- conditions ----

bool conditionMatches(const ConditionalCondition& condition, const CellValue& value) {
    // Conditions of the other types match no cell here, whatever operator they carry.
    if (condition.type != Type::CellValue) return false;
    // An empty cell matches IsEmpty and nothing else, so a blank does not satisfy NotEqual or
    // LessThan. From here on the value is known not to be empty.
    if (value.isEmpty()) return condition.operator_ == Operator::IsEmpty;
    if (condition.operator_ == Operator::IsNotEmpty) return true;

    // A missing operand is replaced by a default-built value, so a condition with too few values
    // is still evaluated without reading past the list.
    const CellValue p = condition.values.size() > 0 ? condition.values[0] : CellValue();
    const CellValue q = condition.values.size() > 1 ? condition.values[1] : CellValue();
    switch (condition.operator_) {
        case Operator::Equal:
            return sameContent(value, p);
        case Operator::NotEqual:
            return !sameContent(value, p);
        case Operator::GreaterThan:
            return compareForOrdering(value, p) > 0;
        case Operator::LessThan:
            return compareForOrdering(value, p) < 0;
        case Operator::GreaterThanOrEqual:
            return compareForOrdering(value, p) >= 0;
        case Operator::LessThanOrEqual:
            return compareForOrdering(value, p) <= 0;
        case Operator::Between:
        case Operator::NotBetween: {
            // All three must be numbers. Otherwise neither operator matches, so NotBetween is not
            // simply the opposite of Between.
            if (!value.isNumber() || !p.isNumber() || !q.isNumber()) return false;
            const double v = value.asNumber();
            // Both bounds are inside: for 1 to 5, the values 1 and 5 match Between and not
            // NotBetween.
            const bool inside = p.asNumber() <= v && v <= q.asNumber();
            if (condition.operator_ == Operator::Between) return inside;
            // Written out rather than as the negation of inside, which would differ for NaN: NaN
            // fails every comparison and so matches neither operator.
            return v < p.asNumber() || v > q.asNumber();
        }
        case Operator::Contains:
            // The four text operators compare text forms, so they work on numbers too, and they
            // are case-sensitive. An operand with empty text is contained in every text.
            return value.toString().find(p.toString()) != std::string::npos;
        case Operator::NotContains:
            return value.toString().find(p.toString()) == std::string::npos;
        case Operator::StartsWith:
            return value.toString().starts_with(p.toString());
        case Operator::EndsWith:
            return value.toString().ends_with(p.toString());
        // A non-empty value has already been accepted for IsNotEmpty above, so what arrives here
        // is IsEmpty, which it fails.
        case Operator::IsEmpty:
        case Operator::IsNotEmpty:
            return false;
    }
    return false;
}

// Builds the default rule description. It shows missing operands as empty text and does not judge
// whether the condition is complete.
std::string ConditionalFormattingManager::describeCondition(const ConditionalCondition& condition) {
    std::string text = "Format cells ";
    if (condition.type != Type::CellValue) return text + "with type: " + conditionTypeName(condition.type);
    text += "where value ";
    const std::string p = condition.values.size() > 0 ? condition.values[0].toString() : std::string();
    const std::string q = condition.values.size() > 1 ? condition.values[1].toString() : std::string();
    auto betweenText = [&](const char* format) {
        // The first call only measures and the second writes. With 1 and 5 the result is 15
        // characters; the size + 1 lets snprintf put its terminating zero where the string keeps
        // its own. A negative result means failure and is taken as length 0.
        const int n = std::snprintf(nullptr, 0, format, p.c_str(), q.c_str());
        std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
        std::snprintf(out.data(), out.size() + 1, format, p.c_str(), q.c_str());
        return out;
    };
    switch (condition.operator_) {
        case Operator::Equal: return text + "equals " + p;
        case Operator::NotEqual: return text + "not equals " + p;
        case Operator::GreaterThan: return text + "greater than " + p;
        case Operator::LessThan: return text + "less than " + p;
        case Operator::GreaterThanOrEqual: return text + "greater than or equal to " + p;
        case Operator::LessThanOrEqual: return text + "less than or equal to " + p;
        case Operator::Between: return text + betweenText("between %s and %s");
        case Operator::NotBetween: return text + betweenText("not between %s and %s");
        case Operator::Contains: return text + "contains " + p;
        case Operator::NotContains: return text + "does not contain " + p;
        case Operator::StartsWith: return text + "starts with " + p;
        case Operator::EndsWith: return text + "ends with " + p;
        case Operator::IsEmpty: return text + "is empty";
        case Operator::IsNotEmpty: return text + "is not empty";
    }
    return text;
}

// ---- construction and cache bookkeeping ----

ConditionalFormattingManager::ConditionalFormattingManager(core::interfaces::ISheet* sheet_,
                                                           IIndexManager* indexManager_)
    : sheet(sheet_), indexManager(indexManager_) {}

// Stamps rise strictly even if the clock stands still or steps back: after 100, a clock of 100
// gives 101 and a clock of 250 gives 250. cacheAge is keyed by stamp, so two entries sharing one
// would break its pairing with formatCache.
int64_t ConditionalFormattingManager::nextEvaluationStamp() {
    lastStamp = std::max(core::errors::currentTicks(), lastStamp + 1);
    return lastStamp;
}

void ConditionalFormattingManager::storeCacheEntry(CellFormatCache entry) {
    // The old entry goes first, since its stamp would otherwise stay behind in cacheAge and later
    // evict the new entry.
    eraseCacheEntry(entry.address);
    cacheAge.emplace(entry.evaluatedAt, entry.address);
    // Copied so that the key does not refer into the entry being moved.
    const CellAddress address = entry.address;
    formatCache.emplace(address, std::move(entry));
}

void ConditionalFormattingManager::eraseCacheEntry(const CellAddress& address) {
    auto it = formatCache.find(address);
    if (it == formatCache.end()) return;
    // The stamp is read from the entry, so cacheAge has to be cleaned before the entry is erased.
    cacheAge.erase(it->second.evaluatedAt);
    formatCache.erase(it);
}

// Evicts the entries evaluated longest ago until the cache fits.
void ConditionalFormattingManager::trimCache() {
    // The lowest stamp comes first in cacheAge. Reading a cached format does not renew its stamp,
    // so age counts from evaluation and not from last use.
    while (static_cast<int64_t>(formatCache.size()) > maxCacheSize && !cacheAge.empty()) {
        auto oldest = cacheAge.begin();
        // The address lives in the cacheAge entry, so that entry is erased second.
        formatCache.erase(oldest->second);
        cacheAge.erase(oldest);
    }
}

void ConditionalFormattingManager::invalidateCache(const CellRange& range) {
    // Walk whichever is smaller: the cache or the range.
    if (rowsOf(range) * columnsOf(range) > static_cast<int64_t>(formatCache.size())) {
        // Addresses are collected first because erasing an entry during the loop would invalidate
        // the iterator in use.
        std::vector<CellAddress> doomed;
        for (const auto& [address, entry] : formatCache)
            if (range.contains(address)) doomed.push_back(address);
        for (const auto& address : doomed) eraseCacheEntry(address);
        return;
    }
    // Addresses without a cached entry are passed over by eraseCacheEntry.
    range.forEachAddress([this](const CellAddress& address) {
        eraseCacheEntry(address);
        return 0;
    });
}

// Without a sheet each cell reads as a default-built value.
CellValue ConditionalFormattingManager::readValue(const CellAddress& address) {
    return sheet ? sheet->getCellValue(address) : CellValue();
}

// ---- evaluation ----

bool ConditionalFormattingManager::canUseIndex(const ConditionalCondition& condition, uint64_t column) {
    // Tells whether queryIndexRows may answer for this column in place of conditionMatches.
    // Operators missing from the switch, such as NotEqual or GreaterThanOrEqual, are evaluated on
    // the cell's value.
    if (indexManager == nullptr || !useIndex || condition.type != Type::CellValue) return false;
    const auto& values = condition.values;
    switch (condition.operator_) {
        case Operator::Equal:
        case Operator::Contains:
        case Operator::StartsWith:
            if (values.empty()) return false;
            break;
        case Operator::GreaterThan:
        case Operator::LessThan:
            // A text operand is ordered by text form in conditionMatches, which a search between
            // numeric bounds would not reproduce.
            if (values.empty() || !values[0].isNumber()) return false;
            break;
        case Operator::Between:
            if (values.size() < 2) return false;
            break;
        default:
            return false;
    }
    // A column without an index, or whose index lags behind edits, is read directly.
    if (!indexManager->hasIndex(column)) return false;
    auto* columnIndex = indexManager->getColumnIndex(column);
    // A null column index has no dirty flag to consult, so the answer from hasIndex stands.
    return columnIndex == nullptr || !columnIndex->isDirty();
}

// Returns the matching rows of the whole column, not of the rule's range, so callers must narrow
// them down. Call canUseIndex first: an operator not handled here gives an empty list, which looks
// the same as no match.
ConditionalFormattingManager::RowList ConditionalFormattingManager::queryIndexRows(
    const ConditionalCondition& condition, uint64_t column) {
    if (indexManager == nullptr) return {};
    const auto& values = condition.values;
    if (values.empty()) return {};
    const CellValue& p = values[0];
    constexpr double kMax = std::numeric_limits<double>::max();
    switch (condition.operator_) {
        case Operator::Equal:
            return indexManager->searchExact(column, p);
        case Operator::GreaterThan: {
            // The range search includes its bounds; step past P so equal values stay out.
            const CellValue low = p.isNumber() ? numberValue(std::nextafter(p.asNumber(), HUGE_VAL)) : p;
            return indexManager->searchRange(column, low, numberValue(kMax));
        }
        case Operator::LessThan: {
            // The mirror image: the upper bound is the next double below the operand.
            const CellValue high = p.isNumber() ? numberValue(std::nextafter(p.asNumber(), -HUGE_VAL)) : p;
            return indexManager->searchRange(column, numberValue(-kMax), high);
        }
        case Operator::Between:
            if (values.size() < 2) return {};
            // Both bounds belong to Between, so they are passed unchanged.
            return indexManager->searchRange(column, p, values[1]);
        case Operator::Contains:
            return indexManager->searchContains(column, p.toString());
        case Operator::StartsWith:
            return indexManager->searchPrefix(column, p.toString());
        default:
            return {};
    }
}

// With a usable index the passed value is not looked at; the cell matches when its row is in the
// query result. The query covers the whole column for this one cell, which is why
// applyToRangeWithIndex shares one query among all rows.
bool ConditionalFormattingManager::ruleMatchesCell(const ConditionalFormatRule& rule, const CellAddress& address,
                                                   const CellValue& value) {
    const auto column = static_cast<uint64_t>(address.column.value);
    if (!canUseIndex(rule.condition, column)) return conditionMatches(rule.condition, value);
    const RowList rows = queryIndexRows(rule.condition, column);
    return std::find(rows.begin(), rows.end(), static_cast<uint64_t>(address.row.value)) != rows.end();
}

// Relies on rules being sorted by priority, since both merging and stopIfTrue depend on the order.
// A cell that matches nothing still gets an entry with the default style, so that answer is cached
// too.
CellFormatCache ConditionalFormattingManager::evaluateCell(const CellAddress& address, const CellValue& value) {
    CellFormatCache entry;
    entry.address = address;
    for (const auto& rule : rules) {
        if (!rule.enabled || !rule.range.contains(address)) continue;
        if (!ruleMatchesCell(rule, address, value)) continue;
        // An empty id list marks the first match, so the merge must come before the id is added.
        mergeRuleStyle(entry.style, rule.style, entry.matchedRuleIds.empty());
        entry.matchedRuleIds.push_back(rule.id);
        if (rule.stopIfTrue) break;
    }
    entry.evaluatedAt = nextEvaluationStamp();
    // Kept so that getCellFormat can tell whether the entry is still current.
    entry.cellValue = value;
    return entry;
}

ConditionalStyle ConditionalFormattingManager::getCellFormat(const CellAddress& address) {
    // The sheet is read on every call, because a cached style counts only while the cell holds the
    // value it was computed from. A rule change does not alter the value, so it has to invalidate
    // the cache explicitly.
    const CellValue value = readValue(address);
    if (auto it = formatCache.find(address); it != formatCache.end() && it->second.cellValue == value)
        return it->second.style;
    CellFormatCache entry = evaluateCell(address, value);
    // Copied before the entry is moved away, so the result does not depend on what trimCache
    // evicts.
    ConditionalStyle style = entry.style;
    storeCacheEntry(std::move(entry));
    trimCache();
    return style;
}

bool ConditionalFormattingManager::useIndexForRange(const CellRange& range) {
    // Exactly 100 cells still go one by one: 10 by 10 does, while 10 by 11, with 110 cells, takes
    // the index path.
    return rowsOf(range) * columnsOf(range) > 100;
}

void ConditionalFormattingManager::applyToRange(const CellRange& range) {
    // The index path evaluates the range again each time, while the cell-by-cell path reuses
    // cached entries whose value still matches.
    if (useIndex && indexManager != nullptr && useIndexForRange(range)) {
        applyToRangeWithIndex(range);
        return;
    }
    range.forEachAddress([this](const CellAddress& address) {
        // Called for its effect on the cache; the returned style is not needed.
        getCellFormat(address);
        return 0;
    });
}

// Works rule by rule first and cell by cell second. Only matched cells get an entry; the others
// keep whatever is cached and are evaluated when getCellFormat asks. Callers that changed a rule
// must therefore invalidate the range beforehand.
void ConditionalFormattingManager::applyToRangeWithIndex(const CellRange& range) {
    // Which rules (by position, so in evaluation order) match which cells.
    std::unordered_map<CellAddress, std::vector<size_t>> matches;
    // Each cell is read from the sheet at most once per pass, however many rules test it.
    // References into an unordered_map survive later insertions, so valueAt can return one.
    std::unordered_map<CellAddress, CellValue> valuesRead;
    auto valueAt = [&](const CellAddress& address) -> const CellValue& {
        auto it = valuesRead.find(address);
        if (it == valuesRead.end()) it = valuesRead.emplace(address, readValue(address)).first;
        return it->second;
    };

    // Going through rules in ascending position leaves each cell's list in priority order, which
    // the merge below needs.
    for (size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        if (!rule.enabled || !rule.range.intersects(range)) continue;
        const CellRange overlap = intersectionOf(rule.range, range);
        for (int32_t c = overlap.start.column.value; c <= overlap.end.column.value; ++c) {
            const auto column = static_cast<uint64_t>(c);
            if (canUseIndex(rule.condition, column)) {
                // One index query answers the whole column.
                for (uint64_t row : queryIndexRows(rule.condition, column)) {
                    // The query answers for the whole column, so rows outside the overlap are
                    // dropped here.
                    if (row < static_cast<uint64_t>(overlap.start.row.value) ||
                        row > static_cast<uint64_t>(overlap.end.row.value))
                        continue;
                    matches[CellAddress(static_cast<int32_t>(row), c)].push_back(i);
                }
                continue;
            }
            // Without a usable index, each cell of the overlap in this column is tested on its own
            // value.
            for (int32_t r = overlap.start.row.value; r <= overlap.end.row.value; ++r) {
                const CellAddress address(r, c);
                if (conditionMatches(rule.condition, valueAt(address))) matches[address].push_back(i);
            }
        }
    }

    // Build each matched cell's entry the way a single-cell evaluation does,
    // so stop-if-true holds and repeated passes do not pile up rule ids.
    std::vector<CellAddress> matched;
    matched.reserve(matches.size());
    for (const auto& [address, ruleIndexes] : matches) matched.push_back(address);
    // unordered_map has no defined order. Sorting gives the cells rising stamps in address order,
    // which makes later eviction predictable.
    std::sort(matched.begin(), matched.end());
    for (const auto& address : matched) {
        CellFormatCache entry;
        entry.address = address;
        for (size_t i : matches[address]) {
            const auto& rule = rules[i];
            mergeRuleStyle(entry.style, rule.style, entry.matchedRuleIds.empty());
            entry.matchedRuleIds.push_back(rule.id);
            if (rule.stopIfTrue) break;
        }
        entry.evaluatedAt = nextEvaluationStamp();
        // Reads the sheet now if the cell was matched through an index and its value has not been
        // needed before.
        entry.cellValue = valueAt(address);
        storeCacheEntry(std::move(entry));
    }
    // Trimmed once after the whole pass, so the cache may exceed its limit while the loop runs.
    trimCache();
}

// Limits the work to the parts of a changed range that enabled rules cover. Cells under several
// rules are visited once per rule, and each visit considers all the rules.
void ConditionalFormattingManager::applyToCoveredCells(const CellRange& range) {
    std::vector<CellRange> overlaps;
    for (const auto& rule : rules)
        if (rule.enabled && rule.range.intersects(range)) overlaps.push_back(intersectionOf(rule.range, range));
    for (const auto& overlap : overlaps) applyToRange(overlap);
}

// Does not clear the cache itself, so after a change to the rules the callers must have emptied
// it.
void ConditionalFormattingManager::reapplyAll() {
    std::vector<CellRange> ranges;
    for (const auto& rule : rules)
        if (rule.enabled) ranges.push_back(rule.range);
    for (const auto& range : ranges) applyToRange(range);
}

// ---- rule management ----

void ConditionalFormattingManager::sortRules() {
    // Lower numbers come first. The sort is stable, so rules of equal priority keep the order in
    // which they were added.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const ConditionalFormatRule& a, const ConditionalFormatRule& b) { return a.priority < b.priority; });
}

// The pointer leads into the rules container, so adding, removing or sorting rules can make it
// invalid. Null means the id is unknown.
ConditionalFormatRule* ConditionalFormattingManager::findRule(const std::string& id) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const ConditionalFormatRule& r) { return r.id == id; });
    return it == rules.end() ? nullptr : &*it;
}

void ConditionalFormattingManager::notify(ChangeType type, const std::string& ruleId, const CellRange& range,
                                          const std::string& details) {
    // Without a handler no event is built. With one, the call is synchronous.
    if (!changeHandler) return;
    changeHandler(ConditionalFormatChangedEvent(type, ruleId, range, details));
}

void ConditionalFormattingManager::afterRuleChange(ChangeType type, const std::string& id, const CellRange& range) {
    // Must precede applyToRange: the cell values have not changed, so getCellFormat would
    // otherwise return the old styles. The handler runs between the two, before the range has been
    // applied again.
    invalidateCache(range);
    notify(type, id, range);
    if (autoApply) applyToRange(range);
}

std::string ConditionalFormattingManager::addRule(const CellRange& range, const ConditionalCondition& condition,
                                                  const ConditionalStyle& style, const std::string& description,
                                                  int32_t priority) {
    ConditionalFormatRule rule;
    rule.id = newRuleId();
    rule.range = range;
    rule.condition = condition;
    rule.style = style;
    rule.priority = priority;
    rule.enabled = true;
    rule.description = description.empty() ? describeCondition(condition) : description;
    rule.modifiedAt = core::errors::currentTicks();
    // onColumnTypeChanged finds the rules of a column through these letters, so they have to be
    // kept in step with range.
    rule.columnNames = columnLettersOf(range);
    rule.stopIfTrue = false;
    // Copied because the rule is moved into the list and sorting may then change its place.
    const std::string id = rule.id;
    rules.push_back(std::move(rule));
    sortRules();

    invalidateCache(range);
    notify(ChangeType::RuleAdded, id, range);
    if (autoApply) applyToRange(range);
    return id;
}

bool ConditionalFormattingManager::removeRule(const std::string& id) {
    auto it = std::find_if(rules.begin(), rules.end(), [&](const ConditionalFormatRule& r) { return r.id == id; });
    if (it == rules.end()) return false;
    // Copied before erase destroys the rule that holds it.
    const CellRange range = it->range;
    rules.erase(it);
    afterRuleChange(ChangeType::RuleRemoved, id, range);
    return true;
}

// Removes rules whose range equals the given one exactly; overlapping or enclosed ranges stay. The
// ids are collected first because removeRule changes the list being looped over, and each removal
// sends its own event.
void ConditionalFormattingManager::removeRulesInRange(const CellRange& range) {
    std::vector<std::string> ids;
    for (const auto& rule : rules)
        if (rule.range == range) ids.push_back(rule.id);
    for (const auto& id : ids) removeRule(id);
}

// Range, priority, enabled and stopIfTrue stay as they are, so no new sort is needed. The
// description is regenerated, which also replaces one given to addRule.
bool ConditionalFormattingManager::updateRule(const std::string& id, const ConditionalCondition& condition,
                                              const ConditionalStyle& style) {
    ConditionalFormatRule* rule = findRule(id);
    if (rule == nullptr) return false;
    rule->condition = condition;
    rule->style = style;
    rule->modifiedAt = core::errors::currentTicks();
    rule->description = describeCondition(condition);
    afterRuleChange(ChangeType::RuleModified, id, rule->range);
    return true;
}

// Returns true whenever the rule exists, even if the flag already had this value; the cache is
// dropped and the event sent in that case too.
bool ConditionalFormattingManager::setRuleEnabled(const std::string& id, bool enabled) {
    ConditionalFormatRule* rule = findRule(id);
    if (rule == nullptr) return false;
    rule->enabled = enabled;
    rule->modifiedAt = core::errors::currentTicks();
    afterRuleChange(ChangeType::RuleToggled, id, rule->range);
    return true;
}

bool ConditionalFormattingManager::setStopIfTrue(const std::string& id, bool stopIfTrue) {
    ConditionalFormatRule* rule = findRule(id);
    if (rule == nullptr) return false;
    // Changes which later rules contribute to a cell, so the cached styles in the range are
    // dropped just as for a new condition.
    rule->stopIfTrue = stopIfTrue;
    rule->modifiedAt = core::errors::currentTicks();
    afterRuleChange(ChangeType::RuleModified, id, rule->range);
    return true;
}

void ConditionalFormattingManager::clearAllRules() {
    rules.clear();
    // Both maps are emptied together; a stamp left in cacheAge would point at an entry that no
    // longer exists.
    formatCache.clear();
    cacheAge.clear();
    notify(ChangeType::AllRulesCleared, {}, CellRange());
}

void ConditionalFormattingManager::onColumnTypeChanged(uint64_t column) {
    const std::string letters = core::types::columnIndexToLetters(column);
    // A rule goes as a whole even if the column is just part of its range: with A to C, a change
    // to B removes it. One event is sent for the column, not one for each rule.
    std::erase_if(rules, [&](const ConditionalFormatRule& rule) {
        return std::find(rule.columnNames.begin(), rule.columnNames.end(), letters) != rule.columnNames.end();
    });
    std::vector<CellAddress> doomed;
    for (const auto& [address, entry] : formatCache)
        if (static_cast<uint64_t>(address.column.value) == column) doomed.push_back(address);
    for (const auto& address : doomed) eraseCacheEntry(address);
    notify(ChangeType::ColumnTypeChanged, {}, CellRange(), "Column " + std::to_string(column));
}

// ---- notifications ----

void ConditionalFormattingManager::onCellChanged(const CellAddress& address, const CellValue& /*oldValue*/,
                                                 const CellValue& /*newValue*/) {
    // Disabled rules do not count. A cell outside all enabled rules causes neither cache work nor
    // an event.
    const bool covered = std::any_of(rules.begin(), rules.end(), [&](const ConditionalFormatRule& rule) {
        return rule.enabled && rule.range.contains(address);
    });
    if (!covered) return;
    // Every condition looks at the cell's own value only, so no other cell's
    // format can change with it.
    eraseCacheEntry(address);
    // The new value is read from the sheet, not taken from the arguments.
    if (autoApply) getCellFormat(address);
    notify(ChangeType::CellValueChanged, {}, CellRange(address, address));
}

// Sends its event whether or not a rule covers the range, unlike onCellChanged.
void ConditionalFormattingManager::onRangeChanged(const CellRange& range) {
    invalidateCache(range);
    if (autoApply) applyToCoveredCells(range);
    notify(ChangeType::RangeModified, {}, range);
}

void ConditionalFormattingManager::shiftRules(int32_t at, int32_t delta, bool isInsert, bool alongRows) {
    std::erase_if(rules, [&](ConditionalFormatRule& rule) {
        CellAddress first = rule.range.start;
        CellAddress last = rule.range.end;
        // References to the row or column numbers of the local copies, so shiftSpan edits first
        // and last directly and one body serves both directions.
        int32_t& low = alongRows ? first.row.value : first.column.value;
        int32_t& high = alongRows ? last.row.value : last.column.value;
        // Returning true makes erase_if drop the rule. The survivors keep their relative order, so
        // the priority order still holds.
        if (!shiftSpan(low, high, at, delta, isInsert)) return true;
        rule.range = CellRange(first, last);
        return false;
    });
    // Row changes leave the letters alone; after a column change they must follow the new range.
    if (!alongRows)
        for (auto& rule : rules) rule.columnNames = columnLettersOf(rule.range);
    // Cached entries are keyed by address and the cells have moved, so the whole cache is dropped
    // instead of one range.
    formatCache.clear();
    cacheAge.clear();
    if (autoApply) reapplyAll();
}

void ConditionalFormattingManager::onRowsChanged(int32_t at, int32_t delta, bool isInsert) {
    shiftRules(at, delta, isInsert, true);
}

void ConditionalFormattingManager::onColumnsChanged(int32_t at, int32_t delta, bool isInsert) {
    shiftRules(at, delta, isInsert, false);
}

void ConditionalFormattingManager::onRangeCleared(const CellRange& range) {
    // Cached entries of cleared cells fail the value check and re-evaluate.
    if (autoApply) applyToCoveredCells(range);
}

// ---- queries and settings ----

std::vector<ConditionalFormatRule> ConditionalFormattingManager::getAllRules() { return rules; }

// Disabled rules are included here, while getRulesForCell returns enabled ones only. Both return
// copies in evaluation order, so changing them does not affect the manager.
std::vector<ConditionalFormatRule> ConditionalFormattingManager::getRulesForRange(const CellRange& range) {
    std::vector<ConditionalFormatRule> out;
    for (const auto& rule : rules)
        if (rule.range.intersects(range)) out.push_back(rule);
    return out;
}

std::vector<ConditionalFormatRule> ConditionalFormattingManager::getRulesForCell(const CellAddress& address) {
    std::vector<ConditionalFormatRule> out;
    for (const auto& rule : rules)
        if (rule.enabled && rule.range.contains(address)) out.push_back(rule);
    return out;
}

void ConditionalFormattingManager::setAutoApply(bool value) {
    const bool wasOn = autoApply;
    autoApply = value;
    // Fills the cache only when the setting goes from off to on and nothing is cached. Entries
    // that already exist are still guarded by the value check.
    if (!wasOn && value && formatCache.empty()) reapplyAll();
}

void ConditionalFormattingManager::setUseIndex(bool value) { useIndex = value; }

// Cached results may come from queries to the previous index, so they are dropped. A null manager
// makes each condition run on the cell values.
void ConditionalFormattingManager::setIndexManager(IIndexManager* value) {
    indexManager = value;
    formatCache.clear();
    cacheAge.clear();
}

void ConditionalFormattingManager::setChangeHandler(ChangeHandler handler) { changeHandler = std::move(handler); }

ConditionalFormatStatistics ConditionalFormattingManager::getStatistics() {
    ConditionalFormatStatistics stats;
    stats.totalRules = static_cast<int64_t>(rules.size());
    stats.cachedCells = static_cast<int64_t>(formatCache.size());
    std::unordered_set<std::string> columns;
    for (const auto& rule : rules) {
        if (!rule.enabled) continue;
        ++stats.enabledRules;
        // Cells under several enabled rules are counted once per rule, so two rules on the same 2
        // by 3 range give 12.
        stats.coveredCells += rowsOf(rule.range) * columnsOf(rule.range);
        columns.insert(rule.columnNames.begin(), rule.columnNames.end());
    }
    // The set removes duplicate letters but has no defined order, so the list is not sorted.
    stats.columns.assign(columns.begin(), columns.end());
    return stats;
}

}  // namespace spreadsheet::formatting
