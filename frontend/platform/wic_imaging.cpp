// The imaging factory: PNG decoding with gdk-pixbuf into straight BGRA frames,
// and the converter to premultiplied BGRA.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/wic.h"

// Turns a PNG stream into pixels in steps: CoCreateInstance makes the factory, the factory reads
// and decodes the whole image at once, and the decoder hands out its single frame of straight
// BGRA. A converter wraps any source in one of the two 32-bit formats and does its work only when
// pixels are copied, so it must be initialized first. Frames and converters share CopyRect for
// checking the caller's rectangle and buffer. Objects are tied together by reference counts: a
// decoder holds its frame and a converter its source.
const GUID GUID_WICPixelFormat32bppBGRA = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};
const GUID GUID_WICPixelFormat32bppPBGRA = {0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x10}};
const GUID GUID_ContainerFormatPng = {0x1b7cfaf4, 0x713f, 0x473c, {0xbb, 0xcd, 0x61, 0x37, 0x42, 0x5f, 0xae, 0xaf}};
const CLSID CLSID_WICImagingFactory = {0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
const CLSID CLSID_WICImagingFactory2 = {0x317d06e8, 0x5f24, 0x433d, {0xbd, 0xf7, 0x79, 0xce, 0x68, 0xd8, 0xab, 0xc2}};
const IID IID_IWICImagingFactory = {0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};

namespace {

// Largest image accepted, in pixels per side and in all: icons are small, and
// this bounds what a damaged or hostile image can make us allocate.
constexpr int kMaxImageSide = 16384;
// The sides alone would allow 16384 x 16384, four times this total; 16384 x 4096 is exactly at the
// limit. At 4 bytes a pixel that is 256 MiB, which still fits a UINT.
constexpr uint64_t kMaxImagePixels = 64ull * 1024 * 1024;
constexpr ULONGLONG kMaxEncodedBytes = 64ull * 1024 * 1024;

constexpr BYTE kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Checks a copy request and copies rows of 4-byte pixels out of a whole image.
HRESULT CopyRect(const std::vector<BYTE>& pixels, UINT width, UINT height, const WICRect* rect, UINT stride,
                 UINT bufferSize, BYTE* buffer) {
    if (!buffer) return E_INVALIDARG;
    // No rectangle means the whole image.
    WICRect r = rect ? *rect : WICRect{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
    if (r.X < 0 || r.Y < 0 || r.Width < 0 || r.Height < 0 || static_cast<UINT>(r.X + r.Width) > width ||
        static_cast<UINT>(r.Y + r.Height) > height)
        return E_INVALIDARG;
    UINT rowBytes = static_cast<UINT>(r.Width) * 4;
    if (stride < rowBytes) return E_INVALIDARG;
    // The last row needs no padding after it: 3 pixels by 2 rows at a stride of 16 need 16 + 12 =
    // 28 bytes. Height 0 is left out because Height - 1 would wrap round in the unsigned product.
    if (r.Height > 0 && static_cast<ULONGLONG>(stride) * (r.Height - 1) + rowBytes > bufferSize)
        return WINCODEC_ERR_INSUFFICIENTBUFFER;
    for (INT y = 0; y < r.Height; ++y)
        std::memcpy(buffer + static_cast<size_t>(y) * stride,
                    pixels.data() + (static_cast<size_t>(r.Y + y) * width + r.X) * 4, rowBytes);
    return S_OK;
}

// Takes 64-bit values, and tests the sides before the product, so the multiplication cannot
// overflow.
bool SizeAccepted(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
           width * height <= kMaxImagePixels;
}

// Bytes 00 00 01 00 give 256. Each byte is widened first, since a plain BYTE would be shifted as a
// signed int.
uint32_t BigEndian32(const BYTE* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The size a PNG declares in its header chunk, which must come first after the
// signature; false when there is none. Read before decoding, so that an image
// too large to accept costs nothing to refuse.
bool PngHeaderSize(const std::vector<BYTE>& bytes, uint32_t* width, uint32_t* height) {
    // 8 + 8 + 8 = 24 bytes: the chunk type is at offset 12, the width at 16 and the height at 20.
    // The signature itself is not compared here; CreateDecoderFromStream has done that.
    constexpr size_t kHeaderEnd = sizeof kPngSignature + 8 + 8;  // length, type, width, height
    if (bytes.size() < kHeaderEnd || std::memcmp(bytes.data() + sizeof kPngSignature + 4, "IHDR", 4) != 0)
        return false;
    *width = BigEndian32(bytes.data() + sizeof kPngSignature + 8);
    *height = BigEndian32(bytes.data() + sizeof kPngSignature + 12);
    return true;
}

// Decodes PNG bytes into straight BGRA; false when they are no valid PNG image
// or one larger than we accept.
bool DecodePng(const std::vector<BYTE>& bytes, UINT* width, UINT* height, std::vector<BYTE>* bgra) {
    uint32_t declaredWidth = 0, declaredHeight = 0;
    if (!PngHeaderSize(bytes, &declaredWidth, &declaredHeight) || !SizeAccepted(declaredWidth, declaredHeight))
        return false;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader) {
        g_clear_error(&error);
        return false;
    }
    // The loader reports through error only once, so the close below gets a null pointer if the
    // write has already failed.
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    // The close stands before && so that it runs even after a failed write: a loader must be
    // closed before its last reference goes. It can also fail itself, when the data ends too
    // early.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    g_clear_error(&error);
    // The loader owns this pixbuf; no reference is taken here.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
        int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        int channels = gdk_pixbuf_get_n_channels(pixbuf);
        bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
        // Checked again on the decoded size, because the loops and the allocation below use these
        // numbers and not the declared ones.
        if (w > 0 && h > 0 && SizeAccepted(static_cast<uint64_t>(w), static_cast<uint64_t>(h)) && channels >= 3) {
            bgra->resize(static_cast<size_t>(w) * h * 4);
            for (int y = 0; y < h; ++y) {
                // Rows may be padded, so the source moves by rowstride while the output is packed
                // at w * 4.
                const guchar* row = src + static_cast<size_t>(y) * rowstride;
                BYTE* out = bgra->data() + static_cast<size_t>(y) * w * 4;
                for (int x = 0; x < w; ++x) {
                    const guchar* p = row + static_cast<size_t>(x) * channels;
                    // The source is RGB and the output BGR: 10, 20, 30 without alpha becomes 30,
                    // 20, 10, 255.
                    out[4 * x + 0] = p[2];
                    out[4 * x + 1] = p[1];
                    out[4 * x + 2] = p[0];
                    out[4 * x + 3] = alpha ? p[3] : 255;
                }
            }
            *width = static_cast<UINT>(w);
            *height = static_cast<UINT>(h);
        } else {
            // From here pixbuf doubles as the success flag; null makes the function return false
            // with the outputs untouched.
            pixbuf = nullptr;
        }
    } else {
        pixbuf = nullptr;
    }
    // Frees the pixbuf too, so the pixels must be copied by now. The pointer is only compared with
    // null afterwards.
    g_object_unref(loader);
    return pixbuf != nullptr;
}

}  // namespace

// ---- frame and decoder ----

HRESULT IWICBitmapFrameDecode::GetSize(UINT* width, UINT* height) {
    if (!width || !height) return E_INVALIDARG;
    *width = width_;
    *height = height_;
    return S_OK;
}

HRESULT IWICBitmapFrameDecode::GetPixelFormat(WICPixelFormatGUID* pixelFormat) {
    if (!pixelFormat) return E_INVALIDARG;
    *pixelFormat = GUID_WICPixelFormat32bppBGRA;
    return S_OK;
}

HRESULT IWICBitmapFrameDecode::CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) {
    return CopyRect(pixels_, width_, height_, rect, stride, bufferSize, buffer);
}

