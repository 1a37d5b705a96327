/*
 * Keeps data-validation rules in two maps, one keyed by cell and one by range, and judges values
 * against them. A check for an address first finds the governing rule through applicableRule, then
 * goes to checkAt, which decides by the rule's type and hands custom formulas on to
 * formulaAccepts. validateAllRules walks the two maps itself instead of looking rules up. Values
 * come from the caller or from view_, a raw pointer that the engine does not delete and that may
 * be null. Setting, removing and importing rules runs inside tryResult, so a failure is reported
 * through the Result.
 */
#include "spreadsheet/services/data/validation_engine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/data/formula_evaluator.h"
#include "spreadsheet/services/data/formula_rule.h"

namespace spreadsheet::services::data {

using core::errors::tryResult;
using core::types::formatText;
using core::errors::tryResultValue;

namespace {

// Number of Unicode code points in a UTF-8 text.
uint64_t codePointCount(const std::string& text) {
    uint64_t count = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx): "Да" takes four
    // bytes and gives 2.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string joined(const std::vector<std::string>& texts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The separator precedes each text but the first, so an empty list gives an empty string.
        if (i) out += separator;
        out += texts[i];
    }
    return out;
}

ValidationResult passed() { return ValidationResult{true, {}, {}}; }
ValidationResult failed(std::string message) { return ValidationResult{false, std::move(message), {}}; }

}  // namespace

ValidationEngine::ValidationEngine(core::interfaces::ICellStorage* view) : view_(view) {}

ValidationEngine::~ValidationEngine() = default;

Result<void> ValidationEngine::setCellRule(const CellAddress& address, const ValidationRule& rule) {
    return tryResult([&] { cellRules_[address] = rule; }, "Ошибка при установке валидации для ячейки");
}

// The key is the range as a whole: setting the same range again replaces its rule, while an
// overlapping range gets an entry of its own.
Result<void> ValidationEngine::setRangeRule(const CellRange& range, const ValidationRule& rule) {
    return tryResult([&] { rangeRules_[range] = rule; }, "Ошибка при установке валидации для диапазона");
}

// Once the cell's own rule is gone, a range rule that covers the address applies to it again.
// Erasing an address without a rule changes nothing.
Result<void> ValidationEngine::removeCellRule(const CellAddress& address) {
    return tryResult([&] { cellRules_.erase(address); }, "Ошибка при удалении валидации ячейки");
}

Result<void> ValidationEngine::removeRangeRule(const CellRange& range) {
    return tryResult([&] { rangeRules_.erase(range); }, "Ошибка при удалении валидации диапазона");
}

// A cell rule wins; otherwise the first range rule met whose range holds the cell.
const ValidationRule* ValidationEngine::applicableRule(const CellAddress& address) const {
    // The pointer returned leads into the maps, so it must not be used after that rule has been
    // erased or the maps cleared.
    auto cell = cellRules_.find(address);
    if (cell != cellRules_.end()) return &cell->second;
    // The map is unordered: where ranges overlap, the rule that is met first depends on its
    // iteration order, not on the order in which the rules were set.
    for (const auto& [range, rule] : rangeRules_)
        if (range.contains(address)) return &rule;
    return nullptr;
}

CellValue ValidationEngine::readValue(const CellAddress& address) {
    // Without a view a cell reads as a default-constructed value, and the check goes on with that.
    if (!view_) return CellValue();
    return view_->getCell(address).getValue();
}

Result<ValidationRule> ValidationEngine::getRule(const CellAddress& address) {
    const ValidationRule* rule = applicableRule(address);
    // Having no rule is an error here, whereas validate takes it as a pass.
    if (!rule) return Result<ValidationRule>::err("Правило валидации не найдено");
    return Result<ValidationRule>::ok(*rule);
}

ValidationResult ValidationEngine::validate(const CellAddress& address, const CellValue& value) {
    const ValidationRule* rule = applicableRule(address);
    if (!rule) return passed();
    return checkAt(&address, value, *rule);
}

std::vector<ValidationResult> ValidationEngine::validateRange(const CellRange& range) {
    std::vector<ValidationResult> results;
    // Each visited address adds one result, a pass where no rule applies. The address is not
    // stored with it, so callers match results to cells by the visiting order.
    range.forEachAddress([&](const CellAddress& address) {
        results.push_back(validate(address, readValue(address)));
        return 0;
    });
    return results;
}

Result<std::pair<uint64_t, uint64_t>> ValidationEngine::validateAllRules() {
    return tryResultValue(
        [&] {
            std::pair<uint64_t, uint64_t> counts{0, 0};
            auto count = [&](bool valid) { valid ? ++counts.first : ++counts.second; };
            for (const auto& [address, rule] : cellRules_) count(checkAt(&address, readValue(address), rule).isValid);
            for (const auto& [range, rule] : rangeRules_) {
                range.forEachAddress([&](const CellAddress& address) {
                    // A cell with its own rule was counted in the loop above, and that rule
                    // overrides the range's. With rules on A1 and on A1:A3 the total is 1 + 2 = 3.
                    // A cell covered by two ranges is counted once for each of them.
                    if (!cellRules_.count(address)) count(checkAt(&address, readValue(address), rule).isValid);
                    return 0;
                });
            }
            return counts;
        },
        "Ошибка при валидации данных");
}

ValidationRule ValidationEngine::integerRule() {
    ValidationRule rule;
    rule.type = ValidationRule::NumberRange;
    rule.formula = "Введите целое число";
    return rule;
}

uint64_t ValidationEngine::getRuleCount() { return cellRules_.size() + rangeRules_.size(); }

