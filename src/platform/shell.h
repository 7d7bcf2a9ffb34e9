// The seam between the application's logic and the desktop it runs on.
//
// Logic never talks to GTK, X11 or PulseAudio directly: it reaches the
// desktop through a `Shell`, held by an `AppHandle` that every thread can
// copy. The real desktop backend lives in platform/linux; the tests use
// fakes that record what the logic asked for.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace platform {

// Event payloads and command replies keep their keys in the order they were
// written, which is the order the pages are documented to receive them in.
using Payload = nlohmann::ordered_json;

class Shell {
 public:
  virtual ~Shell() = default;

  // The per-application data directory; an error text when it cannot be
  // resolved (no home directory).
  virtual util::Result<std::filesystem::path> app_data_dir() = 0;

  // Sends an event with a JSON payload to every page.
  virtual util::Result<void> emit(std::string_view event, const Payload& payload) = 0;

  // Managed state: one value per type, registered once, shared by every
  // holder of the handle.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(states_mutex_);
    states_.emplace(std::type_index(typeid(T)), std::move(value));
  }

  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A cheap, copyable reference to the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  Shell& shell() const { return *shell_; }

  template <class T>
  std::shared_ptr<T> state() const {
    return shell_->state<T>();
  }

  util::Result<std::filesystem::path> app_data_dir() const { return shell_->app_data_dir(); }
  util::Result<void> emit(std::string_view event, const Payload& payload) const {
    return shell_->emit(event, payload);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace platform
