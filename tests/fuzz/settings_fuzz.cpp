// Feeds arbitrary bytes as settings.json to the settings readers and the
// loading of the saved shortcuts: nothing may crash, throw or hang.
//
// A first byte from 1 to 4 puts something else than a plain file at
// settings.json, the rest of the input being what it holds where it can:
//   1  a folder                      3  a link to a file whose read fails
//   2  a named pipe                  4  a link to a plain file
// Where settings.json is there but cannot be read, writing a setting and
// saving a captured shortcut must fail and leave it as it was.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "fakes/fake_shell.h"
#include "hotkey/shortcut.h"
#include "model/settings.h"

namespace {

enum class Road : std::uint8_t { File = 0, Folder = 1, Pipe = 2, ReadError = 3, Link = 4 };

void check(bool condition) {
  if (!condition) std::abort();
}

// Reads everything there is to read; none of it may throw or block.
void read_all(const platform::AppHandle& app) {
  (void)model::read_settings(app);
  (void)model::read_active_model(app);
  (void)model::read_input_device(app);
  (void)model::read_language(app);
  const hotkey::Config cfg = hotkey::load_saved(app);
  (void)hotkey::describe(cfg);
  (void)hotkey::hotkeys_view(cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fakes::FakeApp fake;
  const std::filesystem::path dir = *fake.shell->data_dir;
  const std::filesystem::path file = dir / "settings.json";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  Road road = Road::File;
  if (!bytes.empty() && bytes[0] >= 1 && bytes[0] <= 4) {
    road = static_cast<Road>(bytes[0]);
    bytes.remove_prefix(1);
  }

  std::filesystem::create_directories(dir);
  std::filesystem::remove_all(file);
  std::filesystem::remove(dir / "log.txt");
  switch (road) {
    case Road::File:
      fakes::write_file(file, bytes);
      break;
    case Road::Folder:
      fakes::write_file(file / "inside", bytes);
      break;
    case Road::Pipe:
      check(::mkfifo(file.c_str(), 0600) == 0);
      break;
    case Road::ReadError:
      // A process's own memory at address 0 is a regular file that fails to read.
      std::filesystem::create_symlink("/proc/self/mem", file);
      break;
    case Road::Link:
      fakes::write_file(dir / "target.json", bytes);
      std::filesystem::create_symlink("target.json", file);
      break;
  }

  read_all(fake.app);

  if (road == Road::Folder || road == Road::Pipe || road == Road::ReadError) {
    const auto type = std::filesystem::symlink_status(file).type();
    check(!model::write_setting(fake.app, "language", "es").ok());
    hotkey::set_config(hotkey::DEFAULT_CONFIG);
    hotkey::apply_capture(fake.app, hotkey::CaptureKind::Hold,
                          hotkey::CaptureEvent::of_hold(hotkey::Hold::key(hotkey::FKey{13})));
    check(hotkey::config() == hotkey::DEFAULT_CONFIG);
    check(std::filesystem::symlink_status(file).type() == type);
    check(!std::filesystem::exists(dir / "settings.json.bad"));
    return 0;
  }

  // What write_setting does with the content, without the disk flushes that
  // would slow the fuzzer down a hundredfold.
  nlohmann::json settings = model::parse_settings(bytes);
  if (!settings.is_object()) settings = nlohmann::json::object();
  settings["language"] = "es";
  (void)model::serialize_settings(settings);
  return 0;
}
