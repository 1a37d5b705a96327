// Saves, edits and background changes on one paged table, run in exact
// interleavings: each thread is held at the step of the data lock that
// matters (lock_steps.h) and let go when the test says, so that no timing
// decides the order. Every call must return (a generous bound turns a hang
// into a failure), and every file must hold a state the table had, with
// every edit that reads showed before its save began.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c_api/spreadsheet_c_full/lock_steps.h"
#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_paged.h"
#include "c_api/spreadsheet_c_full/spreadsheet_c_save.h"
#include "c_api_fixture.h"
#include "spreadsheet/services/persistence/csv_handler.h"

namespace {

using c_api_test::CApiTest;
using spreadsheet::c_api::LockStep;

// A bound only against a hang: what is waited for never depends on time.
constexpr auto kHang = std::chrono::seconds(300);

[[noreturn]] void hang(const std::string& what) {
    std::fprintf(stderr, "A call hangs: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// The threads of an interleaving; a thread the engine starts has no name
// until a step names it.
enum class Role { Unnamed, SaveA, SaveB, RowEdit, Replacer, Undo };

const char* nameOf(Role role) {
    switch (role) {
        case Role::Unnamed: return "an unnamed thread";
        case Role::SaveA: return "save A";
        case Role::SaveB: return "save B";
        case Role::RowEdit: return "the row edit";
        case Role::Replacer: return "the Replace All caller";
        case Role::Undo: return "the undo worker";
    }
    return "?";
}

thread_local Role tRole = Role::Unnamed;

// The steps threads reached, the holds set on them and the calls that ended
// in one interleaving. Installed as the hook once, for every test: a thread
// the engine still runs after an interleaving finds no hold.
class Stops {
public:
    // Starts an interleaving: nothing reached, held or named yet.
    Stops() {
        static const bool installed = (spreadsheet::c_api::setLockStepHook(&Stops::arrive), true);
        (void)installed;
        std::lock_guard<std::mutex> guard(boardMutex());
        board() = this;
    }
    // Lets every held thread go and waits for the threads of the interleaving.
    ~Stops() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            holds_.clear();
            changed_.notify_all();
        }
        for (auto& thread : threads_) thread.join();
        std::lock_guard<std::mutex> guard(boardMutex());
        board() = nullptr;
    }
    Stops(const Stops&) = delete;
    Stops& operator=(const Stops&) = delete;

    // The next thread without a name to reach one of the steps is named `role`.
    void name(std::initializer_list<LockStep> steps, Role role) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (LockStep step : steps) naming_[step] = role;
    }
    // The next time `role` reaches `step` it waits there until letGo.
    void hold(Role role, LockStep step) {
        std::lock_guard<std::mutex> guard(mutex_);
        holds_.insert({role, step});
    }
    // Lets a thread held at the step go, or takes the hold back when none came.
    void letGo(Role role, LockStep step) {
        std::lock_guard<std::mutex> guard(mutex_);
        holds_.erase({role, step});
        changed_.notify_all();
    }
    // Waits until `role` reached one of the steps.
    void awaitAny(Role role, std::initializer_list<LockStep> steps) {
        std::unique_lock<std::mutex> guard(mutex_);
        const auto reached = [&] {
            for (LockStep step : steps)
                if (reached_.count({role, step})) return true;
            return false;
        };
        if (!changed_.wait_for(guard, kHang, reached)) hang(std::string(nameOf(role)) + " never reached its step");
    }
    void await(Role role, LockStep step) { awaitAny(role, {step}); }

    // Runs `call` on a thread named `role`; its code is kept for awaitDone.
    void run(Role role, std::function<int32_t()> call) {
        threads_.emplace_back([this, role, call = std::move(call)] {
            tRole = role;
            const int32_t code = call();
            std::lock_guard<std::mutex> guard(mutex_);
            done_[role] = code;
            changed_.notify_all();
        });
    }
    // The code of the call run as `role`, once it returned.
    int32_t awaitDone(Role role) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!changed_.wait_for(guard, kHang, [&] { return done_.count(role) > 0; }))
            hang(std::string(nameOf(role)) + " never returned");
        return done_[role];
    }

