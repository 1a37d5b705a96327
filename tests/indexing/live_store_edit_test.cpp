// Single structures of the live index store changed under the manager's
// lock: removed one at a time, and installed from their byte forms.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hmt_test_support.h"
#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"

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

namespace {

// Changes as a write's own record hands them over: rows ascending, each run
// asked for on its own; with `ids`, the changes of a run from and to equal
// values share an id, as a replace's record gives them.
class ListedChanges : public ColumnChanges {
public:
    explicit ListedChanges(std::vector<CellChange> changes, bool ids = false)
        : changes_(std::move(changes)), ids_(ids) {}
    void forEachIn(uint64_t first, uint64_t end, const Visit& visit) const override {
        std::map<std::pair<std::string, std::string>, uint32_t> ids;
        for (const CellChange& change : changes_) {
            if (change.row < first || change.row >= end) continue;
            uint32_t id = kNoId;
            if (ids_) {
                const auto pair = std::make_pair(std::to_string(int(change.before.type())) + change.before.toString(),
                                                 std::to_string(int(change.after.type())) + change.after.toString());
                id = ids.emplace(pair, uint32_t(ids.size())).first->second;
            }
            visit(change.row, id, change.before, change.after);
        }
    }
    std::optional<size_t> count() const override { return changes_.size(); }

private:
    std::vector<CellChange> changes_;
    bool ids_;
};

using hmt_test::hitsOf;

std::shared_ptr<FuzzyColumnIndex> fuzzyOf(const ColumnValues& values) {
    FuzzyColumnIndex::Builder builder;
    for (size_t row = 0; row < values.size(); ++row) builder.add(row, values[row]);
    return builder.finish();
}

// Every structure of column 0 of two stores, and its rows of other kinds.
void expectSameColumn(const IndexManager& patched, const IndexManager& fresh) {
    ASSERT_EQ(patched.valueType(0), fresh.valueType(0));
    if (fresh.textKeyIndex(0)) {
        ASSERT_NE(patched.textKeyIndex(0), nullptr);
        EXPECT_EQ(patched.textKeyIndex(0)->keys(), fresh.textKeyIndex(0)->keys());
        EXPECT_EQ(patched.textKeyIndex(0)->rows(), fresh.textKeyIndex(0)->rows());
    }
    if (fresh.rangeIndex(0)) {
        ASSERT_NE(patched.rangeIndex(0), nullptr);
        EXPECT_EQ(patched.rangeIndex(0)->rows(), fresh.rangeIndex(0)->rows());
        EXPECT_EQ(patched.rangeIndex(0)->values(), fresh.rangeIndex(0)->values());
    }
    ASSERT_NE(fresh.unindexedRows(0), nullptr);
    ASSERT_NE(patched.unindexedRows(0), nullptr);
    EXPECT_EQ(*patched.unindexedRows(0), *fresh.unindexedRows(0));
}

}  // namespace

