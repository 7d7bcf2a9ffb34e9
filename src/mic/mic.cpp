/*
 * check_at_ready is the path that uses the rest. It reads the status, logs it, and then emits the
 * no-access text, calls request, or does nothing. The callback from request later reaches
 * mic_request_completion. With no MicrophonePermission service in the app state, status reports
 * Unknown(-1) and request returns without prompting.
 */
#include "mic/mic.h"

#include "logging/logging.h"
#include "platform/microphone_permission.h"

namespace mic {

std::string to_string(const Status& status) {
  switch (status.kind) {
    case Status::NotDetermined:
      return "NotDetermined";
    case Status::Restricted:
      return "Restricted";
    case Status::Denied:
      return "Denied";
    case Status::Authorized:
      return "Authorized";
    case Status::Unknown:
      break;
  }
  // Unknown leaves the switch so the system's raw value is shown; for example, from_raw(7) prints
  // "Unknown(7)".
  return "Unknown(" + std::to_string(status.raw) + ")";
}

Status status(const platform::AppHandle& app) {
  auto permission = app.state<platform::MicrophonePermission>();
  if (!permission) return Status::unknown(-1);
  return Status::from_raw(permission->authorization_status());
}

void request(const platform::AppHandle& app) {
  auto permission = app.state<platform::MicrophonePermission>();
  if (!permission) return;
  // The answer holds its own handle; it goes when the system lets go of it.
  permission->request_access([app](bool granted) { mic_request_completion(app, granted); });
}

void mic_request_completion(const platform::AppHandle& app, bool granted) {
  app_log(app, std::string("mic: prompt answered granted=") + (granted ? "true" : "false"));
  // The result of emit is discarded, so a failed emit goes unnoticed; a grant only logs.
  if (!granted) (void)app.emit("error", platform::Payload(std::string(NO_ACCESS_TEXT)));
}

void check_at_ready(const platform::AppHandle& app) {
  const Status s = status(app);
  app_log(app, "mic: authorization " + to_string(s));
  switch (s.kind) {
    case Status::Restricted:
    case Status::Denied:
      (void)app.emit("error", platform::Payload(std::string(NO_ACCESS_TEXT)));
      break;
    case Status::NotDetermined:
      request(app);
      break;
    case Status::Authorized:
    // Neither an authorised nor an unreadable status prompts the user or reports an error.
    case Status::Unknown:
      break;
  }
}

}  // namespace mic
