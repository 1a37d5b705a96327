// The title band's pixels: background, caption buttons in their states, the
// centred file name or update notice, and how the window text is split.

#include <cairo.h>

#include "host_window.h"

namespace {

// The horizontal extent of the pixels in the band's text row that match a test.
struct Extent {
    int left = -1, right = -1;
    int centre2() const { return left + right; }  // twice the centre
    int width() const { return right - left + 1; }
};

class TitleBandTest : public HostTest {
protected:
    template <typename Match>
    Extent ExtentIn(int from, int to, Match match) {
        Headless_PumpMessages();
        cairo_surface_t* picture = Headless_Capture(host.hwnd);
        Extent e;
        int band = TitleBar_HeightPixels(&host.title);
        for (int x = from; x < to; ++x)
            for (int y = 2; y < band - 2; ++y)
                if (match(PixelAt(picture, x, y))) {
                    if (e.left < 0) e.left = x;
                    e.right = x;
                }
        cairo_surface_destroy(picture);
        return e;
    }
    // The centred text lies between the window title's area (to 0.4 W) and the mark.
    static bool Light(const Pixel& p) { return p.r > 180 && p.g > 180 && p.b > 180; }
    static bool NoticeColour(const Pixel& p) { return p.r > 200 && p.g < 190 && p.g > 60 && p.b < 190; }
    Extent CentredText(bool (*match)(const Pixel&)) { return ExtentIn(kW * 4 / 10 + 2, kW - 170, match); }
    // The notice's colour appears nowhere else left of the mark.
    Extent Notice() { return ExtentIn(34, kW - 170, NoticeColour); }
    // Twice the centre of the centred rectangle (0 to W − 111.8).
    static int CentredRectCentre2() { return static_cast<int>(kW - 111.8); }
};

}  // namespace

TEST_F(TitleBandTest, BackgroundAndCaptionButtonsAtRest) {
    Open(u"Tamborix 0.94 | example.org");
    EXPECT_TRUE(Near(Captured(1, 2), Colour(0.055f, 0.184f, 0.345f), 3));        // gradient, left end
    EXPECT_TRUE(Near(Captured(kW - 1, 0), Colour(0.043f, 0.141f, 0.267f), 3));   // right end, above the buttons
    EXPECT_TRUE(Near(Captured(300, 27), Colour(0.008f, 0.024f, 0.090f), 2));     // the bottom line
    Pixel rest = Colour(0.898f, 0.906f, 0.922f);
    EXPECT_TRUE(Near(Captured(kW - 29, 4), rest, 2)) << Captured(kW - 29, 4);   // close
    EXPECT_TRUE(Near(Captured(kW - 61, 4), rest, 2));                            // maximise
    EXPECT_TRUE(Near(Captured(kW - 92, 4), rest, 2));                            // minimise
    EXPECT_TRUE(Near(Captured(kW - 16, 14), Colour(0.067f, 0.094f, 0.153f), 40));  // the close glyph's centre
}

TEST_F(TitleBandTest, CaptionButtonsHoverAndPress) {
    Open(u"Tamborix 0.94 | example.org");
    struct Case {
        int hoverX;  // where the pointer rests, from the right
        int sampleX;
        Pixel hovered;
    } cases[] = {
        {20, 29, Colour(0.988f, 0.647f, 0.647f)},  // close: light red
        {40, 61, Colour(0.655f, 0.953f, 0.816f)},  // maximise: light green
        {70, 92, Colour(0.996f, 0.941f, 0.541f)},  // minimise: light yellow
    };
    Pixel rest = Colour(0.898f, 0.906f, 0.922f);
    for (const Case& c : cases) {
        Headless_MouseMove(At(kW - c.hoverX, 14));
        EXPECT_TRUE(Near(Captured(kW - c.sampleX, 4), c.hovered, 2)) << Captured(kW - c.sampleX, 4);
        // Only the hovered button changes.
        for (const Case& other : cases) {
            if (&other == &c) continue;
            EXPECT_TRUE(Near(Captured(kW - other.sampleX, 4), rest, 2));
        }
    }
    // Pressed (any) is grey, over the hover colour.
    Headless_MouseMove(At(kW - 20, 14));
    Headless_MouseDown(0, At(kW - 20, 14));
    EXPECT_TRUE(Near(Captured(kW - 29, 4), Colour(0.612f, 0.639f, 0.686f), 2));
    // Leaving the band clears hover and press.
    Headless_MouseLeaveAll();
    EXPECT_TRUE(Near(Captured(kW - 29, 4), rest, 2));
}

TEST_F(TitleBandTest, FileNameCentredEvenWhenANewerVersionIsKnown) {
    host.newerVersion = u"1.2";
    Open(u"sales.csv - Tamborix 0.94 | example.org");
    Extent name = CentredText(Light);
    ASSERT_GE(name.left, 0);
    EXPECT_NEAR(name.centre2(), CentredRectCentre2(), 6);
    EXPECT_LT(Notice().left, 0) << "no notice while a file is shown";
    // The window title sits at the left from x 34.
    Extent title = ExtentIn(0, kW * 4 / 10, Light);
    EXPECT_GE(title.left, 34);
    EXPECT_LT(title.left, 40);
}

