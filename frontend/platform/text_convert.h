#pragma once
// UTF-8 <-> UTF-16 conversion: the calls the front end names, and the C++
// helpers the layer and the front end use for the engine's UTF-8 text.

#include <string>
#include <string_view>

#include "platform/base_types.h"

constexpr UINT CP_ACP = 0;  // the process code page: UTF-8 here
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Both fail (0, GetLastError() = ERROR_NO_UNICODE_TRANSLATION) on malformed
// input, whatever the flags; length -1 means NUL-terminated, and the NUL is
// then converted and counted too. With a capacity of 0 they return the size
// needed; a too-small buffer fails with ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLength, LPWSTR dst, int dstCapacity);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLength, LPSTR dst, int dstCapacity,
                        LPCSTR defaultChar, BOOL* usedDefaultChar);

namespace platform {

// Malformed sequences become U+FFFD; these never fail.
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// Length of a NUL-terminated UTF-16 string (nullptr gives 0).
size_t WideLength(LPCWSTR text);

}  // namespace platform
