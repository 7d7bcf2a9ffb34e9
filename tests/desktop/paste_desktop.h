// What the paste's desktop test and benchmark share: the real shell with the
// Linux paste services installed and no windows of its own, a small GTK
// window with one focused multi-line text field to paste into, and helpers
// that run commands and wait for conditions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clipboard.h"
#include "platform/key_synth.h"
#include "platform/linux/gtk_shell.h"

namespace paste_desktop {

// A GtkShell with no windows, the X11 clipboard, key input and accessibility
// installed as the application installs them (`keys` and `clipboard` in
// place of the key input and the clipboard when given). Exits the process
// with 101 when there is no display.
std::shared_ptr<platform::gtk::GtkShell> build_shell(std::shared_ptr<platform::KeyInput> keys = nullptr,
                                                     std::shared_ptr<platform::Clipboard> clipboard = nullptr);

// A top-level window holding one multi-line text field. Main thread only.
class TextWindow {
 public:
  TextWindow();
  ~TextWindow();
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;

  std::string text() const;
  void clear();
  std::uint64_t xid() const;
  // The window is the active one and the field has the keyboard focus.
  bool focused() const;
  // Runs after every change of the field's text.
  void on_change(std::function<void()> callback);

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

// Runs a shell command; its standard output, or none when it failed.
std::optional<std::string> run_command(const std::string& command);

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30));

// Activates the window through the window manager and waits until its field
// has the focus.
bool focus(platform::gtk::GtkShell& shell, TextWindow& window);

}  // namespace paste_desktop
