#include "spreadsheet/core/platform_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage_paged/temp_folder.h"
#include "support/messages.h"

namespace {

namespace fs = std::filesystem;
using spreadsheet::core::privateTempFolder;
using tamborix::test::messageOf;
using tamborix::test::ScopedTmpdir;
using tamborix::test::TempFolder;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(PrivateTempFolder, IsCreatedForTheUserAlone) {
    TempFolder shared;
    ScopedTmpdir tmpdir(shared.str());
    fs::path expected = shared.path() / ("tamborix-" + std::to_string(geteuid()));

    EXPECT_EQ(privateTempFolder(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);

    // A folder of ours left open to others is narrowed again.
    chmod(expected.c_str(), 0777);
    EXPECT_EQ(privateTempFolder(), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
}

TEST(PrivateTempFolder, RefusesWhatAnotherUserCouldControl) {
    TempFolder shared;
    ScopedTmpdir tmpdir(shared.str());
    fs::path expected = shared.path() / ("tamborix-" + std::to_string(geteuid()));

    // A link planted in place of the folder.
    fs::create_directories(shared.path() / "elsewhere");
    fs::create_directory_symlink(shared.path() / "elsewhere", expected);
    EXPECT_NE(messageOf([] { privateTempFolder(); }).find("not a folder"), std::string::npos);
    fs::remove(expected);

    // A folder that belongs to someone else (only root can hand one over).
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    fs::create_directory(expected);
    ASSERT_EQ(chown(expected.c_str(), 65534, 65534), 0);
    EXPECT_NE(messageOf([] { privateTempFolder(); }).find("owned by another user"), std::string::npos);
}

}  // namespace
