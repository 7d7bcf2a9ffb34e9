// The wire between the pages and the native side; web/src/bridge is the page
// end and documents the same format.
//
// Calls: every page posts the JSON text {"cmd": name, "args": {...}} to the
// script message handler `kMessageHandler` and gets a promise of the reply's
// JSON text, or a rejection with a text. Events: the native side evaluates
// `event_script(name, payload)` in each page that listens to the event; one
// sent while no page listened is evaluated in the first page that asks to
// listen to it, while that "shell:listen" is handled.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace platform {

inline constexpr std::string_view kMessageHandler = "quorraveline";
inline constexpr std::string_view kDispatchFunction = "__quorraveline_dispatch";
// Pages are served from kPageScheme://kPageHost/<path>.
inline constexpr std::string_view kPageScheme = "quorraveline";
inline constexpr std::string_view kPageHost = "localhost";

// The shell's own commands, checked against the command grant.
inline constexpr std::string_view kListen = "shell:listen";
inline constexpr std::string_view kUnlisten = "shell:unlisten";
inline constexpr std::string_view kAutostartIsEnabled = "autostart:is_enabled";
inline constexpr std::string_view kAutostartEnable = "autostart:enable";
inline constexpr std::string_view kAutostartDisable = "autostart:disable";

// What a page may post. A message over either bound is refused before it is
// read: nothing deeper is ever built, and the cost of reading stays linear
// in the text's length (a message of the largest size holding nothing but
// small keys takes about a tenth of a second). Calls nest two levels (the
// call, its arguments) and are a few hundred bytes long; a text argument of
// 1,000,000 bytes still fits unless quoting makes it longer than the bound.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
inline constexpr int kMaxMessageDepth = 32;

// The JSON value of the message text a page posted: a discarded value when
// the text is not JSON, and the refusal's text when it is over a bound. A key
// written twice in one object keeps its first place and its last value.
util::Result<nlohmann::ordered_json> read_page_message(std::string_view text);

// True when `uri` is one of our pages: kPageScheme://kPageHost/ exactly.
bool is_page_uri(std::string_view uri);

// True for the names of the shell's commands (those that the grant checks).
bool is_shell_command(std::string_view command);

// `text` as a JavaScript string literal: JSON's quoting, with U+2028 and
// U+2029 escaped, and invalid UTF-8 replaced.
std::string js_string_literal(std::string_view text);

// JSON text of a value, invalid UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::ordered_json& value);

// The script that hands one event to a page.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

// The page URI of a page path ("index.html" or "/index.html").
std::string page_uri(std::string_view page);

// The global page API: the shell's calls as `window.__QUORRAVELINE__`, and
// the launch-at-login component's three calls added to it when it exists.
std::string global_api_script();
std::string autostart_api_script();

}  // namespace platform
