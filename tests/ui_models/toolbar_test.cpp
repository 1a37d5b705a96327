/*
 * Exercises the toolbar model and DelegateCommand without drawing anything: groups, item states
 * and values, and what a click sets off. Added items go to the bar's current group, so beginGroup,
 * endGroup and removeGroup decide where the next one lands. The click test sends the command, the
 * listeners and both callbacks into one log, which makes their order part of the expected result.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "spreadsheet/ui/toolbar.h"

using namespace spreadsheet::ui;

namespace {

// Keeps a reference to the test's log, so the log must outlive the listener. The prefix tells its
// entries from those of the onItemClick callback.
class LogListener : public IToolBarListener {
public:
    explicit LogListener(std::vector<std::string>& log) : log_(log) {}
    void onItemClicked(const std::string& id) override { log_.push_back("listener " + id); }

private:
    std::vector<std::string>& log_;
};

}  // namespace

TEST(ToolBarGroups, CurrentGroupRemovalAndClear) {
    ToolBar bar;
    bar.beginGroup("format");
    bar.addButton("bold", "Bold", nullptr, "b", "");
    // Ending a group makes "default" current again, so the next button lands there.
    bar.endGroup();
    bar.addButton("save", "Save", nullptr, "s", "Save file");
    ASSERT_EQ(bar.getGroups().size(), 2u);
    EXPECT_EQ(bar.findGroup("format")->items.at(0).id, "bold");
    EXPECT_EQ(bar.findGroup("default")->items.at(0).id, "save");
    EXPECT_EQ(bar.findItem("bold")->tooltip, "Bold");  // empty tooltip: the caption
    EXPECT_EQ(bar.findItem("save")->tooltip, "Save file");

    // Naming an existing group selects it again; removing it while it is current leaves added
    // items with no place to go.
    bar.beginGroup("format");
    bar.removeGroup("format");
    bar.addButton("lost", "Lost", nullptr, "", "");
    EXPECT_EQ(bar.findItem("lost"), nullptr);  // dropped until a group is chosen again
    bar.endGroup();
    bar.addSeparator();
    bar.addTextField("search", "abc", 120);
    // The three are save, the separator and the search field; the lost button is not among them.
    EXPECT_EQ(bar.findGroup("default")->items.size(), 3u);

    bar.clear();
    // Clearing leaves one empty "default" group rather than no groups.
    ASSERT_EQ(bar.getGroups().size(), 1u);
    EXPECT_EQ(bar.getGroups()[0].name, "default");
    EXPECT_TRUE(bar.getGroups()[0].items.empty());
}

TEST(ToolBarItems, StatesSelectionsAndValues) {
    ToolBar bar;
    bar.addToggleButton("wrap", "Wrap", nullptr, "", "");
    bar.addButton("plain", "Plain", nullptr, "", "");
    bar.addDropdown("zoom", "Zoom", {"50%", "100%"}, "", "");
    bar.addComboBox("font", {"Arial", "Mono"}, "Arial");
    bar.addTextField("find", "x", 80);

    // Enabled and checked share a single state value, so setting one overwrites the other.
    bar.setItemEnabled("wrap", false);
    bar.setItemChecked("wrap", false);
    EXPECT_EQ(bar.findItem("wrap")->state, ToolBarItemState::Normal);  // unchecking re-enables
    bar.setItemChecked("wrap", true);
    bar.setItemEnabled("wrap", true);
    EXPECT_EQ(bar.findItem("wrap")->state, ToolBarItemState::Normal);  // enabling clears the check
    bar.setItemState("wrap", false, true);
    EXPECT_EQ(bar.findItem("wrap")->state, ToolBarItemState::Checked);
    // A plain button does not take the checked state, neither through this call nor through
    // setItemChecked.
    bar.setItemState("plain", true, true);
    EXPECT_EQ(bar.findItem("plain")->state, ToolBarItemState::Normal);
    bar.setItemChecked("plain", true);
    EXPECT_EQ(bar.findItem("plain")->state, ToolBarItemState::Normal);

    // With two options the valid indexes are 0 and 1; the values just outside leave the selection
    // at -1, meaning none.
    for (int index : {-1, 2}) bar.setSelectedIndex("zoom", index);
    EXPECT_EQ(bar.getSelectedIndex("zoom"), -1);
    bar.setSelectedIndex("zoom", 1);
    EXPECT_EQ(bar.getSelectedIndex("zoom"), 1);
    // New options drop the selection: the old index 1 would lie outside a list of one.
    bar.setItemOptions("zoom", {"25%"});
    EXPECT_EQ(bar.getSelectedIndex("zoom"), -1);
    bar.setSelectedIndex("plain", 0);
    EXPECT_EQ(bar.getSelectedIndex("plain"), -1);
    EXPECT_EQ(bar.getSelectedIndex("nothing"), -1);

    bar.setItemValue("font", "Mono");
    bar.setItemValue("plain", "ignored");
    EXPECT_EQ(bar.getItemValue("font"), "Mono");
    EXPECT_EQ(bar.getItemValue("find"), "x");
    EXPECT_EQ(bar.getItemValue("plain"), std::nullopt);
    // A dropdown is read through its index, so it has no text value, just like a plain button. The
    // write to "plain" above is ignored.
    EXPECT_EQ(bar.getItemValue("zoom"), std::nullopt);

    bar.setItemShortcut("plain", KeyCode::P, KeyModifiers{.ctrl = true});
    EXPECT_EQ(bar.findItem("plain")->shortcutKey, KeyCode::P);
    bar.removeItem("plain");
    EXPECT_EQ(bar.findItem("plain"), nullptr);
}

TEST(ToolBarClick, CommandToggleListenersAndCallbacksInOrder) {
    ToolBar bar;
    std::vector<std::string> log;
    auto listener = std::make_shared<LogListener>(log);
    bar.addListener(listener);
    bar.addListener(listener);  // added twice: told twice
    bar.onItemClick = [&](const std::string& id) { log.push_back("click " + id); };
    bar.onToggle = [&](const std::string& id, bool on) { log.push_back(id + (on ? " on" : " off")); };
    auto command = std::make_shared<DelegateCommand>("wrap", "", [&] {
        // Looks the item up while the command runs, which shows that the command comes before the
        // flip: the first click still sees "unchecked".
        log.push_back(std::string("command sees ") + (bar.findItem("wrap")->state == ToolBarItemState::Checked ? "checked" : "unchecked"));
    });
    bar.addToggleButton("wrap", "Wrap", command, "", "");

    bar.clickItem("wrap");
    // The order is command, toggle callback, listeners, click callback.
    EXPECT_EQ(log, (std::vector<std::string>{"command sees unchecked", "wrap on", "listener wrap", "listener wrap",
                                              "click wrap"}));
    log.clear();
    // One removal takes out both registrations, as the next log has no listener entry.
    bar.removeListener(listener.get());
    bar.clickItem("wrap");
    EXPECT_EQ(log, (std::vector<std::string>{"command sees checked", "wrap off", "click wrap"}));

    log.clear();
    bar.setItemEnabled("wrap", false);
    bar.clickItem("wrap");
    bar.clickItem("missing");
    EXPECT_TRUE(log.empty());

    // A hidden item can be clicked; an item whose command removes it is not touched afterwards.
    bar.setItemEnabled("wrap", true);
    bar.setItemVisible("wrap", false);
    // The command destroys the item being clicked. The click callback still gets the id "self", so
    // clickItem needs an id that outlives the item.
    bar.addButton("self", "Self", std::make_shared<DelegateCommand>("", "", [&] { bar.clear(); }), "", "");
    bar.clickItem("wrap");
    bar.clickItem("self");
    EXPECT_EQ(log.back(), "click self");
    EXPECT_EQ(bar.findItem("self"), nullptr);
}

TEST(DelegateCommandTest, PredicateGuardsExecuteButNotUndo) {
    int runs = 0, undos = 0;
    bool allowed = false;
    // The three functions are execute, undo and the predicate, in that order.
    DelegateCommand command("name", "desc", [&] { ++runs; }, [&] { ++undos; }, [&] { return allowed; });
    command.execute();
    // Undo runs although the predicate says no and nothing was executed before.
    command.undo();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(undos, 1);
    allowed = true;
    command.execute();
    // The enabled flag blocks execution even while the predicate allows it, so of three execute
    // calls just the middle one runs.
    command.setEnabled(false);
    EXPECT_FALSE(command.canExecute());
    command.execute();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(command.getName(), "name");
    EXPECT_EQ(command.getDescription(), "desc");
}
