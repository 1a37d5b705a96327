// The panels' text field on the headless platform: editing keys, clicks,
// clipboard, the edit menu, caret scrolling, drawing and the caret blink.

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>
#include <vector>

#include "frontend/platform_drawing/pixels.h"
#include "panels/text_field.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/headless.h"
#include "platform/windows.h"

namespace {

// Every layout, hit-test and mouse call in the fixture's tests gets the same field size. At 96 DPI
// one DIP is one pixel, so a field drawn at (10, 10) covers surface columns 10 to 209 and rows 10
// to 49.
constexpr float kWidth = 200.0f;
constexpr float kHeight = 40.0f;

// Copies the text, so the result stays valid after the field is edited again or destroyed.
std::u16string textOf(const TextField& f) { return std::u16string(TextField_GetText(&f)); }

// The ASSERT leaves only this helper when the clipboard cannot be opened; the calling test carries
// on with the failure recorded.
void setClipboard(const std::u16string& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // One unit more than the text, for the terminator that CF_UNICODETEXT readers rely on: "XY"
    // needs three units.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
    auto* dest = static_cast<WCHAR*>(GlobalLock(block));
    std::copy(text.begin(), text.end(), dest);
    dest[text.size()] = 0;
    GlobalUnlock(block);
    // A successful call hands the block over to the clipboard, so it must not be freed here.
    SetClipboardData(CF_UNICODETEXT, block);
    CloseClipboard();
}

// The two marker strings tell a clipboard that could not be opened from one without Unicode text,
// so neither can be mistaken for an empty string in a comparison.
std::u16string clipboardText() {
    if (!OpenClipboard(nullptr)) return u"<closed>";
    std::u16string text = u"<none>";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        // Copies up to the terminator while the block is locked. The handle still belongs to the
        // clipboard, so it is unlocked but not freed.
        text = static_cast<const WCHAR*>(GlobalLock(data));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
}

class TextFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset also empties the clipboard, so what one test copies cannot leak into the next.
        Headless_Reset();
        IUnknown* f = nullptr;
        ASSERT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &f), S_OK);
        factory = static_cast<IDWriteFactory*>(f);
        ASSERT_EQ(factory->CreateTextFormat(u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                            DWRITE_FONT_STRETCH_NORMAL, 13.0f, u"en-us", &format),
                  S_OK);
        // The fixture passes itself as the callback context, which is how the static countChange
        // reaches this test's counter.
        TextField_Init(&field, &TextFieldTest::countChange, this);
    }
    void TearDown() override {
        TextField_Destroy(&field);
        // These three exist only if the test called draw, hence the null checks. The target goes
        // before the surface it paints on.
        if (target) target->Release();
        if (brush) brush->Release();
        if (surface) cairo_surface_destroy(surface);
        format->Release();
        factory->Release();
        Headless_Reset();
    }

    static void countChange(void* context) { ++static_cast<TextFieldTest*>(context)->changes; }

    // TextField_OnKeyDown is given only the key code, so the modifiers are held down on the
    // headless keyboard around the call and released afterwards in reverse order. Leaving one down
    // would change the meaning of the next key.
    void press(UINT vk, bool ctrl = false, bool shift = false) {
        if (ctrl) Headless_KeyDown(VK_CONTROL);
        if (shift) Headless_KeyDown(VK_SHIFT);
        lastHandled = TextField_OnKeyDown(&field, vk);
        if (shift) Headless_KeyUp(VK_SHIFT);
        if (ctrl) Headless_KeyUp(VK_CONTROL);
    }
    // Feeds one UTF-16 unit at a time, as character messages would. The change count may therefore
    // rise several times for one string, and an empty string does nothing at all.
    void type(const std::u16string& s) {
        for (char16_t c : s) TextField_InsertChar(&field, c);
    }
    // The clock does not move here, so two clicks in a row at nearly the same point count as a
    // double click unless the test advances the clock between them.
    void click(float x, float y = 10) {
        TextField_OnMouseDown(&field, x, y, kWidth, kHeight, factory, format);
        TextField_OnMouseUp(&field);
    }
    // The result is {-1, -1} when nothing is selected, because TextField_GetSelection then leaves
    // both outputs untouched.
    std::pair<int, int> selection() {
        int lo = -1, hi = -1;
        TextField_GetSelection(&field, &lo, &hi);
        return {lo, hi};
    }
    // Here x counts from the field's left edge, while pixel columns on the drawn surface are 10
    // higher. The result depends on the current scroll offset.
    int positionAt(float x) { return TextField_PositionFromX(&field, x, kWidth, factory, format); }

    // Paints the field at (10, 10) on a fresh white surface.
    void draw(bool focused = true, const WCHAR* placeholder = nullptr, int suppress = 0, int condition = 0) {
        // The first call creates the surface, target and brush, and later calls reuse them.
        // Clearing to white below is what makes each picture independent of the one before.
        if (!surface) {
            surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 240, 70);
            ASSERT_EQ(PlatformD2D_CreateSurfaceRenderTarget(surface, 96.0f, &target), S_OK);
            ASSERT_EQ(target->CreateSolidColorBrush(D2D1_COLOR_F{0, 0, 0, 1}, &brush), S_OK);
        }
        target->BeginDraw();
        target->Clear(D2D1_COLOR_F{1, 1, 1, 1});
        TextField_Draw(&field, 10, 10, kWidth, kHeight, focused ? 1 : 0, 1, placeholder, target, brush, format,
                       factory, suppress, condition);
        // Direct2D reports errors from the drawing calls here, so this check covers the whole
        // frame.
        ASSERT_EQ(target->EndDraw(), S_OK);
    }
    // Columns of row y (inside the field) that hold dark pixels.
    std::vector<int> darkColumns(int y, int from = 11, int to = 209) {
        // The default range, 11 to 208, leaves out the frame's columns at 10 and 209. All three
        // channels must be dark, so neither the blue selection highlight nor light antialiased
        // edges count.
        std::vector<int> cols;
        for (int x = from; x < to; ++x) {
            Pixel p = PixelAt(surface, x, y);
            if (p.r < 128 && p.g < 128 && p.b < 128) cols.push_back(x);
        }
        return cols;
    }
    // The caret runs from y + 4 to y + height - 4; row 44 lies below the glyphs.
    std::vector<int> caretColumns() { return darkColumns(44); }

    IDWriteFactory* factory = nullptr;
    IDWriteTextFormat* format = nullptr;
    TextField field{};
    // Raised by countChange on each notification; tests set it back to 0 to count from a chosen
    // point.
    int changes = 0;
    // The last return value of TextField_OnKeyDown: 1 for a key the field took, 0 for one it left
    // alone, -1 before the first press.
    int lastHandled = -1;
    cairo_surface_t* surface = nullptr;
    ID2D1RenderTarget* target = nullptr;
    ID2D1SolidColorBrush* brush = nullptr;
};

