/*
 * Checks how merged regions decide whether a column action, sort, insertion or deletion may go
 * ahead, and how a chosen way out changes the regions. An analyzer is built from a list of regions
 * and a strategy; each analysis returns a conflict flag, a type, a message, the affected ranges
 * and the options to offer. An option of that form is then given to a resolver together with the
 * ranges to act on. A region can be listed as affected without being a conflict, so the two are
 * checked separately.
 */
#include "spreadsheet/storage/merge_conflicts.h"

#include <gtest/gtest.h>

using namespace spreadsheet::storage;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellRange;

namespace {

// The analyses are tested on ranges alone, so the regions carry an empty cell and no preserved
// data.
MergedRegionList regionsOf(std::initializer_list<const char*> ranges) {
    MergedRegionList list;
    for (const char* text : ranges) list.push_back(MergedRegion::create(parseCellRange(text), Cell(), {}, {}));
    return list;
}

// Keeps the order of the options, so the tests also fix the order in which they are offered.
std::vector<std::string> idsOf(const MergeConflictAnalysis& a) {
    std::vector<std::string> ids;
    for (const auto& option : a.options) ids.push_back(option.id);
    return ids;
}

std::vector<std::string> rangesOf(const std::vector<CellRange>& ranges) {
    std::vector<std::string> out;
    for (const CellRange& r : ranges) out.push_back(r.toString());
    return out;
}

// Rows 1-4 in the user's numbering are rows 0-3 here.
const char* kRows1To4 = "A1:B4";

}  // namespace

TEST(MergeConflictAnalyzerTest, NoRegionsMeansNoConflictAnywhere) {
    // Tries each strategy, because even the strictest must let an operation through when there are
    // no merged regions.
    for (int32_t strategy = 0; strategy < 4; ++strategy) {
        MergeConflictAnalyzer analyzer({}, strategy);
        for (const MergeConflictAnalysis& a :
             {analyzer.analyzeColumn(2), analyzer.analyzeSort(parseCellRange("A1:D10")), analyzer.analyzeInsertRows(3),
              analyzer.analyzeInsertColumns(1), analyzer.analyzeDeleteRows(0, 5), analyzer.analyzeDeleteColumns(0, 5)}) {
            EXPECT_FALSE(a.hasConflict);
            EXPECT_TRUE(a.canProceed);
            EXPECT_EQ(a.conflictType, 0);
            EXPECT_TRUE(a.options.empty());
            EXPECT_TRUE(a.message.empty());
        }
    }
}

TEST(MergeConflictAnalyzerTest, InsertingInsideARegionFollowsTheStrategy) {
    // Row index 2 lies inside rows 0-3; inserting at the region's first row only moves it.
    auto blocked = MergeConflictAnalyzer(regionsOf({kRows1To4}), MergeConflictAnalyzer::Block).analyzeInsertRows(2);
    EXPECT_TRUE(blocked.hasConflict);
    EXPECT_EQ(blocked.conflictType, 3);
    EXPECT_FALSE(blocked.canProceed);
    EXPECT_EQ(blocked.message, "Operation conflicts with merged cells.");
    ASSERT_EQ(idsOf(blocked), (std::vector<std::string>{"cancel", "unmerge"}));
    // Options are compared field by field: id, label, recommended flag and action. When blocked,
    // cancelling is the recommended way out and unmerging is only offered.
    EXPECT_EQ(blocked.options[0], (MergeConflictResolution{"cancel", "Cancel operation", true,
                                                           MergeConflictResolution::Cancel}));
    EXPECT_EQ(blocked.options[1], (MergeConflictResolution{"unmerge", "Unmerge and proceed", false,
                                                           MergeConflictResolution::Unmerge}));
    EXPECT_EQ(rangesOf(blocked.affectedRanges), std::vector<std::string>{"A1:B4"});

    // The same insertion as above, but this strategy lets it go ahead by growing the region, and
    // that is the one option left.
    auto extend = MergeConflictAnalyzer(regionsOf({kRows1To4}), MergeConflictAnalyzer::Proceed).analyzeInsertRows(2);
    EXPECT_TRUE(extend.canProceed);
    EXPECT_EQ(extend.message, "Merged regions will be extended to include new rows.");
    ASSERT_EQ(extend.options.size(), 1u);
    EXPECT_EQ(extend.options[0], (MergeConflictResolution{"extend", "Extend merged regions", true,
                                                          MergeConflictResolution::Extend}));

    // B1:D1 covers columns 1 to 3, so inserting at 3, its last column, still falls inside.
    auto columns = MergeConflictAnalyzer(regionsOf({"B1:D1"}), MergeConflictAnalyzer::Proceed).analyzeInsertColumns(3);
    EXPECT_EQ(columns.message, "Merged regions will be extended to include new columns.");

    // Row 3 is the region's last row and still counts as inside. When the user is to be asked,
    // splitting joins the options and cancelling is no longer recommended.
    auto ask = MergeConflictAnalyzer(regionsOf({kRows1To4}), MergeConflictAnalyzer::AskUser).analyzeInsertRows(3);
    EXPECT_FALSE(ask.canProceed);
    EXPECT_EQ(ask.message, "User confirmation required.");
    EXPECT_EQ(idsOf(ask), (std::vector<std::string>{"cancel", "unmerge", "split"}));
    EXPECT_FALSE(ask.options[0].recommended);

    // Row 1 is the first position that cuts the region. For rows 0 to 3, inserting at 1, 2 or 3
    // conflicts, while 0 and 4 do not.
    auto autoUnmerge = MergeConflictAnalyzer(regionsOf({kRows1To4}), MergeConflictAnalyzer::AutoUnmerge).analyzeInsertRows(1);
    EXPECT_TRUE(autoUnmerge.canProceed);
    EXPECT_EQ(autoUnmerge.message, "Conflicting merges will be automatically unmerged.");
    EXPECT_EQ(idsOf(autoUnmerge), std::vector<std::string>{"unmerge"});
    EXPECT_TRUE(autoUnmerge.options[0].recommended);

    for (uint64_t at : {0u, 4u}) {  // at the first row and just below the region
        auto moved = MergeConflictAnalyzer(regionsOf({kRows1To4}), MergeConflictAnalyzer::Block).analyzeInsertRows(at);
        EXPECT_FALSE(moved.hasConflict) << at;
        EXPECT_TRUE(moved.affectedRanges.empty()) << at;
    }
}

