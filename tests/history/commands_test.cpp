// Every command over a small sheet: execute changes it, undo puts it back
// exactly, redo repeats the change. Then the rules that need their own
// fixture: series fills, case-insensitive replacement, bulk indexing, and
// failed commands that leave the sheet as it was, in memory and in pages.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "spreadsheet/api/services/history_service.h"
#include "spreadsheet/data_types/column_types.h"
#include "spreadsheet/history/command.h"
#include "spreadsheet/storage/paged/paged_storage.h"
#include "spreadsheet/storage/sheet.h"
#include "storage/sheet_fakes.h"
#include "storage_paged/temp_folder.h"

namespace {

using spreadsheet::api::services::HistoryService;
using spreadsheet::core::Cell;
using spreadsheet::core::CellStyle;
using spreadsheet::core::errors::Result;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::data_types::ColumnTypeSpec;
using namespace spreadsheet::history;
using spreadsheet::storage::Sheet;

// Shorthand for the tests below. A() and R() take A1-style text, while the CellAddress constructor
// takes a zero-based row and then a column, so A("B2") equals CellAddress(1, 1) and A("C1") is row
// 0, column 2.
CellAddress A(const char* a1) { return parseCellAddress(a1); }
CellRange R(const char* a1) { return parseCellRange(a1); }
CellValue N(double n) { return CellValue::fromNumberFormatted(n); }
CellValue T(const char* t) { return CellValue::fromText(t); }

// Everything the commands can change, as one text: stored values, styles
// and formulas of A1:H12, heights, widths, column types, column format
// properties, merged regions and the selection.
std::string state(Sheet& sheet) {
    std::ostringstream out;
    // The window is fixed at 12 rows by 8 columns. A change outside A1:H12 leaves this text the
    // same, so a test that touches cells further out has to check them on its own, as the one with
    // H2000 does.
    for (int32_t row = 0; row < 12; ++row) {
        for (int32_t column = 0; column < 8; ++column) {
            CellAddress address(row, column);
            Cell cell = sheet.getCellAt(address);
            std::string formula = sheet.getFormula(address);
            // A cell is left out when it has no value, no formula and the default style, so a cell
            // stored with nothing in it reads the same as one that was never stored. An empty cell
            // that kept a style still prints its address, which catches an undo that leaves
            // formatting behind.
            if (cell.isEmpty() && formula.empty() && cell.style == CellStyle()) continue;
            out << address.toString() << '=' << cell.value.toString() << (cell.style.bold ? "[b]" : "")
                << (formula.empty() ? "" : "{" + formula + "}") << ' ';
        }
    }
    out << "| h";
    for (uint64_t row = 0; row < 12; ++row) out << ' ' << sheet.getRowHeight(row);
    out << " | w";
    for (uint64_t column = 0; column < 8; ++column) out << ' ' << sheet.getColumnWidth(column);
    out << " | t";
    // A column without a type of its own prints -1 in place of the type the sheet reports for it,
    // so an undo that leaves a type spec behind, or loses one, changes the text.
    for (uint64_t column = 0; column < 8; ++column)
        out << ' ' << (sheet.hasColumnTypeSpec(column) ? sheet.getColumnType(column) : -1);
    out << " | f";
    for (uint64_t column = 0; column < 8; ++column) {
        Sheet::ColumnMetadata format = sheet.getColumnMetadata(column);
        out << ' ' << format.precision << format.timezone << format.thousandsSeparator;
        for (const auto& [key, value] : format.properties) out << key << '=' << value;
    }
    out << " | m";
    for (const auto& region : sheet.getMergedRegions()) out << ' ' << region.range.toString();
    out << " | s " << sheet.getActiveRange().toString();
    return out.str();
}

// Numbers in A1:A4, texts in B1:B4, a bold C1, a formula in D1, a height on
// row 3, a width and format properties on column B, a type on column C and a
// merged region F1:G1.
std::shared_ptr<Sheet> smallSheet() {
    auto sheet = std::make_shared<Sheet>("S");
    for (int32_t row = 0; row < 4; ++row) {
        sheet->setCellValue(CellAddress(row, 0), N(row + 1));
        // Rows 0 and 2 get "Apricot", rows 1 and 3 "apple". A search for "ap" therefore finds B1
        // only when case is ignored, but B2 either way.
        sheet->setCellValue(CellAddress(row, 1), T(row % 2 ? "apple" : "Apricot"));
    }
    Cell bold = Cell::fromValue(T("bold"));
    bold.style.bold = true;
    sheet->setCell(A("C1"), bold);
    sheet->setCellValue(A("D1"), N(0));
    // D1 is given a value and then a formula. state() prints the two separately, so a restore that
    // brings back one without the other shows up as a difference.
    sheet->setCellFormula(A("D1"), "=A1+A2");
    sheet->setRowHeight(2, 31.0f);
    sheet->setColumnWidth(1, 55.0f);
    sheet->setColumnTypeSpec(2, ColumnTypeSpec(CellType::Text));
    sheet->setColumnFormatProperty(1, "precision", "4");
    sheet->setColumnFormatProperty(1, "thousandsSeparator", "true");
    // precision and thousandsSeparator have fields of their own in the column's metadata, which
    // state() prints. "unit" has no such field there, so it can show up only through the
    // properties map; the three keys together cover both places.
    sheet->setColumnFormatProperty(1, "unit", "kg");
    sheet->setCellValue(A("F1"), T("merged"));
    // The region gives the unmerge case something to remove and puts a merged range in the way of
    // the row and column commands, which have to put it back on undo.
    sheet->mergeCellsAndClear(R("F1:G1"));
    return sheet;
}

// One row of the table. The description serves twice, as the trace label and as the exact text the
// command must return from description(). make builds the command for a sheet passed in, so each
// case starts on a fresh small sheet.
struct CommandCase {
    std::string description;
    std::function<std::shared_ptr<spreadsheet::core::interfaces::ICommand>(std::shared_ptr<Sheet>)> make;
    // False for a command that runs and undoes but leaves the text of state() as it was. Only the
    // check for a difference is skipped then; the comparisons after undo and redo still run.
    bool changesSheet = true;
};

}  // namespace

