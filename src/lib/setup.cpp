/*
 * Builds the menus, the tray and the help window, places the overlay near the bottom centre of the
 * primary monitor, and holds the handlers the shell calls. setup_app runs its steps in a fixed
 * order: the shortcuts before the hotkey listener, the level meter on the recorder's fields, the
 * menu before the tray, and the model preload last. quit marks the shell as ending before it
 * releases the model, and ends the process itself when the loop no longer takes the exit request.
 */
#include "lib/setup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "hotkey/listener.h"
#include "hotkey/shortcut.h"
#include "level/level.h"
#include "lib/app_state.h"
#include "lib/transcription.h"
#include "logging/logging.h"
#include "manifest/manifest.h"
#include "shutdown/shutdown.h"
#include "updater/updater.h"

namespace {

using platform::Menu;
using platform::MenuEntry;
using platform::MenuItem;

// Logical size of `floating` (its row of the window table) and the gap under it.
constexpr double kFloatingWidth = 260;
constexpr double kFloatingHeight = 54;
constexpr double kBottomMargin = 48;

// Two's-complement arithmetic on 32 bits, as the placement is defined.
std::int32_t wrap_i32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

// --- menus and the tray -------------------------------------------------------

Menu build_app_menu(Menu menu) {
  MenuItem help{"help", "Quorraveline Help", true, "CmdOrCtrl+Shift+/"};
  MenuItem check{"check-updates", "Check for Updates\u2026", true, std::nullopt};
  if (!menu.entries.empty()) {
    if (platform::Submenu* first = menu.entries.front().submenu()) {
      // Inserts at index 1, after the first item, or at index 0 when the submenu is empty, so the
      // insert never runs past the end.
      auto at = first->entries.begin() + std::min<std::size_t>(1, first->entries.size());
      first->entries.insert(at, MenuEntry(check));
    }
  }
  for (MenuEntry& entry : menu.entries) {
    // Every submenu flagged as a help menu gets its own copy of the help item, so a menu with no
    // such submenu gets no help entry.
    if (platform::Submenu* submenu = entry.submenu(); submenu && submenu->help_menu) {
      submenu->entries.emplace_back(help);
    }
  }
  return menu;
}

// handle_tray_menu_event acts only on show and quit; the tray's help and check-updates items share
// their ids with the application menu's items.
platform::TraySpec build_tray() {
  platform::TraySpec tray;
  tray.id = "main";
  const auto glyph = manifest::tray_glyph_png();
  tray.icon = platform::Icon::from_png({glyph.begin(), glyph.end()});
  tray.icon_as_template = true;
  tray.tooltip = "Quorraveline";
  tray.menu.entries = {
      MenuItem{"show", "Show Quorraveline", true, std::nullopt},
      MenuItem{"help", "Quorraveline Help\u2026", true, std::nullopt},
      MenuItem{"check-updates", "Check for Updates\u2026", true, std::nullopt},
      platform::StandardItem::Separator,
      MenuItem{"quit", "Quit Quorraveline", true, std::nullopt},
  };
  tray.menu_on_left_click = true;
  tray.on_menu_event = handle_tray_menu_event;
  return tray;
}

platform::WindowSpec help_window_spec() {
  platform::WindowSpec spec;
  spec.label = "help";
  spec.page = "help.html";
  spec.title = "Quorraveline Help";
  spec.width = 780;
  spec.height = 820;
  spec.min_width = 520;
  spec.min_height = 460;
  spec.visible = true;
  return spec;
}

// --- placement of the overlay -------------------------------------------------

std::int32_t saturating_i32(double value) {
  // NaN fails every comparison below, so it is caught first; casting it to an integer would be
  // undefined.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  // For example, -2.7 becomes -2, and 3e9 has already returned INT32_MAX above.
  return static_cast<std::int32_t>(value);  // truncates toward zero
}

// At scale 2 on a 3840x2160 monitor: w=520, h=108, m=96, x=(3840-520)/2=1660,
// y=2160-(96+108)=1956. The subtractions run in 64 bits and wrap back to 32, so a monitor narrower
// than the window gives a negative x.
platform::PhysicalPosition floating_position(const platform::Monitor& monitor) {
  const double s = monitor.scale_factor;
  const std::int32_t w = saturating_i32(kFloatingWidth * s);
  const std::int32_t h = saturating_i32(kFloatingHeight * s);
  const std::int32_t m = saturating_i32(kBottomMargin * s);
  const std::int32_t width = wrap_i32(monitor.width);
  const std::int32_t height = wrap_i32(monitor.height);
  const std::int32_t x = wrap_i32(std::int64_t{width} - w) / 2;
  const std::int32_t y = wrap_i32(std::int64_t{height} - wrap_i32(std::int64_t{m} + h));
  return {x, y};
}

void place_floating(const platform::AppHandle& app) {
  auto floating = app.window("floating");
  auto main = app.window("main");
  if (!floating || !main) return;
  auto monitor = main->primary_monitor();
  // Returns both on a failed lookup and when there is no primary monitor.
  if (!monitor || !*monitor) return;
  (void)floating->set_position(floating_position(**monitor));
}

// --- the setup hook -------------------------------------------------------------

util::Result<void> setup_app(const platform::AppHandle& app) {
  const hotkey::Config saved = hotkey::load_saved(app);
  hotkey::set_config(saved);
  app_log(app, "hotkey: " + hotkey::describe(saved));

  hotkey::spawn(app);

  // Without an AppState the level meter is not started and setup goes on; a poisoned recorder lock
  // ends setup with an error.
  if (auto state = app.state<AppState>()) {
    auto recorder = state->recorder.lock();
    if (recorder.poisoned()) return util::err("the recorder lock is poisoned");
    level::spawn(app, recorder->recording, recorder->level);
  }

  // A menu that cannot be installed returns before the tray is added, so that start shows no tray.
  if (auto installed = app.shell().set_app_menu(build_app_menu(app.shell().default_app_menu())); !installed) {
    return installed;
  }
  if (auto added = app.shell().add_tray(build_tray()); !added) return added;
  place_floating(app);

  app_log(app, "startup: ok");
  // The preload returns at once, so setup_app finishes while the model loads in the background.
  preload_active_model(app);
  return {};
}

// --- handlers -------------------------------------------------------------------

void handle_tray_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event) {
  if (event.id == "show") {
    show_window(app);
  } else if (event.id == "quit") {
    quit(app);
  }
}

