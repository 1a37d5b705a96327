/*
 * Combines a text field with an arrow button at its right end that opens a short list of entries,
 * of which a click puts one into the field. The entries are never kept here: each question asks
 * the provider again, so their number may differ from call to call. Drawing and the mouse down and
 * move handlers first refresh the stored rectangles of arrow and list, and the hit tests read
 * those. Text editing goes on to the TextField functions, with mouse positions made relative to
 * the field's corner.
 */
#include "panels/formula_input.h"

#include <algorithm>
#include <cstring>

#include "platform/dwrite.h"
#include "platform/input.h"
#include "platform/windows.h"

namespace {

D2D1_COLOR_F Rgba(float r, float g, float b, float a = 1.0f) { return D2D1::ColorF(r, g, b, a); }

// The provider's entries; count 0 without a provider or an array.
WCHAR** Entries(const FormulaInput* input, int* count) {
    *count = 0;
    if (!input->historyProvider) return nullptr;
    // The provider writes the count itself; a null array or a negative count is turned into 0
    // below, but a non-null array may still come with count 0, so callers check both.
    WCHAR** items = input->historyProvider(input->historyContext, count);
    if (!items) *count = 0;
    *count = std::max(*count, 0);
    return items;
}

int EntryCount(const FormulaInput* input) {
    int count = 0;
    Entries(input, &count);
    return count;
}

// The rows the list shows: at most five.
int ShownRows(const FormulaInput* input) { return std::min(EntryCount(input), kFormulaListRows); }

// Row -1 means no row is marked; both marks are cleared so that the list opens next time without
// an old highlight.
void CloseList(FormulaInput* input) {
    input->dropdownOpen = 0;
    input->hoverItem = input->selectedItem = -1;
}

// Left and top edges belong to the rectangle, right and bottom do not, so a point on a shared edge
// falls into one neighbour only.
bool Inside(float x, float y, float left, float top, float width, float height) {
    return x >= left && x < left + width && y >= top && y < top + height;
}

bool InArrow(const FormulaInput* input, float x, float y) {
    return Inside(x, y, input->arrowX, input->arrowY, input->arrowWidth, input->arrowHeight);
}

// The list rectangle is refreshed only while the list is open and is stale otherwise, hence the
// test of dropdownOpen first.
bool InList(const FormulaInput* input, float x, float y) {
    return input->dropdownOpen && Inside(x, y, input->listX, input->listY, input->listWidth, input->listHeight);
}

void Line(ID2D1RenderTarget* target, ID2D1SolidColorBrush* brush, float x0, float y0, float x1, float y1,
          float width) {
    target->DrawLine(D2D1::Point2F(x0, y0), D2D1::Point2F(x1, y1), brush, width);
}

}  // namespace

// Overwrites the whole struct without freeing anything, so an input already in use must go through
// FormulaInput_Destroy first. The one context pointer serves both the change callback and the
// provider.
void FormulaInput_Init(FormulaInput* input, int listBelow, TextFieldChangeCallback onChange,
                       FormulaHistoryProvider provider, void* context) {
    if (!input) return;
    std::memset(static_cast<void*>(input), 0, sizeof(*input));
    TextField_Init(&input->textField, onChange, context);
    input->dropsDown = listBelow ? 1 : 0;
    // Has to follow the memset, since the zeros it leaves would mark row 0.
    input->hoverItem = input->selectedItem = -1;
    input->arrowWidth = kFormulaArrowWidth;
    input->historyProvider = provider;
    input->historyContext = context;
}

void FormulaInput_Destroy(FormulaInput* input) {
    if (!input) return;
    // The text field goes first, while its contents are still there; the zeroing then also drops
    // the provider and context pointers.
    TextField_Destroy(&input->textField);
    std::memset(static_cast<void*>(input), 0, sizeof(*input));
}

const WCHAR* FormulaInput_GetText(const FormulaInput* input) {
    return input ? TextField_GetText(&input->textField) : u"";
}

void FormulaInput_SetText(FormulaInput* input, const WCHAR* text) {
    if (input) TextField_SetText(&input->textField, text ? text : u"");
}

void FormulaInput_InsertChar(FormulaInput* input, WCHAR ch) {
    if (input) TextField_InsertChar(&input->textField, ch);
}

