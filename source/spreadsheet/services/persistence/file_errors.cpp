// Words for failed file calls, and the seam that makes one fail in tests.

#include "spreadsheet/services/persistence/file_errors.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace spreadsheet::services::persistence {

namespace {

constexpr size_t kFileCallCount = static_cast<size_t>(FileCall::Rename) + 1;

std::array<std::atomic<int>, kFileCallCount>& injected() {
    static std::array<std::atomic<int>, kFileCallCount> errors{};
    return errors;
}

}  // namespace

std::string fileErrorReason(FileCall call, int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        // A file to read is missing; a file to write misses its folder.
        return call == FileCall::OpenForRead ? "File not found" : "No such folder";
    case EISDIR:
        return "Is a folder, not a file";
    case EACCES:
    case EPERM:
        return "Permission denied";
    case EROFS:
        return "Read-only file system";
    case ENOSPC:
    case EDQUOT:
        return "No space left on device";
    default:
        return std::generic_category().message(error);
    }
}

void failFileCallForTesting(FileCall call, int error) {
    injected()[static_cast<size_t>(call)].store(error, std::memory_order_relaxed);
}

int injectedFileError(FileCall call) { return injected()[static_cast<size_t>(call)].load(std::memory_order_relaxed); }

}  // namespace spreadsheet::services::persistence