// Takes the sheet's text before and after the first execute, then holds each later undo to the
// first text and the redo to the second. One command object goes through the whole cycle, so it
// must still be able to undo after it has run a second time.
TEST(Commands, ExecuteUndoRedoLeaveTheSheetExactlyAsBefore) {
    using S = std::shared_ptr<Sheet>;
    // Constructor arguments are zero-based and descriptions count from one: InsertRowsCommand(s,
    // 1, 2) reads "Insert 2 row(s) at 2". The batch of rows {3, 0, 2, 2} is out of order and
    // repeats a row, yet must describe itself as 3 rows. Clearing E5:H12 changes nothing because
    // the small sheet holds nothing there, while A1:ZZ1048576 spans far more cells than are
    // stored.
    const std::vector<CommandCase> cases = {
        {"Set value at A1", [](S s) { return std::make_shared<SetValueCommand>(s, A("A1"), N(9)); }},
        {"Set value at D1", [](S s) { return std::make_shared<SetValueCommand>(s, A("D1"), N(9)); }},
        {"Set value at C1", [](S s) { return std::make_shared<SetValueCommand>(s, A("C1"), CellValue()); }},
        {"Set value at E5", [](S s) { return std::make_shared<SetValueCommand>(s, A("E5"), T("new")); }},
        {"Set range A1:D2", [](S s) { return std::make_shared<SetRangeCommand>(s, R("A1:D2"), T("x")); }},
        {"Set range A1:F10", [](S s) { return std::make_shared<SetRangeCommand>(s, R("A1:F10"), N(0)); }},
        {"Set range G5:H12", [](S s) { return std::make_shared<SetRangeCommand>(s, R("G5:H12"), T("new")); }},
        {"Set range A1:D4", [](S s) { return std::make_shared<SetRangeCommand>(s, R("A1:D4"), CellValue()); }},
        {"Set range E5:H12", [](S s) { return std::make_shared<SetRangeCommand>(s, R("E5:H12"), CellValue()); },
         false},
        {"Set range A1:ZZ1048576",
         [](S s) { return std::make_shared<SetRangeCommand>(s, R("A1:ZZ1048576"), CellValue()); }},
        {"Fill down A1:D4", [](S s) { return std::make_shared<FillDownCommand>(s, R("A1:D4")); }},
        {"Fill right A1:E3", [](S s) { return std::make_shared<FillRightCommand>(s, R("A1:E3")); }},
        {"Auto fill (series) A1:A2 to A3:A10",
         [](S s) { return std::make_shared<AutoFillCommand>(s, R("A1:A2"), R("A3:A10"), true); }},
        {"Auto fill (copy) B1:C2 to B5:E7",
         [](S s) { return std::make_shared<AutoFillCommand>(s, R("B1:C2"), R("B5:E7"), false); }},
        {"Replace 'ap' with 'AP' (3 cells)",
         [](S s) {
             // H9 is empty, yet the description counts 3 cells: it gives the number of addresses
             // handed in, not of matches. With case ignored, B1 becomes "APricot" and B2 "APple".
             return std::make_shared<ReplaceCommand>(s, std::vector<CellAddress>{A("B1"), A("B2"), A("H9")}, "ap",
                                                     "AP", false);
         }},
        {"Replace 'p' with 'b' at [1,1]",
         [](S s) { return std::make_shared<ReplaceSingleCommand>(s, A("B2"), "p", "b", true); }},
        {"Merge cells A1:B2", [](S s) { return std::make_shared<MergeCellsCommand>(s, R("A1:B2")); }},
        {"Unmerge cells F1:G1", [](S s) { return std::make_shared<UnmergeCellsCommand>(s, R("F1:G1")); }},
        {"Selection change", [](S s) { return std::make_shared<SelectionCommand>(s, R("B2:C3")); }},
        {"Insert 2 row(s) at 2", [](S s) { return std::make_shared<InsertRowsCommand>(s, 1, 2); }},
        {"Delete 2 row(s) from 2", [](S s) { return std::make_shared<DeleteRowsCommand>(s, 1, 2); }},
        {"Insert 1 column(s) at B", [](S s) { return std::make_shared<InsertColumnsCommand>(s, 1, 1); }},
        {"Delete 2 column(s) from B", [](S s) { return std::make_shared<DeleteColumnsCommand>(s, 1, 2); }},
        {"Clear row 1", [](S s) { return std::make_shared<ClearRowCommand>(s, 0); }},
        {"Clear column B", [](S s) { return std::make_shared<ClearColumnCommand>(s, 1); }},
        {"Resize column C", [](S s) { return std::make_shared<SetColumnWidthCommand>(s, 2, 33.0f); }},
        {"Resize row 1", [](S s) { return std::make_shared<SetRowHeightCommand>(s, 0, 44.0f); }},
        {"Move column A to C", [](S s) { return std::make_shared<MoveColumnCommand>(s, 0, 2); }},
        {"Delete 3 row(s) batch",
         [](S s) { return std::make_shared<DeleteRowsBatchCommand>(s, std::vector<uint64_t>{3, 0, 2, 2}); }},
        {"Change column A type to Text", [](S s) { return std::make_shared<SetColumnTypeCommand>(s, 0, 2); }},
        // A sheet keeps no validation rules, filters, visibility or rule list of
        // its own: these only run and describe themselves.
        {"Set validation for A1:B2",
         [](S s) { return std::make_shared<SetValidationCommand>(s, R("A1:B2"), spreadsheet::core::types::ValidationRule()); },
         false},
        {"Add conditional format to A1:A4",
         [](S s) {
             return std::make_shared<AddConditionalFormatCommand>(s, R("A1:A4"), N(1),
                                                                  spreadsheet::formatting::ConditionalStyle(), 1);
         },
         false},
        {"Set filter on column B", [](S s) { return std::make_shared<SetFilterCommand>(s, 1, "x"); }, false},
        {"Hide 2 row(s)",
         [](S s) { return std::make_shared<HideCommand>(s, std::vector<uint64_t>{1, 2}, std::vector<std::string>{}, true); },
         false},
        {"Hide 1 column(s)",
         [](S s) { return std::make_shared<HideCommand>(s, std::vector<uint64_t>{}, std::vector<std::string>{"C"}, false); },
         false},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.description);
        auto sheet = smallSheet();
        const std::string before = state(*sheet);
        auto command = c.make(sheet);
        EXPECT_EQ(command->description(), c.description);
        ASSERT_TRUE(command->execute());
        EXPECT_TRUE(command->canUndo());
        const std::string after = state(*sheet);
        if (c.changesSheet) {
            // Without this check a command that did nothing would pass the rest of the case, since
            // the texts before and after would be equal and the undo and redo would have nothing
            // to get wrong.
            EXPECT_NE(after, before);
        }
        ASSERT_TRUE(command->undo());
        EXPECT_EQ(state(*sheet), before);
        ASSERT_TRUE(command->execute());
        EXPECT_EQ(state(*sheet), after);
        // The second undo works from what the second execute left in the command. A command that
        // captured its cells once and used them up, or captured them wrongly on the redo, fails
        // here and not at the first undo.
        ASSERT_TRUE(command->undo());
        EXPECT_EQ(state(*sheet), before);
    }
}

