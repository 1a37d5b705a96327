// Open, Save, Save As, Exit and closing the window.
#include "commands_fixture.h"
#include "support/file_fault.h"
#include "support/process_memory.h"
#include "support/wide_csv.h"

namespace commands_test {
namespace {

const char kTable[] = "name,city\nann,oslo\nbob,rome\ncid,oslo\n";

bool MainWindowOpen() { return g_mainWindowHwnd && IsWindow(g_mainWindowHwnd); }

// Makes another engine call fail on the tab's handle, as the window's own
// calls may while a save or load runs: its text must not be taken for theirs.
void FailAnotherCall(TableControl* tc) {
    int32_t type = 0;
    ASSERT_EQ(ss_get_column_type(tc->client->handle, 600, &type), -13);
    ASSERT_STREQ(ss_get_last_error(tc->client->handle), "Column has no type specification");
}

// Waits, without letting the window see it, until the operation has ended.
bool EndedUnseen(AsyncOperation* op) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (op && !ss_async_is_complete(op) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return op && ss_async_is_complete(op);
}

using OpenTest = CommandsTest;

TEST_F(OpenTest, FirstFileReusesTheEmptyTabAndTheNextGetsItsOwnTab) {
    const fs::path first = Write("first.csv", kTable);
    const fs::path second = Write("second.csv", "x,y\n");
    TableControl* sheet1 = Active();

    ASSERT_EQ(Open(first), sheet1);
    EXPECT_EQ(TabContainer_GetTabCount(Tabs()), 1);
    EXPECT_EQ(std::u16string(sheet1->filePath), U16(first.string()));
    EXPECT_EQ(Cell(sheet1, 1, 0), "ann");

    TableControl* next = Open(second);
    ASSERT_NE(next, sheet1);
    ASSERT_EQ(TabContainer_GetTabCount(Tabs()), 2);
    EXPECT_EQ(Tabs()->activeTab, 1);
    EXPECT_EQ(TabName(1), u"second.csv");
    EXPECT_EQ(next->modified, 0);

    // Both dialogs: owned by the main window, CSV filter first, existing files only.
    ASSERT_EQ(Headless_FileDialogs().size(), 2u);
    for (const Headless_FileDialogRecord& d : Headless_FileDialogs()) {
        EXPECT_FALSE(d.save);
        EXPECT_EQ(d.owner, g_mainWindowHwnd);
        EXPECT_EQ(d.filter, u"CSV Files (*.csv)|*.csv|All Files (*.*)|*.*");
        EXPECT_EQ(d.flags, OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR);
    }
    // The focus timer runs again in every tab.
    for (int i = 0; i < TabContainer_GetTabCount(Tabs()); ++i) EXPECT_NE(TabContainer_GetTable(Tabs(), i)->caretTimerId, 0u);
}

// An empty tab that holds the user's own edits keeps them: the file opens
// in a tab of its own.
TEST_F(OpenTest, ATabWithEditsButNoFileIsNotReused) {
    TableControl* sheet1 = Active();
    Edit(0, 0, u"mine");
    ASSERT_EQ(sheet1->modified, 1);
    TableControl* opened = Open(Write("t.csv", kTable));
    ASSERT_NE(opened, sheet1);
    EXPECT_EQ(TabContainer_GetTabCount(Tabs()), 2);
    EXPECT_EQ(Cell(sheet1, 0, 0), "mine");
    EXPECT_EQ(sheet1->modified, 1);
    EXPECT_EQ(Cell(opened, 1, 0), "ann");
}

TEST_F(OpenTest, CancelOrAPathTooLongForTheBufferOpensNothing) {
    TableControl* sheet1 = Active();
    Headless_ScriptFileDialog(std::nullopt);
    Command(IDM_FILE_OPEN);
    EXPECT_TRUE(Headless_MessageBoxes().empty());

    Headless_ScriptFileDialog(U16((dir_ / (std::string(300, 'p') + ".csv")).string()));
    Command(IDM_FILE_OPEN);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Error");

    EXPECT_EQ(TabContainer_GetTabCount(Tabs()), 1);
    EXPECT_EQ(sheet1->filePath, nullptr);
    EXPECT_EQ(sheet1->loading, 0);
    EXPECT_NE(sheet1->caretTimerId, 0u);
    EXPECT_FALSE(MainWindow_IsOpenDialogShown());
}

std::u16string WindowTitle() {
    WCHAR text[512] = {};
    GetWindowTextW(g_mainWindowHwnd, text, 512);
    return text;
}

// A load that fails leaves the tabs as they were: a tab made for it is
// closed (the tab active before comes back), a reused empty tab keeps no
// path, the title names no file that did not load, no save offers its path,
// and the error box speaks to the user.
TEST_F(OpenTest, AFailedLoadLeavesNoPathAndNoNewTab) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 37 % 256);
    struct Case {
        const char* name;
        std::string content;  // the file is not written when empty
    };
    const Case cases[] = {{"binary.csv", binary}, {"missing.csv", ""}, {"book.tbx", "x"}};
    for (const Case& c : cases)
        if (!c.content.empty()) Write(c.name, c.content);
    const fs::path good = Write("good.csv", kTable);
    TableControl* first = Active();
    for (bool intoNewTab : {false, true}) {
        if (intoNewTab) {
            ASSERT_EQ(Open(good), first);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (intoNewTab ? " into a new tab" : " into the empty tab"));
            const size_t boxes = Headless_MessageBoxes().size();
            const size_t dialogs = Headless_FileDialogs().size();
            Headless_ScriptFileDialog(U16((dir_ / c.name).string()));
            Command(IDM_FILE_OPEN);
            ASSERT_TRUE(PumpUntil([&] {
                TableControl* tc = Active();
                return TabContainer_GetTabCount(Tabs()) == 1 && tc && !tc->loading && tc->operationCount == 0;
            })) << "the tab made for the load is still there";
            ASSERT_EQ(Headless_MessageBoxes().size(), boxes + 1);
            const std::u16string& text = Headless_MessageBoxes().back().text;
            ASSERT_FALSE(text.empty());
            EXPECT_NE(text[0], u'[') << platform::ToUtf8(text);
            EXPECT_EQ(Active(), first);
            EXPECT_EQ(WindowTitle().find(U16(c.name)), std::u16string::npos);
            if (intoNewTab) {
                EXPECT_EQ(std::u16string(first->filePath), U16(good.string()));
                EXPECT_NE(WindowTitle().find(u"good.csv"), std::u16string::npos);
                continue;
            }
            EXPECT_EQ(first->filePath, nullptr);
            // Save asks for a name and offers none.
            Command(CMD_SAVE);
            ASSERT_EQ(Headless_FileDialogs().size(), dialogs + 2);
            EXPECT_TRUE(Headless_FileDialogs().back().save);
            EXPECT_EQ(Headless_FileDialogs().back().initialFile, u"");
        }
    }
    for (const Case& c : cases) {
        if (!c.content.empty()) {
            EXPECT_EQ(ReadFile(dir_ / c.name), c.content);
        }
    }
}

