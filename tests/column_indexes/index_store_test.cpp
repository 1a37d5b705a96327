// The per-sheet index store: builds per column type, searches, column moves
// and the payload with its exact bytes, short and corrupt forms.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "index_values.h"
#include "store_checks.h"
#include "spreadsheet/services/indexing/compact_indexes.h"
#include "spreadsheet/services/indexing/fuzzy_column_index.h"
#include "support/messages.h"

using namespace spreadsheet::services::indexing;
using namespace index_test;
using tamborix::test::messageOf;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

std::vector<CellValue> numbers(std::initializer_list<double> items) {
    std::vector<CellValue> out;
    for (double d : items) out.push_back(num(d));
    return out;
}

}  // namespace

TEST(IndexStoreTest, ABuildReplacesEveryStructureOfTheColumn) {
    IndexManager store;
    store.buildColumnIndex(3, numbers({1, 2}), 3, false);
    store.buildColumnIndex(3, texts({"x", "y"}), 2, false);
    EXPECT_EQ(store.valueType(3), 2);
    EXPECT_EQ(store.rangeIndex(3), nullptr);
    ASSERT_NE(store.textKeyIndex(3), nullptr);
    EXPECT_EQ(store.searchExact(3, num(1)), Rows{});

    // Blocks from an earlier build never answer after a rebuild without them.
    store.buildColumnIndexWithBlocks(4, texts({"old", "new"}), 2);
    store.buildColumnIndex(4, texts({"new", "old"}), 2, false);
    EXPECT_EQ(store.textBlockCount(4), 0u);
    EXPECT_EQ(store.searchExact(4, text("old")), Rows{1});

    store.markDirty(4);
    EXPECT_TRUE(store.isDirty(4));
    store.buildColumnIndex(4, texts({"a"}), 2, false);
    EXPECT_FALSE(store.isDirty(4));
    EXPECT_FALSE(store.isDirty(99));
}

TEST(IndexStoreTest, TextBlocksCoverTheColumnInRunsOf64) {
    std::vector<CellValue> values;
    for (int i = 0; i < 130; ++i) values.push_back(text(i % 50 == 0 ? "Match" : "v" + std::to_string(i)));
    IndexManager store;
    store.buildColumnIndexWithBlocks(0, values, 2);
    const auto* blocks = store.textBlocks(0);
    ASSERT_NE(blocks, nullptr);
    ASSERT_EQ(blocks->size(), 3u);
    EXPECT_EQ((*blocks)[0].baseRow(), 0);
    EXPECT_EQ((*blocks)[1].baseRow(), 64);
    EXPECT_EQ((*blocks)[2].baseRow(), 128);
    EXPECT_EQ((*blocks)[2].entryCount(), 2);
    // Exact searches are answered by the blocks: verified, any case.
    EXPECT_EQ(sorted(store.searchExact(0, text("MATCH"))), (Rows{0, 50, 100}));
}

TEST(IndexStoreTest, SearchesOfTheWrongKindFindNothing) {
    IndexManager store;
    store.buildColumnIndex(0, texts({"1", "2"}), 2, false);
    store.buildColumnIndex(1, numbers({1, 2}), 3, false);
    store.buildColumnIndex(2, {CellValue::fromBoolean(true)}, 4, false);
    store.buildColumnIndexWithBlocks(3, texts({"1"}), 2);
    EXPECT_EQ(store.searchExact(0, num(1)), Rows{});
    EXPECT_EQ(store.searchExact(1, text("1")), Rows{});
    EXPECT_EQ(store.searchExact(2, text("true")), Rows{});
    EXPECT_EQ(store.searchExact(3, num(1)), Rows{});
    EXPECT_EQ(store.searchExact(1, num(2)), Rows{1});
    EXPECT_EQ(store.searchExact(2, CellValue::fromBoolean(true)), Rows{0});
    EXPECT_EQ(store.searchRange(1, num(0), num(1.5)), Rows{0});
    EXPECT_EQ(store.searchRange(0, num(0), num(9)), Rows{});
}

