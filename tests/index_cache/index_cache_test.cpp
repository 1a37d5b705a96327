// The on-disk index cache: folder and column naming, save/check/load per
// index kind, edits caught by the column hash, clean-up by age, one entry
// per data file with stale ones swept, clearing, and cache files crafted to
// point outside the cache.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "index_cache/cache_test_support.h"
#include "spreadsheet/services/cache/index_cache.h"
#include "storage_paged/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace cache_test;
using spreadsheet::services::cache::ColumnCacheResult;
using spreadsheet::services::cache::IndexBytes;
using spreadsheet::services::cache::IndexCacheManager;
using spreadsheet::services::cache::md5Text;
using tamborix::test::TempFolder;

// These are 17 bytes. A change here changes the digest, so kCsvFolder below and the literal size
// and MD5 in MetaAndMapFilesHaveTheirExactForm have to change with it.
const std::string kCsv = "name,age\nAnna,30\n";
// MD5 of kCsv is E4D2D331DD06B7B2...; its compact hash names the folder.
const std::string kCsvFolder = "jE1nKAx8NUe";

// Takes ints so that values such as 255 and 0x80 can be listed without narrowing errors; of each
// value only the low 8 bits are kept.
IndexBytes bytesOf(std::initializer_list<int> values) {
    IndexBytes bytes;
    for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// Gives each test its own data file, cache root and clock. The root is a subfolder of its
// temporary folder, so that tests can place files beside it and see whether the cache reaches out
// of its root.
class IndexCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        useUtc();
        dataPath = (files.path() / "people.csv").string();
        writeFile(dataPath, kCsv);
    }

    fs::path root() const { return rootFolder.path() / "cache"; }
    fs::path dataFolder() const { return root() / kCsvFolder; }

    // The manager reads the fixture's clock through a function that points back to it, so moving
    // `clock.now` is seen by managers already made. A manager must therefore not outlive the
    // fixture.
    IndexCacheManager makeManager() { return IndexCacheManager(root(), clock.function()); }

    TempFolder files;
    TempFolder rootFolder;
    TestClock clock;
    std::string dataPath;
};

// The first 16 characters are read as a 64-bit hex number and written in base 62 with the digits
// 0-9, a-z, A-Z. So 48 gives "M" (36 + 12), padded on the left with zeros to ten places; zero
// itself stays a single "0".
TEST(IndexCacheNames, CompactHashOfDigests) {
    struct Case {
        const char* digest;
        const char* name;
    };
    const Case cases[] = {
        {"0000000000000000FFFFFFFFFFFFFFFF", "0"},            // only the first 16 characters count
        {"0000000000000001", "0000000001"},                    // padded to 10
        {"000000000000003Z", "000000000M"},                    // a non-hex character counts as 0: 0x30 = 48
        {"0123456789abcdef", "63uFdvrkbZ"},                    // lower-case hex digits
        {"FFFFFFFFFFFFFFFF0000000000000000", "lYGhA16ahyf"},  // 2^64-1 needs 11 digits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IndexCacheManager::compactHash(c.digest), c.name) << c.digest;
        // Whatever compactHash gives has to be recognised as a folder name, at each of its
        // lengths: 1, 10 and 11 characters.
        EXPECT_TRUE(IndexCacheManager::isCompactHashName(c.name));
    }
    // "paged" and "ABCDEF12-123456" are names of folders with other data under the same root (see
    // ClearRemovesOnlyIndexData); taking one for an index folder would let a clear delete it.
    for (const char* other : {"paged", "ABCDEF12-123456", "..", "", "0123456789ab", "../abcdefghij"}) {
        EXPECT_FALSE(IndexCacheManager::isCompactHashName(other)) << other;
    }
}

TEST(IndexCacheNames, ColumnIds) {
    // The text is put together in pieces for two reasons: "\x02Anna" would read the A as another
    // hex digit of the escape, and a NUL inside one literal would end the string there.
    const std::string data = std::string("\x02") + "Anna" + '\0' + "\x02" + "Bob" + '\0';
    // "col_" + first 12 of MD5(full-lower(name) "|" type "|" MD5(first 1024 bytes of data)).
    EXPECT_EQ(IndexCacheManager::columnId("Istanbul", "text", data), "col_DEFF60160F63");
    // Full lower-casing: the dotted capital I becomes "i" with a combining dot.
    EXPECT_EQ(IndexCacheManager::columnId("\xC4\xB0stanbul", "text", data), "col_8FFECEBEEEF3");
    EXPECT_EQ(IndexCacheManager::columnId("ISTANBUL", "text", data), "col_DEFF60160F63");

    // The type goes into the id as it is spelled, so "string" and "text" give different ids
    // although both stand for texts in the compatibility table below.
    EXPECT_NE(IndexCacheManager::columnId("Istanbul", "string", data), "col_DEFF60160F63");
    EXPECT_NE(IndexCacheManager::columnId("Istanbul", "text", data + "x"), "col_DEFF60160F63");
    // At exactly 1024 bytes the part that counts is full, so the tails differ only beyond it.
    // Equal ids therefore do not prove equal data; the column hash has to settle that.
    const std::string longData(1024, 'a');
    EXPECT_EQ(IndexCacheManager::columnId("c", "text", longData + "tail one"),
              IndexCacheManager::columnId("c", "text", longData + "other tail"));
}

// Case is ignored in the index type but not in the data type: "RANGE" with "date" is accepted,
// "range" with "Number" is not. An unknown index type is refused whatever the data.
TEST(IndexCacheNames, IndexTypeCompatibility) {
    struct Case {
        const char* indexType;
        const char* dataType;
        bool accepted;
    };
    const Case cases[] = {
        {"art", "text", true},      {"hmt", "string", true},   {"bool", "boolean", true},
        {"bool", "bool", true},     {"range", "number", true}, {"range", "datetime", true},
        {"RANGE", "date", true},    {"range", "Number", false}, {"range", "text", false},
        {"art", "number", false},   {"hmt", "empty", false},   {"btree", "text", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IndexCacheManager::isIndexTypeCompatible(c.indexType, c.dataType), c.accepted)
            << c.indexType << " / " << c.dataType;
    }
}

