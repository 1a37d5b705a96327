#pragma once
// Data-validation rules of the object interface and the check of one value
// against a rule. Apart from the sheet's validation engine and the column
// types: no rule is shared with them.

#include <cstdint>
#include <string>
#include <vector>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::api {

enum class ValidationType : int32_t {
    Any = 0,
    WholeNumber = 1,
    Decimal = 2,
    List = 3,
    Date = 4,
    Time = 5,
    TextLength = 6,
    Custom = 7
};

enum class ValidationOperator : int32_t {
    Between = 0,
    NotBetween = 1,
    Equal = 2,
    NotEqual = 3,
    GreaterThan = 4,
    LessThan = 5,
    GreaterThanOrEqual = 6,
    LessThanOrEqual = 7
};

// Only stored for a user interface; 0 is the default.
enum class AlertStyle : int32_t { Stop = 0, Warning = 1, Information = 2 };

struct ValidationRule {
    ValidationType type = ValidationType::Any;
    ValidationOperator comparison = ValidationOperator::Between;
    std::string formula1;
    std::string formula2;
    std::vector<std::string> listItems;
    bool showDropdown = true;
    std::string inputTitle;
    std::string inputMessage;
    std::string errorTitle;
    std::string errorMessage;
    AlertStyle alertStyle = AlertStyle::Stop;
    bool ignoreBlank = true;
    bool spareFlag = false;
    bool showInputMessage = true;
    bool showErrorAlert = true;
    std::string customFormula;

    bool operator==(const ValidationRule&) const = default;
};

// Whether the value passes the rule: blanks pass when ignored; date, time,
// custom and any-value rules accept everything.
bool validateValue(const ValidationRule& rule, const core::types::CellValue& value);

// A number or whole-number rule: the value must be a number (a boolean reads
// 1 or 0, a text that reads whole as a decimal number counts as it); bounds
// that do not read as numbers fail.
bool checkNumber(const ValidationRule& rule, const core::types::CellValue& value, bool wholeOnly);

// A text-length rule on the UTF-8 byte length of the value's text.
bool checkTextLength(const ValidationRule& rule, const core::types::CellValue& value);

}  // namespace spreadsheet::api
