// Search and replace through the cell interface: text, whole-cell and
// pattern searches with their positions, the short-lived result cache,
// stepping with wrap-around, finding by value tests and kinds, and the
// rewrites the replace operations make.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/cell_api.h"
#include "spreadsheet/api/search_api.h"
#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "object_api_fixture.h"

namespace {

using namespace spreadsheet::api;
using namespace object_api_test;

// The API reads the time through the lambda, so adding to `now` ages cached results without
// waiting. The lambda captures `this`, so a Fixture has to stay where it was built: a copy would
// still read the first object's clock.
struct Fixture : Book {
    int64_t now = 1000;
    SearchAPI api{cells, [this] { return now; }};
};

// Only the range is set; the other options keep their defaults, and the callers switch on what
// they need.
SearchOptions within(const std::string& range) {
    SearchOptions o;
    o.range = R(range);
    return o;
}

// Keeps the order of the results, so comparing these lists checks the visiting order as well as
// the set of cells.
std::vector<std::string> addresses(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.address.toString());
    return out;
}

// Column CW is 3 * 26 + 23 = 101, so CW1001 is the last cell of the default range and CX1 lies one
// column outside it. Finding only the first pins both edges.
TEST(SearchApi, DefaultRangeVisits1001RowsOf101Columns) {
    Fixture f;
    f.put("CW1001", T("edge"));
    f.put("CX1", T("edge"));
    const auto results = f.api.search("edge", SearchOptions{});
    EXPECT_EQ(addresses(results), std::vector<std::string>{"CW1001"});
    // Just two cells were filled, yet the count is 1001 * 101 = 101101: empty positions inside the
    // range count as searched.
    EXPECT_EQ(f.api.getStats().cellsSearched, 1001u * 101u);
    EXPECT_EQ(f.api.getStats().matchesFound, 1u);
}

TEST(SearchApi, MatchRulesAndPositions) {
    struct Case {
        std::string cell, query;
        bool caseSensitive, wholeCell, regex;
        bool found;
        // Both numbers are byte offsets into the cell's own UTF-8 text, not letter counts. In the
        // row with the query "STAN" the first letter takes two bytes, so the match starts at 2.
        uint64_t start, length;
    };
    // The sharp s row shows that the length comes from the cell and not from the query: the query
    // is 2 + 1 = 3 bytes, but the capital form in the cell takes 3 bytes and the "e" one more,
    // which gives 4.
    const Case cases[] = {
        {"xabcx", "ABC", false, false, false, true, 1, 3},
        {"xabcx", "ABC", true, false, false, false, 0, 0},
        {"ABC", "abc", false, true, false, true, 0, 3},
        {"ABCD", "abc", false, true, false, false, 0, 0},
        {"abc", "b", false, true, true, true, 1, 1},  // a pattern ignores whole-cell
        {"ABC", "b+", false, false, true, true, 1, 1},
        {"ABC", "b+", true, false, true, false, 0, 0},
        // Lower-casing changes the byte length of these letters: positions stay in the cell's own text.
        {"\xC4\xB0stanbul stra\xE1\xBA\x9E" "e", "STAN", false, false, false, true, 2, 4},
        {"Stra\xE1\xBA\x9E" "e", "\xC3\x9F" "E", false, false, false, true, 4, 4},
        {"\xC3\x84rger", "\xC3\xA4rg", false, false, false, true, 0, 4},
    };
    for (const Case& c : cases) {
        // A new book and API for each case keep the previous case's cell and cached results out of
        // this one.
        Fixture f;
        f.put("B2", T(c.cell));
        SearchOptions o = within("A1:C3");
        o.caseSensitive = c.caseSensitive;
        o.wholeCell = c.wholeCell;
        o.useRegex = c.regex;
        const auto results = f.api.search(c.query, o);
        ASSERT_EQ(results.size(), c.found ? 1u : 0u) << c.cell << " / " << c.query;
        // A case without a match has no first result, so the checks below must not index into the
        // empty list.
        if (!c.found) continue;
        // matchedText is the full text of the cell, even when the match covers a part of it; the
        // start and length tell which part.
        EXPECT_EQ(results[0].matchedText, c.cell);
        EXPECT_EQ(results[0].matchStart, c.start) << c.cell << " / " << c.query;
        EXPECT_EQ(results[0].matchLength, c.length) << c.cell << " / " << c.query;
    }
}

