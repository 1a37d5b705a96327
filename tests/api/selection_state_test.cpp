// The handle's selection and UI state: ranges and moves against the table's
// limits, the Result-returning wrappers with their messages, and snapshots.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/named_ranges_service.h"
#include "spreadsheet/api/services/selection_service.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/ui/ui_state_service.h"

namespace {

using spreadsheet::api::services::MoveDirection;
using spreadsheet::api::services::NamedRangesService;
using spreadsheet::api::services::SelectionService;
using spreadsheet::core::errors::EngineException;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::TableSettings;
using spreadsheet::ui::UIStateService;
using spreadsheet::ui::UIStateSnapshot;

// Each call builds a new settings object, so two services never share limits through it. 702
// columns are the 26 one-letter names plus 26 * 26 = 676 two-letter ones, which makes ZZ, at
// zero-based index 701, the last column.
std::shared_ptr<TableSettings> handleLimits() {
    auto settings = std::make_shared<TableSettings>();
    settings->maxRows = 1048576;
    settings->maxColumns = 702;
    return settings;
}

// Indexes behind the text are zero-based while the row in the text starts at 1: "C2" is row 1,
// column 2, as the trace test below spells out.
CellAddress at(const char* a1) { return parseCellAddress(a1); }

// The wrapper under test holds the same two services that the fixture keeps, so a test may change
// state through one side and check it through the other. GoogleTest builds a new fixture for each
// test, so no selection carries over between them.
class SelectionTest : public ::testing::Test {
protected:
    // GoogleTest allows one stdout capture at a time. A test that wants to read the output must
    // therefore end this capture first and leave another one running for TearDown to close.
    void SetUp() override { ::testing::internal::CaptureStdout(); }  // the services' trace lines
    void TearDown() override { ::testing::internal::GetCapturedStdout(); }

