#pragma once
// The front end's base font size: the system menu font in DIPs, grown by the
// desktop's text scale factor. UI thread only.

#include "platform/base_types.h"

// The text scale factor, 1.0..2.25 (1.0 when the setting is absent); read on every call.
float FontSize_ReadTextScaleFactor();
// The base UI font size in DIPs for the DPI (outside 96..480 taken as 96);
// 12.0 when the system metrics cannot be read.
float FontSize_GetBase(UINT dpi);
// The base size times the multiplier (not above 0: 1.0; kept within 0.5..2.0).
float FontSize_GetScaled(UINT dpi, float multiplier);
// The size for a menu font height (either sign), text scale factor and DPI: 8..24 DIPs.
float FontSize_FromMenuFont(LONG menuFontHeight, float factor, UINT dpi);
