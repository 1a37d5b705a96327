#pragma once
// A reader that reads the table at each break of a long change running on a
// worker or made by a call on the test's thread (through the handle's
// historyStepBreakHook), for tests of what a read between two slices sees.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "c_api/spreadsheet_c_full/package.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/storage/sheet.h"

namespace c_api_test {

// Has the next change of a paged table's columns made in slices (a range
// written or cleared, a Replace All, and their undo and redo) take `pages`
// pages of a column between two breaks: such a change sizes its slices as
// it starts by how long pages took to rewrite lately in this process, which
// this notes as its own, whatever the machine's load. A table of a few
// pages then has several slices of several pages, as a long one has on an
// idle machine, where a busy one would have cut it into a slice a page.
inline void pagedSlicesOf(int64_t pages) {
    using spreadsheet::history::RangeSnapshot;
    // Halfway between the paces that fit `pages` and `pages + 1` pages into
    // the slice's time; each note moves the pace kept a quarter of the way.
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(2 * spreadsheet::history::kSliceAim);
    const auto pace = slice * 2 / (2 * pages + 1);
    for (int note = 0; note < 100; ++note) spreadsheet::storage::Sheet::notePagedRewritePace(1, pace);
    ASSERT_EQ(RangeSnapshot::columnBlockPages(), pages);
}

// The reader and the worker meet at each break: the break notes the step's
// progress, then waits until the reader stands in the lock's line and lets
// it in. Each read is made of calls that each hold the reader side once, so
// each call falls between two slices.
// With `whileMade` the reader also reads each time the step lets readers in
// while it makes a slice's pages (the handle's readersAsideHook): the
// pages are made while it reads.
class BoundaryReader {
public:
    BoundaryReader(SS_Spreadsheet* handle, std::function<std::vector<std::string>()> read, bool whileMade = false)
        : handle(handle), read(std::move(read)) {
        auto* wrapper = static_cast<SpreadsheetWrapper*>(handle);
        // The reader let in: a read starts, and the step goes on once the
        // reader stands in the lock's line or holds it.
        const auto letIn = [this, wrapper] {
            {
                std::lock_guard<std::mutex> guard(mutex);
                ++asked;
            }
            wake.notify_all();
            while (!wrapper->dataLock.readersActive() && !stopped) std::this_thread::yield();
        };
        wrapper->historyStepBreakHook = [this, letIn](double) {
            while (!op.load() && !calling.load()) std::this_thread::yield();
            if (AsyncOperation* operation = op.load()) progress.push_back(ss_async_get_progress(operation));
            letIn();
        };
        if (whileMade)
            wrapper->readersAsideHook = [this, letIn] {
                ++readsWhileMade;
                letIn();
            };
        thread = std::thread([this] { run(); });
    }
    // Ends the reading; call once the step has ended.
    void stop() {
        static_cast<SpreadsheetWrapper*>(handle)->historyStepBreakHook = nullptr;
        static_cast<SpreadsheetWrapper*>(handle)->readersAsideHook = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopped = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
    ~BoundaryReader() { stop(); }

    // Reads at the breaks of `operation` (nullptr: none) until it ends, then
    // stops; the operation's result, the operation destroyed.
    int32_t followToItsEnd(AsyncOperation* operation) {
        if (!operation) return -1;
        op = operation;
        while (!ss_async_is_complete(operation)) std::this_thread::yield();
        stop();
        const int32_t result = ss_async_get_result(operation);
        ss_async_destroy(operation);
        return result;
    }

    // Makes the change `call` makes on this thread, under the writer side
    // (a call that is not started on a worker), reading at its breaks; then
    // stops. The call's result.
    int32_t followCall(const std::function<int32_t()>& call) {
        calling = true;
        const int32_t result = call();
        stop();
        return result;
    }

    // The progress seen at the breaks: between 0 and 1, never going back,
    // and seen at least once per read.
    void expectProgressMovedWithin() const {
        ASSERT_GE(progress.size(), reads.size());
        for (size_t k = 0; k < progress.size(); ++k) {
            EXPECT_GT(progress[k], 0.0f);
            EXPECT_LT(progress[k], 1.0f);
            if (k > 0) {
                EXPECT_GE(progress[k], progress[k - 1]);
            }
        }
    }

    std::atomic<AsyncOperation*> op{nullptr};
    std::atomic<bool> calling{false};
    // Reads asked for while the step made pages (with whileMade).
    std::atomic<int> readsWhileMade{0};
    // What each read saw; the step's progress at each break (none for a call).
    std::vector<std::vector<std::string>> reads;
    std::vector<float> progress;

private:
    void run() {
        int done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(mutex);
                wake.wait(guard, [&] { return stopped || asked > done; });
                if (stopped) return;
                done = asked;
            }
            reads.push_back(read());
        }
    }

