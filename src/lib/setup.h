// The application around the shell's bare event loop: the setup hook that
// runs once at ready, the application menu and the tray, the overlay's place
// on the screen, and the handlers the shell calls afterwards. Everything
// here runs on the main thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/shell.h"
#include "util/result.h"

// Applies the saved shortcuts, starts the hotkey listener and the level
// meter, installs the application menu and the tray, places `floating`, logs
// "startup: ok" and starts loading the active model. A menu or tray that
// cannot be installed ends it with the shell's error.
util::Result<void> setup_app(const platform::AppHandle& app);

// The tray's own items: "show" and "quit".
void handle_tray_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event);
// Items of either menu carried out once whichever menu they came from:
// "help" and "check-updates".
void handle_menu_event(const platform::AppHandle& app, const platform::MenuEvent& event);
// Closing `main` hides it instead.
void handle_window_event(const platform::Window& window, const platform::WindowEvent& event);

// Shows and focuses `main`, when it exists.
void show_window(const platform::AppHandle& app);
// Shows and focuses the help window, creating it when needed.
void open_help(const platform::AppHandle& app);
// Tells the shell that the application begins to end, releases the model
// and ends the event loop with status 0.
void quit(const platform::AppHandle& app);

// --- pieces, for the tests ---------------------------------------------------

// The standard menu with "Check for Updates…" right after the first item of
// the first submenu (none when the first entry is no submenu) and
// "Quorraveline Help" at the end of every help submenu.
platform::Menu build_app_menu(platform::Menu standard);
// The tray: icon, tooltip and its five-entry menu.
platform::TraySpec build_tray();
// The help window as `open_help` builds it.
platform::WindowSpec help_window_spec();

// A 64-bit float as a signed 32-bit integer: truncated toward zero,
// saturated at both ends, 0 for a value that is not a number.
std::int32_t saturating_i32(double value);
// Where `floating` goes on a monitor, in physical pixels: centred
// horizontally, its lower edge 48 points above the bottom. The monitor's
// origin is not added.
platform::PhysicalPosition floating_position(const platform::Monitor& monitor);
// Moves `floating` there on the primary monitor; does nothing when a window
// or the monitor is missing.
void place_floating(const platform::AppHandle& app);