void handle_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event) {
  if (event.id == "help") {
    open_help(app);
  } else if (event.id == "check-updates") {
    updater::check_for_updates(app);
  }
}

void handle_window_event(const platform::Window& window, const platform::WindowEvent& event) {
  // Only a close request on main is intercepted; other windows, help among them, close normally.
  if (event.kind() != platform::WindowEventKind::CloseRequested || window.label() != "main") return;
  (void)window.hide();
  // Preventing the close keeps the window alive for show_window to bring back.
  event.prevent_close();
}

void show_window(const platform::AppHandle& app) {
  auto main = app.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->focus();
}

void open_help(const platform::AppHandle& app) {
  if (auto help = app.window("help")) {
    (void)help->show();
    (void)help->focus();
    return;
  }
  (void)app.shell().create_window(help_window_spec());
}

void quit(const platform::AppHandle& app) {
  // Before the wait for a recognition that may still run: from here on a
  // later start no longer takes this instance for the running one.
  app.shell().begin_ending();
  shutdown::release_model(app);
  // exit returns true when the event loop took the request; the loop then ends with status 0.
  if (app.shell().exit(0)) return;
  // The loop no longer takes requests: clean up and end here.
  app.shell().cleanup_before_exit();
  std::fflush(nullptr);
  std::exit(0);
}