// Each line-break unit becomes its own space, so lengths do not change: "a\r\nb" stays four units
// with two spaces and the caret lands at 4. The whole paste sends a single change notification.
TEST_F(TextFieldTest, PastedAndSetLineBreaksBecomeSpaces) {
    setClipboard(u"a\r\nb");
    EXPECT_EQ(TextField_Paste(&field), 1);
    EXPECT_EQ(textOf(field), u"a  b");
    EXPECT_EQ(field.cursor, 4);
    EXPECT_EQ(changes, 1);

    TextField_SetText(&field, u"x\ny\rz");
    EXPECT_EQ(textOf(field), u"x y z");
    EXPECT_EQ(field.cursor, 5);
    EXPECT_FALSE(TextField_HasSelection(&field));

    // Pasting over a selection replaces it.
    field.selAnchor = 1;
    field.selEnd = 4;
    setClipboard(u"--");
    EXPECT_EQ(TextField_Paste(&field), 1);
    // The range [1, 4) of "x y z" is " y ", which gives way to "--". The caret ends behind the
    // inserted text, at 1 + 2 = 3.
    EXPECT_EQ(textOf(field), u"x--z");
    EXPECT_EQ(field.cursor, 3);

    // An empty clipboard inserts nothing and reports it.
    Headless_Reset();
    EXPECT_EQ(TextField_Paste(&field), 0);
    EXPECT_EQ(textOf(field), u"x--z");
}

