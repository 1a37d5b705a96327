// Clipboard, scripted dialogs and menus, text conversion, threads, and the
// robustness rules: destroyed windows, self-destruction, posting from workers.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "windows_fixture.h"

namespace {

// Replaces the clipboard's content with the text. The block is not freed here, because after
// SetClipboardData it belongs to the clipboard. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void setClipboard(const std::u16string& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // The extra unit is the terminating NUL. Readers get only a pointer and find the end of the
    // text by it.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
    std::memcpy(GlobalLock(h), text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    GlobalUnlock(h);
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, h), nullptr);
    CloseClipboard();
}

}  // namespace

TEST_F(WindowsTest, ClipboardRoundTripsNonAsciiText) {
    const std::u16string text = u"Zo\u00eb\t\u65e5\u672c\r\n\U0001F600 end";
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    setClipboard(text);
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
    ASSERT_TRUE(OpenClipboard(nullptr));
    // The handle stays the clipboard's property: it is locked for reading and unlocked again, but
    // not freed.
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(h))), text);
    GlobalUnlock(h);
    // Only CF_UNICODETEXT was stored; the narrow form is derived from it on request.
    HANDLE narrow = GetClipboardData(CF_TEXT);  // the same text in UTF-8
    EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(narrow))), platform::ToUtf8(text));
    GlobalUnlock(narrow);
    // Open elsewhere: a second opener is refused until it is closed.
    HWND w = topLevel(0, 0, 10, 10);
    // The clipboard is still open from the call with nullptr above, so the window is refused until
    // that opener closes it.
    EXPECT_FALSE(OpenClipboard(w));
    CloseClipboard();
    EXPECT_TRUE(OpenClipboard(w));
    CloseClipboard();
    // Closing succeeds only for an open clipboard, so the second close in a row fails.
    EXPECT_FALSE(CloseClipboard());
}

TEST_F(WindowsTest, ABlockGivenToTheClipboardStaysValidUntilTheClipboardIsEmptied) {
    const std::u16string text = u"caf\u00e9";
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
    auto* p = static_cast<char16_t*>(GlobalLock(h));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    // Set while still locked, as callers commonly do, and unlocked afterwards.
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, h), h);
    // GlobalUnlock returns FALSE once the lock count has dropped to zero, so FALSE is the good
    // result here. It also shows that the clipboard holds no lock of its own on the block.
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(h))), text);
    EXPECT_FALSE(GlobalUnlock(h));
    // GlobalFree returns null on success and the handle itself on failure. The size read next,
    // five units or 10 bytes, shows that the block is still whole.
    EXPECT_EQ(GlobalFree(h), h);  // the clipboard owns it: freeing fails
    EXPECT_EQ(GlobalSize(h), (text.size() + 1) * sizeof(WCHAR));
    // Setting the same block again keeps it; another block replaces it.
    EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, h), h);
    CloseClipboard();
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(h))), text);
    GlobalUnlock(h);
    // The helper empties the clipboard, which ends the life of h. From here on only the handle
    // fetched anew may be used.
    setClipboard(u"next");
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE got = GetClipboardData(CF_UNICODETEXT);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(got))), u"next");
    GlobalUnlock(got);
    CloseClipboard();
}

TEST_F(WindowsTest, MessageBoxesAreScriptedAndRecorded) {
    HWND w = topLevel(0, 0, 10, 10);
    // A scripted answer serves one box. The second call finds none left and gets the first button
    // of its type, IDOK.
    Headless_ScriptMessageBox(IDNO);
    EXPECT_EQ(MessageBoxW(w, u"Save changes?", u"Unsaved Changes", MB_YESNOCANCEL | MB_ICONWARNING), IDNO);
    EXPECT_EQ(MessageBoxW(w, u"Done", u"Success", MB_OK | MB_ICONINFORMATION), IDOK);  // unscripted: first button
    ASSERT_EQ(Headless_MessageBoxes().size(), 2u);
    // The records keep the order of the calls, so entry 0 is the question. MB_ICONMASK cuts the
    // icon out of a type that also holds the button choice.
    const auto& box = Headless_MessageBoxes()[0];
    EXPECT_EQ(box.owner, w);
    EXPECT_EQ(box.text, u"Save changes?");
    EXPECT_EQ(box.caption, u"Unsaved Changes");
    EXPECT_EQ(box.type & MB_ICONMASK, MB_ICONWARNING);
}

