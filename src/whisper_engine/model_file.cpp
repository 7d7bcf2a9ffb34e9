/*
 * Checks the structure of a whisper.cpp model file without loading it. The checks walk the header,
 * the mel filters, the vocabulary and then each tensor record through Reader, which tracks the
 * position against the file size so that no read or skip goes past the end. Each step either
 * returns the first problem as an error text or moves on. The tensors found are counted and
 * compared with the count that the header's layer numbers imply. begins_with_model_magic is a
 * cheaper probe that reads only the first four bytes.
 */
#include "whisper_engine/model_file.h"

#include <ggml.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "util/os_error.h"

namespace whisper_engine {
namespace {

// Bounds far beyond any real model, only there to keep the arithmetic and
// the allocations of a hostile header small.
constexpr std::int32_t kMaxLayers = 1024;
constexpr std::int32_t kMaxTensorDims = 4;  // whisper.cpp reads the sizes into an array of four
constexpr std::int32_t kMaxTensorNameBytes = 1024;

// A file read front to back with the position and the bytes left known.
class Reader {
 public:
  // A file_size error is reported in preference to a failed open; when errno is 0 after a failed
  // open, EIO is reported.
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code error;
    size_ = std::filesystem::file_size(path, error);
    if (error) {
      open_error_ = util::os_error_text(error);
    } else if (!in_) {
      open_error_ = util::os_error_text(errno != 0 ? errno : EIO);
    }
  }

  const std::string& open_error() const { return open_error_; }
  // Every read checks left() first, so position_ never passes size_ and this cannot wrap.
  std::uint64_t left() const { return size_ - position_; }

  template <class T>
  bool get(T& value) {
    // Values are read raw, in host byte order.
    if (left() < sizeof value) return false;
    if (!in_.read(reinterpret_cast<char*>(&value), sizeof value)) return false;
    position_ += sizeof value;
    return true;
  }

  bool get_bytes(std::string& out, std::uint64_t count) {
    if (left() < count) return false;
    out.resize(count);
    if (!in_.read(out.data(), static_cast<std::streamsize>(count))) return false;
    position_ += count;
    return true;
  }

  // Passes over `count` bytes: read through the buffer when few, seeked
  // over when many.
  bool skip(std::uint64_t count) {
    if (left() < count) return false;
    // A 300-byte token is read through the buffer, while a tensor of several megabytes is passed
    // over with a seek.
    if (count < 64 * 1024) {
      in_.ignore(static_cast<std::streamsize>(count));
    } else {
      in_.seekg(static_cast<std::streamoff>(count), std::ios::cur);
    }
    // A failed ignore or seek leaves the stream in a failed state, which this catches.
    if (!in_) return false;
    position_ += count;
    return true;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::string open_error_;
};

// A tensor name as it may be shown: bytes outside printable ASCII become '?'.
std::string printable(std::string text) {
  for (char& c : text) {
    // Bytes 0x80 and above also become '?', whether char is signed (negative) or unsigned (above
    // 0x7e).
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text;
}

util::Error invalid(const std::string& what) { return util::err("the model file " + what); }

}  // namespace

bool begins_with_model_magic(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint32_t magic = 0;
  // A file shorter than four bytes fails the read and is reported as not a model.
  return in.read(reinterpret_cast<char*>(&magic), sizeof magic) && magic == MODEL_MAGIC;
}

util::Result<void> check_model_file(const std::filesystem::path& path) {
  Reader file(path);
  if (!file.open_error().empty()) return util::err(file.open_error());
  // An empty file gets its own message rather than the one about the magic number.
  if (file.left() == 0) return util::err("the file is empty");

  std::uint32_t magic = 0;
  if (!file.get(magic) || magic != MODEL_MAGIC) {
    return util::err("the file is not a whisper.cpp model (it does not begin with the model magic number)");
  }

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
  // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype.
  std::array<std::int32_t, 11> header{};
  for (auto& value : header) {
    if (!file.get(value)) return invalid("ends inside its header");
  }
  // Only the first ten fields must be positive; ftype, the last, may be zero.
  for (std::size_t i = 0; i + 1 < header.size(); ++i) {
    if (header[i] <= 0) return invalid("has an invalid header");
  }
  const std::int32_t audio_layers = header[4], text_layers = header[8];
  // The layer bounds keep the expected-tensor arithmetic below small.
  if (header[10] < 0 || audio_layers > kMaxLayers || text_layers > kMaxLayers) return invalid("has an invalid header");

  std::int32_t mels = 0, fft_bins = 0;
  if (!file.get(mels) || !file.get(fft_bins)) return invalid("ends inside its mel filters");
  if (mels < 0 || fft_bins < 0) return invalid("has invalid mel filters");
  // Widened to 64 bits before multiplying: 80 mels by 201 bins is 16080 floats, or 64320 bytes to
  // skip.
  if (!file.skip(std::uint64_t(mels) * std::uint64_t(fft_bins) * sizeof(float))) {
    return invalid("ends inside its mel filters");
  }

  std::int32_t tokens = 0;
  if (!file.get(tokens)) return invalid("ends before its vocabulary");
  if (tokens < 0) return invalid("has an invalid vocabulary");
  // Each token is a 32-bit length followed by that many bytes; with zero tokens the loop does not
  // run.
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::uint32_t length = 0;
    if (!file.get(length) || !file.skip(length)) return invalid("ends inside its vocabulary");
  }

