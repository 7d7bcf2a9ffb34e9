// Raw key events that the paste posts and that the process's key listener
// must not report.
//
// The paste types Control+V and Return, and while its keys go down it lets go
// of the modifier keys the user holds and presses them again afterwards
// (xtest_keys.cpp). The X server reports those events like any other, but
// the user typed none of them: a listener that saw them would count a Shift
// held across the paste's Return as two taps, take the paste's V for a key
// that cancels the chord the user holds for the next take, and the paste's
// Control beside an Alt the user holds for the Control+Alt chord. So just
// before it sends each of its events, the synthesiser sends each listener of
// the process on its display a message that names the event
// (device, key, direction); the listener notes it and drops the next raw event
// that matches (x11_key_source.cpp). The message and the event leave on one
// connection, so the listener receives the message after every key event the
// server handled before it and before ours: a key event of the user's from
// before is never taken for ours, however far the listener has fallen behind.
// A note that no event comes to take (the device went away) lapses after
// `kLapse`, so that it can swallow a later key of the user's only within that
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

// Xlib's types, declared as Xlib declares them.
struct _XDisplay;
union _XEvent;

namespace platform::x11 {

// One raw key event as XInput 2 reports it to a listener of the master
// devices.
struct RawKey {
  int device = 0;  // the slave device it comes from (XIRawEvent::sourceid)
  std::uint32_t code = 0;
  bool press = false;
  bool operator==(const RawKey&) const = default;
};

// The events one listener was told of and has not met yet. Its thread only.
class HiddenKeys {
 public:
  using Clock = std::chrono::steady_clock;
  // Generous against a listener thread held up between the message and the
  // event, which the server sends together.
  static constexpr std::chrono::milliseconds kLapse{2000};

  void note(const RawKey& key, Clock::time_point now = Clock::now());
  // Whether `key` is an event noted within `kLapse` (the oldest such note is
  // used up).
  bool take(const RawKey& key, Clock::time_point now = Clock::now());

 private:
  struct Note {
    RawKey key;
    Clock::time_point at;
  };
  std::deque<Note> notes_;  // oldest first
};

// A listener's window for the messages, on the listener's connection, made
// known to the process for as long as it lives (the connection's end removes
// the window itself).
class HideMessages {
 public:
  explicit HideMessages(_XDisplay* display);
  ~HideMessages();
  HideMessages(const HideMessages&) = delete;
  HideMessages& operator=(const HideMessages&) = delete;

  // The event that a message to this window names; none for any other event.
  std::optional<RawKey> read(const _XEvent& event) const;

 private:
  unsigned long window_ = 0;
  unsigned long type_ = 0;  // the messages' atom
};

// Tells every listener of this process on `display`'s display that `key` is
// about to be sent on `display`. Call it with that connection's errors
// ignored: a listener may have gone meanwhile.
void hide(_XDisplay* display, const RawKey& key);

}  // namespace platform::x11
