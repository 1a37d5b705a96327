/*
 * Drives the inline cell editor from double-click to commit or cancel and checks the text, caret,
 * box size, stored cell and posted messages. Input goes through the grid's mouse, key and
 * character entry points, and results are read both from the grid's editor state and from the
 * engine. A commit that is refused leaves the editor open with a message, while an accepted one
 * closes it and moves the current cell. The last test runs a second thread that holds the table as
 * a save does, to show that a commit does not block on it.
 */
#include "input_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "c_api/spreadsheet_c_full/package.h"
#include "platform/clipboard.h"

namespace grid_input_test {
namespace {

class Editor : public InputTest {
protected:
    // Takes the column first, while Text and Set take the row first. CellX and CellY assume
    // default sizes and no scrolling, so open the cell before scrolling. The ASSERT leaves only
    // this helper, not the calling test.
    void Open(int column, int row) {
        Grid_OnDoubleClick(grid_, CellX(column), CellY(row));
        ASSERT_EQ(grid_->editor.isActive, 1);
    }
    std::u16string EditText() { return grid_->editor.editText ? grid_->editor.editText : u""; }
    // Sends one UTF-16 unit per call, so a character outside the basic plane arrives as two halves
    // that the editor has to join.
    void Type(const std::u16string& text) {
        for (char16_t unit : text) Grid_OnChar(grid_, unit, hwnd_);
    }
    void PutClipboard(const std::u16string& text) {
        // SetClipboardData needs movable memory and takes ownership of the block when it succeeds,
        // which is why nothing frees it here. The extra unit holds the terminator.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(WCHAR));
        auto* units = static_cast<WCHAR*>(GlobalLock(block));
        std::copy(text.begin(), text.end(), units);
        units[text.size()] = 0;
        GlobalUnlock(block);
        ASSERT_TRUE(OpenClipboard(hwnd_));
        EmptyClipboard();
        SetClipboardData(CF_UNICODETEXT, block);
        CloseClipboard();
    }
    std::u16string ReadClipboard() {
        std::u16string text;
        EXPECT_TRUE(OpenClipboard(hwnd_));
        // The handle belongs to the clipboard, so the text is copied out before the clipboard is
        // closed.
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            text = static_cast<const WCHAR*>(GlobalLock(data));
            GlobalUnlock(data);
        }
        CloseClipboard();
        return text;
    }
};

TEST_F(Editor, OpensOnAnEmptyCellAtItsBaseSize) {
    MakeGrid(3, 3);
    Set(0, 0, "x");
    Open(1, 1);
    EXPECT_EQ(EditText(), u"");
    EXPECT_EQ(grid_->editor.caretPos, 0);
    // The larger of 84 and 1.4 times the 100 wide column is 140; with the 52 added the box is 192
    // wide.
    EXPECT_FLOAT_EQ(grid_->editor.editorWidth, std::max(84.0f, 1.4f * 100.0f) + 52.0f);
    EXPECT_FLOAT_EQ(grid_->editor.editorHeight, 28.0f);
    EXPECT_EQ(grid_->editor.editRow, 1);
    EXPECT_EQ(Current(), "1,1");
    // No key opens it: typing on the grid does nothing.
    Key(VK_ESCAPE);
    EXPECT_EQ(grid_->editor.isActive, 0);
    Grid_OnChar(grid_, u'q', hwnd_);
    EXPECT_EQ(grid_->editor.isActive, 0);
}

TEST_F(Editor, CtrlAThenTypingReplacesAndEnterStoresAndMovesDown) {
    MakeTable(2, 3);
    ClearPosted();
    Open(0, 1);
    EXPECT_EQ(EditText(), u"r1c0");
    EXPECT_EQ(grid_->editor.caretPos, 0);
    // The editor opens with the caret at 0 and nothing selected, so without Ctrl+A the typed text
    // would go in front of the old one.
    Key('A', {VK_CONTROL});
    Type(u"new");
    EXPECT_EQ(EditText(), u"new");
    Key(VK_RETURN);
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Text(1, 0), "new");
    EXPECT_EQ(Current(), "0,2");
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 1);
}

