// The index-first search engine on a small sheet with a header row and
// hidden rows: its finds against a plain read of the same columns with and
// without indexes, range finds, type detection and coverage figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

#include "spreadsheet/services/indexing/index_manager_adapter.h"
#include "spreadsheet/services/indexing/index_text.h"
#include "spreadsheet/services/search/search_engine_enhanced.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet::services::search;
using spreadsheet::core::types::CellType;
using spreadsheet::core::types::CellValue;
using spreadsheet::core::types::Date;
using spreadsheet::services::indexing::AsyncIndexManagerAdapter;
using spreadsheet::services::indexing::lowerText;
using spreadsheet::storage::Sheet;

namespace {

using Addresses = std::vector<CellAddress>;
using Columns = std::vector<uint64_t>;

CellValue text(const std::string& s) { return CellValue::fromText(s); }
CellValue num(double d) { return CellValue::fromNumberFormatted(d); }

// Hides rows 2, 7, 12, 17, 22, 27, 32 and 37 of the filled sheet; header row 0 stays visible.
// scan() and the engines must share this one rule, or the two sides of a comparison would cover
// different rows.
const SearchEngine::RowFilter kVisible = [](uint64_t row) { return row % 5 != 2; };

// Header row 0; texts in several cases with a number among them, numbers
// with a text among them, notes, dates and date-times, and a rarely filled column.
void fill(Sheet& sheet) {
    const std::vector<std::string> header = {"Name", "Amount", "Note", "When", "Extra"};
    for (size_t c = 0; c < header.size(); ++c) sheet.setCellValue(CellAddress(0, static_cast<int32_t>(c)), text(header[c]));
    // Row r takes entry r % 7, so row 1 holds "report" and row 7 "Report". "REPORT x" falls on
    // rows 2, 16, 23, 30 and 37, of which 2 and 37 are hidden.
    const std::vector<std::string> names = {"Report", "report", "REPORT x", "airport", "Ölfeld", "a*b", "Repo"};
    for (int32_t r = 1; r <= 40; ++r) {
        sheet.setCellValue(CellAddress(r, 0), r == 9 ? num(42) : text(names[static_cast<size_t>(r) % names.size()]));
        // Amounts run from 1.5 in row 1 to 60 in row 40. The text in row 13 makes the column
        // mixed, so an answer drawn from numbers alone would miss "n/a".
        sheet.setCellValue(CellAddress(r, 1), r == 13 ? text("n/a") : num(r * 1.5));
        // The test for 8 comes first because multiples of 8 are multiples of 4 too; swapped,
        // "report" would never be written here. Rows 8, 16, 24, 32 and 40 get "report", rows 4,
        // 12, 20, 28 and 36 get "Report", so the two spellings separate case-sensitive finds from
        // the others.
        sheet.setCellValue(CellAddress(r, 2), text(r % 8 == 0   ? "report"
                                                     : r % 4 == 0 ? "Report"
                                                                  : "note " + std::to_string(r)));
        // Days stop at 28, so each date is valid in whatever month it lands. Row 30 becomes 3 July
        // 2024 at 9:30: month 1 + 30 % 12 = 7, day 1 + 30 % 28 = 3.
        sheet.setCellValue(CellAddress(r, 3), r % 3 == 0 ? CellValue::fromDateTime({2024, 1 + r % 12, 1 + r % 28, 9, 30, 0})
                                                         : CellValue::fromDate(Date{2024, 1 + r % 12, 1 + r % 28}));
        if (r % 10 == 0) sheet.setCellValue(CellAddress(r, 4), text("report"));
    }
}

// Every visible cell of the listed columns whose display text matches.
Addresses scan(Sheet& sheet, const Columns& columns, const std::string& query, bool matchCase, bool entire) {
    // Hits are gathered column by column, with rows ascending inside a column. The callers compare
    // whole vectors, so the engine has to give this same order and not just the same set of cells.
    Addresses out;
    const std::string q = matchCase ? query : lowerText(query);
    const CellRange range = sheet.getDataRange();
    for (uint64_t column : columns) {
        for (int32_t r = range.start.row.value; r <= range.end.row.value; ++r) {
            if (!kVisible(static_cast<uint64_t>(r))) continue;
            const CellValue value = sheet.getCellValue(CellAddress(r, static_cast<int32_t>(column)));
            if (value.isEmpty()) continue;
            const std::string t = matchCase ? value.toString() : lowerText(value.toString());
            // An empty query would match each filled visible cell in substring mode, because
            // find("") returns 0. The engine answers an empty query with nothing, so such a query
            // must not be passed here for comparison.
            if (entire ? t == q : t.find(q) != std::string::npos) out.emplace_back(r, static_cast<int32_t>(column));
        }
    }
    return out;
}

// Chosen to part the ways of matching: "a*b" must be taken literally, since scan() uses a plain
// find; "1.5" is a whole cell in row 1 but also part of 31.5 in row 21; "Name" stands only in the
// header row, which index builds leave out; "zzz" matches nothing.
const std::vector<std::string> kQueries = {"report", "Report", "REPORT", "rep", "REPORT x", "42",  "1.5",
                                           "n/a",    "ölfeld", "Ö",      "a*b", "zzz",      "Name", "note 1"};

// Replaces the engine's column list and leaves the new one in place for the caller. The setting
// text only labels failures.
void expectFindsEqualScan(Sheet& sheet, EnhancedSearchEngine& engine, const Columns& columns, const char* setting) {
    engine.setIndexedColumns(columns);
    // The list is kept ascending without repeats; columns are answered in that order.
    const Columns listed = engine.getIndexedColumns();
    // is_sorted accepts repeats, so this checks the order alone. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    for (const std::string& query : kQueries) {
        // Four finds per query: case ignored or kept, each as part of a cell and as the whole
        // cell.
        for (bool matchCase : {false, true}) {
            for (bool entire : {false, true}) {
                EXPECT_EQ(engine.find(query, matchCase, entire), scan(sheet, listed, query, matchCase, entire))
                    << setting << ": '" << query << "' case=" << matchCase << " whole=" << entire;
            }
        }
    }
}

