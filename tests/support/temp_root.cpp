// Every test binary runs in a temporary folder of its own: made under the
// temporary folder it was started with before its first test, set as
// $TMPDIR for the run, and removed with everything in it after the last.
// What the engine keeps in its per-user folder under $TMPDIR (its stores in
// pages, its caches of indexes and formulas for the files a test opened) is
// then the run's own, and goes with it; a test that asks for the temporary
// folder gets the run's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "spreadsheet/utils/background_queue.h"
#include "support/temp_folder.h"

namespace {

class RunTempFolder : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("tamborix-tests-" + std::to_string(::getpid()));
        tamborix::test::removeFolder(folder_);
        std::filesystem::create_directories(folder_);
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }

    // $TMPDIR keeps naming the removed folder: what the process might still
    // write on its way out fails there instead of landing in the shared one.
    // A table the last test closed may still be freed on the engine's
    // background thread (its index workers joined, its store's files handed
    // to the removals): the run waits for that work first, so that the
    // process does not end in the middle of it, with workers ended but not
    // yet joined, and the folder goes after what was in it.
    void TearDown() override {
        spreadsheet::utils::BackgroundQueue::releases().waitIdle();
        spreadsheet::utils::BackgroundQueue::removals().waitIdle();
        tamborix::test::removeFolder(folder_);
    }

private:
    std::filesystem::path folder_;
};

::testing::Environment* const runTempFolder = ::testing::AddGlobalTestEnvironment(new RunTempFolder);

}  // namespace
