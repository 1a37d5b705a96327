// The application started, driven and shut down in-process: command-line
// paths, shut-down order, layout, the main window's messages and the hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "platform/headless.h"
#include "platform/input.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/app_entry.h"
#include "shell/content_area.h"
#include "shell/main_window.h"
#include "shell/main_window_handle.h"
#include "shell/menu_bar.h"
#include "shell/status_bar.h"
#include "shell/status_bar_pointer.h"
#include "shell/table_control.h"
#include "shell/title_bar.h"
#include "shell/toolbar.h"
#include "support/wait_scale.h"

namespace fs = std::filesystem;

namespace {

// Takes the name of the table control's window class before the application starts. A class name
// can be registered only once per module, so the application's own registration then fails.
void registerFakeTableControl() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.cbWndExtra = 8;
    wc.lpszClassName = u"TableControlClass";
    RegisterClassExW(&wc);
}

// Reads at most 1023 units, and the zeroed buffer makes a window without text give an empty
// string.
std::u16string windowText(HWND hwnd) {
    WCHAR text[1024] = {};
    GetWindowTextW(hwnd, text, 1024);
    return text;
}

std::u16string u16(const std::string& s) { return platform::ToUtf16(s); }

// A child's rectangle in the main window's client coordinates.
RECT placeOf(HWND child, HWND main) {
    RECT r{};
    GetWindowRect(child, &r);
    // ScreenToClient converts one point at a time, so the two corners are moved separately. Right
    // and bottom stay exclusive, as in the screen rectangle.
    POINT a{r.left, r.top}, b{r.right, r.bottom};
    ScreenToClient(main, &a);
    ScreenToClient(main, &b);
    return RECT{a.x, a.y, b.x, b.y};
}

// Runs the whole application in the test process on the headless platform. start() and shutDown()
// may alternate several times within one test, with Headless_Reset() between the rounds. TearDown
// closes whatever a test, or an assertion that ended it early, left running.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        Headless_Reset();
        startFolder = fs::current_path();
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        files = fs::temp_directory_path() / ("tamborix_main_window_" + std::to_string(::getpid()));
        // A folder whose name ends like a table's: the extension alone must not make it a file to
        // load. The call creates the parent folder as well.
        fs::create_directories(files / "d.csv");
        // The names vary what path handling can trip over: a space, an upper-case extension, a
        // foreign or absent extension, and a " - " like the one the title uses as its separator.
        for (const char* name : {"data.csv", "a b.csv", "X.CSV", "n.txt", "t.tbx", "noext", "Q1 - sales.csv"})
            std::ofstream(files / name) << "a,b\n1,2\n";
    }
    void TearDown() override {
        // The application is closed before its folder is deleted. The working folder is restored
        // first too, because both start() and the application change it.
        if (started) shutDown();
        fs::current_path(startFolder);
        std::error_code ec;
        // With an error code the removal does not throw, so a leftover file cannot fail a test
        // that has passed.
        fs::remove_all(files, ec);
        Headless_Reset();
    }

    // Starts the application as the executable would, from the files' folder.
    int start(std::vector<std::string> args) {
        // Relative arguments are resolved against this folder, so it must be current before the
        // command line is built.
        fs::current_path(files);
        // The first entry is the program's name, as in main(). The other pointers refer to the
        // strings in args, which outlive the calls below.
        std::vector<const char*> argv{"tamborix"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        std::string line = App_CommandLineFromArguments(static_cast<int>(argv.size()), argv.data(),
                                                        fs::current_path().string());
        const int rc = App_Start(nullptr, line.data(), SW_SHOW, AppStartOptions{false});
        // Only a successful start is marked for shutting down. After a failed one TearDown must
        // not run the message loop, which would have no window to end it.
        started = rc == 0;
        // Handles what the start has posted, so that tests begin with a window at rest.
        if (started) Headless_PumpMessages();
        return rc;
    }

    // Closes the window as a user would, then runs the loop until it quits and passes its exit
    // code through App_Shutdown. The flag is cleared first so that TearDown does not do this a
    // second time.
    int shutDown() {
        started = false;
        if (g_mainWindowHwnd) SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
        return App_Shutdown(App_RunMessageLoop());
    }

    fs::path startFolder;
    fs::path files;
    bool started = false;
};

