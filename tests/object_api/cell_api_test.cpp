// The object-style cell interface over a workbook facade: display texts, the
// state cache, in-place editing, formulas, navigation, merging, type
// conversion and the answers without an active sheet.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/api/spreadsheet.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::api::CellAPI;
using spreadsheet::api::CellEdit;
using spreadsheet::api::CellState;
using spreadsheet::api::EditMode;
using spreadsheet::api::formatDisplayText;
using spreadsheet::api::NavigationDirection;
using spreadsheet::api::NavigationOptions;
using spreadsheet::api::NavigationResult;
using spreadsheet::api::Spreadsheet;
using spreadsheet::api::TextAlignment;
using spreadsheet::core::Alignment;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::ErrorType;
using spreadsheet::core::types::GeoPoint;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::core::types::TimeOfDay;

// Drives a CellAPI over a workbook and checks its answers against both the records it returns and
// the values the sheet holds. A typical test builds its own Book, seeds cells directly on the
// sheet, calls the interface, then reads back through either road. The difference matters because
// the interface caches cell states: a direct write after a read is not seen by getCellState until
// something drops the cached entry. Larger behaviours are laid out as tables of cases run in one
// loop. The last test disposes the workbook after building the interface, so the calls find no
// active sheet.
CellAddress A(const std::string& a1) { return parseCellAddress(a1); }
CellRange R(const std::string& a1) { return parseCellRange(a1); }
CellValue T(const std::string& text) { return CellValue::fromText(text); }
CellValue N(double number) { return CellValue::fromNumberFormatted(number); }

// Zero-based, so this is row 1,048,576 in A1 notation. It is the edge for moves on a sheet of
// ordinary size; a sheet given a larger extent goes beyond it.
constexpr int32_t kLastRow = 1048575;
// Zero-based index of column ZZ: 26 one-letter plus 676 two-letter columns make 702. The tests
// therefore use column 702 as the first address outside the sheet.
constexpr int32_t kLastColumn = 701;

// Members are initialised in declaration order, and both api and sheet are built from book, so
// book must stay first.
struct Book {
    Spreadsheet book;
    CellAPI api{book};
    std::shared_ptr<spreadsheet::storage::Sheet> sheet = book.getActiveSheet();

    // Writes straight to the sheet, past the interface and its cache. ASSERT_TRUE returns from
    // this helper alone, so after a refused store the calling test is marked failed but still runs
    // on.
    void put(const std::string& a1, const CellValue& value) { ASSERT_TRUE(sheet->setCellValue(A(a1), value).isOk()); }
    // Reads the stored value from the sheet, so a stale cached state cannot hide what was really
    // written.
    CellValue at(const std::string& a1) { return sheet->getCellValue(A(a1)); }
};

// ---------------------------------------------------------------- display

