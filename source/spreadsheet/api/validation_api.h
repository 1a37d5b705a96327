/*
 * Declares an abstract interface and an implementation that holds its rules as a flat list.
 * Setters build up the list, the validate methods and getValidationInfo apply it to values, and
 * the other getters report it without reading cells. A rule must exist before its messages or
 * flags can be changed, since those setters only touch existing entries. A later setRule over the
 * same cells discards such changes along with the old rule.
 */
#pragma once
// Validation rules for ranges of cells, with the texts of an input prompt and
// an error alert, checked against the cells' current values read through the
// cell interface. No two ranges of rules intersect: a new rule replaces every
// rule it touches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/api/validation.h"

namespace spreadsheet::api {

// One rule and the whole block of cells it governs; edits to the rule therefore hold for every
// cell of the block.
struct ValidationEntry {
    CellRange range;
    ValidationRule rule;
    bool operator==(const ValidationEntry&) const = default;
};

// The outcome for one cell, holding copies of the value and rule, so it stays usable after the
// rules change.
struct ValidationResult {
    bool isValid = true;
    CellAddress address;
    // The value that was checked, which for validateCell need not be what the cell holds.
    CellValue value;
    ValidationRule rule;
    // Filled from the rule only when the check fails; empty for a valid value.
    std::string errorMessage;
};

// A count over one entry, taken when getValidationInfo runs and not updated afterwards.
// ValidationAPI keeps invalidCount equal to the size of invalidCells.
struct RangeValidationInfo {
    CellRange range;
    ValidationRule rule;
    // Counts every cell of the range, empty ones included.
    uint64_t totalCells = 0;
    uint64_t invalidCount = 0;
    std::vector<CellAddress> invalidCells;
};

class IValidationAPI {
public:
    virtual ~IValidationAPI() = default;
    // Replaces whole entries: a new rule on row 5 also removes the old rule from rows 1 to 4 and 6
    // to 10 if that one covered rows 1 to 10.
    virtual void setRule(const CellRange& range, const ValidationRule& rule) = 0;
    virtual void removeRules(const CellRange& range) = 0;
    virtual void clearAllRules() = 0;
    // In this and the other typed setters, an empty errorMessage selects a default text; for whole
    // numbers, dates, times and text lengths it names the bounds.
    virtual void setWholeNumberRule(const CellRange& range, int64_t min, int64_t max,
                                    const std::string& errorMessage) = 0;
    virtual void setDecimalRule(const CellRange& range, double min, double max, const std::string& errorMessage) = 0;
    virtual void setListRule(const CellRange& range, const std::vector<std::string>& items, bool showDropdown,
                             const std::string& errorMessage) = 0;
    // Takes no error message, so the rule gets the default list text.
    virtual void setListFromRange(const CellRange& range, const CellRange& source, bool showDropdown) = 0;
    virtual void setDateRule(const CellRange& range, const core::types::Date& min, const core::types::Date& max,
                             const std::string& errorMessage) = 0;
    virtual void setTimeRule(const CellRange& range, const core::types::TimeOfDay& min,
                             const core::types::TimeOfDay& max, const std::string& errorMessage) = 0;
    virtual void setTextLengthRule(const CellRange& range, uint64_t min, uint64_t max,
                                   const std::string& errorMessage) = 0;
    virtual void setCustomRule(const CellRange& range, const std::string& formula, const std::string& errorMessage) = 0;
    // Also switches the prompt back on if setMessageFlags had turned it off; setErrorAlert does
    // the same for the alert.
    virtual void setInputMessage(const CellRange& range, const std::string& title, const std::string& message) = 0;
    virtual void setErrorAlert(const CellRange& range, const std::string& title, const std::string& message,
                               AlertStyle style) = 0;
    virtual ValidationResult validateCell(const CellAddress& address, const CellValue& value) = 0;
    virtual ValidationResult validateStoredCell(const CellAddress& address) = 0;
    virtual std::vector<ValidationResult> validateRange(const CellRange& range) = 0;
    // Results come entry by entry in the order the rules were added, and by address only within an
    // entry.
    virtual std::vector<ValidationResult> validateAll() = 0;
    // Returns a copy, so changing it does not alter the stored rule.
    virtual std::optional<ValidationRule> getRule(const CellAddress& address) = 0;
    virtual bool hasRule(const CellAddress& address) = 0;
    virtual std::vector<CellAddress> getValidatedCells() = 0;
    virtual std::vector<RangeValidationInfo> getValidationInfo() = 0;
    virtual std::vector<std::string> getListItems(const CellAddress& address) = 0;
    // Affects list rules only; rules of other types in the range are left as they are.
    virtual void setShowDropdown(const CellRange& range, bool show) = 0;
    virtual void setAlertStyle(const CellRange& range, AlertStyle style) = 0;
    // Overwrites both flags at once, so a caller changing one must pass the current state of the
    // other.
    virtual void setMessageFlags(const CellRange& range, bool showInput, bool showError) = 0;
};

class ValidationAPI : public IValidationAPI {
public:
    // Keeps a reference to the cell interface, which must outlive this object.
    explicit ValidationAPI(ICellAPI& cellApi) : cellApi(cellApi) {}