int FormulaInput_ShowContextMenu(FormulaInput* input, HWND owner, int screenX, int screenY) {
    return input ? TextField_ShowContextMenu(&input->textField, owner, screenX, screenY) : 0;
}

void FormulaInput_UpdateGeometry(FormulaInput* input, const D2D1_RECT_F& rect) {
    if (!input) return;
    float width = rect.right - rect.left, height = rect.bottom - rect.top;
    input->arrowX = rect.right - kFormulaArrowWidth;
    input->arrowY = rect.top;
    input->arrowWidth = kFormulaArrowWidth;
    input->arrowHeight = height;
    if (!input->dropdownOpen) return;
    input->listX = rect.left;
    input->listWidth = width - kFormulaArrowWidth;
    // An empty list keeps the height of one row for its "No history" text; the 2 extra are a
    // border of 1 above and below. Three entries give 3 * kFormulaListRowHeight + 2.
    input->listHeight = static_cast<float>(std::max(1, ShownRows(input))) * kFormulaListRowHeight + 2;
    // An upward list ends at the top edge of the input, so its height must be known before this
    // line.
    input->listY = input->dropsDown ? rect.bottom : rect.top - input->listHeight;
}

int FormulaInput_ListRowAt(const FormulaInput* input, float x, float y) {
    if (!input || !InList(input, x, y)) return -1;
    // Undoes the layout of FormulaInput_Draw, where row i starts at listY + 1 + i *
    // kFormulaListRowHeight. The cast rounds toward zero, so the top border counts as row 0, while
    // the bottom border gives ShownRows and ends as -1.
    int row = static_cast<int>((y - input->listY - 1) / kFormulaListRowHeight);
    return row >= 0 && row < ShownRows(input) ? row : -1;
}

void FormulaInput_Draw(FormulaInput* input, float x, float y, float width, float height, int focused,
                       int caretEnabled, const WCHAR* placeholder, ID2D1RenderTarget* target,
                       ID2D1SolidColorBrush* brush, IDWriteTextFormat* format, IDWriteFactory* factory,
                       int suppressCaret, int suppressCondition) {
    if (!input || !target || !brush) return;
    FormulaInput_UpdateGeometry(input, D2D1::RectF(x, y, x + width, y + height));
    TextField_Draw(&input->textField, x, y, width - kFormulaArrowWidth, height, focused, caretEnabled, placeholder,
                   target, brush, format, factory, suppressCaret, suppressCondition);
    // Read after TextField_Draw, so the colour put back at the end is the one that call left in
    // the shared brush.
    D2D1_COLOR_F saved = brush->GetColor();

    // Arrow button.
    D2D1_RECT_F arrow = D2D1::RectF(input->arrowX, input->arrowY, input->arrowX + input->arrowWidth,
                                    input->arrowY + input->arrowHeight);
    if (input->arrowPressed || input->dropdownOpen) brush->SetColor(Rgba(0.8f, 0.8f, 0.8f));
    else if (input->arrowHover) brush->SetColor(Rgba(0.88f, 0.88f, 0.88f));
    else brush->SetColor(Rgba(0.96f, 0.96f, 0.96f));
    target->FillRectangle(arrow, brush);
    brush->SetColor(Rgba(0.6f, 0.6f, 0.6f));
    Line(target, brush, arrow.left, arrow.top, arrow.left, arrow.bottom, 1.0f);
    float cx = (arrow.left + arrow.right) / 2, cy = (arrow.top + arrow.bottom) / 2;
    brush->SetColor(Rgba(0.4f, 0.4f, 0.4f));
    if (input->dropsDown) {
        // An outlined triangle pointing to the side where the list opens: here the base is 10 wide
        // at cy - 2.5 and the tip lies at cy + 5; the other branch mirrors it.
        Line(target, brush, cx - 5, cy - 2.5f, cx + 5, cy - 2.5f, 1.5f);
        Line(target, brush, cx + 5, cy - 2.5f, cx, cy + 5, 1.5f);
        Line(target, brush, cx, cy + 5, cx - 5, cy - 2.5f, 1.5f);
    } else {
        Line(target, brush, cx, cy - 5, cx - 5, cy + 2.5f, 1.5f);
        Line(target, brush, cx - 5, cy + 2.5f, cx + 5, cy + 2.5f, 1.5f);
        Line(target, brush, cx + 5, cy + 2.5f, cx, cy - 5, 1.5f);
    }

    // History list.
    if (input->dropdownOpen) {
        D2D1_RECT_F list = D2D1::RectF(input->listX, input->listY, input->listX + input->listWidth,
                                       input->listY + input->listHeight);
        brush->SetColor(Rgba(1, 1, 1));
        target->FillRectangle(list, brush);
        brush->SetColor(Rgba(0.6f, 0.6f, 0.6f));
        target->DrawRectangle(list, brush, 1.0f);
        int count = 0;
        WCHAR** items = Entries(input, &count);
        if (!items || count == 0) {
            static const WCHAR kEmpty[] = u"No history";
            // 10 is the length of the text without its terminating zero.
            target->DrawText(kEmpty, 10, format,
                             D2D1::RectF(list.left + 9, list.top + 1, list.right - 9, list.top + 31), brush,
                             D2D1_DRAW_TEXT_OPTIONS_CLIP);
        } else {
            for (int i = 0; i < std::min(count, kFormulaListRows); ++i) {
                float top = list.top + 1 + kFormulaListRowHeight * i;
                D2D1_RECT_F row = D2D1::RectF(list.left + 1, top, list.right - 1, top + kFormulaListRowHeight);
                // The selected row's colour wins over the hover colour. Keys set both marks to the
                // same row, after which the mouse can move the hover mark away on its own.
                if (i == input->selectedItem) {
                    brush->SetColor(Rgba(0.8f, 0.89f, 1.0f));
                    target->FillRectangle(row, brush);
                } else if (i == input->hoverItem) {
                    brush->SetColor(Rgba(0.9f, 0.95f, 1.0f));
                    target->FillRectangle(row, brush);
                }
                // A null entry keeps its blank row and its highlight, so the rows after it stay
                // where the hit test expects them.
                if (!items[i]) continue;
                brush->SetColor(Rgba(0, 0, 0));
                UINT32 length = 0;
                while (items[i][length]) ++length;
                target->DrawText(items[i], length, format,
                                 D2D1::RectF(row.left + 8, row.top, row.right - 8, row.bottom), brush,
                                 D2D1_DRAW_TEXT_OPTIONS_CLIP);
            }
        }
    }
    brush->SetColor(saved);
}

