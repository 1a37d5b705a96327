// The base font size: system menu font height in DIPs times the text scale factor.

#include "shell/font_size.h"

#include <algorithm>
#include <cstdlib>

#include "platform/system.h"

namespace {

// One cached size: the last DPI and text scale factor asked for.
struct FontSizeCache {
    int valid = 0;
    UINT dpi = 0;
    float scale = 0.0f;
    float size = 0.0f;
};
FontSizeCache g_fontSizeCache;

// The size field of the metrics record: the layout that includes the padded border width.
constexpr UINT kNonClientMetricsSize = 504;
static_assert(sizeof(NONCLIENTMETRICSW) == kNonClientMetricsSize, "NONCLIENTMETRICSW has the 504-byte layout");

constexpr float kFallbackSize = 12.0f;

}  // namespace

float FontSize_ReadTextScaleFactor() {
    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Accessibility", u"TextScaleFactor",
                                  RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != static_cast<LSTATUS>(ERROR_SUCCESS)) return 1.0f;
    return std::clamp(static_cast<float>(value) / 100.0f, 1.0f, 2.25f);
}

float FontSize_FromMenuFont(LONG menuFontHeight, float factor, UINT dpi) {
    float height = static_cast<float>(std::labs(menuFontHeight));
    return std::clamp(height * factor * 96.0f / static_cast<float>(dpi), 8.0f, 24.0f);
}

float FontSize_GetBase(UINT dpi) {
    if (dpi < 96 || dpi > 480) dpi = 96;
    float factor = FontSize_ReadTextScaleFactor();
    if (g_fontSizeCache.valid && g_fontSizeCache.dpi == dpi && g_fontSizeCache.scale == factor)
        return g_fontSizeCache.size;
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = kNonClientMetricsSize;
    if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, kNonClientMetricsSize, &metrics, 0, dpi))
        return kFallbackSize;
    float size = FontSize_FromMenuFont(metrics.lfMenuFont.lfHeight, factor, dpi);
    g_fontSizeCache = FontSizeCache{1, dpi, factor, size};
    return size;
}

float FontSize_GetScaled(UINT dpi, float multiplier) {
    if (!(multiplier > 0.0f)) multiplier = 1.0f;
    multiplier = std::clamp(multiplier, 0.5f, 2.0f);
    return FontSize_GetBase(dpi) * multiplier;
}
