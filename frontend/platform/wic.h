#pragma once
// Imaging: PNG images decoded into BGRA pixels and converted to premultiplied
// BGRA for bitmaps, memory streams, the imaging factory made by
// CoCreateInstance, and the data resources embedded in the executable.

#include <vector>

#include "platform/d2d_com.h"

typedef GUID WICPixelFormatGUID;
typedef const GUID& REFWICPixelFormatGUID;

extern const GUID GUID_WICPixelFormat32bppBGRA;   // straight alpha
extern const GUID GUID_WICPixelFormat32bppPBGRA;  // premultiplied alpha
extern const GUID GUID_ContainerFormatPng;
extern const CLSID CLSID_WICImagingFactory;
extern const CLSID CLSID_WICImagingFactory2;
extern const IID IID_IWICImagingFactory;

constexpr HRESULT WINCODEC_ERR_WRONGSTATE = static_cast<HRESULT>(0x88982F04u);
constexpr HRESULT WINCODEC_ERR_NOTINITIALIZED = static_cast<HRESULT>(0x88982F0Cu);
constexpr HRESULT WINCODEC_ERR_FRAMEMISSING = static_cast<HRESULT>(0x88982F62u);
constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = static_cast<HRESULT>(0x88982F50u);
constexpr HRESULT WINCODEC_ERR_BADIMAGE = static_cast<HRESULT>(0x88982F60u);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT = static_cast<HRESULT>(0x88982F80u);
constexpr HRESULT WINCODEC_ERR_INSUFFICIENTBUFFER = static_cast<HRESULT>(0x88982F8Cu);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT STG_E_INVALIDFUNCTION = static_cast<HRESULT>(0x80030001u);

enum WICDecodeOptions { WICDecodeMetadataCacheOnDemand = 0, WICDecodeMetadataCacheOnLoad = 1 };
enum WICBitmapDitherType { WICBitmapDitherTypeNone = 0, WICBitmapDitherTypeSolid = 0 };
enum WICBitmapPaletteType {
    WICBitmapPaletteTypeCustom = 0,
    WICBitmapPaletteTypeMedianCut = 1,
    WICBitmapPaletteTypeFixedBW = 2,
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

struct WICRect {
    INT X;
    INT Y;
    INT Width;
    INT Height;
};

// ---- streams ----

enum STREAM_SEEK { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };

class IStream : public PlatformUnknown {
public:
    // Reads up to cb bytes; *pcbRead (optional) gets the count, S_FALSE when short.
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead);
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition);
    ULONGLONG PlatformSize() const { return data_.size(); }

private:
    explicit IStream(std::vector<BYTE> data) : data_(std::move(data)) {}
    std::vector<BYTE> data_;
    size_t position_ = 0;
    friend IStream* SHCreateMemStream(const BYTE*, UINT);
};

// A stream over a copy of the bytes; null for null input with a size.
IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit);

// ---- bitmaps ----

class IWICPalette;

class IWICBitmapSource : public PlatformUnknown {
public:
    virtual HRESULT GetSize(UINT* width, UINT* height) = 0;
    virtual HRESULT GetPixelFormat(WICPixelFormatGUID* pixelFormat) = 0;
    // Copies the rectangle (null: all) as rows of stride bytes.
    virtual HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) = 0;
};

// One decoded image: 32-bit BGRA with straight alpha.
class IWICBitmapFrameDecode : public IWICBitmapSource {
public:
    HRESULT GetSize(UINT* width, UINT* height) override;
    HRESULT GetPixelFormat(WICPixelFormatGUID* pixelFormat) override;
    HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) override;
    const std::vector<BYTE>& PlatformPixels() const { return pixels_; }

private:
    IWICBitmapFrameDecode(UINT width, UINT height, std::vector<BYTE> pixels)
        : width_(width), height_(height), pixels_(std::move(pixels)) {}
    UINT width_, height_;
    std::vector<BYTE> pixels_;
    friend class IWICImagingFactory;
};

class IWICBitmapDecoder : public PlatformUnknown {
public:
    ~IWICBitmapDecoder() override;
    HRESULT GetContainerFormat(GUID* containerFormat);
    HRESULT GetFrameCount(UINT* count);
    HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** bitmapFrame);

private:
    explicit IWICBitmapDecoder(IWICBitmapFrameDecode* frame) : frame_(frame) {}
    IWICBitmapFrameDecode* frame_;
    friend class IWICImagingFactory;
};

class IWICFormatConverter : public IWICBitmapSource {
public:
    ~IWICFormatConverter() override;
    HRESULT Initialize(IWICBitmapSource* source, REFWICPixelFormatGUID dstFormat, WICBitmapDitherType dither,
                       IWICPalette* palette, double alphaThresholdPercent, WICBitmapPaletteType paletteTranslate);
    HRESULT GetSize(UINT* width, UINT* height) override;
    HRESULT GetPixelFormat(WICPixelFormatGUID* pixelFormat) override;
    HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) override;

private:
    IWICFormatConverter() = default;
    IWICBitmapSource* source_ = nullptr;
    WICPixelFormatGUID format_{};
    friend class IWICImagingFactory;
};

class IWICImagingFactory : public PlatformUnknown {
public:
    // Decodes a PNG image from the stream's current position to its end.
    HRESULT CreateDecoderFromStream(IStream* stream, const GUID* vendor, WICDecodeOptions metadataOptions,
                                    IWICBitmapDecoder** decoder);
    HRESULT CreateFormatConverter(IWICFormatConverter** formatConverter);

private:
    IWICImagingFactory() = default;
    friend HRESULT CoCreateInstance(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
};

// Makes the imaging factory (CLSID_WICImagingFactory or ...2, IID_IWICImagingFactory);
// every other class is not registered.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// ---- embedded resources ----

struct PlatformResource;
typedef PlatformResource* HRSRC;
typedef HANDLE HGLOBAL;
#define RT_RCDATA (reinterpret_cast<LPCWSTR>(static_cast<UINT_PTR>(10)))

// Registers bytes embedded in the executable as the resource (id, type);
// the bytes must live as long as the process. Returns true, for use in a
// static initialiser; a second registration of the same id and type replaces the first.
bool PlatformResource_Register(UINT_PTR id, LPCWSTR type, const BYTE* data, size_t size);

// Integer ids only (MAKEINTRESOURCEW); the module is not consulted, as all
// resources live in the one executable.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL resourceData);
DWORD SizeofResource(HMODULE module, HRSRC resource);
