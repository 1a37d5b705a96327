// The style store: effective styles, range edits through text addresses,
// presets, per-kind defaults, statistics and export/import.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "spreadsheet/api/services/style_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::Alignment;
using spreadsheet::api::CellStyleInfo;
using spreadsheet::api::Color;
using spreadsheet::api::FontSettings;
using spreadsheet::api::services::StyleService;
using spreadsheet::api::services::StyleStatistics;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using tamborix::test::errorOf;

CellAddress at(const char* a1) { return parseCellAddress(a1); }

// Sorting makes the comparison independent of the order in which the store lists its cells. The
// order is that of text, so "A10" would come before "A2".
std::vector<std::string> sortedCells(const std::vector<CellAddress>& cells) {
    std::vector<std::string> out;
    for (const auto& c : cells) out.push_back(c.toString());
    std::sort(out.begin(), out.end());
    return out;
}

// Differs from the default in one field, so comparing whole styles also shows that an operation
// left the other fields alone.
CellStyleInfo boldStyle() {
    CellStyleInfo s = CellStyleInfo::createDefault();
    s.bold = true;
    return s;
}

}  // namespace

TEST(StyleServiceTest, NewServiceAnswersTheDefaultStyleAndSixPresets) {
    StyleService service;
    // Reading an unstyled cell creates no entry for it: the statistics below still count zero
    // styled cells.
    CellStyleInfo style = service.getCellStyle(at("Q77"));
    EXPECT_EQ(style, CellStyleInfo::createDefault());
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    EXPECT_EQ(style.textColor, (Color{0, 0, 0, 255}));
    EXPECT_EQ(style.backgroundColor, (Color{255, 255, 255, 255}));
    EXPECT_EQ(style.horizontalAlign, Alignment::LEFT);
    EXPECT_EQ(style.verticalAlign, Alignment::TOP);
    EXPECT_EQ(style.fontFamily, "Arial");
    EXPECT_EQ(style.fontSize, 11.0f);
    EXPECT_EQ(style.borderColor, (Color{128, 128, 128, 255}));
    EXPECT_EQ(style.borderWidth, 1.0f);
    EXPECT_EQ(static_cast<int32_t>(style.borderStyle), 1);
    EXPECT_TRUE(style.numberFormat.empty());

    auto names = service.getPresetNames();
    // Names are sorted first because the service's own order is not part of what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"currency", "error", "header", "percent", "title", "warning"}));
    EXPECT_EQ(service.getStyleStatistics(), (StyleStatistics{0, 0, 6, 0, 0, 0, 0}));

    CellStyleInfo header = service.getPreset("header").value();
    EXPECT_EQ(header.backgroundColor, (Color{240, 240, 240, 255}));
    EXPECT_TRUE(header.bold);
    EXPECT_EQ(header.horizontalAlign, Alignment::CENTER);
    EXPECT_EQ(service.getPreset("title").value().fontSize, 16.0f);
    EXPECT_EQ(service.getPreset("currency").value().numberFormat, "$#,##0.00");
    EXPECT_EQ(service.getPreset("error").value().textColor, (Color{200, 0, 0, 255}));
}

TEST(StyleServiceTest, EditsStartFromTheDefaultNotTheKindDefault) {
    StyleService service;
    ASSERT_TRUE(service.setTextColor(at("B2"), Color{255, 0, 0, 255}).isOk());
    // The expected style is the plain default with one field changed, so an edit that started from
    // anything else, such as the number default with its right alignment, would fail here.
    CellStyleInfo expected = CellStyleInfo::createDefault();
    expected.textColor = Color{255, 0, 0, 255};
    EXPECT_EQ(service.getCellStyle(at("B2")), expected);

    // Edits accumulate on the cell's own entry.
    ASSERT_TRUE(service.setFont(at("B2"), FontSettings{"Mono", 9.0f, true, true, false, true}).isOk());
    ASSERT_TRUE(service.setAlignment(at("B2"), Alignment::RIGHT, Alignment::BOTTOM).isOk());
    ASSERT_TRUE(service.setNumberFormat(at("B2"), "0.0").isOk());
    ASSERT_TRUE(service.setBackgroundColor(at("B2"), Color{1, 2, 3, 4}).isOk());
    CellStyleInfo edited = service.getCellStyle(at("B2"));
    EXPECT_EQ(edited.textColor, (Color{255, 0, 0, 255}));
    EXPECT_EQ(edited.fontFamily, "Mono");
    EXPECT_EQ(edited.fontSize, 9.0f);
    EXPECT_TRUE(edited.bold && edited.italic && edited.strikethrough);
    EXPECT_FALSE(edited.underline);
    EXPECT_EQ(edited.horizontalAlign, Alignment::RIGHT);
    EXPECT_EQ(edited.verticalAlign, Alignment::BOTTOM);
    EXPECT_EQ(edited.numberFormat, "0.0");
    EXPECT_EQ(edited.backgroundColor, (Color{1, 2, 3, 4}));

    // Copying or ensuring an unstyled cell stores the default as its own entry.
    ASSERT_TRUE(service.copyStyle(at("Z9"), at("C3")).isOk());
    EXPECT_EQ(service.getCellsWithStyle(CellStyleInfo::createDefault()), std::vector<CellAddress>{at("C3")});
    ASSERT_TRUE(service.ensureCellStyle(at("D4")).isOk());
    // Three entries: B2 from the edits, C3 from the copy and D4 from ensureCellStyle.
    EXPECT_EQ(service.getStyleStatistics().styledCellCount, 3u);
    ASSERT_TRUE(service.copyStyleToRange(at("B2"), parseCellRange("E1:E2")).isOk());
    EXPECT_EQ(sortedCells(service.getCellsWithStyle(edited)), (std::vector<std::string>{"B2", "E1", "E2"}));
}

