#pragma once
// The end of a benchmark run on one handle.

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "c_api/spreadsheet_c_full/tamborix.h"
#include "support/process_stats.h"

namespace tamborix::bench {

// Prints the process's peak resident memory, destroys the handle, shuts the
// engine down and removes the run's folder with what it wrote there.
inline void endRun(SS_Spreadsheet* handle, const std::filesystem::path& dir) {
    std::printf("== peak resident %.0f MiB\n", processMemoryMiB("VmHWM:"));
    ss_destroy(handle);
    ss_shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace tamborix::bench
