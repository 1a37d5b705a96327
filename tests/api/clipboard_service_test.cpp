// The clipboard service: copy, cut and paste as commands that the history
// undoes and redoes, the paste modes, and pastes that do not fit the sheet.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/clipboard_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::ClipboardService;
using spreadsheet::api::services::HistoryService;
using spreadsheet::core::Cell;
using spreadsheet::core::CellStyle;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::Sheet;
using tamborix::test::errorOf;

CellValue T(const std::string& text) { return CellValue::fromText(text); }

struct Fixture {
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>("S");
    std::shared_ptr<HistoryService> history = std::make_shared<HistoryService>(100);
    ClipboardService service{history};

    Fixture() {
        history->initialize();
        service.initialize();
        service.setActiveSheet(sheet);
    }
    CellValue at(const std::string& a1) { return sheet->getCellValue(parseCellAddress(a1)); }
    void put(const std::string& a1, const std::string& text) { sheet->setCellValue(parseCellAddress(a1), T(text)); }
    // The texts of a range, row by row ("" for an empty cell).
    std::vector<std::string> texts(const std::string& range) {
        std::vector<std::string> out;
        parseCellRange(range).forEachAddress([&](const CellAddress& a) {
            out.push_back(sheet->getCellValue(a).toString());
            return 0;
        });
        return out;
    }
};

struct Shape {
    const char* source;
    const char* target;
    const char* destination;
};

}  // namespace

// Every shape: the destination gets the block (empty source cells empty it),
// undo puts the destination back, redo pastes again.
TEST(ClipboardService, CopyPasteUndoRedoForEachShape) {
    const Shape shapes[] = {
        {"B2", "E5", "E5"},          // one cell
        {"A1:B2", "D5", "D5:E6"},    // block with an empty cell (B2 holds nothing)
        {"A1:C1", "A3", "A3:C3"},    // one row
        {"A1:A3", "C2", "C2:C4"},    // one column, overlapping nothing
        {"A1:B2", "B2", "B2:C3"},    // overlapping its own source
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::string(shape.source) + " -> " + shape.target);
        Fixture f;
        f.put("A1", "a1");
        f.put("B1", "b1");
        f.put("C1", "c1");
        f.put("A2", "a2");
        f.put("A3", "a3");
        // Something under every destination, to be overwritten and put back.
        parseCellRange(shape.destination).forEachAddress([&](const CellAddress& a) {
            if (f.sheet->getCellValue(a).isEmpty()) f.sheet->setCellValue(a, T("old"));
            return 0;
        });
        const std::vector<std::string> source = f.texts(shape.source);
        const std::vector<std::string> before = f.texts(shape.destination);

        ASSERT_TRUE(f.service.copy(parseCellRange(shape.source)).isOk());
        ASSERT_TRUE(f.service.paste(parseCellAddress(shape.target), 0).isOk());
        EXPECT_EQ(f.texts(shape.destination), source);

        ASSERT_TRUE(f.history->undo().isOk());  // the paste
        EXPECT_EQ(f.texts(shape.destination), before);
        ASSERT_TRUE(f.history->redo().isOk());
        EXPECT_EQ(f.texts(shape.destination), source);
    }
}

TEST(ClipboardService, UndoOfCopyEmptiesTheClipboardAndRedoFillsItAgain) {
    Fixture f;
    f.put("A1", "x");
    ASSERT_TRUE(f.service.copy(parseCellRange("A1:A2")).isOk());
    EXPECT_EQ(f.service.describe(), "2 cells from A1:A2 (copy)");
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_FALSE(f.service.hasContent());
    EXPECT_EQ(f.service.describe(), "Empty");
    ASSERT_TRUE(f.history->redo().isOk());
    EXPECT_TRUE(f.service.canPaste());
    ASSERT_TRUE(f.service.paste(parseCellAddress("C1"), 0).isOk());
    EXPECT_EQ(f.at("C1"), T("x"));
}