// Returns 1 when the key was used. With the list closed the text field decides that, except for
// Alt+Down; with the list open the answer is 1 for every key.
int FormulaInput_OnKeyDown(FormulaInput* input, UINT vk) {
    if (!input) return 0;
    // GetKeyState sets the high bit while the key is down, which makes its result negative.
    bool alt = GetKeyState(VK_MENU) < 0;
    if (!input->dropdownOpen) {
        if (alt && vk == VK_DOWN) {
            input->dropdownOpen = 1;
            input->hoverItem = input->selectedItem = -1;
            return 1;
        }
        return TextField_OnKeyDown(&input->textField, vk);
    }
    // Is -1 for an empty list, which lets the cases below leave both marks at -1.
    int last = ShownRows(input) - 1;
    switch (vk) {
    case VK_END:
        input->selectedItem = input->hoverItem = last;
        return 1;
    case VK_HOME:
        input->selectedItem = input->hoverItem = last >= 0 ? 0 : -1;
        return 1;
    case VK_UP:
        if (alt) {
            CloseList(input);
            return 1;
        }
        // Without a selection, Up starts at the last row and Down at the first; neither wraps
        // round. With three rows, Up goes from -1 to 2, 1, 0 and stays at 0.
        if (input->selectedItem == -1) input->selectedItem = last;
        else if (input->selectedItem > 0) --input->selectedItem;
        input->hoverItem = input->selectedItem;
        return 1;
    case VK_DOWN:
        // Alt+Down on an open list is swallowed without moving the selection.
        if (alt) return 1;
        if (input->selectedItem == -1) input->selectedItem = last >= 0 ? 0 : -1;
        else if (input->selectedItem < last) ++input->selectedItem;
        input->hoverItem = input->selectedItem;
        return 1;
    default:
        // Other keys still reach the text field while the list is open, but its answer is dropped.
        TextField_OnKeyDown(&input->textField, vk);
        return 1;
    }
}

