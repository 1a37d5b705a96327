/*
 * Draws a horizontal strip of command buttons with Direct2D in a child window of its own and
 * reports clicks to the owner as WM_COMMAND. The record is tied to its window through the window's
 * extra bytes, and the buttons sit in one fixed array whose indices double as hover, press and
 * group links. Layout writes the button rectangles in DIPs; painting and hit-testing read them, so
 * a change of buttons, font or dpi has to run the layout again. The window class must be
 * registered before the first toolbar is created, and icons are loaded after the buttons have been
 * added.
 */
#include "shell/toolbar.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/text_convert.h"
#include "shell/font_size.h"
#include "shell/graphics_utils.h"
#include "shell/logger.h"

namespace {

const WCHAR kClassName[] = u"CustomToolbarClass";
HINSTANCE g_toolbarInstance = nullptr;

constexpr int kUndoId = 106;
constexpr int kRedoId = 107;

// Command id -> the 32- and 48-pixel icon resources and a name for log lines.
struct IconEntry {
    int id;
    int small;
    int large;
    const char* name;
};
constexpr IconEntry kIcons[] = {{102, 1001, 1011, "open"},   {103, 1002, 1012, "save"},
                                {400, 1003, 1013, "search"}, {402, 1004, 1014, "replace"},
                                {304, 1005, 1015, "filter"}, {404, 1006, 1016, "formulas"}};

// Null until Toolbar_Create has stored the record and again once Toolbar_Destroy has cleared it;
// ToolbarProc then leaves messages to DefWindowProcW.
Toolbar* recordOf(HWND hwnd) { return reinterpret_cast<Toolbar*>(GetWindowLongPtrW(hwnd, 0)); }

// Returns a malloc copy including the terminator, which Toolbar_Destroy frees with std::free; null
// for a null text or when memory runs out.
WCHAR* copyText(const WCHAR* text) {
    if (!text) return nullptr;
    const size_t n = platform::WideLength(text);
    auto* out = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    if (out) std::memcpy(out, text, (n + 1) * sizeof(WCHAR));
    return out;
}

size_t textLength(const WCHAR* text) { return platform::WideLength(text); }

int findButton(const Toolbar* t, int id) {
    for (int i = 0; i < t->buttonCount; ++i)
        if (t->buttons[i].id == id) return i;
    return -1;
}

// A member of a group other than itself is laid out and painted by its group.
bool memberOfOtherGroup(const Toolbar* t, int index) {
    for (int g = 0; g < t->buttonCount; ++g) {
        const ToolbarButton& b = t->buttons[g];
        // The undo button becomes a group that lists itself as child 0. Without the g == index
        // test it would count as a member of its own group, and neither layout nor painting would
        // handle the pair.
        if (b.type != TOOLBAR_GROUP || g == index) continue;
        for (int k = 0; k < b.childCount; ++k)
            if (b.children[k] == index) return true;
    }
    return false;
}

void releaseIcons(Toolbar* t) {
    for (int i = 0; i < t->buttonCount; ++i) {
        Com_Release(t->buttons[i].icon);
        t->buttons[i].icon = nullptr;
    }
}

// The pointers are set to null because paint, the layout and createLabelFormat test or release
// them later. The icons were made for this render target too, so callers run releaseIcons first.
void releaseDrawing(Toolbar* t) {
    Com_Release(t->labelFormat);
    Com_Release(t->glyphFormat);
    Com_Release(t->dwriteFactory);
    Com_Release(t->brush);
    Com_Release(t->renderTarget);
    t->labelFormat = t->glyphFormat = nullptr;
    t->dwriteFactory = nullptr;
    t->brush = nullptr;
    t->renderTarget = nullptr;
}

// Needs dwriteFactory and labelFontSize to be set. Without a label format, drawButton falls back
// to the glyph and CalculateButtonSize to a fixed size.
bool createLabelFormat(Toolbar* t) {
    Com_Release(t->labelFormat);
    t->labelFormat = nullptr;
    if (FAILED(DWrite_CreateTextFormat(t->dwriteFactory, u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                       DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, t->labelFontSize, u"en-us",
                                       &t->labelFormat)))
        return false;
    DWrite_SetTextAlignment(t->labelFormat, DWRITE_TEXT_ALIGNMENT_CENTER);
    DWrite_SetParagraphAlignment(t->labelFormat, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    DWrite_SetWordWrapping(t->labelFormat, DWRITE_WORD_WRAPPING_NO_WRAP);
    return true;
}

// The render target, the brush and the text formats; false when the target or
// the brush cannot be made (text is optional).
bool createDrawing(Toolbar* t) {
    ID2D1Factory* factory = nullptr;
    if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &factory))) return false;
    RECT rc{};
    GetClientRect(t->hwnd, &rc);
    const float dpi = static_cast<float>(t->dpi);
    HRESULT hr = factory->CreateHwndRenderTarget(
        D2D1::RenderTargetProperties(D2D1_RENDER_TARGET_TYPE_DEFAULT,
                                     D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi,
                                     dpi),
        D2D1::HwndRenderTargetProperties(t->hwnd,
                                         D2D1::SizeU(std::max<LONG>(rc.right, 1), std::max<LONG>(rc.bottom, 1))),
        &t->renderTarget);
    // The render target keeps its own reference to the factory that made it.
    factory->Release();
    if (FAILED(hr)) return false;
    if (FAILED(t->renderTarget->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &t->brush))) {
        Com_Release(t->renderTarget);
        t->renderTarget = nullptr;
        return false;
    }
    if (FAILED(DWrite_GetSharedFactory(&t->dwriteFactory))) {
        // Still a success: icons, chevrons and separators need no text format.
        t->dwriteFactory = nullptr;
        return true;
    }
    if (SUCCEEDED(DWrite_CreateTextFormat(t->dwriteFactory, u"Segoe UI Emoji", nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                          DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL, 20.0f, u"en-us",
                                          &t->glyphFormat))) {
        DWrite_SetTextAlignment(t->glyphFormat, DWRITE_TEXT_ALIGNMENT_CENTER);
        DWrite_SetParagraphAlignment(t->glyphFormat, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    }
    t->labelFontSize = FontSize_GetScaled(t->dpi, 1.10f);
    createLabelFormat(t);
    return true;
}

