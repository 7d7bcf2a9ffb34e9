// The application manifest: who the application is, the window table, the
// command grant and the pictures, fixed when the application is built. The
// embedded page table comes from the page build (see cmake/Embed.cmake) and
// is combined with the rest by `build_app_context`.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/app_context.h"

namespace manifest {

inline constexpr std::string_view kProductName = "Quorraveline";
inline constexpr std::string_view kVersion = "0.4.1";
inline constexpr std::string_view kIdentifier = "com.tolbek.quorraveline";
inline constexpr std::string_view kDescription = "Offline, private, push-to-talk voice-to-text dictation app";
inline constexpr std::string_view kPackageName = "quorraveline";

// `main` then `floating`.
std::vector<platform::WindowSpec> window_table();

// The shell commands the pages of `main` and `floating` may call; `help` is
// in no grant.
platform::CommandGrant command_grant();

platform::AppManifest app_manifest();

// The default icon of every window: 32 x 32 RGBA.
platform::Icon default_window_icon();

// The tray glyph: a 44 x 44 PNG, black on transparent.
std::span<const unsigned char> tray_glyph_png();

// The whole context the shell is built from, around the embedded pages.
// Assembles fixed values only: it reads no file and cannot fail.
platform::AppContext build_app_context(platform::AssetTable pages);

}  // namespace manifest
