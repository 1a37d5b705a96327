/*
 * Keeps a list of groups, each with its own list of items, and changes items through a lookup by
 * id, followed by a test of the item's kind where one applies. The methods that add items each
 * fill a ToolBarItem and hand it to add(), which puts it into the group that beginGroup made
 * current, or into the default group after endGroup. A click runs the item's command first, then
 * flips a toggle button, then tells the listeners, and calls onItemClick last. Pointers from
 * findItem and findGroup point into vectors, so adding or removing entries can make them dangle.
 */
#include "spreadsheet/ui/toolbar.h"

#include <algorithm>
#include <utility>

namespace spreadsheet::ui {

// ---- commands ----

DelegateCommand::DelegateCommand(std::string name_, std::string description_, std::function<void()> executeAction_,
                                 std::function<void()> undoAction_, std::function<bool()> canExecutePredicate_)
    : BaseCommand(std::move(name_), std::move(description_)),
      executeAction(std::move(executeAction_)),
      undoAction(std::move(undoAction_)),
      canExecutePredicate(std::move(canExecutePredicate_)) {}

// The predicate is asked afresh on each call and before the flag, so it runs even while the
// command is disabled. Both must agree: a true predicate does not override enabled being false.
bool DelegateCommand::canExecute() const {
    if (canExecutePredicate && !canExecutePredicate()) return false;
    return enabled;
}

void DelegateCommand::execute() {
    // Tests canExecute again because execute can also be called directly; a toolbar click
    // therefore runs the predicate twice.
    if (executeAction && canExecute()) executeAction();
}

void DelegateCommand::undo() {
    if (undoAction) undoAction();
}

// ---- toolbar ----

namespace {

// Kinds with a list to select from. A combo box passes both this test and holdsValue, a dropdown
// this one alone.
bool hasOptions(const ToolBarItem& item) {
    return item.type == ToolBarItemType::Dropdown || item.type == ToolBarItemType::ComboBox;
}

bool holdsValue(const ToolBarItem& item) {
    return item.type == ToolBarItemType::TextField || item.type == ToolBarItemType::ComboBox;
}

ToolBarItem makeItem(const std::string& id, const std::string& text, ToolBarItemType type) {
    ToolBarItem item;
    item.id = id;
    item.text = text;
    // Default tooltip; callers replace it when they get a non-empty one, which has to happen after
    // this call.
    item.tooltip = text;
    item.type = type;
    return item;
}

}  // namespace

// The name must match the initial currentGroup and the fallback in add(), or items added before a
// beginGroup would find no group.
ToolBar::ToolBar() { groups.push_back(ToolBarGroup{"default", {}, true}); }

void ToolBar::add(ToolBarItem item) {
    // endGroup leaves the name empty, which selects the default group here. If the group has been
    // removed, the item is dropped without notice.
    ToolBarGroup* group = findGroup(currentGroup.empty() ? std::string("default") : currentGroup);
    if (group) group->items.push_back(std::move(item));
}

void ToolBar::addButton(const std::string& id, const std::string& text, std::shared_ptr<ICommand> command,
                        const std::string& icon, const std::string& tooltip) {
    ToolBarItem item = makeItem(id, text, ToolBarItemType::Button);
    item.command = std::move(command);
    item.icon = icon;
    if (!tooltip.empty()) item.tooltip = tooltip;
    add(std::move(item));
}

void ToolBar::addToggleButton(const std::string& id, const std::string& text, std::shared_ptr<ICommand> command,
                              const std::string& icon, const std::string& tooltip) {
    ToolBarItem item = makeItem(id, text, ToolBarItemType::ToggleButton);
    item.command = std::move(command);
    item.icon = icon;
    if (!tooltip.empty()) item.tooltip = tooltip;
    add(std::move(item));
}

void ToolBar::addDropdown(const std::string& id, const std::string& text, const std::vector<std::string>& options,
                          const std::string& icon, const std::string& tooltip) {
    ToolBarItem item = makeItem(id, text, ToolBarItemType::Dropdown);
    item.options = options;
    item.icon = icon;
    if (!tooltip.empty()) item.tooltip = tooltip;
    add(std::move(item));
}

void ToolBar::addSeparator() { add(makeItem("", "", ToolBarItemType::Separator)); }

void ToolBar::addTextField(const std::string& id, const std::string& value, int32_t width) {
    ToolBarItem item = makeItem(id, "", ToolBarItemType::TextField);
    item.value = value;
    item.width = width;
    add(std::move(item));
}

void ToolBar::addComboBox(const std::string& id, const std::vector<std::string>& options, const std::string& value) {
    ToolBarItem item = makeItem(id, "", ToolBarItemType::ComboBox);
    item.options = options;
    item.value = value;
    add(std::move(item));
}

// Groups do not nest: after beginGroup("a"), beginGroup("b") and endGroup, new items go to the
// default group, not to a. A known name is reopened and new items follow its old ones.
void ToolBar::beginGroup(const std::string& name) {
    currentGroup = name;
    if (!findGroup(name)) groups.push_back(ToolBarGroup{name, {}, true});
}

void ToolBar::setGroupVisible(const std::string& name, bool visible) {
    if (ToolBarGroup* group = findGroup(name)) group->visible = visible;
}

void ToolBar::setItemState(const std::string& id, bool enabled, bool checked) {
    ToolBarItem* item = findItem(id);
    if (!item) return;
    item->state = enabled ? ToolBarItemState::Normal : ToolBarItemState::Disabled;
    // Other kinds ignore checked, and enabled alone decides their state.
    if (checked && item->type == ToolBarItemType::ToggleButton) item->state = ToolBarItemState::Checked;
}

void ToolBar::setItemEnabled(const std::string& id, bool enabled) {
    if (ToolBarItem* item = findItem(id)) item->state = enabled ? ToolBarItemState::Normal : ToolBarItemState::Disabled;
}

void ToolBar::setItemChecked(const std::string& id, bool checked) {
    ToolBarItem* item = findItem(id);
    if (item && item->type == ToolBarItemType::ToggleButton)
        item->state = checked ? ToolBarItemState::Checked : ToolBarItemState::Normal;
}

void ToolBar::setItemVisible(const std::string& id, bool visible) {
    if (ToolBarItem* item = findItem(id)) item->visible = visible;
}

void ToolBar::setItemText(const std::string& id, const std::string& text) {
    if (ToolBarItem* item = findItem(id)) item->text = text;
}

void ToolBar::setItemTooltip(const std::string& id, const std::string& tooltip) {
    if (ToolBarItem* item = findItem(id)) item->tooltip = tooltip;
}

void ToolBar::setItemOptions(const std::string& id, const std::vector<std::string>& options) {
    ToolBarItem* item = findItem(id);
    if (!item || !hasOptions(*item)) return;
    item->options = options;
    // The old index belongs to the old list: an index of 4 would point past a new list of two
    // options.
    item->selectedIndex = -1;
}

void ToolBar::setSelectedIndex(const std::string& id, int32_t index) {
    ToolBarItem* item = findItem(id);
    if (!item || !hasOptions(*item)) return;
    // The sign is tested first because a negative index cast to size_t becomes huge. With three
    // options, 0 to 2 are accepted; -1 is ignored and keeps the current selection.
    if (index >= 0 && static_cast<size_t>(index) < item->options.size()) item->selectedIndex = index;
}

int32_t ToolBar::getSelectedIndex(const std::string& id) const {
    const ToolBarItem* item = findItem(id);
    return item && hasOptions(*item) ? item->selectedIndex : -1;
}

void ToolBar::setItemValue(const std::string& id, const std::string& value) {
    ToolBarItem* item = findItem(id);
    if (item && holdsValue(*item)) item->value = value;
}

std::optional<std::string> ToolBar::getItemValue(const std::string& id) const {
    const ToolBarItem* item = findItem(id);
    // No value at all tells the caller that no text field or combo box has this id; an empty
    // string is a real value.
    if (!item || !holdsValue(*item)) return std::nullopt;
    return item->value;
}

void ToolBar::setItemShortcut(const std::string& id, KeyCode key, KeyModifiers modifiers) {
    ToolBarItem* item = findItem(id);
    if (!item) return;
    item->shortcutKey = key;
    item->shortcutModifiers = modifiers;
}

ToolBarItem* ToolBar::findItem(const std::string& id) {
    // as_const selects the const overload, without which this would call itself forever. The
    // const_cast is allowed because this toolbar is itself not const.
    return const_cast<ToolBarItem*>(std::as_const(*this).findItem(id));
}

// The first match in group order wins; hidden groups and items are searched too.
const ToolBarItem* ToolBar::findItem(const std::string& id) const {
    for (const ToolBarGroup& group : groups)
        for (const ToolBarItem& item : group.items)
            if (item.id == id) return &item;
    return nullptr;
}

ToolBarGroup* ToolBar::findGroup(const std::string& name) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const ToolBarGroup& g) { return g.name == name; });
    return it == groups.end() ? nullptr : &*it;
}