TEST(CellDisplay, NumbersAndKindsShowAsTheGridShowsThem) {
    // Value and type are separate inputs because the type also steers the text, even where it does
    // not match the kind of the value.
    struct Case {
        CellValue value;
        CellType type;
        std::string text;
    };
    // Numbers are rounded to six decimals and trailing zeros go: 0.1 + 0.2 becomes 0.300000, then
    // "0.3". A tiny negative such as -1e-12 rounds to zero and must lose its sign as well. Both
    // error codes share one text, a Formula type shows its result by the result's own kind, and
    // type None shows nothing even for a filled value.
    const std::vector<Case> cases = {
        {N(3.75), CellType::Number, "3.75"},
        {N(2.0), CellType::Number, "2"},
        {N(0.1 + 0.2), CellType::Number, "0.3"},
        {N(-0.5), CellType::Number, "-0.5"},
        {N(1e-12), CellType::Number, "0"},
        {N(-1e-12), CellType::Number, "0"},
        {N(-2.0000000001), CellType::Number, "-2"},
        {N(1.0 / 3.0), CellType::Number, "0.333333"},
        {CellValue::fromBoolean(true), CellType::Boolean, "TRUE"},
        {CellValue::fromBoolean(false), CellType::Boolean, "FALSE"},
        {CellValue::error(ErrorType::DIV0), CellType::Error, "#ERROR!"},
        {CellValue::error(ErrorType::NA), CellType::Error, "#ERROR!"},
        {CellValue::fromDate(Date{2024, 3, 5}), CellType::Date, "2024-03-05"},
        {CellValue::fromTime(TimeOfDay{9, 5, 7}), CellType::Time, "09:05:07"},
        {CellValue::fromDateTime(DateTime{2024, 3, 5, 9, 5, 7}), CellType::DateTime, "2024-03-05T09:05:07"},
        {N(2.5), CellType::Formula, "2.5"},
        {T("x"), CellType::Formula, "x"},
        {T("abc"), CellType::Text, "abc"},
        {CellValue(), CellType::Number, ""},
        {T("abc"), CellType::None, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDisplayText(c.value, c.type), c.text) << c.value.toString();
}

TEST(CellStates, StateCarriesValueStyleAndMergeFacts) {
    Book b;
    b.put("B2", N(1.5));
    // setCellStyle takes a whole style, so the test starts from the current one and changes three
    // fields, leaving the others as they were.
    auto style = b.sheet->getCellStyle(A("B2"));
    style.horizontalAlign = Alignment::JUSTIFY;
    style.verticalAlign = Alignment::TOP;
    style.backgroundColor = {1, 2, 3, 255};
    b.sheet->setCellStyle(A("B2"), style);

    CellState state = b.api.getCellState(A("B2"));
    EXPECT_EQ(state.value, N(1.5));
    EXPECT_EQ(state.displayText, "1.5");
    EXPECT_EQ(state.type, CellType::Number);
    // The sheet's Alignment and the interface's TextAlignment are different enums; this checks the
    // mapping from JUSTIFY to Justify, and the next line TOP to Top.
    EXPECT_EQ(state.horizontalAlignment, TextAlignment::Justify);
    EXPECT_EQ(state.verticalAlignment, TextAlignment::Top);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro arguments at the commas inside the colour.
    EXPECT_EQ(state.backgroundColor, (spreadsheet::core::types::Color{1, 2, 3, 255}));
    EXPECT_FALSE(state.isMerged);

    // With a sheet present, an unwritten cell reports type Text and an empty value. Type Empty is
    // what a state carries when there is no active sheet.
    CellState empty = b.api.getCellState(A("Z9"));
    EXPECT_EQ(empty.type, CellType::Text);
    EXPECT_EQ(empty.displayText, "");
    EXPECT_TRUE(empty.value.isEmpty());

    // Beyond the sheet's columns a read answers an empty state.
    CellState beyond = b.api.getCellState(CellAddress(0, 702));
    EXPECT_TRUE(beyond.value.isEmpty());
    EXPECT_EQ(beyond.type, CellType::Text);
}

// ---------------------------------------------------------------- cache

TEST(CellStates, CacheServesStaleStatesUntilWrittenThroughTheInterface) {
    Book b;
    b.put("A1", N(1));
    // This first read puts the state with value 1 into the cache, which the next direct write
    // leaves untouched.
    EXPECT_EQ(b.api.getCellState(A("A1")).value, N(1));
    b.put("A1", N(2));  // another road: the cached state stays
    EXPECT_EQ(b.api.getCellState(A("A1")).value, N(1));
    // Writing through the interface also renews what the cache answers, so the following read
    // gives 3 and not the cached 1.
    ASSERT_TRUE(b.api.setCellValue(A("A1"), N(3)));
    EXPECT_EQ(b.api.getCellState(A("A1")).value, N(3));
    EXPECT_TRUE(b.api.getCacheUpdatedAt().isSet());
}

TEST(CellStates, FullCacheDropsAQuarterBeforeTheNewState) {
    Book b;
    // Fills the cache with 10,000 different addresses, a block of 100 rows by 100 columns: i = 0
    // gives (0, 0) and i = 9999 gives (99, 99). The cells are empty, yet their states are cached
    // and counted too.
    for (int32_t i = 0; i < 10000; ++i) b.api.getCellState(CellAddress(i / 100, i % 100));
    EXPECT_EQ(b.api.cachedStateCount(), 10000u);
    // Row 500 lies outside the block, so this is a new entry. A quarter, 2,500 states, goes first
    // and the new one is then added: 10,000 - 2,500 + 1 = 7,501.
    b.api.getCellState(CellAddress(500, 0));
    EXPECT_EQ(b.api.cachedStateCount(), 7501u);
}

TEST(CellStates, RangeReadsCountCellsAndRefuseHugeRanges) {
    Book b;
    b.put("A1", T("a"));
    b.put("C3", N(3));
    uint64_t count = 0;
    // count is an output and covers the whole range, filled or not: A1:C3 gives 3 x 3 = 9,
    // although two states come back.
    auto states = b.api.getNonEmptyCellStates(R("A1:C3"), count);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].address, A("A1"));
    EXPECT_EQ(states[1].address, A("C3"));
    EXPECT_EQ(count, 9u);

    // States come row by row, so index 1 is B1 and index 2 is A2. Callers can rely on this order
    // to match states to positions.
    auto all = b.api.getCellStates(R("A1:B2"));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].address, A("B1"));
    EXPECT_EQ(all[2].address, A("A2"));

    // The full grid has 1,048,576 x 702 = 736,100,352 cells. Listing a state for each is refused
    // with an empty list, while the non-empty reading still returns the two filled cells and the
    // full count.
    CellRange whole(CellAddress(0, 0), CellAddress(kLastRow, kLastColumn));
    EXPECT_TRUE(b.api.getCellStates(whole).empty());
    states = b.api.getNonEmptyCellStates(whole, count);
    EXPECT_EQ(states.size(), 2u);
    EXPECT_EQ(count, 1048576ull * 702ull);
}

// ---------------------------------------------------------------- editing

