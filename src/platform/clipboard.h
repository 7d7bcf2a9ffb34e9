// The system clipboard, as the paste writes it: one text replaces whatever it
// held. The desktop backend writes the CLIPBOARD selection through GTK
// (platform/linux/gtk_clipboard.h); the tests use fakes/fake_desktop.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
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
  // Main thread. Puts the whole text on the clipboard in place of what it
  // held, unchanged (line breaks included).
  virtual ClipboardWrite write_text(std::string_view text) = 0;

  // Main thread. Runs `served` once, on the main thread, the next time
  // another application fetches the text written (not the clipboard
  // manager, which fetches every text to keep it); a later call replaces it
  // and an empty function stops waiting. The paste types Return only once
  // the target has the text, since a target may handle the key before an
  // answer that comes late.
  virtual void when_served(std::function<void()> served) = 0;

  // Main thread. Runs `taken` once, on the main thread, when another
  // application takes the clipboard over from the text written (a clipboard
  // manager may, to keep it): from then on that application answers who
  // asks for the clipboard's text, not us. A later call replaces it and an
  // empty function stops watching.
  virtual void when_taken(std::function<void()> taken) = 0;

  // Main thread. Asks whoever holds the clipboard now for its text and hands
  // the answer to `read` once, on the main thread: none when it has no text
  // or does not answer within `bound`.
  virtual void read_text(std::chrono::milliseconds bound,
                         std::function<void(std::optional<std::string>)> read) = 0;
};

}  // namespace platform