// A file that cannot be read is told with its path and the reason: gone
// between the Open dialog and the load, a folder, or not readable; the
// reason is the load's own even when another call has failed since.
TEST_F(OpenTest, AFailedLoadIsToldWithTheFileAndTheReason) {
    using spreadsheet::services::persistence::FileCall;
    struct Case {
        const char* name;
        const char* file;
        bool folder;  // the path names a folder (else a file, written unless `gone`)
        bool gone;
        std::optional<FileCall> call;
        int error;
        std::string expected;  // besides the path
    };
    const Case cases[] = {
        {"removed before the load", "gone.csv", false, true, std::nullopt, 0,
         "Failed to start file loading (error code: -4)\n\nFile not found: "},
        {"a folder given as the file", "folder.csv", true, false, std::nullopt, 0, ": Is a folder, not a file"},
        {"unreadable file", "locked.csv", false, false, FileCall::OpenForRead, EACCES, ": Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.file;
        if (c.folder) fs::create_directories(path);
        else if (!c.gone) Write(c.file, kTable);
        std::optional<tamborix::test::FileFault> fault;
        if (c.call) fault.emplace(*c.call, c.error);
        const size_t boxes = Headless_MessageBoxes().size();
        Headless_ScriptFileDialog(U16(path.string()));
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
        TableControl* tc = Active();
        for (int i = 0; i < kTableOperationCount; ++i) {
            if (!tc->operations[i]) continue;
            ASSERT_TRUE(EndedUnseen(tc->operations[i]));
            FailAnotherCall(tc);
        }
        ASSERT_TRUE(PumpUntil([&] { return Headless_MessageBoxes().size() > boxes && !Active()->loading; }));
        const std::u16string& text = Headless_MessageBoxes().back().text;
        EXPECT_EQ(Headless_MessageBoxes().back().caption, u"Error");
        const std::u16string expected = U16(c.expected);
        const bool pathFirst = c.expected[0] == ':';
        EXPECT_NE(text.find(pathFirst ? U16(path.string()) + expected : expected + U16(path.string())),
                  std::u16string::npos)
            << platform::ToUtf8(text);
        EXPECT_EQ(text.find(u"Column has no type specification"), std::u16string::npos);
        EXPECT_EQ(Active()->filePath, nullptr);
    }
}

// A load cancelled while it runs: the tab made for it is closed without a
// message box, and the tab active before comes back.
TEST_F(OpenTest, ACancelledLoadClosesTheTabMadeForIt) {
    const fs::path good = Write("good.csv", kTable);
    std::string rows = "id,label\n";
    for (int i = 0; i < 1000000; ++i) rows += std::to_string(i) + ",row-" + std::to_string(i) + "\n";
    const fs::path big = Write("big.csv", rows);
    TableControl* first = Open(good);
    Headless_ScriptFileDialog(U16(big.string()));
    SendMessageW(g_mainWindowHwnd, WM_COMMAND, IDM_FILE_OPEN, 0);
    TableControl* loading = Active();
    ASSERT_NE(loading, first);
    AsyncOperation* op = nullptr;
    for (AsyncOperation* candidate : loading->operations)
        if (candidate) op = candidate;
    ASSERT_NE(op, nullptr);
    ss_async_cancel(op);
    ASSERT_TRUE(PumpUntil([&] { return TabContainer_GetTabCount(Tabs()) == 1; }));
    EXPECT_EQ(Active(), first);
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    EXPECT_EQ(std::u16string(first->filePath), U16(good.string()));
}

// A cell list whose second cell lies two billion rows down: the view would
// keep a record for every row above that cell, so the window refuses it with
// a message saying why, the tab keeps no path and the process stays small.
TEST_F(OpenTest, ATableReachingTwoBillionRowsDownIsRefusedWithoutTakingMemory) {
    const fs::path list = Write("far.csv", "ROW,COL,VALUE,FORMULA,TYPE\n0,0,near,,Text\n2000000000,1,far,,Text\n");
    const size_t boxes = Headless_MessageBoxes().size();
    tamborix::support::resetMemoryPeak();
    const double before = tamborix::support::processMemoryMiB("VmRSS:");
    Headless_ScriptFileDialog(U16(list.string()));
    Command(IDM_FILE_OPEN);
    TableControl* tc = Active();
    ASSERT_TRUE(PumpUntil([&] { return Headless_MessageBoxes().size() > boxes && tc->operationCount == 0; }, 60000));
    const std::u16string text = Headless_MessageBoxes().back().text;
    EXPECT_NE(text.find(u"row 2000000001"), std::u16string::npos) << platform::ToUtf8(text);
    EXPECT_NE(text.find(u"not opened"), std::u16string::npos) << platform::ToUtf8(text);
    EXPECT_EQ(tc->filePath, nullptr);
    EXPECT_EQ(tc->loadedData, 0);
    EXPECT_LT(tc->grid->rowCount, 1000);
    // The open's peak over what the process held before: a record per row
    // would take gigabytes. Under a sanitizer the process holds the checker's
    // shadow memory too, and its whole size says nothing.
    EXPECT_LT(tamborix::support::processMemoryMiB("VmHWM:") - before, 100.0);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(tamborix::support::processMemoryMiB("VmRSS:"), 300.0);
#endif
}

// A file wider than the table (columns past ZZ) opens with a warning that
// says how many columns were left out, before anything could be saved over it.
TEST_F(OpenTest, AFileWiderThanTheTableOpensWithAWarningOfTheColumnsLeftOut) {
    const fs::path wide = Write("wide.csv", tamborix::test::wideCsv(800));
    const size_t boxes = Headless_MessageBoxes().size();
    TableControl* tc = Open(wide);
    ASSERT_NE(tc, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Headless_MessageBoxes().size() > boxes; }, 60000));
    const Headless_MessageBoxRecord& box = Headless_MessageBoxes().back();
    EXPECT_EQ(box.caption, u"Not Everything Was Opened");
    EXPECT_NE(box.text.find(u"800 columns"), std::u16string::npos) << platform::ToUtf8(box.text);
    EXPECT_NE(box.text.find(u"98 columns are not imported"), std::u16string::npos) << platform::ToUtf8(box.text);
    EXPECT_EQ(tc->loadedData, 1);
    EXPECT_EQ(Cell(tc, 1, 701), "701");

    // A file that fits the table opens without a word.
    const size_t after = Headless_MessageBoxes().size();
    TableControl* narrow = Open(Write("narrow.csv", kTable));
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(Cell(narrow, 1, 0), "ann");
    EXPECT_EQ(Headless_MessageBoxes().size(), after);
}

