// Text formats and layouts: metrics, wrapping, alignment, family substitution,
// hit tests in both directions, and clipped text drawing.

#include <gtest/gtest.h>

#include <string>

#include "pixels.h"
#include "platform/d2d.h"
#include "platform/dwrite.h"

namespace {

// Checks text formats, layouts and drawing mostly by relations between measurements, such as
// wider, equal or one line height times the line count, so few expectations depend on exact font
// figures. The fixture makes a factory before each test; Format, Layout and Metrics then lead from
// a family name to a format, a layout and its measurements. Tests release the formats and layouts
// they obtain from the first two helpers. The last two tests leave measuring behind: one scans the
// pixels of drawn text, the other compares the layout pointers a cache hands out.
class TextTest : public ::testing::Test {
protected:
    void SetUp() override {
        IUnknown* f = nullptr;
        ASSERT_EQ(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &f), S_OK);
        factory = static_cast<IDWriteFactory*>(f);
    }
    void TearDown() override { factory->Release(); }

    // The caller owns the returned format and must release it. The check is non-fatal because a
    // fatal gtest assertion cannot be used in a function that returns a value.
    IDWriteTextFormat* Format(const char16_t* family, FLOAT size) {
        IDWriteTextFormat* format = nullptr;
        EXPECT_EQ(factory->CreateTextFormat(family, nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                            DWRITE_FONT_STRETCH_NORMAL, size, u"en-us", &format),
                  S_OK);
        return format;
    }
    // The length comes from size(), not from a terminator, so an embedded NUL counts as one more
    // character; one of the hit-test strings relies on this. The caller releases the layout.
    IDWriteTextLayout* Layout(const std::u16string& text, IDWriteTextFormat* format, FLOAT w, FLOAT h) {
        IDWriteTextLayout* layout = nullptr;
        EXPECT_EQ(factory->CreateTextLayout(text.data(), static_cast<UINT32>(text.size()), format, w, h, &layout),
                  S_OK);
        return layout;
    }
    // Builds a new layout on each call, so a property changed on the format between two calls
    // shows in the second result. The layout is released here and the metrics are returned by
    // value.
    DWRITE_TEXT_METRICS Metrics(const std::u16string& text, IDWriteTextFormat* format, FLOAT w, FLOAT h) {
        IDWriteTextLayout* layout = Layout(text, format, w, h);
        DWRITE_TEXT_METRICS m{};
        EXPECT_EQ(layout->GetMetrics(&m), S_OK);
        layout->Release();
        return m;
    }

    IDWriteFactory* factory = nullptr;
};

}  // namespace

TEST_F(TextTest, MetricsGrowWithSizeAndTextWrapsAtTheWidth) {
    const std::u16string sentence = u"The quick brown fox jumps over the lazy dog";
    float lastWidth = 0, lastHeight = 0;
    // The sizes must stay in ascending order, since each result has to exceed the one before it.
    // Starting from zero also makes the first pass prove that width and height are positive. The
    // 10000 wide box keeps the sentence on one line.
    for (FLOAT size : {9.0f, 12.0f, 16.0f, 24.0f}) {
        IDWriteTextFormat* format = Format(u"Open Sans", size);
        DWRITE_TEXT_METRICS m = Metrics(sentence, format, 10000, 1000);
        EXPECT_GT(m.width, lastWidth) << size;
        EXPECT_GT(m.height, lastHeight) << size;
        EXPECT_EQ(m.lineCount, 1u);
        lastWidth = m.width;
        lastHeight = m.height;
        format->Release();
    }

    IDWriteTextFormat* format = Format(u"Open Sans", 14);
    DWRITE_TEXT_METRICS oneLine = Metrics(sentence, format, 10000, 1000);
    DWRITE_TEXT_METRICS wrapped = Metrics(sentence, format, 120, 1000);
    EXPECT_GT(wrapped.lineCount, 2u);
    EXPECT_LE(wrapped.width, 120.0f);
    // Lines are stacked without extra spacing: three lines of height h must measure 3h, within one
    // unit.
    EXPECT_NEAR(wrapped.height, oneLine.height * wrapped.lineCount, 1.0);
    ASSERT_EQ(format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP), S_OK);
    // The box is still 120 wide, but the text may now run past it, so its width must match the one
    // measured in the very wide box.
    DWRITE_TEXT_METRICS unwrapped = Metrics(sentence, format, 120, 1000);
    EXPECT_EQ(unwrapped.lineCount, 1u);
    EXPECT_NEAR(unwrapped.width, oneLine.width, 0.01);

    // Trailing white space counts only in the wider figure; empty text is one empty line.
    DWRITE_TEXT_METRICS spaced = Metrics(u"abc   ", format, 10000, 100);
    EXPECT_NEAR(spaced.width, Metrics(u"abc", format, 10000, 100).width, 0.01);
    EXPECT_GT(spaced.widthIncludingTrailingWhitespace, spaced.width + 5);
    DWRITE_TEXT_METRICS empty = Metrics(u"", format, 10000, 100);
    EXPECT_EQ(empty.width, 0.0f);
    EXPECT_EQ(empty.lineCount, 1u);
    // An empty text still takes the height of a line that holds characters.
    EXPECT_NEAR(empty.height, oneLine.height, 0.5);
    format->Release();
}

