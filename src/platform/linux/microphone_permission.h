// Microphone permission on a Linux desktop: a desktop session has no
// per-application microphone permission, so access is always granted.
#pragma once

#include "platform/microphone_permission.h"

namespace platform::gtk {

class OpenMicrophone : public MicrophonePermission {
 public:
  std::int64_t authorization_status() override { return 3; }
  // There is nobody to ask: the answer is yes, given on the calling thread.
  void request_access(std::function<void(bool granted)> answered) override { answered(true); }
};

}  // namespace platform::gtk