// Saves one index of each kind with one manager and reads them with another, through all three
// ways in: the check by column, the load by id and type, and the search by id.
TEST_F(IndexCacheTest, EachIndexKindIsSavedCheckedAndLoaded) {
    struct Kind {
        const char* indexType;
        const char* dataType;
        uint64_t column;
        IndexBytes bytes;
    };
    const std::vector<Kind> kinds = {
        {"art", "text", 0, bytesOf({0, 1, 2, 255, 0, 7})},
        {"range", "number", 1, bytesOf({9, 8, 7})},
        {"bool", "boolean", 2, bytesOf({1, 0, 0, 0, 0x80})},
    };
    IndexCacheManager cache = makeManager();
    for (const Kind& kind : kinds) {
        const std::string data = "column " + std::to_string(kind.column);
        cache.saveColumnIndex(dataPath, kind.column, "c" + std::to_string(kind.column), data, kind.indexType,
                              kind.bytes, kind.dataType, 2, 0);
    }
    // The folder is named by the file's digest; a copy elsewhere finds it too.
    ASSERT_TRUE(fs::exists(dataFolder() / "index_map.json"));
    const std::string copy = (files.path() / "moved.csv").string();
    writeFile(copy, kCsv);

    // A second manager has nothing in memory from the saves, so what it answers comes from the
    // files.
    IndexCacheManager reader = makeManager();
    for (const Kind& kind : kinds) {
        const std::string data = "column " + std::to_string(kind.column);
        const std::string name = "c" + std::to_string(kind.column);
        // The check goes through the copy's path and the loads below through the first path; both
        // reach the same folder because it is found by content.
        ColumnCacheResult result = reader.checkColumnCache(copy, kind.column, name, data, kind.dataType);
        ASSERT_TRUE(result.valid) << kind.indexType << ": " << result.reason;
        ASSERT_EQ(result.indexes.size(), 1u);
        EXPECT_EQ(result.indexes.at(kind.indexType), kind.bytes);

        const std::string id = IndexCacheManager::columnId(name, kind.dataType, data);
        EXPECT_TRUE(fs::exists(dataFolder() / "indexes" / (id + "_" + kind.indexType + ".idx")));
        EXPECT_EQ(reader.loadColumnIndex(dataPath, id, kind.indexType), kind.bytes);
        auto found = reader.findColumnIndex(dataPath, id);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->at(kind.indexType), kind.bytes);
    }
    // Three hits for three checks: loadColumnIndex and findColumnIndex were called as often and
    // leave the counters alone.
    EXPECT_EQ(reader.getStats().hits, 3u);
    EXPECT_EQ(reader.getStats().misses, 0u);

    auto map = reader.loadIndexMap(dataPath);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->totalIndexes, 3u);
    // The map's total counts the index bytes alone, 14 here, without the JSON files beside them.
    EXPECT_EQ(map->totalSizeBytes, 6u + 3u + 5u);
    EXPECT_EQ(map->columnMapping.at(1), IndexCacheManager::columnId("c1", "number", "column 1"));

    // One changed byte gives another digest and so no cache.
    writeFile(copy, "name,age\nAnna,31\n");
    EXPECT_EQ(reader.checkColumnCache(copy, 0, "c0", "column 0", "text").reason, "No cache exists for this file");
}

// Compares meta.json as a whole text, so key order, spacing and number form count, while the map
// is checked member by member.
TEST_F(IndexCacheTest, MetaAndMapFilesHaveTheirExactForm) {
    IndexCacheManager cache = makeManager();
    // The three trailing groups are the details for hmt, numeric and art indexes. Only the numeric
    // one is filled, so the other two must be left out of the file.
    cache.saveColumnIndex(dataPath, 3, "Age", "30", "range", bytesOf({1, 2}), "number", 1, 0,
                          {}, {-2.5, 30, true}, {});
    const std::string stamp = "2026-01-15T10:20:30.5";
    const std::string absolute = fs::absolute(dataPath).string();
    // Both stamps are equal because the clock does not move during the test. Rows and columns are
    // 0 as a save of a single column leaves them; saveIndexesOldFormat is the call that sets the
    // row count.
    EXPECT_EQ(readFile(dataFolder() / "meta.json"),
              "{\"columns\":0,\"compact_hash\":\"" + kCsvFolder + "\",\"created_at\":\"" + stamp +
                  "\",\"file_size\":17,\"last_accessed\":\"" + stamp +
                  "\",\"lib_version\":\"2.1.0\",\"md5\":\"E4D2D331DD06B7B2A8863C2E044AFC27\",\"original_path\":\"" +
                  absolute + "\",\"rows\":0}");

    const std::string id = IndexCacheManager::columnId("Age", "number", "30");
    const nlohmann::json map = readJson(dataFolder() / "index_map.json");
    const nlohmann::json& entry = map.at("indexes").at(id);
    EXPECT_EQ(entry.at("currentColumnIndex"), 3);
    EXPECT_EQ(entry.at("columnHash"), "34173CB38F07F89DDBEBC2AC9128303F");  // MD5 of "30"
    const nlohmann::json& index = entry.at("indexes").at("range");
    EXPECT_EQ(index.at("fileName"), id + "_range.idx");
    EXPECT_EQ(index.at("fileSizeBytes"), 2);
    // The maximum is passed as the integer 30 but kept as a double, hence "30.0" in the text.
    EXPECT_EQ(index.at("numericInfo").dump(), R"({"hasNegative":true,"max":30.0,"min":-2.5})");
    EXPECT_FALSE(index.contains("hmtInfo"));  // no nodes
    EXPECT_FALSE(index.contains("artInfo"));  // no keys
    EXPECT_EQ(map.at("columnMapping").dump(), "{\"3\":\"" + id + "\"}");
    EXPECT_EQ(map.at("statistics").dump(), R"({"totalBuildTimeMs":0,"totalIndexes":1,"totalSizeBytes":2})");
    // No whitespace anywhere, and the register names the folder with its size.
    EXPECT_EQ(readFile(dataFolder() / "index_map.json").find_first_of(" \n"), std::string::npos);
    const nlohmann::json reg = readJson(root() / "cache.json");
    ASSERT_EQ(reg.at("entries").size(), 1u);
    EXPECT_EQ(reg.at("entries")[0].at("compact_hash"), kCsvFolder);
    EXPECT_EQ(reg.at("entries")[0].at("last_accessed"), stamp);
    // The register's size covers all files in the folder, meta.json and index_map.json included,
    // while the statistics above say 2 for the index alone. It has to be measured after the last
    // of those files is written.
    uint64_t onDisk = 0;
    for (const auto& item : fs::recursive_directory_iterator(dataFolder())) {
        if (item.is_regular_file()) onDisk += item.file_size();
    }
    EXPECT_EQ(reg.at("entries")[0].at("size_bytes").get<uint64_t>(), onDisk);
    EXPECT_EQ(cache.getStats().totalSizeBytes, onDisk);
}

