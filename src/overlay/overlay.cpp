/*
 * Shows and hides the overlay window, logging each outcome, and sends the pages the new kind and
 * label before every show.
 */
#include "overlay/overlay.h"

#include <string>

#include "logging/logging.h"

namespace overlay {

void show(const platform::AppHandle& app, std::string_view kind, std::string_view label) {
  const auto window = app.window(WINDOW);
  if (!window) {
    app_log(app, "overlay: MISSING floating window");
    return;
  }
  // The state goes to the pages before the show is asked for, so it is sent even when the show
  // then fails.
  platform::Payload state = platform::Payload::object();
  state["kind"] = std::string(kind);
  state["label"] = std::string(label);
  (void)app.emit("overlay-state", state);

  if (auto shown = window->show(); shown) {
    app_log(app, "overlay: show " + std::string(kind));
  } else {
    app_log(app, "overlay: show ERROR " + shown.error());
  }
  // Even after a failed show: the next show finds the window on top.
  (void)window->set_always_on_top(true);
}

void hide(const platform::AppHandle& app) {
  const auto window = app.window(WINDOW);
  if (!window) return;
  const auto visible = window->is_visible();
  // A failed visibility query counts as not visible, so nothing is hidden and nothing is logged.
  if (!visible || !*visible) return;
  if (auto hidden = window->hide(); hidden) {
    app_log(app, "overlay: hide");
  } else {
    app_log(app, "overlay: hide ERROR " + hidden.error());
  }
}

}  // namespace overlay
