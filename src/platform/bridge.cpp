#include "platform/bridge.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

using Json = nlohmann::ordered_json;

// Builds the value of a message as the parser reads it (the parser itself
// keeps no call stack of its own per level). Stops at the first container
// past the depth bound. Keys go straight to the end of their object: the
// object's own insert looks for the key first, one comparison per key
// already there, which made 80,000 keys cost 3.2 billion comparisons; a key
// is looked for here in a hash index once an object holds more than a few.
class MessageBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool too_deep = false;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool key(string_t& name) override {
    Open& top = open_.back();
    auto& items = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    if (items.size() >= kIndexFrom && top.index.empty()) {
      for (std::size_t i = 0; i < items.size(); ++i) top.index.emplace(items[i].first, i);
    }
    std::optional<std::size_t> found;
    if (!top.index.empty()) {
      if (auto it = top.index.find(name); it != top.index.end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < items.size() && !found; ++i) {
        if (items[i].first == name) found = i;
      }
    }
    if (found) {
      slot_ = &items[*found].second;
      return true;
    }
    if (!top.index.empty()) top.index.emplace(name, items.size());
    items.emplace_back(std::move(name), nullptr);
    slot_ = &items.back().second;
    return true;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // key -> place, for larger objects
  };

  // Puts a value where the next one goes; the place it took.
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxMessageDepth)) {
      too_deep = true;
      return false;
    }
    open_.push_back(Open{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  Json* slot_ = nullptr;
};

}  // namespace

util::Result<nlohmann::ordered_json> read_page_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return util::err("The command call is too large (more than " + std::to_string(kMaxMessageBytes) + " bytes).");
  }
  MessageBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    if (builder.too_deep) {
      return util::err("The command call is nested too deeply (more than " + std::to_string(kMaxMessageDepth) +
                       " levels).");
    }
    return Json(Json::value_t::discarded);
  }
  return std::move(builder.root);
}

bool is_page_uri(std::string_view uri) { return uri.starts_with(page_uri("/")); }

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
