#include "platform/bridge.h"

namespace platform {

bool is_shell_command(std::string_view command) {
  return command.starts_with("shell:") || command.starts_with("autostart:");
}

namespace {

void escape_line_separators(std::string& text) {
  // U+2028 and U+2029 are E2 80 A8 / E2 80 A9 in UTF-8; JSON allows them raw
  // but older script parsers end a string literal at them.
  for (size_t at = text.find("\xE2\x80"); at != std::string::npos; at = text.find("\xE2\x80", at + 1)) {
    if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      text.replace(at, 3, text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
    }
  }
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string js_string_literal(std::string_view text) {
  std::string out = json_text(nlohmann::ordered_json(std::string(text)));
  escape_line_separators(out);
  return out;
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script = "window.";
  script += kDispatchFunction;
  script += "?.(";
  script += js_string_literal(event);
  script += ',';
  script += js_string_literal(json_text(payload));
  script += ')';
  return script;
}

std::string page_uri(std::string_view page) {
  std::string uri(kPageScheme);
  uri += "://";
  uri += kPageHost;
  if (!page.starts_with('/')) uri += '/';
  uri += page;
  return uri;
}

std::string global_api_script() {
  return R"JS((() => {
  const handler = window.webkit?.messageHandlers?.quorraveline;
  if (!handler) return;
  async function invoke(cmd, args = {}) {
    let reply;
    try {
      reply = await handler.postMessage(JSON.stringify({ cmd, args }));
    } catch (err) {
      throw typeof err === 'string' ? err : (err?.message ?? String(err));
    }
    return JSON.parse(reply);
  }
  Object.defineProperty(window, '__QUORRAVELINE__', { value: Object.freeze({ invoke }), configurable: true });
})();)JS";
}

std::string autostart_api_script() {
  return R"JS((() => {
  const api = window.__QUORRAVELINE__;
  if (!api) return;
  const autostart = Object.freeze({
    isEnabled: () => api.invoke('autostart:is_enabled'),
    enable: () => api.invoke('autostart:enable'),
    disable: () => api.invoke('autostart:disable'),
  });
  Object.defineProperty(window, '__QUORRAVELINE__', {
    value: Object.freeze({ ...api, autostart }),
    configurable: true,
  });
})();)JS";
}

}  // namespace platform
