// The built-in catalogue of Whisper models and where their files live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "util/result.h"

namespace model {

// The public repository of whisper.cpp model files, without a trailing slash.
inline constexpr std::string_view MODEL_BASE_URL = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

struct ModelInfo {
  std::string id;
  std::string name;
  std::string file;  // "ggml-" + id + ".bin"
  std::string url;   // MODEL_BASE_URL + "/" + file
  std::string languages;
  std::string description;
  std::uint64_t size_mb = 0;  // approximate, in MiB: shown, and the bound of a download (download.h)
  bool multilingual = false;
};

// The fourteen models, in the order the settings page lists them.
std::vector<ModelInfo> models();

// The entry whose id equals `id` byte for byte.
std::optional<ModelInfo> find_model(std::string_view id);

// <app data dir>/models/<file>. Creates the models folder (with its parents)
// on every call; does not look at the file itself.
util::Result<std::filesystem::path> model_path(const platform::AppHandle& app, std::string_view file);

// Where a download of the model at `model_file` is written before it takes its
// final name: the same path with the extension "part".
std::filesystem::path partial_path(const std::filesystem::path& model_file);

}  // namespace model
