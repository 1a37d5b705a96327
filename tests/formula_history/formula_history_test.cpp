// Formula histories per data file: adding within the limits, shifting with
// column edits, the stored JSON forms, loading back (also after the file
// moved or changed a little) and keeping changes across saves and loads.

#include <gtest/gtest.h>

#include "index_cache/cache_test_support.h"
#include "spreadsheet/services/formula/formula_history.h"
#include "storage_paged/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace cache_test;
using spreadsheet::services::formula::FormulaHistoryEntry;
using spreadsheet::services::formula::FormulaHistoryManager;
using tamborix::test::TempFolder;

// Compared as text with both an entry's timestamp and the lastAccess in meta.json, so the test
// clock has to read the same when a formula is added and when it is saved.
const std::string kStamp = "2026-01-15T10:20:30.5";

std::vector<std::string> formulasOf(const std::vector<FormulaHistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.formula);
    return out;
}

class FormulaHistoryTest : public ::testing::Test {
protected:
    // The size of 1000 bytes matters: it goes into the name of the history folder and is the base
    // for the 5 percent rule tested below.
    void SetUp() override {
        useUtc();
        dataPath = (files.path() / "sales.csv").string();
        writeFile(dataPath, std::string(1000, 'x'));
    }

    // Managers made in one test share the cache folder and the clock but nothing in memory, so a
    // second one sees only what an earlier one has saved, as after a restart of the program.
    std::unique_ptr<FormulaHistoryManager> makeManager() {
        return std::make_unique<FormulaHistoryManager>(cache.path(), clock.function());
    }
    // Uses the file's size at the time of the call, so the file must exist, and rewriting it with
    // another size gives a different folder. Take the path before changing the file if the old
    // folder is meant.
    fs::path folderOf(const std::string& path) const {
        return cache.path() / FormulaHistoryManager::historyKey(fs::absolute(path), fs::file_size(path));
    }

    TempFolder files;
    TempFolder cache;
    TestClock clock;
    std::string dataPath;
};

TEST(FormulaHistoryKey, PathHashAndFileHash) {
    // First 8 of MD5("/data/sales.csv"), "-", first 6 of MD5("sales.csv1234").
    EXPECT_EQ(FormulaHistoryManager::historyKey("/data/Sales.CSV", 1234), "E37AE7A8-E885B2");
    // Letter case plays no part in either half of the key.
    EXPECT_EQ(FormulaHistoryManager::historyKey("/DATA/sales.csv", 1234), "E37AE7A8-E885B2");
    // Skipping 9 characters passes the 8 of the path hash and the dash. The second half depends on
    // name and size alone, so it stays the same in another folder, which is what lets a moved file
    // be recognised; one byte more, as in the next check, changes it.
    EXPECT_EQ(FormulaHistoryManager::historyKey("/other/sales.csv", 1234).substr(9), "E885B2");
    EXPECT_NE(FormulaHistoryManager::historyKey("/data/Sales.CSV", 1235).substr(9), "E885B2");
}

TEST_F(FormulaHistoryTest, AddingKeepsTheNewestWithinTheLimit) {
    auto history = makeManager();
    // The same formula six times gives five entries: repeats are not merged, and the default limit
    // drops the oldest.
    for (int i = 0; i < 6; ++i) history->addFormulaRowFormula(1, "B", "=SUM(B:B)", "", "");
    EXPECT_EQ(history->getFormulaRowHistory(1, 0).size(), 5u);

    history->addFormulaRowFormula(1, "B", "=MAX(B:B)", "9", "number");
    // Entries come newest first. The second argument caps how many are returned, and 0 returns
    // them all.
    EXPECT_EQ(formulasOf(history->getFormulaRowHistory(1, 2)),
              (std::vector<std::string>{"=MAX(B:B)", "=SUM(B:B)"}));
    EXPECT_TRUE(history->getFormulaRowHistory(7, 0).empty());

    struct Case {
        const char* formula;
        bool kept;
    };
    // The cases run in order on one history. A formula needs something other than spaces after its
    // "=", and an accepted one is stored as typed, outer spaces included.
    const Case cases[] = {{"  =A1 ", true}, {"=", false}, {" = ", false}, {"A1+1", false}, {"", false}};
    for (const Case& c : cases) {
        history->addFormulaColumnFormula(3, "", c.formula, "", "");
        const auto entries = history->getFormulaColumnHistory(3, 1);
        // After a refused formula the newest entry is still "  =A1 ", which differs from the text
        // just tried, so the comparison is false as expected.
        EXPECT_EQ(!entries.empty() && entries[0].formula == c.formula, c.kept) << "'" << c.formula << "'";
    }
    // Five formula-row entries, held there by the limit, and the one accepted formula-column
    // entry.
    EXPECT_EQ(history->totalEntryCount(), 6u);

    // A smaller limit applies from the next addition on.
    history->setMaxHistoryPerColumn(2);
    // Lowering the limit trims nothing by itself; the next addition cuts the five entries down to
    // two.
    EXPECT_EQ(history->getFormulaRowHistory(1, 0).size(), 5u);
    history->addFormulaRowFormula(1, "B", "=MIN(B:B)", "", "");
    EXPECT_EQ(history->getFormulaRowHistory(1, 0).size(), 2u);
}