TEST_F(TextFieldTest, TypingReplacesTheSelectionAndIgnoresControlCharacters) {
    type(u"hello");
    field.selAnchor = 4;
    field.selEnd = 1;  // anchor after the moving end: the range is still [1, 4)
    changes = 0;
    type(u"E");
    // The range holds "ell", so one typed unit turns "hello" into "hEo" and puts the caret at 1 +
    // 1 = 2.
    EXPECT_EQ(textOf(field), u"hEo");
    EXPECT_EQ(field.cursor, 2);
    EXPECT_FALSE(TextField_HasSelection(&field));
    // Replacing may notify once or more, for the removal and for the insertion, so only a lower
    // bound is checked.
    EXPECT_GE(changes, 1);

    changes = 0;
    // All of these lie below U+0020. Windows sends such characters for Tab, Enter, Backspace and
    // Escape in addition to the key-down, so inserting them would leave stray units in the text.
    type(u"\t\r\b\x1b\x1f");
    EXPECT_EQ(textOf(field), u"hEo");
    EXPECT_EQ(changes, 0);

    // An empty selection (a single click leaves one) is no selection.
    field.selAnchor = field.selEnd = 1;
    EXPECT_FALSE(TextField_HasSelection(&field));
    // The value 7 is arbitrary: it shows that the outputs are not written when there is no
    // selection, which the selection() helper depends on.
    int lo = 7, hi = 7;
    EXPECT_EQ(TextField_GetSelection(&field, &lo, &hi), 0);
    EXPECT_EQ(lo, 7);
    EXPECT_EQ(hi, 7);
}

TEST_F(TextFieldTest, BackspaceAndDeleteAtTheEndsChangeNothing) {
    type(u"abc");
    press(VK_HOME);
    changes = 0;
    // At the start there is nothing to remove, yet the key still counts as handled. Only the
    // change notification is left out, and Delete at the end behaves the same way.
    press(VK_BACK);
    EXPECT_EQ(lastHandled, 1);
    EXPECT_EQ(changes, 0);
    press(VK_DELETE);
    EXPECT_EQ(textOf(field), u"bc");
    EXPECT_EQ(changes, 1);
    press(VK_END);
    press(VK_DELETE);
    EXPECT_EQ(lastHandled, 1);
    EXPECT_EQ(changes, 1);
    press(VK_BACK);
    EXPECT_EQ(textOf(field), u"b");
    EXPECT_EQ(field.cursor, 1);
    EXPECT_EQ(changes, 2);

    // With a selection both keys remove it and leave the caret at its start.
    TextField_SetText(&field, u"abcdef");
    field.selAnchor = 1;
    field.selEnd = 3;
    press(VK_DELETE);
    EXPECT_EQ(textOf(field), u"adef");
    EXPECT_EQ(field.cursor, 1);
    field.selAnchor = 3;
    field.selEnd = 1;
    press(VK_BACK);
    // The reversed range [1, 3) of "adef" is "de". The caret goes to the lower bound, not to the
    // anchor at 3.
    EXPECT_EQ(textOf(field), u"af");
    EXPECT_EQ(field.cursor, 1);
}

TEST_F(TextFieldTest, ArrowHomeAndEndMoveAndExtendTheSelection) {
    type(u"abcde");
    // Moves the caret directly, without a selection, so the first Shift+Left anchors at 3 and the
    // second brings the moving end to 1.
    field.cursor = 3;
    press(VK_LEFT, false, true);
    press(VK_LEFT, false, true);
    EXPECT_EQ(selection(), std::make_pair(1, 3));
    EXPECT_EQ(field.cursor, 1);
    // Plain Left drops the selection and still moves one unit from the caret, from 1 to 0. It does
    // not merely collapse to the selection's start.
    press(VK_LEFT);
    EXPECT_EQ(field.cursor, 0);
    EXPECT_FALSE(TextField_HasSelection(&field));
    press(VK_LEFT);
    EXPECT_EQ(lastHandled, 1);
    EXPECT_EQ(field.cursor, 0);

    // Ctrl with an arrow moves one unit: there is no word-wise movement.
    type(u"");
    press(VK_END);
    press(VK_LEFT, true);
    EXPECT_EQ(field.cursor, 4);
    press(VK_RIGHT, true, true);
    EXPECT_EQ(selection(), std::make_pair(4, 5));

    press(VK_HOME, false, true);  // the anchor stays where the selection began
    EXPECT_EQ(selection(), std::make_pair(0, 4));
    EXPECT_EQ(field.cursor, 0);
    // The moving end jumps across the anchor at 4, so [0, 4) becomes [4, 5) instead of growing to
    // the whole text.
    press(VK_END, false, true);
    EXPECT_EQ(selection(), std::make_pair(4, 5));
    press(VK_HOME);
    EXPECT_FALSE(TextField_HasSelection(&field));
}

