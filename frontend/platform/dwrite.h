#pragma once
// Text formats, text layouts and typography: the subset of the text interface
// the front end uses, laid out with Pango. Sizes and coordinates are in
// device-independent pixels (DIPs); text positions are UTF-16 code units.

#include <cairo.h>

#include <string>
#include <vector>

#include "platform/d2d_com.h"

typedef struct _PangoLayout PangoLayout;

enum DWRITE_FACTORY_TYPE {
    DWRITE_FACTORY_TYPE_SHARED = 0,
    DWRITE_FACTORY_TYPE_ISOLATED = 1,
};

enum DWRITE_FONT_WEIGHT {
    DWRITE_FONT_WEIGHT_THIN = 100,
    DWRITE_FONT_WEIGHT_EXTRA_LIGHT = 200,
    DWRITE_FONT_WEIGHT_ULTRA_LIGHT = 200,
    DWRITE_FONT_WEIGHT_LIGHT = 300,
    DWRITE_FONT_WEIGHT_SEMI_LIGHT = 350,
    DWRITE_FONT_WEIGHT_NORMAL = 400,
    DWRITE_FONT_WEIGHT_REGULAR = 400,
    DWRITE_FONT_WEIGHT_MEDIUM = 500,
    DWRITE_FONT_WEIGHT_DEMI_BOLD = 600,
    DWRITE_FONT_WEIGHT_SEMI_BOLD = 600,
    DWRITE_FONT_WEIGHT_BOLD = 700,
    DWRITE_FONT_WEIGHT_EXTRA_BOLD = 800,
    DWRITE_FONT_WEIGHT_ULTRA_BOLD = 800,
    DWRITE_FONT_WEIGHT_BLACK = 900,
    DWRITE_FONT_WEIGHT_HEAVY = 900,
    DWRITE_FONT_WEIGHT_EXTRA_BLACK = 950,
    DWRITE_FONT_WEIGHT_ULTRA_BLACK = 950,
};

enum DWRITE_FONT_STYLE {
    DWRITE_FONT_STYLE_NORMAL = 0,
    DWRITE_FONT_STYLE_OBLIQUE = 1,
    DWRITE_FONT_STYLE_ITALIC = 2,
};

enum DWRITE_FONT_STRETCH {
    DWRITE_FONT_STRETCH_UNDEFINED = 0,
    DWRITE_FONT_STRETCH_ULTRA_CONDENSED = 1,
    DWRITE_FONT_STRETCH_EXTRA_CONDENSED = 2,
    DWRITE_FONT_STRETCH_CONDENSED = 3,
    DWRITE_FONT_STRETCH_SEMI_CONDENSED = 4,
    DWRITE_FONT_STRETCH_NORMAL = 5,
    DWRITE_FONT_STRETCH_MEDIUM = 5,
    DWRITE_FONT_STRETCH_SEMI_EXPANDED = 6,
    DWRITE_FONT_STRETCH_EXPANDED = 7,
    DWRITE_FONT_STRETCH_EXTRA_EXPANDED = 8,
    DWRITE_FONT_STRETCH_ULTRA_EXPANDED = 9,
};

enum DWRITE_TEXT_ALIGNMENT {
    DWRITE_TEXT_ALIGNMENT_LEADING = 0,
    DWRITE_TEXT_ALIGNMENT_TRAILING = 1,
    DWRITE_TEXT_ALIGNMENT_CENTER = 2,
    DWRITE_TEXT_ALIGNMENT_JUSTIFIED = 3,
};

enum DWRITE_PARAGRAPH_ALIGNMENT {
    DWRITE_PARAGRAPH_ALIGNMENT_NEAR = 0,
    DWRITE_PARAGRAPH_ALIGNMENT_FAR = 1,
    DWRITE_PARAGRAPH_ALIGNMENT_CENTER = 2,
};

enum DWRITE_WORD_WRAPPING {
    DWRITE_WORD_WRAPPING_WRAP = 0,
    DWRITE_WORD_WRAPPING_NO_WRAP = 1,
    DWRITE_WORD_WRAPPING_EMERGENCY_BREAK = 2,
    DWRITE_WORD_WRAPPING_WHOLE_WORD = 3,
    DWRITE_WORD_WRAPPING_CHARACTER = 4,
};

