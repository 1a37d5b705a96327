// The shared drawing helpers: null-safe wrappers, the shared factories, and
// PNG icons loaded from embedded resources.

#include <gtest/gtest.h>

#include <vector>

#include "frontend/platform_drawing/pixels.h"
#include "platform/system.h"
#include "shell/graphics_utils.h"

namespace {

// Cairo hands over the PNG in pieces, so each call appends to the vector passed as closure.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<BYTE>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// A 2 x 2 PNG: opaque blue, and red at alpha 128 in the other three pixels.
const std::vector<BYTE>& IconPng() {
    // Built on first use and kept until the program ends, so the pointer given to the resource
    // table in SetUpTestSuite stays valid for all tests.
    static const std::vector<BYTE> bytes = [] {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
        // Cairo needs a flush before its pixels are touched directly and a mark_dirty afterwards,
        // so that it does not work from stale contents.
        cairo_surface_flush(s);
        auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
        // The stride is in bytes; divided by 4 it steps one row in an array of 32-bit pixels.
        int stride = cairo_image_surface_get_stride(s) / 4;
        px[0] = 0xFF0000FFu;
        // ARGB32 holds premultiplied colour, so full red at alpha 128 is stored as red 0x80, not
        // 0xFF.
        px[1] = px[stride] = px[stride + 1] = 0x80800000u;
        cairo_surface_mark_dirty(s);
        std::vector<BYTE> out;
        cairo_surface_write_to_png_stream(s, AppendBytes, &out);
        cairo_surface_destroy(s);
        return out;
    }();
    return bytes;
}

const BYTE kNotAnImage[] = "not an image";

class GraphicsUtilsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Three resources for the loader: a valid PNG, bytes that are no image, and a valid
        // pointer with a size of 0.
        PlatformResource_Register(9001, RT_RCDATA, IconPng().data(), IconPng().size());
        PlatformResource_Register(9002, RT_RCDATA, kNotAnImage, sizeof kNotAnImage);
        PlatformResource_Register(9003, RT_RCDATA, IconPng().data(), 0);
    }
    void SetUp() override {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
        // If an ASSERT fails here the test body is skipped but TearDown still runs, which is why
        // the members start as null.
        ASSERT_EQ(PlatformD2D_CreateSurfaceRenderTarget(surface, 96, &target), S_OK);
        ASSERT_EQ(DWrite_GetSharedFactory(&factory), S_OK);
    }
    void TearDown() override {
        // The interfaces are released before the surface that the target draws into.
        SafeRelease(factory);
        SafeRelease(target);
        cairo_surface_destroy(surface);
    }

    cairo_surface_t* surface = nullptr;
    ID2D1RenderTarget* target = nullptr;
    IDWriteFactory* factory = nullptr;
};

}  // namespace

TEST_F(GraphicsUtilsTest, WrappersAnswerNullInterfacesWithoutCallingThrough) {
    // Made-up addresses that are only compared, never followed. Starting from null would not show
    // whether a failed call had cleared the out pointer.
    auto* sentinelFormat = reinterpret_cast<IDWriteTextFormat*>(0x10);
    auto* sentinelLayout = reinterpret_cast<IDWriteTextLayout*>(0x20);
    IDWriteTextFormat* format = sentinelFormat;
    IDWriteTextLayout* layout = sentinelLayout;
    DWRITE_TEXT_METRICS metrics{};
    // A hit test answers 0 or 1, so 7 shows that the failed call left the values alone.
    int trailing = 7, inside = 7;

    EXPECT_EQ(DWrite_CreateTextFormat(nullptr, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                      DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, 12, u"", &format),
              E_POINTER);
    EXPECT_EQ(DWrite_CreateTextFormat(factory, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                      DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, 12, u"", nullptr),
              E_POINTER);
    EXPECT_EQ(DWrite_CreateTextFormat(factory, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                      DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, -1, u"", &format),
              E_INVALIDARG);  // a failed call leaves the out pointer alone
    EXPECT_EQ(format, sentinelFormat);
    EXPECT_EQ(DWrite_CreateTextLayout(factory, u"x", 1, nullptr, 100, 100, &layout), E_POINTER);
    EXPECT_EQ(DWrite_CreateTextLayout(nullptr, u"x", 1, nullptr, 100, 100, &layout), E_POINTER);
    EXPECT_EQ(layout, sentinelLayout);
    EXPECT_EQ(DWrite_CreateTypography(nullptr), nullptr);
    EXPECT_FALSE(DWrite_AddFontFeature(nullptr, DWRITE_FONT_FEATURE_TAG_TABULAR_FIGURES, 1));
    EXPECT_EQ(DWrite_SetTextAlignment(nullptr, DWRITE_TEXT_ALIGNMENT_CENTER), E_POINTER);
    EXPECT_EQ(DWrite_SetParagraphAlignment(nullptr, DWRITE_PARAGRAPH_ALIGNMENT_CENTER), E_POINTER);
    EXPECT_EQ(DWrite_SetWordWrapping(nullptr, DWRITE_WORD_WRAPPING_NO_WRAP), E_POINTER);
    EXPECT_EQ(DWrite_GetLayoutMetrics(nullptr, &metrics), E_POINTER);
    EXPECT_EQ(DWrite_HitTestPoint(nullptr, 0, 0, &trailing, &inside, nullptr), E_POINTER);
    EXPECT_EQ(trailing, 7);
    EXPECT_EQ(DWrite_SetTypography(nullptr, nullptr, 0, 1), E_POINTER);
    // Drawing returns nothing, so these two calls pass by coming back, first without a target and
    // then without a bitmap.
    D2D_DrawBitmap(nullptr, nullptr, 0, 0, 1, 1, 1.0f);
    D2D_DrawBitmap(target, nullptr, 0, 0, 1, 1, 1.0f);
    EXPECT_EQ(SafeRelease(nullptr), 0u);
    Com_Release(nullptr);

    // With real objects the wrappers forward.
    ASSERT_EQ(DWrite_CreateTextFormat(factory, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                      DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, 12, u"en-us", &format),
              S_OK);
    EXPECT_EQ(DWrite_SetWordWrapping(format, DWRITE_WORD_WRAPPING_NO_WRAP), S_OK);
    ASSERT_EQ(DWrite_CreateTextLayout(factory, u"abc", 3, format, 100, 20, &layout), S_OK);
    EXPECT_EQ(DWrite_GetLayoutMetrics(layout, nullptr), E_POINTER);
    IDWriteTypography* typography = DWrite_CreateTypography(factory);
    ASSERT_NE(typography, nullptr);
    EXPECT_TRUE(DWrite_AddFontFeature(typography, DWRITE_FONT_FEATURE_TAG_TABULAR_FIGURES, 1));
    // Start 0 and length 3 cover the whole text "abc".
    EXPECT_EQ(DWrite_SetTypography(layout, typography, 0, 3), S_OK);
    EXPECT_EQ(DWrite_SetTypography(layout, nullptr, 0, 3), E_POINTER);
    ASSERT_EQ(DWrite_GetLayoutMetrics(layout, &metrics), S_OK);
    DWRITE_HIT_TEST_METRICS hit{};
    // A point 10 to the right of the text picks the nearest character, c at position 2, on its
    // trailing side and not inside.
    ASSERT_EQ(DWrite_HitTestPoint(layout, metrics.width + 10, 5, &trailing, &inside, &hit), S_OK);
    EXPECT_EQ(trailing, 1);
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(hit.textPosition, 2u);
    EXPECT_EQ(DWrite_HitTestPoint(layout, 1, 5, nullptr, nullptr, nullptr), S_OK);  // the outs are optional
    typography->AddRef();
    // The creator, the layout and the AddRef above make three references, so this release leaves
    // two. The next one drops the creator's, and the layout's goes with the layout.
    EXPECT_EQ(SafeRelease(typography), 2u);  // the layout holds one more
    Com_Release(typography);
    Com_Release(layout);
    Com_Release(format);
}

