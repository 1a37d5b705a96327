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

std::string saveErrorReason(FileCall call, int error, const std::filesystem::path& target) {
    const bool inFolder = call == FileCall::CreateTemporary || call == FileCall::Rename;
    if (!inFolder || (error != EACCES && error != EPERM)) return fileErrorReason(call, error);
    // The folder as a whole path: "." or "data" alone would not say which.
    std::filesystem::path folder = target.parent_path();
    std::error_code ec;
    std::filesystem::path whole = std::filesystem::absolute(folder.empty() ? "." : folder, ec).lexically_normal();
    if (!ec) folder = whole;
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    return fileErrorReason(call, error) + " for the folder " + folder.string() +
           ", where the save writes a temporary file";
}

void failFileCallForTesting(FileCall call, int error) {
    injected()[static_cast<size_t>(call)].store(error, std::memory_order_relaxed);
}

int injectedFileError(FileCall call) { return injected()[static_cast<size_t>(call)].load(std::memory_order_relaxed); }

}  // namespace spreadsheet::services::persistence
