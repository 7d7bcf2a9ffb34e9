/*
 * Loads the update framework bundled with the application once, publishes its controller and sends
 * menu checks to it. start reads the feed and the signing key from the bundle's information
 * entries. It then goes from the private frameworks folder to the framework bundle, loads it,
 * creates a controller and hands off to start_on_main. keeper owns the controller through a
 * shared_ptr, while CONTROLLER holds a plain pointer that any function can read without a lock.
 * check_for_updates posts check_on_main when a controller exists, and otherwise emits the
 * development-build notice.
 */
#include "updater/updater.h"

#include <memory>
#include <mutex>

#include "updater/log.h"
#include "util/utf8.h"

namespace updater {

// Read without a lock by every entry point; the object it points at is owned by keeper.
std::atomic<platform::UpdateController*> CONTROLLER{nullptr};
// Set only from start_on_main's result, so a failed start leaves it false and a later
// start_on_main tries again.
std::atomic<bool> STARTED{false};

namespace {

// Keeps the object behind CONTROLLER alive.
std::mutex keeper_mutex;
// Reset only by reset_for_tests, so the controller stays owned for as long as CONTROLLER points at
// it.
std::shared_ptr<platform::UpdateController> keeper;

// The feed must be https and the signing key not blank.
bool has_feed(const std::optional<std::string>& feed, const std::optional<std::string>& key) {
  constexpr std::string_view kScheme = "https://";
  if (!feed || feed->size() < kScheme.size() || feed->compare(0, kScheme.size(), kScheme) != 0) return false;
  // A key made only of white space, such as " \n", counts as blank.
  return key && !util::trim_white_space(*key).empty();
}

}  // namespace

std::optional<std::string> info_string(const platform::AppHandle& app, std::string_view key) {
  auto framework = app.state<platform::UpdateFramework>();
  // Without framework state in the shell, no key can be read.
  if (!framework) return std::nullopt;
  auto value = framework->info_value(key);
  // A number or boolean stored under the key is treated the same as a missing key.
  if (!value || !value->is_string()) return std::nullopt;
  // The entries may hold invalid UTF-8, which is repaired before the text reaches the logs.
  return plain_string(value->get<std::string>());
}

std::string ns_string(std::string_view text) {
  // A text with an embedded NUL, such as "a\0b", becomes the empty string instead of being cut at
  // the NUL.
  if (text.find('\0') != std::string_view::npos) return {};
  return std::string(text);
}

std::optional<std::string> plain_string(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out;
  std::string_view rest = *text;
  while (true) {
    // Each round copies the valid prefix and appends one replacement for the bad sequence;
    // "a\xFFb" gives valid_up_to 1 and error_len 1, so the result is "a", U+FFFD, "b".
    const auto check = util::check_utf8(rest);
    out.append(rest.substr(0, check.valid_up_to));
    if (check.valid_up_to == rest.size()) break;
    out.append("\xEF\xBF\xBD");
    // A sequence cut off by the end counts as one invalid sequence.
    const std::size_t skip = check.error_len == 0 ? rest.size() - check.valid_up_to : check.error_len;
    rest.remove_prefix(check.valid_up_to + skip);
  }
  return out;
}

void start(const platform::AppHandle& app) {
  // After one successful start, further calls return here and do not load the framework again.
  if (controller_exists()) return;
  const auto feed = info_string(app, kFeedUrlKey);
  const auto key = info_string(app, kPublicKeyKey);
  auto framework = app.state<platform::UpdateFramework>();
  // A missing framework and a feed or key that fails has_feed are both reported as a development
  // build.
  if (!framework || !has_feed(feed, key)) {
    log(app, "updater: no feed in Info.plist (development build) \xE2\x80\x94 not started");
    return;
  }

  // The folder comes as bytes that need not be UTF-8, so it is repaired before it is joined into
  // the path and logged.
  const auto folder = plain_string(framework->private_frameworks_path());
  if (!folder) {
    log(app, "updater: no Frameworks folder \xE2\x80\x94 not started");
    return;
  }
  const std::string path = *folder + "/" + std::string(kFrameworkBundle);
  auto bundle = framework->bundle_at(ns_string(path));
  if (!bundle) {
    log(app, "updater: framework bundle missing at " + path + " \xE2\x80\x94 not started");
    return;
  }
  if (!bundle->load()) {
    log(app, "updater: the framework failed to load \xE2\x80\x94 not started");
    return;
  }
  if (!bundle->has_class(kControllerClass)) {
    log(app, "updater: controller class " + std::string(kControllerClass) + " not found \xE2\x80\x94 not started");
    return;
  }
  // false: the updater is not started at creation; start_on_main starts it as a separate step, so
  // its result is logged and a failure can be retried.
  auto controller = bundle->create_controller(kControllerClass, false);
  if (!controller) {
    log(app, "updater: could not create the updater");
    return;
  }
  {
    // keeper takes ownership before CONTROLLER is published, so a reader that sees the pointer
    // finds an object that is already owned.
    std::lock_guard lock(keeper_mutex);
    keeper = controller;
  }
  CONTROLLER.store(controller.get());
  log(app, "updater: ready, feed " + *feed);
  start_on_main(app);
}

void start_on_main(const platform::AppHandle& app) {
  platform::UpdateController* controller = CONTROLLER.load();
  if (!controller || STARTED.load()) return;
  // Only success or failure is kept; the framework's error text is not logged.
  const bool started = controller->start_updater().ok();
  STARTED.store(started);
  log(app, started ? "updater: started" : "updater: could not start");
}

void check_for_updates(const platform::AppHandle& app) {
  if (controller_exists()) {
    log(app, "updater: check requested");
    (void)app.shell().post([app] { check_on_main(app); });
    return;
  }
  (void)app.emit("info", platform::Payload(std::string(kDevelopmentBuildText)));
}

void check_on_main(const platform::AppHandle& app) {
  platform::UpdateController* controller = CONTROLLER.load();
  if (!controller) return;
  // The application comes forward first so that the framework's dialogs are in front; without
  // framework state this is skipped and the check still runs.
  if (auto framework = app.state<platform::UpdateFramework>()) framework->activate_application();
  controller->check_for_updates();
}

bool controller_exists() { return CONTROLLER.load() != nullptr; }

void reset_for_tests() {
  // The pointer is cleared before the owner is released, so CONTROLLER never points at a released
  // controller.
  CONTROLLER.store(nullptr);
  STARTED.store(false);
  std::lock_guard lock(keeper_mutex);
  keeper.reset();
}

}  // namespace updater
