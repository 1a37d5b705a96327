#pragma once
// The formula panel's input: a TextField with a 22-DIP arrow button at its
// right end that opens a list of recent formulas above (or below) the field.
// Not a window: the owner passes the field's rectangle (DIPs) to every call.
// UI thread only.

#include <cstdint>

#include "panels/text_field.h"
#include "platform/base_types.h"
#include "platform/d2d.h"

// Supplies the list's entries (owned by the provider) and their number.
typedef WCHAR** (*FormulaHistoryProvider)(void* context, int* count);

constexpr float kFormulaArrowWidth = 22.0f;
constexpr float kFormulaListRowHeight = 30.0f;
constexpr int kFormulaListRows = 5;

struct FormulaInput {
    TextField textField;  // first, so every TextField call applies to the record
    int32_t dropdownOpen;
    int32_t dropsDown;  // 1: the list opens below the field, 0: above
    int32_t hoverItem;
    int32_t selectedItem;
    int32_t arrowHover, arrowPressed;
    float arrowX, arrowY, arrowWidth, arrowHeight;
    float listX, listY, listWidth, listHeight;
    FormulaHistoryProvider historyProvider;
    void* historyContext;
};

void FormulaInput_Init(FormulaInput* input, int listBelow, TextFieldChangeCallback onChange,
                       FormulaHistoryProvider provider, void* context);
void FormulaInput_Destroy(FormulaInput* input);

const WCHAR* FormulaInput_GetText(const FormulaInput* input);
void FormulaInput_SetText(FormulaInput* input, const WCHAR* text);
void FormulaInput_InsertChar(FormulaInput* input, WCHAR ch);
int FormulaInput_ShowContextMenu(FormulaInput* input, HWND owner, int screenX, int screenY);

// Places the arrow button and, while open, the list for the field's rectangle.
void FormulaInput_UpdateGeometry(FormulaInput* input, const D2D1_RECT_F& rect);
// The list row under a point, -1 none.
int FormulaInput_ListRowAt(const FormulaInput* input, float x, float y);

void FormulaInput_Draw(FormulaInput* input, float x, float y, float width, float height, int focused,
                       int caretEnabled, const WCHAR* placeholder, ID2D1RenderTarget* target,
                       ID2D1SolidColorBrush* brush, IDWriteTextFormat* format, IDWriteFactory* factory,
                       int suppressCaret, int suppressCondition);
// 1 when the key was handled.
int FormulaInput_OnKeyDown(FormulaInput* input, UINT vk);
// 1 when handled.
int FormulaInput_OnMouseDown(FormulaInput* input, float x, float y, const D2D1_RECT_F& rect, UINT dpi,
                             IDWriteFactory* factory, IDWriteTextFormat* format);
// 1 when handled or something visible changed.
int FormulaInput_OnMouseMove(FormulaInput* input, float x, float y, const D2D1_RECT_F& rect,
                             IDWriteFactory* factory, IDWriteTextFormat* format);
void FormulaInput_OnMouseUp(FormulaInput* input);
// The point lies in the text part (the arrow button excluded).
int FormulaInput_AcceptsPoint(const FormulaInput* input, float x, float y, const D2D1_RECT_F& rect);
