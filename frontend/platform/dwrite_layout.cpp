// Text layouts: Pango layout of one text in a box, metrics, hit tests, and the
// cache of layouts that DrawText reuses from frame to frame.

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <unordered_map>

#include "platform/dwrite.h"
#include "platform/dwrite_pango.h"

namespace {

// Widths beyond this are treated as unbounded (Pango widths are int Pango units).
constexpr double kMaxPangoExtent = 1.0e6;

// Pango counts 1024 units to the pixel, so 1536 becomes 1.5.
double FromPango(int v) { return static_cast<double>(v) / PANGO_SCALE; }

// UTF-16 units taken by the character starting at a UTF-8 lead byte.
int Utf16UnitsOfLead(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

bool IsWhiteSpaceAt(const char* p) { return g_unichar_isspace(g_utf8_get_char(p)); }

}  // namespace

// Stores the text in both encodings, since callers count in UTF-16 units while Pango counts in
// UTF-8 bytes. No Pango layout is made here; EnsureLayout does that on first use.
IDWriteTextLayout::IDWriteTextLayout(const PlatformTextStyle& style, std::u16string text, FLOAT maxWidth,
                                     FLOAT maxHeight)
    : IDWriteTextFormat(style), text_(std::move(text)), maxWidth_(maxWidth), maxHeight_(maxHeight) {
    utf8_ = PlatformText_ToUtf8(text_.data(), text_.size());
    // Map every UTF-16 unit to the UTF-8 offset of its character (the second
    // unit of a pair maps to its pair's character).
    byteOfUnit_.resize(text_.size() + 1);
    // For "a", "é", an emoji and "b", the units start at bytes 0, 1, 3, 3 and 7, and the end entry
    // is 8. The two equal entries are the emoji's surrogate pair.
    size_t unit = 0;
    size_t byte = 0;
    while (unit < text_.size()) {
        unsigned char lead = static_cast<unsigned char>(utf8_[byte]);
        int units = Utf16UnitsOfLead(lead);
        // A pair whose UTF-8 form is one 4-byte character covers two units.
        for (int k = 0; k < units && unit < text_.size(); ++k) byteOfUnit_[unit++] = static_cast<int>(byte);
        byte += static_cast<size_t>(g_utf8_skip[lead]);
    }
    // The extra last entry lets the end of the text be converted like any other position; for
    // empty text it is the only one and holds 0.
    byteOfUnit_[text_.size()] = static_cast<int>(utf8_.size());
}

// Releases the references that SetTypography took, one for each stored range.
IDWriteTextLayout::~IDWriteTextLayout() {
    DropLayout();
    for (TypographyRange& r : typography_) r.typography->Release();
}

// Discards all that was derived from the style, text and box, so the next EnsureLayout starts
// afresh. Each run holds its own reference to its scaled font, which must be given back before the
// list is cleared. It may be called when nothing has been built.
void IDWriteTextLayout::DropLayout() {
    for (PlatformGlyphRun& run : glyphRuns_) cairo_scaled_font_destroy(run.font);
    glyphRuns_.clear();
    glyphs_.clear();
    glyphsGathered_ = false;
    glyphsDrawable_ = false;
    metricsKnown_ = false;
    if (layout_) {
        g_object_unref(layout_);
        layout_ = nullptr;
    }
}

// Setters that change an input of the layout must end here: EnsureLayout returns early while
// layout_ is set, so a stale layout would otherwise stay in use.
void IDWriteTextLayout::OnStyleChanged() {
    IDWriteTextFormat::OnStyleChanged();
    DropLayout();
}

// Positions at or past the end give the byte length of the text, so callers may pass an end
// position unchecked.
int IDWriteTextLayout::ByteIndexOf(UINT32 utf16Position) const {
    if (utf16Position >= text_.size()) return static_cast<int>(utf8_.size());
    return byteOfUnit_[utf16Position];
}

// The table never decreases, so a binary search works. It finds the first unit at or after the
// byte, which for a surrogate pair is the pair's first unit. A byte inside a character gives the
// next character.
UINT32 IDWriteTextLayout::Utf16PositionOf(int byteIndex) const {
    auto it = std::lower_bound(byteOfUnit_.begin(), byteOfUnit_.end(), byteIndex);
    return static_cast<UINT32>(it - byteOfUnit_.begin());
}

// Counts the UTF-16 units from this position to the next place where a caret may stand. It returns
// 0 at the end of the text, and also before EnsureLayout has run, so call that first.
UINT32 IDWriteTextLayout::ClusterLengthAt(UINT32 utf16Position) const {
    if (utf16Position >= text_.size() || !layout_) return 0;
    int count = 0;
    const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout_, &count);
    int byte = ByteIndexOf(utf16Position);
    long ch = g_utf8_pointer_to_offset(utf8_.data(), utf8_.data() + byte);
    // Log attributes are indexed by character, with one more entry than there are characters. For
    // "e" plus a combining accent, character 1 is no caret position, so next moves on to 2 and the
    // cluster is 2 units long.
    long next = ch + 1;
    while (next < count - 1 && !attrs[next].is_cursor_position) ++next;
    const char* nextPtr = g_utf8_offset_to_pointer(utf8_.data(), next);
    return Utf16PositionOf(static_cast<int>(nextPtr - utf8_.data())) - utf16Position;
}