TEST_F(WindowsTest, FileDialogsReturnScriptedPathsAndRespectTheBuffer) {
    HWND w = topLevel(0, 0, 10, 10);
    WCHAR file[260] = u"";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = w;
    // The filter is a list of label and pattern pairs split by NUL and ended by an empty string;
    // the literal's own terminator supplies the last NUL. The record shows the same list with "|"
    // between the parts.
    ofn.lpstrFilter = u"CSV Files (*.csv)\0*.csv\0All Files (*.*)\0*.*\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = 260;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    Headless_ScriptFileDialog(u"/data/t\u00e4ble.csv");
    ASSERT_TRUE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(std::u16string(file), u"/data/t\u00e4ble.csv");
    // The offset is where the file name starts: "/data/" has six characters, so the name begins at
    // index 6.
    EXPECT_EQ(ofn.nFileOffset, 6);
    ASSERT_EQ(Headless_FileDialogs().size(), 1u);
    EXPECT_EQ(Headless_FileDialogs()[0].filter, u"CSV Files (*.csv)|*.csv|All Files (*.*)|*.*");
    EXPECT_FALSE(Headless_FileDialogs()[0].save);

    Headless_ScriptFileDialog(std::nullopt);  // cancelled
    // Cancelling and failing both return FALSE. An extended error of 0 marks the cancel, while the
    // short buffer at the end of the test gives a real code.
    EXPECT_FALSE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);

    // The default extension is added because the scripted name has none: "/out/report" becomes
    // "/out/report.csv".
    ofn.lpstrDefExt = u"csv";
    Headless_ScriptFileDialog(u"/out/report");
    ASSERT_TRUE(GetSaveFileNameW(&ofn));
    EXPECT_EQ(std::u16string(file), u"/out/report.csv");

    // The scripted path has 16 characters and needs 17 units with its NUL, so it cannot fit into
    // 8. The call must fail rather than return a shortened path.
    WCHAR tiny[8];
    ofn.lpstrFile = tiny;
    ofn.nMaxFile = 8;
    Headless_ScriptFileDialog(u"/a/long/path.csv");
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
}

TEST_F(WindowsTest, PopupMenusReturnTheScriptedCommandButNeverAGreyedOne) {
    HWND w = topLevel(0, 0, 10, 10);
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 1, u"Copy\tCtrl+C");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, 2, u"Select All\tCtrl+A");
    Headless_ScriptMenuChoice(2);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 40, 50, 0, w, nullptr), 2);
    // A greyed item cannot be chosen, so the scripted 1 ends like a dismissed menu, with 0. The
    // call after it has no scripted choice left and gives 0 as well.
    Headless_ScriptMenuChoice(1);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 40, 50, 0, w, nullptr), 0);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 40, 50, 0, w, nullptr), 0);  // dismissed
    // Without TPM_RETURNCMD the choice arrives as WM_COMMAND.
    Headless_ScriptMenuChoice(2);
    EXPECT_TRUE(TrackPopupMenu(menu, 0, 40, 50, 0, w, nullptr));
    // The log is cleared after TrackPopupMenu has returned, and WM_COMMAND still appears during
    // the pump. It is therefore posted to the window and not sent from within the call.
    messageLog().clear();
    Headless_PumpMessages();
    ASSERT_EQ(logged(w, {WM_COMMAND}).size(), 1u);
    EXPECT_EQ(LOWORD(logged(w, {WM_COMMAND})[0].wParam), 2);
    // Entry 0 is the first menu shown. Its items are recorded as they were added, including the
    // separator and the tab between label and shortcut.
    const auto& rec = Headless_Menus()[0];
    ASSERT_EQ(rec.items.size(), 3u);
    EXPECT_EQ(rec.items[0].text, u"Copy\tCtrl+C");
    EXPECT_TRUE(rec.items[0].flags & MF_GRAYED);
    EXPECT_TRUE(rec.items[1].flags & MF_SEPARATOR);
    EXPECT_EQ(rec.at.x, 40);
    DestroyMenu(menu);
}

