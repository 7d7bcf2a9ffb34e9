#include "platform/menu.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::uint8_t> modifier(std::string_view token) {
  const std::string name = lower(token);
  if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control" || name == "cmd" ||
      name == "command") {
    return kControl;
  }
  if (name == "shift") return kShift;
  if (name == "alt" || name == "option") return kAlt;
  if (name == "super" || name == "meta") return kSuper;
  return std::nullopt;
}

// Key names, in the spelling the shell's backends know them by.
constexpr std::array<std::string_view, 17> kNamedKeys = {
    "Enter", "Space", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End",
    "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Plus", "Minus",
};

std::optional<std::string> key(std::string_view token) {
  if (token.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isgraph(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    return std::nullopt;
  }
  const std::string name = lower(token);
  if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit) &&
      name.size() <= 3) {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  if (name == "return") return "Enter";
  if (name == "esc") return "Escape";
  for (std::string_view known : kNamedKeys) {
    if (lower(known) == name) return std::string(known);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  // "+" as the key itself ("Ctrl++") is written "Plus".
  Accelerator out;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string_view token = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (token.empty()) return std::nullopt;
    if (plus == std::string_view::npos) {
      auto k = key(token);
      if (!k) return std::nullopt;
      out.key = *k;
      return out;
    }
    auto m = modifier(token);
    if (!m) return std::nullopt;
    out.modifiers |= *m;
    start = plus + 1;
  }
}

std::string standard_item_text(StandardItem item, std::string_view product_name) {
  switch (item) {
    case StandardItem::About:
      return "About " + std::string(product_name);
    case StandardItem::Quit:
      return "Quit " + std::string(product_name);
    case StandardItem::CloseWindow:
      return "Close Window";
    case StandardItem::Undo:
      return "Undo";
    case StandardItem::Redo:
      return "Redo";
    case StandardItem::Cut:
      return "Cut";
    case StandardItem::Copy:
      return "Copy";
    case StandardItem::Paste:
      return "Paste";
    case StandardItem::SelectAll:
      return "Select All";
    case StandardItem::Fullscreen:
      return "Full Screen";
    case StandardItem::Minimize:
      return "Minimize";
    case StandardItem::Maximize:
      return "Maximize";
    case StandardItem::Separator:
      return "";
  }
  return "";
}

std::optional<std::string> standard_item_accelerator(StandardItem item) {
  switch (item) {
    case StandardItem::Quit:
      return "CmdOrCtrl+Q";
    case StandardItem::CloseWindow:
      return "CmdOrCtrl+W";
    case StandardItem::Undo:
      return "CmdOrCtrl+Z";
    case StandardItem::Redo:
      return "CmdOrCtrl+Shift+Z";
    case StandardItem::Cut:
      return "CmdOrCtrl+X";
    case StandardItem::Copy:
      return "CmdOrCtrl+C";
    case StandardItem::Paste:
      return "CmdOrCtrl+V";
    case StandardItem::SelectAll:
      return "CmdOrCtrl+A";
    case StandardItem::Fullscreen:
      return "F11";
    case StandardItem::Minimize:
      return "CmdOrCtrl+M";
    default:
      return std::nullopt;
  }
}

Menu standard_app_menu(std::string_view product_name) {
  using S = StandardItem;
  Menu menu;
  menu.entries.push_back(Submenu{std::string(product_name), {S::About, S::Separator, S::Quit}});
  menu.entries.push_back(Submenu{"File", {S::CloseWindow}});
  menu.entries.push_back(Submenu{"Edit", {S::Undo, S::Redo, S::Separator, S::Cut, S::Copy, S::Paste, S::SelectAll}});
  menu.entries.push_back(Submenu{"View", {S::Fullscreen}});
  menu.entries.push_back(Submenu{"Window", {S::Minimize, S::Maximize}});
  menu.entries.push_back(Submenu{"Help", {}, true});
  return menu;
}

}  // namespace platform