    SS_Spreadsheet* handle;
    std::function<std::vector<std::string>()> read;
    std::mutex mutex;
    std::condition_variable wake;
    int asked = 0;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

// The cells of a rectangle read in one call (so between two slices of a
// step), row-major, each as its type and text.
inline std::vector<std::string> rangeTexts(SS_Spreadsheet* handle, const SS_Range& range) {
    std::vector<SS_CellValue> values(size_t(range.end_row - range.start_row + 1) *
                                     size_t(range.end_col - range.start_col + 1));
    int32_t count = 0;
    EXPECT_EQ(ss_get_range_values(handle, &range, values.data(), int32_t(values.size()), &count), 0);
    std::vector<std::string> texts;
    texts.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) texts.push_back(std::to_string(values[size_t(i)].type) + values[size_t(i)].text);
    return texts;
}

// The reads made at the breaks of a step that turns the cells `before` into
// `target` (texts, row-major, `width` cells a row): each read shows every
// row whole, as it was or as it will be, no row a later read sees as it
// was again, and some read falls between two slices (some rows changed,
// not all).
inline void expectWholeRowsChangingInTurn(const std::vector<std::vector<std::string>>& reads,
                                          const std::vector<std::string>& before,
                                          const std::vector<std::string>& target, size_t width) {
    ASSERT_GE(reads.size(), 2u);
    size_t rowsChanging = 0;
    for (size_t row = 0; row * width < before.size(); ++row)
        for (size_t c = 0; c < width; ++c)
            if (before[row * width + c] != target[row * width + c]) {
                ++rowsChanging;
                break;
            }
    size_t changedBefore = 0;
    bool partly = false;
    for (size_t k = 0; k < reads.size(); ++k) {
        const std::vector<std::string>& read = reads[k];
        ASSERT_EQ(read.size(), before.size());
        size_t changed = 0;
        for (size_t row = 0; row * width < before.size(); ++row) {
            size_t changing = 0, newCells = 0;
            for (size_t c = 0; c < width; ++c) {
                const size_t i = row * width + c;
                ASSERT_TRUE(read[i] == before[i] || read[i] == target[i]) << "read " << k << ", cell " << i;
                if (before[i] == target[i]) continue;
                ++changing;
                if (read[i] != before[i]) ++newCells;
            }
            ASSERT_TRUE(newCells == 0 || newCells == changing) << "read " << k << ", row " << row;
            if (changing > 0 && newCells == changing) ++changed;
        }
        EXPECT_GE(changed, changedBefore) << "read " << k;
        changedBefore = changed;
        if (changed > 0 && changed < rowsChanging) partly = true;
    }
    EXPECT_TRUE(partly) << "no read fell between two slices";
}

// A step started on the worker by `start` (its operation through the out
// parameter), read by `read` at each of its breaks: it ends well, leaves
// `to`, and every read shows whole rows between `from` and `to`
// (expectWholeRowsChangingInTurn); with `progressMoves`, its progress also
// moved before the end.
inline void expectReadWholeAtBreaks(SS_Spreadsheet* handle, const std::function<std::vector<std::string>()>& read,
                                    const std::function<int32_t(AsyncOperation**)>& start,
                                    const std::vector<std::string>& from, const std::vector<std::string>& to,
                                    size_t width, bool progressMoves, bool whileMade = false) {
    BoundaryReader reader(handle, read, whileMade);
    AsyncOperation* op = nullptr;
    ASSERT_EQ(start(&op), 0) << ss_get_last_error(handle);
    EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(handle);
    EXPECT_TRUE(read() == to);
    expectWholeRowsChangingInTurn(reader.reads, from, to, width);
    if (progressMoves) reader.expectProgressMovedWithin();
    if (whileMade) {
        EXPECT_GT(reader.readsWhileMade.load(), 0) << "no read while pages were made";
    }
}

// The same for a change made by `call` on this thread (not on a worker):
// the readers get in between its slices while it runs.
inline void expectReadWholeBetweenCallSlices(SS_Spreadsheet* handle,
                                             const std::function<std::vector<std::string>()>& read,
                                             const std::function<int32_t()>& call,
                                             const std::vector<std::string>& from, const std::vector<std::string>& to,
                                             size_t width, bool whileMade = false) {
    BoundaryReader reader(handle, read, whileMade);
    EXPECT_EQ(reader.followCall(call), 0) << ss_get_last_error(handle);
    EXPECT_TRUE(read() == to);
    expectWholeRowsChangingInTurn(reader.reads, from, to, width);
    if (whileMade) {
        EXPECT_GT(reader.readsWhileMade.load(), 0) << "no read while pages were made";
    }
}

}  // namespace c_api_test
