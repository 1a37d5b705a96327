/*
 * Edits NUL-terminated UTF-16 buffers held through a caller's pointer and carries text to and from
 * the Windows clipboard. Nothing is kept between calls: each length is measured up to the
 * terminator, and a null text counts as empty. Positions count 16-bit units. The caret functions
 * keep off the middle of a surrogate pair, whereas TextEdit_Replace cuts exactly where it is told,
 * so its bounds need snapping first.
 */
#include "grid/text_edit.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clipboard.h"

namespace {

bool IsHigh(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(WCHAR unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

int TextEdit_Length(const WCHAR* text) {
    return text ? static_cast<int>(std::char_traits<char16_t>::length(text)) : 0;
}

bool TextEdit_Replace(WCHAR** text, int start, int end, const WCHAR* insert, int insertLength) {
    int length = TextEdit_Length(*text);
    start = std::clamp(start, 0, length);
    end = std::clamp(end, start, length);
    insertLength = insert ? std::max(insertLength, 0) : 0;
    // Replacing [1, 3) of 5 units by 4 gives 5 - 2 + 4 = 7, and the terminator is allocated on
    // top.
    size_t newLength = static_cast<size_t>(length - (end - start)) + static_cast<size_t>(insertLength);
    WCHAR* buffer = new (std::nothrow) WCHAR[newLength + 1];
    if (!buffer) return false;
    if (start > 0) std::memcpy(buffer, *text, static_cast<size_t>(start) * sizeof(WCHAR));
    if (insertLength > 0) std::memcpy(buffer + start, insert, static_cast<size_t>(insertLength) * sizeof(WCHAR));
    if (length > end)
        std::memcpy(buffer + start + insertLength, *text + end, static_cast<size_t>(length - end) * sizeof(WCHAR));
    buffer[newLength] = 0;
    // Freed only after the copies, so insert may point into the old text; the buffer must come
    // from new[] or be null.
    delete[] *text;
    *text = buffer;
    return true;
}

int TextEdit_PrevStop(const WCHAR* text, int position) {
    if (!text || position <= 0) return 0;
    int p = position - 1;
    // With a pair at units 3 and 4, position 5 steps to 3; an unpaired half counts as one
    // character.
    if (p > 0 && IsLow(text[p]) && IsHigh(text[p - 1])) --p;
    return p;
}

int TextEdit_NextStop(const WCHAR* text, int position) {
    int length = TextEdit_Length(text);
    if (position >= length) return length;
    int p = std::max(position, 0) + 1;
    if (p < length && IsHigh(text[p - 1]) && IsLow(text[p])) ++p;
    return p;
}

int TextEdit_Snap(const WCHAR* text, int position) {
    int length = TextEdit_Length(text);
    position = std::clamp(position, 0, length);
    if (position > 0 && position < length && IsLow(text[position]) && IsHigh(text[position - 1])) --position;
    return position;
}

int TextEdit_LayoutUnits(const WCHAR* text) {
    constexpr int kLayoutUnits = 4096;
    // When units 4095 and 4096 form a pair, the snap gives 4095.
    return TextEdit_Snap(text, std::min(TextEdit_Length(text), kLayoutUnits));
}

bool TextEdit_GetClipboard(HWND owner, std::u16string* out) {
    if (!OpenClipboard(owner)) return false;
    bool ok = false;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const WCHAR* units = static_cast<const WCHAR*>(GlobalLock(data))) {
            // The block may lack a terminator: read no further than its size.
            size_t capacity = GlobalSize(data) / sizeof(WCHAR);
            size_t length = 0;
            while (length < capacity && units[length]) ++length;
            out->assign(units, length);
            GlobalUnlock(data);
            ok = true;
        }
    }
    CloseClipboard();
    return ok;
}

bool TextEdit_PutClipboard(HWND owner, const WCHAR* units, int length) {
    if (!units || length < 0) return false;
    // The block is filled before the clipboard is opened, so running out of memory leaves the
    // clipboard's old content alone.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (static_cast<size_t>(length) + 1) * sizeof(WCHAR));
    if (!block) return false;
    WCHAR* target = static_cast<WCHAR*>(GlobalLock(block));
    if (!target) {
        GlobalFree(block);
        return false;
    }
    std::memcpy(target, units, static_cast<size_t>(length) * sizeof(WCHAR));
    target[length] = 0;
    GlobalUnlock(block);
    if (!OpenClipboard(owner)) {
        GlobalFree(block);
        return false;
    }
    EmptyClipboard();
    bool ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    // A successful SetClipboardData hands the block to the system; it is still ours to free only
    // on failure.
    if (!ok) GlobalFree(block);
    CloseClipboard();
    return ok;
}

void TextEdit_CopyBounded(WCHAR* buffer, int capacity, const std::u16string& text) {
    if (!buffer || capacity < 1) return;
    int length = std::min(static_cast<int>(text.size()), capacity - 1);
    // With capacity 4 and two letters followed by a pair, 3 units would end on the high half, so 2
    // are copied.
    if (length > 0 && length < static_cast<int>(text.size()) && IsHigh(text[length - 1])) --length;
    std::memcpy(buffer, text.data(), static_cast<size_t>(length) * sizeof(WCHAR));
    buffer[length] = 0;
}

WCHAR* TextEdit_Duplicate(const std::u16string& text) {
    // An empty text still gets a one-unit buffer, so null means only that memory ran out.
    WCHAR* copy = new (std::nothrow) WCHAR[text.size() + 1];
    if (!copy) return nullptr;
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    return copy;
}
