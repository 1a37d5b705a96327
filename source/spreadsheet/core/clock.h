#pragma once
// Wall-clock time values: 100-nanosecond units since the start of year 1,
// together with the time zone they were read in.

#include <chrono>
#include <cstdint>

namespace spreadsheet::core {

// A time zone as its offset from UTC in minutes.
struct TimeZone {
    int32_t utcOffsetMinutes = 0;
    bool operator==(const TimeZone&) const = default;
};

struct WallClockTime {
    int64_t stdTime = 0;  // 100 ns units since 0001-01-01 00:00 UTC; 0 = never set
    TimeZone zone;

    bool isSet() const { return stdTime != 0; }
    bool operator==(const WallClockTime&) const = default;
};

// The process's local zone at this moment.
TimeZone localTimeZone();

// Now, read from the system clock.
WallClockTime currentTime(TimeZone zone = localTimeZone());
WallClockTime wallClockTimeAt(std::chrono::system_clock::time_point time, TimeZone zone);

// A difference of two `stdTime` values in whole milliseconds, cut toward zero.
inline int64_t durationToMsecs(int64_t duration) { return duration / 10000; }

// Whole seconds since 1970-01-01 UTC (64-bit, so times after 2038 stay right).
int64_t unixSeconds(std::chrono::system_clock::time_point time);

// Milliseconds on the steady clock, for measuring intervals that a change of
// the wall clock must not disturb.
int64_t steadyMilliseconds();

}  // namespace spreadsheet::core
