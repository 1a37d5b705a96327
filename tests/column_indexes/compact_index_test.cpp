// The column index objects: lookups against scans, rebuilds, byte forms and
// the factory.

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "index_values.h"
#include "spreadsheet/services/indexing/compact_implementations.h"
#include "support/messages.h"

using namespace spreadsheet::services::indexing;
using namespace index_test;
using tamborix::test::messageOf;

namespace {

// Rows 0 and 1 differ only in case, row 3 is a shorter text with the same start, and row 2 is a
// number, which among the patterns below only a lone * returns.
std::vector<CellValue> reportColumn() { return {text("Report"), text("report"), num(42), text("Repo")}; }

// The reference meaning of a wildcard pattern: escape the regular-expression
// characters, turn * and ? into .* and ., and search anywhere, ignoring case.
bool referenceMatch(const std::string& text, const std::string& pattern) {
    if (pattern == "*") return true;
    std::string expression;
    for (char c : pattern) {
        if (c == '*') {
            expression += ".*";
        } else if (c == '?') {
            expression += '.';
        } else {
            // Brackets are escaped like the rest, so they stand for themselves and not for a
            // character class: "a.[*" becomes "a\.\[.*".
            if (std::string("$()+./[\\]^{|}").find(c) != std::string::npos) expression += '\\';
            expression += c;
        }
    }
    return std::regex_search(text, std::regex(expression, std::regex::icase));
}

}  // namespace

TEST(CompactTextIndexTest, LookupsOnASmallColumn) {
    CompactTextIndex index;
    index.build(reportColumn());
    struct Case {
        const char* pattern;
        Rows rows;
    };
    // The empty pattern finds no rows although every text contains it, and "[" finds none because
    // no text holds a bracket. "r*t" leaves out "Repo", which has no t after its r.
    const std::vector<Case> patterns = {
        {"rep*", {0, 1, 3}},  // every text is tested, not only those sharing the pattern's key
        {"r*t", {0, 1}},     {"port", {0, 1}}, {"e?o", {0, 1, 3}}, {"*", {0, 1, 2, 3}},
        {"REPO", {0, 1, 3}}, {"", {}},         {"[", {}},
    };
    for (const Case& c : patterns) EXPECT_EQ(index.searchPattern(c.pattern), c.rows) << c.pattern;

    EXPECT_EQ(index.searchExact(text("report")), Rows{1});
    // A spelling that is stored finds its own row alone, as "report" does above; "REPORT" is not
    // stored, so the rows that differ from it only in case answer. Sorting keeps the order of the
    // rows out of this check.
    EXPECT_EQ(sorted(index.searchExact(text("REPORT"))), (Rows{0, 1}));
    EXPECT_EQ(index.searchExact(num(42)), Rows{});
    // Range bounds heed case: "Report" and "Repo" lie between "Re" and "Rf", while "report" sorts
    // after both bounds because lower case follows upper case.
    EXPECT_EQ(index.searchRange(text("Re"), text("Rf")), (Rows{0, 3}));
    EXPECT_EQ(index.searchRange(num(1), text("z")), Rows{});

    const ColumnIndexStats stats = index.getStats();
    EXPECT_EQ(stats.uniqueValues, 3u);
    // The row count includes the number in row 2, though it is no text.
    EXPECT_EQ(stats.totalRows, 4u);
    EXPECT_EQ(stats.memoryBytes, 90u);
    EXPECT_EQ(stats.indexType, "TEXT80");
}

