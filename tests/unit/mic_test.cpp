/*
 * Tests microphone permission. Status maps raw values 0 to 3 to named states and keeps any other
 * value as unknown(raw). check_at_ready logs the status, and when access is denied or restricted
 * it sends the no-access text as an "error" event; it asks the system only when the status is
 * NotDetermined. status() reads the permission service on every call, returns unknown(-1) when no
 * service is managed, and returns Authorized with the Linux desktop service.
 */
#include "mic/mic.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_desktop.h"
#include "fakes/fake_shell.h"
#include "manifest/manifest.h"
#include "platform/linux/microphone_permission.h"

namespace {

using Lines = std::vector<std::string>;

TEST(MicStatus, MapsRawValuesAndWritesTheirTextForm) {
  struct Case {
    std::int64_t raw;
    mic::Status status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, mic::Status::NotDetermined, "NotDetermined"},
      {1, mic::Status::Restricted, "Restricted"},
      {2, mic::Status::Denied, "Denied"},
      {3, mic::Status::Authorized, "Authorized"},
      {7, mic::Status::unknown(7), "Unknown(7)"},
      {-1, mic::Status::unknown(-1), "Unknown(-1)"},
      {INT64_MIN, mic::Status::unknown(INT64_MIN), "Unknown(-9223372036854775808)"},
  };
  // Unknown values keep their raw number, including the most negative int64, both in comparisons
  // and in the text form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(mic::Status::from_raw(c.raw), c.status);
    EXPECT_EQ(mic::to_string(c.status), c.text);
  }
  // Two unknown statuses are equal only when their raw values are equal.
  EXPECT_NE(mic::Status::unknown(7), mic::Status::unknown(8));
}

TEST(MicText, Is236BytesAndNamesTheBundleIdentifier) {
  // The text is exactly 236 bytes and contains the reset command for the bundle identifier,
  // followed by a backquote.
  EXPECT_EQ(mic::NO_ACCESS_TEXT.size(), 236u);
  EXPECT_NE(mic::NO_ACCESS_TEXT.find("tccutil reset Microphone " + std::string(manifest::kIdentifier) + "`"),
            std::string_view::npos);
}

struct MicFixture : testing::Test {
  fakes::FakeApp app;
  // The desktop fakes are installed on the shell, so the fake microphone serves as the permission
  // service.
  fakes::DesktopFakes desk = fakes::install_desktop_fakes(*app.shell);

  void check(std::int64_t raw) {
    desk.microphone->set_status(raw);
    // check_at_ready runs through shell->call, on the shell's thread, and that call must report
    // success.
    ASSERT_TRUE(app.shell->call([this] { mic::check_at_ready(app.app); }));
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : app.shell->events()) {
      // Every event must be an "error"; the returned list holds their payload texts.
      EXPECT_EQ(e.name, "error");
      out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
};

TEST(MicReady, LogsTheStatusAndActsOnIt) {
  struct Case {
    std::int64_t raw;
    std::string log;
    bool error;
  };
  for (const auto& c : std::vector<Case>{{1, "Restricted", true},
                                         {2, "Denied", true},
                                         {3, "Authorized", false},
                                         {7, "Unknown(7)", false}}) {
    SCOPED_TRACE(c.log);
    // Each case gets a fresh app, so one case's logs and events do not reach the next.
    fakes::FakeApp fresh;
    auto fakes = fakes::install_desktop_fakes(*fresh.shell);
    fakes.microphone->set_status(c.raw);
    ASSERT_TRUE(fresh.shell->call([&] { mic::check_at_ready(fresh.app); }));
    EXPECT_EQ(fresh.shell->log_messages(), Lines{"mic: authorization " + c.log});
    auto events = fresh.shell->events();
    ASSERT_EQ(events.size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(events[0].name, "error");
      EXPECT_EQ(events[0].payload, std::string(mic::NO_ACCESS_TEXT));
    }
    // No case with a known status prompts the user.
    EXPECT_EQ(fakes.microphone->requests(), 0);
  }
}

TEST_F(MicFixture, NeverAskedPromptsOnceAndAnAllowSendsNothing) {
  check(0);
  // A raw value of 0 (NotDetermined) prompts exactly once.
  EXPECT_EQ(desk.microphone->requests(), 1);
  EXPECT_EQ(app.shell->log_messages(), Lines{"mic: authorization NotDetermined"});
  EXPECT_TRUE(errors().empty());

  // The answer comes on a thread of the system's.
  std::thread system([&] { EXPECT_TRUE(desk.microphone->answer(true)); });
  system.join();
  EXPECT_EQ(app.shell->log_messages(),
            (Lines{"mic: authorization NotDetermined", "mic: prompt answered granted=true"}));
  EXPECT_TRUE(errors().empty());
  // The prompt accepts only one answer; a second answer returns false.
  EXPECT_FALSE(desk.microphone->answer(true));  // answered once only
}

TEST_F(MicFixture, ARefusedPromptSendsTheNoAccessText) {
  check(0);
  std::thread system([&] { EXPECT_TRUE(desk.microphone->answer(false)); });
  system.join();
  EXPECT_EQ(app.shell->log_messages(),
            (Lines{"mic: authorization NotDetermined", "mic: prompt answered granted=false"}));
  // A refused prompt sends the same no-access text that a Denied status sends at start.
  EXPECT_EQ(errors(), Lines{std::string(mic::NO_ACCESS_TEXT)});
}

TEST_F(MicFixture, StatusReadsTheSystemEveryTimeAndNeverAsks) {
  desk.microphone->set_status(2);
  EXPECT_EQ(mic::status(app.app), mic::Status::Denied);
  desk.microphone->set_status(3);
  EXPECT_EQ(mic::status(app.app), mic::Status::Authorized);
  // Reading the status neither prompts nor logs.
  EXPECT_EQ(desk.microphone->requests(), 0);
  EXPECT_TRUE(app.shell->log_messages().empty());
}

TEST(MicWithoutService, StatusIsUnknownAndReadyOnlyLogsIt) {
  fakes::FakeApp app;
  // With no permission service managed, the status is unknown(-1).
  EXPECT_EQ(mic::status(app.app), mic::Status::unknown(-1));
  ASSERT_TRUE(app.shell->call([&] { mic::check_at_ready(app.app); }));
  EXPECT_EQ(app.shell->log_messages(), Lines{"mic: authorization Unknown(-1)"});
  EXPECT_TRUE(app.shell->events().empty());
}

}  // namespace

namespace {

TEST(MicOnLinux, TheDesktopSessionIsAuthorizedAndReadyOnlyLogsIt) {
  fakes::FakeApp app;
  // The Linux service is managed in place of the fake.
  app.shell->manage<platform::MicrophonePermission>(std::make_shared<platform::gtk::OpenMicrophone>());
  EXPECT_EQ(mic::status(app.app), mic::Status::Authorized);
  ASSERT_TRUE(app.shell->call([&] { mic::check_at_ready(app.app); }));
  EXPECT_EQ(app.shell->log_messages(), Lines{"mic: authorization Authorized"});
  EXPECT_TRUE(app.shell->events().empty());
}

}  // namespace
