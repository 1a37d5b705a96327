/*
 * Builds menus out of shared items and turns a click or a key press into a command call. A click
 * enters through activateItem, which searches by id down through submenus, updates the check or
 * radio state, runs the item's command and reports to the callbacks of the menu that was asked. A
 * key press takes another path: handleHotkey looks in the controller's own map and does not touch
 * items. A shortcut stored on an item is therefore just a label until bindHotkey is called as
 * well. Running code holds its own shared pointer, so a command can change the menu it was started
 * from.
 */
#include "spreadsheet/ui/menu.h"

#include <algorithm>
#include <utility>

namespace spreadsheet::ui {

namespace {

// Names of shortcut keys as menus show them; other codes read as their number.
std::string menuKeyName(uint32_t code) {
    switch (code) {
        case 8: return "Backspace";
        case 9: return "Tab";
        case 13: return "Enter";
        case 27: return "Esc";
        case 32: return "Space";
        case 33: return "PgUp";
        case 34: return "PgDn";
        case 35: return "End";
        case 36: return "Home";
        case 37: return "Left";
        case 38: return "Up";
        case 39: return "Right";
        case 40: return "Down";
        case 46: return "Del";
        default: break;
    }
    // Codes 65 to 90 equal the ASCII codes of A to Z, so the number converts straight to its
    // letter: 83 gives S.
    if (code >= 65 && code <= 90) return std::string(1, static_cast<char>(code));
    // Subtracting 111 maps 112 to F1 and 123 to F12.
    if (code >= 112 && code <= 123) return "F" + std::to_string(code - 111);
    return std::to_string(code);
}

}  // namespace

// Modifiers come in a fixed order: key code 83 with shift and ctrl set reads Ctrl+Shift+S.
// Modifiers without a key code give an empty text.
std::string Hotkey::toString() const {
    if (keyCode == 0) return "";
    std::string text;
    if (ctrl) text += "Ctrl+";
    if (alt) text += "Alt+";
    if (shift) text += "Shift+";
    if (meta) text += "Meta+";
    return text + menuKeyName(keyCode);
}

// ---- items ----

MenuItem::MenuItem(std::string id_, std::string text_, int32_t type_)
    : id(std::move(id_)), text(std::move(text_)), type(type_) {}

// Tests the flags again although activateItem did, because a callback run in between may have
// disabled or hidden the item. An item without a command does nothing.
void MenuItem::execute() {
    if (!enabled || !visible) return;
    std::shared_ptr<ICommand> held = command;  // the command may replace itself
    if (held && held->canExecute()) held->execute();
}

// ---- menus ----

std::shared_ptr<IMenuItem> Menu::addItem(const std::string& id, const std::string& text,
                                         std::shared_ptr<ICommand> command, const Hotkey& hotkey) {
    auto item = std::make_shared<MenuItem>(id, text);
    item->setCommand(std::move(command));
    item->setHotkey(hotkey);
    // The menu and the caller share this one item, so later setters on the returned pointer change
    // the menu too.
    items.push_back(item);
    return item;
}

std::shared_ptr<IMenuItem> Menu::addCheckItem(const std::string& id, const std::string& text,
                                              std::shared_ptr<ICommand> command, bool checked) {
    auto item = std::make_shared<MenuItem>(id, text, MenuItemType::Check);
    item->setCommand(std::move(command));
    item->setChecked(checked);
    items.push_back(item);
    return item;
}

std::shared_ptr<IMenuItem> Menu::addRadioItem(const std::string& id, const std::string& text,
                                              const std::string& group, std::shared_ptr<ICommand> command,
                                              bool checked) {
    // Runs before the new item is appended, so the sweep covers the older items alone. An
    // unchecked item leaves the group's recorded selection as it was.
    if (checked) {
        uncheckGroup(group);
        radioSelection[group] = id;
    }
    auto item = std::make_shared<MenuItem>(id, text, MenuItemType::Radio);
    item->setGroup(group);
    item->setCommand(std::move(command));
    item->setChecked(checked);
    items.push_back(item);
    return item;
}

std::shared_ptr<IMenu> Menu::addSubmenu(const std::string& id, const std::string& text) {
    auto submenu = std::make_shared<Menu>();
    auto item = std::make_shared<MenuItem>(id, text, MenuItemType::Submenu);
    item->setSubmenu(submenu);
    items.push_back(item);
    return submenu;
}

void Menu::addSeparator() { items.push_back(std::make_shared<MenuItem>("", "", MenuItemType::Separator)); }

std::shared_ptr<IMenuItem> Menu::findItem(const std::string& id) const {
    std::unordered_set<const IMenu*> visited;
    return findItemIn(id, visited);
}

std::shared_ptr<IMenuItem> Menu::findItemIn(const std::string& id, std::unordered_set<const IMenu*>& visited) const {
    visited.insert(this);
    for (const auto& item : items) {
        if (!item) continue;
        if (item->getId() == id) return item;
        if (item->getType() != MenuItemType::Submenu) continue;
        std::shared_ptr<IMenu> submenu = item->getSubmenu();
        // Stops endless recursion: if menu A holds B and B holds A, the search of B finds A
        // already in the set and skips it.
        if (!submenu || visited.count(submenu.get())) continue;
        std::shared_ptr<IMenuItem> found;
        // Another IMenu implementation cannot take the shared set, so it is marked as visited here
        // and searched through its public findItem.
        if (const auto* menu = dynamic_cast<const Menu*>(submenu.get())) {
            found = menu->findItemIn(id, visited);
        } else {
            visited.insert(submenu.get());
            found = submenu->findItem(id);
        }
        if (found) return found;
    }
    return nullptr;
}

// Removes each match in this menu's own list; unlike findItem it does not go into submenus.
void Menu::removeItem(const std::string& id) {
    std::erase_if(items, [&](const std::shared_ptr<IMenuItem>& item) { return item && item->getId() == id; });
}

void Menu::clear() {
    items.clear();
    radioSelection.clear();
}

void Menu::addExistingItem(std::shared_ptr<IMenuItem> item) {
    if (item) items.push_back(std::move(item));
}

void Menu::uncheckGroup(const std::string& group) {
    for (const auto& item : items)
        if (item && item->getType() == MenuItemType::Radio && item->getGroup() == group) item->setChecked(false);
}

std::string Menu::getRadioSelection(const std::string& group) const {
    auto it = radioSelection.find(group);
    return it == radioSelection.end() ? std::string() : it->second;
}

// The state changes before the command runs, so the command sees the new check mark, whereas
// ToolBar::clickItem runs the command first. onItemClick is called even when the item has no
// command or the command cannot execute.
void Menu::activateItem(const std::string& requestedId) {
    const std::string id = requestedId;  // the caller may have passed an item's own id
    std::shared_ptr<IMenuItem> item = findItem(id);
    if (!item || !item->isEnabled() || !item->isVisible()) return;
    if (item->getType() == MenuItemType::Check) {
        const bool nowChecked = !item->isChecked();
        item->setChecked(nowChecked);
        // Calls a copy, so a callback that replaces onCheckChanged does not destroy the function
        // being run.
        if (auto changed = onCheckChanged) changed(id, nowChecked);
    } else if (item->getType() == MenuItemType::Radio) {
        const std::string group = item->getGroup();
        uncheckGroup(group);
        item->setChecked(true);
        radioSelection[group] = id;
        if (auto changed = onCheckChanged) changed(id, true);
    }
    item->execute();
    if (auto clicked = onItemClick) clicked(id);
}

// ---- controller ----

MenuController::MenuController() : mainMenu(std::make_shared<Menu>()) {}

std::shared_ptr<IMenu> MenuController::createMenu(const std::string& name) {
    auto menu = std::make_shared<Menu>();
    menus[name] = menu;
    return menu;
}

std::shared_ptr<IMenu> MenuController::createContextMenu(const std::string& name) {
    auto menu = std::make_shared<Menu>();
    contextMenus[name] = menu;
    return menu;
}

void MenuController::registerContextMenu(const std::string& name, std::shared_ptr<IMenu> menu) {
    contextMenus[name] = std::move(menu);
}

// Null stands for an unknown name and for a name registered with a null menu.
std::shared_ptr<IMenu> MenuController::getContextMenu(const std::string& name) const {
    auto it = contextMenus.find(name);
    return it == contextMenus.end() ? nullptr : it->second;
}

bool MenuController::isContextMenuEnabled(const std::string& name) const {
    std::shared_ptr<IMenu> menu = getContextMenu(name);
    return menu && menu->isEnabled();
}

std::shared_ptr<IMenu> MenuController::addTopLevelMenu(const std::string& id, const std::string& text) {
    auto menu = std::make_shared<Menu>();
    auto item = std::make_shared<MenuItem>(id, text, MenuItemType::Submenu);
    item->setSubmenu(menu);
    mainMenu->addExistingItem(item);
    return menu;
}

void MenuController::bindHotkey(const Hotkey& hotkey, std::shared_ptr<ICommand> command) {
    // Taken before the move below empties command. The entry also holds a shared pointer, which
    // keeps the command alive and so keeps its address from being reused by another one.
    const ICommand* key = command.get();
    commandHotkeys[key] = {command, hotkey};
    hotkeyCommands[hotkey] = std::move(command);
}

void MenuController::unbindHotkey(const Hotkey& hotkey) {
    auto bound = hotkeyCommands.find(hotkey);
    if (bound == hotkeyCommands.end()) return;
    // The command's entry goes only when it names this shortcut: after a
    // rebind it names the newer one, which stays bound.
    auto entry = commandHotkeys.find(bound->second.get());
    if (entry != commandHotkeys.end() && entry->second.second == hotkey) commandHotkeys.erase(entry);
    // Erases by iterator because hotkey may refer into the entry just erased, as in
    // unbindHotkey(*findHotkeyOf(command)).
    hotkeyCommands.erase(bound);
}

// The whole Hotkey is the map key, so Ctrl+S does not match a binding of Ctrl+Shift+S. False
// covers both an unbound shortcut and a command that cannot run now.
bool MenuController::handleHotkey(const Hotkey& hotkey) {
    auto bound = hotkeyCommands.find(hotkey);
    if (bound == hotkeyCommands.end()) return false;
    std::shared_ptr<ICommand> command = bound->second;  // the command may unbind itself
    if (!command || !command->canExecute()) return false;
    command->execute();
    return true;
}

// Points into the map: valid until unbindHotkey erases the entry, while binding the same command
// again changes the value in place.
const Hotkey* MenuController::findHotkeyOf(const ICommand* command) const {
    auto it = commandHotkeys.find(command);
    return it == commandHotkeys.end() ? nullptr : &it->second.second;
}

}  // namespace spreadsheet::ui
