// Evaluation through the column indexes, with a map-backed index manager.

#include "formatting/cf_fixture.h"
#include "formatting/fake_index_manager.h"

namespace tamborix::test {
namespace {

// Column A has the same values on the sheet and in the index, so both ways of evaluating can be
// compared. Column B is put on the sheet only, which makes it the column without an index.
class CfIndexTest : public CfTest {
protected:
    FakeIndexManager indexes;

    // Column A: rows 0..199 hold their own row number; column B holds texts.
    void SetUp() override {
        std::map<uint64_t, CellValue> a;
        for (int32_t r = 0; r < 200; ++r) {
            // Addresses count from zero, so the number r sits in row r + 1 of the A1 notation: 42
            // is in A43.
            sheet.setCellValue(CellAddress(r, 0), num(r));
            a[r] = num(r);
        }
        indexes.index(0, a);
        sheet.put("B1", txt("apple"));
        sheet.put("B2", txt("pineapple"));
        sheet.put("B3", txt("plum"));
        cf.setIndexManager(&indexes);
    }

    // Looks into the cache without evaluating anything. A cell without an entry and a cell that
    // matched no rule both give an empty list.
    std::vector<std::string> idsAt(const char* a1) {
        auto it = cf.getFormatCache().find(at(a1));
        return it == cf.getFormatCache().end() ? std::vector<std::string>{} : it->second.matchedRuleIds;
    }
};

TEST_F(CfIndexTest, LargeRangesAreAnsweredByOneQueryPerRuleAndColumn) {
    // A1:J10 has 100 cells and is still too small for the index; A1:A101 has 101 and is large
    // enough.
    EXPECT_FALSE(cf.useIndexForRange(rng("A1:J10")));
    EXPECT_TRUE(cf.useIndexForRange(rng("A1:A101")));

    // Taken right before addRule(), which evaluates the range at once while auto-apply is on.
    const int readsBefore = sheet.valueReads;
    const std::string id = cf.addRule(rng("A1:A200"), when(Op::Equal, {num(42)}), fill(kRed), "", 0);
    EXPECT_EQ(indexes.queries["exact"], 1);
    EXPECT_EQ(idsAt("A43"), std::vector<std::string>{id});
    EXPECT_EQ(cf.getFormatCache().size(), 1u) << "only matched cells get entries";
    EXPECT_EQ(sheet.valueReads - readsBefore, 1) << "the matched cell's value is read, nothing else";
}

TEST_F(CfIndexTest, IndexQueriesPerOperator) {
    using Rows = spreadsheet::services::indexing::RowList;
    auto rowsFor = [&](const ConditionalCondition& c) { return cf.queryIndexRows(c, 0); };
    // Strict comparisons stay strict although the range search includes its bounds.
    EXPECT_EQ(rowsFor(when(Op::GreaterThan, {num(197)})), (Rows{198, 199}));
    EXPECT_EQ(rowsFor(when(Op::LessThan, {num(2)})), (Rows{0, 1}));
    EXPECT_EQ(rowsFor(when(Op::Between, {num(5), num(7)})), (Rows{5, 6, 7}));
    // Between needs two bounds and Equal one. With an operand missing the query gives no rows, and
    // so does NotEqual, although 199 rows differ from 5.
    EXPECT_TRUE(rowsFor(when(Op::Between, {num(5)})).empty());
    EXPECT_TRUE(rowsFor(when(Op::NotEqual, {num(5)})).empty());
    EXPECT_TRUE(rowsFor(when(Op::Equal)).empty());

    std::map<uint64_t, CellValue> b{{0, txt("apple")}, {1, txt("pineapple")}, {2, txt("plum")}};
    // SetUp leaves column B without an index, so it is seeded here before being queried.
    indexes.index(1, b);
    EXPECT_EQ(cf.queryIndexRows(when(Op::Contains, {txt("apple")}), 1), (Rows{0, 1}));
    EXPECT_EQ(cf.queryIndexRows(when(Op::StartsWith, {txt("p")}), 1), (Rows{1, 2}));
}

TEST_F(CfIndexTest, SingleCellsUseTheIndexAndAgreeWithDirectEvaluation) {
    // With auto-apply off addRule() evaluates nothing, so the two range queries counted below come
    // from the two getCellFormat() calls, one each.
    cf.setAutoApply(false);
    cf.addRule(rng("A1:A200"), when(Op::GreaterThan, {num(10)}), fill(kRed), "", 0);
    EXPECT_EQ(cf.getCellFormat(at("A11")), ConditionalStyle{}) << "10 is not greater than 10";
    EXPECT_EQ(cf.getCellFormat(at("A12")).backgroundColor, kRed);
    EXPECT_EQ(indexes.queries["range"], 2);
}

TEST_F(CfIndexTest, ColumnsWithoutAUsableIndexAreReadDirectly) {
    // Column B has no index: its cells are still evaluated.
    const std::string id = cf.addRule(rng("A1:B200"), when(Op::Contains, {txt("apple")}), fill(kRed), "", 0);
    EXPECT_EQ(idsAt("B1"), std::vector<std::string>{id});
    EXPECT_EQ(idsAt("B2"), std::vector<std::string>{id});
    EXPECT_TRUE(idsAt("B3").empty());
    // The single query is for column A. The matches in B1 and B2 were found by reading the cells.
    EXPECT_EQ(indexes.queries["contains"], 1);

    // An index that lags behind an edit is not trusted.
    sheet.setCellValue(at("A5"), num(1000));
    // The index still holds 4 for A5, so an exact search for 1000 would miss the cell; the dirty
    // flag makes the evaluation read the sheet instead.
    indexes.markDirty(0);
    cf.setAutoApply(false);
    cf.addRule(rng("A1:A200"), when(Op::Equal, {num(1000)}), fill(kBlue), "", 1);
    EXPECT_EQ(cf.getCellFormat(at("A5")).backgroundColor, kBlue);
    EXPECT_EQ(indexes.queries["exact"], 0);
    // The blue rule is the one match: the earlier rule also covers A5, but 1000 does not contain
    // "apple".
    EXPECT_EQ(cf.getFormatCache().at(at("A5")).matchedRuleIds.size(), 1u);
}

TEST_F(CfIndexTest, BulkPassHonoursStopIfTrueAndDoesNotPileUpIds) {
    cf.setAutoApply(false);
    const std::string stop = cf.addRule(rng("A1:A200"), when(Op::Between, {num(0), num(9)}), fill(kRed), "", 1);
    const std::string later = cf.addRule(rng("A1:A200"), when(Op::LessThan, {num(100)}), fill(kBlue), "", 2);
    ASSERT_TRUE(cf.setStopIfTrue(stop, true));

    // The pass runs twice because ids appended to an existing entry would show up doubled. A5
    // holds 4 and meets both conditions, but the first rule stops there; A50 holds 49 and meets
    // only the second.
    cf.reapplyAll();
    cf.reapplyAll();
    EXPECT_EQ(idsAt("A5"), std::vector<std::string>{stop});
    EXPECT_EQ(cf.getCellFormat(at("A5")).backgroundColor, kRed);
    EXPECT_EQ(idsAt("A50"), std::vector<std::string>{later});
    EXPECT_EQ(cf.getCellFormat(at("A50")).backgroundColor, kBlue);
}

TEST_F(CfIndexTest, WithoutUseIndexEveryCellIsEvaluatedDirectly) {
    cf.setUseIndex(false);
    cf.addRule(rng("A1:A200"), when(Op::Equal, {num(42)}), fill(kRed), "", 0);
    EXPECT_EQ(indexes.totalQueries(), 0);
    // Direct evaluation leaves an entry for each of the 200 cells, matched or not, where the index
    // pass keeps one for the matched cell alone.
    EXPECT_EQ(cf.getFormatCache().size(), 200u);
    EXPECT_EQ(cf.getCellFormat(at("A43")).backgroundColor, kRed);
}

}  // namespace
}  // namespace tamborix::test
