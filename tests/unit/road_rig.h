// The dictation road on fakes: a FakeShell with the pill window, AppState on
// a FakeAudioHost with one microphone, the desktop fakes (clipboard, keys,
// accessibility, microphone permission) and the synthetic test models, with
// helpers to drive takes through `hotkey::dispatch` and read back what the
// pages and the log received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_audio.h"
#include "fakes/fake_desktop.h"
#include "fakes/fake_shell.h"
#include "fakes/test_models.h"
#include "hotkey/dispatch.h"
#include "lib/app_state.h"
#include "model/settings.h"
#include "testmodel.h"

namespace road {

// A model that says `phrase` (tokens as the generator takes them).
inline std::filesystem::path model_saying(std::vector<std::string> phrase, std::string_view name,
                                          bool multilingual = false) {
  testmodel::Spec spec;
  spec.phrase = std::move(phrase);
  spec.multilingual = multilingual;
  return testmodel::ensure(spec, testmodel::build_dir(), name);
}

// One block of `n` samples of the value `v`, alternating in sign.
inline std::vector<float> tone(std::size_t n, float v) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = i % 2 ? -v : v;
  return samples;
}

struct Rig {
  explicit Rig(double rate = 16000) {
    EXPECT_TRUE(fake.shell->create_window({.label = "floating", .page = "floating.html", .visible = false}));
    audio->device_list = {{"mic", "Mic", true, fakes::f32_format(1, rate)}};
    audio->default_id = "mic";
    state = std::make_shared<AppState>(audio);
    fake.shell->manage(state);
    desktop = fakes::install_desktop_fakes(*fake.shell);
    fake.shell->flush();
  }

  const platform::AppHandle& app() const { return fake.app; }
  fakes::FakeShell& shell() const { return *fake.shell; }
  std::filesystem::path model_file(const std::string& id = "base.en") const {
    return *fake.shell->data_dir / "models" / ("ggml-" + id + ".bin");
  }
  // Puts a model file where the catalogue entry `id` is looked for.
  void install_model(const std::filesystem::path& from, const std::string& id = "base.en") const {
    std::filesystem::create_directories(model_file(id).parent_path());
    std::filesystem::copy_file(from, model_file(id), std::filesystem::copy_options::overwrite_existing);
  }
  void install_bytes(std::string_view bytes, const std::string& id = "base.en") const {
    std::filesystem::create_directories(model_file(id).parent_path());
    fakes::write_file(model_file(id), bytes);
  }
  void set(const std::string& key, nlohmann::json value) const {
    ASSERT_TRUE(model::write_setting(fake.app, key, std::move(value)));
  }

  void act(hotkey::Action action) const { hotkey::dispatch(fake.app, action); }

  // Waits (generously: a loaded machine recognises slowly) until `count`
  // events of that name have reached the pages.
  void wait_for(std::string_view name, std::size_t count = 1) const {
    for (int i = 0; i < 48000; ++i) {
      if (fake.shell->events_named(name).size() >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no " << count << " x " << name << " in time";
  }

  // Waits until at least `count` events in all have reached the pages: an
  // "error" that follows "transcription-done" is sent after the cycle ended.
  void wait_for_events(std::size_t count) const {
    for (int i = 0; i < 48000; ++i) {
      if (fake.shell->events().size() >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no " << count << " events in time";
  }

  // Start, then the blocks, then `stop` (Stop or Toggle), to the end of the cycle.
  void take(const std::vector<float>& samples, hotkey::Action start = hotkey::Action::start(),
            hotkey::Action stop = hotkey::Action::stop()) const {
    const std::size_t done = fake.shell->events_named("transcription-done").size();
    const std::size_t started = fake.shell->events_named("recording-started").size();
    act(start);
    wait_for("recording-started", started + 1);
    if (!samples.empty()) {
      EXPECT_TRUE(audio->deliver(samples));
    }
    act(stop);
    wait_for("transcription-done", done + 1);
  }

  // The events, each as its name and, unless null, its payload.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& event : fake.shell->events()) {
      out.push_back(event.payload.is_null() ? event.name : event.name + " " + event.payload.dump());
    }
    return out;
  }

  // The log, with the figures that depend on the machine's speed replaced by "#".
  std::vector<std::string> log() const {
    static const std::regex timing(R"(^(transcribe: \S+ )\d+( ms for [0-9.]+s audio \()[0-9.]+(x realtime\))$)");
    static const std::regex preload(R"(^(preload: loaded \S+ in )\d+( ms)$)");
    std::vector<std::string> out;
    for (const auto& line : fake.shell->log_messages()) {
      out.push_back(std::regex_replace(std::regex_replace(line, timing, "$1#$2#$3"), preload, "$1#$2"));
    }
    return out;
  }

  fakes::FakeApp fake;
  std::shared_ptr<fakes::FakeAudioHost> audio = std::make_shared<fakes::FakeAudioHost>();
  std::shared_ptr<AppState> state;
  fakes::DesktopFakes desktop;
};

// What the pages receive, written out.
inline const std::string kRec = R"(overlay-state {"kind":"rec","label":"Recording…"})";
inline const std::string kTrans = R"(overlay-state {"kind":"trans","label":"Transcribing…"})";

}  // namespace road
