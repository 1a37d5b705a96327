// The logger: level tags, console mode, time stamps and file mode.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include "shell/logger.h"

// Checks the logger by what it puts out: captured stdout in console mode, and a temporary file
// read back in file mode. The output mode is state shared by all Log_Write calls, so the file test
// ends file mode with Log_Shutdown before it reads the file and before it checks that output is
// back on the console.
TEST(Logger, LevelTagsAreSevenCharacters) {
    EXPECT_STREQ(Log_LevelName(LOG_LEVEL_DEBUG), "[DEBUG]");
    EXPECT_STREQ(Log_LevelName(LOG_LEVEL_INFO), "[INFO] ");
    EXPECT_STREQ(Log_LevelName(LOG_LEVEL_WARN), "[WARN] ");
    EXPECT_STREQ(Log_LevelName(LOG_LEVEL_ERROR), "[ERROR]");
    // Levels outside the four known ones, above or below, share one tag, which is seven characters
    // wide like the rest.
    EXPECT_STREQ(Log_LevelName(7), "[?????]");
    EXPECT_STREQ(Log_LevelName(-1), "[?????]");
}

TEST(Logger, ConsoleModeWritesTheMessageUnchanged) {
    testing::internal::CaptureStdout();
    Log_Write(LOG_LEVEL_DEBUG, "[Grid] %d rows", 42);
    Log_Write(LOG_LEVEL_ERROR, " and more\n");
    std::fflush(stdout);
    // Console mode adds neither tag, stamp nor line feed, so the two calls join into one line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Grid] 42 rows and more\n");
}

TEST(Logger, TimestampHasMillisecondsAndIsCutToTheBuffer) {
    char full[32];
    Log_FormatTimestamp(full, sizeof full);
    EXPECT_TRUE(std::regex_match(full, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << full;
    char shortBuffer[11];
    Log_FormatTimestamp(shortBuffer, sizeof shortBuffer);
    // Eleven bytes leave room for ten characters and the terminator, which is just the date part
    // of the full stamp.
    EXPECT_EQ(std::string(shortBuffer), std::string(full).substr(0, 10));
    // Nothing to compare here: the call passes by returning without touching the null buffer.
    Log_FormatTimestamp(nullptr, 10);
}

TEST(Logger, FileModeAppendsStampedLinesAtOrAboveTheMinimumLevel) {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("tamborix_logger_test_" + std::to_string(::getpid()) + ".log");
    // File mode appends, so lines left by an earlier run would come before the three expected
    // ones.
    std::filesystem::remove(path);
    Log_EnableFileMode(path.c_str(), LOG_LEVEL_INFO);
    testing::internal::CaptureStdout();
    Log_Write(LOG_LEVEL_DEBUG, "skipped %d", 1);
    Log_Write(LOG_LEVEL_INFO, "hello %s", "world");
    Log_Write(LOG_LEVEL_ERROR, "ends with a line feed\n");
    // Level 9 has no name but lies above the minimum, so the line is written with the unknown tag.
    Log_Write(9, "odd level");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Log_Shutdown();
    testing::internal::CaptureStdout();
    Log_Write(LOG_LEVEL_INFO, "back on the console");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "back on the console");

    std::ifstream in(path);
    std::string line;
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
    // Two spaces: one pads the INFO tag to seven characters, the other separates tag and message.
    const std::regex expected[] = {std::regex(stamp + R"(\[INFO\]  hello world)"),
                                   std::regex(stamp + R"(\[ERROR\] ends with a line feed)"),
                                   std::regex(stamp + R"(\[\?\?\?\?\?\] odd level)")};
    for (const std::regex& e : expected) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_TRUE(std::regex_match(line, e)) << line;
    }
    // No fourth line: the DEBUG message was skipped, and the message with its own line feed did
    // not get a second one.
    EXPECT_FALSE(std::getline(in, line)) << line;
    in.close();
    std::filesystem::remove(path);
}
