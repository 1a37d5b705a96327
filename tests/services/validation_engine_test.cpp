/*
 * Checks how validation rules judge cell values and which Russian messages they give. A rule is
 * either passed straight to checkValue or stored for a cell or a range and then looked up by
 * validate and the counting calls. Stored values and formula inputs come from a fake view; tests
 * that need neither pass a null one. The later tests cover which rule wins where two overlap,
 * copying rules to another engine by export and import, and removal.
 */
#include <gtest/gtest.h>

#include <limits>

#include "spreadsheet/services/data/validation_engine.h"
#include "support/fake_cell_storage.h"

using namespace spreadsheet::core::types;
using spreadsheet::core::errors::ErrorCode;
using spreadsheet::services::data::ValidationEngine;
using tamborix::test::FakeCellStorage;

namespace {

CellAddress A(const char* text) { return parseCellAddress(text); }

// Sets nothing but the kind, so each test states just the limits it cares about and the rest keep
// their defaults.
ValidationRule ruleOf(ValidationRule::Type type) {
    ValidationRule rule;
    rule.type = type;
    return rule;
}

}  // namespace

TEST(ValidationEngineCheck, JudgesEachKindWithItsMessage) {
    ValidationEngine engine(nullptr);
    ValidationRule list = ruleOf(ValidationRule::ListValue);
    list.allowedValues = {"Да", "Нет"};
    ValidationRule range = ruleOf(ValidationRule::NumberRange);
    // The upper limit stays unset, which means no limit: 1e9 passes. In the message the unset
    // limit is printed as nan.
    range.minValue = 1;
    ValidationRule length = ruleOf(ValidationRule::TextLength);
    length.minLength = 1;
    // Length is counted in characters, not bytes. "Мир" has 3 characters but 6 bytes in UTF-8, so
    // counting bytes would wrongly push it over 5; "Привет" has 6 characters and fails.
    length.maxLength = 5;
    // A custom rule whose formula was never set accepts the value.
    ValidationRule noFormula = ruleOf(ValidationRule::CustomFormula);

    struct Case {
        CellValue value;
        ValidationRule rule;
        bool valid;
        const char* message;
    };
    // List entries are compared exactly, so lower-case "да" does not match "Да", and an empty
    // value is not excused. The number range wants a numeric value and does not convert the text
    // "5". A time rule accepts a full date and time.
    const Case cases[] = {
        {CellValue::fromText("Да"), list, true, ""},
        {CellValue::fromText("да"), list, false, "Значение 'да' не входит в список допустимых значений: Да, Нет"},
        {CellValue(), list, false, "Значение '' не входит в список допустимых значений: Да, Нет"},
        {CellValue::fromInteger(1), range, true, ""},
        {CellValue::fromNumberFormatted(1e9), range, true, ""},
        {CellValue::fromNumberFormatted(0.5), range, false, "Число должно быть между 1.00 и nan"},
        {CellValue::fromText("5"), range, false, "Требуется число"},
        {CellValue(), range, false, "Требуется число"},
        {CellValue::fromText("Мир"), length, true, ""},
        {CellValue::fromText("Привет"), length, false, "Длина текста должна быть между 1 и 5 символов (текущая: 6)"},
        {CellValue::fromDate(Date{2024, 1, 1}), ruleOf(ValidationRule::DateValue), true, ""},
        {CellValue::fromDateTime(DateTime{2024, 1, 1, 0, 0, 0}), ruleOf(ValidationRule::TimeValue), true, ""},
        {CellValue::fromText("noon"), ruleOf(ValidationRule::TimeValue), false, "Ожидается время"},
        {CellValue::fromText("x"), ruleOf(ValidationRule::DateValue), false, "Ожидается дата"},
        {CellValue::fromInteger(3), noFormula, true, ""},
        {CellValue(), ruleOf(ValidationRule::AnyValue), true, ""},
    };
    for (const auto& c : cases) {
        ValidationResult r = engine.checkValue(c.value, c.rule);
        EXPECT_EQ(r.isValid, c.valid) << c.value.toString();
        EXPECT_EQ(r.message, c.message) << c.value.toString();
        // No suggestions are offered, not even for a value that fails.
        EXPECT_TRUE(r.suggestions.empty());
    }
}

// Custom formulas are evaluated with the value being judged standing in its cell.
TEST(ValidationEngineCheck, CustomFormulasAreEvaluated) {
    FakeCellStorage view;
    // A1 is not in the view yet, so the formulas below can get its value only from the one passed
    // to validate.
    view.put("B1", CellValue::fromInteger(10));
    ValidationEngine engine(&view);
    struct Case {
        const char* formula;
        CellValue value;
        bool valid;
    } cases[] = {
        {"=A1>0", CellValue::fromInteger(3), true},
        {"=A1>0", CellValue::fromInteger(-3), false},
        {"=A1<B1", CellValue::fromInteger(9), true},
        {"=A1<B1", CellValue::fromInteger(11), false},
        {"=NOT(ISBLANK(A1))", CellValue::fromInteger(1), false},  // not a function the library knows
        {"=IF(A1>5,1,0)", CellValue::fromInteger(6), true},
    };
    // A formula need not return true or false: for 6 the IF gives 1, which counts as valid. A
    // formula that cannot be evaluated rejects the value.
    for (const auto& c : cases) {
        ValidationRule rule = ruleOf(ValidationRule::CustomFormula);
        rule.formula = c.formula;
        // A new rule for A1 replaces the one before it, so each round is judged by its own formula
        // alone.
        ASSERT_TRUE(engine.setCellRule(A("A1"), rule).success);
        ValidationResult r = engine.validate(A("A1"), c.value);
        EXPECT_EQ(r.isValid, c.valid) << c.formula << " with " << c.value.toString();
        EXPECT_EQ(r.message, c.valid ? "" : "Пользовательская валидация не пройдена") << c.formula;
    }
    // Counting judges each cell's stored value the same way.
    view.put("A1", CellValue::fromInteger(2));
    ValidationRule positive = ruleOf(ValidationRule::CustomFormula);
    positive.formula = "=A1>1";
    ASSERT_TRUE(engine.setCellRule(A("A1"), positive).success);
    // The pair holds passed cells first, then failed ones. A1 now stores 2, and 2>1 holds, so one
    // passed and none failed.
    EXPECT_EQ(engine.validateAllRules().value(), std::make_pair(uint64_t(1), uint64_t(0)));
}

