// The grid record (labels, zoom, auto-fit, content rectangle, cell access in
// the engine's row numbering) and the row model (checkpoints, heights, maps).

#include "grid_fixture.h"

namespace grid_test {
namespace {

std::u16string Label(int index) {
    WCHAR buffer[4];
    Grid_FormatColumnLabel(index, buffer, 4);
    return buffer;
}

TEST(GridRecord, ColumnLabels) {
    // One letter covers 26 columns and two letters 26 x 26 = 676 more, so 701 is the last index
    // with a label and 702 gets the placeholder.
    const std::pair<int, const char16_t*> cases[] = {{0, u"A"},   {25, u"Z"},  {26, u"AA"},  {51, u"AZ"},
                                                     {52, u"BA"}, {701, u"ZZ"}, {702, u"???"}};
    for (const auto& [index, label] : cases) EXPECT_EQ(Label(index), label) << index;
}

TEST(GridRecord, CreationDefaults) {
    ExcelGrid* grid = CreateGrid(26, 100);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->columns[27 % 26].width, 100.0f);
    EXPECT_EQ(std::u16string(grid->columns[25].label), u"Z");
    EXPECT_EQ(grid->rows[99].height, 29);
    // Display numbers count from 1 while row indexes count from 0.
    EXPECT_EQ(grid->rows[99].displayNumber, 100);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid), 100);
    EXPECT_EQ(grid->debounceDelay, 30u);
    DestroyGrid(grid);
}

TEST(GridRecord, ZoomStepsClampAndScaleHeaders) {
    ExcelGrid* grid = CreateGrid(3, 3);
    Grid_ZoomIn(grid);
    EXPECT_NEAR(grid->zoom, 1.1f, 1e-5);
    Grid_ZoomIn(grid);
    EXPECT_NEAR(grid->zoom, 1.21f, 1e-5);
    Grid_ZoomIn(grid);
    EXPECT_NEAR(grid->zoom, 1.331f, 1e-4);
    EXPECT_NEAR(grid->headerFontZoom, 0.9f * 1.331f, 1e-4);
    EXPECT_NEAR(grid->columns[0].width, 133.1f, 1e-2);
    // The rounding at each step gives 29 -> 32 -> 35 -> 39, so a row height depends on the steps
    // taken and not on the final zoom alone.
    EXPECT_EQ(grid->rows[0].height, 39);  // round(29 x 1.1), x 1.1, x 1.1 step by step
    // Going back to 1.0 must restore the base header font factor of 0.9, with nothing left over
    // from the steps before.
    Grid_SetZoom(grid, 1.0f);
    EXPECT_NEAR(grid->headerFontZoom, 0.9f, 1e-6);
    Grid_SetZoom(grid, 0.55f);
    Grid_ZoomOut(grid);
    EXPECT_FLOAT_EQ(grid->zoom, 0.5f);
    DestroyGrid(grid);
}

TEST(GridRecord, DpiChangeKeepsTheZoomedHeaderSizes) {
    ExcelGrid* grid = CreateGrid(3, 3);
    Grid_SetZoom(grid, 1.5f);
    InitGridMetrics(grid, 1.5f);
    // 25 x 1.5 and, below, 60 x 1.5: the zoom counts once. Multiplying the DPI scale in as well
    // would give 56.25 here.
    EXPECT_FLOAT_EQ(grid->columnHeaderHeight, 37.5f);
    EXPECT_FLOAT_EQ(grid->rowHeaderWidth, 90.0f);
    EXPECT_FLOAT_EQ(grid->dpiScale, 1.5f);
    DestroyGrid(grid);
}

TEST(GridRecord, ContentRectangleLeavesBandsOut) {
    ExcelGrid* grid = CreateGrid(3, 3);
    grid->filtersVisible = 1;
    grid->formulaRowVisible = 1;
    grid->dockedPanelHeight = 40;
    GridContentRect r = Grid_GetContentRect(grid, 800, 600);
    // The header band ends at 3 + 25 and the filter row adds 25 more, so cells start at 53. From
    // the bottom come off the docked panel (40), the formula rows (62) and the horizontal
    // scrollbar (20), which leaves 478.
    EXPECT_FLOAT_EQ(r.top, 3 + 25 + 25);
    EXPECT_FLOAT_EQ(r.bottom, 600 - 40 - 62 - 20);
    EXPECT_FLOAT_EQ(r.left, 60);
    // The vertical scrollbar takes the last 20 units; with the 60 of the row header gone too, 720
    // remain.
    EXPECT_FLOAT_EQ(r.right, 780);
    EXPECT_FLOAT_EQ(r.height, r.bottom - r.top);
    EXPECT_FLOAT_EQ(r.width, 720);
    DestroyGrid(grid);
}