void repaint(Toolbar* t, BOOL erase = FALSE) { InvalidateRect(t->hwnd, nullptr, erase); }

// ---- painting ----

void fillRounded(Toolbar* t, const D2D1_RECT_F& r, float alpha) {
    t->brush->SetColor(D2D1::ColorF(0, 0, 0, alpha));
    t->renderTarget->FillRoundedRectangle(D2D1::RoundedRect(r, 5, 5), t->brush);
}

// Uses the colour left in the brush. The tip lies at cx + 3 · dir and both ends at cx − 3 · dir,
// so for dir −1 the tip is 3 to the left of cx.
void drawChevron(Toolbar* t, float cx, float cy, float dir) {
    // dir -1 points left, +1 right.
    const D2D1_POINT_2F a = D2D1::Point2F(cx - 3 * dir, cy - 6), b = D2D1::Point2F(cx + 3 * dir, cy),
                        c = D2D1::Point2F(cx - 3 * dir, cy + 6);
    t->renderTarget->DrawLine(a, b, t->brush, 2.2f);
    t->renderTarget->DrawLine(b, c, t->brush, 2.2f);
}

void drawButton(Toolbar* t, const ToolbarButton& b) {
    if (!b.visible) return;
    ID2D1HwndRenderTarget* rt = t->renderTarget;
    const D2D1_RECT_F& r = b.rect;
    const float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    if (b.type == TOOLBAR_SEPARATOR) {
        t->brush->SetColor(t->separatorColor);
        rt->DrawLine(D2D1::Point2F(cx, r.top + 8), D2D1::Point2F(cx, r.bottom - 8), t->brush, 1);
        return;
    }
    // Press is tested before hover and hover before checked. The checked flag is read besides the
    // state because a press released elsewhere leaves even a checked toggle in the normal state.
    if (b.enabled) {
        if (b.state == TOOLBAR_STATE_PRESSED)
            fillRounded(t, r, 0.12f);
        else if (b.state == TOOLBAR_STATE_HOVER)
            fillRounded(t, r, 0.06f);
        else if (b.state == TOOLBAR_STATE_CHECKED || b.checked)
            fillRounded(t, r, 0.09f);
    }
    t->brush->SetColor(b.enabled ? t->textColor : D2D1::ColorF(0.6f, 0.6f, 0.6f, 1));
    // The first content that applies is drawn: chevron for undo and redo, then icon, label, glyph.
    // A label therefore shows only while the button has no icon.
    if (b.id == kUndoId) {
        drawChevron(t, cx, cy, -1);
    } else if (b.id == kRedoId) {
        drawChevron(t, cx, cy, 1);
    } else if (b.icon) {
        const float edge = t->iconSize > 0 ? t->iconSize : static_cast<float>(t->buttonSize - 8);
        D2D_DrawBitmap(rt, b.icon, cx - edge / 2, cy - edge / 2, cx + edge / 2, cy + edge / 2, b.enabled ? 1.0f : 0.35f);
    } else if (b.label && b.label[0] && t->labelFormat) {
        rt->DrawText(b.label, static_cast<UINT32>(textLength(b.label)), t->labelFormat,
                     D2D1::RectF(r.left + 4, r.top + 4, r.right - 4, r.bottom - 4), t->brush,
                     D2D1_DRAW_TEXT_OPTIONS_CLIP);
    } else if (b.glyph && t->glyphFormat) {
        rt->DrawText(&b.glyph, 1, t->glyphFormat, r, t->brush, D2D1_DRAW_TEXT_OPTIONS_CLIP);
    }
    if (b.accent && b.enabled) {
        t->brush->SetColor(D2D1::ColorF(0.925f, 0.651f, 0.482f, 1));
        rt->DrawLine(D2D1::Point2F(r.left, r.bottom - 1.5f), D2D1::Point2F(r.right, r.bottom - 1.5f), t->brush, 3);
    }
}

