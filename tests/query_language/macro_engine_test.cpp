// Query macros: validation, versions, runs with cancellation and time limits,
// files, export and import.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/dsl/dsl_interpreter.h"
#include "spreadsheet/macros/dsl_macro_engine.h"
#include "spreadsheet/storage/sheet.h"

using namespace spreadsheet::macros::dsl;
using spreadsheet::api::Spreadsheet;
using spreadsheet::core::errors::EngineException;
using spreadsheet::core::types::CellAddress;
using spreadsheet::core::types::CellValue;
using spreadsheet::dsl::DSLInterpreter;
namespace fs = std::filesystem;

namespace {

// The query has five lines and no line break at its end. The run test counts those five lines, and
// other tests append "\n" to get code that differs but still parses.
const std::string kQuery = "sort [\n p: Data.A\n sort: p.A desc\n to: Out.A1\n]";

// Binary mode keeps line ends as they are in the file, so the text can be compared byte for byte.
// A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when the function returns. An existing file is overwritten, but a missing folder is not
    // created.
    std::ofstream(path, std::ios::binary) << text;
}

// Turns an engine error into its message, so that message and failure are checked in one
// comparison. Other exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EngineException& e) {
        return e.what();
    }
    return "(no error)";
}

// Gives each test its own book, interpreter and engine. The interpreter is built on the book and
// the engine on the interpreter, so the members have to stay declared in this order.
class QueryMacros : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's folders. The folder is removed here, not created, so a test that writes files
        // starts without it.
        folder = fs::temp_directory_path() / ("tamborix-dsl-macros-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        auto data = book.createSheet("Data").value();
        for (int r = 0; r < 3; ++r) data->setCellValue(CellAddress(r, 0), CellValue::fromNumberFormatted(r + 1));
    }
    void TearDown() override { fs::remove_all(folder); }

    Spreadsheet book;
    DSLInterpreter interpreter{book};
    fs::path folder;
    // Saves of this engine always name their path.
    DSLMacroEngine engine{interpreter, "unused-macros-folder", "alice"};
    // Each call makes a separate engine with its own macros over the same interpreter, which lets
    // one engine load what another has saved.
    DSLMacroEngine engineIn(const fs::path& dir) { return DSLMacroEngine(interpreter, dir.string(), "alice"); }
};

}  // namespace

TEST_F(QueryMacros, CreateValidatesAndEditsCountVersions) {
    EXPECT_EQ(errorOf([&] { engine.createMacro("bad", "", "sort [ s: D.A > ]"); }),
              "Invalid DSL syntax: Expected value after operator");
    EXPECT_TRUE(engine.getMacroIds().empty());
    // One byte over the limit. The code is all blanks, yet the message is about size, so the
    // length is checked before the text is parsed.
    EXPECT_EQ(errorOf([&] { engine.createMacro("big", "", std::string(DSLMacroEngine::kMaxCodeBytes + 1, ' ')); }),
              "Macro code exceeds 1048576 bytes");

    std::string id = engine.createMacroForSheet("Data", "top", kQuery, "d");
    // 36 characters with a "4" at index 14 is the text form of a random (version 4) UUID: eight
    // characters, a dash, four, a dash, then the version digit.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    auto macro = *engine.getMacro(id);
    EXPECT_EQ(macro.author, "alice");
    EXPECT_EQ(macro.sheetName, "Data");
    EXPECT_EQ(macro.version, "1.0");
    // The second and third round send the same code as the first, and the version still moves from
    // 1.1 to 1.3: it counts updates, not differences.
    for (const char* expected : {"1.1", "1.2", "1.3"}) {
        engine.setCurrentUser("bob");
        EXPECT_TRUE(engine.updateMacro(id, kQuery + "\n", std::string("tweak")));
        EXPECT_EQ(engine.getMacro(id)->version, expected);
    }
    EXPECT_EQ(engine.getMacro(id)->metadata.at("lastEditor"), "bob");
    EXPECT_EQ(engine.getCode(id), kQuery + "\n");
    // An unknown id is answered with false, while code that does not parse throws. The refused
    // update leaves the version at 1.3.
    EXPECT_FALSE(engine.updateMacro("missing", kQuery));
    EXPECT_THROW(engine.updateMacro(id, "nonsense"), EngineException);
    EXPECT_EQ(engine.getMacro(id)->version, "1.3");
}

