// PNG decoding through the imaging factory: straight BGRA frames, the
// conversion to premultiplied BGRA, and the errors for bytes that are no PNG.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pixels.h"
#include "support/process_memory.h"
#include "platform/d2d.h"
#include "platform/wic.h"

namespace {

// Cairo may hand over the encoded file in several pieces, so each call adds to the end of the
// vector that the closure points at, and the pieces stay in order.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<BYTE>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// A 4 x 1 PNG with an opaque, a half-transparent, a transparent and a faint pixel.
std::vector<BYTE> FourPixelPng() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 1);
    // Pixel memory is written directly between the flush and the mark-dirty call. The flush
    // finishes pending drawing, and the mark tells cairo that its view of the pixels is out of
    // date before the PNG is written.
    cairo_surface_flush(s);
    auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    px[0] = 0xFF0A141Eu;  // opaque (10, 20, 30)
    px[1] = 0x80800000u;  // red at alpha 128, premultiplied
    px[2] = 0x00000000u;
    px[3] = 0x40004000u;  // green at alpha 64, premultiplied
    cairo_surface_mark_dirty(s);
    std::vector<BYTE> bytes;
    // PNG stores straight alpha, so cairo undoes the premultiplication here: 0x80800000 is saved
    // as red 255 with alpha 128, and 0x40004000 as green 255 with alpha 64. The decode test
    // expects exactly these values from the frame.
    cairo_surface_write_to_png_stream(s, AppendBytes, &bytes);
    cairo_surface_destroy(s);
    return bytes;
}

// Bit-by-bit CRC-32 as PNG chunks use it. The complement on entry and on exit cancel out between
// calls, so an earlier result can be passed as crc to continue over more bytes.
uint32_t Crc32(const BYTE* data, size_t size, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Writes one chunk in the order PNG requires: big-endian length, four-letter type, data,
// big-endian CRC. The length counts the data alone, so IEND gets length 0.
void PutChunk(std::vector<BYTE>& png, const char* type, const std::vector<BYTE>& data) {
    auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<BYTE>(v >> shift));
    };
    put32(static_cast<uint32_t>(data.size()));
    // Taken after the length has been written, because the CRC covers the type and the data but
    // not the length.
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(Crc32(png.data() + start, png.size() - start));
}

// A valid, all-black 1-bit greyscale PNG of any size: a few kilobytes on disk
// however many pixels it declares.
std::vector<BYTE> BlackPng(uint32_t width, uint32_t height) {
    std::vector<BYTE> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<BYTE> header;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<BYTE>(v >> shift));
    header.insert(header.end(), {1, 0, 0, 0, 0});  // bit depth 1, greyscale, no interlace
    PutChunk(png, "IHDR", header);

    GZlibCompressor* zlib = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
    // The bits are rounded up to whole bytes: a width of 64 gives 1 + 8 = 9 bytes, and 16385 gives
    // 1 + 2049 = 2050. The same zero row serves every line, so memory use here does not grow with
    // the height by a full image.
    std::vector<BYTE> row(1 + (width + 7) / 8, 0);  // filter byte, then the bits
    std::vector<BYTE> compressed, buffer(1 << 16);
    // Runs one pass more than there are rows. The extra pass supplies no input and signals the
    // end, which makes the compressor write out what it still holds. With height 0 it is the only
    // pass and yields an empty zlib stream.
    for (uint32_t y = 0; y <= height; ++y) {
        bool last = y == height;
        size_t offset = 0;
        for (;;) {
            gsize read = 0, written = 0;
            GConverterResult r = g_converter_convert(
                G_CONVERTER(zlib), last ? nullptr : row.data() + offset, last ? 0 : row.size() - offset,
                buffer.data(), buffer.size(), last ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read,
                &written, nullptr);
            compressed.insert(compressed.end(), buffer.begin(), buffer.begin() + static_cast<long>(written));
            offset += read;
            // A row pass ends once its whole row has been consumed, which may take several calls.
            // The last pass has no input to count, so it continues until the compressor reports
            // that it has finished, emptying the output buffer each time.
            if (r == G_CONVERTER_ERROR || r == G_CONVERTER_FINISHED || (!last && offset == row.size())) break;
        }
    }
    g_object_unref(zlib);
    PutChunk(png, "IDAT", compressed);
    PutChunk(png, "IEND", {});
    return png;
}

