// Checking text a user typed into a cell of a typed column before it is
// stored (ss_validate_cell_input): date columns by the shape of their date
// pattern, boolean columns by a list of words, number columns by their number
// format. Other columns, and columns without a type specification, take any text.

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "c_api/spreadsheet_c_full/package.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet;
using namespace spreadsheet::c_api;

namespace {

using core::types::CellType;
using data_types::ColumnTypeSpec;
using data_types::DateTimeFormat;
using data_types::NumberFormat;
using data_types::NumberLocale;

constexpr size_t kMessageSize = 256;

// The shape of a date text: three runs of ASCII digits, each of a length
// between a minimum and a maximum, joined by one of the allowed separators,
// and nothing else. Fixed tables, so nothing is compiled per call.
struct DateShape {
    std::array<std::pair<int, int>, 3> digits;
    std::string_view separators;

    bool matches(std::string_view text) const {
        size_t at = 0;
        for (size_t part = 0; part < digits.size(); ++part) {
            if (part > 0) {
                if (at >= text.size() || separators.find(text[at]) == std::string_view::npos) return false;
                ++at;
            }
            size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            auto length = static_cast<int>(at - start);
            if (length < digits[part].first || length > digits[part].second) return false;
        }
        return at == text.size();
    }
};

constexpr DateShape kIsoShape{{{{4, 4}, {2, 2}, {2, 2}}}, "-"};
constexpr DateShape kIsoSlashShape{{{{4, 4}, {2, 2}, {2, 2}}}, "/"};
constexpr DateShape kSlashShape{{{{1, 2}, {1, 2}, {4, 4}}}, "/"};
constexpr DateShape kDotShape{{{{1, 2}, {1, 2}, {4, 4}}}, "."};
constexpr DateShape kDashShape{{{{1, 2}, {1, 2}, {4, 4}}}, "-"};
constexpr DateShape kAnyShape{{{{1, 4}, {1, 2}, {1, 4}}}, "-/."};

// A known date pattern, the shape its texts must have and the example shown.
struct KnownPattern {
    std::string_view pattern;
    const DateShape* shape;
    std::string_view example;
};

constexpr std::array<KnownPattern, 6> kKnownPatterns{{
    {"yyyy-MM-dd", &kIsoShape, "2024-01-17"},
    {"yyyy/MM/dd", &kIsoSlashShape, "2024/01/17"},
    {"dd/MM/yyyy", &kSlashShape, "17/01/2024"},
    {"MM/dd/yyyy", &kSlashShape, "01/17/2024"},
    {"dd.MM.yyyy", &kDotShape, "17.01.2024"},
    {"dd-MM-yyyy", &kDashShape, "17-01-2024"},
}};

// Shapes a date column without a pattern takes, tried in this order.
constexpr std::array<const DateShape*, 4> kUnpatternedShapes{&kIsoShape, &kSlashShape, &kDotShape, &kDashShape};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The refusal message of a date text, empty when the text is accepted.
std::string checkDate(const ColumnTypeSpec& spec, std::string_view text) {
    data_types::ColumnFormat format = spec.getFormat();
    const auto* dates = std::get_if<DateTimeFormat>(&format);
    if (!dates || dates->dateFormat.empty()) {
        for (const DateShape* shape : kUnpatternedShapes)
            if (shape->matches(text)) return {};
        return "Invalid date format.\nExamples: 2024-01-17, 17/01/2024, 17.01.2024";
    }
    const std::string& pattern = dates->dateFormat;
    const DateShape* shape = &kAnyShape;
    std::string example = pattern;
    bool complete = pattern.find("yyyy") != std::string::npos && pattern.find("MM") != std::string::npos &&
                    pattern.find("dd") != std::string::npos;
    if (complete) {
        for (const KnownPattern& known : kKnownPatterns) {
            if (known.pattern != pattern) continue;
            shape = known.shape;
            example = known.example;
            break;
        }
    }
    if (shape->matches(text)) return {};
    return "Invalid date format.\nExpected: " + pattern + "\nExample: " + example;
}

std::string checkBoolean(std::string_view text) {
    std::string lowered(trimmed(text));
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view word : {"true", "false", "yes", "no", "y", "n", "on", "off", "1", "0"})
        if (lowered == word) return {};
    return "Invalid boolean value.\nUse: true/false, yes/no, 1/0";
}

std::string checkNumber(const ColumnTypeSpec& spec, std::string_view text) {
    data_types::ColumnFormat format = spec.getFormat();
    const auto* held = std::get_if<NumberFormat>(&format);
    NumberFormat rules = held ? *held : NumberFormat::anySeparatorFormat(-1);
    if (rules.validate(text).empty()) return {};
    switch (rules.locale) {
        case NumberLocale::DotDecimal:
            return "Invalid number.\nUse dot (.) as decimal separator.\nExample: 1234.56";
        case NumberLocale::CommaDecimal:
            return "Invalid number.\nUse comma (,) as decimal separator.\nExample: 1234,56";
        default:
            return "Invalid number format.\nExample: 1234.56";
    }
}

}  // namespace

extern "C" {

int32_t ss_validate_cell_input(SS_Spreadsheet* handle, int32_t column, const char* text, char* message,
                               int32_t* is_valid) {
    if (!handle || !text || !message || !is_valid) return SS_ERROR_NULL_POINTER;
    if (column < 0) return SS_ERROR_OUT_OF_BOUNDS;
    auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
    std::shared_lock<HandleLock> guard(wrapper->dataLock);
    // Checked under the lock, since a load replaces the sheet; answered as a
    // misuse without touching the last error.
    if (!wrapper->activeSheet) return SS_ERROR_NOT_INITIALIZED;
    clearError(wrapper);
    message[0] = '\0';
    *is_valid = 1;
    if (!isValidUtf8Text(text)) {
        *is_valid = 0;
        copyTextOut(message, kMessageSize, "Invalid UTF-8 text");
        return invalidUtf8(wrapper);
    }
    try {
        const std::string_view input(text);
        if (trimmed(input).empty()) return SS_OK;
        auto spec = wrapper->activeSheet->getColumnTypeSpec(static_cast<uint64_t>(column));
        if (!spec) return SS_OK;
        std::string refusal;
        switch (spec->getType()) {
            case CellType::Date:
                refusal = checkDate(*spec, input);
                break;
            case CellType::Boolean:
                refusal = checkBoolean(input);
                break;
            case CellType::Number:
                refusal = checkNumber(*spec, input);
                break;
            default:
                break;
        }
        if (!refusal.empty()) {
            *is_valid = 0;
            copyTextOut(message, kMessageSize, refusal);
        }
        return SS_OK;
    } catch (const std::exception& e) {
        storeError(wrapper, SS_ERROR_NOT_INITIALIZED, e.what());
        return SS_ERROR_NOT_INITIALIZED;
    }
}

}  // extern "C"
