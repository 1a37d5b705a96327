/*
 * Keeps a list of ranges with their rules and answers questions about cells from it. The typed
 * setters turn bounds into text, choose a default error message where none was given and end in
 * setRule, which first drops the rules it touches; that order keeps the ranges disjoint. Checks
 * find the covering entry, read the cell through the cell interface where no value was passed, and
 * hand rule and value to validateValue. Edits of prompts, alerts and flags change existing rules
 * in place.
 */
#include "spreadsheet/api/validation_api.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>

#include "spreadsheet/core/types/printf_text.h"

namespace spreadsheet::api {

using core::types::formatText;

namespace {

// Both ends of a range are inclusive: rows 1 to 5 and 5 to 9 meet, because 1 <= 9 and 5 <= 5. The
// test relies on start not lying after end in either range.
bool intersects(const CellRange& a, const CellRange& b) {
    return a.start.row.value <= b.end.row.value && b.start.row.value <= a.end.row.value &&
           a.start.column.value <= b.end.column.value && b.start.column.value <= a.end.column.value;
}

// The shortest text that reads back as the same double.
std::string shortestText(double number) {
    // The buffer holds the shortest text of a double with room to spare, so the printf form is
    // only a fallback. The number 0.1 gives 0.1, where 17 digits would give 0.10000000000000001.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    return error == std::errc() ? std::string(buffer, end) : formatText("%.17g", number);
}

// The printf width counts the minus sign, so negative years get one more place to keep four
// digits: -44 gives -0044. Years past 9999 carry an explicit plus, as in +10000-01-01.
std::string dateText(const core::types::Date& date) {
    const char* format = "%04d-%02d-%02d";
    if (date.year > 9999)
        format = "+%05d-%02d-%02d";
    else if (date.year < -9999)
        format = "%06d-%02d-%02d";
    else if (date.year < 0)
        format = "%05d-%02d-%02d";
    return formatText(format, date.year, date.month, date.day);
}

std::string timeText(const core::types::TimeOfDay& time) {
    return formatText("%02d:%02d:%02d", time.hour, time.minute, time.second);
}

// Fields not set here keep the ValidationRule defaults, so blanks are ignored and both messages
// are shown. List and custom rules pass empty bounds and fill in their own fields afterwards.
ValidationRule between(ValidationType type, std::string first, std::string second, std::string message) {
    ValidationRule rule;
    rule.type = type;
    rule.comparison = ValidationOperator::Between;
    rule.formula1 = std::move(first);
    rule.formula2 = std::move(second);
    rule.errorMessage = std::move(message);
    return rule;
}

// Returns a reference to one of its arguments. A fallback made from a literal is a temporary, so
// the result must be used within the same expression, as the callers do by passing it straight to
// between.
const std::string& orDefault(const std::string& message, const std::string& fallback) {
    return message.empty() ? fallback : message;
}

}  // namespace

// A rule changes as a whole even if range covers only part of its entry: with a rule on rows 1 to
// 10, a change for row 5 reaches all ten rows. Cells without a rule gain none.
template <typename Change>
void ValidationAPI::changeIntersecting(const CellRange& range, Change change) {
    for (auto& entry : entries)
        if (intersects(entry.range, range)) change(entry.rule);
}

const ValidationEntry* ValidationAPI::entryAt(const CellAddress& address) const {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->range.contains(address)) return &*entry;
    return nullptr;
}

CellValue ValidationAPI::storedValue(const CellAddress& address) { return cellApi.getCellState(address).value; }

void ValidationAPI::setRule(const CellRange& range, const ValidationRule& rule) {
    // Removal has to come first; after the push it would erase the new entry too, since a range
    // intersects itself.
    removeRules(range);
    entries.push_back({range, rule});
}

// Entries are dropped whole, not trimmed, so cells outside range can lose their rule as well.
void ValidationAPI::removeRules(const CellRange& range) {
    std::erase_if(entries, [&](const ValidationEntry& entry) { return intersects(entry.range, range); });
}

void ValidationAPI::clearAllRules() { entries.clear(); }

void ValidationAPI::setWholeNumberRule(const CellRange& range, int64_t min, int64_t max,
                                       const std::string& errorMessage) {
    std::string fallback =
        formatText("Please enter a whole number between %" PRId64 " and %" PRId64, min, max);
    setRule(range, between(ValidationType::WholeNumber, std::to_string(min), std::to_string(max),
                           orDefault(errorMessage, fallback)));
}

