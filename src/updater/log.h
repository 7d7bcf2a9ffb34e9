#pragma once

#include <string_view>

#include "platform/shell.h"

namespace updater {

// Logs one message of the update bridge, as app_log does.
void log(const platform::AppHandle& app, std::string_view message);

}  // namespace updater
