/*
 * Declares a drawing interface in the style of Direct2D on top of cairo. A factory makes window or
 * device-context targets, and a target makes the brushes, gradient stops and bitmaps that are
 * later passed back to its drawing calls. Drawing happens in frames: BeginDraw, then state
 * changes, clips and shapes, then EndDraw; the cairo context exists only in between. Derived
 * targets differ in the surface they supply and in what they do when a frame ends or is cleared,
 * through the Platform virtual methods. Objects are reference-counted and have non-public
 * constructors, so they come from the create functions.
 */
#pragma once
// Render targets, brushes and bitmaps: the subset of the 2-D drawing interface
// the front end uses, drawn with cairo. Coordinates are device-independent
// pixels (DIPs); a target maps them to its pixels by dpi / 96.

#include <cairo.h>

#include <vector>

#include "platform/d2d_com.h"
#include "platform/dwrite.h"

// ---- result codes ----
constexpr HRESULT D2DERR_WRONG_STATE = static_cast<HRESULT>(0x88990001u);
constexpr HRESULT D2DERR_NOT_INITIALIZED = static_cast<HRESULT>(0x88990002u);
constexpr HRESULT D2DERR_RECREATE_TARGET = static_cast<HRESULT>(0x8899000Cu);
constexpr HRESULT D2DERR_PUSH_POP_UNBALANCED = static_cast<HRESULT>(0x88990016u);

// ---- plain values ----
struct D2D1_COLOR_F {
    // Each channel runs from 0 to 1. The order matters, since colours are built by position in
    // braces.
    FLOAT r, g, b, a;
};
struct D2D1_POINT_2F {
    FLOAT x, y;
};
struct D2D1_SIZE_F {
    FLOAT width, height;
};
struct D2D1_SIZE_U {
    UINT32 width, height;
};
struct D2D1_RECT_F {
    // Edges, not a width and height: 10, 20, 110, 70 is 100 wide and 50 high.
    FLOAT left, top, right, bottom;
};
struct D2D1_RECT_U {
    UINT32 left, top, right, bottom;
};
struct D2D1_ROUNDED_RECT {
    D2D1_RECT_F rect;
    FLOAT radiusX, radiusY;
};
struct D2D1_ELLIPSE {
    D2D1_POINT_2F point;
    FLOAT radiusX, radiusY;
};
// x' = x * _11 + y * _21 + _31, y' = x * _12 + y * _22 + _32
struct D2D1_MATRIX_3X2_F {
    // The fields stand in the same order as cairo_matrix_t's xx, yx, xy, yy, x0, y0, so they can
    // be handed to cairo_matrix_init one for one. Swapping _12 and _21 would turn a rotation the
    // other way.
    FLOAT _11, _12, _21, _22, _31, _32;
};
typedef UINT64 D2D1_TAG;

enum D2D1_FACTORY_TYPE { D2D1_FACTORY_TYPE_SINGLE_THREADED = 0, D2D1_FACTORY_TYPE_MULTI_THREADED = 1 };
enum D2D1_RENDER_TARGET_TYPE {
    D2D1_RENDER_TARGET_TYPE_DEFAULT = 0,
    D2D1_RENDER_TARGET_TYPE_SOFTWARE = 1,
    D2D1_RENDER_TARGET_TYPE_HARDWARE = 2,
};
enum D2D1_RENDER_TARGET_USAGE {
    D2D1_RENDER_TARGET_USAGE_NONE = 0,
    D2D1_RENDER_TARGET_USAGE_FORCE_BITMAP_REMOTING = 1,
    D2D1_RENDER_TARGET_USAGE_GDI_COMPATIBLE = 2,
};
enum D2D1_FEATURE_LEVEL { D2D1_FEATURE_LEVEL_DEFAULT = 0 };
enum DXGI_FORMAT { DXGI_FORMAT_UNKNOWN = 0, DXGI_FORMAT_B8G8R8A8_UNORM = 87 };
enum D2D1_ALPHA_MODE {
    D2D1_ALPHA_MODE_UNKNOWN = 0,
    D2D1_ALPHA_MODE_PREMULTIPLIED = 1,
    D2D1_ALPHA_MODE_STRAIGHT = 2,
    D2D1_ALPHA_MODE_IGNORE = 3,
};
enum D2D1_PRESENT_OPTIONS {
    D2D1_PRESENT_OPTIONS_NONE = 0,
    D2D1_PRESENT_OPTIONS_RETAIN_CONTENTS = 1,
    D2D1_PRESENT_OPTIONS_IMMEDIATELY = 2,
};
enum D2D1_ANTIALIAS_MODE { D2D1_ANTIALIAS_MODE_PER_PRIMITIVE = 0, D2D1_ANTIALIAS_MODE_ALIASED = 1 };
enum D2D1_TEXT_ANTIALIAS_MODE {
    D2D1_TEXT_ANTIALIAS_MODE_DEFAULT = 0,
    D2D1_TEXT_ANTIALIAS_MODE_CLEARTYPE = 1,
    D2D1_TEXT_ANTIALIAS_MODE_GRAYSCALE = 2,
    D2D1_TEXT_ANTIALIAS_MODE_ALIASED = 3,
};
// The values are bits that can be combined, but the result of | is an int and has to be cast back:
// CLIP with ENABLE_COLOR_FONT is 2 | 4 = 6.
enum D2D1_DRAW_TEXT_OPTIONS {
    D2D1_DRAW_TEXT_OPTIONS_NO_SNAP = 1,
    D2D1_DRAW_TEXT_OPTIONS_CLIP = 2,
    D2D1_DRAW_TEXT_OPTIONS_ENABLE_COLOR_FONT = 4,
    D2D1_DRAW_TEXT_OPTIONS_NONE = 0,
};
enum D2D1_BITMAP_INTERPOLATION_MODE {
    D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR = 0,
    D2D1_BITMAP_INTERPOLATION_MODE_LINEAR = 1,
};
enum D2D1_GAMMA { D2D1_GAMMA_2_2 = 0, D2D1_GAMMA_1_0 = 1 };
enum D2D1_EXTEND_MODE { D2D1_EXTEND_MODE_CLAMP = 0, D2D1_EXTEND_MODE_WRAP = 1, D2D1_EXTEND_MODE_MIRROR = 2 };
enum D2D1_WINDOW_STATE { D2D1_WINDOW_STATE_NONE = 0, D2D1_WINDOW_STATE_OCCLUDED = 1 };

