/*
 * Keeps the fixed model table as constexpr rows and turns a row into a ModelInfo only when asked,
 * deriving its file name and download URL from the id. Both models and find_model build fresh
 * copies on each call. model_path and partial_path only compute locations; model_path also creates
 * the models folder under the app data directory.
 */
#include "model/catalog.h"

#include <array>
#include <system_error>

#include "util/os_error.h"

namespace model {
namespace {

struct Row {
  std::string_view id;
  std::string_view name;
  std::string_view languages;
  std::uint64_t size_mb;
  bool multilingual;
  std::string_view description;
};

constexpr std::string_view kEnglish = "English";
constexpr std::string_view kMultilingual = "Multilingual";
constexpr std::string_view kMultilingualEs = "Multilingual (incl. ES)";

// Rows are in listing order, which is also ascending size_mb. A new row needs the 14 raised, and
// fewer rows would leave value-initialised entries with empty ids.
constexpr std::array<Row, 14> kRows{{
    {"tiny", "Whisper tiny (multilingual)", kMultilingualEs, 74, true,
     "Instant but inaccurate. For smoke tests only."},
    {"tiny.en", "Whisper tiny.en", kEnglish, 74, false, "Instant but inaccurate. For smoke tests only."},
    {"base.en", "Whisper base.en", kEnglish, 142, false, "Fast and accurate for English dictation."},
    {"base", "Whisper base (multilingual)", kMultilingualEs, 142, true, "Fast, auto-detects English & Spanish."},
    {"small-q8_0", "Whisper small q8_0 (multilingual)", kMultilingualEs, 252, true,
     "Small at half the weight, near-identical output."},
    {"small.en", "Whisper small.en", kEnglish, 466, false, "More accurate English transcription."},
    {"small", "Whisper small (multilingual)", kMultilingualEs, 466, true, "Accurate, auto-detects English & Spanish."},
    {"medium-q5_0", "Whisper medium q5_0 (multilingual)", kMultilingualEs, 514, true,
     "Medium at a third of the size, barely any loss."},
    {"large-v3-turbo-q5_0", "Whisper large-v3-turbo q5_0 (multilingual)", kMultilingualEs, 547, true,
     "Large-v3 quality, ~8x faster, smallest download."},
    {"large-v3-turbo-q8_0", "Whisper large-v3-turbo q8_0 (multilingual)", kMultilingualEs, 834, true,
     "Best speed-to-accuracy ratio. Recommended."},
    {"large-v3-q5_0", "Whisper large-v3 q5_0 (multilingual)", kMultilingualEs, 1031, true,
     "Full large-v3 accuracy without the 3 GB weight."},
    {"medium.en", "Whisper medium.en", kEnglish, 1463, false, "English-only, more accurate than small.en."},
    {"medium", "Whisper medium (multilingual)", kMultilingual, 1530, true, "High accuracy. Heavier download (1.5 GB)."},
    {"large-v3", "Whisper large-v3 (multilingual)", kMultilingualEs, 2952, true, "Maximum accuracy. 3 GB download."},
}};

ModelInfo make_info(const Row& row) {
  ModelInfo info;
  info.id = row.id;
  info.name = row.name;
  // For example, id "base.en" gives file "ggml-base.en.bin" and URL MODEL_BASE_URL +
  // "/ggml-base.en.bin".
  info.file = "ggml-" + info.id + ".bin";
  info.url = std::string(MODEL_BASE_URL) + "/" + info.file;
  info.languages = row.languages;
  info.description = row.description;
  info.size_mb = row.size_mb;
  info.multilingual = row.multilingual;
  return info;
}

}  // namespace

std::vector<ModelInfo> models() {
  std::vector<ModelInfo> out;
  out.reserve(kRows.size());
  for (const Row& row : kRows) out.push_back(make_info(row));
  return out;
}

std::optional<ModelInfo> find_model(std::string_view id) {
  for (const Row& row : kRows) {
    // This is a linear scan that returns the first match; the table holds each id once.
    if (row.id == id) return make_info(row);
  }
  return std::nullopt;
}

util::Result<std::filesystem::path> model_path(const platform::AppHandle& app, std::string_view file) {
  auto dir = app.app_data_dir();
  // An error from the app data directory is passed on unchanged.
  if (!dir) return util::err(dir.error());
  const std::filesystem::path folder = *dir / "models";
  std::error_code ec;
  // Succeeds when the folder already exists; any failure comes back as the OS error text.
  std::filesystem::create_directories(folder, ec);
  if (ec) return util::err(util::os_error_text(ec));
  return folder / file;
}

std::filesystem::path partial_path(const std::filesystem::path& model_file) {
  std::filesystem::path partial = model_file;
  // Only the last extension is replaced, so "ggml-tiny.en.bin" becomes "ggml-tiny.en.part",
  // distinct from the "ggml-tiny.part" of "ggml-tiny.bin".
  partial.replace_extension("part");
  return partial;
}

}  // namespace model
