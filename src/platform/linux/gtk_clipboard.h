// The clipboard on the Linux desktop: the CLIPBOARD selection, owned through
// GTK by the main thread, which serves its contents to other applications
// while the GTK loop runs. The contents stay ours until another application
// takes the selection; when the loop ends, a clipboard manager that runs
// gets them, so that they outlive the process.
#pragma once

#include <functional>
#include <memory>

#include "platform/clipboard.h"

namespace platform::gtk {

class SystemClipboard : public Clipboard {
 public:
  SystemClipboard();
  ~SystemClipboard() override;
  // Main thread only, with GTK initialised on the default display.
  ClipboardWrite write_text(std::string_view text) override;
  void when_served(std::function<void()> served) override;
  void when_taken(std::function<void()> taken) override;
  void read_text(std::chrono::milliseconds bound, std::function<void(std::optional<std::string>)> read) override;

  // Who waits on the contents written last; shared with the contents GTK
  // holds, which may outlive this object.
  struct Watchers;

 private:
  std::shared_ptr<Watchers> watchers_;
};

}  // namespace platform::gtk
