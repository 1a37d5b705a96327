// The icon toolbar: metrics by DPI, the program's layout, icons by DPI, clicks
// on push and toggle buttons, refusals and the accent line.

#include <cmath>

#include "frontend/platform_drawing/pixels.h"
#include "panels_fixture.h"

namespace {

// Exercises the toolbar from its size calculation to its drawing. Most tests build the same eleven
// entries, buttons and separators, then look buttons up by command id or by index, inject mouse
// input at their rectangles and check the button's state and the commands logged by the main
// window. A button keeps its checked flag apart from its displayed state, which also reflects
// hovering, pressing and disabling. The metrics test uses bare records instead and never creates a
// toolbar window.
class ToolbarTest : public PanelsTest {
protected:
    void TearDown() override {
        // The metrics test leaves bar null, so this call has to accept null.
        Toolbar_Destroy(bar);
        PanelsTest::TearDown();
    }
    // The buttons the main window adds, in its order.
    void makeProgramToolbar() {
        // The order of the calls fixes the indexes, separators included: Undo is 3, Redo 4 and the
        // last button 10. The boolean argument makes a toggle button, which changes its checked
        // flag when clicked.
        bar = Toolbar_Create(main, 800);
        ASSERT_NE(bar, nullptr);
        ASSERT_TRUE(Toolbar_AddButton(bar, 102, false, nullptr, u"Open File", 0));
        ASSERT_TRUE(Toolbar_AddButton(bar, 103, false, nullptr, u"Save File (Ctrl+S)", 0));
        ASSERT_TRUE(Toolbar_AddSeparator(bar));
        ASSERT_TRUE(Toolbar_AddButton(bar, 106, false, u"", u"Undo", 0));
        ASSERT_TRUE(Toolbar_AddButton(bar, 107, false, u"", u"Redo", 0));
        ASSERT_TRUE(Toolbar_AddSeparator(bar));
        ASSERT_TRUE(Toolbar_AddButton(bar, 400, true, nullptr, u"Open Fuzzy Search Box (Ctrl+F)", 0));
        ASSERT_TRUE(Toolbar_AddButton(bar, 402, true, nullptr, u"Open Replace Box (Ctrl+H)", 0));
        ASSERT_TRUE(Toolbar_AddSeparator(bar));
        ASSERT_TRUE(Toolbar_AddButton(bar, 304, true, nullptr, u"Show/Hide Column Filters", 0));
        ASSERT_TRUE(Toolbar_AddButton(bar, 404, true, nullptr, u"Open Formula Panel", 0));
        // Comes after the buttons are added, because the icons are stored in the button records.
        Toolbar_LoadIcons(bar, GetModuleHandleW(nullptr));
        Headless_PumpMessages();
    }
    ToolbarButton& button(int id) {
        for (int i = 0; i < bar->buttonCount; ++i)
            if (bar->buttons[i].id == id) return bar->buttons[i];
        // An unknown id marks the test as failed but still returns a valid reference, the first
        // button, so the caller can go on.
        ADD_FAILURE() << "no button " << id;
        return bar->buttons[0];
    }
    // Button rectangles are in DIPs, so the result is a correct pixel position at 96 DPI only.
    POINT centre(int id) {
        const D2D1_RECT_F& r = button(id).rect;
        return at(bar->hwnd, static_cast<int>((r.left + r.right) / 2), static_cast<int>((r.top + r.bottom) / 2));
    }
    void click(POINT p) {
        Headless_MouseMove(p);
        Headless_Click(0, p);
        Headless_PumpMessages();
    }
    Toolbar* bar = nullptr;
};

// Sizes are in DIPs except height, which is in pixels. Up to 144 DPI the icon has 32 pixels, above
// that 48. At 145 the scale is 145 / 96 = 1.5104, so the icon is 48 / 1.5104 = 31.779, the toolbar
// adds 18 to reach 49.779, the button adds 8 and drops the fraction to 39, and the height is
// 49.779 x 1.5104 = 75.19, cut to 75.
TEST_F(ToolbarTest, MetricsFollowTheDpi) {
    struct Case {
        UINT dpi;
        float iconSize, toolbarHeight;
        int buttonSize, height;
    } cases[] = {
        {96, 32, 50, 40, 50},
        {0, 32, 50, 40, 50},  // counted as 96
        {144, 21.333f, 39.333f, 29, 59},
        {145, 31.779f, 49.779f, 39, 75},
        {192, 24, 42, 32, 84},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        Toolbar t{};
        t.dpi = c.dpi;
        UpdateMetrics(&t);
        EXPECT_NEAR(t.iconSize, c.iconSize, 0.001);
        EXPECT_NEAR(t.toolbarHeight, c.toolbarHeight, 0.001);
        EXPECT_EQ(t.buttonSize, c.buttonSize);
        EXPECT_EQ(t.height, c.height);
    }
}

// Entries run from x 12 with gaps of 4, so a 40-wide button ending at 52 is followed by one at 56.
// The Undo group gets 4 more in front: the separator ends at 101 and Undo starts at 109.
// Everything is centred on y 25, whatever its height.
TEST_F(ToolbarTest, ProgramButtonsLieWhereExpectedAt96Dpi) {
    makeProgramToolbar();
    EXPECT_EQ(Toolbar_GetHeight(bar), 50);
    struct Case {
        int index;
        D2D1_RECT_F rect;
    } cases[] = {
        {0, {12, 5, 52, 45}},       {1, {56, 5, 96, 45}},       {2, {100, 11, 101, 39}},
        {3, {109, 14, 131, 36}},    {4, {135, 14, 157, 36}},    {5, {161, 11, 162, 39}},
        {6, {166, 5, 206, 45}},     {7, {210, 5, 250, 45}},     {8, {254, 11, 255, 39}},
        {9, {259, 5, 299, 45}},     {10, {303, 5, 343, 45}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const D2D1_RECT_F& r = bar->buttons[c.index].rect;
        EXPECT_FLOAT_EQ(r.left, c.rect.left);
        EXPECT_FLOAT_EQ(r.top, c.rect.top);
        EXPECT_FLOAT_EQ(r.right, c.rect.right);
        EXPECT_FLOAT_EQ(r.bottom, c.rect.bottom);
    }
    EXPECT_EQ(button(106).type, TOOLBAR_GROUP);
    // Undo's record stands for the group and counts both members, Redo included.
    EXPECT_EQ(button(106).childCount, 2);
    // The redo member is still met by the hit test, as itself.
    EXPECT_EQ(Toolbar_HitTest(bar, 146, 25), 4);
    EXPECT_EQ(Toolbar_HitTest(bar, 100, 25), -1) << "separators are not hit";
}

TEST_F(ToolbarTest, IconSetFollowsTheDpi) {
    makeProgramToolbar();
    struct Case {
        UINT dpi;
        UINT pixels;
    } cases[] = {{96, 32}, {144, 32}, {145, 48}, {192, 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        // Must swap the bitmaps by itself, as the icons were loaded once at 96 DPI and are not
        // loaded again here.
        Toolbar_UpdateDpi(bar, c.dpi);
        // A separate record supplies the expected height from the same calculation.
        Toolbar t{};
        t.dpi = c.dpi;
        UpdateMetrics(&t);
        EXPECT_EQ(Toolbar_GetHeight(bar), t.height);
        for (int id : {102, 103, 400, 402, 304, 404}) {
            ID2D1Bitmap* icon = button(id).icon;
            ASSERT_NE(icon, nullptr) << id;
            EXPECT_EQ(icon->GetPixelSize().width, c.pixels);
            EXPECT_EQ(icon->GetPixelSize().height, c.pixels);
        }
        EXPECT_EQ(button(106).icon, nullptr);
    }
}

TEST_F(ToolbarTest, ClicksSendCommandsOnlyWhenReleasedOnAnEnabledButton) {
    makeProgramToolbar();
    click(centre(400));
    EXPECT_TRUE(button(400).checked);
    EXPECT_EQ(countMain(WM_COMMAND, 400), 1);
    Headless_MouseMove(at(bar->hwnd, 600, 25));  // leave it
    Headless_PumpMessages();
    // While the pointer was over the button, hovering hid the checked look; leaving brings it
    // back.
    EXPECT_EQ(button(400).state, TOOLBAR_STATE_CHECKED);
    click(centre(400));
    EXPECT_FALSE(button(400).checked);
    // The pointer still rests on the button, so it shows hover rather than normal after being
    // unchecked.
    EXPECT_EQ(button(400).state, TOOLBAR_STATE_HOVER);
    EXPECT_EQ(countMain(WM_COMMAND, 400), 2);

    // Pressed on Open, released beside it.
    Headless_MouseMove(centre(102));
    Headless_MouseDown(0, centre(102));
    Headless_PumpMessages();
    EXPECT_EQ(button(102).state, TOOLBAR_STATE_PRESSED);
    // x 600 lies well beyond the last button, which ends at 343, so the release hits nothing and
    // cancels the press.
    Headless_MouseMove(at(bar->hwnd, 600, 25));
    Headless_MouseUp(0, at(bar->hwnd, 600, 25));
    Headless_PumpMessages();
    EXPECT_EQ(button(102).state, TOOLBAR_STATE_NORMAL);
    EXPECT_EQ(countMain(WM_COMMAND, 102), 0);

    // A disabled button takes no press.
    Toolbar_SetEnabled(bar, 103, false);
    click(centre(103));
    EXPECT_EQ(countMain(WM_COMMAND, 103), 0);
    // Hovering and clicking must not overwrite the disabled state.
    EXPECT_EQ(button(103).state, TOOLBAR_STATE_DISABLED);
    Toolbar_SetEnabled(bar, 103, true);
    click(centre(103));
    EXPECT_EQ(countMain(WM_COMMAND, 103), 1);
    // The command carries the toolbar's window as its sender.
    EXPECT_EQ(mainMessages().back().lParam, reinterpret_cast<LPARAM>(bar->hwnd));
}

TEST_F(ToolbarTest, RefusalsAndStateSetters) {
    makeProgramToolbar();
    while (bar->buttonCount < TOOLBAR_MAX_BUTTONS) ASSERT_TRUE(Toolbar_AddButton(bar, 900 + bar->buttonCount, false, nullptr, nullptr, u'x'));
    EXPECT_FALSE(Toolbar_AddButton(bar, 999, false, nullptr, nullptr, 0));
    // Separators take up places in the same array, so the limit applies to them as well.
    EXPECT_FALSE(Toolbar_AddSeparator(bar));
    EXPECT_EQ(bar->buttonCount, TOOLBAR_MAX_BUTTONS);

    // Checking applies to toggle buttons alone; on a push button the call changes neither flag nor
    // state.
    Toolbar_SetChecked(bar, 102, true);  // a push button
    EXPECT_FALSE(button(102).checked);
    EXPECT_EQ(button(102).state, TOOLBAR_STATE_NORMAL);
    Toolbar_SetChecked(bar, 404, true);
    EXPECT_TRUE(button(404).checked);
    EXPECT_EQ(button(404).state, TOOLBAR_STATE_CHECKED);

    EXPECT_FALSE(Toolbar_AddButton(nullptr, 1, false, nullptr, nullptr, 0));
    EXPECT_EQ(Toolbar_GetHeight(nullptr), 0);
    Toolbar_SetAccent(nullptr, 103, true);
}

TEST_F(ToolbarTest, AccentLineUnderSave) {
    makeProgramToolbar();
    // Under Save (56..96, bottom 45) the line runs at 43.5 with width 3.
    auto pixel = [&](int x, int y) {
        cairo_surface_t* picture = Headless_Capture(main);
        Pixel p = PixelAt(picture, x, y);
        cairo_surface_destroy(picture);
        return p;
    };
    // Taken before the accent is set, both to show that the colour was absent and to compare with
    // after its removal.
    const Pixel before = pixel(60, 43);
    Toolbar_SetAccent(bar, 103, true);
    Headless_PumpMessages();
    const Pixel orange = {236, 166, 123, 255};
    EXPECT_TRUE(Near(pixel(60, 43), orange, 3)) << pixel(60, 43);
    EXPECT_TRUE(Near(pixel(90, 44), orange, 3)) << pixel(90, 44);
    EXPECT_FALSE(Near(before, orange, 30)) << before;
    EXPECT_FALSE(Near(pixel(30, 43), orange, 30)) << "Open has no accent";
    Toolbar_SetAccent(bar, 103, false);
    Headless_PumpMessages();
    EXPECT_TRUE(Near(pixel(60, 43), before, 3));
}

}  // namespace