TEST(CellEditing, BeginningAnotherEditStoresTheRunningOne) {
    Book b;
    // The caller gets a record of the edit, and the interface keeps its own running edit beside
    // it. Later calls are matched against that running edit.
    CellEdit first = b.api.beginEdit(A("A1"), EditMode::Value);
    // The last argument is the cursor position, here behind the five characters of "typed". The
    // update reaches the sheet when the edit is stored, not yet at this call.
    ASSERT_TRUE(b.api.updateEdit(first, "typed", 5));
    EXPECT_TRUE(first.modified);
    // No commit is called for A1. Starting on B2 stores the pending text first, and then B2
    // becomes the one running edit.
    CellEdit second = b.api.beginEdit(A("B2"), EditMode::Value);
    EXPECT_EQ(second.address, A("B2"));
    EXPECT_EQ(b.at("A1"), T("typed"));
    ASSERT_TRUE(b.api.getActiveEdit().has_value());
    EXPECT_EQ(b.api.getActiveEdit()->address, A("B2"));
}

TEST(CellEditing, UnchangedCommitStoresNothing) {
    Book b;
    b.put("A1", N(5));
    CellEdit edit = b.api.beginEdit(A("A1"), EditMode::Value);
    // The edit opens with the display text of the number and the cursor behind its last character,
    // so position 1 for "5".
    EXPECT_EQ(edit.originalText, "5");
    EXPECT_EQ(edit.cursorPosition, 1u);
    // The record was never updated, so the commit succeeds and ends the edit without writing.
    // Storing the text "5" would have turned a number cell into a text cell.
    ASSERT_TRUE(b.api.commitEdit(edit));
    EXPECT_EQ(b.at("A1"), N(5));  // a stored text would now read "5" as Text
    EXPECT_FALSE(b.api.getActiveEdit().has_value());
}

TEST(CellEditing, RecordOfAnotherCellIsRefused) {
    Book b;
    CellEdit running = b.api.beginEdit(A("A1"), EditMode::Value);
    // A copy that differs in its address alone stands for a record that does not belong to the
    // running edit.
    CellEdit other = running;
    other.address = A("C3");
    EXPECT_FALSE(b.api.updateEdit(other, "x", 1));
    EXPECT_EQ(other.currentText, "");
    EXPECT_FALSE(b.api.commitEdit(other));
    // Cancelling with the foreign record does nothing: the record keeps its address and the edit
    // of A1 goes on. The matching record below ends the edit and is itself reset to a default
    // CellEdit.
    b.api.cancelEdit(other);
    EXPECT_EQ(other.address, A("C3"));
    ASSERT_TRUE(b.api.getActiveEdit().has_value());
    b.api.cancelEdit(running);
    EXPECT_EQ(running, CellEdit{});
    EXPECT_FALSE(b.api.getActiveEdit().has_value());
}

TEST(CellEditing, FailedCommitKeepsTheEditRunning) {
    Book b;
    const CellAddress beyond(0, 702);  // the sheet refuses to store there
    CellEdit edit = b.api.beginEdit(beyond, EditMode::Value);
    ASSERT_TRUE(b.api.updateEdit(edit, "lost?", 5));
    // A refused store must not lose what was typed, so the edit stays active with its text and can
    // be tried again or cancelled.
    EXPECT_FALSE(b.api.commitEdit(edit));
    ASSERT_TRUE(b.api.getActiveEdit().has_value());
    EXPECT_EQ(b.api.getActiveEdit()->currentText, "lost?");

    // A new edit that must store the running one first is not started.
    CellEdit next = b.api.beginEdit(A("A1"), EditMode::Value);
    // The default record tells the caller that no edit began. The running edit and its text are
    // unchanged.
    EXPECT_EQ(next, CellEdit{});
    ASSERT_TRUE(b.api.getActiveEdit().has_value());
    EXPECT_EQ(b.api.getActiveEdit()->address, beyond);
    EXPECT_EQ(b.api.getActiveEdit()->currentText, "lost?");

    // The same for a formula there.
    b.api.cancelEdit(edit);
    CellEdit formula = b.api.beginEdit(beyond, EditMode::Formula);
    ASSERT_TRUE(b.api.updateEdit(formula, "=1", 2));
    EXPECT_FALSE(b.api.commitEdit(formula));
    EXPECT_TRUE(b.api.getActiveEdit().has_value());
}

TEST(CellEditing, CanEditRefusesCoveredCellsOfARegion) {
    Book b;
    // The main cell A1 holds the content of the region and stays editable, B2 is covered by it,
    // and C3 lies outside.
    ASSERT_TRUE(b.api.mergeCells(R("A1:B2")).success);
    EXPECT_TRUE(b.api.canEdit(A("A1")));
    EXPECT_FALSE(b.api.canEdit(A("B2")));
    EXPECT_TRUE(b.api.canEdit(A("C3")));
}

// ---------------------------------------------------------------- formulas

