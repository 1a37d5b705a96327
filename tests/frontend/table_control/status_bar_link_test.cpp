// The table control and the process-wide status bar: slot changes repaint it
// (progress at most once per 100 ms, and only when it fills another block),
// the active tab's grid is bound to it,
// and a destroyed tab leaves it reading no grid.

#include "platform/d2d.h"
#include "shell/graphics_utils.h"
#include "shell/status_bar.h"
#include "shell/status_bar_pointer.h"
#include "shell/tab_container.h"
#include "table_fixture.h"

namespace table_test {
namespace {

WNDPROC g_barProc = nullptr;
int g_barPaints = 0;

LRESULT CountingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) ++g_barPaints;
    return CallWindowProcW(g_barProc, hwnd, message, wParam, lParam);
}

class StatusLinkTest : public TableTest {
protected:
    void SetUp() override {
        TableTest::SetUp();
        ASSERT_TRUE(StatusBar_RegisterClass(nullptr));
        ASSERT_EQ(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, &d2d_), S_OK);
        ASSERT_EQ(DWrite_GetSharedFactory(&dwrite_), S_OK);
        bar_ = StatusBar_Create(host_, 0, kHeight - 28, kWidth, 28, d2d_, dwrite_);
        ASSERT_NE(bar_, nullptr);
        g_statusBar = bar_;
        g_barProc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(bar_->hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CountingProc)));
        g_barPaints = 0;
    }
    void TearDown() override {
        if (bar_) StatusBar_Destroy(bar_);
        g_statusBar = nullptr;
        TableTest::TearDown();
        if (d2d_) d2d_->Release();
        if (dwrite_) dwrite_->Release();
    }
    StatusBar* bar_ = nullptr;
    ID2D1Factory* d2d_ = nullptr;
    IDWriteFactory* dwrite_ = nullptr;
};

TEST_F(StatusLinkTest, ProgressRepaintsAtMostEvery100msAndOnlyWhenItShows) {
    TableControl* tc = MakeTable();
    StatusBar_SetGrid(bar_, tc->grid);
    Headless_PumpMessages();
    const int slot = AllocateSlot(tc->grid);
    ASSERT_GE(slot, 0);
    SetSlotLabelAscii(tc->grid, slot, "Loading");
    Headless_AdvanceClock(1000);
    g_barPaints = 0;
    SetSlotProgress(tc->grid, slot, 0.1f);
    EXPECT_EQ(g_barPaints, 1);
    Headless_AdvanceClock(50);
    SetSlotProgress(tc->grid, slot, 0.2f);
    Headless_AdvanceClock(49);
    SetSlotProgress(tc->grid, slot, 0.3f);
    EXPECT_EQ(g_barPaints, 1);
    EXPECT_FLOAT_EQ(tc->grid->asyncSlots[slot].progress, 0.3f);
    Headless_AdvanceClock(1);
    SetSlotProgress(tc->grid, slot, 0.4f);
    EXPECT_EQ(g_barPaints, 2);
    // A report that fills no further block draws nothing, later or not.
    Headless_AdvanceClock(200);
    SetSlotProgress(tc->grid, slot, 0.45f);
    EXPECT_EQ(g_barPaints, 2);
    // Labels and slot changes repaint at once.
    SetSlotLabelAscii(tc->grid, slot, "Indexing");
    FreeSlot(tc->grid, slot);
    EXPECT_EQ(g_barPaints, 4);
}

TEST_F(StatusLinkTest, BarFollowsActiveTabAndForgetsDestroyedOne) {
    ASSERT_TRUE(TabContainer_RegisterClass(nullptr));
    TabContainer* container = TabContainer_Create(host_, 0, 0, kWidth, kHeight - 28);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(TabContainer_CreateTab(container, u"one"), 0);
    ASSERT_EQ(TabContainer_CreateTab(container, u"two"), 1);
    EXPECT_EQ(bar_->grid, TabContainer_GetTable(container, 0)->grid);
    TabContainer_SetActiveTab(container, 1);
    TableControl* second = TabContainer_GetTable(container, 1);
    EXPECT_EQ(bar_->grid, second->grid);
    TableControl_Destroy(second);
    EXPECT_EQ(bar_->grid, nullptr);
    TabContainer_Destroy(container);
}

}  // namespace
}  // namespace table_test
