/*
 * Declares the data that a toolbar view can draw and the commands that toolbars and menus both
 * run. A ToolBar owns its groups and each group owns its items by value, while commands and
 * listeners are shared with the caller. Callers fill it with beginGroup, the methods that add
 * items and endGroup, then address items by id. The setters change the model without calling
 * anyone; listeners and callbacks hear of clicks made through clickItem. The current groups and
 * items can be read through getGroups.
 */
#pragma once
// A window-system-neutral toolbar model: commands that can be enabled,
// executed and undone; items of six kinds in named groups; and a ToolBar that
// adds, finds, changes and removes items, keeps toggle states, runs an item's
// command when it is clicked and tells its listeners. Commands, listeners and
// callbacks run on the caller's thread and their exceptions go to the caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spreadsheet/core/priority_list.h"
#include "spreadsheet/ui/input.h"

namespace spreadsheet::ui {

// A command of the toolbar and menu models (not an undoable edit of the history).
class ICommand {
public:
    virtual ~ICommand() = default;
    // The menu and toolbar code asks this right before execute(), and DelegateCommand asks again
    // inside it, so one click can call it more than once. An implementation should therefore have
    // no side effects here.
    virtual bool canExecute() const = 0;
    virtual void execute() = 0;
    virtual void undo() = 0;
    virtual std::string getDescription() const = 0;
    virtual std::string getName() const = 0;
};

// Supplies the enabled flag, the texts and an undo that does nothing; a concrete subclass has to
// provide execute().
class BaseCommand : public ICommand {
public:
    BaseCommand() = default;
    // Inside the parentheses each name means the parameter, outside them the member.
    BaseCommand(std::string name, std::string description)
        : name(std::move(name)), description(std::move(description)) {}

    bool canExecute() const override { return enabled; }
    virtual void setEnabled(bool value) { enabled = value; }
    void execute() override = 0;
    void undo() override {}
    std::string getDescription() const override { return description; }
    std::string getName() const override { return name; }

protected:
    std::string name;
    std::string description;
    bool enabled = true;
};

class DelegateCommand : public BaseCommand {
public:
    // Empty functions are allowed: without a predicate the enabled flag alone decides, and without
    // an undo action undo() does nothing.
    DelegateCommand(std::string name, std::string description, std::function<void()> executeAction,
                    std::function<void()> undoAction = {}, std::function<bool()> canExecutePredicate = {});

    // False when the predicate says so, else whether the command is enabled.
    bool canExecute() const override;
    // Runs the action only when canExecute holds.
    void execute() override;
    // Runs the undo action whether or not the command can execute.
    void undo() override;

private:
    // Tested before the call, since calling an empty std::function throws.
    std::function<void()> executeAction;
    std::function<void()> undoAction;
    std::function<bool()> canExecutePredicate;
};

// The kind decides which fields count: Dropdown and ComboBox use options and selectedIndex,
// TextField and ComboBox use value, and the setters give Checked to a ToggleButton alone.
enum class ToolBarItemType : int32_t { Button = 0, ToggleButton = 1, Dropdown = 2, Separator = 3, TextField = 4, ComboBox = 5 };

// One value at a time, so an item is not both disabled and checked: disabling a checked toggle
// button and enabling it again ends at Normal.
enum class ToolBarItemState : int32_t { Normal = 0, Disabled = 1, Checked = 3 };

struct ToolBarItem {
    std::string id;
    std::string text;
    std::string tooltip;
    std::string icon;
    ToolBarItemType type = ToolBarItemType::Button;
    ToolBarItemState state = ToolBarItemState::Normal;
    // May be null; a click then still reaches the listeners.
    std::shared_ptr<ICommand> command;
    // ToolBar stores the shortcut but does not react to keys itself.
    KeyCode shortcutKey = KeyCode::None;
    KeyModifiers shortcutModifiers;
    bool visible = true;
    std::vector<std::string> options;
    // Index into options, or -1 for no selection. Replacing the options through setItemOptions
    // resets it.
    int32_t selectedIndex = -1;
    // Kept apart from selectedIndex: setSelectedIndex on a combo box does not change it.
    std::string value;
    int32_t width = 0;

