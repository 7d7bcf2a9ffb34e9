// The layout of a whisper.cpp model file, checked without loading it.
//
// A model file is the magic number, the hyper-parameters, the mel filters,
// the vocabulary and then one record per tensor (its header, its name and
// its data). whisper.cpp reads such a file trustingly: a file that stops
// after the vocabulary loads as an empty model that fails at the first take,
// and odd tensor headers are read into fixed-size arrays. The check below
// walks the whole layout (without reading the tensor data) so that such a
// file is refused with a clear reason before whisper.cpp sees it, and so
// that a download can tell a complete model from a cut-off one.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace whisper_engine {

// The first four bytes of every model file: "ggml" as a little-endian word.
inline constexpr std::uint32_t MODEL_MAGIC = 0x67676d6c;

// Whether the file can be read and begins with MODEL_MAGIC.
bool begins_with_model_magic(const std::filesystem::path& path);

// Walks the file: the magic number, a header with plausible sizes, the mel
// filters and the vocabulary within the file, then every tensor record
// whole, exactly as many as a model of the header's shape has, and nothing
// after the last one. The error says what is wrong, in words for the user.
util::Result<void> check_model_file(const std::filesystem::path& path);

}  // namespace whisper_engine