struct D2D1_PIXEL_FORMAT {
    DXGI_FORMAT format;
    D2D1_ALPHA_MODE alphaMode;
};
struct D2D1_RENDER_TARGET_PROPERTIES {
    D2D1_RENDER_TARGET_TYPE type;
    D2D1_PIXEL_FORMAT pixelFormat;
    FLOAT dpiX;  // 0: the window's DPI (96 for targets without a window)
    FLOAT dpiY;
    D2D1_RENDER_TARGET_USAGE usage;
    D2D1_FEATURE_LEVEL minLevel;
};
struct D2D1_HWND_RENDER_TARGET_PROPERTIES {
    HWND hwnd;
    D2D1_SIZE_U pixelSize;
    D2D1_PRESENT_OPTIONS presentOptions;
};
struct D2D1_BRUSH_PROPERTIES {
    FLOAT opacity;
    D2D1_MATRIX_3X2_F transform;
};
struct D2D1_GRADIENT_STOP {
    // Position along the gradient line: 0 is its start point and 1 its end point.
    FLOAT position;
    D2D1_COLOR_F color;
};
struct D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES {
    D2D1_POINT_2F startPoint;
    D2D1_POINT_2F endPoint;
};
struct D2D1_BITMAP_PROPERTIES {
    D2D1_PIXEL_FORMAT pixelFormat;
    FLOAT dpiX;  // 0: 96
    FLOAT dpiY;
};

