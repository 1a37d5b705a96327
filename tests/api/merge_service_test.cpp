// The merge service: merges and unmerges through the history, mirrored in
// the sheet's regions, the refusals, the questions about merged cells, and
// the service without a history.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/merge_service.h"
#include "support/messages.h"

namespace {

using spreadsheet::api::services::HistoryService;
using spreadsheet::api::services::MergeService;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::storage::Sheet;

using tamborix::test::errorOf;
CellValue T(const char* text) { return CellValue::fromText(text); }

// Reads the ranges from the sheet's own regions, so a test can compare them with the list the
// service keeps. The order is whatever the sheet returns, so tests with two regions check the size
// instead of the sequence.
std::vector<CellRange> sheetRanges(Sheet& sheet) {
    std::vector<CellRange> ranges;
    for (const auto& region : sheet.getMergedRegions()) ranges.push_back(region.range);
    return ranges;
}

// A sheet, a history and a merge service wired together and ready to merge. The history is
// declared before the service because members are built in declaration order and the service's
// initialiser takes the pointer.
struct Fixture {
    std::shared_ptr<Sheet> sheet = std::make_shared<Sheet>("S");
    std::shared_ptr<HistoryService> history = std::make_shared<HistoryService>(100);
    MergeService service{history};

    // Both steps on the service are needed: without initialize or without a bound sheet, its calls
    // answer "MergeService not ready".
    Fixture() {
        history->initialize();
        service.initialize();
        service.setActiveSheet(sheet);
    }
    CellValue at(const char* a1) { return sheet->getCellValue(parseCellAddress(a1)); }
    // Writes straight to the sheet and past the history, so it adds no undo step and can change
    // cells behind a recorded merge.
    void put(const char* a1, const char* text) { sheet->setCellValue(parseCellAddress(a1), T(text)); }
};

}  // namespace

TEST(MergeService, MergeUndoRedoKeepSheetAndListInStep) {
    Fixture f;
    // B3 is left unwritten, so the check after undo also covers a cell that was empty before the
    // merge.
    f.put("B2", "main");
    f.put("C2", "right");
    f.put("C3", "corner");
    const CellRange range = parseCellRange("B2:C3");

    ASSERT_TRUE(f.service.merge(range).isOk());
    EXPECT_EQ(f.at("B2"), T("main"));
    // Of the four cells in B2:C3 only the top-left one keeps its content.
    for (const char* covered : {"C2", "B3", "C3"}) EXPECT_TRUE(f.at(covered).isEmpty()) << covered;
    EXPECT_EQ(f.service.getAllMergedRanges(), std::vector<CellRange>{range});
    EXPECT_EQ(sheetRanges(*f.sheet), std::vector<CellRange>{range});
    EXPECT_EQ(f.history->getUndoDescription(), "Merge cells B2:C3");

    // Undo has to bring back the texts of C2 and C3 as well as drop the region, so the recorded
    // step must hold the covered values, not just the range.
    ASSERT_TRUE(f.history->undo().isOk());
    EXPECT_EQ(f.at("B2"), T("main"));
    EXPECT_EQ(f.at("C2"), T("right"));
    EXPECT_TRUE(f.at("B3").isEmpty());
    EXPECT_EQ(f.at("C3"), T("corner"));
    EXPECT_TRUE(f.service.getAllMergedRanges().empty());
    EXPECT_TRUE(sheetRanges(*f.sheet).empty());

    ASSERT_TRUE(f.history->redo().isOk());
    EXPECT_TRUE(f.at("C2").isEmpty());
    EXPECT_TRUE(f.at("C3").isEmpty());
    EXPECT_EQ(sheetRanges(*f.sheet), std::vector<CellRange>{range});
    // C3 is the far corner, so this also holds the range's end to be inclusive.
    EXPECT_TRUE(f.service.isMerged(parseCellAddress("C3")));
}

TEST(MergeService, RefusalsChangeNothing) {
    Fixture f;
    ASSERT_TRUE(f.service.merge(parseCellRange("B2:C3")).isOk());
    f.put("D4", "kept");
    struct Case {
        const char* range;
        const char* message;
    } cases[] = {
        {"A1", "Invalid range for merging"},
        {"B2:C3", "Range overlaps with existing merged cells"},
        {"C3:D4", "Range overlaps with existing merged cells"},  // shares the corner cell only
    };
    // A1 parses to a range of one cell, which is too small to merge. The other two ranges fail on
    // overlap, whether they repeat the region exactly or touch it in C3 alone.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf(f.service.merge(parseCellRange(c.range))), c.message) << c.range;
    }
    // Unmerging where nothing is merged is an error, not a silent success.
    EXPECT_EQ(errorOf(f.service.unmerge(parseCellRange("E5:F6"))), "No merged cells found in the specified range");
    // The single entry is the first merge. The refused calls record nothing, and D4 was written
    // without the history.
    EXPECT_EQ(f.history->getHistorySize(), 1u);
    EXPECT_EQ(f.service.getAllMergedRanges().size(), 1u);
    EXPECT_EQ(f.at("D4"), T("kept"));

    // Each of these two services lacks one half of the setup: the first has no sheet, the second
    // was never initialised.
    MergeService unbound(f.history);
    unbound.initialize();
    EXPECT_EQ(errorOf(unbound.merge(parseCellRange("A1:B1"))), "MergeService not ready");
    MergeService uninitialised(f.history);
    uninitialised.setActiveSheet(f.sheet);
    // The sheet still holds B2:C3, so there is a region to take; the refusal comes from readiness
    // alone.
    EXPECT_EQ(errorOf(uninitialised.unmerge(parseCellRange("B2"))), "MergeService not ready");
    // Disposing ends readiness even for a service that was fully set up. E5:F6 is free, so no
    // overlap could explain the refusal.
    f.service.dispose();
    EXPECT_EQ(errorOf(f.service.merge(parseCellRange("E5:F6"))), "MergeService not ready");
}