using SaveTest = CommandsTest;

// Writes only the rows the filter shows: told how many of how many first,
// with the choice to stop; a part written leaves the tab on its own file
// and as changed as it was.
TEST_F(SaveTest, AVisibleRowsSaveTellsTheCountsAndKeepsTheTabModified) {
    const fs::path file = Write("t.csv", kTable);
    const fs::path part = dir_ / "part.csv";
    TableControl* tc = Open(file);
    Edit(0, 2, u"bea");
    ASSERT_EQ(SpreadsheetWrapper_ApplyTextFilter(tc->client, 1, u"rome"), 1);
    UpdateRowMapping(tc->grid);
    ASSERT_EQ(tc->grid->filterActive, 1);

    Headless_ScriptFileDialog(U16(part.string()));
    Headless_ScriptMessageBox(IDCANCEL);
    Command(CMD_SAVE);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    const Headless_MessageBoxRecord& box = Headless_MessageBoxes()[0];
    EXPECT_EQ(box.caption, u"Save Visible Rows");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OKCANCEL | MB_ICONWARNING));
    EXPECT_NE(box.text.find(u"2 of 4 rows"), std::u16string::npos) << platform::ToUtf8(box.text);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(tc->modified, 1);

    Headless_ScriptFileDialog(U16(part.string()));
    Headless_ScriptMessageBox(IDOK);
    Command(CMD_SAVE);
    ASSERT_TRUE(SaveEnded(tc));
    EXPECT_EQ(ReadFile(part), "name,city\nbea,rome\n");
    EXPECT_EQ(tc->modified, 1);
    EXPECT_TRUE(Button(CMD_SAVE)->accent);
    EXPECT_EQ(std::u16string(tc->filePath), U16(file.string()));
    EXPECT_EQ(ReadFile(file), kTable);
    EXPECT_TRUE(TabContainer_HasUnsavedChanges(Tabs()));
}


TEST_F(SaveTest, UnchangedTableIsWrittenBackWithoutADialog) {
    const fs::path file = Write("t.csv", kTable);
    TableControl* tc = Open(file);
    const std::string loaded = ReadFile(file);
    // Something else changed the file meanwhile: Save writes the table over it.
    Write("t.csv", "garbage\n");
    Command(CMD_SAVE);
    ASSERT_TRUE(SaveEnded(tc));
    EXPECT_EQ(ReadFile(file), loaded);
    EXPECT_EQ(Headless_FileDialogs().size(), 1u);  // only Open's
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    EXPECT_EQ(tc->modified, 0);
}