TEST(CellFormulas, FormulaIsStoredEvaluatedAndEditedAsFormula) {
    Book b;
    b.put("A1", N(4));
    ASSERT_TRUE(b.api.setCellFormula(A("B1"), "=A1+1"));
    // Reading here checks the result 4 + 1 = 5 and also caches the state. The later read of 12
    // therefore shows that committing the new formula did not leave the old state in place.
    CellState state = b.api.getCellState(A("B1"));
    EXPECT_EQ(state.formula, "=A1+1");
    EXPECT_EQ(state.value.toNumber(), 5.0);

    // Formula mode opens with the formula text, whereas value mode, used further down on the same
    // cell, opens with the evaluated result.
    CellEdit edit = b.api.beginEdit(A("B1"), EditMode::Formula);
    EXPECT_EQ(edit.originalText, "=A1+1");
    ASSERT_TRUE(b.api.updateEdit(edit, "=A1*3", 5));
    ASSERT_TRUE(b.api.commitEdit(edit));
    EXPECT_EQ(b.sheet->getFormula(A("B1")), "=A1*3");
    EXPECT_EQ(b.api.getCellState(A("B1")).value.toNumber(), 12.0);

    // A value edit shows the evaluated value; empty formula text removes it.
    CellEdit valueEdit = b.api.beginEdit(A("B1"), EditMode::Value);
    EXPECT_EQ(valueEdit.originalText, "12");
    b.api.cancelEdit(valueEdit);
    ASSERT_TRUE(b.api.setCellFormula(A("B1"), ""));
    EXPECT_EQ(b.api.getCellState(A("B1")).formula, "");
}

TEST(CellFormulas, PagedSheetRefusesFormulas) {
    tamborix::test::TempFolder folder;
    std::string source = (folder.path() / "t.csv").string();
    { std::ofstream(source) << "x\n"; }
    Book b;
    // The stream above is a temporary that is destroyed at the end of its statement, so the file
    // is flushed and closed before the sheet is pointed at it.
    b.sheet->enablePagedMode(source, 2, 4, (folder.path() / "pages").string());
    // Plain values can still be stored on a paged sheet; it is formulas that are refused.
    ASSERT_TRUE(b.api.setCellValue(A("A1"), N(1)));

    CellEdit edit = b.api.beginEdit(A("A1"), EditMode::Formula);
    ASSERT_TRUE(b.api.updateEdit(edit, "=1+1", 4));
    // The two roads report the refusal differently: committing an edit returns false and keeps the
    // edit with its text, while setCellFormula throws. Callers have to handle both, and in either
    // case the stored 1 remains.
    EXPECT_FALSE(b.api.commitEdit(edit));
    ASSERT_TRUE(b.api.getActiveEdit().has_value());
    EXPECT_EQ(b.api.getActiveEdit()->currentText, "=1+1");
    EXPECT_ANY_THROW(b.api.setCellFormula(A("A1"), "=2"));
    EXPECT_EQ(b.at("A1"), N(1));
}

// ---------------------------------------------------------------- navigation

TEST(CellNavigation, StepsWrapSkipAndGiveUp) {
    Book b;
    b.put("E1", N(1));
    b.put("A1000", N(1));  // row index 999: 999 tests down from A1
    b.put("B1002", N(1));  // row index 1001: 1001 tests down from B1
    ASSERT_TRUE(b.api.mergeCells(R("G1:H1")).success);

    // Each record switches on one option, so a case shows the effect of that option by itself.
    NavigationOptions none, skipEmpty, wrap, skipMerged;
    skipEmpty.skipEmpty = true;
    wrap.wrapAround = true;
    skipMerged.skipMergedCells = true;
    const CellAddress lastRow(kLastRow, 0);
    struct Case {
        CellAddress from;
        NavigationDirection direction;
        NavigationOptions options;
        bool success;
        CellAddress target;
        std::string message;
    };
    // Without wrapping, a step at the edge succeeds and stays where it is. Wrapping changes one
    // axis: Up from A1 ends in the last row of column A, Left in the last column of row 1. With
    // skipEmpty the attempts are limited, so the value 999 tests away is found and the one 1,001
    // tests away is not. With skipMerged a main cell can still be a target: F1 goes to G1, but G1
    // passes the covered H1 and lands on I1.
    const std::vector<Case> cases = {
        {lastRow, NavigationDirection::Down, none, true, lastRow, ""},
        {lastRow, NavigationDirection::Down, skipEmpty, false, lastRow, "Max navigation attempts reached"},
        {A("A1"), NavigationDirection::Right, skipEmpty, true, A("E1"), ""},
        {A("A1"), NavigationDirection::Up, wrap, true, CellAddress(kLastRow, 0), ""},
        {A("A1"), NavigationDirection::Left, wrap, true, CellAddress(0, kLastColumn), ""},
        {A("A1"), NavigationDirection::Left, none, true, A("A1"), ""},
        {CellAddress(0, kLastColumn), NavigationDirection::Right, wrap, true, A("A1"), ""},
        {A("A1"), NavigationDirection::Down, skipEmpty, true, A("A1000"), ""},
        {A("B1"), NavigationDirection::Down, skipEmpty, false, A("B1"), "Max navigation attempts reached"},
        {A("F1"), NavigationDirection::Right, skipMerged, true, A("G1"), ""},
        {A("G1"), NavigationDirection::Right, skipMerged, true, A("I1"), ""},
    };
    for (const Case& c : cases) {
        NavigationResult r = b.api.navigate(c.from, c.direction, c.options);
        SCOPED_TRACE(c.from.toString() + " dir " + std::to_string(static_cast<int>(c.direction)));
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.message, c.message);
        // On success the path holds the target alone, however many cells were tested on the way.
        // On failure it is empty and the target is the start cell.
        EXPECT_EQ(r.path, c.success ? std::vector<CellAddress>{c.target} : std::vector<CellAddress>{});
    }
}

