// Scripted desktop services for tests: the clipboard, the key synthesiser,
// the accessibility question, the microphone permission and the update
// framework. `install_desktop_fakes` installs all five on a FakeShell as
// managed state and hands back the fakes, which the test scripts before it
// acts and reads afterwards.
//
// The clipboard, accessibility and key fakes write what happens to them into
// one shared `DesktopJournal`, in order, each line stamped with the number of
// timers the shell had been asked for by then (so a test sees which wait a
// step came after) and with the shell's virtual time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_shell.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"
#include "platform/microphone_permission.h"
#include "platform/update_framework.h"

namespace fakes {

class DesktopJournal {
 public:
  struct Entry {
    std::string what;
    std::size_t timers_before;  // timers the shell had been asked for (0 off the main thread)
    std::chrono::milliseconds at;
  };
  void add(std::string what);
  std::vector<Entry> entries() const;
  std::vector<std::string> lines() const;
  void clear();

  // How many timers the shell has been asked for; set by install_desktop_fakes.
  std::function<std::size_t()> timers;
  std::function<std::chrono::milliseconds()> clock;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Journal: "clipboard write <text>".
class FakeClipboard : public platform::Clipboard {
 public:
  using Timer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  FakeClipboard(std::shared_ptr<DesktopJournal> journal, Timer timer)
      : journal_(std::move(journal)), timer_(std::move(timer)) {}
  platform::ClipboardWrite write_text(std::string_view text) override;
  void when_served(std::function<void()> served) override;
  void when_taken(std::function<void()> taken) override;
  void read_text(std::chrono::milliseconds bound, std::function<void(std::optional<std::string>)> read) override;

  // When the target fetches the text once someone waits for it: at once (0,
  // the default, within the call), after that much virtual time, or never.
  // A fetch answers only the wait it was scripted for.
  void fetch_after(std::optional<std::chrono::milliseconds> delay);

  // Another application takes the clipboard over `after` a write: one entry
  // for each of the next writes, in order (none: that write is left alone).
  // It then holds the text written, or (`keeps_text` false) no text.
  // Journal: "clipboard taken".
  struct Takeover {
    std::chrono::milliseconds after;
    bool keeps_text = true;
  };
  void take_over(std::vector<std::optional<Takeover>> writes);
  // Whether a read of the clipboard (journal: "clipboard read") is answered,
  // at once, or never (its bound ends it).
  void answer_reads(bool answer);

  // What the next writes answer: NoClipboard leaves the contents untouched,
  // WriteRefused clears them.
  void set_answer(platform::ClipboardWrite answer);
  void set_contents(std::optional<std::string> text);
  // The text on the clipboard; none when it is empty.
  std::optional<std::string> contents() const;

 private:
  void fetch(std::uint64_t wait);

  std::shared_ptr<DesktopJournal> journal_;
  Timer timer_;
  mutable std::mutex mutex_;
  platform::ClipboardWrite answer_ = platform::ClipboardWrite::Written;
  std::optional<std::string> contents_;
  std::optional<std::chrono::milliseconds> fetch_delay_{0};
  std::function<void()> served_;
  std::uint64_t wait_ = 0;  // counts the calls of when_served
  std::function<void()> taken_;
  std::deque<std::optional<Takeover>> takeovers_;
  std::uint64_t writes_ = 0;
  bool answer_reads_ = true;
};

// Journal: "trusted?".
class FakeAccessibility : public platform::Accessibility {
 public:
  explicit FakeAccessibility(std::shared_ptr<DesktopJournal> journal) : journal_(std::move(journal)) {}
  bool is_trusted() override;
  std::atomic<bool> trusted{true};

 private:
  std::shared_ptr<DesktopJournal> journal_;
};

// Journal: "synth create", "down Control", "up v", ..., "synth discard" and,
// from the discard, "release <key>" for every key still held.
class FakeKeyInput : public platform::KeyInput {
 public:
  explicit FakeKeyInput(std::shared_ptr<DesktopJournal> journal) : journal_(std::move(journal)) {}
  util::Result<std::unique_ptr<platform::KeySynthesizer>> create_synthesizer() override;

  // Creation fails with this text while it is set.
  void fail_creation(std::optional<std::string> text);
  // The event of `key` (down: press, else release) cannot be made.
  void fail_event(platform::Key key, bool down);
  // Keys down right now, across synthesisers.
  std::set<platform::Key> held() const;
  int live_synthesizers() const;

 private:
  class Synth;
  std::shared_ptr<DesktopJournal> journal_;
  mutable std::mutex mutex_;
  std::optional<std::string> creation_error_;
  std::optional<std::pair<platform::Key, bool>> failing_event_;
  std::set<platform::Key> held_;
  int live_ = 0;
};

class FakeMicrophonePermission : public platform::MicrophonePermission {
 public:
  std::int64_t authorization_status() override;
  void request_access(std::function<void(bool granted)> answered) override;

  void set_status(std::int64_t raw);
  int requests() const;
  // Answers the oldest open prompt as the user would, on the calling thread;
  // false when none is open.
  bool answer(bool granted);

 private:
  mutable std::mutex mutex_;
  std::int64_t status_ = 3;
  int requests_ = 0;
  std::vector<std::function<void(bool)>> open_;
};

// An update framework with one bundle. Its calls, in order: "info <key>",
// "frameworks path", "bundle <path>", "load", "class <name>",
// "create <class> start=<bool>", "start updater", "activate", "check".
class FakeUpdateFramework : public platform::UpdateFramework {
 public:
  std::optional<nlohmann::json> info_value(std::string_view key) override;
  std::optional<std::string> private_frameworks_path() override;
  std::shared_ptr<platform::FrameworkBundle> bundle_at(std::string_view path) override;
  void activate_application() override;

  // Scripting, before the bridge runs.
  std::map<std::string, nlohmann::json> info;
  std::optional<std::string> frameworks_path = "/App.app/Contents/Frameworks";
  std::set<std::string> bundles;  // paths that hold a bundle
  bool loads = true;
  std::set<std::string> classes;
  bool creates = true;
  std::optional<std::string> start_error;  // the updater's start fails with it

  std::vector<std::string> calls() const;

  // Sets it up as an installed application's: a https feed, a signing key,
  // the framework's bundle and its controller class.
  void make_installed();

 private:
  friend class FakeBundle;
  friend class FakeController;
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct DesktopFakes {
  std::shared_ptr<DesktopJournal> journal;
  std::shared_ptr<FakeClipboard> clipboard;
  std::shared_ptr<FakeKeyInput> keys;
  std::shared_ptr<FakeAccessibility> accessibility;
  std::shared_ptr<FakeMicrophonePermission> microphone;
  std::shared_ptr<FakeUpdateFramework> updates;
};

// Installs the five fakes on `shell` (as platform::Clipboard, KeyInput,
// Accessibility, MicrophonePermission and UpdateFramework) and returns them.
// The defaults: the clipboard writes, the process is trusted, keys post,
// the microphone is authorised, and the update framework is a development
// build's (no information entries).
DesktopFakes install_desktop_fakes(FakeShell& shell);

}  // namespace fakes
