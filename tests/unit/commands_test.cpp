/*
 * Drives the app's commands end to end through the fake shell of a WiredApp fixture. Each test
 * checks the reply or error text and what the command left behind: the settings file, the global
 * hotkey detector and configuration, the recorder flag, and the shell's log and windows. Arguments
 * pass the shell's checks first, so malformed, unknown, wrongly typed or oversized calls are
 * refused before any command runs. The detector and configuration belong to the whole process, so
 * the fixture resets them around every test, and the test that poisons the detector is placed
 * last.
 */
#include "lib/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "hotkey/detector.h"
#include "hotkey/shortcut.h"
#include "model/catalog.h"
#include "fakes/test_models.h"

namespace {

using platform::Payload;
using testapp::WiredApp;

// Builds an object payload from key/value pairs; a repeated key keeps the last value, since each
// pair is assigned in turn.
Payload obj(std::initializer_list<std::pair<const std::string, Payload>> items) {
  Payload p = Payload::object();
  for (const auto& [k, v] : items) p[k] = v;
  return p;
}

// Turns an unexpected success into a visible "(resolved ...)" text, so comparing error texts fails
// readably instead of reading error() from a success.
std::string error_of(const util::Result<Payload>& reply) { return reply ? "(resolved " + reply->dump() + ")" : reply.error(); }

// The detector as a test leaves it: no capture, nothing half-tapped.
void reset_detector() {
  // The guard holds the lock for the whole reset, so no other holder sees the detector half reset.
  auto detector = hotkey::DETECTOR.lock();
  *detector = hotkey::Detector{};
}

// Each test gets its own WiredApp, but the detector and the hotkey configuration are process-wide,
// so both are reset before and after every test.
struct Commands : ::testing::Test {
  WiredApp fx;
  void SetUp() override {
    reset_detector();
    hotkey::set_config(hotkey::DEFAULT_CONFIG);
  }
  void TearDown() override {
    reset_detector();
    hotkey::set_config(hotkey::DEFAULT_CONFIG);
  }
  // Goes through fx.shell->invoke, so the shell's argument checks and size limit apply as in a
  // real call; arguments default to an empty object.
  util::Result<Payload> call(std::string_view command, Payload args = Payload::object()) {
    return fx.shell->invoke("main", command, std::move(args));
  }
};

TEST_F(Commands, ArgumentsMissingOrNotTextAreRefusedByTheShellAndChangeNothing) {
  // Seeds a settings file so the end of the test can show that no refused call rewrote it.
  fakes::write_file(fx.settings_file(), "{\"keep\": 1}");
  struct Case {
    const char* command;
    const char* key;
  };
  // Each command is paired with the one text argument it needs; the expected error texts name
  // both.
  const std::vector<Case> cases = {{"select_model", "id"},        {"download_model", "id"},
                                   {"select_language", "code"},   {"select_input_device", "name"},
                                   {"start_hotkey_capture", "kind"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // No arguments at all and an object without the key give the same missing-argument text.
    EXPECT_EQ(error_of(call(c.command)),
              std::string("Missing argument ") + c.key + " for command " + c.command + ".");
    EXPECT_EQ(error_of(call(c.command, obj({{"other", "x"}}))),
              std::string("Missing argument ") + c.key + " for command " + c.command + ".");
    // Number, null, array and boolean all count as not a text, even an array whose only element is
    // a valid model id.
    for (const Payload& wrong : {Payload(7), Payload(nullptr), Payload::array({"base.en"}), Payload(true)}) {
      EXPECT_EQ(error_of(call(c.command, obj({{c.key, wrong}}))),
                std::string("Argument ") + c.key + " for command " + c.command + " must be a text.");
    }
  }
  // The shell refuses these calls before any command runs, so the file, the detector's capture and
  // the log must all be untouched.
  EXPECT_EQ(fx.settings(), "{\"keep\": 1}");
  EXPECT_FALSE(hotkey::DETECTOR.lock()->capture.has_value());
  EXPECT_TRUE(fx.shell->log_messages().empty());
}

TEST_F(Commands, NamesAreMatchedExactlyAndOthersAreUnknownToTheShell) {
  // Matching is exact and case-sensitive: a trailing space or camel case misses, and open_help
  // does not match open_help_window.
  for (const char* name : {"Get_Status", "GET_STATUS", "get_status ", "getStatus", "open_help", "", "quit"}) {
    SCOPED_TRACE(name);
    auto reply = call(name);
    ASSERT_FALSE(reply);
    // An empty name fails earlier, as a malformed call rather than an unknown command.
    if (*name == '\0') {
      EXPECT_EQ(reply.error(), "Malformed command call.");
    } else {
      EXPECT_EQ(reply.error(), std::string("Unknown command: ") + name);
    }
  }
  // The near miss open_help must not have opened the help window.
  EXPECT_FALSE(fx.shell->has_window("help"));
}

TEST_F(Commands, StatusTellsWhetherTheActiveModelFileIsThere) {
  // On a fresh fixture the status reports base.en as active but not ready.
  auto status = call("get_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"modelReady":false,"activeModel":"base.en","recording":false})");

  // A .part file under the model's name must not make the model ready.
  fakes::write_file(fx.data() / "models" / "ggml-base.en.bin.part", "half");
  EXPECT_EQ(call("get_status")->at("modelReady"), false) << "a partial download never counts";
  fx.place_model("base.en");
  EXPECT_EQ(call("get_status")->at("modelReady"), true);

  // An id outside the catalogue is still reported as active, just never ready.
  fakes::write_file(fx.settings_file(), R"({"activeModel": "whisper-9000"})");
  EXPECT_EQ(call("get_status")->dump(), R"({"modelReady":false,"activeModel":"whisper-9000","recording":false})");

  // Sets the recorder's shared flag directly, then puts it back so the recorder is left idle.
  fx.state()->recorder.lock()->recording->store(true);
  EXPECT_EQ(call("get_status")->at("recording"), true);
  fx.state()->recorder.lock()->recording->store(false);
}

TEST_F(Commands, ModelListHasTheCatalogueInOrderWithItsFlags) {
  // Only small is both downloaded and active; the tiny .part file must not mark tiny as
  // downloaded.
  fx.place_model("small");
  fakes::write_file(fx.data() / "models" / "ggml-tiny.bin.part", "half");
  fakes::write_file(fx.settings_file(), R"({"activeModel": "small"})");
  auto list = call("list_models");
  ASSERT_TRUE(list) << list.error();
  const auto catalogue = model::models();
  // The list and the catalogue both have 14 entries and are compared index by index, so order
  // matters.
  ASSERT_EQ(list->size(), 14u);
  ASSERT_EQ(catalogue.size(), 14u);
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const Payload& entry = list->at(i);
    const auto& info = catalogue[i];
    SCOPED_TRACE(info.id);
    std::vector<std::string> keys;
    for (const auto& item : entry.items()) keys.push_back(item.key());
    // The expected keys are in alphabetical order, the order items() yields them, so an extra or
    // missing field fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "description", "downloaded", "id", "languages", "multilingual",
                                              "name", "sizeMb"}));
    EXPECT_EQ(entry["id"], info.id);
    EXPECT_EQ(entry["name"], info.name);
    EXPECT_EQ(entry["description"], info.description);
    EXPECT_EQ(entry["languages"], info.languages);
    EXPECT_EQ(entry["multilingual"], info.multilingual);
    EXPECT_EQ(entry["sizeMb"], info.size_mb);
    EXPECT_EQ(entry["active"], info.id == "small");
    EXPECT_EQ(entry["downloaded"], info.id == "small");
  }

  // The active id is compared exactly, so Small leaves every entry inactive while the list still
  // comes back whole.
  fakes::write_file(fx.settings_file(), R"({"activeModel": "Small"})");
  auto unknown = call("list_models");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->size(), 14u);
  for (const Payload& entry : *unknown) EXPECT_EQ(entry["active"], false) << entry["id"];
}

