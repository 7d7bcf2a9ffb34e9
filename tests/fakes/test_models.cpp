#include "fakes/test_models.h"

#include "testmodel.h"

namespace fakes {

std::filesystem::path small_model(bool multilingual) {
  testmodel::Spec spec;
  spec.multilingual = multilingual;
  return testmodel::ensure(spec, testmodel::build_dir(), multilingual ? "small" : "small.en");
}

}  // namespace fakes