private:
    static std::mutex& boardMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static Stops*& board() {
        static Stops* current = nullptr;
        return current;
    }

    static void arrive(LockStep step) {
        Stops* self;
        {
            std::lock_guard<std::mutex> guard(boardMutex());
            self = board();
        }
        // Between two interleavings, or a thread of none: nothing to do. A
        // thread of an interleaving reaches its steps while it runs.
        if (self) self->reach(step);
    }

    void reach(LockStep step) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (tRole == Role::Unnamed) {
            auto named = naming_.find(step);
            if (named != naming_.end()) {
                tRole = named->second;
                for (auto it = naming_.begin(); it != naming_.end();)
                    it = it->second == tRole ? naming_.erase(it) : std::next(it);
            }
        }
        const std::pair<Role, LockStep> at{tRole, step};
        reached_.insert(at);
        changed_.notify_all();
        changed_.wait(guard, [&] { return holds_.count(at) == 0; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<LockStep, Role> naming_;
    std::set<std::pair<Role, LockStep>> holds_;
    std::set<std::pair<Role, LockStep>> reached_;
    std::map<Role, int32_t> done_;
    std::vector<std::thread> threads_;
};

// Waits for a background operation to end; its result, the operation freed.
int32_t finish(AsyncOperation* op, const char* what, int32_t* replaced = nullptr) {
    const auto limit = std::chrono::steady_clock::now() + kHang;
    while (!ss_async_is_complete(op)) {
        if (std::chrono::steady_clock::now() > limit) hang(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int32_t result = ss_async_get_result(op);
    if (replaced) *replaced = ss_async_get_replace_count(op);
    ss_async_destroy(op);
    return result;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Line `index` of a file's text (0 is the header).
std::string lineOf(const std::string& text, int index) {
    std::istringstream in(text);
    std::string line;
    for (int i = 0; i <= index && std::getline(in, line); ++i) {
    }
    return line;
}

std::string cellText(SS_Spreadsheet* handle, int row, int column) {
    SS_CellValue value{};
    EXPECT_EQ(ss_get_cell(handle, row, column, &value), SS_OK);
    return value.text;
}

// The saves a thread may make: the whole table, the rows shown, or the
// whole table on a worker of the engine (named at its start).
enum class SaveKind { Whole, Shown, OnWorker };

const char* nameOf(SaveKind kind) {
    switch (kind) {
        case SaveKind::Whole: return "ss_save_csv";
        case SaveKind::Shown: return "ss_save_csv_visible";
        case SaveKind::OnWorker: return "ss_save_csv_async";
    }
    return "?";
}

int32_t save(SS_Spreadsheet* handle, SaveKind kind, const std::string& path) {
    switch (kind) {
        case SaveKind::Whole: return ss_save_csv(handle, path.c_str());
        case SaveKind::Shown: return ss_save_csv_visible(handle, path.c_str());
        case SaveKind::OnWorker: {
            AsyncOperation* op = nullptr;
            if (ss_save_csv_async(handle, path.c_str(), 0, &op) != SS_OK) return SS_ERROR_NOT_INITIALIZED;
            return finish(op, "a save on a worker");
        }
    }
    return SS_ERROR_NOT_INITIALIZED;
}

constexpr int kRows = 12000;

class SaveInterleavingsTest : public CApiTest {
protected:
    // A header and kRows rows "<i>,v<i>", in pages: the file is padded to the
    // paged size with bytes that cost no disk, and the padding's one cell is
    // cleared.
    SS_Spreadsheet* pagedTable() {
        std::string text = "id,v\n";
        for (int i = 1; i <= kRows; ++i) text += std::to_string(i) + ",v" + std::to_string(i) + "\n";
        const std::string path = writeFile("paged.csv", text);
        std::filesystem::resize_file(path, spreadsheet::services::persistence::CSVDataHandler::kPagedImportThreshold);
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        EXPECT_EQ(ss_load_csv(handle, path.c_str()), SS_OK) << ss_get_last_error(handle);
        EXPECT_EQ(ss_get_storage_mode(handle), 1);
        EXPECT_EQ(ss_clear_cell(handle, kRows + 1, 0), SS_OK);
        EXPECT_EQ(ss_cache_set_enabled(handle, 0), SS_OK);
        ss_clear_history(handle);
        return handle;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
};

// Save A reads; a row edit waits for it holding the writers' turn; save B
// starts behind the row edit; then A ends. All three return; A's file holds
// the table before the row edit, B's the table after it.
TEST_F(SaveInterleavingsTest, TwoSavesAndAWaitingRowEditAllReturnAndEachFileHoldsItsState) {
    SS_Spreadsheet* handle = pagedTable();
    const SaveKind kinds[] = {SaveKind::Shown, SaveKind::Whole, SaveKind::OnWorker};
    for (int round = 0; round < 18; ++round) {
        const SaveKind kindB = kinds[round % 3];
        const bool insert = round % 2 == 0;
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", B " + nameOf(kindB) +
                     (insert ? ", insert" : ", delete"));
        ASSERT_EQ(ss_save_csv(handle, path("before.csv").c_str()), SS_OK);
        ASSERT_EQ(save(handle, kindB, path("before_b.csv")), SS_OK);
        {
            Stops stops;
            stops.hold(Role::SaveA, LockStep::SaveReading);
            stops.run(Role::SaveA, [&] { return ss_save_csv(handle, path("a.csv").c_str()); });
            stops.await(Role::SaveA, LockStep::SaveReading);

            stops.hold(Role::RowEdit, LockStep::WriterWaiting);
            stops.run(Role::RowEdit, [&] { return insert ? ss_insert_rows(handle, 10, 1) : ss_delete_rows(handle, 10, 1); });
            stops.await(Role::RowEdit, LockStep::WriterWaiting);
            stops.letGo(Role::RowEdit, LockStep::WriterWaiting);

            // B stops before the lock, or (a whole-table save looks at the
            // column order first) waits for the row edit as a reader.
            if (kindB == SaveKind::OnWorker) stops.name({LockStep::SaveStarting, LockStep::ReaderWaiting}, Role::SaveB);
            stops.hold(Role::SaveB, LockStep::SaveStarting);
            stops.run(Role::SaveB, [&] { return save(handle, kindB, path("b.csv")); });
            stops.awaitAny(Role::SaveB, {LockStep::SaveStarting, LockStep::ReaderWaiting});
            stops.letGo(Role::SaveB, LockStep::SaveStarting);

            stops.letGo(Role::SaveA, LockStep::SaveReading);
            EXPECT_EQ(stops.awaitDone(Role::SaveA), SS_OK);
            EXPECT_EQ(stops.awaitDone(Role::RowEdit), SS_OK);
            EXPECT_EQ(stops.awaitDone(Role::SaveB), SS_OK);
        }
        ASSERT_EQ(save(handle, kindB, path("after_b.csv")), SS_OK);
        EXPECT_EQ(readAll(path("a.csv")), readAll(path("before.csv")));
        EXPECT_EQ(readAll(path("b.csv")), readAll(path("after_b.csv")));
        EXPECT_NE(readAll(path("b.csv")), readAll(path("before_b.csv")));
    }
}

// An undo on a worker goes for the writer side while the caller of a
// Replace All (the window's thread, which reads ahead of waiting writers)
// holds the reader side and asks for the Replace All's turn. Both end, the
// undo first, and the history holds the Replace All after it.
TEST_F(SaveInterleavingsTest, AReplaceAllStartedBesideAnUndoOnAWorkerEndsAfterIt) {
    SS_Spreadsheet* handle = pagedTable();
    SS_SearchOptions options{};
    options.match_entire_cell = true;
    options.search_values = true;
    options.search_range = {0, 1, -1, 1};
    // Where the undo worker is held: before its turn of the writers, or
    // holding it and about to wait for the readers.
    const LockStep undoHolds[] = {LockStep::WriterAfterSaves, LockStep::WriterWaiting};
    for (int round = 0; round < 16; ++round) {
        const LockStep undoHold = undoHolds[round % 2];
        SCOPED_TRACE("round " + std::to_string(round));
        const int edited = 100 + round, replaced = 5000 + round;
        const std::string find = "v" + std::to_string(replaced);
        const std::string by = "R" + std::to_string(replaced);
        ASSERT_EQ(ss_set_cell_text(handle, edited, 1, "undone"), SS_OK);
        AsyncOperation* undo = nullptr;
        AsyncOperation* replace = nullptr;
        int32_t count = 0;
        {
            Stops stops;
            stops.name({LockStep::WriterAfterSaves}, Role::Undo);
            stops.hold(Role::Undo, undoHold);
            ASSERT_EQ(ss_undo_async(handle, &undo), SS_OK);
            stops.await(Role::Undo, undoHold);

            stops.hold(Role::Replacer, LockStep::TurnReserving);
            stops.run(Role::Replacer, [&] {
                spreadsheet::c_api::HandleLock::markWindowThread();
                return ss_replace_all_async(handle, find.c_str(), by.c_str(), &options, nullptr, nullptr, &replace);
            });
            stops.await(Role::Replacer, LockStep::TurnReserving);
            stops.letGo(Role::Undo, undoHold);
            stops.await(Role::Undo, LockStep::WriterWaiting);
            stops.letGo(Role::Replacer, LockStep::TurnReserving);
            ASSERT_EQ(stops.awaitDone(Role::Replacer), SS_OK);
            EXPECT_EQ(finish(undo, "the undo on a worker"), SS_OK);
            EXPECT_EQ(finish(replace, "the Replace All", &count), SS_OK);
        }
        EXPECT_EQ(count, 1);
        EXPECT_EQ(cellText(handle, edited, 1), "v" + std::to_string(edited));
        EXPECT_EQ(cellText(handle, replaced, 1), by);
        ASSERT_EQ(ss_undo(handle), SS_OK);
        EXPECT_EQ(cellText(handle, replaced, 1), find);
        ASSERT_EQ(ss_redo(handle), SS_OK);
        EXPECT_EQ(cellText(handle, replaced, 1), by);
    }
}

// Save A reads; an edit is queued (reads show it); save B starts; then A
// ends; while B reads, a second edit is queued. A's file holds neither
// edit, B's the first and not the second, and the table both.
TEST_F(SaveInterleavingsTest, ASaveStartedWhileEditsAreQueuedWritesThem) {
    SS_Spreadsheet* handle = pagedTable();
    const SaveKind kinds[] = {SaveKind::Shown, SaveKind::Whole, SaveKind::OnWorker};
    for (int round = 0; round < 18; ++round) {
        const SaveKind kindB = kinds[round % 3];
        SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", B " + nameOf(kindB));
        const int first = 2000 + round, second = 9000 + round;
        const std::string firstText = "between the saves " + std::to_string(round);
        const std::string secondText = "during save B " + std::to_string(round);
        {
            Stops stops;
            stops.hold(Role::SaveA, LockStep::SaveReading);
            stops.run(Role::SaveA, [&] { return ss_save_csv(handle, path("a.csv").c_str()); });
            stops.await(Role::SaveA, LockStep::SaveReading);

            ASSERT_EQ(ss_set_cell_text(handle, first, 1, firstText.c_str()), SS_OK);
            EXPECT_EQ(cellText(handle, first, 1), firstText);

            if (kindB == SaveKind::OnWorker) stops.name({LockStep::SaveStarting}, Role::SaveB);
            stops.hold(Role::SaveB, LockStep::SaveReading);
            stops.run(Role::SaveB, [&] { return save(handle, kindB, path("b.csv")); });
            stops.awaitAny(Role::SaveB, {LockStep::SaveWaitsForEdits, LockStep::SaveReading});
            stops.letGo(Role::SaveA, LockStep::SaveReading);
            stops.await(Role::SaveB, LockStep::SaveReading);

            ASSERT_EQ(ss_set_cell_text(handle, second, 1, secondText.c_str()), SS_OK);
            EXPECT_EQ(cellText(handle, second, 1), secondText);
            stops.letGo(Role::SaveB, LockStep::SaveReading);
            EXPECT_EQ(stops.awaitDone(Role::SaveA), SS_OK);
            EXPECT_EQ(stops.awaitDone(Role::SaveB), SS_OK);
        }
        const std::string fileA = readAll(path("a.csv")), fileB = readAll(path("b.csv"));
        const std::string firstBefore = std::to_string(first) + ",v" + std::to_string(first);
        const std::string secondBefore = std::to_string(second) + ",v" + std::to_string(second);
        EXPECT_EQ(lineOf(fileA, first), firstBefore);
        EXPECT_EQ(lineOf(fileA, second), secondBefore);
        EXPECT_EQ(lineOf(fileB, first), std::to_string(first) + "," + firstText);
        EXPECT_EQ(lineOf(fileB, second), secondBefore);
        EXPECT_EQ(cellText(handle, first, 1), firstText);
        EXPECT_EQ(cellText(handle, second, 1), secondText);
        // Apart from the edits, both files hold the table as it was.
        EXPECT_EQ(fileA.size() + firstText.size() - ("v" + std::to_string(first)).size(), fileB.size());
    }
}

}  // namespace