TEST_F(GraphicsUtilsTest, SharedFactoryIsOneObjectWithAReferencePerCall) {
    IDWriteFactory* second = nullptr;
    ASSERT_EQ(DWrite_GetSharedFactory(&second), S_OK);
    EXPECT_EQ(second, factory);
    // The process's reference and the two callers'.
    EXPECT_EQ(second->AddRef(), 4u);
    EXPECT_EQ(SafeRelease(second), 3u);
    EXPECT_EQ(SafeRelease(second), 2u);
    EXPECT_EQ(DWrite_GetSharedFactory(nullptr), E_POINTER);

    IWICImagingFactory* imaging = Wic_GetFactory();
    ASSERT_NE(imaging, nullptr);
    // Repeated calls give the same object, and unlike the text factory above the test releases
    // neither result.
    EXPECT_EQ(Wic_GetFactory(), imaging);
}

TEST_F(GraphicsUtilsTest, PngResourceBecomesAPremultipliedBitmapOfTheTarget) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    ASSERT_NE(instance, nullptr);
    ID2D1Bitmap* bitmap = LoadPngFromResource(instance, 9001, target);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetPixelSize().width, 2u);
    EXPECT_EQ(bitmap->GetPixelSize().height, 2u);

    target->BeginDraw();
    target->Clear(D2D1::ColorF(1, 1, 1));
    // Each source pixel covers a 4 x 4 block, so the corners checked below lie well away from the
    // edges between colours.
    D2D_DrawBitmap(target, bitmap, 0, 0, 8, 8, 1.0f);  // scaled up 4 times
    D2D_DrawBitmap(target, bitmap, 0, 0, 0, 0, 1.0f);  // an empty rectangle draws nothing
    ASSERT_EQ(target->EndDraw(), S_OK);
    EXPECT_EQ(PixelAt(surface, 0, 0), kBlue);
    // Red at alpha 128 over white leaves 255 - 128 = 127 of the white in each channel. Red adds
    // its own 128 and returns to 255, while green and blue stay at 127; the tolerance of 1 allows
    // for rounding.
    EXPECT_TRUE(Near(PixelAt(surface, 7, 7), {255, 127, 127, 255}, 1)) << PixelAt(surface, 7, 7);
    Com_Release(bitmap);

    // Failures return null and leave nothing alive behind.
    Wic_GetFactory();
    // Counted after the call above, so that a shared imaging factory created on first use is not
    // mistaken for a leak.
    long alive = PlatformUnknown::PlatformLiveObjects();
    EXPECT_EQ(LoadPngFromResource(instance, 9999, target), nullptr);  // no such resource
    EXPECT_EQ(LoadPngFromResource(instance, 9002, target), nullptr);  // not a PNG
    EXPECT_EQ(LoadPngFromResource(instance, 9003, target), nullptr);  // empty
    EXPECT_EQ(LoadPngFromResource(nullptr, 9001, target), nullptr);
    EXPECT_EQ(LoadPngFromResource(instance, 9001, nullptr), nullptr);
    // An equal count shows that each failed load released whatever objects it had created before
    // giving up.
    EXPECT_EQ(PlatformUnknown::PlatformLiveObjects(), alive);
}
