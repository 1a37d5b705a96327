// Render targets bound to windows: a window's own target and the target bound
// to a device context. Both draw into the window's backing surface and hand the
// drawn area to the window layer for presentation at EndDraw.

#include "platform/d2d.h"
#include "platform/window_surface.h"

namespace {

void PresentArea(HWND hwnd, const RECT& area) {
    if (hwnd && area.right > area.left && area.bottom > area.top) Platform_MarkWindowPresented(hwnd, area);
}

}  // namespace

// ---- window target ----

ID2D1HwndRenderTarget::ID2D1HwndRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& properties,
                                             const D2D1_HWND_RENDER_TARGET_PROPERTIES& hwndProperties,
                                             FLOAT defaultDpi)
    : ID2D1RenderTarget(properties, defaultDpi), hwnd_(hwndProperties.hwnd) {
    pixelSize_ = hwndProperties.pixelSize;
}

HRESULT ID2D1HwndRenderTarget::Resize(const D2D1_SIZE_U& pixelSize) {
    if (PlatformContext()) return D2DERR_WRONG_STATE;
    pixelSize_ = pixelSize;
    return S_OK;
}

ID2D1RenderTarget::FrameSurface ID2D1HwndRenderTarget::PlatformBeginFrame() {
    // The window layer replaces the surface when the window is resized, so it is looked up per frame.
    return {Platform_GetWindowSurface(hwnd_), 0, 0};
}

// Only what the frame drew is shown again.
void ID2D1HwndRenderTarget::PlatformEndFrame() {
    RECT area;
    if (PlatformDrawnArea(&area)) PresentArea(hwnd_, area);
}

// ---- device-context target ----

ID2D1DCRenderTarget::ID2D1DCRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& properties)
    : ID2D1RenderTarget(properties, 96.0f) {}

HRESULT ID2D1DCRenderTarget::BindDC(HDC hDC, const RECT* pSubRect) {
    if (!hDC || !pSubRect || pSubRect->right < pSubRect->left || pSubRect->bottom < pSubRect->top)
        return E_INVALIDARG;
    if (PlatformContext()) return D2DERR_WRONG_STATE;
    dc_ = hDC;
    rect_ = *pSubRect;
    pixelSize_ = {static_cast<UINT32>(rect_.right - rect_.left), static_cast<UINT32>(rect_.bottom - rect_.top)};
    return S_OK;
}

void ID2D1HwndRenderTarget::PlatformCleared(bool wholeSurface, bool opaqueColour) {
    Platform_NoteWindowCleared(hwnd_, wholeSurface, opaqueColour);
}

// A DC target draws on a rectangle of the window: it never covers it for sure.
void ID2D1DCRenderTarget::PlatformCleared(bool, bool opaqueColour) {
    if (dc_) Platform_NoteWindowCleared(dc_->hwnd, false, opaqueColour);
}

ID2D1RenderTarget::FrameSurface ID2D1DCRenderTarget::PlatformBeginFrame() {
    if (!dc_) return {};
    return {dc_->surface, dc_->offsetX + rect_.left, dc_->offsetY + rect_.top};
}

void ID2D1DCRenderTarget::PlatformEndFrame() {
    RECT area;
    if (!dc_ || !PlatformDrawnArea(&area)) return;
    const LONG x = dc_->offsetX + rect_.left, y = dc_->offsetY + rect_.top;
    PresentArea(dc_->hwnd, RECT{area.left + x, area.top + y, area.right + x, area.bottom + y});
}

// ---- creation ----

HRESULT ID2D1Factory::CreateHwndRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& renderTargetProperties,
                                             const D2D1_HWND_RENDER_TARGET_PROPERTIES& hwndRenderTargetProperties,
                                             ID2D1HwndRenderTarget** hwndRenderTarget) {
    if (!hwndRenderTarget) return E_POINTER;
    *hwndRenderTarget = nullptr;
    if (!hwndRenderTargetProperties.hwnd) return E_INVALIDARG;
    if (renderTargetProperties.pixelFormat.format != DXGI_FORMAT_UNKNOWN &&
        renderTargetProperties.pixelFormat.format != DXGI_FORMAT_B8G8R8A8_UNORM)
        return E_INVALIDARG;
    FLOAT dpi = static_cast<FLOAT>(GetDpiForWindow(hwndRenderTargetProperties.hwnd));
    *hwndRenderTarget =
        new ID2D1HwndRenderTarget(renderTargetProperties, hwndRenderTargetProperties, dpi > 0 ? dpi : 96.0f);
    return S_OK;
}

HRESULT ID2D1Factory::CreateDCRenderTarget(const D2D1_RENDER_TARGET_PROPERTIES& renderTargetProperties,
                                           ID2D1DCRenderTarget** dcRenderTarget) {
    if (!dcRenderTarget) return E_POINTER;
    *dcRenderTarget = nullptr;
    if (renderTargetProperties.pixelFormat.format != DXGI_FORMAT_UNKNOWN &&
        renderTargetProperties.pixelFormat.format != DXGI_FORMAT_B8G8R8A8_UNORM)
        return E_INVALIDARG;
    *dcRenderTarget = new ID2D1DCRenderTarget(renderTargetProperties);
    return S_OK;
}
