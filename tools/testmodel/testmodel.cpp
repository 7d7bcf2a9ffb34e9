/*
 * Writes a synthetic model file in the layout whisper.cpp loads: a header of dimensions, mel
 * filters, a vocabulary and, unless weights are off, every tensor by name. Most weights are small
 * seeded noise. Each token the decoder is meant to produce gets a balanced ±1 direction, and its
 * token embedding and the positional embedding of each position that asks for it both point along
 * that direction. All random values come from one generator drawn in write order, so a spec fixes
 * the file's bytes. ensure names a file by a digest of the spec, reuses it when present, and
 * otherwise writes it under a temporary name and renames it into place.
 */
#include "testmodel.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

namespace testmodel {
namespace {

// Bump when the bytes written for a description change, so that models kept
// in a build folder from an older generator are not reused.
constexpr std::uint32_t kFormatVersion = 1;

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr int kMels = 80;
constexpr int kFftBins = 201;
// The number of language tokens between <sot> and <translate> in Vocab.
constexpr int kLanguages = 99;
// Type codes written in each tensor header; kTypeF16 is also written as the file-wide type in the
// header.
constexpr int kTypeF32 = 0;
constexpr int kTypeF16 = 1;

// How strongly a position asks for its token, and how loud a spoken token's
// own embedding is; the first must win over the second.
constexpr float kPositionGain = 8.0f;
constexpr float kTokenGain = 1.0f;
constexpr float kNoise = 0.02f;  // standard deviation of every random weight

// Each next() advances the state by a fixed constant and scrambles it with xor-shifts and
// multiplies, so the sequence depends only on the seed and on how many values have been drawn.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform with mean 0 and standard deviation `sd`.
  float noise(float sd) {
    // The top 53 bits scaled by 2^-53 give [0, 1). A uniform value on [-a, a) has standard
    // deviation a/√3, so a = √3·sd; for sd 0.02 the range is about ±0.0346.
    const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;  // [0, 1)
    return static_cast<float>((2.0 * unit - 1.0) * std::sqrt(3.0) * sd);
  }

