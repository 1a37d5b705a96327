// Nothing of a paged table's store outlives the process that held it: after
// File > Exit answered "No" or "Yes" in the application, and after
// ss_destroy and ss_shutdown followed at once by the end of a program of the
// C interface, and after the end of a program with its table still open.
// The process's end waits for the store's removal a while and
// hands what remains (a long table's thousands of page files) to a process
// that finishes it; no later start is needed. A store another live process
// holds (this test's own) is never touched by any of them. What a killed
// process left is swept by the next start of the engine, whatever it loads.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "spreadsheet/services/persistence/csv_handler.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "storage_paged/temp_folder.h"
#include "support/wait_scale.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using spreadsheet::core::types::CellValue;
using spreadsheet::storage::paged::PagedStorage;

// A child's environment: this process's, and for a child that ends with
// its table open on purpose, the leak checker of a sanitizer build told to
// stay silent (options added to those already set): what the open table
// holds is not freed at the end, and a report would end the child with 1.
std::vector<std::string> childEnvironment(bool tableLeftOpen) {
    constexpr const char* kLeakOptions[] = {"ASAN_OPTIONS", "LSAN_OPTIONS"};
    std::vector<std::string> entries;
    std::set<std::string> extended;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        for (const char* name : kLeakOptions) {
            const std::string prefix = std::string(name) + "=";
            if (!tableLeftOpen || !text.starts_with(prefix)) continue;
            text += text.size() > prefix.size() ? ":detect_leaks=0" : "detect_leaks=0";
            extended.insert(name);
        }
        entries.push_back(std::move(text));
    }
    if (tableLeftOpen)
        for (const char* name : kLeakOptions)
            if (!extended.contains(name)) entries.push_back(std::string(name) + "=detect_leaks=0");
    return entries;
}

// The child's exit code, or -1 when it did not end normally.
int runChild(const std::string& mode, const fs::path& file, const std::string& extra = {},
             bool tableLeftOpen = false) {
    std::vector<std::string> args = {QUIT_STORES_CHILD, mode, file.string()};
    if (!extra.empty()) args.push_back(extra);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = childEnvironment(tableLeftOpen);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QuitStores : public ::testing::Test {
protected:
    void SetUp() override { useTmpFolder("tmp"); }
    void TearDown() override { tmpdir_.reset(); }

    // Points $TMPDIR, for this process and the children it starts, at a new
    // folder of the test's: no store a child left elsewhere is swept by the
    // next child's start.
    void useTmpFolder(const std::string& name) {
        tmp_ = folder_.path() / name;
        fs::create_directories(tmp_);
        tmpdir_.reset();
        tmpdir_ = std::make_unique<tamborix::test::ScopedTmpdir>(tmp_.string());
    }

    fs::path storesFolder() const {
        return tmp_ / ("tamborix-" + std::to_string(::geteuid())) / "tamborix" / "paged";
    }
    std::set<std::string> storeEntries() const {
        std::set<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(storesFolder(), error), end; !error && it != end; it.increment(error))
            names.insert(it->path().filename().string());
        return names;
    }

    // Waits, within a generous bound, until the stores' folder holds `names`:
    // the process finishing a removal may still run after the child's end.
    bool waitForEntries(const std::set<std::string>& names) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60) * tamborix::test::waitScale();
        while (storeEntries() != names && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return storeEntries() == names;
    }

    // A file of the paged threshold's size: rows "<row>,<tag>" under a
    // header, then padding: a line end every 256 KiB of a sparse file (it
    // costs no disk, and the padding's rows stay short enough to be cheap).
    fs::path writePagedFile(const std::string& name) const {
        const fs::path path = folder_.path() / name;
        constexpr auto kSize = static_cast<std::streamoff>(
            spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        std::ofstream out(path, std::ios::binary);
        out << "id,tag\n";
        for (int row = 1; row <= 12000; ++row) out << row << ",tag" << row % 7 << "\n";
        for (std::streamoff end = out.tellp() + (std::streamoff{1} << 18); end < kSize; end += std::streamoff{1} << 18)
            out.seekp(end - 1).put('\n');
        out.close();
        fs::resize_file(path, static_cast<uintmax_t>(kSize));
        return path;
    }

    // Runs the child `mode` on a paged file of its own, with $TMPDIR at a
    // folder of its own (so no later start sweeps what it left), beside a
    // store this process holds there: the child ends with code 0, and once
    // it (and any process finishing a removal) has ended, the stores' folder
    // holds this process's store alone, whose cell still reads as written.
    // `tableLeftOpen`: the child ends with its table open on purpose.
    void expectNothingLeftBy(const std::string& mode, bool tableLeftOpen = false) {
        SCOPED_TRACE(mode);
        useTmpFolder("tmp-" + mode);
        PagedStorage held(storesFolder().string());
        held.create((folder_.path() / "held.csv").string(), 2, 4);
        held.setCellValue(5, 1, CellValue::fromText("kept"));
        held.flush();
        const std::set<std::string> heldOnly = storeEntries();
        ASSERT_EQ(heldOnly.size(), 1u);

        ASSERT_EQ(runChild(mode, writePagedFile(mode + ".csv"), {}, tableLeftOpen), 0)
            << "the table was not held in pages, or the child did not take its road to the end";
        EXPECT_TRUE(waitForEntries(heldOnly)) << storeEntries().size() << " entries";
        EXPECT_EQ(held.getCellValue(5, 1).toString(), "kept");
    }

    tamborix::test::TempFolder folder_;
    fs::path tmp_;
    std::unique_ptr<tamborix::test::ScopedTmpdir> tmpdir_;
};

// Each way of ending, run in a process of its own beside a store this
// process holds: the child's table was in pages (its exit code says so), and
// after its end, with no sweep of anyone's, the stores' folder holds this
// process's store alone, whose cell still reads as written.
TEST_F(QuitStores, NothingOfTheTablesStoreOutlivesTheProcessAndAHeldStoreIsLeft) {
    for (const char* mode : {"window-no", "window-yes", "destroy"}) expectNothingLeftBy(mode);
    // The "Yes" road wrote the table back to its file, the edit included.
    std::ifstream saved(folder_.path() / "window-yes.csv");
    std::string header, first;
    std::getline(saved, header);
    std::getline(saved, first);
    EXPECT_EQ(first, "1,edited");
}

// A program that ends (a return from main) with its paged table still open,
// or with a load still writing one, leaves nothing of it once it and the
// process finishing the removal have ended, whether the table is let go
// during the end (a static object's destructor) or never; a store this
// process holds beside it is left.
TEST_F(QuitStores, AStoreStillOpenAtTheProcesssEndGoesWithIt) {
    for (const char* mode : {"open", "destroy-late", "loading"}) expectNothingLeftBy(mode, true);
}

// A process killed with a paged table open leaves its store; the next start
// of the engine takes it away in the background while a small table is
// loaded and open (the child waits for it with its table open).
TEST_F(QuitStores, AKilledProcesssStoreIsSweptByTheNextStartThatLoadsASmallTable) {
    ASSERT_EQ(runChild("kill", writePagedFile("killed.csv")), -1) << "the child was not killed with its table in pages";
    ASSERT_EQ(storeEntries().size(), 1u);
    const fs::path small = folder_.path() / "small.csv";
    std::ofstream(small) << "a,b\n1,2\n";
    EXPECT_EQ(runChild("small", small, storesFolder().string()), 0) << "the killed process's store was left";
    EXPECT_TRUE(waitForEntries({}));
}

}  // namespace
