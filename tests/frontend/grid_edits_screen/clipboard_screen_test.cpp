// The grid's clipboard is the desktop's: text another client (xclip) holds is
// pasted by Ctrl+V, and what Ctrl+C copies is read back by that client. The
// keys come from xdotool through the X server; xclip runs as a child while the
// loop keeps dispatching, because the clipboard's owner answers from it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "grid/grid.h"
#include "grid/grid_input.h"
#include "platform/clipboard.h"
#include "platform/windows.h"
#include "screen_capture.h"
#include "support/temp_folder.h"

namespace {

using screen_capture::pumpUntil;

constexpr int kX = 40, kY = 30, kW = 500, kH = 300;
ExcelGrid* g_grid = nullptr;

LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN && g_grid) {
        Grid_OnKeyDown(g_grid, static_cast<UINT>(wParam), hwnd);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A child process with its standard input and output on files; -1 on failure.
pid_t Spawn(std::vector<std::string> args, const std::string& in, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CellText(int row, int column) {
    char buffer[256] = {};
    ss_get_cell_formatted(g_grid->spreadsheet->handle, row, column, buffer, sizeof buffer);
    return buffer;
}

// Ctrl held while the key goes down, as a hand does; `done` tells when the
// loop has handled the key, and Ctrl is let go after that.
bool CtrlKey(const char* key, const std::function<bool()>& done) {
    std::system((std::string("xdotool keydown ctrl key ") + key).c_str());
    const bool handled = pumpUntil(done, 60000);
    std::system("xdotool keyup ctrl");
    return handled;
}

// The desktop clipboard's text as this process reads it.
std::u16string ClipboardText() {
    std::u16string text;
    if (!OpenClipboard(nullptr)) return text;
    if (HANDLE block = GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const char16_t*>(GlobalLock(block));
        GlobalUnlock(block);
    }
    CloseClipboard();
    return text;
}

// Runs a program to its end while the loop goes on (it may need this window
// to answer); false when it did not end within a generous limit.
bool RunWhilePumping(std::vector<std::string> args, const std::string& out = "") {
    pid_t pid = Spawn(std::move(args), "", out);
    if (pid <= 0) return false;
    int status = 0;
    if (!pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000)) {
        Stop(pid);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(ClipboardScreen, TextGoesBothWaysWithAnotherDesktopClient) {
    std::string error;
    ASSERT_TRUE(Platform_Initialize(&error)) << error;
    ASSERT_STREQ(Platform_BackendName(), "gtk");
    g_grid = CreateGrid(3, 4);
    ASSERT_NE(g_grid, nullptr);
    InitGridMetrics(g_grid, 1.0f);
    ASSERT_TRUE(Grid_InitSpreadsheet(g_grid));
    g_grid->spreadsheet->hasData = 1;

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = HostProc;
    wc.lpszClassName = u"ClipboardScreenHost";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, u"ClipboardScreenHost", u"Clipboard", WS_POPUP | WS_VISIBLE, kX, kY,
                                kW, kH, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    g_grid->hwnd = hwnd;
    SetFocus(hwnd);
    // A bare X server has no window manager to give the window the keyboard;
    // xdotool waits until the window is mapped and has it.
    ASSERT_TRUE(RunWhilePumping({"xdotool", "search", "--sync", "--name", "^Clipboard$", "windowfocus", "--sync"}));

    // Another client owns the clipboard with two lines of two fields.
    const tamborix::test::TempFolder folder("tamborix_clip_");
    const std::string source = (folder.path() / "in.txt").string(), target = (folder.path() / "out.txt").string();
    {
        std::ofstream out(source, std::ios::binary);
        out << "a\tb\nc\td";
    }
    pid_t owner = Spawn({"xclip", "-quiet", "-selection", "clipboard", "-i"}, source, "");
    ASSERT_GT(owner, 0);
    ASSERT_TRUE(pumpUntil([] { return ClipboardText() == u"a\tb\nc\td"; }, 60000)) << "xclip did not take the clipboard";

    Grid_ClearSelection(g_grid);
    SetSingleSelection(g_grid, 0, 0);
    EXPECT_TRUE(CtrlKey("v", [] { return CellText(1, 1) == "d"; }));
    EXPECT_EQ(CellText(0, 0), "a");
    EXPECT_EQ(CellText(0, 1), "b");
    EXPECT_EQ(CellText(1, 0), "c");
    Stop(owner);
    ASSERT_TRUE(pumpUntil([] { return ClipboardText().empty(); }, 60000)) << "the clipboard kept xclip's text";

    // Ctrl+C of the range; xclip reads it while the loop answers.
    BeginMultiSelection(g_grid, 0, 0);
    UpdateMultiSelection(g_grid, 1, 1);
    EndMultiSelection(g_grid);
    // Read back by this process, the line ends come as the toolkit gives them.
    auto copied = [] {
        std::u16string text = ClipboardText();
        std::erase(text, u'\r');
        return text == u"a\tb\nc\td";
    };
    EXPECT_TRUE(CtrlKey("c", copied)) << "Ctrl+C did not copy";
    EXPECT_TRUE(RunWhilePumping({"xclip", "-selection", "clipboard", "-o"}, target));
    EXPECT_EQ(ReadFile(target), "a\tb\r\nc\td");

    DestroyWindow(hwnd);
    Grid_DestroySpreadsheet(g_grid);
    DestroyGrid(g_grid);
    g_grid = nullptr;
}