TEST(CellNavigation, JumpsFindBlocksAndEdges) {
    Book b;
    // Column A holds a block in rows 1 to 3 and a single cell in row 6; row 1 also has the block
    // C1:D1 and a single G1. The gaps between them are what the jumps are measured against.
    for (const char* a1 : {"A1", "A2", "A3", "A6", "C1", "D1", "G1"}) b.put(a1, N(1));
    struct Case {
        bool edge;  // jumpToDataEdge, else jumpToNextData
        CellAddress from;
        NavigationDirection direction;
        bool success;
        CellAddress target;
    };
    const auto down = NavigationDirection::Down, right = NavigationDirection::Right, up = NavigationDirection::Up;
    // An edge jump runs to the end of the block it stands in, so A1 goes down to A3. From an empty
    // cell it goes to the nearest filled one, A4 to A6, or to the sheet's edge when none is left.
    // A next-data jump first leaves its own block, then seeks the next filled cell: A1 passes A2,
    // A3 and the gap and lands on A6. With nothing ahead it fails and keeps the start as target.
    const std::vector<Case> cases = {
        {true, A("A1"), down, true, A("A3")},
        {true, A("A3"), down, true, A("A3")},  // the next cell is empty
        {true, A("A4"), down, true, A("A6")},
        {true, A("A7"), down, true, CellAddress(kLastRow, 0)},
        {true, A("B5"), down, true, CellAddress(kLastRow, 1)},
        {true, A("A5"), up, true, A("A3")},
        {true, A("A6"), up, true, A("A6")},
        {true, A("A2"), up, true, A("A1")},
        {true, A("C1"), right, true, A("D1")},
        {true, A("H1"), right, true, CellAddress(0, kLastColumn)},
        {false, A("A1"), down, true, A("A6")},
        {false, A("A6"), down, false, A("A6")},
        {false, A("A1"), right, true, A("C1")},
        {false, A("C1"), right, true, A("G1")},
        {false, A("A1"), up, false, A("A1")},
    };
    for (const Case& c : cases) {
        NavigationResult r = c.edge ? b.api.jumpToDataEdge(c.from, c.direction) : b.api.jumpToNextData(c.from, c.direction);
        SCOPED_TRACE(std::string(c.edge ? "edge " : "next ") + c.from.toString());
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.target, c.target);
        // Unlike navigate, the jumps leave message and path empty, also when they fail, so success
        // is the field to test.
        EXPECT_EQ(r.message, "");
        EXPECT_TRUE(r.path.empty());
    }
}

// A table holding rows past 1,048,576 (as a loaded file sets its extent):
// steps and jumps reach its last row.
TEST(CellNavigation, MovesAndJumpsReachTheRowsOfALongTable) {
    Book b;
    // The extent must be raised before the move below: with 1,048,581 rows the index kLastRow is
    // no longer the end, and a step down goes to kLastRow + 1 where it would otherwise stay.
    b.sheet->setDimensions(1048581, 2);
    b.put("A1", N(1));
    b.put("A1048581", N(2));
    const CellAddress lastFixed(kLastRow, 0);
    NavigationResult step = b.api.navigate(lastFixed, NavigationDirection::Down, NavigationOptions{});
    EXPECT_TRUE(step.success);
    EXPECT_EQ(step.target, CellAddress(kLastRow + 1, 0));
    // A2 is empty, so the jump crosses more than a million empty rows to the next filled cell. The
    // limit on attempts that stops navigate with skipEmpty does not hold for jumps.
    NavigationResult edge = b.api.jumpToDataEdge(A("A2"), NavigationDirection::Down);
    EXPECT_TRUE(edge.success);
    EXPECT_EQ(edge.target, A("A1048581"));
    NavigationResult next = b.api.jumpToNextData(A("A1"), NavigationDirection::Down);
    EXPECT_TRUE(next.success);
    EXPECT_EQ(next.target, A("A1048581"));
}

TEST(CellNavigation, GoToAndFindBothWays) {
    Book b;
    b.put("A1", T("head"));
    b.put("C1", T("tail"));
    b.put("B2", T("needle"));
    b.put("C3", N(1234.5));

    // The target need not hold data: D4 is empty and still accepted. The check is on the address,
    // and column 702 fails it.
    NavigationResult go = b.api.goToCell(A("D4"));
    EXPECT_TRUE(go.success);
    EXPECT_EQ(go.path, std::vector<CellAddress>{A("D4")});
    go = b.api.goToCell(CellAddress(0, 702));
    EXPECT_FALSE(go.success);
    EXPECT_EQ(go.message, "Invalid address");

    struct Case {
        std::string text;
        CellAddress from;
        bool forward;
        bool success;
        CellAddress target;
    };
    // The search goes row by row, forward or backward, and matches any part of the text, with
    // numbers searched as text: "234.5" is found in 1234.5. Empty search text matches the very
    // next cell, even an empty one. The search does not wrap round: "needle" is in B2, but looking
    // backward from A1 finds nothing.
    const std::vector<Case> cases = {
        {"need", A("A1"), true, true, A("B2")},
        {"234.5", A("A1"), true, true, A("C3")},
        {"need", A("B2"), true, false, A("B2")},  // the start cell itself is not searched
        {"Need", A("A1"), true, false, A("A1")},  // case matters
        {"", A("A1"), true, true, A("B1")},
        {"tail", A("A3"), false, true, A("C1")},  // from column A on to the row above's last column
        {"head", A("C1"), false, true, A("A1")},
        {"", A("B2"), false, true, A("A2")},
        {"needle", A("A1"), false, false, A("A1")},
    };
    for (const Case& c : cases) {
        NavigationResult r = b.api.findText(c.text, c.from, c.forward);
        SCOPED_TRACE(c.text + " from " + c.from.toString());
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.message, c.success ? "" : "Text not found");
    }
}

