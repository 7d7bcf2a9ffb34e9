// The system clipboard, as the paste writes it: one text replaces whatever it
// held. The desktop backend writes the CLIPBOARD selection through GTK
// (platform/linux/gtk_clipboard.h); the tests use fakes/fake_desktop.h.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

enum class ClipboardWrite {
  Written,
  NoClipboard,   // there is no clipboard to write to; its contents are untouched
  WriteRefused,  // the clipboard was cleared, then refused the text
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Main thread. Clears the clipboard and puts the whole text on it,
  // unchanged (line breaks included).
  virtual ClipboardWrite write_text(std::string_view text) = 0;

  // Main thread. Runs `served` once, on the main thread, the next time
  // another application fetches the text written; a later call replaces it
  // and an empty function stops waiting. The paste types Return only once
  // the target has the text, since a target may handle the key before an
  // answer that comes late.
  virtual void when_served(std::function<void()> served) = 0;
};

}  // namespace platform
