// Brushes, gradient stops and bitmaps, and the drawing factory.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/d2d.h"
#include "platform/wic.h"

namespace {

// sRGB encoding and decoding of one channel, for gradients interpolated in linear light.
double ToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
// The inverse of ToLinear, with the two branches meeting where the encoded value is about 0.04045.
// Halfway between black and white in linear light is 0.5, which encodes to about 0.735.
double FromLinear(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

// Modes other than wrap and mirror extend the end colours outwards.
cairo_extend_t ExtendOf(D2D1_EXTEND_MODE mode) {
    switch (mode) {
        case D2D1_EXTEND_MODE_WRAP: return CAIRO_EXTEND_REPEAT;
        case D2D1_EXTEND_MODE_MIRROR: return CAIRO_EXTEND_REFLECT;
        default: return CAIRO_EXTEND_PAD;
    }
}

// Both libraries list the coefficients in the same order, with the translation last, so no
// transposing is needed.
cairo_matrix_t CairoMatrixOf(const D2D1_MATRIX_3X2_F& m) {
    cairo_matrix_t c;
    cairo_matrix_init(&c, m._11, m._12, m._21, m._22, m._31, m._32);
    return c;
}

}  // namespace

// Null properties keep the default opacity and transform of the members.
ID2D1Brush::ID2D1Brush(const D2D1_BRUSH_PROPERTIES* properties) {
    if (properties) {
        opacity_ = properties->opacity;
        transform_ = properties->transform;
    }
}

void ID2D1SolidColorBrush::PlatformApply(cairo_t* cr) const {
    // Brush opacity multiplies the colour's own alpha: 0.5 and 0.5 give 0.25. The colour channels
    // stay unmultiplied, as cairo expects. The brush transform is not needed for a single colour.
    double alpha = std::clamp(static_cast<double>(color_.a) * opacity_, 0.0, 1.0);
    cairo_set_source_rgba(cr, color_.r, color_.g, color_.b, alpha);
}

void ID2D1GradientStopCollection::GetGradientStops(D2D1_GRADIENT_STOP* stops, UINT32 count) const {
    // Stops at whichever is smaller, the caller's count or the number stored; array entries beyond
    // that are left as they were. The order is that of creation, not sorted by position.
    for (UINT32 i = 0; i < count && i < stops_.size(); ++i) stops[i] = stops_[i];
}

ID2D1LinearGradientBrush::ID2D1LinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES& properties,
                                                   const D2D1_BRUSH_PROPERTIES* brushProperties,
                                                   ID2D1GradientStopCollection* stops)
    : ID2D1Brush(brushProperties), properties_(properties), stops_(stops) {
    // The brush shares the collection instead of copying it, so it must keep it alive until its
    // destructor releases it.
    stops_->AddRef();
}

ID2D1LinearGradientBrush::~ID2D1LinearGradientBrush() { stops_->Release(); }

void ID2D1LinearGradientBrush::GetGradientStopCollection(ID2D1GradientStopCollection** stops) const {
    // The caller receives a reference of its own and has to release it.
    stops_->AddRef();
    *stops = stops_;
}

