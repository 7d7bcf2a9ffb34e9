/*
 * Checks the page bridge helpers: the script that hands an event to the page, the test for shell
 * command names, the mapping between page names and app URIs, and the bounded reader for messages
 * from the page. The reader is compared against nlohmann::ordered_json's own non-throwing parse,
 * so any text the library accepts or discards must come back the same way. Its two limits, nesting
 * depth and byte size, are probed exactly at the bound and one step past it.
 */
#include "platform/bridge.h"

#include <gtest/gtest.h>

namespace {

using platform::event_script;
using Payload = nlohmann::ordered_json;

// The payload is serialised to JSON and then passed again as a string literal, so the page
// receives text rather than an object, and a null payload arrives as the text null. The optional
// call does nothing when the page has no dispatcher installed.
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
  // Double escaping: a quote in the payload JSON, already \", becomes \\\" in the script, and an
  // escaped backslash becomes four.
  EXPECT_NE(script.find(R"(\\\"q\\\" \\\\ </script>)"), std::string::npos) << script;
}

// Both names with a prefix and a colon pass, while the bare word shell and an ordinary command do
// not. page_uri drops a leading slash, so both spellings give the same URI.
TEST(Bridge, NamesOfShellCommandsAndPageUris) {
  EXPECT_TRUE(platform::is_shell_command("shell:listen"));
  EXPECT_TRUE(platform::is_shell_command("autostart:enable"));
  EXPECT_FALSE(platform::is_shell_command("get_status"));
  EXPECT_FALSE(platform::is_shell_command("shell"));
  EXPECT_EQ(platform::page_uri("index.html"), "quorraveline://localhost/index.html");
  EXPECT_EQ(platform::page_uri("/help.html"), "quorraveline://localhost/help.html");
}

TEST(PageMessage, ReadsWhatTheLibraryReadsKeyOrderAndRepeatedKeysIncluded) {
  for (const char* text : {
           R"({"cmd":"greet","args":{"name":"Ada"}})",
           R"({"z":1,"a":[true,false,null,-3,4.5e3,18446744073709551615,"\u00e9\ud83d\ude00"],"m":{}})",
           R"({"a":1,"b":2,"a":{"c":[1]},"b":[]})",
           R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,)"
           R"("k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k3":"again","k17":17,"k16":"again","k0":null})",
           R"([[],[[]],{"":""}])",
           R"("text")",
           "  7  ",
           "{not json",
           R"({"a":1,})",
           R"({"a":1} trailing)",
           "\"\xff\"",
           "",
       }) {
    // Success here means only that the bounds held: text the library cannot parse still succeeds
    // with a discarded value. That is why every sample, including the malformed ones and the empty
    // string, must pass.
    auto read = platform::read_page_message(text);
    ASSERT_TRUE(read) << text;
    // Exceptions are off, so malformed text yields a discarded value instead of throwing.
    const Payload expected = Payload::parse(text, nullptr, false);
    if (expected.is_discarded()) {
      EXPECT_TRUE(read->is_discarded()) << text;
    } else {
      // Comparing dumps also checks key order and which value a repeated key keeps, because
      // ordered_json keeps insertion order.
      EXPECT_EQ(read->dump(), expected.dump()) << text;
    }
  }
}

TEST(PageMessage, ManyKeysKeepTheirOrderAndARepeatedKeyItsFirstPlace) {
  std::string text = "{";
  for (int i = 0; i < 80'000; ++i) text += "\"" + std::to_string(i) + "\":" + std::to_string(i % 10) + ",";
  // The repeated key "5" replaces the earlier value in place, so the object still holds 80,000
  // entries and "5" stays at position 5.
  text += R"("5":"last"})";
  auto read = platform::read_page_message(text);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 80'000u);
  int i = 0;
  for (const auto& [key, value] : read->items()) {
    ASSERT_EQ(key, std::to_string(i));
    if (i == 5) EXPECT_EQ(value, "last");
    else ASSERT_EQ(value, i % 10) << i;
    ++i;
  }
}

TEST(PageMessage, TheBoundsCountEveryContainerAndEveryByte) {
  // Exactly kMaxMessageDepth nested arrays is accepted.
  const std::string deep = std::string(platform::kMaxMessageDepth, '[') + std::string(platform::kMaxMessageDepth, ']');
  EXPECT_TRUE(platform::read_page_message(deep));
  // An object counts as one level: the object plus the arrays with one level stripped again totals
  // the bound.
  EXPECT_TRUE(platform::read_page_message("{\"a\":" + deep.substr(1, deep.size() - 2) + "}"));
  // Each of these adds one container beyond the bound, whether array, object member, or a mix.
  for (const std::string& over : {"[" + deep + "]", "{\"a\":" + deep + "}", "[{\"a\":[" + deep + "]}]"}) {
    auto read = platform::read_page_message(over);
    ASSERT_FALSE(read) << over;
    EXPECT_EQ(read.error(), "The command call is nested too deeply (more than 32 levels).");
  }
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(platform::read_page_message("[\"" + std::string(1000, '[') + "\"]"));
  // A quoted run of kMaxMessageBytes - 2 characters is exactly kMaxMessageBytes long. One trailing
  // space, which JSON would ignore, makes it a byte too many, so the limit applies to the raw
  // text.
  const std::string largest = "\"" + std::string(platform::kMaxMessageBytes - 2, 'x') + "\"";
  auto read = platform::read_page_message(largest);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get_ref<const std::string&>().size(), platform::kMaxMessageBytes - 2);
  read = platform::read_page_message(largest + " ");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "The command call is too large (more than 1048576 bytes).");
}

TEST(PageUri, OnlyOurSchemeAndHostAreOurPages) {
  for (const char* uri : {"quorraveline://localhost/index.html", "quorraveline://localhost/",
                          "quorraveline://localhost/help.html#change-shortcuts"}) {
    EXPECT_TRUE(platform::is_page_uri(uri)) << uri;
  }
  // Rejected: a missing path, other hosts, a suffixed host, a port, user info, other schemes, and
  // URIs that only contain ours later on, as in a path, a data body or a blob origin.
  for (const char* uri : {"quorraveline://localhost", "quorraveline://other/index.html",
                          "quorraveline://localhost.example/index.html", "quorraveline://localhost:80/index.html",
                          "quorraveline://user@localhost/index.html", "http://localhost/index.html",
                          "http://127.0.0.1:8080/quorraveline://localhost/", "data:text/html,quorraveline://localhost/",
                          "about:blank", "about:srcdoc", "blob:quorraveline://localhost/1234", ""}) {
    EXPECT_FALSE(platform::is_page_uri(uri)) << uri;
  }
}

}  // namespace
