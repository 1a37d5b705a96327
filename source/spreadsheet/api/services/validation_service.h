#pragma once
// Data-validation rules of the service's own for the active sheet, keyed by
// the texts of cells and ranges, and the check of values against them. A
// rule set on a range is copied to every cell of it; setting one is an
// undoable command. The sheet's own validation engine is a separate table.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/core/interfaces/sheet.h"
#include "spreadsheet/core/services/interfaces.h"
#include "spreadsheet/core/types/color.h"
#include "spreadsheet/storage/sheet.h"

namespace spreadsheet::api::services {

using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;
using core::types::ValidationRule;

// One finding of a range check: a failing cell, or the single "all valid" entry.
struct ValidationResult {
    bool valid = true;
    std::string message;
    std::vector<CellAddress> cells;
};

struct RangeRuleInfo {
    CellRange range;
    bool hasRangeRule = false;
    bool hasCellRules = false;
    ValidationRule rule;
};

class IValidationService : public core::services::IService {
public:
    virtual core::errors::Result<void> setValidation(const CellRange& range, const ValidationRule& rule) = 0;
    virtual core::errors::Result<void> removeValidation(const CellRange& range) = 0;
    virtual core::errors::Result<ValidationRule> getRule(const CellAddress& address) = 0;
    virtual core::errors::Result<void> validateValue(const CellAddress& address, const CellValue& value) = 0;
    virtual core::errors::Result<std::vector<ValidationResult>> validateRange(const CellRange& range) = 0;
    virtual void clearRules() = 0;
};

class ValidationService : public IValidationService {
public:
    using RuleMap = std::unordered_map<std::string, ValidationRule>;

    // Without a history, setting a rule is not undoable.
    explicit ValidationService(std::shared_ptr<HistoryService> history) : history(std::move(history)) {}

    void initialize() override;
    void dispose() override;
    bool isReady() override { return ready && (sheet != nullptr || view != nullptr); }
    virtual void setActiveSheet(std::shared_ptr<storage::Sheet> sheet);
    virtual void setCellStorage(core::interfaces::ICellStorage* storage) { view = storage; }
    core::errors::Result<void> setValidation(const CellRange& range, const ValidationRule& rule) override;
    // Not recorded in the history.
    core::errors::Result<void> removeValidation(const CellRange& range) override;
    // Passes when the cell has no rule or the value satisfies it; an empty value passes every rule.
    core::errors::Result<void> validateValue(const CellAddress& address, const CellValue& value) override;
    core::errors::Result<ValidationRule> getRule(const CellAddress& address) override;
    void clearRules() override;
    virtual RuleMap getAllRangeRules() { return rangeRules; }
    virtual bool hasRule(const CellAddress& address) { return cellRules.contains(address.toString()); }
    virtual RangeRuleInfo getRangeRuleInfo(const CellRange& range);
    core::errors::Result<std::vector<ValidationResult>> validateRange(const CellRange& range) override;

    // What a range's rules are before a change, for putting them back.
    struct RangeRules {
        std::optional<ValidationRule> rangeRule;
        std::unordered_map<std::string, std::optional<ValidationRule>> cellRules;
    };
    RangeRules rulesOf(const CellRange& range);
    void applyRule(const CellRange& range, const ValidationRule& rule);
    void putBack(const CellRange& range, const RangeRules& rules);

private:
    bool passes(const CellAddress& address, const CellValue& value, const ValidationRule& rule);
    CellValue readValue(const CellAddress& address);

    std::shared_ptr<storage::Sheet> sheet;
    core::interfaces::ICellStorage* view = nullptr;
    std::shared_ptr<HistoryService> history;
    RuleMap cellRules;
    RuleMap rangeRules;
    bool ready = false;
};

class SetValidationCommand : public core::interfaces::BaseCommand {
public:
    SetValidationCommand(ValidationService& service, const CellRange& range, const ValidationRule& rule)
        : service(service), range(range), rule(rule) {}
    // Takes the range's rules as they are, then sets the new one.
    bool execute() override;
    // Puts back the range's rule and every cell's own rule as they were.
    bool undo() override;
    std::string description() override { return "Set validation for " + range.toString(); }

private:
    ValidationService& service;
    CellRange range;
    ValidationRule rule;
    ValidationService::RangeRules previous;
};

}  // namespace spreadsheet::api::services