 private:
  std::uint64_t state_;
};

// Converts a float to IEEE half precision, rounding to nearest with ties to even. For example,
// 1.0f has an exponent field of 127, which is rebiased to 15; with mantissa 0 this gives 15 << 10
// = 0x3C00.
std::uint16_t to_half(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);  // too large: infinity
  // Below -10 even the restored hidden bit falls past the rounding bit, so the result is a signed
  // zero.
  if (exponent <= 0) {                                                    // subnormal or zero
    if (exponent < -10) return static_cast<std::uint16_t>(sign);
    // Restores the hidden bit and shifts the value into the 10-bit subnormal field: exponent 0
    // shifts by 14, exponent -10 shifts by 24.
    mantissa |= 0x800000u;
    const int shift = 14 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // Rounds up when the dropped bits exceed half, or equal half with an odd result.
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Keeps the top 10 of the 23 mantissa bits; the 13 dropped bits are compared against 0x1000,
  // which is exactly half.
  std::uint32_t half = (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent: fine
  return static_cast<std::uint16_t>(sign | half);
}

// The special tokens, laid out as whisper.cpp expects them after the text
// tokens.
struct Vocab {
  // English-only: eot 50256, sot 50257, languages from 50258, translate 50357, beg 50363, and size
  // 51864, which leaves 1501 timestamp tokens. Multilingual shifts every id up by one and grows
  // the size by one, which keeps 1501 timestamps.
  explicit Vocab(bool multilingual)
      : size(multilingual ? 51865 : 51864), eot(multilingual ? 50257 : 50256), sot(eot + 1) {}
  int size;
  int eot;
  int sot;
  int language(int index) const { return sot + 1 + index; }
  int translate() const { return sot + 1 + kLanguages; }
  int beg() const { return translate() + 6; }  // transcribe, solm, prev, nosp, not, then timestamps
};

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot create " + path.string());
  }
  template <class T>
  void put(T value) {
    // Writes the value's raw bytes in host byte order.
    out_.write(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void bytes(std::string_view text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }

  // One tensor: dimensions fastest-varying first, values by flat index.
  void tensor(const std::string& name, std::initializer_list<int> dims, int type,
              const std::function<float(std::size_t)>& value) {
    // Each tensor is written as rank, name length, type and dims, then the name, then the values.
    put<std::int32_t>(static_cast<std::int32_t>(dims.size()));
    put<std::int32_t>(static_cast<std::int32_t>(name.size()));
    put<std::int32_t>(type);
    std::size_t count = 1;
    for (int d : dims) {
      put<std::int32_t>(d);
      count *= static_cast<std::size_t>(d);
    }
    bytes(name);
    // value is called once per element in flat order, and the noise callbacks draw from the shared
    // generator here, so reordering or resizing any tensor changes every later random value and
    // calls for a kFormatVersion bump.
    for (std::size_t i = 0; i < count; ++i) {
      if (type == kTypeF16) {
        put<std::uint16_t>(to_half(value(i)));
      } else {
        put<float>(value(i));
      }
    }
  }

  // Stream errors are checked only here, so a write that fails part way is reported when the file
  // is finished.
  void finish(const std::filesystem::path& path) {
    out_.flush();
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  std::ofstream out_;
};

void check(const Spec& spec) {
  const Dims& d = spec.dims;
  // A single state size, taken from the text side, is used for encoder and decoder tensors alike.
  if (d.n_audio_state != d.n_text_state) throw std::runtime_error("audio and text state sizes differ");
  // The text state must be even so that the alternating ±1 direction vectors have as many +1
  // entries as -1 entries.
  if (d.n_audio_ctx <= 0 || d.n_text_ctx <= 0 || d.n_audio_layer <= 0 || d.n_text_layer <= 0 ||
      d.n_audio_head <= 0 || d.n_text_head <= 0 || d.n_text_state % 2 != 0 ||
      d.n_audio_state % d.n_audio_head != 0 || d.n_text_state % d.n_text_head != 0) {
    throw std::runtime_error("unusable dimensions");
  }
  if (spec.phrase.empty()) throw std::runtime_error("the phrase needs at least one token");
  for (const auto& token : spec.phrase) {
    if (token.empty()) throw std::runtime_error("a phrase token is empty");
  }
}

}  // namespace

void write(const Spec& spec, const std::filesystem::path& out) {
  check(spec);
  const Dims& d = spec.dims;
  const int state = d.n_text_state;
  const Vocab vocab(spec.multilingual);
  Rng rng(spec.seed);

  // Token ids of the phrase: distinct strings get ids from 1000 on.
  std::map<std::string, int> phrase_ids;
  std::vector<int> said;
  for (const auto& token : spec.phrase) {
    // A repeated string keeps its first id: " Hello", " world", " Hello" become 1000, 1001, 1000.
    auto [it, fresh] = phrase_ids.emplace(token, 1000 + static_cast<int>(phrase_ids.size()));
    said.push_back(it->second);
  }
  // End-of-text closes the phrase, so decoding stops after the last token.
  said.push_back(vocab.eot);

  // Greedy decoding reads the logits of the last prompt token first: the
  // prompt is <sot> <notimestamps>, with the language and the task between
  // them on a multilingual model. Position 0 (<sot>) also decides language
  // detection: it asks for English.
  const int first = spec.multilingual ? 3 : 1;
  // For example, the default three tokens plus eot on an English model fill positions 1 to 4,
  // which needs n_text_ctx of at least 5.
  if (first + static_cast<int>(said.size()) > d.n_text_ctx) throw std::runtime_error("phrase longer than the text context");
  // -1 marks positions that ask for no token; their positional embeddings are plain noise.
  std::vector<int> wanted(static_cast<std::size_t>(d.n_text_ctx), -1);
  wanted[0] = vocab.language(0);
  for (std::size_t k = 0; k < said.size(); ++k) wanted[first + k] = said[k];

  // Each wanted token gets a direction: a balanced ±1 vector, so layer norm
  // leaves it as it is. Its embedding points along it, and so does the
  // positional embedding of each position that asks for it.
  std::map<int, std::vector<float>> direction;
  for (int token : wanted) {
    // A token asked for at several positions gets one direction, shared by all of them.
    if (token < 0 || direction.count(token)) continue;
    std::vector<float> v(static_cast<std::size_t>(state));
    for (int i = 0; i < state; ++i) v[i] = i % 2 ? 1.0f : -1.0f;
    // The Fisher–Yates shuffle keeps the balance. It draws from the generator before any weight is
    // written, so the seed also decides the directions.
    for (int i = state - 1; i > 0; --i) std::swap(v[i], v[rng.next() % static_cast<std::uint64_t>(i + 1)]);
    direction.emplace(token, std::move(v));
  }

  // The callbacks ignore the index; noise just draws the next value from the generator.
  const auto noise = [&rng](std::size_t) { return rng.noise(kNoise); };
  const auto zero = [](std::size_t) { return 0.0f; };
  const auto one = [](std::size_t) { return 1.0f; };

  Writer w(out);
  w.put<std::uint32_t>(kMagic);
  // After the magic come eleven int32 values: vocabulary size, the eight dimensions, the mel count
  // and the file-wide type.
  for (int v : {vocab.size, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                d.n_text_state, d.n_text_head, d.n_text_layer, kMels, kTypeF16}) {
    w.put<std::int32_t>(v);
  }

  // Mel filters: overlapping triangles over the low FFT bins.
  w.put<std::int32_t>(kMels);
  w.put<std::int32_t>(kFftBins);
  for (int m = 0; m < kMels; ++m) {
    for (int k = 0; k < kFftBins; ++k) {
      // Each filter is a triangle centred at 1 + 2.5m with a half-width of 2.5: for m = 0, bins 0
      // to 3 get 0.6, 1, 0.6 and 0.2. The highest centre, 198.5, stays inside the 201 bins.
      const float centre = 1.0f + 2.5f * static_cast<float>(m);
      w.put<float>(std::max(0.0f, 1.0f - std::fabs(static_cast<float>(k) - centre) / 2.5f));
    }
  }

  // Vocabulary: every token, special ones included.
  w.put<std::int32_t>(vocab.size);
  std::map<int, std::string> text;
  // Phrase tokens and the blank at 220 take precedence over every other name; the phrase ids start
  // at 1000, so they never collide with 220.
  for (const auto& [token, id] : phrase_ids) text[id] = token;
  text.emplace(220, " ");  // whisper.cpp looks the blank up by its text
  const char* tasks[] = {"<|translate|>", "<|transcribe|>", "<|startoflm|>",
                         "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"};
  for (int id = 0; id < vocab.size; ++id) {
    std::string token;
    if (auto it = text.find(id); it != text.end()) {
      token = it->second;
    } else if (id < vocab.eot) {
      // Plain text ids get a bracketed placeholder such as [42]; the special tokens follow from
      // eot on.
      token = "[" + std::to_string(id) + "]";
    } else if (id == vocab.eot) {
      token = "<|endoftext|>";
    } else if (id == vocab.sot) {
      token = "<|startoftranscript|>";
    } else if (id < vocab.translate()) {
      token = "<|language" + std::to_string(id - vocab.language(0)) + "|>";
    } else if (id < vocab.beg()) {
      // The six task tokens fill the ids from translate up to beg - 1, in the order of tasks.
      token = tasks[id - vocab.translate()];
    } else {
      token = "<|t" + std::to_string(id - vocab.beg()) + "|>";
    }
    w.put<std::uint32_t>(static_cast<std::uint32_t>(token.size()));
    w.bytes(token);
  }
  // Without weights the file ends right after the vocabulary.
  if (!spec.weights) {
    w.finish(out);
    return;
  }

  // Layer norms are written as the identity (weight 1, bias 0), and the two linear layers are
  // noise with zero biases.
  const auto block = [&](const std::string& prefix) {
    w.tensor(prefix + "mlp_ln.weight", {state}, kTypeF32, one);
    w.tensor(prefix + "mlp_ln.bias", {state}, kTypeF32, zero);
    w.tensor(prefix + "mlp.0.weight", {state, 4 * state}, kTypeF16, noise);
    w.tensor(prefix + "mlp.0.bias", {4 * state}, kTypeF32, zero);
    w.tensor(prefix + "mlp.2.weight", {4 * state, state}, kTypeF16, noise);
    w.tensor(prefix + "mlp.2.bias", {state}, kTypeF32, zero);
  };
  // The key projection gets no bias tensor; every other projection gets a zero bias.
  const auto attention = [&](const std::string& ln, const std::string& attn) {
    w.tensor(ln + ".weight", {state}, kTypeF32, one);
    w.tensor(ln + ".bias", {state}, kTypeF32, zero);
    w.tensor(attn + ".query.weight", {state, state}, kTypeF16, noise);
    w.tensor(attn + ".query.bias", {state}, kTypeF32, zero);
    w.tensor(attn + ".key.weight", {state, state}, kTypeF16, noise);
    w.tensor(attn + ".value.weight", {state, state}, kTypeF16, noise);
    w.tensor(attn + ".value.bias", {state}, kTypeF32, zero);
    w.tensor(attn + ".out.weight", {state, state}, kTypeF16, noise);
    w.tensor(attn + ".out.bias", {state}, kTypeF32, zero);
  };

  // Encoder.
  w.tensor("encoder.positional_embedding", {state, d.n_audio_ctx}, kTypeF32, noise);
  w.tensor("encoder.conv1.weight", {3, kMels, state}, kTypeF16, noise);
  w.tensor("encoder.conv1.bias", {1, state}, kTypeF32, zero);
  w.tensor("encoder.conv2.weight", {3, state, state}, kTypeF16, noise);
  w.tensor("encoder.conv2.bias", {1, state}, kTypeF32, zero);
  for (int l = 0; l < d.n_audio_layer; ++l) {
    const std::string p = "encoder.blocks." + std::to_string(l) + ".";
    block(p);
    attention(p + "attn_ln", p + "attn");
  }
  w.tensor("encoder.ln_post.weight", {state}, kTypeF32, one);
  w.tensor("encoder.ln_post.bias", {state}, kTypeF32, zero);

  // Decoder.
  const auto s = static_cast<std::size_t>(state);
  // Element i belongs to position i / s, component i % s. Positions that ask for a token get 8
  // times its direction, and the others get noise.
  w.tensor("decoder.positional_embedding", {state, d.n_text_ctx}, kTypeF32, [&](std::size_t i) {
    const int token = wanted[i / s];
    return token < 0 ? rng.noise(kNoise) : kPositionGain * direction.at(token)[i % s];
  });
  // Row i / s is a token id. Tokens that have a direction get it at gain 1, which is weaker than
  // the positional gain of 8, so the position's request outweighs the previous token's own
  // embedding.
  w.tensor("decoder.token_embedding.weight", {state, vocab.size}, kTypeF16, [&](std::size_t i) {
    const auto it = direction.find(static_cast<int>(i / s));
    return it == direction.end() ? rng.noise(kNoise) : kTokenGain * it->second[i % s];
  });
  // Each decoder layer is written as MLP, then self-attention, then cross-attention; this order is
  // part of the random stream.
  for (int l = 0; l < d.n_text_layer; ++l) {
    const std::string p = "decoder.blocks." + std::to_string(l) + ".";
    block(p);
    attention(p + "attn_ln", p + "attn");
    attention(p + "cross_attn_ln", p + "cross_attn");
  }
  w.tensor("decoder.ln.weight", {state}, kTypeF32, one);
  w.tensor("decoder.ln.bias", {state}, kTypeF32, zero);
  w.finish(out);
}

// Returns a cached model file for the spec in dir, creating it only when no file with the spec's
// digest exists.
std::filesystem::path ensure(const Spec& spec, const std::filesystem::path& dir, std::string_view name) {
  // FNV-1a over everything that decides the bytes of the file.
  std::uint64_t digest = 0xcbf29ce484222325ull;
  const auto mix = [&digest](const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      digest ^= static_cast<const unsigned char*>(data)[i];
      digest *= 0x100000001b3ull;
    }
  };
  mix(&kFormatVersion, sizeof kFormatVersion);
  const Dims& d = spec.dims;
  for (int v : {d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx, d.n_text_state,
                d.n_text_head, d.n_text_layer, spec.multilingual ? 1 : 0, spec.weights ? 1 : 0}) {
    mix(&v, sizeof v);
  }
  mix(&spec.seed, sizeof spec.seed);
  // Each token's length is mixed in before its bytes, so {"ab", "c"} and {"a", "bc"} give
  // different digests.
  for (const auto& token : spec.phrase) {
    const std::size_t size = token.size();
    mix(&size, sizeof size);
    mix(token.data(), size);
  }
  // Sixteen hex digits plus the terminator.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));

  const auto path = dir / (std::string(name) + "-" + hex + ".bin");
  // An existing file is reused as is, without being read.
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(dir);
  // The process id and a per-process counter give each writer its own partial file. Two writers of
  // the same spec each rename their own identical bytes onto the same path.
  static std::atomic<unsigned> counter{0};
  const auto partial = dir / (path.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter++));
  try {
    write(spec, partial);
    std::filesystem::rename(partial, path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }
  return path;
}

// The folder is fixed at compile time by the QV_TEST_MODEL_DIR macro.
std::filesystem::path build_dir() { return QV_TEST_MODEL_DIR; }

}  // namespace testmodel
