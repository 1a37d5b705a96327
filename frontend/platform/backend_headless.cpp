// The headless backend: no display; a clock that moves when tests advance
// it, injected input, scripted modal answers, an in-process clipboard.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clipboard.h"
#include "platform/headless.h"
#include "platform/platform_internal.h"
#include "platform/text_convert.h"

namespace platform {

namespace {

// Stands in for a desktop so that window code can run under test control. Calls from the platform
// layer arrive through the Backend overrides, which take scripted answers from queues and append
// what they were asked to record vectors. The free Headless_ functions are the test's side: they
// reach the same object through headless(), fill the queues, inject input, pump messages and read
// the records back. A test queues its answers before the code that asks for them runs, and
// Headless_Reset clears queues and records between tests.
class HeadlessBackend : public Backend {
public:
    const char* name() const override { return "headless"; }
    uint64_t nowMs() override { return clock.load(); }

    // Zero polls, a negative timeout blocks until wake(), and a positive one gives other threads
    // one real millisecond to call wake() before time is skipped. With the clock at 100000,
    // wait(500) without a wake returns after about a millisecond with the clock at 100500; a wake
    // in that millisecond leaves the clock alone.
    void wait(int timeoutMs) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (woken || timeoutMs == 0) {
            // The wake is used up here, so several wake() calls before one wait count as one.
            woken = false;
            return;
        }
        if (timeoutMs < 0) {
            cv.wait(lock, [&] { return woken; });
        } else if (!cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return woken; })) {
            // Nothing else can happen: the clock jumps to the next timer.
            clock.fetch_add(static_cast<uint64_t>(timeoutMs));
        }
        woken = false;
    }

    void wake() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The flag outlives the notification, so a wake that comes before the wait starts is
            // not lost.
            woken = true;
        }
        cv.notify_all();
    }

    bool beginSizeMove(Window&, LRESULT hitCode, POINT) override {
        // No drag loop runs; the hit code is recorded and the drag reported as started.
        drags.push_back(hitCode);
        return true;
    }

    POINT cursorPos() override { return lastPointer(); }
    // Takes the same path as a test's mouse move, and cursorPos() reads the pointer back from the
    // input code, so no second position is kept here.
    void setCursorPos(POINT p) override { injectMouseMove(p); }

    bool setClipboardText(const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        clipboard = text;
        // Kept in both forms, as a desktop keeps what it was given, so that
        // a read costs what the desktop's would.
        clipboardUtf8Text = ToUtf8(text);
        return true;
    }
    std::optional<std::u16string> clipboardText() override {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the empty check, so a read that finds nothing still counts;
        // clipboardHasText() does not count.
        ++clipboardReads;
        if (clipboard.empty()) return std::nullopt;
        return clipboard;
    }
    std::optional<Utf8Buffer> clipboardUtf8() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++clipboardReads;
        if (clipboard.empty()) return std::nullopt;
        Utf8Buffer out;
        out.bytes.reset(static_cast<char*>(std::malloc(clipboardUtf8Text.size() + 1)));
        if (!out.bytes) return std::nullopt;
        // The extra byte carries the terminator, while size leaves it out: "abc" takes 4 bytes and
        // reports 3.
        std::memcpy(out.bytes.get(), clipboardUtf8Text.c_str(), clipboardUtf8Text.size() + 1);
        out.size = clipboardUtf8Text.size();
        return out;
    }
    bool clipboardHasText() override {
        std::lock_guard<std::mutex> lock(mutex);
        return !clipboard.empty();
    }

    int messageBox(HWND owner, const std::u16string& text, const std::u16string& caption, UINT type) override {
        int answer;
        if (!boxAnswers.empty()) {
            answer = boxAnswers.front();
            boxAnswers.pop_front();
        } else {
            // Indexed by the button set in the low bits of type, MB_OK (0) to MB_RETRYCANCEL (5).
            // MB_YESNO | MB_ICONQUESTION is 0x24, which masks to 4 and gives IDYES. Larger kinds
            // fall back to IDOK.
            static const int firstButton[] = {IDOK, IDOK, IDABORT, IDYES, IDYES, IDRETRY};
            UINT kind = type & MB_TYPEMASK;
            answer = kind < 6 ? firstButton[kind] : IDOK;
        }
        boxes.push_back(Headless_MessageBoxRecord{owner, text, caption, type, answer});
        return answer;
    }

    std::optional<std::u16string> fileDialog(bool save, const OPENFILENAMEW& ofn) override {
        Headless_FileDialogRecord rec{save, ofn.hwndOwner, {}, {}, ofn.Flags};
        // The filter as one line: its NULs shown as '|', up to the double NUL.
        for (const WCHAR* p = ofn.lpstrFilter; p && *p; p += std::char_traits<char16_t>::length(p) + 1) {
            if (!rec.filter.empty()) rec.filter += u'|';
            rec.filter += p;
        }
        if (ofn.lpstrFile) rec.initialFile = ofn.lpstrFile;
        fileDialogs.push_back(rec);
        // With nothing scripted the dialog yields no path, the same result as a scripted nullopt,
        // except that the latter uses up a queue entry.
        if (fileAnswers.empty()) return std::nullopt;
        auto answer = fileAnswers.front();
        fileAnswers.pop_front();
        return answer;
    }

    UINT_PTR popupMenu(HWND owner, const MenuData& menu, POINT at, UINT flags) override {
        // The trailing 0 is the choice reported when no answer is queued.
        Headless_MenuRecord rec{owner, at, flags, {}, 0};
        for (const auto& item : menu.items) rec.items.push_back(Headless_MenuItem{item.id, item.text, item.flags});
        if (!menuAnswers.empty()) {
            rec.chosen = menuAnswers.front();
            menuAnswers.pop_front();
        }
        menus.push_back(rec);
        return rec.chosen;
    }

    void beep() override { ++beeps; }
    void present(Window&, const RECT& rootArea) override {
        // Bounds the list in long runs by dropping the oldest half at once: the 4097th area finds
        // 4096 entries, removes 2048 and leaves 2049. An index into the list is therefore not
        // stable.
        if (presented.size() >= 4096) presented.erase(presented.begin(), presented.begin() + 2048);
        presented.push_back(rootArea);
    }
    bool openUrl(const std::string& url) override {
        urls.push_back(std::u16string(url.begin(), url.end()));
        return true;
    }

    RECT monitorRect() override { return RECT{0, 0, 1920, 1080}; }
    RECT workArea() override { return RECT{0, 0, 1920, 1040}; }
    std::optional<DWORD> textScalePercent() override { return textScale; }
    UINT dpiForNewWindow() override { return newWindowDpi.load(); }
    UINT caretBlinkTime() override { return caretBlink; }

    // Atomic because nowMs() and Headless_AdvanceClock use it without the mutex. It only moves
    // forward, and Headless_Reset does not wind it back, so tests should compare differences
    // rather than absolute times.
    std::atomic<uint64_t> clock{100000};
    // Guards woken, both clipboard texts and clipboardReads.
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
    std::u16string clipboard;
    std::string clipboardUtf8Text;
    int clipboardReads = 0;
    std::optional<DWORD> textScale;
    std::atomic<UINT> newWindowDpi{96};
    UINT caretBlink = 530;
    std::deque<int> boxAnswers;
    std::deque<std::optional<std::u16string>> fileAnswers;
    std::deque<UINT_PTR> menuAnswers;
    std::vector<Headless_MessageBoxRecord> boxes;
    std::vector<Headless_FileDialogRecord> fileDialogs;
    std::vector<Headless_MenuRecord> menus;
    std::vector<std::u16string> urls;
    std::vector<LRESULT> drags;
    std::vector<RECT> presented;
    int beeps = 0;
};