TEST_F(TextFieldTest, OnlyTheEditingKeysAreHandled) {
    type(u"abc");
    struct Case {
        UINT vk;
        bool ctrl;
        int handled;
    };
    // The order matters: the refused keys come first and must leave "abc" alone, then
    // Ctrl+Backspace shortens it to "ab", and Ctrl+A selects what is left. Plain 'A' is refused as
    // a key because text arrives through TextField_InsertChar.
    for (Case c : {Case{'Z', true, 0}, Case{'Y', true, 0}, Case{VK_RETURN, false, 0}, Case{VK_ESCAPE, false, 0},
                   Case{VK_UP, false, 0}, Case{'A', false, 0}, Case{VK_BACK, true, 1}, Case{'A', true, 1}}) {
        press(c.vk, c.ctrl);
        EXPECT_EQ(lastHandled, c.handled) << "key " << c.vk << (c.ctrl ? " with Ctrl" : "");
    }
    // Ctrl+Backspace removed one unit, not a word; Ctrl+A then selected all.
    EXPECT_EQ(textOf(field), u"ab");
    EXPECT_EQ(selection(), std::make_pair(0, 2));

    TextField_Clear(&field);
    // Selecting all of an empty text gives an empty range, which does not count as a selection.
    press('A', true);
    EXPECT_FALSE(TextField_HasSelection(&field));
}

TEST_F(TextFieldTest, CutCopyAndPasteGoThroughTheClipboard) {
    type(u"one two");
    setClipboard(u"kept");
    press('C', true);  // nothing selected: the clipboard is left alone
    EXPECT_EQ(clipboardText(), u"kept");

    field.selAnchor = 0;
    field.selEnd = 4;
    press('C', true);
    EXPECT_EQ(clipboardText(), u"one ");
    EXPECT_EQ(textOf(field), u"one two");
    // Copying left the selection in place, so the cut works on the same "one " and leaves the
    // caret where the range began.
    press('X', true);
    EXPECT_EQ(textOf(field), u"two");
    EXPECT_EQ(field.cursor, 0);
    press(VK_END);
    press('V', true);
    EXPECT_EQ(textOf(field), u"twoone ");
    EXPECT_EQ(field.cursor, 7);
}

TEST_F(TextFieldTest, ClickCountingSelectsWordsAndAll) {
    type(u"alpha beta gamma");
    // Find an x inside "beta" from the text itself.
    float inBeta = -1;
    // Searching for the position keeps the test free of font measurements. Index 8 lies between
    // "be" and "ta", since "alpha " takes the first six units. If no x matches, inBeta stays -1
    // and the assertion below stops the test.
    for (float x = 0; x < kWidth; x += 1) {
        if (positionAt(x) == 8) {
            inBeta = x;
            break;
        }
    }
    ASSERT_EQ(positionAt(inBeta), 8);

    click(inBeta);
    EXPECT_EQ(field.clickCount, 1);
    EXPECT_EQ(field.cursor, 8);
    EXPECT_FALSE(TextField_HasSelection(&field));

    Headless_AdvanceClock(100);
    // The point is 4 DIPs to the right of the first click and 3 below it. The word "beta" fills
    // [6, 10), and the caret goes to its end.
    click(inBeta + 4, 13);  // within 4 DIPs: a double click selects the word
    EXPECT_EQ(field.clickCount, 2);
    EXPECT_EQ(selection(), std::make_pair(6, 10));
    EXPECT_EQ(field.cursor, 10);
    EXPECT_EQ(field.isDragging, 0);

    Headless_AdvanceClock(100);
    click(inBeta + 4, 13);
    EXPECT_EQ(field.clickCount, 3);
    EXPECT_EQ(selection(), std::make_pair(0, 16));

    Headless_AdvanceClock(100);
    click(inBeta);  // a fourth quick click starts again
    EXPECT_EQ(field.clickCount, 1);
    EXPECT_FALSE(TextField_HasSelection(&field));

    // Too far apart or too late: single clicks.
    Headless_AdvanceClock(100);
    // The previous click was at inBeta, so 5 DIPs is just past the tolerance although the time is
    // short.
    click(inBeta + 5);
    EXPECT_EQ(field.clickCount, 1);
    // The place is now the same and only the time differs: an interval exactly equal to the
    // double-click time is already too late.
    Headless_AdvanceClock(GetDoubleClickTime());
    click(inBeta + 5);
    EXPECT_EQ(field.clickCount, 1);
}

