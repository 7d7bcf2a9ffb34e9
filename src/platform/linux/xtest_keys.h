// Posting keys on X11 through the XTest extension.
//
// Each synthesiser opens an X connection of its own and closes it when
// discarded, after releasing the keys it still holds. Its events reach the
// server together, once it holds no key: a press waits for its release. The
// key that types "v" is looked up in the keyboard mapping of the active
// layout group (the last key code that gives "v" without modifiers). When the
// layout has none (a Cyrillic or Greek layout on its own), the key at the V position
// (XKB key name <AB04>) is given the symbol "v" for the paste and its mapping
// is restored when the synthesiser is discarded: a GTK target pastes only on
// a key whose symbol is "v", a browser that read the keymap at its start
// only on the V position's key code, and the remapped key satisfies both.
// Without an <AB04> key, key code 55 is the V position; with no such code the
// synthesiser cannot be made. While the key is changed a note in the data
// folder says so, for the next start to undo when the process was killed
// before it could.
//
// Modifier keys that the user holds are let go while the synthesiser's keys
// go down and pressed again afterwards, so that our keys carry only our own
// modifiers; they are looked at right before the keys go out, so a modifier
// pressed between our Control and our V is let go too. The process's own key
// listener sees none of this: neither our keys nor the letting go and
// pressing again.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/accessibility.h"
#include "platform/key_synth.h"

namespace platform::gtk {

// The text when the keyboard has no key that could be made to type "v".
inline constexpr std::string_view kNoKeyForV =
    "the keyboard layout has no key that types \"v\" and no key at the V position to give it";

class XTestKeyInput : public KeyInput {
 public:
  // `note`: the file that notes a changed V-position key while it stands
  // (in the data folder); none keeps no note.
  explicit XTestKeyInput(std::optional<std::filesystem::path> note = std::nullopt);

  util::Result<std::unique_ptr<KeySynthesizer>> create_synthesizer() override;

  // Puts back the V-position key that a process killed during its paste left
  // holding "v", as the note says, when it is the key of this display and
  // still holds only "v"; then removes the note. Call it at start, before
  // any paste, in the one instance that runs.
  void undo_left_change();

 private:
  std::optional<std::filesystem::path> note_;
};

// Trusted when the display offers the XTest extension (asked on a short
// connection of its own).
class XTestAccessibility : public Accessibility {
 public:
  bool is_trusted() override;
};

}  // namespace platform::gtk