TEST(MergeConflictAnalyzerTest, SortConflictsDependOnTheRegionShape) {
    // The region is one row high and sits on the first row of the sorted range, so it does not
    // conflict, but it is still reported as affected.
    MergeConflictAnalyzer wideRow(regionsOf({"A1:B1"}), MergeConflictAnalyzer::Block);
    auto fine = wideRow.analyzeSort(parseCellRange("A1:D10"));
    EXPECT_FALSE(fine.hasConflict);
    EXPECT_EQ(rangesOf(fine.affectedRanges), std::vector<std::string>{"A1:B1"});

    auto inside = MergeConflictAnalyzer(regionsOf({"A2:A3"}), MergeConflictAnalyzer::Block)
                      .analyzeSort(parseCellRange("A1:D10"));
    // A2:A3 lies wholly inside the range but spans two rows, which sorting could pull apart; that
    // is type 2.
    EXPECT_TRUE(inside.hasConflict);
    EXPECT_EQ(inside.conflictType, 2);
    EXPECT_FALSE(inside.canProceed);
    EXPECT_EQ(inside.message, "Cannot sort range with merged cells. Please unmerge cells first.");
    EXPECT_EQ(idsOf(inside), (std::vector<std::string>{"cancel", "unmerge"}));

    // Reaching out of the range: type 3; the last relevant region's type wins.
    auto partly = MergeConflictAnalyzer(regionsOf({"A2:A3", "C9:E12"}), MergeConflictAnalyzer::AskUser)
                      .analyzeSort(parseCellRange("A1:D10"));
    // A2:A3 alone would give type 2. C9:E12 runs past row 10 and column D, comes later in the list
    // and sets the type to 3.
    EXPECT_EQ(partly.conflictType, 3);
    EXPECT_EQ(idsOf(partly), (std::vector<std::string>{"cancel", "unmerge", "split"}));
    EXPECT_EQ(rangesOf(partly.affectedRanges), (std::vector<std::string>{"A2:A3", "C9:E12"}));

    // A one-row region starting on another row than the range conflicts too.
    auto otherRow = MergeConflictAnalyzer(regionsOf({"A4:C4"}), MergeConflictAnalyzer::Proceed)
                        .analyzeSort(parseCellRange("A1:D10"));
    EXPECT_TRUE(otherRow.hasConflict);
    // Under this strategy the conflict is reported but does not stop the sort, and no options are
    // offered.
    EXPECT_TRUE(otherRow.canProceed);
    EXPECT_TRUE(otherRow.options.empty());
}

