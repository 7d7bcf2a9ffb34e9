// Posting key events to the focused application, as if typed.
//
// `KeyInput` is the service; it makes one `KeySynthesizer` per paste, which
// is discarded at the paste's end. Discarding it releases every key it still
// holds and undoes any change it made to the keyboard mapping. The desktop
// backend posts through XTest on a display connection of the synthesiser's
// own (platform/linux/xtest_keys.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace platform {

enum class Key {
  Control,  // the paste chord's modifier
  V,        // the key that types "v" in the current keyboard layout
  Return,
};

std::string_view key_name(Key key);

// The synthesiser's own failure texts.
inline constexpr std::string_view kNotPermitted = "the application does not have the permission to simulate input";
inline constexpr std::string_view kNoEventSource = "failed creating event source";
inline constexpr std::string_view kPressFailed = "failed creating event to press the key";
inline constexpr std::string_view kReleaseFailed = "failed creating event to release the key";

// The whole error texts: "no connection could be established: (<why>)" and
// "simulating input failed: (<why>)".
inline std::string connection_error(std::string_view why) {
  return "no connection could be established: (" + std::string(why) + ")";
}
inline std::string input_error(std::string_view why) { return "simulating input failed: (" + std::string(why) + ")"; }

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;
  // Each key event carries the modifiers the synthesiser holds down at that
  // moment. Errors: input_error(kPressFailed) / input_error(kReleaseFailed)
  // (the event was not posted).
  virtual util::Result<void> press(Key key) = 0;
  virtual util::Result<void> release(Key key) = 0;
};

class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // Main thread. Errors: kNotPermitted when the process may not post keys,
  // connection_error(kNoEventSource) when there is no way to post them, or a
  // sentence of the backend's own when the layout leaves no key that could
  // type "v".
  virtual util::Result<std::unique_ptr<KeySynthesizer>> create_synthesizer() = 0;
};

}  // namespace platform
