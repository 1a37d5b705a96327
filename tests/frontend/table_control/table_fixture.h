#pragma once
// A headless top-level window standing in for the main window (it records the
// messages posted to it), table controls inside it, small CSV files written
// per test, and a pump that runs the loop and moves the clock until a
// condition holds (engine workers run in real time).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grid/viewport_cache.h"
#include "platform/headless.h"
#include "platform/messages.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/background_operations.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"
#include "support/temp_folder.h"

namespace table_test {

struct Posted {
    UINT message;
    WPARAM wParam;
};

inline std::vector<Posted>& PostedMessages() {
    static std::vector<Posted> posted;
    return posted;
}

inline LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TABLE_LOAD_COMPLETE || message == WM_GRID_DATA_CHANGED)
        PostedMessages().push_back({message, wParam});
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class TableTest : public ::testing::Test {
protected:
    static constexpr int kWidth = 800;
    static constexpr int kHeight = 500;

    void SetUp() override {
        Headless_Reset();
        // The backend forgets window classes at every reset.
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = u"TableTestHost";
        ASSERT_NE(RegisterClassExW(&wc), 0);
        ASSERT_TRUE(TableControl_RegisterClass(nullptr));
        host_ = CreateWindowExW(0, u"TableTestHost", u"host", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight, nullptr,
                                nullptr, nullptr, nullptr);
        ASSERT_NE(host_, nullptr);
        g_mainWindowHwnd = host_;
        PostedMessages().clear();
        folder_ = std::make_unique<tamborix::test::TempFolder>("tamborix_table_");
        dir_ = folder_->path();
    }

    void TearDown() override {
        Headless_Reset();  // destroys every table control with its window
        g_mainWindowHwnd = nullptr;
        folder_.reset();
    }

    // A table control over the host, from `top` down (the strip above stays the host's).
    TableControl* MakeTable(int top = 0) {
        TableControl* tc = TableControl_Create(host_, 0, top, kWidth, kHeight - top);
        EXPECT_NE(tc, nullptr);
        return tc;
    }

    // A CSV file of rows x cols texts "r<row>c<col>" under a header line.
    std::u16string WriteCsv(const std::string& name, int rows, int cols) {
        std::ofstream out(dir_ / name, std::ios::binary);
        for (int c = 0; c < cols; ++c) out << (c ? "," : "") << "head" << c;
        out << "\n";
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) out << (c ? "," : "") << "r" << r << "c" << c;
            out << "\n";
        }
        return platform::ToUtf16((dir_ / name).string());
    }

    std::u16string PathOf(const std::string& name) { return platform::ToUtf16((dir_ / name).string()); }

    // Pumps the loop, moving the clock by step ms a round, until the condition holds.
    bool PumpUntil(const std::function<bool()>& condition, DWORD step = 30, int limitMs = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end) {
            Headless_PumpMessages();
            if (condition()) return true;
            Headless_AdvanceClock(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Headless_PumpMessages();
        return condition();
    }

    // Pumps until the view's cells are loaded and drawn, with no load on its way.
    bool ViewSettled(TableControl* tc) {
        ExcelGrid* grid = tc->grid;
        return PumpUntil([&] {
            return ViewportCache_RunningLoaders(grid) == 0 && !grid->loaded.present && grid->cacheValid &&
                   !grid->needsFullLoad && !grid->pendingRequest && !GetUpdateRect(tc->hwnd, nullptr, FALSE);
        });
    }

    static bool AnySlotActive(const TableControl* tc) {
        for (const AsyncOperationSlot& s : tc->grid->asyncSlots)
            if (s.active) return true;
        return false;
    }

    static std::u16string Label(const TableControl* tc, int slot) { return tc->grid->asyncSlots[slot].label; }

    bool WasPosted(UINT message, WPARAM wParam = 0) {
        for (const Posted& p : PostedMessages())
            if (p.message == message && p.wParam == wParam) return true;
        return false;
    }

    HWND host_ = nullptr;
    std::unique_ptr<tamborix::test::TempFolder> folder_;
    std::filesystem::path dir_;
};

}  // namespace table_test
