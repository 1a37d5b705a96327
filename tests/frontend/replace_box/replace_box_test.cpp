// The replace box over a loaded table: keys and focus, replace next with its
// wrap to the top, "Replace All" through timer 9999, the index rebuilds and
// their status slots, and rows under a filter.

#include <cstring>
#include <thread>

#include "replace_fixture.h"

namespace replace_test {
namespace {

const char kFruit[] =
    "name,city,code\n"
    "apple,paris,x1\n"
    "pear,rome,x2\n"
    "apple pie,oslo,x3\n"
    "plum,lima,x4\n";

TEST_F(ReplaceBoxTest, EmptyFindTextMakesEnterAndCtrlEnterDoNothing) {
    Load(kFruit);
    Open();
    TypeReplacement(u"fig");
    Select(0, 1);
    Key(VK_RETURN);
    Key(VK_RETURN, {VK_CONTROL});
    EXPECT_EQ(Text(1, 0), "apple");
    EXPECT_EQ(Box().replacedCount, 0);
    EXPECT_EQ(Box().replaceOperation, nullptr);
    EXPECT_EQ(Box().rebuildOperation, nullptr);
    EXPECT_EQ(ActiveSlots(), 0);
    EXPECT_EQ(Current(), "0,1");
}

TEST_F(ReplaceBoxTest, ReplaceBelowTheLastMatchWrapsToTheFirstThenReplacesIt) {
    Load(kFruit);
    Open();
    Type(u"apple");
    TypeReplacement(u"fig");
    Select(1, 4);  // below the last match (row 3)
    Key(VK_RETURN);
    EXPECT_EQ(Current(), "0,1");
    EXPECT_EQ(Text(1, 0), "apple") << "the wrap only selects";
    EXPECT_EQ(Box().replacedCount, 0);

    Key(VK_RETURN);
    EXPECT_EQ(Text(1, 0), "fig") << "the selected match is replaced, not skipped";
    EXPECT_EQ(Text(3, 0), "apple pie");
    EXPECT_EQ(Current(), "0,3") << "moves on to the next match";
    EXPECT_EQ(Box().replacedCount, 1);
    EXPECT_EQ(grid_->spreadsheet->modified, 1);
    EXPECT_EQ(tc_->modified, 1) << "the tab holds unsaved changes";

    Key(VK_RETURN);
    EXPECT_EQ(Text(3, 0), "fig pie");
    EXPECT_EQ(Current(), "0,3") << "no match after it: the replaced cell stays selected";
    EXPECT_EQ(Box().replacedCount, 2);
}

TEST_F(ReplaceBoxTest, ReplacedCountGoesWhenTheFindTextChanges) {
    Load(kFruit);
    Open();
    Type(u"apple");
    struct Case {
        const char* what;
        std::function<void()> edit;
    } cases[] = {
        {"typing", [&] { Type(u"s"); }},
        {"Backspace", [&] { Key(VK_BACK); }},
        {"Delete", [&] {
             Key(VK_HOME);
             Key(VK_DELETE);
         }},
    };
    for (const Case& c : cases) {
        Box().replacedCount = 3;
        c.edit();
        EXPECT_EQ(Box().replacedCount, 0) << c.what;
    }
    // Typing into the replacement input keeps the count.
    Box().replacedCount = 3;
    TypeReplacement(u"x");
    EXPECT_EQ(Box().replacedCount, 3);
}

TEST_F(ReplaceBoxTest, TabAndShiftTabMoveTheFocusOnlyForward) {
    Load(kFruit);
    Open();
    EXPECT_EQ(Box().findFocused, 1);
    Key(VK_TAB, {VK_SHIFT});
    EXPECT_EQ(Box().findFocused, 1) << "Shift+Tab from the find input";
    Key(VK_TAB);
    EXPECT_EQ(Box().replaceFocused, 1);
    EXPECT_EQ(Box().findFocused, 0);
    Key(VK_TAB);
    EXPECT_EQ(Box().replaceFocused, 1) << "Tab from the replace input";
    Key(VK_TAB, {VK_SHIFT});
    EXPECT_EQ(Box().findFocused, 1);
    EXPECT_EQ(Box().replaceFocused, 0);
    Key(VK_ESCAPE);
    EXPECT_EQ(Box().isActive, 0);
    EXPECT_EQ(grid_->dockedPanelVisible, 0);
}

TEST_F(ReplaceBoxTest, ReplaceAllWithoutMatchChangesNothingAndSaysNothing) {
    Load(kFruit);
    Open();
    Type(u"zzz");
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_NE(Box().replaceOperation, nullptr);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[Box().replaceSlot].label), u"Replacing");
    ASSERT_TRUE(WaitReplaceAll());
    EXPECT_EQ(Box().replacedCount, 0);
    EXPECT_EQ(Box().rebuildOperation, nullptr) << "no rebuild for nothing replaced";
    EXPECT_EQ(Box().replaceSlot, -1);
    EXPECT_EQ(ActiveSlots(), 0);
    EXPECT_TRUE(Headless_MessageBoxes().empty());
    EXPECT_EQ(Text(1, 0), "apple");
    EXPECT_EQ(grid_->spreadsheet->modified, 0);
    EXPECT_EQ(tc_->modified, 0);
}

