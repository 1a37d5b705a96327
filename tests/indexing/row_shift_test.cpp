// Indexes follow rows inserted into and deleted from their table: after any
// sequence of such edits (inside a span of rows, across span and block ends,
// of single rows, long runs and scattered sets) the key lists and the fuzzy
// index answer exactly as ones built afresh over the moved values, and later
// single-row changes land on the right rows. A deletion's entries kept and
// put back by its undo give the indexes they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/row_shift.h"
#include "spreadsheet/services/indexing/sorted_keys.h"
#include "column_indexes/store_checks.h"

namespace {

using spreadsheet::core::types::CellValue;
using spreadsheet::services::indexing::FuzzyColumnIndex;
using spreadsheet::services::indexing::HMTSearchResult;
using spreadsheet::services::indexing::ColumnRowRuns;
using spreadsheet::services::indexing::ColumnScan;
using spreadsheet::services::indexing::IndexManager;
using spreadsheet::services::indexing::RemovedColumnValues;
using spreadsheet::services::indexing::TakenIndexRows;
using spreadsheet::services::indexing::RowShift;
using spreadsheet::services::indexing::ValueKindCounts;
using spreadsheet::services::indexing::SortedKeyRows;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;  // (key, row)

constexpr uint64_t kSpan = SortedKeyRows::kSpanRows;

struct Edit {
    const char* name;
    RowShift shift;
};

// Edits of a table of about 300,000 rows, in the order they are made.
std::vector<Edit> edits() {
    std::vector<uint64_t> scattered;
    for (uint64_t row = 7; row < 250000; row += 9973) scattered.push_back(row);
    return {
        {"one row at the start", RowShift::insertion(0, 1)},
        {"rows inside a span", RowShift::insertion(1000, 7)},
        {"rows at a span's first row", RowShift::insertion(2 * kSpan, 3)},
        {"a delete inside a span", RowShift::deletion(500, 20)},
        {"a delete across two span ends", RowShift::deletion(kSpan - 10, kSpan + 40)},
        {"many rows in the middle", RowShift::insertion(100000, 150000)},
        {"a delete of most of them", RowShift::deletion(100100, 149000)},
        {"a set of rows", RowShift::deletionOf(scattered)},
        {"new rows at scattered places", RowShift::insertionAt({0, 1, 2, 40000, 40002, 131072, 131073})},
        {"rows past the end", RowShift::insertion(5000000, 4)},
        {"the last rows", RowShift::deletion(200000, 1000000)},
    };
}

Pairs placed(const Pairs& pairs, const RowShift& shift) {
    Pairs out;
    for (const auto& [key, row] : pairs)
        if (const auto moved = shift.place(row)) out.emplace_back(key, *moved);
    return out;
}

void expectSame(const SortedKeyRows& rows, Pairs model) {
    std::sort(model.begin(), model.end());
    EXPECT_EQ(rows.size(), model.size());
    EXPECT_EQ(rows.entriesInRange(0, UINT64_MAX), model);
    std::vector<uint64_t> all;
    for (const auto& entry : model) all.push_back(entry.second);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(rows.allRows(), all);
    // One key's rows, ascending.
    std::vector<uint64_t> sevens;
    for (const auto& [key, row] : model)
        if (key == 7) sevens.push_back(row);
    EXPECT_EQ(rows.rowsInRange(7, 7), sevens);
}

TEST(RowShiftTest, KeyListsFollowEveryEditAsAFreshBuild) {
    const struct {
        const char* name;
        uint64_t every;  // one entry every this many rows
    } densities[] = {{"every row", 1}, {"every 5th row", 5}, {"every 3000th row", 3000}};
    for (const auto& density : densities) {
        SCOPED_TRACE(density.name);
        std::mt19937_64 random(5);
        Pairs model;
        for (uint64_t row = 0; row < 300000; row += density.every) model.emplace_back(random() % 40, row);
        SortedKeyRows rows = SortedKeyRows::fromPairs(model);
        for (const Edit& edit : edits()) {
            SCOPED_TRACE(edit.name);
            rows.shiftRows(edit.shift);
            model = placed(model, edit.shift);
            expectSame(rows, model);
            // Single rows changed after the edit: kept rows, rows in gaps,
            // rows before the first entry and past the last.
            std::vector<SortedKeyRows::RowChange> changes;
            for (uint64_t row : {uint64_t{0}, uint64_t{3}, kSpan + 1, uint64_t{99999}, uint64_t{180001}, uint64_t{900000}}) {
                const uint64_t key = random() % 40;
                changes.push_back({row, true, key});
                std::erase_if(model, [&](const auto& entry) { return entry.second == row; });
                model.emplace_back(key, row);
            }
            changes.push_back({kSpan + 1, false, 0});
            std::erase_if(model, [&](const auto& entry) { return entry.second == kSpan + 1; });
            rows.patch(changes);
            expectSame(rows, model);
        }
    }
}

// A deletion that keeps the entries of its rows, then the insertion that
// opens them again and the entries put back: the list is as it was, and
// in between as one built over the remaining rows.
TEST(RowShiftTest, DeletedEntriesPutBackGiveTheListItWas) {
    std::vector<uint64_t> scattered;
    for (uint64_t row = 7; row < 250000; row += 9973) scattered.push_back(row);
    const Edit deletions[] = {
        {"a delete inside a span", RowShift::deletion(500, 20)},
        {"a delete across two span ends", RowShift::deletion(kSpan - 10, kSpan + 40)},
        {"whole spans and parts of two", RowShift::deletion(kSpan / 2, 3 * kSpan)},
        {"a set of rows", RowShift::deletionOf(scattered)},
        {"the first rows", RowShift::deletion(0, 70000)},
        {"the last rows and past the end", RowShift::deletion(200000, 1000000)},
    };
    for (uint64_t every : {uint64_t{1}, uint64_t{5}, uint64_t{3000}}) {
        SCOPED_TRACE("one entry every " + std::to_string(every) + " rows");
        std::mt19937_64 random(9);
        Pairs model;
        for (uint64_t row = 0; row < 300000; row += every) model.emplace_back(random() % 40, row);
        SortedKeyRows rows = SortedKeyRows::fromPairs(model);
        for (const Edit& edit : deletions) {
            SCOPED_TRACE(edit.name);
            SortedKeyRows taken;
            rows.shiftRows(edit.shift, &taken);
            expectSame(rows, placed(model, edit.shift));
            Pairs gone;
            for (const auto& [key, row] : model)
                if (!edit.shift.place(row)) gone.emplace_back(key, row);
            expectSame(taken, gone);
            rows.shiftRows(edit.shift.reopening());
            rows.putBack(std::move(taken));
            expectSame(rows, model);
        }
    }
}

// The undo of a deletion is told whether the rows going back are those the
// deletion took (the check the put-back of kept entries rests on): true for
// the insertion that reopens them at the header's offset, false for any
// other.
TEST(RowShiftTest, AnInsertionIsKnownAsTheReopeningOfADeletionOnlyWhenItIs) {
    const std::vector<std::vector<uint64_t>> deletions = {
        {0}, {5}, {0, 1, 2}, {3, 4, 9, 10, 11, 20}, {1, 3, 5, 7, 9}, {kSpan - 1, kSpan, 2 * kSpan + 7}};
    for (const auto& deleted : deletions) {
        const RowShift deletion = RowShift::deletionOf(deleted);
        for (uint64_t first : {uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
            SCOPED_TRACE("deleted from " + std::to_string(deleted.front()) + ", first row " + std::to_string(first));
            std::vector<uint64_t> back;
            for (uint64_t row : deleted) back.push_back(row + first);
            const RowShift opening = RowShift::insertionAt(back);
            ASSERT_EQ(deletion.reopening(), opening.lowered(first));
            EXPECT_TRUE(opening.reopens(deletion, first));
            // Another offset, a row moved, a row missing or one more.
            std::vector<uint64_t> moved = back;
            ++moved.back();
            std::vector<uint64_t> fewer(back.begin(), back.end() - 1);
            std::vector<uint64_t> more = back;
            more.push_back(back.back() + 2);
            for (const auto& other : {moved, fewer, more}) {
                const RowShift wrong = RowShift::insertionAt(other);
                if (other.empty()) continue;
                EXPECT_FALSE(wrong.reopens(deletion, first));
            }
            if (first > 0) EXPECT_FALSE(opening.reopens(deletion, first - 1));
        }
    }
}

TEST(RowShiftTest, RepeatedEditsInOnePlaceKeepTheSpansFew) {
    Pairs model;
    for (uint64_t row = 0; row < 8 * kSpan; ++row) model.emplace_back(row % 11, row);
    SortedKeyRows rows = SortedKeyRows::fromPairs(model);
    const size_t spans = rows.spanCount();
    for (int i = 0; i < 150; ++i) {
        const RowShift shift = i % 3 == 2 ? RowShift::deletion(5 * kSpan + 17, 1) : RowShift::insertion(5 * kSpan + 17, 1);
        rows.shiftRows(shift);
        model = placed(model, shift);
    }
    expectSame(rows, model);
    EXPECT_LE(rows.spanCount(), spans + 2);
}

// The texts of a column of `rows` rows, some empty.
std::vector<CellValue> column(size_t rows) {
    static const char* codes[] = {"alpha", "alphb", "bravo", "charlie", "delta"};
    std::vector<CellValue> values;
    for (size_t row = 0; row < rows; ++row)
        values.push_back(row % 7 == 3 ? CellValue() : CellValue::fromText(codes[(row * 13) % 5]));
    return values;
}

// The values after an edit: deleted rows go, new rows are empty.
std::vector<CellValue> moved(const std::vector<CellValue>& values, const RowShift& shift) {
    std::vector<CellValue> out;
    for (size_t row = 0; row < values.size(); ++row) {
        const auto place = shift.place(row);
        if (!place) continue;
        if (out.size() <= *place) out.resize(*place + 1);
        out[*place] = values[row];
    }
    return out;
}

std::vector<std::pair<uint64_t, int>> results(const std::vector<HMTSearchResult>& hits) {
    std::vector<std::pair<uint64_t, int>> out;
    for (const HMTSearchResult& hit : hits) out.emplace_back(hit.row, hit.distance);
    return out;
}

std::shared_ptr<FuzzyColumnIndex> built(const std::vector<CellValue>& values) {
    FuzzyColumnIndex::Builder builder;
    for (size_t row = 0; row < values.size(); ++row) builder.add(row, values[row]);
    return builder.finish();
}

TEST(RowShiftTest, AFuzzyIndexFollowsEveryEditAsAFreshBuild) {
    std::vector<CellValue> values = column(300000);
    std::shared_ptr<FuzzyColumnIndex> index = built(values);
    ASSERT_TRUE(index);
    for (const Edit& edit : edits()) {
        SCOPED_TRACE(edit.name);
        index->shiftRows(edit.shift);
        values = moved(values, edit.shift);
        // A text written into a row the edit made, and one cleared.
        index->replaceRow(1, CellValue(), CellValue::fromText("alpha"));
        values[1] = CellValue::fromText("alpha");
        index->replaceRow(40001, values[40001], CellValue());
        values[40001] = CellValue();
        const auto fresh = built(values);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(index->entryCount(), fresh->entryCount());
        for (const char* query : {"alpha", "bravo", "delta", "charlie"}) {
            EXPECT_EQ(results(index->search(query)), results(fresh->search(query))) << query;
            EXPECT_EQ(results(index->searchFuzzy(query, 1)), results(fresh->searchFuzzy(query, 1))) << query;
        }
    }
}

// The rows a deletion takes out of a fuzzy index with their texts go back
// where they were: the index answers as the one built before it.
TEST(RowShiftTest, AFuzzyIndexPutsBackTheRowsADeletionTook) {
    std::vector<CellValue> values = column(300000);
    std::shared_ptr<FuzzyColumnIndex> index = built(values);
    ASSERT_TRUE(index);
    std::vector<uint64_t> scattered;
    for (uint64_t row = 3; row < 299000; row += 7919) scattered.push_back(row);
    const Edit deletions[] = {
        {"rows inside a block", RowShift::deletion(100, 30)},
        {"whole blocks and parts of two", RowShift::deletion(10000, 100000)},
        {"a set of rows", RowShift::deletionOf(scattered)},
        {"the last rows and past the end", RowShift::deletion(290000, 50000)},
    };
    const auto expectAsBuilt = [&](const std::vector<CellValue>& over) {
        const auto fresh = built(over);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(index->entryCount(), fresh->entryCount());
        for (const char* query : {"alpha", "bravo", "delta", "charlie"}) {
            EXPECT_EQ(results(index->search(query)), results(fresh->search(query))) << query;
            EXPECT_EQ(results(index->searchFuzzy(query, 1)), results(fresh->searchFuzzy(query, 1))) << query;
        }
    };
    for (const Edit& edit : deletions) {
        SCOPED_TRACE(edit.name);
        FuzzyColumnIndex::TakenRows taken = index->takeRows(edit.shift);
        expectAsBuilt(moved(values, edit.shift));
        index->putBackRows(std::move(taken));
        expectAsBuilt(values);
    }
}

// A store's columns of every kind, with values their structures do not
// keep (empty texts, texts among numbers, numbers among flags) and gaps:
// a deletion's lost counts come from the columns' entries and the rows
// without one; the structures keep the deleted rows' entries and the
// deletion's undo puts them back, every structure then as built before.
TEST(RowShiftTest, AStoreCountsAndPutsBackTheRowsADeletionTook) {
    constexpr size_t kRows = 200000;
    const std::vector<std::vector<CellValue>> columns = index_test::mixedKindColumns(kRows);
    const int32_t kinds[] = {2, 3, 4};
    IndexManager store;
    for (uint64_t c = 0; c < 3; ++c) store.buildColumnIndex(c, columns[c], kinds[c], false);
    const auto expectAsBuilt = [&](const std::vector<std::vector<CellValue>>& over) {
        for (uint64_t c = 0; c < 3; ++c) {
            SCOPED_TRACE("column " + std::to_string(c));
            IndexManager fresh;
            fresh.buildColumnIndex(c, over[c], kinds[c], false);
            index_test::expectColumnAsBuilt(store, fresh, c);
        }
    };
    std::vector<uint64_t> scattered;
    for (uint64_t row = 2; row < 190000; row += 997) scattered.push_back(row);
    const Edit deletions[] = {
        {"a long run", RowShift::deletion(300, 150000)},
        {"a set of rows", RowShift::deletionOf(scattered)},
        {"the first rows", RowShift::deletion(0, 4)},
    };
    for (const Edit& edit : deletions) {
        SCOPED_TRACE(edit.name);
        std::vector<std::vector<CellValue>> after;
        ColumnRowRuns unentered;
        RemovedColumnValues removed = store.countDeletedEntries(edit.shift, unentered);
        for (uint64_t c = 0; c < 3; ++c) {
            ValueKindCounts lost;
            for (size_t row = 0; row < kRows; ++row)
                if (!edit.shift.place(row)) lost.add(columns[c][row]);
            // The rows without an entry are read for what their entries do not tell.
            for (const auto& [first, count] : unentered[c])
                for (uint64_t row = first; row < first + count; ++row) removed[c].add(columns[c][row]);
            EXPECT_EQ(removed[c].nonEmpty, lost.nonEmpty) << c;
            EXPECT_EQ(removed[c].text, lost.text) << c;
            EXPECT_EQ(removed[c].number, lost.number) << c;
            EXPECT_EQ(removed[c].boolean, lost.boolean) << c;
            after.push_back(moved(columns[c], edit.shift));
            after.back().resize(kRows - edit.shift.deletedBelow(kRows));
        }
        TakenIndexRows taken;
        const auto read = [&](uint64_t c, uint64_t row) { return after[c].at(row); };
        store.shiftRows(edit.shift, &removed, read, &taken);
        expectAsBuilt(after);
        EXPECT_TRUE(store.putBackRows(std::move(taken), [&](uint64_t c, uint64_t row) { return columns[c].at(row); }).empty());
        expectAsBuilt(columns);
    }
    EXPECT_EQ(store.columnBuilds(), 3u);
}

// A deletion after which a build over the column's values would choose
// another kind (the numbers that were the most go, the texts stay) leaves
// the column to a rebuild; one that keeps the kind leaves it current, an
// empty column too.
TEST(RowShiftTest, ADeletionThatChangesTheKindABuildChoosesLeavesTheColumnDirty) {
    std::vector<CellValue> mixed;
    for (int row = 0; row < 1000; ++row)
        mixed.push_back(row < 400 ? CellValue::fromText("t" + std::to_string(row)) : CellValue::fromInteger(row));
    const std::vector<CellValue> empty(1000);
    const struct {
        const char* name;
        const std::vector<CellValue>& values;
        int32_t kind;
        RowShift shift;
        bool dirty;
    } cases[] = {
        {"half the numbers deleted", mixed, 3, RowShift::deletion(500, 300), true},
        {"texts deleted", mixed, 3, RowShift::deletion(100, 200), false},
        {"rows of an empty column deleted", empty, 0, RowShift::deletion(2, 300), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::vector<CellValue>& values = test.values;
        IndexManager store;
        store.buildColumnIndex(0, values, test.kind, false);
        ColumnRowRuns unentered;
        RemovedColumnValues removed = store.countDeletedEntries(test.shift, unentered);
        for (const auto& [first, count] : unentered[0])
            for (uint64_t row = first; row < first + count; ++row) removed[0].add(values[row]);
        const std::vector<CellValue> after = moved(values, test.shift);
        store.shiftRows(test.shift, &removed, [&](uint64_t, uint64_t row) { return after.at(row); });
        EXPECT_EQ(store.isDirty(0), test.dirty);
        EXPECT_EQ(spreadsheet::services::indexing::detectValueType(after, 4) != test.kind, test.dirty);
    }
}

ValueKindCounts countsOf(const std::vector<CellValue>& values) {
    ColumnScan scan(values.size());
    scan.scanAll(values);
    return scan.counts();
}

// The counts a column's kind is chosen from follow an edit as a scan of the
// moved values counts them: the kinds of the deleted values, the rows, and
// the first values, read from the table where rows from beyond them move up.
TEST(RowShiftTest, KindCountsFollowEveryEditAsAFreshScan) {
    std::vector<CellValue> values;
    for (int row = 0; row < 40; ++row) {
        if (row % 4 == 0) values.push_back(CellValue::fromInteger(row));
        else if (row % 4 == 1) values.push_back(CellValue::fromText("t" + std::to_string(row)));
        else if (row % 4 == 2) values.push_back(CellValue());
        else values.push_back(CellValue::fromBoolean(row % 8 == 3));
    }
    const Edit steps[] = {
        {"rows among the first", RowShift::insertion(2, 3)},
        {"first rows deleted", RowShift::deletion(0, 4)},
        {"rows deleted across the first ten", RowShift::deletion(7, 9)},
        {"a set of rows", RowShift::deletionOf({1, 5, 12, 30})},
        {"rows past the first ten", RowShift::insertion(15, 2)},
        {"rows past the end", RowShift::insertion(500, 2)},
    };
    ValueKindCounts counts = countsOf(values);
    for (const Edit& step : steps) {
        SCOPED_TRACE(step.name);
        ValueKindCounts removed;
        for (size_t row = 0; row < values.size(); ++row)
            if (!step.shift.place(row)) removed.add(values[row]);
        values = moved(values, step.shift);
        ASSERT_TRUE(counts.shiftRows(step.shift, removed, [&](uint64_t row) { return values.at(row); }));
        const ValueKindCounts fresh = countsOf(values);
        EXPECT_EQ(counts.nonEmpty, fresh.nonEmpty);
        EXPECT_EQ(counts.text, fresh.text);
        EXPECT_EQ(counts.number, fresh.number);
        EXPECT_EQ(counts.boolean, fresh.boolean);
        EXPECT_EQ(counts.rows, fresh.rows);
        EXPECT_EQ(counts.leading, fresh.leading);
    }
    // Without a reader, first values that would have to be read are refused.
    EXPECT_FALSE(counts.shiftRows(RowShift::deletion(0, 1), {}, {}));
}

}  // namespace
