/*
 * Forwards each message of the update bridge unchanged to app_log.
 */
#include "updater/log.h"

#include "logging/logging.h"

namespace updater {

void log(const platform::AppHandle& app, std::string_view message) { app_log(app, message); }

}  // namespace updater
