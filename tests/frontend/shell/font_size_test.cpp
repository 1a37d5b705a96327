// The base font size: menu font in DIPs, text scale factor, DPI, multipliers.

#include <gtest/gtest.h>

#include "platform/headless.h"
#include "platform/system.h"
#include "shell/font_size.h"

namespace {

class FontSizeTest : public ::testing::Test {
protected:
    // The text scale is a setting outside the fixture, so it is cleared after each test, even a
    // failed one, to keep it from reaching the next.
    void TearDown() override { Headless_SetTextScale(std::nullopt); }

    // What the size must be for a DPI, from the system's menu font.
    static float Expected(UINT dpi, float factor) {
        NONCLIENTMETRICSW m{};
        m.cbSize = sizeof m;
        EXPECT_TRUE(SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, dpi));
        // Uses the conversion under test, so this only checks that the base size combines the
        // right font, factor and DPI. The conversion has its own test with fixed numbers.
        return FontSize_FromMenuFont(m.lfMenuFont.lfHeight, factor, dpi);
    }
};

}  // namespace

TEST_F(FontSizeTest, TextScaleFactorIsClampedAndMissingMeansOne) {
    struct Case {
        std::optional<DWORD> percent;
        float factor;
    };
    // Percentages are divided by 100 and kept within 1.0 to 2.25, so 50 is raised to 1.0 and 300
    // lowered to 2.25.
    const Case cases[] = {{std::nullopt, 1.0f}, {50, 1.0f}, {100, 1.0f}, {150, 1.5f}, {225, 2.25f}, {300, 2.25f}};
    for (const Case& c : cases) {
        Headless_SetTextScale(c.percent);
        EXPECT_FLOAT_EQ(FontSize_ReadTextScaleFactor(), c.factor) << (c.percent ? *c.percent : 0);
    }
}

TEST_F(FontSizeTest, MenuFontHeightBecomesDipsWithinEightToTwentyFour) {
    struct Case {
        LONG height;
        float factor;
        UINT dpi;
        float size;
    };
    // Size is the height without its sign, times 96 / dpi, times the factor. So 15 at 120 DPI
    // gives 12 and -16 at 1.25 gives 20, while -12 at 2.25 gives 27 and is cut to 24, and -6 is
    // raised to 8.
    const Case cases[] = {{-12, 1.0f, 96, 12.0f}, {-12, 2.25f, 96, 24.0f}, {-6, 1.0f, 96, 8.0f},
                          {-24, 1.0f, 192, 12.0f}, {15, 1.0f, 120, 12.0f}, {-16, 1.25f, 96, 20.0f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(FontSize_FromMenuFont(c.height, c.factor, c.dpi), c.size) << c.height << " " << c.dpi;
}

TEST_F(FontSizeTest, BaseSizeFollowsDpiAndTextScale) {
    for (UINT dpi : {96u, 120u, 144u, 192u, 480u})
        EXPECT_FLOAT_EQ(FontSize_GetBase(dpi), Expected(dpi, 1.0f)) << dpi;
    EXPECT_FLOAT_EQ(FontSize_GetBase(0), Expected(96, 1.0f));  // out of range: 96
    EXPECT_FLOAT_EQ(FontSize_GetBase(600), Expected(96, 1.0f));

    // A changed setting is seen by the next call for the same DPI.
    float before = FontSize_GetBase(144);
    // The DPI stays at 144 throughout, so a size remembered per DPI and not refreshed would fail
    // here.
    Headless_SetTextScale(150);
    float after = FontSize_GetBase(144);
    EXPECT_FLOAT_EQ(after, Expected(144, 1.5f));
    EXPECT_GT(after, before);
    Headless_SetTextScale(std::nullopt);
    EXPECT_FLOAT_EQ(FontSize_GetBase(144), before);
}

TEST_F(FontSizeTest, ScaledSizeKeepsTheMultiplierWithinHalfToDouble) {
    float base = FontSize_GetBase(96);
    struct Case {
        float multiplier;
        float times;
    };
    // Zero and negative multipliers count as 1. Others are kept within 0.5 to 2, so 3.0 acts as
    // 2.0 and 0.25 as 0.5.
    const Case cases[] = {{0.0f, 1.0f}, {-2.0f, 1.0f}, {1.2f, 1.2f}, {3.0f, 2.0f}, {0.25f, 0.5f}, {1.1f, 1.1f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(FontSize_GetScaled(96, c.multiplier), base * c.times) << c.multiplier;
    Headless_SetTextScale(200);
    // The multiplier applies to the base size at the time of the call, which now includes the 200
    // percent scale; base above was read without it.
    EXPECT_FLOAT_EQ(FontSize_GetScaled(96, 1.2f), FontSize_GetBase(96) * 1.2f);
    EXPECT_GT(FontSize_GetScaled(96, 1.2f), base * 1.2f);
}
