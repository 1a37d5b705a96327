// The validation service: its check of values by rule kind (custom formulas
// evaluated), rules set on ranges as undoable steps, and range checks.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/validation_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::HistoryService;
using spreadsheet::api::services::ValidationService;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::core::types::ValidationRule;
using spreadsheet::storage::Sheet;
using tamborix::test::errorOf;

// As a bound, NaN means no limit on that side: numbers(1, kNaN) accepts 1e9 and still rejects 0.5.
// NaN never equals itself, so the tests that compare rules use finite bounds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

CellValue T(const std::string& text) { return CellValue::fromText(text); }
// Whole numbers read back without a decimal part, which the tests rely on: N(2) matches the list
// entry "2", and N(11) appears as '11' in the message.
CellValue N(double number) { return CellValue::fromNumberFormatted(number); }

// Sets the type alone and leaves the other fields at their defaults; the builders below then fill
// in what their kind uses.
ValidationRule rule(ValidationRule::Type type) {
    ValidationRule r;
    r.type = type;
    return r;
}
ValidationRule list(std::vector<std::string> allowed) {
    ValidationRule r = rule(ValidationRule::ListValue);
    r.allowedValues = std::move(allowed);
    return r;
}
ValidationRule numbers(double min, double max) {
    ValidationRule r = rule(ValidationRule::NumberRange);
    r.minValue = min;
    r.maxValue = max;
    return r;
}
// Lengths count code points, not bytes: "Мир" has three and passes a maximum of 3, though it takes
// six bytes in UTF-8.
ValidationRule lengths(uint64_t min, uint64_t max) {
    ValidationRule r = rule(ValidationRule::TextLength);
    r.minLength = min;
    r.maxLength = max;
    return r;
}
// The text is stored as given; the leading "=" is optional when the rule is evaluated.
ValidationRule formula(const std::string& text) {
    ValidationRule r = rule(ValidationRule::CustomFormula);
    r.formula = text;
    return r;
}

// The service shares the history, so tests can undo its steps; cell contents are written to the
// sheet directly.
struct Fixture {
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>("S");
    std::shared_ptr<HistoryService> history = std::make_shared<HistoryService>(100);
    ValidationService service{history};

    Fixture() {
        history->initialize();
        service.initialize();
        service.setActiveSheet(sheet);
    }
    // Reduces the check to yes or no; tests that need the message call validateValue themselves.
    bool valid(const std::string& a1, const CellValue& value) {
        return service.validateValue(parseCellAddress(a1), value).isOk();
    }
};

}  // namespace

