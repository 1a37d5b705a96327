// Shared drawing and text helpers: wrappers, factories, PNG icons.

#include "shell/graphics_utils.h"

namespace {

// Null until the first successful DWrite_GetSharedFactory. It is tested and set without a lock,
// which relies on the calls coming from one thread.
IDWriteFactory* g_sharedTextFactory = nullptr;  // one reference kept for the process's life
IWICImagingFactory* g_imagingFactory = nullptr;  // kept for the process's life

}  // namespace

// The result goes through a local pointer, so a failed call leaves the caller's pointer as it was.
HRESULT DWrite_CreateTextFormat(IDWriteFactory* factory, const WCHAR* familyName, IDWriteFontCollection* collection,
                                DWRITE_FONT_WEIGHT weight, DWRITE_FONT_STYLE style, DWRITE_FONT_STRETCH stretch,
                                FLOAT size, const WCHAR* localeName, IDWriteTextFormat** textFormat) {
    if (!factory || !textFormat) return E_POINTER;
    IDWriteTextFormat* made = nullptr;
    HRESULT hr = factory->CreateTextFormat(familyName, collection, weight, style, stretch, size, localeName, &made);
    if (SUCCEEDED(hr)) *textFormat = made;
    return hr;
}

// The length counts UTF-16 units, so the text needs no terminator. As with the format, a local
// pointer keeps the caller's value on failure.
HRESULT DWrite_CreateTextLayout(IDWriteFactory* factory, const WCHAR* text, UINT32 length, IDWriteTextFormat* format,
                                FLOAT maxWidth, FLOAT maxHeight, IDWriteTextLayout** textLayout) {
    if (!factory || !format || !textLayout) return E_POINTER;
    IDWriteTextLayout* made = nullptr;
    HRESULT hr = factory->CreateTextLayout(text, length, format, maxWidth, maxHeight, &made);
    if (SUCCEEDED(hr)) *textLayout = made;
    return hr;
}

IDWriteTypography* DWrite_CreateTypography(IDWriteFactory* factory) {
    if (!factory) return nullptr;
    IDWriteTypography* typography = nullptr;
    return SUCCEEDED(factory->CreateTypography(&typography)) ? typography : nullptr;
}

bool DWrite_AddFontFeature(IDWriteTypography* typography, DWRITE_FONT_FEATURE_TAG tag, UINT32 parameter) {
    if (!typography) return false;
    return SUCCEEDED(typography->AddFontFeature(DWRITE_FONT_FEATURE{tag, parameter}));
}

HRESULT DWrite_SetTextAlignment(IDWriteTextFormat* format, DWRITE_TEXT_ALIGNMENT alignment) {
    // A null format gives E_POINTER, so a caller can tell it from a refusal by the format itself.
    return format ? format->SetTextAlignment(alignment) : E_POINTER;
}

HRESULT DWrite_SetParagraphAlignment(IDWriteTextFormat* format, DWRITE_PARAGRAPH_ALIGNMENT alignment) {
    return format ? format->SetParagraphAlignment(alignment) : E_POINTER;
}

HRESULT DWrite_SetWordWrapping(IDWriteTextFormat* format, DWRITE_WORD_WRAPPING wrapping) {
    return format ? format->SetWordWrapping(wrapping) : E_POINTER;
}

HRESULT DWrite_GetLayoutMetrics(IDWriteTextLayout* layout, DWRITE_TEXT_METRICS* metrics) {
    if (!layout || !metrics) return E_POINTER;
    return layout->GetMetrics(metrics);
}

HRESULT DWrite_HitTestPoint(IDWriteTextLayout* layout, FLOAT x, FLOAT y, int* isTrailingHit, int* isInside,
                            DWRITE_HIT_TEST_METRICS* metrics) {
    if (!layout) return E_POINTER;
    // The interface wants all three outputs, while callers may pass null for those they don't
    // need; locals bridge the two.
    BOOL trailing = FALSE, inside = FALSE;
    DWRITE_HIT_TEST_METRICS hit{};
    HRESULT hr = layout->HitTestPoint(x, y, &trailing, &inside, &hit);
    // On failure the caller's values stay untouched.
    if (SUCCEEDED(hr)) {
        if (isTrailingHit) *isTrailingHit = trailing ? 1 : 0;
        if (isInside) *isInside = inside ? 1 : 0;
        if (metrics) *metrics = hit;
    }
    return hr;
}

