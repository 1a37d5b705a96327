#pragma once
// The application started in-process on the headless platform, with helpers
// that send the main window its commands, answer its dialogs and read back
// files, tabs and engine state.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "grid/background_edits.h"
#include "grid/cell_editor.h"
#include "grid/clipboard.h"
#include "grid/grid.h"
#include "grid/grid_rows.h"
#include "grid/structure_edits.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/headless.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/app_entry.h"
#include "shell/background_operations.h"
#include "shell/content_area.h"
#include "shell/main_window.h"
#include "shell/main_window_commands.h"
#include "shell/main_window_handle.h"
#include "shell/tab_bar.h"
#include "shell/tab_container.h"
#include "shell/table_control.h"
#include "shell/toolbar.h"
#include "spreadsheet/services/persistence/csv_handler.h"

namespace commands_test {

namespace fs = std::filesystem;

inline std::u16string U16(const std::string& s) { return platform::ToUtf16(s); }

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The file grown to the size from which a table is kept in disk pages,
// below its data, in column A alone: a row of blanks as long as the loader's
// check for binary content reads, then rows of zero bytes (a sparse file:
// they cost no disk).
inline void PadToPagedSize(const fs::path& path) {
    constexpr auto kSize =
        static_cast<std::streamoff>(spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
    constexpr std::streamoff kRow = std::streamoff{1} << 18;
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << std::string(size_t{1} << 17, ' ') << "\n";
    }
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(0, std::ios::end);
    for (std::streamoff end = out.tellp() + kRow; end < kSize; end += kRow) out.seekp(end - 1).put('\n');
    out.close();
    fs::resize_file(path, static_cast<uintmax_t>(kSize));
}

// Holds a worker where it reports from its own thread (a callback, a hook)
// until let go, or at most a minute, so that a window that does wait for the
// worker fails rather than hangs. Only its first report is held. A hold that
// goes (a failed assertion left the test early) lets its worker go and waits
// for it to leave, so that no worker waits on a hold that is gone.
struct WorkerHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
    bool inside = false;  // a worker waits in Reach

