#pragma once
// Shared pieces of the fuzz targets: scratch files for readers that take a
// path, and a check that stops the run with a message when a property fails.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamborix::fuzz {

inline constexpr const char* kScratchPrefix = "tamborix-fuzz-";

// A failed property: printed, then abort() so that the fuzzer keeps the input.
[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

// Scratch folders of processes that are gone: the jobs of a forking run end
// without running exit handlers.
inline void removeStaleScratchFolders(const std::filesystem::path& base) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kScratchPrefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + std::strlen(kScratchPrefix), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

// A scratch folder of this process (under /dev/shm when there is one, so
// files cost no disk writes), removed at exit.
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        removeStaleScratchFolders(base);
        std::filesystem::path made = base / (kScratchPrefix + std::to_string(::getpid()));
        std::filesystem::create_directories(made);
        return made;
    }();
    // Registered once the folder's path is made, so that the removal runs
    // before the path is destroyed at exit (a handler registered while it
    // was being made would run after).
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratchFolder(), ignored);
    }) == 0;
    (void)removedAtExit;
    return folder;
}

inline std::filesystem::path scratchFile(const char* name) { return scratchFolder() / name; }

// Written with plain system calls: a stream's buffer would be a fresh
// allocation for every input.
inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) propertyFailed("the scratch file opens for writing", __FILE__, __LINE__);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) propertyFailed("the scratch file takes its bytes", __FILE__, __LINE__);
        done += static_cast<size_t>(wrote);
    }
    ::close(fd);
}

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

}  // namespace tamborix::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::tamborix::fuzz::propertyFailed(#condition, __FILE__, __LINE__))