// A filled sheet with its own index manager and no indexes yet. Tests choose which columns to
// index, so each can mix columns answered by an index with columns that must be read.
struct Fixture {
    Fixture() : sheet("Data") {
        // Switched off before filling, so that the tests alone decide when an index is built or
        // marked dirty.
        sheet.setAutoIndexing(false);
        fill(sheet);
        sheet.setHeaderRow(true, 0);
        // The cast gives null if the sheet's manager is of another type; the first test asserts
        // that it is not.
        adapter = std::dynamic_pointer_cast<AsyncIndexManagerAdapter>(sheet.getIndexManager());
    }
    void indexColumns(EnhancedSearchEngine& engine, const Columns& columns) {
        // The second argument is the header row, the same row 0 that was set on the sheet.
        for (uint64_t column : columns) engine.buildColumnIndex(column, 0);
        // Builds go through the async manager, so a find made before this returns could meet an
        // index that is not finished. Waiting on the adapter also covers engines that reach it
        // through a ForwardingManager.
        adapter->getAsyncManager().waitForAll();
    }
    Sheet sheet;
    std::shared_ptr<AsyncIndexManagerAdapter> adapter;
};

// Another index manager in front of the sheet's own: the engine sees only
// the column index objects it hands out.
class ForwardingManager : public spreadsheet::services::indexing::IIndexManager {
public:
    // Shares ownership of the inner manager, so it lives at least as long as this wrapper.
    explicit ForwardingManager(std::shared_ptr<IIndexManager> inner) : inner_(std::move(inner)) {}
    using ColumnValues = spreadsheet::services::indexing::ColumnValues;
    using RowList = spreadsheet::services::indexing::RowList;