void paint(Toolbar* t) {
    PAINTSTRUCT ps;
    // BeginPaint and EndPaint run even without a render target, as they validate the update
    // region; otherwise WM_PAINT would keep coming.
    BeginPaint(t->hwnd, &ps);
    if (t->renderTarget && t->brush) {
        ID2D1HwndRenderTarget* rt = t->renderTarget;
        rt->BeginDraw();
        rt->Clear(t->backgroundColor);
        for (int i = 0; i < t->buttonCount; ++i) {
            if (memberOfOtherGroup(t, i)) continue;
            const ToolbarButton& b = t->buttons[i];
            if (b.type == TOOLBAR_GROUP) {
                for (int k = 0; k < b.childCount; ++k) {
                    // Child 0 is the group button itself, so this loop is also what draws undo.
                    const int child = b.children[k];
                    if (child < 0 || child >= t->buttonCount) continue;
                    ToolbarButton plain = t->buttons[child];
                    plain.type = TOOLBAR_PUSH;
                    drawButton(t, plain);
                }
            } else {
                drawButton(t, b);
            }
        }
        const float h = t->toolbarHeight;
        t->brush->SetColor(t->separatorColor);
        rt->DrawLine(D2D1::Point2F(0, h - 1), D2D1::Point2F(static_cast<float>(t->width), h - 1), t->brush, 1);
        rt->EndDraw();
    }
    EndPaint(t->hwnd, &ps);
}

// ---- mouse ----

void onMouseMove(Toolbar* t, int x, int y) {
    const int h = Toolbar_HitTest(t, x, y);
    // Acts only when the pointer changes buttons, which avoids a repaint for each move. Only a
    // normal button turns to hover and only a hovered one turns back, so pressed, checked and
    // disabled states survive the pointer passing over.
    if (h != t->hoverIndex) {
        if (t->hoverIndex >= 0 && t->buttons[t->hoverIndex].state == TOOLBAR_STATE_HOVER)
            t->buttons[t->hoverIndex].state = TOOLBAR_STATE_NORMAL;
        if (h >= 0 && t->buttons[h].state == TOOLBAR_STATE_NORMAL) t->buttons[h].state = TOOLBAR_STATE_HOVER;
        t->hoverIndex = h;
        repaint(t);
    }
    // Windows sends one WM_MOUSELEAVE per request, so the request is renewed on moves.
    TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, t->hwnd, 0};
    TrackMouseEvent(&tme);
}

void onLeftDown(Toolbar* t, int x, int y) {
    const int h = Toolbar_HitTest(t, x, y);
    // A disabled button takes no press.
    if (h < 0 || !t->buttons[h].enabled) return;
    t->pressedIndex = h;
    t->buttons[h].state = TOOLBAR_STATE_PRESSED;
    repaint(t);
    // With the capture, the release reaches onLeftUp even when the pointer has left the window.
    SetCapture(t->hwnd);
}