using GridEngine = GridTest;

TEST_F(GridEngine, AutoFitSamplesTheFirstFiveRows) {
    MakeGrid(4, 10);
    Set(0, 0, "a");
    Set(1, 0, "abcdefghij");
    Set(9, 0, "a text far below the sample that would be wider");
    Set(0, 2, "x");  // column 1 stays empty; column 3 lies beyond the table's columns
    EXPECT_TRUE(Grid_AutoFitColumn(grid_, 0));
    // Set by the ten letters in row 1; the longer text in row 9 lies outside the sample of rows 0
    // to 4.
    EXPECT_FLOAT_EQ(grid_->columns[0].width, 105.0f);
    EXPECT_TRUE(Grid_AutoFitColumn(grid_, 1));
    EXPECT_FLOAT_EQ(grid_->columns[1].width, 80.0f);
    // Moved off the default of 100 first, so that the return to 100 shows the call did set the
    // width.
    grid_->columns[3].width = 37;
    EXPECT_TRUE(Grid_AutoFitColumn(grid_, 3));
    EXPECT_FLOAT_EQ(grid_->columns[3].width, 100.0f);
    // The grid has columns 0 to 3, so 4 is refused.
    EXPECT_FALSE(Grid_AutoFitColumn(grid_, 4));
}

// Date-times (and other texts of wide glyphs) get a width in which the whole
// text as drawn in the cell font fits between the cell's insets.
TEST_F(GridEngine, AutoFitLeavesRoomForTheTextAsDrawn) {
    MakeGrid(3, 10);
    // The two arrays must match entry by entry: the UTF-8 text goes into the engine and the UTF-16
    // text is measured for comparison.
    const std::u16string texts[] = {u"2001-01-01T00:01:00", u"WWWWWWWWWWWWWWWWWWWW", u"MMMMMMMMMMMMMMMMMMMMMMMMM"};
    const char* utf8[] = {"2001-01-01T00:01:00", "WWWWWWWWWWWWWWWWWWWW", "MMMMMMMMMMMMMMMMMMMMMMMMM"};
    for (int c = 0; c < 3; ++c) {
        Set(0, c, "h");
        Set(1, c, utf8[c]);
    }
    for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(Grid_AutoFitColumn(grid_, c));
        IDWriteTextLayout* layout = nullptr;
        // Measured with the grid's own cell format; the huge width and the no-wrap setting keep
        // the text on one line, so metrics.width is its full length.
        ASSERT_EQ(factory_->CreateTextLayout(texts[c].c_str(), static_cast<UINT32>(texts[c].size()), grid_->cellFormat,
                                             100000.0f, 1000.0f, &layout),
                  S_OK);
        layout->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
        DWRITE_TEXT_METRICS metrics{};
        ASSERT_EQ(layout->GetMetrics(&metrics), S_OK);
        layout->Release();
        ASSERT_GT(metrics.width, 0.0f) << c;
        // Auto-fit stops at 400 units. A text of up to 392 must fit with its two 4-unit insets,
        // and a longer one gets exactly the cap.
        if (metrics.width + 8.0f <= 400.0f)
            EXPECT_GE(grid_->columns[c].width - 8.0f, metrics.width) << c;  // room between the 4-unit insets
        else
            EXPECT_FLOAT_EQ(grid_->columns[c].width, 400.0f) << c;
    }
}

// Rows 2, 7 and 9 hold "keep" in column 0; a filter keeps them and the
// header row 0.
class FilteredGrid : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        MakeGrid(3, 12);
        for (int r = 0; r < 12; ++r) {
            Set(r, 0, (r == 2 || r == 7 || r == 9) ? "keep" : "drop");
            // Column 1 names its own row, so a value read back tells which engine row it came
            // from.
            Set(r, 1, "v" + std::to_string(r));
        }
        ASSERT_EQ(ss_filter_apply_pattern(Handle(), 0, "keep", false), 0) << ss_get_last_error(Handle());
        // The filter was applied straight to the engine, so the grid has to rebuild its row maps
        // before it shows the filtered rows.
        UpdateRowMapping(grid_);
    }
};

