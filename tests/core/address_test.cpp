/*
 * Pins how A1-style text, zero-based indexes and cell ranges convert into one another, and which
 * message a bad input raises. Text is parsed into addresses, two addresses form a range, and the
 * range is then printed, measured, walked and hashed. Failures go through messageOf, which hands
 * back the exception's message, or "<no exception>" when nothing was thrown, so rewording an error
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "spreadsheet/core/errors/exceptions.h"
#include "support/messages.h"
#include "spreadsheet/core/types/address.h"

using namespace spreadsheet::core::types;
using spreadsheet::core::errors::EngineException;
using tamborix::test::messageOf;

TEST(CellAddressText, ParsesAndPrintsA1) {
    EXPECT_EQ(parseCellAddress("a1"), CellAddress(0, 0));
    EXPECT_EQ(parseCellAddress("A1"), CellAddress(0, 0));
    // Letters count in base 26 from A = 1, then shift to start at zero: AB is 1 * 26 + 2 - 1 = 27,
    // and row 12 is stored as 11.
    CellAddress ab12 = parseCellAddress("ab12");
    EXPECT_EQ(ab12.row.value, 11);
    EXPECT_EQ(ab12.col().value, 27);
    EXPECT_EQ(ab12.toString(), "AB12");
    EXPECT_EQ(CellAddress(0, 701).toString(), "ZZ1");
    // This constructor accepts -1 for both parts; the column then prints as no letters and the row
    // as -1 + 1 = 0.
    EXPECT_EQ(CellAddress(-1, -1).toString(), "0");
    EXPECT_EQ(parseCellAddress("A1048577").row.value, 1048576);
}

TEST(CellAddressText, RefusesMalformedTextWithExactMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Text without leading letters, or with nothing after them, is a format error. Once letters
    // are followed by something, that rest must be a plain number, so "A 1" and "A-1" blame the
    // row number.
    const Case cases[] = {
        {"", "Empty cell address"},
        {"A0", "Row number must be positive: A0"},
        {"1A", "Invalid cell address format: 1A"},
        {"A", "Invalid cell address format: A"},
        {"A1B", "Invalid row number in address: A1B"},
        {"$A$1", "Invalid cell address format: $A$1"},
        {"A 1", "Invalid row number in address: A 1"},
        {"A-1", "Invalid row number in address: A-1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf([&] { parseCellAddress(c.text); }), c.message) << c.text;
    // A row number beyond 32 bits fails, whatever the wording.
    EXPECT_NE(messageOf([] { parseCellAddress("A99999999999"); }), "<no exception>");
}

TEST(CellRangeText, ParsesNormalisesAndPrints) {
    CellRange r = parseCellRange("B2:A1");
    EXPECT_EQ(r.start, CellAddress(0, 0));
    EXPECT_EQ(r.end, CellAddress(1, 1));
    EXPECT_EQ(r.toString(), "A1:B2");
    EXPECT_EQ(parseCellRange("C3:C3").toString(), "C3");
    EXPECT_EQ(parseCellRange("C5").toString(), "C5");
    // Rows and columns are ordered separately: rows 5 and 2 swap while columns 1 and 4 stay, so
    // neither resulting corner is one that was passed in.
    CellRange mixed(CellAddress(5, 1), CellAddress(2, 4));
    EXPECT_EQ(mixed.start, CellAddress(2, 1));
    EXPECT_EQ(mixed.end, CellAddress(5, 4));

    EXPECT_EQ(messageOf([] { parseCellRange(""); }), "Empty cell range");
    // The text is split at the first colon and both halves follow the address rules. An empty half
    // therefore reports an empty address, and "B2:C3" below is read as one bad address.
    EXPECT_EQ(messageOf([] { parseCellRange("A1:"); }), "Empty cell address");
    EXPECT_EQ(messageOf([] { parseCellRange(":A1"); }), "Empty cell address");
    EXPECT_EQ(messageOf([] { parseCellRange("A1:B2:C3"); }), "Invalid row number in address: B2:C3");
}

TEST(ColumnLetters, RoundTripAndErrors) {
    // Four-letter names begin at index 18278, so running to 20000 crosses each change of length
    // from one letter to four.
    for (int32_t c = 0; c <= 20000; ++c)
        ASSERT_EQ(parseColumnLetters(ColumnIndex(c).toLetters()), c) << c;
    EXPECT_EQ(columnIndexToLetters(0), "A");
    EXPECT_EQ(columnIndexToLetters(27), "AB");
    EXPECT_EQ(columnIndexToLetters(701), "ZZ");
    EXPECT_EQ(columnIndexToLetters(702), "AAA");
    EXPECT_EQ(columnIndexToLetters(16383), "XFD");
    EXPECT_EQ(parseColumnLetters("aa"), 26);
    EXPECT_EQ(ColumnIndex::unchecked(-1).toLetters(), "");
    EXPECT_EQ(messageOf([] { parseColumnLetters(""); }), "Empty column letter");
    EXPECT_EQ(messageOf([] { parseColumnLetters("A1"); }), "Invalid column letter: A1");
    EXPECT_EQ(messageOf([] { columnIndexToLetters(uint64_t{1} << 31); }), "Column index too large");
    // Letters past the 32-bit range are refused rather than wrapped.
    EXPECT_EQ(messageOf([] { parseColumnLetters("ZZZZZZZ"); }), "Invalid column letter: ZZZZZZZ");
}

TEST(Indexes, ValidatingArithmetic) {
    EXPECT_EQ(messageOf([] { RowIndex(-1); }), "Row index cannot be negative");
    EXPECT_EQ(messageOf([] { ColumnIndex(-1); }), "Column index cannot be negative");
    // A sum below zero gives the constructor's message, while the subtracting methods have wording
    // of their own.
    EXPECT_EQ(messageOf([] { RowIndex(3).add(-4); }), "Row index cannot be negative");
    EXPECT_EQ(messageOf([] { RowIndex(3).subtract(4); }), "Row index cannot be negative after subtraction");
    EXPECT_EQ(messageOf([] { ColumnIndex(3).subtractSize(4); }), "Column index cannot be negative after subtraction");
    EXPECT_EQ(messageOf([] { RowIndex(1).subtractRow(RowIndex(2)); }), "Row index cannot be negative after subtraction");
    // Both parts are one above INT_MAX here and the row is the one reported, so the row check has
    // precedence.
    EXPECT_EQ(messageOf([] { CellAddress::fromSize(uint64_t{1} << 31, uint64_t{1} << 31); }), "Row index too large");
    EXPECT_EQ(messageOf([] { CellAddress::fromSize(0, uint64_t{1} << 31); }), "Column index too large");
    EXPECT_EQ(RowIndex(5).subtractRow(RowIndex(2)).value, 3);
    EXPECT_EQ(ColumnIndex(5).add(2).value, 7);
    EXPECT_EQ(messageOf([] { RowIndex(INT_MAX).add(1); }), "Row index cannot be negative") << "no wrap-around";
}

TEST(CellRangeGeometry, ContainsIntersectsAndCounts) {
    CellRange a = parseCellRange("A1:B2");
    EXPECT_TRUE(a.contains(CellAddress(1, 1)));
    EXPECT_FALSE(a.contains(CellAddress(2, 1)));
    EXPECT_TRUE(a.intersects(parseCellRange("B2:C3"))) << "a shared corner cell intersects";
    EXPECT_FALSE(a.intersects(parseCellRange("A4:B5"))) << "one row apart";
    EXPECT_FALSE(a.intersects(parseCellRange("C1:D2")));
    EXPECT_EQ(a.cellCount(), 4);
    EXPECT_EQ(CellRange(CellAddress(0, 0), CellAddress(1048575, 701)).cellCount(), 736100352);
}

TEST(CellRangeGeometry, VisitsRowMajorAndStopsOnResult) {
    std::vector<std::string> seen;
    int result = parseCellRange("A1:B2").forEachAddress([&](const CellAddress& a) {
        seen.push_back(a.toString());
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"A1", "B1", "A2", "B2"}));

    seen.clear();
    // A non-zero result ends the walk and becomes its return value: B1 is the second cell visited,
    // so A2 and B2 are not reached.
    result = parseCellRange("A1:B2").forEachAddress([&](const CellAddress& a) {
        seen.push_back(a.toString());
        return a.toString() == "B1" ? 7 : 0;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(seen.size(), 2u);

    CellRange edge(CellAddress(0, INT_MAX), CellAddress(0, INT_MAX));
    EXPECT_EQ(messageOf([&] { edge.forEachAddress([](const CellAddress&) { return 0; }); }),
              "Column index cannot be negative");
}

TEST(CellAddressOrder, SortsRowMajorAndHashes) {
    std::vector<CellAddress> v{parseCellAddress("B1"), parseCellAddress("A2"), parseCellAddress("A1")};
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v[0].toString(), "A1");
    EXPECT_EQ(v[1].toString(), "B1");
    EXPECT_EQ(v[2].toString(), "A2");
    EXPECT_EQ(CellAddress(0, 5).toHash(), 5);
    // The hash is row * 1000000 + column. For row 2148 below, the product 2148000000 exceeds
    // INT_MAX, so the expected value is computed unsigned, where wrapping is defined.
    EXPECT_EQ(CellAddress(3, 2).toHash(), 3000002);
    EXPECT_EQ(CellAddress(2148, 0).toHash(), static_cast<int32_t>(2148u * 1000000u)) << "wraps in 32 bits";
    EXPECT_EQ(parseCellRange("A1:A1").toHash(), 0);
    // A range combines its corners as start * 33 + end: A1 hashes to 0 and B2 to 1 * 1000000 + 1.
    EXPECT_EQ(parseCellRange("A1:B2").toHash(), 0 * 33 + 1000001);
}