TEST_F(Commands, SelectModelStoresAKnownIdAndRefusesOthers) {
  fakes::write_file(fx.settings_file(), R"({"activeModel": "tiny"})");
  // Ids must match a catalogue id exactly: other case, a trailing space, an empty id and the
  // model's file name are all refused.
  for (const char* id : {"nope", "Base.en", "base.en ", "", "ggml-base.en.bin"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(call("select_model", obj({{"id", id}}))), "Unknown model");
  }
  // Refusals leave the file byte for byte as written, its formatting included.
  EXPECT_EQ(fx.settings(), R"({"activeModel": "tiny"})");

  auto selected = call("select_model", obj({{"id", "small.en"}}));
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_TRUE(selected->is_null());
  // A successful select rewrites the whole file as two-space indented JSON instead of patching the
  // original text.
  EXPECT_EQ(fx.settings(), "{\n  \"activeModel\": \"small.en\"\n}");
  EXPECT_EQ(call("get_status")->at("activeModel"), "small.en");
}

TEST_F(Commands, SelectingADownloadedModelPreloadsIt) {
  // Copies a real small model to the path where tiny.en's file is expected, so selecting it starts
  // a preload.
  std::filesystem::create_directories(fx.data() / "models");
  std::filesystem::copy_file(fakes::small_model(), fx.data() / "models" / "ggml-tiny.en.bin");
  ASSERT_TRUE(call("select_model", obj({{"id", "tiny.en"}})));
  // The preload runs off the command's thread, so this polls every 10 ms for up to 60 s until an
  // engine is loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fx.state()->engine.lock()->has_value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*fx.state()->loaded_model.lock(), "tiny.en");
  bool loaded = false;
  // Only the prefix is compared, because the line ends with the time the load took.
  for (const auto& line : fx.shell->log_messages()) loaded |= line.starts_with("preload: loaded tiny.en in ");
  EXPECT_TRUE(loaded);
  EXPECT_EQ(call("get_status")->dump(), R"({"modelReady":true,"activeModel":"tiny.en","recording":false})");
}