TEST_F(FilteredGrid, MapsFollowTheEngine) {
    EXPECT_EQ(grid_->filterActive, 1);
    EXPECT_EQ(Grid_GetLogicalRowCount(grid_), 4);
    // Displayed rows 0, 1, 2, 3 stand for engine rows 0, 2, 7, 9. A hidden row and an index
    // outside the displayed range both map to -1.
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 1), 2);
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 2), 7);
    EXPECT_EQ(Grid_PhysicalToLogicalRow(grid_, 8), -1);
    EXPECT_EQ(Grid_PhysicalToLogicalRow(grid_, 9), 3);
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, 4), -1);
    EXPECT_EQ(Grid_LogicalToPhysicalRow(grid_, -1), -1);
}

TEST_F(FilteredGrid, CellsAreReadAndWrittenInTheEngineNumbering) {
    ASSERT_FALSE(ViewportCache_Contains(grid_, 1, 7));
    // Grid functions take the column first and then the engine's row, whereas Set and the ss_
    // calls take the row first. Nothing is cached yet, so this read does not rest on a loaded
    // view.
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 7)), u"v7");
    EXPECT_EQ(std::u16string(GetCellValue(grid_, 1, 8)), u"");  // hidden: not asked for

    ASSERT_TRUE(UpdateViewportCache(grid_, 700, 400));
    // Engine row 9 is displayed row 3; the cache is asked by the engine's number.
    ASSERT_TRUE(ViewportCache_Contains(grid_, 1, 9));
    // A hidden row is not written, and the cache is dropped.
    SetCellValue(grid_, 1, 8, u"changed");
    EXPECT_EQ(grid_->cacheValid, 0);
    // With the filter cleared, the check of row 8 does not depend on how the engine treats hidden
    // rows.
    ASSERT_EQ(ss_filter_clear_all(Handle()), 0);
    SS_CellValue value{};
    ASSERT_EQ(ss_get_cell(Handle(), 8, 1, &value), 0);
    EXPECT_STREQ(value.text, "v8");
}

TEST_F(FilteredGrid, WritesUpdateTheCacheAndEmptyTextClears) {
    grid_->lastUpdateTick = 0;
    ASSERT_TRUE(UpdateViewportCache(grid_, 700, 400));
    SetCellValue(grid_, 1, 7, u"new");
    // Unlike the write to a hidden row, a write to a shown row keeps the cache valid and changes
    // the entry in place.
    EXPECT_EQ(grid_->cacheValid, 1);
    EXPECT_EQ(std::u16string(GetFromViewportCache(grid_, 1, 7)), u"new");
    SetCellValue(grid_, 1, 7, u"");
    // A cleared cell has no cache entry, so the lookup gives null and not an empty string; the
    // engine likewise holds an empty value rather than an empty text.
    EXPECT_EQ(GetFromViewportCache(grid_, 1, 7), nullptr);
    SS_CellValue value{};
    ASSERT_EQ(ss_filter_clear_all(Handle()), 0);
    ASSERT_EQ(ss_get_cell(Handle(), 7, 1, &value), 0);
    EXPECT_EQ(value.type, SS_VALUE_EMPTY);
}

TEST_F(FilteredGrid, OffsetsComeFromTheDisplayedRows) {
    // Heights are set by engine row. Row 2 is displayed row 1, so displayed row 2 starts at 29 +
    // 100 = 129, measured from the top of the content without the header.
    Grid_SetRowHeight(grid_, 2, 100);
    Grid_SetRowHeight(grid_, 5, 200);  // hidden: takes no room
    GridBox rect = Grid_GetLogicalCellRect(grid_, 0, 2);
    EXPECT_DOUBLE_EQ(rect.top, 129.0);
    EXPECT_EQ(Grid_LogicalRowAt(grid_, 130.0), 2);
    EXPECT_EQ(Grid_LogicalRowAt(grid_, 128.0), 1);
}

