#pragma once
// The icon toolbar under the menu bar: push, toggle and separator buttons laid
// out in DIPs, drawn with the window's own render target; a click sends
// WM_COMMAND with the button's id to the owner. UI thread only; a null
// toolbar makes every operation a no-op.

#include "platform/d2d.h"
#include "platform/dwrite.h"
#include "platform/windows.h"

constexpr int TOOLBAR_MAX_BUTTONS = 32;

enum ToolbarButtonType { TOOLBAR_PUSH = 0, TOOLBAR_TOGGLE = 1, TOOLBAR_SEPARATOR = 3, TOOLBAR_GROUP = 4 };
enum ToolbarButtonState {
    TOOLBAR_STATE_NORMAL = 0,
    TOOLBAR_STATE_HOVER = 1,
    TOOLBAR_STATE_PRESSED = 2,
    TOOLBAR_STATE_DISABLED = 3,
    TOOLBAR_STATE_CHECKED = 4,
};

struct ToolbarButton {
    int id;  // -1 for a separator
    int type;
    int state;
    WCHAR* label;        // owned, may be null
    WCHAR* description;  // owned, may be null
    WCHAR glyph;
    ID2D1Bitmap* icon;  // owned, may be null
    D2D1_RECT_F rect;   // DIPs
    BOOL enabled;
    BOOL visible;
    BOOL checked;
    int children[4];
    int childCount;
    BOOL accent;
};

struct Toolbar {
    HWND hwnd, owner;
    ID2D1HwndRenderTarget* renderTarget;
    ID2D1SolidColorBrush* brush;
    IDWriteTextFormat* labelFormat;
    IDWriteTextFormat* glyphFormat;
    IDWriteFactory* dwriteFactory;
    UINT dpi;
    float dpiScale;
    float labelFontSize;
    float iconSize;
    ToolbarButton buttons[TOOLBAR_MAX_BUTTONS];
    int buttonCount;
    int hoverIndex, pressedIndex;
    int width, height;  // pixels
    float toolbarHeight;
    int buttonSize;
    HINSTANCE moduleInstance;
    D2D1_COLOR_F backgroundColor;
    D2D1_COLOR_F textColor;
    D2D1_COLOR_F separatorColor;
};

struct ToolbarButtonSize {
    float width, height;
    BOOL wrapped;
    int lines;
};

BOOL Toolbar_RegisterClass(HINSTANCE instance);
Toolbar* Toolbar_Create(HWND owner, int width);
void Toolbar_Destroy(Toolbar* toolbar);
bool Toolbar_AddButton(Toolbar* toolbar, int id, bool toggle, const WCHAR* label, const WCHAR* description,
                       WCHAR glyph);
bool Toolbar_AddSeparator(Toolbar* toolbar);
void Toolbar_LoadIcons(Toolbar* toolbar, HINSTANCE moduleInstance);
int Toolbar_GetHeight(Toolbar* toolbar);
void Toolbar_Resize(Toolbar* toolbar, int width);
void Toolbar_SetEnabled(Toolbar* toolbar, int id, bool enabled);
void Toolbar_SetChecked(Toolbar* toolbar, int id, bool checked);
void Toolbar_SetAccent(Toolbar* toolbar, int id, bool accent);
void Toolbar_UpdateDpi(Toolbar* toolbar, UINT dpi);
void Toolbar_UpdateFonts(Toolbar* toolbar);
void UpdateMetrics(Toolbar* toolbar);
void RecalculateLayout(Toolbar* toolbar);
ToolbarButtonSize CalculateButtonSize(Toolbar* toolbar, const WCHAR* label, int minChars, int maxChars);
// The index of the button under a client point in pixels, -1 for none.
int Toolbar_HitTest(Toolbar* toolbar, int x, int y);

// Registers the embedded icon images as resources (generated at build time).
void ToolbarIcons_Register();
