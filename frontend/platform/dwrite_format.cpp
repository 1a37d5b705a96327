// The text factory, text formats and typography, and the Pango bridge.

#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/dwrite.h"
#include "platform/dwrite_pango.h"
#include "platform/text_convert.h"

// Backs a set of DirectWrite interfaces with Pango and cairo. A caller gets a factory from
// DWriteCreateFactory and uses it to check arguments and build formats, layouts and typography
// objects; a layout later turns its stored style into Pango terms through
// PlatformText_CreateFontDescription and the per-thread context. Style setters check the value,
// store it and then draw a fresh state id. The draw-time layout cache has that id in its key, so a
// changed format stops matching layouts made from its earlier style.
const IID IID_IDWriteFactory = {0xb859ee5a, 0xd838, 0x4b5b, {0xa2, 0xe8, 0x1a, 0xdc, 0x7d, 0x93, 0xdb, 0x48}};

namespace {

// Installed look-alikes for the families the front end asks for by name.
struct FamilyFallback {
    const char* family;
    const char* fallbacks;
};
// Keys must be lower case, because the lookup lowers the requested name before comparing. Each
// list ends in a generic family, so there is still a choice when none of the named fonts is
// installed.
constexpr FamilyFallback kFamilyFallbacks[] = {
    {"segoe ui", "Open Sans,DejaVu Sans,sans-serif"},
    {"segoe ui emoji", "Noto Color Emoji,DejaVu Sans,sans-serif"},
    {"consolas", "DejaVu Sans Mono,PT Mono,monospace"},
    {"pt mono", "DejaVu Sans Mono,monospace"},
    {"open sans", "DejaVu Sans,sans-serif"},
};

// Owns the per-thread Pango context.
struct ThreadTextContext {
    PangoContext* context = nullptr;
    ThreadTextContext() {
        // The default font map stays owned by Pango and must not be unreferenced here; the context
        // made from it is ours to release.
        PangoFontMap* fontMap = pango_cairo_font_map_get_default();
        context = pango_font_map_create_context(fontMap);
        cairo_font_options_t* options = cairo_font_options_create();
        // With hinting off and glyph positions unrounded, advances keep their fractions, so text
        // widths grow evenly with the font size instead of jumping by whole pixels.
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        // The context keeps its own copy of the options, so ours can go at once.
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(context, 96.0);
        pango_context_set_round_glyph_positions(context, FALSE);
    }
    ~ThreadTextContext() { g_object_unref(context); }
};

// Changes A to Z only and ignores the C locale. The bytes of multi-byte UTF-8 characters fall
// outside that range and pass through unchanged.
std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Copies a UTF-16 name into a caller's buffer of nameSize units (with the NUL).
HRESULT CopyName(const std::u16string& name, WCHAR* out, UINT32 nameSize) {
    if (!out) return E_INVALIDARG;
    // "Consolas" has 8 units and needs nameSize of at least 9. A buffer that is too small gets an
    // empty string, not a cut-off name.
    if (nameSize < name.size() + 1) {
        if (nameSize > 0) out[0] = 0;
        return E_NOT_SUFFICIENT_BUFFER;
    }
    std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
    out[name.size()] = 0;
    return S_OK;
}

}  // namespace

PangoContext* PlatformText_Context() {
    // Built on a thread's first call and released when that thread ends. Callers borrow the
    // pointer and must not unref it.
    thread_local ThreadTextContext threadContext;
    return threadContext.context;
}

std::string PlatformText_ToUtf8(const char16_t* text, size_t length) {
    std::string out = platform::ToUtf8(std::u16string_view(text, length));
    // Pango takes NUL for the end of the text; a space keeps the positions.
    std::replace(out.begin(), out.end(), '\0', ' ');
    return out;
}