// ---- helpers with the usual names ----
namespace D2D1 {

// Adds constructors but no data, so a ColorF passed where a D2D1_COLOR_F is expected loses
// nothing.
class ColorF : public D2D1_COLOR_F {
public:
    enum Enum : UINT32 { Black = 0x000000, White = 0xFFFFFF, Red = 0xFF0000, Green = 0x008000, Blue = 0x0000FF,
                         Gray = 0x808080, LightGray = 0xD3D3D3, DarkGray = 0xA9A9A9 };
    // Needs at least three values. With two arguments the packed form below is chosen, and they
    // are read as a 0xRRGGBB number and an alpha.
    ColorF(FLOAT red, FLOAT green, FLOAT blue, FLOAT alpha = 1.0f) : D2D1_COLOR_F{red, green, blue, alpha} {}
    // Unpacks 0xRRGGBB: 0x008000 gives red 0, green 128 / 255, about 0.502, and blue 0. The top
    // byte is masked away, so an alpha packed into it has no effect; pass it as the second
    // argument.
    ColorF(UINT32 rgb, FLOAT alpha = 1.0f)
        : D2D1_COLOR_F{static_cast<FLOAT>((rgb >> 16) & 0xFF) / 255.0f, static_cast<FLOAT>((rgb >> 8) & 0xFF) / 255.0f,
                       static_cast<FLOAT>(rgb & 0xFF) / 255.0f, alpha} {}
    // The cast selects the UINT32 constructor. Without it this constructor would delegate to
    // itself.
    ColorF(Enum known, FLOAT alpha = 1.0f) : ColorF(static_cast<UINT32>(known), alpha) {}
};

// Like ColorF it carries no data of its own and can be passed as the plain struct. Its operations
// return new matrices and leave the operands unchanged.
class Matrix3x2F : public D2D1_MATRIX_3X2_F {
public:
    // The identity, so a default matrix leaves points where they are, unlike a zeroed one, which
    // would collapse them all onto the origin.
    Matrix3x2F() : D2D1_MATRIX_3X2_F{1, 0, 0, 1, 0, 0} {}
    Matrix3x2F(FLOAT m11, FLOAT m12, FLOAT m21, FLOAT m22, FLOAT dx, FLOAT dy)
        : D2D1_MATRIX_3X2_F{m11, m12, m21, m22, dx, dy} {}
    static Matrix3x2F Identity() { return Matrix3x2F(); }
    static Matrix3x2F Translation(FLOAT x, FLOAT y) { return Matrix3x2F(1, 0, 0, 1, x, y); }
    static Matrix3x2F Translation(D2D1_SIZE_F size) { return Translation(size.width, size.height); }
    static Matrix3x2F Scale(FLOAT x, FLOAT y, D2D1_POINT_2F center = {0, 0}) {
        // The offset keeps the centre in place. Scaling x by 2 about 10 gives an offset of 10 - 20
        // = -10, so 10 maps to 20 - 10 = 10 and 15 maps to 30 - 10 = 20.
        return Matrix3x2F(x, 0, 0, y, center.x - x * center.x, center.y - y * center.y);
    }
    static Matrix3x2F Scale(D2D1_SIZE_F size, D2D1_POINT_2F center = {0, 0}) {
        return Scale(size.width, size.height, center);
    }
    // This transform followed by another.
    Matrix3x2F operator*(const D2D1_MATRIX_3X2_F& o) const {
        // The left operand is applied first, so the order matters. Scale(2, 2) * Translation(10,
        // 0) sends x = 3 to 6 + 10 = 16; the other way round it becomes (3 + 10) * 2 = 26.
        return Matrix3x2F(_11 * o._11 + _12 * o._21, _11 * o._12 + _12 * o._22, _21 * o._11 + _22 * o._21,
                          _21 * o._12 + _22 * o._22, _31 * o._11 + _32 * o._21 + o._31,
                          _31 * o._12 + _32 * o._22 + o._32);
    }
    D2D1_POINT_2F TransformPoint(D2D1_POINT_2F p) const {
        return {p.x * _11 + p.y * _21 + _31, p.x * _12 + p.y * _22 + _32};
    }
    // Compares exactly. A product that should cancel out but is off by a rounding error, such as
    // 0.9999999 in _11, does not count as the identity.
    bool IsIdentity() const { return _11 == 1 && _12 == 0 && _21 == 0 && _22 == 1 && _31 == 0 && _32 == 0; }
};

inline D2D1_POINT_2F Point2F(FLOAT x = 0, FLOAT y = 0) { return {x, y}; }
inline D2D1_SIZE_F SizeF(FLOAT width = 0, FLOAT height = 0) { return {width, height}; }
inline D2D1_SIZE_U SizeU(UINT32 width = 0, UINT32 height = 0) { return {width, height}; }
inline D2D1_RECT_F RectF(FLOAT left = 0, FLOAT top = 0, FLOAT right = 0, FLOAT bottom = 0) {
    return {left, top, right, bottom};
}
inline D2D1_ROUNDED_RECT RoundedRect(const D2D1_RECT_F& rect, FLOAT radiusX, FLOAT radiusY) {
    return {rect, radiusX, radiusY};
}
inline D2D1_ELLIPSE Ellipse(D2D1_POINT_2F center, FLOAT radiusX, FLOAT radiusY) { return {center, radiusX, radiusY}; }
inline D2D1_PIXEL_FORMAT PixelFormat(DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN,
                                     D2D1_ALPHA_MODE alphaMode = D2D1_ALPHA_MODE_UNKNOWN) {
    return {format, alphaMode};
}
inline D2D1_RENDER_TARGET_PROPERTIES RenderTargetProperties(
    D2D1_RENDER_TARGET_TYPE type = D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1_PIXEL_FORMAT pixelFormat = PixelFormat(),
    FLOAT dpiX = 0, FLOAT dpiY = 0, D2D1_RENDER_TARGET_USAGE usage = D2D1_RENDER_TARGET_USAGE_NONE,
    D2D1_FEATURE_LEVEL minLevel = D2D1_FEATURE_LEVEL_DEFAULT) {
    return {type, pixelFormat, dpiX, dpiY, usage, minLevel};
}
inline D2D1_HWND_RENDER_TARGET_PROPERTIES HwndRenderTargetProperties(
    HWND hwnd, D2D1_SIZE_U pixelSize = SizeU(), D2D1_PRESENT_OPTIONS presentOptions = D2D1_PRESENT_OPTIONS_NONE) {
    return {hwnd, pixelSize, presentOptions};
}
// The defaults are neutral: full opacity and no transform.
inline D2D1_BRUSH_PROPERTIES BrushProperties(FLOAT opacity = 1.0f,
                                             const D2D1_MATRIX_3X2_F& transform = Matrix3x2F::Identity()) {
    return {opacity, transform};
}
inline D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES LinearGradientBrushProperties(D2D1_POINT_2F startPoint,
                                                                           D2D1_POINT_2F endPoint) {
    return {startPoint, endPoint};
}
// Writes 96 out as the default DPI, where RenderTargetProperties leaves 0 to mean that the target
// chooses.
inline D2D1_BITMAP_PROPERTIES BitmapProperties(const D2D1_PIXEL_FORMAT& pixelFormat = PixelFormat(), FLOAT dpiX = 96,
                                               FLOAT dpiY = 96) {
    return {pixelFormat, dpiX, dpiY};
}

}  // namespace D2D1

