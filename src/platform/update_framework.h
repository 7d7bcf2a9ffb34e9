// The application bundle's information entries and the software-update
// framework that ships inside the bundle, loaded at run time. A Linux build
// has neither (platform/linux/update_framework.h): the update bridge then
// runs as a development build.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace platform {

// The framework's updater controller. It lives for the rest of the process.
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  // Starts the controller's updater (its scheduled checks); the framework's
  // error text on failure.
  virtual util::Result<void> start_updater() = 0;
  // A check for updates that the user asked for; the framework shows its own
  // dialogs.
  virtual void check_for_updates() = 0;
};

// A framework bundle opened from a path.
class FrameworkBundle {
 public:
  virtual ~FrameworkBundle() = default;
  virtual bool load() = 0;
  // Whether a class of that name is registered (after load).
  virtual bool has_class(std::string_view name) = 0;
  // A controller of the named class; none when creation fails.
  virtual std::shared_ptr<UpdateController> create_controller(std::string_view class_name, bool start_updater) = 0;
};

class UpdateFramework {
 public:
  virtual ~UpdateFramework() = default;
  // The value under `key` in the bundle's information entries, of whatever
  // kind it is; none when the key is missing.
  virtual std::optional<nlohmann::json> info_value(std::string_view key) = 0;
  // The bundle's private frameworks folder as the system gives it (bytes,
  // not necessarily UTF-8); none when it has none.
  virtual std::optional<std::string> private_frameworks_path() = 0;
  // The bundle at `path`; none when there is no bundle there.
  virtual std::shared_ptr<FrameworkBundle> bundle_at(std::string_view path) = 0;
  // Brings the application to the front, before the framework's dialogs.
  virtual void activate_application() = 0;
};

}  // namespace platform