// ---------------------------------------------------------------- merging

TEST(CellMerging, MergeWarnsOfLostValuesAndUnmergeRestores) {
    Book b;
    b.put("A1", T("keep"));
    b.put("B2", N(7));
    // A single cell is not a region, so a range needs at least two cells to be merged.
    EXPECT_FALSE(b.api.canMerge(R("C3:C3")));
    EXPECT_TRUE(b.api.canMerge(R("A1:B2")));

    EXPECT_FALSE(b.api.getCellState(A("B2")).isMerged);  // cached before the merge
    auto merged = b.api.mergeCells(R("A1:B2"));
    ASSERT_TRUE(merged.success);
    EXPECT_EQ(merged.range, R("A1:B2"));
    // The main cell A1 keeps its value and gets no warning, and the empty cells B1 and A2 have
    // nothing to lose. That leaves one warning, with the value at the same place in lostValues.
    EXPECT_EQ(merged.warnings, std::vector<std::string>{"Data in cell B2 will be lost"});
    EXPECT_EQ(merged.lostValues, std::vector<CellValue>{N(7)});

    // B2 was cached as not merged just before, so mergeCells must drop or renew the states of the
    // region for this to read true.
    CellState covered = b.api.getCellState(A("B2"));
    EXPECT_TRUE(covered.isMerged);
    EXPECT_FALSE(covered.isMainCell);
    EXPECT_EQ(covered.mergedRange, R("A1:B2"));
    EXPECT_TRUE(b.api.getCellState(A("A1")).isMainCell);
    EXPECT_TRUE(b.api.isMerged(A("B1")));
    EXPECT_EQ(b.api.getMergeMainCell(A("B2")), A("A1"));
    // A cell outside a region answers with a range of itself alone, so callers always get a usable
    // range and must ask isMerged to tell the cases apart.
    EXPECT_EQ(b.api.getMergedRange(A("C3")), R("C3:C3"));
    EXPECT_FALSE(b.api.isMerged(A("C3")));

    // A range sharing a cell with the region is refused, lists empty.
    auto overlap = b.api.mergeCells(R("B2:C3"));
    EXPECT_FALSE(overlap.success);
    EXPECT_TRUE(overlap.warnings.empty());
    EXPECT_FALSE(b.api.canMerge(R("B2:C3")));

    // Any cell of the region can be named, here a covered one. Afterwards B2 reads 7 again in
    // spite of the warning, and a second call fails because no region is left.
    ASSERT_TRUE(b.api.unmergeCells(A("B2")));
    EXPECT_FALSE(b.api.getCellState(A("B2")).isMerged);
    EXPECT_FALSE(b.api.getCellState(A("A1")).isMerged);
    EXPECT_EQ(b.at("B2"), N(7));
    EXPECT_EQ(b.at("A1"), T("keep"));
    EXPECT_FALSE(b.api.unmergeCells(A("B2")));
}

// ---------------------------------------------------------------- conversion

TEST(CellConversion, EveryTypeFromReadableAndUnreadableText) {
    struct Case {
        std::string text;
        CellType type;
        bool converts;
        CellValue expected;  // when it converts
    };
    // Rows that do not convert leave expected empty, and the loop then compares with the original
    // text instead. A DateTime needs its time part, joined by T or a space; a date alone is
    // refused. A time without seconds gets 0. Some targets accept any text: "x" becomes a VALUE
    // error, the text "=x" for Formula, or an empty result.
    const std::vector<Case> cases = {
        {"12", CellType::Number, true, CellValue::fromInteger(12)},
        {"1.5e3", CellType::Number, true, N(1500)},
        {"abc", CellType::Number, false, {}},
        {"2024-03-05", CellType::Date, true, CellValue::fromDate(Date{2024, 3, 5})},
        {"tomorrow", CellType::Date, false, {}},
        {"09:05", CellType::Time, true, CellValue::fromTime(TimeOfDay{9, 5, 0})},
        {"late", CellType::Time, false, {}},
        {"2024-03-05T09:05:07", CellType::DateTime, true, CellValue::fromDateTime(DateTime{2024, 3, 5, 9, 5, 7})},
        {"2024-03-05 09:05:07", CellType::DateTime, true, CellValue::fromDateTime(DateTime{2024, 3, 5, 9, 5, 7})},
        {"2024-03-05", CellType::DateTime, false, {}},
        {"(52.5, 13.25)", CellType::GeoPoint, true, CellValue::fromGeoPoint(GeoPoint{52.5, 13.25, ""})},
        {"52.5,13.25", CellType::GeoPoint, true, CellValue::fromGeoPoint(GeoPoint{52.5, 13.25, ""})},
        {"north", CellType::GeoPoint, false, {}},
        {"yes", CellType::Boolean, true, CellValue::fromBoolean(true)},
        {"no", CellType::Boolean, true, CellValue::fromBoolean(false)},
        {"x", CellType::Error, true, CellValue::fromError(ErrorType::VALUE)},
        {"x", CellType::Formula, true, T("=x")},
        {"x", CellType::None, true, CellValue::none()},
        {"x", CellType::Empty, true, CellValue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " to " + std::to_string(static_cast<int>(c.type)));
        // A new workbook for each case keeps one conversion from influencing the next.
        Book b;
        b.put("A1", T(c.text));
        // Caches the state with the old text on purpose, so the read after a successful conversion
        // would expose a cache that was not renewed.
        b.api.getCellState(A("A1"));
        EXPECT_EQ(b.api.convertCellType(A("A1"), c.type), c.converts);
        EXPECT_EQ(b.at("A1"), c.converts ? c.expected : T(c.text));
        if (c.converts) {
            EXPECT_EQ(b.api.getCellState(A("A1")).value, c.expected);  // the cache was emptied
        }
    }
    Book b;
    b.put("A1", N(12));
    EXPECT_TRUE(b.api.convertCellType(A("A1"), CellType::Text));
    EXPECT_EQ(b.at("A1"), T("12"));
    EXPECT_FALSE(b.api.convertCellType(A("B1"), CellType::Text));  // empty cell
}