TEST(TextConversion, Utf8AndUtf16ConvertBothWaysAndRefuseMalformedInput) {
    const char* utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, é, U+1F600
    // With a length of -1 the input runs up to its NUL, which is converted and counted too: one
    // unit each for a and é, two for the emoji, one for the NUL. A target size of 0 only asks for
    // the space needed.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0), 5);  // 4 units + NUL
    WCHAR buf[8];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buf, 8), 5);
    EXPECT_EQ(std::u16string(buf), u"a\u00e9\U0001F600");
    // Three units cannot hold the five needed. The result is 0 and the last error gives the
    // reason, so a caller must not take 0 for an empty text.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buf, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The inputs are a cut-off sequence, an overlong form, an encoded surrogate, a value beyond
    // U+10FFFF, and a byte that UTF-8 does not use. The strict call refuses each one instead of
    // converting a part.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bad, -1, buf, 8), 0) << bad;
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
    char out[16];
    // Relies on buf still holding the text from before the refused conversions. With an explicit
    // length of 4 the NUL is neither converted nor counted, so the result is cut by n, here 1 + 2
    // + 4 = 7 bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, buf, 4, out, 16, nullptr, nullptr);
    EXPECT_EQ(std::string(out, n), std::string(utf8));
    const char16_t lone[] = {u'x', 0xD800, 0};
    // Half a surrogate pair has no valid UTF-8 form. The API call refuses it, while
    // platform::ToUtf8 and ToUtf16 put U+FFFD in its place and keep the rest.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, 16, nullptr, nullptr), 0);
    EXPECT_EQ(platform::ToUtf8(lone), "x\xEF\xBF\xBD");
    EXPECT_EQ(platform::ToUtf16("\xFFok"), u"\uFFFDok");

    // Runs of ASCII around other characters and malformed bytes, as a pasted
    // text of megabytes holds them.
    const std::string run(11, 'r');
    const std::u16string wideRun(11, u'r');
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    // A malformed sequence becomes one U+FFFD as a whole, even the four-byte one, and the run of
    // letters behind it has to come through complete.
    const Case cases[] = {
        {"\xC3\xA9", u"\u00e9"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xE2\x82", u"\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD"},
        {"\t\r\n", u"\t\r\n"},
    };
    for (const Case& c : cases) {
        const std::u16string wide = platform::ToUtf16(run + c.utf8 + run);
        EXPECT_EQ(wide, wideRun + c.utf16 + wideRun) << c.utf8;
        // The way back is checked for well-formed input only, as the original bytes cannot be
        // recovered from U+FFFD.
        if (c.utf16 != u"\uFFFD") {
            EXPECT_EQ(platform::ToUtf8(wide), run + c.utf8 + run) << c.utf8;
        }
    }
    EXPECT_EQ(platform::ToUtf16(""), u"");
}

