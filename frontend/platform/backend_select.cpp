// Choosing and starting the backend.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/backend.h"
#include "platform/platform_internal.h"

namespace platform {

namespace {

// Picks one backend on first use, from TAMBORIX_PLATFORM or, when that is unset or empty, by
// checking for a display, and keeps the outcome for the life of the process. Platform_Initialize
// and backend() share g_once, so whichever is called first runs start() and later calls reuse the
// stored g_backend or g_error. On failure Platform_Initialize returns false with the message,
// while backend() prints it and exits with status 2.
std::once_flag g_once;
Backend* g_backend = nullptr;
std::string g_error;

bool hasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x && *x) || (wl && *wl);
}

void start() {
    const char* env = std::getenv("TAMBORIX_PLATFORM");
    std::string choice = env ? env : "";
    if (choice.empty()) {
        if (!hasDisplay()) {
            g_error = "No display found and TAMBORIX_PLATFORM is not set: run on a desktop, or set "
                      "TAMBORIX_PLATFORM=gtk (with a display) or TAMBORIX_PLATFORM=headless";
            return;
        }
        choice = "gtk";
    }
    // A choice named in the environment gets here without the display check.
    if (choice == "headless") {
        g_backend = makeHeadlessBackend();
    } else if (choice == "gtk") {
        g_backend = makeGtkBackend(&g_error);
        if (!g_backend && g_error.empty()) g_error = "TAMBORIX_PLATFORM=gtk: the GTK backend could not start";
    } else {
        g_error = "TAMBORIX_PLATFORM=" + choice + " is not a platform of this program: use gtk or headless";
    }
}

}  // namespace

Backend& backend() {
    std::call_once(g_once, start);
    if (!g_backend) {
        std::fprintf(stderr, "%s\n", g_error.c_str());
        std::exit(2);
    }
    return *g_backend;
}

}  // namespace platform

bool Platform_Initialize(std::string* error) {
    std::call_once(platform::g_once, platform::start);
    if (!platform::g_backend && error) *error = platform::g_error;
    return platform::g_backend != nullptr;
}

const char* Platform_BackendName() { return platform::backend().name(); }
