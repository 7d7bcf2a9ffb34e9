// The desktop's global key events, heard without taking them: the source of
// the shortcuts.
//
// A `KeySource` tells whether this process may listen to every key the user
// types, asks for that access, and creates a listen-only tap whose callback
// is handed each key down, key up and modifier change. The tap never grabs,
// consumes or changes a key: the focused application still receives all of
// them. The desktop backend implements it on X11 with XInput2 raw key events
// (platform/linux/x11_key_source.h); the tests use a scripted source
// (tests/fakes/fake_keys.h). No backend type appears here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// One event of a tap. Key codes and the flags word are given in the
// shortcuts' own terms: F13 to F19 carry the codes 105, 107, 113, 106, 64, 79
// and 80 and no other key ever carries one of those; the flags word holds the
// modifier flags of hotkey/shortcut.h (FLAG_CONTROL, ...).
struct KeyTapEvent {
  enum class Type : std::uint8_t {
    KeyDown,
    KeyUp,
    FlagsChanged,  // a modifier key went down or up, or Caps Lock was pressed
    // The desktop stopped the tap (it answered too slowly, or user input);
    // the callback turns it back on.
    TapDisabledByTimeout,
    TapDisabledByUserInput,
  };
  Type type = Type::KeyDown;
  std::int64_t autorepeat = 0;  // key down: nonzero for a repeat of a key already down
  std::int64_t keycode = 0;     // key down and key up
  std::uint64_t flags = 0;      // flags changed: every modifier now held
  // When the key moved, in milliseconds on the source's own clock, which
  // wraps at 2^32; absent where the source has no such clock.
  std::optional<std::uint32_t> stamp{};

  static KeyTapEvent key_down(std::int64_t keycode, std::int64_t autorepeat = 0) {
    return {Type::KeyDown, autorepeat, keycode, 0};
  }
  static KeyTapEvent key_up(std::int64_t keycode) { return {Type::KeyUp, 0, keycode, 0}; }
  static KeyTapEvent flags_changed(std::uint64_t flags) { return {Type::FlagsChanged, 0, 0, flags}; }
  static KeyTapEvent disabled(Type why) { return {why, 0, 0, 0}; }
  bool operator==(const KeyTapEvent&) const = default;
};

// Runs on the thread that runs the tap, one event at a time.
using KeyTapCallback = std::function<void(const KeyTapEvent&)>;

// One listen-only tap. Created, attached, run and destroyed on one thread
// (the listener thread); `enable` may also come from its callback and
// `stop` from any thread.
class KeyTap {
 public:
  virtual ~KeyTap() = default;
  // Makes what the tap's loop waits on; false when that cannot be made.
  virtual bool attach() = 0;
  // Turns the delivery of events to the callback on or off.
  virtual void enable(bool on) = 0;
  // Delivers events to the callback until `stop`.
  virtual void run() = 0;
  // Makes `run` return soon; any thread.
  virtual void stop() = 0;
};

class KeySource {
 public:
  virtual ~KeySource() = default;
  // True when this process may listen to every key.
  virtual bool listen_access() = 0;
  // Asks for that access (where the desktop has a prompt, it shows it); the
  // answer.
  virtual bool request_listen_access() = 0;
  // A tap for key down, key up and modifier changes whose events go to
  // `callback`; null when the desktop refuses one.
  virtual std::unique_ptr<KeyTap> create_tap(KeyTapCallback callback) = 0;
  // The clock of the events' stamps now, read from any thread: an event
  // stamped earlier happened before this call, even when the tap's thread
  // hears of it only later. Absent where the source has no clock or did not
  // answer in time.
  virtual std::optional<std::uint32_t> clock_now() { return std::nullopt; }
};

}  // namespace platform