    void setRule(const CellRange& range, const ValidationRule& rule) override;
    void removeRules(const CellRange& range) override;
    void clearAllRules() override;
    void setWholeNumberRule(const CellRange& range, int64_t min, int64_t max, const std::string& errorMessage) override;
    // Bounds kept as the shortest text that reads back as the same number.
    void setDecimalRule(const CellRange& range, double min, double max, const std::string& errorMessage) override;
    void setListRule(const CellRange& range, const std::vector<std::string>& items, bool showDropdown,
                     const std::string& errorMessage) override;
    void setListFromRange(const CellRange& range, const CellRange& source, bool showDropdown) override;
    void setDateRule(const CellRange& range, const core::types::Date& min, const core::types::Date& max,
                     const std::string& errorMessage) override;
    void setTimeRule(const CellRange& range, const core::types::TimeOfDay& min, const core::types::TimeOfDay& max,
                     const std::string& errorMessage) override;
    void setTextLengthRule(const CellRange& range, uint64_t min, uint64_t max,
                           const std::string& errorMessage) override;
    void setCustomRule(const CellRange& range, const std::string& formula, const std::string& errorMessage) override;
    void setInputMessage(const CellRange& range, const std::string& title, const std::string& message) override;
    void setErrorAlert(const CellRange& range, const std::string& title, const std::string& message,
                       AlertStyle style) override;
    ValidationResult validateCell(const CellAddress& address, const CellValue& value) override;
    ValidationResult validateStoredCell(const CellAddress& address) override;
    std::vector<ValidationResult> validateRange(const CellRange& range) override;
    std::vector<ValidationResult> validateAll() override;
    std::optional<ValidationRule> getRule(const CellAddress& address) override;
    bool hasRule(const CellAddress& address) override;
    // Row-major.
    std::vector<CellAddress> getValidatedCells() override;
    std::vector<RangeValidationInfo> getValidationInfo() override;
    std::vector<std::string> getListItems(const CellAddress& address) override;
    void setShowDropdown(const CellRange& range, bool show) override;
    void setAlertStyle(const CellRange& range, AlertStyle style) override;
    void setMessageFlags(const CellRange& range, bool showInput, bool showError) override;

    // Gives direct access to the stored list without a copy. References to its elements must not
    // be kept across setRule, removeRules or clearAllRules, which can move or erase them.
    const std::vector<ValidationEntry>& getEntries() const { return entries; }

private:
    // The entry covering the cell; ranges never intersect, so there is at
    // most one. Looked up through the entries rather than a per-cell copy,
    // which a rule over a whole column would make a million rules large.
    const ValidationEntry* entryAt(const CellAddress& address) const;
    // Applies a change to every entry whose range intersects `range`.
    template <typename Change>
    void changeIntersecting(const CellRange& range, Change change);
    // Reads the cell at the time of the call; no value is cached here, so each validation sees the
    // current content.
    CellValue storedValue(const CellAddress& address);

    ICellAPI& cellApi;
    // Kept in the order of setRule calls. Add entries through setRule only, since a direct push
    // could let ranges overlap.
    std::vector<ValidationEntry> entries;
};

}  // namespace spreadsheet::api
