// Menus as plain values: the application menu (a menu bar on Linux) and the
// tray menu are built from these, and clicks come back as the item's id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// Items that the shell carries out itself.
enum class StandardItem {
  About,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  Separator,
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  // "CmdOrCtrl+Shift+/"; an accelerator that cannot be parsed leaves the
  // item without one.
  std::optional<std::string> accelerator;
};

struct MenuEntry;

struct Submenu {
  std::string text;
  std::vector<MenuEntry> entries;
  bool help_menu = false;  // the shell's help-menu marker
};

struct MenuEntry {
  std::variant<MenuItem, Submenu, StandardItem> value;

  MenuEntry(MenuItem item) : value(std::move(item)) {}
  MenuEntry(Submenu submenu) : value(std::move(submenu)) {}
  MenuEntry(StandardItem item) : value(item) {}

  Submenu* submenu() { return std::get_if<Submenu>(&value); }
  const Submenu* submenu() const { return std::get_if<Submenu>(&value); }
  const MenuItem* item() const { return std::get_if<MenuItem>(&value); }
};

struct Menu {
  std::vector<MenuEntry> entries;
};

struct MenuEvent {
  std::string id;
};

// The standard application menu: the application submenu (About, Quit),
// File (Close Window), Edit (Undo, Redo, Cut, Copy, Paste, Select All), View
// (Full Screen), Window (Minimize, Maximize) and an empty Help submenu marked
// as the help menu.
Menu standard_app_menu(std::string_view product_name);

// The text a standard item shows.
std::string standard_item_text(StandardItem item, std::string_view product_name);
// The accelerator of a standard item, in the same notation as MenuItem's.
std::optional<std::string> standard_item_accelerator(StandardItem item);

enum Modifier : std::uint8_t {
  kControl = 0x01,
  kShift = 0x02,
  kAlt = 0x04,
  kSuper = 0x08,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  // The key: one character ("/", "a" in lower case), or a key name ("F5",
  // "Enter", "Space", "Up", ...).
  std::string key;
};

// Parses "CmdOrCtrl+Shift+/": modifiers (CmdOrCtrl, CommandOrControl, Ctrl,
// Control, Cmd, Command, Super, Meta, Alt, Option, Shift; any case) joined
// by "+" and one key last. CmdOrCtrl is Control here. None for anything
// else.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace platform
