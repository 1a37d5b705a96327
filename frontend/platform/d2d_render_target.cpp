// Render targets: frames, state (transform, DPI, clips) and drawing with cairo.

#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/d2d.h"

namespace {

// Bumped by a simulated device loss; targets made earlier are lost.
std::atomic<uint64_t> g_deviceGeneration{0};

// Keeps a stroke at least one hair wide, the way a hardware rasteriser does.
double StrokeWidthOf(FLOAT w) { return w > 0 ? w : 0.0; }

// A target over a surface the caller owns.
class SurfaceRenderTarget : public ID2D1RenderTarget {
public:
    // Takes its own reference to the surface, so the caller may drop theirs while the target
    // lives. One dpi value serves both axes, and 96 would replace it in the base constructor if it
    // were not positive.
    SurfaceRenderTarget(cairo_surface_t* surface, FLOAT dpi)
        : ID2D1RenderTarget(D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                                         D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM,
                                                                           D2D1_ALPHA_MODE_PREMULTIPLIED),
                                                         dpi, dpi),
                            96.0f),
          surface_(cairo_surface_reference(surface)) {
        // The base constructor leaves pixelSize_ to the derived class. BeginDraw builds the
        // frame's bounding clip from it, so it has to be set before the first frame.
        pixelSize_ = {static_cast<UINT32>(cairo_image_surface_get_width(surface)),
                      static_cast<UINT32>(cairo_image_surface_get_height(surface))};
    }
    // The member reference goes first and the base destructor then destroys a context left open.
    // That order works because a cairo context holds its own reference to the surface it draws on.
    ~SurfaceRenderTarget() override { cairo_surface_destroy(surface_); }

private:
    // The target covers the surface from its top left corner, so target pixels and surface pixels
    // coincide.
    FrameSurface PlatformBeginFrame() override { return {surface_, 0, 0}; }
    cairo_surface_t* surface_;
};

}  // namespace

// Each axis falls back to defaultDpi on its own: dpiX 144 with dpiY 0 and a default of 96 gives
// 144 by 96. The device generation is recorded once here and Lost() compares against it later, so
// a target cannot recover from a loss and has to be created again.
ID2D1RenderTarget::ID2D1RenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& properties, FLOAT defaultDpi)
    : pixelFormat_(properties.pixelFormat),
      dpiX_(properties.dpiX > 0 ? properties.dpiX : defaultDpi),
      dpiY_(properties.dpiY > 0 ? properties.dpiY : defaultDpi),
      deviceGeneration_(g_deviceGeneration.load()) {
    // Unknown format and alpha mode are resolved to concrete values, independently of each other,
    // so pixelFormat_ describes what is really drawn.
    if (pixelFormat_.format == DXGI_FORMAT_UNKNOWN) pixelFormat_.format = DXGI_FORMAT_B8G8R8A8_UNORM;
    if (pixelFormat_.alphaMode == D2D1_ALPHA_MODE_UNKNOWN) pixelFormat_.alphaMode = D2D1_ALPHA_MODE_PREMULTIPLIED;
}

// A context is still present here only when the target dies between BeginDraw and EndDraw.
ID2D1RenderTarget::~ID2D1RenderTarget() {
    if (cr_) cairo_destroy(cr_);
}

// The base offers no surface of its own. Derived targets override this to tell BeginDraw which
// surface to draw on and where in it the target starts.
ID2D1RenderTarget::FrameSurface ID2D1RenderTarget::PlatformBeginFrame() { return {}; }

// The generation only grows. A target made at generation 0 is lost once the counter reaches 1,
// while one created after that records 1 and is valid.
bool ID2D1RenderTarget::Lost() const { return deviceGeneration_ != g_deviceGeneration.load(); }

void ID2D1RenderTarget::SetDpi(FLOAT dpiX, FLOAT dpiY) {
    // 0, 0 restores the default DPI; negative or mixed values are ignored.
    if (dpiX == 0 && dpiY == 0) {
        // Both axes get 96, which makes one DIP equal one pixel.
        dpiX = dpiY = 96.0f;
    } else if (!(dpiX > 0) || !(dpiY > 0)) {
        // Writing the test as !(x > 0) also rejects NaN, which a test for x <= 0 would let
        // through.
        return;
    }
    dpiX_ = dpiX;
    dpiY_ = dpiY;
    // In an open frame the new scale counts from the next drawing call. Outside a frame there is
    // no context to update, and BeginDraw applies the stored values. The pixel size stays as it
    // was, so GetSize changes with the DPI.
    if (cr_) ApplyTransform();
}

