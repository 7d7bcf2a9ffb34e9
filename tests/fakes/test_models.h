// Generated speech models for tests, kept in the build folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace fakes {

// What the small test models say, once trimmed.
inline constexpr const char* kSmallModelText = "Hello world.";

// The small English-only or multilingual test model, written on first use.
std::filesystem::path small_model(bool multilingual = false);

// The bytes of a file laid out as a whisper.cpp model (header, vocabulary,
// every tensor of a one-layer model with one value each), exactly `size`
// bytes long through a vocabulary token of `fill` bytes; at least 1214
// bytes. Passes the download's model check; whisper.cpp could not run it.
std::string model_bytes(std::size_t size, char fill = 'a');

}  // namespace fakes