enum DWRITE_MEASURING_MODE {
    DWRITE_MEASURING_MODE_NATURAL = 0,
    DWRITE_MEASURING_MODE_GDI_CLASSIC = 1,
    DWRITE_MEASURING_MODE_GDI_NATURAL = 2,
};

// OpenType feature tags: the four tag letters, first letter in the low byte.
constexpr UINT32 DWRITE_MAKE_OPENTYPE_TAG(char a, char b, char c, char d) {
    return static_cast<UINT32>(static_cast<uint8_t>(a)) | (static_cast<UINT32>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<UINT32>(static_cast<uint8_t>(c)) << 16) | (static_cast<UINT32>(static_cast<uint8_t>(d)) << 24);
}

enum DWRITE_FONT_FEATURE_TAG : UINT32 {
    DWRITE_FONT_FEATURE_TAG_KERNING = DWRITE_MAKE_OPENTYPE_TAG('k', 'e', 'r', 'n'),
    DWRITE_FONT_FEATURE_TAG_STANDARD_LIGATURES = DWRITE_MAKE_OPENTYPE_TAG('l', 'i', 'g', 'a'),
    DWRITE_FONT_FEATURE_TAG_LINING_FIGURES = DWRITE_MAKE_OPENTYPE_TAG('l', 'n', 'u', 'm'),
    DWRITE_FONT_FEATURE_TAG_OLD_STYLE_FIGURES = DWRITE_MAKE_OPENTYPE_TAG('o', 'n', 'u', 'm'),
    DWRITE_FONT_FEATURE_TAG_PROPORTIONAL_FIGURES = DWRITE_MAKE_OPENTYPE_TAG('p', 'n', 'u', 'm'),
    DWRITE_FONT_FEATURE_TAG_TABULAR_FIGURES = DWRITE_MAKE_OPENTYPE_TAG('t', 'n', 'u', 'm'),
    DWRITE_FONT_FEATURE_TAG_SLASHED_ZERO = DWRITE_MAKE_OPENTYPE_TAG('z', 'e', 'r', 'o'),
};

struct DWRITE_FONT_FEATURE {
    DWRITE_FONT_FEATURE_TAG nameTag;
    UINT32 parameter;
};

struct DWRITE_TEXT_RANGE {
    UINT32 startPosition;
    UINT32 length;
};

struct DWRITE_TEXT_METRICS {
    FLOAT left;
    FLOAT top;
    FLOAT width;  // widest line without its trailing white space
    FLOAT widthIncludingTrailingWhitespace;
    FLOAT height;
    FLOAT layoutWidth;
    FLOAT layoutHeight;
    UINT32 maxBidiReorderingDepth;
    UINT32 lineCount;
};

struct DWRITE_HIT_TEST_METRICS {
    UINT32 textPosition;
    UINT32 length;
    FLOAT left;
    FLOAT top;
    FLOAT width;
    FLOAT height;
    UINT32 bidiLevel;
    BOOL isText;
    BOOL isTrimmed;
};

constexpr HRESULT E_NOT_SUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);

// Only the system collection exists; callers pass null.
class IDWriteFontCollection;

class IDWriteTypography : public PlatformUnknown {
public:
    HRESULT AddFontFeature(DWRITE_FONT_FEATURE fontFeature);
    UINT32 GetFontFeatureCount();
    HRESULT GetFontFeature(UINT32 fontFeatureIndex, DWRITE_FONT_FEATURE* fontFeature);

    // The features as a Pango feature string ("tnum=1,lnum=1").
    std::string PlatformFeatureString() const;

private:
    std::vector<DWRITE_FONT_FEATURE> features_;
};