void ID2D1RenderTarget::GetDpi(FLOAT* dpiX, FLOAT* dpiY) const {
    *dpiX = dpiX_;
    *dpiY = dpiY_;
}

// Converts pixels to DIPs per axis: 1920 pixels at 144 DPI are 1920 * 96 / 144 = 1280 DIPs.
D2D1_SIZE_F ID2D1RenderTarget::GetSize() const {
    return {pixelSize_.width * 96.0f / dpiX_, pixelSize_.height * 96.0f / dpiY_};
}

// ---- frame ----

void ID2D1RenderTarget::BeginDraw() {
    // A second BeginDraw leaves the running frame and its context untouched and only records the
    // error, which Flush or EndDraw then returns.
    if (cr_) {
        frameError_ = D2DERR_WRONG_STATE;
        return;
    }
    // These values describe one frame and must start afresh. The transform and the DPI are
    // deliberately not among them: they carry over from frame to frame.
    frameError_ = S_OK;
    clipDepth_ = 0;
    drewAnything_ = false;
    shapesDrawn_ = 0;
    FrameSurface frame = PlatformBeginFrame();
    cairo_surface_t* surface = frame.surface;
    bool scratch = !surface;
    // Without a surface (a window that has none yet) the frame draws nowhere.
    if (scratch) surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cr_ = cairo_create(surface);
    if (scratch) cairo_surface_destroy(surface);
    // The origin has to be stored before ApplyTransform runs, since that adds it to the matrix.
    originX_ = frame.originX;
    originY_ = frame.originY;
    // The target's own rectangle bounds everything the frame draws.
    cairo_rectangle(cr_, originX_, originY_, pixelSize_.width, pixelSize_.height);
    // Set while the new context still has its identity matrix, so the rectangle is in surface
    // pixels. It also lies outside any cairo_save made by PushAxisAlignedClip, so popping clips
    // cannot remove it and drawing cannot spill into the rest of a shared surface.
    cairo_clip(cr_);
    ApplyTransform();
}

// Closes the frame and reports what went wrong during it. Drawing calls return nothing, so this is
// where a caller learns of their errors. A lost device outranks the other results and skips
// PlatformEndFrame; with the device intact, PlatformEndFrame runs even when hr is a failure.
HRESULT ID2D1RenderTarget::EndDraw(D2D1_TAG* tag1, D2D1_TAG* tag2) {
    if (tag1) *tag1 = 0;
    if (tag2) *tag2 = 0;
    if (!cr_) return D2DERR_WRONG_STATE;
    HRESULT hr = frameError_;
    // An error recorded earlier is kept; clips left open are reported only when nothing else
    // failed.
    if (SUCCEEDED(hr) && clipDepth_ != 0) hr = D2DERR_PUSH_POP_UNBALANCED;
    cairo_surface_t* surface = cairo_get_target(cr_);
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_flush(surface);
    clipDepth_ = 0;
    if (Lost()) return D2DERR_RECREATE_TARGET;
    PlatformEndFrame();
    return hr;
}

// Grows drawn_ to the bounding box of the areas drawn in so far, in pixels relative to the target.
// It is a coarse bound: it takes the outermost clip, not the shape itself or a nested clip.
// Drawing under clips (0,0,10,10) and then (20,5,30,15) gives (0,0,30,15).
void ID2D1RenderTarget::NoteDrawing() {
    // Everything drawn stays inside the outermost clip, or the whole target without one.
    RECT area = clipDepth_ > 0 ? outerClip_
                               : RECT{0, 0, static_cast<LONG>(pixelSize_.width), static_cast<LONG>(pixelSize_.height)};
    // An empty clip lets nothing through, and merging its rectangle would stretch the bounds for
    // no reason.
    if (area.right <= area.left || area.bottom <= area.top) return;
    // The first area replaces drawn_ outright, because it may still hold the previous frame's
    // rectangle.
    if (!drewAnything_) {
        drawn_ = area;
        drewAnything_ = true;
        return;
    }
    drawn_ = RECT{std::min(drawn_.left, area.left), std::min(drawn_.top, area.top), std::max(drawn_.right, area.right),
                  std::max(drawn_.bottom, area.bottom)};
}