// Also makes the default group current, even when called between beginGroup and endGroup.
// Listeners and callbacks stay.
void ToolBar::clear() {
    groups.clear();
    beginGroup("default");
}

void ToolBar::removeItem(const std::string& id) {
    for (ToolBarGroup& group : groups)
        std::erase_if(group.items, [&](const ToolBarItem& item) { return item.id == id; });
}

void ToolBar::removeGroup(const std::string& name) {
    std::erase_if(groups, [&](const ToolBarGroup& g) { return g.name == name; });
}

void ToolBar::addListener(std::shared_ptr<IToolBarListener> listener) {
    // Null is turned away here, because clickItem calls the listeners without testing them.
    if (listener) listeners.insert(std::move(listener), 0);
}

void ToolBar::removeListener(const IToolBarListener* listener) {
    listeners.removeIf([listener](const std::shared_ptr<IToolBarListener>& l) { return l.get() == listener; });
}

void ToolBar::clickItem(const std::string& requestedId) {
    const std::string id = requestedId;  // the caller may have passed an item's own id
    const ToolBarItem* item = findItem(id);
    if (!item || item->state == ToolBarItemState::Disabled) return;
    // The command may change or remove items: hold it, and look the item up again afterwards.
    if (std::shared_ptr<ICommand> command = item->command; command && command->canExecute()) command->execute();
    // Null when the command removed the item: the flip is then skipped, but the listeners and
    // onItemClick still get the id.
    item = findItem(id);
    if (item && item->type == ToolBarItemType::ToggleButton) {
        const bool nowChecked = item->state != ToolBarItemState::Checked;
        setItemChecked(id, nowChecked);
        // Called through a copy so that the callback may assign a new onToggle while it runs.
        if (auto toggled = onToggle) toggled(id, nowChecked);
    }
    listeners.walk([&](std::shared_ptr<IToolBarListener>& listener) {
        listener->onItemClicked(id);
        return true;
    });
    if (auto clicked = onItemClick) clicked(id);
}

}  // namespace spreadsheet::ui
