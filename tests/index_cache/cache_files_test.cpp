// Time stamp texts and file names shared by the cache files.

#include <gtest/gtest.h>

#include "index_cache/cache_test_support.h"
#include "spreadsheet/services/cache/cache_files.h"

namespace {

using namespace cache_test;
using namespace spreadsheet::services::cache;

TEST(CacheTimestamps, FractionDigitsOnlyWhenNeeded) {
    useUtc();
    const auto whole = CacheClock::from_time_t(1768472430);
    struct Case {
        std::chrono::nanoseconds fraction;
        const char* text;
    };
    const Case cases[] = {
        {std::chrono::nanoseconds(0), "2026-01-15T10:20:30"},
        {std::chrono::milliseconds(500), "2026-01-15T10:20:30.5"},
        {std::chrono::nanoseconds(123456700), "2026-01-15T10:20:30.1234567"},
        {std::chrono::nanoseconds(100), "2026-01-15T10:20:30.0000001"},
        {std::chrono::nanoseconds(99), "2026-01-15T10:20:30"},  // below the seventh digit
    };
    for (const Case& c : cases) {
        const auto time = whole + std::chrono::duration_cast<CacheClock::duration>(c.fraction);
        EXPECT_EQ(timestampText(time), c.text);
        const auto back = parseTimestampText(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(time - *back).count() / 100, 0) << c.text;
    }
    for (const char* bad : {"", "2026-01-15", "2026-01-15 10:20:30", "2026-01-15T10:20:30.",
                            "2026-01-15T10:20:30.12345678", "2026-13-15T10:20:30", "2026-01-15T10:20:3x",
                            "yesterday",
                            // outside the years the clock can count
                            "1013-06-06T00:29:59", "9999-12-31T23:59:59"}) {
        EXPECT_FALSE(parseTimestampText(bad).has_value()) << bad;
    }
}

TEST(CacheFileNames, OnlyPlainNamesStayInTheirFolder) {
    for (const char* good : {"col_0123456789AB_art.idx", "a..b", ".hidden"}) EXPECT_TRUE(isPlainFileName(good)) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/abs"}) EXPECT_FALSE(isPlainFileName(bad)) << bad;
    EXPECT_FALSE(isPlainFileName(std::string_view("a\0b", 3)));
}

}  // namespace
