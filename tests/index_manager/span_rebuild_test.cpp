// Rebuilds from a column read span by span, outside any lock of the data: a
// write that lands while the spans are read leaves the column dirty (finds
// then read the column) instead of a stale index answering as current.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "manager_fixture.h"

namespace {

using namespace manager_test;

constexpr uint64_t kColumn = 2;
constexpr uint64_t kRows = 3 * 65536 + 17;

// The code of a row: a few codes over many rows.
std::string codeOf(uint64_t row) { return "C" + std::to_string(row % 5); }

// A manager with a current text index and fuzzy index of the column.
std::unique_ptr<AsyncIndexManager> indexedManager() {
    auto manager = std::make_unique<AsyncIndexManager>(2);
    ColumnValues values;
    for (uint64_t row = 0; row < 64; ++row) values.push_back(text(codeOf(row)));
    manager->buildIndex(kColumn, values, 2);
    EXPECT_TRUE(manager->buildHMTIndex(kColumn, values));
    EXPECT_FALSE(manager->isDirty(kColumn));
    return manager;
}

TEST(SpanRebuildTest, AWriteDuringTheReadLeavesTheColumnDirty) {
    // (whether a write lands while the spans are read, dirty afterwards)
    for (bool written : {false, true}) {
        SCOPED_TRACE(written ? "written meanwhile" : "undisturbed");
        auto manager = indexedManager();
        manager->markDirty(kColumn);  // what the rebuild is for
        std::atomic<int> spansRead{0};
        auto read = [&](uint64_t, uint64_t firstRow, uint64_t count, std::span<ColumnScan::SpanGatherer> gatherers) {
            for (uint64_t row = firstRow; row < firstRow + count; ++row)
                gatherers[0].add(static_cast<uint32_t>(row - firstRow), text(codeOf(row)));
            if (written && spansRead.fetch_add(1) == 1) manager->markDirty(kColumn);
        };
        auto textKind = [](const ValueKindCounts&) { return 2; };
        ASSERT_TRUE(manager->buildColumnListFromSpans({kColumn}, kRows, read, 1, textKind, nullptr, {}));
        EXPECT_EQ(manager->isDirty(kColumn), written);
        EXPECT_EQ(manager->textCandidates(kColumn, "C3", false).has_value(), !written);

        // The fuzzy index likewise.
        manager->markDirty(kColumn);
        ASSERT_TRUE(manager->buildColumnListFromSpans({kColumn}, kRows, read, 1, textKind, nullptr, {}));
        int fuzzySpans = 0;
        auto source = [&](uint64_t firstRow, uint64_t count, const AsyncIndexManager::RowVisitor& visit) {
            for (uint64_t row = firstRow; row < firstRow + count; ++row) visit(row, text(codeOf(row)));
            if (written && ++fuzzySpans == 2) manager->markDirty(kColumn);
        };
        ASSERT_TRUE(manager->buildHMTIndexFromSpans(kColumn, kRows, source, nullptr, {}));
        EXPECT_EQ(manager->isDirty(kColumn), written);
        // The new fuzzy index holds every row of the code, found by distance 1.
        const auto hits = manager->fuzzySearch(kColumn, "C3", 0.0, 1, 0, 0);
        EXPECT_EQ(hits.size(), (kRows + 1) / 5);
    }
}

}  // namespace

namespace {

// Columns inserted or deleted while the spans are read: the basic and the
// fuzzy build install where their column is when they end (dirty when it
// moved, as spans read after the move may be another column's), and nothing
// when it went.
TEST(SpanRebuildTest, AColumnInsertOrDeleteDuringTheReadIsFollowed) {
    constexpr uint64_t kSpanRows = 3 * 65536;
    struct Case {
        const char* name;
        std::function<void(AsyncIndexManager&)> edit;
        std::optional<uint64_t> installedAt;
    };
    const Case cases[] = {
        {"insert before it", [](AsyncIndexManager& m) { m.insertColumns(0, 2, nullptr); }, kColumn + 2},
        {"insert after it", [](AsyncIndexManager& m) { m.insertColumns(kColumn + 1, 1, nullptr); }, kColumn},
        {"delete before it", [](AsyncIndexManager& m) { m.deleteColumns(0, 1); }, kColumn - 1},
        {"delete of it", [](AsyncIndexManager& m) { m.deleteColumns(kColumn, 1); }, std::nullopt},
    };
    auto textKind = [](const ValueKindCounts&) { return 2; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto manager = indexedManager();
            manager->markDirty(kColumn);
            // Counted on the manager's workers and this thread at once.
            std::atomic<int> spans{0};
            auto read = [&](uint64_t, uint64_t firstRow, uint64_t count,
                            std::span<ColumnScan::SpanGatherer> gatherers) {
                for (uint64_t row = firstRow; row < firstRow + count; ++row)
                    gatherers[0].add(static_cast<uint32_t>(row - firstRow), text(codeOf(row)));
                if (++spans == 2) c.edit(*manager);
            };
            ASSERT_TRUE(manager->buildColumnListFromSpans({kColumn}, kSpanRows, read, 1, textKind, nullptr, {}));
            for (uint64_t column = 0; column < kColumn + 4; ++column)
                EXPECT_EQ(manager->hasIndex(column), column == c.installedAt) << "basic index at " << column;
            if (c.installedAt && *c.installedAt != kColumn) {
                EXPECT_TRUE(manager->isDirty(*c.installedAt));
            }
        }
        {
            auto manager = indexedManager();
            manager->removeHMTIndex(kColumn);
            // Counted on the manager's workers and this thread at once.
            std::atomic<int> spans{0};
            auto source = [&](uint64_t firstRow, uint64_t count, const AsyncIndexManager::RowVisitor& visit) {
                for (uint64_t row = firstRow; row < firstRow + count; ++row) visit(row, text(codeOf(row)));
                if (++spans == 2) c.edit(*manager);
            };
            EXPECT_EQ(manager->buildHMTIndexFromSpans(kColumn, kSpanRows, source, nullptr, {}),
                      c.installedAt.has_value());
            for (uint64_t column = 0; column < kColumn + 4; ++column)
                EXPECT_EQ(manager->hasHMTIndex(column), column == c.installedAt) << "fuzzy index at " << column;
            if (c.installedAt && *c.installedAt != kColumn) {
                EXPECT_TRUE(manager->isDirty(*c.installedAt));
            }
        }
    }
}

}  // namespace