// The expected form is got by parsing the written text and dumping it again: any difference in key
// order, escapes or number form shows up as unequal texts.
TEST_F(IndexCacheTest, MapsOfManyColumnsAndOddTextsAreWrittenInTheLibrarysForm) {
    IndexCacheManager cache = makeManager();
    // Column numbers whose texts sort otherwise than they do; names to escape
    // or with bytes that are no UTF-8.
    const std::string quoted = "say \"hi\"\t\\", broken = "caf\xc3 \xff";
    // Three saves use columns 12, 12 and 3, and the last is later moved to 100. In JSON the
    // numbers are text keys, which sort as "100", "12", while the numbers sort 12, 100.
    cache.saveColumnIndex(dataPath, 12, quoted, "x", "hmt", bytesOf({1}), "text", 1, 7, {3, 2, 0.25, 4096});
    cache.saveColumnIndex(dataPath, 12, quoted, "x", "art", bytesOf({2}), "text", 1, 5, {}, {}, {9, 3});
    cache.saveColumnIndex(dataPath, 3, broken, "y", "range", bytesOf({3}), "number", 1, -2, {}, {0.1, 1e300, false});
    // The id is worked out from the name with its broken bytes, as the save did it. An id made
    // from the repaired name read back from the file would not match the entry.
    cache.updateColumnMapping(dataPath, {{IndexCacheManager::columnId(broken, "number", "y"), 100}});

    const std::string text = readFile(dataFolder() / "index_map.json");
    EXPECT_EQ(text, spreadsheet::services::cache::cacheJsonText(nlohmann::json::parse(text)));
    // Read afresh by another handle: this one holds the map it wrote.
    const auto map = makeManager().loadIndexMap(dataPath);
    ASSERT_TRUE(map.has_value());
    // Moving the second column replaces its number 3 by 100 rather than adding one, so two
    // mappings remain.
    EXPECT_EQ(map->columnMapping.size(), 2u);
    const auto& hmt = map->indexes.at(map->columnMapping.at(12)).indexes.at("hmt");
    EXPECT_EQ(map->indexes.at(map->columnMapping.at(12)).columnName, quoted);
    EXPECT_EQ(hmt.hmtInfo.avgDistance, 0.25);
    EXPECT_EQ(hmt.buildTimeMs, 7);
    const auto& range = map->indexes.at(map->columnMapping.at(100));
    EXPECT_EQ(range.columnName, "caf\xef\xbf\xbd \xef\xbf\xbd");  // each bad byte read as U+FFFD
    EXPECT_EQ(range.indexes.at("range").numericInfo.max, 1e300);
    // Build times are summed as given, the negative one too: 7 + 5 - 2 = 10.
    EXPECT_EQ(map->totalBuildTimeMs, 10);
    const std::string meta = readFile(dataFolder() / "meta.json");
    EXPECT_EQ(meta, spreadsheet::services::cache::cacheJsonText(nlohmann::json::parse(meta)));
}

// The id covers the first 1024 bytes of a column and the hash covers all of it, so an edit further
// down keeps the id and shows only in the hash.
TEST_F(IndexCacheTest, AnEditedColumnReplacesItsCachedEntry) {
    IndexCacheManager cache = makeManager();
    // The head fills the whole part that goes into the id, which makes the two data texts below
    // share one.
    const std::string head(1024, 'h');
    const std::string original = head + "original";
    const std::string edited = head + "edited";  // same column id, other hash
    cache.saveColumnIndex(dataPath, 0, "Name", original, "art", bytesOf({1}), "text", 1, 0);
    cache.saveColumnIndex(dataPath, 0, "Name", original, "hmt", bytesOf({2}), "text", 1, 0);

    ColumnCacheResult changed = cache.checkColumnCache(dataPath, 0, "Name", edited, "text");
    EXPECT_FALSE(changed.valid);
    EXPECT_EQ(changed.reason, "Column data changed (hash mismatch)");

    // Saving the edited column's index must not keep the old hash with the
    // new bytes, nor the other index built from the old data.
    cache.saveColumnIndex(dataPath, 0, "Name", edited, "art", bytesOf({3}), "text", 1, 0);
    ColumnCacheResult now = cache.checkColumnCache(dataPath, 0, "Name", edited, "text");
    ASSERT_TRUE(now.valid) << now.reason;
    // One index is left, not two: hmt was built from the old data, and keeping it under the new
    // hash would pass it off as current.
    ASSERT_EQ(now.indexes.size(), 1u);
    EXPECT_EQ(now.indexes.at("art"), bytesOf({3}));
    // The entry now carries the hash of the edited data, so a check with the original data is
    // refused in its turn.
    EXPECT_EQ(cache.checkColumnCache(dataPath, 0, "Name", original, "text").reason,
              "Column data changed (hash mismatch)");
    const std::string id = IndexCacheManager::columnId("Name", "text", original);
    // The replaced index's file goes from the disk too, not just its line in the map.
    EXPECT_FALSE(fs::exists(dataFolder() / "indexes" / (id + "_hmt.idx")));

    // Unchanged data keeps the entry: a second type joins the first.
    cache.saveColumnIndex(dataPath, 5, "Name", edited, "hmt", bytesOf({4}), "text", 1, 0);
    const nlohmann::json entry = readJson(dataFolder() / "index_map.json").at("indexes").at(id);
    // The save named column 5, but the entry already existed with the same id and hash, so it
    // keeps the number it was first saved under.
    EXPECT_EQ(entry.at("currentColumnIndex"), 0);
    EXPECT_EQ(entry.at("indexes").size(), 2u);
}