// Fills over columns moved out of their order: what the range held (values,
// a style, a formula) is found in the physical columns behind the ones shown,
// and undo and redo give back exactly the sheet before and after.
TEST(Commands, FillsFollowTheShownColumnOrder) {
    struct Fill {
        const char* range;
        CellValue value;
    };
    // The first three ranges hold 18, 9 and 32 cells; A1:H12 holds 96, above the 50 past which a
    // range is written in batches, so both ways of writing meet a changed column order. Two of the
    // fills write an empty value, which makes them clears.
    const Fill fills[] = {{"A1:C6", T("x")}, {"B1:D3", CellValue()}, {"E2:H9", N(4)}, {"A1:H12", CellValue()}};
    for (const Fill& fill : fills) {
        SCOPED_TRACE(fill.range);
        auto sheet = smallSheet();
        MoveColumnCommand move(sheet, 0, 2);
        ASSERT_TRUE(move.execute());
        // Guards the setup: if the move left the shown and physical order the same, the fills
        // below would pass without ever having to translate a column.
        ASSERT_TRUE(sheet->isColumnOrderActive());
        const std::string before = state(*sheet);
        SetRangeCommand command(sheet, R(fill.range), fill.value);
        ASSERT_TRUE(command.execute());
        const std::string after = state(*sheet);
        R(fill.range).forEachAddress([&](const CellAddress& address) {
            // Reads through the shown address, so a fill that wrote to the physical column of the
            // same number would leave some of these cells with their old value.
            EXPECT_EQ(sheet->getCellValue(address), fill.value) << address.toString();
            return 0;
        });
        ASSERT_TRUE(command.undo());
        EXPECT_EQ(state(*sheet), before);
        ASSERT_TRUE(command.execute());
        EXPECT_EQ(state(*sheet), after);
        ASSERT_TRUE(command.undo());
        EXPECT_EQ(state(*sheet), before);
    }
}

