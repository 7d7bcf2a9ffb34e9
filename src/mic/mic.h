// The microphone permission: read it, ask the user once when the system has
// never asked, and tell the user how to grant it when it is missing. The
// system side is the MicrophonePermission service (platform/).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace mic {

// The microphone authorisation as the system reports it.
struct Status {
  enum Kind : std::uint8_t { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3, Unknown = 4 };

  // A known variant (`mic::Status::Denied`); `Unknown` from here holds -1.
  constexpr Status(Kind k) : kind(k), raw(k == Unknown ? -1 : static_cast<std::int64_t>(k)) {}
  // The variant of a raw value: 0..3 as above, anything else Unknown(raw).
  static constexpr Status from_raw(std::int64_t value) {
    Status s(Unknown);
    s.raw = value;
    if (value >= 0 && value <= 3) s.kind = static_cast<Kind>(value);
    return s;
  }
  static constexpr Status unknown(std::int64_t value) {
    Status s(Unknown);
    s.raw = value;
    return s;
  }

  bool operator==(const Status& other) const = default;

  Kind kind;
  std::int64_t raw;  // the system's value
};

// "NotDetermined", "Restricted", "Denied", "Authorized", or "Unknown(<raw>)".
std::string to_string(const Status& status);

// What the user is told when the application has no microphone access.
inline constexpr std::string_view NO_ACCESS_TEXT =
    "Quorraveline has no microphone access, so it records silence. Enable it under System Settings > Privacy & "
    "Security > Microphone. If it is not listed there, run `tccutil reset Microphone com.tolbek.quorraveline` in "
    "Terminal and relaunch.";

// The current authorisation; every call asks the system again. Any thread;
// never asks the user. Without a permission service: Unknown(-1).
Status status(const platform::AppHandle& app);

// Asks the system to prompt the user; returns at once. The answer arrives
// later, once, on a thread of the system's choosing, in
// `mic_request_completion`.
void request(const platform::AppHandle& app);

// The answer to the prompt: logs it and, when refused, sends "error" with
// NO_ACCESS_TEXT.
void mic_request_completion(const platform::AppHandle& app, bool granted);

// At ready, on the main thread: logs the authorisation; restricted or denied
// sends "error" with NO_ACCESS_TEXT; never asked raises the prompt.
void check_at_ready(const platform::AppHandle& app);

}  // namespace mic
