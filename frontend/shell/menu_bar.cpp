// The menu bar: its model, layout, hit tests, dropdown and painting.

#include "shell/menu_bar.h"

#include <algorithm>
#include <string_view>

#include "shell/graphics_utils.h"
#include "shell/logger.h"

namespace {

constexpr const WCHAR* kBarClass = u"VantiloopMenuBar";
constexpr const WCHAR* kDropdownClass = u"VantiloopMenuBarDropdown";
// Must match the place of Edit in MenuBar_BuildMenus: File is added first (0), Edit second (1).
// MenuBar_OpenDropdown refreshes the copy and paste items of the menu at this index, so a menu
// added before Edit needs this number raised.
constexpr int kEditMenuIndex = 1;

const D2D1_COLOR_F kBarBackground = D2D1::ColorF(0.96f, 0.96f, 0.96f, 1.0f);
const D2D1_COLOR_F kHighlight = D2D1::ColorF(0.9f, 0.93f, 0.96f, 1.0f);
const D2D1_COLOR_F kBarLine = D2D1::ColorF(0.8f, 0.8f, 0.8f, 1.0f);
const D2D1_COLOR_F kText = D2D1::ColorF(0.0f, 0.0f, 0.0f, 1.0f);
const D2D1_COLOR_F kDisabledText = D2D1::ColorF(0.6f, 0.6f, 0.6f, 1.0f);
const D2D1_COLOR_F kAcceleratorText = D2D1::ColorF(0.5f, 0.5f, 0.5f, 1.0f);
const D2D1_COLOR_F kSeparator = D2D1::ColorF(0.85f, 0.85f, 0.85f, 1.0f);
const D2D1_COLOR_F kDropdownBorder = D2D1::ColorF(0.7f, 0.7f, 0.7f, 1.0f);
const D2D1_COLOR_F kWhite = D2D1::ColorF(1.0f, 1.0f, 1.0f, 1.0f);

// Copies a NUL-terminated text into a fixed field, cut to fit.
template <size_t N>
void CopyText(WCHAR (&to)[N], const WCHAR* from) {
    // One unit is kept back for the NUL, and a cut never leaves half a surrogate pair behind. With
    // N = 4 and two letters followed by an emoji (4 units), n starts at 3, the last kept unit is a
    // high surrogate, so n drops to 2 and only the letters stay. A null source gives an empty
    // field.
    std::u16string_view text(from ? from : u"");
    size_t n = std::min(text.size(), N - 1);
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.copy(to, n);
    to[n] = 0;
}

// Both window classes keep their MenuBar pointer in the extra window bytes at offset 0, which
// RegisterMenuClass reserves. It is null until creation has returned and the pointer is stored, so
// the window procedures must cope with null.
MenuBar* BarOf(HWND hwnd) { return reinterpret_cast<MenuBar*>(GetWindowLongPtrW(hwnd, 0)); }

// The bar whose dropdown is open: the dropdown never has the keyboard, so
// the window that has it hands Escape here.
MenuBar* g_openBar = nullptr;

// Giving the target the real DPI lets the paint code draw in DIPs. Pixel sizes are divided by
// dpiScale for the same reason, so dpi and dpiScale have to agree: at 144 DPI and scale 1.5, a bar
// 300 pixels wide is drawn as 200 DIPs.
D2D1_RENDER_TARGET_PROPERTIES TargetProperties(UINT dpi) {
    FLOAT d = static_cast<FLOAT>(dpi);
    return D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED),
        d, d);
}

// The width of a text in a format (layout of 1000 × 1000 DIPs); 0 when it cannot be measured.
float MeasureWidth(IDWriteFactory* factory, const WCHAR* text, IDWriteTextFormat* format) {
    IDWriteTextLayout* layout = nullptr;
    UINT32 length = static_cast<UINT32>(platform::WideLength(text));
    if (FAILED(DWrite_CreateTextLayout(factory, text, length, format, 1000.0f, 1000.0f, &layout))) return 0.0f;
    DWRITE_TEXT_METRICS metrics{};
    float width = SUCCEEDED(DWrite_GetLayoutMetrics(layout, &metrics)) ? metrics.width : 0.0f;
    layout->Release();
    return width;
}