TEST(IndexStoreTest, PrefixAndContainsCandidatesIncludeEveryMatch) {
    std::mt19937 random(3);
    std::vector<CellValue> values;
    std::vector<std::string> stored;
    for (int i = 0; i < 500; ++i) {
        std::string s;
        for (size_t n = random() % 6; n > 0; --n) s += "abAB"[random() % 4];
        values.push_back(text(s));
        stored.push_back(s);
    }
    IndexManager store;
    store.buildColumnIndex(0, values, 2, false);
    for (const std::string prefix : {"a", "B", "ab", "aBa", "bbbb"}) {
        const Rows candidates = store.searchPrefix(0, prefix);
        EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
        for (size_t i = 0; i < stored.size(); ++i) {
            std::string lower = stored[i];
            for (char& c : lower) c = static_cast<char>(std::tolower(c));
            std::string lowerPrefix = prefix;
            for (char& c : lowerPrefix) c = static_cast<char>(std::tolower(c));
            if (lower.starts_with(lowerPrefix)) {
                EXPECT_TRUE(std::binary_search(candidates.begin(), candidates.end(), i)) << prefix << " " << stored[i];
            }
        }
    }
    const Rows all = store.searchContains(0, "b");
    EXPECT_EQ(all.size(), static_cast<size_t>(std::count_if(stored.begin(), stored.end(), [](auto& s) { return !s.empty(); })));
    EXPECT_EQ(store.searchContains(0, ""), Rows{});
}

TEST(IndexStoreTest, PayloadHasTheExactLayout) {
    IndexManager store;
    store.buildColumnIndex(0, {CellValue::fromBoolean(true), CellValue::fromBoolean(false)}, 4, false);
    store.buildColumnIndex(1, std::vector<CellValue>{}, 3, false);
    const Bytes boolForm = store.boolIndex(0)->serialize();
    const Bytes emptyRange = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 3, 0, 0, 0, 0};
    EXPECT_EQ(store.serialize(), concat({{1}, u32(2), u32(0), {4, 3}, u32(boolForm.size()), boolForm,
                                         u32(1), {3, 0}, u32(13), emptyRange}));
}

TEST(IndexStoreTest, PayloadRoundTripsEveryKind) {
    IndexManager store;
    store.buildColumnIndex(0, numbers({3, 1, 2}), 3, false);
    store.buildColumnIndex(1, texts({"Apple", "pear", "apple"}), 2, false);
    store.buildColumnIndex(2, {CellValue::fromBoolean(false), CellValue::fromBoolean(true)}, 4, false);
    store.buildColumnIndex(5, texts({"x"}), 8, false);  // a type without a structure
    store.buildColumnIndexWithBlocks(7, texts({"x"}), 2);
    store.removeColumn(7);
    const Bytes payload = store.serialize();

    IndexManager back;
    back.buildColumnIndex(9, numbers({1}), 3, false);  // stale: the payload replaces it
    back.markDirty(0);
    back.deserialize(payload);
    EXPECT_EQ(back.recordedColumns(), (std::vector<uint64_t>{0, 1, 2, 5}));
    EXPECT_EQ(back.valueType(5), 8);
    EXPECT_FALSE(back.hasStructure(5));
    EXPECT_FALSE(back.hasStructure(9));
    EXPECT_FALSE(back.isDirty(0));
    EXPECT_EQ(back.searchRange(0, num(2), num(3)), (Rows{0, 2}));
    EXPECT_EQ(sorted(back.searchExact(1, text("APPLE"))), (Rows{0, 2}));
    EXPECT_EQ(back.searchExact(2, CellValue::fromBoolean(true)), Rows{1});
    EXPECT_EQ(back.serialize(), payload);
}

