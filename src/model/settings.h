// settings.json: the user's choices, one JSON object in the application data
// directory, read fresh on every access and rewritten whole on every change.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.h"
#include "util/result.h"

namespace model {

util::Result<std::filesystem::path> settings_path(const platform::AppHandle& app);

// The parsed file, whatever its JSON type; an empty object when it is
// missing, not a regular file, unreadable, not UTF-8 or not JSON. Never
// blocks on a named pipe and never throws.
nlohmann::json read_settings(const platform::AppHandle& app);

// How long a write waits for other writers, in this process or in others,
// before it gives up with SETTINGS_BUSY_TEXT. A write holds the lock for a
// few milliseconds, and well under a second on a loaded machine; a caller
// on the main thread answers no page while it waits.
inline constexpr std::chrono::seconds SETTINGS_LOCK_WAIT{1};
inline constexpr const char* SETTINGS_BUSY_TEXT =
    "The settings file is busy: another process is writing it. Try again in a moment.";

// Sets one key and rewrites the file.
// - The file is replaced atomically, so a crash leaves either the old or the
//   new content, and a reader (which takes no lock) sees one or the other
//   whole; a symbolic link is written through to its target.
// - Calls from any threads and processes never lose each other's keys: the
//   read-modify-write holds a lock on ".settings.json.lock" beside the file.
//   A call waits SETTINGS_LOCK_WAIT at most for it. While one call waits for
//   another process, the calls of this process behind it give up at once;
//   once a call has given up, later ones try once and give up at once until
//   some process closes the lock file. So a thread that writes several
//   settings in a row waits one bound in all for a process that hangs.
// - A file that is there but cannot be read (or is not a regular file), or
//   that this process may not write, is left alone and the call fails with
//   the system's error text. A rewritten file keeps its permission bits.
// - A file that was read but is not a JSON object is kept as
//   "settings.json.bad" (the latest one) before it is replaced, and logged.
// - A value nested deeper than the reader accepts is refused.
// - Copies left behind by writers that no longer run are removed.
util::Result<void> write_setting(const platform::AppHandle& app, const std::string& key, nlohmann::json value);

// The written layout: sorted keys, two-space indentation, no final newline.
std::string serialize_settings(const nlohmann::json& settings);

// Parses the bytes of a settings file as read_settings does.
nlohmann::json parse_settings(std::string_view bytes);

std::string read_active_model(const platform::AppHandle& app);
std::optional<std::string> read_input_device(const platform::AppHandle& app);
std::optional<std::string> read_language(const platform::AppHandle& app);

}  // namespace model