TEST_F(WindowsTest, MessagesToDestroyedWindowsAreDropped) {
    HWND w = topLevel(0, 0, 10, 10);
    // Leaves three things pending: a posted message, a paint and a timer. Destroying the window
    // has to cancel them all, even though the clock then moves past the timer's 10 ms.
    PostMessageW(w, WM_USER, 0, 0);
    InvalidateRect(w, nullptr, FALSE);
    SetTimer(w, 3, 10, nullptr);
    DestroyWindow(w);
    messageLog().clear();
    Headless_AdvanceClock(20);
    // The result 0 means that nothing was dispatched. The log was cleared after DestroyWindow, so
    // the messages of the destruction itself do not count.
    EXPECT_EQ(Headless_PumpMessages(), 0);
    EXPECT_TRUE(messageLog().empty());
    EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
    EXPECT_EQ(SendMessageW(w, WM_USER, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(w));
    EXPECT_FALSE(InvalidateRect(w, nullptr, FALSE));
}

TEST_F(WindowsTest, AProcedureMayDestroyItsOwnWindowDuringAMessage) {
    HWND parent = topLevel(0, 0, 100, 100);
    HWND kid = child(parent, 0, 0, 50, 50);
    // The child destroys its whole top-level window on a click, then goes on
    // using its handle; a subclass below it sees the message come back.
    ASSERT_TRUE(SetWindowSubclass(
        kid,
        [](HWND h, UINT m, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) -> LRESULT {
            // The message is passed on first, so the window is destroyed inside this call. Control
            // then returns through a subclass whose window no longer exists, and the chain's data
            // must still be usable at that point.
            LRESULT r = DefSubclassProc(h, m, wp, lp);
            if (m == WM_LBUTTONDOWN) {
                EXPECT_FALSE(IsWindow(h));
            }
            return r;
        },
        1, 0));
    handlers()[kid] = [parent](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (m != WM_LBUTTONDOWN) return std::nullopt;
        // Destroying the parent takes the child along while the child is still handling its click.
        // The three calls after it use a dead handle and must have no effect; the WM_USER count at
        // the end checks this for the post.
        DestroyWindow(parent);
        SetWindowLongPtrW(h, 0, 1);
        InvalidateRect(h, nullptr, TRUE);
        PostMessageW(h, WM_USER, 0, 0);
        return 0;
    };
    Headless_PumpMessages();
    Headless_Click(0, POINT{10, 10});
    Headless_PumpMessages();
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_FALSE(IsWindow(kid));
    EXPECT_EQ(logged(kid, {WM_USER}).size(), 0u);
}

TEST_F(WindowsTest, WorkersPostAndInvalidateWhileWindowsComeAndGo) {
    HWND target = topLevel(0, 0, 100, 100);
    // Atomic because the workers read the handle while the UI thread replaces it. They may still
    // use a handle whose window has just been destroyed.
    std::atomic<HWND> doomed{topLevel(200, 0, 50, 50)};
    constexpr int kThreads = 4, kPerThread = 500;
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < kPerThread; ++i) {
                // wParam names the worker and lParam its running number, which lets the UI thread
                // check order and loss for each worker on its own.
                EXPECT_TRUE(PostMessageW(target, WM_APP, static_cast<WPARAM>(t), i));
                PostMessageW(doomed.load(), WM_APP + 1, 0, 0);  // may already be gone
                InvalidateRect(target, nullptr, FALSE);
                IsWindow(doomed.load());
            }
        });
    }
    // The UI thread keeps creating and destroying windows meanwhile.
    std::vector<int> next(kThreads, 0);
    bool inOrder = true;
    // For each worker the numbers must arrive as 0, 1, 2 and so on. The order between workers is
    // left open. The handler runs only in the UI thread's dispatch, so next and inOrder need no
    // lock.
    handlers()[target] = [&](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
        if (m == WM_APP) {
            inOrder = inOrder && next[wp] == lp;
            next[wp] = static_cast<int>(lp) + 1;
        }
        return std::nullopt;
    };
    int received = 0;
    // Ends after 4 * 500 = 2000 received messages. The limit on rounds turns a lost message into a
    // failed check instead of an endless loop.
    for (int round = 0; received < kThreads * kPerThread && round < 200000; ++round) {
        if (round % 50 == 0) {
            HWND old = doomed.load();
            // The new window is published before the old one is destroyed, so a worker that loads
            // the handle afterwards gets a live window. One that loaded it earlier may still hit
            // the old one.
            doomed.store(topLevel(200, 0, 50, 50));
            DestroyWindow(old);
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_APP && msg.hwnd == target) ++received;
            DispatchMessageW(&msg);
        }
        if (received < kThreads * kPerThread) std::this_thread::yield();
    }
    // The workers use local variables by reference, so they must have ended before the test
    // returns. The pump after the join then finds no further posts coming in.
    for (auto& w : workers) w.join();
    Headless_PumpMessages();
    EXPECT_TRUE(inOrder);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST(Threads, ThreadsWaitsLocksAndAtomics) {
    // The thread procedure is a lambda without captures, as a function pointer is needed, so it
    // can reach the lock and the counter only as statics.
    static CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    static volatile LONG counter = 0;
    EnterCriticalSection(&cs);
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            // A failed try is the expected case and leads to exit code 7; code 1 would mean that
            // two threads held the lock at once. The thread then blocks in EnterCriticalSection
            // until the main thread lets go.
            bool got = TryEnterCriticalSection(&cs);  // held by the main thread
            InterlockedIncrement(&counter);
            EnterCriticalSection(&cs);
            LeaveCriticalSection(&cs);
            return got ? 1 : 7;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);  // blocked on the lock
    // The owner may enter again, but each entry needs its own leave. Only the second of the two
    // leaves below frees the lock for the waiting thread.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));            // recursive for the owner
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(counter, 1);
    EXPECT_TRUE(CloseHandle(t));
    volatile LONG started = 0;
    // The return value is the old one: 0 means that this call made the exchange, 1 that the flag
    // was already set and stays as it is.
    EXPECT_EQ(InterlockedCompareExchange(&started, 1, 0), 0);
    EXPECT_EQ(InterlockedCompareExchange(&started, 1, 0), 1);
    DeleteCriticalSection(&cs);
}

