// Conditions, descriptions, style merging and the per-cell format cache.

#include "formatting/cf_fixture.h"

namespace tamborix::test {
namespace {

// A condition, the cell value it is tried on and the expected answer; the name labels a failure.
struct ConditionCase {
    const char* name;
    ConditionalCondition condition;
    CellValue value;
    bool expected;
};

// Two numbers compare by size, but a text against a number compares as text: "9" is greater than
// "10" because the character 9 sorts after 1. Between includes both ends and needs numbers and two
// operands. NotBetween is not its plain opposite: a text fails both. An empty cell does not even
// equal an empty operand; IsEmpty is the way to match it.
TEST(ConditionalConditionTest, EachOperatorAgainstCellValues) {
    const CellValue five = CellValue::fromInteger(5);
    const ConditionCase cases[] = {
        {"equal number", when(Op::Equal, {five}), num(5), true},
        // Kind and payload decide, not the kept text or precision.
        {"equal 5 read as 5.0", when(Op::Equal, {five}), CellValue::fromNumberText(5, "5.0"), true},
        {"equal 5 of another precision", when(Op::Equal, {num(5)}),
         CellValue::fromNumberFormatted(5, spreadsheet::core::types::NumberPrecision::Decimal2), true},
        {"equal number vs text", when(Op::Equal, {five}), txt("5"), false},
        {"equal text", when(Op::Equal, {txt("abc")}), txt("abc"), true},
        {"equal text is case-sensitive", when(Op::Equal, {txt("abc")}), txt("ABC"), false},
        {"equal boolean", when(Op::Equal, {CellValue::fromBoolean(true)}),
         CellValue::fromBooleanText(true, "yes"), true},
        {"not equal other number", when(Op::NotEqual, {five}), num(6), true},
        {"not equal same number as text", when(Op::NotEqual, {five}), CellValue::fromNumberText(5, "5"), false},
        {"greater numbers", when(Op::GreaterThan, {num(10)}), num(11), true},
        {"greater equal value", when(Op::GreaterThan, {num(10)}), num(10), false},
        {"greater number 9 vs 10", when(Op::GreaterThan, {num(10)}), num(9), false},
        {"greater text 9 vs 10 compares texts", when(Op::GreaterThan, {num(10)}), txt("9"), true},
        {"less", when(Op::LessThan, {num(10)}), num(9), true},
        {"greater or equal", when(Op::GreaterThanOrEqual, {num(10)}), num(10), true},
        {"less or equal", when(Op::LessThanOrEqual, {num(10)}), num(10.5), false},
        {"between inside", when(Op::Between, {num(1), num(5)}), num(5), true},
        {"between outside", when(Op::Between, {num(1), num(5)}), num(6), false},
        {"between text", when(Op::Between, {num(1), num(5)}), txt("3"), false},
        {"between one operand", when(Op::Between, {num(1)}), num(3), false},
        {"not between outside", when(Op::NotBetween, {num(1), num(5)}), num(0), true},
        {"not between inside", when(Op::NotBetween, {num(1), num(5)}), num(3), false},
        {"not between text", when(Op::NotBetween, {num(1), num(5)}), txt("9"), false},
        {"contains", when(Op::Contains, {txt("ell")}), txt("hello"), true},
        {"contains is case-sensitive", when(Op::Contains, {txt("ELL")}), txt("hello"), false},
        {"not contains", when(Op::NotContains, {txt("x")}), txt("hello"), true},
        {"starts with", when(Op::StartsWith, {txt("he")}), txt("hello"), true},
        {"ends with", when(Op::EndsWith, {txt("lo")}), txt("hello"), true},
        {"ends with number text", when(Op::EndsWith, {txt("5")}), num(25), true},
        {"is empty on empty", when(Op::IsEmpty), CellValue(), true},
        {"is empty on value", when(Op::IsEmpty), txt("a"), false},
        {"is not empty on value", when(Op::IsNotEmpty), num(0), true},
        {"is not empty on empty", when(Op::IsNotEmpty), CellValue(), false},
        {"equal on empty", when(Op::Equal, {CellValue()}), CellValue(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(conditionMatches(c.condition, c.value), c.expected) << c.name;

    // The operator alone would match the number 1, so the false result shows that the type is
    // looked at first.
    ConditionalCondition formula = when(Op::IsNotEmpty);
    formula.type = ConditionalCondition::Type::Formula;
    EXPECT_FALSE(conditionMatches(formula, num(1)));
}

// The sentence is built from the operator's wording and the operands as text. A missing second
// operand leaves an empty place, so Between with only 5 ends in "and " and does not fail. A
// Formula condition is described by its type alone.
TEST(ConditionalConditionTest, GeneratedDescriptions) {
    ConditionalCondition formula;
    formula.type = ConditionalCondition::Type::Formula;
    const std::pair<ConditionalCondition, const char*> cases[] = {
        {formula, "Format cells with type: Formula"},
        {when(Op::Equal, {CellValue::fromInteger(5)}), "Format cells where value equals 5"},
        {when(Op::Between, {CellValue::fromInteger(5)}), "Format cells where value between 5 and "},
        {when(Op::NotBetween, {CellValue::fromInteger(1), CellValue::fromInteger(9)}),
         "Format cells where value not between 1 and 9"},
        {when(Op::NotContains, {txt("x")}), "Format cells where value does not contain x"},
        {when(Op::GreaterThanOrEqual, {txt("b")}), "Format cells where value greater than or equal to b"},
        {when(Op::IsNotEmpty), "Format cells where value is not empty"},
    };
    for (const auto& [condition, text] : cases) EXPECT_EQ(ConditionalFormattingManager::describeCondition(condition), text);
}

// Names are the exact member names. An unknown spelling has to raise, because falling back to some
// default would quietly turn a rule into a different one.
TEST(ConditionalConditionTest, MemberNamesRoundTripAndUnknownNamesRaise) {
    EXPECT_STREQ(conditionOperatorName(Op::GreaterThanOrEqual), "GreaterThanOrEqual");
    EXPECT_EQ(parseConditionOperatorName("IsNotEmpty"), Op::IsNotEmpty);
    EXPECT_EQ(parseConditionTypeName("Duplicate"), ConditionalCondition::Type::Duplicate);
    EXPECT_THROW(parseConditionTypeName("cellvalue"), spreadsheet::core::errors::EngineException);
}

// Even a cell that no rule covers is stored with its value, so later lookups can be answered from
// the cache as well.
TEST_F(CfTest, UncoveredCellGetsDefaultStyleAndAnEmptyEntry) {
    sheet.put("C3", num(1));
    EXPECT_EQ(cf.getCellFormat(at("C3")), ConditionalStyle{});
    const auto& entry = cf.getFormatCache().at(at("C3"));
    EXPECT_TRUE(entry.matchedRuleIds.empty());
    EXPECT_EQ(entry.cellValue, num(1));
}

// The first match supplies the whole style; later matches then lay their colours and font settings
// over it. The three styles differ in what they set, so the result shows where each part came
// from.
TEST_F(CfTest, LaterMatchesMergeColoursAndFontFlagsOverTheFirst) {
    sheet.put("A1", num(7));
    ConditionalStyle first = fill(kBlue);
    // Each chained assignment sets the font setting and its has-flag together.
    first.fontItalic = first.hasFontItalic = true;
    first.fontStrikethrough = first.hasFontStrikethrough = true;
    ConditionalStyle second;  // no fill: the first rule's fill stays
    second.fontColor = kRed;
    second.hasFontColor = true;
    second.fontBold = second.hasFontBold = true;
    ConditionalStyle third = fill(kGreen);

    // Added out of order: the priority decides.
    const std::string idSecond = cf.addRule(rng("A1:A5"), when(Op::GreaterThan, {num(5)}), second, "", 2);
    // The smaller priority number is walked first, so this rule leads the list although it was
    // added second.
    const std::string idFirst = cf.addRule(rng("A1:A5"), when(Op::Equal, {num(7)}), first, "", 1);
    EXPECT_EQ(cf.getAllRules().front().id, idFirst);

    // Both rules match 7. The blue fill, italic and strikethrough come from the first; the red
    // font and bold come from the second.
    ConditionalStyle merged = cf.getCellFormat(at("A1"));
    EXPECT_EQ(merged.backgroundColor, kBlue);
    EXPECT_EQ(merged.fontColor, kRed);
    EXPECT_TRUE(merged.fontBold && merged.fontItalic && merged.fontStrikethrough);
    EXPECT_TRUE(merged.hasBackgroundColor);
    // The font colour is merged in without its flag, so code that reads a merged style cannot rely
    // on hasFontColor alone to know that a colour was set.
    EXPECT_FALSE(merged.hasFontColor) << "flags stay as the first match set them";
    EXPECT_EQ(cf.getFormatCache().at(at("A1")).matchedRuleIds, (std::vector<std::string>{idFirst, idSecond}));

    const std::string idThird = cf.addRule(rng("A1:A5"), when(Op::IsNotEmpty), third, "", 3);
    // The value in A1 has not changed since the last lookup, so the green fill appears only if
    // adding a rule also makes the cached entry invalid. The same holds for the two rule changes
    // below.
    EXPECT_EQ(cf.getCellFormat(at("A1")).backgroundColor, kGreen);

    // The walk now ends at the first match, so the result equals that rule's style exactly and the
    // other two rules are not listed as matched.
    ASSERT_TRUE(cf.setStopIfTrue(idFirst, true));
    merged = cf.getCellFormat(at("A1"));
    EXPECT_EQ(merged, first);
    EXPECT_EQ(cf.getFormatCache().at(at("A1")).matchedRuleIds, std::vector<std::string>{idFirst});

    // A disabled rule is skipped, so the walk reaches the later ones again.
    ASSERT_TRUE(cf.setRuleEnabled(idFirst, false));
    // The rule still has its stop setting, but while disabled it can neither match nor end the
    // walk.
    EXPECT_EQ(cf.getCellFormat(at("A1")).backgroundColor, kGreen);
    (void)idThird;
}

// A cached entry is used only while the value stored in it equals the cell's present value. The
// entry's stamp shows from outside whether a lookup was a hit or a new evaluation.
TEST_F(CfTest, CacheServesUnchangedValuesAndRefreshesChangedOnes) {
    sheet.put("B2", num(3));
    // Does not match the 3 in B2 yet, so the first style is the default one and the later change
    // to 5 has a visible effect.
    cf.addRule(rng("B1:B9"), when(Op::Equal, {num(5)}), fill(kRed), "", 0);
    EXPECT_EQ(cf.getCellFormat(at("B2")), ConditionalStyle{});
    const int64_t stamp = cf.getFormatCache().at(at("B2")).evaluatedAt;

    EXPECT_EQ(cf.getCellFormat(at("B2")), ConditionalStyle{});
    EXPECT_EQ(cf.getFormatCache().at(at("B2")).evaluatedAt, stamp) << "a hit is not re-evaluated";

    // Changed behind the manager's back: the value check catches it.
    sheet.put("B2", CellValue::fromNumberText(5, "5.00"));
    EXPECT_EQ(cf.getCellFormat(at("B2")).backgroundColor, kRed);
    // Strictly greater, so two evaluations in quick succession must still get different stamps; a
    // coarse clock alone would not ensure that.
    EXPECT_GT(cf.getFormatCache().at(at("B2")).evaluatedAt, stamp);
}

// Age counts from the evaluation and not from the last use, which sets this apart from a
// least-recently-used cache.
TEST_F(CfTest, CacheEvictsTheEntryEvaluatedLongestAgo) {
    const int64_t limit = cf.getMaxCacheSize();
    // The loop below fills the cache to exactly this size, so a changed limit should stop the test
    // here.
    ASSERT_EQ(limit, 10000);
    // Takes one lookup per row in column 0. The sheet is empty and has no rules, yet each lookup
    // adds an entry, which leaves row 0 as the oldest.
    for (int32_t r = 0; r < limit; ++r) cf.getCellFormat(CellAddress(r, 0));
    // A hit on the oldest entry does not make it younger.
    cf.getCellFormat(CellAddress(0, 0));
    // This is entry 10001, so one must go. Row 0 leaves although it was just read; eviction by
    // last use would have dropped row 1 instead.
    cf.getCellFormat(CellAddress(0, 1));
    EXPECT_EQ(static_cast<int64_t>(cf.getFormatCache().size()), limit);
    EXPECT_EQ(cf.getFormatCache().count(CellAddress(0, 0)), 0u);
    EXPECT_EQ(cf.getFormatCache().count(CellAddress(1, 0)), 1u);
    EXPECT_EQ(cf.getFormatCache().count(CellAddress(0, 1)), 1u);
}

}  // namespace
}  // namespace tamborix::test