// Builds the Pango layout once and works out where its block sits in the box. The members that
// measure, hit test or prepare drawing call this first, and DropLayout undoes it. The layout uses
// the context of the thread that gets here first.
void IDWriteTextLayout::EnsureLayout() {
    if (layout_) return;
    layout_ = pango_layout_new(PlatformText_Context());
    pango_layout_set_text(layout_, utf8_.data(), static_cast<int>(utf8_.size()));
    PangoFontDescription* desc = PlatformText_CreateFontDescription(style_);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);

    PangoAttrList* attrs = pango_attr_list_new();
    // The language attribute covers the whole text, as new Pango attributes do unless given a
    // range.
    if (!style_.locale.empty()) {
        std::string locale = PlatformText_ToUtf8(style_.locale.data(), style_.locale.size());
        pango_attr_list_insert(attrs, pango_attr_language_new(pango_language_from_string(locale.c_str())));
    }
    for (const TypographyRange& r : typography_) {
        std::string features = r.typography->PlatformFeatureString();
        if (features.empty()) continue;
        PangoAttribute* a = pango_attr_font_features_new(features.c_str());
        // Added in 64 bits because a start plus a very large length would wrap in 32 bits; the sum
        // is then cut to the text's length.
        UINT64 end = static_cast<UINT64>(r.range.startPosition) + r.range.length;
        a->start_index = static_cast<guint>(ByteIndexOf(r.range.startPosition));
        a->end_index = static_cast<guint>(ByteIndexOf(static_cast<UINT32>(std::min<UINT64>(end, text_.size()))));
        // The list takes ownership of the attribute, so it isn't freed here.
        pango_attr_list_insert(attrs, a);
    }
    pango_layout_set_attributes(layout_, attrs);
    pango_attr_list_unref(attrs);

    // Boxes of 1e6 pixels or more count as unbounded. The widest wrapped one is about 1.024e9
    // Pango units, which still fits an int.
    bool wraps = style_.wordWrapping != DWRITE_WORD_WRAPPING_NO_WRAP && maxWidth_ < kMaxPangoExtent;
    if (wraps) {
        pango_layout_set_width(layout_, static_cast<int>(std::lround(maxWidth_ * PANGO_SCALE)));
        pango_layout_set_wrap(layout_, style_.wordWrapping == DWRITE_WORD_WRAPPING_CHARACTER    ? PANGO_WRAP_CHAR
                                       : style_.wordWrapping == DWRITE_WORD_WRAPPING_WHOLE_WORD ? PANGO_WRAP_WORD
                                                                                                : PANGO_WRAP_WORD_CHAR);
    } else {
        // A width of -1 turns wrapping off, so lines end only at paragraph breaks.
        pango_layout_set_width(layout_, -1);
    }
    PangoAlignment align = PANGO_ALIGN_LEFT;
    double horizontal = 0.0;  // where a block narrower than the box sits
    if (style_.textAlignment == DWRITE_TEXT_ALIGNMENT_CENTER) {
        align = PANGO_ALIGN_CENTER;
        horizontal = 0.5;
    } else if (style_.textAlignment == DWRITE_TEXT_ALIGNMENT_TRAILING) {
        align = PANGO_ALIGN_RIGHT;
        horizontal = 1.0;
    }
    pango_layout_set_alignment(layout_, align);
    // Justifying needs a line width to stretch to, so it applies only when wrapping.
    pango_layout_set_justify(layout_, style_.textAlignment == DWRITE_TEXT_ALIGNMENT_JUSTIFIED && wraps);

    PangoRectangle logical;
    pango_layout_get_extents(layout_, nullptr, &logical);
    // Unwrapped text is aligned by Pango against its widest line; move the
    // whole block so each line is aligned against the box instead.
    offsetX_ = 0.0;
    // A 120-pixel block in a 200-pixel box moves by 40 when centred and by 80 when trailing. Text
    // wider than the box gives a negative offset, so centred text sticks out equally on both
    // sides. Wrapped text needs no shift, as Pango aligns it within the given width.
    if (!wraps && maxWidth_ < kMaxPangoExtent) offsetX_ = (maxWidth_ - FromPango(logical.width)) * horizontal;
    double vertical = style_.paragraphAlignment == DWRITE_PARAGRAPH_ALIGNMENT_CENTER ? 0.5
                      : style_.paragraphAlignment == DWRITE_PARAGRAPH_ALIGNMENT_FAR  ? 1.0
                                                                                     : 0.0;
    // As across, a block taller than the box gets a negative offset when centred or set to the far
    // edge. An unbounded height has no middle or bottom, so the text stays at the top.
    offsetY_ = maxHeight_ < kMaxPangoExtent ? (maxHeight_ - FromPango(logical.height)) * vertical : 0.0;
}

