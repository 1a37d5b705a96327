// The replace box and the view: rows under a filter, centring with hidden
// columns, opening and layout, the column taken from the selection or a
// header click, the mouse, drawing, and texts the engine cannot take.

#include <cairo.h>

#include <cmath>

#include "frontend/platform_drawing/pixels.h"
#include "panels/formula_panel.h"
#include "panels/search_box.h"
#include "replace_fixture.h"

namespace replace_test {
namespace {

// Rows 1-5; the filter "keep" on the tag column hides rows 1 and 3.
const char kTagged[] =
    "id,tag\n"
    "q1,x\n"
    "q2,keep\n"
    "b1,x\n"
    "b2,keep\n"
    "q3,keep\n";

class FilteredReplaceTest : public ReplaceBoxTest {
protected:
    void Filter() {
        ASSERT_EQ(ss_filter_apply_pattern(Handle(), 1, "keep", false), 0) << ss_get_last_error(Handle());
        UpdateRowMapping(grid_);
        InvalidateViewportCache(grid_);
        ASSERT_EQ(Grid_PhysicalToLogicalRow(grid_, 3), -1) << "row 3 (b1) is hidden";
    }
    int Logical(int physical) { return Grid_PhysicalToLogicalRow(grid_, physical); }
    std::string Physical(int physical, int column) {
        ss_filter_clear_all(Handle());
        UpdateRowMapping(grid_);
        std::string text = Text(physical, column);
        Filter();
        return text;
    }
};

TEST_F(FilteredReplaceTest, StartsAtThePhysicalRowAndSelectsTheDisplayedRow) {
    Load(kTagged);
    Filter();
    Open();
    Type(u"q");
    TypeReplacement(u"z");
    // From b2 (physical 4, displayed higher up) the next match is q3, not q2.
    Select(0, Logical(4));
    Key(VK_RETURN);
    EXPECT_EQ(Physical(5, 0), "z3");
    EXPECT_EQ(Physical(2, 0), "q2");
    EXPECT_EQ(Current(), "0," + std::to_string(Logical(5)));
    // The wrap passes over hidden q1 and selects q2's displayed row; then replaces it.
    Key(VK_RETURN);
    EXPECT_EQ(Current(), "0," + std::to_string(Logical(2)));
    EXPECT_EQ(Physical(2, 0), "q2");
    Key(VK_RETURN);
    EXPECT_EQ(Physical(2, 0), "z2");
    EXPECT_EQ(Current(), "0," + std::to_string(Logical(2)));
    // Only the hidden match is left: nothing is selected or replaced.
    Key(VK_RETURN);
    EXPECT_EQ(Current(), "0," + std::to_string(Logical(2)));
    EXPECT_EQ(Physical(1, 0), "q1");
    EXPECT_EQ(Box().replacedCount, 2);
}

TEST_F(ReplaceBoxTest, CentringUsesTheDrawnGeometry) {
    LoadGenerated(400, 30);
    Open();
    const GridContentRect content = Grid_GetContentRect(grid_, kWidth, kHeight);
    CenterViewOnCell(grid_, 20, 200);
    const float width = grid_->columns[20].width;
    // Centred to the whole DIP below, so that cells stay on pixel edges.
    EXPECT_DOUBLE_EQ(grid_->scrollX, std::floor(Grid_ColumnLeft(grid_, 20) + width / 2 - content.width / 2));
    EXPECT_DOUBLE_EQ(grid_->scrollY, std::floor(Grid_LogicalRowOffset(grid_, 200) +
                                                Grid_GetLogicalRowHeight(grid_, 200) / 2.0 - content.height / 2));
    // Hidden columns take no room: the same cell moves left by their widths.
    const double before = Grid_ColumnLeft(grid_, 20);
    grid_->columns[3].isHidden = 1;
    grid_->columns[4].isHidden = 1;
    CenterViewOnCell(grid_, 20, 200);
    const double shifted = before - grid_->columns[3].width - grid_->columns[4].width;
    EXPECT_DOUBLE_EQ(Grid_ColumnLeft(grid_, 20), shifted);
    EXPECT_DOUBLE_EQ(grid_->scrollX, std::floor(shifted + width / 2 - content.width / 2));
    EXPECT_EQ(grid_->hScrollbar.position, static_cast<int>(grid_->scrollX));
    // Near the top-left the scroll stops at 0; negative cells do nothing.
    CenterViewOnCell(grid_, 0, 0);
    EXPECT_EQ(grid_->scrollX, 0.0f);
    EXPECT_EQ(grid_->scrollY, 0.0f);
    grid_->scrollY = 77;
    CenterViewOnCell(grid_, -1, 5);
    CenterViewOnCell(grid_, 5, -1);
    EXPECT_EQ(grid_->scrollY, 77.0f);
}

TEST_F(ReplaceBoxTest, OpeningDocksThePanelAndTakesTheColumn) {
    LoadGenerated(20, 5);
    OpenReplaceBox(grid_);
    // The table control's size, kept from its layouts while the box was closed.
    EXPECT_EQ(Box().width, static_cast<float>(kWidth));
    EXPECT_FLOAT_EQ(Box().y + Box().height, static_cast<float>(kHeight));
    EXPECT_EQ(grid_->dockedPanelVisible, 1);
    EXPECT_EQ(grid_->dockedPanelHeight, Box().height);
    EXPECT_EQ(Box().selectedColumn, -1);
    LayoutReplaceBox(grid_, kWidth, kHeight);
    EXPECT_EQ(Box().width, static_cast<float>(kWidth));
    EXPECT_FLOAT_EQ(Box().y + Box().height, static_cast<float>(kHeight));
    // A tiny container keeps the panel to 0.3 of it; below 100 nothing moves.
    LayoutReplaceBox(grid_, 300, 100);
    EXPECT_FLOAT_EQ(Box().height, Box().dockedPanelHeight);
    EXPECT_LE(Box().height, 50.0f);
    const float height = Box().height;
    LayoutReplaceBox(grid_, 50, 50);
    EXPECT_EQ(Box().height, height);
    CloseReplaceBox(grid_);
    EXPECT_EQ(grid_->dockedPanelHeight, 0.0f);
    // Laid out while closed, as the command does before opening: the box opens at that size.
    LayoutReplaceBox(grid_, 1000, 700);
    EXPECT_EQ(grid_->dockedPanelVisible, 0);
    OpenReplaceBox(grid_);
    EXPECT_EQ(Box().width, 1000.0f);
    EXPECT_FLOAT_EQ(Box().y + Box().height, 700.0f);
    CloseReplaceBox(grid_);

    struct Case {
        const char* what;
        std::function<void()> select;
        int column;
    } cases[] = {
        {"a range in one column", [&] {
             BeginMultiSelection(grid_, 3, 2);
             UpdateMultiSelection(grid_, 3, 6);
         }, 3},
        {"a range over two columns keeps the current cell's", [&] {
             SetSingleSelection(grid_, 1, 1);
             grid_->rangeSelected = 1;
             grid_->selStartCol = 1;
             grid_->selEndCol = 2;
         }, 1},
        {"one cell", [&] { SetSingleSelection(grid_, 4, 9); }, 4},
        {"nothing selected keeps the previous column", [&] { SetSingleSelection(grid_, -1, -1); }, 4},
    };
    for (const Case& c : cases) {
        Grid_ClearSelection(grid_);
        grid_->rangeSelected = 0;
        c.select();
        OpenReplaceBox(grid_);
        EXPECT_EQ(Box().selectedColumn, c.column) << c.what;
        EXPECT_EQ(Box().findFocused, 1);
        CloseReplaceBox(grid_);
    }
}

TEST_F(ReplaceBoxTest, OpeningClosesTheOtherPanelsAndScrollsAreReported) {
    LoadGenerated(20, 5);
    OpenSearchBox(grid_);
    Open();
    EXPECT_EQ(grid_->searchBox.isActive, 0);
    CloseReplaceBox(grid_);
    OpenFormulaPanel(grid_);
    ASSERT_NE(grid_->formulaPanel, nullptr);
    ASSERT_EQ(grid_->formulaPanel->isActive, 1);
    Open();
    EXPECT_EQ(grid_->formulaPanel->isActive, 0);
    EXPECT_EQ(grid_->formulaRowVisible, 0);
    EXPECT_EQ(grid_->dockedPanelHeight, Box().height);

    // The table control's scroll-update callback runs after centring and closing.
    static int calls = 0;
    calls = 0;
    SetSearchBoxCloseCallback(grid_, [](void* context) { ++*static_cast<int*>(context); }, &calls);
    CenterViewOnCell(grid_, 2, 10);
    EXPECT_EQ(calls, 1);
    CloseReplaceBox(grid_);
    EXPECT_EQ(calls, 2);
}

TEST_F(ReplaceBoxTest, HeaderClickGivesAndTakesTheColumn) {
    LoadGenerated(20, 5);
    Open();
    const float headerY = grid_->headerTop + grid_->columnHeaderHeight / 2;
    const float columnC = grid_->rowHeaderWidth + Grid_ColumnLeft(grid_, 2) + 10;
    Grid_OnMouseDown(grid_, columnC, headerY);
    OnColumnHeaderClick(grid_, columnC, headerY);
    EXPECT_EQ(Box().selectedColumn, 2);
    Grid_OnMouseDown(grid_, columnC, headerY);
    OnColumnHeaderClick(grid_, columnC, headerY);
    EXPECT_EQ(Box().selectedColumn, -1) << "clicking the selected column again deselects it";
}

TEST_F(ReplaceBoxTest, MouseOnButtonsInputsAndCloseButton) {
    Load("name\napple\nbanana\nmango\n");
    Open();
    const float s = FontSize_GetScaled(96, 1.0f);
    const float rowH = 2.75f * s;
    const float e = std::max(0.0f, (grid_->dockedPanelHeight - rowH) / 2);
    const float f = grid_->rowHeaderWidth + 15;
    const float rowY = Box().y + e + rowH * 0.45f;
    // Edges of the panel belong to it; just outside does not.
    EXPECT_EQ(HitTestReplaceBox(grid_, 0, Box().y), 1);
    EXPECT_EQ(HitTestReplaceBox(grid_, Box().width, Box().y + Box().height), 1);
    EXPECT_EQ(HitTestReplaceBox(grid_, 10, Box().y - 0.5f), 0);

    // A click into the replace input focuses it; typing goes there.
    OnReplaceBoxMouseDown(grid_, f + 235 + 20, rowY);
    OnReplaceBoxMouseUp(grid_);
    EXPECT_EQ(Box().replaceFocused, 1);
    EXPECT_EQ(Box().findFocused, 0);
    Type(u"kiwi");
    EXPECT_EQ(std::u16string(TextField_GetText(Box().replaceInput)), u"kiwi");
    OnReplaceBoxMouseDown(grid_, f + 20, rowY);
    EXPECT_EQ(Box().findFocused, 1);
    Type(u"an");
    // Elsewhere in the box neither input keeps the focus, and typing goes nowhere.
    OnReplaceBoxMouseDown(grid_, 5, Box().y + 5);
    EXPECT_EQ(Box().findFocused + Box().replaceFocused, 0);
    Type(u"zz");
    EXPECT_EQ(std::u16string(TextField_GetText(Box().findInput)), u"an");

    // Hover follows the buttons; "Replace" replaces, "Replace All" starts.
    const float buttonY = Box().y + e + rowH / 2;
    OnReplaceBoxMouseMove(grid_, f + 603 + 40, buttonY);
    EXPECT_EQ(Box().replaceHover, 1);
    OnReplaceBoxMouseMove(grid_, f + 603 + 90 + 50, buttonY);
    EXPECT_EQ(Box().replaceHover, 0);
    EXPECT_EQ(Box().replaceAllHover, 1);
    Select(0, 1);
    OnReplaceBoxMouseDown(grid_, f + 603 + 40, buttonY);
    EXPECT_EQ(Text(1, 0), "apple") << "the first click from the current cell finds banana";
    EXPECT_EQ(Text(2, 0), "bkiwikiwia");
    EXPECT_EQ(Current(), "0,3");
    OnReplaceBoxMouseDown(grid_, f + 603 + 90 + 50, buttonY);
    ASSERT_NE(Box().replaceOperation, nullptr);
    ASSERT_TRUE(WaitReplaceAll());
    EXPECT_EQ(Text(3, 0), "mkiwigo");
    EXPECT_EQ(Box().replacedCount, 1);

    // The close button closes and clears both inputs.
    const float closeX = Box().x + Box().width - 27 + 13, closeY = Box().y + 1 + 13;
    OnReplaceBoxMouseMove(grid_, closeX, closeY);
    EXPECT_EQ(Box().closeHover, 1);
    OnReplaceBoxMouseDown(grid_, closeX, closeY);
    EXPECT_EQ(Box().isActive, 0);
    EXPECT_EQ(std::u16string(TextField_GetText(Box().findInput)), u"");
    EXPECT_EQ(std::u16string(TextField_GetText(Box().replaceInput)), u"");
}

TEST_F(ReplaceBoxTest, RightClickOnAnInputShowsItsMenuThere) {
    LoadGenerated(5, 2);
    Open();
    const float s = FontSize_GetScaled(96, 1.0f);
    const float y = Box().y + std::max(0.0f, (grid_->dockedPanelHeight - 2.75f * s) / 2) + s;
    const float x = grid_->rowHeaderWidth + 15 + 235 + 30;
    OnReplaceBoxRightClick(grid_, x, y);
    EXPECT_EQ(Box().replaceFocused, 1);
    ASSERT_EQ(Headless_Menus().size(), 1u);
    const POINT expected = Headless_ClientToScreen(tc_->hwnd, static_cast<int>(x), static_cast<int>(y));
    EXPECT_EQ(Headless_Menus()[0].at.x, expected.x);
    EXPECT_EQ(Headless_Menus()[0].at.y, expected.y);
    EXPECT_EQ(Headless_Menus()[0].owner, tc_->hwnd);
    // Outside both inputs: no menu.
    OnReplaceBoxRightClick(grid_, 5, Box().y + 5);
    EXPECT_EQ(Headless_Menus().size(), 1u);
}

TEST_F(ReplaceBoxTest, PaintsTheOpenBoxOverTheGrid) {
    LoadGenerated(40, 3);
    Open();
    Box().closeHover = 1;
    InvalidateRect(tc_->hwnd, nullptr, FALSE);
    Headless_PumpMessages();
    cairo_surface_t* picture = Headless_Capture(host_);
    // The close button's hovered fill, and the "Replace" button's face.
    const Pixel close = PixelAt(picture, static_cast<int>(Box().width - 27 + 5), static_cast<int>(Box().y + 6));
    const float s = FontSize_GetScaled(96, 1.0f);
    const float buttonY = Box().y + std::max(0.0f, (grid_->dockedPanelHeight - 2.75f * s) / 2) + 1.375f * s;
    const Pixel button = PixelAt(picture, static_cast<int>(grid_->rowHeaderWidth + 15 + 603 + 5), static_cast<int>(buttonY));
    cairo_surface_destroy(picture);
    EXPECT_NEAR(close.r, 252, 3);
    EXPECT_NEAR(close.g, 165, 3);
    EXPECT_NEAR(button.r, 248, 3);
    EXPECT_NEAR(button.b, 252, 3);
}

TEST_F(ReplaceBoxTest, TextsTheEngineCannotTakeChangeNothing) {
    Load(kTagged);
    Open();
    Select(0, 1);
    const std::u16string lone(1, static_cast<char16_t>(0xD800));
    struct Case {
        const char* what;
        std::u16string find;
        std::u16string replacement;
    } cases[] = {
        {"a lone surrogate to find", u"q" + lone, u"z"},
        {"a lone surrogate as the replacement", u"q", lone},
        {"100,000 characters to find", std::u16string(100000, u'q'), u"z"},
    };
    for (const Case& c : cases) {
        TextField_SetText(Box().findInput, c.find.c_str());
        TextField_SetText(Box().replaceInput, c.replacement.c_str());
        Key(VK_RETURN);
        Key(VK_RETURN, {VK_CONTROL});
        if (Box().replaceOperation) {
            ASSERT_TRUE(WaitReplaceAll()) << c.what;
        }
        EXPECT_EQ(Text(1, 0), "q1") << c.what;
        EXPECT_EQ(Box().replacedCount, 0) << c.what;
        EXPECT_TRUE(Headless_MessageBoxes().empty()) << c.what;
    }
    // An empty replacement replaces with nothing.
    TextField_SetText(Box().findInput, u"q");
    TextField_Clear(Box().replaceInput);
    Key(VK_RETURN);
    EXPECT_EQ(Text(1, 0), "1");
}

}  // namespace
}  // namespace replace_test