TEST_F(FormulaHistoryTest, ColumnNamesOfTheTwoHistories) {
    auto history = makeManager();
    history->addFormulaRowFormula(0, "A", "=1+1", "", "");
    history->addFormulaRowFormula(0, "", "=2+2", "", "");
    history->addFormulaColumnFormula(0, "Total", "=A1", "", "");
    history->addFormulaColumnFormula(0, "", "=A2", "", "");
    history->save();  // nothing loaded: skipped, still dirty
    EXPECT_TRUE(history->isDirty());

    history->load(dataPath);  // nothing stored for it: fresh and clean
    EXPECT_EQ(history->totalEntryCount(), 0u);
    // Added a second time because load dropped the entries made before it, and save needs a loaded
    // file to know where to write.
    history->addFormulaRowFormula(0, "A", "=1+1", "", "");
    history->addFormulaRowFormula(0, "", "=2+2", "", "");
    history->addFormulaColumnFormula(0, "Total", "=A1", "", "");
    history->addFormulaColumnFormula(0, "", "=A2", "", "");
    history->save();
    const nlohmann::json stored = readJson(folderOf(dataPath) / "formulas" / "formula_history.json");
    // The two histories treat an empty column name differently: the formula row takes the name of
    // the latest addition, even an empty one, while the formula column keeps the last name that
    // was not empty.
    EXPECT_EQ(stored.at("formulaRow").at("0").at("columnName"), "");
    EXPECT_EQ(stored.at("formulaColumn").at("0").at("columnName"), "Total");
}