TEST(CellConversion, RangesConvertWhatReadsAndKeepTheRest) {
    Book b;
    b.put("A1", T("12"));
    b.put("A2", T("abc"));
    b.put("A4", T("2024-01-02"));
    b.put("B1", T("3"));
    // The result is false as soon as one cell fails, here "abc", the empty A3 and the date text.
    // Nothing is rolled back: A1 has become the integer 12, so false does not mean that the range
    // is unchanged.
    EXPECT_FALSE(b.api.convertRangeType(R("A1:A4"), CellType::Number));
    EXPECT_EQ(b.at("A1"), CellValue::fromInteger(12));
    EXPECT_EQ(b.at("A2"), T("abc"));
    EXPECT_EQ(b.at("A4"), T("2024-01-02"));
    EXPECT_TRUE(b.api.convertRangeType(R("B1:B1"), CellType::Number));

    // A1 is an integer by now and does not become a date, but A4 does, and each cell that fails
    // keeps its present value.
    EXPECT_FALSE(b.api.convertRangeType(R("A1:A4"), CellType::Date));
    EXPECT_EQ(b.at("A4"), CellValue::fromDate(Date{2024, 1, 2}));
    EXPECT_EQ(b.at("A1"), CellValue::fromInteger(12));
    EXPECT_TRUE(b.api.convertRangeType(R("A4:A4"), CellType::Text));
    EXPECT_EQ(b.at("A4"), T("2024-01-02"));
    // A range reaching past the data holds empty cells.
    EXPECT_FALSE(b.api.convertRangeType(R("B1:B100000"), CellType::Text));
    // B1 had become the number 3 above. It is turned back into text although the call as a whole
    // reports false for the empty cells below it.
    EXPECT_EQ(b.at("B1"), T("3"));
}

TEST(CellConversion, DetectedAndStoredTypes) {
    Book b;
    struct Case {
        std::string text;
        CellType type;
    };
    // Slashed dates are read month first, and a clock time may carry seconds or am/pm. Text that
    // fits no pattern, the empty text included, stays Text.
    const std::vector<Case> cases = {
        {"12/31/2024", CellType::Date}, {"9:05 pm", CellType::Time},  {"09:05:30", CellType::Time},
        {"=A1", CellType::Formula},     {"No", CellType::Boolean},     {"TRUE", CellType::Boolean},
        {"42", CellType::Number},       {"-1.5e3", CellType::Number},  {"hello", CellType::Text},
        {"", CellType::Text},           {"13/1/20245", CellType::Text},
    };
    for (const Case& c : cases) {
        // Each round overwrites A1 directly on the sheet, so detectCellType has to look at the
        // stored value and not at an earlier answer for that cell.
        b.put("A1", T(c.text));
        EXPECT_EQ(b.api.detectCellType(A("A1")), c.type) << c.text;
    }
    b.put("B1", N(42));
    EXPECT_EQ(b.api.detectCellType(A("B1")), CellType::Text);  // only text values are read
    EXPECT_EQ(b.api.getCellType(A("B1")), CellType::Number);
    EXPECT_EQ(b.api.getCellType(A("C1")), CellType::Text);
    EXPECT_EQ(b.api.detectCellType(A("C1")), CellType::Text);
}

