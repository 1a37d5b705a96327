// Single structures of the live index store changed under the manager's
// lock: removed one at a time, and installed from their byte forms.

#include <gtest/gtest.h>

#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/compact_indexes.h"

namespace {

using spreadsheet::core::types::CellValue;
using namespace spreadsheet::services::indexing;

ColumnValues texts() {
    return {CellValue::fromText("ann"), CellValue::fromText("bob"), CellValue::fromInteger(7), CellValue::fromText("ann")};
}

TEST(LiveStoreEditTest, RemovingTheTextKeyKeepsTheKindAndStopsIndexedFinds) {
    AsyncIndexManager manager(1);
    manager.buildIndex(0, texts(), 2);
    ASSERT_TRUE(manager.textCandidates(0, "ann", false).has_value());
    manager.editLiveStore([](IndexManager& live) { live.removeTextKeyIndex(0); });
    EXPECT_TRUE(manager.hasIndex(0));
    EXPECT_EQ(manager.getIndexType(0), 2);
    // Without its structure the column no longer claims to know which rows
    // hold other kinds: finds read the column instead.
    EXPECT_FALSE(manager.textCandidates(0, "ann", false).has_value());
    manager.editLiveStore([](IndexManager& live) { live.forgetValueType(0); });
    EXPECT_FALSE(manager.hasIndex(0));
}

TEST(LiveStoreEditTest, StructuresReadFromBytesAnswerAsBuiltOnesAndAreClean) {
    IndexManager built;
    built.buildColumnIndex(0, texts(), 2, false);
    ColumnValues numbers = {CellValue::fromInteger(3), CellValue::fromInteger(5), CellValue::fromInteger(3)};
    built.buildColumnIndex(1, numbers, 3, false);

    IndexManager restored;
    ARTIndex keys;
    keys.deserialize(built.textKeyIndex(0)->serialize());
    RangeIndex range;
    range.deserialize(built.rangeIndex(1)->serialize());
    restored.markDirty(1);
    restored.setTextKeyIndex(0, std::move(keys));
    restored.recordValueType(0, 2);
    restored.setRangeIndex(1, std::move(range));
    restored.recordValueType(1, 3);
    EXPECT_EQ(restored.searchExact(1, CellValue::fromInteger(3)), built.searchExact(1, CellValue::fromInteger(3)));
    EXPECT_EQ(restored.searchPrefix(0, "an"), built.searchPrefix(0, "an"));
    EXPECT_FALSE(restored.isDirty(1));
    EXPECT_EQ(restored.valueType(0), 2);
    EXPECT_EQ(restored.unindexedRows(0), nullptr);

    restored.removeRangeIndex(1);
    EXPECT_EQ(restored.rangeIndex(1), nullptr);
    EXPECT_EQ(restored.valueType(1), 3);
}

}  // namespace