// A batch queues its commands and runs them at its end: each one must take
// what its undo needs when it runs, after the commands before it changed the
// sheet. Each sequence, run as a batch, ends as the same commands run one by
// one would leave the sheet; undo gives back the sheet before it exactly, and
// redo the sheet after it.
TEST(Commands, BatchOfStructureAndCellEditsUndoesAndRedoesExactly) {
    using S = std::shared_ptr<Sheet>;
    using Make = std::function<CommandPtr(S)>;
    // Each of these is a recipe and not a command: it is called once for the reference sheet and
    // once for the batched one, so the two sheets never share a command object or what it
    // captured.
    const Make deleteColumnsAB = [](S s) { return std::make_shared<DeleteColumnsCommand>(s, 0, 2); };
    const Make insertColumnB = [](S s) { return std::make_shared<InsertColumnsCommand>(s, 1, 1); };
    const Make deleteRows12 = [](S s) { return std::make_shared<DeleteRowsCommand>(s, 0, 2); };
    const Make insertRows2 = [](S s) { return std::make_shared<InsertRowsCommand>(s, 1, 2); };
    const Make setA1 = [](S s) { return std::make_shared<SetValueCommand>(s, A("A1"), T("NEW")); };
    // Writes another value than setA1, so that the case with three writes to A1 shows which came
    // last. There 42 is written, its column is deleted, "NEW" goes into the new A1 and 42 must be
    // left at the end.
    const Make setA1Again = [](S s) { return std::make_shared<SetValueCommand>(s, A("A1"), N(42)); };
    const Make setRange = [](S s) { return std::make_shared<SetRangeCommand>(s, R("A1:C3"), T("r")); };
    // A1:E12 has 60 cells and goes the batched way, while the nine cells of setRange are written
    // one by one. Both are run after or before a structural command.
    const Make bigRange = [](S s) { return std::make_shared<SetRangeCommand>(s, R("A1:E12"), N(7)); };
    const Make formulaB2 = [](S s) { return std::make_shared<SetFormulaCommand>(s, A("B2"), "=A1*2"); };
    const Make fillDown = [](S s) { return std::make_shared<FillDownCommand>(s, R("A1:C4")); };
    const Make fillRight = [](S s) { return std::make_shared<FillRightCommand>(s, R("A1:D2")); };
    const Make series = [](S s) { return std::make_shared<AutoFillCommand>(s, R("A1:A2"), R("A3:A6"), true); };
    const Make replace = [](S s) {
        return std::make_shared<ReplaceCommand>(s, std::vector<CellAddress>{A("A1"), A("A2"), A("B1"), A("B2")}, "p",
                                                "P", false);
    };
    const Make replaceA2 = [](S s) { return std::make_shared<ReplaceSingleCommand>(s, A("A2"), "p", "Q", true); };
    const Make clearColumnA = [](S s) { return std::make_shared<ClearColumnCommand>(s, 0); };
    const Make moveColumn = [](S s) { return std::make_shared<MoveColumnCommand>(s, 1, 3); };
    const Make deleteRowSet = [](S s) { return std::make_shared<DeleteRowsBatchCommand>(s, std::vector<uint64_t>{0, 2}); };
    const Make merge = [](S s) { return std::make_shared<MergeCellsCommand>(s, R("A1:B2")); };

    struct Case {
        const char* name;
        std::vector<Make> commands;
    };
    const std::vector<Case> cases = {
        {"delete columns, then a cell", {deleteColumnsAB, setA1}},
        {"a cell, then delete columns", {setA1, deleteColumnsAB}},
        {"insert a column, then a cell", {insertColumnB, setA1}},
        {"delete rows, then a cell", {deleteRows12, setA1}},
        {"insert rows, then a range", {insertRows2, setRange}},
        {"a range, then delete rows", {setRange, deleteRows12}},
        {"delete columns, then a bulk range", {deleteColumnsAB, bigRange}},
        {"delete rows, then a formula", {deleteRows12, formulaB2}},
        {"a formula, then delete columns", {formulaB2, deleteColumnsAB}},
        {"delete columns, then fill down", {deleteColumnsAB, fillDown}},
        {"insert rows, then fill right", {insertRows2, fillRight}},
        {"delete rows, then a series", {deleteRows12, series}},
        {"move a column, then replace", {moveColumn, replace}},
        {"delete a set of rows, then replace one cell", {deleteRowSet, replaceA2}},
        {"clear a column, then a cell", {clearColumnA, setA1}},
        {"a cell, then merge over it", {setA1, merge}},
        {"the same cell twice around a column delete", {setA1Again, deleteColumnsAB, setA1, setA1Again}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sheet the same commands leave when each runs on its own.
        auto reference = smallSheet();
        // Here a command is built only once the one before it has run, so it sees the changed
        // sheet from its construction on. This gives the result the batch is measured against.
        for (const Make& make : c.commands) ASSERT_TRUE(make(reference)->execute());
        const std::string expected = state(*reference);

        auto sheet = smallSheet();
        const std::string before = state(*sheet);
        HistoryService service(100);
        service.initialize();
        service.beginBatch(c.name);
        // The commands are built and handed over while the sheet is still unchanged; they run at
        // endBatch(). In "delete columns, then a cell" the SetValueCommand is built while A1 holds
        // 1, but runs when the bold text of C1 has moved there. An undo value taken in the
        // constructor would put the 1 back in the wrong place.
        for (const Make& make : c.commands) ASSERT_TRUE(service.executeCommand(make(sheet)).isOk());
        ASSERT_TRUE(service.endBatch().isOk());
        EXPECT_EQ(state(*sheet), expected);
        // A single undo() must take back the whole batch, and a single redo() must run it again.
        // The second round starts from a redone batch, so it fails if the redo left its commands
        // with stale captures.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(service.undo().isOk());
            EXPECT_EQ(state(*sheet), before);
            ASSERT_TRUE(service.redo().isOk());
            EXPECT_EQ(state(*sheet), expected);
        }
    }
}

