// What the shell is handed once, at start: the application's identity, its
// window table, the command grant, the icons and the embedded page files.
// Every value is fixed when the application is built (see manifest/).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets.h"

namespace platform {

// A picture for a window or the tray: raw RGBA pixels (rows from the top,
// each pixel red, green, blue, alpha), or the bytes of a PNG file.
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> png;

  static Icon from_rgba(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
    return Icon{std::move(pixels), width, height, {}};
  }
  static Icon from_png(std::vector<std::uint8_t> bytes) { return Icon{{}, 0, 0, std::move(bytes)}; }
};

// One window: a row of the window table, or what the window builder is given
// for a window made later. Sizes are logical (the shell multiplies them by
// the display's scale factor). The defaults are the builder's.
struct WindowSpec {
  std::string label;
  std::string page;  // a path of the page table, without the leading "/"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool create_at_start = true;  // only read for rows of the window table
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool focus = true;      // takes the keyboard focus when shown
  bool focusable = true;  // can take the focus at all
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release, empty for none
  std::string build;  // build metadata, empty for none

  std::string text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
  }
};

struct PackageInfo {
  std::string name;  // the product name
  SemVer version;
  std::string description;
  std::string package_name;
};

// Who may call one shell command: the pages of these windows, served from
// the application's own pages (never remote content).
struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;  // empty: no further restriction
  bool local_only = true;
};

// The shell commands ("shell:listen", "autostart:enable", ...) and the
// grants that allow each. The application's own commands are not in it:
// every page may call them.
struct CommandGrant {
  std::map<std::string, std::vector<Grant>, std::less<>> commands;

  bool allows(std::string_view command, std::string_view window, bool local_origin) const {
    auto it = commands.find(command);
    if (it == commands.end()) return false;
    for (const Grant& grant : it->second) {
      if (grant.local_only && !local_origin) continue;
      for (const std::string& allowed : grant.windows) {
        if (allowed == window) return true;
      }
    }
    return false;
  }
};

struct AppManifest {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string page_dir;  // where the embedded pages were built, relative to the manifest
  std::vector<std::string> bundle_icons;
  std::vector<WindowSpec> windows;  // the window table, in creation order
  std::optional<std::string> content_security_policy;  // none: pages are served without one
  bool private_window_api = false;  // transparent windows draw no background of their own
  bool global_page_api = false;     // the page API also as a global object in every page
};

struct AppContext {
  AppManifest manifest;
  PackageInfo package;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  std::optional<Icon> default_window_icon;
  CommandGrant grant;
  AssetTable assets;
  // Scripts put into every page before its own, with the global page API on.
  std::vector<std::string> page_api_scripts;
};

}  // namespace platform
