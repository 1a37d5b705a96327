// Deletions of many runs of rows apart (rows of a listed set, a filter's
// shown rows), their undo and their redo, through a store holding every
// kind of structure and a fuzzy index: what each column loses is counted
// from its entries as a scan of the deleted values counts it, and every
// structure then answers as one built afresh over the moved values, finds
// as a scan of them; the undo gives the structures they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/async_index_rebuilder.h"
#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "spreadsheet/services/indexing/row_shift.h"
#include "spreadsheet/services/indexing/sorted_keys.h"
#include "spreadsheet/utils/writer_aside.h"
#include "store_checks.h"

namespace {

using spreadsheet::core::types::CellValue;
using namespace spreadsheet::services::indexing;
using Column = std::vector<CellValue>;
using Table = std::vector<Column>;

constexpr uint64_t kSpan = SortedKeyRows::kSpanRows;
constexpr uint64_t kBlock = 16384;  // rows of a fuzzy index's block
constexpr uint64_t kRows = 4 * kSpan + 5000;
constexpr int32_t kKinds[] = {2, 3, 4};

Table table() { return index_test::mixedKindColumns(kRows); }

// The values after a change: deleted rows go, new rows are empty.
Table moved(const Table& columns, const RowShift& shift) {
    const uint64_t before = columns[0].size();
    uint64_t rows = before - shift.deletedBelow(before);
    for (const RowShift::Step& step : shift.steps()) rows += step.added;
    Table out(columns.size(), Column(rows));
    for (size_t c = 0; c < columns.size(); ++c)
        for (uint64_t row = 0; row < before; ++row)
            if (const auto place = shift.place(row)) out[c][*place] = columns[c][row];
    return out;
}

std::shared_ptr<FuzzyColumnIndex> fuzzyOf(const Column& values) {
    FuzzyColumnIndex::Builder builder;
    for (uint64_t row = 0; row < values.size(); ++row) builder.add(row, values[row]);
    return builder.finish();
}

void buildStore(IndexManager& store, const Table& columns) {
    for (uint64_t c = 0; c < columns.size(); ++c) store.buildColumnIndex(c, columns[c], kKinds[c], false);
    store.setFuzzyIndex(0, fuzzyOf(columns[0]));
}

std::vector<std::pair<uint64_t, int>> hitsOf(const std::vector<HMTSearchResult>& hits) {
    std::vector<std::pair<uint64_t, int>> out;
    for (const HMTSearchResult& hit : hits) out.emplace_back(hit.row, hit.distance);
    return out;
}

// Rows of the column whose value satisfies `holds`, ascending.
template <typename Holds>
RowList scan(const Column& values, Holds holds) {
    RowList rows;
    for (uint64_t row = 0; row < values.size(); ++row)
        if (holds(values[row])) rows.push_back(row);
    return rows;
}

RowList sortedRows(RowList rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Every structure of the store as one built over `columns`, and finds
// through them as a scan of the values.
void expectAsBuilt(const IndexManager& store, const Table& columns) {
    IndexManager fresh;
    buildStore(fresh, columns);
    for (uint64_t c = 0; c < columns.size(); ++c) {
        SCOPED_TRACE("column " + std::to_string(c));
        index_test::expectColumnAsBuilt(store, fresh, c);
    }
    // Finds: the number 42, the flag true, and a code's candidates (which
    // hold every row of the code and are checked by the caller).
    const CellValue number = CellValue::fromNumberFormatted(42);
    EXPECT_EQ(sortedRows(store.searchExact(1, number)),
              scan(columns[1], [&](const CellValue& v) { return v.isNumber() && v.asNumber() == 42; }));
    EXPECT_EQ(sortedRows(store.searchExact(2, CellValue::fromBoolean(true))),
              scan(columns[2], [](const CellValue& v) { return v.isBoolean() && v.asBoolean(); }));
    const RowList candidates = sortedRows(store.searchExact(0, CellValue::fromText("code5")));
    EXPECT_EQ(candidates, sortedRows(fresh.searchExact(0, CellValue::fromText("code5"))));
    for (uint64_t row : scan(columns[0], [](const CellValue& v) { return v.isText() && v.textView() == "code5"; }))
        ASSERT_TRUE(std::binary_search(candidates.begin(), candidates.end(), row)) << row;
    // The fuzzy index: its rows of a code are the scan's, at distance 0.
    const auto fuzzy = store.fuzzyIndex(0);
    ASSERT_TRUE(fuzzy);
    const auto freshFuzzy = fresh.fuzzyIndex(0);
    EXPECT_EQ(fuzzy->entryCount(), freshFuzzy->entryCount());
    for (const char* query : {"code5", "code12"}) {
        EXPECT_EQ(hitsOf(fuzzy->search(query)), hitsOf(freshFuzzy->search(query))) << query;
        EXPECT_EQ(hitsOf(fuzzy->searchFuzzy(query, 1)), hitsOf(freshFuzzy->searchFuzzy(query, 1))) << query;
    }
    RowList found;
    for (const HMTSearchResult& hit : fuzzy->search("code12")) found.push_back(hit.row);
    EXPECT_EQ(sortedRows(found),
              scan(columns[0], [](const CellValue& v) { return v.isText() && v.textView() == "code12"; }));
}

// What the columns lose to the deletion, as the store counts it: from its
// entries, and from the values of the rows it names as unentered, which
// must be deleted rows, in ascending runs apart.
RemovedColumnValues lostCounts(const IndexManager& store, const RowShift& deletion, const Table& columns) {
    ColumnRowRuns unentered;
    RemovedColumnValues removed = store.countDeletedEntries(deletion, unentered);
    for (const auto& [c, runs] : unentered) {
        uint64_t end = 0;
        for (const auto& [first, count] : runs) {
            EXPECT_GT(count, 0u);
            EXPECT_TRUE(first > end || (first == 0 && end == 0)) << "runs of column " << c << " not apart at " << first;
            EXPECT_TRUE(deletion.deletesAll(first, first + count - 1)) << first;
            for (uint64_t row = first; row < first + count; ++row) removed[c].add(columns[c][row]);
            end = first + count;
        }
    }
    return removed;
}

void expectLost(const RemovedColumnValues& removed, const RowShift& deletion, const Table& columns) {
    for (uint64_t c = 0; c < columns.size(); ++c) {
        SCOPED_TRACE("column " + std::to_string(c));
        ValueKindCounts lost;
        for (uint64_t row = 0; row < kRows; ++row)
            if (!deletion.place(row)) lost.add(columns[c][row]);
        const auto it = removed.find(c);
        ASSERT_NE(it, removed.end());
        EXPECT_EQ(it->second.nonEmpty, lost.nonEmpty);
        EXPECT_EQ(it->second.text, lost.text);
        EXPECT_EQ(it->second.number, lost.number);
        EXPECT_EQ(it->second.boolean, lost.boolean);
    }
}

struct Shape {
    const char* name;
    std::vector<uint64_t> rows;  // deleted, ascending
};

// Runs of rows from `first` (inclusive) to `end` (exclusive) added to `rows`.
void addRun(std::vector<uint64_t>& rows, uint64_t first, uint64_t end) {
    for (uint64_t row = first; row < end; ++row) rows.push_back(row);
}

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    {
        Shape s{"every other row of the first 20,000: many one-row runs in one span", {}};
        for (uint64_t row = 1; row < 20000; row += 2) s.rows.push_back(row);
        out.push_back(std::move(s));
    }
    {
        Shape s{"every 30th row: one-row runs in every span and block, across their edges", {}};
        for (uint64_t row = 0; row < kRows; row += 30) s.rows.push_back(row);
        out.push_back(std::move(s));
    }
    {
        Shape s{"runs across each span's edge", {}};
        for (uint64_t k = 1; k <= 4; ++k) addRun(s.rows, k * kSpan - 2, k * kSpan + 3);
        out.push_back(std::move(s));
    }
    {
        Shape s{"runs across each fuzzy block's edge", {}};
        for (uint64_t k = 1; k * kBlock < kRows; ++k) addRun(s.rows, k * kBlock - 1, k * kBlock + 1);
        out.push_back(std::move(s));
    }
    {
        Shape s{"runs at both ends and a few between", {}};
        addRun(s.rows, 0, 3);
        for (uint64_t row = 1000; row < kRows - 100; row += 9973) s.rows.push_back(row);
        addRun(s.rows, kRows - 3, kRows);
        out.push_back(std::move(s));
    }
    {
        Shape s{"a run over a whole span, one-row runs beside it", {}};
        for (uint64_t row = 5; row < kSpan - 100; row += 7) s.rows.push_back(row);
        addRun(s.rows, kSpan - 50, 2 * kSpan + 50);
        for (uint64_t row = 2 * kSpan + 60; row < 3 * kSpan; row += 3) s.rows.push_back(row);
        out.push_back(std::move(s));
    }
    return out;
}

// Each shape deleted, undone, redone and undone again through a store.
TEST(ManyRunUpkeepTest, EveryStructureFollowsADeletionOfRowsApartItsUndoAndRedo) {
    const Table columns = table();
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const RowShift deletion = RowShift::deletionOf(shape.rows);
        const Table after = moved(columns, deletion);
        IndexManager store;
        buildStore(store, columns);
        const auto readAfter = [&](uint64_t c, uint64_t row) { return after[c].at(row); };
        const auto readBefore = [&](uint64_t c, uint64_t row) { return columns[c].at(row); };
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "the deletion" : "its redo");
            const RemovedColumnValues removed = lostCounts(store, deletion, columns);
            expectLost(removed, deletion, columns);
            TakenIndexRows taken;
            EXPECT_EQ(store.shiftRows(deletion, &removed, readAfter, &taken).size(), columns.size());
            expectAsBuilt(store, after);
            EXPECT_TRUE(store.putBackRows(std::move(taken), readBefore).empty());
            expectAsBuilt(store, columns);
        }
        // The rows opened again without their entries (an undo that cannot
        // put them back): the structures hold the moved values, the opened
        // rows empty.
        const RemovedColumnValues removed = lostCounts(store, deletion, columns);
        store.shiftRows(deletion, &removed, readAfter);
        const RowShift opening = RowShift::insertionAt(shape.rows);
        const Table reopened = moved(after, opening);
        const RemovedColumnValues nothing;
        store.shiftRows(opening, &nothing, [&](uint64_t c, uint64_t row) { return reopened[c].at(row); });
        ASSERT_EQ(reopened[0].size(), kRows);
        Table expected = columns;
        for (uint64_t row : shape.rows)
            for (Column& column : expected) column[row] = CellValue();
        expectAsBuilt(store, expected);
    }
}

