// Generated speech models for tests, kept in the build folder.
#pragma once

#include <filesystem>

namespace fakes {

// What the small test models say, once trimmed.
inline constexpr const char* kSmallModelText = "Hello world.";

// The small English-only or multilingual test model, written on first use.
std::filesystem::path small_model(bool multilingual = false);

}  // namespace fakes
