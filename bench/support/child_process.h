#pragma once
// Runs one measurement in a process of its own, so that its peak memory and
// its CPU time are its own.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace tamborix::bench {

// Runs `run` (answering an exit code) in a child process; false when it
// failed or raised.
template <typename Run>
bool inChild(Run&& run) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) {
        int code = 1;
        try {
            code = run();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tamborix::bench
