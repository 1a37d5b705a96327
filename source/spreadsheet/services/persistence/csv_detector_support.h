#pragma once
// What the type detector's source files share: its compiled patterns and a
// few text helpers. Not for use outside the detector.

#include <string>
#include <string_view>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::services::persistence {

// A fixed pattern of the detector, compiled once. Not for patterns that come
// from users: no match limits are set.
class DetectorPattern {
public:
    explicit DetectorPattern(const char* pattern, bool caseless = false);
    ~DetectorPattern();
    DetectorPattern(const DetectorPattern&) = delete;
    DetectorPattern& operator=(const DetectorPattern&) = delete;

    bool matches(std::string_view text) const;

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* match_ = nullptr;
};

namespace detector {

inline std::string_view trim(std::string_view text) { return trimText(text); }

// Text without "$", "€" and blanks; with `moreSigns` also without "₽" and "%".
inline std::string stripCurrency(std::string_view text, bool moreSigns) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '$' || c == ' ' || (moreSigns && c == '%')) continue;
        // Both signs start with this byte: other bytes need no comparison.
        if (c == '\xE2') {
            std::string_view rest = text.substr(i);
            if (rest.starts_with("\xE2\x82\xAC") || (moreSigns && rest.starts_with("\xE2\x82\xBD"))) {
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace detector
}  // namespace spreadsheet::services::persistence