// Most rows of a column over several spans of rows changed at once and read
// from a record of the changes: the column answers as one built over its new
// values, whether keys move within a span (each row on its own, or every row
// of a key to one new key), rows lose or gain their entry, rows of other
// kinds come and go, or a span of empty rows gains entries. A
// change that makes a build choose another kind changes nothing.
TEST(LiveStoreEditTest, ManyChangesReadInRunsAnswerAsABuildOverTheNewValues) {
    constexpr uint64_t kRows = 5 * SortedKeyRows::kSpanRows + 123;
    const auto text = [](uint64_t row) { return CellValue::fromText(std::string(1, char('a' + row % 26)) + "k" +
                                                                     std::to_string(row % 700)); };
    const auto number = [](uint64_t row) { return CellValue::fromInteger(static_cast<int64_t>(row % 900)); };
    struct Case {
        const char* name;
        int32_t kind;
        std::function<CellValue(uint64_t)> before;
        std::function<CellValue(uint64_t)> after;
        bool patched;
    };
    const Case cases[] = {
        {"texts", 2,
         [&](uint64_t row) {
             // The second span empty; a few numbers and empties among the texts.
             if (row / SortedKeyRows::kSpanRows == 1 || row % 1000 == 3) return CellValue();
             return row % 1000 == 507 ? number(row) : text(row);
         },
         [&](uint64_t row) {
             if (row % 3 == 0) return row % 1000 == 507 ? number(row) : row / SortedKeyRows::kSpanRows == 1 ? CellValue() : text(row);
             if (row % 1000 == 511) return CellValue();
             if (row % 1000 == 513) return number(row);
             return text(row * 7 + 1);
         },
         true},
        {"numbers", 3,
         [&](uint64_t row) { return row % 1000 == 505 ? text(row) : row % 1000 == 506 ? CellValue() : number(row); },
         [&](uint64_t row) {
             if (row % 4 == 0) return row % 1000 == 505 ? text(row) : row % 1000 == 506 ? CellValue() : number(row);
             if (row % 1000 == 509) return text(row);
             return CellValue::fromNumberFormatted(static_cast<double>(row % 900) + 0.5);
         },
         true},
        // Each text's rows move to one new text as a block: onto a text no
        // row held, onto one the untouched rows hold, or out of the index;
        // empty rows take a text.
        {"a text for another", 2,
         [&](uint64_t row) {
             return row % 1000 == 3 ? CellValue() : CellValue::fromText("c" + std::to_string(row % 300));
         },
         [&](uint64_t row) {
             const uint64_t code = row % 300;
             if (row % 1000 == 3) return row % 2 ? CellValue::fromText("c7") : CellValue();
             if (code == 17) return CellValue();
             if (code < 100) return CellValue::fromText("z" + std::to_string(code));
             return CellValue::fromText("c" + std::to_string(code < 200 ? code + 100 : code));
         },
         true},
        {"numbers become texts", 3, number, [&](uint64_t row) { return row % 4 == 0 ? number(row) : text(row); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColumnValues before(kRows), after(kRows);
        std::vector<CellChange> changes;
        for (uint64_t row = 0; row < kRows; ++row) {
            before[row] = c.before(row);
            after[row] = c.after(row);
            if (!(before[row] == after[row])) changes.push_back({row, before[row], after[row]});
        }
        ASSERT_GT(changes.size(), kRows / 2);
        IndexManager store;
        store.buildColumnIndex(0, before, c.kind, false);
        IndexManager unchanged;
        unchanged.buildColumnIndex(0, before, c.kind, false);
        EXPECT_EQ(store.patchColumn(0, ListedChanges(changes)), c.patched);
        IndexManager fresh;
        fresh.buildColumnIndex(0, c.patched ? after : before, c.kind, false);
        expectSameColumn(store, c.patched ? fresh : unchanged);
    }
}

namespace {

// A few rows of a long text column with a fuzzy index changed, read from a
// record of the changes: whichever rows they are (the first and last rows
// of spans of rows, a span's rows all changed, rows of a span no entry held
// before, rows past the last one the fuzzy index held), the text key index,
// the rows of other kinds and the fuzzy index answer exact, prefix and typo
// searches as a build over the new values does, and so do they after the
// changes are undone.
TEST(LiveStoreEditTest, FewChangesAnywhereAnswerAsABuildOverTheNewValues) {
    constexpr uint64_t kSpan = SortedKeyRows::kSpanRows;
    constexpr uint64_t kRows = 4 * kSpan + 321;
    // The fourth span holds no value; the last rows are empty too.
    const auto before = [&](uint64_t row) {
        if (row / kSpan == 3 || row + 5 >= kRows || row % 1000 == 17) return CellValue();
        return row % 997 == 501 ? CellValue::fromInteger(int64_t(row)) : CellValue::fromText("c" + std::to_string(row % 300));
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> rows;
        std::function<CellValue(uint64_t)> after;
    };
    std::vector<uint64_t> edges;
    for (uint64_t span = 0; span < 5; ++span)
        for (uint64_t row : {span * kSpan - 1, span * kSpan, span * kSpan + 1})
            if (row >= 12 && row < kRows) edges.push_back(row);
    edges.push_back(kRows - 1);
    std::vector<uint64_t> wholeSpan;
    for (uint64_t row = kSpan; row < 2 * kSpan; ++row) wholeSpan.push_back(row);
    wholeSpan.push_back(5);
    wholeSpan.push_back(3 * kSpan + 9);
    const Case cases[] = {
        {"edges take another code", edges, [](uint64_t) { return CellValue::fromText("Zed"); }},
        {"edges take new texts each", edges, [](uint64_t row) { return CellValue::fromText("Q" + std::to_string(row)); }},
        {"edges emptied", edges, [](uint64_t) { return CellValue(); }},
        {"edges take a number", edges, [](uint64_t row) { return CellValue::fromInteger(int64_t(row)); }},
        {"a whole span and two more rows", wholeSpan,
         [](uint64_t row) { return CellValue::fromText(row % 2 ? "c1" : "zz" + std::to_string(row % 7)); }},
    };
    for (const Case& c : cases) {
        for (const bool ids : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (ids ? ", ids" : ""));
            ColumnValues was(kRows), now(kRows);
            for (uint64_t row = 0; row < kRows; ++row) was[row] = now[row] = before(row);
            for (uint64_t row : c.rows) now[row] = c.after(row);
            std::vector<CellChange> forward, back;
            for (uint64_t row = 0; row < kRows; ++row) {
                if (was[row] == now[row]) continue;
                forward.push_back({row, was[row], now[row]});
                back.push_back({row, now[row], was[row]});
            }
            ASSERT_FALSE(forward.empty());
            IndexManager store;
            store.buildColumnIndex(0, was, 2, false);
            // The fuzzy index holds fewer rows than the table: its last rows were empty.
            store.setFuzzyIndex(0, fuzzyOf(was));
            for (const auto& [step, changes, values] :
                 {std::tuple("changed", &forward, &now), std::tuple("undone", &back, &was)}) {
                SCOPED_TRACE(step);
                ASSERT_TRUE(store.patchColumn(0, ListedChanges(*changes, ids)));
                IndexManager fresh;
                fresh.buildColumnIndex(0, *values, 2, false);
                expectSameColumn(store, fresh);
                for (const char* prefix : {"c1", "q", "z", "c29"})
                    EXPECT_EQ(store.searchPrefix(0, prefix), fresh.searchPrefix(0, prefix)) << prefix;
                const auto patched = store.fuzzyIndex(0);
                const auto rebuilt = fuzzyOf(*values);
                ASSERT_NE(patched, nullptr);
                ASSERT_NE(rebuilt, nullptr);
                EXPECT_EQ(patched->entryCount(), rebuilt->entryCount());
                for (const std::string query : {"zed", "zee", "c7", "c299", "q65536", "q65535", "zz3", "c1"}) {
                    EXPECT_EQ(hitsOf(patched->search(query)), hitsOf(rebuilt->search(query))) << query;
                    EXPECT_EQ(hitsOf(patched->searchFuzzy(query, 1)), hitsOf(rebuilt->searchFuzzy(query, 1))) << query;
                }
            }
        }
    }
}

}  // namespace