TEST_F(Commands, LanguageAndDeviceChoicesAreStoredAsTheRulesSay) {
  struct Case {
    const char* command;
    const char* key;
    const char* setting;
    const char* given;
    Payload stored;
  };
  // For language, an empty code and exactly auto are stored as null, and anything else is stored
  // as given, Auto and made-up codes included. For a device, only the empty name becomes null, and
  // auto stays a text.
  const std::vector<Case> cases = {
      {"select_language", "code", "language", "", nullptr},
      {"select_language", "code", "language", "auto", nullptr},
      {"select_language", "code", "language", "EN", "EN"},
      {"select_language", "code", "language", "Auto", "Auto"},
      {"select_language", "code", "language", "xx-made-up", "xx-made-up"},
      {"select_input_device", "name", "inputDevice", "", nullptr},
      {"select_input_device", "name", "inputDevice", "auto", "auto"},
      {"select_input_device", "name", "inputDevice", "USB Mic \"2\"", "USB Mic \"2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.given);
    auto reply = call(c.command, obj({{c.key, c.given}}));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->is_null());
    // Parsed rather than compared as text, so only the stored value counts, not the file's layout.
    const auto written = nlohmann::json::parse(fx.settings());
    ASSERT_TRUE(written.contains(c.setting));
    EXPECT_EQ(written[c.setting], nlohmann::json(c.stored));
  }
  // get_language reads a stored code back and gives null once auto has been chosen.
  ASSERT_TRUE(call("select_language", obj({{"code", "de"}})));
  EXPECT_EQ(call("get_language")->dump(), "\"de\"");
  ASSERT_TRUE(call("select_language", obj({{"code", "auto"}})));
  EXPECT_TRUE(call("get_language")->is_null());
}

TEST_F(Commands, AMegabyteTextIsStoredWholeAndALargerCallIsRefusedWhole) {
  // 1,000,000 bytes plus the rest of the call stays under the 1,048,576-byte limit, so the text is
  // stored whole and list_input_devices reads it back unchanged.
  const std::string megabyte(1'000'000, 'x');
  ASSERT_TRUE(call("select_input_device", obj({{"name", megabyte}})));
  EXPECT_EQ(nlohmann::json::parse(fx.settings())["inputDevice"], megabyte);
  EXPECT_EQ(call("list_input_devices")->at("selected"), megabyte);

  const std::string before = fx.settings();
  // 1 << 20 is 1,048,576 bytes, the whole limit on its own, so with the key and quoting the call
  // exceeds it and is refused before any write.
  const std::string mebibyte(1 << 20, 'y');
  EXPECT_EQ(error_of(call("select_input_device", obj({{"name", mebibyte}}))),
            "The command call is too large (more than 1048576 bytes).");
  EXPECT_EQ(fx.settings(), before) << "nothing half-written";
}

