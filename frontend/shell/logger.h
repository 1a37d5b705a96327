#pragma once
// The front end's diagnostic logger. Console mode (the program's mode) writes
// messages to standard output as they are; file mode appends time-stamped,
// tagged lines to a file and drops a line rather than wait for another writer.

#include <cstddef>

constexpr int LOG_LEVEL_DEBUG = 0;
constexpr int LOG_LEVEL_INFO = 1;
constexpr int LOG_LEVEL_WARN = 2;
constexpr int LOG_LEVEL_ERROR = 3;

// Writes one message (printf format) at the level.
void Log_Write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "[DEBUG]", "[INFO] ", "[WARN] ", "[ERROR]"; any other level "[?????]".
const char* Log_LevelName(int level);
// The local time as "YYYY-MM-DD hh:mm:ss.mmm" into the buffer (cut to its capacity).
void Log_FormatTimestamp(char* buffer, size_t capacity);
// Turns file mode on: lines at or above the minimum level are appended to the
// file at path. Nothing in the program calls this; it is for diagnosis and tests.
void Log_EnableFileMode(const char* path, int minimumLevel);
// At exit: in file mode, deletes the lock and turns file mode off.
void Log_Shutdown();
