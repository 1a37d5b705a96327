/*
 * Reads the system and steady clocks and converts their times to the engine's units. The zone is
 * attached to a wall-clock value but does not shift its ticks.
 */
#include "spreadsheet/core/clock.h"

#include <ctime>

namespace spreadsheet::core {

namespace {
// 100 ns units between 0001-01-01 and 1970-01-01 (719162 days).
constexpr int64_t kUnixEpochInTicks = 719162LL * 86400LL * 10000000LL;
}  // namespace

TimeZone localTimeZone() {
    // Asking the C library is slow next to reading the clock: ask once a second.
    thread_local std::time_t askedAt = -1;
    thread_local TimeZone zone;
    const std::time_t now = std::time(nullptr);
    // The cache is per thread and needs no lock; the initial -1 makes the first call ask.
    if (now != askedAt) {
        std::tm local{};
        localtime_r(&now, &local);
        // tm_gmtoff is in seconds: 19800 becomes 330 minutes.
        zone = TimeZone{static_cast<int32_t>(local.tm_gmtoff / 60)};
        askedAt = now;
    }
    return zone;
}

WallClockTime wallClockTimeAt(std::chrono::system_clock::time_point time, TimeZone zone) {
    using namespace std::chrono;
    const int64_t ticks = duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(time.time_since_epoch()).count();
    return WallClockTime{ticks + kUnixEpochInTicks, zone};
}

WallClockTime currentTime(TimeZone zone) { return wallClockTimeAt(std::chrono::system_clock::now(), zone); }

int64_t unixSeconds(std::chrono::system_clock::time_point time) {
    // floor rounds down before 1970 too: half a second earlier gives -1, where a plain cast gives
    // 0.
    return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

int64_t steadyMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace spreadsheet::core