// The resident-memory peak of this process in kilobytes, optionally reset to
// the current use first.
long PeakResidentKb(bool reset) {
    if (reset) tamborix::support::resetMemoryPeak();
    return static_cast<long>(tamborix::support::processMemoryMiB("VmHWM:") * 1024.0);
}

// The caller owns the returned reference and releases it when its test ends.
IWICImagingFactory* MakeFactory() {
    IWICImagingFactory* factory = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                               reinterpret_cast<LPVOID*>(&factory)),
              S_OK);
    return factory;
}

}  // namespace

// Follows one image through decoder, frame, converter and render target, and checks the pixel
// values at each stage, so a failure shows which step changed them.
TEST(ImageDecode, PngDecodesToExpectedPremultipliedPixels) {
    IWICImagingFactory* factory = MakeFactory();
    std::vector<BYTE> png = FourPixelPng();
    IStream* stream = SHCreateMemStream(png.data(), static_cast<UINT>(png.size()));
    IWICBitmapDecoder* decoder = nullptr;
    ASSERT_EQ(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, &decoder), S_OK);
    IWICBitmapFrameDecode* frame = nullptr;
    ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
    IWICBitmapFrameDecode* missing = nullptr;
    // A PNG holds a single image here, so index 0 is the only frame.
    EXPECT_EQ(decoder->GetFrame(1, &missing), WINCODEC_ERR_FRAMEMISSING);

    // The frame itself has straight alpha.
    BYTE straight[16] = {};
    ASSERT_EQ(frame->CopyPixels(nullptr, 16, sizeof straight, straight), S_OK);
    // Bytes run blue, green, red, alpha, so the opaque pixel (10, 20, 30) reads 30, 20, 10, 255.
    // The colours of the translucent pixels are back at full strength, with 255 beside alpha 128
    // and 64.
    const BYTE expectedStraight[16] = {30, 20, 10, 255, 0, 0, 255, 128, 0, 0, 0, 0, 0, 255, 0, 64};
    EXPECT_EQ(std::vector<BYTE>(straight, straight + 16), std::vector<BYTE>(expectedStraight, expectedStraight + 16));

    IWICFormatConverter* converter = nullptr;
    ASSERT_EQ(factory->CreateFormatConverter(&converter), S_OK);
    ASSERT_EQ(converter->Initialize(frame, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeMedianCut),
              S_OK);
    BYTE premultiplied[16] = {};
    ASSERT_EQ(converter->CopyPixels(nullptr, 16, sizeof premultiplied, premultiplied), S_OK);
    // Each colour is multiplied by alpha / 255: red 255 at alpha 128 becomes 128, green 255 at
    // alpha 64 becomes 64, and the opaque pixel is unchanged.
    const BYTE expected[16] = {30, 20, 10, 255, 0, 0, 128, 128, 0, 0, 0, 0, 0, 64, 0, 64};
    EXPECT_EQ(std::vector<BYTE>(premultiplied, premultiplied + 16), std::vector<BYTE>(expected, expected + 16));
    // One row of four pixels needs 16 bytes, so a buffer of 8 must be refused even though the
    // stride is right.
    BYTE small[8] = {};
    EXPECT_EQ(converter->CopyPixels(nullptr, 16, sizeof small, small), WINCODEC_ERR_INSUFFICIENTBUFFER);

    // The converted image becomes a bitmap that draws the same pixels.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 1);
    ID2D1RenderTarget* rt = nullptr;
    ASSERT_EQ(PlatformD2D_CreateSurfaceRenderTarget(surface, 96, &rt), S_OK);
    ID2D1Bitmap* bitmap = nullptr;
    // The straight-alpha frame is refused as a bitmap source, which is why the converter has to
    // stand between decoder and render target.
    EXPECT_EQ(rt->CreateBitmapFromWicBitmap(frame, &bitmap), WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT);
    ASSERT_EQ(rt->CreateBitmapFromWicBitmap(converter, &bitmap), S_OK);
    EXPECT_EQ(bitmap->GetPixelSize().width, 4u);
    rt->BeginDraw();
    rt->Clear();
    // At 96 DPI the target rectangle matches the bitmap pixel for pixel, and the nearest-neighbour
    // mode blends no neighbours. Over the cleared surface the premultiplied values therefore
    // arrive unchanged and can be compared exactly.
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

