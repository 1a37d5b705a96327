#pragma once
// Memory figures of this process, read by tests and benchmarks alike.

#include <cstdlib>
#include <fstream>
#include <string>

namespace tamborix::support {

// A memory line of /proc/self/status ("VmHWM:" peak, "VmRSS:" current) in
// MiB; 0 when the line is not there.
inline double processMemoryMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix(key);
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
    }
    return 0;
}

// Restarts the resident-memory peak ("VmHWM:") from the current use.
inline void resetMemoryPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tamborix::support