void onLeftUp(Toolbar* t, int x, int y) {
    ReleaseCapture();
    const int pressed = t->pressedIndex;
    if (pressed >= 0) {
        ToolbarButton& b = t->buttons[pressed];
        if (Toolbar_HitTest(t, x, y) == pressed) {
            if (b.type == TOOLBAR_TOGGLE) {
                b.checked = !b.checked;
                b.state = b.checked ? TOOLBAR_STATE_CHECKED : TOOLBAR_STATE_HOVER;
            } else {
                b.state = TOOLBAR_STATE_HOVER;
            }
            // Cleared before the command goes out, because SendMessageW returns only after the
            // owner has handled it, and the handler may call back into the toolbar or run a
            // message loop. The new checked state is already in place for it to read. The handler
            // must not destroy the toolbar: t is used again below.
            t->pressedIndex = -1;
            SendMessageW(t->owner, WM_COMMAND, static_cast<WPARAM>(b.id), reinterpret_cast<LPARAM>(t->hwnd));
        } else {
            b.state = TOOLBAR_STATE_NORMAL;
        }
    }
    t->pressedIndex = -1;
    repaint(t);
}

LRESULT ToolbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Toolbar* t = recordOf(hwnd);
    if (!t) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_PAINT:
            paint(t);
            return 0;
        case WM_ERASEBKGND:
            // Claims the background as erased; paint clears the whole target itself, so erasing
            // first would only flicker.
            return 1;
        case WM_MOUSEMOVE:
            // The macros keep the sign, which matters while the mouse is captured and can lie left
            // of or above the window.
            onMouseMove(t, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
            return 0;
        case WM_LBUTTONDOWN:
            onLeftDown(t, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
            return 0;
        case WM_LBUTTONUP:
            onLeftUp(t, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
            return 0;
        case WM_MOUSELEAVE:
            if (t->hoverIndex >= 0 && t->buttons[t->hoverIndex].state == TOOLBAR_STATE_HOVER)
                t->buttons[t->hoverIndex].state = TOOLBAR_STATE_NORMAL;
            t->hoverIndex = -1;
            repaint(t);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// Stores the button by value, so the array takes over its label and description. The null test
// also serves Toolbar_AddSeparator, which passes t on untested.
bool appendButton(Toolbar* t, const ToolbarButton& b) {
    if (!t || t->buttonCount >= TOOLBAR_MAX_BUTTONS) return false;
    t->buttons[t->buttonCount++] = b;
    RecalculateLayout(t);
    repaint(t);
    return true;
}

ToolbarButton blankButton() {
    ToolbarButton b{};
    b.visible = TRUE;
    // 0 is a valid button index, so −1 marks an unused child slot.
    for (int& c : b.children) c = -1;
    return b;
}

}  // namespace

// Must run before Toolbar_Create, which uses the stored instance and the extra bytes reserved here
// for the record pointer.
BOOL Toolbar_RegisterClass(HINSTANCE instance) {
    g_toolbarInstance = instance;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = ToolbarProc;
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0;
}

// Converts the icon size from pixels to DIPs, so that a bitmap of that size is drawn unscaled. At
// 96 dpi the icon is 32, the button edge 40 and the height 50; at 192 dpi the icon is 48 pixels or
// 24 DIPs, the edge 32 and the height 42 DIPs or 84 pixels. The switch at 145 must match the "dpi
// > 144" test in Toolbar_LoadIcons.
void UpdateMetrics(Toolbar* t) {
    if (!t) return;
    if (t->dpi == 0) t->dpi = 96;
    const float dpi = static_cast<float>(t->dpi);
    const float iconPixels = t->dpi >= 145 ? 48.0f : 32.0f;
    t->iconSize = iconPixels * 96.0f / dpi;
    const float edge = t->iconSize + 8;
    t->toolbarHeight = edge + 10;
    t->buttonSize = static_cast<int>(edge);
    t->height = static_cast<int>(t->toolbarHeight * dpi / 96.0f + 0.5f);
}

// Calloc leaves the pointers null and the button count 0. The metrics come before the window,
// whose height they supply, and the record is attached only once the drawing objects exist, so no
// message meets a half-built toolbar. Returns null on failure with what was made undone; otherwise
// the caller ends it with Toolbar_Destroy.
Toolbar* Toolbar_Create(HWND owner, int width) {
    auto* t = static_cast<Toolbar*>(std::calloc(1, sizeof(Toolbar)));
    if (!t) return nullptr;
    t->owner = owner;
    t->dpi = GetDpiForWindow(owner);
    if (t->dpi == 0) t->dpi = 96;
    t->dpiScale = static_cast<float>(t->dpi) / 96.0f;
    t->hoverIndex = t->pressedIndex = -1;
    t->backgroundColor = D2D1::ColorF(0.95f, 0.95f, 0.95f, 1);
    t->textColor = D2D1::ColorF(0.1f, 0.1f, 0.1f, 1);
    t->separatorColor = D2D1::ColorF(0.7f, 0.7f, 0.7f, 1);
    UpdateMetrics(t);
    t->width = width;
    t->hwnd = CreateWindowExW(0, kClassName, u"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width, t->height,
                              owner, nullptr, g_toolbarInstance, nullptr);
    if (!t->hwnd) {
        std::free(t);
        return nullptr;
    }
    if (!createDrawing(t)) {
        DestroyWindow(t->hwnd);
        std::free(t);
        return nullptr;
    }
    SetWindowLongPtrW(t->hwnd, 0, reinterpret_cast<LONG_PTR>(t));
    UpdateMetrics(t);
    RecalculateLayout(t);
    return t;
}

void Toolbar_Destroy(Toolbar* t) {
    if (!t) return;
    for (int i = 0; i < t->buttonCount; ++i) {
        std::free(t->buttons[i].label);
        std::free(t->buttons[i].description);
    }
    releaseIcons(t);
    releaseDrawing(t);
    if (t->hwnd) {
        // Detached first, so the messages DestroyWindow sends go to DefWindowProcW and not to a
        // record about to be freed.
        SetWindowLongPtrW(t->hwnd, 0, 0);
        DestroyWindow(t->hwnd);
    }
    std::free(t);
}

bool Toolbar_AddButton(Toolbar* t, int id, bool toggle, const WCHAR* label, const WCHAR* description, WCHAR glyph) {
    // Tested before the texts are copied, so a full toolbar leaves no copies behind.
    if (!t || t->buttonCount >= TOOLBAR_MAX_BUTTONS) return false;
    ToolbarButton b = blankButton();
    b.id = id;
    b.type = toggle ? TOOLBAR_TOGGLE : TOOLBAR_PUSH;
    b.label = copyText(label);
    b.description = copyText(description);
    b.glyph = glyph;
    b.enabled = TRUE;
    return appendButton(t, b);
}

bool Toolbar_AddSeparator(Toolbar* t) {
    ToolbarButton b = blankButton();
    b.id = -1;
    b.type = TOOLBAR_SEPARATOR;
    return appendButton(t, b);
}

// Gives icons to the buttons present now, so it has to follow the Toolbar_AddButton calls. The
// instance is kept for Toolbar_UpdateDpi, which loads the icons again for its new render target. A
// button whose icon fails to load stays usable and shows its label or glyph.
void Toolbar_LoadIcons(Toolbar* t, HINSTANCE moduleInstance) {
    if (!t || !t->renderTarget) return;
    ToolbarIcons_Register();
    if (!Wic_GetFactory()) {
        Log_Write(LOG_LEVEL_WARN, "[Toolbar] No imaging factory: buttons stay without icons\n");
        return;
    }
    t->moduleInstance = moduleInstance;
    releaseIcons(t);
    for (int i = 0; i < t->buttonCount; ++i) {
        for (const IconEntry& e : kIcons) {
            if (e.id != t->buttons[i].id) continue;
            t->buttons[i].icon = LoadPngFromResource(moduleInstance, t->dpi > 144 ? e.large : e.small, t->renderTarget);
            if (!t->buttons[i].icon) Log_Write(LOG_LEVEL_WARN, "[Toolbar] Icon \"%s\" could not be loaded\n", e.name);
        }
    }
    repaint(t);
}

int Toolbar_GetHeight(Toolbar* t) { return t ? t->height : 0; }

// The target is resized with the window, or its picture would be stretched. Button rectangles stay
// as they are, since the layout runs from the left and does not depend on the width.
void Toolbar_Resize(Toolbar* t, int width) {
    if (!t) return;
    t->width = width;
    SetWindowPos(t->hwnd, nullptr, 0, 0, width, t->height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (t->renderTarget) t->renderTarget->Resize(D2D1::SizeU(std::max(width, 1), std::max(t->height, 1)));
    repaint(t);
}

// Replaces hover, press and checked states. A checked toggle comes back as normal, but its checked
// flag is untouched and still gives it the checked fill. An unknown id is ignored.
void Toolbar_SetEnabled(Toolbar* t, int id, bool enabled) {
    const int i = t ? findButton(t, id) : -1;
    if (i < 0) return;
    t->buttons[i].enabled = enabled;
    t->buttons[i].state = enabled ? TOOLBAR_STATE_NORMAL : TOOLBAR_STATE_DISABLED;
    repaint(t);
}

// Sends no WM_COMMAND, so the owner can call it while handling one; buttons other than toggles are
// left alone.
void Toolbar_SetChecked(Toolbar* t, int id, bool checked) {
    const int i = t ? findButton(t, id) : -1;
    if (i < 0 || t->buttons[i].type != TOOLBAR_TOGGLE) return;
    t->buttons[i].checked = checked;
    t->buttons[i].state = checked ? TOOLBAR_STATE_CHECKED : TOOLBAR_STATE_NORMAL;
    repaint(t);
}

void Toolbar_SetAccent(Toolbar* t, int id, bool accent) {
    const int i = t ? findButton(t, id) : -1;
    if (i < 0) return;
    t->buttons[i].accent = accent;
    repaint(t);
}

// The order matters: icons go with the old render target, the new one is made with the new dpi,
// and icons are loaded into it. The metrics and text format must be ready before the layout
// measures labels. The window keeps its old size, so Toolbar_Resize has to follow to apply the new
// height.
void Toolbar_UpdateDpi(Toolbar* t, UINT dpi) {
    if (!t) return;
    t->dpi = dpi ? dpi : 96;
    t->dpiScale = static_cast<float>(t->dpi) / 96.0f;
    releaseIcons(t);
    releaseDrawing(t);
    createDrawing(t);
    if (t->moduleInstance && t->renderTarget) Toolbar_LoadIcons(t, t->moduleInstance);
    UpdateMetrics(t);
    RecalculateLayout(t);
    repaint(t);
}

// Label widths depend on the font, so the layout runs again once the new format exists.
void Toolbar_UpdateFonts(Toolbar* t) {
    if (!t || !t->dwriteFactory) return;
    t->labelFontSize = FontSize_GetScaled(t->dpi, 1.10f);
    createLabelFormat(t);
    RecalculateLayout(t);
    repaint(t, TRUE);
}

void RecalculateLayout(Toolbar* t) {
    if (!t) return;
    const float d = t->iconSize > 0 ? t->iconSize + 8 : static_cast<float>(t->buttonSize);
    const float c = t->toolbarHeight > 0 ? t->toolbarHeight : 44.0f;

    int undo = -1, redo = -1;
    for (int i = 0; i < t->buttonCount; ++i) {
        if (t->buttons[i].id == kUndoId) undo = i;
        if (t->buttons[i].id == kRedoId) redo = i;
    }
    // Pairs undo and redo only when redo comes directly after undo in the array. It is done before
    // placing, because the placing loop tests for groups; repeating it on a later layout changes
    // nothing.
    if (undo >= 0 && redo == undo + 1) {
        ToolbarButton& g = t->buttons[undo];
        g.type = TOOLBAR_GROUP;
        g.children[0] = undo;
        g.children[1] = redo;
        g.childCount = 2;
    }

    const float e = (c - d) / 2;
    // The pair uses smaller squares than other buttons, rounded to whole DIPs. With edge 40 and
    // height 50, g is 22 and gy 14: from x 12, undo spans 12 to 34, redo 38 to 60, and the next
    // button starts at 64.
    const float g = std::floor(d * 0.55f + 0.5f);
    const float gy = std::floor((c - g) / 2 + 0.5f);
    float x = 12;
    for (int i = 0; i < t->buttonCount; ++i) {
        ToolbarButton& b = t->buttons[i];
        if (!b.visible || memberOfOtherGroup(t, i)) continue;
        if (b.type == TOOLBAR_SEPARATOR) {
            // At height 50 the rectangle runs from 11 to 39; drawButton trims 8 at both ends,
            // leaving a 12-DIP line.
            const float top = (c - 28) / 2;
            b.rect = D2D1::RectF(x, top, x + 1, top + 28);
            x += 5;
            if (i + 1 < t->buttonCount && t->buttons[i + 1].type == TOOLBAR_GROUP) x += 4;
        } else if (b.type == TOOLBAR_GROUP) {
            t->buttons[b.children[0]].rect = D2D1::RectF(x, gy, x + g, gy + g);
            if (b.childCount > 1) t->buttons[b.children[1]].rect = D2D1::RectF(x + g + 4, gy, x + 2 * g + 4, gy + g);
            x += 2 * g + 8;
        } else if (b.label && b.label[0]) {
            const ToolbarButtonSize size = CalculateButtonSize(t, b.label, 3, 15);
            b.rect = D2D1::RectF(x, e, x + size.width, e + size.height);
            x += size.width + 4;
        } else {
            b.rect = D2D1::RectF(x, e, x + d, e + d);
            x += d + 4;
        }
    }
}

// Measures a label and keeps its width between minChars and maxChars widths of "M", plus 32. With
// an "M" of 12 and limits 3 and 15 the range is 68 to 212: a text 10 wide gives 68, one 100 wide
// gives 132. A text 200 wide exceeds the range, so it is measured again, wrapped at 180, and the
// result is 212 wide. Fixed sizes stand in where measuring fails.
ToolbarButtonSize CalculateButtonSize(Toolbar* t, const WCHAR* label, int minChars, int maxChars) {
    if (!t || !label || !t->labelFormat || !t->dwriteFactory) return {100, 40, FALSE, 1};
    float em = 10;
    IDWriteTextLayout* layout = nullptr;
    DWRITE_TEXT_METRICS m{};
    if (SUCCEEDED(DWrite_CreateTextLayout(t->dwriteFactory, u"M", 1, t->labelFormat, 1000, 100, &layout)) &&
        SUCCEEDED(DWrite_GetLayoutMetrics(layout, &m)))
        em = m.width;
    Com_Release(layout);
    // Reset because the variable is used again and released on the failure path, where the old
    // layout must not be released twice.
    layout = nullptr;
    const float minWidth = minChars * em + 32, maxWidth = maxChars * em + 32;
    const UINT32 length = static_cast<UINT32>(textLength(label));
    if (FAILED(DWrite_CreateTextLayout(t->dwriteFactory, label, length, t->labelFormat, 10000, 100, &layout)) ||
        FAILED(DWrite_GetLayoutMetrics(layout, &m))) {
        Com_Release(layout);
        return {minWidth, 36, FALSE, 1};
    }
    Com_Release(layout);
    layout = nullptr;
    if (m.width + 32 <= maxWidth) return {std::clamp(m.width + 32, minWidth, maxWidth), m.height + 16, FALSE, 1};
    ToolbarButtonSize wrapped{maxWidth, 56, TRUE, 2};
    if (SUCCEEDED(DWrite_CreateTextLayout(t->dwriteFactory, label, length, t->labelFormat, maxWidth - 32, 1000,
                                          &layout)) &&
        SUCCEEDED(layout->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP)) && SUCCEEDED(DWrite_GetLayoutMetrics(layout, &m)))
        wrapped = {maxWidth, m.height + 16, TRUE, static_cast<int>(std::min<UINT32>(m.lineCount, 2))};
    Com_Release(layout);
    return wrapped;
}

// Takes client pixels and compares in DIPs, so at 192 dpi pixel 100 is tested as 50. Returns a
// button index, or −1 over gaps and separators; a group yields the child that was hit. Disabled
// buttons are found too, so the caller tests enabled.
int Toolbar_HitTest(Toolbar* t, int px, int py) {
    if (!t) return -1;
    const float scale = t->dpiScale > 0 ? t->dpiScale : 1.0f;
    const float x = px / scale, y = py / scale;
    auto contains = [&](const D2D1_RECT_F& r) { return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom; };
    for (int i = 0; i < t->buttonCount; ++i) {
        const ToolbarButton& b = t->buttons[i];
        if (b.type == TOOLBAR_SEPARATOR || !b.visible) continue;
        if (b.type == TOOLBAR_GROUP) {
            for (int k = 0; k < b.childCount; ++k)
                if (b.children[k] >= 0 && contains(t->buttons[b.children[k]].rect)) return b.children[k];
        }
        if (contains(b.rect)) return i;
    }
    return -1;
}
