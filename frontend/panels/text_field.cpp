/*
 * Holds, edits and draws one line of UTF-16 text in a null-terminated heap buffer. Edits from
 * keys, typed characters, the clipboard and the menu go through replaceRange, which swaps the
 * buffer and lets remeasureEdit patch the cached runs; its callers then place the caret, drop the
 * selection and call onChange. Mouse handling and drawing share those runs, turning x positions
 * into text indices and indices back into x. The runs are built on first need, so factory and
 * format arrive with each mouse or draw call. TextField_Init must run before other use, and
 * TextField_Destroy releases the buffer and the runs.
 */
#include "panels/text_field.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <new>
#include <vector>

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"

// The text cut into runs of at most kRunUnits units, each measured with its
// own single-line layout. Widths add up to the line's width (kerning across a
// run boundary is the only thing lost); an edit re-measures only the runs it
// touches, and drawing lays out only the runs in view.
struct TextFieldRuns {
    // Plain data without a destructor: removing a Run from the vector does not release its layout,
    // so whoever erases or clears runs must release the layouts first.
    struct Run {
        int32_t start;
        int32_t length;
        float width;                // < 0: not measured yet
        IDWriteTextLayout* layout;  // kept while in use for drawing or hit tests
    };
    std::vector<Run> runs;
    IDWriteFactory* factory = nullptr;
    uint64_t formatState = 0;
    IDWriteTextFormat* format = nullptr;
    float height = 0;  // the layouts' box height (positions along x do not depend on it)
    // Number of runs whose layout is not null. Code that sets or releases a layout must adjust it,
    // because runLayout compares it with kMaxKeptLayouts.
    int keptLayouts = 0;

    ~TextFieldRuns() { dropLayouts(); }
    // Releases the layouts but keeps the measured widths, so dropping them costs no new measuring
    // of runs already known.
    void dropLayouts() {
        for (Run& run : runs)
            if (run.layout) {
                run.layout->Release();
                run.layout = nullptr;
            }
        keptLayouts = 0;
    }
};

