// The fuzzy index over a column's distinct texts answers as a tree holding one
// entry per row does: the same rows, distances, texts and order, also after
// single rows change.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "hmt_test_support.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"

using namespace spreadsheet::services::indexing;
using spreadsheet::core::types::CellValue;

namespace {

// (row, distance, text) of each result, in the order given.
using Answer = std::vector<std::tuple<uint64_t, int, std::string>>;

Answer answerOf(const std::vector<HMTSearchResult>& results, const std::function<std::string(uint32_t)>& textOf) {
    Answer answer;
    for (const HMTSearchResult& r : results) answer.emplace_back(r.row, r.distance, textOf(r.stringId));
    return answer;
}

// A column: texts by row, std::nullopt for a number (not indexed), "" for empty.
using Column = std::vector<std::optional<std::string>>;

CellValue cellOf(const std::optional<std::string>& text) {
    if (!text) return CellValue::fromInteger(7);
    return text->empty() ? CellValue() : CellValue::fromText(*text);
}

// The one-entry-a-row tree of a column, as the fuzzy index was built before.
std::unique_ptr<HMTIndex> perRowTree(const Column& column) {
    auto index = std::make_unique<HMTIndex>();
    std::vector<HMTEntry> entries;
    for (size_t row = 0; row < column.size(); ++row) {
        if (!column[row] || column[row]->empty()) continue;
        entries.push_back(HMTEntry{index->stringPool().add(normalizeIndexText(*column[row])), row});
    }
    index->build(entries);
    return index;
}

std::shared_ptr<FuzzyColumnIndex> distinctIndex(const Column& column) {
    FuzzyColumnIndex::Builder builder;
    for (size_t row = 0; row < column.size(); ++row) builder.add(row, cellOf(column[row]));
    return builder.finish();
}

void expectSameAnswers(HMTIndex& perRow, FuzzyColumnIndex& distinct, const std::vector<std::string>& queries) {
    auto perRowText = [&](uint32_t id) { return std::string(perRow.stringPool().get(id)); };
    auto distinctText = [&](uint32_t id) { return std::string(distinct.textOf(id)); };
    for (const std::string& query : queries) {
        const std::string q = normalizeIndexText(query);
        EXPECT_EQ(answerOf(distinct.search(q), distinctText), answerOf(perRow.search(q), perRowText)) << query;
        for (uint32_t k : {1u, 2u, 3u}) {
            EXPECT_EQ(answerOf(distinct.searchFuzzy(q, k), distinctText),
                      answerOf(perRow.searchFuzzy(q, k), perRowText))
                << query << " within " << k;
        }
    }
}

// A column of a few codes repeated over many rows, in several cases, with
// numbers and empty cells among them.
Column codeColumn(size_t rows, uint32_t seed) {
    const std::vector<std::string> codes = {"ACY", "acy", "ABQ", "ATL", "ÄCY", "BOS", "BOSTON", "ORD", "O'HARE",
                                            "Chicago", "chicago", "CHICAGO ORD", "LAX", "LAS"};
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pick(0, codes.size() + 1);
    Column column;
    for (size_t row = 0; row < rows; ++row) {
        const size_t k = pick(random);
        if (k == codes.size()) column.push_back(std::nullopt);
        else if (k == codes.size() + 1) column.push_back(std::string());
        else column.push_back(codes[k]);
    }
    return column;
}

const std::vector<std::string> kQueries = {"ACY", "acx", "ABQ", "BOST", "bostn", "chicago", "Chicag0 ord",
                                           "ord", "o'hare", "LAX", "äcy", "zzz", "LA"};

TEST(FuzzyColumnIndex, AnswersAsOneEntryPerRow) {
    const Column column = codeColumn(3000, 11);
    auto perRow = perRowTree(column);
    auto distinct = distinctIndex(column);
    ASSERT_TRUE(distinct);
    EXPECT_EQ(distinct->entryCount(), perRow->entryCount());
    EXPECT_LE(distinct->distinctCount(), 13u);  // "ACY" and "acy" are one text
    expectSameAnswers(*perRow, *distinct, kQueries);
}

TEST(FuzzyColumnIndex, ManyDistinctTextsAnswerAsOneEntryPerRow) {
    Column column;
    for (const std::string& text : hmt_test::randomTexts(2500, 5, 1, 7)) column.push_back(text);
    auto perRow = perRowTree(column);
    auto distinct = distinctIndex(column);
    ASSERT_TRUE(distinct);
    expectSameAnswers(*perRow, *distinct, {"abc", "cab", "aaaa", "b", "abcabca"});
}

TEST(FuzzyColumnIndex, ChangedRowsAnswerAsAFreshBuild) {
    Column column = codeColumn(2000, 3);
    auto distinct = distinctIndex(column);
    ASSERT_TRUE(distinct);
    // New texts, texts moving to other rows, texts emptied and rows past the end.
    const std::vector<std::pair<size_t, std::optional<std::string>>> edits = {
        {5, std::string("ACZ")},   {6, std::string("acy")}, {7, std::string()},   {8, std::nullopt},
        {1999, std::string("Brand new")}, {2003, std::string("ORD")}, {5, std::string("ACY")}, {9, std::string("ACZ")}};
    for (const auto& [row, text] : edits) {
        if (row >= column.size()) column.resize(row + 1, std::string());
        distinct->replaceRow(row, cellOf(column[row]), cellOf(text));
        column[row] = text;
    }
    auto fresh = perRowTree(column);
    EXPECT_EQ(distinct->entryCount(), fresh->entryCount());
    std::vector<std::string> queries = kQueries;
    queries.insert(queries.end(), {"ACZ", "brand new", "brand"});
    expectSameAnswers(*fresh, *distinct, queries);
}

// Most rows changed in a batch whose runs of rows, each on a thread of its
// own, start and end inside the index's blocks of rows (blocks moved off
// their first rows by an insertion, too), with rows past the end: the index
// answers as a fresh build over the changed column.
TEST(FuzzyColumnIndex, ManyRowsChangedInRunsAnswerAsAFreshBuild) {
    Column column = codeColumn(50000, 5);
    auto distinct = distinctIndex(column);
    ASSERT_TRUE(distinct);
    distinct->shiftRows(RowShift::insertion(100, 7));
    column.insert(column.begin() + 100, 7, std::string());
    Column changed = column;
    changed.resize(column.size() + 9, std::string());
    for (size_t row = 0; row < changed.size(); ++row) {
        if (row % 5 == 4) continue;
        if (row % 97 == 0) changed[row] = std::string();
        else if (row >= column.size()) changed[row] = std::string("Past ") + (row % 2 ? "end" : "END");
        else if (changed[row] && !changed[row]->empty()) changed[row] = *changed[row] + "X";
        else changed[row] = std::string("ACY");
    }
    const uint64_t bounds[] = {0, 10000, 16390, 32768, 40001, UINT64_MAX};
    {
        FuzzyColumnIndex::Batch batch(*distinct);
        std::vector<std::thread> runs;
        for (size_t r = 0; r + 1 < std::size(bounds); ++r) {
            runs.emplace_back([&, first = bounds[r], end = bounds[r + 1]] {
                FuzzyColumnIndex::Batch::Run run = batch.run(first, end);
                // Equal texts share an id within the run, as a write's record gives them.
                std::map<std::string, uint32_t> ids;
                for (uint64_t row = first; row < std::min<uint64_t>(end, changed.size()); ++row) {
                    const std::optional<std::string> was = row < column.size() ? column[row] : std::string();
                    if (was == changed[row]) continue;
                    const std::string text = changed[row] ? *changed[row] : std::string("#");
                    const uint32_t id = row % 3 ? ids.emplace(text, uint32_t(ids.size())).first->second
                                                : FuzzyColumnIndex::kNoId;
                    run.take(row, id, cellOf(changed[row]));
                }
            });
        }
        for (std::thread& run : runs) run.join();
    }
    auto fresh = perRowTree(changed);
    EXPECT_EQ(distinct->entryCount(), fresh->entryCount());
    std::vector<std::string> queries = kQueries;
    queries.insert(queries.end(), {"ACYX", "ordx", "past end", "past en"});
    expectSameAnswers(*fresh, *distinct, queries);
}

TEST(FuzzyColumnIndex, NoTextGivesNoIndex) {
    EXPECT_EQ(distinctIndex({std::nullopt, std::string(), std::nullopt}), nullptr);
}

}  // namespace
