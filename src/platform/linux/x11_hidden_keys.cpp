/*
 * Hands keys that are to be hidden from one X connection to others as client messages. Each
 * HideMessages makes an input-only window and records it, with its message atom, in a process-wide
 * list keyed by display name. hide sends a message to every recorded window on the same display,
 * and the receiving side turns the message back into a RawKey with read. HiddenKeys keeps the keys
 * noted this way for kLapse, and take uses up one matching note.
 */
#include "platform/linux/x11_hidden_keys.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace platform::x11 {
namespace {

// The listeners' windows, by display name.
struct Listener {
  std::string display;
  unsigned long window;
  unsigned long type;
};

struct Listeners {
  std::mutex mutex;
  std::vector<Listener> all;
};

Listeners& listeners() {
  // Never destroyed: a listener thread may still end while the process exits.
  static Listeners& listeners = *new Listeners();
  return listeners;
}

}  // namespace

void HiddenKeys::note(const RawKey& key, Clock::time_point now) { notes_.push_back({key, now}); }

bool HiddenKeys::take(const RawKey& key, Clock::time_point now) {
  while (!notes_.empty() && now - notes_.front().at > kLapse) notes_.pop_front();
  const auto found = std::find_if(notes_.begin(), notes_.end(), [&](const Note& note) { return note.key == key; });
  if (found == notes_.end()) return false;
  notes_.erase(found);
  return true;
}

HideMessages::HideMessages(Display* display) {
  type_ = XInternAtom(display, "_QUORRAVELINE_HIDE_KEY", False);
  XSetWindowAttributes none{};
  // A 1×1 window at -1,-1 that takes no input and is not mapped here; it serves only as the
  // address for messages.
  window_ = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                          CopyFromParent, 0, &none);
  // The window is there before anyone may send to it.
  XSync(display, False);
  Listeners& known = listeners();
  std::lock_guard lock(known.mutex);
  known.all.push_back({DisplayString(display), window_, type_});
}

HideMessages::~HideMessages() {
  Listeners& known = listeners();
  std::lock_guard lock(known.mutex);
  // The listener is matched by its window id, under the same mutex that hide takes to copy the
  // list.
  std::erase_if(known.all, [&](const Listener& listener) { return listener.window == window_; });
}

std::optional<RawKey> HideMessages::read(const XEvent& event) const {
  if (event.type != ClientMessage || event.xclient.window != window_ || event.xclient.message_type != type_ ||
      event.xclient.format != 32) {
    return std::nullopt;
  }
  const long* data = event.xclient.data.l;
  return RawKey{static_cast<int>(data[0]), static_cast<std::uint32_t>(data[1]), data[2] != 0};
}

void hide(Display* display, const RawKey& key) {
  // The matching listeners are copied under the mutex and sent to outside it, so the lock is not
  // held during the sends.
  std::vector<Listener> to;
  {
    Listeners& known = listeners();
    std::lock_guard lock(known.mutex);
    const std::string name = DisplayString(display);
    for (const Listener& listener : known.all) {
      if (listener.display == name) to.push_back(listener);
    }
  }
  for (const Listener& listener : to) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = listener.window;
    message.xclient.message_type = listener.type;
    message.xclient.format = 32;
    message.xclient.data.l[0] = key.device;
    message.xclient.data.l[1] = static_cast<long>(key.code);
    message.xclient.data.l[2] = key.press ? 1 : 0;
    // No event mask: it goes to the window's own client, the listener.
    XSendEvent(display, listener.window, False, NoEventMask, &message);
  }
}

}  // namespace platform::x11