TEST(SearchApi, FormulasGiveASecondResultAfterTheValue) {
    Fixture f;
    ASSERT_TRUE(f.cells.setCellFormula(A("A1"), "=SUM(1,1)"));
    f.put("A2", T("sum"));
    SearchOptions o = within("A1:A2");
    // The two flags are independent. With values switched off, the plain text "sum" in A2 is not
    // reported although it would match the query.
    o.searchFormulas = true;
    o.searchValues = false;
    auto results = f.api.search("sum", o);
    ASSERT_EQ(addresses(results), std::vector<std::string>{"A1"});
    EXPECT_TRUE(results[0].inFormula);
    // The "=" of the formula text takes position 0, so "SUM" starts at 1.
    EXPECT_EQ(results[0].matchStart, 1u);
    EXPECT_EQ(f.api.findInFormulas("SUM\\(.*\\)", true).size(), 0u);  // the formula text starts with "="
    // The pattern has to account for the text from its first character: this one begins with the
    // "=" and matches, while the one above begins after it and finds nothing. In search(), by
    // contrast, "b+" finds the middle of "ABC".
    EXPECT_EQ(f.api.findInFormulas("=SUM\\(.*\\)", true).size(), 1u);
    EXPECT_EQ(f.api.getStats().formulaMatches, 1u);
}

TEST(SearchApi, RepeatWithinFiveSecondsComesFromTheCache) {
    Fixture f;
    f.put("A1", T("cat"));
    const SearchOptions o = within("A1:B2");
    ASSERT_EQ(f.api.search("cat", o).size(), 1u);
    // This copy of the counters is compared later to show that a cached answer leaves them as they
    // were.
    const SearchStats first = f.api.getStats();
    // Writing through the cell interface does not clear the search cache, so the second "cat"
    // stays unseen until the entry expires.
    ASSERT_TRUE(f.cells.setCellValue(A("B2"), T("cat")));
    // The entry is now 4999 ms old, one short of the limit, and still gives the single old result.
    f.now += 4999;
    EXPECT_EQ(f.api.search("cat", o).size(), 1u);
    EXPECT_EQ(f.api.getStats(), first);
    // At exactly 5000 ms the entry is too old. The hit one step earlier did not renew it, or it
    // would now be only 1 ms old and the new cell would still be missing.
    f.now += 1;
    EXPECT_EQ(f.api.search("cat", o).size(), 2u);
    // A replace clears the cache at once.
    f.api.replaceAll("cat", "dog", o);
    // The clock has not moved since "cat" was found twice, so without the clearing this would
    // return those two stale results.
    EXPECT_EQ(f.api.search("cat", o).size(), 0u);
    // Other options are another search.
    SearchOptions cased = o;
    // Only the case flag differs from `o`, which is enough to need a separate cache entry.
    cased.caseSensitive = true;
    EXPECT_EQ(f.api.search("dog", o).size(), 2u);
    // The cached answer for `o` still lists A1 and B2. The case-sensitive search returns only B2,
    // which shows that it looked at the cells and did not reuse that entry.
    ASSERT_TRUE(f.cells.setCellValue(A("A1"), T("x")));
    EXPECT_EQ(f.api.search("dog", cased).size(), 1u);
}

TEST(SearchApi, StepsWrapAroundTheMatches) {
    Fixture f;
    f.put("A1", T("m"));
    f.put("B2", T("m"));
    f.put("A3", T("m"));
    // Row by row the matches come as A1, B2, A3, and stepping follows this order. Next after A3
    // wraps to A1, and previous before A1 wraps to A3.
    SearchOptions o = within("A1:C3");
    EXPECT_EQ(f.api.findNext("m", A("B2"), o)->address.toString(), "A3");
    EXPECT_EQ(f.api.findNext("m", A("A3"), o)->address.toString(), "A1");
    EXPECT_EQ(f.api.findPrevious("m", A("A1"), o)->address.toString(), "A3");
    EXPECT_EQ(f.api.findFirst("m", o)->address.toString(), "A1");
    EXPECT_EQ(f.api.findLast("m", o)->address.toString(), "A3");
    // Without wrapping, a step past either end gives an empty optional, so callers must test the
    // result before they dereference it.
    o.wrapAround = false;
    EXPECT_FALSE(f.api.findNext("m", A("A3"), o).has_value());
    EXPECT_FALSE(f.api.findPrevious("m", A("A1"), o).has_value());
    o.searchByRows = false;  // column order: A1, A3, B2
    EXPECT_EQ(addresses(f.api.search("m", o)), (std::vector<std::string>{"A1", "A3", "B2"}));
    // The same call found nothing in row order, where A3 was the last match; in column order B2
    // follows it.
    EXPECT_EQ(f.api.findNext("m", A("A3"), o)->address.toString(), "B2");
    EXPECT_FALSE(f.api.findFirst("none", o).has_value());
}