TEST_F(TextFieldTest, DoubleClickAtTheEndSelectsNothingAndDragSelects) {
    type(u"word");
    // The x lies beyond the short text, so the caret goes to its end. The second press there
    // counts as a double click but finds no word to select, and it starts no drag.
    click(kWidth - 10);
    ASSERT_EQ(field.cursor, 4);
    Headless_AdvanceClock(50);
    TextField_OnMouseDown(&field, kWidth - 10, 10, kWidth, kHeight, factory, format);
    EXPECT_EQ(field.clickCount, 2);
    EXPECT_FALSE(TextField_HasSelection(&field));
    EXPECT_EQ(field.isDragging, 0);
    TextField_OnMouseUp(&field);

    // A drag from the start to beyond the right edge selects everything.
    Headless_AdvanceClock(1000);
    TextField_OnMouseDown(&field, 0, 10, kWidth, kHeight, factory, format);
    EXPECT_EQ(field.isDragging, 1);
    // A point outside the field is allowed during a drag; here it resolves to the end of the text,
    // position 4.
    TextField_OnMouseMove(&field, kWidth + 50, 10, kWidth, kHeight, factory, format);
    EXPECT_EQ(selection(), std::make_pair(0, 4));
    TextField_OnMouseUp(&field);
    TextField_OnMouseMove(&field, 0, 10, kWidth, kHeight, factory, format);  // no drag any more
    EXPECT_EQ(selection(), std::make_pair(0, 4));
}

TEST_F(TextFieldTest, EditMenuGreysWhatCannotBeDoneAndCarriesOutEachCommand) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"TextFieldOwner";
    RegisterClassExW(&wc);
    HWND owner = CreateWindowExW(0, u"TextFieldOwner", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(owner, nullptr);

    // Collects the captions of the grey items in menu order, skipping separators, so one string
    // comparison checks the state of the whole menu.
    auto greyed = [](const Headless_MenuRecord& menu) {
        std::u16string grey;
        for (const auto& item : menu.items)
            if (!(item.flags & MF_SEPARATOR) && (item.flags & MF_GRAYED)) grey += item.text + u";";
        return grey;
    };

    // Empty field, empty clipboard: everything grey, nothing carried out.
    Headless_ScriptMenuChoice(5);
    // The scripted choice, Select All, is grey in an empty field, so the call returns 0 as if
    // nothing had been picked.
    EXPECT_EQ(TextField_ShowContextMenu(&field, owner, 40, 50), 0);
    ASSERT_EQ(Headless_Menus().size(), 1u);
    const Headless_MenuRecord& first = Headless_Menus()[0];
    ASSERT_EQ(first.items.size(), 6u);
    EXPECT_EQ(first.items[4].flags & MF_SEPARATOR, MF_SEPARATOR);
    // With this flag TrackPopupMenu returns the chosen command instead of sending WM_COMMAND to
    // the owner, which lets the field carry it out itself.
    EXPECT_EQ(first.flags & TPM_RETURNCMD, TPM_RETURNCMD);
    EXPECT_EQ(first.at.x, 40);
    EXPECT_EQ(greyed(first), u"Cut;Copy;Paste;Delete;Select All;");

    struct Case {
        UINT_PTR choice;
        std::u16string after;
        std::u16string clipboard;
    };
    // From "abcdef" with [1, 3) selected and "XY" on the clipboard.
    for (const Case& c : {Case{1, u"adef", u"bc"}, Case{2, u"abcdef", u"bc"}, Case{3, u"aXYdef", u"XY"},
                          Case{4, u"adef", u"XY"}, Case{5, u"abcdef", u"XY"}}) {
        // Text, selection and clipboard are set afresh for each command, so no case depends on the
        // one before. Cut and Delete leave the same text and differ only in the clipboard: "bc"
        // against the untouched "XY".
        TextField_SetText(&field, u"abcdef");
        field.selAnchor = 1;
        field.selEnd = 3;
        setClipboard(u"XY");
        Headless_ScriptMenuChoice(c.choice);
        EXPECT_EQ(TextField_ShowContextMenu(&field, owner, 0, 0), static_cast<int>(c.choice));
        EXPECT_EQ(greyed(Headless_Menus().back()), u"");
        EXPECT_EQ(textOf(field), c.after) << "command " << c.choice;
        EXPECT_EQ(clipboardText(), c.clipboard) << "command " << c.choice;
    }
    EXPECT_EQ(selection(), std::make_pair(0, 6));  // the last command selected all

    // Text without a selection: only Paste and Select All are offered.
    field.selAnchor = field.selEnd = -1;
    EXPECT_EQ(TextField_ShowContextMenu(&field, owner, 0, 0), 0);
    // Paste stays available because the last case left "XY" on the clipboard.
    EXPECT_EQ(greyed(Headless_Menus().back()), u"Cut;Copy;Delete;");
    DestroyWindow(owner);
}