// Declared only by name because it is used here just as a pointer; callers that create bitmaps
// from it need its own header.
class IWICBitmapSource;
class ID2D1RenderTarget;

// A stroke style is accepted where the interface takes one; only the default
// (solid, flat caps, miter joins) is drawn.
class ID2D1StrokeStyle;

// Adds nothing to the counting base; it marks what belongs to drawing, as opposed to the factory,
// which derives from PlatformUnknown directly.
class ID2D1Resource : public PlatformUnknown {};

// Holds what all brushes share, opacity and a transform. The setters only store values, and
// nothing reaches cairo until PlatformApply is called, so one brush can be adjusted between two
// drawing calls instead of being created again.
class ID2D1Brush : public ID2D1Resource {
public:
    void SetOpacity(FLOAT opacity) { opacity_ = opacity; }
    FLOAT GetOpacity() const { return opacity_; }
    void SetTransform(const D2D1_MATRIX_3X2_F& transform) { transform_ = transform; }
    // Dereferences at once, so null is not allowed here.
    void SetTransform(const D2D1_MATRIX_3X2_F* transform) { transform_ = *transform; }
    void GetTransform(D2D1_MATRIX_3X2_F* transform) const { *transform = transform_; }

    // Makes the brush the cairo source (in the context's current user space).
    virtual void PlatformApply(cairo_t* cr) const = 0;

protected:
    explicit ID2D1Brush(const D2D1_BRUSH_PROPERTIES* properties);
    // These initial values are neutral: fully opaque, and the identity transform below.
    FLOAT opacity_ = 1.0f;
    D2D1_MATRIX_3X2_F transform_ = {1, 0, 0, 1, 0, 0};
};

class ID2D1SolidColorBrush : public ID2D1Brush {
public:
    void SetColor(const D2D1_COLOR_F& color) { color_ = color; }
    void SetColor(const D2D1_COLOR_F* color) { color_ = *color; }
    D2D1_COLOR_F GetColor() const { return color_; }
    void PlatformApply(cairo_t* cr) const override;

private:
    // Private, with the render target as friend, so solid brushes are made through
    // CreateSolidColorBrush.
    ID2D1SolidColorBrush(const D2D1_COLOR_F& color, const D2D1_BRUSH_PROPERTIES* properties)
        : ID2D1Brush(properties), color_(color) {}
    D2D1_COLOR_F color_;
    friend class ID2D1RenderTarget;
};

// Has no setters: stops, gamma and extend mode stay as they were at creation, so several gradient
// brushes can refer to one collection without affecting each other.
class ID2D1GradientStopCollection : public ID2D1Resource {
public:
    UINT32 GetGradientStopCount() const { return static_cast<UINT32>(stops_.size()); }
    // Fills an array of the caller, who can size it with GetGradientStopCount.
    void GetGradientStops(D2D1_GRADIENT_STOP* stops, UINT32 count) const;
    D2D1_GAMMA GetColorInterpolationGamma() const { return gamma_; }
    D2D1_EXTEND_MODE GetExtendMode() const { return extendMode_; }

private:
    ID2D1GradientStopCollection(std::vector<D2D1_GRADIENT_STOP> stops, D2D1_GAMMA gamma, D2D1_EXTEND_MODE extendMode)
        : stops_(std::move(stops)), gamma_(gamma), extendMode_(extendMode) {}
    std::vector<D2D1_GRADIENT_STOP> stops_;
    D2D1_GAMMA gamma_;
    D2D1_EXTEND_MODE extendMode_;
    friend class ID2D1RenderTarget;
    // Gives the gradient brush direct access to the stops, without a copy through
    // GetGradientStops.
    friend class ID2D1LinearGradientBrush;
};

class ID2D1LinearGradientBrush : public ID2D1Brush {
public:
    ~ID2D1LinearGradientBrush() override;
    // The line can be moved after creation, for instance when a control is resized; changing the
    // colours takes a new collection and a new brush.
    void SetStartPoint(D2D1_POINT_2F startPoint) { properties_.startPoint = startPoint; }
    void SetEndPoint(D2D1_POINT_2F endPoint) { properties_.endPoint = endPoint; }
    D2D1_POINT_2F GetStartPoint() const { return properties_.startPoint; }
    D2D1_POINT_2F GetEndPoint() const { return properties_.endPoint; }
    void GetGradientStopCollection(ID2D1GradientStopCollection** stops) const;
    void PlatformApply(cairo_t* cr) const override;

private:
    ID2D1LinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES& properties,
                             const D2D1_BRUSH_PROPERTIES* brushProperties, ID2D1GradientStopCollection* stops);
    D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES properties_;
    // A raw pointer to a counted object: code that copies or replaces it must keep the AddRef and
    // Release calls in balance by hand.
    ID2D1GradientStopCollection* stops_;
    friend class ID2D1RenderTarget;
};