TEST(StyleServiceTest, ModifierFailuresAreReportedAndStoreNothing) {
    StyleService service;
    // The modifier changes the style before it throws, so this shows that it works on a copy which
    // is stored only when it returns normally. The exception becomes a failed result with its text
    // behind a prefix.
    auto failed = service.updateCellStyle(at("A1"), [](CellStyleInfo& s) {
        s.bold = true;
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(errorOf(failed), "Failed to update style: boom");
    EXPECT_EQ(service.getStyleStatistics().styledCellCount, 0u);
}

TEST(StyleServiceTest, TextAddressesAreParsedOrRefused) {
    StyleService service;
    // The corners are given in reverse and still cover all four cells of A1:B2.
    ASSERT_TRUE(service.setRangeStyle("B2:A1", boldStyle()).isOk());
    EXPECT_EQ(sortedCells(service.getCellsWithStyle(boldStyle())), (std::vector<std::string>{"A1", "A2", "B1", "B2"}));

    EXPECT_EQ(errorOf(service.setRangeStyle("A1:", boldStyle())), "Invalid range: Empty cell address");
    EXPECT_EQ(errorOf(service.setCellStyle("A0", boldStyle())),
              "Invalid cell address: Row number must be positive: A0");
    // The std::string argument selects the overload that parses text and returns a result. The
    // overload taking a CellAddress has nothing to parse and returns the style itself.
    EXPECT_EQ(errorOf(service.getCellStyle(std::string("A0"))),
              "Invalid cell address: Row number must be positive: A0");
    // The count is still the four cells of the first call, so none of the refused addresses stored
    // anything.
    EXPECT_EQ(service.getStyleStatistics().styledCellCount, 4u);

    ASSERT_TRUE(service.setCellStyle("C5", boldStyle()).isOk());
    EXPECT_TRUE(service.getCellStyle(std::string("C5")).value().bold);
}

TEST(StyleServiceTest, PresetsReplaceWholeStylesAndCanBeManaged) {
    StyleService service;
    // Gives B1 a colour that the preset must wipe out: applying a preset replaces the whole style
    // and does not merge with it.
    ASSERT_TRUE(service.setTextColor(at("B1"), Color{9, 9, 9, 255}).isOk());
    ASSERT_TRUE(service.applyPreset(parseCellRange("A1:C1"), "header").isOk());
    CellStyleInfo header = service.getPreset("header").value();
    for (const char* cell : {"A1", "B1", "C1"}) EXPECT_EQ(service.getCellStyle(at(cell)), header) << cell;

    EXPECT_EQ(errorOf(service.applyPreset(parseCellRange("A2:C2"), "nope")), "Style preset not found: nope");
    // The unknown name is refused before any cell of A2:C2 is touched.
    EXPECT_EQ(service.getStyleStatistics().styledCellCount, 3u);

    EXPECT_EQ(errorOf(service.addPreset("", boldStyle())), "Preset name cannot be empty");
    // Adding under an existing name overwrites that preset, built-in or not, so the count stays at
    // six.
    ASSERT_TRUE(service.addPreset("header", boldStyle()).isOk());
    EXPECT_EQ(service.getPreset("header").value(), boldStyle());
    EXPECT_EQ(service.getPresetNames().size(), 6u);
    ASSERT_TRUE(service.addPreset("mine", boldStyle()).isOk());
    ASSERT_TRUE(service.removePreset("title").isOk());
    EXPECT_EQ(errorOf(service.removePreset("title")), "Style preset not found: title");
    EXPECT_EQ(errorOf(service.getPreset("title")), "Style preset not found: title");
    // Six to begin with, plus "mine", minus "title".
    EXPECT_EQ(service.getStyleStatistics().presetCount, 6u);
}

TEST(StyleServiceTest, KindDefaultsCoverTextNumberAndDates) {
    StyleService service;
    EXPECT_EQ(service.getDefaultStyleForType(CellType::Text), CellStyleInfo::createDefault());
    CellStyleInfo number = service.getDefaultStyleForType(CellType::Number);
    EXPECT_EQ(number.horizontalAlign, Alignment::RIGHT);
    EXPECT_EQ(number.numberFormat, "#,##0.00");
    // Time values share the date format, as all three date and time kinds use one common default.
    EXPECT_EQ(service.getDefaultStyleForType(CellType::Time).numberFormat, "yyyy-mm-dd");

    // Set through DateTime and read back through Date: changing one of these kinds changes them
    // all.
    service.setDefaultStyleForType(CellType::DateTime, boldStyle());
    EXPECT_EQ(service.getDefaultStyleForType(CellType::Date), boldStyle());
    // These kinds have no default of their own. Setting one is silently ignored, and reading it
    // gives the plain default.
    for (CellType other : {CellType::Boolean, CellType::GeoPoint, CellType::Error, CellType::Formula, CellType::Empty}) {
        service.setDefaultStyleForType(other, boldStyle());
        EXPECT_EQ(service.getDefaultStyleForType(other), CellStyleInfo::createDefault());
    }
    // Kind defaults never style a cell by themselves.
    EXPECT_EQ(service.getCellStyle(at("A1")), CellStyleInfo::createDefault());
}

TEST(StyleServiceTest, ClearingAndStatistics) {
    StyleService service;
    CellStyleInfo almostWhite = CellStyleInfo::createDefault();
    // Only the alpha value differs from the default background, by one step, which is enough for
    // the cell to count as having its own background.
    almostWhite.backgroundColor = Color{255, 255, 255, 254};
    almostWhite.italic = true;
    CellStyleInfo underlined = boldStyle();
    underlined.underline = true;
    underlined.strikethrough = true;
    ASSERT_TRUE(service.setRangeStyle(parseCellRange("A1:B2"), underlined).isOk());
    ASSERT_TRUE(service.setCellStyle(at("D1"), almostWhite).isOk());
    // Five styled cells with two distinct styles and six presets. Then come 4 bold cells, 1
    // italic, 4 for the underlined and struck-through block, and 1 with a changed background.
    EXPECT_EQ(service.getStyleStatistics(), (StyleStatistics{5, 2, 6, 4, 1, 4, 1}));
    EXPECT_EQ(service.getUniqueStyles().size(), 2u);

    // The range overlaps the styled block only in B1 and B2. C1 and C2 have no entry and are
    // passed over without an error, which leaves 5 - 2 = 3.
    ASSERT_TRUE(service.clearRangeStyles(parseCellRange("B1:C2")).isOk());
    EXPECT_EQ(service.getCellStyle(at("B2")), CellStyleInfo::createDefault());
    EXPECT_EQ(service.getCellStyle(at("A2")), underlined);
    EXPECT_EQ(service.getStyleStatistics().styledCellCount, 3u);
}

TEST(StyleServiceTest, ExportAndImportRoundTrip) {
    StyleService service;
    ASSERT_TRUE(service.setCellStyle(at("B3"), boldStyle()).isOk());
    ASSERT_TRUE(service.setTextColor(at("AA10"), Color{1, 1, 1, 255}).isOk());
    auto exported = service.exportStyles();
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported.at("B3"), boldStyle());
    EXPECT_TRUE(exported.count("AA10"));

    StyleService other;
    // An entry missing from the imported set. It has to disappear, since an import replaces what
    // is stored.
    ASSERT_TRUE(other.setCellStyle(at("Z1"), boldStyle()).isOk());
    ASSERT_TRUE(other.importStyles(exported).isOk());
    EXPECT_EQ(other.exportStyles(), exported);

    // A bad key stops the import; pairs before it (in key order here) stay.
    std::map<std::string, CellStyleInfo> bad{{"A1", boldStyle()}, {"B0", boldStyle()}, {"C1", boldStyle()}};
    EXPECT_EQ(errorOf(other.importStyles(bad)), "Failed to import styles: Row number must be positive: B0");
    EXPECT_EQ(sortedCells(other.getCellsWithStyle(boldStyle())), std::vector<std::string>{"A1"});
    EXPECT_EQ(other.getStyleStatistics().styledCellCount, 1u);
}

TEST(CellStyleInfoTest, EqualityAndHashCoverEveryField) {
    CellStyleInfo a = CellStyleInfo::createDefault();
    CellStyleInfo b = a;
    EXPECT_EQ(a.toHash(), b.toHash());
    b.locked = true;  // a field no service operation sets still counts
    EXPECT_NE(a, b);
    EXPECT_NE(a.toHash(), b.toHash());
    // Resetting to the original isolates the next difference; otherwise the locked flag alone
    // would keep the styles unequal.
    b = a;
    b.conditionalStyle.hasFontBold = true;
    EXPECT_NE(a, b);
    EXPECT_NE(a.toHash(), b.toHash());
    b = a;
    // Zero and minus zero compare equal but differ in their sign bit. Equal styles must have equal
    // hashes, so the hash cannot be taken straight from the raw bytes of the float.
    b.fontSize = -0.0f;
    a.fontSize = 0.0f;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.toHash(), b.toHash());
    // NaN is unequal even to itself, so two styles that both carry it as font size are never
    // equal, although all their other fields match.
    a.fontSize = b.fontSize = std::nanf("");
    EXPECT_NE(a, b);
}
