// A model download in a process of its own, for the tests of what two
// processes downloading one model do.
//
//   download_helper DATA_DIR BASE_URL ID
//
// Downloads the model ID from BASE_URL (plain http allowed) into the models
// folder of DATA_DIR and prints "ok" or the error text. Exit status 0 on
// success, 1 on failure, 2 on bad usage.
#include <cstdio>
#include <exception>

#include "fakes/fake_shell.h"
#include "model/download.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR BASE_URL ID\n", argv[0]);
    return 2;
  }
  try {
    fakes::FakeApp app{std::filesystem::path(argv[1])};
    model::DownloadOptions options;
    options.base_url = argv[2];
    options.allow_http = true;
    auto result = model::download_model_now(app.app, argv[3], options);
    std::printf("%s\n", result.ok() ? "ok" : result.error().c_str());
    return result.ok() ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("exception: %s\n", e.what());
    return 1;
  }
}