// Builds a new cairo pattern on each call from the current stops, opacity and transform, and
// leaves it as the context's source.
void ID2D1LinearGradientBrush::PlatformApply(cairo_t* cr) const {
    cairo_pattern_t* p = cairo_pattern_create_linear(properties_.startPoint.x, properties_.startPoint.y,
                                                     properties_.endPoint.x, properties_.endPoint.y);
    // Sorted as a copy, since other brushes may share the collection and GetGradientStops returns
    // the original order.
    std::vector<D2D1_GRADIENT_STOP> stops = stops_->stops_;
    // Stability matters for stops at equal positions: their given order decides which colour is on
    // which side of a hard edge.
    std::stable_sort(stops.begin(), stops.end(),
                     [](const D2D1_GRADIENT_STOP& a, const D2D1_GRADIENT_STOP& b) { return a.position < b.position; });
    auto addStop = [&](double pos, double r, double g, double b, double a) {
        cairo_pattern_add_color_stop_rgba(p, pos, r, g, b, std::clamp(a * opacity_, 0.0, 1.0));
    };
    for (size_t i = 0; i < stops.size(); ++i) {
        const D2D1_GRADIENT_STOP& s = stops[i];
        // The first stop has no predecessor to blend from, so the extra stops start with the
        // second.
        if (stops_->gamma_ == D2D1_GAMMA_1_0 && i > 0) {
            // cairo interpolates the encoded values (gamma 2.2); for linear
            // light, put intermediate stops computed in linear space.
            const D2D1_GRADIENT_STOP& prev = stops[i - 1];
            constexpr int kSteps = 16;
            // Adds 15 stops strictly between each pair; the ends are added once by the line after
            // this block. For red going from 0 to 1 over positions 0 to 1, k = 8 puts about 0.735
            // at 0.5 where plain interpolation gives 0.5. Alpha is a coverage, not an encoded
            // light value, so it is mixed directly.
            for (int k = 1; k < kSteps; ++k) {
                double t = static_cast<double>(k) / kSteps;
                auto mix = [&](double a, double b) { return FromLinear(ToLinear(a) + (ToLinear(b) - ToLinear(a)) * t); };
                addStop(prev.position + (s.position - prev.position) * t, mix(prev.color.r, s.color.r),
                        mix(prev.color.g, s.color.g), mix(prev.color.b, s.color.b),
                        prev.color.a + (s.color.a - prev.color.a) * t);
            }
        }
        addStop(s.position, s.color.r, s.color.g, s.color.b, s.color.a);
    }
    cairo_pattern_set_extend(p, ExtendOf(stops_->extendMode_));
    // Pattern matrices map user space to pattern space: the inverse of the brush transform.
    cairo_matrix_t m = CairoMatrixOf(transform_);
    // A transform that cannot be inverted, such as a scale by zero, is left out and the gradient
    // is drawn as if the brush had none.
    if (cairo_matrix_invert(&m) == CAIRO_STATUS_SUCCESS) cairo_pattern_set_matrix(p, &m);
    // cairo ties the pattern to the matrix in force at this call, so the target's transform must
    // be set before. The context takes its own reference, which is why ours is dropped next.
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
}

// Ends the life of the surface that CreateBitmap made and handed over.
ID2D1Bitmap::~ID2D1Bitmap() { cairo_surface_destroy(surface_); }

D2D1_SIZE_U ID2D1Bitmap::GetPixelSize() const {
    return {static_cast<UINT32>(cairo_image_surface_get_width(surface_)),
            static_cast<UINT32>(cairo_image_surface_get_height(surface_))};
}

// The size in DIPs that DrawBitmap uses by default: 200 pixels at 192 DPI are 100 DIPs.
D2D1_SIZE_F ID2D1Bitmap::GetSize() const {
    D2D1_SIZE_U px = GetPixelSize();
    return {px.width * 96.0f / dpiX_, px.height * 96.0f / dpiY_};
}

void ID2D1Bitmap::GetDpi(FLOAT* dpiX, FLOAT* dpiY) const {
    *dpiX = dpiX_;
    *dpiY = dpiY_;
}

// ---- creation on a render target ----

HRESULT ID2D1RenderTarget::CreateSolidColorBrush(const D2D1_COLOR_F& color,
                                                 const D2D1_BRUSH_PROPERTIES* brushProperties,
                                                 ID2D1SolidColorBrush** solidColorBrush) {
    // Nothing here depends on an open frame or on this target's state, so brushes can be created
    // before BeginDraw.
    if (!solidColorBrush) return E_INVALIDARG;
    *solidColorBrush = new ID2D1SolidColorBrush(color, brushProperties);
    return S_OK;
}

HRESULT ID2D1RenderTarget::CreateGradientStopCollection(const D2D1_GRADIENT_STOP* gradientStops,
                                                        UINT32 gradientStopsCount, D2D1_GAMMA colorInterpolationGamma,
                                                        D2D1_EXTEND_MODE extendMode,
                                                        ID2D1GradientStopCollection** gradientStopCollection) {
    if (!gradientStopCollection) return E_INVALIDARG;
    *gradientStopCollection = nullptr;
    if (!gradientStops || gradientStopsCount == 0) return E_INVALIDARG;
    // The stops are copied, so the caller's array may go away after the call.
    std::vector<D2D1_GRADIENT_STOP> stops(gradientStops, gradientStops + gradientStopsCount);
    *gradientStopCollection = new ID2D1GradientStopCollection(std::move(stops), colorInterpolationGamma, extendMode);
    return S_OK;
}

HRESULT ID2D1RenderTarget::CreateLinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES& properties,
                                                     const D2D1_BRUSH_PROPERTIES* brushProperties,
                                                     ID2D1GradientStopCollection* gradientStopCollection,
                                                     ID2D1LinearGradientBrush** linearGradientBrush) {
    if (!linearGradientBrush) return E_INVALIDARG;
    *linearGradientBrush = nullptr;
    // The output was nulled first, so a caller that ignores the error holds null rather than a
    // stale pointer.
    if (!gradientStopCollection) return E_INVALIDARG;
    *linearGradientBrush = new ID2D1LinearGradientBrush(properties, brushProperties, gradientStopCollection);
    return S_OK;
}

