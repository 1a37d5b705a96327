#pragma once
// A window-system-neutral menu model: items (plain, separator, submenu, check,
// radio) with state, a command and a shortcut; menus that find items through
// their submenus and activate them; and a controller of named menus, context
// menus, a main menu and two-way shortcut bindings. Items, menus and commands
// are shared; commands are the toolbar model's ICommand.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "spreadsheet/ui/toolbar.h"

namespace spreadsheet::ui {

class IMenu;

// A key shortcut of a menu item (key code 0: none).
struct Hotkey {
    uint32_t keyCode = 0;
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;

    // "Ctrl+", "Alt+", "Shift+", "Meta+" (those set) then the key name; empty for code 0.
    std::string toString() const;
    bool operator==(const Hotkey&) const = default;
    auto operator<=>(const Hotkey&) const = default;
};

// Menu item types.
namespace MenuItemType {
constexpr int32_t Plain = 0;
constexpr int32_t Separator = 1;
constexpr int32_t Submenu = 2;
constexpr int32_t Check = 3;
constexpr int32_t Radio = 4;
}  // namespace MenuItemType

class IMenuItem {
public:
    virtual ~IMenuItem() = default;
    virtual std::string getId() const = 0;
    virtual std::string getText() const = 0;
    virtual void setText(const std::string& text) = 0;
    virtual std::string getTooltip() const = 0;
    virtual void setTooltip(const std::string& tooltip) = 0;
    virtual int32_t getType() const = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool value) = 0;
    virtual bool isVisible() const = 0;
    virtual void setVisible(bool value) = 0;
    virtual bool isChecked() const = 0;
    virtual void setChecked(bool value) = 0;
    virtual std::shared_ptr<ICommand> getCommand() const = 0;
    virtual void setCommand(std::shared_ptr<ICommand> command) = 0;
    virtual Hotkey getHotkey() const = 0;
    virtual void setHotkey(const Hotkey& hotkey) = 0;
    virtual std::string getIcon() const = 0;
    virtual void setIcon(const std::string& icon) = 0;
    virtual std::shared_ptr<IMenu> getSubmenu() const = 0;
    virtual void setSubmenu(std::shared_ptr<IMenu> submenu) = 0;
    virtual void execute() = 0;
    virtual std::string getGroup() const = 0;
    virtual void setGroup(const std::string& group) = 0;
};

class MenuItem : public IMenuItem {
public:
    MenuItem(std::string id, std::string text, int32_t type = MenuItemType::Plain);

    std::string getId() const override { return id; }
    std::string getText() const override { return text; }
    void setText(const std::string& value) override { text = value; }
    std::string getTooltip() const override { return tooltip; }
    void setTooltip(const std::string& value) override { tooltip = value; }
    int32_t getType() const override { return type; }
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override { enabled = value; }
    bool isVisible() const override { return visible; }
    void setVisible(bool value) override { visible = value; }
    bool isChecked() const override { return checked; }
    void setChecked(bool value) override { checked = value; }
    std::shared_ptr<ICommand> getCommand() const override { return command; }
    void setCommand(std::shared_ptr<ICommand> value) override { command = std::move(value); }
    Hotkey getHotkey() const override { return hotkey; }
    void setHotkey(const Hotkey& value) override { hotkey = value; }
    std::string getIcon() const override { return icon; }
    void setIcon(const std::string& value) override { icon = value; }
    std::shared_ptr<IMenu> getSubmenu() const override { return submenu; }
    void setSubmenu(std::shared_ptr<IMenu> value) override { submenu = std::move(value); }
    std::string getGroup() const override { return group; }
    void setGroup(const std::string& value) override { group = value; }
    // Runs the command when the item is enabled and visible and the command can execute.
    void execute() override;

private:
    std::string id;
    std::string text;
    std::string tooltip;
    int32_t type = MenuItemType::Plain;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    std::shared_ptr<ICommand> command;
    Hotkey hotkey;
    std::string icon;
    std::shared_ptr<IMenu> submenu;
    std::string group;
};

class IMenu {
public:
    virtual ~IMenu() = default;
    virtual std::shared_ptr<IMenuItem> addItem(const std::string& id, const std::string& text,
                                               std::shared_ptr<ICommand> command, const Hotkey& hotkey) = 0;
    virtual std::shared_ptr<IMenuItem> addCheckItem(const std::string& id, const std::string& text,
                                                    std::shared_ptr<ICommand> command, bool checked) = 0;
    virtual std::shared_ptr<IMenuItem> addRadioItem(const std::string& id, const std::string& text,
                                                    const std::string& group, std::shared_ptr<ICommand> command,
                                                    bool checked) = 0;
    virtual std::shared_ptr<IMenu> addSubmenu(const std::string& id, const std::string& text) = 0;
    virtual void addSeparator() = 0;
    virtual std::shared_ptr<IMenuItem> findItem(const std::string& id) const = 0;
    virtual void removeItem(const std::string& id) = 0;
    virtual void clear() = 0;
    virtual std::vector<std::shared_ptr<IMenuItem>> getItems() const = 0;
    virtual void addExistingItem(std::shared_ptr<IMenuItem> item) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool value) = 0;
};

