/*
 * Reads, holds and publishes the two global shortcuts. One table of the five modifiers, giving
 * each its bit, settings name, label and event flag, drives every conversion between flag words,
 * names and labels, so every listing follows its order. load_saved checks the saved holdChord and
 * toggleKey and falls back to the defaults, with a log line, when a value is invalid. config and
 * set_config copy the shared CONFIG in and out under its reader-writer lock. apply_capture takes a
 * capture's outcome, checks it against the other shortcut, writes the setting, publishes the
 * result and emits "hotkey-capture".
 */
#include "hotkey/shortcut.h"

#include <array>
#include <bit>
#include <utility>

#include "logging/logging.h"
#include "model/settings.h"

namespace hotkey {
namespace {

// One row per modifier: its Mods bit, its settings name, the label users read, and the bit of the
// key event's flags word that reports it.
struct ModInfo {
  std::uint8_t bit;
  std::string_view name;
  std::string_view label;
  std::uint64_t flag;
};

// The order of these rows sets the order of names() and label(), and so of a saved holdChord
// array: Fn, Control, Option, Shift, Command.
constexpr std::array<ModInfo, 5> MODS{{
    {Mods::FN, "fn", "Fn", FLAG_FN},
    {Mods::CONTROL, "control", "Control", FLAG_CONTROL},
    {Mods::OPTION, "option", "Option", FLAG_OPTION},
    {Mods::SHIFT, "shift", "Shift", FLAG_SHIFT},
    {Mods::COMMAND, "command", "Command", FLAG_COMMAND},
}};

// Virtual key codes of F13..F19, in key order.
constexpr std::array<std::int64_t, 7> FKEY_CODES{105, 107, 113, 106, 64, 79, 80};

// "f13" → 13: a lower-case f, then an unsigned byte in decimal (one optional
// "+", digits only, leading zeros allowed) from 13 to 19.
std::optional<FKey> parse_fkey_name(std::string_view s) {
  // Example: "f+015" strips "f" and "+", builds 0, 1, 15 and returns F15; "f20" fails the range
  // check; "F13" fails here on the upper-case letter.
  if (s.empty() || s[0] != 'f') return std::nullopt;
  std::string_view digits = s.substr(1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The cap ends long digit runs early, before the accumulator can wrap; "f1000" stops at 1000,
    // while leading zeros as in "f00013" keep the value small and are accepted.
    if (value > 255) return std::nullopt;
  }
  if (value < 13 || value > 19) return std::nullopt;
  return FKey{static_cast<std::uint8_t>(value)};
}

std::string fkey_name(std::uint8_t n) { return "f" + std::to_string(n); }
std::string fkey_label(std::uint8_t n) { return "F" + std::to_string(n); }

// A text in double quotes with quotes and backslashes escaped.
std::string debug_quote(std::string_view s) {
  // Only quotes and backslashes get a backslash; every other character, including control
  // characters, is copied unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += "]";
  return out;
}

// Array elements that are not strings are dropped before any check, so the log line lists only the
// string elements, and an array with none logs "[]".
Hold load_hold(const platform::AppHandle& app) {
  const nlohmann::json settings = model::read_settings(app);
  if (!settings.is_object()) return DEFAULT_CONFIG.hold;
  auto it = settings.find("holdChord");
  if (it == settings.end() || !it->is_array()) return DEFAULT_CONFIG.hold;

  std::vector<std::string> names;
  for (const auto& element : *it) {
    if (element.is_string()) names.push_back(element.get<std::string>());
  }
  // A single valid F-key name becomes a key hold; any other single name falls through to the chord
  // check, where one modifier alone fails.
  if (names.size() == 1) {
    if (auto fk = parse_fkey_name(names[0])) return Hold::key(*fk);
  }
  if (!names.empty()) {
    Mods chord;
    bool all_modifiers = true;
    for (const auto& name : names) {
      auto m = Mods::from_name(name);
      if (!m) {
        all_modifiers = false;
        break;
      }
      chord = chord | *m;
    }
    // The count is of distinct bits, so ["shift", "shift"] gives one bit and is rejected; a name
    // that is not a modifier, such as "f13" beside "control", rejects the whole list.
    if (all_modifiers && chord.count() >= 2) return Hold::chord(chord);
  }
  app_log(app, "hotkey: ignoring invalid saved hold " + debug_list(names));
  return DEFAULT_CONFIG.hold;
}

Toggle load_toggle(const platform::AppHandle& app) {
  const nlohmann::json settings = model::read_settings(app);
  if (!settings.is_object()) return DEFAULT_CONFIG.toggle;
  auto it = settings.find("toggleKey");
  if (it == settings.end() || !it->is_string()) return DEFAULT_CONFIG.toggle;
  const auto& s = it->get_ref<const std::string&>();
  // An empty string falls back to the default without a log line, unlike other invalid text.
  if (s.empty()) return DEFAULT_CONFIG.toggle;

  if (s == "off") return Toggle::off();
  if (auto fk = parse_fkey_name(s)) return Toggle::key(*fk);
  // Any single modifier name is taken as a double tap of that modifier.
  if (auto m = Mods::from_name(s)) return Toggle::double_tap(*m);
  app_log(app, "hotkey: ignoring invalid saved toggle " + debug_quote(s));
  return DEFAULT_CONFIG.toggle;
}

// Only an F14 or F15 key capture counts; chords, double taps and every other function key do not.
bool is_brightness_key(const CaptureEvent& event) {
  const auto is_14_or_15 = [](std::uint8_t n) { return n == 14 || n == 15; };
  if (event.kind == CaptureEvent::Kind::Hold) {
    return event.hold.kind == Hold::Kind::Key && is_14_or_15(event.hold.value);
  }
  return event.kind == CaptureEvent::Kind::Toggle && event.toggle.kind == Toggle::Kind::Key &&
         is_14_or_15(event.toggle.value);
}

}  // namespace

util::RwGuarded<Config> CONFIG{DEFAULT_CONFIG};

// Flag bits other than the five in MODS are ignored; FLAG_CONTROL | FLAG_SHIFT gives bits 0x0A.
Mods Mods::from_flags(std::uint64_t flags) {
  Mods m;
  for (const auto& info : MODS) {
    if (flags & info.flag) m.bits |= info.bit;
  }
  return m;
}

std::optional<Mods> Mods::from_name(std::string_view name) {
  for (const auto& info : MODS) {
    if (info.name == name) return Mods{info.bit};
  }
  return std::nullopt;
}

std::vector<std::string_view> Mods::names() const {
  std::vector<std::string_view> out;
  for (const auto& info : MODS) {
    if (bits & info.bit) out.push_back(info.name);
  }
  return out;
}

std::string Mods::label() const {
  std::string out;
  for (const auto& info : MODS) {
    if (!(bits & info.bit)) continue;
    if (!out.empty()) out += '+';
    out += info.label;
  }
  return out;
}

// The mask keeps the count to the five modifier bits even when value carries other bits.
int Mods::count() const { return std::popcount(static_cast<unsigned>(bits & 0x1F)); }

std::optional<FKey> FKey::from_keycode(std::int64_t keycode) {
  // Index i stands for F(13 + i), so the table's position alone gives the key number.
  for (size_t i = 0; i < FKEY_CODES.size(); ++i) {
    if (FKEY_CODES[i] == keycode) return FKey{static_cast<std::uint8_t>(13 + i)};
  }
  return std::nullopt;
}

// at() throws std::out_of_range when n lies outside 13 to 19.
std::int64_t FKey::keycode() const { return FKEY_CODES.at(static_cast<size_t>(n - 13)); }

std::vector<std::string> Hold::names() const {
  if (kind == Kind::Key) return {fkey_name(value)};
  std::vector<std::string> out;
  for (auto name : mods().names()) out.emplace_back(name);
  return out;
}

std::optional<std::string> Toggle::name() const {
  switch (kind) {
    case Kind::Off:
      return std::nullopt;
    case Kind::DoubleTap: {
      auto names = mods().names();
      // A double tap with no bits set has no name, the same as Off, so apply_capture saves it as
      // "off".
      if (names.empty()) return std::nullopt;
      // Only the first set modifier in table order is named.
      return std::string(names.front());
    }
    case Kind::Key:
      return fkey_name(value);
  }
  return std::nullopt;
}

Config config() {
  auto lock = CONFIG.read();
  if (lock.poisoned()) return DEFAULT_CONFIG;
  return *lock;
}

void set_config(Config cfg) {
  auto lock = CONFIG.write();
  if (lock.poisoned()) return;
  *lock = cfg;
}

std::string Hold::label() const { return kind == Kind::Key ? fkey_label(value) : mods().label(); }

std::string describe(const Config& cfg) {
  const std::string hold = cfg.hold.label();
  std::string toggle;
  switch (cfg.toggle.kind) {
    case Toggle::Kind::Off:
      toggle = "toggle off";
      break;
    case Toggle::Kind::DoubleTap:
      toggle = "double-tap " + cfg.toggle.mods().label();
      break;
    case Toggle::Kind::Key:
      toggle = "toggle " + fkey_label(cfg.toggle.value);
      break;
  }
  return "hold " + hold + " \u00B7 " + toggle;
}

std::string_view capture_kind_text(CaptureKind kind) { return kind == CaptureKind::Hold ? "hold" : "toggle"; }

bool CaptureEvent::operator==(const CaptureEvent& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Hold:
      return hold == other.hold;
    case Kind::Toggle:
      return toggle == other.toggle;
    case Kind::Rejected:
      // Reasons are compared by their text, and a null reason counts as an empty one.
      return std::string_view(reason ? reason : "") == std::string_view(other.reason ? other.reason : "");
    case Kind::Cancelled:
      return true;
  }
  return false;
}