uint64_t PlatformText_NextStateId() {
    // Atomic because formats may be created on several threads. Counting starts at 1, and two
    // calls don't share an id.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

// The caller owns the result and frees it with pango_font_description_free.
PangoFontDescription* PlatformText_CreateFontDescription(const PlatformTextStyle& style) {
    PangoFontDescription* desc = pango_font_description_new();
    std::string family = PlatformText_ToUtf8(style.family.data(), style.family.size());
    std::string key = LowerAscii(family);
    std::string families = family;
    for (const FamilyFallback& f : kFamilyFallbacks) {
        if (key == f.family) {
            // The requested family stays first, so it wins when installed: "Consolas" becomes
            // "Consolas,DejaVu Sans Mono,PT Mono,monospace".
            families += ",";
            families += f.fallbacks;
            break;
        }
    }
    pango_font_description_set_family(desc, families.c_str());
    int weight = static_cast<int>(style.weight);
    // CreateTextFormat accepts weights from 1, but Pango's scale runs from 100 to 1000, so a
    // weight of 50 is drawn as 100.
    if (weight < 100) weight = 100;
    if (weight > 1000) weight = 1000;
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(weight));
    pango_font_description_set_style(desc, style.style == DWRITE_FONT_STYLE_ITALIC    ? PANGO_STYLE_ITALIC
                                           : style.style == DWRITE_FONT_STYLE_OBLIQUE ? PANGO_STYLE_OBLIQUE
                                                                                      : PANGO_STYLE_NORMAL);
    int stretch = static_cast<int>(style.stretch);
    // DirectWrite counts stretches from 1 to 9 and Pango from 0 to 8, hence the minus one below.
    // Undefined (0) is treated as normal: 5 here, 4 in Pango.
    if (stretch < 1 || stretch > 9) stretch = DWRITE_FONT_STRETCH_NORMAL;
    pango_font_description_set_stretch(desc, static_cast<PangoStretch>(stretch - 1));
    // An absolute size is in device units, so the context's resolution doesn't scale it. A size of
    // 14.5 is passed as 14848.
    pango_font_description_set_absolute_size(desc, static_cast<double>(style.size) * PANGO_SCALE);
    return desc;
}

// ---- typography ----

HRESULT IDWriteTypography::AddFontFeature(DWRITE_FONT_FEATURE fontFeature) {
    features_.push_back(fontFeature);
    return S_OK;
}

UINT32 IDWriteTypography::GetFontFeatureCount() { return static_cast<UINT32>(features_.size()); }

HRESULT IDWriteTypography::GetFontFeature(UINT32 fontFeatureIndex, DWRITE_FONT_FEATURE* fontFeature) {
    if (!fontFeature || fontFeatureIndex >= features_.size()) return E_INVALIDARG;
    *fontFeature = features_[fontFeatureIndex];
    return S_OK;
}

// Builds the comma-separated list that Pango's font features attribute takes, such as
// "liga=1,kern=0"; it is empty when no feature was added.
std::string IDWriteTypography::PlatformFeatureString() const {
    std::string out;
    for (const DWRITE_FONT_FEATURE& f : features_) {
        char buf[32];
        UINT32 t = f.nameTag;
        // The tag holds its first letter in the lowest byte, so 0x6167696C prints as "liga". The
        // longest result is 4 letters, "=" and 10 digits, well within the buffer.
        std::snprintf(buf, sizeof buf, "%c%c%c%c=%u", static_cast<char>(t & 0xFF), static_cast<char>((t >> 8) & 0xFF),
                      static_cast<char>((t >> 16) & 0xFF), static_cast<char>((t >> 24) & 0xFF), f.parameter);
        if (!out.empty()) out += ',';
        out += buf;
    }
    return out;
}

// ---- text format ----

IDWriteTextFormat::IDWriteTextFormat(const PlatformTextStyle& style)
    : style_(style), stateId_(PlatformText_NextStateId()) {}

// A new id must follow each style change, or the layout cache would keep returning layouts built
// with the old style.
void IDWriteTextFormat::OnStyleChanged() { stateId_ = PlatformText_NextStateId(); }

HRESULT IDWriteTextFormat::SetTextAlignment(DWRITE_TEXT_ALIGNMENT textAlignment) {
    if (textAlignment < DWRITE_TEXT_ALIGNMENT_LEADING || textAlignment > DWRITE_TEXT_ALIGNMENT_JUSTIFIED)
        return E_INVALIDARG;
    style_.textAlignment = textAlignment;
    OnStyleChanged();
    return S_OK;
}

HRESULT IDWriteTextFormat::SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT paragraphAlignment) {
    // CENTER is the last value of this enum, after FAR, so the check covers all three.
    if (paragraphAlignment < DWRITE_PARAGRAPH_ALIGNMENT_NEAR || paragraphAlignment > DWRITE_PARAGRAPH_ALIGNMENT_CENTER)
        return E_INVALIDARG;
    style_.paragraphAlignment = paragraphAlignment;
    OnStyleChanged();
    return S_OK;
}

