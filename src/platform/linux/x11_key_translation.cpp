#include "platform/linux/x11_key_translation.h"

#include <X11/keysym.h>

#include "hotkey/shortcut.h"

namespace platform::x11 {
namespace {

// The modifier flag of a symbol; 0 for a key that is no modifier.
std::uint64_t modifier_flag(std::uint32_t sym) {
  switch (sym) {
    case XK_Control_L:
    case XK_Control_R:
      return hotkey::FLAG_CONTROL;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
      return hotkey::FLAG_OPTION;
    case XK_Shift_L:
    case XK_Shift_R:
      return hotkey::FLAG_SHIFT;
    case XK_Super_L:
    case XK_Super_R:
      return hotkey::FLAG_COMMAND;
    case FN_KEYSYM:
      return hotkey::FLAG_FN;
    default:
      return 0;
  }
}

// The code of an ordinary key: the shortcuts' code of F13..F19, or one that
// can never equal any of those.
std::int64_t key_code(std::uint32_t sym, std::uint32_t keycode) {
  if (sym >= XK_F13 && sym <= XK_F19) {
    return hotkey::FKey{static_cast<std::uint8_t>(13 + (sym - XK_F13))}.keycode();
  }
  return OTHER_KEY_BASE + keycode;
}

}  // namespace

std::optional<KeyTapEvent> KeyTranslator::press(std::uint32_t keycode, bool repeat) {
  if (keycode >= down_.size()) return std::nullopt;
  Down& key = down_[keycode];
  if (key.role != Role::Up) {
    // Already down: only ordinary keys repeat.
    if (key.role == Role::Key) return KeyTapEvent::key_down(key.code, 1);
    return std::nullopt;
  }
  const std::uint32_t sym = keymap_[keycode];
  if (const std::uint64_t flag = modifier_flag(sym)) {
    key = Down{Role::Modifier, flag, 0};
    return KeyTapEvent::flags_changed(flags());
  }
  if (sym == XK_Caps_Lock) {
    key = Down{Role::Lock, 0, 0};
    return KeyTapEvent::flags_changed(flags());
  }
  key = Down{Role::Key, 0, key_code(sym, keycode)};
  return KeyTapEvent::key_down(key.code, repeat ? 1 : 0);
}

std::optional<KeyTapEvent> KeyTranslator::release(std::uint32_t keycode) {
  if (keycode >= down_.size()) return std::nullopt;
  const Down key = down_[keycode];
  down_[keycode] = Down{};
  switch (key.role) {
    case Role::Up:
    case Role::Lock:
      return std::nullopt;
    case Role::Modifier:
      return KeyTapEvent::flags_changed(flags());
    case Role::Key:
      return KeyTapEvent::key_up(key.code);
  }
  return std::nullopt;
}

std::uint64_t KeyTranslator::flags() const {
  std::uint64_t out = 0;
  for (const Down& key : down_) {
    if (key.role == Role::Modifier) out |= key.flag;
  }
  return out;
}

}  // namespace platform::x11
