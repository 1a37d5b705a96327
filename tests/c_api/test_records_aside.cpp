// A long change of a paged table's columns keeps what it wrote over (its
// undo's record) with the readers let in: once a slice's pages are in
// place, the table is whole, and the record is the step's own. Its undo
// reads that record the same way before it puts a slice back. A reader let
// in at any of those moments, or between two slices, sees every row whole,
// as it was or as the change leaves it; and the last slice's record is
// kept after its pages are in place, so a reader sees the whole change
// made before the step ends. The undo and redo end exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "boundary_reader.h"
#include "c_api/spreadsheet_c_full/tamborix.h"
#include "c_api_fixture.h"
#include "paged_table.h"

namespace {

using c_api_test::CApiTest;

// Pages enough for several slices of a column write (a few pages each).
constexpr int kRows = 100000;

// A header, then a key, a code (none on every fifth row) and an amount.
std::string tableText() {
    std::string text = "key,code,amount\n";
    for (int i = 0; i < kRows; ++i)
        text += "k" + std::to_string(i) + "," + (i % 5 == 0 ? "" : "c" + std::to_string(i % 7)) + "," +
                std::to_string(i * 3) + "\n";
    return text;
}

class RecordsAsideTest : public CApiTest {
protected:
    SS_Spreadsheet* pagedTable() {
        SS_Spreadsheet* handle = ss_create();
        handles_.push_back(handle);
        c_api_test::loadPadded(handle, writeFile("records.csv", tableText()), kRows + 1);
        ss_clear_history(handle);
        return handle;
    }
};

TEST_F(RecordsAsideTest, AReaderSeesEachSliceWholeAndTheWholeChangeBeforeItEndsAndTheStepsEndExact) {
    SS_Spreadsheet* h = pagedTable();
    // The code and amount columns of every row, in one call.
    constexpr size_t kWidth = 2;
    const auto readAll = [&] { return c_api_test::rangeTexts(h, SS_Range{0, 1, kRows, 2}); };
    const std::vector<std::string> loaded = readAll();
    const std::string text = std::to_string(SS_VALUE_TEXT);

    struct Change {
        const char* name;
        std::function<int32_t(AsyncOperation**)> start;
        std::function<void(std::vector<std::string>&)> applied;  // the model of the change
    };
    const SS_Range amounts{1, 2, kRows, 2};
    SS_SearchOptions codes{};
    codes.search_range = {0, 1, -1, 1};
    codes.match_case = true;
    const std::vector<Change> changes = {
        {"one text over the amount column, a batch ended on the worker",
         [&](AsyncOperation** op) {
             EXPECT_EQ(ss_begin_batch(h, "Column write"), 0);
             EXPECT_EQ(ss_set_range_value(h, &amounts, SS_VALUE_TEXT, "w", 0, false), 0) << ss_get_last_error(h);
             return ss_end_batch_async(h, op);
         },
         [&](std::vector<std::string>& cells) {
             for (size_t row = 1; row <= size_t(kRows); ++row) cells[row * kWidth + 1] = text + "w";
         }},
        {"Replace All of c by R in the code column on the worker",
         [&](AsyncOperation** op) { return ss_replace_all_async(h, "c", "R", &codes, nullptr, nullptr, op); },
         [&](std::vector<std::string>& cells) {
             for (size_t row = 1; row <= size_t(kRows); ++row)
                 if (cells[row * kWidth].rfind(text + "c", 0) == 0) cells[row * kWidth][text.size()] = 'R';
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        std::vector<std::string> changed = loaded;
        change.applied(changed);
        ASSERT_NE(changed, loaded);
        // Each step on the worker, read at its breaks and while it works
        // with the readers let in.
        const auto followed = [&](const std::function<int32_t(AsyncOperation**)>& start,
                                  const std::vector<std::string>& from, const std::vector<std::string>& to) {
            c_api_test::BoundaryReader reader(h, readAll, true);
            AsyncOperation* op = nullptr;
            EXPECT_EQ(start(&op), 0) << ss_get_last_error(h);
            EXPECT_EQ(reader.followToItsEnd(op), 0) << ss_get_last_error(h);
            EXPECT_TRUE(readAll() == to);
            c_api_test::expectWholeRowsChangingInTurn(reader.reads, from, to, kWidth);
            EXPECT_GT(reader.readsWhileMade.load(), 0);
            return reader.reads;
        };
        const auto reads = followed(change.start, loaded, changed);
        EXPECT_TRUE(std::find(reads.begin(), reads.end(), changed) != reads.end())
            << "no reader saw the change whole while its last record was kept";
        followed([&](AsyncOperation** op) { return ss_undo_async(h, op); }, changed, loaded);
        followed([&](AsyncOperation** op) { return ss_redo_async(h, op); }, loaded, changed);
        ASSERT_EQ(ss_undo(h), 0) << ss_get_last_error(h);
        EXPECT_TRUE(readAll() == loaded);
    }
}

}  // namespace
