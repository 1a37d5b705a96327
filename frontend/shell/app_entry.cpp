// Start-up, message loop and shut-down of the application, and the keyboard
// hook that brings Page Up and Page Down to the active table.
#include "shell/app_entry.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include "platform/dialogs.h"
#include "platform/input.h"
#include "platform/system.h"
#include "platform/text_convert.h"
#include "shell/logger.h"
#include "shell/main_window.h"
#include "shell/tab_bar.h"
#include "shell/tab_container.h"
#include "shell/background_operations.h"
#include "shell/table_control.h"
#include "c_api/spreadsheet_c_full/tamborix.h"

namespace {

// Filled by takeCommandLinePath and emptied again by openCommandLineFile when the path cannot be
// loaded, so a non-empty value after a successful start names a file that passed
// App_IsLoadablePath.
WCHAR g_commandLinePath[MAX_PATH];
HINSTANCE g_instance = nullptr;
HHOOK g_keyboardHook = nullptr;

// MB_ERR_INVALID_CHARS makes the conversion fail on malformed bytes instead of replacing them. An
// empty string also gives 0, the failure value, so it is accepted separately.
bool validUtf8(const std::string& text) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                               0) > 0 ||
           text.empty();
}

// Step 1: the first path on the command line, quoted or not, into the path
// buffer; a path that does not fit is dropped, never cut.
void takeCommandLinePath(const char* commandLine) {
    // The buffer is a global, so it is emptied first: a second start in the same process must not
    // see the path of the first.
    g_commandLinePath[0] = 0;
    if (!commandLine) return;
    const char* p = commandLine;
    while (*p == ' ' || *p == '\t') ++p;
    std::string path;
    if (*p == '"') {
        ++p;
        const char* end = std::strchr(p, '"');
        // A missing closing quote takes the rest of the line. Without quotes the rest is taken
        // too, spaces included, so a path such as my data.csv stays whole.
        path.assign(p, end ? static_cast<size_t>(end - p) : std::strlen(p));
    } else {
        path = p;
    }
    if (path.empty()) return;
    const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, g_commandLinePath, MAX_PATH);
    // The length of -1 converts the terminator as well, so success is at least 1. On failure the
    // buffer may hold part of the text and is emptied.
    if (n <= 0) g_commandLinePath[0] = 0;
}

// wanted must be in lower case and include the dot; only ASCII capitals of ext are folded.
bool extensionIs(const std::u16string& ext, const char16_t* wanted) {
    if (ext.size() != std::char_traits<char16_t>::length(wanted)) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
        char16_t c = ext[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

// Step 4: the program's own folder becomes the working folder.
void enterProgramFolder() {
    WCHAR module[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;  // a cut path would name another folder
    std::u16string path(module, n);
    size_t cut = path.find_last_of(u"\\/");
    if (cut == std::u16string::npos) return;
    // A separator at position 0 is the root itself and is kept: /app gives /, while /opt/app gives
    // /opt.
    path.resize(cut == 0 ? 1 : cut);
    SetCurrentDirectoryW(path.c_str());
}

// Step 9: the command-line file goes to the active tab.
void openCommandLineFile() {
    if (!App_IsLoadablePath(g_commandLinePath)) {
        g_commandLinePath[0] = 0;
        return;
    }
    TableControl* table = GetActiveTableControl();
    if (!table) return;
    if (!TableControl_SetFilePath(table, g_commandLinePath)) return;
    table->modified = 0;
    TableControl_LoadFileAsync(table, g_commandLinePath);
}

}  // namespace

// lexically_normal works on the text alone, without asking the file system: with the start folder
// /home/data, ../a.csv becomes "/home/a.csv", quotes included.
std::string App_CommandLineFromArguments(int argc, const char* const* argv, const std::string& startFolder) {
    if (argc < 2 || !argv || !argv[1] || !*argv[1]) return {};
    const std::string argument = argv[1];
    if (argument.find('"') != std::string::npos || !validUtf8(argument)) return {};
    std::filesystem::path path(argument);
    if (path.is_relative() && !startFolder.empty()) path = std::filesystem::path(startFolder) / path;
    return "\"" + path.lexically_normal().string() + "\"";
}

const WCHAR* App_CommandLinePath() { return g_commandLinePath; }

HHOOK App_KeyboardHook() { return g_keyboardHook; }

bool App_IsLoadablePath(const WCHAR* path) {
    if (!path || !*path) return false;
    const std::u16string text(path);
    const size_t dot = text.find_last_of(u'.');
    if (dot == std::u16string::npos) return false;
    // The last dot may belong to a folder: /a.b/file yields .b/file, which matches neither
    // extension and is refused.
    const std::u16string ext = text.substr(dot);
    if (!extensionIs(ext, u".csv") && !extensionIs(ext, u".tbx")) return false;
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The event is passed on in every case. For Page Up and Page Down the focus is first moved to the
// active table, so that the key finds it there.
LRESULT KeyboardHookProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == WM_KEYDOWN && lParam) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        if (key->vkCode == VK_PRIOR || key->vkCode == VK_NEXT) {
            HWND table = GetActiveTableWindow();
            if (table && GetFocus() != table) {
                HWND root = GetAncestor(table, GA_ROOT);
                if (root && GetForegroundWindow() != root) SetForegroundWindow(root);
                SetFocus(table);
            }
        }
    }
    return CallNextHookEx(g_keyboardHook, code, wParam, lParam);
}