// Everything that decides how a text is laid out, shared by formats and layouts.
struct PlatformTextStyle {
    std::u16string family;
    DWRITE_FONT_WEIGHT weight = DWRITE_FONT_WEIGHT_NORMAL;
    DWRITE_FONT_STYLE style = DWRITE_FONT_STYLE_NORMAL;
    DWRITE_FONT_STRETCH stretch = DWRITE_FONT_STRETCH_NORMAL;
    FLOAT size = 12.0f;
    std::u16string locale;
    DWRITE_TEXT_ALIGNMENT textAlignment = DWRITE_TEXT_ALIGNMENT_LEADING;
    DWRITE_PARAGRAPH_ALIGNMENT paragraphAlignment = DWRITE_PARAGRAPH_ALIGNMENT_NEAR;
    DWRITE_WORD_WRAPPING wordWrapping = DWRITE_WORD_WRAPPING_WRAP;
};

class IDWriteTextFormat : public PlatformUnknown {
public:
    HRESULT SetTextAlignment(DWRITE_TEXT_ALIGNMENT textAlignment);
    HRESULT SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT paragraphAlignment);
    HRESULT SetWordWrapping(DWRITE_WORD_WRAPPING wordWrapping);
    DWRITE_TEXT_ALIGNMENT GetTextAlignment() const { return style_.textAlignment; }
    DWRITE_PARAGRAPH_ALIGNMENT GetParagraphAlignment() const { return style_.paragraphAlignment; }
    DWRITE_WORD_WRAPPING GetWordWrapping() const { return style_.wordWrapping; }
    DWRITE_FONT_WEIGHT GetFontWeight() const { return style_.weight; }
    DWRITE_FONT_STYLE GetFontStyle() const { return style_.style; }
    DWRITE_FONT_STRETCH GetFontStretch() const { return style_.stretch; }
    FLOAT GetFontSize() const { return style_.size; }
    UINT32 GetFontFamilyNameLength() const { return static_cast<UINT32>(style_.family.size()); }
    HRESULT GetFontFamilyName(WCHAR* fontFamilyName, UINT32 nameSize) const;
    UINT32 GetLocaleNameLength() const { return static_cast<UINT32>(style_.locale.size()); }
    HRESULT GetLocaleName(WCHAR* localeName, UINT32 nameSize) const;

    const PlatformTextStyle& PlatformStyle() const { return style_; }
    // Changes whenever anything that affects layout changes; unique per state.
    uint64_t PlatformStateId() const { return stateId_; }

protected:
    explicit IDWriteTextFormat(const PlatformTextStyle& style);
    virtual void OnStyleChanged();

    PlatformTextStyle style_;
    uint64_t stateId_;

    friend class IDWriteFactory;
};

// A run of glyphs in one font, positioned in the layout box.
struct PlatformGlyphRun {
    cairo_scaled_font_t* font;  // referenced by the run
    size_t first;               // index of its first glyph in the layout's glyph list
    size_t count;
};

// What the render target needs to draw a layout: its glyph runs, or, for text
// that needs Pango's own renderer, the Pango layout and where its origin lies
// inside the layout box.
struct PlatformTextDrawing {
    PangoLayout* layout = nullptr;  // owned by the text layout
    double offsetX = 0;
    double offsetY = 0;
    const std::vector<PlatformGlyphRun>* runs = nullptr;  // null: draw the Pango layout
    const cairo_glyph_t* glyphs = nullptr;               // the runs' glyphs
    // Ink bounds of the drawn text inside the layout box.
    double inkLeft = 0, inkTop = 0, inkRight = 0, inkBottom = 0;
};

class IDWriteTextLayout : public IDWriteTextFormat {
public:
    ~IDWriteTextLayout() override;

    HRESULT GetMetrics(DWRITE_TEXT_METRICS* textMetrics);
    HRESULT HitTestPoint(FLOAT pointX, FLOAT pointY, BOOL* isTrailingHit, BOOL* isInside,
                         DWRITE_HIT_TEST_METRICS* hitTestMetrics);
    HRESULT HitTestTextPosition(UINT32 textPosition, BOOL isTrailingHit, FLOAT* pointX, FLOAT* pointY,
                                DWRITE_HIT_TEST_METRICS* hitTestMetrics);
    HRESULT HitTestTextRange(UINT32 textPosition, UINT32 textLength, FLOAT originX, FLOAT originY,
                             DWRITE_HIT_TEST_METRICS* hitTestMetrics, UINT32 maxHitTestMetricsCount,
                             UINT32* actualHitTestMetricsCount);
    HRESULT SetTypography(IDWriteTypography* typography, DWRITE_TEXT_RANGE textRange);
    HRESULT SetMaxWidth(FLOAT maxWidth);
    HRESULT SetMaxHeight(FLOAT maxHeight);
    FLOAT GetMaxWidth() const { return maxWidth_; }
    FLOAT GetMaxHeight() const { return maxHeight_; }