TEST_F(Commands, InputDevicesAreListedInTheHostsOrderWithTheSavedChoice) {
  // Device b (third field false) and device c (no name) are left out; a and e share a name and
  // both stay, in the host's order, whatever their formats.
  fx.audio->device_list = {{"a", "Built-in", true, fakes::f32_format(1, 48000)},
                           {"b", "Monitor of Speakers", false, fakes::f32_format(2, 48000)},
                           {"c", std::nullopt, true, fakes::f32_format(1, 48000)},
                           {"d", "USB Mic", true, fakes::i16_format(1, 16000)},
                           {"e", "Built-in", true, fakes::f32_format(1, 48000)}};
  EXPECT_EQ(call("list_input_devices")->dump(), R"({"devices":["Built-in","USB Mic","Built-in"],"selected":null})");
  fakes::write_file(fx.settings_file(), R"({"inputDevice": "USB Mic"})");
  // A failed device listing gives an empty list but still reports the saved choice.
  fx.audio->list_fails = true;
  EXPECT_EQ(call("list_input_devices")->dump(), R"({"devices":[],"selected":"USB Mic"})");
}

TEST_F(Commands, HotkeysShowTheRunningConfiguration) {
  // The default configuration shows as a control+option hold and a shift toggle.
  EXPECT_EQ(call("get_hotkeys")->dump(), R"({"hold":["control","option"],"toggle":"shift"})");
  // A function-key hold shows as a one-element list, and a disabled toggle as null.
  hotkey::set_config({hotkey::Hold::key(hotkey::FKey{18}), hotkey::Toggle::off()});
  EXPECT_EQ(call("get_hotkeys")->dump(), R"({"hold":["f18"],"toggle":null})");
}

TEST_F(Commands, CaptureStartsOnlyForAnExactKindWhileNothingRecords) {
  {
    auto detector = hotkey::DETECTOR.lock();
    detector->tap_started = hotkey::Instant{5};
    detector->last_tap_at = hotkey::Instant{6};
    detector->capture_mods = hotkey::Mods{hotkey::Mods::SHIFT};
  }
  // Kinds must be exactly hold or toggle, in lower case and without a trailing space.
  for (const char* kind : {"Hold", "TOGGLE", "", "hold "}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(error_of(call("start_hotkey_capture", obj({{"kind", kind}}))), std::string("Unknown shortcut kind: ") + kind);
  }
  // Capture is refused while a dictation records, even for a valid kind.
  fx.state()->recorder.lock()->recording->store(true);
  EXPECT_EQ(error_of(call("start_hotkey_capture", obj({{"kind", "hold"}}))),
            "Finish the current dictation before changing a shortcut.");
  fx.state()->recorder.lock()->recording->store(false);
  {
    auto detector = hotkey::DETECTOR.lock();
    EXPECT_FALSE(detector->capture.has_value()) << "a refused capture leaves the detector as it was";
    EXPECT_EQ(detector->tap_started, hotkey::Instant{5});
    EXPECT_EQ(detector->last_tap_at, hotkey::Instant{6});
  }
  EXPECT_TRUE(fx.shell->log_messages().empty());

  // Toggle is armed first, then hold while toggle is still armed. Each start replaces the kind,
  // clears the modifiers and both tap times, and logs one line.
  for (auto [kind, expected] : {std::pair{"toggle", hotkey::CaptureKind::Toggle}, {"hold", hotkey::CaptureKind::Hold}}) {
    auto started = call("start_hotkey_capture", obj({{"kind", kind}}));
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->is_null());
    auto detector = hotkey::DETECTOR.lock();
    EXPECT_EQ(detector->capture, expected);
    EXPECT_TRUE(detector->capture_mods.empty());
    EXPECT_FALSE(detector->tap_started.has_value());
    EXPECT_FALSE(detector->last_tap_at.has_value());
  }
  EXPECT_EQ(fx.shell->log_messages(), (std::vector<std::string>{"hotkey: capturing toggle", "hotkey: capturing hold"}));

  // Cancelling clears the capture; cancelling again with nothing armed still succeeds with null.
  ASSERT_TRUE(call("cancel_hotkey_capture"));
  EXPECT_FALSE(hotkey::DETECTOR.lock()->capture.has_value());
  auto again = call("cancel_hotkey_capture");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
}