// The key lists alone: taken entries and counts over runs, against a model.
TEST(ManyRunUpkeepTest, KeyListsCountTakeAndPutBackEveryRunAsAModel) {
    using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;  // (key, row)
    for (uint64_t every : {uint64_t{1}, uint64_t{3}, uint64_t{4000}}) {
        SCOPED_TRACE("an entry every " + std::to_string(every) + " rows");
        Pairs model;
        for (uint64_t row = 0; row < kRows; row += every) model.emplace_back((row * 7919) % 23, row);
        for (const Shape& shape : shapes()) {
            SCOPED_TRACE(shape.name);
            SortedKeyRows rows = SortedKeyRows::fromPairs(model);
            const RowShift deletion = RowShift::deletionOf(shape.rows);
            std::set<uint64_t> entered;
            for (const auto& entry : model) entered.insert(entry.second);
            RowList gaps;
            uint64_t lastEnd = 0;
            const uint64_t count = rows.countInRuns(deletion, [&](uint64_t first, uint64_t end) {
                EXPECT_LT(first, end);
                EXPECT_GE(first, lastEnd);
                lastEnd = end;
                for (uint64_t row = first; row < end; ++row) gaps.push_back(row);
            });
            RowList unentered;
            uint64_t held = 0;
            for (uint64_t row : shape.rows) {
                if (entered.contains(row)) ++held;
                else unentered.push_back(row);
            }
            EXPECT_EQ(count, held);
            EXPECT_EQ(rows.countInRuns(deletion), held);
            EXPECT_EQ(gaps, unentered);
            Pairs kept;
            Pairs gone;
            for (const auto& [key, row] : model) {
                if (const auto place = deletion.place(row)) kept.emplace_back(key, *place);
                else gone.emplace_back(key, row);
            }
            std::sort(kept.begin(), kept.end());
            std::sort(gone.begin(), gone.end());
            SortedKeyRows taken;
            rows.shiftRows(deletion, &taken);
            EXPECT_EQ(rows.entriesInRange(0, UINT64_MAX), kept);
            EXPECT_EQ(taken.entriesInRange(0, UINT64_MAX), gone);
            rows.shiftRows(deletion.reopening());
            rows.putBack(std::move(taken));
            Pairs all = model;
            std::sort(all.begin(), all.end());
            EXPECT_EQ(rows.entriesInRange(0, UINT64_MAX), all);
            EXPECT_EQ(rows.size(), model.size());
        }
    }
}

