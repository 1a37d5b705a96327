#pragma once
// Helpers of the cache tests: a clock the test moves, UTC as the local zone
// (so time stamp texts are fixed), small files and JSON read back.

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "spreadsheet/services/cache/cache_files.h"

namespace cache_test {

using spreadsheet::services::cache::CacheClock;

// 2026-01-15T10:20:30.5 UTC.
inline CacheClock::time_point baseTime() {
    return CacheClock::from_time_t(1768472430) + std::chrono::milliseconds(500);
}

// Local time is UTC for the rest of the test binary.
inline void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// A clock the test sets; managers read it through `function()`.
struct TestClock {
    CacheClock::time_point now = baseTime();
    auto function() {
        return [this] { return now; };
    }
};

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline nlohmann::json readJson(const std::filesystem::path& path) { return nlohmann::json::parse(readFile(path)); }

}  // namespace cache_test
