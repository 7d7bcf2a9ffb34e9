/*
 * Builds the fixed values the shell starts from: two window specs, one grant that lets the pages
 * of both windows call five shell commands, the manifest with its bundle icon paths, and icon data
 * from two generated functions declared below. build_app_context joins these with the embedded
 * page table it is given and with the global and autostart page API scripts. Every call builds
 * fresh values, and nothing here reads a file.
 */
#include "manifest/manifest.h"

#include <string>

#include "platform/bridge.h"

// Generated from icons/*.svg at build time.
platform::Icon qv_window_icon_rgba();
std::span<const unsigned char> qv_tray_glyph_png();

namespace manifest {

std::vector<platform::WindowSpec> window_table() {
  platform::WindowSpec main{
      .label = "main",
      .page = "index.html",
      .title = std::string(kProductName),
      .width = 460,
      .height = 620,
      .min_width = 400,
      .min_height = 520,
  };
  // Created at start but hidden. It is an undecorated, shadowless, transparent, fixed-size strip
  // that stays above other windows and out of the taskbar. With no minimum size, it relies on
  // resizable being false.
  platform::WindowSpec floating{
      .label = "floating",
      .page = "floating.html",
      .title = std::string(kProductName),
      .width = 260,
      .height = 54,
      .min_width = std::nullopt,
      .min_height = std::nullopt,
      .create_at_start = true,
      .visible = false,
      .resizable = false,
      .decorations = false,
      .shadow = false,
      .transparent = true,
      .focus = false,
      .focusable = true,
      .always_on_top = true,
      .skip_taskbar = true,
  };
  return {main, floating};
}

platform::CommandGrant command_grant() {
  // All five commands share this one grant: only the windows labelled floating and main, with
  // local_only set.
  const platform::Grant pages{.windows = {"floating", "main"}, .webviews = {}, .local_only = true};
  platform::CommandGrant grant;
  for (std::string_view command : {platform::kListen, platform::kUnlisten, platform::kAutostartIsEnabled,
                                   platform::kAutostartEnable, platform::kAutostartDisable}) {
    // The grant is keyed by command name, so each command maps to a one-element list holding the
    // same grant.
    grant.commands[std::string(command)] = {pages};
  }
  return grant;
}

platform::AppManifest app_manifest() {
  return platform::AppManifest{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kIdentifier),
      .page_dir = "../dist",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"},
      .windows = window_table(),
      .content_security_policy = std::nullopt,
      .private_window_api = true,
      .global_page_api = true,
  };
}

platform::Icon default_window_icon() { return qv_window_icon_rgba(); }

std::span<const unsigned char> tray_glyph_png() { return qv_tray_glyph_png(); }

platform::AppContext build_app_context(platform::AssetTable pages) {
  platform::AppContext context;
  context.manifest = app_manifest();
  // The version is written out as 0, 4, 1 here, apart from kVersion "0.4.1", so a version bump
  // must change both.
  context.package = platform::PackageInfo{
      .name = std::string(kProductName),
      .version = platform::SemVer{0, 4, 1, "", ""},
      .description = std::string(kDescription),
      .package_name = std::string(kPackageName),
  };
  context.default_window_icon = default_window_icon();
  context.grant = command_grant();
  context.assets = pages;
  // Scripts are listed in this order: global API first, then autostart.
  context.page_api_scripts = {platform::global_api_script(), platform::autostart_api_script()};
  return context;
}

}  // namespace manifest
