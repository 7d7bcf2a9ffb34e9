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

// One paste in flight, shared by its timers and the clipboard's callbacks.
// The synthesiser lives from the chord to the end; discarding it lets go of
// every key it still holds and puts back the keyboard mapping it changed.
// Once ended, its timers and callbacks do nothing.
struct Paste {
  platform::AppHandle app;
  std::string text;
  Finished finished;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::unique_ptr<platform::KeySynthesizer> synth;
  int writes = 0;      // of the text onto the clipboard
  bool taken = false;  // by another application since the last write, before the chord
  bool chord_typed = false;
  bool return_wait_begun = false;
  bool ended = false;

  // The clipboard no longer calls back into this paste.
  void stop_watching() {
    clipboard->when_served(nullptr);
    clipboard->when_taken(nullptr);
  }

  void finish(util::Result<void> outcome) {
    ended = true;
    if (clipboard) stop_watching();
    synth.reset();
    Finished callback = std::move(finished);
    finished = nullptr;
    if (callback) callback(std::move(outcome));
  }

  // The application ends: stop here, without a word.
  void abandon() {
    if (ended) return;
    ended = true;
    if (clipboard) stop_watching();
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

// The target has the text, or will not ask us for it: Return after its wait.
void begin_return_wait(const std::shared_ptr<Paste>& paste) {
  if (paste->ended || paste->return_wait_begun) return;
  paste->return_wait_begun = true;
  paste->stop_watching();
  paste->app.shell().run_after(kBeforeReturn, [paste] { type_return(paste); });
}

// The permission check and the chord. Return follows once the target has
// the text: when we hold the clipboard, once it has fetched the text from
// us; when another application holds it, after the wait alone.
void type_chord(const std::shared_ptr<Paste>& paste, bool held_by_us) {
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
  paste->chord_typed = true;
  if (!held_by_us) return begin_return_wait(paste);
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

void write_text(const std::shared_ptr<Paste>& paste);

// The chord is due. When another application took the clipboard over since
// the write (a clipboard manager, to keep it), the target will ask that
// application: the chord waits until it is known to hold the text, and
// when it holds another text or none, the text is written again.
void chord_due(const std::shared_ptr<Paste>& paste) {
  if (paste->ended) return;
  if (!paste->taken) return type_chord(paste, true);
  paste->clipboard->read_text(kHolderAnswerBound, [paste](std::optional<std::string> held) {
    if (paste->ended) return;
    if (held == paste->text) return type_chord(paste, false);
    if (paste->writes == kMostWrites) return paste->finish(util::err(clipboard_error(kNotHandedOutDetail)));
    write_text(paste);
  });
}

// Another application took the clipboard over from the text: after the
// chord, the target's fetch can no longer reach us.
void taken_over(const std::shared_ptr<Paste>& paste) {
  if (paste->ended) return;
  if (paste->chord_typed) return begin_return_wait(paste);
  paste->taken = true;
}

// Puts the text on the clipboard; the chord is due 120 ms later.
void write_text(const std::shared_ptr<Paste>& paste) {
  ++paste->writes;
  paste->taken = false;
  const auto written = paste->clipboard ? paste->clipboard->write_text(paste->text)
                                        : platform::ClipboardWrite::NoClipboard;
  switch (written) {
    case platform::ClipboardWrite::Written:
      break;
    case platform::ClipboardWrite::NoClipboard:
      return paste->finish(util::err(std::string(kNoClipboardText)));
    case platform::ClipboardWrite::WriteRefused:
      return paste->finish(util::err(clipboard_error(kWriteRefusedDetail)));
  }
  paste->clipboard->when_taken([paste] { taken_over(paste); });
  paste->app.shell().run_after(kAfterClipboard, [paste] { chord_due(paste); });
}

}  // namespace

void paste_text(const platform::AppHandle& app, std::string text, Finished finished) {
  auto paste = std::make_shared<Paste>(
      Paste{app, std::move(text), std::move(finished), app.state<platform::Clipboard>()});
  remember(paste);
  write_text(paste);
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