TEST(SearchApi, CriteriaOperators) {
    Fixture f;
    f.put("A1", N(5));
    f.put("A2", N(10));
    f.put("A3", T("apple pie"));
    // NaN fails each ordered comparison, so A4 is listed only by NotEquals and NotContains. A5 is
    // left empty on purpose but lies in the searched range.
    f.put("A4", N(std::numeric_limits<double>::quiet_NaN()));
    struct Case {
        CriterionOperator op;
        // `upper` matters only to Between; the other rows leave it as an empty value.
        CellValue value, upper;
        std::vector<std::string> expected;
    };
    // The text operators also work on numbers through their text: 10 ends with "0", so EndsWith
    // finds A2. Between 5 and 9 accepts the 5 in A1, so the lower bound is inclusive.
    const Case cases[] = {
        {CriterionOperator::Equals, N(5), {}, {"A1"}},
        {CriterionOperator::NotEquals, N(5), {}, {"A2", "A3", "A4", "A5"}},
        {CriterionOperator::GreaterThan, N(5), {}, {"A2"}},
        {CriterionOperator::GreaterOrEqual, N(5), {}, {"A1", "A2"}},
        {CriterionOperator::LessThan, N(10), {}, {"A1", "A3", "A5"}},  // text and empty count as 0
        {CriterionOperator::LessOrEqual, N(std::numeric_limits<double>::quiet_NaN()), {}, {}},
        {CriterionOperator::Contains, T("pie"), {}, {"A3"}},
        {CriterionOperator::NotContains, T("p"), {}, {"A1", "A2", "A4", "A5"}},
        {CriterionOperator::StartsWith, T("apple"), {}, {"A3"}},
        {CriterionOperator::EndsWith, T("0"), {}, {"A2"}},
        {CriterionOperator::Between, N(5), N(9), {"A1"}},
    };
    for (const Case& c : cases) {
        SearchCriterion criterion{c.op, c.value, c.upper};
        const auto results = f.api.findByCriteria(criterion, R("A1:A5"));
        EXPECT_EQ(addresses(results), c.expected) << static_cast<int>(c.op);
        // One API object serves all cases, so this equality holds only because the counters start
        // again with each call instead of adding up.
        EXPECT_EQ(f.api.getStats().matchesFound, c.expected.size());
    }
}

TEST(SearchApi, FindByKindErrorsEmptinessAndDuplicates) {
    Fixture f;
    f.put("A1", N(1));
    f.put("B1", T("#DIV0!"));
    f.put("A2", T("Apple"));
    f.put("B2", T("apple"));
    EXPECT_EQ(addresses(f.api.findByType(CellType::Number, R("A1:B2"))), std::vector<std::string>{"A1"});
    // Cells without a value report Text.
    EXPECT_EQ(f.api.findByType(CellType::Text, R("A1:C2")).size(), 5u);
    // B1 was counted among the five Text cells above, so the error is recognised by its text and
    // not by a separate cell type.
    EXPECT_EQ(addresses(f.api.findErrors(R("A1:B2"))), std::vector<std::string>{"B1"});
    EXPECT_EQ(f.api.getStats().errorsFound, 1u);
    EXPECT_EQ(addresses(f.api.findEmpty(R("A1:C2"))), (std::vector<std::string>{"C1", "C2"}));
    // The range has six cells, and C1 and C2 were not filled, which leaves four.
    EXPECT_EQ(f.api.findNonEmpty(R("A1:C2")).size(), 4u);
    EXPECT_TRUE(f.api.findDuplicates(R("A1:B2"), false).empty());
    // The flag makes the comparison ignore letter case: "Apple" and "apple" are duplicates only
    // when it is true. Both cells of the pair are reported, not just the later one.
    EXPECT_EQ(addresses(f.api.findDuplicates(R("A1:B2"), true)), (std::vector<std::string>{"A2", "B2"}));
}

TEST(SearchApi, ReplaceNextRewritesOnlyTheMatch) {
    Fixture f;
    f.put("A1", T("concatenate"));
    // The start cell A5 lies below the range, so no match follows it and the step wraps to A1.
    // Only the three matched letters change: "con" + "DOG" + "enate".
    EXPECT_TRUE(f.api.replaceNext("cat", "DOG", A("A5"), within("A1:A3")));
    EXPECT_EQ(f.at("A1").toString(), "conDOGenate");
    SearchOptions whole = within("A1:A3");
    whole.wholeCell = true;
    // The only match is the start cell itself, which is reached by going all the way round. Case
    // is ignored, so the query matches "conDOGenate".
    EXPECT_TRUE(f.api.replaceNext("condogenate", "new", A("A1"), whole));
    EXPECT_EQ(f.at("A1").toString(), "new");
    EXPECT_FALSE(f.api.replaceNext("missing", "x", A("A1"), within("A1:A3")));
}

