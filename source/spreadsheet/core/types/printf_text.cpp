/*
 * Formats printf-style text and handles UTF-8 at byte level. The validity check and the repair
 * both rely on utf8SequenceLength, where 0 means that no well-formed sequence starts at that byte.
 * cutUtf8 looks only at continuation bits and does not validate.
 */
#include "spreadsheet/core/types/printf_text.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace spreadsheet::core::types {

std::string formatText(const char* format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return {};
    }
    // n leaves out the terminator: 127 characters still fit the buffer, 128 need the second pass.
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        va_end(copy);
        return std::string(buffer, static_cast<size_t>(n));
    }
    std::string text(static_cast<size_t>(n), '\0');
    // The extra 1 lets vsnprintf write its terminator onto the one the string already keeps after
    // its last character.
    std::vsnprintf(text.data(), text.size() + 1, format, copy);
    va_end(copy);
    return text;
}

void printLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // Flushed so that the line appears at once even when standard output is buffered.
    std::fflush(stdout);
}

// "2.500" becomes "2.5" and "3.000" becomes "3", while "100" has no point and keeps its zeros.
// Expects plain decimal notation, without an exponent.
std::string stripTrailingZeros(std::string text) {
    if (text.find('.') == std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// The limit counts bytes, and a negative one means no limit. Cutting "aéb" at 2 would split the
// two-byte é, so the result is "a".
std::string cutUtf8(std::string_view text, int64_t limit) {
    if (limit < 0 || static_cast<uint64_t>(limit) >= text.size()) return std::string(text);
    size_t cut = static_cast<size_t>(limit);
    size_t boundary = cut;
    // Step back over continuation bytes to the lead byte of the cut sequence.
    for (int back = 0; back < 4 && boundary > 0 && (static_cast<unsigned char>(text[boundary]) & 0xC0) == 0x80;
         ++back) {
        --boundary;
    }
    if ((static_cast<unsigned char>(text[boundary]) & 0xC0) == 0x80) boundary = cut;  // not UTF-8: plain cut
    return std::string(text.substr(0, boundary));
}

size_t utf8SequenceLength(std::string_view text, size_t at) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    if (at >= size) return 0;
    unsigned char lead = bytes[at];
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A continuation byte, or a lead that could only begin an overlong or too large code.
        return 0;
    }
    // The sequence is cut off by the end of the text. This must come before the reads of the
    // following bytes.
    if (size - at < length) return 0;
    if (bytes[at + 1] < low || bytes[at + 1] > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((bytes[at + k] & 0xC0) != 0x80) return 0;
    return length;
}

bool isValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        // A text of megabytes (a paste) is checked before its work is handed
        // to a worker: runs of ASCII, eight bytes at a time, are passed over
        // without decoding.
        while (i + 8 <= text.size()) {
            uint64_t eight;
            // Copied because the position may not be aligned for a 64-bit read. The mask tests the
            // top bit of every byte, so byte order does not matter.
            std::memcpy(&eight, bytes + i, sizeof eight);
            if (eight & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == text.size()) break;
        // Reached by ASCII in a block that also holds other bytes, or in the last few bytes of the
        // text.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string replaceInvalidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Advances a single byte, so each bad byte gets its own mark: a three-byte sequence
            // cut to two bytes yields two.
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace spreadsheet::core::types