// The lowering happens in a thread of its own, because it cannot be undone and would otherwise
// stick to the thread that runs the remaining tests.
TEST(Threads, AThreadLowersItsOwnPriorityAndCannotRaiseItAgain) {
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            // One bit for each check that held: 1 for lowering, 2 for the accepted request for
            // normal, 4 for the unchanged priority, 8 for a nice value of at least 5. All together
            // give 15, and any other exit code shows which one failed.
            DWORD result = 0;
            if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL)) result |= 1;
            // Asked by thread id, Linux gives the nice value of that single thread. A larger value
            // means a lower priority.
            const int below = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            // Asking for normal again keeps the lower priority.
            if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL)) result |= 2;
            if (getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) == below) result |= 4;
            if (below >= 5) result |= 8;
            return result;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 15u);
    EXPECT_TRUE(CloseHandle(t));
    // Only the calling thread's own handle is accepted, and closing it is harmless.
    const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    // An event is a valid handle but not a thread, so it is refused. The priority 3 is refused as
    // well, and the comparison with before shows that neither call changed this thread.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(BackendChoice, WithoutDisplayOrVariableTheErrorNamesTheVariable) {
    // In this style the child process runs the test program anew up to the statement, so it does
    // not inherit threads or a backend already started by other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the exit code and the text on stderr have to match. Code 3 is used only on the failure
    // path, so a successful start, which exits with 0, fails the test.
    EXPECT_EXIT(
        {
            unsetenv("TAMBORIX_PLATFORM");
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            std::string error;
            if (!Platform_Initialize(&error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                std::exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "TAMBORIX_PLATFORM");
    // Here no result can be returned: the first platform call itself must end the process with
    // code 2. If it came back, the exit with 0 would fail the check.
    EXPECT_EXIT(
        {
            setenv("TAMBORIX_PLATFORM", "qt", 1);
            GetTickCount();  // any call starts the backend
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), "TAMBORIX_PLATFORM=qt");
}

TEST_F(WindowsTest, SystemSettingsAndShell) {
    NONCLIENTMETRICSW m{};
    m.cbSize = sizeof(m);
    ASSERT_TRUE(SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(m), &m, 0, 144));
    // 9 points at 144 dpi are 9 * 144 / 72 = 18 pixels. The minus sign says that the height is
    // that of the characters and not of the whole cell.
    EXPECT_EQ(m.lfMessageFont.lfHeight, -18);  // 9 pt at 144 dpi
    EXPECT_NE(m.lfMessageFont.lfFaceName[0], 0);
    // 192 dpi is twice the base of 96, so 34 stands for a scroll bar of 17 pixels at normal scale.
    EXPECT_EQ(GetSystemMetricsForDpi(SM_CXVSCROLL, 192), 34);
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Accessibility", u"TextScaleFactor",
                           RRF_RT_REG_DWORD, nullptr, &value, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    // Before this call the value does not exist and the read reports ERROR_FILE_NOT_FOUND.
    // Afterwards the same read gives the scale in per cent.
    Headless_SetTextScale(125);
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Accessibility", u"TextScaleFactor",
                           RRF_RT_REG_DWORD, nullptr, &value, &size),
              static_cast<LSTATUS>(ERROR_SUCCESS));
    EXPECT_EQ(value, 125u);
    // ShellExecuteW returns a number in the form of a handle: more than 32 is success, 32 or less
    // an error.
    EXPECT_GT(reinterpret_cast<UINT_PTR>(ShellExecuteW(nullptr, u"open", u"https://example.org/x", nullptr, nullptr,
                                                       SW_SHOWNORMAL)),
              32u);
    EXPECT_LE(reinterpret_cast<UINT_PTR>(ShellExecuteW(nullptr, u"open", u"ms-settings:defaultapps", nullptr,
                                                       nullptr, SW_SHOWNORMAL)),
              32u);
    // Only the web address is listed, so the refused settings address was not recorded as opened.
    EXPECT_EQ(Headless_OpenedUrls(), (std::vector<std::u16string>{u"https://example.org/x"}));
    HWND w = topLevel(0, 0, 100, 50);
    EXPECT_EQ(GetDpiForWindow(w), 96u);
    Headless_SetDpi(w, 144);
    // The child is created after the change and takes the dpi of its top-level window.
    EXPECT_EQ(GetDpiForWindow(child(w, 0, 0, 5, 5)), 144u);
    auto dpi = logged(w, {WM_DPICHANGED});
    ASSERT_EQ(dpi.size(), 1u);
    // Only the pointer is compared. The log keeps the lParam and not the rectangle behind it,
    // which need not outlive the message, so it is not read here.
    EXPECT_EQ(reinterpret_cast<RECT*>(dpi[0].lParam) == nullptr, false);
}
