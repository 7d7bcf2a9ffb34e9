// The key-state detector: turns the stream of key events into the actions of
// the dictation cycle (start, stop, toggle, cancel) and ends shortcut
// captures. Pure logic: it is given the event and the time, and returns the
// action, if any.
#pragma once

#include <cstdint>
#include <optional>

#include "hotkey/shortcut.h"
#include "util/guarded.h"

namespace hotkey {

// A reading of the monotonic clock that stops while the machine sleeps, in
// nanoseconds.
struct Instant {
  std::uint64_t ns = 0;
  bool operator==(const Instant&) const = default;
};

// The current monotonic time.
Instant now();

struct KeyEvent {
  enum class Kind : std::uint8_t { KeyDown, KeyUp, FlagsChanged };
  Kind kind = Kind::KeyDown;
  std::int64_t autorepeat = 0;  // key down: nonzero for an automatic repeat
  std::int64_t keycode = 0;     // key down and key up: the virtual key code
  Mods mods{};                  // flags changed: the held modifiers
  Instant at{};                 // flags changed: when it happened
  // The key source's stamp of the move (milliseconds, wrapping at 2^32);
  // absent where the source has none.
  std::optional<std::uint32_t> stamp{};

  static KeyEvent key_down(std::int64_t keycode, std::int64_t autorepeat = 0) {
    return {Kind::KeyDown, autorepeat, keycode, {}, {}};
  }
  static KeyEvent key_up(std::int64_t keycode) { return {Kind::KeyUp, 0, keycode, {}, {}}; }
  static KeyEvent flags_changed(Mods mods, Instant at) { return {Kind::FlagsChanged, 0, 0, mods, at}; }
};

inline constexpr const char* REJECT_FKEY_WITH_MODIFIERS =
    "Use the function key on its own, without Control, Option, Shift or Command.";
inline constexpr const char* REJECT_NOT_MODIFIER =
    "Use modifier keys only (Control, Option, Shift, Command, Fn) or one of F13–F19. A letter would also be "
    "typed into the app you are in.";
inline constexpr const char* REJECT_SINGLE_MODIFIER =
    "Hold two or more modifier keys together, or press one of F13–F19 — one modifier alone is pressed too often "
    "while typing.";

// Longest press that still counts as a tap, and longest gap between the
// releases of the two taps of a double tap; both inclusive.
inline constexpr std::uint64_t TAP_MAX_NS = 300'000'000;
inline constexpr std::uint64_t DOUBLE_TAP_GAP_NS = 400'000'000;

struct Detector {
  Mods tap_mods{};
  std::optional<Instant> tap_started;
  Mods last_tap_mods{};
  std::optional<Instant> last_tap_at;
  std::optional<CaptureKind> capture;
  Mods capture_mods{};
  // The key source's clock when the capture began: a key that moved before
  // it (the Return that pressed the Change button, heard late) is not the
  // capture's and does not end it. Absent when the source has no clock.
  std::optional<std::uint32_t> capture_since;
  bool chord_held = false;
  bool chord_cancelled = false;
  bool key_held = false;
  bool tap_spoiled = false;

  // One step of the detector.
  std::optional<Action> feed(const KeyEvent& event, Config cfg);

 private:
  std::optional<Action> key_down(const KeyEvent& event, Config cfg);
  std::optional<Action> key_up(const KeyEvent& event, Config cfg);
  std::optional<Action> flags_changed(const KeyEvent& event, Config cfg);
  // A capture runs, and the event moved before it began.
  bool before_capture(const KeyEvent& event) const;
};

// The one detector of the process.
extern util::Guarded<Detector> DETECTOR;

// Reads the configuration, then runs one step under DETECTOR. A poisoned
// detector drops the event.
std::optional<Action> feed_event(const KeyEvent& event);

}  // namespace hotkey