TEST_F(IndexCacheTest, MissingAndCorruptedIndexFiles) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1, 1}), "text", 1, 0);
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "hmt", bytesOf({2, 2}), "text", 1, 0);
    const std::string id = IndexCacheManager::columnId("Name", "text", "abc");
    const fs::path art = dataFolder() / "indexes" / (id + "_art.idx");
    const fs::path hmt = dataFolder() / "indexes" / (id + "_hmt.idx");

    // A missing file takes away just its own index: the check skips it and is still valid as long
    // as one index can be read.
    fs::remove(hmt);
    ColumnCacheResult one = cache.checkColumnCache(dataPath, 0, "Name", "abc", "text");
    ASSERT_TRUE(one.valid);
    EXPECT_EQ(one.indexes.size(), 1u);

    // The file keeps its length of 2 bytes, so a comparison of sizes would not notice the change.
    writeFile(art, "xx");  // corrupted: digest differs
    ColumnCacheResult none = cache.checkColumnCache(dataPath, 0, "Name", "abc", "text");
    // With hmt gone and art refused nothing is left to return, and this counts as a miss though
    // the column itself was found in the map.
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.reason, "No valid index files found");
    EXPECT_TRUE(fs::exists(art));  // the check leaves it
    EXPECT_EQ(cache.getStats().misses, 1u);
    // A damaged file gives empty bytes, not an exception, so callers have to treat an empty result
    // as nothing cached.
    EXPECT_TRUE(cache.loadColumnIndex(dataPath, id, "art").empty());
    EXPECT_FALSE(fs::exists(art));  // loading one removes it
    EXPECT_EQ(cache.checkColumnCache(dataPath, 7, "Other", "zzz", "text").reason, "Column not found in cache");
}

// The same manager is used throughout, so a map it may hold in memory must give way to the file as
// soon as another writer changes it.
TEST_F(IndexCacheTest, AMapChangedBetweenCallsIsReadAgain) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    const fs::path map = dataFolder() / "index_map.json";
    const std::string written = readFile(map);

    // Another writer changes the column's hash, keeping the file's length.
    nlohmann::json edited = nlohmann::json::parse(written);
    const std::string id = IndexCacheManager::columnId("Name", "text", "abc");
    // 32 characters replace a hash of 32, and the dump has no whitespace, as in the written form.
    // The length stays the same, so the change cannot be noticed by size alone.
    edited["indexes"][id]["columnHash"] = std::string(32, 'F');
    writeFile(map, edited.dump());
    ASSERT_EQ(readFile(map).size(), written.size());
    EXPECT_EQ(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").reason,
              "Column data changed (hash mismatch)");

    // A refused map is refused alike while it stays, and read once mended.
    writeFile(map, "{\"created\":");
    const std::string refused = cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").reason;
    // rfind with start 0 matches at the very beginning only, so this tests for the prefix "Error:
    // " while leaving the rest of the message open.
    EXPECT_EQ(refused.rfind("Error: ", 0), 0u) << refused;
    // Asking twice checks that a failure met once gives the same answer the second time, instead
    // of an empty map or a different reason.
    EXPECT_EQ(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").reason, refused);
    // loadIndexMap reports a broken map as no value, whereas the check gives the error text in its
    // reason.
    EXPECT_FALSE(cache.loadIndexMap(dataPath).has_value());
    writeFile(map, written);
    EXPECT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    EXPECT_EQ(cache.loadIndexMap(dataPath)->indexes.at(id).columnHash, md5Text("abc"));
}

// The register is shared by all writers under one root, so a manager must add to what is on the
// disk now and not write back an earlier state it holds.
TEST_F(IndexCacheTest, ARegisterChangedBetweenCallsIsReadAgain) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    const fs::path file = root() / "cache.json";

    // Another writer registers its folder; this manager's next use keeps it.
    nlohmann::json edited = readJson(file);
    const nlohmann::json other = {{"compact_hash", "0000000001"},
                                  {"original_path", "/elsewhere/other.csv"},
                                  {"last_accessed", "2026-01-15T10:20:30"},
                                  {"size_bytes", 7}};
    // The foreign entry is put first so that the order can be checked as well: it must stay ahead
    // of this manager's own entry.
    edited["entries"].insert(edited["entries"].begin(), other);
    writeFile(file, edited.dump());
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    nlohmann::json entries = readJson(file).at("entries");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("compact_hash"), "0000000001");
    EXPECT_EQ(entries[1].at("compact_hash"), kCsvFolder);

    // A broken register is started anew.
    writeFile(file, "{\"entries\":");
    // The check is valid even with the register unreadable, since validity comes from the map in
    // the data folder. The clock has not moved, yet the folder is registered at once because its
    // entry is missing; the other writer's entry is lost with the broken text.
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    entries = readJson(file).at("entries");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("compact_hash"), kCsvFolder);
}

// Rewriting the register at each check would cost a file write per column, so a use is noted only
// when at least a minute has passed since the noted one.
TEST_F(IndexCacheTest, UsesMomentsApartAreRegisteredOnce) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);
    cache.saveColumnIndex(dataPath, 1, "Code", "xyz", "art", bytesOf({2}), "text", 1, 0);
    // Reads the file afresh at each call, so the comparisons see what is on disk and not a
    // manager's memory.
    const auto lastUse = [&] { return readJson(root() / "cache.json").at("entries").at(0).at("last_accessed"); };
    const std::string saved = lastUse();

    // The checks of a table's columns a moment after its save leave the register.
    clock.now += std::chrono::seconds(30);
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 1, "Code", "xyz", "text").valid);
    EXPECT_EQ(lastUse(), saved);

    // A minute on, a use is registered again; so is a save that changes the size.
    clock.now += std::chrono::seconds(30);
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    EXPECT_EQ(lastUse(), "2026-01-15T10:21:30.5");
    const uint64_t size = readJson(root() / "cache.json").at("entries").at(0).at("size_bytes");
    // No time has passed since the last registration, so it is the changed size alone, two bytes
    // in place of one, that makes this save write the register.
    cache.saveColumnIndex(dataPath, 1, "Code", "xyz", "art", bytesOf({2, 3}), "text", 2, 0);
    EXPECT_GT(readJson(root() / "cache.json").at("entries").at(0).at("size_bytes").get<uint64_t>(), size);
}