TEST_F(QueryMacros, RunsRecordStatesAndNeverRaise) {
    std::string id = engine.createMacro("top", "Data", kQuery);
    EXPECT_EQ(engine.getState(id), MacroState::Idle);
    auto ok = engine.executeSheetMacro("Data");
    EXPECT_TRUE(ok.success) << ok.error;
    EXPECT_EQ(ok.message, "Macro executed successfully");
    EXPECT_EQ(ok.state, MacroState::Completed);
    EXPECT_EQ(ok.linesProcessed, 5);
    EXPECT_EQ(engine.getMacro(id)->executionCount, 1);
    EXPECT_TRUE(engine.getMacro(id)->lastExecuted.has_value());
    // The sorted numbers start below the output address: 3, the largest, stands in the second row
    // of Out.
    EXPECT_EQ(book.getSheetByName("Out").value()->getCellValue(CellAddress(1, 0)).toString(), "3");

    auto missing = engine.executeMacro("nope");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error, "Macro not found: nope");
    // The failed run is kept as the last result even though no macro has this id.
    EXPECT_EQ(engine.getLastResult("nope")->error, "Macro not found: nope");
    EXPECT_EQ(engine.executeSheetMacro("Other").error, "No macro found for sheet: Other");

    // Creating a macro checks the syntax but not whether its sheets exist, so this one is stored
    // and fails when it runs.
    std::string bad = engine.createMacro("bad", "", "sort [ p: Nowhere.A ]");
    auto failed = engine.executeMacro(bad);
    EXPECT_EQ(failed.error, "Sheet not found: Nowhere");
    EXPECT_EQ(failed.state, MacroState::Failed);
    EXPECT_EQ(engine.getState(bad), MacroState::Failed);

    engine.setEnabled(id, false);
    EXPECT_EQ(engine.executeMacro(id).error, "Macro is disabled: top");
    // Nothing is running at this point, so there is nothing to cancel and the answer is false.
    EXPECT_FALSE(engine.cancelMacro(id));
    EXPECT_TRUE(engine.deleteMacro(id));
    EXPECT_FALSE(engine.deleteMacro(id));
    // Deleting the macro also ends its link to the sheet, so the lookup by sheet name no longer
    // finds it.
    EXPECT_EQ(engine.executeSheetMacro("Data").error, "No macro found for sheet: Data");
}

TEST_F(QueryMacros, CancelFromAnotherThreadAndTimeLimitEndTheRun) {
    auto big = book.createSheet("Big").value();
    for (int r = 0; r < 3000; ++r) big->setCellValue(CellAddress(r, 0), CellValue::fromNumberFormatted(1));
    // A cross product of 9 million rows: long enough to be cancelled midway.
    std::string id = engine.createMacro("long", "", "join [ a: Big.A\n b: Big.A\n sort: a.A ]");
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    // Waits until the run is visible before cancelling. The finished flag ends the wait if the run
    // is over before this thread notices it; cancelMacro then has nothing to stop and the check on
    // cancelled fails, where the test would otherwise hang.
    std::thread canceller([&] {
        while (!finished && !engine.isRunning(id)) std::this_thread::yield();
        cancelled = engine.cancelMacro(id);
    });
    auto result = engine.executeMacro(id);
    finished = true;
    // The join comes before the checks, so cancelled has its final value when it is read, and the
    // thread is done with the local variables it refers to.
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.state, MacroState::Cancelled);
    EXPECT_EQ(engine.getState(id), MacroState::Cancelled);
    EXPECT_EQ(result.error, "Macro execution cancelled");

    // The limit is set on the interpreter that the engine shares. The same macro can run again
    // after being cancelled, and running out of time counts as Failed, not as Cancelled.
    interpreter.setTimeLimit(std::chrono::milliseconds(1));
    auto timed = engine.executeMacro(id);
    EXPECT_FALSE(timed.success);
    EXPECT_EQ(timed.state, MacroState::Failed);
    EXPECT_EQ(timed.error, "Query exceeded the time limit of 1 ms");
}