// Flattens the layout into cairo glyph arrays with the block offsets already added, so drawing can
// skip Pango. Needs EnsureLayout to have run. If a run can't be drawn this way, glyphsDrawable_
// turns false and gathering stops after it.
void IDWriteTextLayout::GatherGlyphs() {
    glyphsGathered_ = true;
    PangoRectangle ink;
    pango_layout_get_extents(layout_, &ink, nullptr);
    ink_ = {ink.x, ink.y, ink.width, ink.height};
    glyphsDrawable_ = true;
    PangoLayoutIter* iter = pango_layout_get_iter(layout_);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        // In a do-while loop, continue jumps to the condition, so the iterator still moves on to
        // the next run.
        if (!run) continue;  // the end of a line
        PangoRectangle logical;
        pango_layout_iter_get_run_extents(iter, nullptr, &logical);
        int baseline = pango_layout_iter_get_baseline(iter);
        cairo_scaled_font_t* font = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font));
        if (!font) {
            glyphsDrawable_ = false;
            break;
        }
        // The run stores an index, not a pointer, because glyphs_ may move in memory as it grows.
        // The font reference taken here is given back by DropLayout.
        PlatformGlyphRun out{cairo_scaled_font_reference(font), glyphs_.size(), 0};
        int x = logical.x;
        for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
            const PangoGlyphInfo& g = run->glyphs->glyphs[i];
            // Missing glyphs are drawn by Pango as boxes with the code inside.
            if (g.glyph & PANGO_GLYPH_UNKNOWN_FLAG) glyphsDrawable_ = false;
            // Empty glyphs draw nothing and are left out, but their width still moves x below, so
            // later glyphs keep their places.
            if (g.glyph != PANGO_GLYPH_EMPTY)
                glyphs_.push_back(cairo_glyph_t{g.glyph, offsetX_ + FromPango(x + g.geometry.x_offset),
                                                offsetY_ + FromPango(baseline + g.geometry.y_offset)});
            x += g.geometry.width;
        }
        // Counted from what was really stored, which may be less than num_glyphs when empty glyphs
        // were skipped.
        out.count = glyphs_.size() - out.first;
        glyphRuns_.push_back(out);
    } while (glyphsDrawable_ && pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
}