TEST_F(Editor, EditingKeys) {
    MakeGrid(1, 1);
    Open(0, 0);
    Type(u"alpha beta");
    struct Step {
        UINT key;
        std::initializer_list<UINT> modifiers;
        int caret;
        const char16_t* text;
    };
    // The steps build on each other, so their order matters. The two Shift+Left steps select the
    // last two units, 6 to 8, and the Backspace after them removes both at once, turning
    // "alphbeta" into "alphbe".
    const Step steps[] = {
        {VK_HOME, {}, 0, u"alpha beta"},
        {VK_RIGHT, {VK_CONTROL}, 6, u"alpha beta"},
        {VK_LEFT, {}, 5, u"alpha beta"},
        {VK_BACK, {}, 4, u"alph beta"},
        {VK_DELETE, {}, 4, u"alphbeta"},
        {VK_END, {}, 8, u"alphbeta"},
        {VK_LEFT, {VK_SHIFT}, 7, u"alphbeta"},
        {VK_LEFT, {VK_SHIFT}, 6, u"alphbeta"},
        {VK_BACK, {}, 6, u"alphbe"},
        {VK_LEFT, {VK_CONTROL}, 0, u"alphbe"},
        {VK_DELETE, {}, 0, u"lphbe"},
    };
    for (const Step& step : steps) {
        Key(step.key, step.modifiers);
        EXPECT_EQ(grid_->editor.caretPos, step.caret) << step.key;
        EXPECT_EQ(EditText(), step.text) << step.key;
    }
    // A surrogate pair is stepped over and deleted whole.
    Key(VK_END);
    // The text is now 5 + 2 = 7 units long. One Left must land on 5, since 6 would split the pair.
    Type(u"\U0001F600");
    Key(VK_LEFT);
    EXPECT_EQ(grid_->editor.caretPos, 5);
    Key(VK_DELETE);
    EXPECT_EQ(EditText(), u"lphbe");
    Type(u"\U0001F600");
    Key(VK_BACK);
    EXPECT_EQ(EditText(), u"lphbe");
    Grid_OnChar(grid_, 9, hwnd_);  // control units are ignored
    EXPECT_EQ(EditText(), u"lphbe");
}

TEST_F(Editor, ClipboardCopyCutAndPasteWhole) {
    MakeGrid(1, 1);
    Open(0, 0);
    Type(u"one two");
    // Selects back from the end to the start of "two". Copying must leave this selection in place,
    // because the cut that follows relies on it.
    Key(VK_LEFT, {VK_SHIFT, VK_CONTROL});
    Key('C', {VK_CONTROL});
    EXPECT_EQ(ReadClipboard(), u"two");
    Key('X', {VK_CONTROL});
    EXPECT_EQ(EditText(), u"one ");
    PutClipboard(u"line1\r\nline2");
    Key('V', {VK_CONTROL});
    EXPECT_EQ(EditText(), u"one line1\r\nline2");
    // About a million units, to show that neither the paste nor the caret position is cut to a
    // fixed buffer.
    std::u16string big(1 << 20, u'x');
    PutClipboard(big);
    Key('A', {VK_CONTROL});
    Key('V', {VK_CONTROL});
    EXPECT_EQ(EditText().size(), big.size());
    EXPECT_EQ(grid_->editor.caretPos, static_cast<int>(big.size()));
    // A busy clipboard is a clean no-op.
    ASSERT_TRUE(OpenClipboard(nullptr));
    Key('V', {VK_CONTROL});
    CloseClipboard();
    EXPECT_EQ(EditText().size(), big.size());
}

