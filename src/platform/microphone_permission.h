// The microphone authorisation of this application, as the system reports it,
// and the system's prompt. On a Linux desktop there is no per-application
// microphone permission: the backend always answers "authorised"
// (platform/linux/microphone_permission.h).
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  // The raw authorisation: 0 never asked, 1 restricted, 2 denied,
  // 3 authorised; any other value is passed on as it is. Any thread; never
  // asks the user.
  virtual std::int64_t authorization_status() = 0;
  // Asks the user; returns at once. `answered` runs exactly once, later, on
  // a thread of the system's choosing.
  virtual void request_access(std::function<void(bool granted)> answered) = 0;
};

}  // namespace platform
