/*
 * Pins down the ids under which styles, metadata and formula texts are pooled, and how a cell
 * carries those ids in place of the data. Id 0 means the default style, default metadata or no
 * formula. Equal styles and equal formula texts share an id, while metadata records do not. Ids
 * are handed out in order of first use, so the numbers expected in a test depend on the order of
 * its calls.
 */
#include "spreadsheet/storage/cell_pool.h"

#include <gtest/gtest.h>

using namespace spreadsheet::storage;
using spreadsheet::core::types::CellValue;

TEST(CellPoolTest, StylesAreInternedWithTheDefaultAsZero) {
    StyleRegistry styles;
    // A new registry already contains the default style, which is why the count starts at 1.
    EXPECT_EQ(styles.getStats().count, 1u);
    EXPECT_EQ(styles.intern(CellStyle::createDefault()), 0u);
    CellStyle bold;
    bold.bold = true;
    EXPECT_EQ(styles.intern(bold), 1u);
    // A separate but equal object gets the same id, so styles are matched by content.
    EXPECT_EQ(styles.intern(CellStyle(bold)), 1u);
    CellStyle italic;
    italic.italic = true;
    EXPECT_EQ(styles.intern(italic), 2u);
    EXPECT_TRUE(styles.get(1).bold);
    // An unknown style id gives the default style, whereas unknown metadata and formula ids give
    // no value.
    EXPECT_EQ(styles.get(99), CellStyle::createDefault());
    // Three distinct styles, the default included, at 720 bytes each.
    EXPECT_EQ(styles.getStats().bytes, 3u * 720);
}

TEST(CellPoolTest, MetadataAndFormulaIds) {
    MetadataPool metadata;
    CellMetadata note;
    note.comment = "n";
    EXPECT_EQ(metadata.add(note), 1u);
    EXPECT_EQ(metadata.add(note), 2u);  // equal records are not shared
    EXPECT_FALSE(metadata.get(0).has_value());
    EXPECT_FALSE(metadata.get(3).has_value());
    // Removal does not renumber: id 2 keeps its record, and id 1 still answers, now with default
    // metadata.
    metadata.remove(1);
    EXPECT_EQ(metadata.get(1), CellMetadata::createDefault());
    EXPECT_EQ(metadata.get(2)->comment, "n");
    metadata.remove(7);  // ignored

    FormulaRegistry formulas;
    EXPECT_EQ(formulas.intern("=A1"), 1u);
    EXPECT_EQ(formulas.intern("=B1"), 2u);
    EXPECT_EQ(formulas.intern("=A1"), 1u);
    EXPECT_EQ(formulas.get(2), "=B1");
    EXPECT_FALSE(formulas.get(0).has_value());
    EXPECT_FALSE(formulas.get(3).has_value());
}

TEST(CellPoolTest, FormulaIdsSurviveTheIndexGrowing) {
    // Enough texts to grow the index many times; near-equal texts (prefixes of
    // each other) must keep distinct ids, and texts handed out never move.
    FormulaRegistry formulas;
    const std::string* first = nullptr;
    constexpr int kTexts = 20'000;
    for (int i = 1; i <= kTexts; ++i) {
        ASSERT_EQ(formulas.intern("=A" + std::to_string(i)), uint32_t(i));
        // Keeps the address of the first text. The check after the loop compares addresses, so a
        // text that was moved while the registry grew would fail it.
        if (i == 1) first = formulas.find(1);
    }
    EXPECT_EQ(formulas.find(1), first);
    EXPECT_EQ(*first, "=A1");
    // Every text must be found again under its old id, so a second pass adds nothing to the size.
    for (int i = 1; i <= kTexts; ++i) ASSERT_EQ(formulas.intern("=A" + std::to_string(i)), uint32_t(i));
    EXPECT_EQ(formulas.size(), size_t(kTexts));
    EXPECT_EQ(formulas.get(12'345), "=A12345");
    EXPECT_EQ(formulas.find(0), nullptr);
    EXPECT_EQ(formulas.find(kTexts + 1), nullptr);
    // The length of 4 takes in the trailing zero byte, so this text differs from "=A1" and gets a
    // new id.
    EXPECT_EQ(formulas.intern(std::string_view("=A1\0", 4)), uint32_t(kTexts + 1));
}

TEST(CellPoolTest, CreateCellGivesIdsOnlyToWhatDiffersFromDefaults) {
    CellPoolManager pool;
    OptimizedCell plain = pool.createCell(CellValue::fromText("x"), CellStyle(), CellMetadata(), "");
    EXPECT_EQ(plain.styleId, 0u);
    EXPECT_EQ(plain.metadataId, 0u);
    EXPECT_EQ(plain.formulaId, 0u);

    // A formula alone makes a cell non-empty, even when its value is empty.
    OptimizedCell formulaOnly = pool.createCell(CellValue(), CellStyle(), CellMetadata(), "=1+1");
    EXPECT_EQ(formulaOnly.formulaId, 1u);
    EXPECT_FALSE(formulaOnly.isEmpty());
    EXPECT_EQ(pool.getFormula(1), "=1+1");

    CellStyle red;
    red.textColor = spreadsheet::core::types::Color{255, 0, 0, 255};
    CellMetadata locked;
    locked.locked = true;
    OptimizedCell rich = pool.createCell(CellValue::fromInteger(3), red, locked, "");
    // Each pool numbers its own entries, so style 1, metadata 1 and formula 1 exist side by side.
    EXPECT_EQ(rich.styleId, 1u);
    EXPECT_TRUE(rich.hasStyle());
    EXPECT_EQ(rich.metadataId, 1u);
    EXPECT_TRUE(pool.getMetadata(rich.metadataId).locked);
    EXPECT_EQ(pool.getMetadata(0), CellMetadata::createDefault());
    // The style count includes the default, so one added style makes two; the formula count has no
    // such entry.
    EXPECT_EQ(pool.getStyleCount(), 2u);
    EXPECT_EQ(pool.getFormulaCount(), 1u);

    // Style alone does not make a cell count as filled.
    OptimizedCell styledEmpty = pool.createCell(CellValue(), red, CellMetadata(), "");
    EXPECT_TRUE(styledEmpty.isEmpty());
    EXPECT_NE(styledEmpty.toHash(), rich.toHash());

    // For 1000 cells the estimate allows a tenth as many styles, a hundredth as many metadata
    // records and a twentieth as many formulas, and comes to 120 bytes a cell.
    PoolMemoryEstimate estimate = CellPoolManager::estimateMemory(1000);
    EXPECT_EQ(estimate.totalCells, 1000u);
    EXPECT_EQ(estimate.estimatedStyles, 100u);
    EXPECT_EQ(estimate.estimatedMetadata, 10u);
    EXPECT_EQ(estimate.estimatedFormulas, 50u);
    EXPECT_EQ(estimate.memoryBytes, 120000u);
    EXPECT_EQ(estimate.savedBytes, 224000u);
}
