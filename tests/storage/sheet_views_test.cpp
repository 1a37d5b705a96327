// The shapes other components see a sheet through: its ICellStorage adapter,
// the navigation and validation engines that read through it, and the small
// sub-interface objects.

#include <gtest/gtest.h>

#include <cmath>

#include "spreadsheet/storage/sheet.h"

namespace {

using spreadsheet::core::interfaces::ICellStorage;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellRange;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::parseCellAddress;
using spreadsheet::core::types::parseCellRange;
using spreadsheet::core::types::ValidationRule;
using spreadsheet::core::types::VisibilityInfo;
using spreadsheet::services::navigation::NavigationEngine;
using spreadsheet::storage::Sheet;
using spreadsheet::storage::SheetStructureStub;

// Lets the tests write addresses as the user sees them, so each check runs in displayed columns
// even where the sheet stores them elsewhere.
CellAddress A(const char* a1) { return parseCellAddress(a1); }

TEST(SheetViews, TheSheetIsNoCellStorageButOffersOne) {
    Sheet sheet("S");
    // With the order {1, 0}, displayed column A lives in physical column B. A view that skipped
    // this mapping would look for A2 in the wrong column, and the comparisons below would fail.
    sheet.setColumnOrder({1, 0});
    sheet.setCellValue(A("A2"), CellValue::fromText("v"));
    spreadsheet::core::interfaces::ISheet* asSheet = &sheet;
    // The cast starts from the interface pointer, so it is decided at run time by what the sheet
    // object really derives from.
    EXPECT_EQ(dynamic_cast<ICellStorage*>(asSheet), nullptr);

    ICellStorage* view = sheet.getCellStorage();
    // Stops the test here on null, since the checks below dereference the view.
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view, sheet.getDataSource());
    EXPECT_EQ(view->getCellValue(A("A2")), sheet.getCellValue(A("A2")));
    EXPECT_EQ(view->getCellAgain(A("A2")), view->getCell(A("A2")));
    EXPECT_EQ(view->getName(), "S");
    EXPECT_EQ(view->getId(), sheet.getId());
    EXPECT_EQ(view->getCells()->count(A("A2")), 1u);
    // Writes go the other way too: a record stored through the view must be readable from the
    // sheet, and the extents compared next already include B5.
    view->setCellRecord(A("B5"), spreadsheet::core::Cell::fromValue(CellValue::fromInteger(3)));
    EXPECT_EQ(sheet.getCellValue(A("B5")), CellValue::fromInteger(3));
    EXPECT_EQ(view->getUsedExtent(), sheet.getUsedExtent());
}

TEST(SheetViews, NavigationOnASparseSheet) {
    Sheet sheet("S");
    // Column A as the user sees it lives in physical column C.
    sheet.setColumnOrder({2, 1, 0});
    // Leaves a block at A1:A3, a gap, and a lone cell at A10.
    for (const char* a1 : {"A1", "A2", "A3", "A10"}) sheet.setCellValue(A(a1), CellValue::fromInteger(1));
    NavigationEngine* nav = sheet.getNavigationEngine();
    // A move from an empty cell stops at the first filled one, A3. From A3, the end of its block,
    // the move down jumps the gap to A10. With nothing further that way, as at A10 going down or
    // A1 going up, the address stays put.
    EXPECT_EQ(nav->moveToEdge(A("A5"), NavigationEngine::kUp), A("A3"));
    EXPECT_EQ(nav->moveToEdge(A("A3"), NavigationEngine::kDown), A("A10"));
    EXPECT_EQ(nav->moveToEdge(A("A10"), NavigationEngine::kDown), A("A10"));
    EXPECT_EQ(nav->moveToEdge(A("A1"), NavigationEngine::kUp), A("A1"));
    EXPECT_EQ(nav->findNextNonEmpty(A("A4"), NavigationEngine::kDown), A("A10"));
    // The region ends at the empty row 4, so A10 is not part of it.
    EXPECT_EQ(nav->getCurrentRegion(A("A2")), parseCellRange("A1:A3"));
    // A far cell of a large sheet: the walk is bounded by the used extent.
    sheet.setCellValue(A("A200000"), CellValue::fromInteger(1));
    sheet.setDimensions(200000, 3);
    // The engine was obtained before the far cell and the new dimensions were set, so it has to
    // read the sheet's current state rather than a copy.
    EXPECT_EQ(nav->moveToEdge(A("A10"), NavigationEngine::kDown), A("A200000"));
}

