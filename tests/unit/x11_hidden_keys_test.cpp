// A listener's notes of the raw key events it must not report: which event a
// note takes, and how long it waits for it.
#include "platform/linux/x11_hidden_keys.h"

#include <gtest/gtest.h>

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr RawKey SHIFT_UP{7, 50, false};
const HiddenKeys::Clock::time_point T0{};

TEST(HiddenKeys, ANoteTakesOneEventOfTheSameDeviceKeyAndDirection) {
  HiddenKeys keys;
  keys.note(SHIFT_UP, T0);
  keys.note(SHIFT_UP, T0);
  for (const RawKey& other : {RawKey{5, 50, false}, RawKey{7, 62, false}, RawKey{7, 50, true}}) {
    EXPECT_FALSE(keys.take(other, T0 + 1ms)) << other.device << " " << other.code << " " << other.press;
  }
  // Two notes, two events; the third is the user's.
  EXPECT_TRUE(keys.take(SHIFT_UP, T0 + 1ms));
  EXPECT_TRUE(keys.take(SHIFT_UP, T0 + 1ms));
  EXPECT_FALSE(keys.take(SHIFT_UP, T0 + 1ms));
}

TEST(HiddenKeys, ANoteLapsesAfterItsBoundAndThenSwallowsNothing) {
  HiddenKeys keys;
  keys.note(SHIFT_UP, T0);
  EXPECT_TRUE(keys.take(SHIFT_UP, T0 + HiddenKeys::kLapse));

  keys.note(SHIFT_UP, T0);
  EXPECT_FALSE(keys.take(SHIFT_UP, T0 + HiddenKeys::kLapse + 1ms));

  // Of an old note and a newer one, the newer still takes its event.
  keys.note(SHIFT_UP, T0);
  keys.note(SHIFT_UP, T0 + 1500ms);
  EXPECT_TRUE(keys.take(SHIFT_UP, T0 + 2500ms));
  EXPECT_FALSE(keys.take(SHIFT_UP, T0 + 2500ms));
}

}  // namespace
}  // namespace platform::x11
