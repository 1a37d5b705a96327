#include "spreadsheet/services/indexing/index_text.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "spreadsheet/services/indexing/hmt_core.h"

namespace spreadsheet::services::indexing {

namespace {

bool isAsciiText(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// The code points of the text, each mapped to its simple lower-case form.
std::u32string loweredCodePoints(std::string_view text) {
    std::u32string out;
    decodeUtf8(text, out);
    for (char32_t& c : out) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return out;
}

}  // namespace

std::string lowerText(std::string_view text) {
    std::string out;
    lowerTextInto(text, out);
    return out;
}

void lowerTextInto(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    if (isAsciiText(text)) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return;
    }
    for (char32_t c : loweredCodePoints(text)) {
        uint8_t buffer[U8_MAX_LENGTH];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
        out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
}

std::u16string lowerUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char32_t c : loweredCodePoints(text)) {
        if (U_IS_BMP(c)) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

uint64_t textKeyOfLowered(const std::u16string& u) {
    const size_t length = u.size();
    if (length == 0) return 0xFFFFFFFFFFFF0000ull;
    const uint64_t c1 = length >= 2 ? u[1] : 0xFFFFu;
    const uint64_t c2 = length >= 3 ? u[length / 2] : 0xFFFFu;
    return (uint64_t{u[0]} << 48) | (c1 << 32) | (c2 << 16);
}

uint64_t textKey(std::string_view text) {
    if (!isAsciiText(text)) return textKeyOfLowered(lowerUtf16(text));
    // ASCII: one unit a byte, lower-cased in place.
    auto unit = [&](size_t i) -> uint64_t {
        const char c = text[i];
        return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    const size_t length = text.size();
    if (length == 0) return 0xFFFFFFFFFFFF0000ull;
    const uint64_t c1 = length >= 2 ? unit(1) : 0xFFFFu;
    const uint64_t c2 = length >= 3 ? unit(length / 2) : 0xFFFFu;
    return (unit(0) << 48) | (c1 << 32) | (c2 << 16);
}

bool hasWildcardChars(std::string_view pattern) {
    return pattern.find_first_of("*?[]") != std::string_view::npos;
}

bool containsIgnoringCase(std::string_view text, std::string_view fragment) {
    return lowerText(text).find(lowerText(fragment)) != std::string::npos;
}

WildcardPattern::WildcardPattern(std::string_view pattern)
    : pattern_(loweredCodePoints(pattern)), matchesAll_(pattern == "*") {}

bool WildcardPattern::matches(std::string_view text) const {
    if (matchesAll_) return true;
    const std::u32string t = loweredCodePoints(text);
    // Unanchored: as if the pattern were wrapped in "*". Greedy matching that
    // backtracks only to the most recent star, so the cost stays O(text x pattern).
    const std::u32string& p = pattern_;
    size_t pi = 0;
    size_t ti = 0;
    size_t starP = 0;  // pattern position after the last star (the implicit one at first)
    size_t starT = 0;  // text position where that star's run currently ends
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == U'*') {
            starP = ++pi;
            starT = ti;
        } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi == p.size()) {
            return true;  // the implicit trailing star takes the rest
        } else {
            pi = starP;
            ti = ++starT;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

}  // namespace spreadsheet::services::indexing
