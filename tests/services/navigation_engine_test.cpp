/*
 * Checks how a navigation engine jumps between occupied cells and measures the used part of a
 * sheet. The engine reads through a fake storage that counts value reads, so one test can also
 * limit how much a jump looks at. The shared fixture fills A1:A3 and A10, and the expected
 * landings follow from the gap between them. Results are compared as address text.
 */
#include <gtest/gtest.h>

#include "spreadsheet/services/navigation/navigation_engine.h"
#include "support/fake_cell_storage.h"

using namespace spreadsheet::core::types;
using spreadsheet::services::navigation::NavigationEngine;
using tamborix::test::FakeCellStorage;

namespace {

CellAddress A(const char* text) { return parseCellAddress(text); }

class NavigationTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* a : {"A1", "A2", "A3", "A10"}) view.put(a, CellValue::fromInteger(1));
    }
    FakeCellStorage view;
    // The engine is built on a view that SetUp fills only later, so it has to read through the
    // pointer on demand. Declaring view first makes it outlive the engine.
    NavigationEngine engine{&view};
};

}  // namespace

TEST_F(NavigationTest, MovesToEdges) {
    struct Case {
        const char* from;
        int direction;
        const char* to;
    };
    // From A3, the end of a run, the jump crosses the gap to A10. From A20, below all data, going
    // down comes back to the last used row. Row 5 is empty, so C5 runs left to column A, while A2
    // has no used column to its right and stays.
    const Case cases[] = {
        {"A5", NavigationEngine::kUp, "A3"},    {"A3", NavigationEngine::kDown, "A10"},
        {"A10", NavigationEngine::kDown, "A10"}, {"A1", NavigationEngine::kUp, "A1"},
        {"A20", NavigationEngine::kDown, "A10"}, {"C5", NavigationEngine::kLeft, "A5"},
        {"A2", NavigationEngine::kRight, "A2"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine.moveToEdge(A(c.from), c.direction).toString(), c.to) << c.from;
    EXPECT_EQ(engine.moveToEdgeByKey(A("A3"), 0).toString(), "A10") << "key 0 moves down";
    EXPECT_EQ(engine.moveToEdgeByKey(A("A5"), 1).toString(), "A3");
}

TEST_F(NavigationTest, MoveToEdgeReadsOnlyTheCellsItSteps) {
    // A sparse sheet far to the right: the walk is bounded by the used extent,
    // not by the sheet's size, and never asks for every cell.
    view.put("ZZ1", CellValue::fromInteger(2));
    // Reset after the set-up so that only the reads of the jump are counted.
    view.valueReads = 0;
    EXPECT_EQ(engine.moveToEdge(A("A4"), NavigationEngine::kDown).toString(), "A10");
    // From A4 to A10 there are six cells to step through. Ten leaves a little slack but would not
    // cover a scan across the 702 columns up to ZZ.
    EXPECT_LE(view.valueReads, 10);
}

TEST_F(NavigationTest, FindsNextNonEmpty) {
    EXPECT_EQ(engine.findNextNonEmpty(A("A4"), NavigationEngine::kDown).toString(), "A10");
    // Inside a run the move goes to the run's end, so A1 leads to A3 and not to its neighbour A2.
    EXPECT_EQ(engine.findNextNonEmpty(A("A1"), NavigationEngine::kDown).toString(), "A3");
    EXPECT_EQ(engine.findNextNonEmpty(A("A3"), NavigationEngine::kUp).toString(), "A1");
    EXPECT_EQ(engine.findNextNonEmpty(A("A10"), NavigationEngine::kDown).toString(), "A10") << "no move off a run's end";
    EXPECT_EQ(engine.findNextNonEmpty(A("B1"), NavigationEngine::kLeft).toString(), "A1");
    // Every test gets a fresh fixture, so ZZ1 is empty here and the walk ends there only because
    // the columns do.
    EXPECT_EQ(engine.findNextNonEmpty(A("ZX1"), NavigationEngine::kRight).toString(), "ZZ1") << "stops at the edge";
}

TEST(NavigationRegion, FindsTheSurroundingBlock) {
    FakeCellStorage view;
    // A full three by three block, plus E5, which touches it only at the corner of D4.
    for (const char* a : {"B2", "C2", "D2", "B3", "C3", "D3", "B4", "C4", "D4", "E5"}) view.put(a, CellValue::fromText("x"));
    NavigationEngine engine(&view);
    EXPECT_EQ(engine.getCurrentRegion(A("C3")).toString(), "B2:D4") << "a diagonal neighbour does not join";
    EXPECT_EQ(engine.getCurrentRegion(A("F9")).toString(), "F9");
    // The data range starts at A1 although the first occupied cell is B2; only its far end follows
    // the data.
    EXPECT_EQ(engine.getDataRange().toString(), "A1:E5");
    EXPECT_EQ(engine.getCorner(1).toString(), "E1");
    EXPECT_EQ(engine.getCorner(2).toString(), "A5");
    EXPECT_EQ(engine.getLastCell().toString(), "E5");
}

TEST(NavigationWithoutView, AnswersAsForAnEmptySheet) {
    // A null view is accepted, and each query falls back to A1 or row 0.
    NavigationEngine engine(nullptr);
    EXPECT_EQ(engine.getLastCell().toString(), "A1");
    EXPECT_EQ(engine.getDataRange().toString(), "A1");
    EXPECT_EQ(engine.getFirstCell().toString(), "A1");
    EXPECT_EQ(engine.getLastUsedRow(), 0u);
}
