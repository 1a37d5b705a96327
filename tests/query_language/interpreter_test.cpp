// Queries run against small workbooks: joins, sorts, limits and the output table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/dsl/dsl_interpreter.h"
#include "spreadsheet/dsl/parser.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet::dsl;
using spreadsheet::api::Spreadsheet;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;

namespace {

// Makes a text cell even from digits: T("10") stays text, which the tests on numeric text need.
CellValue T(const char* text) { return CellValue::fromText(text); }
// Whole numbers are expected to print without decimals, so N(30) appears as "30" in the tables.
CellValue N(double number) { return CellValue::fromNumberFormatted(number); }

// Writes rows of cells from A1; empty values are left unset.
void fill(Spreadsheet& book, const std::string& name, const std::vector<std::vector<CellValue>>& rows) {
    // Uses the sheet if it exists and creates it otherwise, so a test can add cells to a sheet;
    // cells not given in rows keep their content.
    auto sheet = book.getSheetByName(name).isOk() ? book.getSheetByName(name).value() : book.createSheet(name).value();
    for (size_t r = 0; r < rows.size(); ++r)
        for (size_t c = 0; c < rows[r].size(); ++c)
            if (!rows[r][c].isEmpty()) sheet->setCellValue(CellAddress::fromSize(r, c), rows[r][c]);
}

// The text of every cell of a rectangle, "" for empty ones.
std::vector<std::vector<std::string>> table(Spreadsheet& book, const std::string& name, size_t rows, size_t columns,
                                            size_t top = 0, size_t left = 0) {
    // The sheet must already exist. Tests that expect no sheet ask getSheetByName themselves.
    auto sheet = book.getSheetByName(name).value();
    std::vector<std::vector<std::string>> out(rows, std::vector<std::string>(columns));
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < columns; ++c) {
            // top and left count from zero, so output written at B2 is read with 1, 1. Reading a
            // row more than expected shows that nothing follows the result.
            CellValue value = sheet->getCellValue(CellAddress::fromSize(top + r, left + c));
            out[r][c] = value.isEmpty() ? "" : value.toString();
        }
    return out;
}

using Table = std::vector<std::vector<std::string>>;

// The interpreter is built from book, so book has to be declared before it. SetUp fills the sheets
// after both exist.
class QueryInterpreter : public ::testing::Test {
protected:
    void SetUp() override {
        // The rows are chosen for their gaps and ties: ann and dan share Paris, bob and dan share
        // 25, and Oslo is missing from Cities.
        fill(book, "People", {{T("ann"), T("Paris"), N(30)}, {T("bob"), T("Rome"), N(25)},
                              {T("cid"), T("Oslo"), N(41)}, {T("dan"), T("Paris"), N(25)}});
        // Lima has no person and PE has no entry in Codes, which gives right joins and chains an
        // unmatched row.
        fill(book, "Cities", {{T("Paris"), T("FR")}, {T("Rome"), T("IT")}, {T("Lima"), T("PE")}});
        fill(book, "Codes", {{T("FR"), N(33)}, {T("IT"), N(39)}});
    }
    Spreadsheet book;
    DSLInterpreter interpreter{book};
};

}  // namespace

TEST(QueryOrder, NullThenNumbersThenTexts) {
    struct Case {
        DSLValue a;
        DSLValue b;
        int expected;
    };
    // Text that is wholly a number compares as that number: "10" is above "9", though as text it
    // would be below. "1x" is not a number, so it ranks above 5. "nan" and "inf" count as text,
    // and n comes after i.
    const std::vector<Case> cases = {
        {DSLValue(), DSLValue(), 0},           {DSLValue(), DSLValue(1.0), -1},
        {DSLValue("1"), DSLValue(1.0), 0},     {DSLValue("1.0"), DSLValue("1"), 0},
        {DSLValue("10"), DSLValue("9"), 1},    {DSLValue("-2"), DSLValue(1.0), -1},
        {DSLValue(99.0), DSLValue("a"), -1},   {DSLValue("Paris"), DSLValue("Rome"), -1},
        {DSLValue(true), DSLValue("true"), 0}, {DSLValue("1x"), DSLValue(5.0), 1},
        {DSLValue("nan"), DSLValue("inf"), 1}, {DSLValue(int32_t{3}), DSLValue(3.0), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DSLInterpreter::compare(c.a, c.b), c.expected) << c.a.toString() << " " << c.b.toString();
        // Swapping the operands must flip the sign; a sort needs this to get a consistent order.
        EXPECT_EQ(DSLInterpreter::compare(c.b, c.a), -c.expected) << c.a.toString() << " " << c.b.toString();
    }
}