// Returns false and leaves *area untouched when nothing was drawn. The result stays available
// after EndDraw, because only BeginDraw resets it.
bool ID2D1RenderTarget::PlatformDrawnArea(RECT* area) const {
    if (!drewAnything_ || drawn_.right <= drawn_.left || drawn_.bottom <= drawn_.top) return false;
    *area = drawn_;
    return true;
}

// Reports the frame's error so far without clearing it or ending the frame, so EndDraw will see it
// too. Open clips are no error here, since they may still be popped.
HRESULT ID2D1RenderTarget::Flush(D2D1_TAG* tag1, D2D1_TAG* tag2) {
    if (tag1) *tag1 = 0;
    if (tag2) *tag2 = 0;
    if (!cr_) return D2DERR_WRONG_STATE;
    if (Lost()) return D2DERR_RECREATE_TARGET;
    cairo_surface_flush(cairo_get_target(cr_));
    return frameError_;
}

void ID2D1RenderTarget::Clear(const D2D1_COLOR_F* clearColor) {
    if (!cr_) return;
    // Clearing ignores the transform but keeps to the clips.
    cairo_save(cr_);
    // The identity matrix also matters further down: the clip rectangles are read in user space,
    // and this makes them surface pixels.
    cairo_identity_matrix(cr_);
    NoteDrawing();
    // SOURCE replaces the pixels, alpha included. With the default operator a transparent clear
    // would leave the old picture in place.
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    if (clearColor)
        cairo_set_source_rgba(cr_, clearColor->r, clearColor->g, clearColor->b, std::clamp(clearColor->a, 0.0f, 1.0f));
    else
        cairo_set_source_rgba(cr_, 0, 0, 0, 0);
    cairo_paint(cr_);
    // Whether the clear reached every pixel of the surface: no clip narrower than it.
    bool whole = false;
    // cairo gives this list a failure status when the clip cannot be written as whole rectangles,
    // for example after an antialiased clip on fractional edges. The clear then counts as partial.
    cairo_rectangle_list_t* clips = cairo_copy_clip_rectangle_list(cr_);
    cairo_surface_t* target = cairo_get_target(cr_);
    if (clips->status == CAIRO_STATUS_SUCCESS && clips->num_rectangles == 1 &&
        cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE) {
        const cairo_rectangle_t& r = clips->rectangles[0];
        // Measured against the full surface, not the target's part of it: a target 100 pixels wide
        // at the left of a 200 pixel surface ends at 100 and yields false.
        whole = r.x <= 0 && r.y <= 0 && r.x + r.width >= cairo_image_surface_get_width(target) &&
                r.y + r.height >= cairo_image_surface_get_height(target);
    }
    cairo_rectangle_list_destroy(clips);
    cairo_restore(cr_);
    // Runs after the restore, so the hook finds the matrix, operator and source as they were
    // before the clear. The second argument is true only for a fully opaque colour; a null colour
    // counts as transparent.
    PlatformCleared(whole, clearColor && clearColor->a >= 1.0f);
}

// ---- state ----

void ID2D1RenderTarget::SetTransform(const D2D1_MATRIX_3X2_F& transform) {
    transform_ = transform;
    // The transform may be set between frames; it is then only stored, and BeginDraw applies it.
    if (cr_) ApplyTransform();
}

// Sets the matrix from scratch out of the stored transform, DPI and origin, so repeated calls do
// not accumulate. Needs an open frame.
void ID2D1RenderTarget::ApplyTransform() {
    // DIPs through the target's transform, then to pixels, then to the target's place in the surface.
    cairo_matrix_t user;
    cairo_matrix_init(&user, transform_._11, transform_._12, transform_._21, transform_._22, transform_._31,
                      transform_._32);
    cairo_matrix_t device;
    cairo_matrix_init(&device, dpiX_ / 96.0, 0, 0, dpiY_ / 96.0, originX_, originY_);
    cairo_matrix_t m;
    // cairo applies the first operand first. With a translation of 10, 144 DPI and originX_ 5, x =
    // 20 becomes 30, then 45, then 50. Swapping the operands would scale the origin and leave the
    // translation in pixels.
    cairo_matrix_multiply(&m, &user, &device);
    cairo_set_matrix(cr_, &m);
}