TEST(ValidationEngineRules, LookupCountingAndExport) {
    FakeCellStorage view;
    view.put("B2", CellValue::fromInteger(50));
    view.put("A1", CellValue::fromText("x"));
    ValidationEngine engine(&view);

    ValidationRule cellRule = ruleOf(ValidationRule::NumberRange);
    cellRule.minValue = 0;
    cellRule.maxValue = 100;
    ValidationRule rangeRule = ruleOf(ValidationRule::TextLength);
    rangeRule.minLength = 1;
    ASSERT_TRUE(engine.setCellRule(A("B2"), cellRule).success);
    // The range covers nine cells including B2, which already has a rule of its own.
    ASSERT_TRUE(engine.setRangeRule(parseCellRange("A1:C3"), rangeRule).success);

    EXPECT_EQ(engine.getRule(A("B2")).value(), cellRule) << "the cell rule wins";
    EXPECT_EQ(engine.getRule(A("C3")).value(), rangeRule);
    auto missing = engine.getRule(A("D4"));
    // Looking up a rule where there is none is an error, yet validating such a cell succeeds:
    // without a rule any value is fine.
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error.code, ErrorCode::InvalidOperation);
    EXPECT_EQ(missing.error.message, "Правило валидации не найдено");
    EXPECT_TRUE(engine.validate(A("D4"), CellValue()).isValid);
    EXPECT_EQ(engine.getRuleCount(), 2u);

    // B2 counted once, for its own rule; A1 passes the length rule; seven empty cells fail it.
    auto counts = engine.validateAllRules().value();
    EXPECT_EQ(counts.first, 2u);
    EXPECT_EQ(counts.second, 7u);
    // Validating a range gives one result per cell, so the empty B1 is reported beside A1.
    EXPECT_EQ(engine.validateRange(parseCellRange("A1:B1")).size(), 2u);

    auto exported = engine.exportRules();
    EXPECT_EQ(exported.size(), 2u);
    // Rules are keyed by address text, a single cell or a range, and import has to parse these
    // keys to rebuild them.
    EXPECT_TRUE(exported.count("B2") && exported.count("A1:C3"));
    ValidationEngine copy(&view);
    ASSERT_TRUE(copy.importRules(exported).success);
    // Exporting from the copy gives the same map, so the round trip loses neither limits nor keys.
    EXPECT_EQ(copy.exportRules(), exported);
    EXPECT_EQ(copy.getRule(A("B2")).value(), cellRule);

    // A key that does not parse turns into a failed result: a general message, with the parser's
    // own text kept in the details.
    auto bad = copy.importRules({{"not an address", cellRule}});
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(bad.error.code, ErrorCode::InternalError);
    EXPECT_EQ(bad.error.message, "Ошибка при импорте правил валидации");
    EXPECT_EQ(bad.error.details, "Invalid row number in address: not an address");
}

TEST(ValidationEngineRules, ValidatedCellsListsAndRemoval) {
    ValidationEngine engine(nullptr);
    ValidationRule list = ruleOf(ValidationRule::ListValue);
    list.allowedValues = {"a", "b"};
    engine.setCellRule(A("B2"), list);
    engine.setRangeRule(parseCellRange("A1:B2"), ruleOf(ValidationRule::AnyValue));
    std::vector<std::string> cells;
    for (const auto& a : engine.getValidatedCells()) cells.push_back(a.toString());
    // Cells come out row by row, and B2 appears once although both its own rule and the range rule
    // cover it.
    EXPECT_EQ(cells, (std::vector<std::string>{"A1", "B1", "A2", "B2"}));
    // B2 answers from its own list rule. A1 is covered only by the range rule, which is not a
    // list, so it gets no values and a false flag.
    EXPECT_EQ(engine.getListValues(A("B2")), list.allowedValues);
    EXPECT_TRUE(engine.getListRuleFlag(A("B2")));
    EXPECT_TRUE(engine.getListValues(A("A1")).empty());
    EXPECT_FALSE(engine.getListRuleFlag(A("A1")));
    // The ready-made integer rule carries its input prompt in the formula field.
    EXPECT_EQ(engine.integerRule().formula, "Введите целое число");
    // Cell and range rules are removed by separate calls. Removing the one for B2 leaves the range
    // rule in place, so both calls are needed to reach zero.
    engine.removeCellRule(A("B2"));
    engine.removeRangeRule(parseCellRange("A1:B2"));
    EXPECT_EQ(engine.getRuleCount(), 0u);
}