TEST_F(FormulaHistoryTest, ShiftsFollowColumnInsertsAndDeletes) {
    auto history = makeManager();
    // Each formula names the column it was added to, so after a shift it shows where a history
    // came from.
    for (int column : {1, 2, 3}) {
        history->addFormulaRowFormula(column, "c", "=" + std::to_string(column), "", "");
        history->addFormulaColumnFormula(column, "c", "=" + std::to_string(column), "", "");
    }
    // A shift of -1 at column 2 drops that column's history and moves column 3 into its place. It
    // touches only the formula-row histories, so the formula-column ones still stand at 1, 2 and 3
    // for the next shift.
    history->shiftColumns(2, -1);
    EXPECT_EQ(history->listFormulaRowColumns(), (std::vector<int32_t>{1, 2}));
    const auto moved = history->getFormulaRowHistory(2, 0);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].formula, "=3");
    // The index inside each entry must move along with the history, or the saved JSON would
    // contradict its own key.
    EXPECT_EQ(moved[0].columnIndex, 2);

    // A shift of 1 at column 2 makes room there: 2 becomes 3 and 3 becomes 4, while column 1
    // stays.
    history->shiftFormulaColumns(2, 1);
    EXPECT_EQ(history->listFormulaColumnColumns(), (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(history->getFormulaColumnHistory(3, 0)[0].formula, "=2");
    EXPECT_EQ(history->getFormulaColumnHistory(3, 0)[0].columnIndex, 3);
    EXPECT_EQ(history->listFormulaRowColumns(), (std::vector<int32_t>{1, 2}));  // the other history stays
}

TEST_F(FormulaHistoryTest, SavedFilesHaveTheirExactForm) {
    auto history = makeManager();
    history->load(dataPath);
    history->addFormulaRowFormula(0, "A", "=SUM(A:A)", "10", "number");
    history->addFormulaColumnFormula(2, "Total", "=A1*2", "4", "number");
    history->save();
    EXPECT_FALSE(history->isDirty());

    const fs::path folder = folderOf(dataPath);
    // The raw strings need the delimiter j because the formula =SUM(A:A) followed by a quote would
    // end a plain raw string.
    const std::string entryA = R"j({"columnIndex":0,"columnName":"A","formula":"=SUM(A:A)","resultType":"number",)j"
                               R"j("resultValue":"10","timestamp":")j" + kStamp + "\"}";
    const std::string entryT = R"j({"columnIndex":2,"columnName":"Total","formula":"=A1*2","resultType":"number",)j"
                               R"j("resultValue":"4","timestamp":")j" + kStamp + "\"}";
    // Compared as text and not as parsed JSON, so key order, spacing and the version number are
    // all part of the check.
    EXPECT_EQ(readFile(folder / "formulas" / "formula_history.json"),
              R"j({"formulaColumn":{"2":{"columnIndex":2,"columnName":"Total","entries":[)j" + entryT +
                  R"j(]}},"formulaRow":{"0":{"columnIndex":0,"columnName":"A","entries":[)j" + entryA +
                  R"j(]}},"maxHistoryPerColumn":5,"maxHistoryPerRow":5,"version":1})j");
    // The folder name is the key itself: its first 8 characters are stored as pathHash and those
    // after the dash as fileHash.
    const std::string key = folder.filename().string();
    EXPECT_EQ(readFile(folder / "meta.json"),
              "{\"currentPath\":\"" + fs::absolute(dataPath).string() + "\",\"fileHash\":\"" + key.substr(9) +
                  "\",\"fileName\":\"sales.csv\",\"fileSize\":1000,\"lastAccess\":\"" + kStamp +
                  "\",\"pathHash\":\"" + key.substr(0, 8) + "\"}");

    auto again = makeManager();
    again->load(dataPath);
    const auto row = again->getFormulaRowHistory(0, 0);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].resultValue, "10");
    EXPECT_EQ(row[0].timestamp, kStamp);
    EXPECT_EQ(again->getFormulaColumnHistory(2, 0)[0].columnName, "Total");
    EXPECT_FALSE(again->isDirty());
}

TEST_F(FormulaHistoryTest, ChangesOfEitherKindSurviveSaveAndLoad) {
    // Only formula-column histories: still written and read back.
    auto history = makeManager();
    history->load(dataPath);
    history->addFormulaColumnFormula(4, "Net", "=B1-C1", "", "");
    history->save();
    auto second = makeManager();
    second->load(dataPath);
    EXPECT_EQ(second->listFormulaColumnColumns(), (std::vector<int32_t>{4}));

    // Cleared histories stay cleared.
    second->addFormulaRowFormula(0, "A", "=1", "", "");
    second->save();
    // The save that follows must write even when both histories are empty; if it skipped them, the
    // formulas saved earlier would come back in the third manager.
    second->clearAll();
    second->clearAllFormulaColumnHistories();
    second->save();
    auto third = makeManager();
    third->load(dataPath);
    EXPECT_EQ(third->totalEntryCount(), 0u);

    // Loading another file first saves what the previous one had unsaved,
    // and the other file starts with its own (empty) histories.
    const std::string other = (files.path() / "other.csv").string();
    writeFile(other, "a,b\n");
    third->addFormulaRowFormula(1, "B", "=B2", "", "");
    // There is no save before this call, so "=B2" survives only if load writes the old file's
    // histories before replacing them.
    third->load(other);
    EXPECT_EQ(third->totalEntryCount(), 0u);
    third->load(dataPath);
    EXPECT_EQ(formulasOf(third->getFormulaRowHistory(1, 0)), (std::vector<std::string>{"=B2"}));
}