// A format in the menu font's face and style, aligned as asked and centred vertically.
IDWriteTextFormat* MenuFormat(const MenuBar* bar, DWRITE_FONT_WEIGHT weight, float size,
                              DWRITE_TEXT_ALIGNMENT alignment) {
    // The caller owns the returned format; the bar's two are released in MenuBar_Destroy. Null
    // means it could not be made, and the paint code then leaves out the text that needs it.
    IDWriteTextFormat* format = nullptr;
    DWRITE_FONT_STYLE style = bar->font.lfItalic ? DWRITE_FONT_STYLE_ITALIC : DWRITE_FONT_STYLE_NORMAL;
    if (FAILED(DWrite_CreateTextFormat(bar->dwriteFactory, bar->font.lfFaceName, nullptr, weight, style,
                                       DWRITE_FONT_STRETCH_NORMAL, size, u"en-us", &format)))
        return nullptr;
    DWrite_SetTextAlignment(format, alignment);
    DWrite_SetParagraphAlignment(format, DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
    return format;
}

// The bar's window target and its brush; false when the target cannot be made.
bool CreateBarTarget(MenuBar* bar) {
    // Sized from the client area as it is now, because this runs at creation and again from
    // PaintBar after a lost device, when the bar may have another width.
    RECT rc{};
    GetClientRect(bar->hwnd, &rc);
    if (!bar->d2dFactory ||
        FAILED(bar->d2dFactory->CreateHwndRenderTarget(
            TargetProperties(bar->dpi),
            D2D1::HwndRenderTargetProperties(bar->hwnd, D2D1::SizeU(rc.right - rc.left, rc.bottom - rc.top)),
            &bar->renderTarget))) {
        bar->renderTarget = nullptr;
        return false;
    }
    // The starting colour hardly matters: the one brush is recoloured with SetColor before each
    // shape or text.
    bar->renderTarget->CreateSolidColorBrush(kText, &bar->brush);
    return true;
}

// Step 4 of creation: the bar's target, brush and formats, and the dropdowns' target.
void CreateDrawingResources(MenuBar* bar) {
    if (!CreateBarTarget(bar)) {
        Log_Write(LOG_LEVEL_WARN, "[MenuBar] render target could not be created\n");
        return;
    }
    // A LOGFONT weight of 0 means "don't care", which is not a weight DirectWrite accepts, so it
    // becomes normal.
    LONG weight = bar->font.lfWeight > 0 ? bar->font.lfWeight : FW_NORMAL;
    // Item text is leading and shortcut text trailing, so PaintDropdown can draw both into the
    // same row rectangle without working out columns.
    bar->itemFormat = MenuFormat(bar, static_cast<DWRITE_FONT_WEIGHT>(weight), bar->fontSize,
                                 DWRITE_TEXT_ALIGNMENT_LEADING);
    bar->acceleratorFormat =
        MenuFormat(bar, DWRITE_FONT_WEIGHT_NORMAL, bar->fontSize * 0.9f, DWRITE_TEXT_ALIGNMENT_TRAILING);
    // A failure here is not final: PaintDropdown tries again whenever it finds no target.
    if (SUCCEEDED(bar->d2dFactory->CreateDCRenderTarget(TargetProperties(bar->dpi), &bar->dropdownTarget)))
        bar->dropdownTarget->CreateSolidColorBrush(kText, &bar->dropdownBrush);
    else
        bar->dropdownTarget = nullptr;
}

// Null unless a dropdown is open on a valid menu. The result points into the bar's own array, so
// it must not be freed.
MenuBarMenu* OpenMenu(MenuBar* bar) {
    if (!bar->isDropdownOpen || bar->openedTopIndex < 0 || bar->openedTopIndex >= bar->menuCount) return nullptr;
    return &bar->menus[bar->openedTopIndex];
}

void RepaintBar(MenuBar* bar) { InvalidateRect(bar->hwnd, nullptr, FALSE); }

// Enables every item of a menu that carries the id.
void SetMenuItemsEnabled(MenuBarMenu& menu, int id, int enabled) {
    // Separators also carry id 0, so they are told apart by their flag. There is no repaint here
    // because the caller runs this before the popup exists.
    for (int i = 0; i < menu.itemCount; ++i)
        if (!menu.items[i].separator && menu.items[i].id == id) menu.items[i].enabled = enabled;
}

// A leave request is used up once WM_MOUSELEAVE arrives. The flag avoids asking again on each
// move, and the leave handlers clear it so that the next move asks anew. If the request fails the
// flag stays 0 and the next move retries.
void RequestLeaveTracking(HWND hwnd, int* tracking) {
    if (*tracking) return;
    TRACKMOUSEEVENT tme{sizeof(TRACKMOUSEEVENT), TME_LEAVE, hwnd, 0};
    if (TrackMouseEvent(&tme)) *tracking = 1;
}

// The top item under a screen point on the bar, or -1 (also off the bar).
int TopItemAtScreen(const MenuBar* bar, POINT screen) {
    RECT r{};
    GetWindowRect(bar->hwnd, &r);
    // Right and bottom edges are exclusive, as in all window rectangles. The bounds are tested in
    // screen pixels before the point, a local copy, is turned into bar coordinates.
    if (screen.x < r.left || screen.x >= r.right || screen.y < r.top || screen.y >= r.bottom) return -1;
    ScreenToClient(bar->hwnd, &screen);
    return MenuBar_HitTestTopItem(bar, screen.x, screen.y);
}

// Unlike TopItemAtScreen, this tells the empty part of the bar from a point off the bar; both give
// -1 there. DropdownOnButtonUp needs the difference.
bool OnBar(const MenuBar* bar, POINT screen) {
    RECT r{};
    GetWindowRect(bar->hwnd, &r);
    return screen.x >= r.left && screen.x < r.right && screen.y >= r.top && screen.y < r.bottom;
}

POINT DropdownToScreen(HWND dropdown, LPARAM lParam) {
    // The popup holds the capture, so it also gets points outside itself, with negative
    // coordinates above or to the left. GET_X_LPARAM and GET_Y_LPARAM keep the sign; LOWORD would
    // turn -5 into 65531.
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ClientToScreen(dropdown, &p);
    return p;
}

void PaintBar(MenuBar* bar) {
    // A target lost with the device was dropped at the last paint; a bar made
    // without one (no formats either) stays unpainted.
    if (!bar->renderTarget && bar->itemFormat) CreateBarTarget(bar);
    ID2D1HwndRenderTarget* target = bar->renderTarget;
    if (!target || !bar->brush) return;
    float w = static_cast<float>(bar->width) / bar->dpiScale;
    float h = static_cast<float>(bar->barHeight) / bar->dpiScale;
    target->BeginDraw();
    target->Clear(kBarBackground);
    for (int i = 0; i < bar->topItemCount; ++i) {
        const TopItem& item = bar->topItems[i];
        // While a dropdown is open only its own title is lit; hover counts only when all are
        // closed, so two titles are not lit at once.
        if (item.opened || (item.hover && !bar->isDropdownOpen)) {
            bar->brush->SetColor(kHighlight);
            target->FillRectangle(D2D1::RectF(item.x, 0, item.x + item.width, h), bar->brush);
        }
        if (bar->itemFormat) {
            bar->brush->SetColor(kText);
            target->DrawText(item.title, static_cast<UINT32>(platform::WideLength(item.title)), bar->itemFormat,
                             D2D1::RectF(item.x + bar->margin, 0, item.x + item.width - bar->margin, h), bar->brush);
        }
    }
    bar->brush->SetColor(kBarLine);
    // Drawn last, one DIP up from the bottom edge, so that the highlights do not cover it.
    target->DrawLine(D2D1::Point2F(0, h - 1), D2D1::Point2F(w, h - 1), bar->brush, 1.0f);
    // Drawing errors surface only at EndDraw. The brush belongs to the lost target and has to go
    // with it; the text formats do not depend on the device and stay. The next PaintBar makes
    // target and brush again.
    if (target->EndDraw() == D2DERR_RECREATE_TARGET) {
        SafeRelease(bar->brush);
        SafeRelease(bar->renderTarget);
        bar->brush = nullptr;
        bar->renderTarget = nullptr;
    }
}

// Called between BeginPaint and EndPaint, so an early return still leaves the window validated and
// does not cause a stream of WM_PAINT.
void PaintDropdown(MenuBar* bar, HWND hwnd) {
    // Targets lost with the device are made again here, before drawing.
    if (!bar->dropdownTarget && bar->d2dFactory &&
        FAILED(bar->d2dFactory->CreateDCRenderTarget(TargetProperties(bar->dpi), &bar->dropdownTarget)))
        bar->dropdownTarget = nullptr;
    if (!bar->dropdownTarget) return;
    if (!bar->dropdownBrush && FAILED(bar->dropdownTarget->CreateSolidColorBrush(kText, &bar->dropdownBrush)))
        bar->dropdownBrush = nullptr;
    MenuBarMenu* menu = OpenMenu(bar);
    if (!bar->dropdownBrush || !menu) return;

    HDC dc = GetDC(hwnd);
    if (!dc) return;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    // A DC target draws to whatever DC was bound last. The DC is fetched afresh for each paint, so
    // it must be bound each time, before BeginDraw.
    if (FAILED(bar->dropdownTarget->BindDC(dc, &rc))) {
        ReleaseDC(hwnd, dc);
        return;
    }
    ID2D1DCRenderTarget* target = bar->dropdownTarget;
    ID2D1SolidColorBrush* brush = bar->dropdownBrush;
    float w = static_cast<float>(rc.right - rc.left) / bar->dpiScale;
    float h = static_cast<float>(rc.bottom - rc.top) / bar->dpiScale;
    target->BeginDraw();
    target->Clear(kWhite);
    // Running top of the row in DIPs. Items advance it by itemHeight and separators by half of
    // that; MenuBar_HitTestDropdownItem and the height sum in MenuBar_OpenDropdown use the same
    // steps, and a change to one needs the others changed too, or clicks land on the wrong row.
    float y = 0;
    for (int i = 0; i < menu->itemCount; ++i) {
        const MenuBarItem& item = menu->items[i];
        if (item.separator) {
            float mid = y + bar->itemHeight / 2;
            brush->SetColor(kSeparator);
            target->DrawLine(D2D1::Point2F(bar->margin, mid), D2D1::Point2F(w - bar->margin, mid), brush, 1.0f);
            y += bar->itemHeight / 2;
            continue;
        }
        // The hover index can name a disabled item, since the hit test does not look at enabled;
        // such a row gets no highlight.
        if (i == bar->dropdownHover && item.enabled) {
            brush->SetColor(kHighlight);
            target->FillRectangle(D2D1::RectF(0, y, w, y + bar->itemHeight), brush);
        }
        D2D1_RECT_F row = D2D1::RectF(bar->margin, y, w - bar->margin, y + bar->itemHeight);
        if (bar->itemFormat) {
            brush->SetColor(item.enabled ? kText : kDisabledText);
            target->DrawText(item.text, static_cast<UINT32>(platform::WideLength(item.text)), bar->itemFormat, row,
                             brush);
        }
        if (item.accelerator[0] && bar->acceleratorFormat) {
            brush->SetColor(kAcceleratorText);
            target->DrawText(item.accelerator, static_cast<UINT32>(platform::WideLength(item.accelerator)),
                             bar->acceleratorFormat, row, brush);
        }
        y += bar->itemHeight;
    }
    brush->SetColor(kDropdownBorder);
    target->DrawRectangle(D2D1::RectF(0, 0, w, h), brush, 1.0f);
    if (target->EndDraw() == D2DERR_RECREATE_TARGET) {
        SafeRelease(bar->dropdownBrush);
        SafeRelease(bar->dropdownTarget);
        bar->dropdownBrush = nullptr;
        bar->dropdownTarget = nullptr;
    }
    // Released only after EndDraw, which is when the drawing reaches the DC.
    ReleaseDC(hwnd, dc);
}

LRESULT BarOnMouseMove(MenuBar* bar, LPARAM lParam) {
    RequestLeaveTracking(bar->hwnd, &bar->barTracking);
    int hit = MenuBar_HitTestTopItem(bar, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    bool changed = false;
    // Sets hover on the hit item and clears it on the others in one pass; the bar is repainted
    // only if some flag really changed.
    for (int i = 0; i < bar->topItemCount; ++i) {
        int hover = i == hit;
        changed = changed || hover != bar->topItems[i].hover;
        bar->topItems[i].hover = hover;
    }
    // With a menu open, moving onto another title switches to it without a click. A move off the
    // titles (-1) leaves the open menu alone.
    if (bar->isDropdownOpen && hit >= 0 && hit != bar->openedTopIndex) MenuBar_OpenDropdown(bar, hit);
    if (changed) RepaintBar(bar);
    return 0;
}

LRESULT BarOnButtonDown(MenuBar* bar, LPARAM lParam) {
    int hit = MenuBar_HitTestTopItem(bar, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    if (hit >= 0) {
        // A press on the title that is already open does not close it yet. It is only noted in
        // clickedTopIndex, and the release, handled in DropdownOnButtonUp, closes the dropdown.
        if (bar->isDropdownOpen && bar->openedTopIndex == hit) {
            bar->clickedTopIndex = hit;
        } else {
            bar->clickedTopIndex = -1;
            MenuBar_OpenDropdown(bar, hit);
        }
    } else if (bar->isDropdownOpen) {
        bar->clickedTopIndex = -1;
        MenuBar_CloseDropdown(bar);
    }
    return 0;
}

LRESULT MenuBar_WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MenuBar* bar = BarOf(hwnd);
    // Messages sent while CreateWindowExW is still running, and those sent during DestroyWindow
    // after MenuBar_Destroy cleared the pointer, take this path.
    if (!bar) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_SIZE:
        bar->width = LOWORD(lParam);
        if (bar->renderTarget) {
            // The target keeps its own pixel size and would otherwise stretch its picture to the
            // new window size.
            RECT rc{};
            GetClientRect(hwnd, &rc);
            bar->renderTarget->Resize(D2D1::SizeU(rc.right - rc.left, rc.bottom - rc.top));
        }
        RepaintBar(bar);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        PaintBar(bar);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Reports the background as erased: PaintBar clears the whole bar itself, and a separate erase
    // would flicker.
    case WM_ERASEBKGND: return 1;
    case WM_MOUSEMOVE: return BarOnMouseMove(bar, lParam);
    case WM_LBUTTONDOWN: return BarOnButtonDown(bar, lParam);
    case WM_MOUSELEAVE: {
        bar->barTracking = 0;
        bool any = false;
        for (int i = 0; i < bar->topItemCount; ++i) {
            any = any || bar->topItems[i].hover;
            bar->topItems[i].hover = 0;
        }
        if (any) RepaintBar(bar);
        return 0;
    }
    // Sent by the popup for a press on the open title, which the capture keeps from reaching the
    // bar. A stale index, one that is no longer the open menu, is ignored.
    case WM_MENU_DROPDOWN_CLICK:
        if (bar->isDropdownOpen && static_cast<int>(wParam) == bar->openedTopIndex)
            bar->clickedTopIndex = static_cast<int>(wParam);
        return 0;
    case WM_KEYDOWN:
        if (MenuBar_TakeKey(static_cast<UINT>(wParam))) return 0;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT DropdownOnMouseMove(MenuBar* bar, HWND hwnd, LPARAM lParam) {
    RequestLeaveTracking(hwnd, &bar->dropdownTracking);
    // The capture brings moves over the bar here rather than to the bar, so switching menus by
    // hovering has to be handled in the popup as well.
    int top = TopItemAtScreen(bar, DropdownToScreen(hwnd, lParam));
    if (top >= 0 && top != bar->openedTopIndex) {
        MenuBar_OpenDropdown(bar, top);  // this popup is gone now
        return 0;
    }
    int hit = MenuBar_HitTestDropdownItem(bar, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    if (hit != bar->dropdownHover) {
        bar->dropdownHover = hit;
        InvalidateRect(hwnd, nullptr, FALSE);
    }
    return 0;
}

LRESULT DropdownOnButtonDown(MenuBar* bar, HWND hwnd, LPARAM lParam) {
    int hit = MenuBar_HitTestDropdownItem(bar, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    // Remembers the row pressed, -1 for none, so the release can check that it ends on the same
    // row.
    bar->dropdownPressed = hit;
    // SendMessage returns only after the bar has noted the click, so clickedTopIndex is set before
    // the release is handled.
    if (hit < 0 && TopItemAtScreen(bar, DropdownToScreen(hwnd, lParam)) == bar->openedTopIndex)
        SendMessageW(bar->hwnd, WM_MENU_DROPDOWN_CLICK, static_cast<WPARAM>(bar->openedTopIndex), 0);
    return 0;
}

LRESULT DropdownOnButtonUp(MenuBar* bar, HWND hwnd, LPARAM lParam) {
    int hit = MenuBar_HitTestDropdownItem(bar, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    MenuBarMenu* menu = OpenMenu(bar);
    // A command needs press and release on the same enabled item. Pressing one row and letting go
    // over another does nothing and leaves the menu open.
    if (hit >= 0 && menu && hit == bar->dropdownPressed && menu->items[hit].enabled) {
        int id = menu->items[hit].id;
        bar->dropdownPressed = -1;
        // The popup is closed before the command is posted. Posting rather than sending lets this
        // handler finish first, so the owner's command code does not run inside it.
        MenuBar_CloseDropdown(bar);
        PostMessageW(bar->owner, WM_COMMAND, MAKEWPARAM(id, 0), 0);
        return 0;
    }
    bar->dropdownPressed = -1;
    if (hit >= 0) return 0;  // a disabled item, or not the one pressed

    POINT screen = DropdownToScreen(hwnd, lParam);
    // Reached with no item under the release. A point off the bar closes the menu; that includes a
    // separator row, which the hit test reports as -1.
    if (!OnBar(bar, screen)) {
        MenuBar_CloseDropdown(bar);
        return 0;
    }
    int top = TopItemAtScreen(bar, screen);
    // Tells the first click on a title from the second. First click: the bar opens the menu with
    // clickedTopIndex -1, the release comes here through the capture, -1 differs from the title's
    // index, and the menu stays open. Second click: the press sets clickedTopIndex to that index,
    // the two match, and the menu closes. The mark is reset each time, so it serves one release
    // only.
    int clicked = bar->clickedTopIndex;
    bar->clickedTopIndex = -1;
    if (top >= 0 && top != bar->openedTopIndex) {
        MenuBar_OpenDropdown(bar, top);
    } else if (top < 0 || clicked == top) {
        // Off the items, or the second full click on the open item.
        MenuBar_CloseDropdown(bar);
    }
    return 0;
}

LRESULT MenuBar_DropdownProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MenuBar* bar = BarOf(hwnd);
    if (!bar) {
        if (message == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    switch (message) {
    // Clicking the popup must not activate it: the keyboard stays with the window that had it, and
    // that window passes Escape to MenuBar_TakeKey.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        PaintDropdown(bar, hwnd);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_MOUSEMOVE: return DropdownOnMouseMove(bar, hwnd, lParam);
    case WM_LBUTTONDOWN: return DropdownOnButtonDown(bar, hwnd, lParam);
    case WM_LBUTTONUP: return DropdownOnButtonUp(bar, hwnd, lParam);
    // Through the capture this also covers right clicks outside the popup.
    case WM_RBUTTONDOWN: MenuBar_CloseDropdown(bar); return 0;
    case WM_NCLBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
        MenuBar_CloseDropdown(bar);
        return DefWindowProcW(hwnd, message, wParam, lParam);
    case WM_ACTIVATEAPP:
    case WM_NCACTIVATE:
        // wParam is 0 when the application or window is being deactivated; the menu should not
        // stay open then.
        if (!wParam) MenuBar_CloseDropdown(bar);
        return DefWindowProcW(hwnd, message, wParam, lParam);
    case WM_MOUSELEAVE:
        bar->dropdownTracking = 0;
        bar->dropdownHover = -1;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_DESTROY:
    case WM_ACTIVATE:
    case WM_KILLFOCUS: return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

bool RegisterMenuClass(HINSTANCE instance, const WCHAR* name, UINT style, WNDPROC proc, HBRUSH background) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = style;
    wc.lpfnWndProc = proc;
    // Room for the MenuBar pointer that BarOf reads. Without it, storing the pointer at offset 0
    // would fail.
    wc.cbWndExtra = sizeof(void*);
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

}  // namespace

bool MenuBar_RegisterClass(HINSTANCE instance) {
    return RegisterMenuClass(instance, kBarClass, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, MenuBar_WindowProc, nullptr);
}

// This class has no CS_DBLCLKS, so the second press of a fast double click reaches the popup as a
// plain WM_LBUTTONDOWN. A double click on a title therefore opens the menu and closes it again.
// The class must be registered before a dropdown is opened.
bool MenuBar_RegisterDropdownClass(HINSTANCE instance) {
    return RegisterMenuClass(instance, kDropdownClass, CS_HREDRAW | CS_VREDRAW | CS_DROPSHADOW, MenuBar_DropdownProc,
                             reinterpret_cast<HBRUSH>(static_cast<UINT_PTR>(COLOR_WINDOW + 1)));
}

// Returns null when the window cannot be made; otherwise the caller owns the bar and frees it with
// MenuBar_Destroy. The bar starts without menus: MenuBar_BuildMenus fills it and lays out the
// titles.
MenuBar* MenuBar_Create(HWND owner, int x, int y, int width, ID2D1Factory* d2dFactory, IDWriteFactory* dwriteFactory,
                        const LOGFONTW* menuFont, float dpiScale, UINT dpi) {
    auto* bar = new MenuBar{};
    bar->owner = owner;
    bar->d2dFactory = d2dFactory;
    bar->dwriteFactory = dwriteFactory;
    if (menuFont) bar->font = *menuFont;
    bar->dpi = dpi;
    bar->dpiScale = dpiScale > 0 ? dpiScale : 1.0f;
    bar->width = width;
    // -1 stands for "none" because 0 is a real index, the first menu or row.
    bar->openedTopIndex = bar->dropdownHover = bar->dropdownPressed = bar->clickedTopIndex = -1;
    bar->margin = 12.0f;

    // lfHeight may be negative (character height) or positive (cell height); its size is used
    // either way and turned from pixels into DIPs. With lfHeight -18 and scale 1.5: 18 / 1.5 * 1.1
    // = 13.2 DIPs for the font, (13.2 * 1.5 + 8) * 1.1 = 30.58 DIPs for a row, and 30.58 * 1.5 =
    // 45 whole pixels for the bar.
    bar->fontSize = static_cast<float>(bar->font.lfHeight < 0 ? -bar->font.lfHeight : bar->font.lfHeight) /
                    bar->dpiScale * 1.1f;
    bar->itemHeight = (bar->fontSize * 1.5f + 8.0f) * 1.1f;
    bar->barHeight = static_cast<int>(bar->itemHeight * bar->dpiScale);

    HINSTANCE instance = owner ? reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE)) : nullptr;
    bar->hwnd = CreateWindowExW(0, kBarClass, u"MenuBar", WS_CHILD | WS_VISIBLE, x, y, width, bar->barHeight, owner,
                                nullptr, instance, nullptr);
    if (!bar->hwnd) {
        delete bar;
        return nullptr;
    }
    SetWindowLongPtrW(bar->hwnd, 0, reinterpret_cast<LONG_PTR>(bar));
    // A failure in here does not fail the creation; the bar then exists but may stay unpainted.
    CreateDrawingResources(bar);
    return bar;
}

void MenuBar_Destroy(MenuBar* bar) {
    if (!bar) return;
    // Must come first: closing still uses the bar's window and fields, and it clears g_openBar,
    // which would otherwise point at freed memory.
    MenuBar_CloseDropdown(bar);
    SafeRelease(bar->itemFormat);
    SafeRelease(bar->acceleratorFormat);
    SafeRelease(bar->brush);
    SafeRelease(bar->dropdownBrush);
    SafeRelease(bar->renderTarget);
    SafeRelease(bar->dropdownTarget);
    // The window may already be gone, as a child is destroyed along with its parent. The pointer
    // is cleared before DestroyWindow so that the messages it sends do not reach a bar about to be
    // deleted.
    if (IsWindow(bar->hwnd)) {
        SetWindowLongPtrW(bar->hwnd, 0, 0);
        DestroyWindow(bar->hwnd);
    }
    delete bar;
}

int MenuBar_GetHeight(const MenuBar* bar) { return bar ? bar->barHeight : 0; }

void MenuBar_Resize(MenuBar* bar, int width, int height) {
    if (!bar) return;
    bar->width = width;
    // Adjusts the drawing only; moving or sizing the window is up to the caller. Negative sizes
    // count as 0, and barHeight keeps its value.
    if (bar->renderTarget)
        bar->renderTarget->Resize(D2D1::SizeU(static_cast<UINT32>(std::max(0, width)),
                                              static_cast<UINT32>(std::max(0, height))));
    RepaintBar(bar);
}

void MenuBar_AddMenu(MenuBar* bar, const WCHAR* title) {
    // A menu beyond kMenuBarMaxMenus is dropped, and items added after it go to the last menu that
    // was accepted. MenuBar_BuildMenus already fills all four places.
    if (!bar || bar->menuCount >= kMenuBarMaxMenus) return;
    MenuBarMenu& menu = bar->menus[bar->menuCount++];
    menu = MenuBarMenu{};
    CopyText(menu.title, title);
    // Both arrays grow together, so index i names the same menu in menus and topItems. The hit
    // tests and MenuBar_OpenDropdown rely on this.
    TopItem& top = bar->topItems[bar->topItemCount++];
    top = TopItem{};
    CopyText(top.title, title);
}

void MenuBar_AddItem(MenuBar* bar, const WCHAR* text, int id, const WCHAR* accelerator, bool enabled) {
    if (!bar || bar->menuCount == 0) return;
    // Items go to the menu added last, so the order of calls makes the menus. Without a menu, or
    // with 16 rows already there, separators included, the call does nothing.
    MenuBarMenu& menu = bar->menus[bar->menuCount - 1];
    if (menu.itemCount >= kMenuBarMaxItems) return;
    MenuBarItem& item = menu.items[menu.itemCount++];
    item = MenuBarItem{};
    item.id = id;
    CopyText(item.text, text);
    CopyText(item.accelerator, accelerator);
    item.enabled = enabled ? 1 : 0;
}

void MenuBar_AddSeparator(MenuBar* bar) {
    if (!bar || bar->menuCount == 0) return;
    MenuBarMenu& menu = bar->menus[bar->menuCount - 1];
    if (menu.itemCount >= kMenuBarMaxItems) return;
    menu.items[menu.itemCount++] = MenuBarItem{0, {}, {}, 0, 1};
}

void MenuBar_BuildMenus(MenuBar* bar) {
    if (!bar) return;
    MenuBar_AddMenu(bar, u"File");
    MenuBar_AddItem(bar, u"Open", 102, u"Ctrl+O", true);
    MenuBar_AddItem(bar, u"Save", 103, u"Ctrl+S", true);
    MenuBar_AddItem(bar, u"Save As", 104, u"Ctrl+Shift+S", true);
    MenuBar_AddSeparator(bar);
    // Added disabled with id 0, so a click on it posts no command.
    MenuBar_AddItem(bar, u"Preferences", 0, u"", false);
    MenuBar_AddSeparator(bar);
    MenuBar_AddItem(bar, u"Exit", 105, u"Alt+F4", true);

    // Copy, Copy as Markdown, Paste and Edit follow the edit state when the menu opens.
    MenuBar_AddMenu(bar, u"Edit");
    MenuBar_AddItem(bar, u"Copy", 201, u"Ctrl+C", true);
    MenuBar_AddItem(bar, u"Copy as Markdown", 205, u"Ctrl+Shift+C", true);
    MenuBar_AddItem(bar, u"Paste", 203, u"Ctrl+V", true);
    MenuBar_AddSeparator(bar);
    MenuBar_AddItem(bar, u"Edit", 206, u"F2", true);
    MenuBar_AddSeparator(bar);
    MenuBar_AddItem(bar, u"Find", 400, u"Ctrl+F", true);
    MenuBar_AddItem(bar, u"Replace", 402, u"Ctrl+H", true);

    MenuBar_AddMenu(bar, u"Tools");
    MenuBar_AddItem(bar, u"Filters", 304, u"", true);
    // Posts the same command id, 400, as Find in the Edit menu.
    MenuBar_AddItem(bar, u"Fuzzy Search", 400, u"Ctrl+F", true);
    MenuBar_AddItem(bar, u"Formulas", 404, u"", true);

    MenuBar_AddMenu(bar, u"Help");
    MenuBar_AddItem(bar, u"About", 500, u"", true);
    MenuBar_AddSeparator(bar);
    MenuBar_AddItem(bar, u"Set as default app...", 502, u"", true);

    // Has to follow the last title: until the layout runs, new titles have width 0 and cannot be
    // hit.
    MenuBar_LayoutTopItems(bar);
}

void MenuBar_LayoutTopItems(MenuBar* bar) {
    if (!bar) return;
    float x = 0;
    for (int i = 0; i < bar->topItemCount; ++i) {
        TopItem& item = bar->topItems[i];
        float w = MeasureWidth(bar->dwriteFactory, item.title, bar->itemFormat);
        item.x = x;
        // Titles sit side by side without gaps, each with a margin on both sides and a tenth of
        // extra text width. A text 30 DIPs wide gives 24 + 33 = 57, so the next title starts at
        // 57. A title that cannot be measured still gets the 24 DIPs of margins.
        item.width = 2 * bar->margin + 1.1f * w;
        x += item.width;
    }
}

void MenuBar_SetItemEnabled(MenuBar* bar, int commandId, bool enabled) {
    if (!bar) return;
    for (int m = 0; m < bar->menuCount; ++m) {
        MenuBarMenu& menu = bar->menus[m];
        for (int i = 0; i < menu.itemCount; ++i) {
            // Only the first item with the id is changed, searching the menus in order. For ids
            // 201, 203, 205 and 206 in the Edit menu the value lasts only until that menu opens
            // next, when the edit state overwrites it.
            if (menu.items[i].separator || menu.items[i].id != commandId) continue;
            menu.items[i].enabled = enabled ? 1 : 0;
            if (bar->isDropdownOpen && bar->openedTopIndex == m && bar->dropdownHwnd)
                InvalidateRect(bar->dropdownHwnd, nullptr, FALSE);
            return;
        }
    }
}

void MenuBar_SetEditStateQuery(MenuBar* bar, MenuBarEditStateQuery query) {
    if (bar) bar->editStateQuery = query;
}

int MenuBar_HitTestTopItem(const MenuBar* bar, int x, int y) {
    if (!bar || bar->dpiScale <= 0) return -1;
    float px = static_cast<float>(x) / bar->dpiScale;
    float py = static_cast<float>(y) / bar->dpiScale;
    if (py < 0 || py > static_cast<float>(bar->barHeight) / bar->dpiScale) return -1;
    // The left edge is inclusive and the right exclusive, so a shared edge belongs to the title on
    // the right. At scale 1.5, x = 90 is 60 DIPs; with a first title from 0 to 57 that is index 1.
    for (int i = 0; i < bar->topItemCount; ++i)
        if (bar->topItems[i].x <= px && px < bar->topItems[i].x + bar->topItems[i].width) return i;
    return -1;
}

int MenuBar_HitTestDropdownItem(const MenuBar* bar, int x, int y) {
    if (!bar || bar->dpiScale <= 0 || !bar->isDropdownOpen) return -1;
    if (bar->openedTopIndex < 0 || bar->openedTopIndex >= bar->menuCount) return -1;
    const MenuBarMenu& menu = bar->menus[bar->openedTopIndex];
    float px = static_cast<float>(x) / bar->dpiScale;
    float py = static_cast<float>(y) / bar->dpiScale;
    // Uses the size stored by MenuBar_OpenDropdown, so points the capture brings from outside the
    // popup give -1.
    if (px < 0 || px > menu.dropdownWidth || py < 0 || py > menu.dropdownHeight) return -1;
    float top = 0;
    for (int i = 0; i < menu.itemCount; ++i) {
        float height = menu.items[i].separator ? bar->itemHeight * 0.5f : bar->itemHeight;
        // With rows of 30 DIPs and the order item, separator, item, the rows span 0 to 30, 30 to
        // 45 and 45 to 75. A point at 35 gives -1, one at 50 gives index 2: separators keep their
        // place in the count.
        if (py >= top && py < top + height) return menu.items[i].separator ? -1 : i;
        top += height;
    }
    return -1;
}

void MenuBar_OpenDropdown(MenuBar* bar, int topIndex) {
    if (!bar || topIndex < 0 || topIndex >= bar->menuCount) return;
    if (bar->isDropdownOpen) {
        // Asking for the menu that is already open changes nothing; another one is closed first,
        // so a bar has at most one popup.
        if (bar->openedTopIndex == topIndex) return;
        MenuBar_CloseDropdown(bar);
    }
    MenuBarMenu& menu = bar->menus[topIndex];

    // The Edit menu's copy and paste items follow the owner's edit state.
    if (topIndex == kEditMenuIndex) {
        // Both start at 0, so without a query the items are disabled. The Edit command (206)
        // follows canCopy like the copy items, and only Paste follows canPaste.
        int canCopy = 0, canPaste = 0;
        if (bar->editStateQuery) bar->editStateQuery(bar->owner, &canCopy, &canPaste);
        for (int id : {201, 205, 202, 206}) SetMenuItemsEnabled(menu, id, canCopy ? 1 : 0);
        SetMenuItemsEnabled(menu, 203, canPaste ? 1 : 0);
    }

    // Size: margins, the widest text and the widest shortcut; rows (separators half height).
    float widestText = 0, widestAccelerator = 0, height = 0;
    for (int i = 0; i < menu.itemCount; ++i) {
        const MenuBarItem& item = menu.items[i];
        if (item.separator) {
            height += bar->itemHeight * 0.5f;
            continue;
        }
        height += bar->itemHeight;
        widestText = std::max(widestText, MeasureWidth(bar->dwriteFactory, item.text, bar->itemFormat));
        if (item.accelerator[0])
            widestAccelerator =
                std::max(widestAccelerator, MeasureWidth(bar->dwriteFactory, item.accelerator, bar->acceleratorFormat));
    }
    // Three margins, left, right and between the columns, plus a fixed 40. A text of 100 and a
    // shortcut of 50 give 36 + 150 + 40 = 226 DIPs, or 339 pixels at scale 1.5.
    menu.dropdownWidth = 3 * bar->margin + widestText + widestAccelerator + 40.0f;
    menu.dropdownHeight = height;

    // The title's x is in DIPs and needs scaling; barHeight is in pixels already. The popup's top
    // left corner thus sits under the title, at the bar's lower edge.
    POINT at{static_cast<LONG>(bar->topItems[topIndex].x * bar->dpiScale), bar->barHeight};
    ClientToScreen(bar->hwnd, &at);
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(bar->hwnd, GWLP_HINSTANCE));
    HWND popup = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kDropdownClass, u"", WS_POPUP,
                                 at.x, at.y, static_cast<int>(bar->dpiScale * menu.dropdownWidth),
                                 static_cast<int>(bar->dpiScale * menu.dropdownHeight), bar->hwnd, nullptr, instance,
                                 nullptr);
    // No state has been changed yet, so after a failure the bar is simply closed.
    if (!popup) return;
    // The pointer and the open state must be in place before the window is shown: UpdateWindow
    // paints at once, and PaintDropdown draws nothing unless OpenMenu finds the open menu.
    SetWindowLongPtrW(popup, 0, reinterpret_cast<LONG_PTR>(bar));
    bar->dropdownHwnd = popup;
    bar->openedTopIndex = topIndex;
    bar->isDropdownOpen = 1;
    bar->topItems[topIndex].opened = 1;
    bar->dropdownHover = -1;
    g_openBar = bar;
    ShowWindow(popup, SW_SHOW);
    UpdateWindow(popup);
    RepaintBar(bar);
    // From here the popup gets the mouse input over the bar too, which is how releases, hovering
    // and clicks beside the menu reach its handlers.
    SetCapture(popup);
}

void MenuBar_CloseDropdown(MenuBar* bar) {
    if (!bar || !bar->isDropdownOpen) return;
    HWND popup = bar->dropdownHwnd;
    // Cleared before the window is destroyed. Hiding and destroying can send deactivation messages
    // that call this function again; the inner call then finds no popup to destroy and just resets
    // the state.
    bar->dropdownHwnd = nullptr;
    if (popup && GetCapture() == popup) ReleaseCapture();
    if (popup && IsWindow(popup)) {
        ShowWindow(popup, SW_HIDE);
        DestroyWindow(popup);
    }
    // The index is checked because such an inner call may already have set it to -1.
    if (bar->openedTopIndex >= 0 && bar->openedTopIndex < bar->topItemCount)
        bar->topItems[bar->openedTopIndex].opened = 0;
    bar->openedTopIndex = -1;
    bar->isDropdownOpen = 0;
    bar->dropdownPressed = -1;
    // The next popup is a new window and needs its own leave request.
    bar->dropdownTracking = 0;
    if (g_openBar == bar) g_openBar = nullptr;
    RepaintBar(bar);
}

bool MenuBar_TakeKey(UINT key) {
    // Works without a bar argument, because the window with the keyboard need not know which bar
    // is open. With no dropdown open Escape is not taken, so the caller can use it otherwise.
    if (key != VK_ESCAPE || !g_openBar || !g_openBar->isDropdownOpen) return false;
    MenuBar_CloseDropdown(g_openBar);
    return true;
}