namespace {

// The layout box every measurement uses: wide enough that the text lies on
// one line the way it is drawn.
constexpr float kLayoutWidth = 10000.0f;
constexpr float kLayoutHeight = 100.0f;
constexpr float kTextInset = 8.0f;      // where the text is drawn
constexpr float kHitTestInset = 5.0f;   // what is subtracted from x when hit-testing
constexpr UINT kDefaultBlinkMs = 530;

const WCHAR kEmptyText[1] = {0};

// Counts units up to the terminator; null counts as empty. The field stores no length, so each
// textLength call scans the text again.
int32_t lengthOf(const WCHAR* text) {
    if (!text) return 0;
    int32_t n = 0;
    while (text[n]) ++n;
    return n;
}

int32_t textLength(const TextField* field) { return lengthOf(field->text); }

// The high bit of GetKeyState tells whether the key is down; the low bit is only the toggle state
// and is masked away.
bool keyDown(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

void notifyChange(TextField* field) {
    if (field->onChange) field->onChange(field->onChangeContext);
}

constexpr int32_t kRunUnits = 256;
// Bounds how many layouts stay alive at once. A long text can have far more runs than this, but
// their widths remain cached without a layout.
constexpr int kMaxKeptLayouts = 32;

bool isHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(WCHAR unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Appends runs covering text[from..to), never splitting a surrogate pair.
void appendRuns(const WCHAR* text, int32_t from, int32_t to, std::vector<TextFieldRuns::Run>& out) {
    // 600 units give runs of 256, 256 and 88. An empty range adds nothing, which is how an emptied
    // field ends up with no runs.
    while (from < to) {
        int32_t end = std::min(to, from + kRunUnits);
        // If the cut would fall between units 255 and 256 of one pair, the run ends at 255 and the
        // pair opens the next run. The test on from leaves at least one unit in the run, so the
        // loop always advances.
        if (end < to && end - 1 > from && isHighSurrogate(text[end - 1]) && isLowSurrogate(text[end])) --end;
        out.push_back(TextFieldRuns::Run{from, end - from, -1.0f, nullptr});
        from = end;
    }
}

// After text[lo..hi) was replaced by count units: the runs the edit touched
// are cut anew and forgotten, the later ones move along.
void remeasureEdit(TextField* field, int32_t lo, int32_t hi, int32_t count) {
    // Expects field->text to hold the new text already, while lo and hi are still positions in the
    // old one.
    TextFieldRuns* r = field->runs;
    // Without runs there is nothing to patch: runsOf cuts the whole text when it is next needed.
    if (!r || r->runs.empty()) return;
    auto& runs = r->runs;
    // Finds the first run that reaches lo. A run ending exactly at lo counts as touched, so both
    // neighbours of a cut are redone when the edit falls on it.
    size_t a = 0;
    while (a + 1 < runs.size() && runs[a].start + runs[a].length < lo) ++a;
    size_t b = a;
    while (b + 1 < runs.size() && runs[b + 1].start <= hi) ++b;
    // Example with runs starting at 0, 256 and 512 and 10 units inserted at 256: a is 0, b is 1
    // and delta is 10. The range 0 to 522 is cut into 256, 256 and 10 units, and the third run now
    // starts at 522.
    int32_t delta = count - (hi - lo);
    int32_t from = runs[a].start;
    int32_t to = runs[b].start + runs[b].length + delta;
    // Must come before the erase below, which would otherwise lose the only pointers to these
    // layouts.
    for (size_t i = a; i <= b; ++i)
        if (runs[i].layout) {
            runs[i].layout->Release();
            --r->keptLayouts;
        }
    std::vector<TextFieldRuns::Run> fresh;
    appendRuns(field->text, from, to, fresh);
    // Later runs keep width and layout because their text is the same; only their start shifts.
    for (size_t i = b + 1; i < runs.size(); ++i) runs[i].start += delta;
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(a), runs.begin() + static_cast<std::ptrdiff_t>(b) + 1);
    runs.insert(runs.begin() + static_cast<std::ptrdiff_t>(a), fresh.begin(), fresh.end());
}

// The field's runs for this factory and format, cut anew when either changed.
TextFieldRuns* runsOf(TextField* field, IDWriteFactory* factory, IDWriteTextFormat* format) {
    // Callers take null as "cannot measure": prefixWidth then gives 0, and TextField_Draw falls
    // back to drawing the text in one piece.
    if (!factory || !format || !field->text) return nullptr;
    if (!field->runs) {
        field->runs = new (std::nothrow) TextFieldRuns();
        if (!field->runs) return nullptr;
    }
    TextFieldRuns* r = field->runs;
    int32_t length = textLength(field);
    bool stale = r->factory != factory || r->formatState != format->PlatformStateId();
    // Runs are also empty after the text was deleted completely, so the first text typed after
    // that is cut here rather than in remeasureEdit.
    if (stale || (r->runs.empty() && length > 0)) {
        r->dropLayouts();
        r->runs.clear();
        appendRuns(field->text, 0, length, r->runs);
        r->factory = factory;
        r->format = format;
        r->formatState = format->PlatformStateId();
        // Only a starting value for measuring before the first draw; TextField_Draw replaces it
        // with the field's real height.
        if (r->height <= 0) r->height = kLayoutHeight;
    }
    return r;
}

// The run's layout on one unwrapped line; null when it cannot be made.
IDWriteTextLayout* runLayout(TextField* field, TextFieldRuns::Run& run) {
    // The cache keeps ownership of the returned layout. Another runLayout or runWidth call may
    // release it, so use it at once and do not hold it across such calls.
    TextFieldRuns* r = field->runs;
    if (run.layout) return run.layout;
    // At the limit all layouts go at once instead of the oldest one. This run has none at this
    // point, so nothing the caller is about to use is lost.
    if (r->keptLayouts >= kMaxKeptLayouts) r->dropLayouts();
    IDWriteTextLayout* layout = nullptr;
    if (FAILED(r->factory->CreateTextLayout(field->text + run.start, static_cast<UINT32>(run.length), r->format,
                                            kLayoutWidth, r->height, &layout)) ||
        !layout)
        return nullptr;
    layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    run.layout = layout;
    ++r->keptLayouts;
    return layout;
}

// Width of the run, trailing spaces included so the caret moves past a typed
// space; 0 when it cannot be laid out.
float runWidth(TextField* field, TextFieldRuns::Run& run) {
    if (run.width >= 0) return run.width;
    // Set before the attempt so that a failure is remembered as 0 and not tried again on each
    // draw; the run is measured anew only once it has been cut again.
    run.width = 0;
    if (IDWriteTextLayout* layout = runLayout(field, run)) {
        DWRITE_TEXT_METRICS metrics{};
        if (SUCCEEDED(layout->GetMetrics(&metrics))) run.width = metrics.widthIncludingTrailingWhitespace;
    }
    return run.width;
}

// Width of text[0..n) as drawn; 0 when the text cannot be laid out.
float prefixWidth(TextField* field, int32_t n, IDWriteFactory* factory, IDWriteTextFormat* format) {
    if (n <= 0) return 0.0f;
    TextFieldRuns* r = runsOf(field, factory, format);
    if (!r) return 0.0f;
    float width = 0;
    // Whole runs before n add their cached widths, and only the run holding n is hit-tested. For n
    // = 300 with runs at 0 and 256, that is the first run's width plus the leading edge of unit 44
    // in the second.
    for (TextFieldRuns::Run& run : r->runs) {
        if (run.start + run.length <= n) {
            width += runWidth(field, run);
            continue;
        }
        IDWriteTextLayout* layout = runLayout(field, run);
        FLOAT px = 0, py = 0;
        DWRITE_HIT_TEST_METRICS hit{};
        if (layout && SUCCEEDED(layout->HitTestTextPosition(static_cast<UINT32>(n - run.start), FALSE, &px, &py, &hit)))
            width += px;
        break;
    }
    return width;
}

// Replaces text[lo..hi) by insert[0..count) in a new buffer of the exact new
// size, turning CR and LF of the inserted part into spaces. A failed
// allocation leaves the field untouched.
bool replaceRange(TextField* field, int32_t lo, int32_t hi, const WCHAR* insert, int32_t count) {
    int32_t length = textLength(field);
    lo = std::clamp(lo, 0, length);
    hi = std::clamp(hi, lo, length);
    size_t newLength = static_cast<size_t>(length - (hi - lo)) + static_cast<size_t>(count);
    WCHAR* buffer = new (std::nothrow) WCHAR[newLength + 1];
    if (!buffer) return false;
    if (lo > 0) std::memcpy(buffer, field->text, static_cast<size_t>(lo) * sizeof(WCHAR));
    // Each unit is converted by itself, so a CR LF pair becomes two spaces and the length stays
    // exactly count.
    for (int32_t i = 0; i < count; ++i) {
        WCHAR unit = insert[i];
        buffer[lo + i] = (unit == u'\r' || unit == u'\n') ? u' ' : unit;
    }
    if (hi < length)
        std::memcpy(buffer + lo + count, field->text + hi, static_cast<size_t>(length - hi) * sizeof(WCHAR));
    buffer[newLength] = 0;
    // Freed only after everything is copied, so insert may point into the field's own old text.
    delete[] field->text;
    field->text = buffer;
    // Has to follow the swap, because the touched runs are cut from the new field->text.
    remeasureEdit(field, lo, hi, count);
    return true;
}

void clearSelection(TextField* field) {
    field->selAnchor = -1;
    field->selEnd = -1;
}

// -1 in either end means no selection, and equal ends count as none too, as after a plain click.
// On success lo is below hi, whichever way the selection was made.
bool selectionBounds(const TextField* field, int32_t* lo, int32_t* hi) {
    if (field->selAnchor == -1 || field->selEnd == -1 || field->selAnchor == field->selEnd) return false;
    *lo = std::min(field->selAnchor, field->selEnd);
    *hi = std::max(field->selAnchor, field->selEnd);
    return true;
}

void selectAll(TextField* field) {
    int32_t length = textLength(field);
    field->selAnchor = 0;
    field->selEnd = length;
    field->cursor = length;
}

// Caret movement with or without Shift: the anchor stays where the selection
// began, the moving end follows the caret.
void moveCursor(TextField* field, int32_t to, bool extend) {
    if (extend) {
        // The first Shift move anchors at the caret's old place. With the caret at 5, Shift+Right
        // gives anchor 5 and end 6, and a second one moves only the end to 7.
        if (field->selAnchor == -1) field->selAnchor = field->cursor;
        field->selEnd = to;
    } else {
        clearSelection(field);
    }
    field->cursor = to;
    // Restarting the blink phase keeps the caret visible right after it moves.
    field->blinkStart = GetTickCount();
}

bool isSpace(WCHAR unit) { return std::iswspace(static_cast<wint_t>(unit)) != 0; }

bool clipboardHasText(HWND owner) {
    if (!OpenClipboard(owner)) return false;
    bool has = GetClipboardData(CF_UNICODETEXT) != nullptr;
    CloseClipboard();
    return has;
}

}  // namespace

// Overwrites the whole struct without freeing what it pointed to, so use it on a new field or
// after TextField_Destroy, not to reset a live one.
void TextField_Init(TextField* field, TextFieldChangeCallback onChange, void* context) {
    if (!field) return;
    *field = TextField{};
    field->onChange = onChange;
    field->onChangeContext = context;
    TextField_EnsureBuffer(field);
    field->cursor = 0;
    clearSelection(field);
    field->scrollOffset = 0.0f;
    field->blinkStart = GetTickCount();
}

// Deleting the runs also releases their layouts through the destructor. Both pointers become null,
// so a second call deletes nothing.
void TextField_Destroy(TextField* field) {
    if (!field) return;
    delete field->runs;
    field->runs = nullptr;
    delete[] field->text;
    field->text = nullptr;
}

// Allocation can fail and leave text null, which is why callers test field->text again afterwards.
void TextField_EnsureBuffer(TextField* field) {
    if (!field || field->text) return;
    field->text = new (std::nothrow) WCHAR[1];
    if (field->text) field->text[0] = 0;
}

// Notifies even when the field was already empty. On a failed allocation text, caret and selection
// stay as they were and no notification is sent.
void TextField_Clear(TextField* field) {
    if (!field) return;
    TextField_EnsureBuffer(field);
    if (!field->text || !replaceRange(field, 0, textLength(field), nullptr, 0)) return;
    field->cursor = 0;
    clearSelection(field);
    field->scrollOffset = 0.0f;
    field->isDragging = 0;
    notifyChange(field);
}

// A null text empties the field. onChange runs even if the new text equals the old, so a handler
// that sets the same field unconditionally would call itself without end. The scroll offset is
// left for TextField_EnsureCaretVisible to correct.
void TextField_SetText(TextField* field, const WCHAR* text) {
    if (!field) return;
    TextField_EnsureBuffer(field);
    int32_t count = lengthOf(text);
    if (!field->text || !replaceRange(field, 0, textLength(field), text, count)) return;
    field->cursor = count;
    clearSelection(field);
    notifyChange(field);
}

// Never null. The pointer is valid only until the next edit, since replaceRange frees the old
// buffer.
const WCHAR* TextField_GetText(const TextField* field) {
    if (!field || !field->text) return kEmptyText;
    return field->text;
}

int TextField_HasSelection(const TextField* field) {
    int32_t lo = 0, hi = 0;
    return field && selectionBounds(field, &lo, &hi) ? 1 : 0;
}

// Gives the range as start below end, with end exclusive. When it returns 0 the outputs are not
// written, and either pointer may be null.
int TextField_GetSelection(const TextField* field, int* start, int* end) {
    int32_t lo = 0, hi = 0;
    if (!field || !selectionBounds(field, &lo, &hi)) return 0;
    if (start) *start = lo;
    if (end) *end = hi;
    return 1;
}

// Control characters are refused, among them the codes 8 and 13 that Backspace and Enter produce
// as characters; editing keys are handled in TextField_OnKeyDown.
void TextField_InsertChar(TextField* field, WCHAR ch) {
    if (!field || ch <= 31) return;
    TextField_EnsureBuffer(field);
    if (!field->text) return;
    if (TextField_HasSelection(field)) TextField_DeleteSelection(field);
    // Replacing a selection is two edits with two notifications. The handler may have run in
    // between, so the caret is bounded by the text as it is now.
    int32_t at = std::clamp(field->cursor, 0, textLength(field));
    if (!replaceRange(field, at, at, &ch, 1)) return;
    field->cursor = at + 1;
    clearSelection(field);
    field->blinkStart = GetTickCount();
    notifyChange(field);
}

int TextField_DeleteSelection(TextField* field) {
    int32_t lo = 0, hi = 0;
    if (!field || !field->text || !selectionBounds(field, &lo, &hi)) return 0;
    if (!replaceRange(field, lo, hi, nullptr, 0)) return 0;
    field->cursor = lo;
    clearSelection(field);
    field->blinkStart = GetTickCount();
    notifyChange(field);
    return 1;
}

// Removes the one unit at index, leaving the caret at `cursorAfter`.
static void removeUnit(TextField* field, int32_t index, int32_t cursorAfter) {
    // On a failed allocation the caret stays put, still matching the unchanged text.
    if (!replaceRange(field, index, index + 1, nullptr, 0)) return;
    field->cursor = cursorAfter;
    clearSelection(field);
    field->blinkStart = GetTickCount();
    notifyChange(field);
}

// Returns 1 for a key the field claims, even if nothing changed, such as Left at position 0; 0
// leaves the key to the caller.
int TextField_OnKeyDown(TextField* field, UINT vk) {
    if (!field) return 0;
    TextField_EnsureBuffer(field);
    if (!field->text) return 0;
    bool ctrl = keyDown(VK_CONTROL);
    bool shift = keyDown(VK_SHIFT);
    int32_t length = textLength(field);
    // The cases below index the text with the caret, so it is brought into 0 to length first.
    field->cursor = std::clamp(field->cursor, 0, length);

    if (ctrl) {
        switch (vk) {
        case 'A':
            if (length > 0) selectAll(field);
            return 1;
        case 'C':
            TextField_CopySelection(field);
            return 1;
        case 'X':
            // Deletes only after the copy reached the clipboard, so a failed copy does not lose
            // the text.
            if (TextField_CopySelection(field)) TextField_DeleteSelection(field);
            return 1;
        case 'V':
            TextField_Paste(field);
            return 1;
        default:
            break;  // every other key acts as without Ctrl
        }
    }

    switch (vk) {
    case VK_BACK:
        if (TextField_HasSelection(field))
            TextField_DeleteSelection(field);
        else if (field->cursor > 0)
            removeUnit(field, field->cursor - 1, field->cursor - 1);
        return 1;
    case VK_DELETE:
        if (TextField_HasSelection(field))
            TextField_DeleteSelection(field);
        else if (field->cursor < length)
            removeUnit(field, field->cursor, field->cursor);
        return 1;
    case VK_LEFT:
        if (field->cursor > 0) moveCursor(field, field->cursor - 1, shift);
        return 1;
    case VK_RIGHT:
        if (field->cursor < length) moveCursor(field, field->cursor + 1, shift);
        return 1;
    case VK_HOME:
        moveCursor(field, 0, shift);
        return 1;
    case VK_END:
        moveCursor(field, length, shift);
        return 1;
    default:
        return 0;
    }
}

// Returns 1 only once the clipboard has taken the block; both Cut commands rely on this before
// deleting.
int TextField_CopySelection(TextField* field) {
    int32_t lo = 0, hi = 0;
    if (!field || !field->text || !selectionBounds(field, &lo, &hi)) return 0;
    size_t units = static_cast<size_t>(hi - lo);
    if (!OpenClipboard(nullptr)) return 0;
    EmptyClipboard();
    int result = 0;
    // The clipboard requires a movable block. After SetClipboardData succeeds the system owns it,
    // so it is freed here only on the failure paths.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (units + 1) * sizeof(WCHAR));
    if (block) {
        if (auto* dest = static_cast<WCHAR*>(GlobalLock(block))) {
            std::memcpy(dest, field->text + lo, units * sizeof(WCHAR));
            dest[units] = 0;
            GlobalUnlock(block);
            if (SetClipboardData(CF_UNICODETEXT, block))
                result = 1;
            else
                GlobalFree(block);
        } else {
            GlobalFree(block);
        }
    }
    CloseClipboard();
    return result;
}

int TextField_Paste(TextField* field) {
    if (!field) return 0;
    TextField_EnsureBuffer(field);
    if (!field->text) return 0;
    if (!OpenClipboard(nullptr)) return 0;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    const WCHAR* pasted = data ? static_cast<const WCHAR*>(GlobalLock(data)) : nullptr;
    // Leaves before the selection is touched, so pasting without text on the clipboard does not
    // delete anything.
    if (!pasted) {
        CloseClipboard();
        return 0;
    }
    if (TextField_HasSelection(field)) TextField_DeleteSelection(field);
    // The block may lack its terminator; never read past its end.
    size_t capacity = GlobalSize(data) / sizeof(WCHAR);
    int32_t count = 0;
    while (static_cast<size_t>(count) < capacity && pasted[count]) ++count;
    // Read only now, because deleting the selection moves the caret to its start and shortens the
    // text.
    int32_t at = std::clamp(field->cursor, 0, textLength(field));
    if (replaceRange(field, at, at, pasted, count)) {
        field->cursor = at + count;
        clearSelection(field);
        field->blinkStart = GetTickCount();
        notifyChange(field);
    }
    // The pasted pointer refers to the clipboard's own block, so it must stay locked until
    // replaceRange has copied from it. The block itself is not freed, as the clipboard owns it.
    GlobalUnlock(data);
    CloseClipboard();
    return 1;
}

// x and y are relative to the field's top left corner. One click places the caret and starts a
// drag, two select a word, three select everything.
int TextField_OnMouseDown(TextField* field, float x, float y, float width, float /*height*/,
                          IDWriteFactory* factory, IDWriteTextFormat* format) {
    if (!field) return 0;
    TextField_EnsureBuffer(field);
    field->blinkStart = GetTickCount();

    DWORD now = GetTickCount();
    int32_t ix = static_cast<int32_t>(x);
    int32_t iy = static_cast<int32_t>(y);
    // Counts as a repeat click if it lies at most 4 whole units away on both axes and comes within
    // the system's double-click time of the previous click.
    if (std::abs(ix - field->lastClickX) < 5 && std::abs(iy - field->lastClickY) < 5 &&
        now - field->lastClickTime < GetDoubleClickTime()) {
        // A fourth quick click starts over at 1 and places the caret again.
        if (++field->clickCount > 3) field->clickCount = 1;
    } else {
        field->clickCount = 1;
    }
    field->lastClickTime = now;
    field->lastClickX = ix;
    field->lastClickY = iy;

    int32_t p = TextField_PositionFromX(field, x, width, factory, format);
    int32_t length = textLength(field);
    if (field->clickCount == 3) {
        if (field->text) selectAll(field);
        field->isDragging = 0;
    } else if (field->clickCount == 2) {
        // Grows from p in both directions up to white space: in "ab cd" with p = 4 the start goes
        // back to 3 and the end to 5. A click on the space at 2 selects "ab", since only the unit
        // before p is tested on the left.
        if (p < length) {
            int32_t start = p;
            while (start > 0 && !isSpace(field->text[start - 1])) --start;
            int32_t end = p;
            while (end < length && !isSpace(field->text[end])) ++end;
            field->selAnchor = start;
            field->selEnd = end;
            field->cursor = end;
        }
        field->isDragging = 0;
    } else {
        // Both ends start at p, which counts as no selection until a drag moves selEnd away from
        // the anchor.
        field->cursor = field->selAnchor = field->selEnd = p;
        field->isDragging = 1;
    }
    TextField_EnsureCaretVisible(field, width, factory, format);
    return 1;
}

void TextField_OnMouseMove(TextField* field, float x, float /*y*/, float width, float /*height*/,
                           IDWriteFactory* factory, IDWriteTextFormat* format) {
    // isDragging is set only by a single click, so moving the mouse after a double or triple click
    // does not change that selection.
    if (!field || !field->isDragging || !field->text) return;
    int32_t p = TextField_PositionFromX(field, x, width, factory, format);
    field->selEnd = field->cursor = p;
    field->blinkStart = GetTickCount();
    TextField_EnsureCaretVisible(field, width, factory, format);
}

void TextField_OnMouseUp(TextField* field) {
    if (field) field->isDragging = 0;
}

// Blocks until the menu closes. Returns the command carried out, 1 to 5, or 0 if the menu was
// dismissed or could not be made.
int TextField_ShowContextMenu(TextField* field, HWND owner, int screenX, int screenY) {
    if (!field) return 0;
    HMENU menu = CreatePopupMenu();
    if (!menu) return 0;
    bool hasSelection = TextField_HasSelection(field) != 0;
    bool hasText = textLength(field) > 0;
    bool hasClipboardText = clipboardHasText(owner);
    auto grey = [](bool enabled) { return enabled ? MF_STRING : MF_STRING | MF_GRAYED; };
    AppendMenuW(menu, grey(hasSelection), 1, u"Cut");
    AppendMenuW(menu, grey(hasSelection), 2, u"Copy");
    AppendMenuW(menu, grey(hasClipboardText), 3, u"Paste");
    AppendMenuW(menu, grey(hasSelection), 4, u"Delete");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, grey(hasText), 5, u"Select All");
    // With TPM_RETURNCMD the chosen item's number comes back as the result instead of being posted
    // to the owner as a command, so it can be handled right below.
    int chosen = TrackPopupMenu(menu, TPM_RETURNCMD, screenX, screenY, 0, owner, nullptr);
    DestroyMenu(menu);