TEST_F(QueryInterpreter, InnerLeftAndRightJoinsOnTextKeys) {
    // A plain join is an inner join: cid drops out because Oslo has no city. The sources name one
    // column each, but the result carries all filled columns of both sheets.
    interpreter.run("join [\n p: People.B\n c: Cities.A\n on: p.B = c.A\n to: Out.A1\n]");
    EXPECT_EQ(table(book, "Out", 4, 5), (Table{{"p.A", "p.B", "p.C", "c.A", "c.B"},
                                               {"ann", "Paris", "30", "Paris", "FR"},
                                               {"bob", "Rome", "25", "Rome", "IT"},
                                               {"dan", "Paris", "25", "Paris", "FR"}}));
    // The fifth row is blank, so there are exactly three matches below the header.
    EXPECT_EQ(table(book, "Out", 1, 5, 4), (Table{{"", "", "", "", ""}}));

    // Reversed ON condition, left join: cid has no city and stays alone; the
    // cells it has no value for keep what they held.
    fill(book, "LJ", {{}, {}, {}, {T(""), T(""), T(""), T("old")}});
    interpreter.run("join/left [\n p: People.B\n c: Cities.A\n on: c.A = p.B\n to: LJ.A1\n]");
    // Index 3 is cid, after the header, ann and bob. Only the three person cells are written, so
    // "old" in the fourth column survives.
    EXPECT_EQ(table(book, "LJ", 5, 5, 0, 0)[3], (std::vector<std::string>{"cid", "Oslo", "41", "old", ""}));

    // Right join: every city in city order, unmatched Lima alone.
    interpreter.run("join/right [\n p: People.B\n c: Cities.A\n on: p.B = c.A\n to: RJ.A1\n]");
    // Paris has two people, and they appear in People order, ann before dan.
    EXPECT_EQ(table(book, "RJ", 5, 5), (Table{{"p.A", "p.B", "p.C", "c.A", "c.B"},
                                                 {"ann", "Paris", "30", "Paris", "FR"},
                                                 {"dan", "Paris", "25", "Paris", "FR"},
                                                 {"bob", "Rome", "25", "Rome", "IT"},
                                                 {"", "", "", "Lima", "PE"}}));
}

TEST_F(QueryInterpreter, JoinWithoutConditionsPairsEveryRow) {
    // Two codes times three cities give six rows below the header, so index 6 is the last pair, IT
    // with Lima, and index 7 is blank.
    interpreter.run("join [ a: Codes.A\n c: Cities.A\n to: X.B2 ]");
    Table out = table(book, "X", 8, 4, 1, 1);
    EXPECT_EQ(out[0], (std::vector<std::string>{"a.A", "a.B", "c.A", "c.B"}));
    EXPECT_EQ(out[6], (std::vector<std::string>{"IT", "39", "Lima", "PE"}));
    EXPECT_EQ(out[7], (std::vector<std::string>{"", "", "", ""}));
}

