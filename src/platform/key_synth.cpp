/*
 * Gives each Key a short text name, and "?" for any value outside the enum.
 */
#include "platform/key_synth.h"

namespace platform {

std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control:
      return "Control";
    case Key::V:
      return "v";
    case Key::Return:
      return "Return";
  }
  return "?";
}

}  // namespace platform