// The pointers handed out belong to this layout and stay good only until DropLayout, which a
// setter or the destructor triggers.
PlatformTextDrawing IDWriteTextLayout::PlatformPrepareDrawing() {
    EnsureLayout();
    if (!glyphsGathered_) GatherGlyphs();
    PlatformTextDrawing d;
    d.layout = layout_;
    d.offsetX = offsetX_;
    d.offsetY = offsetY_;
    // Runs and glyphs are filled in only when the whole text could be gathered; otherwise the
    // Pango layout is what remains to draw from.
    if (glyphsDrawable_) {
        d.runs = &glyphRuns_;
        d.glyphs = glyphs_.data();
    }
    // The ink box is in Pango units relative to the block, so it is scaled and then shifted by the
    // same offsets as the glyphs.
    d.inkLeft = offsetX_ + FromPango(ink_.x);
    d.inkTop = offsetY_ + FromPango(ink_.y);
    d.inkRight = d.inkLeft + FromPango(ink_.width);
    d.inkBottom = d.inkTop + FromPango(ink_.height);
    return d;
}

HRESULT IDWriteTextLayout::GetMetrics(DWRITE_TEXT_METRICS* m) {
    if (!m) return E_INVALIDARG;
    EnsureLayout();
    // EnsureLayout comes first, but it leaves this flag alone; only DropLayout clears it, so
    // stored metrics always belong to the current layout.
    if (metricsKnown_) {
        *m = metrics_;
        return S_OK;
    }
    PangoRectangle logical;
    pango_layout_get_extents(layout_, nullptr, &logical);
    // A layout has at least one line, even for empty text, so the large starting value of left
    // gets replaced.
    double left = 1e30, width = 0.0, widthWithSpace = 0.0;
    PangoLayoutIter* iter = pango_layout_get_iter(layout_);
    do {
        PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
        PangoRectangle lineRect;
        pango_layout_iter_get_line_extents(iter, nullptr, &lineRect);
        left = std::min(left, FromPango(lineRect.x));
        widthWithSpace = std::max(widthWithSpace, FromPango(lineRect.width));
        // The line's width up to the end of its last non-space character.
        int start = line->start_index;
        int end = start + line->length;
        const char* lastInk = nullptr;
        for (const char* p = utf8_.data() + start; p < utf8_.data() + end; p = g_utf8_next_char(p))
            if (!IsWhiteSpaceAt(p)) lastInk = p;
        // A line of only white space adds nothing to width, though it still counts towards
        // widthWithSpace.
        if (lastInk) {
            int x = 0;
            // The argument 1 asks for the far edge of the character. On an unwrapped line "ab  "
            // with 8-pixel letters and 4-pixel spaces, width is 16 and widthWithSpace 24.
            pango_layout_line_index_to_x(line, static_cast<int>(lastInk - utf8_.data()), 1, &x);
            width = std::max(width, FromPango(x));
        }
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);

    m->left = static_cast<FLOAT>(offsetX_ + left);
    m->top = static_cast<FLOAT>(offsetY_);
    m->width = static_cast<FLOAT>(width);
    m->widthIncludingTrailingWhitespace = static_cast<FLOAT>(widthWithSpace);
    m->height = static_cast<FLOAT>(FromPango(logical.height));
    m->layoutWidth = maxWidth_;
    m->layoutHeight = maxHeight_;
    m->maxBidiReorderingDepth = 1;
    m->lineCount = static_cast<UINT32>(pango_layout_get_line_count(layout_));
    metrics_ = *m;
    metricsKnown_ = true;
    return S_OK;
}

