// Movable memory blocks and the clipboard's text.

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/clipboard.h"
#include "platform/platform_internal.h"
#include "platform/text_convert.h"

namespace {

struct MemoryBlock : PlatformHandle {
    std::vector<uint8_t> bytes;
    int locks = 0;
    bool ownedByClipboard = false;  // given to SetClipboardData: the caller may read it, not free it
};

MemoryBlock* block(HGLOBAL h) { return h ? dynamic_cast<MemoryBlock*>(h) : nullptr; }

// The clipboard belongs to one opener at a time (UI thread).
struct ClipboardState {
    bool open = false;
    HWND owner = nullptr;
    std::vector<HGLOBAL> handedOut;  // blocks returned by GetClipboardData, freed at close
    // Blocks given to SetClipboardData, by format: they stay valid until the
    // clipboard is emptied or another block is set for the same format.
    std::vector<std::pair<UINT, HGLOBAL>> given;
};
// Never destroyed: what the clipboard holds at exit stays reachable to the end.
ClipboardState& g_clip = *new ClipboardState;

void freeHandedOut() {
    for (HGLOBAL h : g_clip.handedOut) GlobalFree(h);
    g_clip.handedOut.clear();
}

void freeGiven(std::optional<UINT> format) {
    std::erase_if(g_clip.given, [&](const std::pair<UINT, HGLOBAL>& g) {
        if (format && g.first != *format) return false;
        block(g.second)->ownedByClipboard = false;
        GlobalFree(g.second);
        return true;
    });
}

// A new block of `bytes` bytes: a copy of those at `data`, made in one pass
// (a pasted text may be megabytes long, read on the window's thread), or
// zeroed without data.
HGLOBAL newBlock(const void* data, size_t bytes) {
    auto* b = new (std::nothrow) MemoryBlock();
    if (!b) return nullptr;
    try {
        if (const auto* first = static_cast<const uint8_t*>(data)) b->bytes.assign(first, first + bytes);
        else b->bytes.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        delete b;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return b;
}

}  // namespace

void platform::resetClipboard() {
    CloseClipboard();
    freeGiven(std::nullopt);
}

HGLOBAL GlobalAlloc(UINT, size_t bytes) { return newBlock(nullptr, bytes); }

LPVOID GlobalLock(HGLOBAL memory) {
    MemoryBlock* b = block(memory);
    if (!b) return nullptr;
    ++b->locks;
    return b->bytes.empty() ? static_cast<void*>(b) : b->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL memory) {
    MemoryBlock* b = block(memory);
    if (!b || b->locks == 0) return FALSE;
    return --b->locks > 0;
}

size_t GlobalSize(HGLOBAL memory) {
    MemoryBlock* b = block(memory);
    return b ? b->bytes.size() : 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    MemoryBlock* b = block(memory);
    if (!b || b->ownedByClipboard) return memory;
    delete b;
    return nullptr;
}

BOOL OpenClipboard(HWND owner) {
    platform::backend();
    if (g_clip.open && g_clip.owner != owner) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    g_clip.open = true;
    g_clip.owner = owner;
    return TRUE;
}

BOOL CloseClipboard() {
    if (!g_clip.open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    g_clip.open = false;
    g_clip.owner = nullptr;
    freeHandedOut();
    return TRUE;
}

BOOL EmptyClipboard() {
    if (!g_clip.open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    freeHandedOut();
    freeGiven(std::nullopt);
    platform::backend().setClipboardText(u"");
    return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
    MemoryBlock* b = block(data);
    if (!g_clip.open || !b || (format != CF_UNICODETEXT && format != CF_TEXT)) {
        SetLastError(g_clip.open ? ERROR_INVALID_PARAMETER : ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    std::u16string text;
    if (format == CF_UNICODETEXT) {
        size_t units = b->bytes.size() / 2;
        const char16_t* p = reinterpret_cast<const char16_t*>(b->bytes.data());
        text.assign(p, std::find(p, p + units, u'\0'));
    } else {
        const char* p = reinterpret_cast<const char*>(b->bytes.data());
        text = platform::ToUtf16(std::string_view(p, std::find(p, p + b->bytes.size(), '\0') - p));
    }
    if (!platform::backend().setClipboardText(text)) return nullptr;
    if (b->ownedByClipboard) return data;  // set again: already kept
    freeGiven(format);
    b->ownedByClipboard = true;  // the clipboard owns the block now
    g_clip.given.emplace_back(format, data);
    return data;
}

HANDLE GetClipboardData(UINT format) {
    if (!g_clip.open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    if (format != CF_UNICODETEXT && format != CF_TEXT) return nullptr;
    HGLOBAL h;
    if (format == CF_UNICODETEXT) {
        std::optional<std::u16string> text = platform::backend().clipboardText();
        if (!text) return nullptr;
        h = newBlock(text->c_str(), (text->size() + 1) * sizeof(char16_t));
    } else {
        std::optional<platform::Utf8Buffer> text = platform::backend().clipboardUtf8();
        if (!text) return nullptr;
        h = newBlock(text->bytes.get(), text->size + 1);
    }
    if (h) g_clip.handedOut.push_back(h);
    return h;
}

std::optional<std::u16string> platform::Backend::clipboardText() {
    std::optional<Utf8Buffer> text = clipboardUtf8();
    if (!text) return std::nullopt;
    return ToUtf16(text->view());
}

std::optional<platform::Utf8Buffer> platform::GetClipboardUtf8() {
    if (!g_clip.open) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return std::nullopt;
    }
    return platform::backend().clipboardUtf8();
}

BOOL IsClipboardFormatAvailable(UINT format) {
    if (format != CF_UNICODETEXT && format != CF_TEXT) return FALSE;
    return platform::backend().clipboardHasText();
}