TEST_F(SaveTest, AfterAnEditSaveAsIsAskedWithThePathFilledIn) {
    const fs::path file = Write("t.csv", kTable);
    const fs::path copy = dir_ / "copy.csv";
    TableControl* tc = Open(file);
    Edit(0, 1, u"amy");
    EXPECT_EQ(tc->modified, 1);
    EXPECT_TRUE(Button(CMD_SAVE)->accent);

    Headless_ScriptFileDialog(U16(copy.string()));
    Command(CMD_SAVE);
    ASSERT_TRUE(SaveEnded(tc));
    ASSERT_EQ(Headless_FileDialogs().size(), 2u);
    const Headless_FileDialogRecord& d = Headless_FileDialogs()[1];
    EXPECT_TRUE(d.save);
    EXPECT_EQ(d.initialFile, U16(file.string()));
    EXPECT_EQ(d.flags, OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST);

    EXPECT_NE(ReadFile(copy).find("amy"), std::string::npos);
    EXPECT_EQ(ReadFile(file), kTable);
    EXPECT_EQ(std::u16string(tc->filePath), U16(copy.string()));
    EXPECT_EQ(tc->modified, 0);
    EXPECT_FALSE(Button(CMD_SAVE)->accent);
    EXPECT_EQ(TabName(0), u"Sheet1");  // the tab keeps its name
}

// Save As writes on an engine worker: the command returns with the save
// running and shown in a status slot, the window goes on, and the slot and
// the operation end with the save, whose file holds the table.
TEST_F(SaveTest, SaveAsRunsOnAWorkerWithItsProgressInTheStatusBarUntilItEnds) {
    const fs::path file = Write("t.csv", kTable);
    const fs::path copy = dir_ / "worker.csv";
    TableControl* tc = Open(file);
    Edit(0, 1, u"amy");
    Headless_ScriptFileDialog(U16(copy.string()));
    Command(CMD_SAVE_AS);
    ASSERT_TRUE(TableControl_IsSaving(tc));
    EXPECT_EQ(tc->operationCount, 1);
    auto savingSlot = [&]() -> const AsyncOperationSlot* {
        for (const AsyncOperationSlot& slot : tc->grid->asyncSlots)
            if (slot.active && std::u16string(slot.label) == u"Saving") return &slot;
        return nullptr;
    };
    EXPECT_NE(savingSlot(), nullptr);
    EXPECT_EQ(tc->modified, 1);
    // Another save while this one runs only beeps.
    const int beeps = Headless_BeepCount();
    Command(CMD_SAVE_AS);
    EXPECT_EQ(Headless_BeepCount(), beeps + 1);

    ASSERT_TRUE(SaveEnded(tc));
    EXPECT_EQ(savingSlot(), nullptr);
    EXPECT_EQ(tc->operationCount, 0);
    EXPECT_EQ(tc->modified, 0);
    EXPECT_EQ(std::u16string(tc->filePath), U16(copy.string()));
    EXPECT_EQ(ReadFile(copy), "name,city\namy,oslo\nbob,rome\ncid,oslo\n");
    EXPECT_TRUE(Headless_MessageBoxes().empty());
}

// An edit made while the save runs may not be in the file: the tab stays
// modified when the save ends, so closing it still asks.
TEST_F(SaveTest, AnEditWhileTheSaveRunsKeepsTheTabModified) {
    const fs::path file = Write("t.csv", kTable);
    TableControl* tc = Open(file);
    Edit(0, 1, u"amy");
    Headless_ScriptFileDialog(U16((dir_ / "during.csv").string()));
    Command(CMD_SAVE_AS);
    ASSERT_TRUE(TableControl_IsSaving(tc));
    Edit(0, 2, u"bea");
    ASSERT_TRUE(SaveEnded(tc));
    EXPECT_EQ(tc->modified, 1);
    EXPECT_TRUE(Button(CMD_SAVE)->accent);
    // A save with no edit meanwhile leaves it saved.
    Headless_ScriptFileDialog(U16((dir_ / "during.csv").string()));
    Command(CMD_SAVE);
    ASSERT_TRUE(SaveEnded(tc));
    EXPECT_EQ(tc->modified, 0);
    EXPECT_NE(ReadFile(dir_ / "during.csv").find("bea"), std::string::npos);
}

TEST_F(SaveTest, APathTooLongForTheDialogBufferOffersOnlyItsFileName) {
    const fs::path deep = dir_ / std::string(200, 'd') / std::string(80, 'e');
    fs::create_directories(deep);
    const fs::path file = deep / "t.csv";
    std::ofstream(file) << kTable;
    // Loaded as the command line loads it: the open dialog could not return it.
    TableControl* tc = Active();
    const std::u16string path = U16(file.string());
    ASSERT_GE(path.size(), 260u);
    ASSERT_TRUE(TableControl_SetFilePath(tc, path.c_str()));
    ASSERT_EQ(TableControl_LoadFileAsync(tc, path.c_str()), 1);
    ASSERT_TRUE(PumpUntil([&] { return Loaded(tc); }));
    Edit(0, 1, u"amy");
    Command(CMD_SAVE_AS);
    ASSERT_EQ(Headless_FileDialogs().size(), 1u);
    EXPECT_EQ(Headless_FileDialogs()[0].initialFile, u"t.csv");
}