// Takes a point relative to the layout box, lets Pango find the character, and has
// HitTestTextPosition fill in that character's rectangle.
HRESULT IDWriteTextLayout::HitTestPoint(FLOAT pointX, FLOAT pointY, BOOL* isTrailingHit, BOOL* isInside,
                                        DWRITE_HIT_TEST_METRICS* hitTestMetrics) {
    if (!isTrailingHit || !isInside || !hitTestMetrics) return E_INVALIDARG;
    EnsureLayout();
    int index = 0, trailing = 0;
    double px = (pointX - offsetX_) * PANGO_SCALE;
    double py = (pointY - offsetY_) * PANGO_SCALE;
    // Clamped to what an int can hold, since converting a larger double would be undefined.
    px = std::clamp(px, -1.0e9, 1.0e9);
    py = std::clamp(py, -1.0e9, 1.0e9);
    // Rounding down keeps a point just left of or above the block outside: -0.5 becomes -1, while
    // a plain cast would give 0.
    gboolean inside = pango_layout_xy_to_index(layout_, static_cast<int>(std::floor(px)),
                                               static_cast<int>(std::floor(py)), &index, &trailing);
    UINT32 position = Utf16PositionOf(index);
    FLOAT x = 0, y = 0;
    // Asked for the leading edge; x and y are needed only because the call rejects null, and the
    // metrics are the result that counts.
    HitTestTextPosition(position, FALSE, &x, &y, hitTestMetrics);
    *isTrailingHit = trailing > 0 ? TRUE : FALSE;
    *isInside = inside ? TRUE : FALSE;
    return S_OK;
}

// Positions past the end are treated as the end, where isText is false and the cluster length is
// 0.
HRESULT IDWriteTextLayout::HitTestTextPosition(UINT32 textPosition, BOOL isTrailingHit, FLOAT* pointX, FLOAT* pointY,
                                               DWRITE_HIT_TEST_METRICS* m) {
    if (!pointX || !pointY || !m) return E_INVALIDARG;
    EnsureLayout();
    UINT32 length = static_cast<UINT32>(text_.size());
    if (textPosition > length) textPosition = length;
    // The second unit of a surrogate pair belongs to the pair's character.
    if (textPosition > 0 && textPosition < length && byteOfUnit_[textPosition] == byteOfUnit_[textPosition - 1])
        --textPosition;
    PangoRectangle pos;
    pango_layout_index_to_pos(layout_, ByteIndexOf(textPosition), &pos);
    // Pango gives right-to-left characters a negative width measured from their right side. With x
    // at 5 pixels and a width of -2, the box runs from 3 to 5.
    double left = offsetX_ + FromPango(std::min(pos.x, pos.x + pos.width));
    double width = FromPango(std::abs(pos.width));
    *pointX = static_cast<FLOAT>(isTrailingHit ? left + width : left);
    *pointY = static_cast<FLOAT>(offsetY_ + FromPango(pos.y));
    m->textPosition = textPosition;
    m->length = ClusterLengthAt(textPosition);
    m->left = static_cast<FLOAT>(left);
    m->top = *pointY;
    m->width = static_cast<FLOAT>(width);
    m->height = static_cast<FLOAT>(FromPango(pos.height));
    m->bidiLevel = 0;
    m->isText = textPosition < length ? TRUE : FALSE;
    m->isTrimmed = FALSE;
    return S_OK;
}

