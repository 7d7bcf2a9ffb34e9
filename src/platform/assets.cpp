#include "platform/assets.h"

#include <brotli/decode.h>

#include "platform/bridge.h"

namespace platform {

util::Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  size_t decoded = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) {
    return util::err("The page file " + std::string(asset.path) + " is damaged.");
  }
  return out;
}

std::string_view page_path(std::string_view uri) {
  // Our own host only: a page of any other host is none of ours.
  if (!is_page_uri(uri)) return {};
  std::string_view path = uri.substr(page_uri("/").size() - 1);
  // A query or a fragment, escapes of any kind, and dot segments are never
  // served, whatever the table holds.
  if (path.find_first_of("?#%\\") != std::string_view::npos) return {};
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start + 1);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start + 1, end - start - 1);
    if (segment == "." || segment == "..") return {};
    start = end;
  }
  return path;
}

PageResponse serve_page(const AssetTable& table, std::string_view uri) {
  const std::string_view path = page_path(uri);
  if (path.empty()) return {};
  const EmbeddedAsset* asset = table.find(path);
  if (asset == nullptr) return {};
  auto body = decompress(*asset);
  if (!body) return {500, "text/plain", body.error()};
  return {200, std::string(asset->mime), std::move(*body)};
}

}  // namespace platform
