#pragma once
// Shared drawing and text helpers of the front end: null-safe wrappers over
// single methods of the drawing, text and imaging objects, the process's one
// text factory and imaging factory, and PNG icons from embedded resources.
// UI thread only.

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/wic.h"

// Each wrapper forwards to one method; a null interface (or a required out
// pointer that is null) is answered as noted instead of being called through.

// E_POINTER for a null factory or out pointer; the out pointer is written only on success.
HRESULT DWrite_CreateTextFormat(IDWriteFactory* factory, const WCHAR* familyName, IDWriteFontCollection* collection,
                                DWRITE_FONT_WEIGHT weight, DWRITE_FONT_STYLE style, DWRITE_FONT_STRETCH stretch,
                                FLOAT size, const WCHAR* localeName, IDWriteTextFormat** textFormat);
// E_POINTER for a null factory, format or out pointer; the out pointer is written only on success.
HRESULT DWrite_CreateTextLayout(IDWriteFactory* factory, const WCHAR* text, UINT32 length, IDWriteTextFormat* format,
                                FLOAT maxWidth, FLOAT maxHeight, IDWriteTextLayout** textLayout);
// The new typography (owned by the caller) or null.
IDWriteTypography* DWrite_CreateTypography(IDWriteFactory* factory);
// True when the feature was added.
bool DWrite_AddFontFeature(IDWriteTypography* typography, DWRITE_FONT_FEATURE_TAG tag, UINT32 parameter);
HRESULT DWrite_SetTextAlignment(IDWriteTextFormat* format, DWRITE_TEXT_ALIGNMENT alignment);
HRESULT DWrite_SetParagraphAlignment(IDWriteTextFormat* format, DWRITE_PARAGRAPH_ALIGNMENT alignment);
HRESULT DWrite_SetWordWrapping(IDWriteTextFormat* format, DWRITE_WORD_WRAPPING wrapping);
HRESULT DWrite_GetLayoutMetrics(IDWriteTextLayout* layout, DWRITE_TEXT_METRICS* metrics);
// On success the flags are stored as 0 or 1 into the outs that are not null,
// and the hit-test metrics into the record when it is not null.
HRESULT DWrite_HitTestPoint(IDWriteTextLayout* layout, FLOAT x, FLOAT y, int* isTrailingHit, int* isInside,
                            DWRITE_HIT_TEST_METRICS* metrics);
HRESULT DWrite_SetTypography(IDWriteTextLayout* layout, IDWriteTypography* typography, UINT32 start, UINT32 length);
// The whole bitmap into the rectangle, linear interpolation; nothing for a null target or bitmap.
void D2D_DrawBitmap(ID2D1RenderTarget* target, ID2D1Bitmap* bitmap, FLOAT left, FLOAT top, FLOAT right, FLOAT bottom,
                    FLOAT opacity);
// The new reference count; 0 for null.
ULONG SafeRelease(IUnknown* object);
// Releases a held interface, if any, and clears the pointer.
template <typename T>
void ReleaseAndClear(T*& object) {
    if (object) object->Release();
    object = nullptr;
}
void Com_Release(IUnknown* object);

// The process's text factory, made on first request and kept for the process's
// life; each successful call stores it with one reference for the caller.
// A failed creation returns its result, stores nothing, and is retried next time.
HRESULT DWrite_GetSharedFactory(IDWriteFactory** factory);
// The process's imaging factory (not to be released by callers), or null when it cannot be made.
IWICImagingFactory* Wic_GetFactory();
// The embedded PNG resource (RT_RCDATA) as a new bitmap of the target, owned by
// the caller, or null when it is missing, empty, undecodable or cannot be converted.
ID2D1Bitmap* LoadPngFromResource(HINSTANCE instance, int resourceId, ID2D1RenderTarget* target);