TEST_F(Commands, DisablingTheToggleSavesPublishesAndLogs) {
  // Starts from a function-key toggle so that disabling it visibly changes the configuration.
  hotkey::set_config({hotkey::Hold::key(hotkey::FKey{13}), hotkey::Toggle::key(hotkey::FKey{16})});
  auto reply = call("disable_hotkey_toggle");
  ASSERT_TRUE(reply) << reply.error();
  // The reply is the new configuration, the file stores off as toggleKey, the live configuration
  // is swapped, and one log line describes it.
  EXPECT_EQ(reply->dump(), R"({"hold":["f13"],"toggle":null})");
  EXPECT_EQ(nlohmann::json::parse(fx.settings())["toggleKey"], "off");
  EXPECT_EQ(hotkey::config(), (hotkey::Config{hotkey::Hold::key(hotkey::FKey{13}), hotkey::Toggle::off()}));
  EXPECT_EQ(fx.shell->log_messages(), std::vector<std::string>{"hotkey: " + hotkey::describe(hotkey::config())});
}

TEST_F(Commands, AWriteThatFailsPassesItsTextOnAndChangesNothing) {
  // The data folder lies below a regular file, so no write can succeed (root
  // ignores permissions, this does not).
  const auto file = fx.settings_file();
  fakes::write_file(file, R"({"activeModel": "tiny", "language": "fr"})");
  // With the data folder below a regular file, every attempt to create it fails at the file
  // system.
  fx.shell->data_dir = file / "sub";
  struct Case {
    const char* command;
    Payload args;
  };
  const std::vector<Case> cases = {{"select_model", obj({{"id", "small"}})},
                                   {"select_language", obj({{"code", "de"}})},
                                   {"select_input_device", obj({{"name", "USB"}})},
                                   {"disable_hotkey_toggle", Payload::object()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // All four writers, disable_hotkey_toggle included, pass the same OS error text on as their
    // reply.
    EXPECT_EQ(error_of(call(c.command, c.args)), "Not a directory (os error 20)");
  }
  EXPECT_EQ(fakes::read_file(file), R"({"activeModel": "tiny", "language": "fr"})");
  // The failed disable must not have switched the live toggle off.
  EXPECT_EQ(hotkey::config(), hotkey::DEFAULT_CONFIG) << "the toggle keeps working";
}

TEST_F(Commands, UnwritableDataFolderGivesThePermissionTextAndKeepsTheFile) {
  // Permission bits do not stop root, so only other users can check the read-only folder directly.
  if (geteuid() != 0) {
    fakes::write_file(fx.settings_file(), R"({"language": "fr"})");
    // 0555 leaves the data folder readable and enterable but not writable.
    ASSERT_EQ(chmod(fx.data().c_str(), 0555), 0);
    for (auto [command, args] : {std::pair{"select_model", obj({{"id", "small"}})},
                                 {"select_language", obj({{"code", "de"}})},
                                 {"select_input_device", obj({{"name", "USB"}})}}) {
      EXPECT_EQ(error_of(call(command, args)), "Permission denied (os error 13)") << command;
    }
    // Restores write access so the fixture can remove its folder afterwards.
    chmod(fx.data().c_str(), 0755);
    EXPECT_EQ(fx.settings(), R"({"language": "fr"})");
    return;
  }
  // As root: the same from a child process that gave up root for nobody,
  // over a folder that root owns. The child's own fake shell keeps its
  // temporary folder in a folder of nobody's inside this test's folder, not
  // in TMPDIR (which nobody may not be allowed to write), and the test's
  // folder goes with everything in it.
  fakes::TempDir root;
  // 0755 lets the unprivileged child pass through the root-owned folder, while data, created by
  // root, stays unwritable to it.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const auto data = root.path() / "data";
  fakes::write_file(data / "settings.json", R"({"language": "fr"})");
  const auto nobody_temp = root.path() / "nobody";
  ASSERT_TRUE(std::filesystem::create_directory(nobody_temp));
  // The child's fake shell needs one folder it may write to for its temporary files.
  ASSERT_EQ(chown(nobody_temp.c_str(), 65534, 65534), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because setgid would be refused once the user id is no longer
    // root. Exit code 3 means the drop failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    // Exit code 4 marks a data folder the child cannot even reach; the parent turns it into a skip
    // instead of a failure.
    if (access(data.c_str(), X_OK) != 0) _exit(4);
    setenv("TMPDIR", nobody_temp.c_str(), 1);
    int failures = 0;
    {
      // The WiredApp lives in its own block so it is destroyed before _exit, which skips
      // destructors and the test framework's exit handling in the child.
      WiredApp app;
      app.shell->data_dir = data;
      for (auto [command, args] : {std::pair{"select_model", obj({{"id", "small"}})},
                                   {"select_language", obj({{"code", "de"}})},
                                   {"select_input_device", obj({{"name", "USB"}})}}) {
        auto reply = app.shell->invoke("main", command, args);
        // Any success or other error text is printed to stderr and counted; only the exit status
        // reaches the parent.
        if (reply || reply.error() != "Permission denied (os error 13)") {
          std::fprintf(stderr, "%s: %s\n", command, error_of(reply).c_str());
          ++failures;
        }
      }
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit status is read only after WIFEXITED confirmed a normal exit.
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "the user nobody cannot reach " << root.path();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fakes::read_file(data / "settings.json"), R"({"language": "fr"})");
}

TEST_F(Commands, OpenHelpWindowOpensOneHelpWindow) {
  auto reply = call("open_help_window");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  // A second call must reuse the window: the shell records exactly one create help operation, and
  // the window is visible.
  ASSERT_TRUE(call("open_help_window"));
  int created = 0;
  for (const auto& op : fx.shell->window_ops()) created += op == "create help";
  EXPECT_EQ(created, 1);
  EXPECT_TRUE(fx.shell->window_state("help")->visible);
}

TEST_F(Commands, DownloadAnswersWithTheDownloadsOutcome) {
  // Ids are matched exactly here too.
  EXPECT_EQ(error_of(call("download_model", obj({{"id", "Tiny"}}))), "Unknown model");
  fx.place_model("tiny");
  // With the file already in place, the download answers null and leaves the placed contents
  // alone.
  auto present = call("download_model", obj({{"id", "tiny"}}));
  ASSERT_TRUE(present) << present.error();
  EXPECT_TRUE(present->is_null());
  EXPECT_EQ(fakes::read_file(fx.data() / "models" / "ggml-tiny.bin"), "model");
}

TEST_F(Commands, PoisonedDetectorRefusesCaptureAndCancelLeavesIt) {
  // Throwing while the guard is held poisons the detector's lock; the capture set before the throw
  // stays in place.
  try {
    auto detector = hotkey::DETECTOR.lock();
    detector->capture = hotkey::CaptureKind::Toggle;
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(hotkey::DETECTOR.is_poisoned());
  // Start refuses with its own text, and cancel succeeds but leaves the Toggle capture as it was
  // and logs nothing.
  EXPECT_EQ(error_of(call("start_hotkey_capture", obj({{"kind", "hold"}}))), "Shortcut listener is unavailable.");
  EXPECT_TRUE(call("cancel_hotkey_capture"));
  EXPECT_EQ(hotkey::DETECTOR.lock()->capture, hotkey::CaptureKind::Toggle);
  EXPECT_TRUE(fx.shell->log_messages().empty());
  // The detector stays poisoned for the rest of the program, so this case
  // comes last.
}

}  // namespace