// A failed Save As is told in a box naming the file and the reason, taken
// from that save even when another call has failed since; the tab stays
// modified on its own file.
TEST_F(SaveTest, AFailedWriteIsToldWithTheFileAndTheReason) {
    using spreadsheet::services::persistence::FileCall;
    struct Case {
        const char* name;
        const char* target;  // under the test's folder
        std::optional<FileCall> call;
        int error;
        const char* reason;
    };
    // A file the user may write in a folder the user may not: the folder,
    // where the save makes its temporary file, is named as the cause.
    const std::string folderCause = " for the folder " + dir_.string() + ", where the save writes a temporary file";
    const std::string folderDenied = "Permission denied" + folderCause;
    const Case cases[] = {
        {"read-only file", "taken.csv", FileCall::CheckTarget, EACCES, "Permission denied"},
        {"read-only folder", "out.csv", FileCall::CreateTemporary, EACCES, folderDenied.c_str()},
        {"writable file in a read-only folder", "taken.csv", FileCall::CreateTemporary, EACCES, folderDenied.c_str()},
        {"read-only file system", "out.csv", FileCall::CreateTemporary, EROFS, "Read-only file system"},
        {"missing folder", "missing/out.csv", std::nullopt, 0, "No such folder"},
        {"full disk", "out.csv", FileCall::Write, ENOSPC, "No space left on device"},
        {"a folder given as the file", "folder.csv", std::nullopt, 0, "Is a folder, not a file"},
    };
    const fs::path file = Write("t.csv", kTable);
    Write("taken.csv", "old");
    fs::create_directories(dir_ / "folder.csv");
    TableControl* tc = Open(file);
    Edit(0, 1, u"amy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir_ / c.target;
        std::optional<tamborix::test::FileFault> fault;
        if (c.call) fault.emplace(*c.call, c.error);
        const size_t boxes = Headless_MessageBoxes().size();
        Headless_ScriptFileDialog(U16(target.string()));
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, CMD_SAVE_AS, 0);
        ASSERT_TRUE(TableControl_IsSaving(tc));
        ASSERT_TRUE(EndedUnseen(tc->saveOperation));
        FailAnotherCall(tc);
        ASSERT_TRUE(SaveEnded(tc));
        ASSERT_EQ(Headless_MessageBoxes().size(), boxes + 1);
        const Headless_MessageBoxRecord& box = Headless_MessageBoxes().back();
        EXPECT_EQ(box.caption, u"Error");
        EXPECT_NE(box.text.find(U16(target.string() + ": " + c.reason)), std::u16string::npos)
            << platform::ToUtf8(box.text);
        EXPECT_EQ(tc->modified, 1);
        EXPECT_EQ(std::u16string(tc->filePath), U16(file.string()));
    }
    EXPECT_EQ(ReadFile(file), kTable);
    EXPECT_EQ(ReadFile(dir_ / "taken.csv"), "old");
    EXPECT_FALSE(fs::exists(dir_ / "out.csv"));
    EXPECT_TRUE(fs::is_directory(dir_ / "folder.csv"));
}

TEST_F(SaveTest, WhileTheFileLoadsSaveAndSaveAsOnlyBeep) {
    const fs::path file = Write("t.csv", kTable);
    Headless_ScriptFileDialog(U16(file.string()));
    Command(IDM_FILE_OPEN);
    TableControl* tc = Active();
    ASSERT_EQ(tc->loading, 1);
    Write("t.csv", "changed meanwhile\n");
    for (int id : {CMD_SAVE, CMD_SAVE_AS}) {
        const int beeps = Headless_BeepCount();
        SendMessageW(g_mainWindowHwnd, WM_COMMAND, id, 0);
        EXPECT_EQ(Headless_BeepCount(), beeps + 1) << id;
    }
    EXPECT_EQ(Headless_FileDialogs().size(), 1u);
    EXPECT_EQ(ReadFile(file), "changed meanwhile\n");
    EXPECT_TRUE(PumpUntil([&] { return Loaded(tc); }));
}

using ExitTest = CommandsTest;

TEST_F(ExitTest, NothingModifiedClosesWithoutAQuestion) {
    Command(CMD_EXIT);
    EXPECT_FALSE(MainWindowOpen());
    EXPECT_TRUE(Headless_MessageBoxes().empty());
}

TEST_F(ExitTest, TabsWithoutAPathAreSavedAsInTabOrderThenTheWindowCloses) {
    Edit(0, 0, u"one");
    Command(CMD_NEW_TAB);
    Edit(0, 0, u"two");
    const fs::path a = dir_ / "a.csv";
    const fs::path b = dir_ / "b.csv";
    Headless_ScriptMessageBox(IDYES);
    Headless_ScriptFileDialog(U16(a.string()));
    Headless_ScriptFileDialog(U16(b.string()));
    Command(CMD_EXIT);
    // The first tab's file was chosen and its save runs on a worker; the
    // second tab is asked about once that save has ended.
    EXPECT_TRUE(MainWindowOpen());
    EXPECT_EQ(Tabs()->activeTab, 0);
    EXPECT_TRUE(TableControl_IsSaving(Active()));
    EXPECT_EQ(Headless_FileDialogs().size(), 1u);
    ASSERT_TRUE(PumpUntilClosed());

    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Unsaved Changes");
    EXPECT_EQ(Headless_MessageBoxes()[0].text, u"You have unsaved changes. Do you want to save before exiting?");
    EXPECT_EQ(Headless_MessageBoxes()[0].type, MB_YESNOCANCEL | MB_ICONQUESTION);
    ASSERT_EQ(Headless_FileDialogs().size(), 2u);
    EXPECT_EQ(ReadFile(a).rfind("one", 0), 0u);
    EXPECT_EQ(ReadFile(b).rfind("two", 0), 0u);
}