TEST(SheetViews, ValidationEngineReadsThroughTheSheet) {
    Sheet sheet("S");
    sheet.setColumnOrder({1, 0});
    // Against the range 0 to 10 set below, 5 passes, 20 is out of range and "x" is no number: one
    // valid cell and two different failures.
    sheet.setCellValue(A("A1"), CellValue::fromNumberFormatted(5));
    sheet.setCellValue(A("A2"), CellValue::fromNumberFormatted(20));
    sheet.setCellValue(A("A3"), CellValue::fromText("x"));
    ValidationRule rule;
    rule.type = ValidationRule::NumberRange;
    rule.minValue = 0;
    rule.maxValue = 10;
    auto* engine = sheet.getValidationEngine();
    ASSERT_TRUE(engine->setRangeRule(parseCellRange("A1:A3"), rule).isOk());
    auto results = engine->validateRange(parseCellRange("A1:A3"));
    // Guards the indexing below; results come in row order, A1 first.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].isValid);
    // The texts are compared exactly, including the two decimals given to the bounds.
    EXPECT_EQ(results[1].message, "Число должно быть между 0.00 и 10.00");
    EXPECT_EQ(results[2].message, "Требуется число");
    auto counts = engine->validateAllRules();
    ASSERT_TRUE(counts.isOk());
    // One valid cell, then two invalid ones. The extra parentheses keep the macro from splitting
    // its arguments at the commas inside the pair.
    EXPECT_EQ(counts.value(), (std::pair<uint64_t, uint64_t>{1, 2}));
}

TEST(SheetViews, SubInterfaceObjects) {
    Sheet sheet("S");
    auto selection = sheet.createSelectionStub();
    // The stub accepts the call but keeps nothing: the active cell and the selection stay at A1.
    selection->setActiveCell(A("C3"));
    EXPECT_EQ(selection->getActiveCell(), A("A1"));
    EXPECT_EQ(selection->getSelection(), parseCellRange("A1:A1"));

    auto ranges = sheet.createRangesStub();
    // An unknown name answers A1:A1 instead of failing.
    EXPECT_EQ(ranges->getRange("none"), parseCellRange("A1:A1"));
    ranges->setRange("r", parseCellRange("B2:C3"));
    EXPECT_EQ(ranges->listRanges().at("r"), "B2:C3");
    // Names belong to the object they were set on, so a newly created one does not know "r".
    EXPECT_EQ(sheet.createRangesStub()->countRanges(), 0u);

    auto named = sheet.createNamedRangesStub();
    EXPECT_EQ(named->countRanges(), 0u);
    named->ranges["a"] = parseCellRange("A1:A2");
    named->ranges["b"] = parseCellRange("B1:B2");
    int visited = 0;
    // A callback result of 0 lets the walk go on, and a non-zero one is handed back to the caller:
    // the first call gives 0, the second 7.
    EXPECT_EQ(named->forEachRange([&](const std::string&, const CellRange&) { return ++visited == 1 ? 0 : 7; }), 7);
    EXPECT_EQ(visited, 2);

    // Visibility handed to the structure view is not kept; column types
    // reach the sheet, and a view without a sheet answers Text.
    auto structure = sheet.createStructureStub();
    structure->setRowVisibility(4, {false, "manual"});
    EXPECT_EQ(structure->getRowVisibility(4), (VisibilityInfo{true, ""}));
    structure->setColumnType(2, static_cast<int32_t>(CellType::Number));
    EXPECT_EQ(sheet.getColumnType(2), static_cast<int32_t>(CellType::Number));
    // A second view reads the same type, so it is held by the sheet and not by the view that set
    // it.
    EXPECT_EQ(sheet.createStructureStub()->getColumnType(2), static_cast<int32_t>(CellType::Number));
    EXPECT_EQ(SheetStructureStub(nullptr).getColumnType(2), static_cast<int32_t>(CellType::Text));

    auto ops = sheet.createDataOperationsStub();
    EXPECT_FALSE(ops->runColumnOperation(parseCellRange("A1:A2"), {0}));
    auto stats = ops->getStatistics();
    EXPECT_EQ(stats.count, 0u);
    // NaN equals nothing, itself included, so the mean of no values needs isnan rather than an
    // equality check.
    EXPECT_TRUE(std::isnan(stats.mean));

    auto wrapper = sheet.createConditionalFormattingWrapper();
    std::string id = wrapper->addRule(parseCellRange("A1:B2"), {}, {});
    // The rule added through the wrapper must show up in the sheet's own engine, and the returned
    // id is what removes it.
    EXPECT_EQ(sheet.getConditionalFormatting()->getAllRules().size(), 1u);
    EXPECT_TRUE(wrapper->removeRule(id));
    EXPECT_EQ(sheet.newUniqueId(parseCellRange("A1:A1"), CellValue(), {}, 0).size(), 36u);
}

}  // namespace
