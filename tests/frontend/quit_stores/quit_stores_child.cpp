// A process that holds a paged table and ends as a user or a program ends
// it, for the test beside it:
//   quit_stores_child window-no FILE    the application (headless): File >
//                                       Open, an edit, File > Exit, "No"
//   quit_stores_child window-yes FILE   the same, "Yes": the tab is saved to
//                                       FILE, then the window closes
//   quit_stores_child destroy FILE      the C interface: ss_load_csv, then
//                                       ss_destroy, ss_shutdown and the
//                                       process's end at once
//   quit_stores_child open FILE         ss_load_csv, then the process's
//                                       end with the table open: no
//                                       ss_destroy, no ss_shutdown
//   quit_stores_child destroy-late FILE ss_load_csv, then the process's end
//                                       with the table open; a static
//                                       object made before main calls
//                                       ss_destroy as it is destroyed, after
//                                       the engine's own end handling ran
//   quit_stores_child loading FILE      ss_load_csv_async, then the
//                                       process's end as soon as the load's
//                                       worker has made the store
//   quit_stores_child kill FILE         ss_load_csv, then the process is
//                                       killed with the table open
//   quit_stores_child small FILE STORES the engine's start and the load of
//                                       a small table FILE; then waits, with
//                                       the table open, until the folder
//                                       STORES holds no store (exit code 3
//                                       when it still does after a minute)
// All but the last two end through a return from main. Before the quit a job
// that waits for a gate is queued on the engine's removals' thread; the gate
// opens only once the process has begun to end, and the job then holds the
// thread longer than the process's end waits for it: the store's removal
// has surely not begun when the process ends, whatever the machine's speed.
// Exit code 0 when the table was held in pages and the road was taken to
// its end; 2 when it was not; 1 for a wrong command line.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "grid/grid.h"
#include "platform/dialogs.h"
#include "platform/headless.h"
#include "platform/text_convert.h"
#include "platform/windows.h"
#include "shell/app_entry.h"
#include "shell/main_window.h"
#include "shell/main_window_commands.h"
#include "shell/main_window_handle.h"
#include "shell/table_control.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/utils/background_queue.h"
#include "support/wait_scale.h"

namespace {

std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
bool g_gateOpen = false;  // guarded by g_gateMutex

// Holds the removals' thread until openGate, and then past the time the
// process's end waits for its removals.
void holdRemovals() {
    spreadsheet::utils::BackgroundQueue::removals().post([] {
        std::unique_lock lock(g_gateMutex);
        g_gateOpened.wait(lock, [] { return g_gateOpen; });
        std::this_thread::sleep_for(std::chrono::seconds(3));
    });
}

void openGate() {
    {
        const std::lock_guard lock(g_gateMutex);
        g_gateOpen = true;
    }
    g_gateOpened.notify_all();
}

// Opens the gate at the process's end: registered after the quit, so it
// runs before what the engine registered at the exit (handlers run in the
// reverse order of their registration).
void openGateAtExit() { std::atexit(openGate); }

// Pumps the window's messages, the headless clock moving, until `done` or
// five minutes have passed (a generous bound for a busy machine).
bool pumpUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5) * tamborix::test::waitScale();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Headless_PumpMessages();
        Headless_AdvanceClock(30);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int quitWindow(const std::string& file, int answer) {
    if (App_Start(nullptr, "", SW_SHOW, AppStartOptions{true}) != 0) return 2;
    Headless_PumpMessages();
    Headless_ScriptFileDialog(platform::ToUtf16(file));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* tc = GetActiveTableControl();
    const bool loaded = pumpUntil([&] { return tc->loadedData && !tc->loading && tc->operationCount == 0; });
    const bool paged = loaded && ss_get_storage_mode(tc->client->handle) == 1;
    const bool edited = paged && Grid_SetCellValue(tc->grid, 1, 1, u"edited");
    if (edited) {
        holdRemovals();
        SendMessageW(g_mainWindowHwnd, WM_GRID_DATA_CHANGED, 1, 0);
        Headless_ScriptMessageBox(answer);
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_EXIT, 0);
    } else {
        tc->modified = 0;
        SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
    }
    const bool closed = pumpUntil([] { return !IsWindow(g_mainWindowHwnd); });
    App_Shutdown(App_RunMessageLoop());
    if (edited) openGateAtExit();
    return edited && closed ? 0 : 2;
}