HRESULT DWrite_SetTypography(IDWriteTextLayout* layout, IDWriteTypography* typography, UINT32 start, UINT32 length) {
    if (!layout || !typography) return E_POINTER;
    // Start and length count UTF-16 units of the layout's text.
    return layout->SetTypography(typography, DWRITE_TEXT_RANGE{start, length});
}

void D2D_DrawBitmap(ID2D1RenderTarget* target, ID2D1Bitmap* bitmap, FLOAT left, FLOAT top, FLOAT right, FLOAT bottom,
                    FLOAT opacity) {
    if (!target || !bitmap) return;
    D2D1_RECT_F destination = D2D1::RectF(left, top, right, bottom);
    // The null source rectangle selects the whole bitmap, which is scaled to the destination.
    // Drawing errors are not returned here but surface at the target's EndDraw.
    target->DrawBitmap(bitmap, &destination, opacity, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
}

// The pointer comes by value, so the caller's own copy still holds the old address and has to be
// cleared by the caller; ReleaseAndClear does both.
ULONG SafeRelease(IUnknown* object) { return object ? object->Release() : 0; }

void Com_Release(IUnknown* object) {
    if (object) object->Release();
}

HRESULT DWrite_GetSharedFactory(IDWriteFactory** factory) {
    if (!factory) return E_POINTER;
    if (!g_sharedTextFactory) {
        IUnknown* made = nullptr;
        HRESULT hr = DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, IID_IDWriteFactory, &made);
        // A success without an object is turned into E_FAIL, so S_OK comes only with a usable
        // factory.
        if (FAILED(hr) || !made) return FAILED(hr) ? hr : E_FAIL;
        g_sharedTextFactory = static_cast<IDWriteFactory*>(made);
    }
    // The creation's reference stays with the global and this one goes to the caller. After the
    // first call the count held here is two, and a caller's release cannot end the shared object.
    g_sharedTextFactory->AddRef();
    *factory = g_sharedTextFactory;
    return S_OK;
}

// No reference is added for the caller, unlike the text factory. COM must already be initialised
// on the thread, or creation fails and null is returned; the next call tries again.
IWICImagingFactory* Wic_GetFactory() {
    if (!g_imagingFactory) {
        IWICImagingFactory* made = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<LPVOID*>(&made));
        if (FAILED(hr)) return nullptr;
        g_imagingFactory = made;
    }
    return g_imagingFactory;
}

ID2D1Bitmap* LoadPngFromResource(HINSTANCE instance, int resourceId, ID2D1RenderTarget* target) {
    if (!instance || !target) return nullptr;
    IWICImagingFactory* imaging = Wic_GetFactory();
    if (!imaging) return nullptr;

    // The resource's bytes.
    HRSRC resource = FindResourceW(instance, reinterpret_cast<LPCWSTR>(static_cast<UINT_PTR>(resourceId)), RT_RCDATA);
    // A resource id travels as a small integer in the name pointer, so no string is looked up.
    if (!resource) return nullptr;
    HGLOBAL loaded = LoadResource(instance, resource);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    DWORD size = SizeofResource(instance, resource);
    // The bytes belong to the loaded module and are not freed here.
    if (!bytes || size == 0) return nullptr;

    // Stream, decoder, first frame, conversion to premultiplied BGRA, bitmap;
    // everything but the bitmap is released on every path.
    IStream* stream = SHCreateMemStream(static_cast<const BYTE*>(bytes), size);
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    ID2D1Bitmap* bitmap = nullptr;
    // Each step runs only if all before it succeeded, so no step uses a null object. After the
    // first failure the remaining pointers stay null, which Com_Release accepts.
    bool ok = stream != nullptr;
    ok = ok && SUCCEEDED(imaging->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnLoad, &decoder));
    ok = ok && SUCCEEDED(decoder->GetFrame(0, &frame));
    ok = ok && SUCCEEDED(imaging->CreateFormatConverter(&converter));
    // Direct2D takes 32-bit premultiplied BGRA, whereas a PNG frame may be stored in another pixel
    // format.
    ok = ok && SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr,
                                               0.0, WICBitmapPaletteTypeMedianCut));
    // The bitmap belongs to the target's resources, so it has to be loaded again when the target
    // is replaced.
    ok = ok && SUCCEEDED(target->CreateBitmapFromWicBitmap(converter, nullptr, &bitmap));
    if (!ok) bitmap = nullptr;
    // Released in the reverse order of their making; the finished bitmap does not depend on them.
    Com_Release(converter);
    Com_Release(frame);
    Com_Release(decoder);
    Com_Release(stream);
    return bitmap;
}