TEST(SearchApi, ReplaceAllKeepsCaseRuleAndSkipsUnchangedCells) {
    Fixture f;
    f.put("A1", T("ABC"));
    f.put("A2", T("xabcx"));
    f.put("A3", N(12));
    f.put("A4", T("\xC4\xB0x \xC4\xB0X"));
    SearchOptions o = within("A1:A4");
    // The return value is the number of cells rewritten: A1 and A2 here.
    EXPECT_EQ(f.api.replaceAll("abc", "z", o), 2u);
    EXPECT_EQ(f.at("A1").toString(), "z");
    EXPECT_EQ(f.at("A2").toString(), "xzx");
    EXPECT_EQ(f.api.replaceAll("ix", "-", o), 1u);
    EXPECT_EQ(f.at("A4").toString(), "- -");
    // A pattern that matches a number but rewrites it to the same text leaves the number alone.
    o.useRegex = true;
    // In "12" the pattern replaces "1" by "1", which gives "12" again. An unchanged text is
    // neither written nor counted, so the cell keeps its Number type.
    EXPECT_EQ(f.api.replaceAll("1", "1", o), 0u);
    EXPECT_EQ(f.at("A3").type(), CellType::Number);
    EXPECT_EQ(f.api.getStats().replacementsMade, 0u);
}

TEST(SearchApi, PatternReplacementsExpandGroups) {
    struct Case {
        std::string pattern, replacement, expected;
    };
    // Text outside the match is kept, which is why the "!" survives the first row. The pattern
    // "x*" matches the empty string around each of the eight characters, so nine dashes are
    // inserted.
    const Case cases[] = {
        {"(\\w+)@(\\w+)", "$2 at $1", "host at me!"},
        {"me", "<$&>", "<me>@host!"},
        {"@", "$$", "me$host!"},
        {"x*", "-", "-m-e-@-h-o-s-t-!-"},
        {"(e)", "$9", "m$9@host!"},  // no such group: kept as typed
    };
    for (const Case& c : cases) {
        Fixture f;
        f.put("A1", T("me@host!"));
        SearchOptions o = within("A1:A1");
        o.useRegex = true;
        f.api.replaceAll(c.pattern, c.replacement, o);
        EXPECT_EQ(f.at("A1").toString(), c.expected) << c.pattern;
    }
}

TEST(SearchApi, BadPatternsRaiseBeforeAnythingIsWritten) {
    Fixture f;
    // The long run of "a" without a digit makes the second pattern expensive: "(a+)+" can split
    // the run in a huge number of ways, and each attempt fails at the missing digit.
    f.put("A1", T("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"));
    SearchOptions o = within("A1:A1");
    o.useRegex = true;
    try {
        f.api.replaceAll("(ab", "x", o);
        // Without this line the test would pass silently when no exception is raised.
        FAIL() << "no exception";
    } catch (const spreadsheet::core::errors::EngineException& e) {
        // The pattern is three characters long, so offset 3 is its end, where the closing
        // parenthesis was expected.
        EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
    }
    try {
        f.api.search("(a+)+\\d", o);
        FAIL() << "no exception";
    } catch (const spreadsheet::core::errors::EngineException& e) {
        EXPECT_STREQ(e.what(), "Regular expression too complex");
    }
    EXPECT_EQ(f.at("A1").toString(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!");
}

TEST(SearchApi, ReplaceWhereAndByCriteriaAndHighlights) {
    Fixture f;
    f.put("A1", T("red"));
    f.put("A2", T("red"));
    f.put("B1", N(3));
    const SearchOptions o = within("A1:B2");
    // Both cells match "red"; the predicate sees each result and lets only A2 be rewritten, so one
    // replacement is counted.
    f.api.replaceWhere("red", "blue", [](const SearchResult& r) { return r.address.toString() == "A2"; }, o);
    EXPECT_EQ(f.at("A1").toString(), "red");
    EXPECT_EQ(f.at("A2").toString(), "blue");
    EXPECT_EQ(f.api.getStats().replacementsMade, 1u);
    // Texts count as 0 in ordered comparisons, so "red" and "blue" are not above 2 and only B1 is
    // selected.
    SearchCriterion big{CriterionOperator::GreaterThan, N(2), {}};
    EXPECT_EQ(f.api.replaceByCriteria(big, N(0), R("A1:B2")), 1u);
    EXPECT_EQ(f.at("B1").toNumber(), 0.0);
    // Only A1 still holds "red", hence one highlighted cell.
    f.api.highlightResults(f.api.search("red", o));
    EXPECT_EQ(f.api.getHighlightedCells().size(), 1u);
    f.api.clearHighlights();
    EXPECT_TRUE(f.api.getHighlightedCells().empty());
    f.api.resetStats();
    EXPECT_EQ(f.api.getStats(), SearchStats{});
}

}  // namespace