    void buildIndex(uint64_t c, const ColumnValues& v, int32_t h) override { inner_->buildIndex(c, v, h); }
    void rebuildIndex(uint64_t c, const ColumnValues& v, int32_t h) override { inner_->rebuildIndex(c, v, h); }
    void removeIndex(uint64_t c) override { inner_->removeIndex(c); }
    bool hasIndex(uint64_t c) override { return inner_->hasIndex(c); }
    std::optional<spreadsheet::services::indexing::IndexInfo> getIndexInfo(uint64_t c) override {
        return inner_->getIndexInfo(c);
    }
    spreadsheet::services::indexing::IColumnIndex* getColumnIndex(uint64_t c) override {
        // Counted before forwarding, so a request is recorded even when the inner manager has no
        // index for the column.
        ++indexRequests;
        return inner_->getColumnIndex(c);
    }
    void markDirty(uint64_t c) override { inner_->markDirty(c); }
    RowList searchExact(uint64_t c, const CellValue& v) override { return inner_->searchExact(c, v); }
    RowList searchRange(uint64_t c, const CellValue& a, const CellValue& b) override {
        return inner_->searchRange(c, a, b);
    }
    RowList searchPattern(uint64_t c, const std::string& p) override { return inner_->searchPattern(c, p); }
    RowList searchPrefix(uint64_t c, const std::string& p) override { return inner_->searchPrefix(c, p); }
    RowList searchContains(uint64_t c, const std::string& p) override { return inner_->searchContains(c, p); }
    bool buildHMTIndex(uint64_t c, const ColumnValues& v) override { return inner_->buildHMTIndex(c, v); }
    bool hasHMTIndex(uint64_t c) override { return inner_->hasHMTIndex(c); }
    void rebuildDirtyIndexes(const std::unordered_map<uint64_t, ColumnValues>& m) override {
        inner_->rebuildDirtyIndexes(m);
    }
    bool isAnyBuilding() override { return inner_->isAnyBuilding(); }
    double getOverallProgress() override { return inner_->getOverallProgress(); }
    spreadsheet::core::errors::OperationProgress getStatus() override { return inner_->getStatus(); }
    void setProgressCallback(ProgressCallback cb) override { inner_->setProgressCallback(std::move(cb)); }
    void setStatusCallback(StatusCallback cb) override { inner_->setStatusCallback(std::move(cb)); }
    void clearAll() override { inner_->clearAll(); }
    std::vector<uint8_t> serialize() override { return inner_->serialize(); }
    void deserialize(const std::vector<uint8_t>& b) override { inner_->deserialize(b); }
    void moveColumn(uint64_t a, uint64_t b) override { inner_->moveColumn(a, b); }
    void swapColumns(uint64_t a, uint64_t b) override { inner_->swapColumns(a, b); }
    void insertColumns(uint64_t at, uint64_t count,
                       std::unique_ptr<spreadsheet::services::indexing::TakenColumnIndexes> restored) override {
        // The taken indexes have a single owner, so they must be moved on; after the call this
        // wrapper no longer holds them.
        inner_->insertColumns(at, count, std::move(restored));
    }
    std::unique_ptr<spreadsheet::services::indexing::TakenColumnIndexes> deleteColumns(uint64_t at,
                                                                                        uint64_t count) override {
        return inner_->deleteColumns(at, count);
    }

    // Lets a test prove that the engine asked for index objects. Equal results alone would not
    // show it, since reading the cells gives the same answer.
    int indexRequests = 0;

private:
    std::shared_ptr<IIndexManager> inner_;
};

}  // namespace

TEST(EnhancedSearchEngineTest, FindsEqualAReadOfTheListedColumns) {
    Fixture f;
    ASSERT_NE(f.adapter, nullptr);

    // The first three arguments are those the base SearchEngine takes; the fourth is the manager
    // for the index-first finds. Null in both places leaves reading the sheet as the one way to
    // answer.
    EnhancedSearchEngine unindexed(f.sheet, nullptr, kVisible, nullptr, f.sheet);
    expectFindsEqualScan(f.sheet, unindexed, {0, 2}, "no index manager");

    // The second argument stays null, so the adapter is reached through the fourth alone.
    EnhancedSearchEngine engine(f.sheet, nullptr, kVisible, f.adapter, f.sheet);
    f.indexColumns(engine, {0, 1, 2});
    ASSERT_TRUE(engine.isColumnIndexed(0));
    // Column 3 is left without an index on purpose: the list {0, 1, 2, 3} below then mixes indexed
    // and unindexed columns in one find.
    ASSERT_FALSE(engine.isColumnIndexed(3));
    // Built from the column's values (below the header row).
    auto* index = f.adapter->getColumnIndex(2);
    ASSERT_NE(index, nullptr);
    auto rows = index->searchExact(text("report"));
    std::sort(rows.begin(), rows.end());
    // Index rows count from the first row below the header, so sheet row 8 is 7 here. Row 32
    // appears as 31 although it is hidden: the index knows nothing of the row filter, and the
    // engine has to drop such rows itself. The rows with "Report" are absent because this lookup
    // keeps case.
    EXPECT_EQ(rows, (spreadsheet::services::indexing::RowList{7, 15, 23, 31, 39}));
    expectFindsEqualScan(f.sheet, engine, {0, 1, 2, 3}, "clean indexes");

    // Edits leave the edited columns' indexes dirty: those columns are read.
    f.sheet.setCellValue(CellAddress(3, 0), text("fresh report"));
    // Both edits change answers that a stale index would get wrong. Row 3 held "airport" and now
    // contains "report"; row 4 of column 2 held "Report" and must no longer match that spelling
    // when case counts.
    f.sheet.setCellValue(CellAddress(4, 2), text("REPORT"));
    // What the sheet does on edits when it keeps its indexes itself.
    f.adapter->markDirty(0);
    // The fixture switched automatic indexing off, so the dirty marks have to be set by hand for
    // both edited columns.
    f.adapter->markDirty(2);
    expectFindsEqualScan(f.sheet, engine, {0, 2}, "dirty indexes");
    engine.rebuildIndexes();
    // The dirty flag is checked only after the wait, when the rebuilds are done.
    f.adapter->getAsyncManager().waitForAll();
    EXPECT_FALSE(f.adapter->getAsyncManager().isDirty(0));
    expectFindsEqualScan(f.sheet, engine, {0, 2}, "rebuilt indexes");

    engine.setUseIndexes(false);
    // The unsorted list with a repeat goes in here; the next check shows it stored as {0, 2}, so
    // column 2 is not answered twice.
    expectFindsEqualScan(f.sheet, engine, {2, 0, 2}, "indexes switched off");
    EXPECT_EQ(engine.getIndexedColumns(), (Columns{0, 2}));
}

