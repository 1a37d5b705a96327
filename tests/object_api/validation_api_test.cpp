// Validation rules of the object interface: checks of values, rule ranges
// that replace each other, default messages and the reports over ranges.

#include "spreadsheet/api/validation_api.h"

#include <gtest/gtest.h>

#include "object_api_fixture.h"

namespace {

using namespace object_api_test;
using spreadsheet::api::AlertStyle;
using spreadsheet::api::ValidationAPI;
using spreadsheet::api::ValidationOperator;
using spreadsheet::api::ValidationRule;
using spreadsheet::api::ValidationType;
using spreadsheet::api::validateValue;

// Leaves both bounds and the item list empty, for rules that need no bounds or are filled in
// afterwards.
ValidationRule ofType(ValidationType type) {
    ValidationRule r;
    r.type = type;
    return r;
}

CellValue B(bool value) { return CellValue::fromBoolean(value); }

// Without a second argument formula2 stays empty, which the table below uses for a missing upper
// bound.
ValidationRule rule(ValidationType type, ValidationOperator comparison, std::string first, std::string second = {}) {
    ValidationRule r;
    r.type = type;
    r.comparison = comparison;
    r.formula1 = std::move(first);
    r.formula2 = std::move(second);
    return r;
}

TEST(ValidationValue, ChecksByRuleKind) {
    using VT = ValidationType;
    using VO = ValidationOperator;
    ValidationRule whole = rule(VT::WholeNumber, VO::Between, "1", "10");
    // Zero lies inside this range, so the rule would accept "abc" if text were read as 0. The
    // refusal shows that text which is not a number fails by itself.
    ValidationRule zeroToTen = rule(VT::WholeNumber, VO::Between, "0", "10");
    ValidationRule above = rule(VT::Decimal, VO::GreaterThan, "2.5");
    ValidationRule length = rule(VT::TextLength, VO::Between, "2", "4");
    ValidationRule list = ofType(VT::List);
    list.listItems = {"a", "b"};
    // Differs from `whole` only in how a blank cell is treated: with ignoreBlank off, the blank
    // value is checked against the bounds and fails.
    ValidationRule strictBlank = whole;
    strictBlank.ignoreBlank = false;
    // With the second bound missing, Between refuses the value and NotBetween accepts it, so the
    // two stay opposites. A bound such as "x" is not read as 0 either: Equal refuses the value 0.
    struct Case {
        const char* what;
        ValidationRule rule;
        CellValue value;
        bool valid;
    } cases[] = {
        {"whole inside", whole, N(5), true},
        {"whole fraction", whole, N(5.5), false},
        {"whole above", whole, N(11), false},
        {"blank ignored", whole, CellValue(), true},
        {"blank counted", strictBlank, CellValue(), false},
        {"text is no number", whole, T("abc"), false},
        {"text is no number from 0", zeroToTen, T("abc"), false},
        {"numeric text counts", zeroToTen, T("7"), true},
        {"boolean reads 1", whole, B(true), true},
        {"boolean reads 0", whole, B(false), false},
        {"greater than bound", above, N(2.5), false},
        {"just above bound", above, N(2.51), true},
        {"between without second bound", rule(VT::Decimal, VO::Between, "1"), N(5), false},
        {"not between without second bound", rule(VT::Decimal, VO::NotBetween, "1"), N(0), true},
        {"bound not a number", rule(VT::Decimal, VO::Equal, "x"), N(0), false},
        {"empty first bound", rule(VT::Decimal, VO::LessThan, ""), N(0), false},
        {"list exact", list, T("a"), true},
        {"list case-sensitive", list, T("A"), false},
        {"empty list refuses", ofType(VT::List), T("a"), false},
        {"two letters", length, T("ab"), true},
        {"five letters", length, T("abcde"), false},
        {"two 2-byte letters", length, T("\xC3\xA9\xC3\xA9"), true},
        {"length bound not a number", rule(VT::TextLength, VO::Equal, "-1"), T("a"), false},
        {"date accepts anything", rule(VT::Date, VO::Between, "2024-01-01", "2024-12-31"), T("no date"), true},
        {"custom accepts anything", ofType(VT::Custom), N(-1), true},
    };
    // The label is printed on failure, since the cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(validateValue(c.rule, c.value), c.valid) << c.what;
}

class ValidationApiTest : public ::testing::Test {
protected:
    // Declared before `api`, which is constructed from the book's cells.
    Book book;
    ValidationAPI api{book.cells};
};

TEST_F(ValidationApiTest, NewRulesReplaceEveryRuleTheyTouch) {
    api.setWholeNumberRule(R("A1:B2"), 1, 10, "");
    api.setTextLengthRule(R("D1:D2"), 1, 3, "");
    // The new range shares only B2 with the first rule, but that rule is removed as a whole, so A1
    // loses its check too. The rule on D1:D2 is not touched and stays.
    api.setCustomRule(R("B2:C3"), "=A1>0", "");
    EXPECT_FALSE(api.hasRule(A("A1")));
    EXPECT_TRUE(api.hasRule(A("C3")));
    EXPECT_EQ(api.getEntries().size(), 2u);
    // The cells of both rules are merged into one list, row by row: D1 comes first, then B2, C2
    // and D2, then B3 and C3.
    EXPECT_EQ(api.getValidatedCells(), (std::vector<CellAddress>{A("D1"), A("B2"), A("C2"), A("D2"), A("B3"), A("C3")}));
    // Removal works on whole rules as well: naming C3 alone also frees B2.
    api.removeRules(R("C3:C3"));
    EXPECT_FALSE(api.hasRule(A("B2")));
    api.clearAllRules();
    EXPECT_FALSE(api.getRule(A("D1")).has_value());
}

TEST_F(ValidationApiTest, BuildersStoreBoundsAndDefaultMessages) {
    // An empty message asks for the default text, which is built from the bounds; a text of one's
    // own, as for A8, is kept unchanged.
    api.setWholeNumberRule(R("A1"), 1, 10, "");
    // The bound is stored as "0.5", but the message shows two decimals, "0.50".
    api.setDecimalRule(R("A2"), 0.5, 1234567.5, "");
    api.setListRule(R("A3"), {"x"}, false, "");
    // A year is padded to four digits; a longer one gets a plus sign, and a negative one a minus
    // before the padding, so -44 becomes "-0044".
    api.setDateRule(R("A4"), {2024, 1, 5}, {12345, 12, 31}, "");
    api.setTimeRule(R("A5"), {8, 0, 0}, {17, 30, 5}, "");
    api.setTextLengthRule(R("A6"), 2, 4, "");
    api.setCustomRule(R("A7"), "=1", "");
    api.setWholeNumberRule(R("A8"), -5, 5, "Own text");
    api.setDateRule(R("A9"), {-44, 3, 15}, {-12345, 1, 1}, "");
    struct Case {
        const char* cell;
        const char* first;
        const char* second;
        const char* message;
    } cases[] = {
        {"A1", "1", "10", "Please enter a whole number between 1 and 10"},
        {"A2", "0.5", "1234567.5", "Please enter a number between 0.50 and 1234567.50"},
        {"A3", "", "", "Please select a value from the list"},
        {"A4", "2024-01-05", "+12345-12-31", "Please enter a date between 2024-01-05 and +12345-12-31"},
        {"A5", "08:00:00", "17:30:05", "Please enter a time between 08:00:00 and 17:30:05"},
        {"A6", "2", "4", "Text length must be between 2 and 4 characters"},
        {"A7", "", "", "The value does not meet the custom validation criteria"},
        {"A8", "-5", "5", "Own text"},
        {"A9", "-0044-03-15", "-12345-01-01", "Please enter a date between -0044-03-15 and -12345-01-01"},
    };
    for (const auto& c : cases) {
        auto found = api.getRule(A(c.cell));
        // Stops here when no rule is found, because the lines below dereference the optional.
        ASSERT_TRUE(found.has_value()) << c.cell;
        EXPECT_EQ(found->formula1, c.first) << c.cell;
        EXPECT_EQ(found->formula2, c.second) << c.cell;
        EXPECT_EQ(found->errorMessage, c.message) << c.cell;
    }
    EXPECT_FALSE(api.getRule(A("A3"))->showDropdown);
    // A custom formula has its own field; formula1 stays empty, as the A7 row expects.
    EXPECT_EQ(api.getRule(A("A7"))->customFormula, "=1");
    // The stored bound keeps the value: a number just above it fails.
    EXPECT_FALSE(api.validateCell(A("A2"), N(1234568)).isValid);
    // The upper bound itself is accepted. Rounded to six significant digits it would be 1234570,
    // and the 1234568 refused above would pass.
    EXPECT_TRUE(api.validateCell(A("A2"), N(1234567.5)).isValid);
}

TEST_F(ValidationApiTest, ListFromRangeTakesSortedDistinctTexts) {
    book.put("C1", T("b"));
    book.put("C2", T("a"));
    book.put("C3", T("b"));
    // C1 to C3 hold "b", "a", "b" and C4 is empty. The repeated text is kept once, the empty cell
    // adds no item, and the result is sorted.
    api.setListFromRange(R("A1:A2"), R("C1:C4"), true);
    EXPECT_EQ(api.getListItems(A("A2")), (std::vector<std::string>{"a", "b"}));
    // A cell without a rule gives an empty list, not an error.
    EXPECT_TRUE(api.getListItems(A("B1")).empty());
    api.setShowDropdown(R("A1"), false);
    EXPECT_FALSE(api.getRule(A("A1"))->showDropdown);
}

TEST_F(ValidationApiTest, PromptAlertAndFlagsChangeIntersectingRules) {
    api.setWholeNumberRule(R("A1:A3"), 1, 10, "");
    api.setDecimalRule(R("C1"), 0, 1, "");
    // Clears both flags of the rule on A1:A3, which shares only A1 with this range. The next two
    // calls have to switch them on again.
    api.setMessageFlags(R("A1:B1"), false, false);
    api.setInputMessage(R("A2"), "Count", "1 to 10");
    api.setErrorAlert(R("A3"), "Wrong", "Out of range", AlertStyle::Warning);
    // The calls named A1, A2 and A3 separately, but these cells share one rule, so all the changes
    // can be read from A1. The copy is taken now and does not show later changes.
    auto changed = *api.getRule(A("A1"));
    EXPECT_TRUE(changed.showInputMessage);
    EXPECT_TRUE(changed.showErrorAlert);
    EXPECT_EQ(changed.inputTitle, "Count");
    EXPECT_EQ(changed.errorMessage, "Out of range");
    EXPECT_EQ(changed.alertStyle, AlertStyle::Warning);
    api.setAlertStyle(R("A1"), AlertStyle::Information);
    EXPECT_EQ(api.getRule(A("A3"))->alertStyle, AlertStyle::Information);
    // C1 lies outside the ranges passed above, so its rule still has the default message.
    EXPECT_EQ(api.getRule(A("C1"))->errorMessage, "Please enter a number between 0.00 and 1.00");

    auto failed = api.validateCell(A("A1"), N(50));
    EXPECT_FALSE(failed.isValid);
    EXPECT_EQ(failed.errorMessage, "Out of range");
    // A cell that has no rule accepts any value and reports a default-constructed rule.
    auto free = api.validateCell(A("Z9"), T("anything"));
    EXPECT_TRUE(free.isValid);
    EXPECT_EQ(free.rule, ValidationRule{});
}

TEST_F(ValidationApiTest, RangeReportsCoverOnlyRuledCells) {
    api.setWholeNumberRule(R("A1:A3"), 1, 10, "");
    book.put("A1", N(3));
    book.put("A2", N(30));
    // B1 has no rule, so its 99 is left out of the report, although the cell lies in the validated
    // range.
    book.put("B1", N(99));
    auto results = api.validateRange(R("A1:B3"));
    ASSERT_EQ(results.size(), 3u);
    // Results follow the cells in order, A1, A2, A3, so index 1 is the one holding 30.
    EXPECT_EQ(results[1].address, A("A2"));
    EXPECT_FALSE(results[1].isValid);
    EXPECT_TRUE(results[2].isValid);  // blank

    auto infos = api.getValidationInfo();
    ASSERT_EQ(infos.size(), 1u);
    // There is one entry per rule. The blank A3 counts towards the total but not as invalid, so
    // only A2 is listed.
    EXPECT_EQ(infos[0].totalCells, 3u);
    EXPECT_EQ(infos[0].invalidCount, 1u);
    EXPECT_EQ(infos[0].invalidCells, std::vector<CellAddress>{A("A2")});
    EXPECT_EQ(api.validateAll().size(), 3u);
}

}  // namespace
