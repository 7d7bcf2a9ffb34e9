// `run` on the Linux desktop: the GTK/WebKitGTK shell, PulseAudio, the XDG
// autostart entry, the embedded pages, and one instance per user session.
// Built into the executable only; the tests run `run_on` with fakes.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "lib/run.h"
#include "lib/setup.h"
#include "manifest/manifest.h"
#include "platform/data_dir.h"
#include "platform/linux/autostart.h"
#include "platform/linux/end_signals.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/microphone_permission.h"
#include "platform/linux/pulse_audio_host.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/update_framework.h"
#include "platform/linux/x11_key_source.h"
#include "platform/linux/xtest_keys.h"
#include "util/memory.h"

// The page table generated from the page build.
const platform::AssetTable& qv_pages();

namespace {

class DesktopPlatform : public RunPlatform {
 public:
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login() override {
    return std::make_shared<platform::gtk::XdgAutostart>(std::string(manifest::kProductName));
  }

  std::shared_ptr<platform::AudioHost> audio_host() override { return platform::make_pulse_audio_host(); }

  void install_services(platform::Builder& builder) override {
    builder.manage<platform::Clipboard>(std::make_shared<platform::gtk::SystemClipboard>());
    builder.manage<platform::KeyInput>(keys_);
    builder.manage<platform::Accessibility>(std::make_shared<platform::gtk::XTestAccessibility>());
    builder.manage<platform::MicrophonePermission>(std::make_shared<platform::gtk::OpenMicrophone>());
    builder.manage<platform::UpdateFramework>(std::make_shared<platform::gtk::NoUpdateFramework>());
    builder.manage<platform::KeySource>(std::make_shared<platform::x11::X11KeySource>());
  }

  platform::AppContext build_context() override { return manifest::build_app_context(qv_pages()); }

  util::Result<void> build_shell(platform::Builder builder, platform::AppContext context) override {
    const std::string id = context.manifest.identifier;
    auto shell = platform::gtk::build(std::move(builder), std::move(context));
    if (!shell) return util::err(shell.error());
    shell_ = *shell;
    // A later start shows and focuses this instance's `main`.
    std::weak_ptr<platform::gtk::GtkShell> weak = shell_;
    instance_ = platform::gtk::SingleInstance::claim(id, platform::gtk::SingleInstance::lock_path(id), [weak] {
      auto shell = weak.lock();
      if (!shell) return;
      // A process that was stopped gets the end that a signal asked for and
      // the start's request together, and the loop may take the request
      // first: the end came first all the same, and the start is to wait
      // for it.
      if (platform::gtk::GtkShell::end_signal_arrived()) shell->begin_ending();
      else show_window(platform::AppHandle(shell));
    });
    shell_->before_restart([instance = instance_.get()] { instance->keep_across_exec(); });
    shell_->when_ending([instance = instance_.get()] { instance->begin_ending(); });
    return {};
  }

  int run_loop(platform::RunCallback callback) override {
    if (!instance_->is_first()) {
      const auto forward = instance_->bring_first_forward();
      if (!forward) {
        // Never a second instance: this start ends.
        std::string running = std::string(manifest::kProductName) + " is already running";
        if (const pid_t first = instance_->first_pid(); first > 0) {
          running += " (process " + std::to_string(first) + ")";
        }
        std::fprintf(stderr, "%s but %s; no second instance is started.\n", running.c_str(), forward.error().c_str());
        return 101;
      }
      // Unless the running instance was ending: this start has waited for its
      // end and runs in its place.
      if (!instance_->is_first()) return 0;
    }
    // A paste of an instance that was killed may have left the V-position
    // key changed.
    keys_->undo_left_change();
    return shell_->run(std::move(callback));
  }

 private:
  // The note of a changed V-position key lives in the data folder.
  static std::shared_ptr<platform::gtk::XTestKeyInput> key_input() {
    auto dir = platform::resolve_app_data_dir(manifest::kIdentifier);
    return std::make_shared<platform::gtk::XTestKeyInput>(
        dir ? std::optional(*dir / kVKeyNote) : std::nullopt);
  }
  static constexpr const char* kVKeyNote = ".v-key-changed.json";

  std::shared_ptr<platform::gtk::XTestKeyInput> keys_ = key_input();
  std::shared_ptr<platform::gtk::GtkShell> shell_;
  std::unique_ptr<platform::gtk::SingleInstance> instance_;
};

// A termination signal waits for the main loop, which alone reads it: a
// later start's request is then never taken before an end asked for first.
// Held back before the libraries' initialisers run, since some start
// threads of their own (JavaScriptCore's), and a thread keeps the mask it
// began with.
void hold_back_end_signals() { platform::gtk::EndSignals::hold_back(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const hold_back_at_load)() = hold_back_end_signals;

}  // namespace

int run() {
  // Each take's recognition memory goes back to the system when it is freed.
  util::return_large_blocks_to_system();
  DesktopPlatform desktop;
  return run_on(desktop);
}
