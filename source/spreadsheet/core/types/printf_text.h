#pragma once
// Texts made with printf conversions, as the engine's display rules give them.

#include <cstdint>
#include <string>
#include <string_view>

namespace spreadsheet::core::types {

// printf into a std::string of whatever length the conversion needs.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf of one line to standard output (a newline appended), flushed at once:
// the form of the engine's diagnostic traces.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Removes trailing zeros after the decimal point, and the point when nothing
// follows it. A text without a point (inf, nan) is left alone.
std::string stripTrailingZeros(std::string text);

// At most `limit` bytes of UTF-8 text, never ending inside a code point (a
// negative limit keeps everything).
std::string cutUtf8(std::string_view text, int64_t limit);

// True when the bytes are well-formed UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at byte `at` (1 to 4),
// or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view text, size_t at);

// The text with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD; well-formed text comes back unchanged.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace spreadsheet::core::types
