// The collection buttons of the search panel: their colours per state and
// the advance past them.

#include <gtest/gtest.h>

#include <algorithm>

#include "frontend/grid_input/input_fixture.h"
#include "grid/collections.h"

namespace {

using grid_input_test::InputTest;
using namespace collection_button;

// Draws the buttons into the fixture's render target and reads the pixels back, checking fill,
// text darkness and the final x. A test may first put a row in the collection with Collect, then
// calls Draw, and only then samples with Fill and Darkest, since both read whatever the last frame
// left. The sampling positions build on kLeft and the advances, so they follow the drawing only
// while the two agree.
constexpr float kTop = 40.0f, kButtonHeight = 30.0f, kLeft = 20.0f;
constexpr float kShowLeft = kLeft + kAddAdvance;
constexpr float kClearLeft = kShowLeft + kShowAdvance;

class ButtonsTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        ASSERT_EQ(factory_->CreateTextFormat(u"Open Sans", nullptr, DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STYLE_NORMAL,
                                             DWRITE_FONT_STRETCH_NORMAL, 13.0f, u"en-us", &format_),
                  S_OK);
        MakeTable(2, 10);
    }
    // Google Test runs this even when the ASSERT in SetUp failed, so format_ may still be null
    // here.
    void TearDown() override {
        if (format_) format_->Release();
        InputTest::TearDown();
    }

    // Draws the three buttons on white; returns where x ended.
    float Draw(const CollectionButtonsState& state) {
        float x = kLeft;
        target_->BeginDraw();
        // Each frame starts from white, so no pixel of an earlier Draw can satisfy a check.
        target_->Clear(D2D1::ColorF(1, 1, 1, 1));
        Collection_DrawButtons(target_, grid_, state, kTop, kButtonHeight, &x, format_);
        EXPECT_EQ(target_->EndDraw(), S_OK);
        return x;
    }
    // The button's fill, read in its top strip (above the text, inside the border).
    Pixel Fill(float left, float width) { return At(left + width / 2, kTop + 4); }
    // The darkest channel inside the button: its text.
    int Darkest(float left, float width) {
        int darkest = 255;
        // The inset of 3 pixels keeps the border out of the minimum: with top 40 and height 30, y
        // runs from 43 to 66.
        for (int y = static_cast<int>(kTop) + 3; y < static_cast<int>(kTop + kButtonHeight) - 3; ++y)
            for (int x = static_cast<int>(left) + 3; x < static_cast<int>(left + width) - 3; ++x) {
                Pixel p = At(static_cast<float>(x), static_cast<float>(y));
                darkest = std::min({darkest, p.r, p.g, p.b});
            }
        return darkest;
    }
    void Collect() {
        int32_t row = 3;
        ASSERT_EQ(ss_select_rows(Handle(), &row, 1), 0);
        Collection_AddSelected(grid_);
    }

    IDWriteTextFormat* format_ = nullptr;
};

// Colours as drawn (0..255) of the fills the states use.
constexpr Pixel kPlain = {248, 250, 252, 255};
constexpr Pixel kHover = {230, 237, 245, 255};
constexpr Pixel kActive = {223, 231, 240, 255};
constexpr Pixel kActiveHover = {208, 218, 232, 255};

TEST_F(ButtonsTest, EmptyCollectionGreysShowAndClearWhateverTheHover) {
    // The flags are, in order: add enabled, then hover on add, on show and on clear. Show and
    // clear are hovered together so one frame covers both.
    float end = Draw({true, false, true, true});
    // The advances are written out as numbers, 20 + 138 + 113.735 + 68 = 339.735, so a changed
    // layout constant fails here.
    EXPECT_FLOAT_EQ(end, kLeft + 138.0f + 113.735f + 68.0f);
    EXPECT_LE(Darkest(kLeft, kAddWidth), 60);  // enabled: dark text
    EXPECT_GE(Darkest(kShowLeft, kShowWidth), 140);
    EXPECT_GE(Darkest(kClearLeft, kClearWidth), 140);
    EXPECT_TRUE(Near(Fill(kShowLeft, kShowWidth), kPlain)) << Fill(kShowLeft, kShowWidth);
    EXPECT_TRUE(Near(Fill(kClearLeft, kClearWidth), kPlain));
}

TEST_F(ButtonsTest, StatesPaintTheirColours) {
    // With an empty collection show and clear would stay grey and ignore the hover.
    Collect();
    struct Case {
        const char* name;
        bool filterOn;
        CollectionButtonsState state;
        Pixel add, show, clear;
        bool addEnabled;
    };
    const Case cases[] = {
        {"added already", false, {false, true, false, false}, kPlain, kPlain, kPlain, false},
        {"hover on add", false, {true, true, false, false}, kHover, kPlain, kPlain, true},
        {"hover on clear", false, {true, false, false, true}, kPlain, kPlain, kHover, true},
        {"filter shown", true, {false, false, false, false}, kPlain, kActive, kPlain, false},
        {"filter shown, hovered", true, {false, false, true, false}, kPlain, kActiveHover, kPlain, false},
        {"filter off, hovered", false, {false, false, true, false}, kPlain, kHover, kPlain, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call flips the filter, so it is made only on a mismatch: the fourth case turns it
        // on, the fifth leaves it, the sixth turns it off.
        if ((grid_->collectionFilterActive != 0) != c.filterOn) Collection_ToggleFilter(grid_);
        ASSERT_EQ(grid_->collectionFilterActive != 0, c.filterOn);
        Draw(c.state);
        EXPECT_TRUE(Near(Fill(kLeft, kAddWidth), c.add)) << Fill(kLeft, kAddWidth);
        EXPECT_TRUE(Near(Fill(kShowLeft, kShowWidth), c.show)) << Fill(kShowLeft, kShowWidth);
        EXPECT_TRUE(Near(Fill(kClearLeft, kClearWidth), c.clear)) << Fill(kClearLeft, kClearWidth);
        if (c.addEnabled) EXPECT_LE(Darkest(kLeft, kAddWidth), 60);
        else EXPECT_GE(Darkest(kLeft, kAddWidth), 140);
        // Show and clear keep dark text in every case because the collection holds row 3
        // throughout.
        EXPECT_LE(Darkest(kShowLeft, kShowWidth), 60);
        EXPECT_LE(Darkest(kClearLeft, kClearWidth), 60);
    }
}

TEST_F(ButtonsTest, NothingIsDrawnWithoutAnEngine) {
    Grid_DestroySpreadsheet(grid_);
    float end = Draw({true, false, false, false});
    EXPECT_EQ(end, kLeft);
    // The point (80, 44) lies where the add button's fill would be.
    EXPECT_EQ(At(kLeft + 60, kTop + 4), kWhite);
}

}  // namespace