TEST(EnhancedSearchEngineTest, ColumnIndexObjectsAloneAnswerAsAReadDoes) {
    Fixture f;
    // This object is not an AsyncIndexManagerAdapter, so a cast to that type gives null and the
    // async manager cannot be reached through it.
    auto forwarding = std::make_shared<ForwardingManager>(f.adapter);
    EnhancedSearchEngine engine(f.sheet, nullptr, kVisible, forwarding, f.sheet);
    f.indexColumns(engine, {1, 2});
    // Column 2 holds only texts: its text index answers every case and
    // exact lookup, and whole cells ignoring case are read.
    expectFindsEqualScan(f.sheet, engine, {1, 2}, "column indexes only");
    // Guards the comparison above: without it the test would also pass if the engine had merely
    // read the cells.
    EXPECT_GT(forwarding->indexRequests, 0);
}

TEST(EnhancedSearchEngineTest, WithoutAListTheBaseEngineAnswers) {
    Fixture f;
    EnhancedSearchEngine engine(f.sheet, f.adapter, kVisible, f.adapter, f.sheet);
    f.indexColumns(engine, {0, 2});
    // Built with the same three arguments as the engine's base part, so any difference in the
    // answers comes from the index-first layer.
    SearchEngine base(f.sheet, f.adapter, kVisible);
    for (const char* query : {"report", "Report", "1.5"}) {
        EXPECT_EQ(engine.find(query, false, false), base.find(query, false, false)) << query;
        EXPECT_EQ(engine.find(query, true, true), base.find(query, true, true)) << query;
    }
    engine.setIndexedColumns({0});
    // With the list {0} the engine would answer from column 0 alone. Matching the base again,
    // which also finds "report" in columns 2 and 4, shows that clearing removes the restriction.
    engine.clearIndexedColumns();
    EXPECT_EQ(engine.find("report", false, false), base.find("report", false, false));

    // An empty query finds nothing, with or without a list.
    EXPECT_TRUE(engine.find("", false, false).empty());
    EXPECT_TRUE(engine.findAll("", SearchFlags{}).empty());
    // Column 9 lies beyond the five filled ones, so the list also holds a column without cells.
    engine.setIndexedColumns({0, 9});
    EXPECT_TRUE(engine.find("", false, false).empty());
}