TEST_F(Editor, ADateColumnRejectsAnotherFormatWithTheEnginesMessageAndARedBorder) {
    MakeGrid(2, 3);
    Set(0, 0, "2024-01-01");
    ASSERT_EQ(ss_set_column_date_format(Handle(), 0, "yyyy-MM-dd"), 0);
    ClearPosted();
    Open(0, 1);
    Type(u"17/01/2024");
    Key(VK_RETURN);
    ASSERT_EQ(grid_->editor.isActive, 1);
    EXPECT_EQ(grid_->editor.validationFailed, 1);
    // Asks the engine about the same input directly, so the editor's message is compared with the
    // engine's own wording. The flag starts at 1 so that a 0 afterwards proves the call wrote it.
    char engine[256] = {};
    int32_t valid = 1;
    ASSERT_EQ(ss_validate_cell_input(Handle(), 0, "17/01/2024", engine, &valid), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(std::u16string(grid_->editor.validationMessage), platform::ToUtf16(engine));
    EXPECT_NE(std::u16string(grid_->editor.validationMessage).find(u"yyyy-MM-dd"), std::u16string::npos);
    EXPECT_EQ(Text(1, 0), "");
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 0);
    Paint();
    // Samples half a DIP inside the left edge at mid-height, which falls on the border and clear
    // of the text.
    Pixel border = At(grid_->editor.editorX + 0.5f, grid_->editor.editorY + grid_->editor.editorHeight / 2);
    EXPECT_GT(border.r, 150) << border;
    EXPECT_LT(border.g, 100) << border;
    // The next typed character withdraws the verdict: flag, message and red border all go before
    // any new commit.
    Type(u"x");
    EXPECT_EQ(grid_->editor.validationFailed, 0);
    EXPECT_EQ(grid_->editor.validationMessage[0], 0);
    Paint();
    border = At(grid_->editor.editorX + 0.5f, grid_->editor.editorY + grid_->editor.editorHeight / 2);
    EXPECT_LT(border.r, 150) << border;
}

TEST_F(Editor, ShiftEnterInsertsALineFeedAndTheBoxGrowsToFourBaseHeights) {
    MakeGrid(1, 12);
    Open(0, 0);
    Type(u"a");
    float oneLine = grid_->editor.editorHeight;
    Key(VK_RETURN, {VK_SHIFT});
    Type(u"b");
    EXPECT_EQ(EditText(), u"a\nb");
    EXPECT_EQ(grid_->editor.isActive, 1);
    EXPECT_GT(grid_->editor.editorHeight, oneLine);
    for (int i = 0; i < 10; ++i) {
        Key(VK_RETURN, {VK_SHIFT});
        Type(u"more");
    }
    // Twelve lines would need far more room, but the height stops at 4 * 28 = 112.
    EXPECT_FLOAT_EQ(grid_->editor.editorHeight, 4 * 28.0f);
    Type(std::u16string(400, u'w'));
    // The growing part of the width is limited to four times its base of 140, so the box ends at
    // 612 at most, against 192 when empty.
    EXPECT_LE(grid_->editor.editorWidth, 4 * 140.0f + 52.0f);
    EXPECT_GT(grid_->editor.editorWidth, 140.0f + 52.0f);
}

TEST_F(Editor, UnchangedLongTextsAndNumbersStayExactlyAsStored) {
    MakeGrid(2, 2);
    std::string longText(300, 'L');
    Set(0, 0, longText);
    SS_CellValue number = {};
    // This value lies above 2^53, where a double can no longer hold each integer. The test
    // therefore compares with what the engine stored, and a round trip through display text could
    // change it, so an unchanged edit must not write at all.
    ASSERT_EQ(ss_set_cell_number(Handle(), 0, 1, 12345678901234567.0), 0) << ss_get_last_error(Handle());
    ASSERT_EQ(ss_get_cell(Handle(), 0, 1, &number), 0);
    ClearPosted();
    Open(0, 0);
    EXPECT_EQ(EditText().size(), 300u);  // the whole text, not a cut one
    Key(VK_RETURN);
    EXPECT_EQ(Text(0, 0), longText);
    Open(1, 0);
    CloseInlineEditor(grid_, true);  // as a click elsewhere does
    EXPECT_EQ(grid_->editor.isActive, 0);
    SS_CellValue after = {};
    ASSERT_EQ(ss_get_cell(Handle(), 0, 1, &after), 0);
    EXPECT_EQ(after.type, number.type);
    EXPECT_EQ(after.number, number.number);
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 0);  // nothing changed
}

TEST_F(Editor, AFailedWriteKeepsTheEditorOpenWithTheReason) {
    MakeGrid(1, 4);
    for (int r = 0; r < 4; ++r) Set(r, 0, r == 2 ? "drop" : "keep");
    ClearPosted();
    Open(0, 2);
    // The caret starts at 0, so the text becomes "edited drop".
    Type(u"edited ");
    Filter(0, "keep");  // the edited row is filtered away while editing
    InlineEditor_UpdateLayout(grid_);
    EXPECT_EQ(grid_->editor.editorOnScreen, 0);
    // The commit has no displayed row to go to. It uses the same failure flag and message as a
    // rejected value, keeps the typed text and posts no change; Escape is then the way out.
    CloseInlineEditor(grid_, true);
    EXPECT_EQ(grid_->editor.isActive, 1);
    EXPECT_EQ(grid_->editor.validationFailed, 1);
    EXPECT_NE(grid_->editor.validationMessage[0], 0);
    EXPECT_EQ(EditText(), u"edited drop");
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 0);
    Key(VK_ESCAPE);
    EXPECT_EQ(grid_->editor.isActive, 0);
}

