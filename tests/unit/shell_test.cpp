// The platform-neutral half of the shell, on the fake backend: start-up
// order, the command routing with its grant, events to listening pages,
// window requests across threads, the executor, menus and the exit.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_shell.h"
#include "manifest/manifest.h"
#include "platform/blocking_pool.h"
#include "platform/bridge.h"

namespace {

using namespace std::chrono_literals;
using fakes::FakeShell;
using platform::Payload;

// Keeps the launch-at-login switch in memory. `enable` fails with a fixed OS-style text while
// `fail` is set and then leaves `enabled` unchanged, and `disable` never fails.
class MemoryAutostart : public platform::LaunchAtLogin {
 public:
  util::Result<bool> is_enabled() override { return enabled; }
  util::Result<void> enable() override {
    if (fail) return util::err("Permission denied (os error 13)");
    enabled = true;
    return {};
  }
  util::Result<void> disable() override {
    enabled = false;
    return {};
  }
  bool enabled = false;
  bool fail = false;
};

// Builds a fake shell whose invoke handler answers four test commands. Returning false for any
// other command lets the shell apply its own routing, which produces the unknown-command and
// shell-command behaviour checked below.
struct App {
  std::shared_ptr<MemoryAutostart> autostart = std::make_shared<MemoryAutostart>();
  std::vector<std::string> journal;  // main thread only
  std::shared_ptr<FakeShell> shell;

  explicit App(platform::Builder builder = {}, bool with_autostart = true) {
    if (with_autostart) builder.launch_at_login(autostart);
    builder.invoke_handler([this](platform::Invoke& call) {
      if (call.command() == "greet") {
        // With a missing or non-text name the handler resolves nothing. The shell's "Missing
        // argument" and "must be a text" rejections come from `string_arg`.
        if (auto name = call.string_arg("name")) call.resolve("hello " + *name + " from " + call.window());
        return true;
      }
      if (call.command() == "fail") {
        call.reject("It failed: on purpose.");
        return true;
      }
      if (call.command() == "forget") return true;  // drops the call unanswered
      if (call.command() == "later") {
        // The responder is copied into a blocking-pool task, so the answer arrives from another
        // thread after the handler has returned true.
        auto responder = call.responder();
        (void)platform::spawn_blocking([responder] { responder.resolve(Payload{{"b", 2}, {"a", 1}}); });
        return true;
      }
      return false;
    });
    shell = FakeShell::build(std::move(builder), manifest::build_app_context({}));
  }

