// Indexes follow rows inserted into and deleted from their table: after any
// sequence of such edits (inside a span of rows, across span and block ends,
// of single rows, long runs and scattered sets) the key lists and the fuzzy
// index answer exactly as ones built afresh over the moved values, and later
// single-row changes land on the right rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet/services/indexing/column_scan.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "spreadsheet/services/indexing/row_shift.h"
#include "spreadsheet/services/indexing/sorted_keys.h"

namespace {

using spreadsheet::core::types::CellValue;
using spreadsheet::services::indexing::FuzzyColumnIndex;
using spreadsheet::services::indexing::HMTSearchResult;
using spreadsheet::services::indexing::ColumnScan;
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