TEST_F(Editor, TabAcceptsAndInTheLastColumnLeavesNoSelection) {
    MakeTable(2, 2);
    Open(1, 0);
    Type(u"!");
    Key(VK_TAB);
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Text(0, 1), "!r0c1");
    // Tab from the last column does not wrap to the next row. The edit is stored all the same, and
    // only the current cell is lost.
    EXPECT_EQ(Current(), "none");
    Open(0, 1);
    // Shift+Tab from column 0 runs off the left side in the same way.
    Key(VK_TAB, {VK_SHIFT});
    EXPECT_EQ(Current(), "none");
    Open(0, 1);
    Key(VK_TAB);
    EXPECT_EQ(Current(), "1,1");
}

TEST_F(Editor, ScrollingMovesTheBoxAndClicksFollowIt) {
    MakeGrid(2, 100);
    Open(0, 3);
    InlineEditor_UpdateLayout(grid_);
    float y = grid_->editor.editorY;
    EXPECT_TRUE(InlineEditor_HitTest(grid_, grid_->editor.editorX + 5, y + 5));
    grid_->scrollY = 29;
    InlineEditor_UpdateLayout(grid_);
    EXPECT_FLOAT_EQ(grid_->editor.editorY, y - 29);
    // No layout update follows this scroll, so the stored box position still covers the tested
    // point. The hit test must work from the current scroll offset to report a miss.
    grid_->scrollY = 29 * 50;
    EXPECT_FALSE(InlineEditor_HitTest(grid_, grid_->editor.editorX + 5, grid_->editor.editorY + 5));
}

// A save reads the table under the reader side of the handle's lock (held
// here by another thread as a save holds it): an edit committed meanwhile is
// stored and shown without waiting for the save, and made when it ends.
TEST_F(Editor, AnEditCommittedWhileASaveReadsTheTableDoesNotWaitForIt) {
    MakeTable(2, 3);
    auto* wrapper = static_cast<SpreadsheetWrapper*>(Handle());
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, done = false;
    // Atomic because the main thread reads it without the mutex; the two plain flags are touched
    // only under the mutex.
    std::atomic<bool> released = false;
    std::thread save([&] {
        // Taken before holding is announced, so the edit cannot start early. It is declared before
        // the lock and therefore destroyed after it, keeping the table held throughout the wait.
        spreadsheet::c_api::ExportHold hold(wrapper);
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        // Released when the edit is through, or, should it wait for the
        // save, after a bound that only keeps the test from hanging.
        changed.wait_for(lock, std::chrono::minutes(2), [&] { return done; });
        // Set while the hold is still alive, so an edit that had to wait for the hold would find
        // this flag already true.
        released = true;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    ClearPosted();
    Open(0, 1);
    Key('A', {VK_CONTROL});
    Type(u"new");
    Key(VK_RETURN);
    // Has to be read before done is set below, since after that the save thread may release at any
    // moment.
    const bool committedDuringSave = !released;
    EXPECT_TRUE(committedDuringSave) << "the edit waited for the save";
    EXPECT_EQ(grid_->editor.isActive, 0);
    EXPECT_EQ(Text(1, 0), "new");
    EXPECT_EQ(Count(WM_GRID_DATA_CHANGED), 1);
    {
        // Changing the flag under the mutex keeps the wake-up from falling between the waiter's
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    save.join();
    // With the save over, the sheet itself must hold the value, not just the text the grid shows.
    // The undo below proves that the deferred write also reached the history.
    EXPECT_EQ(wrapper->activeSheet->getCellValue(spreadsheet::core::types::CellAddress(1, 0)).toString(), "new");
    ASSERT_EQ(ss_undo(Handle()), SS_OK);
    EXPECT_EQ(Text(1, 0), "r1c0");
}

}  // namespace
}  // namespace grid_input_test