TEST_F(TextFieldTest, CaretStaysInsideTheFieldWhileScrolling) {
    TextField_SetText(&field, std::u16string(200, u'm').c_str());
    TextField_EnsureCaretVisible(&field, kWidth, factory, format);
    float atEnd = field.scrollOffset;
    EXPECT_GT(atEnd, 0.0f);
    // The caret at the end lies at the visible part's right edge: the last
    // unit sits just left of field width - 16 after the offset.
    EXPECT_EQ(positionAt(kWidth - 8 + 3), 200);
    EXPECT_LT(positionAt(kWidth - 8 - 30), 200);
    EXPECT_GT(positionAt(kWidth - 8 - 30), 190);

    press(VK_LEFT);
    TextField_EnsureCaretVisible(&field, kWidth, factory, format);
    // The offset changes only when the caret would leave the visible part, so one step left from
    // the end must not shift the text.
    EXPECT_EQ(field.scrollOffset, atEnd);  // still visible: no scroll

    press(VK_HOME);
    TextField_EnsureCaretVisible(&field, kWidth, factory, format);
    EXPECT_EQ(field.scrollOffset, 0.0f);

    // Drawing keeps the caret visible too, and clips the text to its area.
    press(VK_END);
    draw();
    EXPECT_EQ(field.scrollOffset, atEnd);
    std::vector<int> caret = caretColumns();
    ASSERT_FALSE(caret.empty());
    // The text area ends at surface column 10 + 200 - 8 = 202, and with rounding the caret may
    // occupy columns 200 to 203.
    EXPECT_LE(caret.back(), 10 + kWidth - 8 + 1);
    EXPECT_GE(caret.front(), 10 + kWidth - 8 - 2);
    // Columns 203 to 208 lie between the text area and the frame. Row 20 would show overflowing
    // glyphs there if the text were not clipped.
    for (int x = 10 + static_cast<int>(kWidth) - 7; x < 10 + static_cast<int>(kWidth) - 1; ++x)
        EXPECT_EQ(PixelAt(surface, x, 20), kWhite) << "x " << x;
}

TEST_F(TextFieldTest, CaretMovesPastATypedSpace) {
    // DirectWrite's plain layout width leaves out trailing spaces, so a caret placed by that width
    // would stand still after "a ". No time passes between typing and drawing, so the caret is in
    // its visible phase both times.
    type(u"a");
    draw();
    std::vector<int> before = caretColumns();
    type(u" ");
    draw();
    std::vector<int> after = caretColumns();
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after.front(), before.back());
}

TEST_F(TextFieldTest, CaretBlinksWithTheSystemTimeOr530Milliseconds) {
    struct Case {
        UINT systemBlink;
        DWORD period;
    };
    // Windows reports INFINITE for a caret that does not blink and 0 when the query fails; both
    // fall back to 530 ms. With 300 the caret shows at 299 ms, is gone at 300 and is back at 600.
    for (Case c : {Case{INFINITE, 530}, Case{0, 530}, Case{300, 300}}) {
        Headless_SetCaretBlinkTime(c.systemBlink);
        TextField_InsertChar(&field, u'x');  // an edit restarts the phase
        draw();
        EXPECT_FALSE(caretColumns().empty()) << c.systemBlink;
        Headless_AdvanceClock(c.period - 1);
        draw();
        EXPECT_FALSE(caretColumns().empty()) << c.systemBlink;
        Headless_AdvanceClock(1);
        draw();
        EXPECT_TRUE(caretColumns().empty()) << c.systemBlink;
        Headless_AdvanceClock(c.period);
        draw();
        EXPECT_FALSE(caretColumns().empty()) << c.systemBlink;
    }
    // No caret without focus, or while the owner suppresses it.
    TextField_InsertChar(&field, u'y');
    draw(false);
    EXPECT_TRUE(caretColumns().empty());
    // The caret is hidden only when both of the last two arguments are set; with the condition at
    // 0, as in the next call, it shows.
    draw(true, nullptr, 1, 1);
    EXPECT_TRUE(caretColumns().empty());
    draw(true, nullptr, 1, 0);
    EXPECT_FALSE(caretColumns().empty());
}

