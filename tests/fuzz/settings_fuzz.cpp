// Feeds arbitrary bytes as settings.json to the settings readers and the
// loading of the saved shortcuts: nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fakes/fake_shell.h"
#include "hotkey/shortcut.h"
#include "model/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fakes::FakeApp fake;
  const std::filesystem::path dir = *fake.shell->data_dir;
  fakes::write_file(dir / "settings.json", std::string_view(reinterpret_cast<const char*>(data), size));
  std::filesystem::remove(dir / "log.txt");

  (void)model::read_settings(fake.app);
  (void)model::read_active_model(fake.app);
  (void)model::read_input_device(fake.app);
  (void)model::read_language(fake.app);
  const hotkey::Config cfg = hotkey::load_saved(fake.app);
  (void)hotkey::describe(cfg);
  (void)hotkey::hotkeys_view(cfg);

  // What write_setting does with the content, without the disk flushes that
  // would slow the fuzzer down a hundredfold.
  nlohmann::json settings = model::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings.is_object()) settings = nlohmann::json::object();
  settings["language"] = "es";
  (void)model::serialize_settings(settings);
  return 0;
}
