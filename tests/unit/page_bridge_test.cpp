#include "platform/bridge.h"

#include <gtest/gtest.h>

namespace {

using platform::event_script;
using Payload = nlohmann::ordered_json;

TEST(EventScript, CallsTheDispatcherWithTheNameAndThePayloadAsTexts) {
  EXPECT_EQ(event_script("audio-level", Payload{{"level", 0.5}}),
            R"(window.__quorraveline_dispatch?.("audio-level","{\"level\":0.5}"))");
  EXPECT_EQ(event_script("transcription-done", nullptr), R"(window.__quorraveline_dispatch?.("transcription-done","null"))");
}

TEST(EventScript, EscapesWhatCouldEndTheScriptStringAndReplacesBrokenUtf8) {
  const std::string script = event_script("transcription", std::string("a\u2028b\u2029c \"q\" \\ </script> \xff é"));
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(script.find("\u2029"), std::string::npos);
  EXPECT_NE(script.find(R"(a\u2028b\u2029c)"), std::string::npos) << script;
  EXPECT_NE(script.find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD in place of the broken byte";
  EXPECT_NE(script.find("é"), std::string::npos);
  EXPECT_NE(script.find(R"(\\\"q\\\" \\\\ </script>)"), std::string::npos) << script;
}

TEST(Bridge, NamesOfShellCommandsAndPageUris) {
  EXPECT_TRUE(platform::is_shell_command("shell:listen"));
  EXPECT_TRUE(platform::is_shell_command("autostart:enable"));
  EXPECT_FALSE(platform::is_shell_command("get_status"));
  EXPECT_FALSE(platform::is_shell_command("shell"));
  EXPECT_EQ(platform::page_uri("index.html"), "quorraveline://localhost/index.html");
  EXPECT_EQ(platform::page_uri("/help.html"), "quorraveline://localhost/help.html");
}

}  // namespace
