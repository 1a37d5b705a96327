#pragma once
// A sheet's data-validation rules, for single cells and for ranges, and the
// judgement of cell values against them.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spreadsheet/core/errors/result.h"
#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/types/color.h"

namespace spreadsheet::services::data {

using core::errors::Result;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using core::types::ValidationResult;
using core::types::ValidationRule;

class FormulaEvaluator;

class ValidationEngine {
public:
    using RuleMap = std::unordered_map<std::string, ValidationRule>;

    explicit ValidationEngine(core::interfaces::ICellStorage* view);
    virtual ~ValidationEngine();

    virtual Result<void> setCellRule(const CellAddress& address, const ValidationRule& rule);
    virtual Result<void> setRangeRule(const CellRange& range, const ValidationRule& rule);
    virtual Result<void> removeCellRule(const CellAddress& address);
    virtual Result<void> removeRangeRule(const CellRange& range);
    virtual Result<ValidationRule> getRule(const CellAddress& address);
    virtual ValidationResult validate(const CellAddress& address, const CellValue& value);
    virtual std::vector<ValidationResult> validateRange(const CellRange& range);
    // (valid cells, invalid cells) over every rule.
    virtual Result<std::pair<uint64_t, uint64_t>> validateAllRules();
    virtual ValidationRule integerRule();
    virtual uint64_t getRuleCount();
    virtual std::vector<CellAddress> getValidatedCells();
    virtual void clearAll();
    virtual RuleMap exportRules();
    virtual Result<void> importRules(const RuleMap& rules);
    virtual Result<ValidationRule> findRule(const CellAddress& address) { return getRule(address); }
    // Without a cell, a custom formula is evaluated as the formula of A1
    // against the cells as they are.
    virtual ValidationResult checkValue(const CellValue& value, const ValidationRule& rule);
    virtual RuleMap getRuleMap() { return exportRules(); }
    virtual std::vector<std::string> getListValues(const CellAddress& address);
    virtual bool getListRuleFlag(const CellAddress& address);

private:
    const ValidationRule* applicableRule(const CellAddress& address) const;
    CellValue readValue(const CellAddress& address);
    // The check of the value as the value of `cell` (none: no particular cell).
    ValidationResult checkAt(const CellAddress* cell, const CellValue& value, const ValidationRule& rule);
    bool formulaAccepts(const CellAddress* cell, const CellValue& value, const std::string& formula);

    core::interfaces::ICellStorage* view_;
    std::unordered_map<CellRange, ValidationRule> rangeRules_;
    std::unordered_map<CellAddress, ValidationRule> cellRules_;
    // Made when the first custom formula is checked.
    std::unique_ptr<FormulaEvaluator> evaluator_;
};

}  // namespace spreadsheet::services::data