TEST_F(ReplaceBoxTest, ReplaceAllCoversTheTableOrTheBoxColumnAndRebuildsItsIndexes) {
    Load(kFruit);
    // Without a column: the whole table, and the rebuild covers every index.
    Open();
    EXPECT_EQ(Box().selectedColumn, -1);
    Type(u"p");
    TypeReplacement(u"P");
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_TRUE(WaitReplaceAll());
    EXPECT_EQ(Text(1, 0), "aPPle");
    EXPECT_EQ(Text(1, 1), "Paris");
    EXPECT_EQ(Box().replacedCount, 5);
    EXPECT_EQ(tc_->modified, 1) << "the tab holds unsaved changes";
    ASSERT_NE(Box().rebuildOperation, nullptr);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[Box().rebuildSlot].label), u"Indexing");
    CloseReplaceBox(grid_);

    // With column C the replacement stays in it, and so does the rebuild.
    Select(2, 1);
    Open();
    EXPECT_EQ(Box().selectedColumn, 2);
    Type(u"x");
    TypeReplacement(u"y");
    Key(VK_RETURN, {VK_CONTROL});
    ASSERT_TRUE(WaitReplaceAll());
    EXPECT_EQ(Text(4, 2), "y4");
    EXPECT_EQ(Text(1, 0), "aPPle");
    ASSERT_NE(Box().rebuildOperation, nullptr);
    EXPECT_EQ(std::u16string(grid_->asyncSlots[Box().rebuildSlot].label), u"Indexing C");
}

TEST_F(ReplaceBoxTest, ReplaceNextOnTheWholeTableAndInOneColumn) {
    Load(kFruit);
    Open();
    Type(u"r");
    TypeReplacement(u"R");
    Select(0, 2);  // "pear": the match in the current cell is replaced first
    Key(VK_RETURN);
    EXPECT_EQ(Text(2, 0), "peaR");
    EXPECT_EQ(Current(), "1,2") << "the next match is in the next column (rome)";
    CloseReplaceBox(grid_);

    // In column B: "pear" (row 2, column A) comes before "rome" but is not in the column.
    Select(1, 1);
    Open();
    ASSERT_EQ(Box().selectedColumn, 1);
    Type(u"r");
    TypeReplacement(u"R");
    Key(VK_RETURN);
    EXPECT_EQ(Text(1, 1), "paRis");
    EXPECT_EQ(Current(), "1,2");
}

// A "Replace All" that ends with an engine failure: an operation of the same
// handle that fails in its worker (a fuzzy index build over an empty table)
// stands in for it, so that the failure does not hang on a race.
TEST_F(ReplaceBoxTest, FailedReplaceAllShowsReplaceErrorWithTheEngineText) {
    tc_ = MakeTable();
    grid_ = tc_->grid;
    Open();
    struct Case {
        const char* storeError;  // a failing call whose message the handle keeps, or null
        std::u16string detail;
    } cases[] = {{nullptr, u"Unknown error"}, {"zzz", u"Not found"}};
    for (const Case& c : cases) {
        AsyncOperation* failing = nullptr;
        ASSERT_EQ(ss_build_hmt_index_column_async(Handle(), 0, &failing), 0);
        // No viewport loader may run either: its engine calls clear the handle's last error.
        ASSERT_TRUE(PumpUntil([&] { return ss_async_is_complete(failing) == 1 && grid_->asyncActive.load() == 0; }));
        const int32_t result = ss_async_get_result(failing);
        ASSERT_NE(result, 0);
        ss_clear_error(Handle());
        if (c.storeError) {
            SS_SearchResult none;
            ASSERT_NE(ss_find_next(Handle(), c.storeError, -1, -1, nullptr, &none), 0);
        }
        Box().replaceOperation = failing;
        Box().replaceSlot = AllocateSlot(grid_);
        const size_t before = Headless_MessageBoxes().size();
        CheckReplaceCompletion(grid_);
        ASSERT_EQ(Headless_MessageBoxes().size(), before + 1);
        const Headless_MessageBoxRecord& shown = Headless_MessageBoxes().back();
        EXPECT_EQ(shown.caption, u"Replace Error");
        EXPECT_EQ(shown.type, MB_ICONERROR);
        EXPECT_EQ(shown.owner, host_) << "owned by the table control's parent";
        EXPECT_EQ(shown.text, u"Replace operation failed:\n\n" + c.detail + u"\n\nError code: " +
                                  platform::ToUtf16(std::to_string(result)));
        EXPECT_EQ(Box().replaceOperation, nullptr);
        EXPECT_EQ(ActiveSlots(), 0) << "the slot is freed";
        EXPECT_EQ(Box().replacedCount, 0);
    }
}

}  // namespace
}  // namespace replace_test
