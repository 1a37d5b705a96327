#include "spreadsheet/core/platform_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spreadsheet/core/errors/exceptions.h"

namespace spreadsheet::core {

namespace {

constexpr size_t kMaxTempPathLength = 4096;

[[noreturn]] void refuse(const std::filesystem::path& folder, const std::string& why) {
    throw errors::EngineException("Cannot use private temporary folder " + folder.string() + ": " + why);
}

}  // namespace

std::filesystem::path sharedTempFolder() {
    const char* fromEnvironment = std::getenv("TMPDIR");
    if (fromEnvironment != nullptr) {
        std::string text(fromEnvironment);
        if (!text.empty() && text.size() <= kMaxTempPathLength && text.front() == '/') return text;
    }
    // On disk and kept across restarts, where /tmp is often held in memory
    // and emptied at each start.
    return "/var/tmp";
}

std::filesystem::path privateTempFolder() {
    const uid_t uid = geteuid();
    std::filesystem::path folder = sharedTempFolder() / ("tamborix-" + std::to_string(uid));

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) refuse(folder, std::strerror(errno));

    // Check the folder through a descriptor opened without following links, so
    // the folder checked is the folder used.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        refuse(folder, error == ELOOP || error == ENOTDIR ? "not a folder" : std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        refuse(folder, std::strerror(error));
    }
    if (info.st_uid != uid) {
        ::close(fd);
        refuse(folder, "owned by another user");
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        int error = errno;
        ::close(fd);
        refuse(folder, std::strerror(error));
    }
    ::close(fd);
    return folder;
}

}  // namespace spreadsheet::core
