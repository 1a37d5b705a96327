#pragma once
// What the screen tests of a whole table control share: a host window on the
// X server with one table control in it, a CSV file the test writes and
// removes, xdotool, and screenshots taken once the view has settled.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "grid/grid.h"
#include "grid/grid_rows.h"
#include "platform/windows.h"
#include "screen_capture.h"
#include "shell/main_window_handle.h"
#include "shell/status_bar.h"
#include "shell/status_bar_pointer.h"
#include "shell/table_control.h"

namespace table_control_screen {

inline void Xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

inline bool Dark(const std::array<int, 3>& c) { return c[0] < 110 && c[1] < 110 && c[2] < 110; }

inline LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class TableControlScreen : public ::testing::Test {
protected:
    static constexpr int kX = 40, kY = 30, kW = 600, kH = 400;
    static constexpr UINT kCaretShownForHours = 10 * 60 * 60 * 1000;

    // Writes the test's table to `path`; false when it could not.
    virtual bool WriteTable(const std::filesystem::path& path) = 0;
    // The host's width, and the height of a status bar under the table
    // control (none when 0).
    virtual int HostWidth() const { return kW; }
    virtual int StatusBarHeight() const { return 0; }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(Platform_Initialize(&error)) << error;
        ASSERT_STREQ(Platform_BackendName(), "gtk");
        // A caret that blinks would keep the screen from ever showing the
        // same picture twice when pictures are taken further apart than its
        // blink (as on a loaded machine): it stays in its shown phase here.
        SetCaretBlinkTime(kCaretShownForHours);
        path_ = std::filesystem::temp_directory_path() / ("tamborix_table_screen_" + std::to_string(getpid()) + ".csv");
        ASSERT_TRUE(WriteTable(path_));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = u"TableScreenHost";
        // Once a process: every test of a binary hosts its table the same way.
        static const bool hostRegistered = RegisterClassExW(&wc) != 0 && TableControl_RegisterClass(nullptr);
        ASSERT_TRUE(hostRegistered);
        const int width = HostWidth(), barHeight = StatusBarHeight();
        host_ = CreateWindowExW(WS_EX_APPWINDOW, u"TableScreenHost", u"Table", WS_POPUP | WS_VISIBLE, kX, kY, width,
                                kH + barHeight, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
        g_mainWindowHwnd = host_;
        tc_ = TableControl_Create(host_, 0, 0, width, kH);
        ASSERT_NE(tc_, nullptr);
        if (barHeight > 0) {
            static const bool barRegistered = StatusBar_RegisterClass(nullptr);
            ASSERT_TRUE(barRegistered);
            bar_ = StatusBar_Create(host_, 0, kH, width, barHeight, tc_->d2dFactory, tc_->dwriteFactory);
            ASSERT_NE(bar_, nullptr);
            g_statusBar = bar_;
            StatusBar_SetGrid(bar_, tc_->grid);
        }
    }

    void TearDown() override {
        if (bar_) StatusBar_Destroy(bar_);
        g_statusBar = nullptr;
        if (tc_) TableControl_Destroy(tc_);
        if (host_) DestroyWindow(host_);
        g_mainWindowHwnd = nullptr;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    ExcelGrid* Grid() { return tc_->grid; }

    // Whether the view's rows are all in the viewport cache, with no loader
    // still at work and no thumb being dragged.
    bool ViewCached() {
        ExcelGrid* grid = Grid();
        const int first = Grid_LogicalRowAt(grid, grid->scrollY);
        return grid->cacheValid && !grid->vScrollbar.dragging && grid->cacheStartRow <= first &&
               grid->cacheEndRow >= std::min(first + 14, grid->rowCount);
    }

    // A screenshot once the view's rows are all in the viewport cache and the
    // table control has been painted afresh from them.
    bool CaptureSettled(screen_capture::Screenshot& shot, int limitMs) {
        if (!screen_capture::pumpUntil([&] { return ViewCached(); }, limitMs)) return false;
        return screen_capture::captureRepainted(tc_->hwnd, shot, limitMs);
    }

    // A column's left edge on the screen (no horizontal scrolling here).
    int ColumnX(int column) {
        return kX + static_cast<int>(Grid()->rowHeaderWidth + Grid_ColumnLeft(Grid(), column));
    }

    // Whether the table control shows a status slot of some operation.
    bool AnySlotActive() {
        for (const AsyncOperationSlot& slot : Grid()->asyncSlots)
            if (slot.active) return true;
        return false;
    }

    std::filesystem::path path_;
    HWND host_ = nullptr;
    TableControl* tc_ = nullptr;
    StatusBar* bar_ = nullptr;
};

}  // namespace table_control_screen
