// The plain-text log: one line "[<ms since the UNIX epoch>] <message>" per
// message, appended to log.txt in the application data directory. Writing a
// line never fails towards the caller; a line that cannot be written is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace logging {

// Milliseconds since the UNIX epoch, rounded down; 0 before the epoch.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point at);

// "[<millis>] <message>\n".
std::string format_line(std::uint64_t millis, std::string_view message);

// Appends one line to <dir>/log.txt, creating the directory and the file
// when missing. Does nothing without a directory.
void write(const std::optional<std::filesystem::path>& dir, std::string_view message);

// As `write`, with the wall-clock reading given.
void write_at(const std::optional<std::filesystem::path>& dir, std::string_view message,
              std::chrono::system_clock::time_point at);

}  // namespace logging

// Logs one message into the application data directory.
void app_log(const platform::AppHandle& app, std::string_view message);