TEST(ValidationService, RuleTable) {
    // A formula sees the candidate value in place of the cell being checked: A1 is never written,
    // yet "=A1>0" passes 5 and fails -5. A result of 0, FALSE or a text rejects the value, as does
    // a formula that cannot be parsed, while an empty formula accepts it.
    struct Case {
        const char* name;
        ValidationRule rule;
        CellValue value;
        bool valid;
    } cases[] = {
        {"any", rule(ValidationRule::AnyValue), T("x"), true},
        {"list member", list({"Да", "Нет"}), T("Да"), true},
        {"list is case-sensitive", list({"Да", "Нет"}), T("да"), false},
        {"list of numbers by text", list({"1", "2"}), N(2), true},
        {"in range", numbers(0, 10), N(10), true},
        {"above range", numbers(0, 10), N(10.5), false},
        {"text is not a number", numbers(0, 10), T("abc"), false},
        {"bool is not a number", numbers(0, 10), CellValue::fromBoolean(true), false},
        {"no upper bound", numbers(1, kNaN), N(1e9), true},
        {"below lower bound", numbers(1, kNaN), N(0.5), false},
        {"no bounds", numbers(kNaN, kNaN), N(-7), true},
        {"no lower bound", numbers(kNaN, 3), N(-1e9), true},
        {"length in code points", lengths(1, 3), T("Мир"), true},
        {"too long", lengths(1, 3), T("Мира"), false},
        {"dates pass", rule(ValidationRule::DateValue), T("not a date"), true},
        {"formula true", formula("=A1>0"), N(5), true},
        {"formula false", formula("=A1>0"), N(-5), false},
        {"formula without =", formula("A1*2<10"), N(3), true},
        {"formula with a function", formula("=IF(A1>B1,0,1)"), N(101), false},
        {"formula reads other cells", formula("=A1<B1"), N(99), true},
        {"formula gives a text", formula("=\"yes\""), N(1), false},
        {"formula is broken", formula("=((("), N(1), false},
        {"a formula naming ISBLANK is evaluated too", formula("=ISBLANK(A1)"), N(1), false},
        {"empty formula", formula(""), N(1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The formulas that read B1 need this value: 101 makes IF(A1>B1,0,1) give 0 and is
        // rejected, while 99 satisfies A1<B1.
        f.sheet->setCellValue(parseCellAddress("B1"), N(100));
        ASSERT_TRUE(f.service.setValidation(parseCellRange("A1"), c.rule).isOk());
        EXPECT_EQ(f.valid("A1", c.value), c.valid);
        // An empty value passes every rule.
        EXPECT_TRUE(f.valid("A1", CellValue()));
    }
    Fixture f;
    ASSERT_TRUE(f.service.setValidation(parseCellRange("A1"), numbers(0, 10)).isOk());
    EXPECT_EQ(errorOf(f.service.validateValue(parseCellAddress("A1"), N(11))), "Value '11' violates validation rule");
    EXPECT_TRUE(f.valid("B7", T("a cell without a rule")));
}

TEST(ValidationService, UndoPutsBackEachCellsRule) {
    Fixture f;
    // B2 gets its own rule first, so the wider range set next has an earlier rule to replace and
    // the undo has something to restore.
    ASSERT_TRUE(f.service.setValidation(parseCellRange("B2"), lengths(0, 1)).isOk());
    ASSERT_TRUE(f.service.setValidation(parseCellRange("A1:B2"), numbers(0, 10)).isOk());
    EXPECT_TRUE(f.service.hasRule(parseCellAddress("A2")));
    EXPECT_EQ(f.service.getRule(parseCellAddress("B2")).value(), numbers(0, 10));
    // Both range rules stay listed although they overlap; for B2 the later one wins.
    EXPECT_EQ(f.service.getAllRangeRules().size(), 2u);
    EXPECT_EQ(f.history->getUndoDescription(), "Set validation for A1:B2");

    ASSERT_TRUE(f.history->undo().isOk());
    // Undo works cell by cell: B2 returns to its length rule, while A1, which had none, ends up
    // without one.
    EXPECT_EQ(f.service.getRule(parseCellAddress("B2")).value(), lengths(0, 1));
    EXPECT_FALSE(f.service.hasRule(parseCellAddress("A1")));
    EXPECT_FALSE(f.service.getRangeRuleInfo(parseCellRange("A1:B2")).hasRangeRule);
    // The range no longer has a rule of its own, but B2 inside it still does, and the two flags
    // tell these cases apart.
    EXPECT_TRUE(f.service.getRangeRuleInfo(parseCellRange("A1:B2")).hasCellRules);

    ASSERT_TRUE(f.history->redo().isOk());
    EXPECT_EQ(f.service.getRule(parseCellAddress("A1")).value(), numbers(0, 10));
    // A range that had a rule gets that rule back.
    ASSERT_TRUE(f.service.setValidation(parseCellRange("A1:B2"), list({"x"})).isOk());
    // This undoes only the list rule, so the number rule must return both for the range and for
    // its single cells.
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_EQ(f.service.getRangeRuleInfo(parseCellRange("A1:B2")).rule, numbers(0, 10));
    EXPECT_EQ(f.service.getRule(parseCellAddress("B1")).value(), numbers(0, 10));

    // Removing is not recorded.
    const uint64_t steps = f.history->getHistorySize();
    ASSERT_TRUE(f.service.removeValidation(parseCellRange("A1:B2")).isOk());
    EXPECT_EQ(f.history->getHistorySize(), steps);
    // Removing the wider range also clears B2, whose first rule was set through a range of its
    // own.
    EXPECT_EQ(errorOf(f.service.getRule(parseCellAddress("B2"))), "No validation rule for cell");
}

TEST(ValidationService, ValidateRangeNamesEachFailingCell) {
    Fixture f;
    // The texts are in place before the rule is set: setting a rule succeeds over contents that
    // break it, and validateRange is what finds them.
    for (const char* a1 : {"A1", "A2", "A3"}) f.sheet->setCellValue(parseCellAddress(a1), T("text"));
    f.sheet->setCellValue(parseCellAddress("B1"), N(4));
    ASSERT_TRUE(f.service.setValidation(parseCellRange("A1:B3"), numbers(0, 10)).isOk());
    auto results = f.service.validateRange(parseCellRange("A1:B3"));
    ASSERT_TRUE(results.isOk());
    // Of six cells, the three texts fail; B1 holds 4, which is in range, and the empty B2 and B3
    // pass. There is one result for each failing cell and none for the others.
    ASSERT_EQ(results.value().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto& r = results.value()[i];
        EXPECT_FALSE(r.valid);
        // Here the message carries the error code in front, which the text from errorOf for a
        // single value does not.
        EXPECT_EQ(r.message, "[InvalidOperation] Value 'text' violates validation rule");
        // Addresses are row, then column, both from 0, so i = 1 is A2; the results follow the rows
        // downwards.
        EXPECT_EQ(r.cells, std::vector<CellAddress>{CellAddress(int32_t(i), 0)});
    }
    auto clean = f.service.validateRange(parseCellRange("B1:B3"));
    // When nothing fails the list is not empty: it holds one valid result without cells, so the
    // number of results is not the number of failures.
    ASSERT_EQ(clean.value().size(), 1u);
    EXPECT_TRUE(clean.value()[0].valid);
    EXPECT_TRUE(clean.value()[0].cells.empty());
}

TEST(ValidationService, NotReady) {
    ValidationService service(nullptr);
    EXPECT_EQ(errorOf(service.setValidation(parseCellRange("A1"), rule(ValidationRule::AnyValue))),
              "ValidationService not ready");
    // Initialized but still without a sheet, so the service goes on refusing.
    service.initialize();
    EXPECT_EQ(errorOf(service.validateRange(parseCellRange("A1"))), "ValidationService not ready");
    // Without a history the rule applies at once.
    service.setActiveSheet(std::make_shared<Sheet>("S"));
    ASSERT_TRUE(service.setValidation(parseCellRange("A1"), numbers(0, 1)).isOk());
    // The rejected 2 shows that the rule took effect, not merely that setting it returned success.
    EXPECT_FALSE(service.validateValue(parseCellAddress("A1"), N(2)).isOk());
}