    // Members are initialised in the order they are declared, so both services have to stand above
    // the wrapper that receives them. Moving ui up would hand it pointers that are not yet
    // constructed.
    std::shared_ptr<SelectionService> selection = std::make_shared<SelectionService>(handleLimits());
    std::shared_ptr<NamedRangesService> names = std::make_shared<NamedRangesService>();
    UIStateService ui{selection, names};
};

TEST_F(SelectionTest, WholeTableRowsAndColumns) {
    EXPECT_EQ(selection->getSelection().toString(), "A1");
    selection->selectAll();
    EXPECT_EQ(selection->getSelection().toString(), "A1:ZZ1048576");
    EXPECT_TRUE(selection->isAllSelected());
    // The product is 736,100,352, which still fits a 32-bit int, so the plain literals do not
    // overflow.
    EXPECT_EQ(selection->getSelectedCellCount(), 1048576 * 702);
    EXPECT_TRUE(selection->isRowSelected(1048575));
    EXPECT_TRUE(selection->isColumnSelected(701));

    // The index is zero-based: 4 is the row written as 5, and the range runs across to the last
    // column, ZZ.
    selection->selectRow(4);
    EXPECT_EQ(selection->getSelection().toString(), "A5:ZZ5");
    EXPECT_TRUE(selection->isRowSelected(4));
    EXPECT_FALSE(selection->isRowSelected(5));
    // A column counts as selected only when the range covers all its rows. The selected row
    // crosses column A in a single cell, so the answer is false.
    EXPECT_FALSE(selection->isColumnSelected(0));
    EXPECT_FALSE(selection->isAllSelected());

    selection->selectColumn(2);
    EXPECT_EQ(selection->getSelection().toString(), "C1:C1048576");
    EXPECT_TRUE(selection->isColumnSelected(2));
    EXPECT_FALSE(selection->isColumnSelected(3));
    EXPECT_FALSE(selection->isRowSelected(0));
    EXPECT_EQ(selection->getSelectedCellCount(), 1048576);

    // A range one cell short of a whole row or column is neither.
    selection->setSelection(parseCellRange("A1:ZY5"));
    // ZY is index 700, one column before the limit, so rows 1 to 5 are each missing their ZZ cell.
    EXPECT_FALSE(selection->isRowSelected(0));
    selection->setSelection(parseCellRange("A2:A1048576"));
    EXPECT_FALSE(selection->isColumnSelected(0));
    EXPECT_FALSE(selection->isCellSelected(at("A1")));
    EXPECT_TRUE(selection->isCellSelected(at("A1048576")));
}

TEST_F(SelectionTest, ATableHoldingMoreRowsThanTheSettingsIsReachedWhole) {
    uint64_t held = 1048576 + 40;
    // The service gets a callable, not a number. It reads held by reference, so the later
    // assignment to held takes effect without another call to setRowsHeld. The local must outlive
    // each selection call that may ask for the count.
    selection->setRowsHeld([&] { return held; });
    selection->selectColumn(2);
    // The reach is the larger of the rows held and the settings' limit: 1048576 + 40 = 1048616.
    EXPECT_EQ(selection->getSelection().toString(), "C1:C1048616");
    EXPECT_TRUE(selection->isColumnSelected(2));
    selection->selectAll();
    EXPECT_TRUE(selection->isAllSelected());
    EXPECT_EQ(selection->getSelection().toString(), "A1:ZZ1048616");
    selection->setActiveCell(at("B1048570"));
    // A move of the active cell is cut short at the edge: 1048570 + 1000 lies beyond the table, so
    // the cell lands on the last held row, 1048616.
    selection->moveActiveCell(MoveDirection::Down, 1000);
    EXPECT_EQ(selection->getActiveCell(), at("B1048616"));
    selection->setSelection(parseCellRange("A1048600:A1048610"));
    // The bottom row goes from 1048610 to 1048616, exactly the last one, so the shift is still
    // accepted. One more row would push the range out, and then the whole shift is dropped instead
    // of being shortened.
    selection->shiftSelection(MoveDirection::Down, 6);
    EXPECT_EQ(selection->getSelection().toString(), "A1048606:A1048616");
    selection->shiftSelection(MoveDirection::Down, 1);  // past the table: stays
    EXPECT_EQ(selection->getSelection().toString(), "A1048606:A1048616");

    // Fewer rows held than the settings' limit: the settings' figure holds.
    held = 10;
    selection->selectColumn(0);
    EXPECT_EQ(selection->getSelection().toString(), "A1:A1048576");
    // The settings object itself must stay unchanged: the larger reach is worked out at each use
    // and not written back into maxRows.
    EXPECT_EQ(handleLimits()->maxRows, selection->settings()->maxRows);
}

// Extending spans the current range's top-left corner and the given cell, then puts the corners in
// order. From C3:D4 towards A1 the corners are C3 and A1, giving A1:C3, so the old bottom-right D4
// is lost. The next call starts from A1 and shrinks the range to A1:B2.
TEST_F(SelectionTest, ExtendingKeepsTheTopLeftCornerAndTheActiveCell) {
    selection->setActiveCell(at("D4"));
    selection->setSelection(parseCellRange("C3:D4"));
    selection->extendSelection(at("A1"));
    EXPECT_EQ(selection->getSelection().toString(), "A1:C3");
    selection->extendSelection(at("B2"));
    EXPECT_EQ(selection->getSelection().toString(), "A1:B2");
    // The active cell now lies outside the selection, which is allowed. Collapsing goes back to
    // this cell and not to a corner of the range.
    EXPECT_EQ(selection->getActiveCell(), at("D4"));
    EXPECT_EQ(selection->getSelectedCellCount(), 4);
    selection->collapseSelection();
    EXPECT_EQ(selection->getSelection().toString(), "D4");
}

TEST_F(SelectionTest, AroundTheActiveCellIsClippedToTheTable) {
    // The two numbers are distances on each side of the active cell, not the size of the result.
    // With 5 and 5 around B2 the range would start above row 1 and left of column A, so it is cut
    // there, while the far side reaches row 2 + 5 = 7 and column G.
    struct Case {
        const char* active;
        int32_t rows, columns;
        const char* expected;
    };
    // In the second case the column index is 700 and the distance 2: the left edge is 698, or ZW,
    // and the right edge 702 is cut to 701, or ZZ. The rows likewise start at 1048572 and are cut
    // at 1048576. Distances of zero leave just the active cell.
    for (const Case& c : std::vector<Case>{{"B2", 5, 5, "A1:G7"},
                                           {"ZY1048575", 3, 2, "ZW1048572:ZZ1048576"},
                                           {"C3", 0, 0, "C3"}}) {
        selection->setActiveCell(at(c.active));
        selection->selectAroundActiveCell(c.rows, c.columns);
        EXPECT_EQ(selection->getSelection().toString(), c.expected) << c.active;
    }
}

TEST_F(SelectionTest, MovesStopAtTheEdgesAndShiftsStayInside) {
    struct Move {
        const char* from;
        MoveDirection direction;
        uint64_t count;
        const char* to;
    };
    // The largest unsigned count checks that the limit is applied without an addition that wraps.
    // Added plainly to row index 4, it would give 3 and move the cell up instead of to the last
    // row.
    const uint64_t huge = std::numeric_limits<uint64_t>::max();
    for (const Move& m : std::vector<Move>{{"A1", MoveDirection::Up, 3, "A1"},
                                           {"A1", MoveDirection::Right, 1000, "ZZ1"},
                                           {"C5", MoveDirection::Left, 1, "B5"},
                                           {"C5", MoveDirection::Down, huge, "C1048576"},
                                           {"C5", MoveDirection::Left, huge, "A5"}}) {
        // The range is set before the active cell and compared after the move, which shows that
        // neither setting nor moving the active cell disturbs the selection.
        selection->setSelection(parseCellRange("B2:C3"));
        selection->setActiveCell(at(m.from));
        selection->moveActiveCell(m.direction, m.count);
        EXPECT_EQ(selection->getActiveCell().toString(), m.to) << m.from;
        EXPECT_EQ(selection->getSelection().toString(), "B2:C3");
    }

    struct Shift {
        MoveDirection direction;
        uint64_t count;
        const char* to;
    };
    // A shift is all or nothing. The right edge of A1:B2 is index 1, so 700 steps end on 701, the
    // last column, and are accepted, while 701 steps leave the range where it was. Downwards the
    // same boundary lies between 1048574 and 1048575.
    for (const Shift& s : std::vector<Shift>{{MoveDirection::Up, 1, "A1:B2"},
                                             {MoveDirection::Down, 1, "A2:B3"},
                                             {MoveDirection::Right, 700, "ZY1:ZZ2"},
                                             {MoveDirection::Right, 701, "A1:B2"},
                                             {MoveDirection::Down, 1048574, "A1048575:B1048576"},
                                             {MoveDirection::Down, 1048575, "A1:B2"},
                                             {MoveDirection::Left, huge, "A1:B2"}}) {
        // Accepted shifts move the selection, so each case has to start again from A1:B2.
        // Otherwise its expected range would depend on the case before it.
        selection->setActiveCell(at("B2"));
        selection->setSelection(parseCellRange("A1:B2"));
        selection->shiftSelection(s.direction, s.count);
        EXPECT_EQ(selection->getSelection().toString(), s.to) << s.count;
        EXPECT_EQ(selection->getActiveCell(), at("B2"));
    }

    // A value outside the known directions makes the service throw. The wrapper catches this and
    // returns a failed result instead, so callers of ui see no exception.
    EXPECT_THROW(selection->moveActiveCell(static_cast<MoveDirection>(4), 1), EngineException);
    auto moved = ui.moveActiveCell(static_cast<MoveDirection>(-1), 1);
    ASSERT_FALSE(moved.success);
    // Calling rfind with position 0 can match only at the very start, so this is a prefix test.
    // The exception's own text behind the prefix is left open.
    EXPECT_EQ(moved.error.message.rfind("Failed to move active cell: ", 0), 0u);
}

TEST_F(SelectionTest, ActiveCellWritesItsTraceAndNeedsSettings) {
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    // The fixture's capture has just been closed and a new one opened, so the trace holds the
    // output of this one call.
    ASSERT_TRUE(ui.setActiveCell(at("C2")).success);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    // The list has five parts: adjacent literals with no comma between them join, so the fourth
    // part must appear in the output as one unbroken block of three lines. Addresses are printed
    // as zero-based row and column, hence (1, 2) for C2.
    const std::vector<std::string> expected = {
        "[D] UIStateService.setActiveCell: ENTER addr=(1, 2)\n",
        "[D] selectionService is valid, calling setActiveCell...\n",
        "[D] SelectionService.setActiveCell: ENTER addr=(1, 2)\n",
        "[D] Current activeCell=(0, 0)\n[D] Setting activeCell to new value...\n"
        "[D] SelectionService.setActiveCell: SUCCESS, activeCell=(1, 2)\n",
        "[D] lastActiveCell set successfully\n[D] Creating Result.ok()...\n[D] Result.ok() created, returning...\n"};
    size_t from = 0;
    for (const std::string& part : expected) {
        // Each search starts behind the previous match, which enforces the order of the parts but
        // tolerates other output between them.
        const size_t found = trace.find(part, from);
        ASSERT_NE(found, std::string::npos) << part << "in\n" << trace;
        from = found + part.size();
    }

    // Without settings there are no limits to check an address against. The setter throws before
    // it stores anything, so the active cell is still A1.
    SelectionService unbound(nullptr);
    EXPECT_THROW(unbound.setActiveCell(at("B2")), EngineException);
    EXPECT_EQ(unbound.getActiveCell(), at("A1"));
    // The service lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // usual one would delete an object that was never allocated with new. The wrapper is declared
    // after the service and is therefore destroyed before it.
    UIStateService overUnbound(std::shared_ptr<SelectionService>(&unbound, [](SelectionService*) {}), names);
    auto r = overUnbound.setActiveCell(at("B2"));
    ASSERT_FALSE(r.success);
    EXPECT_EQ(r.error.message, "Failed to set active cell: SelectionService.settings is null");
    // The last active cell is recorded only once the service has accepted the address, so a failed
    // call leaves it empty.
    EXPECT_FALSE(overUnbound.getLastActiveCell().has_value());
    // A missing service is detected before the call, so its message comes without the "Failed to
    // set active cell" prefix used for exceptions.
    EXPECT_EQ(UIStateService(nullptr, names).setActiveCell(at("B2")).error.message, "selectionService is null");
}

TEST_F(SelectionTest, TextFormsAndTheirErrors) {
    ASSERT_TRUE(ui.setActiveCellA1("c5").success);
    EXPECT_EQ(ui.getActiveCell().toString(), "C5");
    EXPECT_EQ(ui.getLastActiveCell(), at("C5"));
    auto bad = ui.setActiveCellA1("1A");
    ASSERT_FALSE(bad.success);
    EXPECT_EQ(bad.error.message.rfind("Invalid cell address: ", 0), 0u);
    EXPECT_EQ(ui.getActiveCell().toString(), "C5");

    // Corners may come in either order; D4:B2 is stored as B2:D4.
    ASSERT_TRUE(ui.setSelectionA1("D4:B2").success);
    EXPECT_EQ(ui.getSelection().toString(), "B2:D4");
    EXPECT_TRUE(ui.isCellSelectedA1("C3"));
    EXPECT_FALSE(ui.isCellSelectedA1("E1"));
    // Text that does not parse is answered with false, because this query has no error channel.
    EXPECT_FALSE(ui.isCellSelectedA1("not a cell"));
    for (const char* text : {"B2:", "", "B2:C"}) {
        auto r = ui.setSelectionA1(text);
        ASSERT_FALSE(r.success) << text;
        EXPECT_EQ(r.error.message.rfind("Invalid range: ", 0), 0u);
    }
    EXPECT_EQ(ui.getSelection().toString(), "B2:D4");

    // The top-left corner B2 stays fixed, so the result is A1:B2 and not A1:D4.
    ASSERT_TRUE(ui.extendSelection(at("A1")).success);
    EXPECT_EQ(ui.getSelection().toString(), "A1:B2");
    // Clearing does not leave an empty selection. It falls back to the active cell, which has been
    // C5 since the first step.
    ASSERT_TRUE(ui.clearSelection().success);
    EXPECT_EQ(ui.getSelection().toString(), "C5");
    auto moved = ui.moveActiveCell(MoveDirection::Down, 2);
    ASSERT_TRUE(moved.success);
    EXPECT_EQ(moved.value().toString(), "C7");
    EXPECT_EQ(ui.getLastActiveCell(), at("C7"));
    // Positions past the 32-bit range fail through the prefix.
    auto row = ui.selectRow(uint64_t(1) << 31);
    ASSERT_FALSE(row.success);
    EXPECT_EQ(row.error.message.rfind("Failed to select row: ", 0), 0u);
    ASSERT_TRUE(ui.selectColumn(1).success);
    EXPECT_EQ(ui.getSelection().toString(), "B1:B1048576");
}

TEST_F(SelectionTest, FreezePanesAndFontSizeAreBounded) {
    ASSERT_TRUE(ui.setFreezePanes(1000, 1000).success);
    // Both numbers are checked before either is stored. If they were stored one at a time, the
    // pair (1001, 0) could reset the columns to 0 while being refused for its rows.
    for (auto [rows, columns] : std::vector<std::pair<uint64_t, uint64_t>>{{1001, 0}, {0, 1001}}) {
        auto r = ui.setFreezePanes(rows, columns);
        ASSERT_FALSE(r.success);
        EXPECT_EQ(r.error.message, "Freeze limits exceeded: maximum 1000 rows/columns");
    }
    EXPECT_EQ(ui.getFreezeRows(), 1000u);
    EXPECT_EQ(ui.getFreezeColumns(), 1000u);
    ASSERT_TRUE(ui.clearFreezePanes().success);
    EXPECT_EQ(ui.getFreezeRows() + ui.getFreezeColumns(), 0u);

    EXPECT_EQ(ui.getFontSize(), 11.0f);
    struct Size {
        float points;
        bool accepted;
    };
    // Both bounds are inclusive. NaN compares false with everything, so a check written as "below
    // 6 or above 72" would let it through; it needs a test that fails for NaN. The refused sizes
    // come last so that the value kept afterwards must be 72.
    for (const Size& s : std::vector<Size>{{6.0f, true}, {72.0f, true}, {72.5f, false}, {5.99f, false},
                                           {std::nanf(""), false}}) {
        auto r = ui.setFontSize(s.points);
        EXPECT_EQ(r.success, s.accepted) << s.points;
        if (!s.accepted) { EXPECT_EQ(r.error.message, "Font size must be between 6 and 72 points"); }
    }
    EXPECT_EQ(ui.getFontSize(), 72.0f);
}

TEST_F(SelectionTest, NamedRangesThroughTheUiState) {
    ASSERT_TRUE(ui.addNamedRange("Sales", "B2:D4").success);
    EXPECT_EQ(ui.addNamedRange("Sales", "A1").error.message,
              "Failed to add named range: invalid name or range already exists");
    // No range called A1 exists yet, so this refusal is about the name itself. It shares its
    // message with the duplicate above.
    EXPECT_EQ(ui.addNamedRange("A1", "A1").error.message,
              "Failed to add named range: invalid name or range already exists");
    // Lookup ignores blanks around the name but respects case, as the next line shows with
    // "sales".
    EXPECT_EQ(ui.getNamedRange(" Sales ").value(), "B2:D4");
    EXPECT_EQ(ui.getNamedRange("sales").error.message, "Named range not found: sales");
    ui.getNamedRanges()["Live"] = "C1";  // the live table of the service
    EXPECT_EQ(names->getNamedRange("Live"), "C1");
    ASSERT_TRUE(ui.removeNamedRange("Live").success);
    EXPECT_EQ(ui.removeNamedRange("Live").error.message, "Named range not found: Live");
}

TEST_F(SelectionTest, SnapshotsCarryTheWholeState) {
    ASSERT_TRUE(ui.setActiveCellA1("C3").success);
    ASSERT_TRUE(ui.setSelectionA1("B2:D9").success);
    ASSERT_TRUE(ui.setFreezePanes(2, 1).success);
    ASSERT_TRUE(ui.setFontSize(14.5f).success);
    ui.setDisplayFlag(false);
    ASSERT_TRUE(ui.addNamedRange("Totals", "Sheet1!E1:E9").success);

    // The snapshot is a separate copy, so the edits made below to incoming change neither it nor
    // the service it came from.
    const UIStateSnapshot snapshot = ui.exportState();
    EXPECT_EQ(snapshot.activeCell.toString(), "C3");
    EXPECT_EQ(snapshot.selection.toString(), "B2:D9");
    EXPECT_EQ(snapshot.freezeRows, 2u);
    EXPECT_EQ(snapshot.freezeColumns, 1u);
    EXPECT_EQ(snapshot.fontSize, 14.5f);
    EXPECT_FALSE(snapshot.displayFlag);
    EXPECT_EQ(snapshot.namedRanges.at("Totals"), "Sheet1!E1:E9");
    EXPECT_EQ(snapshot.lastActiveCell.toString(), "C3");
    EXPECT_TRUE(std::isnan(UIStateSnapshot().fontSize));

    auto otherSelection = std::make_shared<SelectionService>(handleLimits());
    auto otherNames = std::make_shared<NamedRangesService>();
    // An entry that the snapshot lacks: it must be gone after the import, since the table is
    // replaced and not merged.
    otherNames->addNamedRange("Old", "A1");
    UIStateService other(otherSelection, otherNames);
    // This gives the target its own last active cell, so the test can tell a kept value from one
    // that was never set.
    ASSERT_TRUE(other.setActiveCellA1("Z9").success);
    UIStateSnapshot incoming = snapshot;
    incoming.namedRanges["bad name"] = "A1";  // refused by the service, dropped
    incoming.fontSize = 100.0f;              // taken over without a range test
    incoming.lastActiveCell = CellAddress();  // A1: the stored one stays
    // The import succeeds although one name was refused: a bad entry is skipped and the rest still
    // applied.
    ASSERT_TRUE(other.importState(incoming).success);
    EXPECT_EQ(other.getActiveCell().toString(), "C3");
    EXPECT_EQ(other.getSelection().toString(), "B2:D9");
    EXPECT_EQ(other.getFreezeRows(), 2u);
    EXPECT_EQ(other.getFontSize(), 100.0f);
    EXPECT_FALSE(other.getDisplayFlag());
    EXPECT_EQ(otherNames->getAllNamedRanges(), (spreadsheet::api::services::NamedRangeTable{{"Totals", "Sheet1!E1:E9"}}));
    EXPECT_EQ(other.getLastActiveCell(), at("Z9"));
    // Any address other than A1 does replace the stored last active cell.
    incoming.lastActiveCell = at("B7");
    ASSERT_TRUE(other.importState(incoming).success);
    EXPECT_EQ(other.getLastActiveCell(), at("B7"));

    // A replacement over the same services keeps what they hold and starts
    // its own fields from their defaults.
    UIStateService replacement(selection, names);
    EXPECT_EQ(replacement.getActiveCell().toString(), "C3");
    EXPECT_EQ(replacement.getSelection().toString(), "B2:D9");
    EXPECT_EQ(replacement.getNamedRange("Totals").value(), "Sheet1!E1:E9");
    EXPECT_EQ(replacement.getFontSize(), 11.0f);
    EXPECT_EQ(replacement.getFreezeRows(), 0u);
    EXPECT_TRUE(replacement.getDisplayFlag());
    EXPECT_FALSE(replacement.getLastActiveCell().has_value());
}

}  // namespace
