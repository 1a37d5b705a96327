// Sheet macros: the line runner, attachment, triggers, the JSON document,
// code files, statistics and the limits on user code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "spreadsheet/api/spreadsheet.h"
#include "spreadsheet/core/errors/exceptions.h"
#include "spreadsheet/macros/sheet_macro_manager.h"
#include "spreadsheet/storage/sheet.h"

namespace {

namespace fs = std::filesystem;
using namespace spreadsheet;
using namespace spreadsheet::macros;
using api::Spreadsheet;
using core::types::CellAddress;
using core::types::CellRange;
using core::types::CellValue;

// Drives the sheet macro manager, and the line runner beneath it, from code text to stored result.
// A typical case creates a macro for a sheet, runs it by sheet, by id or through a trigger, and
// compares the output before reading the manager's state back. Most cases use the workbook's own
// manager; the nesting test builds one directly so that it can supply its own macro interface.
// Small subclasses of MacroAPI record or relay what a run shows. The code-file case works in a
// temporary folder named after the process id, emptied before use and deleted at the end.
fs::path freshFolder(const std::string& name) {
    fs::path folder = fs::temp_directory_path() / ("tamborix_macro_test_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Binary mode keeps line ends untranslated, so comparisons are exact to the byte. A file that
// cannot be opened reads as empty text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the bytes are written before the
// manager opens the file. Earlier content is replaced.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(MacroRunner, LinesAndCommands) {
    struct Case {
        const char* name;
        std::string code;
        std::string output;
        // Blank lines and comments are not counted, but unknown commands are.
        uint64_t lines;
    };
    // Commands match by prefix and by exact case: "MESSAGES x" loses its first seven letters and
    // shows "S x", while "set_cell" is unknown. Lines are trimmed first, so an indented "#" still
    // starts a comment.
    const Case cases[] = {
        {"only blanks and comments", "\n   \n// note\n#note\n\t# indented\n", "", 0},
        {"message alone", "MESSAGE", "[Message shown: ]\n", 1},
        {"message text trimmed", "MESSAGE   hi there  ", "[Message shown: hi there]\n", 1},
        {"lower case is unknown", "  set_cell A1 5", "[Unknown command: set_cell A1 5]\n", 1},
        {"reported commands", "SET_CELL A1 5\nGET_CELL A1\nMERGE A1:B2\nFORMAT A1 bold",
         "[Executed: SET_CELL A1 5]\n[Executed: GET_CELL A1]\n[Executed: MERGE A1:B2]\n[Executed: FORMAT A1 bold]\n", 4},
        {"longer word counts as the command", "MESSAGES x", "[Message shown: S x]\n", 1},
        {"CR LF counts once", "MERGE a\r\nMERGE b\r\n", "[Executed: MERGE a]\n[Executed: MERGE b]\n", 2},
        {"lone CR, VT, FF, NEL", "MERGE a\rMERGE b\vMERGE c\fMERGE d\xC2\x85MERGE e",
         "[Executed: MERGE a]\n[Executed: MERGE b]\n[Executed: MERGE c]\n[Executed: MERGE d]\n[Executed: MERGE e]\n",
         5},
        {"U+2028 and U+2029 split lines", "MERGE a\xE2\x80\xA8MERGE b\xE2\x80\xA9MERGE c",
         "[Executed: MERGE a]\n[Executed: MERGE b]\n[Executed: MERGE c]\n", 3},
        {"Unicode spaces are trimmed", "\xE3\x80\x80MERGE x\xC2\xA0", "[Executed: MERGE x]\n", 1},
        {"unknown lines do not fail", "hello\nMESSAGE ok", "[Unknown command: hello]\n[Message shown: ok]\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null interface is allowed: messages then appear in the output alone.
        MacroExecutionResult result = runMacroCommands(c.code, nullptr);
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.linesExecuted, c.lines);
        EXPECT_EQ(result.error, "");
        // The value is a summary text built from the same count as linesExecuted.
        EXPECT_EQ(std::get<std::string>(result.value), "Executed " + std::to_string(c.lines) + " lines");
    }
}

// Records every message the runner shows.
class RecordingApi : public MacroAPI {
public:
    using MacroAPI::MacroAPI;
    // Notes the call and then lets the base class answer, so the run goes on as usual. The title
    // the runner passes is "Macro", which gives entries such as "Macro:one".
    std::string showMessage(const std::string& message, const std::string& title) override {
        shown.push_back(title + ":" + message);
        return MacroAPI::showMessage(message, title);
    }
    std::vector<std::string> shown;
};

TEST(MacroRunner, MessagesGoThroughTheInterface) {
    Spreadsheet book;
    RecordingApi api(&book, book.getActiveSheet(), "m");
    runMacroCommands("MESSAGE one\nSET_CELL A1 1\nMESSAGE two", &api);
    EXPECT_EQ(api.shown, (std::vector<std::string>{"Macro:one", "Macro:two"}));
    // The reported commands change nothing.
    EXPECT_TRUE(book.getActiveSheet()->getCellValue(CellAddress(0, 0)).isEmpty());
}

TEST(SheetMacroManager, CreateAttachReplaceAndRemove) {
    Spreadsheet book;
    SheetMacroManager& manager = *book.getMacroManager();
    // A macro can be created just for an existing sheet, and a refusal stores nothing.
    EXPECT_THROW(manager.createMacro("Nowhere", "m", "", ""), core::errors::EngineException);
    EXPECT_TRUE(manager.getMacroIds().empty());

    const std::string first = manager.createMacro("Sheet1", "first", "MESSAGE 1", "d");
    // The id is a UUID in its 36-character text form. In the 8-4-4-4-12 layout index 14 holds the
    // version digit, here 4 for a random one.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first[14], '4');
    // The id must equal its own lower-case copy, so no upper-case hex digit may appear.
    EXPECT_EQ(first, [&] {
        std::string lower = first;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        return lower;
    }());
    // The newer macro takes over the sheet while the older one stays stored but detached: two ids,
    // one sheet with macros.
    const std::string second = manager.createMacro("Sheet1", "second", "MESSAGE 2", "");
    EXPECT_EQ(manager.getMacroIds().size(), 2u);
    EXPECT_EQ(manager.getSheetsWithMacros(), (std::vector<std::string>{"Sheet1"}));
    EXPECT_EQ(manager.getMacroForSheet("Sheet1")->id, second);
    ASSERT_NE(manager.getMacroApi("Sheet1"), nullptr);

    // By id, a detached macro runs the sheet's current macro.
    MacroExecutionResult run = manager.executeMacroById(first);
    EXPECT_EQ(run.output, "[Message shown: 2]\n");
    EXPECT_LE(run.startTime, run.endTime);
    // The result is filed under the macro that really ran, so the id asked for has none.
    EXPECT_FALSE(manager.getLastResult(first).has_value());
    EXPECT_TRUE(manager.getLastResult(second)->success);
    // Running something unknown returns a result with an error text, whereas the calls below that
    // change or export a macro throw.
    EXPECT_EQ(manager.executeMacroById("missing").error, "Macro 'missing' not found");
    EXPECT_EQ(manager.executeMacro("Other").error, "No macro attached to sheet 'Other'");

    // The export has an unusable path as well, yet the message is about the id, so the id must be
    // looked up before the file is touched.
    for (auto call : {+[](SheetMacroManager& m) { m.updateMacroCode("x", ""); },
                      +[](SheetMacroManager& m) { m.setMacroEnabled("x", true); },
                      +[](SheetMacroManager& m) { m.addTrigger("x", MacroTrigger::OnSort); },
                      +[](SheetMacroManager& m) { m.removeTrigger("x", MacroTrigger::OnSort); },
                      +[](SheetMacroManager& m) { m.exportMacroToFile("x", "/nonexistent/x"); }}) {
        try {
            call(manager);
            ADD_FAILURE() << "no exception";
        } catch (const core::errors::EngineException& e) {
            EXPECT_STREQ(e.what(), "Macro 'x' not found");
        }
    }

    manager.setMacroEnabled(second, false);
    // A disabled macro still yields a result, marked as failed, when it is run directly.
    run = manager.executeMacro("Sheet1");
    EXPECT_FALSE(run.success);
    EXPECT_EQ(run.error, "Macro is disabled");

    // This deletes the attached macro and not just its link. The detached first one does not move
    // up, so the second call finds nothing to remove.
    EXPECT_TRUE(manager.removeMacroForSheet("Sheet1"));
    EXPECT_FALSE(manager.removeMacroForSheet("Sheet1"));
    EXPECT_FALSE(manager.hasMacroForSheet("Sheet1"));
    EXPECT_EQ(manager.getMacroIds(), (std::vector<std::string>{first}));
    // Results outlive their macro, so the last result of a removed macro can still be read.
    EXPECT_TRUE(manager.getLastResult(second).has_value());
}

TEST(SheetMacroManager, Triggers) {
    Spreadsheet book;
    ASSERT_TRUE(book.createSheet("Other").isOk());
    SheetMacroManager& manager = *book.getMacroManager();
    const std::string a = manager.createMacro("Sheet1", "a", "MESSAGE a", "");
    const std::string b = manager.createMacro("Other", "b", "MESSAGE b", "");
    manager.addTrigger(a, MacroTrigger::OnSelectionChange);
    // Adding a trigger twice lists it once, and the list keeps the order of adding.
    manager.addTrigger(a, MacroTrigger::OnSelectionChange);
    manager.addTrigger(a, MacroTrigger::OnCellChange);
    manager.addTrigger(b, MacroTrigger::OnCellChange);
    EXPECT_EQ(manager.getMacro(a)->triggers, (std::vector<std::string>{"OnSelectionChange", "OnCellChange"}));

    // Defaults: selection changes are off until enabled.
    EXPECT_TRUE(manager.onSelectionChanged("Sheet1", CellRange(CellAddress(0, 0), CellAddress(1, 1))).empty());
    // This switch covers a trigger kind for the whole manager. A run needs it on, the trigger in
    // the macro's list and the macro itself enabled.
    manager.setTriggerEnabled(MacroTrigger::OnSelectionChange, true);
    auto results = manager.onSelectionChanged("Sheet1", CellRange(CellAddress(0, 0), CellAddress(1, 1)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, "[Message shown: a]\n");
    // Event details reach the macro as variables of its sheet's interface. The range from (0, 0)
    // to (1, 1) reads "A1:B2".
    EXPECT_EQ(std::get<std::string>(manager.getMacroApi("Sheet1")->getVariable("selection")), "A1:B2");

    // An empty sheet name fires every sheet; a named one only that sheet.
    EXPECT_EQ(manager.fireTrigger(MacroTrigger::OnCellChange, "").size(), 2u);
    // Row 2, column 1 counted from zero is B3. The old and new values are stored as text, so the
    // integer 7 becomes "7".
    results = manager.onCellChanged("Other", CellAddress(2, 1), CellValue::fromText("old"), CellValue::fromInteger(7));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, "[Message shown: b]\n");
    MacroAPI* api = manager.getMacroApi("Other");
    EXPECT_EQ(std::get<std::string>(api->getVariable("changedCell")), "B3");
    EXPECT_EQ(std::get<std::string>(api->getVariable("oldValue")), "old");
    EXPECT_EQ(std::get<std::string>(api->getVariable("newValue")), "7");

    EXPECT_TRUE(manager.onSheetClose("Sheet1").empty());  // not enabled by default
    manager.removeTrigger(a, MacroTrigger::OnCellChange);
    // With the trigger taken off its list the macro of Sheet1 no longer runs, although the trigger
    // kind is still on.
    EXPECT_EQ(manager.fireTrigger(MacroTrigger::OnCellChange, "Sheet1").size(), 0u);
    // Triggers skip a disabled macro without a result, unlike executeMacro, which returns a failed
    // one.
    manager.setMacroEnabled(b, false);
    EXPECT_EQ(manager.fireTrigger(MacroTrigger::OnCellChange, "").size(), 0u);
}

TEST(SheetMacroManager, FireAfterReplacementRunsOnlyTheAttachedMacroOnce) {
    Spreadsheet book;
    SheetMacroManager& manager = *book.getMacroManager();
    // Both macros list the trigger and are then replaced in turn. They stay stored with their
    // triggers, so firing must look at the attached macro and not at the whole store.
    for (const char* code : {"MESSAGE old1", "MESSAGE old2"}) {
        const std::string id = manager.createMacro("Sheet1", "old", code, "");
        manager.addTrigger(id, MacroTrigger::OnSheetOpen);
    }
    const std::string current = manager.createMacro("Sheet1", "new", "MESSAGE new", "");
    // The attached macro does not list the trigger: nothing runs.
    EXPECT_TRUE(manager.onSheetOpen("Sheet1").empty());
    manager.addTrigger(current, MacroTrigger::OnSheetOpen);
    auto results = manager.onSheetOpen("Sheet1");
    // One result, not three: the two replaced macros still list this trigger but do not run.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, "[Message shown: new]\n");
}

// Passes a sheet event back to its manager from inside a run, as a host
// relaying events during a macro could.
class ReentrantApi : public MacroAPI {
public:
    ReentrantApi(SheetMacroManager* manager, api::Spreadsheet* book, const std::shared_ptr<storage::Sheet>& sheet)
        : MacroAPI(book, sheet, "m"), manager(manager) {}
    // The runner calls this for a MESSAGE line, so it executes in the middle of a triggered run.
    // It notes how many results each inner event gave, for the test to check afterwards.
    std::string showMessage(const std::string& message, const std::string& title) override {
        nested.push_back(manager->fireTrigger(MacroTrigger::Manual, "").size());
        nested.push_back(manager->onCellChanged("Sheet1", CellAddress(0, 0), CellValue(), CellValue()).size());
        nested.push_back(manager->onSelectionChanged("Sheet1", CellRange(CellAddress(0, 0), CellAddress(0, 0))).size());
        return MacroAPI::showMessage(message, title);
    }
    // Not owned; the manager in turn holds this interface.
    SheetMacroManager* manager;
    std::vector<size_t> nested;
};

class ReentrantManager : public SheetMacroManager {
public:
    using SheetMacroManager::SheetMacroManager;
    // Points to the interface handed out last. The manager owns it, so the pointer must not be
    // used after the manager has dropped it.
    ReentrantApi* made = nullptr;

protected:
    // The manager calls this when it needs an interface for a sheet. The raw pointer is noted
    // before ownership passes to the manager with the return.
    std::unique_ptr<MacroAPI> makeApi(const std::shared_ptr<storage::Sheet>& sheet, const std::string&) override {
        auto api = std::make_unique<ReentrantApi>(this, getSpreadsheet(), sheet);
        made = api.get();
        return api;
    }
};

TEST(SheetMacroManager, TriggersDoNotNest) {
    Spreadsheet book;
    // Built directly over the workbook, because the workbook's own manager would not use the
    // overridden makeApi.
    ReentrantManager manager(&book);
    // Selection changes are off by default. Without this line the inner selection event would give
    // 0 for that reason and prove nothing about nesting.
    manager.setTriggerEnabled(MacroTrigger::OnSelectionChange, true);
    const std::string id = manager.createMacro("Sheet1", "m", "MESSAGE loop", "");
    // The macro lists all three kinds fired from inside the run, so nothing but the nesting rule
    // can hold them back.
    for (auto trigger : {MacroTrigger::Manual, MacroTrigger::OnCellChange, MacroTrigger::OnSelectionChange})
        manager.addTrigger(id, trigger);
    auto results = manager.fireTrigger(MacroTrigger::Manual, "Sheet1");
    ASSERT_EQ(results.size(), 1u);
    // Stops before the dereference below if the manager did not use the overridden makeApi.
    ASSERT_NE(manager.made, nullptr);
    // Inner events are dropped and not queued: each of the three returned no results, and the
    // outer run still gave its one.
    EXPECT_EQ(manager.made->nested, (std::vector<size_t>{0, 0, 0}));
    // After the run, events fire again.
    EXPECT_EQ(manager.fireTrigger(MacroTrigger::Manual, "Sheet1").size(), 1u);
}

TEST(SheetMacroManager, JsonRoundTripIntoANewManager) {
    Spreadsheet book;
    ASSERT_TRUE(book.createSheet("Other").isOk());
    SheetMacroManager& manager = *book.getMacroManager();
    const std::string a = manager.createMacro("Sheet1", "a", "MESSAGE a\nMERGE x", "first");
    const std::string b = manager.createMacro("Other", "b", "", "");
    manager.addTrigger(a, MacroTrigger::OnFormat);
    manager.setMacroEnabled(b, false);

    nlohmann::json document = manager.toJSON();
    EXPECT_EQ(document["version"], "1.0");
    // Checks the count first, so the loop below is known to run over both macros.
    ASSERT_EQ(document["macros"].size(), 2u);
    // A stored fraction of a second and metadata come back.
    for (auto& macro : document["macros"]) {
        if (macro["id"] == a) {
            // Seven digits after the second must survive the round trip unchanged. The compact
            // form without dashes is the one the reader accepts.
            macro["lastModified"] = "20261213T010203.1234567";
            macro["metadata"] = {{"author", "me"}};
        }
    }

    // This workbook has no sheet named "Other". The macro is loaded and attached all the same,
    // because attachment goes by the stored sheet name.
    Spreadsheet other;
    SheetMacroManager& copy = *other.getMacroManager();
    copy.fromJSON(document);
    auto ids = copy.getMacroIds();
    // Ids are random and their order is not part of the contract, so both lists are sorted before
    // comparing.
    std::sort(ids.begin(), ids.end());
    auto expectedIds = std::vector<std::string>{a, b};
    std::sort(expectedIds.begin(), expectedIds.end());
    EXPECT_EQ(ids, expectedIds);
    // The whole record is compared, so a field that is lost in the document shows up here.
    EXPECT_EQ(*copy.getMacro(b), *manager.getMacro(b));
    // The expected record is the original with the two edits made in the document applied.
    SheetMacroInfo expected = *manager.getMacro(a);
    expected.lastModified = parseMacroTimeText("20261213T010203.1234567");
    expected.metadata = {{"author", "me"}};
    EXPECT_EQ(*copy.getMacro(a), expected);
    EXPECT_EQ(macroTimeText(copy.getMacro(a)->lastModified), "20261213T010203.1234567");
    EXPECT_EQ(copy.getMacroForSheet("Other")->id, b);
    // Written again, the document is the same.
    EXPECT_EQ(copy.toJSON()["macros"].size(), 2u);
    EXPECT_EQ(nlohmann::json(copy.getMacro(a)->triggers), nlohmann::json({"OnFormat"}));
}

TEST(SheetMacroManager, JsonDefaultsAndRefusals) {
    Spreadsheet book;
    SheetMacroManager& manager = *book.getMacroManager();
    // The version key has to be present but may be null, and a document without a macros list
    // loads nothing.
    manager.fromJSON({{"version", nullptr}});
    EXPECT_TRUE(manager.getMacroIds().empty());

    // The smallest accepted element: id, name, sheet name and code. A null fileName counts as
    // empty, and a version of another type passes too.
    nlohmann::json minimal = {{"id", "m1"}, {"name", "n"}, {"sheetName", "S"}, {"code", "c"}, {"fileName", nullptr}};
    manager.fromJSON({{"version", 2}, {"macros", {minimal}}});
    SheetMacroInfo info = *manager.getMacro("m1");
    EXPECT_EQ(info.language, "stub");
    EXPECT_TRUE(info.enabled);
    EXPECT_EQ(info.fileName, "");
    // The workbook has no sheet "S"; unlike createMacro, loading does not ask for one.
    EXPECT_TRUE(manager.hasMacroForSheet("S"));

    try {
        manager.fromJSON({{"macros", nlohmann::json::array()}});
        ADD_FAILURE() << "no exception";
    } catch (const core::errors::EngineException& e) {
        EXPECT_STREQ(e.what(), "Invalid macro data: missing version");
    }
    EXPECT_THROW(manager.fromJSON(nlohmann::json::array()), std::exception);
    EXPECT_THROW(manager.fromJSON("text"), std::exception);

    // Builds a copy of the minimal macro with one member spoilt. The id carries the member's name,
    // so the test can look it up afterwards.
    auto withMember = [&](const char* key, const nlohmann::json& value) {
        nlohmann::json macro = minimal;
        macro["id"] = std::string("bad-") + key;
        // A discarded JSON value serves as the marker for leaving the member out altogether.
        if (value.is_discarded())
            macro.erase(key);
        else
            macro[key] = value;
        return macro;
    };
    // Covers a missing name, a wrong type, a null where text is required, a time with dashes, a
    // time that is no time, and code one byte over the cap.
    const std::pair<const char*, nlohmann::json> refused[] = {
        {"name", nlohmann::json(nlohmann::json::value_t::discarded)},
        {"code", 5},
        {"sheetName", nullptr},
        {"lastModified", "2026-12-13T01:02:03"},
        {"lastModified", "yesterday"},
        {"code", std::string(kMaxMacroCodeBytes + 1, 'x')},
    };
    for (const auto& [key, value] : refused) {
        SCOPED_TRACE(key);
        // The good element comes first in the list, which shows that elements are stored one at a
        // time and not as a single transaction.
        nlohmann::json good = minimal;
        good["id"] = "kept";
        good["sheetName"] = "K";
        EXPECT_THROW(manager.fromJSON({{"version", "1.0"}, {"macros", {good, withMember(key, value)}}}),
                     std::exception);
        // Macros before the failing element stay; the failing one is not stored.
        EXPECT_TRUE(manager.getMacro("kept").has_value());
        EXPECT_FALSE(manager.getMacro(std::string("bad-") + key).has_value());
    }
}

TEST(SheetMacroManager, CodeFiles) {
    fs::path folder = freshFolder("files");
    Spreadsheet book;
    SheetMacroManager& manager = *book.getMacroManager();
    // The file starts with a UTF-8 byte order mark, which must not reach the code. The line end at
    // the close is kept.
    writeFile(folder / "greet.macro", "\xEF\xBB\xBFMESSAGE hi\n");
    const std::string path = (folder / "greet.macro").string();
    const std::string id = manager.loadMacroFromFile("Sheet1", path);
    SheetMacroInfo info = *manager.getMacro(id);
    // The name is the path without its extension, folder included, and not just "greet".
    EXPECT_EQ(info.name, (folder / "greet").string());
    EXPECT_EQ(info.code, "MESSAGE hi\n");
    EXPECT_EQ(info.description, "Loaded from " + path);
    EXPECT_EQ(info.fileName, path);

    const std::string missing = (folder / "none.macro").string();
    try {
        manager.loadMacroFromFile("Sheet1", missing);
        ADD_FAILURE() << "no exception";
    } catch (const core::errors::EngineException& e) {
        EXPECT_EQ(std::string(e.what()), "Macro file '" + missing + "' not found");
    }
    // The byte order marks of UTF-16 and UTF-32 in both byte orders. The lengths are given because
    // a string built from a plain literal would end at the first zero byte.
    for (std::string bom : {std::string("\xFF\xFE", 2), std::string("\xFE\xFF", 2), std::string("\xFF\xFE\0\0", 4),
                            std::string("\0\0\xFE\xFF", 4)}) {
        writeFile(folder / "wide.macro", bom + "M");
        EXPECT_THROW(manager.loadMacroFromFile("Sheet1", (folder / "wide.macro").string()),
                     core::errors::EngineException);
    }
    // One byte over the cap, so a file meets the same limit as code passed to createMacro.
    writeFile(folder / "huge.macro", std::string(kMaxMacroCodeBytes + 1, '#'));
    EXPECT_THROW(manager.loadMacroFromFile("Sheet1", (folder / "huge.macro").string()), core::errors::EngineException);
    // None of the refused files left a macro behind; the one loaded first is still alone.
    EXPECT_EQ(manager.getMacroIds().size(), 1u);

    manager.updateMacroCode(id, "MERGE A1:B1");
    const fs::path out = folder / "out.macro";
    // The old content is longer than the new code (21 bytes against 11), so an export that did not
    // truncate would leave a tail behind.
    writeFile(out, "older and longer text");
    manager.exportMacroToFile(id, out.string());
    EXPECT_EQ(readFile(out), "MERGE A1:B1");
    // Exporting moves the macro's file name to the new target.
    EXPECT_EQ(manager.getMacro(id)->fileName, out.string());
    // Missing parent folders are not created; the export fails instead.
    EXPECT_THROW(manager.exportMacroToFile(id, (folder / "no" / "dir" / "x").string()), std::exception);
    fs::remove_all(folder);
}

TEST(SheetMacroManager, SizeCapAndStatistics) {
    Spreadsheet book;
    SheetMacroManager& manager = *book.getMacroManager();
    EXPECT_THROW(manager.createMacro("Sheet1", "big", std::string(kMaxMacroCodeBytes + 1, 'x'), ""),
                 core::errors::EngineException);
    // Exactly at the cap is accepted. The "#" characters make it one long comment, so the run
    // below has no line to execute and still succeeds.
    const std::string id = manager.createMacro("Sheet1", "ok", std::string(kMaxMacroCodeBytes, '#'), "");
    EXPECT_THROW(manager.updateMacroCode(id, std::string(kMaxMacroCodeBytes + 1, 'x')), core::errors::EngineException);
    // The refused update must leave the earlier code in place.
    EXPECT_EQ(manager.getMacro(id)->code.size(), kMaxMacroCodeBytes);

    ASSERT_TRUE(book.createSheet("Other").isOk());
    const std::string other = manager.createMacro("Other", "o", "", "");
    manager.executeMacro("Sheet1");
    manager.executeMacro("Other");
    // Disabled after its run: the count of enabled macros drops to 1 while both stored results
    // still count as successes.
    manager.setMacroEnabled(other, false);
    MacroStatistics statistics = manager.getStatistics();
    EXPECT_EQ(statistics.totalMacros, 2u);
    EXPECT_EQ(statistics.enabledMacros, 1u);
    EXPECT_EQ(statistics.sheetsWithMacros, 2u);
    EXPECT_EQ(statistics.storedResults, 2u);
    EXPECT_EQ(statistics.successfulResults, 2u);
    EXPECT_EQ(statistics.failedResults, 0u);
}

TEST(SheetMacroManager, InterfaceOfARemovedSheetIsReplaced) {
    Spreadsheet book;
    ASSERT_TRUE(book.createSheet("Data").isOk());
    SheetMacroManager& manager = *book.getMacroManager();
    manager.createMacro("Data", "m", "MESSAGE x", "");
    // The pointer belongs to the manager. It is not used again once the sheet is deleted, since
    // the manager then stops handing it out.
    MacroAPI* api = manager.getMacroApi("Data");
    ASSERT_NE(api, nullptr);
    api->setValue("A1", std::string("before"));

    ASSERT_TRUE(book.deleteSheet(book.getSheetIndex("Data").value()).isOk());
    EXPECT_EQ(manager.getMacroApi("Data"), nullptr);
    // The macro's sheet is gone: it still runs, with no interface.
    EXPECT_TRUE(manager.executeMacro("Data").success);

    // Same name but a new sheet object, so an interface remembered by sheet name alone would be
    // out of date.
    auto fresh = book.createSheet("Data");
    ASSERT_TRUE(fresh.isOk());
    EXPECT_TRUE(manager.executeMacro("Data").success);
    MacroAPI* replaced = manager.getMacroApi("Data");
    ASSERT_NE(replaced, nullptr);
    // The interface must be bound to the new object, not merely to a sheet of the same name.
    EXPECT_EQ(replaced->getSheet(), fresh.value());
    EXPECT_TRUE(std::holds_alternative<std::string>(replaced->getValue("A1")));
    // The "before" written to the deleted sheet must not show through; an empty cell reads as
    // empty text.
    EXPECT_EQ(std::get<std::string>(replaced->getValue("A1")), "");
}

}  // namespace