TEST_F(TextFieldTest, DrawsPlaceholderSelectionAndFrame) {
    draw(false, u"Search...");
    Pixel frame = PixelAt(surface, 10, 30);  // the grey frame, straddling the pixel edge
    EXPECT_LT(frame.r, 230);
    EXPECT_EQ(frame.r, frame.g);
    EXPECT_EQ(frame.g, frame.b);
    EXPECT_EQ(PixelAt(surface, 100, 45), kWhite);                       // the fill
    std::vector<int> grey;
    for (int y = 10; y < 50; ++y)
        for (int x = 18; x < 120; ++x) {
            Pixel p = PixelAt(surface, x, y);
            if (p.r < 230 && p.r == p.g && p.g == p.b) grey.push_back(x);
        }
    EXPECT_FALSE(grey.empty());  // the placeholder shows in grey

    TextField_SetText(&field, u"select me");
    draw(false, u"Search...");
    EXPECT_TRUE(darkColumns(45).empty());  // no placeholder under a text
    field.selAnchor = 0;
    field.selEnd = 9;
    draw(false);
    // Column 19 is one pixel inside the text area, which starts at 10 + 8. Low red with high blue
    // identifies the highlight.
    Pixel inSelection = PixelAt(surface, 19, 44);  // below the glyphs, inside y + 4 .. y + height - 4
    EXPECT_LT(inSelection.r, 200);
    EXPECT_GT(inSelection.b, 240);
    EXPECT_EQ(PixelAt(surface, 19, 12), kWhite);  // the highlight leaves 4 DIPs at the top
}

TEST_F(TextFieldTest, HundredThousandUnitsStayOnOneEditableLine) {
    std::u16string big(100000, u'x');
    TextField_SetText(&field, big.c_str());
    EXPECT_EQ(field.cursor, 100000);
    draw();
    // The caret reached the end of one long line, not of a wrapped block.
    ASSERT_FALSE(caretColumns().empty());
    EXPECT_EQ(positionAt(kWidth - 8 + 3), 100000);
    press(VK_BACK);
    type(u"yz");
    draw();
    // Backspace leaves 99,999 units and typing adds two, so the tail from index 99,998 is the last
    // "x" followed by "yz".
    EXPECT_EQ(std::u16string(TextField_GetText(&field)).substr(99998), u"xyz");
    EXPECT_FALSE(caretColumns().empty());
    press(VK_HOME);
    draw();
    EXPECT_EQ(field.scrollOffset, 0.0f);
    EXPECT_EQ(positionAt(0), 0);
}

// Long texts are measured in pieces that edits update in place: after edits
// at and across piece boundaries every position measures as in a field that
// was given the final text at once.
TEST_F(TextFieldTest, EditsOfALongTextMeasureAsTheWholeText) {
    std::u16string start;
    // Cycling through the alphabet varies the glyph widths, so a piece measured from the wrong
    // units is likely to show up as a different position.
    for (int i = 0; i < 900; ++i) start += static_cast<char16_t>(u'a' + i % 26);
    start[255] = 0xD83D;  // a surrogate pair across a likely piece boundary
    start[256] = 0xDE00;
    TextField_SetText(&field, start.c_str());
    TextField_EnsureCaretVisible(&field, kWidth, factory, format);  // measure everything once

    struct Edit {
        int anchor, end;  // selection to replace, or the caret when equal
        std::u16string typed;
    };
    // The offsets of each edit refer to the text left by the edits before it, so the order is part
    // of the test. The first one types between the two halves of the surrogate pair.
    for (const Edit& e : {Edit{256, 256, u"W"}, Edit{250, 530, u""}, Edit{0, 0, u"ii"}, Edit{600, 640, u"x y"},
                          Edit{300, 301, u"\u00e9"}}) {
        field.cursor = e.end;
        field.selAnchor = e.anchor;
        field.selEnd = e.end;
        // With an empty range Delete would remove the unit after the caret, so pure insertions
        // skip it.
        if (e.anchor != e.end) press(VK_DELETE);
        type(e.typed);
    }
    const std::u16string edited = textOf(field);

    TextField fresh;
    TextField_Init(&fresh, nullptr, nullptr);
    TextField_SetText(&fresh, edited.c_str());
    for (int cursor : {0, 1, 255, 256, 257, 400, static_cast<int>(edited.size())}) {
        field.cursor = fresh.cursor = cursor;
        // Both fields start from offset 0 and get a very narrow width, so the resulting scroll
        // offset follows the caret's measured x. Equal offsets then mean equal measurements.
        field.scrollOffset = fresh.scrollOffset = 0;
        TextField_EnsureCaretVisible(&field, 20, factory, format);
        TextField_EnsureCaretVisible(&fresh, 20, factory, format);
        EXPECT_NEAR(field.scrollOffset, fresh.scrollOffset, 0.01) << "cursor " << cursor;
    }
    for (float x : {0.0f, 37.0f, 150.0f, 199.0f}) {
        // The offset is set by hand so that the hit test looks at units far from the start of the
        // text.
        field.scrollOffset = fresh.scrollOffset = 2000;
        EXPECT_EQ(TextField_PositionFromX(&field, x, kWidth, factory, format),
                  TextField_PositionFromX(&fresh, x, kWidth, factory, format))
            << "x " << x;
    }
    // TearDown destroys only the fixture's own field.
    TextField_Destroy(&fresh);
}