// The type check comes before anything is written, so a refused save does not even leave an empty
// data folder behind.
TEST_F(IndexCacheTest, IncompatibleTypesWriteNothing) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "range", bytesOf({1}), "text", 1, 0);
    cache.saveColumnIndex(dataPath, 0, "Age", "30", "range", bytesOf({1}), "Number", 1, 0);
    EXPECT_FALSE(fs::exists(dataFolder()));

    // Accepted in any case, the index type is then kept as spelled: "RANGE" appears in the file
    // name and as the key of the result, and a lookup under "range" would be a different key.
    cache.saveColumnIndex(dataPath, 0, "Age", "30", "RANGE", bytesOf({1}), "number", 1, 0);
    const std::string id = IndexCacheManager::columnId("Age", "number", "30");
    EXPECT_TRUE(fs::exists(dataFolder() / "indexes" / (id + "_RANGE.idx")));
    EXPECT_EQ(cache.checkColumnCache(dataPath, 0, "Age", "30", "number").indexes.count("RANGE"), 1u);
}

TEST_F(IndexCacheTest, DisabledCacheAnswersNothingButStillClears) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);
    cache.setEnabled(false);
    ColumnCacheResult result = cache.checkColumnCache(dataPath, 0, "Name", "abc", "text");
    EXPECT_EQ(result.reason, "Cache disabled");
    // A check on a disabled cache is neither a hit nor a miss, so switching the cache off does not
    // distort the counters.
    EXPECT_EQ(cache.getStats().misses + cache.getStats().hits, 0u);
    EXPECT_FALSE(cache.loadIndexMap(dataPath).has_value());
    cache.clearAll();
    EXPECT_FALSE(fs::exists(dataFolder()));

    // A root deleted from outside is made again.
    fs::remove_all(root());
    cache.clearAll();
    EXPECT_TRUE(fs::is_directory(root()));
}

// The data file stays in place and unchanged throughout, so age is the one ground on which a
// clean-up here can remove the folder.
TEST_F(IndexCacheTest, CleanupExpiresFoldersUnusedForThirtyDays) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);
    const CacheClock::time_point saved = clock.now;

    // The limit itself is still within the age allowed: a folder goes only when it is older than
    // kMaxAge, not when it is just as old.
    clock.now = saved + IndexCacheManager::kMaxAge;  // exactly 30 days: kept
    cache.cleanup();
    EXPECT_TRUE(fs::exists(dataFolder()));
    EXPECT_EQ(cache.getStats().lastCleanup, CacheClock::to_time_t(clock.now));

    // A hit counts as use: the age starts again from it.
    clock.now = saved + std::chrono::hours(24 * 20);
    // This use is registered at day 20. At day 40 the folder is 20 days old and stays; at day 50
    // and one second it is 30 days and one second old and goes.
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    clock.now = saved + std::chrono::hours(24 * 40);
    cache.cleanup();
    EXPECT_TRUE(fs::exists(dataFolder()));

    clock.now = saved + std::chrono::hours(24 * 50) + std::chrono::seconds(1);
    cache.cleanup();
    EXPECT_FALSE(fs::exists(dataFolder()));
    const nlohmann::json reg = readJson(root() / "cache.json");
    EXPECT_TRUE(reg.at("entries").empty());
    // The stored count must follow the list of entries; it is a separate member and would
    // otherwise still say 1.
    EXPECT_EQ(reg.at("entry_count"), 0);
    EXPECT_EQ(cache.getStats().entryCount, 0u);
}

TEST_F(IndexCacheTest, CleanupReadsRegistersWithoutSizes) {
    // An older register: entries without "size_bytes", one unreadable stamp.
    fs::create_directories(root() / "000000000a");
    fs::create_directories(root() / "000000000b");
    fs::create_directories(root() / "000000000c");
    // Only b's file still exists (a gone file's entry would go whatever its age).
    writeFile(root() / "cache.json", R"({"entries":[
        {"compact_hash":"000000000a","original_path":"/x.csv","last_accessed":"2025-01-01T00:00:00"},
        {"compact_hash":"000000000b","original_path":")" + dataPath + R"(","last_accessed":"2026-01-14T00:00:00"},
        {"compact_hash":"000000000c","original_path":"/z.csv","last_accessed":"yesterday"}],
        "entry_count":3,"hits":7,"misses":2,"extra":"kept"})");
    // Made after the register is written, so that its counters start from the stored 7 hits and 2
    // misses.
    IndexCacheManager cache = makeManager();
    EXPECT_EQ(cache.getStats().hits, 7u);
    cache.cleanup();
    EXPECT_FALSE(fs::exists(root() / "000000000a"));
    // Its stamp lies about a day and a half before the test clock, and its data file exists, so
    // neither ground for removal applies. The missing size must not count as one.
    EXPECT_TRUE(fs::exists(root() / "000000000b"));
    EXPECT_FALSE(fs::exists(root() / "000000000c"));
    const nlohmann::json reg = readJson(root() / "cache.json");
    ASSERT_EQ(reg.at("entries").size(), 1u);
    EXPECT_EQ(reg.at("entries")[0].at("compact_hash"), "000000000b");
    // Members the manager does not know are carried over when it rewrites the register, so a
    // register shared with another writer loses nothing.
    EXPECT_EQ(reg.at("extra"), "kept");
    EXPECT_EQ(reg.at("hits"), 7);
}

