#pragma once
// Internal: the bridge from text styles to Pango, shared by the text files.

#include <pango/pango.h>

#include <string>

#include "platform/dwrite.h"

// The Pango context text is laid out with on this thread: no hinting, natural
// glyph positions, 96 DPI, so that sizes and widths are exact DIPs.
PangoContext* PlatformText_Context();

// Font description of a style; families the front end names get installed
// look-alikes as fallbacks, any other missing family is substituted by fontconfig.
PangoFontDescription* PlatformText_CreateFontDescription(const PlatformTextStyle& style);

// UTF-16 to UTF-8 for Pango: unpaired surrogates become U+FFFD and NUL a space,
// so every UTF-16 unit (or pair) stays one character.
std::string PlatformText_ToUtf8(const char16_t* text, size_t length);

// A fresh identity for a changed text style.
uint64_t PlatformText_NextStateId();