void ValidationAPI::setDecimalRule(const CellRange& range, double min, double max, const std::string& errorMessage) {
    // The message shows two decimals while the stored bound keeps its precision: 2.5 reads 2.50 in
    // the message and is stored as 2.5.
    std::string fallback = formatText("Please enter a number between %.2f and %.2f", min, max);
    setRule(range, between(ValidationType::Decimal, shortestText(min), shortestText(max),
                           orDefault(errorMessage, fallback)));
}

void ValidationAPI::setListRule(const CellRange& range, const std::vector<std::string>& items, bool showDropdown,
                                const std::string& errorMessage) {
    ValidationRule rule = between(ValidationType::List, {}, {}, orDefault(errorMessage, "Please select a value from the list"));
    rule.listItems = items;
    rule.showDropdown = showDropdown;
    setRule(range, rule);
}

// The items are a snapshot of the source cells; later edits there do not reach the rule. Source
// cells b, empty, a, b give the items a, b.
void ValidationAPI::setListFromRange(const CellRange& range, const CellRange& source, bool showDropdown) {
    std::vector<std::string> items;
    source.forEachAddress([&](const CellAddress& address) {
        CellValue value = storedValue(address);
        if (!value.isEmpty()) items.push_back(value.toString());
        return 0;
    });
    // unique only removes neighbouring duplicates, so the sort must run before it.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    setListRule(range, items, showDropdown, {});
}

void ValidationAPI::setDateRule(const CellRange& range, const core::types::Date& min, const core::types::Date& max,
                                const std::string& errorMessage) {
    std::string first = dateText(min), second = dateText(max);
    std::string fallback = formatText("Please enter a date between %s and %s", first.c_str(), second.c_str());
    setRule(range, between(ValidationType::Date, first, second, orDefault(errorMessage, fallback)));
}

void ValidationAPI::setTimeRule(const CellRange& range, const core::types::TimeOfDay& min,
                                const core::types::TimeOfDay& max, const std::string& errorMessage) {
    std::string first = timeText(min), second = timeText(max);
    std::string fallback = formatText("Please enter a time between %s and %s", first.c_str(), second.c_str());
    setRule(range, between(ValidationType::Time, first, second, orDefault(errorMessage, fallback)));
}

void ValidationAPI::setTextLengthRule(const CellRange& range, uint64_t min, uint64_t max,
                                      const std::string& errorMessage) {
    std::string fallback =
        formatText("Text length must be between %" PRIu64 " and %" PRIu64 " characters", min, max);
    setRule(range, between(ValidationType::TextLength, std::to_string(min), std::to_string(max),
                           orDefault(errorMessage, fallback)));
}

// The formula goes into customFormula; formula1 and formula2 stay empty.
void ValidationAPI::setCustomRule(const CellRange& range, const std::string& formula, const std::string& errorMessage) {
    ValidationRule rule = between(ValidationType::Custom, {}, {},
                                  orDefault(errorMessage, "The value does not meet the custom validation criteria"));
    rule.customFormula = formula;
    setRule(range, rule);
}

void ValidationAPI::setInputMessage(const CellRange& range, const std::string& title, const std::string& message) {
    changeIntersecting(range, [&](ValidationRule& rule) {
        rule.inputTitle = title;
        rule.inputMessage = message;
        rule.showInputMessage = true;
    });
}

// The message is stored as given, even when empty; the default texts of the typed setters are not
// restored here.
void ValidationAPI::setErrorAlert(const CellRange& range, const std::string& title, const std::string& message,
                                  AlertStyle style) {
    changeIntersecting(range, [&](ValidationRule& rule) {
        rule.errorTitle = title;
        rule.errorMessage = message;
        rule.alertStyle = style;
        rule.showErrorAlert = true;
    });
}

// Checks a proposed value without storing it. A cell no rule covers is valid and returns a default
// rule.
ValidationResult ValidationAPI::validateCell(const CellAddress& address, const CellValue& value) {
    ValidationResult result{true, address, value, ValidationRule{}, {}};
    if (const ValidationEntry* entry = entryAt(address)) {
        result.rule = entry->rule;
        result.isValid = validateValue(entry->rule, value);
        if (!result.isValid) result.errorMessage = entry->rule.errorMessage;
    }
    return result;
}