TEST(Commands, ClearRowAndColumnRemoveTheCells) {
    auto sheet = smallSheet();
    ClearRowCommand row(sheet, 1);
    ASSERT_TRUE(row.execute());
    EXPECT_TRUE(sheet->isCellEmpty(A("A2")));
    EXPECT_TRUE(sheet->isCellEmpty(A("B2")));
    // A3 still holds 3, so clearing row 2 emptied the cells without pulling the rows below
    // upwards, as a delete would. The check on B1 further down does the same for columns.
    EXPECT_EQ(sheet->getCellValue(A("A3")), N(3));
    ClearColumnCommand column(sheet, 0);
    ASSERT_TRUE(column.execute());
    EXPECT_TRUE(sheet->isCellEmpty(A("A1")));
    EXPECT_EQ(sheet->getCellValue(A("B1")), T("Apricot"));
}

// An imported sheet's extent hints can be smaller than what it stores: the
// cells past them are captured and put back too.
TEST(Commands, LinesAreCapturedBeyondTheExtentHints) {
    for (bool manyCells : {false, true}) {
        SCOPED_TRACE(manyCells ? "walks the stored cells" : "walks the rectangle");
        auto sheet = std::make_shared<Sheet>("S");
        // The hints name 2000 rows but only 3 columns, A to C. H1 and H2000 lie in the eighth
        // column, so a capture that trusted the hints would miss them and the undo could not bring
        // them back.
        sheet->setDimensions(2000, 3);
        sheet->setCellValue(A("A1"), N(1));
        sheet->setCellValue(A("H1"), T("past the hints"));
        sheet->setCellValue(A("H2000"), T("last"));
        // Adds 1198 cells in column B, against three in the other pass. The two passes differ only
        // in how many cells are stored, which is meant to lead the capture down its two different
        // roads.
        if (manyCells)
            for (int32_t row = 2; row < 1200; ++row) sheet->setCellValue(CellAddress(row, 1), N(row));
        const std::string before = state(*sheet);
        // The four commands are built together on one sheet, but each is undone before the next
        // runs, so the text taken beforehand holds for each of them. Columns 6 and 7 are G and H;
        // the delete of two columns from 6 therefore removes the texts in H.
        std::vector<std::shared_ptr<spreadsheet::core::interfaces::ICommand>> commands = {
            std::make_shared<DeleteRowsCommand>(sheet, 0, 1), std::make_shared<ClearRowCommand>(sheet, 0),
            std::make_shared<ClearColumnCommand>(sheet, 7), std::make_shared<DeleteColumnsCommand>(sheet, 6, 2)};
        for (auto& command : commands) {
            SCOPED_TRACE(command->description());
            ASSERT_TRUE(command->execute());
            // Shows that the command really reached the cell past the hints. If it had missed H1,
            // the undo check below would pass with nothing captured.
            EXPECT_NE(sheet->getCellValue(A("H1")), T("past the hints"));
            ASSERT_TRUE(command->undo());
            EXPECT_EQ(state(*sheet), before);
            // H2000 lies outside the twelve rows state() prints, so it needs its own check.
            // Deleting row 1 moves it up to H1999, and the undo has to bring it back down.
            EXPECT_EQ(sheet->getCellValue(A("H2000")), T("last"));
        }
    }
}