class Menu : public IMenu {
public:
    std::shared_ptr<IMenuItem> addItem(const std::string& id, const std::string& text,
                                       std::shared_ptr<ICommand> command, const Hotkey& hotkey) override;
    std::shared_ptr<IMenuItem> addCheckItem(const std::string& id, const std::string& text,
                                            std::shared_ptr<ICommand> command, bool checked) override;
    // When checked, first unchecks the other radio items of the group in this menu.
    std::shared_ptr<IMenuItem> addRadioItem(const std::string& id, const std::string& text, const std::string& group,
                                            std::shared_ptr<ICommand> command, bool checked) override;
    std::shared_ptr<IMenu> addSubmenu(const std::string& id, const std::string& text) override;
    void addSeparator() override;
    // Depth first through submenus; a menu reached twice (menus are shared and
    // may contain themselves) is searched once.
    std::shared_ptr<IMenuItem> findItem(const std::string& id) const override;
    void removeItem(const std::string& id) override;
    void clear() override;
    std::vector<std::shared_ptr<IMenuItem>> getItems() const override { return items; }
    void addExistingItem(std::shared_ptr<IMenuItem> item) override;
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override { enabled = value; }

    // Flips a check item or selects a radio item, runs its command, then calls
    // the callbacks. Disabled, hidden and unknown items change nothing.
    virtual void activateItem(const std::string& id);
    virtual void setOnItemClick(std::function<void(const std::string&)> callback) { onItemClick = std::move(callback); }
    virtual void setOnCheckChanged(std::function<void(const std::string&, bool)> callback) {
        onCheckChanged = std::move(callback);
    }

    std::string getRadioSelection(const std::string& group) const;

private:
    std::shared_ptr<IMenuItem> findItemIn(const std::string& id, std::unordered_set<const IMenu*>& visited) const;
    void uncheckGroup(const std::string& group);

    std::vector<std::shared_ptr<IMenuItem>> items;
    bool enabled = true;
    std::map<std::string, std::string> radioSelection;
    std::function<void(const std::string&)> onItemClick;
    std::function<void(const std::string&, bool)> onCheckChanged;
};

class IMenuController {
public:
    virtual ~IMenuController() = default;
    virtual std::shared_ptr<IMenu> createMenu(const std::string& name) = 0;
    virtual std::shared_ptr<IMenu> createContextMenu(const std::string& name) = 0;
    virtual std::shared_ptr<IMenu> addMenu(const std::string& name) = 0;
    virtual void setActiveMenu(std::shared_ptr<IMenu> menu) = 0;
    virtual std::shared_ptr<IMenu> getActiveMenu() const = 0;
    virtual void registerContextMenu(const std::string& name, std::shared_ptr<IMenu> menu) = 0;
    virtual std::shared_ptr<IMenu> getContextMenu(const std::string& name) const = 0;
    virtual bool isContextMenuEnabled(const std::string& name) const = 0;
    virtual std::shared_ptr<IMenu> addTopLevelMenu(const std::string& id, const std::string& text) = 0;
    virtual void removeTopLevelMenu(const std::string& id) = 0;
    virtual void bindHotkey(const Hotkey& hotkey, std::shared_ptr<ICommand> command) = 0;
    virtual void unbindHotkey(const Hotkey& hotkey) = 0;
    virtual bool handleHotkey(const Hotkey& hotkey) = 0;
};

class MenuController : public IMenuController {
public:
    MenuController();

    std::shared_ptr<IMenu> createMenu(const std::string& name) override;
    std::shared_ptr<IMenu> createContextMenu(const std::string& name) override;
    std::shared_ptr<IMenu> addMenu(const std::string& name) override { return createMenu(name); }
    void setActiveMenu(std::shared_ptr<IMenu> menu) override { activeMenu = std::move(menu); }
    std::shared_ptr<IMenu> getActiveMenu() const override { return activeMenu; }
    void registerContextMenu(const std::string& name, std::shared_ptr<IMenu> menu) override;
    std::shared_ptr<IMenu> getContextMenu(const std::string& name) const override;
    bool isContextMenuEnabled(const std::string& name) const override;
    std::shared_ptr<IMenu> addTopLevelMenu(const std::string& id, const std::string& text) override;
    void removeTopLevelMenu(const std::string& id) override { mainMenu->removeItem(id); }
    // Writes both maps; an older shortcut of the command stays bound to it.
    void bindHotkey(const Hotkey& hotkey, std::shared_ptr<ICommand> command) override;
    void unbindHotkey(const Hotkey& hotkey) override;
    // Runs the bound command when it can execute; false otherwise.
    bool handleHotkey(const Hotkey& hotkey) override;

    virtual std::shared_ptr<IMenu> getMainMenu() const { return mainMenu; }
    virtual void setCallback(std::function<void(const std::string&)> value) { callback = std::move(value); }

    // The shortcut last bound to the command, if any.
    const Hotkey* findHotkeyOf(const ICommand* command) const;

private:
    std::map<std::string, std::shared_ptr<IMenu>> menus;
    std::map<std::string, std::shared_ptr<IMenu>> contextMenus;
    std::shared_ptr<IMenu> activeMenu;
    std::shared_ptr<IMenu> mainMenu;
    std::map<const ICommand*, std::pair<std::shared_ptr<ICommand>, Hotkey>> commandHotkeys;
    std::map<Hotkey, std::shared_ptr<ICommand>> hotkeyCommands;
    std::function<void(const std::string&)> callback;  // kept for the host; never called here
};

// The standard context menus of a sheet view (none are defined yet).
class StandardContextMenus {};

}  // namespace spreadsheet::ui
