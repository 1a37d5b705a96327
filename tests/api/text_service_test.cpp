// The text service: split, join, the range operations and number extraction,
// each one undo step; merged cells; a group that fails part way.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/text_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::DataService;
using spreadsheet::api::services::HistoryService;
using spreadsheet::api::services::MergeService;
using spreadsheet::api::services::TextService;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::ColumnIndex;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::Sheet;
using tamborix::test::errorOf;

CellValue T(const std::string& text) { return CellValue::fromText(text); }

// Each test builds its own Fixture, so the history starts with no steps and the tests can check
// its size as an exact count.
struct Fixture {
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>("S");
    std::shared_ptr<HistoryService> history = std::make_shared<HistoryService>(100);
    std::shared_ptr<DataService> data = std::make_shared<DataService>(history);
    std::shared_ptr<MergeService> merges = std::make_shared<MergeService>(history);
    // Declared last because members are initialized in declaration order: its initializer reads
    // data, history and merges, which must already exist. The service and both helpers share one
    // history.
    TextService service{data, history, merges};

    Fixture() {
        history->initialize();
        data->initialize();
        merges->initialize();
        merges->setActiveSheet(sheet);
        service.initialize();
        service.setActiveSheet(sheet);
    }
    CellValue at(const std::string& a1) { return sheet->getCellValue(parseCellAddress(a1)); }
    // Writes straight to the sheet, past the services, so preparing inputs adds no undo step.
    void put(const std::string& a1, const CellValue& value) { sheet->setCellValue(parseCellAddress(a1), value); }
    void put(const std::string& a1, const std::string& text) { put(a1, T(text)); }
};

}  // namespace

TEST(TextService, SplitColumnIsOneUndoStep) {
    Fixture f;
    f.put("A1", "Smith, John");
    f.put("A2", "a,b,c");
    f.put("A3", "a");
    f.put("A4", "a,,b");
    f.put("D3", "untouched");
    // The last three arguments are the merge strategy (0 refuses merged cells, 1 skips them), the
    // first row counted from 1, and the last row, where 0 means down to the last used row.
    ASSERT_TRUE(f.service.splitColumn("A", ",", {"B", "C", "D"}, 0, 1, 0).isOk());
    // Pieces are stripped, so "Smith, John" gives "John" without its leading space. A target with
    // no piece left for it is not written: A3 yields one piece, so D3 keeps its old text, while
    // the empty middle piece of A4 does overwrite C4.
    struct Expected {
        const char* cell;
        CellValue value;
    } expected[] = {
        {"B1", T("Smith")}, {"C1", T("John")}, {"D1", CellValue()},
        {"B2", T("a")},     {"C2", T("b")},    {"D2", T("c")},
        {"B3", T("a")},     {"C3", CellValue()}, {"D3", T("untouched")},
        {"B4", T("a")},     {"C4", T("")},     {"D4", T("b")},  // an empty piece is an empty text
    };
    for (const auto& e : expected) EXPECT_EQ(f.at(e.cell), e.value) << e.cell;
    EXPECT_EQ(f.history->getUndoDescription(), "Split column A by ','");

    // A single undo has to clear cells in several rows and columns, which fails if the split
    // records a step for each cell or row.
    ASSERT_TRUE(f.history->undo().isOk());
    for (const char* cell : {"B1", "C1", "B2", "C2", "D2", "B4", "C4", "D4"})
        EXPECT_TRUE(f.at(cell).isEmpty()) << cell;
    EXPECT_EQ(f.at("D3"), T("untouched"));
    ASSERT_TRUE(f.history->redo().isOk());
    EXPECT_EQ(f.at("C1"), T("John"));

    // Two targets: the third piece is dropped; another delimiter leaves the text whole.
    ASSERT_TRUE(f.service.splitColumn("A", ";", {"E"}, 0, 1, 1).isOk());
    // A1 holds no ";", so the whole text is the only piece, comma included.
    EXPECT_EQ(f.at("E1"), T("Smith, John"));

    // Only the split needs a delimiter; joinColumns accepts an empty one and simply runs the texts
    // together.
    EXPECT_EQ(errorOf(f.service.splitColumn("A", "", {"B"}, 0, 1, 0)), "Delimiter cannot be empty");
    EXPECT_EQ(errorOf(f.service.splitColumn("A", ",", {}, 0, 1, 0)), "No target columns specified");
}

