// The clipboard on the Linux desktop: the CLIPBOARD selection, owned through
// GTK by the main thread, which serves its contents to other applications
// while the GTK loop runs. The contents stay ours until another application
// takes the selection.
#pragma once

#include "platform/clipboard.h"

namespace platform::gtk {

class SystemClipboard : public Clipboard {
 public:
  // Main thread only, with GTK initialised on the default display.
  ClipboardWrite write_text(std::string_view text) override;
};

}  // namespace platform::gtk
