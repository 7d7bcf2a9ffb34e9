// The keyboard as the X server sees it, on an X connection of the test's own:
// keys held on the keyboard's own device (as a user holds them) or on XTest's
// device (as xdotool, or any program that posts keys, holds them). Shared by
// the desktop tests of the paste and of the key listener.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <map>
#include <string>
#include <vector>

namespace x_keyboard {

class Keyboard {
 public:
  enum class Device { Keyboard, XTest };

  Keyboard() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    int major = 2, minor = 2, count = 0;
    XIQueryVersion(display_, &major, &minor);
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    // The desktop's one master keyboard, which our keys go to.
    int core = -1;
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XIMasterKeyboard) core = devices[i].deviceid;
    }
    for (int i = 0; i < count; ++i) {
      if (devices[i].use != XISlaveKeyboard) continue;
      const bool xtest = std::string(devices[i].name).find("XTEST") != std::string::npos;
      XDevice* device = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
      if (!device) continue;
      names_[device] = devices[i].name;
      if (devices[i].attachment == core) (xtest ? xtest_ : keyboard_) = device;
    }
    XIFreeDeviceInfo(devices);
  }
  ~Keyboard() {
    for (auto& [device, name] : names_) XCloseDevice(display_, device);
    if (display_) XCloseDisplay(display_);
  }
  bool ready() const { return keyboard_ && xtest_; }

  void press(Device on, KeySym key, bool down) {
    XTestFakeDeviceKeyEvent(display_, on == Device::XTest ? xtest_ : keyboard_, XKeysymToKeycode(display_, key),
                            down, nullptr, 0, CurrentTime);
    XSync(display_, False);
  }

  // The modifiers of the core keyboard's state, as our keys get them.
  unsigned modifiers() {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return state.base_mods;
  }

  bool holds(Device on, KeySym key) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    for (const auto& down : keys_down(on == Device::XTest ? xtest_ : keyboard_)) {
      if (down == code) return true;
    }
    return false;
  }

  // Every key down, on the core keyboard and on each device: "<device> <key>".
  std::vector<std::string> down_anywhere() {
    std::vector<std::string> found;
    char core[32] = {};
    XQueryKeymap(display_, core);
    for (int code = 0; code < 256; ++code) {
      if (core[code / 8] & (1 << (code % 8))) found.push_back("core " + std::to_string(code));
    }
    for (auto& [device, name] : names_) {
      for (const int code : keys_down(device)) found.push_back(name + " " + std::to_string(code));
    }
    return found;
  }

 private:
  std::vector<int> keys_down(XDevice* device) {
    std::vector<int> down;
    XDeviceState* state = device ? XQueryDeviceState(display_, device) : nullptr;
    if (!state) return down;
    XInputClass* item = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (item->c_class == KeyClass) {
        const auto* keys = reinterpret_cast<XKeyState*>(item);
        for (int code = 0; code < keys->num_keys && code < 256; ++code) {
          if (keys->keys[code / 8] & (1 << (code % 8))) down.push_back(code);
        }
      }
      item = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(item) + item->length);
    }
    XFreeDeviceState(state);
    return down;
  }

  Display* display_;
  XDevice* keyboard_ = nullptr;
  XDevice* xtest_ = nullptr;
  std::map<XDevice*, std::string> names_;
};

}  // namespace x_keyboard