TEST_F(TextTest, AlignmentPlacesTheTextInsideTheBox) {
    IDWriteTextFormat* format = Format(u"Segoe UI", 13);
    ASSERT_EQ(format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER), S_OK);
    ASSERT_EQ(format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER), S_OK);
    DWRITE_TEXT_METRICS m = Metrics(u"Centred", format, 200, 100);
    // Half of the free space lies on the left: a text 50 wide in the 200 wide box would start at
    // (200 - 50) / 2 = 75.
    EXPECT_NEAR(m.left, (200 - m.width) / 2, 1.0);
    EXPECT_NEAR(m.top, (100 - m.height) / 2, 0.01);
    ASSERT_EQ(format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_TRAILING), S_OK);
    ASSERT_EQ(format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_FAR), S_OK);
    m = Metrics(u"Right", format, 200, 100);
    // With trailing and far alignment the text's right and bottom edges must meet the box edges at
    // 200 and 100.
    EXPECT_NEAR(m.left + m.widthIncludingTrailingWhitespace, 200, 0.5);
    EXPECT_NEAR(m.top + m.height, 100, 0.01);
    // 9 lies outside the enumeration and must be refused, not stored.
    EXPECT_EQ(format->SetTextAlignment(static_cast<DWRITE_TEXT_ALIGNMENT>(9)), E_INVALIDARG);
    format->Release();
}

// "Consolas" is not installed; its substitute must still be a fixed-pitch face.
TEST_F(TextTest, MissingFamiliesAreSubstitutedWithLookAlikes) {
    IDWriteTextFormat* mono = Format(u"Consolas", 12);
    // In a proportional face four narrow letters are much narrower than four wide ones, so equal
    // widths show that the pitch is fixed.
    EXPECT_NEAR(Metrics(u"iiii", mono, 1000, 100).width, Metrics(u"MMMM", mono, 1000, 100).width, 0.01);
    mono->Release();
    IDWriteTextFormat* unknown = Format(u"No Such Family 123", 12);
    EXPECT_GT(Metrics(u"text", unknown, 1000, 100).width, 5.0f);
    unknown->Release();

    IDWriteTextFormat* format = nullptr;
    // A font size of zero is refused and the output pointer stays null, so there is nothing to
    // release.
    EXPECT_EQ(factory->CreateTextFormat(u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                        DWRITE_FONT_STRETCH_NORMAL, 0.0f, u"", &format),
              E_INVALIDARG);
    EXPECT_EQ(format, nullptr);
}

