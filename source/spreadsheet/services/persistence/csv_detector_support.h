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

// Which of the detector's date, time and date-time patterns can match a text,
// from its first byte and whether it holds a colon: every one of them starts
// with a digit, or (a month name first) a letter; the time and date-time
// patterns hold a colon and no date pattern does. A text that none can match
// is passed without running them.
struct ShapeGate {
    bool digitFirst = false;
    bool letterFirst = false;
    bool colon = false;

    explicit ShapeGate(std::string_view text) {
        if (text.empty()) return;
        const char first = text.front();
        digitFirst = first >= '0' && first <= '9';
        letterFirst = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
        colon = text.find(':') != std::string_view::npos;
    }
    bool mayBeDate() const { return (digitFirst || letterFirst) && !colon; }
    bool mayBeClock() const { return digitFirst && colon; }
};

// Text without "$", "€" and blanks; with `moreSigns` also without "₽" and "%".
// The kept bytes go over in runs: most texts hold none of the signs.
inline std::string stripCurrency(std::string_view text, bool moreSigns) {
    std::string out;
    out.reserve(text.size());
    size_t kept = 0;  // the start of the run of kept bytes before i
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A byte above '%' other than 0xE2 (which both multi-byte signs start
        // with) is always kept: most bytes need no further comparison.
        if (c > '%' && c != 0xE2) continue;
        size_t dropped;
        if (c == '$' || c == ' ' || (moreSigns && c == '%')) {
            dropped = 1;
        } else if (c == 0xE2) {
            std::string_view rest = text.substr(i);
            if (!rest.starts_with("\xE2\x82\xAC") && !(moreSigns && rest.starts_with("\xE2\x82\xBD"))) continue;
            dropped = 3;
        } else {
            continue;
        }
        out.append(text.data() + kept, i - kept);
        i += dropped - 1;
        kept = i + 1;
    }
    out.append(text.data() + kept, text.size() - kept);
    return out;
}

}  // namespace detector
}  // namespace spreadsheet::services::persistence