TEST_F(TextFieldTest, LoneSurrogatesAreKeptWithoutHarm) {
    // A high surrogate followed by a letter, then a low one with nothing before it to pair with.
    // The final 0 ends the string.
    const char16_t broken[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    setClipboard(broken);
    EXPECT_EQ(TextField_Paste(&field), 1);
    EXPECT_EQ(textOf(field), std::u16string(broken));
    draw();
    for (float x = 0; x < 80; x += 2) {
        int p = positionAt(x);
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 4);
    }
    // The caret stands at 4 after the paste. Left takes it to 3, and Shift+Left then selects [2,
    // 3), which is the "b" between the two halves.
    press(VK_LEFT);
    press(VK_LEFT, false, true);
    press('C', true);
    EXPECT_EQ(clipboardText(), u"b");
    // Removing "b" brings the two lone halves together, where they form a valid pair. The text
    // must keep both units.
    press(VK_BACK);
    draw();
    EXPECT_EQ(textOf(field), (std::u16string{u'a', 0xD800, 0xDC00}));
}

// Uses no fixture, because none of these calls needs a font, a surface or a real field.
TEST(TextFieldNull, EveryOperationToleratesANullField) {
    Headless_Reset();
    TextField_Init(nullptr, nullptr, nullptr);
    TextField_SetText(nullptr, u"x");
    TextField_InsertChar(nullptr, u'x');
    TextField_Clear(nullptr);
    TextField_OnMouseUp(nullptr);
    TextField_Destroy(nullptr);
    // A null field yields a readable empty string, not a null pointer, so callers may look at the
    // first unit without a check.
    EXPECT_EQ(TextField_GetText(nullptr)[0], 0);
    EXPECT_EQ(TextField_OnKeyDown(nullptr, VK_LEFT), 0);
    EXPECT_EQ(TextField_Paste(nullptr), 0);
    EXPECT_EQ(TextField_CopySelection(nullptr), 0);
    EXPECT_EQ(TextField_DeleteSelection(nullptr), 0);
    EXPECT_EQ(TextField_HasSelection(nullptr), 0);
    EXPECT_EQ(TextField_AcceptsPoint(nullptr, 0, 0), 0);
    EXPECT_EQ(TextField_OnMouseDown(nullptr, 0, 0, 10, 10, nullptr, nullptr), 0);
    EXPECT_EQ(TextField_ShowContextMenu(nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(TextField_PositionFromX(nullptr, 5, 10, nullptr, nullptr), 0);

    // Clear empties the text and resets the view; SetText(null) gives empty.
    TextField f;
    TextField_Init(&f, nullptr, nullptr);
    TextField_SetText(&f, u"abc");
    // Set by hand, since nothing here measures or draws; it lets the test see that Clear resets
    // the offset.
    f.scrollOffset = 12;
    TextField_Clear(&f);
    EXPECT_EQ(std::u16string(TextField_GetText(&f)), u"");
    EXPECT_EQ(f.cursor, 0);
    EXPECT_EQ(f.scrollOffset, 0.0f);
    TextField_SetText(&f, u"abc");
    TextField_SetText(&f, nullptr);
    EXPECT_EQ(std::u16string(TextField_GetText(&f)), u"");
    // The right edge belongs to the field: x = 10 is inside a width of 10, and 10.5 is not.
    EXPECT_EQ(TextField_ContainsPoint(10, 0, 10, 5), 1);
    EXPECT_EQ(TextField_ContainsPoint(10.5f, 0, 10, 5), 0);
    TextField_Destroy(&f);
    EXPECT_EQ(f.text, nullptr);
}

}  // namespace