HRESULT IDWriteTextFormat::SetWordWrapping(DWRITE_WORD_WRAPPING wordWrapping) {
    if (wordWrapping < DWRITE_WORD_WRAPPING_WRAP || wordWrapping > DWRITE_WORD_WRAPPING_CHARACTER) return E_INVALIDARG;
    style_.wordWrapping = wordWrapping;
    OnStyleChanged();
    return S_OK;
}

HRESULT IDWriteTextFormat::GetFontFamilyName(WCHAR* fontFamilyName, UINT32 nameSize) const {
    return CopyName(style_.family, fontFamilyName, nameSize);
}

HRESULT IDWriteTextFormat::GetLocaleName(WCHAR* localeName, UINT32 nameSize) const {
    return CopyName(style_.locale, localeName, nameSize);
}

// ---- factory ----

HRESULT IDWriteFactory::CreateTextFormat(const WCHAR* fontFamilyName, IDWriteFontCollection* /*fontCollection*/,
                                         DWRITE_FONT_WEIGHT fontWeight, DWRITE_FONT_STYLE fontStyle,
                                         DWRITE_FONT_STRETCH fontStretch, FLOAT fontSize, const WCHAR* localeName,
                                         IDWriteTextFormat** textFormat) {
    if (!textFormat) return E_INVALIDARG;
    *textFormat = nullptr;
    // Writing the size test as a negated comparison also turns away NaN, for which a plain
    // "fontSize <= 0" would be false.
    if (!fontFamilyName || !localeName || !(fontSize > 0.0f) || fontSize > 100000.0f) return E_INVALIDARG;
    if (fontWeight < 1 || fontWeight > 999) return E_INVALIDARG;
    if (fontStyle < DWRITE_FONT_STYLE_NORMAL || fontStyle > DWRITE_FONT_STYLE_ITALIC) return E_INVALIDARG;
    if (fontStretch < DWRITE_FONT_STRETCH_UNDEFINED || fontStretch > DWRITE_FONT_STRETCH_ULTRA_EXPANDED)
        return E_INVALIDARG;
    PlatformTextStyle style;
    style.family.assign(fontFamilyName, platform::WideLength(fontFamilyName));
    style.weight = fontWeight;
    style.style = fontStyle;
    style.stretch = fontStretch;
    style.size = fontSize;
    style.locale.assign(localeName, platform::WideLength(localeName));
    *textFormat = new IDWriteTextFormat(style);
    return S_OK;
}

HRESULT IDWriteFactory::CreateTextLayout(const WCHAR* string, UINT32 stringLength, IDWriteTextFormat* textFormat,
                                         FLOAT maxWidth, FLOAT maxHeight, IDWriteTextLayout** textLayout) {
    if (!textLayout) return E_INVALIDARG;
    *textLayout = nullptr;
    if (!textFormat || (!string && stringLength > 0)) return E_INVALIDARG;
    // Negated so that NaN fails too; a zero-sized box is allowed.
    if (!(maxWidth >= 0.0f) || !(maxHeight >= 0.0f)) return E_INVALIDARG;
    // A null string is accepted with length 0, so no string is built from it. The layout copies
    // the format's style, so later changes to the format don't reach it.
    std::u16string text = stringLength > 0 ? std::u16string(string, stringLength) : std::u16string();
    *textLayout = new IDWriteTextLayout(textFormat->PlatformStyle(), std::move(text), maxWidth, maxHeight);
    return S_OK;
}

HRESULT IDWriteFactory::CreateTypography(IDWriteTypography** typography) {
    if (!typography) return E_INVALIDARG;
    *typography = new IDWriteTypography();
    return S_OK;
}

HRESULT DWriteCreateFactory(DWRITE_FACTORY_TYPE factoryType, REFIID iid, IUnknown** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    // Both factory types are accepted and handled alike: each call makes a new factory object.
    if (factoryType != DWRITE_FACTORY_TYPE_SHARED && factoryType != DWRITE_FACTORY_TYPE_ISOLATED) return E_INVALIDARG;
    if (!(iid == IID_IDWriteFactory)) return E_NOINTERFACE;
    *factory = new IDWriteFactory();
    return S_OK;
}
