// Posting keys on X11 through the XTest extension.
//
// Each synthesiser opens an X connection of its own and closes it when
// discarded, after releasing the keys it still holds. The key that types
// "v" is looked up in the keyboard mapping of the active layout group
// (the last key code that gives "v" without modifiers). When the layout has
// none (a Cyrillic or Greek layout on its own), the key at the V position
// (XKB key name <AB04>) is given the symbol "v" for the paste and its mapping
// is restored when the synthesiser is discarded: a GTK target pastes only on
// a key whose symbol is "v", a browser that read the keymap at its start
// only on the V position's key code, and the remapped key satisfies both.
// Without an <AB04> key a key code that has no symbols is used instead.
#pragma once

#include "platform/accessibility.h"
#include "platform/key_synth.h"

namespace platform::gtk {

// The text when the keyboard has no key that could be made to type "v".
inline constexpr std::string_view kNoKeyForV =
    "the keyboard layout has no key that types \"v\" and no free key to give it";

class XTestKeyInput : public KeyInput {
 public:
  util::Result<std::unique_ptr<KeySynthesizer>> create_synthesizer() override;
};

// Trusted when the display offers the XTest extension (asked on a short
// connection of its own).
class XTestAccessibility : public Accessibility {
 public:
  bool is_trusted() override;
};

}  // namespace platform::gtk