TEST(CompactTextIndexTest, PatternsEqualTheReferenceMatchOverEveryText) {
    // The fixed seed gives the same texts and patterns on every run, so a failure can be repeated.
    std::mt19937 random(11);
    const std::string alphabet = "abAB.[]x";
    std::vector<CellValue> values;
    std::vector<std::string> stored;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        for (size_t n = random() % 7; n > 0; --n) s += alphabet[random() % alphabet.size()];
        values.push_back(i % 13 == 0 ? num(i) : text(s));
        // Each thirteenth row is a number, and the reference treats it as an empty text. A pattern
        // of stars alone therefore expects these rows too, while one with any other character does
        // not.
        stored.push_back(i % 13 == 0 ? std::string() : s);
    }
    CompactTextIndex index;
    index.build(values);
    const std::string patternAlphabet = "abAB*?.[]";
    for (int p = 0; p < 300; ++p) {
        std::string pattern;
        // Patterns have one to four characters. An empty one must stay out, since the plain search
        // below would find it in every text while the index answers it with no rows.
        for (size_t n = 1 + random() % 4; n > 0; --n) pattern += patternAlphabet[random() % patternAlphabet.size()];
        Rows expected;
        // A bracket sends the pattern through the regular expression although it is matched
        // literally there; patterns without any of these four characters are compared as
        // lower-case substrings.
        const bool wildcard = pattern.find_first_of("*?[]") != std::string::npos;
        for (size_t i = 0; i < stored.size(); ++i) {
            std::string lowerText = stored[i];
            std::string lowerPattern = pattern;
            for (char& c : lowerText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (char& c : lowerPattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const bool hit = wildcard ? referenceMatch(stored[i], pattern) : lowerText.find(lowerPattern) != std::string::npos;
            if (hit) expected.push_back(i);
        }
        // The expected rows are gathered in ascending order and compared unsorted, so the index
        // must return them in that order as well.
        EXPECT_EQ(index.searchPattern(pattern), expected) << pattern;
    }
}

TEST(CompactTextIndexTest, NonAsciiTextsMatchIgnoringCase) {
    CompactTextIndex index;
    index.build(texts({"Ölfeld", "straße", "ÉCOLE"}));
    EXPECT_EQ(index.searchPattern("öl*"), Rows{0});
    // The ? stands for the C, and the accented letter before it has to match as a whole although
    // it takes two bytes in UTF-8.
    EXPECT_EQ(index.searchPattern("É?OLE"), Rows{2});
    EXPECT_EQ(index.searchPattern("STRA"), Rows{1});
    EXPECT_EQ(index.searchPattern("é"), Rows{2});
}

TEST(CompactIndexesTest, RebuildsNeverReturnRowsOfTheEarlierBuild) {
    CompactTextIndex textIndex;
    textIndex.build(texts({"a1", "b", "a1"}));
    // "a1" moves from rows 0 and 2 to row 1, so any row left from the first build would show, and
    // row 2 would even lie past the new column's end.
    textIndex.build(texts({"c", "a1"}));
    EXPECT_EQ(textIndex.searchExact(text("a1")), Rows{1});
    EXPECT_EQ(textIndex.searchPattern("a"), Rows{1});
    textIndex.build({num(1)});
    EXPECT_EQ(textIndex.searchExact(text("a1")), Rows{});

    CompactRangeIndex rangeIndex;
    rangeIndex.build({num(5), num(5), num(5)});
    rangeIndex.build({num(1), num(5)});
    EXPECT_EQ(rangeIndex.searchExact(num(5)), Rows{1});
    rangeIndex.build({text("x")});
    EXPECT_EQ(rangeIndex.searchRange(num(0), num(10)), Rows{});

    CompactBoolIndex boolIndex;
    boolIndex.build({CellValue::fromBoolean(true), CellValue::fromBoolean(true)});
    boolIndex.build({});
    EXPECT_EQ(boolIndex.searchExact(CellValue::fromBoolean(true)), Rows{});
}

TEST(CompactIndexesTest, DirtyFlagIsSetByMarkAndClearedByBuild) {
    CompactIndexFactory factory;
    // These three types give a text, a range and a boolean index, so each implementation is
    // covered.
    for (int32_t type : {2, 3, 4}) {
        auto index = factory.create(type);
        index->markDirty();
        EXPECT_TRUE(index->isDirty());
        EXPECT_TRUE(index->getStats().dirty);
        index->build({});
        EXPECT_FALSE(index->isDirty());
    }
}

TEST(CompactIndexesTest, BoolStatsAndWrongKindSearches) {
    CompactBoolIndex index;
    index.build({CellValue::fromBoolean(true), CellValue::fromBoolean(true), CellValue::fromBoolean(false), num(1), CellValue()});
    const ColumnIndexStats stats = index.getStats();
    EXPECT_EQ(stats.uniqueValues, 2u);
    EXPECT_EQ(stats.totalRows, 5u);
    // The divisor is all five rows, the number and the empty cell included: 2 / 5 = 0.4, where the
    // three boolean rows alone would give about 0.67.
    EXPECT_DOUBLE_EQ(stats.selectivity, 0.4);
    EXPECT_EQ(stats.memoryBytes, 36u);
    // The column does hold the number 1 in row 3, but a boolean index neither finds it nor takes
    // it for true.
    EXPECT_EQ(index.searchExact(num(1)), Rows{});

    CompactRangeIndex range(3);
    range.build({num(1), num(2)});
    EXPECT_EQ(range.searchExact(text("1")), Rows{});  // no exception, no rows
    EXPECT_EQ(range.getStats().indexType, "RANGE64");
    EXPECT_EQ(range.indexedRows(), (Rows{0, 1}));
}

TEST(CompactIndexesTest, ByteFormsRoundTrip) {
    CompactRangeIndex range(6);
    range.build({CellValue::fromTime({1, 0, 0}), CellValue::fromTime({2, 0, 0})});
    const auto rangeBlob = range.serialize();
    EXPECT_EQ(rangeBlob[0], 1);
    EXPECT_EQ(rangeBlob[1], 6);
    EXPECT_EQ(rangeBlob[2], 1);
    // Built without a type, this index has to take type 6 from the second byte of the form.
    CompactRangeIndex rangeBack;
    rangeBack.deserialize(rangeBlob);
    EXPECT_EQ(rangeBack.getValueType(), 6);
    EXPECT_EQ(rangeBack.searchRange(CellValue::fromTime({1, 30, 0}), CellValue::fromTime({3, 0, 0})), Rows{1});

    CompactBoolIndex boolIndex;
    boolIndex.build({CellValue::fromBoolean(false), CellValue::fromBoolean(true)});
    const auto boolBlob = boolIndex.serialize();
    EXPECT_EQ((std::vector<uint8_t>(boolBlob.begin(), boolBlob.begin() + 2)), (std::vector<uint8_t>{1, 4}));
    CompactBoolIndex boolBack;
    boolBack.deserialize(boolBlob);
    EXPECT_EQ(boolBack.searchExact(CellValue::fromBoolean(true)), Rows{1});

    CompactTextIndex textIndex;
    textIndex.build(reportColumn());
    const auto textBlob = textIndex.serialize();
    // The version byte is followed by the row count in four bytes, highest first, so 0, 0, 0, 4 is
    // the column's four rows.
    EXPECT_EQ((std::vector<uint8_t>(textBlob.begin(), textBlob.begin() + 5)), (std::vector<uint8_t>{1, 0, 0, 0, 4}));
    EXPECT_EQ(textBlob.back(), 1);
    EXPECT_EQ(textBlob.size(), 5u + 16 + 16 * 3 + 1);
    CompactTextIndex textBack;
    textBack.deserialize(textBlob);
    // The key index and count come back; the texts that verify answers do not,
    // so the index asks to be built again.
    EXPECT_TRUE(textBack.isDirty());
    EXPECT_EQ(textBack.getStats().totalRows, 4u);
    EXPECT_EQ(textBack.getStats().uniqueValues, 0u);
    // With no texts to check against, the keys alone answer and do not tell case apart: row 0
    // comes back too, where the built index gave only row 1 for "report".
    EXPECT_EQ(sorted(textBack.searchExact(text("report"))), (Rows{0, 1}));
    auto withoutTexts = textBlob;
    // The closing byte is 1 when the form is written with texts at hand and 0 once they are gone;
    // everything before it must survive unchanged.
    withoutTexts.back() = 0;
    EXPECT_EQ(textBack.serialize(), withoutTexts);
}

TEST(CompactIndexesTest, CorruptOrShortBlobsAreRefused) {
    CompactIndexFactory factory;
    struct Case {
        int32_t type;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<uint8_t> longEnough(20, 0);
    // One byte more than the 14 refused as too short, and with a valid version, so reading gets
    // past both checks and fails in the inner form.
    std::vector<uint8_t> textBadArt(15, 0);
    textBadArt[0] = 1;
    const std::vector<Case> cases = {
        {3, std::vector<uint8_t>(10, 1), "Invalid compact range index data"},
        {3, longEnough, "Unsupported index version"},
        {4, {1}, "Invalid compact bool index data"},
        {4, {2, 4}, "Unsupported index version"},
        {4, {1, 3, 0, 0}, "Invalid index type for BoolIndex"},
        {4, {1, 4, 0, 0, 0}, "Invalid BoolIndex data: too short"},
        {2, std::vector<uint8_t>(14, 1), "Invalid compact text index data"},
        {2, longEnough, "Unsupported index version"},
        {2, textBadArt, "Invalid ART index data: too short"},
    };
    for (const Case& c : cases) {
        auto index = factory.create(c.type);
        EXPECT_EQ(messageOf([&] { index->deserialize(c.bytes); }), c.message) << c.type;
    }
}

TEST(CompactIndexFactoryTest, PicksTheStructureByColumnType) {
    CompactIndexFactory factory;
    EXPECT_TRUE(factory.isAvailable());
    // These types share the text index, which reports type 2 whatever type was asked for; the
    // range types below keep their own.
    for (int32_t type : {0, 1, 2, 8, 10}) {
        auto index = factory.create(type);
        EXPECT_EQ(index->getValueType(), 2) << type;
        EXPECT_TRUE(index->supportsPattern());
    }
    for (int32_t type : {3, 5, 6, 7}) {
        auto index = factory.create(type);
        EXPECT_EQ(index->getValueType(), type);
        EXPECT_TRUE(index->supportsRange());
        EXPECT_FALSE(index->supportsPattern());
    }
    auto boolIndex = factory.create(4);
    EXPECT_EQ(boolIndex->getValueType(), 4);
    EXPECT_FALSE(boolIndex->supportsRange());
    // A new index is clean before its first build, so a clear flag does not show that it has been
    // built.
    EXPECT_FALSE(boolIndex->isDirty());
}
