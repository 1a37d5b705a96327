#pragma once
// A load through the C interface as the window starts it (ss_load_csv_async),
// waited for to its end, with the times of its milestones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/tamborix.h"

namespace tamborix::bench {

// When the load's milestones were first reported, in ms from `start`.
struct LoadMilestones {
    std::chrono::steady_clock::time_point start;
    std::atomic<int64_t> loadedMs{-1};
    std::atomic<int64_t> indexedMs{-1};

    int64_t sinceStart() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }
    static void callback(const SS_CSVLoadStatus* status, void* user) {
        auto* self = static_cast<LoadMilestones*>(user);
        if (status->progress >= 1.0f && std::strcmp(status->status_message, "CSV load complete!") == 0 &&
            self->loadedMs.load() < 0)
            self->loadedMs = self->sinceStart();
        if (std::strcmp(status->status_message, "All indexing complete!") == 0) self->indexedMs = self->sinceStart();
    }
};

// Loads `path` into `handle` with `flags` and waits for the operation's end;
// answers its result (0 when loaded), or -1 when it could not start.
inline int32_t loadAndWait(SS_Spreadsheet* handle, const std::string& path, int32_t flags,
                           LoadMilestones& milestones) {
    SS_CSVLoadParams params{};
    params.file_path = path.c_str();
    params.flags = flags;
    params.callback = &LoadMilestones::callback;
    params.user_data = &milestones;
    AsyncOperation* op = nullptr;
    milestones.start = std::chrono::steady_clock::now();
    if (ss_load_csv_async(handle, &params, &op) != 0) return -1;
    while (!ss_async_is_complete(op)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int32_t result = ss_async_get_result(op);
    ss_async_destroy(op);
    return result;
}

// Loads `path` with its indexes as the window does and waits until no index
// is being built for a second; false (with the engine's message on the
// standard error) when the table did not load into pages.
inline bool loadIntoPagesAndSettle(SS_Spreadsheet* handle, const std::string& path) {
    LoadMilestones milestones;
    const int32_t loaded = loadAndWait(handle, path, 1, milestones);
    for (int idle = 0; idle < 50;) {
        idle = ss_is_index_rebuilding(handle) == 1 ? 0 : idle + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (loaded == 0 && ss_get_storage_mode(handle) == 1) return true;
    std::fprintf(stderr, "the table did not load into pages: %s\n", ss_get_last_error(handle));
    return false;
}

}  // namespace tamborix::bench
