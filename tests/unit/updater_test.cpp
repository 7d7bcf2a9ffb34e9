/*
 * Checks updater start-up and update checks against a fake update framework installed in a fake
 * shell. start reads two information entries. Only when both qualify as a feed does it go on to
 * find the framework bundle, load it, look up the controller class, create the controller
 * unstarted and then start it. A failed step logs one line and leaves no controller, and checks
 * then post a development-build notice instead. With a controller, check_for_updates defers the
 * check until the current main-thread task ends, then activates the app and checks. Updater state
 * outlives a test, so fixtures reset it before and after.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_desktop.h"
#include "fakes/fake_shell.h"
#include "platform/linux/update_framework.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kNoFeed = "updater: no feed in Info.plist (development build) \xE2\x80\x94 not started";
const std::string kDevText = "Updates work in the installed app, not in a development build.";
const std::string kBundle = "/App.app/Contents/Frameworks/Sparkle.framework";
// The two information lookups that start makes before anything else.
const Lines kInfo = {"info SUFeedURL", "info SUPublicEDKey"};

// A fresh application whose framework is an installed app's, changed by
// `script`, after `updater::start` ran on it.
struct Started {
  fakes::FakeApp app;
  // Declared after app because it installs the fakes into app's shell, so app must be constructed
  // first.
  fakes::DesktopFakes desk = fakes::install_desktop_fakes(*app.shell);
};
std::unique_ptr<Started> start_fresh(const std::function<void(fakes::FakeUpdateFramework&)>& script) {
  // Clears the updater's lingering state before each fresh start, since cases in one loop would
  // otherwise see the previous controller.
  updater::reset_for_tests();
  auto started = std::make_unique<Started>();
  started->desk.updates->make_installed();
  script(*started->desk.updates);
  EXPECT_TRUE(started->app.shell->call([&] { updater::start(started->app.app); }));
  return started;
}

struct UpdaterFixture : testing::Test {
  // Reset on both ends so state neither leaks into a test nor out of it.
  UpdaterFixture() { updater::reset_for_tests(); }
  ~UpdaterFixture() override { updater::reset_for_tests(); }

  fakes::FakeApp app;
  fakes::DesktopFakes desk = fakes::install_desktop_fakes(*app.shell);

  void start() {
    ASSERT_TRUE(app.shell->call([this] { updater::start(app.app); }));
  }
  void check() {
    ASSERT_TRUE(app.shell->call([this] { updater::check_for_updates(app.app); }));
    // Runs the tasks the check deferred, so their effects are visible to the assertions that
    // follow.
    app.shell->flush();
  }
};

// With no feed, start logs only the notice line and makes just the two lookups. A check then posts
// one info event and logs nothing.
TEST_F(UpdaterFixture, ADevelopmentBuildStartsNothingAndAnswersChecksWithANotice) {
  start();
  EXPECT_EQ(app.shell->log_messages(), Lines{kNoFeed});
  EXPECT_FALSE(updater::controller_exists());
  EXPECT_EQ(desk.updates->calls(), kInfo);

  check();
  auto events = app.shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "info");
  EXPECT_EQ(events[0].payload, kDevText);
  EXPECT_EQ(app.shell->log_messages(), Lines{kNoFeed});  // the check logs nothing
}

// What the information entries hold, and whether that counts as a feed.
TEST_F(UpdaterFixture, TheFeedTest) {
  struct Case {
    std::string name;
    nlohmann::json feed;  // null: the key is missing
    nlohmann::json key;
    bool started;
  };
  const std::vector<Case> cases = {
      {"https", "https://updates.example.org/appcast.xml", "abc", true},
      {"prefix alone", "https://", "abc", true},
      {"plain http", "http://updates.example.org/appcast.xml", "abc", false},
      {"upper-case scheme", "HTTPS://updates.example.org/", "abc", false},
      {"shorter than the prefix", "https:/", "abc", false},
      {"feed missing", nullptr, "abc", false},
      {"feed a number", 443, "abc", false},
      {"feed a dictionary", nlohmann::json{{"url", "https://x"}}, "abc", false},
      {"key missing", "https://x", nullptr, false},
      {"key blank", "https://x", " \t\n\xE2\x80\x83", false},
      {"key a number", "https://x", 7, false},
      {"key padded", "https://x", "  abc  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = start_fresh([&](auto& framework) {
      framework.info.clear();
      if (!c.feed.is_null()) framework.info["SUFeedURL"] = c.feed;
      if (!c.key.is_null()) framework.info["SUPublicEDKey"] = c.key;
    });
    EXPECT_EQ(updater::controller_exists(), c.started);
    const auto log = fresh->app.shell->log_messages();
    ASSERT_FALSE(log.empty());
    if (c.started) {
      EXPECT_EQ(log.back(), "updater: started");
    } else {
      // Any case that does not qualify logs exactly the one notice line and nothing from later
      // steps.
      EXPECT_EQ(log, Lines{kNoFeed});
    }
  }
}

TEST_F(UpdaterFixture, AnInstalledAppLoadsCreatesWithoutStartingThenStartsOnce) {
  desk.updates->make_installed();
  start();
  EXPECT_TRUE(updater::controller_exists());
  EXPECT_TRUE(updater::STARTED.load());
  // The eight calls in order: the controller is created with start=false and started in its own
  // later step.
  EXPECT_EQ(desk.updates->calls(),
            (Lines{"info SUFeedURL", "info SUPublicEDKey", "frameworks path", "bundle " + kBundle, "load",
                   "class SPUStandardUpdaterController", "create SPUStandardUpdaterController start=false",
                   "start updater"}));
  EXPECT_EQ(app.shell->log_messages(),
            (Lines{"updater: ready, feed https://updates.example.org/appcast.xml", "updater: started"}));

  // Once a controller exists, neither a second start nor a second start
  // step does anything.
  start();
  ASSERT_TRUE(app.shell->call([this] { updater::start_on_main(app.app); }));
  // The count stays at the first start's eight calls, so both repeat routes returned before
  // touching the framework.
  EXPECT_EQ(desk.updates->calls().size(), 8u);
}

TEST_F(UpdaterFixture, EachFailingStepLogsItsLineAndLeavesNoController) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeUpdateFramework&)> script;
    std::string log;
  };
  // Each case breaks one step in turn; all but the creation failure log a line ending in the same
  // not-started suffix.
  const std::vector<Case> cases = {
      {"no frameworks folder", [](auto& f) { f.frameworks_path.reset(); },
       "updater: no Frameworks folder \xE2\x80\x94 not started"},
      {"no bundle", [](auto& f) { f.bundles.clear(); },
       "updater: framework bundle missing at " + kBundle + " \xE2\x80\x94 not started"},
      {"load fails", [](auto& f) { f.loads = false; },
       "updater: the framework failed to load \xE2\x80\x94 not started"},
      {"no class", [](auto& f) { f.classes.clear(); },
       "updater: controller class SPUStandardUpdaterController not found \xE2\x80\x94 not started"},
      {"creation fails", [](auto& f) { f.creates = false; }, "updater: could not create the updater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = start_fresh(c.script);
    EXPECT_FALSE(updater::controller_exists());
    EXPECT_FALSE(updater::STARTED.load());
    EXPECT_EQ(fresh->app.shell->log_messages(), Lines{c.log});
    // Checks then get the development-build notice.
    ASSERT_TRUE(fresh->app.shell->call([&] { updater::check_for_updates(fresh->app.app); }));
    auto events = fresh->app.shell->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, kDevText);
  }
}

// A start error keeps the created controller but leaves STARTED false; checks still go to the
// controller and post no notice.
TEST_F(UpdaterFixture, AFailedStartKeepsTheControllerAndChecksStillReachIt) {
  desk.updates->make_installed();
  desk.updates->start_error = "The updater failed to start.";
  start();
  EXPECT_TRUE(updater::controller_exists());
  EXPECT_FALSE(updater::STARTED.load());
  EXPECT_EQ(app.shell->log_messages().back(), "updater: could not start");

  check();
  EXPECT_EQ(app.shell->log_messages().back(), "updater: check requested");
  EXPECT_EQ(desk.updates->calls().back(), "check");
  EXPECT_TRUE(app.shell->events().empty());
}

TEST_F(UpdaterFixture, ACheckWithAControllerRunsAfterTheCurrentTaskAndBringsTheAppForward) {
  desk.updates->make_installed();
  start();
  const auto before = desk.updates->calls().size();
  std::vector<std::string> order;
  ASSERT_TRUE(app.shell->call([&] {
    updater::check_for_updates(app.app);
    // Still inside the menu handler: the check has not run yet.
    order.push_back("handler done, calls +" + std::to_string(desk.updates->calls().size() - before));
  }));
  app.shell->flush();
  EXPECT_EQ(order, Lines{"handler done, calls +0"});
  auto calls = desk.updates->calls();
  // After the flush, the app is activated before the check is sent.
  EXPECT_EQ(Lines(calls.begin() + static_cast<long>(before), calls.end()), (Lines{"activate", "check"}));
  EXPECT_EQ(app.shell->log_messages().back(), "updater: check requested");
  EXPECT_TRUE(app.shell->events().empty());
}

// Called directly with no controller, the check step makes no framework call at all.
TEST_F(UpdaterFixture, CheckOnMainWithoutAControllerDoesNothing) {
  ASSERT_TRUE(app.shell->call([this] { updater::check_on_main(app.app); }));
  EXPECT_TRUE(desk.updates->calls().empty());
}

TEST(UpdaterStrings, NsStringDropsTextWithANulAndPlainStringReplacesBadUtf8) {
  EXPECT_EQ(updater::ns_string("/a/b"), "/a/b");
  // Text with an embedded NUL becomes an empty string rather than being cut at the NUL.
  EXPECT_EQ(updater::ns_string(std::string_view("/a\0b", 4)), "");
  EXPECT_EQ(updater::plain_string(std::nullopt), std::nullopt);
  struct Case {
    std::string in, out;
  };
  // Each invalid input becomes the three-byte replacement: once for a lone bad byte, once for a
  // sequence cut short at the end or before an ASCII byte, but three times for the last input,
  // where each byte is replaced separately. Valid multi-byte text passes unchanged.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"caf\xC3\xA9", "caf\xC3\xA9"},
                                         {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
                                         {"a\xC3", "a\xEF\xBF\xBD"},
                                         {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
                                         {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(updater::plain_string(c.in), c.out);
  }
}

// Only string entries are returned. Numbers and missing keys give nullopt, and invalid bytes are
// replaced as in plain_string.
TEST_F(UpdaterFixture, InfoStringTakesOnlyTexts) {
  desk.updates->info["text"] = "value";
  desk.updates->info["number"] = 1;
  desk.updates->info["bad"] = std::string("a\xFF");
  EXPECT_EQ(updater::info_string(app.app, "text"), "value");
  EXPECT_EQ(updater::info_string(app.app, "number"), std::nullopt);
  EXPECT_EQ(updater::info_string(app.app, "missing"), std::nullopt);
  EXPECT_EQ(updater::info_string(app.app, "bad"), "a\xEF\xBF\xBD");
}

}  // namespace

namespace {

// Registering the Linux NoUpdateFramework as the framework service makes start and check behave as
// a development build: one log line and one info notice, with no controller.
TEST(UpdaterOnLinux, RunsAsADevelopmentBuild) {
  updater::reset_for_tests();
  fakes::FakeApp app;
  app.shell->manage<platform::UpdateFramework>(std::make_shared<platform::gtk::NoUpdateFramework>());
  ASSERT_TRUE(app.shell->call([&] {
    updater::start(app.app);
    updater::check_for_updates(app.app);
  }));
  EXPECT_FALSE(updater::controller_exists());
  EXPECT_EQ(app.shell->log_messages(), Lines{kNoFeed});
  auto events = app.shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "info");
  EXPECT_EQ(events[0].payload, kDevText);
}

}  // namespace