// The cast fails when another backend is active, and aborting then keeps a test from driving a
// real desktop.
HeadlessBackend& headless() {
    auto* h = dynamic_cast<HeadlessBackend*>(&backend());
    if (!h) {
        std::fprintf(stderr, "The headless test controls need TAMBORIX_PLATFORM=headless\n");
        std::abort();
    }
    return *h;
}

// What a key types on a US layout when the caller gave no text.
std::u16string defaultKeyText(UINT vk) {
    // The high bit of the key state means the key is down.
    bool shift = GetKeyState(VK_SHIFT) & 0x8000;
    // Letter key codes equal the capital's ASCII code, so 0x41 gives "a", or "A" with shift.
    if (vk >= 'A' && vk <= 'Z') return std::u16string(1, static_cast<char16_t>(shift ? vk : vk - 'A' + 'a'));
    // A shifted digit falls through to the default and types nothing; a test that wants "!" passes
    // the text itself.
    if (vk >= '0' && vk <= '9' && !shift) return std::u16string(1, static_cast<char16_t>(vk));
    switch (vk) {
    case VK_SPACE: return u" ";
    case VK_RETURN: return u"\r";
    case VK_TAB: return u"\t";
    case VK_BACK: return u"\b";
    case VK_ESCAPE: return u"\x1b";
    default: return {};
    }
}

}  // namespace

Backend* makeHeadlessBackend() { return new HeadlessBackend(); }

}  // namespace platform

using namespace platform;

void Headless_Reset() {
    HeadlessBackend& h = headless();
    resetClipboard();
    resetWindows();
    resetTimers();
    resetLoop();
    resetInput();
    // Locked only after the other resets: the mutex is not recursive, so one of them calling
    // wake() or a clipboard method under it would deadlock.
    std::lock_guard<std::mutex> lock(h.mutex);
    h.clipboard.clear();
    h.clipboardUtf8Text.clear();
    h.clipboardReads = 0;
    h.textScale.reset();
    h.newWindowDpi = 96;
    h.caretBlink = 530;
    h.boxAnswers.clear();
    h.fileAnswers.clear();
    h.menuAnswers.clear();
    h.boxes.clear();
    h.fileDialogs.clear();
    h.menus.clear();
    h.urls.clear();
    h.drags.clear();
    h.presented.clear();
    h.beeps = 0;
}

