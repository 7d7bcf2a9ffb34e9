/*
 * Tests the model catalogue and where model files are stored. models() lists fourteen entries in
 * the order the settings page shows them, each with the file name "ggml-<id>.bin" and a download
 * URL built from that name. find_model accepts only an exact id. model_path places a file in the
 * data directory's models folder, creating the folders but not the file. partial_path gives the
 * ".part" name used while a download is in progress.
 */
#include "model/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_shell.h"

namespace {

namespace fs = std::filesystem;

// One expected catalogue row; its field order matches the initializers of kCatalogue.
struct Expected {
  const char* id;
  const char* name;
  const char* languages;
  std::uint64_t size_mb;
  bool multilingual;
  const char* description;
};

// The catalogue as the settings page shows it, in its order.
const Expected kCatalogue[] = {
    {"tiny", "Whisper tiny (multilingual)", "Multilingual (incl. ES)", 74, true,
     "Instant but inaccurate. For smoke tests only."},
    {"tiny.en", "Whisper tiny.en", "English", 74, false, "Instant but inaccurate. For smoke tests only."},
    {"base.en", "Whisper base.en", "English", 142, false, "Fast and accurate for English dictation."},
    {"base", "Whisper base (multilingual)", "Multilingual (incl. ES)", 142, true,
     "Fast, auto-detects English & Spanish."},
    {"small-q8_0", "Whisper small q8_0 (multilingual)", "Multilingual (incl. ES)", 252, true,
     "Small at half the weight, near-identical output."},
    {"small.en", "Whisper small.en", "English", 466, false, "More accurate English transcription."},
    {"small", "Whisper small (multilingual)", "Multilingual (incl. ES)", 466, true,
     "Accurate, auto-detects English & Spanish."},
    {"medium-q5_0", "Whisper medium q5_0 (multilingual)", "Multilingual (incl. ES)", 514, true,
     "Medium at a third of the size, barely any loss."},
    {"large-v3-turbo-q5_0", "Whisper large-v3-turbo q5_0 (multilingual)", "Multilingual (incl. ES)", 547, true,
     "Large-v3 quality, ~8x faster, smallest download."},
    {"large-v3-turbo-q8_0", "Whisper large-v3-turbo q8_0 (multilingual)", "Multilingual (incl. ES)", 834, true,
     "Best speed-to-accuracy ratio. Recommended."},
    {"large-v3-q5_0", "Whisper large-v3 q5_0 (multilingual)", "Multilingual (incl. ES)", 1031, true,
     "Full large-v3 accuracy without the 3 GB weight."},
    {"medium.en", "Whisper medium.en", "English", 1463, false, "English-only, more accurate than small.en."},
    {"medium", "Whisper medium (multilingual)", "Multilingual", 1530, true,
     "High accuracy. Heavier download (1.5 GB)."},
    {"large-v3", "Whisper large-v3 (multilingual)", "Multilingual (incl. ES)", 2952, true,
     "Maximum accuracy. 3 GB download."},
};

// Entries are compared index by index, so the order is part of what is checked.
TEST(Catalogue, HoldsTheFourteenModelsInOrderWithTheirTexts) {
  const auto all = model::models();
  ASSERT_EQ(all.size(), std::size(kCatalogue));
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& want = kCatalogue[i];
    const auto& got = all[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.languages, want.languages);
    EXPECT_EQ(got.size_mb, want.size_mb);
    EXPECT_EQ(got.multilingual, want.multilingual);
    EXPECT_EQ(got.description, want.description);
    // Both the file name and the URL derive from the id; for example, "base.en" gives
    // "ggml-base.en.bin".
    EXPECT_EQ(got.file, "ggml-" + got.id + ".bin");
    EXPECT_EQ(got.url, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-" + got.id + ".bin");
  }
}

TEST(Catalogue, FindsOnlyAnExactId) {
  const auto base_en = model::find_model("base.en");
  ASSERT_TRUE(base_en.has_value());
  EXPECT_EQ(base_en->name, "Whisper base.en");
  EXPECT_EQ(base_en->size_mb, 142u);

  // Every entry is found by its own id and by nothing shorter or longer.
  for (const auto& entry : model::models()) {
    auto found = model::find_model(entry.id);
    ASSERT_TRUE(found.has_value()) << entry.id;
    EXPECT_EQ(found->name, entry.name);
  }
  // Matching is case-sensitive and does no trimming: "base." and "large-v3-turbo" are prefixes of
  // real ids, and "ggml-base.en.bin" is a real file name, yet all of them fail.
  for (const char* id : {"Base.en", " base.en", "base.en ", "", "base.", "large-v3-turbo", "ggml-base.en.bin"}) {
    EXPECT_FALSE(model::find_model(id).has_value()) << "'" << id << "'";
  }
}

TEST(ModelPath, CreatesTheModelsFolderWithItsParentsButNotTheFile) {
  fakes::TempDir root;
  const fs::path data = root.path() / "deep" / "data";
  // The data directory does not exist yet; two levels of it are missing.
  fakes::FakeApp app(data);

  auto path = model::model_path(app.app, "ggml-tiny.en.bin");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, data / "models" / "ggml-tiny.en.bin");
  EXPECT_TRUE(fs::is_directory(data / "models"));
  // model_path creates the folder but leaves the file to the caller.
  EXPECT_FALSE(fs::exists(*path));

  // An existing folder is no error.
  auto again = model::model_path(app.app, "ggml-tiny.en.bin");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *path);
}

TEST(ModelPath, FailsWithTheShellsOrTheSystemsText) {
  // Without a data directory, the error is the shell's own text.
  fakes::FakeApp homeless(std::nullopt);
  auto no_home = model::model_path(homeless.app, "ggml-tiny.bin");
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error(), "Could not determine the home directory.");

  // The data directory is a plain file, so no folder can go inside it.
  fakes::TempDir root;
  fakes::write_file(root.path() / "data", "not a folder");
  fakes::FakeApp blocked(root.path() / "data");
  auto not_dir = model::model_path(blocked.app, "ggml-tiny.bin");
  ASSERT_FALSE(not_dir.ok());
  // The error is the system's text with its error number, here ENOTDIR (20).
  EXPECT_EQ(not_dir.error(), "Not a directory (os error 20)");
}

TEST(ModelPath, PartialFileReplacesTheBinExtension) {
  fakes::FakeApp app;
  // Only the final ".bin" is replaced: "tiny.en" keeps its ".en" and becomes "ggml-tiny.en.part".
  for (const auto& [id, partial] : {std::pair{"tiny.en", "ggml-tiny.en.part"},
                                    std::pair{"large-v3-q5_0", "ggml-large-v3-q5_0.part"},
                                    std::pair{"large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.part"}}) {
    auto path = model::model_path(app.app, model::find_model(id)->file);
    ASSERT_TRUE(path.ok());
    // The default fake app has a data directory, so data_dir is dereferenced here without a check.
    EXPECT_EQ(model::partial_path(*path), *app.shell->data_dir / "models" / partial);
  }
}

}  // namespace
