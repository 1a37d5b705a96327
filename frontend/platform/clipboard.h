#pragma once
// Clipboard text and the movable memory blocks it is exchanged in. With the
// gtk backend this is the desktop clipboard; headless it lives in the process.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base_types.h"

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
typedef HANDLE HGLOBAL;
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
size_t GlobalSize(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);  // nullptr on success

// Open fails while the clipboard is open elsewhere. SetClipboardData takes
// the block (CF_UNICODETEXT: NUL-terminated UTF-16; CF_TEXT: UTF-8): the caller
// may still lock and read it, not free it, until the clipboard is emptied or
// another block is set for that format. GetClipboardData returns a block the
// clipboard owns until it is closed.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
BOOL EmptyClipboard();
HANDLE SetClipboardData(UINT format, HANDLE data);
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);

namespace platform {

// A UTF-8 text kept in the buffer it was made in, NUL-terminated.
struct Utf8Buffer {
    std::unique_ptr<char, void (*)(void*)> bytes{nullptr, &std::free};
    size_t size = 0;  // bytes before the terminator
    std::string_view view() const { return {bytes.get(), size}; }
};

// The clipboard's text as UTF-8, taken over as the desktop handed it: no
// block, no UTF-16 copy (a pasted text may be megabytes long, and this runs
// on the window's thread). Nothing when the clipboard holds no text or is not
// open.
std::optional<Utf8Buffer> GetClipboardUtf8();

}  // namespace platform
