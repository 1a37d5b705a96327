/*
 * Exercises the menu model with no window behind it: hotkey text, item activation, lookup through
 * nested menus and the controller's hotkey bindings. Commands built by counting() raise a local
 * counter, so a test sees whether an activation or a key press reached the command. Menu callbacks
 * write into one event list, which also fixes the order in which they fire. Steps inside a test
 * build on each other: counters and checked items carry over, so a call added in the middle
 * changes later expectations.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/ui/menu.h"

using namespace spreadsheet::ui;

namespace {

// The counter is captured by reference and must outlive the command. The allowed pointer is read
// at every check, so a test can change the answer later; null means the command can run.
std::shared_ptr<DelegateCommand> counting(int& runs, bool* allowed = nullptr) {
    return std::make_shared<DelegateCommand>("cmd", "", [&runs] { ++runs; }, nullptr,
                                             [allowed] { return allowed == nullptr || *allowed; });
}

// The flags after the code are Ctrl, Alt, Shift and Meta, in that order.
Hotkey ctrlKey(uint32_t code) { return Hotkey{code, true, false, false, false}; }

}  // namespace

TEST(MenuHotkeyText, NamesAndModifierOrder) {
    struct Case {
        Hotkey hotkey;
        const char* text;
    };
    // Modifiers print in the fixed order Ctrl, Alt, Shift, Meta. Code 0 gives empty text even with
    // modifiers set, and codes without a name, here 45 and 48, print as decimal numbers.
    const std::vector<Case> cases = {
        {{83, true, false, true, false}, "Ctrl+Shift+S"},
        {{46, true, true, true, true}, "Ctrl+Alt+Shift+Meta+Del"},
        {{0, true, true, false, false}, ""},
        {{45, false, false, false, false}, "45"},
        {{45, true, false, false, false}, "Ctrl+45"},
        {{115, false, true, false, false}, "Alt+F4"},
        {{27, false, false, false, false}, "Esc"},
        {{33, false, false, false, false}, "PgUp"},
        {{34, false, false, true, false}, "Shift+PgDn"},
        {{123, false, false, false, true}, "Meta+F12"},
        {{48, false, false, false, false}, "48"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hotkey.toString(), c.text);
}

TEST(MenuActivation, DisabledHiddenCheckAndRadioItems) {
    Menu menu;
    int runs = 0;
    std::vector<std::string> events;
    // Both callbacks append to the same list, so their relative order can be compared.
    menu.setOnItemClick([&](const std::string& id) { events.push_back("click " + id); });
    menu.setOnCheckChanged([&](const std::string& id, bool on) { events.push_back(id + (on ? " on" : " off")); });

    menu.addItem("off", "Off", counting(runs), {})->setEnabled(false);
    menu.addItem("hidden", "Hidden", counting(runs), {})->setVisible(false);
    // Disabled, hidden and unknown ids are ignored alike: no command, no event, no error.
    menu.activateItem("off");
    menu.activateItem("hidden");
    menu.activateItem("missing");
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(events.empty());

    auto grid = menu.addCheckItem("grid", "Grid", counting(runs), false);
    menu.activateItem("grid");
    menu.activateItem("grid");
    EXPECT_FALSE(grid->isChecked());
    EXPECT_EQ(runs, 2);
    // The check flips before the click is reported: false to true, then back to false, with the
    // command run both times.
    EXPECT_EQ(events, (std::vector<std::string>{"grid on", "click grid", "grid off", "click grid"}));

    // Radio items work without a command; activating one still moves the check and raises events.
    auto left = menu.addRadioItem("left", "Left", "align", nullptr, true);
    auto center = menu.addRadioItem("center", "Center", "align", nullptr, true);
    EXPECT_FALSE(left->isChecked());  // a checked addition unchecks its group
    // Added unchecked, so the group's present selection stays as it is.
    auto right = menu.addRadioItem("right", "Right", "align", nullptr, false);
    auto sub = menu.addSubmenu("more", "More");
    auto nested = sub->addRadioItem("nested", "Nested", "align", nullptr, true);
    // Drops the grid events, leaving just what the next activation raises.
    events.clear();
    menu.activateItem("right");
    EXPECT_FALSE(left->isChecked());
    EXPECT_FALSE(center->isChecked());
    EXPECT_TRUE(right->isChecked());
    EXPECT_TRUE(nested->isChecked());  // submenus keep their radios
    EXPECT_EQ(menu.getRadioSelection("align"), "right");
    // The item that loses its check raises no event; there is no "center off" here.
    EXPECT_EQ(events, (std::vector<std::string>{"right on", "click right"}));

    // A command that cannot execute is not run by the item.
    bool allowed = false;
    menu.addItem("guarded", "Guarded", counting(runs, &allowed), {});
    // The item is enabled and visible, so the command's own predicate is what stops it, and the
    // counter stays at 2.
    menu.activateItem("guarded");
    EXPECT_EQ(runs, 2);
    menu.clear();
    // An empty string means that the group has no selection.
    EXPECT_EQ(menu.getRadioSelection("align"), "");
    EXPECT_TRUE(menu.getItems().empty());
}

TEST(MenuFind, NestedSharedAndSelfContainingMenus) {
    auto top = std::make_shared<Menu>();
    auto level1 = top->addSubmenu("sub1", "Sub 1");
    auto level2 = level1->addSubmenu("sub2", "Sub 2");
    auto deep = level2->addItem("x", "Deep x", nullptr, {});
    auto outer = top->addItem("x", "Outer x", nullptr, {});
    EXPECT_EQ(top->findItem("x"), deep);  // depth first: the earlier submenu wins
    top->removeItem("x");                 // removal does not look into submenus
    EXPECT_EQ(top->findItem("x"), deep);
    EXPECT_EQ(top->findItem("sub2")->getSubmenu(), level2);

    // A menu that contains itself (directly and through a child) is searched once.
    auto loop = std::make_shared<MenuItem>("loop", "Loop", MenuItemType::Submenu);
    // Closes the cycle top, sub1, sub2, loop, top.
    loop->setSubmenu(top);
    level2->addExistingItem(loop);
    top->addExistingItem(loop);
    // An absent id forces the search through the whole cycle; without remembering visited menus it
    // would not end.
    EXPECT_EQ(top->findItem("absent"), nullptr);
    EXPECT_EQ(top->findItem("loop"), loop);
    level2->removeItem("loop");  // shared menus in a cycle keep each other alive
    top->removeItem("loop");
}

TEST(MenuControllerTest, HotkeysRebindUnbindAndMenus) {
    MenuController controller;
    int saves = 0, exports = 0;
    bool canExport = false;
    auto save = counting(saves);
    auto exportCmd = counting(exports, &canExport);
    controller.bindHotkey(ctrlKey(83), save);
    controller.bindHotkey(ctrlKey(69), exportCmd);

    EXPECT_TRUE(controller.handleHotkey(ctrlKey(83)));
    EXPECT_FALSE(controller.handleHotkey(ctrlKey(69)));  // cannot execute: not run
    EXPECT_FALSE(controller.handleHotkey(ctrlKey(70)));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(exports, 0);

    // A second shortcut for save; unbinding the first keeps the second.
    const Hotkey second{83, true, false, true, false};
    controller.bindHotkey(second, save);
    EXPECT_TRUE(controller.handleHotkey(ctrlKey(83)));  // the first stays bound
    controller.unbindHotkey(ctrlKey(83));
    EXPECT_FALSE(controller.handleHotkey(ctrlKey(83)));
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(controller.findHotkeyOf(save.get()), nullptr);
    EXPECT_EQ(*controller.findHotkeyOf(save.get()), second);
    EXPECT_TRUE(controller.handleHotkey(second));
    controller.unbindHotkey(second);
    EXPECT_EQ(controller.findHotkeyOf(save.get()), nullptr);
    controller.unbindHotkey(second);  // unbound: nothing happens
    // Three presses reached save: the first shortcut before and after the second was bound, then
    // the second itself. The press after unbinding did not count.
    EXPECT_EQ(saves, 3);

    auto file = controller.addTopLevelMenu("file", "File");
    file->addItem("open", "Open", nullptr, ctrlKey(79));
    // The top-level menu hangs in the main menu as a submenu, so the search descends into it.
    EXPECT_NE(controller.getMainMenu()->findItem("open"), nullptr);
    controller.removeTopLevelMenu("file");
    EXPECT_TRUE(controller.getMainMenu()->getItems().empty());

    // A name with no menu counts as disabled; a newly created menu starts enabled.
    EXPECT_FALSE(controller.isContextMenuEnabled("cell"));
    auto cell = controller.createContextMenu("cell");
    EXPECT_TRUE(controller.isContextMenuEnabled("cell"));
    cell->setEnabled(false);
    EXPECT_FALSE(controller.isContextMenuEnabled("cell"));
    auto mine = std::make_shared<Menu>();
    // Registering under a taken name replaces the earlier menu.
    controller.registerContextMenu("cell", mine);
    EXPECT_EQ(controller.getContextMenu("cell"), mine);
    EXPECT_EQ(controller.getContextMenu("row"), nullptr);
}