TEST_F(TitleBandTest, NoticeOfANewerVersionOnAnEmptyTab) {
    host.newerVersion = u"1.2";
    Open(u"Tamborix 0.94 | example.org");
    Extent notice = Notice();
    ASSERT_GE(notice.left, 0);
    EXPECT_NEAR(notice.centre2(), CentredRectCentre2(), 8);

    // Without a newer version nothing is centred.
    host.newerVersion.clear();
    TitleBar_Invalidate(&host.title);
    EXPECT_LT(Notice().left, 0);
    EXPECT_LT(CentredText(Light).left, 0);
}

TEST_F(TitleBandTest, FileNameWithTheSeparatorShownWhole) {
    Open(u"sales.csv - Tamborix 0.94 | example.org");
    Extent plain = CentredText(Light);
    SetWindowTextW(host.hwnd, u"Q1 - sales.csv - Tamborix 0.94 | example.org");
    TitleBar_Invalidate(&host.title);
    Extent whole = CentredText(Light);
    ASSERT_GE(plain.left, 0);
    ASSERT_GE(whole.left, 0);
    EXPECT_GT(whole.width(), plain.width() + 15) << "\"Q1 - \" belongs to the centred name";
    EXPECT_NEAR(whole.centre2(), CentredRectCentre2(), 6);
}

TEST(TitleBarSplit, SplitsAtTheLastSeparator) {
    struct Case {
        const char16_t* text;
        const char16_t* file;
        const char16_t* title;
    } cases[] = {
        {u"data.csv - Tamborix 0.94 | h", u"data.csv", u"Tamborix 0.94 | h"},
        {u"Q1 - sales.csv - Tamborix 0.94 | h", u"Q1 - sales.csv", u"Tamborix 0.94 | h"},
        {u"Tamborix 0.94 | h", u"", u"Tamborix 0.94 | h"},
        {u"", u"", u""},
        {u"a-b.csv - T", u"a-b.csv", u"T"},
    };
    for (const Case& c : cases) {
        WCHAR file[64], title[64];
        TitleBar_SplitWindowText(c.text, file, 64, title, 64);
        EXPECT_EQ(std::u16string(file), c.file);
        EXPECT_EQ(std::u16string(title), c.title);
    }
    // A part cut to its buffer never ends on half of a surrogate pair.
    WCHAR file[4], title[64];
    TitleBar_SplitWindowText(u"ab\U0001F600c - T", file, 4, title, 64);
    EXPECT_EQ(std::u16string(file), u"ab");
}

TEST_F(TitleBandTest, BandFollowsTheDpi) {
    Open(u"Tamborix 0.94 | example.org");
    Headless_SetDpi(host.hwnd, 144);
    TitleBar_Invalidate(&host.title);
    int w = Width();
    EXPECT_TRUE(Near(Captured(300, 42), Colour(0.008f, 0.024f, 0.090f), 2));  // bottom line of a 43-pixel band
    // Close button at 150 %: its left edge at W − 47.4 pixels.
    EXPECT_TRUE(Near(Captured(w - 44, 4), Colour(0.898f, 0.906f, 0.922f), 2));
    EXPECT_FALSE(Near(Captured(w - 49, 4), Colour(0.898f, 0.906f, 0.922f), 2));
}

TEST_F(TitleBandTest, IconAtTheLeftWithTheSmallIconAsFallback) {
    // The icon's opaque pixels at (8, 4) + offset in the band, matched against the icon's own picture.
    auto iconShown = [&](HICON icon) {
        cairo_surface_t* picture = Headless_Capture(host.hwnd);
        cairo_surface_t* own = Platform_GetIconSurface(icon);
        int matching = 0, opaque = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                Pixel want = PixelAt(own, x, y);
                if (want.a != 255) continue;
                ++opaque;
                if (Near(PixelAt(picture, 8 + x, 4 + y), want, 2)) ++matching;
            }
        cairo_surface_destroy(picture);
        return opaque > 0 && matching == opaque;
    };
    HICON inverted = reinterpret_cast<HICON>(LoadImageW(nullptr, u"IDI_APPLICATION_INVERTED", IMAGE_ICON, 20, 20, LR_SHARED));
    HICON small = reinterpret_cast<HICON>(LoadImageW(nullptr, u"IDI_APPLICATION", IMAGE_ICON, 20, 20, LR_SHARED));
    ASSERT_NE(inverted, nullptr);
    ASSERT_NE(small, nullptr);
    Open(u"Tamborix 0.94 | example.org");
    EXPECT_FALSE(iconShown(small));
    host.title.smallIcon = small;
    TitleBar_Invalidate(&host.title);
    Headless_PumpMessages();
    EXPECT_TRUE(iconShown(small));
    host.title.titleBarIcon = inverted;
    TitleBar_Invalidate(&host.title);
    Headless_PumpMessages();
    EXPECT_TRUE(iconShown(inverted));
    EXPECT_FALSE(iconShown(small));
}
