#pragma once
// The single-line editable text box of the panels drawn inside the table
// control (search, replace, formula input). Not a window: its owner embeds
// the record, feeds it key, character and mouse events in DIPs relative to
// the field, and paints it through the owner's render target.

#include <cstdint>

#include "platform/base_types.h"

class ID2D1RenderTarget;
class ID2D1SolidColorBrush;
class IDWriteFactory;
class IDWriteTextFormat;
class IDWriteTextLayout;
struct TextFieldRuns;

typedef void (*TextFieldChangeCallback)(void* context);

struct TextField {
    WCHAR* text;  // NUL-terminated, exactly length + 1 units; never null after TextField_Init
    int32_t cursor;
    int32_t selAnchor;  // -1: none
    int32_t selEnd;     // the moving end, -1: none
    float scrollOffset;  // DIPs the text is shifted left; never negative
    int32_t isDragging;
    uint32_t lastClickTime;
    int32_t lastClickX, lastClickY;
    int32_t clickCount;
    uint32_t blinkStart;
    TextFieldChangeCallback onChange;
    void* onChangeContext;

    // The text measured in short runs, kept between calls so that an edit
    // or a frame lays out only the runs it touches, not a long text whole.
    TextFieldRuns* runs;
};

void TextField_Init(TextField* field, TextFieldChangeCallback onChange, void* context);
void TextField_Destroy(TextField* field);
void TextField_EnsureBuffer(TextField* field);
void TextField_Clear(TextField* field);
void TextField_SetText(TextField* field, const WCHAR* text);
const WCHAR* TextField_GetText(const TextField* field);
int TextField_HasSelection(const TextField* field);
int TextField_GetSelection(const TextField* field, int* start, int* end);

void TextField_InsertChar(TextField* field, WCHAR ch);
int TextField_OnKeyDown(TextField* field, UINT vk);
int TextField_DeleteSelection(TextField* field);
int TextField_CopySelection(TextField* field);
int TextField_Paste(TextField* field);

int TextField_OnMouseDown(TextField* field, float x, float y, float width, float height, IDWriteFactory* factory,
                          IDWriteTextFormat* format);
void TextField_OnMouseMove(TextField* field, float x, float y, float width, float height, IDWriteFactory* factory,
                           IDWriteTextFormat* format);
void TextField_OnMouseUp(TextField* field);
int TextField_ShowContextMenu(TextField* field, HWND owner, int screenX, int screenY);

int TextField_ContainsPoint(float x, float y, float width, float height);
int TextField_AcceptsPoint(const TextField* field, float x, float y);
int TextField_PositionFromX(TextField* field, float x, float width, IDWriteFactory* factory,
                            IDWriteTextFormat* format);
void TextField_EnsureCaretVisible(TextField* field, float width, IDWriteFactory* factory, IDWriteTextFormat* format);

void TextField_Draw(TextField* field, float x, float y, float width, float height, int focused, int caretEnabled,
                    const WCHAR* placeholder, ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush,
                    IDWriteTextFormat* format, IDWriteFactory* factory, int suppressCaret, int suppressCondition);
