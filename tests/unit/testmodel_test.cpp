// The generator of synthetic models that the speech tests and benchmarks use.
#include "testmodel.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/fake_shell.h"

namespace {

// Two writes of the default Spec must be byte-identical and over a megabyte, while changing only
// the seed must change the bytes.
TEST(TestModel, SameDescriptionGivesTheSameBytesAndAnotherSeedOthers) {
  fakes::TempDir dir;
  testmodel::Spec spec;
  testmodel::write(spec, dir.path() / "a.bin");
  testmodel::write(spec, dir.path() / "b.bin");
  spec.seed = 2;
  testmodel::write(spec, dir.path() / "c.bin");
  const std::string a = fakes::read_file(dir.path() / "a.bin");
  EXPECT_GT(a.size(), 1000000u);
  EXPECT_EQ(a, fakes::read_file(dir.path() / "b.bin"));
  EXPECT_NE(a, fakes::read_file(dir.path() / "c.bin"));
}

TEST(TestModel, EnsureWritesOnceAndNamesTheFileAfterTheDescription) {
  fakes::TempDir dir;
  testmodel::Spec spec;
  const auto first = testmodel::ensure(spec, dir.path() / "models", "small");
  // Overwriting the file shows that a second ensure with the same Spec returns the existing path
  // without writing it again.
  fakes::write_file(first, "kept");  // a second ensure must not rewrite it
  EXPECT_EQ(testmodel::ensure(spec, dir.path() / "models", "small"), first);
  EXPECT_EQ(fakes::read_file(first), "kept");
  spec.multilingual = true;
  // Setting multilingual gives a different path, so the file name follows the description.
  EXPECT_NE(testmodel::ensure(spec, dir.path() / "models", "small"), first);
}

// An empty phrase, an empty token and an odd head count of three must each throw, with nothing
// written; is_empty checks the directory afterwards.
TEST(TestModel, UnusableDescriptionsLeaveNoFile) {
  fakes::TempDir dir;
  testmodel::Spec empty_phrase;
  empty_phrase.phrase = {};
  testmodel::Spec empty_token;
  empty_token.phrase = {" a", ""};
  testmodel::Spec odd_heads;
  odd_heads.dims.n_text_head = 3;
  for (const auto& spec : {empty_phrase, empty_token, odd_heads}) {
    EXPECT_THROW(testmodel::ensure(spec, dir.path(), "bad"), std::runtime_error);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