TEST(EnhancedSearchEngineTest, FindAllReportsHitsOfTheListedColumnsAsTheBaseDoes) {
    Fixture f;
    EnhancedSearchEngine engine(f.sheet, nullptr, kVisible, f.adapter, f.sheet);
    f.indexColumns(engine, {0, 1, 2});
    SearchEngine base(f.sheet, nullptr, kVisible);
    // Column 4 has no index, so the second list joins an indexed column with one that must be
    // read.
    for (const Columns& columns : {Columns{0, 2}, Columns{0, 4}}) {
        engine.setIndexedColumns(columns);
        // "1.5" occurs in neither list's columns, so both sides must come out empty for it; the
        // number column 1 is searched by the base but filtered out below.
        for (const char* query : {"report", "REPORT", "Report", "rep", "1.5", "x"}) {
            for (bool matchCase : {false, true}) {
                for (bool entire : {false, true}) {
                    SearchFlags flags;
                    flags.matchCase = matchCase;
                    flags.matchEntireCell = entire;
                    std::vector<SearchResult> expected = base.findAll(query, flags);
                    // The base searches all columns, so hits outside the list are dropped.
                    // erase_if keeps the order of the rest, which lets the loop below compare hit
                    // by hit.
                    std::erase_if(expected, [&](const SearchResult& hit) {
                        return std::find(columns.begin(), columns.end(), hit.address.column.value) == columns.end();
                    });
                    const std::vector<SearchResult> found = engine.findAll(query, flags);
                    // Must be an ASSERT: the loop below indexes both vectors by the size of one.
                    ASSERT_EQ(found.size(), expected.size()) << query << " case=" << matchCase << " whole=" << entire
                                                             << " columns " << columns.back();
                    for (size_t i = 0; i < found.size(); ++i) {
                        EXPECT_EQ(found[i].address, expected[i].address) << query;
                        EXPECT_EQ(found[i].matchedText, expected[i].matchedText) << query;
                    }
                }
            }
        }
    }
    // A non-empty answer through the indexes, with the matched part cut from the cell.
    engine.setIndexedColumns({0, 2});
    const auto hits = engine.findAll("REP", SearchFlags{});
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].address, CellAddress(1, 0));
    // The matched text has the cell's spelling, not the query's: "REP" found "report" in row 1.
    EXPECT_EQ(hits[0].matchedText, "rep");
}

TEST(EnhancedSearchEngineTest, FindInRangeByIndexAndByReading) {
    Fixture f;
    EnhancedSearchEngine engine(f.sheet, nullptr, kVisible, f.adapter, f.sheet);
    f.indexColumns(engine, {0, 1, 3});

    // The reference answer for one column. Both bounds must have the same type, since only the
    // type of low is tested. Cells of another type never count, which keeps out the header and the
    // "n/a" in row 13.
    auto expected = [&](uint64_t column, const CellValue& low, const CellValue& high) {
        Addresses out;
        for (int32_t r = 0; r <= 40; ++r) {
            if (!kVisible(static_cast<uint64_t>(r))) continue;
            const CellValue v = f.sheet.getCellValue(CellAddress(r, static_cast<int32_t>(column)));
            bool in = false;
            if (low.type() == CellType::Number && v.type() == CellType::Number) {
                in = low.asNumber() <= v.asNumber() && v.asNumber() <= high.asNumber();
            } else if (low.type() == CellType::Date && v.type() == CellType::Date) {
                // std::tie keeps references into its argument, so a key may be used only within
                // the expression that made it.
                auto key = [](const Date& d) { return std::tie(d.year, d.month, d.day); };
                in = key(low.asDate()) <= key(v.asDate()) && key(v.asDate()) <= key(high.asDate());
            } else if (low.type() == CellType::DateTime && v.type() == CellType::DateTime) {
                // Named copies are needed here because std::tie takes only lvalues and refers to
                // their fields.
                const auto d = v.asDateTime();
                const auto a = low.asDateTime();
                const auto b = high.asDateTime();
                in = std::tie(a.year, a.month, a.day) <= std::tie(d.year, d.month, d.day) &&
                     std::tie(d.year, d.month, d.day) <= std::tie(b.year, b.month, b.day);
            }
            if (in) out.emplace_back(r, static_cast<int32_t>(column));
        }
        return out;
    };

    // Number columns remembered by their index builds; the index alone answers.
    const Addresses numbers = expected(1, num(6), num(30));
    // Both bounds are inclusive: 6 is row 4 and 30 is row 20. Without hidden rows 7, 12 and 17 and
    // the text in row 13, thirteen rows remain. The check also keeps the comparisons below from
    // passing on two empty lists.
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(engine.findInRange(false, num(6), num(30)), numbers);
    // With true the result is the same for an indexed number column, but the date find below comes
    // back empty.
    EXPECT_EQ(engine.findInRange(true, num(6), num(30)), numbers);

    // Dates by reading; date-times by their date part, never raising.
    engine.setIndexedColumns({3});
    const CellValue from = CellValue::fromDate({2024, 3, 1});
    const CellValue to = CellValue::fromDate({2024, 8, 31});
    EXPECT_EQ(engine.findInRange(false, from, to), expected(3, from, to));
    EXPECT_TRUE(engine.findInRange(true, from, to).empty());
    // The bounds carry odd times on purpose: 23:00 and midnight must not matter, as only the date
    // part is compared.
    const CellValue fromTime = CellValue::fromDateTime({2024, 3, 1, 23, 0, 0});
    const CellValue toTime = CellValue::fromDateTime({2024, 8, 31, 0, 0, 0});
    const Addresses times = expected(3, fromTime, toTime);
    // Rows 3, 15 and 39 fall in April and rows 6, 18 and 30 in July; row 27 would be in April too
    // but is hidden.
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(engine.findInRange(false, fromTime, toTime), times);

    // Each case must give an empty answer. An exception would fail the test as well, so this also
    // checks that odd bounds do not raise.
    struct Bad {
        const char* name;
        Columns columns;
        CellValue low;
        CellValue high;
    };
    const std::vector<Bad> bad = {
        {"number and text bounds", {1}, num(1), text("z")},
        {"min above max", {1}, num(30), num(6)},
        {"empty bounds", {1}, CellValue(), CellValue()},
        {"column beyond the sheet", {50}, num(1), num(100)},
    };
    for (const Bad& b : bad) {
        engine.setIndexedColumns(b.columns);
        EXPECT_TRUE(engine.findInRange(false, b.low, b.high).empty()) << b.name;
    }
    engine.setIndexedColumns({1});
    engine.setUseIndexes(false);
    // Range finds differ from find() here: with indexes off they return nothing, while find()
    // falls back to reading the cells.
    EXPECT_TRUE(engine.findInRange(false, num(6), num(30)).empty());
}

