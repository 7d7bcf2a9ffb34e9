// The update framework on Linux: there is no application bundle, so no
// information entries, no frameworks folder and no framework. The update
// bridge then runs as a development build.
#pragma once

#include "platform/update_framework.h"

namespace platform::gtk {

class NoUpdateFramework : public UpdateFramework {
 public:
  std::optional<nlohmann::json> info_value(std::string_view) override { return std::nullopt; }
  std::optional<std::string> private_frameworks_path() override { return std::nullopt; }
  std::shared_ptr<FrameworkBundle> bundle_at(std::string_view) override { return nullptr; }
  void activate_application() override {}
};

}  // namespace platform::gtk
