#pragma once
// Editing helpers shared by the in-place editor and the filter row: owned
// UTF-16 buffers replaced by exact-length copies, caret steps that never
// split a surrogate pair, and clipboard text in and out.

#include <string>

#include "platform/base_types.h"

int TextEdit_Length(const WCHAR* text);
// Replaces [start, end) of *text by insert[0, insertLength) in a new buffer of
// the exact new length; false (text unchanged) when memory runs out.
bool TextEdit_Replace(WCHAR** text, int start, int end, const WCHAR* insert, int insertLength);
// One character left or right of a position (two units over a surrogate pair).
int TextEdit_PrevStop(const WCHAR* text, int position);
int TextEdit_NextStop(const WCHAR* text, int position);
// A position moved off the middle of a surrogate pair (to the pair's start).
int TextEdit_Snap(const WCHAR* text, int position);
// How much of a text the boxes lay out: its start, up to 4096 units (a box
// shows far fewer, and a layout of a pasted megabyte takes many seconds).
int TextEdit_LayoutUnits(const WCHAR* text);
// The clipboard's text: true when text could be read (possibly empty).
bool TextEdit_GetClipboard(HWND owner, std::u16string* out);
// Puts units on the clipboard as text; true on success.
bool TextEdit_PutClipboard(HWND owner, const WCHAR* units, int length);
// Copies UTF-16 into a fixed buffer of capacity units (terminator included),
// cutting at a character boundary.
void TextEdit_CopyBounded(WCHAR* buffer, int capacity, const std::u16string& text);
// A new NUL-terminated copy of the text (delete[] it), or null when memory runs out.
WCHAR* TextEdit_Duplicate(const std::u16string& text);