int destroyAndEnd(const std::string& file) {
    if (ss_initialize() != 0) return 2;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 2;
    const bool paged = ss_load_csv(handle, file.c_str()) == 0 && ss_get_storage_mode(handle) == 1;
    holdRemovals();
    ss_destroy(handle);
    ss_shutdown();
    openGateAtExit();
    return paged ? 0 : 2;
}

size_t storeCount(const std::filesystem::path& stores) {
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(stores, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

bool holdsStore(const std::filesystem::path& stores) { return storeCount(stores) > 0; }

// Destroys its handle, if any, when the process's static objects are
// destroyed: made before main, after the handlers the engine registers.
struct DestroyedLate {
    SS_Spreadsheet* handle = nullptr;
    ~DestroyedLate() {
        if (handle) ss_destroy(handle);
    }
};
DestroyedLate g_destroyedLate;

int endWithTableOpen(const std::string& file, bool destroyLate) {
    if (ss_initialize() != 0) return 2;
    SS_Spreadsheet* handle = ss_create();
    if (!handle || ss_load_csv(handle, file.c_str()) != 0 || ss_get_storage_mode(handle) != 1) return 2;
    if (destroyLate) g_destroyedLate.handle = handle;
    return 0;
}

// The load's worker has made the store and goes on writing it while the
// process ends. Exit code 2 when no store was made within a minute.
int endWhileLoading(const std::string& file) {
    if (ss_initialize() != 0) return 2;
    SS_Spreadsheet* handle = ss_create();
    if (!handle) return 2;
    SS_CSVLoadParams params{};
    params.file_path = file.c_str();
    AsyncOperation* load = nullptr;
    const auto stores = spreadsheet::storage::paged::defaultPagedBaseFolder();
    const size_t before = storeCount(stores);
    if (ss_load_csv_async(handle, &params, &load) != 0 || !load) return 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1) * tamborix::test::waitScale();
    while (storeCount(stores) == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return storeCount(stores) > before ? 0 : 2;
}

int loadAndDie(const std::string& file) {
    if (ss_initialize() != 0) return 2;
    SS_Spreadsheet* handle = ss_create();
    if (!handle || ss_load_csv(handle, file.c_str()) != 0 || ss_get_storage_mode(handle) != 1) return 2;
    std::raise(SIGKILL);
    return 2;
}

int loadSmallTable(const std::string& file, const std::string& stores) {
    if (ss_initialize() != 0) return 2;
    SS_Spreadsheet* handle = ss_create();
    if (!handle || ss_load_csv(handle, file.c_str()) != 0 || ss_get_storage_mode(handle) == 1) return 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1) * tamborix::test::waitScale();
    while (holdsStore(stores) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool swept = !holdsStore(stores);
    ss_destroy(handle);
    ss_shutdown();
    return swept ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "small") return loadSmallTable(argv[2], argv[3]);
    if (argc != 3) return 1;
    const std::string mode = argv[1];
    if (mode == "window-no") return quitWindow(argv[2], IDNO);
    if (mode == "window-yes") return quitWindow(argv[2], IDYES);
    if (mode == "destroy") return destroyAndEnd(argv[2]);
    if (mode == "open") return endWithTableOpen(argv[2], false);
    if (mode == "destroy-late") return endWithTableOpen(argv[2], true);
    if (mode == "loading") return endWhileLoading(argv[2]);
    if (mode == "kill") return loadAndDie(argv[2]);
    return 1;
}