// What the window's last close found: whether a save still ran in a tab.
struct CloseWatch {
    TableControl* tabs[2];
    int closes = 0;
    bool savingAtClose = false;
};

LRESULT WatchClose(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR refData) {
    if (message == WM_CLOSE) {
        auto* watch = reinterpret_cast<CloseWatch*>(refData);
        ++watch->closes;
        watch->savingAtClose = TableControl_IsSaving(watch->tabs[0]) || TableControl_IsSaving(watch->tabs[1]);
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// "Yes" writes the modified tabs on engine workers, one after the other,
// with the window going on; it closes only once both saves have ended.
TEST_F(ExitTest, YesWritesEveryModifiedTabOnAWorkerAndClosesWhenTheLastEnds) {
    TableControl* first = Open(Write("a.csv", kTable));
    TableControl* second = Open(Write("b.csv", kTable));
    ASSERT_NE(first, second);
    TabContainer_SetActiveTab(Tabs(), 0);
    Edit(0, 1, u"amy");
    TabContainer_SetActiveTab(Tabs(), 1);
    Edit(1, 3, u"bergen");

    CloseWatch watch{{first, second}};
    ASSERT_TRUE(SetWindowSubclass(g_mainWindowHwnd, WatchClose, 1, reinterpret_cast<DWORD_PTR>(&watch)));
    Headless_ScriptMessageBox(IDYES);
    Command(CMD_EXIT);
    ASSERT_TRUE(MainWindowOpen());
    EXPECT_TRUE(MainWindow_IsClosingAfterSaves());
    EXPECT_TRUE(TableControl_IsSaving(first));
    EXPECT_FALSE(TableControl_IsSaving(second));
    // The tab being written is shown, its save in the status bar.
    EXPECT_EQ(Active(), first);
    bool savingShown = false;
    for (const AsyncOperationSlot& slot : first->grid->asyncSlots)
        savingShown |= slot.active && std::u16string(slot.label) == u"Saving";
    EXPECT_TRUE(savingShown);

    bool secondSavedWhileOpen = false;
    ASSERT_TRUE(PumpUntil([&] {
        if (!MainWindowOpen()) return true;
        secondSavedWhileOpen |= TableControl_IsSaving(second);
        return false;
    }));
    EXPECT_TRUE(secondSavedWhileOpen);
    EXPECT_EQ(watch.closes, 1);
    EXPECT_FALSE(watch.savingAtClose);
    EXPECT_EQ(ReadFile(dir_ / "a.csv"), "name,city\namy,oslo\nbob,rome\ncid,oslo\n");
    EXPECT_EQ(ReadFile(dir_ / "b.csv"), "name,city\nann,oslo\nbob,rome\ncid,bergen\n");
    EXPECT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_FileDialogs().size(), 2u);  // the two Opens only
    EXPECT_FALSE(MainWindow_IsClosingAfterSaves());
}

// While Exit's saves run, Exit and the window's close only beep: no second
// question, dialog or save; an edit made meanwhile is written by a further
// save of its tab before the window closes.
TEST_F(ExitTest, WhileExitsSavesRunExitOnlyBeepsAndALaterEditIsWrittenToo) {
    const fs::path file = Write("t.csv", kTable);
    TableControl* tc = Open(file);
    Edit(0, 1, u"amy");
    Headless_ScriptMessageBox(IDYES);
    Command(CMD_EXIT);
    ASSERT_TRUE(TableControl_IsSaving(tc));
    const AsyncOperation* save = tc->saveOperation;
    for (bool closeButton : {false, true}) {
        SCOPED_TRACE(closeButton);
        const int beeps = Headless_BeepCount();
        if (closeButton) {
            SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
            Headless_PumpMessages();
        } else {
            Command(CMD_EXIT);
        }
        EXPECT_EQ(Headless_BeepCount(), beeps + 1);
        EXPECT_TRUE(MainWindowOpen());
        EXPECT_EQ(tc->saveOperation, save);
        EXPECT_EQ(tc->operationCount, 1);
    }
    EXPECT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_FileDialogs().size(), 1u);

    // The edit comes after the save has read the table, before the window
    // has seen the save's end (the clock stands still meanwhile).
    ASSERT_TRUE(EndedUnseen(tc->saveOperation));
    Edit(0, 2, u"bea");
    ASSERT_TRUE(PumpUntilClosed());
    EXPECT_EQ(ReadFile(file), "name,city\namy,oslo\nbea,rome\ncid,oslo\n");
    EXPECT_EQ(Headless_MessageBoxes().size(), 1u);
}