TEST_F(QueryInterpreter, ChainJoinsOfThreeSources) {
    // Two conditions follow one "on:", separated by a space; the second joins Codes to the city
    // found by the first.
    const std::string sources = " p: People.B\n c: Cities.A\n k: Codes.A\n on: p.B = c.A c.B = k.A\n";
    interpreter.run("join [\n" + sources + " to: IJ.A1 ]");
    EXPECT_EQ(table(book, "IJ", 4, 7), (Table{{"p.A", "p.B", "p.C", "c.A", "c.B", "k.A", "k.B"},
                                              {"ann", "Paris", "30", "Paris", "FR", "FR", "33"},
                                              {"bob", "Rome", "25", "Rome", "IT", "IT", "39"},
                                              {"dan", "Paris", "25", "Paris", "FR", "FR", "33"}}));
    interpreter.run("join/left [\n" + sources + " to: L.A1 ]");
    // cid finds no city and therefore no code either, but the left join keeps the person's own
    // cells.
    EXPECT_EQ(table(book, "L", 5, 3)[3], (std::vector<std::string>{"cid", "Oslo", "41"}));
    EXPECT_EQ(table(book, "L", 5, 7)[3][3], "");

    // Right: the last source leads; a condition whose left side is not yet in
    // the chain is ignored, so each code takes the first person.
    interpreter.run("join/right [\n" + sources + " to: R.A1 ]");
    // Reads one row beyond the two codes; the blank last row shows that no further rows were
    // written.
    Table right = table(book, "R", 4, 7);
    EXPECT_EQ(right, (Table{{"p.A", "p.B", "p.C", "c.A", "c.B", "k.A", "k.B"},
                            {"ann", "Paris", "30", "Paris", "FR", "FR", "33"},
                            {"ann", "Paris", "30", "Paris", "FR", "IT", "39"},
                            {"", "", "", "", "", "", ""}}));
}

TEST_F(QueryInterpreter, SortsOnSeveralAndMissingKeysWithLimits) {
    // Ascending C puts the two 25s first, and the descending second key orders that tie as dan,
    // bob; ann with 30 and cid with 41 follow.
    interpreter.run("sort [ p: People.A\n sort: p.C, p.A desc\n to: S.A1 ]");
    Table sorted = table(book, "S", 5, 1);
    EXPECT_EQ(sorted, (Table{{"p.A"}, {"dan"}, {"bob"}, {"ann"}, {"cid"}}));

    // People has no column Q, so that key ties all rows. The expected order is that of the source,
    // and the limit of 3 cuts off dan.
    interpreter.run("sort [ p: People.A\n sort: p.Q desc, p\n limit: 3\n to: M.A1 ]");
    EXPECT_EQ(table(book, "M", 5, 1), (Table{{"p.A"}, {"ann"}, {"bob"}, {"cid"}, {""}}));

    // A limit above the number of rows is harmless: the three people left by the filter all come
    // out.
    interpreter.run("sort [ p: People.A != bob\n limit: 10\n to: F.A1 ]");
    EXPECT_EQ(table(book, "F", 4, 1), (Table{{"p.A"}, {"ann"}, {"cid"}, {"dan"}}));
}

TEST_F(QueryInterpreter, NumericTextKeysSortAndMatchAsNumbers) {
    // Mixes numbers, numeric text, plain text and a Boolean in one key column.
    fill(book, "Mixed", {{T("10"), T("x")}, {N(9), T("y")}, {T("b"), T("z")}, {T("1.0"), T("w")}, {CellValue::fromBoolean(true), T("v")}});
    fill(book, "Keys", {{N(1), T("one")}, {T("10.0"), T("ten")}});
    interpreter.run("sort [ m: Mixed.A\n sort: m.A\n to: O.A1 ]");
    // Order is by value, 1.0, 9, 10, then b and true as texts, but each cell is written in its own
    // form: "1.0" does not become "1".
    EXPECT_EQ(table(book, "O", 6, 1), (Table{{"m.A"}, {"1.0"}, {"9"}, {"10"}, {"b"}, {"true"}}));
    interpreter.run("join [ m: Mixed.A\n k: Keys.A\n on: m.A = k.A\n to: J.A1 ]");
    // "10" matches "10.0" and "1.0" matches the number 1. The rows follow Mixed, the left source,
    // not Keys.
    EXPECT_EQ(table(book, "J", 3, 4), (Table{{"m.A", "m.B", "k.A", "k.B"}, {"10", "x", "10.0", "ten"}, {"1.0", "w", "1", "one"}}));
    // The list only selects rows: 9 comes before b because it does so in the sheet, although the
    // list names b first.
    interpreter.run("sort [ m: Mixed.A in [b, 9]\n to: I.A1 ]");
    EXPECT_EQ(table(book, "I", 4, 1), (Table{{"m.A"}, {"9"}, {"b"}, {""}}));
}