// A premultiplied BGRA image.
class ID2D1Bitmap : public ID2D1Resource {
public:
    ~ID2D1Bitmap() override;
    // In DIPs, while GetPixelSize counts pixels: 200 pixels at 192 dpi are 200 * 96 / 192 = 100
    // DIPs.
    D2D1_SIZE_F GetSize() const;
    D2D1_SIZE_U GetPixelSize() const;
    void GetDpi(FLOAT* dpiX, FLOAT* dpiY) const;
    // Lends the surface without adding a cairo reference; a caller that keeps it beyond the
    // bitmap's life must take its own.
    cairo_surface_t* PlatformSurface() const { return surface_; }

private:
    // Stores the pointer without calling cairo_surface_reference, so the creator's reference
    // passes to the bitmap and must not be dropped by the creator as well.
    ID2D1Bitmap(cairo_surface_t* surface, FLOAT dpiX, FLOAT dpiY) : surface_(surface), dpiX_(dpiX), dpiY_(dpiY) {}
    // The colour channels are already multiplied by alpha: red at half opacity is stored as alpha
    // 128 and red 128, not 255. On a little-endian machine the bytes lie in memory as B, G, R, A.
    cairo_surface_t* surface_;  // owned, CAIRO_FORMAT_ARGB32
    FLOAT dpiX_, dpiY_;
    friend class ID2D1RenderTarget;
};

// Keeps the drawing state (transform, antialiasing, DPI, clips) and turns drawing calls into cairo
// calls on the context of the running frame. Besides drawing, it records which device area the
// frame may have touched, which derived targets can ask for through PlatformDrawnArea. Resource
// creation returns an HRESULT, whereas drawing calls return nothing.
class ID2D1RenderTarget : public ID2D1Resource {
public:
    ~ID2D1RenderTarget() override;