int App_Start(HINSTANCE instance, const char* commandLine, int showCommand, const AppStartOptions& options) {
    takeCommandLinePath(commandLine);
    if (ss_initialize() != 0) {
        MessageBoxW(nullptr, u"The engine's runtime failed to start.", u"Tamborix", MB_OK | MB_ICONERROR);
        return 1;
    }
    // The awareness has to be set before the main window is created.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    enterProgramFolder();
    if (options.silenceStandardStreams) {
        (void)std::freopen("/dev/null", "w", stdout);
        (void)std::freopen("/dev/null", "w", stderr);
    }
    g_instance = instance;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
        MessageBoxW(nullptr, u"Failed to initialize application", u"Error", MB_OK | MB_ICONERROR);
        return 1;
    }
    if (!MainWindow_RegisterClasses(instance) || !TabBar_RegisterClass(instance) ||
        !TabContainer_RegisterClass(instance) || !TableControl_RegisterClass(instance)) {
        // CoInitializeEx has succeeded by here, so this failure and the next balance it with
        // CoUninitialize before returning.
        CoUninitialize();
        MessageBoxW(nullptr, u"Failed to initialize application", u"Error", MB_OK | MB_ICONERROR);
        return 1;
    }
    if (!MainWindow_Create(instance, showCommand)) {
        MessageBoxW(nullptr, u"Failed to create main window", u"Error", MB_OK | MB_ICONERROR);
        CoUninitialize();
        return 1;
    }
    openCommandLineFile();
    // Installed as the last step, so none of the failure returns above leaves a hook behind.
    g_keyboardHook = SetWindowsHookExW(WH_KEYBOARD_LL, KeyboardHookProc, instance, 0);
    return 0;
}

int App_RunMessageLoop() {
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

// The hook goes first, so that no key press looks for a table while the windows are being
// destroyed. The log closes last, so that the steps before it can still write to it.
int App_Shutdown(int exitCode) {
    if (g_keyboardHook) UnhookWindowsHookEx(g_keyboardHook);
    g_keyboardHook = nullptr;
    MainWindow_Destroy(g_mainWindow);
    g_mainWindow = nullptr;
    CoUninitialize();
    ss_shutdown();
    Log_Shutdown();
    return exitCode;
}

int WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int showCommand) {
    const int failed = App_Start(instance, commandLine, showCommand, AppStartOptions{true});
    if (failed) return failed;
    return App_Shutdown(App_RunMessageLoop());
}