TEST_F(QueryInterpreter, LoadsAndWritesPastAThousandRowsAndTwentySixColumns) {
    auto sheet = book.createSheet("Wide").value();
    // Row index and value are the same number, so a wrong row shows up as a wrong value.
    for (uint64_t r = 0; r < 1500; ++r) sheet->setCellValue(CellAddress::fromSize(r, 0), N(static_cast<double>(r)));
    // Index 25 is Z and 26 is AA, so 29 is AD.
    sheet->setCellValue(CellAddress::fromSize(1400, 29), T("far"));  // column AD
    // The values 1399 to 1499 make 101 rows. With the header at index 0, descending order puts
    // 1499 at index 1 and 1399 at index 101.
    interpreter.run("sort [ w: Wide.A >= 1399\n sort: w.A desc\n to: Out.A1 ]");
    auto out = book.getSheetByName("Out").value();
    EXPECT_EQ(out->getCellValue(CellAddress::fromSize(0, 0)).toString(), "w.A");
    EXPECT_EQ(out->getCellValue(CellAddress::fromSize(1, 0)).toString(), "1499");
    EXPECT_EQ(out->getCellValue(CellAddress::fromSize(101, 0)).toString(), "1399");
    // The first result row (1499) has nothing in AD, so AD is not an output column.
    EXPECT_TRUE(out->getCellValue(CellAddress::fromSize(0, 1)).isEmpty());
    interpreter.run("sort [ w: Wide.A = 1400\n to: Far.A1 ]");
    // Now the first result row does have a value in AD. The empty columns between A and AD are
    // left out, and the header keeps the source's column letter.
    EXPECT_EQ(table(book, "Far", 2, 2), (Table{{"w.A", "w.AD"}, {"1400", "far"}}));
}

TEST_F(QueryInterpreter, FailuresLeaveTheTargetUntouched) {
    fill(book, "Target", {{T("keep")}});
    // Taken after Target is created, so the final comparison counts only sheets that a failed
    // query might have added.
    const size_t sheetsBefore = book.getSheetNames().size();
    struct Case {
        std::string query;
        std::string message;
    };
    // Addresses need an uppercase column and a row from 1. A result is refused as a whole if it
    // passes the last row or the last column, ZZ. Using the alias p twice leaves one source, too
    // few for a join.
    const std::vector<Case> cases = {
        {"sort [ p: Nowhere.A\n to: Target.A1 ]", "Sheet not found: Nowhere"},
        {"sort [ p: People.A\n to: Target.A0 ]", "Invalid cell address: A0"},
        {"sort [ p: People.A\n to: Target.a1 ]", "Invalid cell address: a1"},
        {"sort [ p: People.A\n to: Target.ZZZ1 ]", "Invalid cell address: ZZZ1"},
        {"sort [ p: People.A\n to: Target.A1048576 ]",
         "Result of 4 rows and 3 columns does not fit in sheet Target at A1048576"},
        {"sort [ p: People.A\n to: Target.ZZ1 ]", "Result of 4 rows and 3 columns does not fit in sheet Target at ZZ1"},
        {"filter [ p: People.A\n to: Target.A1 ]", "Unsupported operation: filter"},
        {"group [ p: People.A ]", "Unsupported operation: group"},
        {"join/outer [ p: People.A\n c: Cities.A ]", "Unknown join type: outer"},
        {"join [ p: People.A\n p: Cities.A ]", "Join requires at least 2 sources"},
        {"sort [ p: People.A\n c: Cities.A ]", "Sort operation requires exactly one source"},
        {"sort [ p: People.A_1 ]", "Invalid column: A_1"},
    };
    for (const Case& c : cases) {
        try {
            interpreter.run(c.query);
            // Reached only when run returns normally, so a query that wrongly succeeds is reported
            // by its text.
            ADD_FAILURE() << "no error for " << c.query;
        } catch (const InterpreterException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.query;
        }
        // Checked after each query, so a partial write is tied to the query that made it.
        EXPECT_EQ(table(book, "Target", 2, 2), (Table{{"keep", ""}, {"", ""}})) << c.query;
    }
    // A syntax error has its own exception type, which is why it is not among the cases caught
    // above.
    EXPECT_THROW(interpreter.run("sort [ to: 1A ]"), ParserException);
    EXPECT_EQ(book.getSheetNames().size(), sheetsBefore);
}

