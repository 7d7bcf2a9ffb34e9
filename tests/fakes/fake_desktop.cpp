/*
 * Fakes of the desktop services (clipboard, key input, accessibility, microphone permission and an
 * update framework), each of which logs its calls to a journal or a call list for the tests to
 * compare. install_desktop_fakes builds the fakes and registers them with a FakeShell. It ties the
 * journal's clock and timer count, and the clipboard's timers, to that shell through a weak
 * pointer. Delayed clipboard events run as shell timers: takeovers, unanswered reads and served
 * fetches. Each fake copies its state under its mutex and calls callbacks only after releasing it,
 * so those callbacks can call back into the fake.
 */
#include "fakes/fake_desktop.h"

namespace fakes {

// --- journal ----------------------------------------------------------------

void DesktopJournal::add(std::string what) {
  // The clock and timer count call into the shell, so they are read before the journal's lock is
  // taken. Each entry keeps the shell time and the number of timers pending at that moment.
  const std::size_t timers_before = timers ? timers() : 0;
  const std::chrono::milliseconds at = clock ? clock() : std::chrono::milliseconds{0};
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(what), timers_before, at});
}

std::vector<DesktopJournal::Entry> DesktopJournal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> DesktopJournal::lines() const {
  std::vector<std::string> out;
  for (const auto& entry : entries()) out.push_back(entry.what);
  return out;
}

void DesktopJournal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// --- clipboard --------------------------------------------------------------

platform::ClipboardWrite FakeClipboard::write_text(std::string_view text) {
  // The write is logged before the answer is read, so refused writes show in the journal too.
  journal_->add("clipboard write " + std::string(text));
  std::optional<Takeover> takeover;
  std::uint64_t write = 0;
  platform::ClipboardWrite answer;
  {
    std::lock_guard lock(mutex_);
    answer = answer_;
    // Written stores the text and WriteRefused empties the clipboard; any other answer leaves the
    // contents as they were.
    if (answer_ == platform::ClipboardWrite::Written) contents_ = std::string(text);
    if (answer_ == platform::ClipboardWrite::WriteRefused) contents_.reset();
    write = ++writes_;
    // Only written writes use up a takeover slot. For example, take_over({nullopt, T}) lets the
    // first written write keep the clipboard and makes the second one lose it after T.after.
    if (answer_ == platform::ClipboardWrite::Written && !takeovers_.empty()) {
      takeover = takeovers_.front();
      takeovers_.pop_front();
    }
  }
  if (takeover) {
    // The timer carries the number of the write that caused it. If a write of ours at 20 ms
    // follows one whose takeover is due at 50 ms, writes_ has moved on and the takeover is
    // dropped.
    timer_(takeover->after, [this, write, keeps = takeover->keeps_text] {
      std::function<void()> taken;
      {
        std::lock_guard lock(mutex_);
        // A later write of ours has taken the clipboard back.
        if (write != writes_) return;
        if (!keeps) contents_.reset();
        // taken_ is cleared, so each callback registered with when_taken fires at most once.
        taken = std::move(taken_);
        taken_ = nullptr;
      }
      journal_->add("clipboard taken");
      if (taken) taken();
    });
  }
  return answer;
}

void FakeClipboard::when_taken(std::function<void()> taken) {
  std::lock_guard lock(mutex_);
  taken_ = std::move(taken);
}

void FakeClipboard::read_text(std::chrono::milliseconds bound,
                              std::function<void(std::optional<std::string>)> read) {
  journal_->add("clipboard read");
  std::optional<std::string> held;
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    answer = answer_reads_;
    held = contents_;
  }
  // An answered read returns at once with the held contents, which may be none. An unanswered read
  // returns none only after the bound has passed on the shell's timers.
  if (answer) return read(std::move(held));
  timer_(bound, [read = std::move(read)] { read(std::nullopt); });
}

void FakeClipboard::take_over(std::vector<std::optional<Takeover>> writes) {
  std::lock_guard lock(mutex_);
  // This replaces any takeovers still queued.
  takeovers_.assign(writes.begin(), writes.end());
}

void FakeClipboard::answer_reads(bool answer) {
  std::lock_guard lock(mutex_);
  answer_reads_ = answer;
}

void FakeClipboard::when_served(std::function<void()> served) {
  std::optional<std::chrono::milliseconds> delay;
  std::uint64_t wait = 0;
  {
    std::lock_guard lock(mutex_);
    served_ = std::move(served);
    // Each call bumps wait_, so a fetch scheduled by an earlier call finds a newer number and does
    // nothing. An empty function cancels the pending fetch. With no fetch delay set, nothing here
    // serves the request.
    wait = ++wait_;
    if (!served_) return;
    delay = fetch_delay_;
  }
  if (!delay) return;
  // A zero delay serves at once, on the caller's thread, after the lock is released.
  if (*delay == std::chrono::milliseconds{0}) return fetch(wait);
  timer_(*delay, [this, wait] { fetch(wait); });
}

