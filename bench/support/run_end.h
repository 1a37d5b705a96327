#pragma once
// The end of a benchmark run on one handle.

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "support/process_stats.h"

namespace tamborix::bench {

// Removes the run's folder once the engine has shut down: the removals of
// its closed tables' stores, which go on a background thread, are waited
// for first, or they would still be emptying folders below it as it goes.
inline void removeRunFolder(const std::filesystem::path& dir) {
    spreadsheet::storage::paged::waitForStoreRemovals();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Prints the process's peak resident memory, destroys the handle, shuts the
// engine down and removes the run's folder with what it wrote there.
inline void endRun(SS_Spreadsheet* handle, const std::filesystem::path& dir) {
    std::printf("== peak resident %.0f MiB\n", processMemoryMiB("VmHWM:"));
    ss_destroy(handle);
    ss_shutdown();
    removeRunFolder(dir);
}

}  // namespace tamborix::bench
