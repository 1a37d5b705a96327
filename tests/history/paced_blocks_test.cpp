// A long step worked through in slices of blocks taken together: every
// block is worked on once, in order, each slice within the bound; the
// breaks between slices report a share that only grows; a slice that fails
// ends the step. How many blocks go together follows the clock, so nothing
// here depends on it beyond the bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "spreadsheet/history/range_snapshot.h"
#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::history::boundBlocksTogether;
using spreadsheet::history::forEachBlockPaced;

struct PacedRun {
    std::vector<std::pair<size_t, size_t>> slices;
    std::vector<double> shares;
    bool result = false;
};

PacedRun runPaced(size_t count, size_t most, size_t failAt = SIZE_MAX) {
    PacedRun run;
    run.result = forEachBlockPaced(
        count, most, [&](double share) { run.shares.push_back(share); },
        [&](size_t first, size_t end) {
            run.slices.emplace_back(first, end);
            return !(first <= failAt && failAt < end);
        });
    return run;
}

TEST(PacedBlocks, EveryBlockOnceInOrderWithinTheBound) {
    for (const auto& [count, most] : std::vector<std::pair<size_t, size_t>>{{0, 4}, {1, 4}, {7, 1}, {50, 4}, {300, 0}}) {
        SCOPED_TRACE(testing::Message() << count << " blocks, at most " << most);
        const PacedRun run = runPaced(count, most);
        EXPECT_TRUE(run.result);
        size_t next = 0;
        for (const auto& [first, end] : run.slices) {
            EXPECT_EQ(first, next);
            EXPECT_GT(end, first);
            EXPECT_LE(end - first, std::max<size_t>(most, 1));
            next = end;
        }
        EXPECT_EQ(next, count);
        // A break between every two slices, the share of the blocks before it.
        ASSERT_EQ(run.shares.size(), run.slices.empty() ? 0 : run.slices.size() - 1);
        for (size_t k = 0; k < run.shares.size(); ++k)
            EXPECT_DOUBLE_EQ(run.shares[k], double(run.slices[k + 1].first) / double(count));
    }
    // The first slice is a block alone: a step that may be slow is not
    // guessed cheap.
    EXPECT_EQ(runPaced(10, 4).slices.front(), std::make_pair(size_t{0}, size_t{1}));
}

TEST(PacedBlocks, TheProcessBoundHoldsOverWhatIsAskedAndALaterSliceIsNotWorkedAfterAFailure) {
    const size_t before = boundBlocksTogether(1);
    const PacedRun alone = runPaced(20, 4);
    boundBlocksTogether(before);
    ASSERT_EQ(alone.slices.size(), 20u);
    for (size_t k = 0; k < 20; ++k) EXPECT_EQ(alone.slices[k], std::make_pair(k, k + 1));

    const PacedRun failed = runPaced(40, 4, 9);
    EXPECT_FALSE(failed.result);
    ASSERT_FALSE(failed.slices.empty());
    const auto [first, end] = failed.slices.back();
    EXPECT_TRUE(first <= 9 && 9 < end);
}

TEST(PacedBlocks, AColumnWritesBlocksFollowThePaceOfPagesBothWays) {
    using spreadsheet::history::RangeSnapshot;
    using spreadsheet::storage::Sheet;
    using namespace std::chrono_literals;
    // Pages as slow as on a busy machine: a block is a page.
    for (int i = 0; i < 20; ++i) Sheet::notePagedRewritePace(8, 8 * 200ms);
    EXPECT_EQ(RangeSnapshot::columnBlockPages(), 1);
    // Half way back: as many pages as fit twice the aim (32 ms at 6 ms a page).
    for (int i = 0; i < 40; ++i) Sheet::notePagedRewritePace(4, 4 * 6ms);
    EXPECT_EQ(RangeSnapshot::columnBlockPages(), 5);
    // Quick pages again: the blocks are whole.
    for (int i = 0; i < 40; ++i) Sheet::notePagedRewritePace(8, 8 * 1ms);
    EXPECT_EQ(RangeSnapshot::columnBlockPages(), RangeSnapshot::kColumnBlockPages);
}

}  // namespace