TEST_F(ExitTest, CancelACancelledSaveAsOrAFailedSaveKeepsTheWindow) {
    struct Case {
        const char* name;
        int answer;
        std::optional<std::string> saveAs;  // nullopt: the dialog is cancelled
        bool errorBox;
    };
    const Case cases[] = {
        {"cancel", IDCANCEL, std::nullopt, false},
        {"save as cancelled", IDYES, std::nullopt, false},
        {"write fails", IDYES, "missing/out.csv", true},
    };
    Edit(0, 0, u"kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t boxes = Headless_MessageBoxes().size();
        Headless_ScriptMessageBox(c.answer);
        if (c.answer == IDYES)
            Headless_ScriptFileDialog(c.saveAs ? std::optional<std::u16string>(U16((dir_ / *c.saveAs).string()))
                                               : std::nullopt);
        Command(CMD_EXIT);
        ASSERT_TRUE(PumpUntil([&] { return !TableControl_IsSaving(Active()) && !MainWindow_IsClosingAfterSaves(); }));
        EXPECT_TRUE(MainWindowOpen());
        EXPECT_EQ(Active()->modified, 1);
        ASSERT_EQ(Headless_MessageBoxes().size(), boxes + (c.errorBox ? 2 : 1));
        if (c.errorBox) {
            EXPECT_EQ(Headless_MessageBoxes().back().caption, u"Error");
        }
    }
}

// A tab with a file that can no longer be written (its folder is gone):
// the failure is told, the window stays with the tab still modified, the
// other tab is left as it is, and the next Exit asks again.
TEST_F(ExitTest, AFailedSaveOnTheWorkerKeepsTheWindowAndAsksAgainNextTime) {
    fs::create_directories(dir_ / "gone");
    const fs::path lost = Write("gone/t.csv", kTable);
    const fs::path other = Write("other.csv", kTable);
    TableControl* first = Open(lost);
    TableControl* second = Open(other);
    TabContainer_SetActiveTab(Tabs(), 0);
    Edit(0, 1, u"amy");
    TabContainer_SetActiveTab(Tabs(), 1);
    Edit(0, 1, u"amy");
    fs::remove_all(dir_ / "gone");

    Headless_ScriptMessageBox(IDYES);
    Command(CMD_EXIT);
    ASSERT_TRUE(TableControl_IsSaving(first));
    ASSERT_TRUE(PumpUntil([&] { return !MainWindow_IsClosingAfterSaves(); }));
    Headless_PumpMessages();
    EXPECT_TRUE(MainWindowOpen());
    ASSERT_EQ(Headless_MessageBoxes().size(), 2u);
    EXPECT_EQ(Headless_MessageBoxes()[1].caption, u"Error");
    EXPECT_EQ(first->modified, 1);
    EXPECT_EQ(second->modified, 1);
    EXPECT_FALSE(TableControl_IsSaving(second));
    EXPECT_EQ(ReadFile(other), kTable);

    Headless_ScriptMessageBox(IDCANCEL);
    Command(CMD_EXIT);
    ASSERT_EQ(Headless_MessageBoxes().size(), 3u);
    EXPECT_EQ(Headless_MessageBoxes()[2].caption, u"Unsaved Changes");
    EXPECT_TRUE(MainWindowOpen());
}

TEST_F(ExitTest, AFilteredTabWithAPathGoesThroughSaveAsAndItsFileKeepsTheHiddenRows) {
    const fs::path file = Write("t.csv", kTable);
    TableControl* tc = Open(file);
    ASSERT_EQ(SpreadsheetWrapper_ApplyTextFilter(tc->client, 1, u"rome"), 1);
    UpdateRowMapping(tc->grid);
    ASSERT_EQ(tc->grid->filterActive, 1);
    Edit(0, 0, u"who");

    // Save As is offered the tab's own file and the user keeps it.
    Headless_ScriptMessageBox(IDYES);
    Headless_ScriptFileDialog(U16(file.string()));
    Command(CMD_EXIT);
    ASSERT_TRUE(PumpUntilClosed());
    ASSERT_EQ(Headless_FileDialogs().size(), 2u);
    EXPECT_TRUE(Headless_FileDialogs()[1].save);
    const std::string written = ReadFile(file);
    for (const char* name : {"who", "ann", "bob", "cid"}) EXPECT_NE(written.find(name), std::string::npos) << name;
}

// Exit's Yes for a filtered tab saved under another name: the part is not
// written silently; Cancel of the count question keeps the window and
// writes nothing, OK writes the rows shown. That file does not hold the
// table, so the tab stays modified and the window open.
TEST_F(ExitTest, AFilteredTabSavedElsewhereAsksTheCountsFirst) {
    const fs::path file = Write("t.csv", kTable);
    const fs::path part = dir_ / "part.csv";
    TableControl* tc = Open(file);
    ASSERT_EQ(SpreadsheetWrapper_ApplyTextFilter(tc->client, 1, u"oslo"), 1);
    UpdateRowMapping(tc->grid);
    Edit(0, 0, u"who");

    for (int answer : {IDCANCEL, IDOK}) {
        SCOPED_TRACE(answer);
        Headless_ScriptMessageBox(IDYES);
        Headless_ScriptFileDialog(U16(part.string()));
        Headless_ScriptMessageBox(answer);
        Command(CMD_EXIT);
        ASSERT_GE(Headless_MessageBoxes().size(), 2u);
        const Headless_MessageBoxRecord& box = Headless_MessageBoxes().back();
        EXPECT_EQ(box.caption, u"Save Visible Rows");
        EXPECT_NE(box.text.find(u"3 of 4 rows"), std::u16string::npos) << platform::ToUtf8(box.text);
        if (answer == IDCANCEL) {
            EXPECT_TRUE(MainWindowOpen());
            EXPECT_FALSE(fs::exists(part));
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return !MainWindow_IsClosingAfterSaves() || !MainWindowOpen(); }));
    Headless_PumpMessages();
    EXPECT_TRUE(MainWindowOpen());
    EXPECT_EQ(tc->modified, 1);
    EXPECT_EQ(Headless_FileDialogs().size(), 3u);  // Open and the two Save As
    EXPECT_EQ(ReadFile(part), "who,city\nann,oslo\ncid,oslo\n");
    EXPECT_EQ(ReadFile(file), kTable);
}