bool Action::operator==(const Action& other) const {
  if (kind != other.kind) return false;
  // Actions other than Captured carry no data worth comparing, so their kinds alone decide.
  if (kind != Kind::Captured) return true;
  return capture_kind == other.capture_kind && event == other.event;
}

std::string_view action_name(const Action& action) {
  switch (action.kind) {
    case Action::Kind::Start:
      return "Start";
    case Action::Kind::Stop:
      return "Stop";
    case Action::Kind::Toggle:
      return "Toggle";
    case Action::Kind::Cancel:
      return "Cancel";
    case Action::Kind::Captured:
      return "Captured";
  }
  return "";
}

platform::Payload hotkeys_view(const Config& cfg) {
  platform::Payload view = platform::Payload::object();
  view["hold"] = cfg.hold.names();
  if (auto name = cfg.toggle.name()) {
    view["toggle"] = *name;
  } else {
    view["toggle"] = nullptr;
  }
  return view;
}

Config load_saved(const platform::AppHandle& app) {
  Config cfg{load_hold(app), load_toggle(app)};
  // One F key never serves both shortcuts: when the saved toggle is the hold key, the toggle is
  // turned off in memory only, and settings.json keeps its value.
  if (cfg.hold.kind == Hold::Kind::Key && cfg.toggle.is_key(FKey{cfg.hold.value})) cfg.toggle = Toggle::off();
  return cfg;
}