std::vector<CellAddress> ValidationEngine::getValidatedCells() {
    // The set lists a cell once however many rules cover it, and leaves the result sorted by
    // address. Ranges are expanded cell by cell, so the cost grows with their area.
    std::set<CellAddress> cells;
    for (const auto& [address, rule] : cellRules_) cells.insert(address);
    for (const auto& [range, rule] : rangeRules_) {
        range.forEachAddress([&](const CellAddress& address) {
            cells.insert(address);
            return 0;
        });
    }
    return std::vector<CellAddress>(cells.begin(), cells.end());
}

void ValidationEngine::clearAll() {
    cellRules_.clear();
    rangeRules_.clear();
}

ValidationEngine::RuleMap ValidationEngine::exportRules() {
    // Both kinds of rule share one map under their text form; importRules tells them apart again
    // by the colon in a range's key.
    RuleMap rules;
    for (const auto& [address, rule] : cellRules_) rules[address.toString()] = rule;
    for (const auto& [range, rule] : rangeRules_) rules[range.toString()] = rule;
    return rules;
}

Result<void> ValidationEngine::importRules(const RuleMap& rules) {
    return tryResult(
        [&] {
            // The import replaces the rules instead of adding to them. The old ones go before the
            // first key is parsed, so an exception partway leaves just the entries taken in up to
            // then.
            clearAll();
            for (const auto& [key, rule] : rules) {
                if (key.find(':') != std::string::npos)
                    rangeRules_[core::types::parseCellRange(key)] = rule;
                else
                    cellRules_[core::types::parseCellAddress(key)] = rule;
            }
        },
        "Ошибка при импорте правил валидации");
}

ValidationResult ValidationEngine::checkValue(const CellValue& value, const ValidationRule& rule) {
    // The null address matters to custom formulas alone; the other rule types look only at the
    // value and the rule.
    return checkAt(nullptr, value, rule);
}

bool ValidationEngine::formulaAccepts(const CellAddress* cell, const CellValue& value, const std::string& formula) {
    // Tested before the view, so an empty formula accepts the value even when there is no view; a
    // formula with text cannot be evaluated without one and is refused.
    if (formula.empty()) return true;
    if (!view_) return false;
    if (!evaluator_) evaluator_ = std::make_unique<FormulaEvaluator>();
    CellStorageFormulaView cells(*view_);
    if (cell) return formulaRuleAccepts(*evaluator_, cells, *cell, value, formula);
    // With no cell given, the `value` argument plays no part: the formula is judged with what the
    // first cell already stores.
    const CellAddress first(0, 0);
    return formulaRuleAccepts(*evaluator_, cells, first, cells.getStoredValue(first), formula);
}

ValidationResult ValidationEngine::checkAt(const CellAddress* cell, const CellValue& value, const ValidationRule& rule) {
    using core::types::CellType;
    switch (rule.type) {
        case ValidationRule::AnyValue:
            return passed();
        case ValidationRule::ListValue: {
            // The comparison is on the value's text and is exact, so a difference in case or
            // spacing fails.
            std::string text = value.toString();
            if (std::find(rule.allowedValues.begin(), rule.allowedValues.end(), text) != rule.allowedValues.end())
                return passed();
            return failed("Значение '" + text + "' не входит в список допустимых значений: " +
                          joined(rule.allowedValues, ", "));
        }
        case ValidationRule::NumberRange: {
            if (!value.isNumber()) return failed("Требуется число");
            double x = value.asNumber();
            // A NaN limit leaves that side open, and both limits are inclusive: with a minimum of
            // 1 and a maximum of NaN, 1 and 500 pass and 0.5 fails.
            bool aboveMin = std::isnan(rule.minValue) || rule.minValue <= x;
            bool belowMax = std::isnan(rule.maxValue) || x <= rule.maxValue;
            if (aboveMin && belowMax) return passed();
            return failed(formatText("Число должно быть между %.2f и %.2f", rule.minValue, rule.maxValue));
        }
        case ValidationRule::DateValue:
            // A DateTime value satisfies a date rule as well as a time rule, since it carries both
            // parts.
            if (value.type() == CellType::Date || value.type() == CellType::DateTime) return passed();
            return failed("Ожидается дата");
        case ValidationRule::TimeValue:
            if (value.type() == CellType::Time || value.type() == CellType::DateTime) return passed();
            return failed("Ожидается время");
        case ValidationRule::TextLength: {
            // Length is measured in code points of the value's text, not bytes, so Cyrillic
            // letters count once each.
            uint64_t length = codePointCount(value.toString());
            if (rule.minLength <= length && length <= rule.maxLength) return passed();
            return failed(formatText("Длина текста должна быть между %llu и %llu символов (текущая: %llu)",
                                     static_cast<unsigned long long>(rule.minLength),
                                     static_cast<unsigned long long>(rule.maxLength),
                                     static_cast<unsigned long long>(length)));
        }
        case ValidationRule::CustomFormula:
            if (formulaAccepts(cell, value, rule.formula)) return passed();
            return failed("Пользовательская валидация не пройдена");
    }
    // Reached only when the type matches none of the cases; such a rule restricts nothing.
    return passed();
}

std::vector<std::string> ValidationEngine::getListValues(const CellAddress& address) {
    const ValidationRule* rule = applicableRule(address);
    if (rule && rule->type == ValidationRule::ListValue) return rule->allowedValues;
    return {};
}

bool ValidationEngine::getListRuleFlag(const CellAddress& address) {
    const ValidationRule* rule = applicableRule(address);
    // False also when the cell has no rule or a rule of another type, so false alone does not show
    // that a list rule exists.
    return rule && rule->type == ValidationRule::ListValue && rule->allowBlank;
}

}  // namespace spreadsheet::services::data
