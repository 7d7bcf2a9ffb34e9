// Posting keys on X11 through the XTest extension.
//
// The synthesisers post on one X connection of their own, opened for the
// first paste and kept for the next (opening one costs a millisecond or
// more); each releases the keys it still holds when discarded. Its events
// reach the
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
#include <memory>
#include <optional>

#include "platform/accessibility.h"
#include "platform/key_synth.h"

// Xlib's display, without Xlib's macros in every file that includes this.
struct _XDisplay;

namespace platform::gtk {

// The text when the keyboard has no key that could be made to type "v".
inline constexpr std::string_view kNoKeyForV =
    "the keyboard layout has no key that types \"v\" and no key at the V position to give it";

class XTestKeyInput : public KeyInput {
 public:
  // `note`: the file that notes a changed V-position key while it stands
  // (in the data folder); none keeps no note.
  explicit XTestKeyInput(std::optional<std::filesystem::path> note = std::nullopt);

  // Main thread.
  util::Result<std::unique_ptr<KeySynthesizer>> create_synthesizer() override;

  // Puts back the V-position key that a process killed during its paste left
  // holding "v", as the note says, when it is the key of this display and
  // still holds only "v"; then removes the note. Call it at start, before
  // any paste, in the one instance that runs.
  void undo_left_change();

  // The synthesisers' connection; closed when the last holder lets go.
  struct Connection {
    explicit Connection(_XDisplay* opened) : display(opened) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    _XDisplay* display;
    // Looked up at the first paste: XInput's major opcode (-1 without
    // XInput 2) and XTest's own keyboard device (-1 when unknown).
    bool input_looked_up = false;
    int input_opcode = -1;
    int xtest_device = -1;
  };

 private:
  std::optional<std::filesystem::path> note_;
  std::shared_ptr<Connection> connection_;
};

// Trusted when the display offers the XTest extension, asked on a connection
// of its own that is opened on the first check and kept. Main thread.
class XTestAccessibility : public Accessibility {
 public:
  XTestAccessibility() = default;
  ~XTestAccessibility() override;
  XTestAccessibility(const XTestAccessibility&) = delete;
  XTestAccessibility& operator=(const XTestAccessibility&) = delete;
  bool is_trusted() override;

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace platform::gtk
