// A selection made under a filter does not stay at its screen places when
// the filter changes (the toolbar's toggle, the filter cleared in its box):
// Delete then clears nothing the user did not select. Driven as a hand does
// it: the filter typed into its box, the cells dragged over, Delete pressed.
#include "commands_fixture.h"

#include "grid/grid_input.h"

namespace commands_test {
namespace {

const char kWeather[] =
    "date,precipitation,temp_max,temp_min,wind,weather\n"
    "2012-01-01,0.0,12.8,5.0,4.7,drizzle\n"
    "2012-01-02,10.9,10.6,2.8,4.5,rain\n"
    "2012-01-03,0.8,11.7,7.2,2.3,sun\n"
    "2012-01-04,20.3,12.2,5.6,4.7,rain\n"
    "2012-01-05,1.3,8.9,2.8,6.1,sun\n"
    "2012-01-06,2.5,4.4,2.2,2.2,sun\n"
    "2012-01-07,0.0,7.2,2.8,2.3,rain\n";

constexpr int kPrecipitation = 1;
constexpr int kWeatherColumn = 5;

class FilterSelectionTest : public CommandsTest {
protected:
    POINT CellPoint(int column, int logicalRow) {
        ExcelGrid* grid = tc_->grid;
        const int x = static_cast<int>(grid->rowHeaderWidth + Grid_ColumnLeft(grid, column) - grid->scrollX +
                                       Grid_GetColumnWidth(grid, column) / 2);
        const int y = static_cast<int>(Grid_GetContentRect(grid, 0, 0).top + Grid_LogicalRowOffset(grid, logicalRow) -
                                       grid->scrollY + Grid_GetLogicalRowHeight(grid, logicalRow) / 2.0f);
        return Headless_ClientToScreen(tc_->hwnd, x, y);
    }

    void Drag(POINT from, POINT to) {
        Headless_MouseMove(from);
        Headless_MouseDown(0, from);
        Headless_PumpMessages();
        Headless_MouseMove(to);
        Headless_PumpMessages();
        Headless_MouseUp(0, to);
        Headless_PumpMessages();
    }

    // The column's cells by the table's own rows, filtered or not.
    std::string Column(int column) {
        SS_Range range{0, column, 7, column};
        SS_CellValue values[8] = {};
        int32_t count = 0;
        if (ss_get_range_values(tc_->client->handle, &range, values, 8, &count) != 0) return "<error>";
        std::string cells;
        for (const SS_CellValue& value : values) cells += std::string(value.text) + "|";
        return cells;
    }

    TableControl* tc_ = nullptr;
};

TEST_F(FilterSelectionTest, DeleteAfterTheFilterChangedClearsOnlyWhatWasSelected) {
    struct Case {
        const char* name;
        bool toggle;  // the toolbar's toggle, else the filter cleared in its box
    };
    for (const Case& c : {Case{"toolbar toggle", true}, Case{"filter box cleared", false}}) {
        SCOPED_TRACE(c.name);
        tc_ = Open(Write(std::string(c.toggle ? "toggle" : "box") + ".csv", kWeather));
        ASSERT_NE(tc_, nullptr);
        Command(CMD_TOGGLE_FILTERS);
        TypeFilter(tc_, kWeatherColumn, u"sun");
        // The first row, the column names, stays shown.
        ASSERT_EQ(Grid_GetLogicalRowCount(tc_->grid), 4) << "the filter did not apply";

        // The first two rows shown under the names (rows 3 and 5 of the
        // table), dragged over and deleted.
        Drag(CellPoint(kPrecipitation, 1), CellPoint(kPrecipitation, 2));
        Key(VK_DELETE);
        ASSERT_TRUE(PumpUntil([&] { return !tc_->grid->editOperation; }));
        const std::string cleared = "precipitation|0.0|10.9||20.3||2.5|0.0|";
        ASSERT_EQ(Column(kPrecipitation), cleared);

        if (c.toggle)
            Command(CMD_TOGGLE_FILTERS);
        else
            TypeFilter(tc_, kWeatherColumn, u"");
        ASSERT_EQ(tc_->grid->filterActive, 0) << "every row shows again";
        int column = -1, row = -1;
        EXPECT_FALSE(Grid_GetCurrentCell(tc_->grid, &column, &row));
        Key(VK_DELETE);
        ASSERT_TRUE(PumpUntil([&] { return !tc_->grid->editOperation; }));
        EXPECT_EQ(Column(kPrecipitation), cleared) << "Delete cleared rows the user never chose";
        EXPECT_EQ(Column(kWeatherColumn), "weather|drizzle|rain|sun|rain|sun|sun|rain|");
    }
}

}  // namespace
}  // namespace commands_test