TEST(CellConversion, ColumnAnalysisAndUsedRange) {
    Book b;
    EXPECT_EQ(b.api.getUsedRange(), R("A1:A1"));
    // A column without data counts as Text with full confidence, so confidence 1 alone does not
    // show that any cell was looked at.
    auto empty = b.api.analyzeColumn(0);
    EXPECT_EQ(empty.dominantType, CellType::Text);
    EXPECT_EQ(empty.confidence, 1.0f);

    b.put("C2", N(1));
    b.put("A5", T("x"));
    // The range begins at A1 even though row 1 is empty, and ends where the lowest filled row, 5,
    // meets the rightmost filled column, C.
    EXPECT_EQ(b.api.getUsedRange(), R("A1:C5"));

    for (const char* a1 : {"B1", "B2", "B3"}) b.put(a1, N(1));
    b.put("B4", T("t"));
    auto mixed = b.api.analyzeColumn(1);
    EXPECT_EQ(mixed.column, 1u);
    EXPECT_EQ(mixed.dominantType, CellType::Number);
    // Confidence is the share of filled cells that have the dominant type: three numbers and one
    // text give 3 / 4.
    EXPECT_FLOAT_EQ(mixed.confidence, 0.75f);
    EXPECT_TRUE(mixed.mixedTypes);
    // Equal counts: the first type in code order wins (Text before Number).
    b.put("D1", N(1));
    b.put("D2", T("t"));
    EXPECT_EQ(b.api.analyzeColumn(3).dominantType, CellType::Text);
    EXPECT_FLOAT_EQ(b.api.analyzeColumn(3).confidence, 0.5f);
    // Column 800 lies outside the sheet and is answered like an empty column, not as a failure.
    EXPECT_EQ(b.api.analyzeColumn(800).confidence, 1.0f);

    ASSERT_TRUE(b.api.setColumnType(1, CellType::Number));
    // The sheet keeps the column type as a plain integer code, hence the cast.
    EXPECT_EQ(b.sheet->getColumnType(1), static_cast<int32_t>(CellType::Number));
}

// ---------------------------------------------------------------- no sheet

TEST(CellApiWithoutSheet, EveryOperationAnswersItsFailure) {
    Spreadsheet book;
    CellAPI api(book);
    // The interface is built while the workbook is live and keeps referring to it. After dispose
    // there is no active sheet, so each call below must fall back to its failure answer.
    book.dispose();
    const CellAddress b2 = A("B2");

    CellState state = api.getCellState(b2);
    EXPECT_EQ(state.address, b2);
    // Here the type is Empty, while getCellType further down still answers Text for the same cell.
    EXPECT_EQ(state.type, CellType::Empty);
    // Starts at a non-zero value to show that the call resets the count itself.
    uint64_t count = 5;
    EXPECT_TRUE(api.getCellStates(R("A1:B2")).empty());
    EXPECT_TRUE(api.getNonEmptyCellStates(R("A1:B2"), count).empty());
    EXPECT_EQ(count, 0u);
    CellEdit edit = api.beginEdit(b2, EditMode::Value);
    EXPECT_EQ(edit, CellEdit{});
    EXPECT_FALSE(api.getActiveEdit().has_value());
    EXPECT_FALSE(api.commitEdit(edit));
    EXPECT_FALSE(api.canEdit(b2));
    EXPECT_FALSE(api.setCellValue(b2, N(1)));
    EXPECT_FALSE(api.setCellFormula(b2, "=1"));
    EXPECT_TRUE(api.getCell(b2).getValue().isEmpty());
    EXPECT_EQ(&api.getSpreadsheet(), &book);

    // The five results are made first and then held to one rule: failure, the start cell as
    // target, the same message and no path.
    for (NavigationResult r : {api.navigate(b2, NavigationDirection::Down, {}), api.jumpToNextData(b2, NavigationDirection::Down),
                               api.jumpToDataEdge(b2, NavigationDirection::Down), api.goToCell(b2),
                               api.findText("x", b2, true)}) {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.target, b2);
        EXPECT_EQ(r.message, "No active sheet");
        EXPECT_TRUE(r.path.empty());
    }
    EXPECT_FALSE(api.canMerge(R("A1:B2")));
    auto merged = api.mergeCells(R("A1:B2"));
    EXPECT_FALSE(merged.success);
    // The requested range is returned even on failure, so success has to be checked before the
    // range is taken as merged.
    EXPECT_EQ(merged.range, R("A1:B2"));
    EXPECT_FALSE(api.unmergeCells(b2));
    EXPECT_EQ(api.getMergedRange(b2), R("B2:B2"));
    EXPECT_FALSE(api.isMerged(b2));
    EXPECT_EQ(api.getMergeMainCell(b2), b2);
    EXPECT_FALSE(api.convertCellType(b2, CellType::Text));
    EXPECT_FALSE(api.convertRangeType(R("A1:B2"), CellType::Text));
    EXPECT_FALSE(api.setColumnType(0, CellType::Number));
    EXPECT_EQ(api.getCellType(b2), CellType::Text);
    EXPECT_EQ(api.detectCellType(b2), CellType::Text);
    auto info = api.analyzeColumn(3);
    EXPECT_EQ(info.column, 3u);
    // Zero confidence sets a missing sheet apart from an empty column, which gives 1.
    EXPECT_EQ(info.confidence, 0.0f);
    // The same answer as for an empty sheet, so the used range cannot tell a caller that no sheet
    // is active.
    EXPECT_EQ(api.getUsedRange(), R("A1:A1"));
}

}  // namespace
