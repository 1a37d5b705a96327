// Text conversion, the last error and the integer order of the engine client.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "shell/spreadsheet_wrapper.h"

namespace {

// Feeds the client's text helpers valid, malformed and overlong text, and checks the comparison
// function through qsort. The two conversions return null for text they cannot convert, and the
// last error builds on that rule: it keeps its old value when the new text is malformed.
std::u16string LastError() { return SpreadsheetWrapper_GetLastError(); }

}  // namespace

TEST(WrapperText, ConversionsRoundTripTextOfAnyLength) {
    const std::string samples[] = {
        "",
        "plain",
        "Grüße, 東京 and \xF0\x9F\x98\x80 (outside the basic plane)",
        std::string(10000, 'x') + "\xC3\xA9",  // longer than the first scratch buffer
    };
    for (const std::string& utf8 : samples) {
        LPCWSTR wide = SpreadsheetWrapper_Utf8ToWide(utf8.c_str());
        ASSERT_NE(wide, nullptr) << utf8.substr(0, 40);
        // Copied before the next conversion, so the test does not depend on how long the returned
        // pointer stays valid.
        std::u16string copy = wide;
        const char* back = SpreadsheetWrapper_WideToUtf8(copy.c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back), utf8);
    }
    EXPECT_EQ(std::u16string(SpreadsheetWrapper_Utf8ToWide("\xF0\x9F\x98\x80")), u"\U0001F600");
}

TEST(WrapperText, MalformedTextConvertsToNothing) {
    EXPECT_EQ(SpreadsheetWrapper_Utf8ToWide(nullptr), nullptr);
    EXPECT_EQ(SpreadsheetWrapper_WideToUtf8(nullptr), nullptr);
    // In order: a lead byte without its continuation, a byte that never occurs in UTF-8, an
    // encoded surrogate, and a three-byte character cut after two bytes.
    for (const char* bad : {"\xC3\x28", "abc\xFF", "\xED\xA0\x80", "cut \xE6\x9D"})
        EXPECT_EQ(SpreadsheetWrapper_Utf8ToWide(bad), nullptr) << bad;
    // A high surrogate must be followed by a low one; here a plain letter follows.
    const char16_t loneHigh[] = {u'a', 0xD83D, u'b', 0};
    const char16_t loneLow[] = {0xDE00, 0};
    EXPECT_EQ(SpreadsheetWrapper_WideToUtf8(loneHigh), nullptr);
    EXPECT_EQ(SpreadsheetWrapper_WideToUtf8(loneLow), nullptr);
}

TEST(WrapperText, LastErrorIsCutOnACharacterBoundary) {
    SpreadsheetWrapper_SetLastError("first");
    EXPECT_EQ(LastError(), u"first");
    SpreadsheetWrapper_SetLastError("bad \xFF text");
    EXPECT_EQ(LastError(), u"first") << "text that is not UTF-8 leaves the last error";
    // Unlike malformed text, null clears the last error.
    SpreadsheetWrapper_SetLastError(nullptr);
    EXPECT_EQ(LastError(), u"");

    SpreadsheetWrapper_SetLastError(std::string(3000, 'e').c_str());
    // The last error holds at most 2047 UTF-16 units; the rest is cut off.
    EXPECT_EQ(LastError(), std::u16string(2047, u'e'));
    // A pair that would straddle unit 2047 is left out whole.
    SpreadsheetWrapper_SetLastError((std::string(2046, 'e') + "\xF0\x9F\x98\x80").c_str());
    // The pair needs two units, and 2046 + 2 = 2048 is one too many, so the text ends before it.
    EXPECT_EQ(LastError(), std::u16string(2046, u'e'));
    SpreadsheetWrapper_SetLastError((std::string(2045, 'e') + "\xF0\x9F\x98\x80").c_str());
    // Here 2045 + 2 = 2047 fits exactly, and the pair stays.
    EXPECT_EQ(LastError(), std::u16string(2045, u'e') + u"\U0001F600");
}

TEST(WrapperText, CompareIntDescendingSortsLargestFirst) {
    int values[] = {1, 5, 3};
    std::qsort(values, 3, sizeof(int), CompareIntDescending);
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[1], 3);
    EXPECT_EQ(values[2], 1);
    // The extremes, where a subtraction would overflow.
    int extremes[] = {INT_MIN, 0, INT_MAX, -1};
    // INT_MAX - INT_MIN does not fit into an int, so a comparison by subtraction could give the
    // wrong sign and misplace the extremes.
    std::qsort(extremes, 4, sizeof(int), CompareIntDescending);
    EXPECT_EQ(extremes[0], INT_MAX);
    EXPECT_EQ(extremes[1], 0);
    EXPECT_EQ(extremes[2], -1);
    EXPECT_EQ(extremes[3], INT_MIN);
}