TEST(ImageDecode, ImagesTooLargeAreRefusedWithoutDecodingThem) {
    IWICImagingFactory* factory = MakeFactory();
    struct Case {
        uint32_t width, height;
        HRESULT expected;
    };
    const Case cases[] = {
        {64, 48, S_OK},                                 // small: decodes
        {20000, 20000, WINCODEC_ERR_BADIMAGE},          // sides too long
        {16385, 1, WINCODEC_ERR_BADIMAGE},              // one side too long
        {16384, 4097, WINCODEC_ERR_BADIMAGE},           // sides allowed, too many pixels in all
        {0, 10, WINCODEC_ERR_BADIMAGE},                 // empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<BYTE> png = BlackPng(c.width, c.height);
        // The files stay small whatever size they declare, so a refusal cannot be explained by the
        // length of the data.
        EXPECT_LT(png.size(), 128u * 1024);
        IStream* stream = SHCreateMemStream(png.data(), static_cast<UINT>(png.size()));
        IWICBitmapDecoder* decoder = nullptr;
        // The peak is reset only after the PNG has been built, so the memory used for compressing
        // it is not charged to the decoder.
        long before = PeakResidentKb(true);
        EXPECT_EQ(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, &decoder),
                  c.expected);
        long peak = PeakResidentKb(false);
        // A reading of zero or less counts as no measurement, and the memory check is then
        // skipped.
        if (before > 0 && peak > 0) {
            // At four bytes per pixel, 20000 x 20000 would take about 1.6 GB and 16384 x 4097
            // about 268 MB, so decoding either before refusing it would break this bound. For
            // 16385 x 1 only the result code tells, as its pixels take about 64 KB.
            EXPECT_LT(peak - before, 64 * 1024);  // nowhere near the declared size
        }
        if (decoder) {
            UINT w = 0, h = 0;
            IWICBitmapFrameDecode* frame = nullptr;
            ASSERT_EQ(decoder->GetFrame(0, &frame), S_OK);
            frame->GetSize(&w, &h);
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
            frame->Release();
            decoder->Release();
        }
        stream->Release();
    }
    factory->Release();
}

TEST(ImageDecode, BytesThatAreNoPngAreRefused) {
    IWICImagingFactory* factory = MakeFactory();
    std::vector<BYTE> png = FourPixelPng();
    struct Case {
        std::vector<BYTE> bytes;
        HRESULT expected;
    };
    // The first two inputs lack the PNG signature, so no decoder is found for them. The shortened
    // file still starts with the signature: it is recognised as PNG and then fails as a bad image.
    const Case cases[] = {
        {{}, WINCODEC_ERR_COMPONENTNOTFOUND},
        {{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, WINCODEC_ERR_COMPONENTNOTFOUND},
        {std::vector<BYTE>(png.begin(), png.begin() + png.size() / 2), WINCODEC_ERR_BADIMAGE},  // cut short
    };
    for (const Case& c : cases) {
        IStream* stream = SHCreateMemStream(c.bytes.data(), static_cast<UINT>(c.bytes.size()));
        // Starts as a non-null dummy that is never dereferenced, so the null check below proves
        // that the failing call cleared the output pointer.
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
