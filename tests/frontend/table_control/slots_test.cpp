// Status slots of a grid and the labels of indexing progress.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "grid/grid.h"
#include "platform/headless.h"
#include "platform/system.h"
#include "shell/background_operations.h"

namespace {

// Checks how indexing progress becomes a status line and how a grid's three status slots are
// taken, labelled, freed and completed. The text test feeds hand-made status records through
// FormatStatusText and compares whole strings, so wording, rounding and fallbacks are all pinned.
// The slot tests each work on a fresh grid and read the slot array directly after every step, with
// the headless clock moved by hand so that elapsed times come out exact.
SS_IndexingStatus Status(int completed, int total, int current, float progress) {
    SS_IndexingStatus s;
    // Zeroes the whole record first, so a field not assigned below never holds a random value.
    std::memset(&s, 0, sizeof s);
    s.completed_columns = completed;
    s.total_columns = total;
    s.current_column = current;
    s.progress = progress;
    return s;
}

TEST(StatusTexts, OneRowPerKindAndPhase) {
    // A progress of 0.456 is 45.6 percent, which the expected texts round to 46%.
    const SS_IndexingStatus counted = Status(2, 5, 3, 0.456f);
    const SS_IndexingStatus noTotal = Status(0, 0, 3, 0.456f);
    // A current column of -1 stands for none: kind 3 then drops "Col 3", while kind 2 still shows
    // 2/5.
    const SS_IndexingStatus noColumn = Status(2, 5, -1, 0.456f);
    // Phases 1, 2 and 3 give the starting, running and finished texts. Other phases, such as 0, 7
    // or 9, expect a general text of the kind, and kinds 9 and 12 expect the bare percentage even
    // in phases 1 and 3.
    struct Case {
        int kind;
        int phase;
        const SS_IndexingStatus* status;
        const char* text;
    } cases[] = {
        {0, 1, &counted, "Preparing to index..."},
        {0, 2, &counted, "Indexing: 2/5 (46%)"},
        {0, 2, &noTotal, "Indexing: 46%"},
        {0, 2, &noColumn, "Indexing: 46%"},  // kind 0 counts only with a current column
        {0, 3, &counted, "\xE2\x9C\x93 Ready"},
        {0, 7, &counted, "Processing..."},
        {2, 1, &counted, "Indexing..."},
        {2, 2, &counted, "Indexing: 2/5 (46%)"},
        {2, 2, &noColumn, "Indexing: 2/5 (46%)"},
        {2, 2, &noTotal, "Indexing: 46%"},
        {2, 3, &counted, "\xE2\x9C\x93 All indexes built"},
        {2, 0, &counted, "Indexing..."},
        {3, 1, &counted, "Rebuilding..."},
        {3, 2, &counted, "Rebuilding: Col 3 (46%)"},
        {3, 2, &noColumn, "Rebuilding: 46%"},
        {3, 3, &counted, "\xE2\x9C\x93 Rebuilt: Col 3"},
        {3, 3, &noColumn, "\xE2\x9C\x93 Index rebuilt"},
        {3, 9, &counted, "Rebuilding..."},
        {4, 1, &counted, "Rebuilding..."},
        {4, 2, &counted, "Rebuilding: 2/5 (46%)"},
        {4, 2, &noTotal, "Rebuilding: 46%"},
        {4, 3, &counted, "\xE2\x9C\x93 All indexes rebuilt"},
        {4, 0, &counted, "Rebuilding..."},
        {1, 1, &counted, "Building index..."},
        {5, 2, &counted, "Building: Col 3 (46%)"},
        {6, 2, &noColumn, "Building: 46%"},
        {7, 3, &counted, "\xE2\x9C\x93 Built: Col 3"},
        {8, 3, &noColumn, "\xE2\x9C\x93 Index built"},
        {8, 0, &counted, "Building index..."},
        {9, 1, &counted, "Operation: 46%"},
        {12, 3, &counted, "Operation: 46%"},
    };
    for (const Case& c : cases) {
        char buffer[kStatusTextCapacity];
        FormatStatusText(c.kind, c.status, c.phase, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text) << "kind " << c.kind << " phase " << c.phase;
    }
}

class SlotsTest : public ::testing::Test {
protected:
    void SetUp() override { grid_ = CreateGrid(3, 3); }
    void TearDown() override { DestroyGrid(grid_); }
    ExcelGrid* grid_ = nullptr;
};

TEST_F(SlotsTest, AllocateAndFree) {
    Headless_AdvanceClock(1000);
    EXPECT_EQ(AllocateSlot(grid_), 0);
    EXPECT_EQ(grid_->asyncSlots[0].startTick, GetTickCount());
    EXPECT_EQ(AllocateSlot(grid_), 1);
    EXPECT_EQ(AllocateSlot(grid_), 2);
    // With slots 0 to 2 taken, a fourth request gets -1 and must leave the count at 3.
    EXPECT_EQ(AllocateSlot(grid_), -1);
    EXPECT_EQ(grid_->asyncOperationCount, 3);

    // Indexes outside the array are ignored and must not lower the count.
    FreeSlot(grid_, 5);
    FreeSlot(grid_, -1);
    EXPECT_EQ(grid_->asyncOperationCount, 3);
    SetSlotProgress(grid_, 1, 0.5f);
    SetSlotLabelAscii(grid_, 1, "busy");
    FreeSlot(grid_, 1);
    // The second free must not count down again, or the total would fall to 1 with two slots still
    // active.
    FreeSlot(grid_, 1);  // already inactive
    EXPECT_EQ(grid_->asyncOperationCount, 2);
    EXPECT_FALSE(grid_->asyncSlots[1].active);
    EXPECT_EQ(grid_->asyncSlots[1].label[0], 0);
    EXPECT_EQ(grid_->asyncSlots[1].progress, 0.0f);

    // A freed slot is found again and comes back cleared.
    grid_->asyncSlots[1].completed = 1;
    EXPECT_EQ(AllocateSlot(grid_), 1);
    EXPECT_EQ(grid_->asyncSlots[1].completed, 0);

    // Completion: result text, inactive at once.
    Headless_AdvanceClock(1500);
    // Time runs from the slot's second allocation, 1500 ms ago, hence 1.5s. Completing also lowers
    // the count from 3 to 2, with no FreeSlot call.
    CompleteSlot(grid_, 1);
    EXPECT_FALSE(grid_->asyncSlots[1].active);
    EXPECT_TRUE(grid_->asyncSlots[1].completed);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[1].result), u"\u2713 1.5s");
    EXPECT_EQ(grid_->asyncOperationCount, 2);
}

TEST_F(SlotsTest, LabelsAreCutAt31Units) {
    ASSERT_EQ(AllocateSlot(grid_), 0);
    const std::u16string longLabel(40, u'x');
    SetSlotLabel(grid_, 0, longLabel.c_str());
    EXPECT_EQ(std::u16string(grid_->asyncSlots[0].label), longLabel.substr(0, 31));
    // A pair of surrogates is never split at the cut.
    std::u16string pair = std::u16string(30, u'y') + u"\U0001F600";
    // This text is 32 units long, so a plain cut at 31 would keep half of the pair; the whole pair
    // is dropped and 30 units remain.
    SetSlotLabel(grid_, 0, pair.c_str());
    EXPECT_EQ(std::u16string(grid_->asyncSlots[0].label), std::u16string(30, u'y'));
    SetSlotLabel(grid_, 7, u"ignored");
    // Index 3 is just past the last slot, so the call changes nothing and slot 0 keeps its zero
    // progress.
    SetSlotProgress(grid_, 3, 1.0f);
    EXPECT_EQ(grid_->asyncSlots[0].progress, 0.0f);
}

}  // namespace