TEST(EnhancedSearchEngineTest, TypeDetectionCountsTheFirstHundredValues) {
    Sheet sheet("Types");
    for (int32_t r = 0; r < 150; ++r) {
        // Over all 150 rows there are 90 texts and 60 numbers, so counting past the first hundred
        // would turn the answer to Text.
        const bool number = r < 100 && r % 5 < 3;  // 60 numbers, 40 texts, then 50 texts
        sheet.setCellValue(CellAddress(r, 0), number ? num(r) : text("t"));
        // The first hundred rows split 50 to 50, and row 0 is a text, so the tie goes to Text.
        sheet.setCellValue(CellAddress(r, 1), r % 2 == 0 ? text("t") : CellValue::fromBoolean(true));
    }
    EnhancedSearchEngine engine(sheet, nullptr, {}, nullptr, sheet);
    EXPECT_EQ(engine.detectColumnType(0), static_cast<int32_t>(CellType::Number));
    EXPECT_EQ(engine.detectColumnType(1), static_cast<int32_t>(CellType::Text)) << "a tie keeps the first";
    EXPECT_EQ(engine.detectColumnType(5), static_cast<int32_t>(CellType::Text)) << "no values";
}

TEST(EnhancedSearchEngineTest, IndexStatisticsReportCoverageOfTheSearchedColumns) {
    // NaN is unequal to itself, so the untouched default has to be checked with isnan.
    EXPECT_TRUE(std::isnan(SearchIndexStats{}.coverage));
    Fixture f;
    EnhancedSearchEngine engine(f.sheet, nullptr, kVisible, f.adapter, f.sheet);
    f.indexColumns(engine, {0, 1});
    engine.setIndexedColumns({0, 1, 3, 4});
    SearchIndexStats stats = engine.getIndexStatistics();
    EXPECT_EQ(stats.totalColumns, 5u);
    EXPECT_EQ(stats.indexedColumnCount, 2u);
    EXPECT_EQ(stats.searchColumns, 4u);
    EXPECT_TRUE(stats.indexSearchEnabled);
    // Two of the four listed columns have an index: 2 / 4 = 0.5.
    EXPECT_DOUBLE_EQ(stats.coverage, 0.5);

    engine.clearIndexedColumns();
    engine.setUseIndexes(false);
    stats = engine.getIndexStatistics();
    EXPECT_EQ(stats.searchColumns, 5u);
    EXPECT_FALSE(stats.indexSearchEnabled);
    // Without a list all five columns count as searched, giving 2 / 5 = 0.4. Switching indexes off
    // changes the flag but not the coverage, which counts existing indexes and not their use.
    EXPECT_DOUBLE_EQ(stats.coverage, 0.4);

    EnhancedSearchEngine none(f.sheet, nullptr, {}, nullptr, f.sheet);
    stats = none.getIndexStatistics();
    EXPECT_EQ(stats.indexedColumnCount, 0u);
    // No manager means 0 of 5 columns, a real zero and not the NaN of an unfilled result.
    EXPECT_DOUBLE_EQ(stats.coverage, 0.0);
}