    // Compares commands by pointer: two items with equal texts but separate command objects
    // differ.
    bool operator==(const ToolBarItem&) const = default;
};

struct ToolBarGroup {
    std::string name;
    std::vector<ToolBarItem> items;
    // Separate from the items' own flags, so showing a hidden group again leaves each item as it
    // was.
    bool visible = true;
};

class IToolBarListener {
public:
    virtual ~IToolBarListener() = default;
    // Called for a click on an item that is not disabled, even if its command could not run. The
    // id refers to a local of clickItem, so a listener must copy it to keep it.
    virtual void onItemClicked(const std::string& id) = 0;
};

// Covers building and changing a toolbar; clicks, listeners and getGroups belong to ToolBar
// itself.
class IToolBar {
public:
    virtual ~IToolBar() = default;
    virtual void addButton(const std::string& id, const std::string& text, std::shared_ptr<ICommand> command,
                           const std::string& icon, const std::string& tooltip) = 0;
    virtual void addToggleButton(const std::string& id, const std::string& text, std::shared_ptr<ICommand> command,
                                 const std::string& icon, const std::string& tooltip) = 0;
    virtual void addDropdown(const std::string& id, const std::string& text, const std::vector<std::string>& options,
                             const std::string& icon, const std::string& tooltip) = 0;
    virtual void addSeparator() = 0;
    virtual void addTextField(const std::string& id, const std::string& value, int32_t width) = 0;
    virtual void addComboBox(const std::string& id, const std::vector<std::string>& options,
                             const std::string& value) = 0;
    virtual void beginGroup(const std::string& name) = 0;
    virtual void endGroup() = 0;
    virtual void setGroupVisible(const std::string& name, bool visible) = 0;
    virtual void setItemState(const std::string& id, bool enabled, bool checked) = 0;
    virtual void setItemEnabled(const std::string& id, bool enabled) = 0;
    virtual void setItemChecked(const std::string& id, bool checked) = 0;
    virtual void setItemVisible(const std::string& id, bool visible) = 0;
    virtual void setItemText(const std::string& id, const std::string& text) = 0;
    virtual void setItemTooltip(const std::string& id, const std::string& tooltip) = 0;
    virtual void setItemOptions(const std::string& id, const std::vector<std::string>& options) = 0;
    virtual void setSelectedIndex(const std::string& id, int32_t index) = 0;
    virtual int32_t getSelectedIndex(const std::string& id) const = 0;
    virtual void setItemValue(const std::string& id, const std::string& value) = 0;
    virtual std::optional<std::string> getItemValue(const std::string& id) const = 0;
    virtual void setItemShortcut(const std::string& id, KeyCode key, KeyModifiers modifiers) = 0;
    // Null when nothing matches. Writing through the pointer skips the kind tests of the setters,
    // and it should not be kept across calls that add or remove items or groups.
    virtual ToolBarItem* findItem(const std::string& id) = 0;
    virtual ToolBarGroup* findGroup(const std::string& name) = 0;
    virtual void clear() = 0;
    virtual void removeItem(const std::string& id) = 0;
    virtual void removeGroup(const std::string& name) = 0;
};

// Ids and names that match nothing, out-of-range selections and operations
// that do not apply to an item's kind change nothing.
class ToolBar : public IToolBar {
public:
    ToolBar();

    void addButton(const std::string& id, const std::string& text, std::shared_ptr<ICommand> command,
                   const std::string& icon, const std::string& tooltip) override;
    void addToggleButton(const std::string& id, const std::string& text, std::shared_ptr<ICommand> command,
                         const std::string& icon, const std::string& tooltip) override;
    void addDropdown(const std::string& id, const std::string& text, const std::vector<std::string>& options,
                     const std::string& icon, const std::string& tooltip) override;
    void addSeparator() override;
    void addTextField(const std::string& id, const std::string& value, int32_t width) override;
    void addComboBox(const std::string& id, const std::vector<std::string>& options, const std::string& value) override;
    void beginGroup(const std::string& name) override;
    // The empty name makes add() fall back to the default group.
    void endGroup() override { currentGroup.clear(); }
    void setGroupVisible(const std::string& name, bool visible) override;
    void setItemState(const std::string& id, bool enabled, bool checked) override;
    void setItemEnabled(const std::string& id, bool enabled) override;
    void setItemChecked(const std::string& id, bool checked) override;
    void setItemVisible(const std::string& id, bool visible) override;
    void setItemText(const std::string& id, const std::string& text) override;
    void setItemTooltip(const std::string& id, const std::string& tooltip) override;
    void setItemOptions(const std::string& id, const std::vector<std::string>& options) override;
    void setSelectedIndex(const std::string& id, int32_t index) override;
    int32_t getSelectedIndex(const std::string& id) const override;
    void setItemValue(const std::string& id, const std::string& value) override;
    std::optional<std::string> getItemValue(const std::string& id) const override;
    void setItemShortcut(const std::string& id, KeyCode key, KeyModifiers modifiers) override;
    ToolBarItem* findItem(const std::string& id) override;
    ToolBarGroup* findGroup(const std::string& name) override;
    void clear() override;
    void removeItem(const std::string& id) override;
    void removeGroup(const std::string& name) override;

    virtual void addListener(std::shared_ptr<IToolBarListener> listener);
    virtual void removeListener(const IToolBarListener* listener);
    // Runs the item's command (when it can execute), flips a toggle button,
    // then tells the listeners and onItemClick. A disabled item does nothing.
    virtual void clickItem(const std::string& id);
    // A reference to the live list, not a copy, so later edits show through it.
    virtual const std::vector<ToolBarGroup>& getGroups() const { return groups; }

    // Holds one function, unlike the listener list, and runs after the listeners.
    std::function<void(const std::string&)> onItemClick;
    // Gets the id and the new checked state, before the listeners run. setItemChecked and
    // setItemState do not call it.
    std::function<void(const std::string&, bool)> onToggle;

private:
    // Does the actual search; the public overload wraps it to give a writable pointer.
    const ToolBarItem* findItem(const std::string& id) const;
    void add(ToolBarItem item);

    std::vector<ToolBarGroup> groups;
    std::string currentGroup = "default";
    core::PriorityList<std::shared_ptr<IToolBarListener>> listeners;
};

}  // namespace spreadsheet::ui
