// The workbook's sheet list: unique names, order, the active sheet, renaming,
// moving and deleting, with their messages.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/api/services/sheet_service.h"
#include "storage/sheet_fakes.h"

namespace {

using spreadsheet::api::services::SheetService;
using Names = std::vector<std::string>;

std::string errorOf(const auto& result) { return result.isOk() ? "<ok>" : result.error.message; }

// An initialized service holding the named sheets (the first one renamed from Sheet1).
void holding(SheetService& service, const Names& names) {
    service.initialize();
    // Google Test's ASSERT macros need a function returning void. A failure here leaves only this
    // helper, and the calling test carries on.
    ASSERT_TRUE(service.renameSheet(0, names.front()).isOk());
    for (size_t i = 1; i < names.size(); ++i) ASSERT_TRUE(service.createSheet(names[i]).isOk());
}

}  // namespace

TEST(SheetService, StartsWithSheet1AndMakesUniqueNames) {
    SheetService service;
    EXPECT_FALSE(service.isReady());
    // Asking for the active sheet before initialize gives a null pointer and not an error.
    EXPECT_EQ(service.getActiveSheet(), nullptr);
    service.initialize();
    // A second call must not add another Sheet1.
    service.initialize();
    ASSERT_TRUE(service.isReady());
    EXPECT_EQ(service.getSheetNames(), Names{"Sheet1"});
    EXPECT_EQ(service.getActiveSheet()->getName(), "Sheet1");

    ASSERT_TRUE(service.renameSheet(0, "Sheet2").isOk());
    // An empty name asks for a generated one. The only sheet is now called Sheet2, and although
    // Sheet1 is free again, the next name is Sheet3.
    EXPECT_EQ(service.createSheet("").value()->getName(), "Sheet3");
    // Spaces become underscores and the name is cut to 16 bytes, which ends it after "na".
    EXPECT_EQ(service.createSheet("My long sheet name 2024").value()->getName(), "My_long_sheet_na");
    ASSERT_TRUE(service.createSheet("Data").isOk());
    // A given name that is taken is refused; unlike an empty one, it is not replaced by a free
    // name.
    EXPECT_EQ(errorOf(service.createSheet("Data")), "Sheet with name 'Data' already exists");
    // A name cut at 16 bytes never ends inside a character.
    EXPECT_EQ(service.createSheet("abcdefghijklmn\xC3\xA9z").value()->getName(), "abcdefghijklmn\xC3\xA9");
    // The accented letter takes two bytes. After 14 letters it ends exactly at byte 16 and stays,
    // as in the case above; after 15 letters it would need byte 17, so it is dropped whole and 15
    // bytes remain.
    EXPECT_EQ(service.createSheet("abcdefghijklmno\xC3\xA9").value()->getName(), "abcdefghijklmno");
    // Six sheets: the renamed first one, the generated one, the long name, Data and the two cut
    // names. The refused duplicate added nothing, and creating sheets left the first one active.
    EXPECT_EQ(service.getSheetCount(), 6u);
    EXPECT_EQ(service.getActiveSheet()->getName(), "Sheet2");

    EXPECT_EQ(service.getSheetIndex("Data").value(), 3u);
    EXPECT_EQ(errorOf(service.getSheetByName("Nope")), "Sheet 'Nope' not found");
    EXPECT_EQ(errorOf(service.getSheet(9)), "Sheet index 9 out of range");
    EXPECT_EQ(errorOf(service.copySheet(0, "x")), "Copy not implemented yet");
    EXPECT_EQ(errorOf(service.copySheet(9, "x")), "Sheet index 9 out of range");

    service.dispose();
    EXPECT_EQ(service.getSheetCount(), 0u);
    // A disposed service can be started again, and it begins with a new Sheet1 and none of the old
    // sheets.
    service.initialize();
    EXPECT_EQ(service.getSheetNames(), Names{"Sheet1"});
}

