// The bridge to the software-update framework that ships inside the
// application bundle: at ready it loads the framework, creates its standard
// updater controller and starts the updater once; the "Check for Updates…"
// menu items run an interactive check. A build without an update feed (a
// development build, and every Linux build) runs without it and answers the
// menu with a notice. Everything here runs on the main thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "platform/update_framework.h"

namespace updater {

// The framework's names.
inline constexpr std::string_view kFeedUrlKey = "SUFeedURL";
inline constexpr std::string_view kPublicKeyKey = "SUPublicEDKey";
inline constexpr std::string_view kFrameworkBundle = "Sparkle.framework";
inline constexpr std::string_view kControllerClass = "SPUStandardUpdaterController";

inline constexpr std::string_view kDevelopmentBuildText =
    "Updates work in the installed app, not in a development build.";

// The controller, stored once by `start` and kept for the life of the
// process; empty until then, and for good when the start failed.
extern std::atomic<platform::UpdateController*> CONTROLLER;
// Whether the controller's updater started.
extern std::atomic<bool> STARTED;

// The text under `key` in the bundle's information entries; none when the
// key is missing or its value is not a text.
std::optional<std::string> info_string(const platform::AppHandle& app, std::string_view key);
// A text as handed to the framework: one that holds a NUL becomes empty.
std::string ns_string(std::string_view text);
// A text as received from the framework: none stays none; invalid UTF-8
// sequences become U+FFFD.
std::optional<std::string> plain_string(const std::optional<std::string>& text);

// At ready: loads the framework and creates the controller (when the bundle
// names a feed and a signing key), then `start_on_main`. Each step that fails
// logs one line and leaves CONTROLLER empty. Does nothing once a controller
// exists.
void start(const platform::AppHandle& app);
// Starts the controller's updater unless it started already.
void start_on_main(const platform::AppHandle& app);
// From the menus: with a controller, logs and posts `check_on_main`;
// without one, sends "info" with kDevelopmentBuildText.
void check_for_updates(const platform::AppHandle& app);
// Brings the application to the front and asks the framework for a check
// that the user requested. Nothing without a controller.
void check_on_main(const platform::AppHandle& app);

bool controller_exists();

// Forgets the controller and the started flag, so that one test process can
// go through several starts.
void reset_for_tests();

}  // namespace updater