TEST(IndexStoreTest, ColumnsWithOnlyTextBlocksComeBackDirty) {
    // A text column with blocks but no key index is written as a blocks record;
    // blocks hold no bytes, so the column is rebuilt after reading.
    IndexManager store;
    store.buildColumnIndex(1, numbers({4}), 3, false);
    IndexManager blocksOnly;
    const Bytes payload = concat({{1}, u32(2), u32(2), {2, 1, 0, 1}, u32(1), {3, 0}, u32(25),
                                  store.rangeIndex(1)->serialize()});
    blocksOnly.deserialize(payload);
    EXPECT_TRUE(blocksOnly.isDirty(2));
    EXPECT_EQ(blocksOnly.valueType(2), 2);
    EXPECT_FALSE(blocksOnly.hasStructure(2));
    EXPECT_EQ(blocksOnly.searchExact(1, num(4)), Rows{0});  // the record after it is read
    // What the writer writes for such a column reads back the same way.
    IndexManager again;
    again.deserialize(blocksOnly.serialize());
    EXPECT_EQ(again.searchExact(1, num(4)), Rows{0});
}

TEST(IndexStoreTest, ShortOddAndCorruptPayloads) {
    IndexManager store;
    store.buildColumnIndex(0, numbers({1}), 3, false);
    const Bytes before = store.serialize();

    store.deserialize({1, 0, 0, 0});
    store.deserialize({2, 0, 0, 0, 0});
    EXPECT_EQ(store.serialize(), before);

    // An eight-byte range form or one without values: dirty, no range index.
    IndexManager old;
    old.deserialize(concat({{1}, u32(2), u32(0), {3, 0}, u32(8), {0, 0, 0, 0, 0, 0, 0, 0},
                            u32(1), {5, 0}, u32(13), {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}}));
    for (uint64_t column : {0u, 1u}) {
        EXPECT_TRUE(old.isDirty(column));
        EXPECT_EQ(old.rangeIndex(column), nullptr);
    }

    // N of 3 with two records: both are read. A cut record keeps what came before.
    IndexManager cut;
    const Bytes full = store.serialize();
    Bytes twoRecords = concat({{1}, u32(3), u32(4), {1, 255}});
    twoRecords.insert(twoRecords.end(), full.begin() + 5, full.end());
    cut.deserialize(twoRecords);
    EXPECT_EQ(cut.recordedColumns(), (std::vector<uint64_t>{0, 4}));
    IndexManager partial;
    partial.deserialize(Bytes(twoRecords.begin(), twoRecords.end() - 3));
    EXPECT_EQ(partial.recordedColumns(), (std::vector<uint64_t>{0, 4}));
    EXPECT_EQ(partial.rangeIndex(0), nullptr);

    // A corrupt inner form raises its reader's error.
    IndexManager corrupt;
    EXPECT_EQ(messageOf([&] { corrupt.deserialize(concat({{1}, u32(1), u32(0), {2, 2}, u32(4), {0, 0, 0, 0}})); }),
              "Invalid ART index data: too short");
    EXPECT_EQ(messageOf([&] { corrupt.deserialize(concat({{1}, u32(1), u32(0), {4, 3}, u32(2), {0, 0}})); }),
              "Invalid BoolIndex data: too short");
    // Refused part-way, a payload leaves the store as it was.
    EXPECT_THROW(store.deserialize(concat({{1}, u32(2), u32(7), {1, 255}, u32(1), {4, 3}, u32(2), {0, 0}})),
                 std::exception);
    EXPECT_EQ(store.serialize(), before);
}

