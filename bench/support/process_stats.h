#pragma once
// Figures of this process that the benchmarks report (the reading is shared
// with the tests).

#include <sys/resource.h>

#include "support/process_memory.h"

namespace tamborix::bench {

using tamborix::support::processMemoryMiB;

// User and system time of every thread of this process so far, in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace tamborix::bench