TEST(GridRows, CheckpointsOfA250RowTable) {
    ExcelGrid* grid = CreateGrid(2, 250);
    Grid_BuildRowCheckpoints(grid);
    // One checkpoint for each started hundred rows, plus the total height at the end: 0, 100 x 29,
    // 200 x 29 and 250 x 29.
    ASSERT_EQ(grid->checkpoints.size(), 4u);
    EXPECT_EQ(grid->checkpoints[0], 0);
    EXPECT_EQ(grid->checkpoints[1], 2900);
    EXPECT_EQ(grid->checkpoints[2], 5800);
    EXPECT_EQ(grid->checkpoints[3], 7250);

    // A height out of range is clamped and the call still succeeds: 10 becomes 29, and 500 becomes
    // 200 below. Only a row outside the table is refused.
    EXPECT_TRUE(Grid_SetRowHeight(grid, 5, 10));
    EXPECT_EQ(grid->rows[5].height, 29);
    EXPECT_TRUE(Grid_SetRowHeight(grid, 5, 500));
    EXPECT_EQ(grid->rows[5].height, 200);
    EXPECT_EQ(grid->checkpoints[0], 0);
    // Row 5 grew by 200 - 29 = 171, which moves the checkpoints after it and leaves the first at
    // 0.
    EXPECT_EQ(grid->checkpoints[1], 2900 + 171);
    EXPECT_EQ(grid->checkpoints[3], 7250 + 171);
    EXPECT_FALSE(Grid_RowsUniform(grid, nullptr));
    EXPECT_FALSE(Grid_SetRowHeight(grid, 250, 40));
    EXPECT_FALSE(Grid_SetRowHeight(grid, -1, 40));
    DestroyGrid(grid);
}

TEST(GridRows, ResizedRowBeyondTheFirstHundredThenZoomHitsThePaintedRow) {
    ExcelGrid* grid = CreateGrid(2, 1000);
    Grid_SetRowHeight(grid, 150, 100);
    Grid_SetZoom(grid, 1.5f);
    int h = 0;
    EXPECT_FALSE(Grid_RowsUniform(grid, &h));
    // Painted place of rows 150 and 151 = sum of the heights above them.
    double above = 0;
    // Summed from the stored heights, so the expected offset includes whatever rounding the zoom
    // applied to each row.
    for (int r = 0; r < 150; ++r) above += grid->rows[r].height;
    EXPECT_DOUBLE_EQ(Grid_LogicalRowOffset(grid, 150), above);
    EXPECT_EQ(Grid_LogicalRowAt(grid, above + 1), 150);
    EXPECT_EQ(Grid_LogicalRowAt(grid, above + grid->rows[150].height + 1), 151);
    // Skips row 150 and the 200 equal rows 151 to 350, so one unit further lies in row 351, past
    // the checkpoints at rows 200 and 300.
    double below = above + grid->rows[150].height + 200.0 * grid->rows[151].height;
    EXPECT_EQ(Grid_LogicalRowAt(grid, below + 1), 351);
    DestroyGrid(grid);
}

// Whether the displayed rows share a height, as the rows shown change: the
// answer over every physical row is kept between filters, and a filter that
// hides the one resized row shows rows of one height.
TEST(GridRows, UniformityFollowsTheRowsShownAndTheHeights) {
    ExcelGrid* grid = CreateGrid(2, 1000);
    ASSERT_TRUE(Grid_SetRowHeight(grid, 500, 60));
    auto show = [&](int first, int count) {
        Grid_ClearRowMapping(grid);
        // The array belongs to the grid from here on; the test does not free it.
        grid->logicalToPhysicalRowMap = new int32_t[count];
        for (int i = 0; i < count; ++i) grid->logicalToPhysicalRowMap[i] = first + i;
        grid->logicalRowCount = count;
        grid->filterActive = 1;
        // The map is written directly, so the answer known for the rows shown before has to be
        // dropped by hand.
        grid->uniformityKnown = 0;
    };
    int h = 0;
    show(0, 10);
    EXPECT_TRUE(Grid_RowsUniform(grid, &h));
    EXPECT_EQ(h, 29);
    Grid_ClearRowMapping(grid);
    EXPECT_FALSE(Grid_RowsUniform(grid, nullptr));
    show(0, 10);
    EXPECT_TRUE(Grid_RowsUniform(grid, nullptr));
    // Rows 495 to 504 include the resized row 500, while rows 0 to 9 above leave it out.
    show(495, 10);
    EXPECT_FALSE(Grid_RowsUniform(grid, nullptr));
    Grid_ClearRowMapping(grid);
    // Back at 29 the whole table is uniform again, so the answer kept for all physical rows must
    // not outlive a height change.
    ASSERT_TRUE(Grid_SetRowHeight(grid, 500, 29));
    EXPECT_TRUE(Grid_RowsUniform(grid, nullptr));
    show(495, 10);
    EXPECT_TRUE(Grid_RowsUniform(grid, nullptr));
    DestroyGrid(grid);
}

}  // namespace
}  // namespace grid_test
