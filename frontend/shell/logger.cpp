// The diagnostic logger: console mode writes messages as they are, file mode
// appends time-stamped lines and never waits for another writer.

#include "shell/logger.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/threads.h"

namespace {

// Also tells whether g_logLock exists: the lock is initialised just before this becomes 1 and
// deleted just before it returns to 0.
int g_fileMode = 0;
int g_minimumLevel = 0;
std::string g_filePath;
CRITICAL_SECTION g_logLock;

// The formatted message as one string.
std::string FormatMessage(const char* format, va_list args) {
    // Formatting runs twice, once to measure and once to write. The first pass uses up its
    // argument list, so it gets a copy.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return std::string();
    // One byte more for the terminator: "42" measures 2, is written into 3 bytes and is then cut
    // back to 2.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

const char* Log_LevelName(int level) {
    switch (level) {
        case LOG_LEVEL_DEBUG: return "[DEBUG]";
        // The trailing blank makes this tag seven characters like the others, so messages line up.
        case LOG_LEVEL_INFO: return "[INFO] ";
        case LOG_LEVEL_WARN: return "[WARN] ";
        case LOG_LEVEL_ERROR: return "[ERROR]";
        default: return "[?????]";
    }
}

void Log_FormatTimestamp(char* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    // Months count from 0 and years from 1900 in the tm record. Microseconds are cut, not rounded:
    // 45678 gives ".045". The full text needs 24 bytes with its terminator.
    std::snprintf(buffer, capacity, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
}

void Log_EnableFileMode(const char* path, int minimumLevel) {
    // While file mode is on a further call changes nothing, which also keeps the lock from being
    // initialised twice.
    if (!path || g_fileMode) return;
    g_filePath = path;
    g_minimumLevel = minimumLevel;
    InitializeCriticalSectionAndSpinCount(&g_logLock, 4000);
    g_fileMode = 1;
}

void Log_Write(int level, const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    // Console mode ignores the level and adds neither stamp nor line end.
    if (!g_fileMode) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    // The level is tested first, so a message below the minimum never takes the lock and this exit
    // has none to release.
    if (level < g_minimumLevel || !TryEnterCriticalSection(&g_logLock)) {
        va_end(args);
        return;
    }
    // Opening and closing for each message leaves the line written out at once. If the file cannot
    // be opened, the message is dropped.
    if (FILE* file = std::fopen(g_filePath.c_str(), "a")) {
        char stamp[32];
        Log_FormatTimestamp(stamp, sizeof stamp);
        std::string message = FormatMessage(format, args);
        std::fprintf(file, "[%s] %s ", stamp, Log_LevelName(level));
        std::fputs(message.c_str(), file);
        // Callers may end a message with a newline or not; the file gets one line end either way.
        if (message.empty() || message.back() != '\n') std::fputc('\n', file);
        std::fclose(file);
    }
    LeaveCriticalSection(&g_logLock);
    va_end(args);
}

void Log_Shutdown() {
    if (!g_fileMode) return;
    DeleteCriticalSection(&g_logLock);
    g_fileMode = 0;
}