TEST(TextService, LastUsedRowReachesPastTheFirstTenThousandRows) {
    Fixture f;
    f.put("A3", "x-y");
    f.put("A15000", "p-q");
    // The end row of 0 must find A15000 by itself; a search that stopped at a fixed row count
    // would leave C15000 empty.
    ASSERT_TRUE(f.service.splitColumn("A", "-", {"B", "C"}, 0, 1, 0).isOk());
    EXPECT_EQ(f.at("C3"), T("y"));
    EXPECT_EQ(f.at("C15000"), T("q"));
    // Column B now ends lower than A, so the join must take the last used row over its sources
    // together, not from the first one alone.
    f.put("B20000", "tail");
    ASSERT_TRUE(f.service.joinColumns({"A", "B"}, "+", "D", 0, 1, 0).isOk());
    EXPECT_EQ(f.at("D15000"), T("p-q+p"));
    // A20000 is empty and adds neither a piece nor a separator, so the result is "tail" and not
    // "+tail".
    EXPECT_EQ(f.at("D20000"), T("tail"));
}

TEST(TextService, JoinColumns) {
    Fixture f;
    f.put("A1", "x");
    f.put("C1", " z ");
    f.put("A3", "   ");  // a value, though it strips to nothing
    f.put("D2", "kept");
    f.put("D3", "replaced");
    // Row 1 joins "x", an empty B1 and " z " into "x-z": the empty cell is passed over without a
    // doubled separator, and each text is stripped first.
    ASSERT_TRUE(f.service.joinColumns({"A", "B", "C"}, "-", "D", 0, 1, 3).isOk());
    EXPECT_EQ(f.at("D1"), T("x-z"));
    EXPECT_EQ(f.at("D2"), T("kept"));  // nothing in the row's sources
    // The blanks in A3 count as a value, so the row is joined and its empty result replaces the
    // old text, unlike row 2, where no source holds anything.
    EXPECT_EQ(f.at("D3"), T(""));
    EXPECT_EQ(f.history->getUndoDescription(), "Join columns [A,B,C] with '-'");
    ASSERT_TRUE(f.service.joinColumns({"A", "C"}, "", "E", 0, 1, 1).isOk());
    EXPECT_EQ(f.at("E1"), T("xz"));
    EXPECT_EQ(errorOf(f.service.joinColumns({}, "-", "D", 0, 1, 1)), "No source columns specified");
}

TEST(TextService, MergedCellsRefuseOrAreSkipped) {
    Fixture f;
    f.put("A1", "a,b");
    f.put("A2", "c,d");
    f.put("A3", "e,f");
    ASSERT_TRUE(f.merges->merge(parseCellRange("A2:A3")).isOk());
    // Counted after the merge, so that the comparison below measures the refused split alone.
    const uint64_t steps = f.history->getHistorySize();

    // Row 1 could be split on its own, yet B1 must stay empty: one merged source cell refuses the
    // whole range, and the message names that cell and its region.
    EXPECT_EQ(errorOf(f.service.splitColumn("A", ",", {"B", "C"}, 0, 1, 3)),
              "Cannot split: source cell A2 is part of merged region A2:A3. Use MergeStrategy.Ignore to skip merged "
              "cells.");
    EXPECT_TRUE(f.at("B1").isEmpty());
    EXPECT_EQ(f.history->getHistorySize(), steps);

    // With strategy 1 the same call succeeds: A1 is split, and A2 is passed over although it holds
    // "c,d".
    ASSERT_TRUE(f.service.splitColumn("A", ",", {"B", "C"}, 1, 1, 3).isOk());
    EXPECT_EQ(f.at("C1"), T("b"));
    EXPECT_TRUE(f.at("B2").isEmpty());

    // Here the sources are unmerged and the merge lies in the target column, so the check has to
    // cover both sides.
    EXPECT_EQ(errorOf(f.service.joinColumns({"B", "C"}, "", "A", 0, 1, 3)),
              "Cannot join: target cell A2 is part of merged region A2:A3. Use MergeStrategy.Ignore to skip merged "
              "cells.");
}

TEST(TextService, AGroupThatFailsPartWayLeavesNothingBehind) {
    Fixture f;
    f.put("A1", "one,two");
    f.put("B1", "before");
    const uint64_t steps = f.history->getHistorySize();
    // The second target lies past the sheet's last column: its write fails.
    const auto result = f.service.splitColumnByIndex(ColumnIndex(0), ",", {ColumnIndex(1), ColumnIndex(702)}, 0, 1, 1);
    ASSERT_FALSE(result.isOk());
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // cause after it open.
    EXPECT_EQ(errorOf(result).rfind("Failed to execute split operation: ", 0), 0u) << errorOf(result);
    // The old text must be there even if the write to B went through before the other one failed.
    EXPECT_EQ(f.at("B1"), T("before"));
    EXPECT_EQ(f.history->getHistorySize(), steps);
}

