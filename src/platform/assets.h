// The page files embedded in the executable, and how the page scheme serves
// them.
//
// A build step (tools/embed_pages) compresses every file of a folder with
// Brotli and generates an `AssetTable` whose slots are collision-free for
// its paths: a lookup hashes the path once and compares one entry, without
// allocating. Only that table is ever served; nothing reaches the file
// system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace platform {

// One page file: its path ("/index.html") and its Brotli-compressed content.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;  // the Content-Type it is served with
  const unsigned char* data = nullptr;
  std::size_t size = 0;           // compressed
  std::size_t original_size = 0;  // decompressed
};

// The hash the generated tables are built with (FNV-1a, seeded, with a final
// mix). The generator and the lookup share this one definition.
constexpr std::uint64_t asset_hash(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

struct AssetTable {
  const EmbeddedAsset* entries = nullptr;
  std::size_t count = 0;
  // slot -> entry index + 1, 0 for an empty slot; the slot count is a power
  // of two and `mask` is the count less one.
  const std::uint16_t* slots = nullptr;
  std::uint64_t mask = 0;
  std::uint64_t seed = 0;

  const EmbeddedAsset* find(std::string_view path) const noexcept {
    if (slots == nullptr) return nullptr;
    const std::uint16_t slot = slots[asset_hash(path, seed) & mask];
    if (slot == 0) return nullptr;
    const EmbeddedAsset& entry = entries[slot - 1];
    return entry.path == path ? &entry : nullptr;
  }
};

// The decompressed content of one page file.
util::Result<std::string> decompress(const EmbeddedAsset& asset);

struct PageResponse {
  int status = 404;
  std::string mime;  // empty for a 404
  std::string body;
};

// The answer to a request for `uri` on the page scheme
// ("quorraveline://localhost/index.html"): the page file of that path,
// decompressed, or a 404 for any other scheme or host, and for any path that
// is not in the table, that holds a "." or ".." segment, a percent escape or a
// query.
PageResponse serve_page(const AssetTable& table, std::string_view uri);

// The path part of a page-scheme URI, or empty when the URI is not one that
// may be served.
std::string_view page_path(std::string_view uri);

}  // namespace platform