TEST_F(QueryMacros, SaveAndLoadWithAndWithoutMetadata) {
    auto files = engineIn(folder);
    std::string id = files.createMacro("top", "Data", kQuery, "desc");
    // SetUp has removed the folder, so saving has to create it before it writes the code and the
    // metadata next to it.
    files.saveMacro(id);
    fs::path code = folder / "top.dsl";
    EXPECT_EQ(readText(code), kQuery);
    auto meta = nlohmann::json::parse(readText(folder / "top.meta.json"));
    EXPECT_EQ(meta["id"], id);
    // The macro has not run yet, and a missing time is left out of the file instead of being
    // written as an empty value.
    EXPECT_FALSE(meta.contains("lastExecuted"));

    // Tags and metadata entries come back from the file.
    meta["tags"] = {"a", "b"};
    // The doubled braces make a JSON object with the key "k"; a plain list of two strings, as for
    // the tags, makes an array.
    meta["metadata"] = {{"k", "v"}};
    writeText(folder / "top.meta.json", meta.dump());
    // A new engine starts without macros, so what it knows after loading comes from the two files.
    auto other = engineIn(folder);
    std::string loaded = other.loadMacro(code.string());
    EXPECT_EQ(loaded, id);
    auto macro = *other.getMacro(id);
    EXPECT_EQ(macro.name, "top");
    EXPECT_EQ(macro.sheetName, "Data");
    EXPECT_EQ(macro.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(macro.metadata.at("k"), "v");
    EXPECT_EQ(macro.created, files.getMacro(id)->created);
    EXPECT_TRUE(other.executeSheetMacro("Data").success);

    // Without metadata: a new macro named after the file.
    fs::path plain = folder / "plain.dsl";
    writeText(plain, kQuery);
    std::string fresh = other.loadMacro(plain.string(), std::string("Data2"));
    EXPECT_NE(fresh, id);
    EXPECT_EQ(other.getMacro(fresh)->name, "plain");
    EXPECT_EQ(other.getMacro(fresh)->description, "Loaded from " + plain.string());

    // Broken metadata stores nothing; an empty id gets a new one.
    writeText(folder / "plain.meta.json", "{not json");
    // Counted before the failing load, so the next check shows that broken metadata leaves no
    // half-loaded macro behind.
    size_t count = other.getMacroIds().size();
    EXPECT_EQ(errorOf([&] { other.loadMacro(plain.string()); }),
              "Macro metadata file is not valid JSON: " + (folder / "plain.meta.json").string());
    EXPECT_EQ(other.getMacroIds().size(), count);
    writeText(folder / "plain.meta.json", R"({"name":"p","version":"1.0"})");
    std::string given = other.loadMacro(plain.string());
    EXPECT_EQ(given.size(), 36u);
    EXPECT_EQ(errorOf([&] { other.loadMacro((folder / "none.dsl").string()); }),
              "File not found: " + (folder / "none.dsl").string());
}

TEST_F(QueryMacros, UnsafeNamesAreRefusedForDefaultPaths) {
    auto files = engineIn(folder / "macros");
    for (const char* name : {"../../x", "/tmp/abs", "a/b", "..", "tab\tname", ""}) {
        std::string id = files.createMacro(name, "", kQuery);
        // Creating a macro accepts such a name. It is refused when the name has to become a file
        // name, and line by line the message repeats it, even when it is empty.
        EXPECT_EQ(errorOf([&] { files.saveMacro(id); }), std::string("Macro name cannot be used as a file name: ") + name);
    }
    EXPECT_FALSE(fs::exists(folder / "x.dsl"));
    // The refusal comes before anything is written: not even the engine's own folder exists after
    // six failed saves.
    EXPECT_FALSE(fs::exists(folder / "macros"));
    std::string id = files.createMacro("ok", "", kQuery);
    files.saveMacro(id, (folder / "elsewhere" / "named.dsl").string());
    // The metadata file takes its name from the given path, "named", and not from the macro, which
    // is called "ok".
    EXPECT_TRUE(fs::exists(folder / "elsewhere" / "named.meta.json"));
}

TEST_F(QueryMacros, ExportAndImportRestoreEveryMacro) {
    std::string a = engine.createMacro("a", "Data", kQuery);
    std::string b = engine.createMacro("b", "", kQuery + "\n");
    // The run gives the macro an execution count and a last run time, so the round trip below
    // covers these too.
    engine.executeMacro(a);
    auto document = engine.exportAll();
    EXPECT_EQ(document["version"], "2.0");
    EXPECT_EQ(document["user"], "alice");
    EXPECT_EQ(document["macros"].size(), 2u);
    EXPECT_TRUE(parseIsoTime(document["exportTime"].get<std::string>()).has_value());

    // The copy works for another user, yet the imported macros still have to equal the originals.
    DSLMacroEngine copy(interpreter, folder.string(), "carol");
    copy.importAll(document);
    for (const std::string& id : {a, b}) {
        EXPECT_EQ(copy.getMacro(id), engine.getMacro(id));
        EXPECT_EQ(copy.getCode(id), engine.getCode(id));
    }
    EXPECT_TRUE(copy.executeSheetMacro("Data").success);

    // Macros without ids get their own; a bad element stores nothing.
    nlohmann::json anonymous = {{"macros", {{{"name", "x"}}, {{"name", "y"}}}}};
    copy.importAll(anonymous);
    // Two macros from the first import and two without ids make four: an import adds to what is
    // there.
    EXPECT_EQ(copy.getMacroIds().size(), 4u);
    // The first element is valid and the second has a number as its name. The count stays at four,
    // so "z" is not stored either: an import takes all elements or none.
    nlohmann::json bad = {{"macros", {{{"name", "z"}}, {{"name", 5}}}}};
    EXPECT_THROW(copy.importAll(bad), EngineException);
    EXPECT_EQ(copy.getMacroIds().size(), 4u);
}

TEST(QueryMacroTimes, IsoTextRoundTrips) {
    auto now = std::chrono::system_clock::now();
    // The text holds at most seven decimals of a second, so the clock value is cut to steps of 100
    // ns first. Finer digits would be lost in the text and the comparison would fail.
    auto tick = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(now.time_since_epoch());
    TimePoint time{std::chrono::duration_cast<TimePoint::duration>(tick)};
    EXPECT_EQ(parseIsoTime(isoTimeText(time)), time);
    std::string whole = isoTimeText(std::chrono::system_clock::from_time_t(0));
    // A time on a whole second is written without a fraction: ten characters of date, "T" and
    // eight of time make 19.
    EXPECT_EQ(whole.size(), 19u);
    EXPECT_EQ(whole.find('.'), std::string::npos);
    // Refused are an empty text, month 13, a blank in place of "T", a point without digits and
    // eight decimals, one more than the text form has.
    for (const char* bad : {"", "2026-13-01T00:00:00", "2026-01-01 00:00:00", "2026-01-01T00:00:00.", "2026-01-01T00:00:00.12345678"})
        EXPECT_FALSE(parseIsoTime(bad).has_value()) << bad;
}
