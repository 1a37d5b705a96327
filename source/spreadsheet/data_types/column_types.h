#pragma once
// Column type specifications: the format records that say how values of a
// column's type are parsed, validated, converted and shown, and the per-sheet
// manager of those specifications keyed by column.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "spreadsheet/core/types/value.h"

namespace spreadsheet::data_types {

using core::types::CellType;
using core::types::CellValue;

// Which decimal separator number parsing accepts.
enum class NumberLocale : int32_t {
    DotDecimal = 0,    // "." is the decimal separator, "," groups thousands
    CommaDecimal = 1,  // "," is the decimal separator, "." groups thousands
    AnyDecimal = 2,    // either, without grouping
};

struct NumberFormat {
    int32_t decimalPlaces = 2;  // 0 shows an integer, negative as many as needed
    bool useThousandsSeparator = true;
    std::string thousandsSeparator = ",";
    std::string decimalSeparator = ".";
    bool allowNegative = true;
    double minValue = std::numeric_limits<double>::lowest();
    double maxValue = std::numeric_limits<double>::max();
    NumberLocale locale = NumberLocale::DotDecimal;
    bool keepNumberText = true;  // show the text a number was read from

    static NumberFormat integerFormat();
    static NumberFormat decimalFormat(int32_t places);
    static NumberFormat percentageFormat(int32_t places);
    // The symbol is accepted for the callers' convenience and not stored.
    static NumberFormat currencyFormat(std::string_view symbol, int32_t places);
    static NumberFormat anySeparatorFormat(int32_t places);

    // The number a text denotes under the locale, NaN when it is none.
    double parse(std::string_view text) const;
    // Display text of a number; keptText is the text it was read from, if any.
    std::string formatValue(double number, std::string_view keptText = {}) const;
    // Empty when the text is acceptable, else the reason.
    std::string validate(std::string_view text) const;

    bool operator==(const NumberFormat& other) const;
    int64_t toHash() const;
};

struct DateTimeFormat {
    std::string dateFormat = "yyyy-MM-dd";
    std::string timeFormat = "HH:mm:ss";
    std::string dateTimeFormat = "yyyy-MM-dd HH:mm:ss";
    // Carried with the format and compared; nothing reads them.
    bool reservedFlag1 = true;
    bool reservedFlag2 = true;
    std::optional<core::types::DateTime> reservedTime1;
    std::optional<core::types::DateTime> reservedTime2;

    static DateTimeFormat forDate(std::string_view pattern);
    static DateTimeFormat forTime(std::string_view pattern);
    static DateTimeFormat forDateTime(std::string_view pattern);

    bool operator==(const DateTimeFormat& other) const = default;
    int64_t toHash() const;
};

struct BooleanFormat {
    std::string trueValue = "true";
    std::string falseValue = "false";
    bool caseSensitive = false;

    bool operator==(const BooleanFormat& other) const = default;
    int64_t toHash() const;
};

struct TextFormat {
    int64_t maxLength = -1;    // bytes; negative means no limit
    std::string pattern;       // a regular expression the text must contain a match of
    std::vector<std::string> allowedValues;
    bool trimWhitespace = true;
    bool allowEmpty = true;

    bool operator==(const TextFormat& other) const = default;
    int64_t toHash() const;
};

// Date and time patterns ("dd.MM.yyyy", "h:mm tt") applied to values.
std::string formatDatePattern(std::string_view pattern, const core::types::Date& date);
std::string formatTimePattern(std::string_view pattern, const core::types::TimeOfDay& time);

using ColumnFormat = std::variant<NumberFormat, DateTimeFormat, BooleanFormat, TextFormat>;

struct ColumnValidationResult {
    bool isValid = false;
    std::string message;
    CellValue suggestedValue;
};

class ColumnTypeSpec {
public:
    // The type with its default format.
    explicit ColumnTypeSpec(CellType type = CellType::Text);

    void setBooleanFormat(const BooleanFormat& format) { format_ = format; }
    void setNumberFormat(const NumberFormat& format) { format_ = format; }
    void setDateTimeFormat(const DateTimeFormat& format) { format_ = format; }
    void setTextFormat(const TextFormat& format) { format_ = format; }
    ColumnTypeSpec& setStrict(bool strict) {
        strict_ = strict;
        return *this;
    }
    ColumnTypeSpec& setDisplayName(std::string_view name) {
        displayName_ = std::string(name);
        return *this;
    }

    CellType getType() const { return type_; }
    ColumnFormat getFormat() const { return format_; }
    bool isStrict() const { return strict_; }
    const std::string& getDisplayName() const { return displayName_; }

    ColumnValidationResult validate(const CellValue& value) const;
    CellValue convert(const CellValue& value) const;
    std::string format(const CellValue& value) const;

private:
    ColumnValidationResult validateText(const CellValue& value) const;
    ColumnValidationResult validateNumber(const CellValue& value) const;
    ColumnValidationResult validateBoolean(const CellValue& value) const;

    // The format record of the wanted kind, or its default when another is held.
    template <typename Format>
    Format formatOr() const {
        if (const Format* held = std::get_if<Format>(&format_)) return *held;
        return Format{};
    }

    CellType type_;
    ColumnFormat format_;
    bool strict_ = false;
    std::string displayName_;
};

using ColumnValidationCallback = std::function<void(uint64_t column, const ColumnValidationResult& result)>;

class ColumnTypeManager {
public:
    using SpecMap = std::unordered_map<uint64_t, std::shared_ptr<ColumnTypeSpec>>;

    void setSpec(uint64_t column, std::shared_ptr<ColumnTypeSpec> spec);
    void setSpec(uint64_t column, const ColumnTypeSpec& spec) {
        setSpec(column, std::make_shared<ColumnTypeSpec>(spec));
    }
    // The column's specification, or null.
    std::shared_ptr<ColumnTypeSpec> getSpec(uint64_t column) const;
    bool removeSpec(uint64_t column) { return specs_.erase(column) > 0; }
    bool hasSpec(uint64_t column) const { return specs_.count(column) > 0; }

    ColumnValidationResult validateCell(uint64_t column, const CellValue& value) const;
    CellValue convertCell(uint64_t column, const CellValue& value) const;
    std::string formatCell(uint64_t column, const CellValue& value) const;

    void setValidationCallback(ColumnValidationCallback callback) { validationCallback_ = std::move(callback); }
    bool hasValidationCallback() const { return static_cast<bool>(validationCallback_); }
    void setOptionFlag(bool flag) { optionFlag_ = flag; }
    bool getOptionFlag() const { return optionFlag_; }

    // A new map sharing the specifications.
    SpecMap getColumns() const { return specs_; }
    void clear() { specs_.clear(); }

    // {"<column>": {"type": <code>}, ...}; formats are not written.
    nlohmann::json toJSON() const;
    // Reads that form back with default formats; anything but an object is
    // ignored. A bad member name or type raises and leaves the manager as it was.
    void fromJSON(const nlohmann::json& object);

private:
    SpecMap specs_;
    ColumnValidationCallback validationCallback_;
    bool optionFlag_ = false;
};

}  // namespace spreadsheet::data_types