TEST(ClipboardService, CutAndPasteMoveTheBlockAndUndoRedoFollow) {
    Fixture f;
    f.put("A1", "one");
    f.put("A2", "two");
    f.sheet->setCellFormula(parseCellAddress("A3"), "=1+1");
    f.put("C1", "under");

    ASSERT_TRUE(f.service.cut(parseCellRange("A1:A3")).isOk());
    EXPECT_EQ(f.service.describe(), "3 cells from A1:A3 (cut)");
    EXPECT_EQ(f.texts("A1:A3"), (std::vector<std::string>{"", "", ""}));

    ASSERT_TRUE(f.service.paste(parseCellAddress("C1"), 0).isOk());
    EXPECT_EQ(f.service.describe(), "3 cells from A1:A3 (copy)");
    EXPECT_EQ(f.at("C1"), T("one"));
    EXPECT_EQ(f.at("C2"), T("two"));
    EXPECT_EQ(f.history->getUndoDescription(), "Paste to C1");

    // Undoing the paste puts the destination back and the cut cells too.
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_EQ(f.texts("C1:C3"), (std::vector<std::string>{"under", "", ""}));
    EXPECT_EQ(f.at("A1"), T("one"));
    // Redo moves the block again: nowhere is it doubled.
    ASSERT_TRUE(f.history->redo().isOk());
    EXPECT_EQ(f.texts("A1:A3"), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(f.texts("C1:C2"), (std::vector<std::string>{"one", "two"}));

    // Undoing paste and cut brings back the source with its formula.
    ASSERT_TRUE(f.history->undo().isOk());
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_EQ(f.texts("A1:A2"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(f.sheet->getFormula(parseCellAddress("A3")), "=1+1");
    EXPECT_EQ(f.at("C1"), T("under"));
    EXPECT_FALSE(f.service.hasContent());
    // Redo of the cut clears the source again.
    ASSERT_TRUE(f.history->redo().isOk());
    EXPECT_EQ(f.texts("A1:A3"), (std::vector<std::string>{"", "", ""}));
    EXPECT_TRUE(f.service.hasContent());
}

TEST(ClipboardService, PasteModes) {
    Fixture f;
    CellStyle bold;
    bold.bold = true;
    f.sheet->setCell(parseCellAddress("A1"), Cell::fromParts(T("v"), bold, {}));
    // B1 is empty (the sheet keeps no style without a value); E1 is bold.
    f.sheet->setCell(parseCellAddress("E1"), Cell::fromParts(T("keep"), bold, {}));
    f.put("E3", "kept too");
    ASSERT_TRUE(f.service.copy(parseCellRange("A1:B1")).isOk());

    // Values only: default style.
    ASSERT_TRUE(f.service.paste(parseCellAddress("D2"), 1).isOk());
    EXPECT_EQ(f.at("D2"), T("v"));
    EXPECT_FALSE(f.sheet->getCellStyle(parseCellAddress("D2")).bold);

    // Skipping blanks: the empty copied cell leaves E1's value and brings its (plain) style.
    ASSERT_TRUE(f.service.paste(parseCellAddress("D1"), 3).isOk());
    EXPECT_EQ(f.at("D1"), T("v"));
    EXPECT_TRUE(f.sheet->getCellStyle(parseCellAddress("D1")).bold);
    EXPECT_EQ(f.at("E1"), T("keep"));
    EXPECT_FALSE(f.sheet->getCellStyle(parseCellAddress("E1")).bold);
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_TRUE(f.sheet->getCellStyle(parseCellAddress("E1")).bold);
    EXPECT_EQ(f.at("E1"), T("keep"));

    // Modes 2, 4 and 5 write nothing, but are recorded and end a pending cut.
    for (int32_t mode : {2, 4, 5}) {
        ASSERT_TRUE(f.service.cut(parseCellRange("A1:B1")).isOk());
        const uint64_t steps = f.history->getHistorySize();
        ASSERT_TRUE(f.service.paste(parseCellAddress("D3"), mode).isOk()) << mode;
        EXPECT_EQ(f.at("D3"), CellValue()) << mode;
        EXPECT_EQ(f.at("E3"), T("kept too")) << mode;
        EXPECT_EQ(f.history->getHistorySize(), steps + 1) << mode;
        EXPECT_EQ(f.service.describe(), "2 cells from A1:B1 (copy)") << mode;
    }
    EXPECT_EQ(errorOf(f.service.paste(parseCellAddress("D3"), 6)), "Invalid paste mode: 6");
    EXPECT_EQ(errorOf(f.service.paste(parseCellAddress("D3"), -1)), "Invalid paste mode: -1");
}

TEST(ClipboardService, PastePastTheSheetsEdgeWritesNothing) {
    Fixture f;
    f.put("A1", "a");
    f.put("B1", "b");
    f.put("A2", "c");
    ASSERT_TRUE(f.service.copy(parseCellRange("A1:B2")).isOk());
    const uint64_t steps = f.history->getHistorySize();

    const CellAddress lastColumn(0, int32_t(Sheet::kMaxColumns - 1));
    const CellAddress lastRow(int32_t(Sheet::kMaxRows - 1), 0);
    for (const CellAddress& target : {lastColumn, lastRow}) {
        SCOPED_TRACE(target.toString());
        const auto result = f.service.paste(target, 0);
        ASSERT_FALSE(result.isOk());
        EXPECT_NE(errorOf(result).find("past the end of the sheet"), std::string::npos) << errorOf(result);
        EXPECT_TRUE(f.sheet->getCellValue(target).isEmpty());
    }
    EXPECT_EQ(f.history->getHistorySize(), steps);
    // The last cell that still fits the block is fine.
    ASSERT_TRUE(f.service.paste(CellAddress(0, int32_t(Sheet::kMaxColumns - 2)), 0).isOk());
    EXPECT_EQ(f.sheet->getCellValue(CellAddress(0, int32_t(Sheet::kMaxColumns - 1))), T("b"));
}

TEST(ClipboardService, RefusalsAndTheServiceWithoutAHistory) {
    ClipboardService unbound(nullptr);
    EXPECT_EQ(errorOf(unbound.copy(parseCellRange("A1"))), "ClipboardService not ready");
    unbound.initialize();
    EXPECT_EQ(errorOf(unbound.cut(parseCellRange("A1"))), "ClipboardService not ready");

    auto sheet = std::make_shared<Sheet>("S");
    sheet->setCellValue(parseCellAddress("A1"), T("x"));
    ClipboardService plain(nullptr);
    plain.initialize();
    plain.setActiveSheet(sheet);
    EXPECT_EQ(errorOf(plain.paste(parseCellAddress("B1"), 0)), "Clipboard is empty");
    ASSERT_TRUE(plain.cut(parseCellRange("A1")).isOk());
    EXPECT_TRUE(sheet->getCellValue(parseCellAddress("A1")).isEmpty());
    ASSERT_TRUE(plain.paste(parseCellAddress("B1"), 0).isOk());
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("B1")), T("x"));
    // The content stays after a rebinding and pastes into the other sheet.
    auto other = std::make_shared<Sheet>("T");
    plain.setActiveSheet(other);
    ASSERT_TRUE(plain.paste(parseCellAddress("C3"), 0).isOk());
    EXPECT_EQ(other->getCellValue(parseCellAddress("C3")), T("x"));
    plain.dispose();
    EXPECT_FALSE(plain.isReady());
    EXPECT_FALSE(plain.hasContent());
}
