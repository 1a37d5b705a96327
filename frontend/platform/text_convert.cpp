// UTF-8 <-> UTF-16 conversion.

#include "platform/text_convert.h"

#include "platform/system.h"

namespace {

// Converts text between UTF-8 and UTF-16 in two ways that share one pair of decoders, which step
// through the input a code point at a time. The Windows-style calls are strict: they convert the
// whole input into a temporary string, give up at the first malformed sequence, and leave it to
// deliver to report the size or fill the caller's buffer. The platform helpers are lenient and put
// kReplacement wherever a decoder reports failure. The lenient loops end only because a decoder
// moves its index forward even when it fails.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; false on a malformed sequence (overlong,
// surrogate, beyond U+10FFFF or truncated). i advances past what was read.
bool decodeUtf8(const unsigned char* s, size_t n, size_t& i, char32_t& cp) {
    unsigned char c = s[i];
    if (c < 0x80) {
        cp = c;
        i += 1;
        return true;
    }
    int extra;
    char32_t min;
    // The lead byte tells how many continuation bytes follow, and min is the smallest value that
    // needs that length. C0 80 decodes to 0, below its min of 0x80, so the last check refuses it
    // as overlong.
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte or F8 to FF cannot start a sequence. Skipping one byte lets the next
        // be tried as a lead.
        i += 1;
        return false;
    }
    size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= n || (s[j] & 0xC0) != 0x80) {
            // Stops at the offending byte without consuming it: after E2 41 fails, the next call
            // still decodes 41 as 'A'.
            i = j;
            return false;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (s[j] & 0x3F);
    }
    i = j;
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Decodes one code point of UTF-16; false on an unpaired surrogate.
bool decodeUtf16(const char16_t* s, size_t n, size_t& i, char32_t& cp) {
    char16_t u = s[i++];
    if (u < 0xD800 || u > 0xDFFF) {
        cp = u;
        return true;
    }
    // Only a high surrogate followed by a low one is a pair. On failure the second unit is not
    // consumed, so it is decoded by itself next.
    if (u >= 0xDC00 || i >= n || s[i] < 0xDC00 || s[i] > 0xDFFF) return false;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i++] - 0xDC00);
    return true;
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The subtraction leaves 20 bits, ten for each surrogate: 0x1F600 becomes 0xF600, which
        // splits into D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Does not check cp: it relies on the decoders, or kReplacement, for a valid code point.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Strict conversions: nullopt-like failure through the bool.
bool strictToUtf16(std::string_view in, std::u16string& out) {
    auto* s = reinterpret_cast<const unsigned char*>(in.data());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        // On failure out keeps what was converted so far; the callers discard it.
        if (!decodeUtf8(s, in.size(), i, cp)) return false;
        appendUtf16(out, cp);
    }
    return true;
}

bool strictToUtf8(std::u16string_view in, std::string& out) {
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        if (!decodeUtf16(in.data(), in.size(), i, cp)) return false;
        appendUtf8(out, cp);
    }
    return true;
}

// Copies a converted result into the caller's buffer as the calls define it.
template <typename Char, typename Str>
int deliver(const Str& converted, Char* dst, int capacity) {
    if (converted.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int needed = static_cast<int>(converted.size());
    // Tested before dst, so a size query may pass a null buffer.
    if (capacity == 0) return needed;
    if (!dst || capacity < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (int i = 0; i < needed; ++i) dst[i] = static_cast<Char>(converted[i]);
    return needed;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR src, int srcLength, LPWSTR dst, int dstCapacity) {
    // Empty input is refused, so a result of 0 always means failure.
    if ((codePage != CP_UTF8 && codePage != CP_ACP) || !src || srcLength == 0 || srcLength < -1 || dstCapacity < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The + 1 takes the terminating NUL into the view. With an explicit length no NUL is added to
    // the result.
    std::string_view in = srcLength == -1 ? std::string_view(src, std::char_traits<char>::length(src) + 1)
                                          : std::string_view(src, static_cast<size_t>(srcLength));
    std::u16string out;
    if (!strictToUtf16(in, out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(out, dst, dstCapacity);
}

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR src, int srcLength, LPSTR dst, int dstCapacity, LPCSTR,
                        BOOL* usedDefaultChar) {
    if ((codePage != CP_UTF8 && codePage != CP_ACP) || !src || srcLength == 0 || srcLength < -1 || dstCapacity < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The strict conversion never substitutes a character, so the answer is known before
    // converting.
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    std::u16string_view in = srcLength == -1 ? std::u16string_view(src, platform::WideLength(src) + 1)
                                             : std::u16string_view(src, static_cast<size_t>(srcLength));
    std::string out;
    if (!strictToUtf8(in, out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(out, dst, dstCapacity);
}

namespace platform {

// A text of megabytes (the clipboard's) is converted on the window's thread:
// a run of ASCII is copied unit by unit into room made once, and only the
// rest goes through the decoder.
std::u16string ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Never more units than bytes.
    out.resize(utf8.size());
    char16_t* to = out.data();
    auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
        if (s[i] < 0x80) {
            *to++ = s[i++];
            continue;
        }
        char32_t cp;
        if (!decodeUtf8(s, utf8.size(), i, cp)) cp = kReplacement;
        if (cp < 0x10000) {
            *to++ = static_cast<char16_t>(cp);
        } else {
            cp -= 0x10000;
            *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    // Cuts off the room not used: E2 82 AC reserved three units and filled one.
    out.resize(static_cast<size_t>(to - out.data()));
    return out;
}

std::string ToUtf8(std::u16string_view utf16) {
    std::string out;
    // A unit takes at least one byte, so this is exact for ASCII and a lower bound for other text.
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size();) {
        if (utf16[i] < 0x80) {
            out.push_back(static_cast<char>(utf16[i++]));
            continue;
        }
        char32_t cp;
        appendUtf8(out, decodeUtf16(utf16.data(), utf16.size(), i, cp) ? cp : kReplacement);
    }
    return out;
}

size_t WideLength(LPCWSTR text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace platform
