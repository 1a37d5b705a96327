#pragma once
// What the tests of tables in pages set up around a test: a folder of its
// own (support/temp_folder.h), $TMPDIR pointed elsewhere, a file size limit.

#include <cstdlib>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "support/temp_folder.h"

namespace tamborix::test {

// Points $TMPDIR at a folder for the life of the object.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string& value) {
        const char* old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (had_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// No file of the process may grow past `bytes` for the life of the object, as
// on a disk that is full: a write beyond fails with EFBIG ("File too large")
// instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previousHandler_ = SIG_DFL;
};

}  // namespace tamborix::test