TEST_F(FormulaHistoryTest, HistoriesFollowMovedAndSlightlyChangedFiles) {
    auto history = makeManager();
    history->load(dataPath);
    history->addFormulaRowFormula(0, "A", "=SUM(A:A)", "", "");
    history->save();
    const fs::path firstFolder = folderOf(dataPath);

    // The same file in another folder: found by its file hash, folder renamed.
    TempFolder elsewhere;
    // The name differs in letter case only and the copy has the same size, so the file hash
    // matches while the path hash does not.
    const std::string moved = (elsewhere.path() / "SALES.csv").string();
    fs::copy_file(dataPath, moved);
    auto movedHistory = makeManager();
    movedHistory->load(moved);
    EXPECT_EQ(movedHistory->getFormulaRowHistory(0, 0).size(), 1u);
    // The folder is renamed rather than copied, so the history no longer stands under the first
    // path's key, although the first data file still exists.
    EXPECT_FALSE(fs::exists(firstFolder));
    EXPECT_EQ(readJson(folderOf(moved) / "meta.json").at("currentPath"), fs::absolute(moved).string());

    // The same path, changed in place: by less than 5 percent found through
    // the path hash, by 5 percent or more not.
    struct Case {
        size_t newSize;
        bool found;
    };
    // The order matters: 1049 is 4.9 percent above 1000 and still matches, and going back to 1000
    // makes that the last size loaded before the 1050 below.
    for (const Case c : {Case{1049, true}, Case{1000, true}}) {
        // The content changes from x to y as well, yet the history is found: the match rests on
        // path, name and size, not on what the file holds.
        writeFile(moved, std::string(c.newSize, 'y'));
        auto changed = makeManager();
        changed->load(moved);
        EXPECT_EQ(changed->getFormulaRowHistory(0, 0).size(), c.found ? 1u : 0u) << c.newSize;
    }
    // The limit itself is already too much: 50 of 1000 bytes is exactly 5 percent, and the file
    // starts with an empty history.
    writeFile(moved, std::string(1050, 'y'));  // 5% more than the stored 1000 bytes
    auto tooDifferent = makeManager();
    tooDifferent->load(moved);
    EXPECT_EQ(tooDifferent->totalEntryCount(), 0u);
}

TEST_F(FormulaHistoryTest, OlderAndDamagedHistoryFiles) {
    const fs::path folder = folderOf(dataPath);
    // An empty object is enough here because the folder already bears the exact key of the data
    // file, so it is found without the stored hashes.
    writeFile(folder / "meta.json", "{}");
    struct Case {
        const char* text;
        std::vector<int32_t> rowColumns;
        std::vector<int32_t> formulaColumns;
    };
    // A column is listed even when it has no entries, as in the second case. An entry without a
    // timestamp keeps its column out of the list, and text that is not JSON gives empty histories
    // without an exception. The case with "x" also shows that the formula row is read before the
    // formula column.
    const Case cases[] = {
        // Older files keep the formula row under "columns"; entries need only formula and timestamp.
        {R"({"columns":{"3":{"entries":[{"formula":"=C1","timestamp":"2020-01-01T00:00:00"}]}}})", {3}, {}},
        {R"({"formulaRow":{"1":{"columnName":"B"}},"formulaColumn":{"2":{}}})", {1}, {2}},
        // A key that is no number stops reading; what came before it stays.
        {R"({"formulaRow":{"1":{"entries":[]},"x":{"entries":[]}},"formulaColumn":{"2":{}}})", {1}, {}},
        {R"({"formulaRow":{"1":{"entries":[{"formula":"=A1"}]}}})", {}, {}},
        {"not json", {}, {}},
    };
    for (const Case& c : cases) {
        writeFile(folder / "formulas" / "formula_history.json", c.text);
        auto history = makeManager();
        history->load(dataPath);
        EXPECT_EQ(history->listFormulaRowColumns(), c.rowColumns) << c.text;
        EXPECT_EQ(history->listFormulaColumnColumns(), c.formulaColumns) << c.text;
    }
    writeFile(folder / "formulas" / "formula_history.json",
              R"({"columns":{"3":{"columnName":"C","entries":[{"formula":"=C1","timestamp":"t"}]}}})");
    auto history = makeManager();
    history->load(dataPath);
    const auto entries = history->getFormulaRowHistory(3, 0);
    ASSERT_EQ(entries.size(), 1u);
    // The entry has no index or name of its own: the index comes from the key "3" and the name
    // from the column around it. A missing result reads as an empty text.
    EXPECT_EQ(entries[0].columnIndex, 3);
    EXPECT_EQ(entries[0].columnName, "C");
    EXPECT_EQ(entries[0].resultValue, "");
}

}  // namespace
