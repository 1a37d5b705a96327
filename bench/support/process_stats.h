#pragma once
// Figures of this process that the benchmarks report.

#include <cstdlib>
#include <fstream>
#include <string>

namespace tamborix::bench {

// A memory line of /proc/self/status ("VmHWM:" peak, "VmRSS:" current) in MiB.
inline double processMemoryMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix(key);
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
    }
    return 0;
}

}  // namespace tamborix::bench