// Gives one rectangle for each stretch of the range that is unbroken on a line, moved by the
// caller's origin. The rectangles are collected first, so the count is known before anything is
// copied.
HRESULT IDWriteTextLayout::HitTestTextRange(UINT32 textPosition, UINT32 textLength, FLOAT originX, FLOAT originY,
                                            DWRITE_HIT_TEST_METRICS* hitTestMetrics, UINT32 maxHitTestMetricsCount,
                                            UINT32* actualHitTestMetricsCount) {
    if (!actualHitTestMetricsCount) return E_INVALIDARG;
    *actualHitTestMetricsCount = 0;
    EnsureLayout();
    UINT32 length = static_cast<UINT32>(text_.size());
    UINT32 first = std::min(textPosition, length);
    // The sum is taken in 64 bits, so a length of 0xFFFFFFFF means "to the end" instead of
    // wrapping to a position before first.
    UINT32 last = static_cast<UINT32>(std::min<UINT64>(static_cast<UINT64>(first) + textLength, length));
    std::vector<DWRITE_HIT_TEST_METRICS> out;
    // An empty range still gives one rectangle of zero width, with the position and height a caret
    // would need.
    if (first == last) {
        DWRITE_HIT_TEST_METRICS m{};
        FLOAT x = 0, y = 0;
        HitTestTextPosition(first, FALSE, &x, &y, &m);
        m.left += originX;
        m.top += originY;
        m.width = 0;
        m.length = 0;
        out.push_back(m);
    } else {
        int rangeStart = ByteIndexOf(first);
        int rangeEnd = ByteIndexOf(last);
        PangoLayoutIter* iter = pango_layout_get_iter(layout_);
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
            int lineStart = line->start_index;
            int lineEnd = lineStart + line->length;
            // Cuts the range to this line. With bytes 3 to 12 selected and a line holding 5 to 9,
            // the piece is 5 to 9; no overlap leaves s at or past e.
            int s = std::max(rangeStart, lineStart);
            int e = std::min(rangeEnd, lineEnd);
            if (s >= e && !(line->length == 0 && rangeStart <= lineStart && lineStart < rangeEnd)) continue;
            PangoRectangle lineRect;
            pango_layout_iter_get_line_extents(iter, nullptr, &lineRect);
            int* ranges = nullptr;
            int count = 0;
            // Left-to-right and right-to-left text on one line can split a piece into several
            // stretches, given as pairs of start and end x. The array is ours and goes back with
            // g_free.
            pango_layout_line_get_x_ranges(line, s, e, &ranges, &count);
            for (int i = 0; i < count; ++i) {
                DWRITE_HIT_TEST_METRICS m{};
                m.textPosition = Utf16PositionOf(s);
                m.length = Utf16PositionOf(e) - m.textPosition;
                m.left = static_cast<FLOAT>(originX + offsetX_ + FromPango(ranges[2 * i]));
                m.top = static_cast<FLOAT>(originY + offsetY_ + FromPango(lineRect.y));
                m.width = static_cast<FLOAT>(FromPango(ranges[2 * i + 1] - ranges[2 * i]));
                m.height = static_cast<FLOAT>(FromPango(lineRect.height));
                m.isText = TRUE;
                out.push_back(m);
            }
            g_free(ranges);
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
    }
    *actualHitTestMetricsCount = static_cast<UINT32>(out.size());
    // The count has been written by now, so a caller can ask with no buffer, read the number
    // needed and call again with enough room. Nothing is copied when the buffer is too small.
    if (out.size() > maxHitTestMetricsCount || (!hitTestMetrics && !out.empty())) return E_NOT_SUFFICIENT_BUFFER;
    std::copy(out.begin(), out.end(), hitTestMetrics);
    return S_OK;
}

// Takes a reference that the destructor gives back. Ranges add up and aren't replaced; the
// features are read when the layout is next built.
HRESULT IDWriteTextLayout::SetTypography(IDWriteTypography* typography, DWRITE_TEXT_RANGE textRange) {
    if (!typography) return E_INVALIDARG;
    typography->AddRef();
    typography_.push_back({typography, textRange});
    OnStyleChanged();
    return S_OK;
}

HRESULT IDWriteTextLayout::SetMaxWidth(FLOAT maxWidth) {
    // Negated so that NaN is refused along with negative widths.
    if (!(maxWidth >= 0.0f)) return E_INVALIDARG;
    maxWidth_ = maxWidth;
    OnStyleChanged();
    return S_OK;
}

HRESULT IDWriteTextLayout::SetMaxHeight(FLOAT maxHeight) {
    if (!(maxHeight >= 0.0f)) return E_INVALIDARG;
    maxHeight_ = maxHeight;
    OnStyleChanged();
    return S_OK;
}

// ---- draw-time layout cache ----