TEST(TextService, RangeOperations) {
    // The inputs fix the less obvious rules: trim also strips a no-break space, upper may lengthen
    // the text (ß becomes SS), normalize turns a mixed run of whitespace into one space, and clean
    // deletes control characters outright, so a tab between a and b leaves "ab".
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    } cases[] = {
        {"trim", "  \u00A0padded\t ", "padded"},
        {"upper", "straße ǆ", "STRASSE Ǆ"},
        {"lower", "ÀÉÎ Ω", "àéî ω"},
        {"normalize", "  a \t\n b\u3000 c ", "a b c"},
        {"clean", "a\tb\x01 c  d\x7F ", "ab c d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps the history count below at exactly one step.
        Fixture f;
        f.put("A1", c.input);
        f.put("A2", CellValue::fromInteger(42));
        const auto range = parseCellRange("A1:A3");
        const std::string op = c.name;
        // The names in the table select the call, and a name not listed here falls through to
        // cleanText, so a new case needs its own branch.
        auto result = op == "trim"        ? f.service.trim(range)
                      : op == "upper"     ? f.service.toUpper(range)
                      : op == "lower"     ? f.service.toLower(range)
                      : op == "normalize" ? f.service.normalizeWhitespace(range)
                                          : f.service.cleanText(range);
        ASSERT_TRUE(result.isOk()) << errorOf(result);
        EXPECT_EQ(f.at("A1"), T(c.output));
        EXPECT_EQ(f.at("A2"), CellValue::fromInteger(42));  // its text does not change
        EXPECT_EQ(f.history->getHistorySize(), 1u);
        ASSERT_TRUE(f.history->undo().isOk());
        EXPECT_EQ(f.at("A1"), T(c.input));
    }
    Fixture f;
    f.put("A1", CellValue::fromInteger(7));
    // The call succeeds, but with no text to change it must not leave an empty undo step.
    ASSERT_TRUE(f.service.trim(parseCellRange("A1:B2")).isOk());
    EXPECT_EQ(f.history->getHistorySize(), 0u);
}

TEST(TextService, ExtractNumbers) {
    Fixture f;
    // Only the first run of digits counts: the minus sign is dropped (-12 gives 12), a comma ends
    // the number (1,234 gives 1) and a trailing point is left out (v2. gives 2). Twenty nines do
    // not fit a 64-bit integer and stay text.
    const char* inputs[] = {"Total: 12.50 EUR", "no digits", "-12 and 3", "1,234", "99999999999999999999 units", "v2."};
    for (int i = 0; i < 6; ++i) f.put("A" + std::to_string(i + 1), inputs[i]);
    f.put("B2", "left alone");
    // The target is a row: cells pair up by position.
    ASSERT_TRUE(f.service.extractNumbers(parseCellRange("A1:A6"), parseCellRange("B1:G1")).isOk());
    EXPECT_EQ(f.at("B1"), CellValue::fromNumberFormatted(12.5));
    // A source without digits writes nothing, but still uses up its position, so A3 goes to D1 and
    // not to C1.
    EXPECT_TRUE(f.at("C1").isEmpty());
    EXPECT_EQ(f.at("D1"), CellValue::fromInteger(12));
    EXPECT_EQ(f.at("E1"), CellValue::fromInteger(1));
    EXPECT_EQ(f.at("F1"), T("99999999999999999999"));
    EXPECT_EQ(f.at("G1"), CellValue::fromInteger(2));
    EXPECT_EQ(f.at("B2"), T("left alone"));
    EXPECT_EQ(f.history->getUndoDescription(), "Extract numbers from text");
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_TRUE(f.at("B1").isEmpty());
}

TEST(TextService, NotReadyAndWithoutAHistory) {
    // Initializing is not enough to be ready when there is no data service and no sheet.
    TextService unbound(nullptr, nullptr, nullptr);
    unbound.initialize();
    EXPECT_FALSE(unbound.isReady());
    EXPECT_EQ(errorOf(unbound.trim(parseCellRange("A1"))), "TextService not ready");
    // The column-number forms check no readiness, yet refuse to run without a data service.
    EXPECT_EQ(errorOf(unbound.splitColumnByIndex(ColumnIndex(0), ",", {ColumnIndex(1)}, 0, 1, 1)),
              "TextService not ready");
    EXPECT_EQ(errorOf(unbound.joinColumnsByIndex({ColumnIndex(0)}, ",", ColumnIndex(1), 0, 1, 1)),
              "TextService not ready");

    auto sheet = std::make_shared<Sheet>("S");
    auto history = std::make_shared<HistoryService>(10);
    auto data = std::make_shared<DataService>(history);
    history->initialize();
    data->initialize();
    // History and merge service are optional: data and a sheet are enough to run.
    TextService plain(data, nullptr, nullptr);
    plain.initialize();
    plain.setActiveSheet(sheet);
    sheet->setCellValue(parseCellAddress("A1"), T("Ab"));
    ASSERT_TRUE(plain.toUpper(parseCellRange("A1")).isOk());
    EXPECT_EQ(sheet->getCellValue(parseCellAddress("A1")), T("AB"));
    // The data service has a history, but the text service was given none, so the change is made
    // without being recorded.
    EXPECT_EQ(history->getHistorySize(), 0u);
}