void apply_capture(const platform::AppHandle& app, CaptureKind kind, const CaptureEvent& event) {
  Config cfg = config();
  std::string_view result;
  const char* reason = nullptr;
  const char* warning = nullptr;

  // A conflict arises only between function keys: a hold capture of the current toggle key, or a
  // toggle capture of the current hold key.
  const bool hold_conflict = event.kind == CaptureEvent::Kind::Hold && event.hold.kind == Hold::Kind::Key &&
                             cfg.toggle.is_key(FKey{event.hold.value});
  const bool toggle_conflict = event.kind == CaptureEvent::Kind::Toggle &&
                               event.toggle.kind == Toggle::Kind::Key &&
                               cfg.hold.is_key(FKey{event.toggle.value});

  if (event.kind == CaptureEvent::Kind::Rejected) {
    result = "rejected";
    reason = event.reason;
  } else if (event.kind == CaptureEvent::Kind::Cancelled) {
    result = "cancelled";
  } else if (hold_conflict || toggle_conflict) {
    result = "rejected";
    reason = hold_conflict ? REASON_ALREADY_TOGGLE : REASON_ALREADY_HOLD;
  } else {
    // The field changed follows event.kind, while the setting written below is chosen by kind.
    Config next = cfg;
    if (event.kind == CaptureEvent::Kind::Hold) {
      next.hold = event.hold;
    } else {
      next.toggle = event.toggle;
    }
    util::Result<void> saved = [&]() -> util::Result<void> {
      if (kind == CaptureKind::Hold) return model::write_setting(app, "holdChord", next.hold.names());
      auto name = next.toggle.name();
      return model::write_setting(app, "toggleKey", name ? *name : std::string("off"));
    }();
    // On a failed write, cfg stays the copy read at the start and the capture is reported as
    // rejected with REASON_SAVE_FAILED.
    if (saved.ok()) {
      result = "saved";
      cfg = next;
      if (is_brightness_key(event)) warning = BRIGHTNESS_WARNING;
    } else {
      result = "rejected";
      reason = REASON_SAVE_FAILED;
    }
  }

  // Runs for every outcome; a rejected or cancelled capture writes back the copy read at the
  // start.
  set_config(cfg);
  app_log(app, "hotkey: capture " + std::string(capture_kind_text(kind)) + " " + std::string(result) + " \u2192 " +
                   describe(cfg));

  platform::Payload payload = platform::Payload::object();
  payload["kind"] = capture_kind_text(kind);
  payload["result"] = result;
  payload["reason"] = reason ? platform::Payload(reason) : platform::Payload(nullptr);
  payload["warning"] = warning ? platform::Payload(warning) : platform::Payload(nullptr);
  // The view shows both shortcuts as they stand after the outcome, so the pages can redraw from
  // the payload alone.
  payload["hotkeys"] = hotkeys_view(cfg);
  (void)app.emit("hotkey-capture", payload);
}

}  // namespace hotkey