    // Resources
    HRESULT CreateSolidColorBrush(const D2D1_COLOR_F& color, const D2D1_BRUSH_PROPERTIES* brushProperties,
                                  ID2D1SolidColorBrush** solidColorBrush);
    HRESULT CreateSolidColorBrush(const D2D1_COLOR_F& color, ID2D1SolidColorBrush** solidColorBrush) {
        return CreateSolidColorBrush(color, nullptr, solidColorBrush);
    }
    HRESULT CreateGradientStopCollection(const D2D1_GRADIENT_STOP* gradientStops, UINT32 gradientStopsCount,
                                         D2D1_GAMMA colorInterpolationGamma, D2D1_EXTEND_MODE extendMode,
                                         ID2D1GradientStopCollection** gradientStopCollection);
    HRESULT CreateGradientStopCollection(const D2D1_GRADIENT_STOP* gradientStops, UINT32 gradientStopsCount,
                                         ID2D1GradientStopCollection** gradientStopCollection) {
        // Clamp continues the first and last colours beyond the ends of the gradient line.
        return CreateGradientStopCollection(gradientStops, gradientStopsCount, D2D1_GAMMA_2_2,
                                            D2D1_EXTEND_MODE_CLAMP, gradientStopCollection);
    }
    HRESULT CreateLinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES& properties,
                                      const D2D1_BRUSH_PROPERTIES* brushProperties,
                                      ID2D1GradientStopCollection* gradientStopCollection,
                                      ID2D1LinearGradientBrush** linearGradientBrush);
    HRESULT CreateLinearGradientBrush(const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES& properties,
                                      ID2D1GradientStopCollection* gradientStopCollection,
                                      ID2D1LinearGradientBrush** linearGradientBrush) {
        return CreateLinearGradientBrush(properties, nullptr, gradientStopCollection, linearGradientBrush);
    }
    // The pitch is the distance between row starts in bytes, not pixels. At four bytes per pixel a
    // row 10 pixels wide takes at least 40, and more if the source rows are padded.
    HRESULT CreateBitmap(D2D1_SIZE_U size, const void* srcData, UINT32 pitch,
                         const D2D1_BITMAP_PROPERTIES& bitmapProperties, ID2D1Bitmap** bitmap);
    HRESULT CreateBitmapFromWicBitmap(IWICBitmapSource* wicBitmapSource, const D2D1_BITMAP_PROPERTIES* bitmapProperties,
                                      ID2D1Bitmap** bitmap);
    HRESULT CreateBitmapFromWicBitmap(IWICBitmapSource* wicBitmapSource, ID2D1Bitmap** bitmap) {
        return CreateBitmapFromWicBitmap(wicBitmapSource, nullptr, bitmap);
    }

    // Frame
    void BeginDraw();
    // BeginDraw and the shape calls are void, so this result is where a caller learns that a frame
    // failed. It has to be checked each frame, since D2DERR_RECREATE_TARGET arrives here.
    HRESULT EndDraw(D2D1_TAG* tag1 = nullptr, D2D1_TAG* tag2 = nullptr);
    HRESULT Flush(D2D1_TAG* tag1 = nullptr, D2D1_TAG* tag2 = nullptr);
    void Clear(const D2D1_COLOR_F* clearColor = nullptr);
    // Passing the address of a temporary is fine, as it lives until the call returns.
    void Clear(const D2D1_COLOR_F& clearColor) { Clear(&clearColor); }

    // State
    void SetTransform(const D2D1_MATRIX_3X2_F& transform);
    // This and the other pointer overloads that forward with * need a non-null argument.
    // DrawBitmap's rectangles are different: there null selects the default.
    void SetTransform(const D2D1_MATRIX_3X2_F* transform) { SetTransform(*transform); }
    void GetTransform(D2D1_MATRIX_3X2_F* transform) const { *transform = transform_; }
    void SetAntialiasMode(D2D1_ANTIALIAS_MODE antialiasMode) { antialiasMode_ = antialiasMode; }
    D2D1_ANTIALIAS_MODE GetAntialiasMode() const { return antialiasMode_; }
    // Kept apart from the shape mode, so switching shapes to aliased does not alter this setting.
    void SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE mode) { textAntialiasMode_ = mode; }
    D2D1_TEXT_ANTIALIAS_MODE GetTextAntialiasMode() const { return textAntialiasMode_; }
    void SetDpi(FLOAT dpiX, FLOAT dpiY);
    void GetDpi(FLOAT* dpiX, FLOAT* dpiY) const;
    // In DIPs, the unit of the drawing calls: 1920 pixels at 144 dpi are 1920 * 96 / 144 = 1280.
    // Use this for layout and GetPixelSize for surfaces.
    D2D1_SIZE_F GetSize() const;
    D2D1_SIZE_U GetPixelSize() const { return pixelSize_; }
    D2D1_PIXEL_FORMAT GetPixelFormat() const { return pixelFormat_; }
    // Clips nest, each narrowing the one before, and each push needs its PopAxisAlignedClip within
    // the same frame. The antialias mode given here concerns the clip's edges and leaves the mode
    // for shapes unchanged.
    void PushAxisAlignedClip(const D2D1_RECT_F& clipRect, D2D1_ANTIALIAS_MODE antialiasMode);
    void PushAxisAlignedClip(const D2D1_RECT_F* clipRect, D2D1_ANTIALIAS_MODE antialiasMode) {
        PushAxisAlignedClip(*clipRect, antialiasMode);
    }
    void PopAxisAlignedClip();

    // Shapes
    void FillRectangle(const D2D1_RECT_F& rect, ID2D1Brush* brush);
    void FillRectangle(const D2D1_RECT_F* rect, ID2D1Brush* brush) { FillRectangle(*rect, brush); }
    // The stroke is centred on the outline, half of its width on either side. At 96 dpi a 1-wide
    // line along x = 10 covers 9.5 to 10.5 and is smeared over two pixel columns; placing it at
    // 10.5 fills exactly one.
    void DrawRectangle(const D2D1_RECT_F& rect, ID2D1Brush* brush, FLOAT strokeWidth = 1.0f,
                       ID2D1StrokeStyle* strokeStyle = nullptr);
    void DrawRectangle(const D2D1_RECT_F* rect, ID2D1Brush* brush, FLOAT strokeWidth = 1.0f,
                       ID2D1StrokeStyle* strokeStyle = nullptr) {
        DrawRectangle(*rect, brush, strokeWidth, strokeStyle);
    }
    void FillRoundedRectangle(const D2D1_ROUNDED_RECT& roundedRect, ID2D1Brush* brush);
    void FillRoundedRectangle(const D2D1_ROUNDED_RECT* roundedRect, ID2D1Brush* brush) {
        FillRoundedRectangle(*roundedRect, brush);
    }
    void DrawRoundedRectangle(const D2D1_ROUNDED_RECT& roundedRect, ID2D1Brush* brush, FLOAT strokeWidth = 1.0f,
                              ID2D1StrokeStyle* strokeStyle = nullptr);
    void DrawRoundedRectangle(const D2D1_ROUNDED_RECT* roundedRect, ID2D1Brush* brush, FLOAT strokeWidth = 1.0f,
                              ID2D1StrokeStyle* strokeStyle = nullptr) {
        DrawRoundedRectangle(*roundedRect, brush, strokeWidth, strokeStyle);
    }
    void FillEllipse(const D2D1_ELLIPSE& ellipse, ID2D1Brush* brush);
    void FillEllipse(const D2D1_ELLIPSE* ellipse, ID2D1Brush* brush) { FillEllipse(*ellipse, brush); }
    void DrawEllipse(const D2D1_ELLIPSE& ellipse, ID2D1Brush* brush, FLOAT strokeWidth = 1.0f,
                     ID2D1StrokeStyle* strokeStyle = nullptr);
    void DrawEllipse(const D2D1_ELLIPSE* ellipse, ID2D1Brush* brush, FLOAT strokeWidth = 1.0f,
                     ID2D1StrokeStyle* strokeStyle = nullptr) {
        DrawEllipse(*ellipse, brush, strokeWidth, strokeStyle);
    }
    void DrawLine(D2D1_POINT_2F point0, D2D1_POINT_2F point1, ID2D1Brush* brush, FLOAT strokeWidth = 1.0f,
                  ID2D1StrokeStyle* strokeStyle = nullptr);

    // Bitmaps: the source rectangle (default the whole bitmap, in DIPs of the
    // bitmap) is drawn into the destination (default the bitmap's size at 0, 0).
    void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F* destinationRectangle = nullptr, FLOAT opacity = 1.0f,
                    D2D1_BITMAP_INTERPOLATION_MODE interpolationMode = D2D1_BITMAP_INTERPOLATION_MODE_LINEAR,
                    const D2D1_RECT_F* sourceRectangle = nullptr);
    // The rectangle has no default here, so DrawBitmap(bitmap) matches only the pointer version
    // and is not ambiguous.
    void DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F& destinationRectangle, FLOAT opacity = 1.0f,
                    D2D1_BITMAP_INTERPOLATION_MODE interpolationMode = D2D1_BITMAP_INTERPOLATION_MODE_LINEAR,
                    const D2D1_RECT_F* sourceRectangle = nullptr) {
        DrawBitmap(bitmap, &destinationRectangle, opacity, interpolationMode, sourceRectangle);
    }

    // Text
    void DrawText(const WCHAR* string, UINT32 stringLength, IDWriteTextFormat* textFormat,
                  const D2D1_RECT_F& layoutRect, ID2D1Brush* defaultFillBrush,
                  D2D1_DRAW_TEXT_OPTIONS options = D2D1_DRAW_TEXT_OPTIONS_NONE,
                  DWRITE_MEASURING_MODE measuringMode = DWRITE_MEASURING_MODE_NATURAL);
    // The length counts UTF-16 units, not characters: one outside the basic plane, such as an
    // emoji, takes two.
    void DrawText(const WCHAR* string, UINT32 stringLength, IDWriteTextFormat* textFormat,
                  const D2D1_RECT_F* layoutRect, ID2D1Brush* defaultFillBrush,
                  D2D1_DRAW_TEXT_OPTIONS options = D2D1_DRAW_TEXT_OPTIONS_NONE,
                  DWRITE_MEASURING_MODE measuringMode = DWRITE_MEASURING_MODE_NATURAL) {
        DrawText(string, stringLength, textFormat, *layoutRect, defaultFillBrush, options, measuringMode);
    }
    // Takes only an origin, because the layout object already carries its text, format and box
    // size.
    void DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout* textLayout, ID2D1Brush* defaultFillBrush,
                        D2D1_DRAW_TEXT_OPTIONS options = D2D1_DRAW_TEXT_OPTIONS_NONE);

    // The cairo context of the running frame (null outside BeginDraw/EndDraw).
    cairo_t* PlatformContext() const { return cr_; }
    // Shapes (lines, rectangles, paths) filled or stroked since the last BeginDraw.
    UINT32 PlatformShapesDrawn() const { return shapesDrawn_; }