ValidationResult ValidationAPI::validateStoredCell(const CellAddress& address) {
    return validateCell(address, storedValue(address));
}

// Cells without a rule yield no result, so the list can be shorter than the range, or empty.
std::vector<ValidationResult> ValidationAPI::validateRange(const CellRange& range) {
    std::vector<ValidationResult> results;
    // Only the parts of the range that rules cover are walked.
    std::vector<CellAddress> covered;
    for (const auto& entry : entries) {
        if (!intersects(entry.range, range)) continue;
        // Walks the overlap, from the larger start to the smaller end: a rule on rows 1 to 10 and
        // a range of rows 5 to 20 give rows 5 to 10. The 64-bit counters can step past an end at
        // the 32-bit maximum without overflow.
        for (int64_t row = std::max(entry.range.start.row.value, range.start.row.value);
             row <= std::min(entry.range.end.row.value, range.end.row.value); ++row)
            for (int64_t column = std::max(entry.range.start.column.value, range.start.column.value);
                 column <= std::min(entry.range.end.column.value, range.end.column.value); ++column)
                covered.emplace_back(static_cast<int32_t>(row), static_cast<int32_t>(column));
    }
    // Addresses were gathered entry by entry; sorting makes the result order independent of the
    // order in which rules were added.
    std::sort(covered.begin(), covered.end());
    results.reserve(covered.size());
    for (const auto& address : covered) results.push_back(validateStoredCell(address));
    return results;
}

std::vector<ValidationResult> ValidationAPI::validateAll() {
    std::vector<ValidationResult> results;
    // The loop runs over a copy, so it does not depend on entries staying unchanged while cells
    // are read.
    const std::vector<ValidationEntry> snapshot = entries;
    for (const auto& entry : snapshot) {
        std::vector<ValidationResult> part = validateRange(entry.range);
        results.insert(results.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    return results;
}

std::optional<ValidationRule> ValidationAPI::getRule(const CellAddress& address) {
    if (const ValidationEntry* entry = entryAt(address)) return entry->rule;
    return std::nullopt;
}

bool ValidationAPI::hasRule(const CellAddress& address) { return entryAt(address) != nullptr; }

// Lists every covered address, including empty cells, so a rule on a whole column produces one
// element per row.
std::vector<CellAddress> ValidationAPI::getValidatedCells() {
    std::vector<CellAddress> cells;
    for (const auto& entry : entries)
        entry.range.forEachAddress([&](const CellAddress& address) {
            cells.push_back(address);
            return 0;
        });
    std::sort(cells.begin(), cells.end());
    return cells;
}

std::vector<RangeValidationInfo> ValidationAPI::getValidationInfo() {
    std::vector<RangeValidationInfo> infos;
    infos.reserve(entries.size());
    for (const auto& entry : entries) {
        RangeValidationInfo info{entry.range, entry.rule, 0, 0, {}};
        entry.range.forEachAddress([&](const CellAddress& address) {
            ++info.totalCells;
            // Applies the entry's own rule without a lookup, which is enough because no other
            // entry can cover the cell.
            if (!validateValue(entry.rule, storedValue(address))) {
                ++info.invalidCount;
                info.invalidCells.push_back(address);
            }
            return 0;
        });
        infos.push_back(std::move(info));
    }
    return infos;
}

// An empty result can mean no rule, a rule of another type, or a list without items.
std::vector<std::string> ValidationAPI::getListItems(const CellAddress& address) {
    const ValidationEntry* entry = entryAt(address);
    if (entry && entry->rule.type == ValidationType::List) return entry->rule.listItems;
    return {};
}

void ValidationAPI::setShowDropdown(const CellRange& range, bool show) {
    changeIntersecting(range, [&](ValidationRule& rule) {
        if (rule.type == ValidationType::List) rule.showDropdown = show;
    });
}

void ValidationAPI::setAlertStyle(const CellRange& range, AlertStyle style) {
    changeIntersecting(range, [&](ValidationRule& rule) { rule.alertStyle = style; });
}

void ValidationAPI::setMessageFlags(const CellRange& range, bool showInput, bool showError) {
    changeIntersecting(range, [&](ValidationRule& rule) {
        rule.showInputMessage = showInput;
        rule.showErrorAlert = showError;
    });
}

}  // namespace spreadsheet::api