// Every character of each text is hit on its leading and trailing halves at
// the x the position test gives for it, and the two tests agree.
TEST_F(TextTest, HitTestPointAndHitTestTextPositionAgree) {
    IDWriteTextFormat* format = Format(u"Open Sans", 16);
    // Centring moves the line down inside the 40 high box, so y is not simply zero and the probe
    // height must be derived from it. It also puts the line at height 20, which the probes outside
    // the text use.
    format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    const std::u16string texts[] = {
        u"Hello",
        u"h\u00e9llo w\u00f6rld",
        u"\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8",
        u"a\U0001F600b",  // a surrogate pair in the middle
        u"e\u0301x",      // a combining accent makes one cluster of two units
        std::u16string{u'a', char16_t(0xD800), u'b'},  // an unpaired surrogate
        std::u16string{u'x', u'\0', u'y'},             // an embedded NUL
    };
    for (const std::u16string& text : texts) {
        IDWriteTextLayout* layout = Layout(text, format, 10000, 40);
        UINT32 pos = 0;
        // A negative value means there is no earlier cluster, so the check for gaps is skipped on
        // the first pass.
        FLOAT previousRight = -1;
        while (pos < text.size()) {
            FLOAT x = 0, y = 0;
            DWRITE_HIT_TEST_METRICS at{};
            ASSERT_EQ(layout->HitTestTextPosition(pos, FALSE, &x, &y, &at), S_OK);
            // A zero length would keep the loop from advancing, and a zero width would make both
            // probe points fall together, so both checks are fatal.
            ASSERT_GT(at.length, 0u);
            ASSERT_GT(at.width, 0.0f);
            if (previousRight >= 0) {
                EXPECT_NEAR(x, previousRight, 0.01) << "pos " << pos;
            }
            FLOAT trailingX = 0, trailingY = 0;
            DWRITE_HIT_TEST_METRICS trailingAt{};
            layout->HitTestTextPosition(pos, TRUE, &trailingX, &trailingY, &trailingAt);
            EXPECT_NEAR(trailingX, x + at.width, 0.01);
            float midY = y + at.height / 2;
            // Probes at a quarter and three quarters of the width: a cluster at x = 10 that is 8
            // wide is hit at 12 for the leading half and at 16 for the trailing half.
            for (int half = 0; half < 2; ++half) {
                // -1 is neither TRUE nor FALSE, so an output that was never written fails the
                // comparisons below.
                BOOL trailing = -1, inside = -1;
                DWRITE_HIT_TEST_METRICS hit{};
                ASSERT_EQ(layout->HitTestPoint(x + at.width * (half ? 0.75f : 0.25f), midY, &trailing, &inside, &hit),
                          S_OK);
                EXPECT_EQ(hit.textPosition, pos) << "text #" << (&text - texts) << " half " << half;
                EXPECT_EQ(trailing, half ? TRUE : FALSE);
                EXPECT_EQ(inside, TRUE);
                EXPECT_EQ(hit.length, at.length);
            }
            previousRight = x + at.width;
            // Advances by whole clusters, not code units: the text with the surrogate pair is
            // visited at 0, 1 and 3, the one with the combining accent at 0 and 2.
            pos += at.length;
        }
        // Beyond the end: the last character's trailing half, outside the text.
        BOOL trailing = FALSE, inside = TRUE;
        DWRITE_HIT_TEST_METRICS hit{};
        layout->HitTestPoint(previousRight + 50, 20, &trailing, &inside, &hit);
        EXPECT_EQ(hit.textPosition + hit.length, text.size());
        EXPECT_TRUE(trailing);
        EXPECT_FALSE(inside);
        // Before the start: position 0, leading half.
        layout->HitTestPoint(-20, 20, &trailing, &inside, &hit);
        EXPECT_EQ(hit.textPosition, 0u);
        EXPECT_FALSE(trailing);
        layout->Release();
    }
    format->Release();
}

TEST_F(TextTest, RangeHitTestGivesOneRectanglePerLine) {
    IDWriteTextFormat* format = Format(u"Open Sans", 14);
    const std::u16string text = u"alpha beta gamma delta";
    IDWriteTextLayout* layout = Layout(text, format, 80, 200);
    DWRITE_TEXT_METRICS m{};
    layout->GetMetrics(&m);
    ASSERT_GE(m.lineCount, 2u);
    UINT32 count = 0;
    // With no buffer the call fails but still reports how many rectangles are needed; three
    // letters at the start of the first line need one.
    EXPECT_EQ(layout->HitTestTextRange(0, 3, 0, 0, nullptr, 0, &count), E_NOT_SUFFICIENT_BUFFER);
    EXPECT_EQ(count, 1u);
    DWRITE_HIT_TEST_METRICS rects[8]{};
    // The range covers units 2 to 15, and the origin (10, 5) is added to the rectangles that come
    // back.
    ASSERT_EQ(layout->HitTestTextRange(2, 14, 10, 5, rects, 8, &count), S_OK);  // "pha beta gamma" spans lines
    ASSERT_GE(count, 2u);
    EXPECT_EQ(rects[0].textPosition, 2u);
    EXPECT_GT(rects[1].top, rects[0].top);
    FLOAT x = 0, y = 0;
    DWRITE_HIT_TEST_METRICS at{};
    // The position test knows nothing of that origin, so its point plus (10, 5) must give the
    // first rectangle's corner.
    layout->HitTestTextPosition(2, FALSE, &x, &y, &at);
    EXPECT_NEAR(rects[0].left, x + 10, 0.01);
    EXPECT_NEAR(rects[0].top, y + 5, 0.01);
    layout->Release();
    format->Release();
}

