// make_test_model: writes a synthetic whisper.cpp model file.
//
//   make_test_model [--tiny] [--multilingual] [--no-weights] [--seed N] [--say TOKEN]... OUT
//
// --tiny gives tiny.en's dimensions (about 75 MB) instead of the small test
// model; each --say adds one token to the phrase the model says (default
// " Hello", " world", "."); --no-weights ends the file after the vocabulary.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "testmodel.h"

int main(int argc, char** argv) {
  testmodel::Spec spec;
  std::vector<std::string> phrase;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tiny") {
      spec.dims = testmodel::kTiny;
    } else if (arg == "--multilingual") {
      spec.multilingual = true;
    } else if (arg == "--no-weights") {
      spec.weights = false;
    } else if ((arg == "--seed" || arg == "--say") && i + 1 < argc) {
      if (arg == "--seed") {
        char* end = nullptr;
        spec.seed = std::strtoull(argv[++i], &end, 10);
        if (*end != '\0') {
          std::fprintf(stderr, "make_test_model: the seed must be a number\n");
          return 2;
        }
      } else {
        phrase.emplace_back(argv[++i]);
      }
    } else if (!arg.starts_with("--") && out.empty()) {
      out = arg;
    } else {
      std::fprintf(stderr, "usage: %s [--tiny] [--multilingual] [--no-weights] [--seed N] [--say TOKEN]... OUT\n", argv[0]);
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: %s [--tiny] [--multilingual] [--no-weights] [--seed N] [--say TOKEN]... OUT\n", argv[0]);
    return 2;
  }
  if (!phrase.empty()) spec.phrase = phrase;
  try {
    testmodel::write(spec, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_model: %s\n", e.what());
    return 1;
  }
  return 0;
}
