#include "model/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "util/fd_io.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace model {
namespace {

using nlohmann::json;

// Serialises the read-modify-write of the settings file within the process.
std::mutex write_mutex;

// Writes the text to a new file beside `path`, flushes it to disk and moves
// it over `path`. On failure the old file stays and the new one is removed.
util::Result<void> replace_file(const std::filesystem::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1)) + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::err(util::os_error_text(errno));

  util::Result<void> written = util::write_all(fd, text.data(), text.size());
  if (written.ok() && ::fsync(fd) != 0) written = util::err(util::os_error_text(errno));
  if (::close(fd) != 0 && written.ok()) written = util::err(util::os_error_text(errno));
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) written = util::err(util::os_error_text(errno));
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }

  // Make the rename itself durable.
  util::sync_parent_dir(path);
  return {};
}

// Deepest nesting of arrays and objects a settings file may have. The JSON
// library reads, copies and writes nested values recursively, so a file
// nested many thousands deep would overflow the stack; ours is two deep.
constexpr int MAX_DEPTH = 512;

bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

util::Result<std::filesystem::path> settings_path(const platform::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return util::err(dir.error());
  return *dir / "settings.json";
}

json parse_settings(std::string_view bytes) {
  if (!util::is_valid_utf8(bytes) || nested_too_deep(bytes)) return json::object();
  json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return json::object();
  return parsed;
}

json read_settings(const platform::AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return json::object();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return json::object();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return json::object();
  return parse_settings(bytes);
}

std::string serialize_settings(const json& settings) { return settings.dump(2); }

util::Result<void> write_setting(const platform::AppHandle& app, const std::string& key, json value) {
  std::lock_guard lock(write_mutex);

  json settings = read_settings(app);
  if (!settings.is_object()) settings = json::object();
  settings[key] = std::move(value);

  auto path = settings_path(app);
  if (!path) return util::err(path.error());

  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return util::err(util::os_error_text(ec));
  }

  std::string text;
  try {
    text = serialize_settings(settings);
  } catch (const json::exception& e) {
    return util::err(e.what());
  }
  return replace_file(*path, text);
}

std::string read_active_model(const platform::AppHandle& app) {
  const json settings = read_settings(app);
  if (settings.is_object()) {
    auto it = settings.find("activeModel");
    if (it != settings.end() && it->is_string()) return it->get<std::string>();
  }
  return "base.en";
}

std::optional<std::string> read_input_device(const platform::AppHandle& app) {
  const json settings = read_settings(app);
  if (settings.is_object()) {
    auto it = settings.find("inputDevice");
    if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_language(const platform::AppHandle& app) {
  const json settings = read_settings(app);
  if (settings.is_object()) {
    auto it = settings.find("language");
    if (it != settings.end() && it->is_string()) {
      const auto& language = it->get_ref<const std::string&>();
      if (!language.empty() && language != "auto") return language;
    }
  }
  return std::nullopt;
}

}  // namespace model