namespace {

// Holds everything that decides how a cached layout looks: the format's state id, the box, the
// text, the typography and the wrap override. Anything new that affects the layout must go into
// operator== as well, or different requests would share one entry.
struct LayoutKey {
    uint64_t stateId;
    float maxWidth;
    float maxHeight;
    std::u16string text;
    // A cached layout holds its typography, so the address names one object.
    const IDWriteTypography* typography = nullptr;
    bool noWrap = false;
    bool operator==(const LayoutKey& o) const {
        return stateId == o.stateId && maxWidth == o.maxWidth && maxHeight == o.maxHeight && text == o.text &&
               typography == o.typography && noWrap == o.noWrap;
    }
};

// Mixes in each field that operator== compares. A field may be left out here at the cost of more
// collisions, but hashing one that equality ignores would make equal keys miss each other.
struct LayoutKeyHash {
    size_t operator()(const LayoutKey& k) const {
        size_t h = std::hash<std::u16string>()(k.text);
        h ^= std::hash<uint64_t>()(k.stateId) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= std::hash<float>()(k.maxWidth) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= std::hash<float>()(k.maxHeight) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= std::hash<const void*>()(k.typography) + (k.noWrap ? 1 : 0);
        return h;
    }
};

// Least recently used layouts; big enough for several screens of cells.
class LayoutCache {
public:
    static constexpr size_t kCapacity = 16384;

    ~LayoutCache() {
        for (auto& entry : order_) entry.second->Release();
    }

    // Returns a layout that the cache keeps owning. Callers must not release it, and should not
    // hold on to it, because a later miss may evict it.
    IDWriteTextLayout* Get(LayoutKey key, IDWriteFactory* factory, IDWriteTextFormat* format,
                           IDWriteTypography* typography) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            // Moves the entry to the front as most recently used. Splicing relinks the node
            // without copying it, so the iterator kept in index_ stays valid.
            order_.splice(order_.begin(), order_, found->second);
            return found->second->second;
        }
        IDWriteTextLayout* layout = nullptr;
        const UINT32 length = static_cast<UINT32>(key.text.size());
        // A refused box, such as one with a negative or NaN size, returns null and leaves the
        // cache unchanged.
        if (FAILED(factory->CreateTextLayout(key.text.data(), length, format, key.maxWidth, key.maxHeight, &layout)))
            return nullptr;
        // Both changes are made before the first measurement, so no Pango layout is built and
        // thrown away. They touch only this layout, not the caller's format.
        if (typography) layout->SetTypography(typography, {0, length});
        if (key.noWrap) layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
        // The list node must exist first, because the index stores an iterator to it. The key is
        // copied here and moved only on the next line.
        order_.emplace_front(key, layout);
        index_.emplace(std::move(key), order_.begin());
        if (order_.size() > kCapacity) {
            auto& oldest = order_.back();
            // The index entry goes first, since its key is read from the list node that pop_back
            // destroys. The layout just added is at the front, so it can't be the one evicted.
            index_.erase(oldest.first);
            oldest.second->Release();
            order_.pop_back();
        }
        return layout;
    }

private:
    using Entry = std::pair<LayoutKey, IDWriteTextLayout*>;
    std::list<Entry> order_;
    std::unordered_map<LayoutKey, std::list<Entry>::iterator, LayoutKeyHash> index_;
};

}  // namespace

IDWriteTextLayout* PlatformText_GetCachedLayout(const WCHAR* string, UINT32 stringLength,
                                                IDWriteTextFormat* textFormat, FLOAT maxWidth, FLOAT maxHeight) {
    return PlatformText_GetCachedLayout(string, stringLength, textFormat, maxWidth, maxHeight, nullptr, false);
}

IDWriteTextLayout* PlatformText_GetCachedLayout(const WCHAR* string, UINT32 stringLength,
                                                IDWriteTextFormat* textFormat, FLOAT maxWidth, FLOAT maxHeight,
                                                IDWriteTypography* typography, bool noWrap) {
    if (!textFormat || (!string && stringLength > 0)) return nullptr;
    // Each thread has its own cache, so lookups need no lock and layouts aren't shared between
    // threads through it.
    thread_local LayoutCache cache;
    thread_local IDWriteFactory* factory = [] {
        IUnknown* f = nullptr;
        DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, IID_IDWriteFactory, &f);
        return static_cast<IDWriteFactory*>(f);
    }();
    // The text is copied into the key, so the caller's string need not outlive the call.
    LayoutKey key{textFormat->PlatformStateId(), maxWidth, maxHeight,
                  stringLength ? std::u16string(string, stringLength) : std::u16string(), typography, noWrap};
    return cache.Get(std::move(key), factory, textFormat, typography);
}