void ID2D1RenderTarget::PushAxisAlignedClip(const D2D1_RECT_F& clipRect, D2D1_ANTIALIAS_MODE antialiasMode) {
    if (!cr_) return;
    // This save is what PopAxisAlignedClip restores. cairo can only shrink a clip, so going back
    // to the wider one needs the saved state.
    cairo_save(cr_);
    ++clipDepth_;
    // The current path is not part of cairo's saved state, so leftovers would otherwise join the
    // clip.
    cairo_new_path(cr_);
    if (antialiasMode == D2D1_ANTIALIAS_MODE_ALIASED) {
        // Snap the clip to whole pixels.
        double x0 = clipRect.left, y0 = clipRect.top, x1 = clipRect.right, y1 = clipRect.bottom;
        // Rounding has to happen in pixels, not DIPs. At 144 DPI a clip from 1 to 3 covers pixels
        // 1.5 to 4.5 and is snapped to 2 to 5. The min and max below keep the edges ordered when
        // the transform mirrors an axis.
        cairo_user_to_device(cr_, &x0, &y0);
        cairo_user_to_device(cr_, &x1, &y1);
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        double l = std::round(std::min(x0, x1)), r = std::round(std::max(x0, x1));
        double t = std::round(std::min(y0, y1)), b = std::round(std::max(y0, y1));
        cairo_rectangle(cr_, l, t, r - l, b - t);
        // Restores the matrix but keeps the rectangle: cairo stores path points in device space
        // and outside the saved state.
        cairo_restore(cr_);
    } else {
        cairo_rectangle(cr_, clipRect.left, clipRect.top, clipRect.right - clipRect.left,
                        clipRect.bottom - clipRect.top);
    }
    cairo_clip(cr_);
    // Nested clips lie inside the first one, so the outermost is enough for NoteDrawing. Floor and
    // ceil widen it to include partly covered pixels, and subtracting the origin makes it relative
    // to the target.
    if (clipDepth_ == 1) {
        // In device pixels, cut to the target's own rectangle by the frame's first clip.
        double x0, y0, x1, y1;
        cairo_save(cr_);
        cairo_identity_matrix(cr_);
        cairo_clip_extents(cr_, &x0, &y0, &x1, &y1);
        cairo_restore(cr_);
        outerClip_ = RECT{static_cast<LONG>(std::floor(x0)) - originX_, static_cast<LONG>(std::floor(y0)) - originY_,
                          static_cast<LONG>(std::ceil(x1)) - originX_, static_cast<LONG>(std::ceil(y1)) - originY_};
    }
}

void ID2D1RenderTarget::PopAxisAlignedClip() {
    if (!cr_) return;
    // Without this check cairo_restore would run with no matching save, which puts the context
    // into an error state and stops further drawing.
    if (clipDepth_ == 0) {
        frameError_ = D2DERR_PUSH_POP_UNBALANCED;
        return;
    }
    // cairo's restore also brings back the old matrix; the transform is not part of the clip stack.
    cairo_restore(cr_);
    --clipDepth_;
    // A transform set between push and pop must survive the pop, so it is applied again from
    // transform_.
    ApplyTransform();
}

// ---- shapes ----