HRESULT ID2D1RenderTarget::CreateBitmap(D2D1_SIZE_U size, const void* srcData, UINT32 pitch,
                                        const D2D1_BITMAP_PROPERTIES& bitmapProperties, ID2D1Bitmap** bitmap) {
    if (!bitmap) return E_INVALIDARG;
    *bitmap = nullptr;
    // These limits also keep the byte arithmetic small: the longest row is 32767 * 4 = 131068
    // bytes.
    if (size.width == 0 || size.height == 0 || size.width > 32767 || size.height > 32767) return E_INVALIDARG;
    if (bitmapProperties.pixelFormat.format != DXGI_FORMAT_UNKNOWN &&
        bitmapProperties.pixelFormat.format != DXGI_FORMAT_B8G8R8A8_UNORM)
        return E_INVALIDARG;
    // A row has to hold 4 bytes per pixel: width 10 needs a pitch of at least 40, and a pitch of
    // 48 means 8 padding bytes that are not copied.
    if (srcData && pitch < size.width * 4) return E_INVALIDARG;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size.width),
                                                          static_cast<int>(size.height));
    // cairo reports failure through an error surface, not a null pointer, so the status is what
    // must be checked.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return E_OUTOFMEMORY;
    }
    // Without source data the bitmap stays fully transparent, as cairo clears new image surfaces.
    if (srcData) {
        // cairo requires a flush before its pixels are touched directly and mark_dirty afterwards,
        // or it may work from stale content.
        cairo_surface_flush(surface);
        unsigned char* dst = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        // Copied row by row because cairo chooses its own stride, which need not equal the
        // caller's pitch.
        for (UINT32 y = 0; y < size.height; ++y)
            std::memcpy(dst + static_cast<size_t>(y) * stride, static_cast<const unsigned char*>(srcData) + y * pitch,
                        size.width * 4);
        cairo_surface_mark_dirty(surface);
    }
    FLOAT dpiX = bitmapProperties.dpiX > 0 ? bitmapProperties.dpiX : 96.0f;
    FLOAT dpiY = bitmapProperties.dpiY > 0 ? bitmapProperties.dpiY : 96.0f;
    *bitmap = new ID2D1Bitmap(surface, dpiX, dpiY);
    return S_OK;
}

HRESULT ID2D1RenderTarget::CreateBitmapFromWicBitmap(IWICBitmapSource* wicBitmapSource,
                                                     const D2D1_BITMAP_PROPERTIES* bitmapProperties,
                                                     ID2D1Bitmap** bitmap) {
    if (!bitmap) return E_INVALIDARG;
    *bitmap = nullptr;
    if (!wicBitmapSource) return E_INVALIDARG;
    WICPixelFormatGUID format{};
    HRESULT hr = wicBitmapSource->GetPixelFormat(&format);
    if (FAILED(hr)) return hr;
    // Only premultiplied BGRA can be taken as it is.
    if (!(format == GUID_WICPixelFormat32bppPBGRA)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    UINT width = 0, height = 0;
    hr = wicBitmapSource->GetSize(&width, &height);
    if (FAILED(hr)) return hr;
    // Checked before allocating. At the limit the buffer takes 32767 * 32767 * 4 = 4294705156
    // bytes, which still fits the 32-bit size passed to CopyPixels.
    if (width == 0 || height == 0 || width > 32767 || height > 32767) return E_INVALIDARG;
    std::vector<BYTE> pixels(static_cast<size_t>(width) * height * 4);
    // A null rectangle asks for the whole image, with rows packed at width * 4 bytes.
    hr = wicBitmapSource->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()), pixels.data());
    if (FAILED(hr)) return hr;
    D2D1_BITMAP_PROPERTIES props = bitmapProperties ? *bitmapProperties : D2D1::BitmapProperties();
    // CreateBitmap copies the pixels into its own surface, so the temporary buffer may end with
    // this function. It also checks the format in props.
    return CreateBitmap(D2D1::SizeU(width, height), pixels.data(), width * 4, props, bitmap);
}

// ---- factory ----

HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE factoryType, ID2D1Factory** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // The type is only validated; both accepted values produce the same kind of factory.
    if (factoryType != D2D1_FACTORY_TYPE_SINGLE_THREADED && factoryType != D2D1_FACTORY_TYPE_MULTI_THREADED)
        return E_INVALIDARG;
    *factory = new ID2D1Factory();
    return S_OK;
}