// A data file's path may have one entry in the register, the one for its present content. The
// steps below change the content again and again and check which folder remains.
TEST_F(IndexCacheTest, AFileKeepsOnlyTheEntryOfWhatItHolds) {
    IndexCacheManager cache = makeManager();
    cache.saveIndexesOldFormat(dataPath, bytesOf({1}), 1, 2);
    ASSERT_TRUE(fs::exists(dataFolder()));

    // The file saved over with other content: the entry of what it held goes.
    writeFile(dataPath, kCsv + "Bert,41\n");
    // The folder name is worked out from the file as it is now, so this line has to come after the
    // write and before the next change of content.
    const fs::path second = root() / IndexCacheManager::compactHash(IndexCacheManager::fileMD5(dataPath));
    cache.saveIndexesOldFormat(dataPath, bytesOf({2}), 2, 2);
    EXPECT_FALSE(fs::exists(dataFolder()));
    EXPECT_TRUE(fs::exists(second));
    // So does an entry of the per-column store for the same path.
    writeFile(dataPath, kCsv + "Cleo,52\n");
    const fs::path third = root() / IndexCacheManager::compactHash(IndexCacheManager::fileMD5(dataPath));
    // The entry replaced was made by saveIndexesOldFormat and the new one by saveColumnIndex: both
    // kinds of save share one register and clear up after each other.
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({3}), "text", 1, 0);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(third));
    // Another file's entry is left alone.
    const std::string otherPath = (files.path() / "other.csv").string();
    writeFile(otherPath, "x\n1\n");
    cache.saveIndexesOldFormat(otherPath, bytesOf({4}), 1, 1);
    nlohmann::json reg = readJson(root() / "cache.json");
    ASSERT_EQ(reg.at("entries").size(), 2u);
    EXPECT_EQ(cache.getStats().entryCount, 2u);

    // A save that replaces the file drops the old entry before any new one
    // is written (the new one may never be).
    writeFile(dataPath, kCsv + "Dora,63\n");
    const std::string digest = IndexCacheManager::fileMD5(dataPath);
    // This call takes the entries out of the register and returns their folders, but leaves the
    // folders on disk; deleting them is a separate step for the caller. The digest passed in names
    // the content whose entry may stay.
    const std::vector<fs::path> replaced = cache.unregisterOtherContent(dataPath, digest);
    ASSERT_EQ(replaced, std::vector<fs::path>{third});
    // The other file still holds what it was saved with, so there is nothing to give up and the
    // list is empty.
    EXPECT_TRUE(cache.unregisterOtherContent(otherPath, IndexCacheManager::fileMD5(otherPath)).empty());
    IndexCacheManager::removeDataFolders(replaced, "replaced content");
    EXPECT_FALSE(fs::exists(third));
    reg = readJson(root() / "cache.json");
    ASSERT_EQ(reg.at("entries").size(), 1u);
    EXPECT_EQ(reg.at("entries")[0].at("original_path"), fs::path(otherPath).lexically_normal().string());
    EXPECT_EQ(cache.getStats().entryCount, 1u);
    // The total is reduced together with the entries, in memory and in the file alike.
    EXPECT_EQ(cache.getStats().totalSizeBytes, reg.at("total_size_bytes").get<uint64_t>());
}

TEST_F(IndexCacheTest, SpellingsOfOnePathAreOneFile) {
    const std::string folder = files.path().string();
    // lexically_normal works on the text alone: "/./" and "//" collapse to "/" without a look at
    // the disk.
    const std::string normal = fs::path(dataPath).lexically_normal().string();
    // An entry of another content under a spelling of the same path: what the
    // file held before, its folder goes with it.
    const fs::path before = root() / "000000000a";
    fs::create_directories(before);
    writeFile(root() / "cache.json",
              R"({"entries":[{"compact_hash":"000000000a","original_path":")" + folder +
                  R"(//.//people.csv","last_accessed":"2026-01-15T10:20:30","size_bytes":1}]})");
    IndexCacheManager cache = makeManager();
    // The first save drops the entry of the earlier content; the next two must find the entry just
    // made under another spelling and update it, where comparing the raw texts would add a second
    // and a third.
    for (const std::string& spelling : {folder + "/./people.csv", folder + "//people.csv", dataPath}) {
        cache.saveIndexesOldFormat(spelling, bytesOf({1}), 1, 2);
        const nlohmann::json reg = readJson(root() / "cache.json");
        ASSERT_EQ(reg.at("entries").size(), 1u) << spelling;
        EXPECT_EQ(reg.at("entries")[0].at("original_path"), normal) << spelling;
        EXPECT_EQ(reg.at("entries")[0].at("compact_hash"), kCsvFolder) << spelling;
        EXPECT_EQ(readJson(dataFolder() / "meta.json").at("original_path"), normal) << spelling;
    }
    EXPECT_FALSE(fs::exists(before));
}

// Runs each case twice, once through cleanup() and once through sweepStaleEntries() on a new
// manager, since both have to drop the same stale entries.
TEST_F(IndexCacheTest, SweepRemovesEntriesOfGoneChangedAndSupersededFiles) {
    struct Case {
        const char* name;
        bool removeFile;
        std::string newContent;  // empty: unchanged
        bool kept;
    };
    const Case cases[] = {
        {"file unchanged", false, "", true},
        {"file gone", true, "", false},
        {"file of another size", false, "id\n12345\n", false},
        // Same size, other bytes: the sweep cannot tell; a load's digest check does.
        {"file changed, same size", false, "id\n9\n", true},
    };
    for (const bool atCleanup : {false, true}) {
        for (const Case& c : cases) {
            // A root of its own for each case keeps the register to a single entry, so the count
            // at the end is 1 or 0.
            TempFolder own;
            IndexCacheManager cache(own.path(), clock.function());
            const std::string path = (files.path() / "swept.csv").string();
            writeFile(path, "id\n1\n");
            cache.saveIndexesOldFormat(path, bytesOf({1}), 1, 1);
            // The folder has to be worked out before the file is removed or changed, because its
            // name follows from the content that was saved.
            const fs::path folder = own.path() / IndexCacheManager::compactHash(IndexCacheManager::fileMD5(path));
            ASSERT_TRUE(fs::exists(folder)) << c.name;
            if (c.removeFile) fs::remove(path);
            // "id\n9\n" has 5 bytes like "id\n1\n", so its entry stays; "id\n12345\n" has 9 and
            // its entry goes.
            if (!c.newContent.empty()) writeFile(path, c.newContent);

            if (atCleanup) {
                cache.cleanup();
            } else {
                // What a new process does at start-up.
                IndexCacheManager(own.path(), clock.function()).sweepStaleEntries();
            }
            EXPECT_EQ(fs::exists(folder), c.kept) << c.name << " " << atCleanup;
            EXPECT_EQ(readJson(own.path() / "cache.json").at("entries").size(), c.kept ? 1u : 0u)
                << c.name << " " << atCleanup;
            // The cases share one path, so the file is cleared away before the next one writes it.
            fs::remove(path);
        }
    }

    // A register with two entries of one path (as left by an older version):
    // only the one registered last stays.
    IndexCacheManager cache = makeManager();
    cache.saveIndexesOldFormat(dataPath, bytesOf({1}), 1, 2);
    fs::create_directories(root() / "000000000a");
    nlohmann::json reg = readJson(root() / "cache.json");
    // The second entry is a copy with the same path and the same stamp, so time cannot decide
    // between the two. Being inserted at the front makes it the earlier one.
    nlohmann::json older = reg.at("entries")[0];
    older["compact_hash"] = "000000000a";
    reg["entries"].insert(reg["entries"].begin(), older);
    writeFile(root() / "cache.json", reg.dump());
    cache.sweepStaleEntries();
    EXPECT_FALSE(fs::exists(root() / "000000000a"));
    EXPECT_TRUE(fs::exists(dataFolder()));
    reg = readJson(root() / "cache.json");
    ASSERT_EQ(reg.at("entries").size(), 1u);
    EXPECT_EQ(reg.at("entries")[0].at("compact_hash"), kCsvFolder);
    // The sweep is no clean-up by age: it leaves the time of the last one.
    EXPECT_EQ(cache.getStats().lastCleanup, 0);
}