// Moves time without waking a waiting loop or dispatching anything.
void Headless_AdvanceClock(DWORD ms) { headless().clock.fetch_add(ms); }

POINT Headless_ClientToScreen(HWND hwnd, int x, int y) {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
}

void Headless_MouseMove(POINT screen) {
    // Called just for its check, here and in the functions below, so that input is never injected
    // into another backend.
    headless();
    injectMouseMove(screen);
}

void Headless_MouseDown(int button, POINT screen) {
    headless();
    injectMouseButton(button, true, screen);
}

void Headless_MouseUp(int button, POINT screen) {
    headless();
    injectMouseButton(button, false, screen);
}

void Headless_Click(int button, POINT screen) {
    Headless_MouseDown(button, screen);
    Headless_MouseUp(button, screen);
}

void Headless_Wheel(int delta, POINT screen) {
    headless();
    injectWheel(delta, screen);
}

void Headless_MouseLeaveAll() {
    headless();
    injectMouseLeaveAll();
}

void Headless_KeyDown(UINT vk, std::u16string text) {
    headless();
    if (text.empty()) text = defaultKeyText(vk);
    injectKey(vk, true, std::move(text));
}

void Headless_KeyUp(UINT vk) {
    headless();
    injectKey(vk, false, {});
}

void Headless_TypeKey(UINT vk, std::u16string text) {
    Headless_KeyDown(vk, std::move(text));
    Headless_KeyUp(vk);
}

int Headless_PumpMessages() {
    headless();
    int count = 0;
    MSG msg;
    // The limit ends the pump even if handlers keep posting new messages.
    for (int guard = 0; guard < 100000; ++guard) {
        // Peeks without removing first, so that WM_QUIT stays queued for the loop it is meant for
        // and is not counted.
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) || msg.message == WM_QUIT) break;
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++count;
    }
    return count;
}

void Headless_SetDpi(HWND topLevel, UINT dpi) {
    headless();
    Window* w = window(rootOf(topLevel));
    if (!w || dpi == 0) return;
    UINT old = w->dpi;
    // Set before the message goes out, so a handler that asks for the window's DPI sees the new
    // value.
    w->dpi = dpi;
    RECT r = w->rect;
    // The top left corner stays and the size scales: 800x600 going from 96 to 144 becomes
    // 1200x900. The product is taken in 64 bits so it cannot overflow a LONG.
    RECT suggested{r.left, r.top, r.left + static_cast<LONG>(static_cast<int64_t>(r.right - r.left) * dpi / old),
                   r.top + static_cast<LONG>(static_cast<int64_t>(r.bottom - r.top) * dpi / old)};
    // The rectangle is only a suggestion passed to the window procedure; w->rect is not changed
    // here. SendMessageW returns after handling, so the pointer to a local stays valid.
    SendMessageW(w->handle, WM_DPICHANGED, MAKEWPARAM(static_cast<int>(dpi), static_cast<int>(dpi)),
                 reinterpret_cast<LPARAM>(&suggested));
}

void Headless_SetTextScale(std::optional<DWORD> percent) { headless().textScale = percent; }
void Headless_SetNewWindowDpi(UINT dpi) { headless().newWindowDpi = dpi ? dpi : 96; }
void Headless_SetCaretBlinkTime(UINT ms) { headless().caretBlink = ms; }

// Answers are used in the order queued, one per box.
void Headless_ScriptMessageBox(int answer) { headless().boxAnswers.push_back(answer); }
void Headless_ScriptFileDialog(std::optional<std::u16string> path) { headless().fileAnswers.push_back(std::move(path)); }
void Headless_ScriptMenuChoice(UINT_PTR id) { headless().menuAnswers.push_back(id); }
// A reference to the live list, not a snapshot: later boxes append to it and Headless_Reset
// empties it.
const std::vector<Headless_MessageBoxRecord>& Headless_MessageBoxes() { return headless().boxes; }
const std::vector<Headless_FileDialogRecord>& Headless_FileDialogs() { return headless().fileDialogs; }
const std::vector<Headless_MenuRecord>& Headless_Menus() { return headless().menus; }
const std::vector<std::u16string>& Headless_OpenedUrls() { return headless().urls; }
int Headless_BeepCount() { return headless().beeps; }
int Headless_ClipboardReads() {
    HeadlessBackend& h = headless();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.clipboardReads;
}
const std::vector<LRESULT>& Headless_SizeMoveDrags() { return headless().drags; }
// Not const, so a test can clear the list before the step it measures.
std::vector<RECT>& Headless_PresentedAreas() { return headless().presented; }

// The caller owns the returned surface and releases it with cairo_surface_destroy.
cairo_surface_t* Headless_Capture(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max<LONG>(0, r.right - r.left),
                                                    std::max<LONG>(0, r.bottom - r.top));
    cairo_t* cr = cairo_create(s);
    Platform_ComposeWindow(hwnd, cr);
    cairo_destroy(cr);
    // Finishes pending drawing so that the pixels can be read directly.
    cairo_surface_flush(s);
    return s;
}