    switch (chosen) {
    case 1:
        if (hasSelection && TextField_CopySelection(field)) TextField_DeleteSelection(field);
        break;
    case 2:
        if (hasSelection) TextField_CopySelection(field);
        break;
    case 3:
        if (hasClipboardText) TextField_Paste(field);
        break;
    case 4:
        if (hasSelection) TextField_DeleteSelection(field);
        break;
    case 5:
        if (hasText) selectAll(field);
        break;
    default:
        break;
    }
    return chosen;
}

// Takes coordinates relative to the field; points on the border count as inside.
int TextField_ContainsPoint(float x, float y, float width, float height) {
    return x >= 0 && x <= width && y >= 0 && y <= height ? 1 : 0;
}

int TextField_AcceptsPoint(const TextField* field, float /*x*/, float /*y*/) { return field ? 1 : 0; }

// Returns a caret position from 0 to length, and 0 if the text cannot be measured. A point beyond
// the end lands in the last run.
int TextField_PositionFromX(TextField* field, float x, float /*width*/, IDWriteFactory* factory,
                            IDWriteTextFormat* format) {
    if (!field) return 0;
    int32_t length = textLength(field);
    if (length == 0) return 0;
    TextFieldRuns* r = runsOf(field, factory, format);
    if (!r || r->runs.empty()) return 0;
    FLOAT px = std::max(0.0f, x - kHitTestInset + field->scrollOffset);
    // The run under px (the last one beyond the end), then the unit inside it.
    size_t i = 0;
    float runLeft = 0;
    // With run widths 1000 and 900 and px = 1500, the first run is passed, runLeft becomes 1000,
    // and the second run is hit-tested at 500.
    for (; i + 1 < r->runs.size(); ++i) {
        float w = runWidth(field, r->runs[i]);
        if (runLeft + w > px) break;
        runLeft += w;
    }
    TextFieldRuns::Run& run = r->runs[i];
    IDWriteTextLayout* layout = runLayout(field, run);
    if (!layout) return 0;
    BOOL trailing = FALSE, inside = FALSE;
    DWRITE_HIT_TEST_METRICS hit{};
    if (FAILED(layout->HitTestPoint(px - runLeft, 0.0f, &trailing, &inside, &hit))) return 0;
    // The hit is relative to the run, so its start is added. On the trailing half the caret goes
    // behind the hit characters: run start 256, position 10, length 1 gives 267.
    int32_t position =
        run.start + static_cast<int32_t>(hit.textPosition) + (trailing ? static_cast<int32_t>(hit.length) : 0);
    return std::clamp(position, 0, length);
}