  util::Result<void> start() {
    // The journal records only Ready, ExitRequested and Exit, with their codes, so each test can
    // compare the order of those three.
    return shell->start([this](const platform::AppHandle&, const platform::RunEvent& event) {
      if (event.kind == platform::RunEventKind::Ready) journal.push_back("ready");
      if (event.kind == platform::RunEventKind::ExitRequested) {
        journal.push_back("exit-requested " + std::to_string(event.exit_code));
      }
      if (event.kind == platform::RunEventKind::Exit) journal.push_back("exit " + std::to_string(event.exit_code));
    });
  }
};

TEST(ShellStart, CreatesTheTableWindowsThenRunsSetupThenReady) {
  App* app_ptr = nullptr;
  platform::Builder builder;
  // `app_ptr` is filled in after `App` is built. This works because setup only runs inside
  // `start`.
  builder.setup([&app_ptr](const platform::AppHandle& handle) -> util::Result<void> {
    std::string seen;
    for (const auto& label : handle.shell().window_labels()) seen += label + " ";
    app_ptr->journal.push_back("setup with " + seen);
    return {};
  });
  App app(std::move(builder));
  app_ptr = &app;
  ASSERT_TRUE(app.start());
  app.shell->flush();
  // Setup already sees both windows, so they are created first. `window_labels` lists floating
  // before main, while the operations show main was created first.
  EXPECT_EQ(app.journal, (std::vector<std::string>{"setup with floating main ", "ready"}));
  const auto ops = app.shell->window_ops();
  EXPECT_EQ(ops, (std::vector<std::string>{"create main", "create floating"}));
  EXPECT_TRUE(app.shell->window_state("main")->visible);
  EXPECT_FALSE(app.shell->window_state("floating")->visible);
  EXPECT_FALSE(app.shell->has_window("help"));
}

TEST(ShellStart, AFailingSetupHookStopsStartUpBeforeReady) {
  platform::Builder builder;
  builder.setup([](const platform::AppHandle&) -> util::Result<void> { return util::err("no tray"); });
  App app(std::move(builder));
  auto started = app.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no tray");
  app.shell->flush();
  // A failing setup stops start-up before Ready, so even after a flush the journal is empty.
  EXPECT_TRUE(app.journal.empty());
}

TEST(ShellStart, AWindowThatCannotBeCreatedStopsStartUp) {
  App app;
  app.shell->fail_window_op("create floating", "no visual");
  auto started = app.start();
  ASSERT_FALSE(started);
  // The creation error is wrapped with the window's label.
  EXPECT_EQ(started.error(), "the window floating could not be created: no visual");
}

struct Routed : testing::Test {
  App app;
  void SetUp() override { ASSERT_TRUE(app.start()); }
  // Folds a reply into one string, either "resolved <json>" or the rejection text, so expected
  // outcomes can be compared in a single table.
  std::string rejection(const std::string& label, const std::string& command, Payload args = Payload::object()) {
    auto reply = app.shell->invoke(label, command, std::move(args));
    return reply ? "resolved " + reply->dump() : reply.error();
  }
};

TEST_F(Routed, OwnCommandsPassFromEveryWindowAndShellCommandsFollowTheGrant) {
  // The app's own commands pass from every window. The grant only restricts shell: and autostart:
  // commands, which help may not call while main and floating may.
  for (const std::string label : {"main", "floating", "help"}) {
    auto greeting = app.shell->invoke(label, "greet", {{"name", "Ada"}});
    ASSERT_TRUE(greeting) << label;
    EXPECT_EQ(*greeting, "hello Ada from " + label);
  }
  EXPECT_TRUE(app.shell->invoke("main", "shell:listen", {{"event", "info"}, {"id", 1}}));
  EXPECT_TRUE(app.shell->invoke("floating", "shell:listen", {{"event", "info"}, {"id", 1}}));
  EXPECT_EQ(rejection("help", "shell:listen", {{"event", "info"}, {"id", 1}}),
            "Command shell:listen is not allowed in the window help.");
  EXPECT_EQ(rejection("help", "autostart:enable"), "Command autostart:enable is not allowed in the window help.");
  EXPECT_FALSE(app.autostart->enabled);
}

TEST_F(Routed, RejectsUnknownCommandsAndBadArgumentsWithClearTexts) {
  // Command names are case-sensitive, and "shell:exit" is not a command. For shell:listen, a
  // missing id is reported as "must be a number", but a missing event is reported as missing.
  // "forget" returns true without answering, which becomes its own rejection.
  const struct {
    const char* command;
    Payload args;
    const char* text;
  } cases[] = {
      {"nothing", Payload::object(), "Unknown command: nothing"},
      {"Greet", {{"name", "Ada"}}, "Unknown command: Greet"},
      {"shell:exit", Payload::object(), "Unknown command: shell:exit"},
      {"greet", Payload::object(), "Missing argument name for command greet."},
      {"greet", {{"name", 3}}, "Argument name for command greet must be a text."},
      {"greet", {{"name", nullptr}}, "Argument name for command greet must be a text."},
      {"greet", Payload::array(), "The arguments of command greet must be an object."},
      {"shell:listen", {{"event", "x"}}, "Argument id for command shell:listen must be a number."},
      {"shell:listen", {{"id", 1}}, "Missing argument event for command shell:listen."},
      {"fail", Payload::object(), "It failed: on purpose."},
      {"forget", Payload::object(), "Command forget ended without an answer."},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection("main", c.command, c.args), c.text) << c.command;
}

TEST_F(Routed, AMalformedCallIsRejected) {
  // A malformed call is one that is not valid JSON, is not an object, lacks "cmd", or has a "cmd"
  // that is not a string.
  for (const char* message : {"{not json", "[]", R"({"args":{}})", R"({"cmd":7})", R"("greet")"}) {
    auto reply = app.shell->post_message("main", message);
    ASSERT_FALSE(reply) << message;
    EXPECT_EQ(reply.error(), "Malformed command call.") << message;
  }
}

// `{"cmd":"<command>","args":{"name":"Ada","deep":[[…]]}}`, nested `depth`
// levels deep in all (the call and its arguments are two).
std::string nested_call(const std::string& command, int depth) {
  // The outer object and "args" count as two levels, so depth must be at least 2. For example,
  // depth 4 gives "deep":[[]].
  const int arrays = depth - 2;
  return R"({"cmd":")" + command + R"(","args":{"name":"Ada","deep":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}}";
}

// `name_for_size` subtracts the length of this message with an empty name, so it needs a size at
// least that long.
std::string greet_message(const std::string& name) { return R"({"cmd":"greet","args":{"name":")" + name + R"("}})"; }

// The name that makes the message of greet exactly `size` bytes long.
std::string name_for_size(std::size_t size) { return std::string(size - greet_message("").size(), 'x'); }

TEST_F(Routed, WhatIsTooDeepOrTooLargeIsRefusedUnreadAndWhatIsJustWithinPasses) {
  // Size is checked before depth: "over, and deep" gets the size rejection. A 60,000-deep message
  // is about 120 KB, under the byte limit, so it fails on depth without being parsed.
  const std::string too_deep = "The command call is nested too deeply (more than 32 levels).";
  const std::string too_large = "The command call is too large (more than 1048576 bytes).";
  const std::string hello = "hello Ada from main";
  const struct {
    const char* name;
    std::string message;
    std::string outcome;  // "resolved <reply>" or the rejection
  } cases[] = {
      // 120 KB that once overflowed the main thread's stack, for a command
      // that does not even exist.
      {"60,000 deep, unknown command", nested_call("nothing", 60'000), too_deep},
      {"60,000 deep", nested_call("greet", 60'000), too_deep},
      {"one level over", nested_call("greet", platform::kMaxMessageDepth + 1), too_deep},
      {"at the depth bound", nested_call("greet", platform::kMaxMessageDepth), "resolved \"" + hello + "\""},
      {"one byte over", greet_message(name_for_size(platform::kMaxMessageBytes + 1)), too_large},
      {"over, and deep", nested_call("greet", 60'000) + std::string(platform::kMaxMessageBytes, ' '), too_large},
  };
  for (const auto& c : cases) {
    auto reply = app.shell->post_message("main", c.message);
    EXPECT_EQ(reply ? "resolved " + reply->dump() : reply.error(), c.outcome) << c.name;
  }
  // A message of exactly the byte limit still passes, as does a nesting of exactly
  // kMaxMessageDepth.
  const std::string name = name_for_size(platform::kMaxMessageBytes);
  auto at_size = app.shell->post_message("main", greet_message(name));
  ASSERT_TRUE(at_size) << at_size.error();
  EXPECT_EQ(*at_size, "hello " + name + " from main");
}

TEST_F(Routed, ATextArgumentOfAMillionBytesPassesUnlessQuotingMakesTheCallTooLarge) {
  const std::string too_large = "The command call is too large (more than 1048576 bytes).";
  const struct {
    const char* name;
    std::string text;
    bool passes;
  } cases[] = {
      {"1,000,000 letters", std::string(1'000'000, 'a'), true},
      {"1,000,000 bytes of two-byte characters", [] {
         // The limit counts the serialised call, not the text. 1,000,000 letters plus the envelope
         // stay under 1,048,576, while 1 MiB of letters goes over. Quotes double to 2,000,000
         // bytes once escaped. The two-byte characters pass only because they stay 1,000,000 bytes
         // once dumped, rather than being escaped.
         std::string text;
         for (int i = 0; i < 500'000; ++i) text += "é";
         return text;
       }(), true},
      {"1 MiB of letters", std::string(1024 * 1024, 'a'), false},
      {"1,000,000 quotes, two bytes each once quoted", std::string(1'000'000, '"'), false},
  };
  for (const auto& c : cases) {
    auto reply = app.shell->post_message("main", Payload{{"cmd", "greet"}, {"args", {{"name", c.text}}}}.dump());
    if (c.passes) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(*reply, "hello " + c.text + " from main") << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), too_large) << c.name;
    }
  }
}

TEST_F(Routed, ManyKeysInOneObjectAreAllRead) {
  std::string message = R"({"cmd":"greet","args":{"name":"Ada")";
  // 80,000 extra keys check that every key is read, including one far past the start.
  for (int i = 0; i < 80'000; ++i) message += ",\"" + std::to_string(i) + "\":0";
  message += R"(,"name":"Grace"}})";  // written again last: its value wins
  auto reply = app.shell->post_message("main", message);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "hello Grace from main");
}

TEST_F(Routed, AnAnswerFromAnotherThreadKeepsItsKeyOrder) {
  auto reply = app.shell->invoke("main", "later");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"b":2,"a":1})");
}

TEST_F(Routed, EventsReachOnlyThePagesThatListenUntilTheyStop) {
  ASSERT_TRUE(app.shell->invoke("main", "shell:listen", {{"event", "ping"}, {"id", 1}}));
  ASSERT_TRUE(app.shell->invoke("floating", "shell:listen", {{"event", "ping"}, {"id", 4}}));
  ASSERT_TRUE(app.shell->invoke("floating", "shell:listen", {{"event", "other"}, {"id", 5}}));
  // Sending reaches each page once per matching listener. Help never listened, so it gets nothing.
  ASSERT_TRUE(app.shell->emit("ping", Payload{{"n", 1}}));
  const std::string script = platform::event_script("ping", Payload{{"n", 1}});
  EXPECT_EQ(app.shell->page_scripts("main"), std::vector<std::string>{script});
  EXPECT_EQ(app.shell->page_scripts("floating"), std::vector<std::string>{script});
  EXPECT_TRUE(app.shell->page_scripts("help").empty());

  // Unlistening id 4 on floating stops the second ping there, while main still gets it.
  ASSERT_TRUE(app.shell->invoke("floating", "shell:unlisten", {{"event", "ping"}, {"id", 4}}));
  ASSERT_TRUE(app.shell->emit("ping", Payload{{"n", 2}}));
  EXPECT_EQ(app.shell->page_scripts("main").size(), 2u);
  EXPECT_EQ(app.shell->page_scripts("floating").size(), 1u);
  // Every event is recorded as sent, listened to or not.
  EXPECT_EQ(app.shell->events_named("ping").size(), 2u);
}

// A page that is still loading when an event is sent gets it once it listens:
// in the order sent, ahead of later ones, once, and only what no page took.
TEST_F(Routed, AnEventNoPageListensToWaitsForTheFirstPageThatListens) {
  // Error events 1–4 find no listener and are kept, including one sent from another thread. Ping
  // is taken by floating and so is not kept. When main starts listening, it receives the kept ones
  // in order, followed by 5.
  const auto listen = [&](const std::string& label, const std::string& event, int id) {
    ASSERT_TRUE(app.shell->invoke(label, "shell:listen", {{"event", event}, {"id", id}}));
  };
  const auto script = [](const std::string& event, int n) { return platform::event_script(event, Payload{{"n", n}}); };
  listen("floating", "ping", 1);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(app.shell->emit("error", Payload{{"n", n}}));
  ASSERT_TRUE(app.shell->emit("ping", Payload{{"n", 1}}));  // floating takes it
  // From another thread, as the key listener sends its text.
  std::thread([&] { ASSERT_TRUE(app.shell->emit("error", Payload{{"n", 4}})); }).join();
  EXPECT_TRUE(app.shell->page_scripts("main").empty());

  listen("main", "error", 7);
  ASSERT_TRUE(app.shell->emit("error", Payload{{"n", 5}}));
  const std::vector<std::string> in_order = {script("error", 1), script("error", 2), script("error", 3),
                                             script("error", 4), script("error", 5)};
  EXPECT_EQ(app.shell->page_scripts("main"), in_order);

  // A second listener of the page, another page, a page that listens to
  // what was delivered: nothing comes twice.
  listen("main", "error", 8);
  listen("floating", "error", 9);
  listen("main", "ping", 10);
  EXPECT_EQ(app.shell->page_scripts("main"), in_order);
  EXPECT_EQ(app.shell->page_scripts("floating"), std::vector<std::string>{script("ping", 1)});
}

// Kept events are bounded: per name the newest ones, and in all the newest;
// a flood of one event does not push out another's.
TEST_F(Routed, KeptEventsAreBoundedByNameAndInAll) {
  using platform::Shell;
  // The total must exceed two per-name caps, so that the audio-level flood and the lone error both
  // fit, and the flood cannot evict the error.
  ASSERT_GT(Shell::kKeptEvents, 2 * Shell::kKeptPerEvent);
  ASSERT_TRUE(app.shell->emit("error", "the one that matters"));
  for (size_t n = 0; n < 10 * Shell::kKeptPerEvent; ++n) ASSERT_TRUE(app.shell->emit("audio-level", n));
  ASSERT_TRUE(app.shell->invoke("main", "shell:listen", {{"event", "audio-level"}, {"id", 1}}));
  std::vector<std::string> newest;
  // Of 10 × kKeptPerEvent audio-level events, only the last kKeptPerEvent are kept, starting at
  // index 9 × kKeptPerEvent.
  for (size_t n = 9 * Shell::kKeptPerEvent; n < 10 * Shell::kKeptPerEvent; ++n) {
    newest.push_back(platform::event_script("audio-level", n));
  }
  EXPECT_EQ(app.shell->page_scripts("main"), newest);
  ASSERT_TRUE(app.shell->invoke("main", "shell:listen", {{"event", "error"}, {"id", 2}}));
  EXPECT_EQ(app.shell->page_scripts("main").back(), platform::event_script("error", "the one that matters"));

  // One event each of more names than the store holds: the oldest go.
  for (size_t n = 0; n < Shell::kKeptEvents + 3; ++n) ASSERT_TRUE(app.shell->emit("e" + std::to_string(n), n));
  for (size_t n = 0; n < Shell::kKeptEvents + 3; ++n) {
    ASSERT_TRUE(app.shell->invoke("floating", "shell:listen", {{"event", "e" + std::to_string(n)}, {"id", 3}}));
  }
  const auto got = app.shell->page_scripts("floating");
  ASSERT_EQ(got.size(), Shell::kKeptEvents);
  EXPECT_EQ(got.front(), platform::event_script("e3", 3));
  EXPECT_EQ(got.back(), platform::event_script("e" + std::to_string(Shell::kKeptEvents + 2), Shell::kKeptEvents + 2));
}

TEST_F(Routed, TheLaunchAtLoginCommandsReachTheComponent) {
  // is_enabled answers with a bool and enable and disable with null. The component's own error
  // text becomes the rejection.
  EXPECT_EQ(*app.shell->invoke("main", "autostart:is_enabled"), false);
  EXPECT_EQ(*app.shell->invoke("main", "autostart:enable"), nullptr);
  EXPECT_TRUE(app.autostart->enabled);
  EXPECT_EQ(*app.shell->invoke("floating", "autostart:is_enabled"), true);
  EXPECT_EQ(*app.shell->invoke("main", "autostart:disable"), nullptr);
  EXPECT_FALSE(app.autostart->enabled);
  app.autostart->fail = true;
  EXPECT_EQ(rejection("main", "autostart:enable"), "Permission denied (os error 13)");
}

TEST(ShellCommands, WithoutTheComponentTheAutostartCommandsAreUnknown) {
  // Without a launch-at-login component, the autostart commands are unknown rather than rejected
  // by the grant.
  App app({}, false);
  ASSERT_TRUE(app.start());
  auto reply = app.shell->invoke("main", "autostart:is_enabled");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Unknown command: autostart:is_enabled");
}

TEST(ShellWindows, RequestsFromAnotherThreadRunInOrderAndQuestionsWaitForThem) {
  App app;
  ASSERT_TRUE(app.start());
  // Requests from a worker thread run on the loop in the order they were made. is_visible waits
  // for its answer, so it sees the show that was queued before it. Help was never created, so
  // getting its handle fails.
  std::thread worker([&] {
    auto floating = app.shell->window("floating");
    ASSERT_TRUE(floating);
    EXPECT_TRUE(app.shell->emit("overlay-state", Payload{{"kind", "rec"}, {"label", "Recording…"}}));
    EXPECT_TRUE(floating->show());
    EXPECT_TRUE(floating->set_always_on_top(true));
    EXPECT_TRUE(floating->set_position({830, 978}));
    auto visible = floating->is_visible();  // answered after the show
    ASSERT_TRUE(visible);
    EXPECT_TRUE(*visible);
    auto monitor = floating->primary_monitor();
    ASSERT_TRUE(monitor && monitor->has_value());
    // The fake shell's primary monitor is 1920 wide.
    EXPECT_EQ((*monitor)->width, 1920u);
    EXPECT_FALSE(app.shell->window("help"));
  });
  worker.join();
  const auto ops = app.shell->window_ops();
  // The first two operations are the start-up creates, so they are skipped.
  EXPECT_EQ(std::vector<std::string>(ops.begin() + 2, ops.end()),
            (std::vector<std::string>{"show floating", "always_on_top floating true", "position floating 830,978",
                                      "visible? floating", "monitor? floating"}));
  EXPECT_EQ(app.shell->events_named("overlay-state").size(), 1u);
}

TEST(ShellWindows, AFailingRequestFromTheMainThreadReportsItsText) {
  App app;
  ASSERT_TRUE(app.start());
  app.shell->fail_window_op("show floating", "no display");
  // `call` yields a result inside a result. The outer one means the lambda ran on the loop, and
  // the inner one is the window operation's own outcome.
  auto shown = app.shell->call([&] { return app.shell->show_window("floating"); });
  ASSERT_TRUE(shown);
  ASSERT_FALSE(*shown);
  EXPECT_EQ(shown->error(), "no display");
  auto missing = app.shell->call([&] { return app.shell->hide_window("nowhere"); });
  EXPECT_EQ(missing->error(), "No window labelled nowhere.");
}

TEST(ShellWindows, AListenerCanKeepAWindowThatIsAskedToClose) {
  platform::Builder builder;
  std::vector<std::string> seen;  // main thread only
  // Hiding and preventing the close keeps main. Help is not prevented, so it is destroyed, and
  // only its Destroyed event is heard.
  builder.on_window_event([&seen](const platform::Window& window, const platform::WindowEvent& event) {
    if (event.kind() == platform::WindowEventKind::CloseRequested && window.label() == "main") {
      (void)window.hide();
      event.prevent_close();
    }
    if (event.kind() == platform::WindowEventKind::Destroyed) seen.push_back(window.label() + " destroyed");
  });
  App app(std::move(builder));
  ASSERT_TRUE(app.start());
  EXPECT_TRUE(app.shell->request_close("main"));
  EXPECT_TRUE(app.shell->has_window("main"));
  EXPECT_FALSE(app.shell->window_state("main")->visible);

  ASSERT_TRUE(app.shell->create_window({.label = "help", .page = "help.html", .title = "Quorraveline Help"}));
  EXPECT_TRUE(app.shell->window_state("help")->visible);
  ASSERT_TRUE(app.shell->close_window("help"));
  app.shell->flush();
  EXPECT_FALSE(app.shell->has_window("help"));
  EXPECT_EQ(seen, std::vector<std::string>{"help destroyed"});
  // The next one is a fresh window.
  ASSERT_TRUE(app.shell->create_window({.label = "help", .page = "help.html"}));
  app.shell->flush();
  EXPECT_TRUE(app.shell->has_window("help"));
}

TEST(ShellExecutor, AnAsynchronousTaskKeepsLaterWorkBehindItsTimers) {
  App app;
  ASSERT_TRUE(app.start());
  auto& shell = *app.shell;
  // A paste-like task: two waits on the main loop, an event at its end; then
  // a question from another thread and an event behind it.
  std::thread worker([&] {
    // `post_async` holds later loop work until `done` runs. The visibility question and the second
    // event therefore come only after both timers and the first event. `done` is copied into each
    // nested timer lambda.
    ASSERT_TRUE(shell.post_async([&shell](platform::Done done) {
      shell.run_after(120ms, [&shell, done] {
        shell.run_after(80ms, [&shell, done] {
          (void)shell.emit("transcription", "text");
          done();
        });
      });
    }));
    auto visible = shell.is_window_visible("floating");
    ASSERT_TRUE(visible);
    EXPECT_TRUE(shell.emit("transcription-done", nullptr));
  });
  worker.join();
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "transcription");
  EXPECT_EQ(events[1].name, "transcription-done");
  // The fake shell records each timer's delay, so the nested waits show up in the order they were
  // set.
  EXPECT_EQ(shell.timer_delays(), (std::vector<std::chrono::milliseconds>{120ms, 80ms}));
}

TEST(ShellMenus, AClickReachesTheMenuListenersAndTheTrayHandler) {
  std::vector<std::string> heard;  // main thread only
  platform::Builder builder;
  builder.on_menu_event(
      [&heard](const platform::AppHandle&, const platform::MenuEvent& e) { heard.push_back("menu " + e.id); });
  builder.setup([&heard](const platform::AppHandle& app) -> util::Result<void> {
    platform::TraySpec tray{.id = "main", .tooltip = "Quorraveline"};
    tray.on_menu_event = [&heard](const platform::AppHandle&, const platform::MenuEvent& e) {
      heard.push_back("tray " + e.id);
    };
    if (auto set = app.shell().set_app_menu(app.shell().default_app_menu()); !set) return set;
    return app.shell().add_tray(tray);
  });
  App app(std::move(builder));
  ASSERT_TRUE(app.start());
  // One click reaches the builder's menu listener first and then the tray's own handler.
  app.shell->click_menu("help");
  app.shell->flush();
  EXPECT_EQ(heard, (std::vector<std::string>{"menu help", "tray help"}));
  ASSERT_TRUE(app.shell->app_menu());
  // The fake shell's default app menu has six top-level entries.
  EXPECT_EQ(app.shell->app_menu()->entries.size(), 6u);
  EXPECT_EQ(app.shell->trays().size(), 1u);
}

TEST(ShellExit, RunsTheExitEventsOnceAndEndsTheQueue) {
  App app;
  ASSERT_TRUE(app.start());
  // Exit requested from another thread runs ExitRequested and then Exit on the loop. After that,
  // `post` and `call` fail with kLoopEnded. A second exit returns false and does not tell the
  // backend again.
  std::thread([&] { EXPECT_TRUE(app.shell->exit(0)); }).join();
  EXPECT_EQ(app.shell->exit_status(), 0);
  EXPECT_EQ(app.journal, (std::vector<std::string>{"ready", "exit-requested 0", "exit 0"}));
  auto late = app.shell->post([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), platform::kLoopEnded);
  auto call = app.shell->call([] { return 1; });
  ASSERT_FALSE(call);
  EXPECT_FALSE(app.shell->restarted());
  EXPECT_EQ(app.shell->endings_begun(), 1);
  EXPECT_FALSE(app.shell->exit(0));
  EXPECT_EQ(app.shell->endings_begun(), 1) << "the backend hears it once";
}

TEST(ShellExit, ARestartEndsWithStatusZeroAndAsksToStartAgain) {
  App app;
  ASSERT_TRUE(app.start());
  // A restart ends the loop with 0 and sets `restarted`, but it does not count as the
  // application's end.
  std::thread([&] { EXPECT_TRUE(app.shell->restart()); }).join();
  EXPECT_EQ(app.shell->exit_status(), 0);
  EXPECT_TRUE(app.shell->restarted());
  EXPECT_EQ(app.shell->endings_begun(), 0) << "a restart is no end";
}

// A termination signal: the application's handler, once; nothing once the
// application ends; without a handler the shell exits with 0.
TEST(ShellExit, AnEndRequestRunsTheHandlerUntilTheApplicationEnds) {
  // Both end requests arrive in one loop call. The handler runs for the first one and exits with
  // 7. The second finds the application ending and does nothing.
  App* app_ptr = nullptr;
  platform::Builder builder;
  builder.on_end_request([&app_ptr](const platform::AppHandle& handle) {
    app_ptr->journal.push_back("end request");
    (void)handle.shell().exit(7);
  });
  App app(std::move(builder));
  app_ptr = &app;
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.shell->call([&] {
    app.shell->request_end();
    app.shell->request_end();
  }));
  EXPECT_EQ(app.shell->exit_status(), 7);
  EXPECT_EQ(app.journal, (std::vector<std::string>{"ready", "end request", "exit-requested 7", "exit 7"}));
  EXPECT_EQ(app.shell->endings_begun(), 1);

  // With no end-request handler, the shell itself exits with 0.
  App plain;
  ASSERT_TRUE(plain.start());
  plain.shell->request_end();
  EXPECT_EQ(plain.shell->exit_status(), 0);
  EXPECT_EQ(plain.journal, (std::vector<std::string>{"ready", "exit-requested 0", "exit 0"}));
  EXPECT_EQ(plain.shell->endings_begun(), 1);
}

TEST(ShellState, ManagedStateIsSharedByEveryHandle) {
  platform::Builder builder;
  // State is looked up by type and shared, so a handle built before start sees the same object as
  // every other handle. A type that was never managed gives nullptr.
  builder.manage(std::make_shared<int>(41));
  App app(std::move(builder));
  platform::AppHandle handle(app.shell);
  ++*handle.state<int>();
  EXPECT_EQ(*platform::AppHandle(app.shell).state<int>(), 42);
  EXPECT_EQ(handle.state<double>(), nullptr);
}

}  // namespace