TEST_F(QueryInterpreter, OutputReachesEveryRowItsTargetHolds) {
    fill(book, "Tall", {{T("top")}});
    // A cell at index 1048599 makes the sheet 1,048,600 rows tall, past the 1,048,576 at which the
    // same kind of query failed on the small Target sheet.
    book.getSheetByName("Tall").value()->setCellValue(CellAddress::fromSize(1048599, 0), T("bottom"));
    interpreter.run("sort [ p: People.A\n to: Tall.B1048577 ]");
    // Row 1048577 has index 1048576 and column B has index 1. The header and four people end at
    // index 1048580, well inside the sheet.
    EXPECT_EQ(table(book, "Tall", 5, 2, 1048576, 1),
              (Table{{"p.A", "p.B"}, {"ann", "Paris"}, {"bob", "Rome"}, {"cid", "Oslo"}, {"dan", "Paris"}}));
    // Its last row would lie one past the rows the sheet holds.
    EXPECT_THROW(interpreter.run("sort [ p: People.A\n to: Tall.B1048597 ]"), InterpreterException);
}

TEST_F(QueryInterpreter, OutputOverItsOwnSourceReadsFirst) {
    // The header lands on ann's row and each result row on another person's, so writing before all
    // rows were read would lose data. The output is also one row longer than the source.
    interpreter.run("sort [ p: People.A\n sort: p.A desc\n to: People.A1 ]");
    EXPECT_EQ(table(book, "People", 5, 3), (Table{{"p.A", "p.B", "p.C"}, {"dan", "Paris", "25"},
                                                  {"cid", "Oslo", "41"}, {"bob", "Rome", "25"},
                                                  {"ann", "Paris", "30"}}));
}

TEST_F(QueryInterpreter, CrossProductPastTheCapStops) {
    auto big = book.createSheet("Big").value();
    // 3,200 * 3,200 is 10,240,000 pairs, just over the cap of 10,000,000.
    for (uint64_t r = 0; r < 3200; ++r) big->setCellValue(CellAddress::fromSize(r, 0), N(1));
    try {
        interpreter.run("join [ a: Big.A\n b: Big.A\n c: Cities.A ]");  // chain: one row per a-row, fine
        interpreter.run("join [ a: Big.A\n b: Big.A\n to: Out.A1 ]");
        ADD_FAILURE() << "no cap";
    } catch (const InterpreterException& e) {
        EXPECT_EQ(std::string(e.what()), "Query result exceeds 10000000 rows");
    }
    // The cap must stop the run before the target sheet is created.
    EXPECT_FALSE(book.getSheetByName("Out").isOk());
}

TEST_F(QueryInterpreter, CancelAndTimeLimitStopARun) {
    auto big = book.createSheet("Big").value();
    // 3,000 * 3,000 is 9,000,000 pairs, below the row cap, so the join is long enough to be
    // interrupted without hitting that error.
    for (uint64_t r = 0; r < 3000; ++r) big->setCellValue(CellAddress::fromSize(r, 0), N(1));
    int calls = 0;
    // The callback is polled during the run and asks to stop from its fourth call on, so the first
    // three must let the query continue.
    EXPECT_THROW(interpreter.run("join [ a: Big.A\n b: Big.A ]", [&] { return ++calls > 3; }),
                 QueryCancelledException);
    EXPECT_GT(calls, 3);
    // A limit of zero has run out by the first check, so the outcome does not depend on the
    // machine's speed. It is set after the cancelled run, which it could otherwise end first.
    interpreter.setTimeLimit(std::chrono::milliseconds(0));
    try {
        interpreter.run("join [ a: Big.A\n b: Big.A ]");
        ADD_FAILURE() << "no time limit";
    } catch (const InterpreterException& e) {
        EXPECT_EQ(std::string(e.what()), "Query exceeded the time limit of 0 ms");
    }
}
