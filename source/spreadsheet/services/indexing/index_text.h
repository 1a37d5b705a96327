#pragma once
// Text helpers shared by the column indexes and the search engine: simple
// Unicode lower-casing, the 64-bit text key, and the case-insensitive
// wildcard match ("*" any run, "?" one character, unanchored).

#include <cstdint>
#include <string>
#include <string_view>

namespace spreadsheet::services::indexing {

// Each code point mapped to its simple lower-case form; invalid UTF-8 bytes
// become U+FFFD. ASCII text takes a fast path.
std::string lowerText(std::string_view text);
// The same into a buffer whose memory is reused.
void lowerTextInto(std::string_view text, std::string& out);
std::u16string lowerUtf16(std::string_view text);

// The key of a text: first, second and middle UTF-16 unit of its lower-cased
// form in bits 63-16 (0xFFFF for a missing unit); 0xFFFFFFFFFFFF0000 for "".
uint64_t textKey(std::string_view text);
uint64_t textKeyOfLowered(const std::u16string& lowered);

// Whether the pattern holds any of the characters * ? [ ].
bool hasWildcardChars(std::string_view pattern);

// True when the lower-cased text contains the lower-cased fragment.
bool containsIgnoringCase(std::string_view text, std::string_view fragment);

// Compiled form of a wildcard pattern: "*" matches any run of characters, "?"
// one character, every other character itself ignoring case. The match is
// unanchored: it succeeds when the pattern matches anywhere in the text.
class WildcardPattern {
public:
    explicit WildcardPattern(std::string_view pattern);
    bool matches(std::string_view text) const;

private:
    std::u32string pattern_;
    bool matchesAll_ = false;
};

}  // namespace spreadsheet::services::indexing