// A writer that lets the table's readers in while the structures move: the
// moves are handed to its offer, a reader of the indexes meanwhile waits
// for them and finds the moved rows, and the manager's lock is free again
// before the writer takes the table back.
TEST(ManyRunUpkeepTest, TheStructuresMoveWhileTheWriterLetsReadersIn) {
    const Table columns = table();
    std::vector<uint64_t> deleted;
    for (uint64_t row = 0; row < kRows; row += 30) deleted.push_back(row);
    const RowShift deletion = RowShift::deletionOf(deleted);
    const Table after = moved(columns, deletion);
    const RowList expected =
        scan(after[1], [](const CellValue& v) { return v.isNumber() && v.asNumber() == 42; });
    AsyncIndexManager manager(1);
    for (uint64_t c = 1; c < columns.size(); ++c) manager.buildIndex(c, columns[c], kKinds[c]);
    ASSERT_FALSE(manager.searchExact(1, CellValue::fromNumberFormatted(42)).empty());
    int offered = 0;
    RowList seen;
    const spreadsheet::utils::WriterAside::Offer offer([&](const std::function<void()>& work) {
        ++offered;
        std::thread reader([&] { seen = sortedRows(manager.searchExact(1, CellValue::fromNumberFormatted(42))); });
        work();
        reader.join();
    });
    {
        const spreadsheet::utils::WriterAside::Slice whole(true);
        manager.shiftRows(deletion, nullptr, {}, 0);
    }
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(sortedRows(manager.searchExact(1, CellValue::fromNumberFormatted(42))), expected);
    // Outside a slice the moves are made holding the table, as before.
    manager.shiftRows(RowShift::insertionAt(deleted), nullptr, {}, 0);
    EXPECT_EQ(offered, 1);
}

}  // namespace
