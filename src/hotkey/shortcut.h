// The two global shortcuts: hold-to-talk and the hands-free toggle, their
// names in settings.json, their labels and their one-line description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "util/guarded.h"

namespace hotkey {

// A set of modifier keys. Every listing follows the order of the bits.
struct Mods {
  static constexpr std::uint8_t FN = 0x01;
  static constexpr std::uint8_t CONTROL = 0x02;
  static constexpr std::uint8_t OPTION = 0x04;
  static constexpr std::uint8_t SHIFT = 0x08;
  static constexpr std::uint8_t COMMAND = 0x10;

  std::uint8_t bits = 0;

  // The set of a key event's flags word; only the five modifier flags count.
  static Mods from_flags(std::uint64_t flags);
  // The modifier named by one settings name ("fn", "control", ...).
  static std::optional<Mods> from_name(std::string_view name);

  std::vector<std::string_view> names() const;
  std::string label() const;
  int count() const;
  bool empty() const { return bits == 0; }
  bool contains(Mods other) const { return (bits & other.bits) == other.bits; }
  Mods operator|(Mods other) const { return Mods{static_cast<std::uint8_t>(bits | other.bits)}; }
  bool operator==(const Mods&) const = default;
};

// Event flag words of the modifiers, as key events carry them.
inline constexpr std::uint64_t FLAG_FN = 0x800000;
inline constexpr std::uint64_t FLAG_CONTROL = 0x40000;
inline constexpr std::uint64_t FLAG_OPTION = 0x80000;
inline constexpr std::uint64_t FLAG_SHIFT = 0x20000;
inline constexpr std::uint64_t FLAG_COMMAND = 0x100000;

// One of the function keys F13 to F19, held as its number.
struct FKey {
  std::uint8_t n = 13;

  // Virtual key codes of F13..F19; none for every other code.
  static std::optional<FKey> from_keycode(std::int64_t keycode);
  // The virtual key code of this key.
  std::int64_t keycode() const;
  bool operator==(const FKey&) const = default;
};

struct Hold {
  enum class Kind : std::uint8_t { Chord = 0, Key = 1 };
  Kind kind = Kind::Chord;
  std::uint8_t value = 0;  // modifier bits, or the function key's number

  static constexpr Hold chord(Mods m) { return Hold{Kind::Chord, m.bits}; }
  static constexpr Hold key(FKey k) { return Hold{Kind::Key, k.n}; }
  bool is_key(FKey k) const { return kind == Kind::Key && value == k.n; }
  Mods mods() const { return Mods{value}; }

  // The saved form: ["f13"] or the modifier names in order.
  std::vector<std::string> names() const;
  // As the user reads it: "F13", or the labels of the chord ("Control+Option").
  std::string label() const;
  bool operator==(const Hold&) const = default;
};

struct Toggle {
  enum class Kind : std::uint8_t { Off = 0, DoubleTap = 1, Key = 2 };
  Kind kind = Kind::Off;
  std::uint8_t value = 0;  // nothing for Off; modifier bits; function key number

  static constexpr Toggle off() { return Toggle{Kind::Off, 0}; }
  static constexpr Toggle double_tap(Mods m) { return Toggle{Kind::DoubleTap, m.bits}; }
  static constexpr Toggle key(FKey k) { return Toggle{Kind::Key, k.n}; }
  bool is_key(FKey k) const { return kind == Kind::Key && value == k.n; }
  Mods mods() const { return Mods{value}; }

  // The saved form: none for Off, the modifier's name, or "f16".
  std::optional<std::string> name() const;
  bool operator==(const Toggle& other) const {
    return kind == other.kind && (kind == Kind::Off || value == other.value);
  }
};

struct Config {
  Hold hold;
  Toggle toggle;
  bool operator==(const Config&) const = default;
};
static_assert(sizeof(Config) == 4);

inline constexpr Config DEFAULT_CONFIG{Hold::chord(Mods{Mods::CONTROL | Mods::OPTION}),
                                       Toggle::double_tap(Mods{Mods::SHIFT})};

// The current configuration, shared by every thread.
extern util::RwGuarded<Config> CONFIG;

// A copy of the current configuration; the default when the lock is poisoned.
Config config();
// Replaces the current configuration; skipped when the lock is poisoned.
void set_config(Config cfg);

// "hold Control+Option · double-tap Shift".
std::string describe(const Config& cfg);

enum class CaptureKind : std::uint8_t { Hold, Toggle };
std::string_view capture_kind_text(CaptureKind kind);

struct CaptureEvent {
  enum class Kind : std::uint8_t { Hold, Toggle, Rejected, Cancelled };
  Kind kind = Kind::Cancelled;
  hotkey::Hold hold{};
  hotkey::Toggle toggle{};
  const char* reason = nullptr;  // a fixed text, for Rejected

  static CaptureEvent of_hold(hotkey::Hold h) { return {Kind::Hold, h, {}, nullptr}; }
  static CaptureEvent of_toggle(hotkey::Toggle t) { return {Kind::Toggle, {}, t, nullptr}; }
  static CaptureEvent rejected(const char* text) { return {Kind::Rejected, {}, {}, text}; }
  static CaptureEvent cancelled() { return {Kind::Cancelled, {}, {}, nullptr}; }
  bool operator==(const CaptureEvent& other) const;
};

struct Action {
  enum class Kind : std::uint8_t { Start, Stop, Toggle, Cancel, Captured };
  Kind kind = Kind::Start;
  CaptureKind capture_kind = CaptureKind::Hold;  // for Captured
  CaptureEvent event{};                          // for Captured

  static Action start() { return {Kind::Start}; }
  static Action stop() { return {Kind::Stop}; }
  static Action toggle() { return {Kind::Toggle}; }
  static Action cancel() { return {Kind::Cancel}; }
  static Action captured(CaptureKind k, CaptureEvent e) { return {Kind::Captured, k, e}; }
  bool operator==(const Action& other) const;
};

// "Start", "Stop", "Toggle", "Cancel" (and "Captured" for completeness).
std::string_view action_name(const Action& action);

// What the pages are shown of both shortcuts: {"hold": [...], "toggle": name|null}.
platform::Payload hotkeys_view(const Config& cfg);

// The shortcuts saved in settings.json; invalid values are logged and fall
// back to their defaults. Never rewrites the file.
Config load_saved(const platform::AppHandle& app);

// The outcome of a shortcut capture: merges, saves, publishes, logs and
// reports it with "hotkey-capture".
void apply_capture(const platform::AppHandle& app, CaptureKind kind, const CaptureEvent& event);

// Texts of a capture's outcome.
inline constexpr const char* REASON_ALREADY_TOGGLE = "That key is already the hands-free toggle.";
inline constexpr const char* REASON_ALREADY_HOLD = "That key is already used for hold to talk.";
inline constexpr const char* REASON_SAVE_FAILED = "Could not save the shortcut.";
inline constexpr const char* BRIGHTNESS_WARNING =
    "macOS also uses this key to change display brightness. Turn that off in System Settings › Keyboard › "
    "Keyboard Shortcuts › Display, or pick F13 or F16–F19.";

}  // namespace hotkey