// The constructor adds no reference, so this gives up the one passed in with the frame.
IWICBitmapDecoder::~IWICBitmapDecoder() { frame_->Release(); }

HRESULT IWICBitmapDecoder::GetContainerFormat(GUID* containerFormat) {
    if (!containerFormat) return E_INVALIDARG;
    *containerFormat = GUID_ContainerFormatPng;
    return S_OK;
}

HRESULT IWICBitmapDecoder::GetFrameCount(UINT* count) {
    if (!count) return E_INVALIDARG;
    *count = 1;
    return S_OK;
}

HRESULT IWICBitmapDecoder::GetFrame(UINT index, IWICBitmapFrameDecode** bitmapFrame) {
    if (!bitmapFrame) return E_INVALIDARG;
    *bitmapFrame = nullptr;
    if (index != 0) return WINCODEC_ERR_FRAMEMISSING;
    // The caller gets a reference of its own and must release it; the frame can then outlive the
    // decoder.
    frame_->AddRef();
    *bitmapFrame = frame_;
    return S_OK;
}

// ---- converter ----

IWICFormatConverter::~IWICFormatConverter() {
    if (source_) source_->Release();
}

HRESULT IWICFormatConverter::Initialize(IWICBitmapSource* source, REFWICPixelFormatGUID dstFormat,
                                        WICBitmapDitherType, IWICPalette*, double alphaThresholdPercent,
                                        WICBitmapPaletteType) {
    // A converter is bound to one source for life. A failed call leaves source_ null, so
    // Initialize may be tried again.
    if (source_) return WINCODEC_ERR_WRONGSTATE;
    if (!source || alphaThresholdPercent < 0 || alphaThresholdPercent > 100) return E_INVALIDARG;
    WICPixelFormatGUID from{};
    HRESULT hr = source->GetPixelFormat(&from);
    if (FAILED(hr)) return hr;
    bool fromKnown = from == GUID_WICPixelFormat32bppBGRA || from == GUID_WICPixelFormat32bppPBGRA;
    bool toKnown = dstFormat == GUID_WICPixelFormat32bppBGRA || dstFormat == GUID_WICPixelFormat32bppPBGRA;
    // Either format may be converted to either, itself included; equal formats pass the pixels
    // through unchanged.
    if (!fromKnown || !toKnown) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    // Held until the destructor, as the pixels are fetched from the source on each copy.
    source->AddRef();
    source_ = source;
    format_ = dstFormat;
    return S_OK;
}