void ID2D1RenderTarget::Fill(ID2D1Brush* brush) {
    NoteDrawing();
    // Counts shapes for the frame, here and in Stroke; DrawBitmap and DrawPreparedText do not
    // raise it.
    ++shapesDrawn_;
    // Set on each call because the mode may have changed since the last shape and cairo keeps the
    // old value.
    cairo_set_antialias(cr_, Aliased() ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
    brush->PlatformApply(cr_);
    cairo_fill(cr_);
}

void ID2D1RenderTarget::Stroke(ID2D1Brush* brush, FLOAT strokeWidth) {
    NoteDrawing();
    ++shapesDrawn_;
    cairo_set_antialias(cr_, Aliased() ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
    // The width is in DIPs and goes through the current matrix: 2 at 144 DPI, with no other
    // scaling, is 3 pixels.
    cairo_set_line_width(cr_, StrokeWidthOf(strokeWidth));
    brush->PlatformApply(cr_);
    cairo_stroke(cr_);
}

void ID2D1RenderTarget::FillRectangle(const D2D1_RECT_F& rect, ID2D1Brush* brush) {
    if (!cr_ || !brush) return;
    cairo_rectangle(cr_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    Fill(brush);
}

void ID2D1RenderTarget::DrawRectangle(const D2D1_RECT_F& rect, ID2D1Brush* brush, FLOAT strokeWidth,
                                      ID2D1StrokeStyle*) {
    if (!cr_ || !brush) return;
    cairo_rectangle(cr_, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    Stroke(brush, strokeWidth);
}

// Leaves the outline as the current path for Fill or Stroke.
void ID2D1RenderTarget::RoundedRectPath(const D2D1_ROUNDED_RECT& rr) {
    // Ordering the edges keeps r - l and b - t from going negative, which std::clamp needs: its
    // upper bound must not be below its lower one.
    double l = std::min(rr.rect.left, rr.rect.right), r = std::max(rr.rect.left, rr.rect.right);
    double t = std::min(rr.rect.top, rr.rect.bottom), b = std::max(rr.rect.top, rr.rect.bottom);
    // A radius can reach at most half the side, so opposite corners meet but do not cross. A 100
    // by 20 rectangle with both radii 15 gets rx 15 and ry 10.
    double rx = std::clamp(static_cast<double>(rr.radiusX), 0.0, (r - l) / 2);
    double ry = std::clamp(static_cast<double>(rr.radiusY), 0.0, (b - t) / 2);
    cairo_new_path(cr_);
    // Besides drawing plain corners, this keeps a zero out of cairo_scale below, which would make
    // the matrix singular and put the context into an error state.
    if (rx <= 0 || ry <= 0) {
        cairo_rectangle(cr_, l, t, r - l, b - t);
        return;
    }
    // Each corner is a quarter ellipse, drawn as a scaled unit arc.
    auto corner = [&](double cx, double cy, double from, double to) {
        cairo_save(cr_);
        cairo_translate(cr_, cx, cy);
        cairo_scale(cr_, rx, ry);
        cairo_arc(cr_, 0, 0, 1, from, to);
        // The scale is gone before the outline is stroked, so the pen keeps an even width instead
        // of being stretched with the ellipse.
        cairo_restore(cr_);
    };
    // Runs clockwise on screen from the top right corner. cairo_arc joins its start to the current
    // point with a line, which makes the right, bottom and left sides; closing the path adds the
    // top. Changing the order would cross the sides.
    corner(r - rx, t + ry, -M_PI / 2, 0);
    corner(r - rx, b - ry, 0, M_PI / 2);
    corner(l + rx, b - ry, M_PI / 2, M_PI);
    corner(l + rx, t + ry, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr_);
}

void ID2D1RenderTarget::FillRoundedRectangle(const D2D1_ROUNDED_RECT& roundedRect, ID2D1Brush* brush) {
    if (!cr_ || !brush) return;
    RoundedRectPath(roundedRect);
    Fill(brush);
}

void ID2D1RenderTarget::DrawRoundedRectangle(const D2D1_ROUNDED_RECT& roundedRect, ID2D1Brush* brush,
                                             FLOAT strokeWidth, ID2D1StrokeStyle*) {
    if (!cr_ || !brush) return;
    RoundedRectPath(roundedRect);
    Stroke(brush, strokeWidth);
}

void ID2D1RenderTarget::EllipsePath(const D2D1_ELLIPSE& e) {
    cairo_new_path(cr_);
    // Leaves an empty path, so the following Fill or Stroke paints nothing, and avoids scaling by
    // zero. NoteDrawing and the shape count still register the call.
    if (e.radiusX <= 0 || e.radiusY <= 0) return;
    cairo_save(cr_);
    cairo_translate(cr_, e.point.x, e.point.y);
    cairo_scale(cr_, e.radiusX, e.radiusY);
    cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr_);
    cairo_close_path(cr_);
}

void ID2D1RenderTarget::FillEllipse(const D2D1_ELLIPSE& ellipse, ID2D1Brush* brush) {
    if (!cr_ || !brush) return;
    EllipsePath(ellipse);
    Fill(brush);
}

void ID2D1RenderTarget::DrawEllipse(const D2D1_ELLIPSE& ellipse, ID2D1Brush* brush, FLOAT strokeWidth,
                                    ID2D1StrokeStyle*) {
    if (!cr_ || !brush) return;
    EllipsePath(ellipse);
    Stroke(brush, strokeWidth);
}

void ID2D1RenderTarget::DrawLine(D2D1_POINT_2F point0, D2D1_POINT_2F point1, ID2D1Brush* brush, FLOAT strokeWidth,
                                 ID2D1StrokeStyle*) {
    if (!cr_ || !brush) return;
    cairo_new_path(cr_);
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    double half = StrokeWidthOf(strokeWidth) / 2;
    // The matrix must only scale and move: under rotation or shear the line leaves the pixel axes
    // and is stroked below.
    if (m.xy == 0 && m.yx == 0 && (point0.x == point1.x || point0.y == point1.y)) {
        // A horizontal or vertical line with flat caps is a rectangle, which
        // cairo fills much faster than it strokes a path.
        double l = std::min(point0.x, point1.x), r = std::max(point0.x, point1.x);
        double t = std::min(point0.y, point1.y), b = std::max(point0.y, point1.y);
        // Widens across the line only, as flat caps add no length. From (0,10) to (50,10) at width
        // 4 the rectangle spans (0,8) to (50,12). Equal endpoints give a rectangle of zero width,
        // which covers nothing.
        if (point0.y == point1.y) {
            t -= half;
            b += half;
        } else {
            l -= half;
            r += half;
        }
        cairo_rectangle(cr_, l, t, r - l, b - t);
        Fill(brush);
        return;
    }
    cairo_move_to(cr_, point0.x, point0.y);
    cairo_line_to(cr_, point1.x, point1.y);
    Stroke(brush, strokeWidth);
}

// ---- bitmaps ----

void ID2D1RenderTarget::DrawBitmap(ID2D1Bitmap* bitmap, const D2D1_RECT_F* destinationRectangle, FLOAT opacity,
                                   D2D1_BITMAP_INTERPOLATION_MODE interpolationMode,
                                   const D2D1_RECT_F* sourceRectangle) {
    if (!cr_ || !bitmap) return;
    D2D1_SIZE_F size = bitmap->GetSize();
    D2D1_RECT_F src = sourceRectangle ? *sourceRectangle : D2D1::RectF(0, 0, size.width, size.height);
    D2D1_RECT_F dst = destinationRectangle ? *destinationRectangle : D2D1::RectF(0, 0, size.width, size.height);
    double srcW = src.right - src.left, srcH = src.bottom - src.top;
    double dstW = dst.right - dst.left, dstH = dst.bottom - dst.top;
    // A zero destination would give a singular scale and an empty source a division by zero. A
    // negative destination size is let through: the scale turns negative and the image is
    // mirrored.
    if (srcW <= 0 || srcH <= 0 || dstW == 0 || dstH == 0) return;
    NoteDrawing();
    D2D1_SIZE_U px = bitmap->GetPixelSize();
    // Pixels per DIP of the bitmap.
    double pxX = px.width / size.width, pxY = px.height / size.height;
    cairo_save(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, dst.left, dst.top, dstW, dstH);
    cairo_clip(cr_);
    cairo_translate(cr_, dst.left, dst.top);
    // The matrix maps bitmap pixels to the destination. For a 200 pixel bitmap at 192 DPI, pxX is
    // 2; a source from 10 to 60 is 100 pixels, so a destination 200 wide gives a scale of 2, and
    // pixel 20 lands on dst.left.
    cairo_scale(cr_, dstW / (srcW * pxX), dstH / (srcH * pxY));
    cairo_translate(cr_, -src.left * pxX, -src.top * pxY);
    cairo_set_source_surface(cr_, bitmap->PlatformSurface(), 0, 0);
    // Filter and extend belong to the pattern that cairo_set_source_surface has just created, so
    // they must be set after it, for each drawing.
    cairo_pattern_set_filter(cairo_get_source(cr_), interpolationMode == D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR
                                                        ? CAIRO_FILTER_NEAREST
                                                        : CAIRO_FILTER_BILINEAR);
    // Filtering at the border repeats the edge pixels instead of blending with transparency, which
    // would leave a faded rim on scaled images.
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_paint_with_alpha(cr_, std::clamp(static_cast<double>(opacity), 0.0, 1.0));
    cairo_restore(cr_);
}

// ---- text ----

void ID2D1RenderTarget::DrawPreparedText(const PlatformTextDrawing& text, double x, double y, double clipWidth,
                                         double clipHeight, ID2D1Brush* brush, D2D1_DRAW_TEXT_OPTIONS options) {
    // Both text entry points end here with cr_ and brush already checked.
    if (!text.layout) return;
    NoteDrawing();
    bool clip = (options & D2D1_DRAW_TEXT_OPTIONS_CLIP) != 0;
    // A clip that the ink stays inside changes nothing and costs a mask: skip it.
    if (clip && text.inkLeft >= 0 && text.inkTop >= 0 && text.inkRight <= clipWidth && text.inkBottom <= clipHeight)
        clip = false;
    if (clip) {
        cairo_save(cr_);
        cairo_new_path(cr_);
        cairo_rectangle(cr_, x, y, clipWidth, clipHeight);
        cairo_clip(cr_);
    }
    brush->PlatformApply(cr_);
    if (text.runs) {
        // Glyphs are placed by offsetting copies, not by moving the matrix,
        // so cairo keeps its font set up from one text to the next.
        for (const PlatformGlyphRun& run : *text.runs) {
            glyphScratch_.resize(run.count);
            for (size_t i = 0; i < run.count; ++i) {
                const cairo_glyph_t& g = text.glyphs[run.first + i];
                glyphScratch_[i] = cairo_glyph_t{g.index, g.x + x, g.y + y};
            }
            cairo_set_scaled_font(cr_, run.font);
            cairo_show_glyphs(cr_, glyphScratch_.data(), static_cast<int>(run.count));
        }
    } else {
        cairo_new_path(cr_);
        cairo_move_to(cr_, x + text.offsetX, y + text.offsetY);
        pango_cairo_show_layout(cr_, text.layout);
    }
    // Tests the same flag as the save above, which may have been turned off in between, so the two
    // stay paired.
    if (clip) cairo_restore(cr_);
}

void ID2D1RenderTarget::DrawText(const WCHAR* string, UINT32 stringLength, IDWriteTextFormat* textFormat,
                                 const D2D1_RECT_F& layoutRect, ID2D1Brush* defaultFillBrush,
                                 D2D1_DRAW_TEXT_OPTIONS options, DWRITE_MEASURING_MODE) {
    // A null string is accepted only with length 0, which draws nothing.
    if (!cr_ || !textFormat || !defaultFillBrush || (!string && stringLength > 0)) return;
    if (stringLength == 0) return;
    // An inverted rectangle counts as zero wide or high. The same box then serves for laying out
    // the text and for clipping it.
    FLOAT width = std::max(0.0f, layoutRect.right - layoutRect.left);
    FLOAT height = std::max(0.0f, layoutRect.bottom - layoutRect.top);
    IDWriteTextLayout* layout = PlatformText_GetCachedLayout(string, stringLength, textFormat, width, height);
    if (!layout) return;
    DrawPreparedText(layout->PlatformPrepareDrawing(), layoutRect.left, layoutRect.top, width, height,
                     defaultFillBrush, options);
}

void ID2D1RenderTarget::DrawTextLayout(D2D1_POINT_2F origin, IDWriteTextLayout* textLayout,
                                       ID2D1Brush* defaultFillBrush, D2D1_DRAW_TEXT_OPTIONS options) {
    if (!cr_ || !textLayout || !defaultFillBrush) return;
    // With no rectangle given, the layout's own maximum size is the clip box, used only when
    // options ask for clipping.
    DrawPreparedText(textLayout->PlatformPrepareDrawing(), origin.x, origin.y, textLayout->GetMaxWidth(),
                     textLayout->GetMaxHeight(), defaultFillBrush, options);
}

// ---- targets over caller surfaces and device loss ----

HRESULT PlatformD2D_CreateSurfaceRenderTarget(cairo_surface_t* surface, FLOAT dpi, ID2D1RenderTarget** renderTarget) {
    if (!renderTarget) return E_POINTER;
    *renderTarget = nullptr;
    // The target reads its size with cairo's image functions, so other surface kinds are turned
    // away, as are surfaces already in an error state.
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        return E_INVALIDARG;
    *renderTarget = new SurfaceRenderTarget(surface, dpi > 0 ? dpi : 96.0f);
    return S_OK;
}

// Nothing is notified. Existing targets go on drawing and report the loss from their next Flush or
// EndDraw inside a frame.
void PlatformD2D_LoseDevice() { g_deviceGeneration.fetch_add(1); }
