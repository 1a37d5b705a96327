#pragma once
// What the type detector's source files share: its compiled patterns and a
// few text helpers. Not for use outside the detector.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "spreadsheet/services/persistence/utils.h"

namespace spreadsheet::services::persistence {

// A fixed pattern of the detector, compiled once. Not for patterns that come
// from users: no match limits are set. Matching changes nothing in it: any
// thread may match with it.
class DetectorPattern {
public:
    explicit DetectorPattern(const char* pattern);
    ~DetectorPattern();
    DetectorPattern(const DetectorPattern&) = delete;
    DetectorPattern& operator=(const DetectorPattern&) = delete;

    bool matches(std::string_view text) const;

private:
    pcre2_code* code_ = nullptr;
    bool compiledToCode_ = false;
};

// Every pattern of the detector, in the lists it tries them in.
struct DetectorPatterns {
    using List = std::vector<std::unique_ptr<DetectorPattern>>;
    // Each with the pattern text it gives.
    using Named = std::vector<std::pair<std::unique_ptr<DetectorPattern>, std::string>>;

    List dates, dateTimes, times, dateLikes;
    Named dateTimePrefixes;  // the start of a date-time, for detectDateTimeFormat
    Named wholeDates;        // whole-text dates, for detectDateTimeFormat
    Named timeFormats;       // the time shapes that classify as Time

    // Compiled on first use; never destroyed, so that a detector may run
    // while the program ends.
    static const DetectorPatterns& shared();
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

// The signs that a number's text drops: "$", "€" and blanks; with
// `moreSigns` also "₽" and "%".
inline const NumberSigns& currencySigns(bool moreSigns) {
    static constexpr NumberSigns currency{"$", " ", "\xE2\x82\xAC"};
    static constexpr NumberSigns more{"$", " ", "%", "\xE2\x82\xAC", "\xE2\x82\xBD"};
    return moreSigns ? more : currency;
}

// Text without those signs: the text itself when it holds none, else its
// kept bytes in `scratch`.
inline std::string_view stripCurrency(std::string_view text, bool moreSigns, std::string& scratch) {
    return currencySigns(moreSigns).strip(text, scratch);
}

// Whether a text past its opening signs (NumberSigns::skipLeading) may still
// read as a number: every number reading wants a digit, a sign or a mark
// first. Most texts are turned away here, before their signs are stripped.
inline bool mayOpenNumber(std::string_view rest) {
    if (rest.empty()) return false;
    const char c = rest.front();
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == ',';
}

}  // namespace detector
}  // namespace spreadsheet::services::persistence
