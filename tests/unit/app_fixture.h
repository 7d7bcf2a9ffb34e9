// The application wired on a FakeShell as `run` wires it: AppState and the
// audio host as managed state, the command dispatcher, the menu and window
// listeners and the setup hook, with the manifest's window table.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_audio.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_keys.h"
#include "fakes/fake_shell.h"
#include "lib/app_state.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "manifest/manifest.h"

namespace testapp {

struct WiredApp {
  std::shared_ptr<fakes::FakeAudioHost> audio = std::make_shared<fakes::FakeAudioHost>();
  std::shared_ptr<fakes::FakeKeySource> keys = std::make_shared<fakes::FakeKeySource>();
  std::shared_ptr<fakes::FakeShell> shell;
  platform::AppHandle app{nullptr};
  fakes::DesktopFakes desktop;

  WiredApp() : shell(make_shell(audio)), app(shell), desktop(fakes::install_desktop_fakes(*shell)) {
    shell->manage<platform::KeySource>(keys);
  }

  static std::shared_ptr<fakes::FakeShell> make_shell(const std::shared_ptr<fakes::FakeAudioHost>& audio) {
    platform::Builder builder;
    builder.manage(std::make_shared<AppState>(audio));
    builder.manage<platform::AudioHost>(audio);
    builder.invoke_handler(dispatch_command);
    builder.on_menu_event(handle_menu_event);
    builder.on_window_event(handle_window_event);
    builder.setup(setup_app);
    return fakes::FakeShell::build(std::move(builder), manifest::build_app_context({}));
  }

  std::shared_ptr<AppState> state() const { return app.state<AppState>(); }
  const std::filesystem::path& data() const { return *shell->data_dir; }
  std::filesystem::path settings_file() const { return data() / "settings.json"; }
  std::string settings() const { return fakes::read_file(settings_file()); }
  // Places a file at the model's path in the models folder.
  void place_model(const std::string& id, std::string_view content = "model") const {
    fakes::write_file(data() / "models" / ("ggml-" + id + ".bin"), content);
  }
  int log_count(const std::string& line) const {
    int n = 0;
    for (const auto& message : shell->log_messages()) n += message == line;
    return n;
  }
};

}  // namespace testapp