TEST(IndexStoreTest, MovesAndSwapsCarryEveryTable) {
    IndexManager store;
    store.buildColumnIndex(1, numbers({1}), 3, false);
    store.buildColumnIndex(3, texts({"t"}), 2, false);
    store.markDirty(3);
    store.moveColumn(1, 3);
    EXPECT_EQ(store.recordedColumns(), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(store.valueType(2), 2);
    EXPECT_TRUE(store.isDirty(2));
    EXPECT_EQ(store.valueType(3), 3);
    EXPECT_FALSE(store.hasStructure(1));

    store.moveColumn(3, 0);
    EXPECT_EQ(store.recordedColumns(), (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(store.valueType(0), 3);
    EXPECT_EQ(store.valueType(3), 2);

    IndexManager one;
    one.buildColumnIndex(0, numbers({1}), 3, false);
    one.swapColumns(0, 5);
    EXPECT_EQ(one.recordedColumns(), std::vector<uint64_t>{5});
    EXPECT_EQ(one.searchExact(5, num(1)), Rows{0});
    one.swapColumns(5, 0);
    EXPECT_EQ(one.recordedColumns(), std::vector<uint64_t>{0});
}

// What clears a column's dirty flag decides whether its fuzzy index holds
// the cells: a build of the structures from the values leaves it behind
// them, unless it was built after the column's last change; a patch (which
// brings it along) leaves it where it stood. Where it stands goes with the
// column wherever the column moves, and through a payload read.
TEST(IndexStoreTest, AFuzzyIndexIsBehindItsCellsOnceABuildOfTheStructuresCleansItsColumn) {
    constexpr uint64_t kColumn = 2;
    const auto fuzzy = [](IndexManager& store) {
        FuzzyColumnIndex::Builder builder;
        builder.add(0, text("a"));
        store.setFuzzyIndex(kColumn, builder.finish());
    };
    const auto build = [](IndexManager& store) { store.buildColumnIndex(kColumn, texts({"b"}), 2, false); };
    const auto dirty = [](IndexManager& store) { store.markDirty(kColumn); };
    const auto patched = [](IndexManager& store) { store.setDirty(kColumn, false); };
    using Step = std::function<void(IndexManager&)>;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool behind;
        uint64_t at = kColumn;
    };
    const Case cases[] = {
        {"built while clean", {fuzzy, build}, false},
        {"changed, then built", {fuzzy, dirty, build}, true},
        {"changed, fuzzy index built, then built", {dirty, fuzzy, build}, false},
        {"fuzzy index built, changed again, then built", {dirty, fuzzy, dirty, build}, true},
        {"changed, then patched", {fuzzy, dirty, patched}, false},
        {"behind, changed and patched", {fuzzy, dirty, build, dirty, patched}, true},
        {"behind, fuzzy index built again", {fuzzy, dirty, build, fuzzy}, false},
        {"behind, fuzzy index removed", {fuzzy, dirty, build, [](IndexManager& s) { s.removeFuzzyIndex(kColumn); }},
         false},
        {"changed, structures taken from the cache",
         {fuzzy, dirty,
          [](IndexManager& s) {
              s.removeIndexes(kColumn);
              s.recordValueType(kColumn, 2);
          }},
         true},
        {"changed, structures scanned", {fuzzy, dirty, [](IndexManager& s) { s.adoptColumn(kColumn, 2, {}); }}, true},
        {"changed, payload read",
         {fuzzy, dirty, [](IndexManager& s) { s.deserialize(s.serialize()); }},
         true},
        {"behind, column moved", {fuzzy, dirty, build, [](IndexManager& s) { s.moveColumn(kColumn, 5); }}, true, 5},
        {"behind, column deleted and put back",
         {fuzzy, dirty, build,
          [](IndexManager& s) {
              IndexManager taken;
              s.deleteColumns(kColumn, 1, &taken);
              s.insertColumns(kColumn, 1);
              s.placeColumns(kColumn, std::move(taken));
          }},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexManager store;
        build(store);
        for (const Step& step : c.steps) step(store);
        EXPECT_EQ(store.fuzzyIndexBehind(c.at), c.behind);
        if (c.at != kColumn) {
            EXPECT_FALSE(store.fuzzyIndexBehind(kColumn));
        }
    }
}

// The copy a column is written from, made in pieces: over several spans of
// rows it writes the bytes the live column writes, for each kind of
// structure; asked to stop before its last piece it gives nothing, and a
// stop never asked leaves the live column as it was.
TEST(IndexStoreTest, CopyForWritingIsWholeOrNothing) {
    const size_t rows = 3 * SortedKeyRows::kSpanRows + 17;
    std::vector<CellValue> numberValues, textValues, boolValues;
    for (size_t r = 0; r < rows; ++r) {
        numberValues.push_back(num(static_cast<double>(r % 977)));
        textValues.push_back(text("t" + std::to_string(r % 1013)));
        boolValues.push_back(CellValue::fromBoolean(r % 3 == 0));
    }
    IndexManager store;
    store.buildColumnIndex(0, numberValues, 3, false);
    store.buildColumnIndex(1, textValues, 2, true);
    store.buildColumnIndex(2, boolValues, 4, false);
    const auto written = [](const IndexManager& from, uint64_t column) {
        Bytes out;
        from.serializeColumnTo(column, *from.valueType(column), [&](uint64_t offset, const uint8_t* data, size_t size) {
            if (out.size() < offset + size) out.resize(offset + size);
            std::copy(data, data + size, out.begin() + static_cast<std::ptrdiff_t>(offset));
        }, 0);
        return out;
    };
    for (uint64_t column : {0u, 1u, 2u}) {
        SCOPED_TRACE(column);
        const Bytes live = written(store, column);
        size_t asked = 0;
        const auto whole = store.copyForWriting(column, [&] { return ++asked, false; });
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(written(*whole, column), live);
        ASSERT_GT(asked, 3u);
        size_t left = asked - 1;
        EXPECT_FALSE(store.copyForWriting(column, [&] { return left-- == 0; }).has_value());
        EXPECT_EQ(written(store, column), live);
    }
}

namespace {

// A record of column `column` with type byte `type` holding a structure
// form of record kind `kind`.
Bytes recordWith(uint64_t column, uint8_t type, uint8_t kind, const Bytes& form) {
    return concat({u32(uint32_t(column)), {type, kind}, u32(uint32_t(form.size())), form});
}

Bytes payloadOf(std::initializer_list<Bytes> records) {
    return concat({{1}, u32(uint32_t(records.size())), concat(records)});
}

}  // namespace

// Records a payload holds that the writer never writes (a column named twice,
// a structure its column's type does not pick, rows past the table's or
// named twice) are not taken: their column keeps no structure and is left
// dirty, to be rebuilt from its cells; the other columns load as written.
TEST(IndexStoreTest, StoredRecordsThatDisagreeLeaveTheirColumnToBeRebuilt) {
    constexpr uint64_t kRows = 4;
    IndexManager table;  // what the engine writes of a table of four rows
    table.buildColumnIndex(0, numbers({5, 6, 7, 8}), 3, false);
    table.buildColumnIndex(1, texts({"a", "b", "c", "a"}), 2, false);
    table.buildColumnIndex(2, {CellValue::fromBoolean(true), CellValue(), CellValue::fromBoolean(false)}, 4, false);
    IndexManager other;
    other.buildColumnIndex(1, numbers({1, 2, 3, 4}), 3, false);
    other.buildColumnIndex(3, numbers({1, 2, 3, 4, 5, 6}), 3, false);  // rows 4 and 5 past the table
    other.buildColumnIndex(4, texts({"a", "b", "c", "d", "e"}), 2, false);
    other.buildColumnIndex(5, {CellValue::fromBoolean(true)}, 4, false);
    BoolIndex twice;  // row 1 both true and false
    twice.trueRows = {0, 1};
    twice.falseRows = {1};
    twice.valueCount = 3;

    const Bytes numbersRecord = recordOf(table, 0, 3);
    const Bytes rangeForm = table.rangeIndex(0)->serialize();
    const Bytes keyForm = table.textKeyIndex(1)->serialize();
    const Bytes boolForm = table.boolIndex(2)->serialize();
    struct Case {
        const char* name;
        Bytes payload;
        uint64_t column;       // the column refused
        uint64_t tableRows = kRows;
    };
    const Case cases[] = {
        {"a range and a text key record", payloadOf({numbersRecord, recordOf(table, 1, 2), recordOf(other, 1, 3)}), 1},
        {"a text key and a range record", payloadOf({recordOf(other, 1, 3), numbersRecord, recordOf(table, 1, 2)}), 1},
        {"one record twice", payloadOf({numbersRecord, recordOf(table, 1, 2), recordOf(table, 1, 2)}), 1},
        {"a range record for a text column", payloadOf({numbersRecord, recordWith(1, 2, 0, rangeForm)}), 1},
        {"a text key record for a number column", payloadOf({numbersRecord, recordWith(1, 3, 2, keyForm)}), 1},
        {"a boolean record for a text column", payloadOf({numbersRecord, recordWith(1, 2, 3, boolForm)}), 1},
        {"text blocks for a number column", payloadOf({numbersRecord, concat({u32(1), {3, 1, 0, 1}})}), 1},
        {"a range of another type", payloadOf({numbersRecord, recordWith(1, 5, 0, rangeForm)}), 1},
        {"a range naming rows past the table", payloadOf({numbersRecord, recordOf(other, 3, 3)}), 3},
        {"a text key naming a row past the table", payloadOf({numbersRecord, recordOf(other, 4, 2)}), 4},
        {"a boolean index naming a row past an empty table", payloadOf({recordOf(other, 5, 4)}), 5, 0},
        {"a boolean index naming a row twice", payloadOf({numbersRecord, recordWith(2, 4, 3, twice.serialize())}), 2},
        {"a row twice in a table of rows not known", payloadOf({numbersRecord, recordWith(2, 4, 3, twice.serialize())}),
         2, IndexManager::kAnyRowCount},
    };
    // Each payload read with its table's rows known, or read before they
    // are and checked against them once known (refuseRowsPast).
    for (const bool rowsKnownLater : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (rowsKnownLater ? ", rows known later" : ""));
            if (rowsKnownLater && c.tableRows == IndexManager::kAnyRowCount) continue;
            IndexManager back;
            if (rowsKnownLater) {
                back.deserialize(c.payload);
                back.refuseRowsPast(c.tableRows);
            } else {
                back.deserialize(c.payload, c.tableRows);
            }
            EXPECT_FALSE(back.hasStructure(c.column));
            EXPECT_TRUE(back.isDirty(c.column));
            EXPECT_TRUE(back.valueType(c.column).has_value());
            if (c.column != 0 && c.tableRows != 0) {
                EXPECT_FALSE(back.isDirty(0));
                EXPECT_EQ(back.searchExact(0, num(7)), Rows{2});
            }
        }
    }

    // What the writer writes loads whole, the table's size known or not; rows
    // past a table of another size are refused, then or once it is known.
    const Bytes written = table.serialize();
    for (uint64_t tableRows : {kRows, IndexManager::kAnyRowCount}) {
        IndexManager back;
        back.deserialize(written, tableRows);
        EXPECT_EQ(back.serialize(), written);
        for (uint64_t column : {0u, 1u, 2u}) EXPECT_FALSE(back.isDirty(column));
    }
    IndexManager checkedLater;
    checkedLater.deserialize(written);
    EXPECT_TRUE(checkedLater.refuseRowsPast(kRows).empty());
    EXPECT_EQ(checkedLater.serialize(), written);
    IndexManager shorter, shorterLater;
    shorter.deserialize(written, 3);
    shorterLater.deserialize(written);
    EXPECT_EQ(shorterLater.refuseRowsPast(3), (std::vector<uint64_t>{0, 1}));
    for (IndexManager* back : {&shorter, &shorterLater}) {
        EXPECT_EQ(back->rangeIndex(0), nullptr);
        EXPECT_EQ(back->textKeyIndex(1), nullptr);
        EXPECT_TRUE(back->isDirty(0));
        EXPECT_NE(back->boolIndex(2), nullptr);  // rows 0 and 2 only
        EXPECT_FALSE(back->isDirty(2));
    }
}