TEST(SheetService, DeletingKeepsTheActiveSheetInRangeAndCleansUp) {
    SheetService service;
    // Not yet initialized, the service holds no sheets, and the guard on the last sheet answers
    // before the index is looked at.
    EXPECT_EQ(errorOf(service.deleteSheet(0)), "Cannot delete the last sheet");
    holding(service, {"A", "B", "C"});
    EXPECT_EQ(errorOf(service.deleteSheet(5)), "Sheet index 5 out of range");

    auto manager = std::make_shared<tamborix::test::RecordingIndexManager>();
    manager->indexed = {0, 3, 999};
    // This shared pointer keeps the sheet alive after its deletion, so the clean-up done on it can
    // still be inspected.
    auto c = service.getSheet(2).value();
    c->setIndexManager(manager);
    c->setMacroHandler([] {});
    // The active sheet is the last one. Deleting it would leave index 2 past the end, so the
    // active index falls back to 1, sheet B.
    service.setActiveIndex(2);
    ASSERT_TRUE(service.deleteSheet(2).isOk());
    EXPECT_TRUE(manager->indexed.empty());
    EXPECT_FALSE(c->hasMacroHandler());
    EXPECT_EQ(service.getActiveSheet()->getName(), "B");

    ASSERT_TRUE(service.createSheet("C").isOk());
    service.setActiveIndex(2);
    // Removing a sheet in front of the active one shifts C from index 2 to 1, and the active index
    // has to shift with it.
    ASSERT_TRUE(service.deleteSheetByName("A").isOk());
    EXPECT_EQ(service.getActiveSheet()->getName(), "C");
    EXPECT_EQ(errorOf(service.deleteSheetByName("A")), "Sheet 'A' not found");
    // An index past the end is ignored, and the active sheet stays as it was.
    service.setActiveIndex(7);
    EXPECT_EQ(service.getActiveSheet()->getName(), "C");
    EXPECT_EQ(service.getSheetNames(), (Names{"B", "C"}));
}

TEST(SheetService, MovingLandsBeforeTheDestinationAndFollowsTheActiveSheet) {
    struct Case {
        uint64_t from, to, active;
        Names order;
        std::string activeName;
    };
    // The destination is an index in the list before the move. Going from 0 to 2 takes A out and
    // puts it before C, giving B, A, C, D; going from 3 to 1 puts D before B. The active index is
    // adjusted so that the same sheet stays active: with 0 to 3, C slides from index 2 to 1.
    const std::vector<Case> cases = {
        {0, 2, 0, {"B", "A", "C", "D"}, "A"},
        {2, 0, 0, {"C", "A", "B", "D"}, "A"},
        {0, 3, 2, {"B", "C", "A", "D"}, "C"},
        {3, 1, 2, {"A", "D", "B", "C"}, "C"},
        {1, 1, 1, {"A", "B", "C", "D"}, "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        SheetService service;
        holding(service, {"A", "B", "C", "D"});
        service.setActiveIndex(c.active);
        ASSERT_TRUE(service.moveSheet(c.from, c.to).isOk());
        EXPECT_EQ(service.getSheetNames(), c.order);
        EXPECT_EQ(service.getActiveSheet()->getName(), c.activeName);
    }
    SheetService service;
    holding(service, {"A", "B"});
    // Both indices are out of range for two sheets; the source is checked first.
    EXPECT_EQ(errorOf(service.moveSheet(5, 9)), "Source index 5 out of range");
    EXPECT_EQ(errorOf(service.moveSheet(0, 9)), "Destination index 9 out of range");
}

TEST(SheetService, Renaming) {
    SheetService service;
    holding(service, {"A", "B"});
    // A sheet's own name does not count as a duplicate.
    EXPECT_TRUE(service.renameSheet(0, "A").isOk());
    EXPECT_EQ(errorOf(service.renameSheet(0, "B")), "Sheet with name 'B' already exists");
    EXPECT_EQ(errorOf(service.renameSheet(0, "")), "New name cannot be empty");
    EXPECT_EQ(errorOf(service.renameSheet(4, "x")), "Sheet index 4 out of range");
    // Renaming cleans a name as creation does, so the space becomes an underscore.
    ASSERT_TRUE(service.renameSheetByName("B", "new name").isOk());
    EXPECT_EQ(service.getSheetNames(), (Names{"A", "new_name"}));
    EXPECT_EQ(errorOf(service.renameSheetByName("B", "x")), "Sheet 'B' not found");
}