void FakeClipboard::fetch(std::uint64_t wait) {
  std::function<void()> served;
  {
    std::lock_guard lock(mutex_);
    if (wait != wait_) return;
    served = std::move(served_);
    served_ = nullptr;
  }
  if (served) served();
}

// Only when_served calls made after this one use the new delay.
void FakeClipboard::fetch_after(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(mutex_);
  fetch_delay_ = delay;
}

void FakeClipboard::set_answer(platform::ClipboardWrite answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

void FakeClipboard::set_contents(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  contents_ = std::move(text);
}

std::optional<std::string> FakeClipboard::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

// --- accessibility ----------------------------------------------------------

bool FakeAccessibility::is_trusted() {
  journal_->add("trusted?");
  return trusted.load();
}

// --- keys -------------------------------------------------------------------

class FakeKeyInput::Synth : public platform::KeySynthesizer {
 public:
  // The synthesiser keeps a reference to the input, so the FakeKeyInput must outlive every
  // synthesiser it creates.
  explicit Synth(FakeKeyInput& input) : input_(input) {}

  // Only the keys this synthesiser holds are removed from the shared held set; keys held by
  // another live synthesiser stay. Each of them gets a release line in the journal.
  ~Synth() override {
    // Let go of what this synthesiser still holds, as the real one does.
    std::set<platform::Key> still;
    {
      std::lock_guard lock(input_.mutex_);
      still = mine_;
      for (auto key : mine_) input_.held_.erase(key);
      --input_.live_;
    }
    for (auto key : still) input_.journal_->add("release " + std::string(platform::key_name(key)));
    input_.journal_->add("synth discard");
  }

  util::Result<void> press(platform::Key key) override { return event(key, true); }
  util::Result<void> release(platform::Key key) override { return event(key, false); }

 private:
  util::Result<void> event(platform::Key key, bool down) {
    {
      std::lock_guard lock(input_.mutex_);
      // The failure matches both the key and the direction, and it stays in place. A failed event
      // changes no held state and writes no journal line.
      if (input_.failing_event_ && *input_.failing_event_ == std::pair{key, down}) {
        return util::err(platform::input_error(down ? platform::kPressFailed : platform::kReleaseFailed));
      }
      if (down) {
        mine_.insert(key);
        input_.held_.insert(key);
      } else {
        mine_.erase(key);
        input_.held_.erase(key);
      }
    }
    // The modifiers the event carries: Control while it is held.
    std::string line = std::string(down ? "down " : "up ") + std::string(platform::key_name(key));
    // Pressing Control and then V logs "down Control" and then "down V +Control"; Control's own
    // line never carries the suffix.
    if (key != platform::Key::Control && mine_.count(platform::Key::Control)) line += " +Control";
    input_.journal_->add(std::move(line));
    return {};
  }

  FakeKeyInput& input_;
  std::set<platform::Key> mine_;
};

util::Result<std::unique_ptr<platform::KeySynthesizer>> FakeKeyInput::create_synthesizer() {
  {
    std::lock_guard lock(mutex_);
    // A failed creation does not count as a live synthesiser.
    if (creation_error_) {
      std::string text = *creation_error_;
      journal_->add("synth create failed");
      return util::err(std::move(text));
    }
    ++live_;
  }
  journal_->add("synth create");
  return std::unique_ptr<platform::KeySynthesizer>(std::make_unique<Synth>(*this));
}

void FakeKeyInput::fail_creation(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  creation_error_ = std::move(text);
}

void FakeKeyInput::fail_event(platform::Key key, bool down) {
  std::lock_guard lock(mutex_);
  // Only one event can fail at a time; a new call replaces the earlier one.
  failing_event_ = std::pair{key, down};
}

std::set<platform::Key> FakeKeyInput::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int FakeKeyInput::live_synthesizers() const {
  std::lock_guard lock(mutex_);
  return live_;
}

// --- microphone -------------------------------------------------------------

std::int64_t FakeMicrophonePermission::authorization_status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void FakeMicrophonePermission::request_access(std::function<void(bool granted)> answered) {
  std::lock_guard lock(mutex_);
  ++requests_;
  // Requests queue up and answer resolves them oldest first.
  open_.push_back(std::move(answered));
}

void FakeMicrophonePermission::set_status(std::int64_t raw) {
  std::lock_guard lock(mutex_);
  status_ = raw;
}

int FakeMicrophonePermission::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeMicrophonePermission::answer(bool granted) {
  std::function<void(bool)> answered;
  {
    std::lock_guard lock(mutex_);
    // With no open request this returns false and calls nothing.
    if (open_.empty()) return false;
    answered = std::move(open_.front());
    open_.erase(open_.begin());
  }
  answered(granted);
  return true;
}

// --- update framework ---------------------------------------------------------

class FakeController : public platform::UpdateController {
 public:
  explicit FakeController(FakeUpdateFramework& framework) : framework_(framework) {}
  util::Result<void> start_updater() override {
    // record takes the same mutex_, so it is called before the lock is taken here.
    framework_.record("start updater");
    std::lock_guard lock(framework_.mutex_);
    if (framework_.start_error) return util::err(*framework_.start_error);
    return {};
  }
  void check_for_updates() override { framework_.record("check"); }

 private:
  FakeUpdateFramework& framework_;
};

class FakeBundle : public platform::FrameworkBundle {
 public:
  explicit FakeBundle(FakeUpdateFramework& framework) : framework_(framework) {}
  bool load() override {
    framework_.record("load");
    return framework_.loads;
  }
  bool has_class(std::string_view name) override {
    framework_.record("class " + std::string(name));
    return framework_.classes.count(std::string(name)) > 0;
  }
  std::shared_ptr<platform::UpdateController> create_controller(std::string_view class_name,
                                                                bool start_updater) override {
    // The start_updater flag is only logged, and the controller is built whether the flag is true
    // or false.
    framework_.record("create " + std::string(class_name) + " start=" + (start_updater ? "true" : "false"));
    if (!framework_.creates) return nullptr;
    return std::make_shared<FakeController>(framework_);
  }

 private:
  FakeUpdateFramework& framework_;
};

std::optional<nlohmann::json> FakeUpdateFramework::info_value(std::string_view key) {
  // Every lookup is logged, including lookups of keys that are missing.
  record("info " + std::string(key));
  auto it = info.find(std::string(key));
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeUpdateFramework::private_frameworks_path() {
  record("frameworks path");
  return frameworks_path;
}

std::shared_ptr<platform::FrameworkBundle> FakeUpdateFramework::bundle_at(std::string_view path) {
  record("bundle " + std::string(path));
  // Each known path yields a new bundle, and every bundle shares this framework's settings and
  // call list.
  if (bundles.count(std::string(path)) == 0) return nullptr;
  return std::make_shared<FakeBundle>(*this);
}

void FakeUpdateFramework::activate_application() { record("activate"); }

void FakeUpdateFramework::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeUpdateFramework::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// frameworks_path must hold a value. The bundle path built from it, the two info keys and the
// class make every step of the bundle's lookup succeed.
void FakeUpdateFramework::make_installed() {
  info["SUFeedURL"] = "https://updates.example.org/appcast.xml";
  info["SUPublicEDKey"] = "c2lnbmluZyBrZXk=";
  bundles.insert(*frameworks_path + "/Sparkle.framework");
  classes.insert("SPUStandardUpdaterController");
}

// --- installation -----------------------------------------------------------

DesktopFakes install_desktop_fakes(FakeShell& shell) {
  DesktopFakes fakes;
  fakes.journal = std::make_shared<DesktopJournal>();
  std::weak_ptr<platform::Shell> weak = shell.weak_from_this();
  // Timer delays are only read on the shell's main thread; entries journaled from other threads
  // record 0 timers.
  fakes.journal->timers = [weak]() -> std::size_t {
    // Only the main thread can read them without waiting for it.
    auto strong = std::static_pointer_cast<FakeShell>(weak.lock());
    return strong && strong->is_main_thread() ? strong->timer_delays().size() : 0;
  };
  fakes.journal->clock = [weak] {
    auto strong = std::static_pointer_cast<FakeShell>(weak.lock());
    return strong ? strong->now() : std::chrono::milliseconds{0};
  };
  // Clipboard timers run on the shell. Once the shell is gone the task is dropped, so delayed
  // reads and takeovers never fire.
  fakes.clipboard = std::make_shared<FakeClipboard>(
      fakes.journal, [weak](std::chrono::milliseconds delay, std::function<void()> task) {
        if (auto strong = weak.lock()) strong->run_after(delay, std::move(task));
      });
  fakes.keys = std::make_shared<FakeKeyInput>(fakes.journal);
  fakes.accessibility = std::make_shared<FakeAccessibility>(fakes.journal);
  fakes.microphone = std::make_shared<FakeMicrophonePermission>();
  fakes.updates = std::make_shared<FakeUpdateFramework>();

  // Registering the fakes makes code that asks the shell for these services get these instances.
  shell.manage<platform::Clipboard>(fakes.clipboard);
  shell.manage<platform::KeyInput>(fakes.keys);
  shell.manage<platform::Accessibility>(fakes.accessibility);
  shell.manage<platform::MicrophonePermission>(fakes.microphone);
  shell.manage<platform::UpdateFramework>(fakes.updates);
  return fakes;
}

}  // namespace fakes