// The road of a change in a row the filter hides: Exit, Yes, the rows shown
// saved under another name, OK. Neither file holds the change, so the window
// stays, the tab stays modified with the change in its table, and the next
// Exit asks again; a second modified tab is written all the same.
class RowsShownOnExitTest : public CommandsTest {
protected:
    void Run(bool secondTab) {
        const fs::path file = Write("a.csv", kTable);
        const fs::path part = dir_ / "part.csv";
        TableControl* filtered = Open(file);
        Edit(0, 2, u"bea");  // bob's row, which the filter then hides
        ASSERT_EQ(SpreadsheetWrapper_ApplyTextFilter(filtered->client, 1, u"oslo"), 1);
        UpdateRowMapping(filtered->grid);
        ASSERT_EQ(filtered->grid->filterActive, 1);
        TableControl* other = nullptr;
        const fs::path otherFile = dir_ / "b.csv";
        if (secondTab) {
            other = Open(Write("b.csv", kTable));
            ASSERT_NE(other, filtered);
            Edit(1, 1, u"bergen");
        }

        Headless_ScriptMessageBox(IDYES);
        Headless_ScriptFileDialog(U16(part.string()));
        Headless_ScriptMessageBox(IDOK);
        Command(CMD_EXIT);
        ASSERT_TRUE(PumpUntil([&] { return !MainWindow_IsClosingAfterSaves() || !MainWindowOpen(); }));
        Headless_PumpMessages();

        ASSERT_TRUE(MainWindowOpen());
        EXPECT_EQ(filtered->modified, 1);
        EXPECT_EQ(Active(), filtered);
        ASSERT_EQ(Headless_MessageBoxes().size(), 3u);
        EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Unsaved Changes");
        EXPECT_EQ(Headless_MessageBoxes()[1].caption, u"Save Visible Rows");
        // Why the window stays: the table's changes are not all in a file.
        const Headless_MessageBoxRecord& why = Headless_MessageBoxes()[2];
        EXPECT_EQ(why.caption, u"Unsaved Changes");
        for (const char16_t* words : {u"Not all changes of \"a.csv\" are saved", u"only the rows shown went into the file"})
            EXPECT_NE(why.text.find(words), std::u16string::npos) << platform::ToUtf8(why.text);
        EXPECT_EQ(ReadFile(part), "name,city\nann,oslo\ncid,oslo\n");
        EXPECT_EQ(ReadFile(file), kTable);
        if (secondTab) {
            EXPECT_EQ(other->modified, 0);
            EXPECT_EQ(ReadFile(otherFile), "name,city\nann,bergen\nbob,rome\ncid,oslo\n");
        }
        ASSERT_EQ(SpreadsheetWrapper_ClearAllFilters(filtered->client), 1);
        EXPECT_EQ(Cell(filtered, 2, 0), "bea");

        Headless_ScriptMessageBox(IDCANCEL);
        Command(CMD_EXIT);
        ASSERT_EQ(Headless_MessageBoxes().size(), 4u);
        EXPECT_EQ(Headless_MessageBoxes()[3].caption, u"Unsaved Changes");
        EXPECT_TRUE(MainWindowOpen());
    }
};

TEST_F(RowsShownOnExitTest, OneTab) { Run(false); }

TEST_F(RowsShownOnExitTest, TwoTabsOneFiltered) { Run(true); }

TEST_F(ExitTest, ClosingTheWindowAsksOnceAboutUnsavedChanges) {
    Edit(0, 0, u"x");
    // No keeps the window from saving; the close goes on.
    Headless_ScriptMessageBox(IDNO);
    SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(Headless_MessageBoxes().size(), 1u);
    EXPECT_EQ(Headless_MessageBoxes()[0].caption, u"Unsaved Changes");
    EXPECT_FALSE(MainWindowOpen());
}

TEST_F(ExitTest, ClosingTheWindowWithCancelKeepsItAndExitsCloseIsNotAskedAgain) {
    Edit(0, 0, u"x");
    Headless_ScriptMessageBox(IDCANCEL);
    SendMessageW(g_mainWindowHwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(MainWindowOpen());
    // Exit's own question, answered No: its posted close does not ask again.
    Headless_ScriptMessageBox(IDNO);
    Command(CMD_EXIT);
    EXPECT_EQ(Headless_MessageBoxes().size(), 2u);
    EXPECT_FALSE(MainWindowOpen());
}

}  // namespace
}  // namespace commands_test
