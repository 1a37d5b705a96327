#pragma once
// Folders of the tests in the temporary folder, each removed with everything
// in it when its test is done with it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

namespace tamborix::test {

// Removes the folder and everything in it. A table's store hands its files
// to a thread of the engine that removes them in the background, maybe
// while this runs: whatever that thread took away first fails the walk, so
// it is walked again until the folder is gone.
inline void removeFolder(const std::filesystem::path& folder) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        if (!std::filesystem::exists(folder, error)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A fresh folder for one test under the temporary folder, named
// `<prefix><pid>-<n>`, removed with everything in it afterwards.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "tamborix-paged-test-") {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                (prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        removeFolder(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() { removeFolder(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

namespace detail {

// The running test's folder, and what removes it when the test ends.
class RunningTestFolder : public ::testing::EmptyTestEventListener {
public:
    static RunningTestFolder& instance() {
        // Handed to the test framework, which deletes it at the end of the run.
        static RunningTestFolder* const listener = [] {
            auto* made = new RunningTestFolder;
            ::testing::UnitTest::GetInstance()->listeners().Append(made);
            return made;
        }();
        return *listener;
    }

    const std::filesystem::path& path() {
        if (!folder_) folder_ = std::make_unique<TempFolder>("tamborix-test-");
        return folder_->path();
    }

    void OnTestEnd(const ::testing::TestInfo&) override { folder_.reset(); }

private:
    std::unique_ptr<TempFolder> folder_;
};

}  // namespace detail

// A folder of the running test's own, made at its first use in the test and
// removed with everything in it when the test ends; for helpers that write
// files outside a fixture. Call it from the test's own thread.
inline const std::filesystem::path& runningTestFolder() { return detail::RunningTestFolder::instance().path(); }

}  // namespace tamborix::test