// Pumps until the condition holds or a real-time limit passes.
bool pumpUntil(const std::function<bool()>& done, int ms = 60000) {
    // Two clocks are at work: the limit runs in real time, while each round moves the headless
    // clock on by 30 ms so that timers come due. The 2 ms sleep leaves worker threads time to
    // finish. A condition that already holds returns at once, without pumping.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tamborix::test::scaledWaitMs(ms));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Headless_PumpMessages();
        Headless_AdvanceClock(30);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(AppTest, CommandLinePathsLoadAreRefusedOrAreDroppedSilently) {
    // Loaded means the path is kept and its table opens. Refused means one message box tells the
    // user. Dropped means the application starts as if no path had been given, without a message.
    enum Outcome { Loaded, Refused, Dropped };
    struct Case {
        std::string argument;
        Outcome outcome;
    };
    // The file missing.csv is the one name here that SetUp does not create, and d.csv is the
    // folder.
    const std::vector<Case> cases = {
        {"data.csv", Loaded},   {"a b.csv", Loaded},    {"X.CSV", Loaded},       {"Q1 - sales.csv", Loaded},
        {"t.tbx", Refused},     {"d.csv", Dropped},     {"n.txt", Dropped},      {"noext", Dropped},
        {"missing.csv", Dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // A second argument goes along in every case, yet the path and title expected below come
        // from the first alone.
        ASSERT_EQ(start({c.argument, "extra.csv"}), 0);
        // The working folder is now the program's, yet the path names the file of the start folder.
        EXPECT_NE(fs::current_path(), files);
        TableControl* table = GetActiveTableControl();
        ASSERT_NE(table, nullptr);
        const std::u16string path = u16((files / c.argument).string());
        if (c.outcome == Loaded) {
            EXPECT_EQ(std::u16string(App_CommandLinePath()), path);
            ASSERT_NE(table->filePath, nullptr);
            EXPECT_EQ(std::u16string(table->filePath), path);
            const std::u16string title = u16(c.argument) + u" - " + MainWindow_BaseTitle();
            // The load ends some time after the start, and the title follows it, so both are
            // awaited together rather than read once.
            EXPECT_TRUE(pumpUntil([&] { return table->loadedData && windowText(g_mainWindowHwnd) == title; }))
                << platform::ToUtf8(windowText(g_mainWindowHwnd));
            EXPECT_TRUE(Headless_MessageBoxes().empty());
        } else if (c.outcome == Refused) {
            // An assertion, not an expectation, because the next lines index the first box.
            ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
            EXPECT_EQ(Headless_MessageBoxes()[0].text, u"Only CSV files are supported");
            EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Unsupported Format");
        } else {
            EXPECT_EQ(std::u16string(App_CommandLinePath()), u"");
            EXPECT_TRUE(Headless_MessageBoxes().empty());
            EXPECT_EQ(windowText(g_mainWindowHwnd), MainWindow_BaseTitle());
        }
        // Every case needs a fresh application. The reset after it clears the recorded message
        // boxes, which the next case counts from zero.
        EXPECT_EQ(shutDown(), 0);
        Headless_Reset();
    }
}

// The first tab exists before the status bar: the bar still shows its grid.
TEST_F(AppTest, TheStatusBarShowsTheFirstTabsGrid) {
    ASSERT_EQ(start({"data.csv"}), 0);
    TableControl* table = GetActiveTableControl();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(g_statusBar, nullptr);
    EXPECT_EQ(g_statusBar->grid, TableControl_GetGrid(table));
    EXPECT_TRUE(pumpUntil([&] { return table->loadedData; }));
    WCHAR text[256];
    StatusBar_FormatStatusText(g_statusBar, text, 256);
    EXPECT_NE(std::u16string(text).find(u"Rows:"), std::u16string::npos) << platform::ToUtf8(text);
    EXPECT_EQ(shutDown(), 0);
}

TEST_F(AppTest, UnusableArgumentsNeverBecomeAnotherPath) {
    // The byte 0xFF occurs in no valid UTF-8 text, so this name cannot be converted. The whole
    // line becomes empty instead of carrying a mangled name.
    const char* const invalid[] = {"tamborix", "bad\xff.csv"};
    EXPECT_EQ(App_CommandLineFromArguments(2, invalid, files.string()), "");
    const char* const quoted[] = {"tamborix", "a\"b.csv"};
    EXPECT_EQ(App_CommandLineFromArguments(2, quoted, files.string()), "");
    const char* const none[] = {"tamborix"};
    EXPECT_EQ(App_CommandLineFromArguments(1, none, files.string()), "");
    // A path longer than the path buffer is dropped, not cut to a shorter one:
    // its first 259 units name an existing file.
    const size_t prefix = (files.string() + "/").size();
    // Makes the full path exactly 259 units long. With a prefix of 40, for example, the name has
    // 215 letters and 4 units of extension, and 40 + 219 = 259. The count is unsigned, so the
    // prefix must not exceed 255.
    const std::string cutName = std::string(259 - prefix - 4, 'x') + ".csv";
    std::ofstream(files / cutName) << "a\n";
    // The argument adds a second extension, which makes the path 263 units. Cut to 259 it would
    // name the file just written, and that file would load.
    ASSERT_EQ(start({cutName + ".csv"}), 0);
    EXPECT_EQ(std::u16string(App_CommandLinePath()), u"");
}

TEST_F(AppTest, ShutDownEndsWithExitCodeZeroEngineStoppedNoWindowNoHooks) {
    ASSERT_EQ(start({}), 0);
    ASSERT_NE(g_mainWindow, nullptr);
    // The handles are copied now because shutting down clears the globals they come from.
    HWND main = g_mainWindowHwnd;
    HHOOK keyboard = App_KeyboardHook();
    HHOOK mouse = g_mainWindow->mouseHook;
    ASSERT_NE(keyboard, nullptr);
    ASSERT_NE(mouse, nullptr);
    EXPECT_EQ(ss_is_initialized(), 1);
    EXPECT_EQ(shutDown(), 0);
    EXPECT_FALSE(IsWindow(main));
    EXPECT_EQ(g_mainWindow, nullptr);
    EXPECT_EQ(g_mainWindowHwnd, nullptr);
    EXPECT_EQ(ss_is_initialized(), 0);
    EXPECT_EQ(App_KeyboardHook(), nullptr);
    EXPECT_FALSE(UnhookWindowsHookEx(keyboard));  // already removed
    EXPECT_FALSE(UnhookWindowsHookEx(mouse));
}

TEST_F(AppTest, AClassThatCannotBeRegisteredFailsTheStart) {
    // A class of the same name already registered: the table control's cannot be.
    registerFakeTableControl();
    // The result 1 leaves the started flag false, so TearDown does not try to close a window that
    // was never made.
    EXPECT_EQ(start({}), 1);
    const auto& boxes = Headless_MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Failed to initialize application");
    EXPECT_EQ(boxes[0].caption, u"Error");
    EXPECT_EQ(g_mainWindow, nullptr);
    EXPECT_EQ(g_mainWindowHwnd, nullptr);
    // shutDown() is not run after a failed start, so the engine is stopped here directly.
    ss_shutdown();
}

// The window's children stacked from the top, the status bar at the bottom.
void expectLayout(MainWindow* w, int band, int statusHeight) {
    // The band and status bar heights are separate parameters because they can differ: after a DPI
    // change only the band follows. The menu and toolbar heights are asked of the controls
    // themselves, so this checks stacking, not their sizes.
    HWND main = w->hwnd;
    RECT client{};
    GetClientRect(main, &client);
    const int menuHeight = MenuBar_GetHeight(w->menuBar);
    const int toolbarHeight = Toolbar_GetHeight(w->toolbar);
    ASSERT_GT(menuHeight, 0);
    const RECT menu = placeOf(w->menuBar->hwnd, main);
    EXPECT_EQ(menu.top, band);
    EXPECT_EQ(menu.right - menu.left, client.right);
    const RECT bar = placeOf(w->toolbar->hwnd, main);
    EXPECT_EQ(bar.top, band + menuHeight);
    EXPECT_EQ(bar.left, 0);
    EXPECT_EQ(bar.right, client.right);
    const RECT area = placeOf(w->contentArea->hwnd, main);
    // The side margin is two pixels at both 96 and 144 DPI; it does not scale.
    EXPECT_EQ(area.left, 2);
    EXPECT_EQ(area.right, client.right - 2);
    EXPECT_EQ(area.top, band + menuHeight + toolbarHeight);
    EXPECT_EQ(area.bottom, client.bottom - statusHeight);
    const RECT status = placeOf(w->statusBar->hwnd, main);
    EXPECT_EQ(status.top, client.bottom - statusHeight);
    EXPECT_EQ(status.bottom, client.bottom);
    EXPECT_EQ(status.left, 0);
    EXPECT_EQ(status.right, client.right);
}

TEST_F(AppTest, LayoutAt96And144Dpi) {
    for (UINT dpi : {96u, 144u}) {
        SCOPED_TRACE(dpi);
        // Set before the start, since it applies to windows created afterwards.
        Headless_SetNewWindowDpi(dpi);
        ASSERT_EQ(start({}), 0);
        // Band and status bar: (int)(28.8 x scale).
        const int band = dpi == 96 ? 28 : 43;
        // At 96 DPI 28.8 x 1.0 is cut to 28; at 144 DPI 28.8 x 1.5 = 43.2 is cut to 43.
        EXPECT_EQ(TitleBar_HeightPixels(&g_mainWindow->titleBar), band);
        expectLayout(g_mainWindow, band, band);
        EXPECT_EQ(shutDown(), 0);
        Headless_Reset();
    }
}

TEST_F(AppTest, ADpiChangeLaysOutAgain) {
    ASSERT_EQ(start({}), 0);
    const int toolbarBefore = Toolbar_GetHeight(g_mainWindow->toolbar);
    Headless_SetDpi(g_mainWindowHwnd, 144);
    Headless_PumpMessages();
    EXPECT_EQ(g_mainWindow->dpi, 144u);
    EXPECT_GT(Toolbar_GetHeight(g_mainWindow->toolbar), toolbarBefore);
    // The band follows the new DPI; the status bar is not told and keeps its height.
    expectLayout(g_mainWindow, 43, 28);
}

TEST_F(AppTest, TheBandMovesMaximisesAndClosesTheWindow) {
    ASSERT_EQ(start({}), 0);
    HWND main = g_mainWindowHwnd;
    RECT client{};
    GetClientRect(main, &client);
    // Only the growth of the list counts, so drags recorded earlier do not matter.
    const size_t drags = Headless_SizeMoveDrags().size();
    // A point 10 pixels down lies inside the 28-pixel band, and a third of the width keeps it away
    // from the buttons at the right end.
    Headless_MouseDown(0, Headless_ClientToScreen(main, client.right / 3, 10));
    Headless_MouseUp(0, Headless_ClientToScreen(main, client.right / 3, 10));
    Headless_PumpMessages();
    ASSERT_EQ(Headless_SizeMoveDrags().size(), drags + 1);
    EXPECT_EQ(Headless_SizeMoveDrags().back(), HTCAPTION);
    // Lets the double-click time pass, so that the press above does not pair with the first of the
    // two clicks below.
    Headless_AdvanceClock(1000);
    Headless_Click(0, Headless_ClientToScreen(main, client.right / 3, 10));
    Headless_Click(0, Headless_ClientToScreen(main, client.right / 3, 10));
    Headless_PumpMessages();
    EXPECT_TRUE(IsZoomed(main));
    EXPECT_EQ(g_mainWindow->titleBar.maximized, 1);
    // The close button ends the loop with exit code 0, the window gone.
    GetClientRect(main, &client);
    // Uses the width read again after maximising; the old one would miss the button.
    Headless_Click(0, Headless_ClientToScreen(main, client.right - 10, 10));
    // The click has already asked the window to close, so the loop is run directly instead of
    // through shutDown(), and TearDown is told there is nothing left to do.
    started = false;
    EXPECT_EQ(App_Shutdown(App_RunMessageLoop()), 0);
    EXPECT_FALSE(IsWindow(main));
}

TEST_F(AppTest, PageKeysAtTheMainWindowReachTheActiveTable) {
    ASSERT_EQ(start({}), 0);
    HWND table = GetActiveTableWindow();
    ASSERT_NE(table, nullptr);
    // Other keys stay with the main window.
    SetFocus(g_mainWindowHwnd);
    // The key is sent straight to the window procedure, so this tests the window's own handling of
    // it; the next test types its keys instead.
    SendMessageW(g_mainWindowHwnd, WM_KEYDOWN, 'A', 0);
    EXPECT_EQ(GetFocus(), g_mainWindowHwnd);
    SendMessageW(g_mainWindowHwnd, WM_KEYDOWN, VK_NEXT, 0);
    EXPECT_EQ(GetFocus(), table);
}

TEST_F(AppTest, KeyboardHookFocusesTheTableOnPageUpOnly) {
    ASSERT_EQ(start({}), 0);
    HWND table = GetActiveTableWindow();
    ASSERT_NE(table, nullptr);
    // Another top-level window in the foreground holds the focus: only the hook can act.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"OtherWindow";
    RegisterClassExW(&wc);
    HWND other = CreateWindowExW(0, u"OtherWindow", u"other", WS_POPUP | WS_VISIBLE, 0, 0, 200, 200, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    // The main window's own focus rests on the toolbar, so activating it alone does not reach the table.
    SetFocus(g_mainWindow->toolbar->hwnd);
    SetForegroundWindow(other);
    SetFocus(other);
    // A plain letter comes first as the counter-check: the focus must stay where it is, so the
    // later move is due to Page Up.
    Headless_TypeKey('A');
    Headless_PumpMessages();
    EXPECT_EQ(GetFocus(), other);
    Headless_TypeKey(VK_PRIOR);
    Headless_PumpMessages();
    EXPECT_EQ(GetFocus(), table);
    EXPECT_EQ(GetForegroundWindow(), g_mainWindowHwnd);
    // The application does not own this window, so shutting down would not destroy it.
    DestroyWindow(other);
}

TEST_F(AppTest, TitleMessages) {
    ASSERT_EQ(start({}), 0);
    HWND main = g_mainWindowHwnd;
    // A finished load without loaded data in the active tab changes nothing, not even the title.
    SetWindowTextW(main, u"before");
    // No file was given at the start, so the active tab has no loaded data. The marker title would
    // be overwritten if the handler set one.
    PostMessageW(main, WM_TABLE_LOAD_COMPLETE, 0, 0);
    Headless_PumpMessages();
    EXPECT_EQ(windowText(main), u"before");
    // A tab switch sets the active tab's title.
    PostMessageW(main, WM_ACTIVE_TAB_CHANGED, 0, 0);
    Headless_PumpMessages();
    EXPECT_EQ(windowText(main), MainWindow_BaseTitle());
}

const ToolbarButton* buttonOf(Toolbar* toolbar, int id) {
    // The result points into the toolbar's own array, so a caller sees later changes of the button
    // through it. An unknown id gives null.
    for (int i = 0; i < toolbar->buttonCount; ++i)
        if (toolbar->buttons[i].id == id) return &toolbar->buttons[i];
    return nullptr;
}

TEST_F(AppTest, AnEditMarksTheActiveTabModifiedAndSaveAccented) {
    ASSERT_EQ(start({}), 0);
    TableControl* table = GetActiveTableControl();
    ASSERT_NE(table, nullptr);
    const ToolbarButton* save = buttonOf(g_mainWindow->toolbar, 103);
    ASSERT_NE(save, nullptr);
    // Loaded data reaching the grid (0) changes nothing.
    PostMessageW(g_mainWindowHwnd, WM_GRID_DATA_CHANGED, 0, 0);
    Headless_PumpMessages();
    // The message with 0 has to be tested first, because the mark set by 1 stays on the tab.
    EXPECT_EQ(table->modified, 0);
    EXPECT_FALSE(save->accent);
    // A saved edit (1) does.
    PostMessageW(g_mainWindowHwnd, WM_GRID_DATA_CHANGED, 1, 0);
    Headless_PumpMessages();
    EXPECT_EQ(table->modified, 1);
    EXPECT_TRUE(save->accent);
    // Closing asks about the edit: leave without saving.
    Headless_ScriptMessageBox(IDNO);
}

TEST(MainWindowTitle, FileNameBaseTitleAndCut) {
    const std::u16string base = MainWindow_BaseTitle();
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(base.rfind(u"Tamborix 0.94 | ", 0), 0u);
    struct Case {
        const char16_t* path;
        std::u16string expected;
    };
    // Both kinds of slash separate folders on any platform, and a missing or empty path gives the
    // base title alone.
    const Case cases[] = {
        {nullptr, base},
        {u"", base},
        {u"C:\\data\\Q1 - sales.csv", u"Q1 - sales.csv - " + base},
        {u"/home/u/a b.csv", u"a b.csv - " + base},
        {u"plain.csv", u"plain.csv - " + base},
    };
    for (const Case& c : cases) {
        WCHAR out[kMainWindowTitleCapacity];
        MainWindow_FormatTitle(c.path, out, kMainWindowTitleCapacity);
        EXPECT_EQ(std::u16string(out), c.expected);
    }
    // A name that does not fit is cut on a character boundary: never half a surrogate pair.
    WCHAR out[kMainWindowTitleCapacity];
    // The title has room for 511 units before the terminator. After 510 letters only one unit is
    // left and the emoji needs two, so it is left out whole.
    MainWindow_FormatTitle((std::u16string(510, u'x') + u"\U0001F600.csv").c_str(), out, kMainWindowTitleCapacity);
    EXPECT_EQ(std::u16string(out), std::u16string(510, u'x'));
    // One letter fewer, and 509 + 2 = 511 fits exactly: the pair is kept and the rest is cut.
    MainWindow_FormatTitle((std::u16string(509, u'x') + u"\U0001F600.csv").c_str(), out, kMainWindowTitleCapacity);
    EXPECT_EQ(std::u16string(out), std::u16string(509, u'x') + u"\U0001F600");
}

}  // namespace