TEST(MergeService, UnmergeTakesTheWholeRegionAndUndoMergesAgain) {
    Fixture f;
    f.put("A1", "top");
    f.put("B1", "side");
    ASSERT_TRUE(f.service.merge(parseCellRange("A1:B2")).isOk());
    ASSERT_TRUE(f.service.merge(parseCellRange("D1:E1")).isOk());

    // A cell inside the first region names it whole; the second one stays.
    ASSERT_TRUE(f.service.unmerge(parseCellRange("B2")).isOk());
    EXPECT_EQ(f.service.getAllMergedRanges(), std::vector<CellRange>{parseCellRange("D1:E1")});
    EXPECT_EQ(sheetRanges(*f.sheet), std::vector<CellRange>{parseCellRange("D1:E1")});
    EXPECT_TRUE(f.at("B1").isEmpty());  // what the merge cleared stays cleared
    // The description names the region that was removed, not the B2 passed in.
    EXPECT_EQ(f.history->getUndoDescription(), "Unmerge cells A1:B2");

    // Binding the sheet again rebuilds the list from the sheet: no region comes back.
    f.service.setActiveSheet(f.sheet);
    EXPECT_FALSE(f.service.isMerged(parseCellAddress("A1")));

    // Both cells are changed outside the history after the unmerge, so undo meets contents that
    // differ from those it recorded. It overwrites "changed" with "top" and clears "typed".
    f.put("A1", "changed");
    f.put("B1", "typed");
    ASSERT_TRUE(f.history->undo().isOk());
    // Asking through B2, the far corner, shows that the whole region is back and not just its
    // first cell.
    EXPECT_EQ(f.service.getMergeInfo(parseCellAddress("B2")).range, parseCellRange("A1:B2"));
    EXPECT_EQ(f.at("A1"), T("top"));   // the kept top-left value is written back
    EXPECT_TRUE(f.at("B1").isEmpty());  // the re-merge clears the rest
    EXPECT_EQ(sheetRanges(*f.sheet).size(), 2u);
}

TEST(MergeService, QuestionsAboutMergedCells) {
    Fixture f;
    f.put("A1", "one");
    f.put("B1", "two");
    // B1 holds "two", which a merge would clear. The check reports this as text, and canMerge
    // gives the same verdict as a bool.
    EXPECT_EQ(f.service.validateMerge(parseCellRange("A1:B1")), "Merging would cause data loss in non-empty cells");
    EXPECT_FALSE(f.service.canMerge(parseCellRange("A1:B1")));
    EXPECT_EQ(f.service.validateMerge(parseCellRange("C3")), "Range must contain at least 2 cells");
    // A1 is filled but is the top-left cell of A1:A3, so its value survives and nothing would be
    // lost.
    EXPECT_TRUE(f.service.canMerge(parseCellRange("A1:A3")));
    ASSERT_TRUE(f.service.merge(parseCellRange("A1:B1")).isOk());  // merge itself does not refuse it
    // B1 is empty by now, so the overlap with A1:B1 is the only objection left.
    EXPECT_EQ(f.service.validateMerge(parseCellRange("B1:B5")), "Range overlaps with existing merged region A1:B1");

    // For a cell outside every region, getMergeInfo still answers, with the cell itself as a
    // one-cell range, while getMergedRegion returns an error.
    auto outside = f.service.getMergeInfo(parseCellAddress("C7"));
    EXPECT_FALSE(outside.merged);
    EXPECT_EQ(outside.range, parseCellRange("C7"));
    EXPECT_EQ(errorOf(f.service.getMergedRegion(parseCellAddress("C7"))), "Cell is not part of a merged region");
    EXPECT_EQ(f.service.getMergedRegion(parseCellAddress("B1")).value(), parseCellRange("A1:B1"));

    // The queried area cuts through the region at B1. The result still carries the full range
    // A1:B1 and the value of A1, which lies outside the area.
    auto areas = f.service.getMergedAreasIn(parseCellRange("B1:Z9"));
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0].range, parseCellRange("A1:B1"));
    EXPECT_EQ(areas[0].value, T("one"));
    EXPECT_TRUE(f.service.getMergedAreasIn(parseCellRange("C1:Z9")).empty());
}

TEST(MergeService, WithoutHistoryAppliesAtOnce) {
    auto sheet = std::make_shared<Sheet>("S");
    sheet->setCellValue(parseCellAddress("B1"), T("gone"));
    // A null history is accepted: merges and unmerges then act on the sheet directly, with the
    // same effect on covered cells.
    MergeService service(nullptr);
    service.initialize();
    service.setActiveSheet(sheet);
    ASSERT_TRUE(service.merge(parseCellRange("A1:B1")).isOk());
    ASSERT_TRUE(service.merge(parseCellRange("A3:A4")).isOk());
    EXPECT_TRUE(sheet->getCellValue(parseCellAddress("B1")).isEmpty());
    EXPECT_EQ(sheetRanges(*sheet).size(), 2u);

    ASSERT_TRUE(service.unmerge(parseCellRange("A1")).isOk());
    EXPECT_EQ(sheetRanges(*sheet), std::vector<CellRange>{parseCellRange("A3:A4")});
    // A3:A4 is still merged here, so the call has a region to remove from both the service's list
    // and the sheet.
    service.clearAllMerges();
    EXPECT_TRUE(service.getAllMergedRanges().empty());
    EXPECT_TRUE(sheetRanges(*sheet).empty());
}