protected:
    // Protected, so targets come from derived classes or friends. The default DPI is for
    // properties that leave theirs at 0.
    ID2D1RenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& properties, FLOAT defaultDpi);

    // Where a frame draws: the surface, the device rectangle of the target in
    // it, and what to do when the frame ends.
    struct FrameSurface {
        cairo_surface_t* surface = nullptr;
        // Offset of the target's corner within the surface. With an origin of 100, 40, the
        // target's pixel 5, 5 lies at 105, 45 of the surface.
        int originX = 0;
        int originY = 0;
    };
    // Supplies the surface for a frame. Window and device-context targets override it, since
    // Resize and BindDC can change where later frames go.
    virtual FrameSurface PlatformBeginFrame();
    // Does nothing by default, so a target with no work after a frame needs no override.
    virtual void PlatformEndFrame() {}
    // A clear of the target ended: over its whole surface or not, to an opaque colour or not.
    virtual void PlatformCleared(bool /*wholeSurface*/, bool /*opaqueColour*/) {}
    // The part of the target (device pixels, from its top-left corner) that the
    // frame just ended may have drawn on; false when it drew nothing.
    bool PlatformDrawnArea(RECT* area) const;

    // Device pixels; protected so that derived targets can reach it as well.
    D2D1_SIZE_U pixelSize_ = {0, 0};

