#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace platform {

// The per-user data directory of the application with this bundle
// identifier: $XDG_DATA_HOME (when it is an absolute path), else
// $HOME/.local/share, joined with the identifier. Fails only when no home
// directory can be found.
util::Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

}  // namespace platform
