/*
 * Answers the pages' native commands: `dispatch_command` looks the command name up in a table
 * built once and runs its body, which reads its arguments from the call and answers it with
 * `resolve` or `reject`. Most bodies read or write stored settings through the model module;
 * `get_status` also reads the shared recorder under its lock, and the hotkey bodies change the
 * shared detector under its lock. When a required string argument is missing, the body returns
 * without answering here.
 */
#include "lib/commands.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "audio/audio_recorder.h"
#include "hotkey/detector.h"
#include "hotkey/dispatch.h"
#include "hotkey/shortcut.h"
#include "lib/app_state.h"
#include "lib/setup.h"
#include "lib/transcription.h"
#include "logging/logging.h"
#include "model/catalog.h"
#include "model/download.h"
#include "model/settings.h"
#include "platform/key_source.h"

namespace {

using platform::Invoke;
using platform::Payload;

// Something exists at the path of this model file (a partial download lives
// under another name and never counts).
bool model_file_present(const platform::AppHandle& app, const std::string& file) {
  // A path that cannot be built counts as no file.
  auto path = model::model_path(app, file);
  if (!path) return false;
  // The error_code overload keeps a filesystem error from throwing; such a path counts as absent.
  std::error_code error;
  return std::filesystem::exists(*path, error);
}

// Writes one setting and answers the call with null, or with the write's
// error text.
void answer_write(const Invoke& call, const std::string& key, nlohmann::json value) {
  auto written = model::write_setting(call.app(), key, std::move(value));
  if (written) call.resolve(nullptr);
  else call.reject(written.error());
}

// An empty text (and `also_null`) is stored as null.
nlohmann::json text_or_null(const std::string& text, std::string_view also_null = {}) {
  // For example, with also_null "auto": "" and "auto" become null, "en" stays "en".
  if (text.empty() || (!also_null.empty() && text == also_null)) return nullptr;
  return text;
}

void get_status(Invoke& call) {
  const platform::AppHandle& app = call.app();
  const std::string active = model::read_active_model(app);
  const auto entry = model::find_model(active);
  // Ready only when the stored id is in the catalogue and its file exists; an unknown id gives
  // false.
  const bool ready = entry && model_file_present(app, entry->file);
  bool recording = false;
  // Without an AppState, recording stays false.
  if (auto state = app.state<AppState>()) {
    auto recorder = state->recorder.lock();
    if (recorder.poisoned()) {
      // A thread failed while it held the recorder: nothing here can be trusted.
      std::fputs("get_status: the recorder lock is poisoned\n", stderr);
      std::abort();
    }
    // The recording flag is read while the recorder lock is held.
    recording = recorder->recording->load();
  }
  Payload status = Payload::object();
  status["modelReady"] = ready;
  status["activeModel"] = active;
  status["recording"] = recording;
  call.resolve(status);
}

void list_models(Invoke& call) {
  const std::string active = model::read_active_model(call.app());
  Payload list = Payload::array();
  for (const model::ModelInfo& info : model::models()) {
    Payload entry = Payload::object();
    // Only the entry whose id equals the stored active model is marked active.
    entry["active"] = info.id == active;
    entry["description"] = info.description;
    entry["downloaded"] = model_file_present(call.app(), info.file);
    entry["id"] = info.id;
    entry["languages"] = info.languages;
    entry["multilingual"] = info.multilingual;
    entry["name"] = info.name;
    entry["sizeMb"] = info.size_mb;
    list.push_back(std::move(entry));
  }
  call.resolve(list);
}

void select_model(Invoke& call) {
  auto id = call.string_arg("id");
  if (!id) return;
  // An unknown id is rejected before any write, so the setting never names a model outside the
  // catalogue.
  if (!model::find_model(*id)) {
    call.reject(UNKNOWN_MODEL);
    return;
  }
  auto written = model::write_setting(call.app(), "activeModel", *id);
  if (!written) {
    call.reject(written.error());
    return;
  }
  // Runs only after the write succeeded; a failed write skips it and rejects.
  preload_active_model(call.app());
  call.resolve(nullptr);
}

void download_model(Invoke& call) {
  auto id = call.string_arg("id");
  if (!id) return;
  // The responder answers from the download's thread once it has ended.
  model::download_model(call.app(), *id, [responder = call.responder()](util::Result<void> outcome) {
    if (outcome) responder.resolve(nullptr);
    else responder.reject(outcome.error());
  });
}

void get_language(Invoke& call) {
  auto language = model::read_language(call.app());
  call.resolve(language ? Payload(*language) : Payload(nullptr));
}

void select_language(Invoke& call) {
  auto code = call.string_arg("code");
  if (!code) return;
  // Both "auto" and an empty code are stored as null, so get_language then answers null.
  answer_write(call, "language", text_or_null(*code, "auto"));
}

void list_input_devices(Invoke& call) {
  Payload devices = Payload::array();
  // Without an audio host the device list is empty, but the stored selection is still sent.
  if (auto host = call.app().state<platform::AudioHost>()) {
    for (std::string& name : audio::input_device_names(*host)) devices.push_back(std::move(name));
  }
  auto selected = model::read_input_device(call.app());
  Payload reply = Payload::object();
  reply["devices"] = std::move(devices);
  reply["selected"] = selected ? Payload(*selected) : Payload(nullptr);
  call.resolve(reply);
}

void select_input_device(Invoke& call) {
  auto name = call.string_arg("name");
  if (!name) return;
  answer_write(call, "inputDevice", text_or_null(*name));
}

void get_hotkeys(Invoke& call) { call.resolve(hotkey::hotkeys_view(hotkey::config())); }

void start_hotkey_capture(Invoke& call) {
  auto kind_text = call.string_arg("kind");
  if (!kind_text) return;
  hotkey::CaptureKind kind;
  if (*kind_text == "hold") {
    kind = hotkey::CaptureKind::Hold;
  } else if (*kind_text == "toggle") {
    kind = hotkey::CaptureKind::Toggle;
  } else {
    call.reject(UNKNOWN_SHORTCUT_KIND + *kind_text);
    return;
  }
  // A capture is refused while a dictation records, before the detector is touched.
  if (is_recording(call.app())) {
    call.reject(FINISH_DICTATION_FIRST);
    return;
  }
  // The key that pressed the page's button may reach the listener only
  // after this: the capture begins now on the key source's own clock.
  std::optional<std::uint32_t> since;
  // With no key source, since stays empty.
  if (const auto source = call.app().state<platform::KeySource>()) since = source->clock_now();
  {
    auto detector = hotkey::DETECTOR.lock();
    // On a poisoned lock the call is rejected and no capture state is changed.
    if (detector.poisoned()) {
      call.reject(LISTENER_UNAVAILABLE);
      return;
    }
    // The modifiers and tap timings are cleared with the new kind, so nothing pressed before this
    // capture counts toward it.
    detector->capture = kind;
    detector->capture_since = since;
    detector->capture_mods = hotkey::Mods{};
    detector->tap_started.reset();
    detector->last_tap_at.reset();
  }
  app_log(call.app(), "hotkey: capturing " + std::string(hotkey::capture_kind_text(kind)));
  call.resolve(nullptr);
}

void cancel_hotkey_capture(Invoke& call) {
  {
    auto detector = hotkey::DETECTOR.lock();
    // The call is answered with null even when the lock is poisoned and nothing was reset.
    if (!detector.poisoned()) detector->capture.reset();
  }
  call.resolve(nullptr);
}

void disable_hotkey_toggle(Invoke& call) {
  // The setting is written first: when the write fails, the in-memory config stays as it was.
  auto written = model::write_setting(call.app(), "toggleKey", "off");
  if (!written) {
    call.reject(written.error());
    return;
  }
  // The config is copied, changed and stored back, and the reply shows that new config.
  hotkey::Config cfg = hotkey::config();
  cfg.toggle = hotkey::Toggle::off();
  hotkey::set_config(cfg);
  app_log(call.app(), "hotkey: " + hotkey::describe(cfg));
  call.resolve(hotkey::hotkeys_view(cfg));
}

void open_help_window(Invoke& call) {
  open_help(call.app());
  call.resolve(nullptr);
}

using Body = void (*)(Invoke&);

const std::unordered_map<std::string_view, Body>& bodies() {
  // Built once on the first call; the keys view string literals, which live as long as the
  // program.
  static const std::unordered_map<std::string_view, Body> table = {
      {"get_status", get_status},
      {"list_models", list_models},
      {"select_model", select_model},
      {"download_model", download_model},
      {"get_language", get_language},
      {"select_language", select_language},
      {"list_input_devices", list_input_devices},
      {"select_input_device", select_input_device},
      {"get_hotkeys", get_hotkeys},
      {"start_hotkey_capture", start_hotkey_capture},
      {"cancel_hotkey_capture", cancel_hotkey_capture},
      {"disable_hotkey_toggle", disable_hotkey_toggle},
      {"open_help_window", open_help_window},
  };
  return table;
}

}  // namespace

bool dispatch_command(Invoke& call) {
  // The name must match a key byte for byte; any other name returns false and no body runs.
  auto it = bodies().find(call.command());
  if (it == bodies().end()) return false;
  it->second(call);
  return true;
}