private:
    bool Lost() const;
    // The context pointer doubles as the flag for a running frame, so it has to be null again
    // whenever a frame is over, on failure too.
    bool Drawing() const { return cr_ != nullptr; }
    void ApplyTransform();
    bool Aliased() const { return antialiasMode_ == D2D1_ANTIALIAS_MODE_ALIASED; }
    void Stroke(ID2D1Brush* brush, FLOAT strokeWidth);
    void Fill(ID2D1Brush* brush);
    void DrawPreparedText(const PlatformTextDrawing& text, double x, double y, double clipWidth, double clipHeight,
                          ID2D1Brush* brush, D2D1_DRAW_TEXT_OPTIONS options);
    void NoteDrawing();
    void RoundedRectPath(const D2D1_ROUNDED_RECT& rr);
    void EllipsePath(const D2D1_ELLIPSE& e);

    D2D1_PIXEL_FORMAT pixelFormat_;
    FLOAT dpiX_;
    FLOAT dpiY_;
    D2D1_MATRIX_3X2_F transform_ = {1, 0, 0, 1, 0, 0};
    D2D1_ANTIALIAS_MODE antialiasMode_ = D2D1_ANTIALIAS_MODE_PER_PRIMITIVE;
    D2D1_TEXT_ANTIALIAS_MODE textAntialiasMode_ = D2D1_TEXT_ANTIALIAS_MODE_DEFAULT;
    uint64_t deviceGeneration_;
    cairo_t* cr_ = nullptr;
    int originX_ = 0;
    int originY_ = 0;
    // Number of clips currently pushed. Only the outermost clip's bounds are kept beside it: inner
    // clips can only shrink the area, so those bounds may be larger than what is drawn but never
    // smaller.
    int clipDepth_ = 0;
    // Device bounds (from the target's corner) of the outermost clip pushed,
    // and of all the frame has drawn so far.
    RECT outerClip_ = {0, 0, 0, 0};
    RECT drawn_ = {0, 0, 0, 0};
    // Tells an untouched frame from a real area. Joining a first shape at 50 to 60 with the zeroed
    // drawn_ would otherwise stretch it to 0 to 60.
    bool drewAnything_ = false;
    UINT32 shapesDrawn_ = 0;
    // Room for an error met during the frame, as the void drawing calls cannot return one.
    HRESULT frameError_ = S_OK;
    // A member rather than a local, so its capacity can be reused from one text to the next. It
    // also means that two threads must not draw text on one target at once.
    std::vector<cairo_glyph_t> glyphScratch_;

    friend HRESULT PlatformD2D_CreateSurfaceRenderTarget(cairo_surface_t*, FLOAT, ID2D1RenderTarget**);
};

// A target that draws into a window's backing surface.
class ID2D1HwndRenderTarget : public ID2D1RenderTarget {
public:
    // Changes the pixel size while keeping the target, so its brushes and bitmaps need not be made
    // again.
    HRESULT Resize(const D2D1_SIZE_U& pixelSize);
    HRESULT Resize(const D2D1_SIZE_U* pixelSize) { return Resize(*pixelSize); }
    HWND GetHwnd() const { return hwnd_; }
    // Fixed answer: a caller that skips painting while its window is occluded will never skip
    // here.
    D2D1_WINDOW_STATE CheckWindowState() const { return D2D1_WINDOW_STATE_NONE; }

private:
    ID2D1HwndRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& properties,
                          const D2D1_HWND_RENDER_TARGET_PROPERTIES& hwndProperties, FLOAT defaultDpi);
    // Private, yet still reached through the virtual call in the base class; only direct calls
    // from outside are shut out.
    FrameSurface PlatformBeginFrame() override;
    void PlatformEndFrame() override;
    void PlatformCleared(bool wholeSurface, bool opaqueColour) override;
    HWND hwnd_;
    friend class ID2D1Factory;
};

// A target bound to a device context (a window surface and a rectangle in it).
class ID2D1DCRenderTarget : public ID2D1RenderTarget {
public:
    // Has to come before the first BeginDraw, because dc_ starts as null and rect_ as empty. The
    // same target can be bound again later to draw into another context or rectangle.
    HRESULT BindDC(HDC hDC, const RECT* pSubRect);

private:
    explicit ID2D1DCRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& properties);
    FrameSurface PlatformBeginFrame() override;
    void PlatformEndFrame() override;
    void PlatformCleared(bool wholeSurface, bool opaqueColour) override;
    HDC dc_ = nullptr;
    RECT rect_ = {0, 0, 0, 0};
    friend class ID2D1Factory;
};

// Entry point for targets that draw into windows or device contexts. It holds no state of its own;
// brushes and bitmaps come from the targets, not from here.
class ID2D1Factory : public PlatformUnknown {
public:
    HRESULT CreateHwndRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& renderTargetProperties,
                                   const D2D1_HWND_RENDER_TARGET_PROPERTIES& hwndRenderTargetProperties,
                                   ID2D1HwndRenderTarget** hwndRenderTarget);
    HRESULT CreateDCRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& renderTargetProperties,
                                 ID2D1DCRenderTarget** dcRenderTarget);
    // Reports 96 on every system, at which one DIP is one pixel. It says nothing about the DPI of
    // a particular window.
    void GetDesktopDpi(FLOAT* dpiX, FLOAT* dpiY) const {
        *dpiX = 96.0f;
        *dpiY = 96.0f;
    }

private:
    ID2D1Factory() = default;
    friend HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE, ID2D1Factory**);
};

// The factory's constructor is private and this function is its friend, so drawing to a window
// starts here.
HRESULT D2D1CreateFactory(D2D1_FACTORY_TYPE factoryType, ID2D1Factory** factory);

// A render target over a cairo surface of the caller (an image surface in tests
// and benchmarks); its pixel size is the surface's size.
HRESULT PlatformD2D_CreateSurfaceRenderTarget(cairo_surface_t* surface, FLOAT dpi, ID2D1RenderTarget** renderTarget);

// Simulates the loss of the drawing device: every target that exists now
// answers D2DERR_RECREATE_TARGET at its next EndDraw and from then on, until it
// is released and made again.
void PlatformD2D_LoseDevice();