TEST_F(IndexCacheTest, ClearRemovesOnlyIndexData) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);
    // The hit makes the counters non-zero, so that the zeros expected after the clear show a real
    // reset.
    ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid);
    // Neither of these two folders has a compact hash as its name, which is how the clear tells
    // them from index data.
    writeFile(root() / "ABCDEF12-123456" / "formulas" / "formula_history.json", "{}");
    writeFile(root() / "paged" / "0123456789ABCDEF" / "meta.bin", "pages");

    cache.clearAll();
    EXPECT_FALSE(fs::exists(dataFolder()));
    // The register goes as well, and with it the counters: hits, sizes and the time of the last
    // clean-up start again from nothing.
    EXPECT_FALSE(fs::exists(root() / "cache.json"));
    EXPECT_TRUE(fs::exists(root() / "ABCDEF12-123456" / "formulas" / "formula_history.json"));
    EXPECT_TRUE(fs::exists(root() / "paged" / "0123456789ABCDEF" / "meta.bin"));
    const auto stats = cache.getStats();
    EXPECT_EQ(stats.entryCount + stats.hits + stats.misses + stats.totalSizeBytes, 0u);
    EXPECT_EQ(stats.lastCleanup, 0);
}

TEST_F(IndexCacheTest, CraftedCacheFilesCannotReachOutside) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);
    const std::string id = IndexCacheManager::columnId("Name", "text", "abc");
    // The file sits beside the cache root. From root/<hash>/indexes three steps up lead to the
    // folder holding it, which is where "../../../victim.txt" would point.
    const fs::path victim = rootFolder.path() / "victim.txt";
    writeFile(victim, "keep me");

    // Read once, before the loop: each round starts from this intact map, whatever the removal in
    // the round before did to the file.
    const nlohmann::json map = readJson(dataFolder() / "index_map.json");
    for (const std::string bad : {"../../../victim.txt", "..", "/etc/passwd", "..\\..\\..\\victim.txt", ""}) {
        nlohmann::json crafted = map;
        crafted["indexes"][id]["indexes"]["art"]["fileName"] = bad;
        writeFile(dataFolder() / "index_map.json", crafted.dump());

        ColumnCacheResult result = cache.checkColumnCache(dataPath, 0, "Name", "abc", "text");
        EXPECT_FALSE(result.valid) << bad;
        // A file name that is not plain makes the check fail as an error, not merely skip that
        // index as it does for a missing file.
        EXPECT_EQ(result.reason.rfind("Error: ", 0), 0u) << bad << ": " << result.reason;
        EXPECT_TRUE(cache.loadColumnIndex(dataPath, id, "art").empty()) << bad;
        // An empty index type asks for all indexes of the column to be removed, the path that
        // would delete the named file if the name were followed.
        cache.removeColumnIndex(dataPath, id, "");
        EXPECT_EQ(readFile(victim), "keep me") << bad;
    }

    // A register entry naming a folder outside the root is dropped, never removed.
    const fs::path outside = rootFolder.path() / "outside";
    writeFile(outside / "data.txt", "keep");
    // Both stamps are far past the age limit, so the clean-up does want these entries gone. Joined
    // to the root, "../outside" would lead to the folder made above, and the absolute "/tmp" would
    // replace the root altogether.
    writeFile(root() / "cache.json",
              R"({"entries":[{"compact_hash":"../outside","last_accessed":"2000-01-01T00:00:00"},)"
              R"({"compact_hash":"/tmp","last_accessed":"2000-01-01T00:00:00"}]})");
    cache.cleanup();
    EXPECT_TRUE(fs::exists(outside / "data.txt"));
    EXPECT_TRUE(readJson(root() / "cache.json").at("entries").empty());
}

