/*
 * Runs single formulas against a small in-memory sheet and compares each result as a short string
 * such as int:6, so that one comparison covers both kind and value. The fixture loads the cells
 * before each test, and its eval helper joins sheet, evaluator and formula address. A table of
 * formulas drives most checks, while separate tests handle the formula's own cell, a row filter
 * and a thrown message. The last three tests build their own sheets and put the evaluator under
 * load with shared references, long reference chains and a long operator chain.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/core/types/value.h"
#include "spreadsheet/services/data/formula_evaluator.h"
#include "support/messages.h"

using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::core::types::DateTime;
using spreadsheet::core::types::NumberPrecision;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::TimeOfDay;
using spreadsheet::services::data::FormulaEvaluator;

namespace {

// A sheet of stored values and formula texts, keyed by A1 text.
class TestSheet : public spreadsheet::formula::FormulaSheetView {
public:
    // Values and formula texts live in separate maps, so setting one at an address does not remove
    // the other. A second call for the same address replaces the first.
    void set(const std::string& a1, CellValue value) { values_[parseCellAddress(a1)] = std::move(value); }
    void formula(const std::string& a1, std::string text) { formulas_[parseCellAddress(a1)] = std::move(text); }

    // Formula cells such as D1 have no stored value here and read as a default CellValue, so the
    // int:11 expected of =D1 can only come from evaluating its text.
    CellValue getStoredValue(const CellAddress& address) override {
        auto it = values_.find(address);
        return it == values_.end() ? CellValue() : it->second;
    }
    std::string getFormulaText(const CellAddress& address) override {
        auto it = formulas_.find(address);
        return it == formulas_.end() ? std::string() : it->second;
    }
    // Takes the largest row and the largest column separately, so the corner may be a cell that
    // holds nothing: entries at A3 and C1 alone give C3.
    std::optional<CellAddress> getLastUsedCell() override {
        if (values_.empty() && formulas_.empty()) return std::nullopt;
        CellAddress last(0, 0);
        auto widen = [&](const CellAddress& a) {
            last = CellAddress(std::max(last.row.value, a.row.value), std::max(last.column.value, a.column.value));
        };
        for (const auto& entry : values_) widen(entry.first);
        for (const auto& entry : formulas_) widen(entry.first);
        return last;
    }

private:
    std::map<CellAddress, CellValue> values_;
    std::map<CellAddress, std::string> formulas_;
};

// "int:6", "auto:2.5", "bool:TRUE", "text:abc", "empty", or an error's text.
std::string describe(const CellValue& v) {
    switch (v.type()) {
        case CellType::Number:
            // The prefix tells apart numbers that print alike: 2*3 must stay int, while 6/3 must
            // be auto even though it comes out whole.
            return std::string(v.precision() == NumberPrecision::Integer ? "int:" : "auto:") + v.toString();
        case CellType::Boolean:
            return v.asBoolean() ? "bool:TRUE" : "bool:FALSE";
        case CellType::Text:
            return "text:" + v.toString();
        case CellType::Empty:
            return "empty";
        // Errors land here and show their bare text. A text value that spells an error still gets
        // the text: prefix, so it can't pass for one.
        default:
            return v.toString();
    }
}

}  // namespace

// The sheet behind the table of formulas.
class FormulaEvaluation : public ::testing::Test {
protected:
    // The table's expected values depend on these cells and on the gaps between them: B3 and B5
    // stay unset for the empty-cell comparisons.
    void SetUp() override {
        sheet.set("A1", CellValue::fromInteger(1));
        sheet.set("A2", CellValue::fromText("2"));
        sheet.set("A3", CellValue::fromBoolean(true));
        sheet.set("B1", CellValue::fromNumberFormatted(1.5));
        sheet.set("B2", CellValue::fromText("x"));
        sheet.set("B4", CellValue::fromInteger(3));
        // This date is day 45366, so =C1+1 gives 45367.
        sheet.set("C1", CellValue::fromDate(Date{2024, 3, 15}));
        sheet.set("C2", CellValue::fromDate(Date{2024, 1, 31}));
        sheet.set("C3", CellValue::fromDate(Date{2024, 2, 1}));
        sheet.set("C4", CellValue::fromTime(TimeOfDay{12, 0, 0}));
        sheet.set("C5", CellValue::fromDateTime(DateTime{2024, 3, 15, 6, 0, 0}));
        // Day 61 in the usual spreadsheet count, which includes a 29 February 1900 that the
        // calendar never had.
        sheet.set("C6", CellValue::fromDate(Date{1900, 3, 1}));
        // No such day exists: arithmetic on it gives #VALUE!, while SUM(C2,C7) skips it and
        // returns C2's 45322 alone.
        sheet.set("C7", CellValue::fromDate(Date{2024, 2, 30}));
        // D1 to D3 build on each other: 11, then 22, then 33 as the sum of both.
        sheet.formula("D1", "=A1+10");
        sheet.formula("D2", "=D1*2");
        sheet.formula("D3", "=SUM(D1:D2)");
        sheet.formula("D4", "plain text");
        // Three kinds of cycle follow: two cells reading each other, a cell naming itself in lower
        // case, and a cell inside its own range.
        sheet.formula("E1", "=E2+1");
        sheet.formula("E2", "=E1+1");
        sheet.formula("E3", "=e3");
        sheet.formula("E4", "=SUM(E4:E5)");
        sheet.formula("E5", "=1/0");
        // Read through a reference, this unreadable first token becomes #VALUE!; passed straight
        // to the evaluator, one like it throws.
        sheet.formula("E6", "=$A1");
        sheet.formula("E7", "=99999999999999999999");
    }

    // The default address Z100 lies outside the loaded cells, so a table formula is not mistaken
    // for part of the data it reads.
    std::string eval(const std::string& formula, const std::string& at = "Z100") {
        return describe(evaluator.evaluate(formula, sheet, parseCellAddress(at)));
    }

    TestSheet sheet;
    FormulaEvaluator evaluator;
};

// Less obvious rows: a text on either side makes a comparison textual, so "10"<9 holds. An empty
// cell equals another empty cell but not 0. SUM skips an error argument, whereas COUNT counts it.
// Variance divides by n-1, so 1,2,3,4 gives 5/3 and a single value gives #DIV0!. Adding 2^62 to
// itself reaches 2^63, one past the largest signed 64-bit integer, so the result turns to auto.
TEST_F(FormulaEvaluation, FormulasAndTheirValues) {
    struct Case {
        const char* formula;
        const char* value;
    } cases[] = {
        // literals and texts that are no formulas
        {"hello", "text:hello"},
        {" =1", "text: =1"},
        {"=", "text:"},
        {"=\"a\"", "text:a"},
        {"=TRUE", "bool:TRUE"},
        {"=99999999999999999999", "#VALUE!"},
        {"=1+", "#VALUE!"},
        // arithmetic forms and precedence
        {"=2*3", "int:6"},
        {"=0*3", "auto:0"},
        {"=6/3", "auto:2"},
        {"=0.5+0.5", "auto:1"},
        {"=1+2*3", "int:7"},
        {"=(1+2)*3", "int:9"},
        {"=2-3-4", "int:-5"},
        {"=8/4/2", "auto:1"},
        {"=-2*3", "int:-6"},
        {"=-2.5", "auto:-2.5"},
        {"=1+2>2", "bool:TRUE"},
        {"=1/0", "#DIV0!"},
        {"=1+(1/0)", "#DIV0!"},
        {"=(1/0)=1", "#DIV0!"},
        {"=\"abc\"+1", "#VALUE!"},
        {"=\" 2\"+1", "#VALUE!"},
        {"=\"1.5\"+1", "auto:2.5"},
        {"=A2+1", "int:3"},
        {"=A3+1", "int:2"},
        {"=-A1", "int:-1"},
        {"=a1+b4", "int:4"},
        // whole-number overflow falls back to floating point
        {"=4611686018427387904+4611686018427387904", "auto:9223372036854775808"},
        {"=3037000500*3037000500", "auto:9223372037000249344"},
        {"=-(0-4611686018427387904-4611686018427387904)", "auto:9223372036854775808"},
        {"=SUM(4611686018427387904,4611686018427387904)", "auto:9223372036854775808"},
        // comparisons
        {"=\"10\"<9", "bool:TRUE"},
        {"=10<9", "bool:FALSE"},
        {"=B3=0", "bool:FALSE"},
        {"=B3<>0", "bool:TRUE"},
        {"=B3=B5", "bool:TRUE"},
        {"=B3<B5", "bool:FALSE"},
        {"=B3>=B5", "bool:TRUE"},
        {"=TRUE>FALSE", "bool:TRUE"},
        {"=\"B\"<\"a\"", "bool:TRUE"},
        {"=\"ab\"<\"abc\"", "bool:TRUE"},
        {"=A1<=1", "bool:TRUE"},
        // dates count days on the calendar
        {"=C1+1", "int:45367"},
        {"=C3-C2", "int:1"},
        {"=C3>C2", "bool:TRUE"},
        {"=C6+0", "int:61"},
        {"=C4*2", "auto:1"},
        {"=C5-C1", "auto:0.25"},
        {"=C7+0", "#VALUE!"},
        {"=SUM(C2,C7)", "int:45322"},
        // functions
        {"=SUM(A1:A3)", "int:4"},
        {"=SUM(B1,A2,A3)", "auto:4.5"},
        {"=SUM()", "int:0"},
        {"=SUM(\"abc\",1)", "int:1"},
        {"=SUM(\" 2 \",1)", "int:3"},
        {"=SUM(1/0,2)", "int:2"},
        {"=AVERAGE(1,2)", "auto:1.5"},
        {"=AVG(2,4)", "auto:3"},
        {"=AVERAGE()", "#DIV0!"},
        {"=MIN()", "int:0"},
        {"=MIN(3,1.5,2)", "auto:1.5"},
        {"=MIN(A1:B4)", "auto:1"},
        {"=MAX(3,1,2)", "int:3"},
        {"=MAX(-1,-5)", "int:-1"},
        {"=COUNT(B2:B4)", "int:2"},
        {"=COUNT(1,\"\")", "int:2"},
        {"=COUNT(1/0)", "int:1"},
        {"=COUNT(A1:A2000000000)", "int:3"},
        {"=VARIANCE(1,2,3,4)", "auto:1.666667"},
        {"=VAR(2,4)", "auto:2"},
        {"=VAR(5)", "#DIV0!"},
        {"=STDDEV(1,3)", "auto:1.414214"},
        {"=STDEV(1)", "#DIV0!"},
        {"=MEDIAN(4,1,3,2)", "auto:2.5"},
        {"=MEDIAN(3,1,2)", "auto:2"},
        {"=MEDIAN()", "#VALUE!"},
        {"=CORREL(A1:A5,B1:B5)", "#NAME!"},
        {"=PEARSON(1,2)", "#NAME!"},
        {"=SLOPE()", "#NAME!"},
        {"=INTERCEPT(1)", "#NAME!"},
        {"=RSQ(1)", "#NAME!"},
        {"=FOO(1)", "#NAME!"},
        {"=FOO(A1:A2)", "#VALUE!"},
        {"=A1:A2", "#VALUE!"},
        {"=IF(\"\",1,2)", "int:2"},
        {"=IF(0,1)", "bool:FALSE"},
        {"=IF(1/0,1,2)", "#DIV0!"},
        {"=IF(A1:A2,1,2)", "#VALUE!"},
        {"=IF(1)", "#VALUE!"},
        {"=IF(1,2,3,4)", "#VALUE!"},
        {"=IF(A1,\"yes\",\"no\")", "text:yes"},
        {"=IF(B3,1,2)", "int:2"},
        {"=IF(C1,1,2)", "int:1"},
        {"=if(a1>0,b4,0)", "int:3"},
        // bad references
        {"=A0", "#VALUE!"},
        {"=ZZZZZZZZ1", "#VALUE!"},
        // references to formula cells read their results
        {"=D1", "int:11"},
        {"=D2+D3", "int:55"},
        {"=SUM(D1:D3)", "int:66"},
        {"=D4", "text:plain text"},
        {"=COUNT(D1:D4)", "int:4"},
        {"=E5+1", "#DIV0!"},
        {"=E6", "#VALUE!"},
        {"=COUNT(E6,E7)", "int:2"},
        // cycles
        {"=E1", "#CYCLE!"},
        {"=E3", "#CYCLE!"},
        {"=E4", "#CYCLE!"},
        {"=SUM(E1:E2)", "#CYCLE!"},
    };
    // A mismatch does not stop the loop, and the appended formula tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(eval(c.formula), c.value) << c.formula;
}

TEST_F(FormulaEvaluation, OwnCellIsUnderEvaluationOnlyWhenItHoldsTheFormula) {
    // The cell holds the very text evaluated at it, so meeting G2 inside the range closes a cycle.
    sheet.formula("G2", "=SUM(G1:G3)");
    EXPECT_EQ(eval("=SUM(G1:G3)", "G2"), "#CYCLE!");
    EXPECT_EQ(eval("=G2+1", "G2"), "#CYCLE!");  // G2 refers to itself through its range
    sheet.formula("G2", "=G1+1");
    // The evaluated text differs from what G2 holds, so G2 is read as an ordinary cell: empty G1
    // plus 1 is 1, plus 1 is 2.
    EXPECT_EQ(eval("=G2+1", "G2"), "int:2");
    // A formula of the caller's own, evaluated at a cell that holds another formula.
    EXPECT_EQ(eval("=D1*2", "D1"), "int:22");
    EXPECT_EQ(eval("=A1+1", "A1"), "int:2");
}

TEST_F(FormulaEvaluation, RowFilterAppliesInsideRangesOnly) {
    // Rows count from 0, so this hides row 2 of the sheet.
    evaluator.setRowFilter([](int64_t row) { return row != 1; });
    // A1 gives 1 and TRUE in A3 gives 1; the hidden text "2" would have made it 4.
    EXPECT_EQ(eval("=SUM(A1:A3)"), "int:2");
    EXPECT_EQ(eval("=A2+0"), "int:2");
    // Counts A1, B1 and A3: row 2 is hidden and B3 is empty.
    EXPECT_EQ(eval("=COUNT(A1:B3)"), "int:3");
}

TEST_F(FormulaEvaluation, BadFirstTokenRaises) {
    EXPECT_EQ(tamborix::test::messageOf([&] { evaluator.evaluate("=$A$1", sheet, CellAddress(0, 0)); }),
              "Unexpected character: $");
}

TEST(FormulaEvaluatorLimits, SharedReferencesAreComputedOncePerEvaluation) {
    // Each cell adds the next one twice: without reuse this is 2^60 reads.
    TestSheet sheet;
    // Each cell is twice the next one, so from 1 in K60 the value doubles 59 times and K1 is 2^59,
    // which still fits a 64-bit integer.
    for (int i = 1; i < 60; ++i) {
        std::string next = "K" + std::to_string(i + 1);
        sheet.formula("K" + std::to_string(i), "=" + next + "+" + next);
    }
    sheet.set("K60", CellValue::fromInteger(1));
    FormulaEvaluator evaluator;
    EXPECT_EQ(describe(evaluator.evaluate("=K1", sheet, CellAddress(0, 25))), "int:576460752303423488");
}

TEST(FormulaEvaluatorLimits, ReferenceChainsOfAnyLengthEvaluate) {
    TestSheet sheet;
    const int length = 20000;
    // Each cell adds 1 to the one below, so H1 is the end value plus 20000. An evaluator that used
    // a level of call stack for each reference could run out of it here.
    for (int i = 1; i <= length; ++i) sheet.formula("H" + std::to_string(i), "=H" + std::to_string(i + 1) + "+1");
    sheet.set("H" + std::to_string(length + 1), CellValue::fromInteger(1));
    FormulaEvaluator evaluator;
    EXPECT_EQ(describe(evaluator.evaluate("=H1", sheet, CellAddress(0, 25))), "int:20001");
    // Starts at H19001, a thousand steps above the end value of 1, hence 1001.
    const std::string nearEnd = "=H" + std::to_string(length - 999);
    EXPECT_EQ(describe(evaluator.evaluate(nearEnd, sheet, CellAddress(0, 25))), "int:1001");
    // This view keeps no results: a change is seen by the next call.
    sheet.set("H" + std::to_string(length + 1), CellValue::fromInteger(5));
    EXPECT_EQ(describe(evaluator.evaluate("=H1", sheet, CellAddress(0, 25))), "int:20005");
}

TEST(FormulaEvaluatorLimits, LongOperatorChainsEvaluate) {
    std::string text = "=1";
    // The additions group from the left, so the expression nests 100,000 levels deep if built as a
    // tree.
    for (int i = 0; i < 100000; ++i) text += "+1";
    TestSheet sheet;
    FormulaEvaluator evaluator;
    EXPECT_EQ(describe(evaluator.evaluate(text, sheet, CellAddress(0, 0))), "int:100001");
}
