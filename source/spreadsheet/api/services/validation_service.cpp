/*
 * Keeps validation rules in maps keyed by the text of an address and checks cell values against
 * them. A rule is stored once under its range and again under each cell of it; checking a value
 * looks only at the cell's entry, while the range entry answers getRangeRuleInfo(). Rules are set
 * through SetValidationCommand: execute() takes a snapshot with rulesOf() and then calls
 * applyRule(), and undo() hands the snapshot to putBack().
 */
#include "spreadsheet/api/services/validation_service.h"

#include <unicode/utf8.h>

#include <cmath>
#include <exception>

#include "spreadsheet/core/types/printf_text.h"
#include "spreadsheet/services/data/formula_rule.h"

namespace spreadsheet::api::services {

namespace {

using core::errors::Result;
using core::types::CellType;

const char* const kNotReady = "ValidationService not ready";

// Counts the bytes that are not UTF-8 continuation bytes, one for each code point: "é€" has five
// bytes and counts as 2.
uint64_t codePointCount(const std::string& text) {
    uint64_t count = 0;
    for (unsigned char byte : text)
        if (!U8_IS_TRAIL(byte)) ++count;
    return count;
}

}  // namespace

void ValidationService::initialize() {
    ready = true;
    // A repeated initialize() therefore drops the rules set so far.
    clearRules();
}

void ValidationService::dispose() {
    sheet.reset();
    view = nullptr;
    clearRules();
    ready = false;
}

// The rules stay, so the same addresses in the new sheet are checked against them.
void ValidationService::setActiveSheet(std::shared_ptr<storage::Sheet> newSheet) {
    sheet = std::move(newSheet);
    // A plain sheet is no cell-storage view of its own: the sheet is read directly.
    view = nullptr;
}

void ValidationService::clearRules() {
    cellRules.clear();
    rangeRules.clear();
}

ValidationService::RangeRules ValidationService::rulesOf(const CellRange& range) {
    RangeRules rules;
    if (auto found = rangeRules.find(range.toString()); found != rangeRules.end()) rules.rangeRule = found->second;
    range.forEachAddress([&](const CellAddress& address) {
        const std::string key = address.toString();
        auto found = cellRules.find(key);
        // Cells without a rule are recorded too, as nullopt, so that putBack() knows to erase what
        // was added since.
        rules.cellRules.emplace(key, found == cellRules.end() ? std::nullopt : std::optional(found->second));
        return 0;
    });
    return rules;
}

// Where ranges overlap, the shared cells take the later rule, while the earlier range keeps its
// range entry.
void ValidationService::applyRule(const CellRange& range, const ValidationRule& rule) {
    rangeRules[range.toString()] = rule;
    range.forEachAddress([&](const CellAddress& address) {
        cellRules[address.toString()] = rule;
        return 0;
    });
}

// The range must be the one rulesOf() was called with, as the snapshot stores the range rule
// without its key.
void ValidationService::putBack(const CellRange& range, const RangeRules& rules) {
    if (rules.rangeRule) {
        rangeRules[range.toString()] = *rules.rangeRule;
    } else {
        rangeRules.erase(range.toString());
    }
    for (const auto& [key, rule] : rules.cellRules) {
        if (rule) {
            cellRules[key] = *rule;
        } else {
            cellRules.erase(key);
        }
    }
}

Result<void> ValidationService::setValidation(const CellRange& range, const ValidationRule& rule) {
    if (!isReady()) return Result<void>::err(kNotReady);
    try {
        // The command works on this service, also when the history undoes or repeats it later.
        auto command = std::make_shared<SetValidationCommand>(*this, range, rule);
        if (!history) {
            // The result can be ignored, as this command's execute() returns true or throws.
            command->execute();
            return Result<void>::ok();
        }
        Result<void> done = history->executeCommand(command);
        if (done.isOk()) return done;
        return Result<void>::err("Failed to set validation: " + done.error.message);
    } catch (const std::exception& e) {
        return Result<void>::err(std::string("Failed to set validation: ") + e.what());
    }
}

// Changes the maps directly, without a command, so the history gets no entry. The range rule goes
// only if it was stored under exactly this range; the cell rules go wherever they came from.
Result<void> ValidationService::removeValidation(const CellRange& range) {
    if (!isReady()) return Result<void>::err(kNotReady);
    rangeRules.erase(range.toString());
    range.forEachAddress([&](const CellAddress& address) {
        cellRules.erase(address.toString());
        return 0;
    });
    return Result<void>::ok();
}

Result<ValidationRule> ValidationService::getRule(const CellAddress& address) {
    if (!isReady()) return Result<ValidationRule>::err(kNotReady);
    auto found = cellRules.find(address.toString());
    if (found == cellRules.end()) return Result<ValidationRule>::err("No validation rule for cell");
    return Result<ValidationRule>::ok(found->second);
}

RangeRuleInfo ValidationService::getRangeRuleInfo(const CellRange& range) {
    RangeRuleInfo info;
    info.range = range;
    if (auto found = rangeRules.find(range.toString()); found != rangeRules.end()) {
        info.hasRangeRule = true;
        info.rule = found->second;
        // An exact range match ends the search, so the cells are not looked at.
        return info;
    }
    range.forEachAddress([&](const CellAddress& address) {
        info.hasCellRules = cellRules.contains(address.toString());
        // A nonzero return stops the walk. It has to stop at the first hit, since the flag is
        // assigned anew for each cell and a later cell without a rule would reset it.
        return info.hasCellRules ? 1 : 0;
    });
    return info;
}

bool ValidationService::passes(const CellAddress& address, const CellValue& value, const ValidationRule& rule) {
    // Empty cells satisfy every kind of rule.
    if (value.isEmpty()) return true;
    switch (rule.type) {
        // Compares the whole text exactly, case included; an empty list accepts nothing.
        case ValidationRule::ListValue: {
            const std::string text = value.toString();
            for (const std::string& allowed : rule.allowedValues)
                if (allowed == text) return true;
            return false;
        }
        case ValidationRule::NumberRange: {
            // Only numbers satisfy a numeric rule; a missing (NaN) bound does not limit.
            if (value.type() != CellType::Number) return false;
            const double number = value.toNumber();
            // Both bounds are inclusive: with a minimum of 1 and no maximum, 1 and 5 pass and 0.5
            // fails.
            return (std::isnan(rule.minValue) || rule.minValue <= number) &&
                   (std::isnan(rule.maxValue) || number <= rule.maxValue);
        }
        case ValidationRule::TextLength: {
            // Measured in code points, not bytes, so "é" has length 1.
            const uint64_t length = codePointCount(value.toString());
            return rule.minLength <= length && length <= rule.maxLength;
        }
        case ValidationRule::CustomFormula: {
            if (rule.formula.empty()) return true;
            // Without a sheet there is no evaluator for the formula, so the value is refused.
            if (!sheet) return false;
            storage::SheetFormulaView cells(*sheet);
            return spreadsheet::services::data::formulaRuleAccepts(*sheet->getFormulaEvaluator(), cells, address,
                                                                   value, rule.formula);
        }
        default:
            return true;
    }
}

Result<void> ValidationService::validateValue(const CellAddress& address, const CellValue& value) {
    if (!isReady()) return Result<void>::err(kNotReady);
    auto found = cellRules.find(address.toString());
    if (found == cellRules.end()) return Result<void>::ok();
    bool valid = false;
    try {
        valid = passes(address, value, found->second);
    } catch (const std::exception&) {
        // A rule that can't be evaluated counts as violated.
        valid = false;
    }
    if (valid) return Result<void>::ok();
    return Result<void>::err(
        core::types::formatText("Value '%s' violates validation rule", value.toString().c_str()));
}

// Without a view or a sheet the value is empty, which passes() accepts.
CellValue ValidationService::readValue(const CellAddress& address) {
    if (view) return view->getCellValue(address);
    if (sheet) return sheet->getCellValue(address);
    return CellValue();
}

Result<std::vector<ValidationResult>> ValidationService::validateRange(const CellRange& range) {
    using Results = std::vector<ValidationResult>;
    if (!isReady()) return Result<Results>::err(kNotReady);
    Results failures;
    range.forEachAddress([&](const CellAddress& address) {
        Result<void> checked = validateValue(address, readValue(address));
        if (!checked.isOk()) failures.push_back(ValidationResult{false, checked.error.toString(), {address}});
        return 0;
    });
    // A range without failures, even one with no rules, yields a single positive entry, so the
    // list is never empty and its size doesn't tell whether the check passed.
    if (failures.empty()) failures.push_back(ValidationResult{true, {}, {}});
    return Result<Results>::ok(std::move(failures));
}

bool SetValidationCommand::execute() {
    // Taken before the rule is applied and again on each run, so undo after a redo returns to the
    // state just before that redo.
    previous = service.rulesOf(range);
    service.applyRule(range, rule);
    executed = true;
    return true;
}

bool SetValidationCommand::undo() {
    // Brings back the rules this one replaced, and erases it where there was none.
    service.putBack(range, previous);
    return true;
}

}  // namespace spreadsheet::api::services