TEST(MergeConflictAnalyzerTest, DeletingSplitsCutRegionsFromWholeOnes) {
    // Rows 2-3 (indices 1-2) with a region on exactly those rows: listed, no conflict.
    auto whole = MergeConflictAnalyzer(regionsOf({"A2:B3"}), MergeConflictAnalyzer::Block).analyzeDeleteRows(1, 2);
    EXPECT_FALSE(whole.hasConflict);
    // The type is set even though nothing conflicts, so callers must go by hasConflict and not by
    // a non-zero type.
    EXPECT_EQ(whole.conflictType, 2);
    EXPECT_TRUE(whole.canProceed);
    EXPECT_EQ(rangesOf(whole.affectedRanges), std::vector<std::string>{"A2:B3"});

    auto cut = MergeConflictAnalyzer(regionsOf({"A2:B5", "D9:D9"}), MergeConflictAnalyzer::AutoUnmerge)
                   .analyzeDeleteRows(1, 2);
    // The region covers row indices 1 to 4 and the deletion takes 1 and 2, which would leave its
    // lower half behind. D9 is out of reach and is not listed.
    EXPECT_TRUE(cut.hasConflict);
    EXPECT_EQ(cut.conflictType, 1);
    EXPECT_TRUE(cut.canProceed);
    EXPECT_EQ(cut.message, "Affected merged regions will be unmerged.");
    EXPECT_EQ(idsOf(cut), std::vector<std::string>{"unmerge"});
    EXPECT_EQ(rangesOf(cut.affectedRanges), std::vector<std::string>{"A2:B5"});

    // The region covers columns 1 and 2. Deleting from 2 on takes only its second column, so it is
    // cut.
    auto columns = MergeConflictAnalyzer(regionsOf({"B1:C1"}), MergeConflictAnalyzer::Block).analyzeDeleteColumns(2, 3);
    EXPECT_TRUE(columns.hasConflict);
    EXPECT_FALSE(columns.canProceed);
    // These arguments delete nothing, so there is no conflict although the region starts at that
    // very column.
    EXPECT_FALSE(MergeConflictAnalyzer(regionsOf({"B1:C1"}), 0).analyzeDeleteColumns(1, 0).hasConflict);
}

TEST(MergeConflictAnalyzerTest, ActingOnAColumnConflictsWithWiderRegions) {
    // The first region is three columns wide, indices 1 to 3; the second is nine rows high but
    // only one column wide, index 5.
    MergeConflictAnalyzer analyzer(regionsOf({"B1:D2", "F1:F9"}), MergeConflictAnalyzer::Block);
    auto middle = analyzer.analyzeColumn(2);
    EXPECT_TRUE(middle.hasConflict);
    EXPECT_EQ(middle.conflictType, 1);
    EXPECT_FALSE(middle.canProceed);
    // Only width matters here: a region that fits in its column is listed as affected and does not
    // block.
    auto narrow = analyzer.analyzeColumn(5);
    EXPECT_FALSE(narrow.hasConflict);
    EXPECT_EQ(rangesOf(narrow.affectedRanges), std::vector<std::string>{"F1:F9"});
}

TEST(MergeConflictResolverTest, UnmergeRemovesExactRangesAndKeepsTheirCells) {
    // The cell hidden under the merge, A2, with a value that must survive unmerging.
    PreservedCells covered{{CellAddress(1, 0), Cell::fromValue(CellValue::fromText("kept"))}};
    MergedRegionList regions = regionsOf({"C1:D1"});
    regions.insert(regions.begin(), MergedRegion::create(parseCellRange("A1:A2"), Cell(), covered, {}));
    MergeConflictResolver resolver(regions);
    MergeConflictResolution unmerge{"unmerge", "Unmerge", true, MergeConflictResolution::Unmerge};

    // Only an exact match is removed. A1:A3 contains the region A1:A2 but leaves it alone, and the
    // call still returns true, so true does not mean that something was removed.
    EXPECT_TRUE(resolver.resolve(unmerge, {parseCellRange("A1:A3")}));  // no region has exactly that range
    EXPECT_EQ(resolver.getRegions().size(), 2u);
    EXPECT_TRUE(resolver.takeRemovedRegions().empty());

    EXPECT_TRUE(resolver.resolve(unmerge, {parseCellRange("A1:A2")}));
    ASSERT_EQ(resolver.getRegions().size(), 1u);
    EXPECT_EQ(resolver.getRegions()[0].range.toString(), "C1:D1");
    // The removed region still carries its preserved cells, so the caller can put them back.
    // Taking the list also empties it, so it can be collected only once.
    MergedRegionList removed = resolver.takeRemovedRegions();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].preservedData, covered);
    EXPECT_TRUE(resolver.takeRemovedRegions().empty());

    MergeConflictResolution other = unmerge;
    // Cancel, Split and the action value 2 are all turned down with false; the size check at the
    // end shows that the regions stay as they were.
    for (auto action : {MergeConflictResolution::Cancel, MergeConflictResolution::Split,
                        static_cast<MergeConflictResolution::Action>(2)}) {
        other.action = action;
        EXPECT_FALSE(resolver.resolve(other, {parseCellRange("C1:D1")}));
    }
    // Extending is accepted but leaves the resolver's list unchanged.
    other.action = MergeConflictResolution::Extend;
    EXPECT_TRUE(resolver.resolve(other, {parseCellRange("C1:D1")}));
    EXPECT_EQ(resolver.getRegions().size(), 1u);
}

TEST(MergeConflictResolutionTest, EqualOptionsHashEqually) {
    MergeConflictResolution a{"extend", "Extend merged regions", true, MergeConflictResolution::Extend};
    // The copy differs from the original only in the recommended flag below, so that flag must
    // take part in both the comparison and the hash.
    MergeConflictResolution b = a;
    EXPECT_EQ(a.toHash(), b.toHash());
    b.recommended = false;
    EXPECT_NE(a, b);
    EXPECT_NE(a.toHash(), b.toHash());
}