  // Every tensor whisper.cpp expects: 11 outside the layers, 15 in each
  // encoder layer and 24 in each decoder layer.
  const std::int64_t expected = 11 + 15 * std::int64_t(audio_layers) + 24 * std::int64_t(text_layers);
  // A header with 4 encoder and 4 decoder layers expects 11 + 60 + 96 = 167 tensors.
  std::int64_t found = 0;
  // Tensor records run to the end of the file; any bytes after the vocabulary are read as a tensor
  // record.
  while (file.left() > 0) {
    const std::string number = "tensor " + std::to_string(found + 1);
    std::int32_t dims = 0, name_length = 0, type = 0;
    if (!file.get(dims) || !file.get(name_length) || !file.get(type)) {
      return invalid("ends inside the header of " + number);
    }
    // The block-size and type-size checks reject types that ggml cannot size, whose zero values
    // would be divisors below.
    if (dims < 1 || dims > kMaxTensorDims || name_length < 1 || name_length > kMaxTensorNameBytes || type < 0 ||
        type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) <= 0 || ggml_type_size(ggml_type(type)) == 0) {
      return invalid("has an invalid header for " + number);
    }
    // A product past any file size stands for "too large" and is not
    // carried further.
    constexpr std::uint64_t kTooMany = std::uint64_t(1) << 48;
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < dims; ++d) {
      std::int32_t size = 0;
      if (!file.get(size)) return invalid("ends inside the header of " + number);
      if (size <= 0) return invalid("has an invalid header for " + number);
      // The product saturates rather than overflowing: once it would pass 2^48 it stays at
      // kTooMany, while 4096 by 4096 gives 16777216 elements, far below the cap.
      elements = elements > kTooMany / std::uint64_t(size) ? kTooMany : elements * std::uint64_t(size);
    }
    const auto block = std::uint64_t(ggml_blck_size(ggml_type(type)));
    // A count that is not a multiple of the type's block size cannot describe the tensor; a
    // saturated count skips this test.
    if (elements < kTooMany && elements % block != 0) return invalid("has an invalid header for " + number);
    std::string name;
    if (!file.get_bytes(name, std::uint64_t(name_length))) return invalid("ends inside the header of " + number);
    // 16777216 F16 elements, with block size 1 and type size 2, make 33554432 bytes; a saturated
    // count becomes UINT64_MAX, which makes skip report that the file ends inside the tensor.
    const std::uint64_t bytes = elements < kTooMany ? elements / block * ggml_type_size(ggml_type(type)) : UINT64_MAX;
    if (!file.skip(bytes)) return invalid("ends inside tensor '" + printable(name) + "'");
    ++found;
  }
  // A file that stops right after the vocabulary gets its own message instead of a count mismatch.
  if (found == 0) return invalid("holds no weights: it ends after the vocabulary");
  if (found != expected) {
    return invalid("holds " + std::to_string(found) + " of the " + std::to_string(expected) +
                   " tensors of a model of its shape");
  }
  return {};
}

}  // namespace whisper_engine