// Each thread has its own manager, so their saves meet only in the files. A save must read, extend
// and write the map as one step, or columns saved by another thread in between would be lost.
TEST_F(IndexCacheTest, ManagersOnOneFileKeepEachOthersEntries) {
    // Several handles on the same file save their columns at the same time.
    constexpr int kManagers = 4;
    constexpr int kColumns = 32;
    std::vector<std::thread> threads;
    for (int m = 0; m < kManagers; ++m) {
        // The thread number is captured by value because the loop goes on changing it; the rest
        // may be references, since the threads are joined before the test ends.
        threads.emplace_back([&, m] {
            IndexCacheManager cache = makeManager();
            // Thread m takes every fourth column from m on: thread 1 saves 1, 5, up to 29. The
            // columns are split without overlap, eight to a thread, and all land in the same map.
            for (int c = m; c < kColumns; c += kManagers) {
                cache.saveColumnIndex(dataPath, c, "c" + std::to_string(c), "data " + std::to_string(c), "art",
                                      bytesOf({c}), "text", 1, 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    IndexCacheManager reader = makeManager();
    for (int c = 0; c < kColumns; ++c) {
        ColumnCacheResult result =
            reader.checkColumnCache(dataPath, c, "c" + std::to_string(c), "data " + std::to_string(c), "text");
        EXPECT_TRUE(result.valid) << c << ": " << result.reason;
    }
    // All managers name the same data folder, so the register must hold it once, however their
    // writes interleaved.
    EXPECT_EQ(readJson(root() / "cache.json").at("entries").size(), 1u);
}

// This store keeps one block of bytes for the whole table instead of an index per column, in the
// same folder and register as the others.
TEST_F(IndexCacheTest, OldFormatStoreAndMismatchedFolder) {
    IndexCacheManager cache = makeManager();
    cache.saveIndexesOldFormat(dataPath, bytesOf({5, 6, 7}), 10, 2);
    EXPECT_EQ(cache.loadIndexesOldFormat(dataPath), bytesOf({5, 6, 7}));
    EXPECT_EQ(readJson(dataFolder() / "meta.json").at("rows"), 10);

    // A folder whose stored digest differs is removed on load.
    nlohmann::json meta = readJson(dataFolder() / "meta.json");
    // The folder name still fits the file, so only the full digest inside meta.json can show that
    // the content belongs to something else.
    meta["md5"] = "00000000000000000000000000000000";
    writeFile(dataFolder() / "meta.json", meta.dump());
    EXPECT_TRUE(cache.loadIndexesOldFormat(dataPath).empty());
    EXPECT_FALSE(fs::exists(dataFolder()));
    // One hit from the first load and one miss from the refused one; unlike loadColumnIndex, this
    // load counts.
    EXPECT_EQ(cache.getStats().hits, 1u);
    EXPECT_EQ(cache.getStats().misses, 1u);

    // Counters reach the register and come back with a new manager.
    cache.saveIndexesOldFormat(dataPath, bytesOf({1}), 1, 1);
    EXPECT_EQ(makeManager().getStats().hits, 1u);
}

TEST_F(IndexCacheTest, RemoveAndRemapColumns) {
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "A", "a", "art", bytesOf({1}), "text", 1, 0);
    cache.saveColumnIndex(dataPath, 0, "A", "a", "hmt", bytesOf({2}), "text", 1, 0);
    cache.saveColumnIndex(dataPath, 1, "B", "b", "range", bytesOf({3}), "number", 1, 0);
    const std::string a = IndexCacheManager::columnId("A", "text", "a");
    const std::string b = IndexCacheManager::columnId("B", "number", "b");

    // An id the map does not know is ignored, so "col_unknown" adds no column 9. Column A moves
    // from 0 to 4 and leaves no mapping at 0, which is why two remain.
    cache.updateColumnMapping(dataPath, {{a, 4}, {"col_unknown", 9}});
    auto map = cache.loadIndexMap(dataPath);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->columnMapping.size(), 2u);
    EXPECT_EQ(map->columnMapping.at(4), a);
    EXPECT_EQ(map->columnMapping.at(1), b);
    // The moved column is found at its new number through the mapping.
    EXPECT_TRUE(cache.checkColumnCache(dataPath, 4, "renamed", "a", "text").valid);

    cache.removeColumnIndex(dataPath, a, "art");
    map = cache.loadIndexMap(dataPath);
    EXPECT_EQ(map->indexes.at(a).indexes.size(), 1u);
    // Removing one index type takes away the column's number too, though the entry stays with its
    // hmt index. It can still be reached by id.
    EXPECT_EQ(map->columnMapping.count(4), 0u);
    cache.removeColumnIndex(dataPath, a, "");
    map = cache.loadIndexMap(dataPath);
    EXPECT_EQ(map->indexes.count(a), 0u);
    // The totals follow a removal: of three indexes only the range index of column B is left.
    EXPECT_EQ(map->totalIndexes, 1u);
    EXPECT_FALSE(fs::exists(dataFolder() / "indexes" / (a + "_hmt.idx")));

    // A removal that finds nothing to remove leaves the map as it was read.
    cache.removeColumnIndex(dataPath, a, "");
    EXPECT_TRUE(cache.checkColumnCache(dataPath, 1, "B", "b", "number").valid);
    EXPECT_EQ(cache.loadIndexMap(dataPath)->indexes.count(b), 1u);
}

// Reading a whole data file for its digest at each call is costly, so the digest may be kept
// between calls; the test requires that any change of the file still be noticed.
TEST_F(IndexCacheTest, ADataFileChangedSinceItsLastUseIsReadAgain) {
    const std::string other = "name,age\nBert,40\n";  // the same length as kCsv
    ASSERT_EQ(other.size(), kCsv.size());
    // The first two changes start from a file an hour old and the last from one dated an hour
    // ahead, so neither time can be mistaken for that of a write made during the test.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(1);
    const fs::path replacement = files.path() / "replacement.csv";
    IndexCacheManager cache = makeManager();
    cache.saveColumnIndex(dataPath, 0, "Name", "abc", "art", bytesOf({1}), "text", 1, 0);

    // Each time the file holds kCsv (its cache is found), then is changed to
    // other content of the same length (no cache for it).
    struct Change {
        const char* what;
        fs::file_time_type time;  // of the file holding kCsv
        std::function<void()> change;
    };
    // In the second and third cases size and modification time both match. What still differs is
    // the file itself, as the rename brings in another inode, or its status change time, which
    // setting the modification time cannot put back.
    const Change changes[] = {
        {"rewritten in place", longAgo, [&] { writeFile(dataPath, other); }},
        {"replaced by a file of the same time", longAgo,
         [&] {
             writeFile(replacement, other);
             fs::last_write_time(replacement, longAgo);
             fs::rename(replacement, dataPath);
         }},
        // A rewrite that keeps the file's size and time still shows.
        {"rewritten in place keeping its time", ahead,
         [&] {
             writeFile(dataPath, other);
             fs::last_write_time(dataPath, ahead);
         }},
    };
    for (const Change& c : changes) {
        // Restoring the content must bring back the cache saved at the start: checks made while
        // the file held something else may not drop that folder.
        writeFile(dataPath, kCsv);
        fs::last_write_time(dataPath, c.time);
        // Besides checking the hit, this call makes the manager look at the file in its present
        // state, so the change that follows comes after a use.
        ASSERT_TRUE(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").valid) << c.what;
        c.change();
        EXPECT_EQ(cache.checkColumnCache(dataPath, 0, "Name", "abc", "text").reason, "No cache exists for this file")
            << c.what;
        EXPECT_FALSE(cache.loadIndexMap(dataPath).has_value()) << c.what;
    }
}

}  // namespace
