// Whether this process may type into other applications. On X11 that is
// whether the display offers the XTest extension
// (platform/linux/xtest_keys.h). Asking never prompts the user.
#pragma once

namespace platform {

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool is_trusted() = 0;
};

}  // namespace platform
