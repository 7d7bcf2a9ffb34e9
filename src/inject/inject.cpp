#include "inject/inject.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"

namespace inject {
namespace {

// One paste in flight, shared by its timers. The synthesiser lives from the
// chord to the end; discarding it lets go of every key it still holds and
// puts back the keyboard mapping it changed. Once ended, its timers do
// nothing.
struct Paste {
  platform::AppHandle app;
  std::string text;
  Finished finished;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::unique_ptr<platform::KeySynthesizer> synth;
  bool return_wait_begun = false;
  bool ended = false;

  void finish(util::Result<void> outcome) {
    ended = true;
    synth.reset();
    Finished callback = std::move(finished);
    finished = nullptr;
    if (callback) callback(std::move(outcome));
  }

  // The application ends: stop here, without a word.
  void abandon() {
    if (ended) return;
    ended = true;
    // Between the chord and the fetch the clipboard holds our wait.
    if (synth && !return_wait_begun) clipboard->when_served(nullptr);
    synth.reset();
    finished = nullptr;
  }
};

// The pastes that have begun, for the application's end to stop.
std::mutex pastes_mutex;
std::vector<std::weak_ptr<Paste>> pastes;

void remember(const std::shared_ptr<Paste>& paste) {
  std::lock_guard lock(pastes_mutex);
  std::erase_if(pastes, [](const std::weak_ptr<Paste>& p) {
    auto alive = p.lock();
    return !alive || alive->ended;
  });
  pastes.push_back(paste);
}

std::string clipboard_error(std::string_view detail) {
  std::string text(kClipboardErrorText);
  return text.replace(text.find("{}"), 2, detail);
}

// Return, then the end of the paste.
void type_return(const std::shared_ptr<Paste>& paste) {
  if (paste->ended) return;
  if (auto down = paste->synth->press(platform::Key::Return); !down) return paste->finish(down);
  if (auto up = paste->synth->release(platform::Key::Return); !up) return paste->finish(up);
  paste->finish({});
}

// The target has fetched the text, or will not: Return after its wait.
void begin_return_wait(const std::shared_ptr<Paste>& paste) {
  if (paste->ended || paste->return_wait_begun) return;
  paste->return_wait_begun = true;
  paste->clipboard->when_served(nullptr);
  paste->app.shell().run_after(kBeforeReturn, [paste] { type_return(paste); });
}

// The permission check and the chord; Return follows once the target has
// the text.
void type_chord(const std::shared_ptr<Paste>& paste) {
  if (paste->ended) return;
  auto accessibility = paste->app.state<platform::Accessibility>();
  if (!accessibility || !accessibility->is_trusted()) return paste->finish(util::err(std::string(kAccessibilityText)));

  auto input = paste->app.state<platform::KeyInput>();
  if (!input) return paste->finish(util::err(platform::connection_error(platform::kNoEventSource)));
  auto synth = input->create_synthesizer();
  if (!synth) return paste->finish(util::err(synth.error()));
  paste->synth = std::move(*synth);

  using platform::Key;
  auto& keys = *paste->synth;
  if (auto r = keys.press(Key::Control); !r) return paste->finish(r);
  if (auto r = keys.press(Key::V); !r) return paste->finish(r);
  if (auto r = keys.release(Key::V); !r) return paste->finish(r);
  if (auto r = keys.release(Key::Control); !r) return paste->finish(r);
  // The target asks us for the text after the chord and inserts it when our
  // answer arrives, but handles a key at once: a Return typed before the
  // answer would land first.
  paste->clipboard->when_served([paste] { begin_return_wait(paste); });
  if (paste->return_wait_begun) return;
  paste->app.shell().run_after(kFetchBound, [paste] {
    // The text may now land after the Return, should the target ask yet.
    if (!paste->ended && !paste->return_wait_begun) app_log(paste->app, std::string(kNoFetchLog));
    begin_return_wait(paste);
  });
}

}  // namespace

void paste_text(const platform::AppHandle& app, std::string text, Finished finished) {
  auto clipboard = app.state<platform::Clipboard>();
  auto paste = std::make_shared<Paste>(Paste{app, std::move(text), std::move(finished), clipboard});
  remember(paste);

  const auto written = clipboard ? clipboard->write_text(paste->text) : platform::ClipboardWrite::NoClipboard;
  switch (written) {
    case platform::ClipboardWrite::Written:
      break;
    case platform::ClipboardWrite::NoClipboard:
      return paste->finish(util::err(std::string(kNoClipboardText)));
    case platform::ClipboardWrite::WriteRefused:
      return paste->finish(util::err(clipboard_error(kWriteRefusedDetail)));
  }
  app.shell().run_after(kAfterClipboard, [paste] { type_chord(paste); });
}

void end_pastes(const platform::AppHandle& app) {
  std::vector<std::shared_ptr<Paste>> ending;
  {
    std::lock_guard lock(pastes_mutex);
    for (const auto& weak : pastes) {
      if (auto paste = weak.lock(); paste && paste->app.shared() == app.shared()) ending.push_back(std::move(paste));
    }
  }
  for (const auto& paste : ending) paste->abandon();
}

void paste_task(platform::AppHandle app, std::string text, platform::Done done) {
  std::string pasted = text;
  paste_text(app, std::move(pasted), [app, text = std::move(text), done = std::move(done)](util::Result<void> outcome) {
    if (outcome) {
      app_log(app, "paste: ok");
    } else {
      app_log(app, "paste: ERROR " + outcome.error());
      (void)app.emit("error", platform::Payload("Paste error: " + outcome.error()));
    }
    (void)app.emit("transcription", platform::Payload(text));
    done();
  });
}

util::Result<void> post_paste_task(const platform::AppHandle& app, std::string text) {
  return app.shell().post_async([app, text = std::move(text)](platform::Done done) mutable {
    paste_task(app, std::move(text), std::move(done));
  });
}

}  // namespace inject