int FormulaInput_OnMouseDown(FormulaInput* input, float x, float y, const D2D1_RECT_F& rect, UINT /*dpi*/,
                             IDWriteFactory* factory, IDWriteTextFormat* format) {
    if (!input) return 0;
    FormulaInput_UpdateGeometry(input, rect);
    if (input->dropdownOpen) {
        int row = FormulaInput_ListRowAt(input, x, y);
        if (row >= 0) {
            int count = 0;
            WCHAR** items = Entries(input, &count);
            // The provider was asked again after the hit test, so the row is checked against the
            // new count. A null entry closes the list and leaves the text alone.
            if (items && row < count && items[row]) TextField_SetText(&input->textField, items[row]);
            CloseList(input);
            return 1;
        }
        // A click elsewhere only closes the list and is used up by that, so one into the text does
        // not reach the field until the next click.
        if (!InList(input, x, y) && !InArrow(input, x, y)) {
            CloseList(input);
            return 1;
        }
        if (InList(input, x, y)) return 1;  // the list's border or a row without an entry
    }
    if (InArrow(input, x, y)) {
        input->arrowPressed = 1;
        // Must be read before CloseList, which clears dropdownOpen; this is what makes a second
        // click on the arrow close the list.
        bool open = !input->dropdownOpen;
        CloseList(input);
        // The list's rectangle is still the old one here; the next FormulaInput_UpdateGeometry
        // sets it.
        input->dropdownOpen = open ? 1 : 0;
        return 1;
    }
    float textWidth = rect.right - rect.left - kFormulaArrowWidth, height = rect.bottom - rect.top;
    if (x >= rect.left && x < rect.left + textWidth && y >= rect.top && y <= rect.bottom)
        return TextField_OnMouseDown(&input->textField, x - rect.left, y - rect.top, textWidth, height, factory,
                                     format);
    return 0;
}

int FormulaInput_OnMouseMove(FormulaInput* input, float x, float y, const D2D1_RECT_F& rect,
                             IDWriteFactory* factory, IDWriteTextFormat* format) {
    if (!input) return 0;
    FormulaInput_UpdateGeometry(input, rect);
    bool changed = false;
    if (input->dropdownOpen) {
        int row = FormulaInput_ListRowAt(input, x, y);
        // Leaving the rows gives -1, which also clears a hover mark set by the keys; selectedItem
        // stays.
        if (row != input->hoverItem) {
            input->hoverItem = row;
            changed = true;
        }
    }
    int hover = InArrow(input, x, y) ? 1 : 0;
    if (hover != input->arrowHover) {
        input->arrowHover = hover;
        changed = true;
    }
    // Comes before the text test because a list that drops down starts at rect.bottom, a line the
    // text test below counts as its own too.
    if (InList(input, x, y)) return 1;
    float textWidth = rect.right - rect.left - kFormulaArrowWidth, height = rect.bottom - rect.top;
    if (x >= rect.left && x < rect.left + textWidth && y >= rect.top && y <= rect.bottom) {
        TextField_OnMouseMove(&input->textField, x - rect.left, y - rect.top, textWidth, height, factory, format);
        return 1;
    }
    // Outside list and text, 1 is returned only when a highlight changed, as when the pointer
    // enters or leaves the arrow.
    return changed ? 1 : 0;
}

void FormulaInput_OnMouseUp(FormulaInput* input) {
    if (!input) return;
    // Cleared wherever the button is released, since no position is passed in.
    input->arrowPressed = 0;
    TextField_OnMouseUp(&input->textField);
}

// Leaves out the arrow strip and the list; within the text part TextField_AcceptsPoint has the
// last word.
int FormulaInput_AcceptsPoint(const FormulaInput* input, float x, float y, const D2D1_RECT_F& rect) {
    if (!input) return 0;
    float textWidth = rect.right - rect.left - kFormulaArrowWidth;
    return x >= rect.left && x < rect.left + textWidth && y >= rect.top && y <= rect.bottom &&
                   TextField_AcceptsPoint(&input->textField, x - rect.left, y - rect.top)
               ? 1
               : 0;
}
