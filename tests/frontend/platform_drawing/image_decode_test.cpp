// PNG decoding through the imaging factory: straight BGRA frames, the
// conversion to premultiplied BGRA, and the errors for bytes that are no PNG.

#include <gtest/gtest.h>

#include <vector>

#include "pixels.h"
#include "platform/d2d.h"
#include "platform/wic.h"

namespace {

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<BYTE>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// A 4 x 1 PNG with an opaque, a half-transparent, a transparent and a faint pixel.
std::vector<BYTE> FourPixelPng() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 1);
    cairo_surface_flush(s);
    auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    px[0] = 0xFF0A141Eu;  // opaque (10, 20, 30)
    px[1] = 0x80800000u;  // red at alpha 128, premultiplied
    px[2] = 0x00000000u;
    px[3] = 0x40004000u;  // green at alpha 64, premultiplied
    cairo_surface_mark_dirty(s);
    std::vector<BYTE> bytes;
    cairo_surface_write_to_png_stream(s, AppendBytes, &bytes);
    cairo_surface_destroy(s);
    return bytes;
}

IWICImagingFactory* MakeFactory() {
    IWICImagingFactory* factory = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                               reinterpret_cast<LPVOID*>(&factory)),
              S_OK);
    return factory;
}

}  // namespace

TEST(ImageDecode, PngDecodesToExpectedPremultipliedPixels) {
    IWICImagingFactory* factory = MakeFactory();
    std::vector<BYTE> png = FourPixelPng();
    IStream* stream = SHCreateMemStream(png.data(), static_cast<UINT>(png.size()));
    IWICBitmapDecoder* decoder = nullptr;
    ASSERT_EQ(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, &decoder), S_OK);
    IWICBitmapFrameDecode* frame = nullptr;
    ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
    IWICBitmapFrameDecode* missing = nullptr;
    EXPECT_EQ(decoder->GetFrame(1, &missing), WINCODEC_ERR_FRAMEMISSING);

    // The frame itself has straight alpha.
    BYTE straight[16] = {};
    ASSERT_EQ(frame->CopyPixels(nullptr, 16, sizeof straight, straight), S_OK);
    const BYTE expectedStraight[16] = {30, 20, 10, 255, 0, 0, 255, 128, 0, 0, 0, 0, 0, 255, 0, 64};
    EXPECT_EQ(std::vector<BYTE>(straight, straight + 16), std::vector<BYTE>(expectedStraight, expectedStraight + 16));

    IWICFormatConverter* converter = nullptr;
    ASSERT_EQ(factory->CreateFormatConverter(&converter), S_OK);
    ASSERT_EQ(converter->Initialize(frame, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeMedianCut),
              S_OK);
    BYTE premultiplied[16] = {};
    ASSERT_EQ(converter->CopyPixels(nullptr, 16, sizeof premultiplied, premultiplied), S_OK);
    const BYTE expected[16] = {30, 20, 10, 255, 0, 0, 128, 128, 0, 0, 0, 0, 0, 64, 0, 64};
    EXPECT_EQ(std::vector<BYTE>(premultiplied, premultiplied + 16), std::vector<BYTE>(expected, expected + 16));
    BYTE small[8] = {};
    EXPECT_EQ(converter->CopyPixels(nullptr, 16, sizeof small, small), WINCODEC_ERR_INSUFFICIENTBUFFER);

    // The converted image becomes a bitmap that draws the same pixels.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 1);
    ID2D1RenderTarget* rt = nullptr;
    ASSERT_EQ(PlatformD2D_CreateSurfaceRenderTarget(surface, 96, &rt), S_OK);
    ID2D1Bitmap* bitmap = nullptr;
    EXPECT_EQ(rt->CreateBitmapFromWicBitmap(frame, &bitmap), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
    ASSERT_EQ(rt->CreateBitmapFromWicBitmap(converter, &bitmap), S_OK);
    EXPECT_EQ(bitmap->GetPixelSize().width, 4u);
    rt->BeginDraw();
    rt->Clear();
    rt->DrawBitmap(bitmap, D2D1::RectF(0, 0, 4, 1), 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR);
    ASSERT_EQ(rt->EndDraw(), S_OK);
    EXPECT_EQ(PixelAt(surface, 1, 0), (Pixel{128, 0, 0, 128}));
    EXPECT_EQ(PixelAt(surface, 3, 0), (Pixel{0, 64, 0, 64}));

    bitmap->Release();
    rt->Release();
    cairo_surface_destroy(surface);
    converter->Release();
    frame->Release();
    decoder->Release();
    stream->Release();
    factory->Release();
}

TEST(ImageDecode, BytesThatAreNoPngAreRefused) {
    IWICImagingFactory* factory = MakeFactory();
    std::vector<BYTE> png = FourPixelPng();
    struct Case {
        std::vector<BYTE> bytes;
        HRESULT expected;
    };
    const Case cases[] = {
        {{}, WINCODEC_ERR_COMPONENTNOTFOUND},
        {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, WINCODEC_ERR_COMPONENTNOTFOUND},
        {std::vector<BYTE>(png.begin(), png.begin() + png.size() / 2), WINCODEC_ERR_BADIMAGE},  // cut short
    };
    for (const Case& c : cases) {
        IStream* stream = SHCreateMemStream(c.bytes.data(), static_cast<UINT>(c.bytes.size()));
        IWICBitmapDecoder* decoder = reinterpret_cast<IWICBitmapDecoder*>(1);
        EXPECT_EQ(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, &decoder),
                  c.expected);
        EXPECT_EQ(decoder, nullptr);
        stream->Release();
    }
    IUnknown* other = nullptr;
    const CLSID unknownClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CoCreateInstance(unknownClass, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                               reinterpret_cast<LPVOID*>(&other)),
              REGDB_E_CLASSNOTREG);
    factory->Release();
}