    // Lays the text out when needed and tells how to draw it.
    PlatformTextDrawing PlatformPrepareDrawing();

private:
    IDWriteTextLayout(const PlatformTextStyle& style, std::u16string text, FLOAT maxWidth, FLOAT maxHeight);
    void OnStyleChanged() override;
    void EnsureLayout();
    void GatherGlyphs();
    void DropLayout();
    int ByteIndexOf(UINT32 utf16Position) const;
    UINT32 Utf16PositionOf(int byteIndex) const;
    UINT32 ClusterLengthAt(UINT32 utf16Position) const;

    struct TypographyRange {
        IDWriteTypography* typography;
        DWRITE_TEXT_RANGE range;
    };

    std::u16string text_;
    std::string utf8_;
    std::vector<int> byteOfUnit_;  // UTF-8 offset of each UTF-16 unit, plus the end
    FLOAT maxWidth_;
    FLOAT maxHeight_;
    std::vector<TypographyRange> typography_;
    PangoLayout* layout_ = nullptr;
    // Glyphs for drawing, gathered on first draw; empty runs with a layout
    // that has glyphs Pango must draw itself (missing glyphs).
    bool glyphsGathered_ = false;
    bool glyphsDrawable_ = false;
    // The metrics of the current Pango layout, measured on first asking.
    bool metricsKnown_ = false;
    DWRITE_TEXT_METRICS metrics_ = {};
    std::vector<PlatformGlyphRun> glyphRuns_;
    std::vector<cairo_glyph_t> glyphs_;
    struct {
        int x, y, width, height;
    } ink_ = {0, 0, 0, 0};  // ink extents of the Pango layout, Pango units
    double offsetX_ = 0;  // where the Pango layout's origin lies in the layout box
    double offsetY_ = 0;

    friend class IDWriteFactory;
};

class IDWriteFactory : public PlatformUnknown {
public:
    HRESULT CreateTextFormat(const WCHAR* fontFamilyName, IDWriteFontCollection* fontCollection,
                             DWRITE_FONT_WEIGHT fontWeight, DWRITE_FONT_STYLE fontStyle,
                             DWRITE_FONT_STRETCH fontStretch, FLOAT fontSize, const WCHAR* localeName,
                             IDWriteTextFormat** textFormat);
    HRESULT CreateTextLayout(const WCHAR* string, UINT32 stringLength, IDWriteTextFormat* textFormat,
                             FLOAT maxWidth, FLOAT maxHeight, IDWriteTextLayout** textLayout);
    HRESULT CreateTypography(IDWriteTypography** typography);

private:
    IDWriteFactory() = default;
    friend HRESULT DWriteCreateFactory(DWRITE_FACTORY_TYPE, REFIID, IUnknown**);
};

extern const IID IID_IDWriteFactory;

// Creates a text factory; iid must be IID_IDWriteFactory.
HRESULT DWriteCreateFactory(DWRITE_FACTORY_TYPE factoryType, REFIID iid, IUnknown** factory);

// Draw-time layouts for a text in a box, reused across frames: the returned
// layout is owned by a cache and stays valid until the next call.
IDWriteTextLayout* PlatformText_GetCachedLayout(const WCHAR* string, UINT32 stringLength,
                                                IDWriteTextFormat* textFormat, FLOAT maxWidth, FLOAT maxHeight);
// The same with a typography over the whole text and, when noWrap, kept on one line.
IDWriteTextLayout* PlatformText_GetCachedLayout(const WCHAR* string, UINT32 stringLength,
                                                IDWriteTextFormat* textFormat, FLOAT maxWidth, FLOAT maxHeight,
                                                IDWriteTypography* typography, bool noWrap);