TEST(Commands, SeriesFillContinuesTheSeries) {
    struct Case {
        const char* source;
        std::vector<CellValue> values;  // row-major over the source
        const char* target;
        std::vector<CellValue> expected;  // row-major over the target
    };
    const CellValue x = T("x");
    // The step is the difference of the two source numbers: 10 and 7 give -3, so the next cells
    // are 4 and 1. Going backwards from 3 and 4 gives 1 and 2, in sheet order. A single 7 has no
    // step and is repeated.
    const std::vector<Case> cases = {
        {"A1:A2", {N(1), N(2)}, "A3:A5", {N(3), N(4), N(5)}},
        {"A1:A2", {N(10), N(7)}, "A3:A4", {N(4), N(1)}},
        {"A1:B1", {N(0.5), N(1)}, "C1:E1", {N(1.5), N(2), N(2.5)}},
        // Before the source the series runs backwards.
        {"A3:A4", {N(3), N(4)}, "A1:A2", {N(1), N(2)}},
        // Not two numbers, or one cell: the source is copied.
        {"A1:A2", {N(1), x}, "A3:A5", {N(1), x, N(1)}},
        {"A1:A1", {N(7)}, "A2:A3", {N(7), N(7)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        auto sheet = std::make_shared<Sheet>("S");
        size_t i = 0;
        // The list is consumed by a running index, so this relies on forEachAddress going row by
        // row and on the list having one value for each cell of the source; a shorter list would
        // be read past its end.
        R(c.source).forEachAddress([&](const CellAddress& a) { return (sheet->setCellValue(a, c.values[i++]), 0); });
        AutoFillCommand fill(sheet, R(c.source), R(c.target), true);
        ASSERT_TRUE(fill.execute());
        std::vector<CellValue> got;
        R(c.target).forEachAddress([&](const CellAddress& a) { return (got.push_back(sheet->getCellValue(a)), 0); });
        // Comparing the whole vectors checks the order and the number of cells visited along with
        // their values.
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Commands, ReplaceTextMatchesCaseInsensitivelyAtTheOriginalOffsets) {
    struct Case {
        std::string text, search, replacement;
        bool caseSensitive;
        std::string expected;
    };
    // "aaaa" with "aa" to "a" gives "aa": matches do not overlap and the replaced text is not
    // searched again, which would leave "a". An empty search text changes nothing. Some literals
    // are split in two because a hex escape takes in each hex digit that follows: written in one
    // piece, the "e" after \xAA or the "A" after \xFF would become part of the escape.
    const std::vector<Case> cases = {
        {"AaA", "a", "b", false, "bbb"},
        {"AaA", "a", "b", true, "AbA"},
        {"aaaa", "aa", "a", true, "aa"},
        {"abc", "", "x", false, "abc"},
        // Lower-casing shortens these characters: U+0130 (2 bytes) and the
        // Kelvin sign (3 bytes) lower to one-byte letters.
        {"\xC4\xB0\xC4\xB0x", "i", "I", false, "IIx"},
        {"\xE2\x84\xAA" "elvin ok", "k", "K", false, "Kelvin oK"},
        {"Stra\xC3\x9F" "e STRASSE", "strasse", "road", false, "Stra\xC3\x9F" "e road"},
        {"\xC3\x84pfel \xC3\xA4PFEL", "\xC3\xA4pfel", "x", false, "x x"},
        // Bytes that are not UTF-8 stay as they are.
        {"\xFF" "A\xFF", "a", "b", false, "\xFF" "b\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.search);
        // Offsets matter where lower-casing changes the length. Two U+0130 and an x are 5 bytes
        // but lower to the 3 bytes "iix"; the second match, at 1 there, begins at byte 2 of the
        // original. Cutting at 1 would split a character.
        EXPECT_EQ(replaceText(c.text, c.search, c.replacement, c.caseSensitive), c.expected);
    }
}

TEST(Commands, ReplaceSkipsEmptyAndUnchangedCellsAndEmptyCellFails) {
    auto sheet = smallSheet();
    ReplaceSingleCommand onEmpty(sheet, A("H1"), "a", "b", true);
    // Replacing in a single empty cell reports failure, whereas the command over several cells
    // below succeeds even though it finds nothing. A caller cannot read success of the latter as a
    // sign that something changed.
    EXPECT_FALSE(onEmpty.execute());
    EXPECT_TRUE(sheet->isCellEmpty(A("H1")));

    ReplaceCommand replace(sheet, {A("A1"), A("B1"), A("H1")}, "zzz", "y", true);
    ASSERT_TRUE(replace.execute());
    // A1 holds a number whose text has no match: still a number.
    EXPECT_EQ(sheet->getCellValue(A("A1")), N(1));
    // The empty cell in the list must stay empty and not come out as a cell holding an empty text.
    EXPECT_TRUE(sheet->isCellEmpty(A("H1")));
}

namespace {

// A sheet that records the indexing state at every value write and refuses
// the first write at one address (later writes there, as a restore makes
// them, go through).
class ProbeSheet : public Sheet {
public:
    ProbeSheet() : Sheet("Probe") {}
    Result<void> setCellValue(const CellAddress& address, const CellValue& value) override {
        // Noted before the refusal is checked, so a refused write is recorded as well. Only this
        // writer records; the other two overrides just refuse.
        indexingAtWrite.push_back(isAutoIndexing());
        if (refused(address)) return Result<void>::err("refused");
        return Sheet::setCellValue(address, value);
    }
    // The three overrides share one refused address, so the failure strikes whichever of these
    // writers a command uses first for that cell.
    Result<void> setCell(const CellAddress& address, const Cell& cell) override {
        if (refused(address)) return Result<void>::err("refused");
        return Sheet::setCell(address, cell);
    }
    Result<void> setCellValueForColumn(const CellAddress& address, const CellValue& value, bool convert) override {
        if (refused(address)) return Result<void>::err("refused");
        return Sheet::setCellValueForColumn(address, value, convert);
    }

    bool refused(const CellAddress& address) {
        if (!(address == refuse)) return false;
        // Disarms itself on the first hit. The command under test has to write to the same address
        // again if its rollback restores that cell, and a lasting refusal would make the rollback
        // fail too.
        refuse = CellAddress(-1, -1);
        return true;
    }

    // Row and column -1 match no cell address the tests use, so a new sheet refuses nothing until
    // a test sets this.
    CellAddress refuse{-1, -1};
    std::vector<bool> indexingAtWrite;
};

}  // namespace

// A range of more than 50 cells is written in batches, not cell by cell,
// and leaves automatic indexing as it found it.
TEST(Commands, BulkRangesWriteInBatchesAndMarkTheirColumnsDirty) {
    // The two ranges sit on either side of the limit: 5 columns by 10 rows is 50 cells and still
    // goes cell by cell, 3 by 17 is 51 and goes in batches. If the limit in the command moves,
    // these ranges and the 50 below must move with it.
    for (const char* range : {"A1:E10", "A1:C17"}) {  // 50 and 51 cells
        SCOPED_TRACE(range);
        const bool bulk = R(range).cellCount() > 50;
        auto sheet = std::make_shared<ProbeSheet>();
        auto manager = std::make_shared<tamborix::test::RecordingIndexManager>();
        sheet->setIndexManager(manager);
        sheet->setAutoIndexing(true);
        SetRangeCommand command(sheet, R(range), N(1));
        ASSERT_TRUE(command.execute());
        // The record stays empty exactly when no value went through setCellValue, which is how the
        // test tells a batched write from single ones.
        EXPECT_EQ(sheet->indexingAtWrite.empty(), bulk);
        if (!bulk) {
            EXPECT_TRUE(sheet->indexingAtWrite.front());
        }
        EXPECT_EQ(sheet->getCellValue(R(range).end), N(1));
        EXPECT_TRUE(sheet->isAutoIndexing());
        // The manager may be told of a column more than once, for instance once per cell, so the
        // notes are reduced to a set: what counts is which columns were named, not how often.
        std::set<uint64_t> dirty(manager->dirtied.begin(), manager->dirtied.end());
        const std::set<uint64_t> columns = bulk ? std::set<uint64_t>{0, 1, 2} : std::set<uint64_t>{0, 1, 2, 3, 4};
        EXPECT_EQ(dirty, columns);
    }
}

TEST(Commands, FailedCommandsLeaveTheSheetAsItWas) {
    using S = std::shared_ptr<ProbeSheet>;
    struct Case {
        const char* name;
        // An address inside the range but past the first cell of the target, so that the command
        // can have changed cells before it fails and has something to put back. The ranges stay
        // well under 50 cells (A1:D4 has 16), since a batched write would not pass through
        // setCellValue.
        const char* refuse;
        std::function<std::shared_ptr<spreadsheet::core::interfaces::ICommand>(S)> make;
    };
    const std::vector<Case> cases = {
        {"set range", "B3", [](S s) { return std::make_shared<SetRangeCommand>(s, R("A1:D4"), T("x")); }},
        {"fill down", "B3", [](S s) { return std::make_shared<FillDownCommand>(s, R("A1:D4")); }},
        {"fill right", "C2", [](S s) { return std::make_shared<FillRightCommand>(s, R("A1:D2")); }},
        {"series", "A4", [](S s) { return std::make_shared<AutoFillCommand>(s, R("A1:A2"), R("A3:A6"), true); }},
        {"copy", "D5", [](S s) { return std::make_shared<AutoFillCommand>(s, R("A1:B2"), R("C5:E6"), false); }},
        {"replace", "B4",
         [](S s) {
             return std::make_shared<ReplaceCommand>(s, std::vector<CellAddress>{A("B1"), A("B2"), A("B3"), A("B4")},
                                                     "p", "q", false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sheet = std::make_shared<ProbeSheet>();
        auto reference = smallSheet();
        // smallSheet() returns a plain Sheet, so its cells are copied into one that can refuse a
        // write. Widths, heights, column types and the merged region are not carried over, and the
        // formula in D1 is set again below.
        for (const auto& [address, cell] : reference->getCells()) sheet->setCell(address, cell);
        sheet->setCellFormula(A("D1"), "=A1+A2");
        // C5 is the first cell of the target in the "copy" case. With a text in it, the rollback
        // has to restore a value there and not merely empty the cell.
        sheet->setCellValue(A("C5"), T("kept"));
        const std::string before = state(*sheet);
        // Set only after the setup writes. The refusal works once, and copying the cells above
        // writes B3 and others of these addresses, which would use it up before the command runs.
        sheet->refuse = A(c.refuse);
        auto command = c.make(sheet);
        EXPECT_FALSE(command->execute());
        // A failed command must not offer an undo: its changes are already taken back, and undoing
        // it would work on a sheet it never changed.
        EXPECT_FALSE(command->canUndo());
        EXPECT_EQ(state(*sheet), before);
    }
}

TEST(Commands, PagedSheetIsChangedAndRestoredInItsPages) {
    // Declared before the sheet and the commands that hold it. Locals are destroyed in reverse
    // order, so the folder outlives the sheet whose pages lie in it.
    tamborix::test::TempFolder folder;
    std::string source = (folder.path() / "t.csv").string();
    { std::ofstream(source) << "x\n"; }
    auto sheet = std::make_shared<Sheet>("P");
    sheet->enablePagedMode(source, 2, 4, (folder.path() / "pages").string());
    for (int32_t row = 0; row < 4; ++row) sheet->setCellValue(CellAddress(row, 0), N(row));
    // Asks the paged store directly and goes past the sheet, so the checks below prove that the
    // pages themselves changed and not just what the sheet shows.
    auto pageValue = [&](int32_t row, int32_t column) {
        return sheet->getPagedStorage()->getCellValue(row, column);
    };

    SetRangeCommand range(sheet, R("A1:B2"), T("r"));
    ASSERT_TRUE(range.execute());
    EXPECT_EQ(pageValue(1, 1), T("r"));
    ASSERT_TRUE(range.undo());
    EXPECT_EQ(pageValue(0, 0), N(0));
    EXPECT_EQ(pageValue(1, 0), N(1));
    // Column B held nothing before the fill, so the undo has to empty the cell again in the pages;
    // restoring just the two numbers of column A would leave "r" here.
    EXPECT_TRUE(pageValue(1, 1).isEmpty());

    DeleteRowsCommand rows(sheet, 1, 2);
    ASSERT_TRUE(rows.execute());
    // Rows 1 and 2 are gone and the 3 from the last row has moved up to row 1 in the store. Row
    // deletes do move stored cells, unlike column deletes in pages, which leave them where they
    // are.
    EXPECT_EQ(pageValue(1, 0), N(3));
    ASSERT_TRUE(rows.undo());
    for (int32_t row = 0; row < 4; ++row) EXPECT_EQ(pageValue(row, 0), N(row));
}