HRESULT IWICFormatConverter::GetSize(UINT* width, UINT* height) {
    if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
    return source_->GetSize(width, height);
}

HRESULT IWICFormatConverter::GetPixelFormat(WICPixelFormatGUID* pixelFormat) {
    if (!pixelFormat) return E_INVALIDARG;
    if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
    *pixelFormat = format_;
    return S_OK;
}

HRESULT IWICFormatConverter::CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) {
    if (!source_) return WINCODEC_ERR_NOTINITIALIZED;
    UINT width = 0, height = 0;
    WICPixelFormatGUID from{};
    if (FAILED(source_->GetSize(&width, &height)) || FAILED(source_->GetPixelFormat(&from))) return E_FAIL;
    std::vector<BYTE> pixels(static_cast<size_t>(width) * height * 4);
    // Fetches the whole image, tightly packed, even for a small rectangle. Nothing is cached, so
    // each call pays for a full conversion.
    HRESULT hr = source_->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()), pixels.data());
    if (FAILED(hr)) return hr;
    bool premultiply = from == GUID_WICPixelFormat32bppBGRA && format_ == GUID_WICPixelFormat32bppPBGRA;
    bool unpremultiply = from == GUID_WICPixelFormat32bppPBGRA && format_ == GUID_WICPixelFormat32bppBGRA;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        unsigned a = pixels[i + 3];
        for (int c = 0; c < 3; ++c) {
            unsigned v = pixels[i + c];
            // Adding 127 rounds to the nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
            if (premultiply) pixels[i + c] = static_cast<BYTE>((v * a + 127) / 255);
            // The reverse, again rounded: 100 at alpha 128 gives (25500 + 64) / 128 = 199, so a
            // round trip can lose a step. A colour above its alpha is capped at 255, and alpha 0
            // gives 0 instead of a division by zero.
            if (unpremultiply) pixels[i + c] = static_cast<BYTE>(a ? std::min(255u, (v * 255 + a / 2) / a) : 0);
        }
    }
    // The rectangle and the buffer are checked only here, after the conversion.
    return CopyRect(pixels, width, height, rect, stride, bufferSize, buffer);
}

// ---- factory ----

HRESULT IWICImagingFactory::CreateDecoderFromStream(IStream* stream, const GUID*, WICDecodeOptions,
                                                    IWICBitmapDecoder** decoder) {
    if (!decoder) return E_INVALIDARG;
    *decoder = nullptr;
    if (!stream) return E_INVALIDARG;
    ULONGLONG position = 0;
    // Moving by 0 from the current place just asks for the position.
    stream->Seek(0, STREAM_SEEK_CUR, &position);
    ULONGLONG size = stream->PlatformSize();
    // The first test keeps the subtraction from wrapping; the second bounds the allocation below.
    if (position > size || size - position > kMaxEncodedBytes) return WINCODEC_ERR_BADIMAGE;
    std::vector<BYTE> bytes(static_cast<size_t>(size - position));
    ULONG read = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    // Keeps only the bytes really read, so a short read is judged by its content in the checks
    // that follow.
    bytes.resize(read);
    // Data that is not PNG gets this code of its own; a PNG that is damaged or too large gets
    // WINCODEC_ERR_BADIMAGE.
    if (bytes.size() < sizeof kPngSignature || std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0)
        return WINCODEC_ERR_COMPONENTNOTFOUND;
    UINT width = 0, height = 0;
    std::vector<BYTE> pixels;
    if (!DecodePng(bytes, &width, &height, &pixels)) return WINCODEC_ERR_BADIMAGE;
    *decoder = new IWICBitmapDecoder(new IWICBitmapFrameDecode(width, height, std::move(pixels)));
    return S_OK;
}

// The new converter has no source yet: until Initialize succeeds its size and pixel calls return
// WINCODEC_ERR_NOTINITIALIZED.
HRESULT IWICImagingFactory::CreateFormatConverter(IWICFormatConverter** formatConverter) {
    if (!formatConverter) return E_INVALIDARG;
    *formatConverter = new IWICFormatConverter();
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    // Both class ids lead to the same factory class.
    if (!(rclsid == CLSID_WICImagingFactory2) && !(rclsid == CLSID_WICImagingFactory)) return REGDB_E_CLASSNOTREG;
    // Only the one interface id is accepted; even a request for the base interface is refused.
    if (!(riid == IID_IWICImagingFactory)) return E_NOINTERFACE;
    *ppv = new IWICImagingFactory();
    return S_OK;
}