TEST_F(TextTest, DrawnTextStaysInsideItsClipRectangle) {
    IDWriteTextFormat* format = Format(u"PT Mono", 14);
    // Without this the long run could break to fit the 50 wide box and leave no ink to its right,
    // which the unclipped pass needs.
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 40);
    ID2D1RenderTarget* rt = nullptr;
    ASSERT_EQ(PlatformD2D_CreateSurfaceRenderTarget(surface, 96, &rt), S_OK);
    ID2D1SolidColorBrush* brush = nullptr;
    rt->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0), &brush);
    const std::u16string text = u"WWWWWWWWWWWWWWWWWWWW";
    // Text is black on white, so a red value below 128 counts as ink and faint antialiased edges
    // do not.
    auto inkIn = [&](int x0, int x1) {
        for (int y = 0; y < 40; ++y)
            for (int x = x0; x < x1; ++x)
                if (PixelAt(surface, x, y).r < 128) return true;
        return false;
    };
    for (bool clip : {true, false}) {
        rt->BeginDraw();
        rt->Clear(D2D1::ColorF(1, 1, 1));
        rt->DrawText(text.data(), static_cast<UINT32>(text.size()), format, D2D1::RectF(10, 10, 60, 30), brush,
                     clip ? D2D1_DRAW_TEXT_OPTIONS_CLIP : D2D1_DRAW_TEXT_OPTIONS_NONE);
        ASSERT_EQ(rt->EndDraw(), S_OK);
        EXPECT_TRUE(inkIn(10, 60));
        EXPECT_FALSE(inkIn(0, 10));
        // The unclipped pass must leave ink beyond the box; this shows that the clip, not short
        // text, kept the other pass inside. Column 60, right at the edge, is not examined.
        EXPECT_EQ(inkIn(61, 200), !clip);
    }
    brush->Release();
    rt->Release();
    cairo_surface_destroy(surface);
    format->Release();
}

// Draw-time layouts are kept per text, box, format state, typography and
// wrapping: the same request gets the same layout, any of these changed gets
// another; the one-line form never wraps and holds its typography.
TEST_F(TextTest, CachedLayoutsAreKeptPerFormatStateTypographyAndWrapping) {
    const std::u16string text = u"1234567 8901234";
    const UINT32 length = static_cast<UINT32>(text.size());
    IDWriteTextFormat* format = Format(u"Open Sans", 12);
    IDWriteTypography* figures = nullptr;
    ASSERT_EQ(factory->CreateTypography(&figures), S_OK);
    figures->AddFontFeature({DWRITE_FONT_FEATURE_TAG_TABULAR_FIGURES, 1});
    // AddRef returns the count after adding, so subtracting one gives the count before it; the
    // Release that follows restores it.
    const ULONG heldBefore = figures->AddRef() - 1;
    figures->Release();

    // The box is only 30 wide, narrower than the text, so a single line wider than 30 proves that
    // wrapping is off. Cached layouts are borrowed: the test never releases them.
    IDWriteTextLayout* oneLine = PlatformText_GetCachedLayout(text.data(), length, format, 30, 40, figures, true);
    ASSERT_NE(oneLine, nullptr);
    EXPECT_EQ(PlatformText_GetCachedLayout(text.data(), length, format, 30, 40, figures, true), oneLine);
    EXPECT_EQ(oneLine->GetWordWrapping(), DWRITE_WORD_WRAPPING_NO_WRAP);
    DWRITE_TEXT_METRICS m{};
    ASSERT_EQ(oneLine->GetMetrics(&m), S_OK);
    EXPECT_EQ(m.lineCount, 1u);
    EXPECT_GT(m.width, 30.0f);
    EXPECT_EQ(figures->AddRef() - 1, heldBefore + 1);  // the cached layout holds the typography
    figures->Release();

    // Only the last argument differs from the first request. The space in the text gives the
    // wrapped form a place to break.
    IDWriteTextLayout* wrapped = PlatformText_GetCachedLayout(text.data(), length, format, 30, 40, figures, false);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_NE(wrapped, oneLine);
    ASSERT_EQ(wrapped->GetMetrics(&m), S_OK);
    EXPECT_GT(m.lineCount, 1u);
    EXPECT_NE(PlatformText_GetCachedLayout(text.data(), length, format, 30, 40, nullptr, true), oneLine);
    EXPECT_NE(PlatformText_GetCachedLayout(text.data(), length, format, 30, 40), oneLine);

    // A format whose style changed (a zoom sets a new size) lays the text out anew.
    IDWriteTextLayout* before = PlatformText_GetCachedLayout(text.data(), length, format, 30, 40, figures, true);
    // The format pointer stays the same and only its state changes, so a cache keyed on the
    // pointer alone would return the old layout here.
    format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_TRAILING);
    IDWriteTextLayout* after = PlatformText_GetCachedLayout(text.data(), length, format, 30, 40, figures, true);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->GetTextAlignment(), DWRITE_TEXT_ALIGNMENT_TRAILING);
    figures->Release();
    format->Release();
}
