// Build-time generator of the data compiled into the executable.
//
//   qv_embed pages <folder> <out.cpp> <function>
//       every file under <folder>, Brotli-compressed, as a platform::AssetTable
//       returned by `const platform::AssetTable& <function>()`, with slots
//       that are collision-free for its paths
//   qv_embed rgba <file.png> <out.cpp> <function>
//       the picture as raw RGBA rows: `platform::Icon <function>()`
//   qv_embed bytes <file> <out.cpp> <function>
//       the file's bytes: `std::span<const unsigned char> <function>()`
//
// The output file is only rewritten when its content changes.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/assets.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "qv_embed: " << message << "\n";
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == content) return;
  }
  fs::create_directories(path.parent_path(), ec);
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) fail("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

void append_bytes(std::ostringstream& out, const std::string& name, const unsigned char* data, size_t size) {
  out << "alignas(16) const unsigned char " << name << "[" << std::max<size_t>(size, 1) << "] = {";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    if (i % 24 == 0) out << "\n ";
    out << "0x" << hex[data[i] >> 4] << hex[data[i] & 15] << ',';
  }
  if (size == 0) out << "0";
  out << "\n};\n";
}

std::string mime_of(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".json", "application/json"},
      {".map", "application/json"},  {".png", "image/png"},          {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},       {".gif", "image/gif"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".wasm", "application/wasm"},  {".txt", "text/plain"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string compress(const std::string& input) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// The smallest slot count (a power of two, at least twice the key count) and
// a seed for which no two paths share a slot.
std::pair<uint64_t, uint64_t> perfect_slots(const std::vector<std::string>& keys) {
  uint64_t count = 2;
  while (count < 2 * keys.size()) count *= 2;
  for (;; count *= 2) {
    if (count > 65536) fail("too many files for one table");
    for (uint64_t seed = 0; seed < 200000; ++seed) {
      std::vector<bool> used(count, false);
      bool clash = false;
      for (const std::string& key : keys) {
        const uint64_t slot = platform::asset_hash(key, seed) & (count - 1);
        if (used[slot]) {
          clash = true;
          break;
        }
        used[slot] = true;
      }
      if (!clash) return {count, seed};
    }
  }
}

std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void pages(const fs::path& folder, const fs::path& output, const std::string& function) {
  if (!fs::is_directory(folder)) fail(folder.string() + " is not a folder");
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), folder).generic_string();
    if (key.find_first_of("?#%\\") != std::string::npos || key.find("/./") != std::string::npos ||
        key.find("/../") != std::string::npos) {
      fail("the page file " + key + " has a name that can never be requested");
    }
    files.emplace_back(std::move(key), entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> keys;
  for (const auto& file : files) keys.push_back(file.first);

  std::ostringstream out;
  out << "// Generated by qv_embed from " << folder.generic_string() << "; do not edit.\n"
      << "#include <cstdint>\n\n#include \"platform/assets.h\"\n\nnamespace {\n\n";
  std::vector<size_t> original;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string content = read_all(files[i].second);
    const std::string packed = compress(content);
    original.push_back(content.size());
    append_bytes(out, "file" + std::to_string(i), reinterpret_cast<const unsigned char*>(packed.data()),
                 packed.size());
    out << "constexpr std::size_t file" << i << "_size = " << packed.size() << ";\n\n";
  }
  out << "const platform::EmbeddedAsset entries[" << std::max<size_t>(files.size(), 1) << "] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].first) << ", " << literal(mime_of(files[i].second)) << ", file" << i
        << ", file" << i << "_size, " << original[i] << "},\n";
  }
  if (files.empty()) out << "    {},\n";
  out << "};\n\n";
  const auto [count, seed] = perfect_slots(keys);
  std::vector<uint16_t> slots(count, 0);
  for (size_t i = 0; i < keys.size(); ++i) slots[platform::asset_hash(keys[i], seed) & (count - 1)] = i + 1;
  out << "const std::uint16_t slots[" << count << "] = {";
  for (uint64_t i = 0; i < count; ++i) out << (i % 16 == 0 ? "\n   " : "") << ' ' << slots[i] << ',';
  out << "\n};\n\n}  // namespace\n\n"
      << "const platform::AssetTable& " << function << "() {\n"
      << "  static const platform::AssetTable table{entries, " << files.size() << ", slots, " << (count - 1)
      << "ULL, " << seed << "ULL};\n  return table;\n}\n";
  write_if_changed(output, out.str());
}

void rgba(const fs::path& png, const fs::path& output, const std::string& function) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pixbuf == nullptr) fail("cannot read " + png.string() + ": " + (error ? error->message : "?"));
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    fail(png.string() + " is not 8-bit RGBA");
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const unsigned char* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<unsigned char> rows;
  for (int y = 0; y < height; ++y) rows.insert(rows.end(), pixels + y * stride, pixels + y * stride + width * 4);
  g_object_unref(pixbuf);

  std::ostringstream out;
  out << "// Generated by qv_embed from " << png.filename().generic_string() << "; do not edit.\n"
      << "#include \"platform/app_context.h\"\n\nnamespace {\n\n";
  append_bytes(out, "pixels", rows.data(), rows.size());
  out << "\n}  // namespace\n\nplatform::Icon " << function << "() {\n"
      << "  return platform::Icon::from_rgba({pixels, pixels + sizeof pixels}, " << width << ", " << height
      << ");\n}\n";
  write_if_changed(output, out.str());
}

void bytes(const fs::path& file, const fs::path& output, const std::string& function) {
  const std::string content = read_all(file);
  std::ostringstream out;
  out << "// Generated by qv_embed from " << file.filename().generic_string() << "; do not edit.\n"
      << "#include <span>\n\nnamespace {\n\n";
  append_bytes(out, "content", reinterpret_cast<const unsigned char*>(content.data()), content.size());
  out << "\n}  // namespace\n\nstd::span<const unsigned char> " << function << "() {\n"
      << "  return {content, " << content.size() << "};\n}\n";
  write_if_changed(output, out.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) fail("usage: qv_embed pages|rgba|bytes <input> <out.cpp> <function>");
  const std::string mode = argv[1];
  if (mode == "pages") {
    pages(argv[2], argv[3], argv[4]);
  } else if (mode == "rgba") {
    rgba(argv[2], argv[3], argv[4]);
  } else if (mode == "bytes") {
    bytes(argv[2], argv[3], argv[4]);
  } else {
    fail("unknown mode " + mode);
  }
  return 0;
}