// Scrolls just far enough. With width 200 there are 184 visible units: a caret at 250 sets the
// offset to 66, and moving it back to 40 sets the offset to 40. If nothing can be measured the
// caret counts as 0 and the offset returns to 0.
void TextField_EnsureCaretVisible(TextField* field, float width, IDWriteFactory* factory, IDWriteTextFormat* format) {
    if (!field) return;
    float w = prefixWidth(field, std::min(field->cursor, textLength(field)), factory, format);
    float visible = width - 2 * kTextInset;
    if (w < field->scrollOffset)
        field->scrollOffset = w;
    else if (w > field->scrollOffset + visible)
        field->scrollOffset = w - visible;
    if (field->scrollOffset < 0) field->scrollOffset = 0;
}

void TextField_Draw(TextField* field, float x, float y, float width, float height, int focused, int caretEnabled,
                    const WCHAR* placeholder, ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush,
                    IDWriteTextFormat* format, IDWriteFactory* factory, int suppressCaret, int suppressCondition) {
    if (!field || !target || !brush) return;
    const float left = x + kTextInset;
    const float right = x + width - kTextInset;
    // Done first because selection, text and caret below are all placed by scrollOffset.
    if (factory) TextField_EnsureCaretVisible(field, width, factory, format);

    D2D1_RECT_F box{x, y, x + width, y + height};
    brush->SetColor(D2D1_COLOR_F{1, 1, 1, 1});
    target->FillRectangle(box, brush);
    brush->SetColor(D2D1_COLOR_F{0.6f, 0.6f, 0.6f, 1});
    target->DrawRectangle(box, brush, 1.0f);

    int32_t length = textLength(field);
    if (length == 0 && placeholder && format) {
        brush->SetColor(D2D1_COLOR_F{0.6f, 0.6f, 0.6f, 1});
        target->DrawText(placeholder, static_cast<UINT32>(lengthOf(placeholder)), format,
                         D2D1_RECT_F{left, y, right, y + height}, brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
    }

    if (length > 0 && format) {
        int32_t lo = 0, hi = 0;
        // The highlight is painted before the text so that the glyphs lie on top of it. Its ends
        // are measured with the same runs as the text and therefore line up with it.
        if (factory && selectionBounds(field, &lo, &hi)) {
            float sx = lo == 0 ? left : left + prefixWidth(field, lo, factory, format) - field->scrollOffset;
            float ex = left + prefixWidth(field, hi, factory, format) - field->scrollOffset;
            float a = std::max(left, sx);
            float b = std::min(right, ex);
            // Skips a selection scrolled wholly out of view: on the left b falls below left, on
            // the right a passes right.
            if (right > a && b > left) {
                brush->SetColor(D2D1_COLOR_F{0.4f, 0.6f, 1.0f, 0.4f});
                target->FillRectangle(D2D1_RECT_F{a, y + 4, b, y + height - 4}, brush);
            }
        }
        // Runs partly in view are drawn whole, so the clip keeps them off the insets. It must be
        // popped on each path before the caret is drawn.
        target->PushAxisAlignedClip(D2D1_RECT_F{left, y, right, y + height}, D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
        brush->SetColor(D2D1_COLOR_F{0, 0, 0, 1});
        float textLeft = left - field->scrollOffset;
        TextFieldRuns* r = runsOf(field, factory, format);
        if (r) {
            // Only the runs in view are laid out and drawn; their layouts take
            // the field's height so the format's vertical alignment applies.
            if (r->height != height) {
                r->dropLayouts();
                r->height = height;
            }
            float runLeft = textLeft;
            for (TextFieldRuns::Run& run : r->runs) {
                // Measured before runLayout is called, since even a run left of the view must move
                // runLeft along.
                float w = runWidth(field, run);
                if (runLeft + w >= left && runLeft <= right)
                    if (IDWriteTextLayout* layout = runLayout(field, run))
                        target->DrawTextLayout(D2D1_POINT_2F{runLeft, y}, layout, brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
                runLeft += w;
                // Runs past the right edge are neither measured nor drawn, so a long text costs
                // only the part up to the view's end.
                if (runLeft > right) break;
            }
        } else {
            target->DrawText(field->text, static_cast<UINT32>(length), format,
                             D2D1_RECT_F{textLeft, y, textLeft + kLayoutWidth, y + height}, brush,
                             D2D1_DRAW_TEXT_OPTIONS_CLIP, DWRITE_MEASURING_MODE_NATURAL);
        }
        target->PopAxisAlignedClip();
    }

    // The caret is held back only when suppressCaret and suppressCondition are both set; one alone
    // has no effect.
    bool caretShown = focused && caretEnabled && field->cursor >= 0 && !(suppressCaret && suppressCondition);
    if (!caretShown) return;
    UINT blink = GetCaretBlinkTime();
    // GetCaretBlinkTime gives 0 on failure, which must not reach the division below, and INFINITE
    // when blinking is off; both are replaced by the default.
    if (blink == 0 || blink == INFINITE) blink = kDefaultBlinkMs;
    // Even phases show the caret. At 530 ms it is visible from 0 to 529 ms after blinkStart and
    // hidden from 530 to 1059.
    if (((GetTickCount() - field->blinkStart) / blink) % 2 == 1) return;
    float cx = left + prefixWidth(field, std::min(field->cursor, length), factory, format) - field->scrollOffset;
    if (left <= cx && cx <= right) {
        brush->SetColor(D2D1_COLOR_F{0, 0, 0, 1});
        target->DrawLine(D2D1_POINT_2F{cx, y + 4}, D2D1_POINT_2F{cx, y + height - 4}, brush, 1.5f);
    }
}