    WorkerHold() = default;
    WorkerHold(const WorkerHold&) = delete;
    WorkerHold& operator=(const WorkerHold&) = delete;
    ~WorkerHold() {
        Release();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !inside; });
    }

    void Reach() {
        std::unique_lock<std::mutex> lock(mutex);
        if (reached) return;
        reached = true;
        inside = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
        inside = false;
        changed.notify_all();
    }
    // Whether the worker reached its report within the bound.
    bool WaitReached() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return reached; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Headless_Reset();
        startFolder_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("tamborix_commands_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_EQ(App_Start(nullptr, "", SW_SHOW, AppStartOptions{false}), 0);
        started_ = true;
        Headless_PumpMessages();
    }

    void TearDown() override {
        // A test that failed early may have left its holds' hooks in place.
        Clipboard_SetPrepareHook(nullptr, nullptr);
        Grid_SetRowMapFetchHook(nullptr, nullptr);
        BackgroundEdits_SetClearHook(nullptr, nullptr);
        if (started_) {
            CloseMainWindow();
            // The window is gone: its WM_DESTROY left the quit for the loop.
            App_Shutdown(App_RunMessageLoop());
        }
        fs::current_path(startFolder_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        Headless_Reset();
    }

    // Closes the main window as the test left it. Nothing is asked about on
    // the way out: changes still running (a failed test may have left one)
    // are waited for, then the tabs count as saved and open cell editors are
    // closed unaccepted. A running change would make the close a question
    // whose answer saves and waits for it, and a filtered tab then keeps the
    // window open: it is pumped for at most a minute, then destroyed, so
    // that the loop after it ends.
    void CloseMainWindow() {
        if (!IsWindow(g_mainWindowHwnd)) return;
        PumpUntil([this] {
            for (int i = 0; i < TabContainer_GetTabCount(Tabs()); ++i)
                if (TableControl* tc = TabContainer_GetTable(Tabs(), i); tc && Grid_ChangeRunning(tc->grid)) return false;
            return true;
        });
        for (int i = 0; i < TabContainer_GetTabCount(Tabs()); ++i) {
            if (TableControl* tc = TabContainer_GetTable(Tabs(), i)) {
                if (tc->grid) CloseInlineEditor(tc->grid, false);
                tc->modified = 0;
            }
        }
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        if (PumpUntilClosed()) return;
        ADD_FAILURE() << "the main window did not close on the way out";
        DestroyWindow(g_mainWindowHwnd);
    }

    TabContainer* Tabs() { return g_mainWindow ? Panel_GetChild(Panel_GetChild(g_mainWindow->contentArea)) : nullptr; }
    TableControl* Active() { return GetActiveTableControl(); }
    Toolbar* Bar() { return g_mainWindow->toolbar; }
    std::u16string TabName(int index) {
        TabBar* bar = Tabs()->tabBar;
        return bar ? std::u16string(bar->entries[index].name) : std::u16string();
    }

    const ToolbarButton* Button(int id) {
        for (int i = 0; i < Bar()->buttonCount; ++i)
            if (Bar()->buttons[i].id == id) return &Bar()->buttons[i];
        return nullptr;
    }

    void Command(int id) {
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, static_cast<WPARAM>(id), 0);
        Headless_PumpMessages();
    }

    // Pumps (moving the headless clock) until the condition holds or a real-time limit passes.
    // `ms` bounds a wait that should never come near it; the thread checker
    // runs the engine ten times slower or more, and a load of the paged
    // cases on a busy machine passed a minute there: its build waits four
    // times as long, as ctest gives its tests.
    static bool PumpUntil(const std::function<bool()>& done, int ms = 60000) {
#if defined(__SANITIZE_THREAD__)
        ms *= 4;
#endif
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Headless_PumpMessages();
            Headless_AdvanceClock(30);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    fs::path Write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Pumps until the main window has been destroyed.
    static bool PumpUntilClosed() {
        return PumpUntil([] { return !g_mainWindowHwnd || !IsWindow(g_mainWindowHwnd); });
    }

    // Waits for the save running in the tab to end (it runs on an engine worker).
    static bool SaveEnded(TableControl* tc) { return PumpUntil([&] { return !TableControl_IsSaving(tc); }); }

    static bool Loaded(TableControl* tc) { return tc && tc->loadedData && !tc->loading && tc->operationCount == 0; }

    // Opens the file through the Open command and waits for its data. A file
    // kept in pages streams to its store: on a machine busy with builds that
    // takes minutes, so the wait is long (a hung load still ends the test).
    TableControl* Open(const fs::path& path) {
        Headless_ScriptFileDialog(U16(path.string()));
        Command(IDM_FILE_OPEN);
        TableControl* tc = Active();
        EXPECT_TRUE(PumpUntil([&] { return Loaded(tc); }, 300000)) << path;
        Headless_PumpMessages();
        return tc;
    }

    // An edit of the active tab as the in-place editor saves it.
    void Edit(int column, int row, const char16_t* text) {
        ASSERT_TRUE(Grid_SetCellValue(Active()->grid, column, row, text));
        SendMessageW(g_mainWindowHwnd, WM_GRID_DATA_CHANGED, 1, 0);
    }

    // A key typed with modifiers held around it, then the loop run.
    static void Key(UINT vk, std::initializer_list<UINT> modifiers = {}, std::u16string text = {}) {
        for (UINT m : modifiers) Headless_KeyDown(m);
        Headless_TypeKey(vk, text);
        Headless_PumpMessages();
        for (UINT m : modifiers) Headless_KeyUp(m);
        Headless_PumpMessages();
    }

    static void PutOnClipboard(const std::u16string& text) {
        ASSERT_TRUE(OpenClipboard(g_mainWindowHwnd));
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
        std::copy_n(text.c_str(), text.size() + 1, static_cast<char16_t*>(GlobalLock(block)));
        GlobalUnlock(block);
        SetClipboardData(CF_UNICODETEXT, block);
        CloseClipboard();
    }

    // A click on the close area of the tab.
    void ClickTabClose(int index) {
        TabBar* bar = Tabs()->tabBar;
        const TabEntry& entry = bar->entries[index];
        const int x = static_cast<int>((entry.closeRect.left + entry.closeRect.right) / 2 * bar->dpiScale);
        Headless_Click(0, Headless_ClientToScreen(bar->hwnd, x, 1));
        Headless_PumpMessages();
    }

    // A click into the column's filter box of the tab, the box emptied, the
    // text (lower-case letters) typed, Enter.
    void TypeFilter(TableControl* tc, int column, const std::u16string& text) {
        ExcelGrid* grid = tc->grid;
        const int x = static_cast<int>(grid->rowHeaderWidth + Grid_ColumnLeft(grid, column)) + 10;
        const int y = static_cast<int>(grid->headerTop + grid->columnHeaderHeight + grid->filterRowHeight / 2);
        Headless_Click(0, Headless_ClientToScreen(tc->hwnd, x, y));
        Headless_PumpMessages();
        ASSERT_EQ(grid->activeFilterColumn, column) << "the click did not reach the filter box";
        Key(VK_END);
        for (int i = 0; i < 16; ++i) Key(VK_BACK);
        for (char16_t unit : text) Key(unit - u'a' + 'A', {}, {unit});
        Key(VK_RETURN);
    }

    std::string Cell(TableControl* tc, int row, int column) {
        SS_CellValue value{};
        if (ss_get_cell(tc->client->handle, row, column, &value) != 0) return "<error>";
        return value.text;
    }

    fs::path startFolder_;
    fs::path dir_;
    bool started_ = false;
};

}  // namespace commands_test
