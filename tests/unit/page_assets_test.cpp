#include "platform/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

// The table under test, built from the files that `source` reads from disk.
const platform::AssetTable& qv_test_pages();

namespace {

// Binary mode keeps the bytes unchanged for comparison; a file that can't be opened yields an
// empty string.
std::string source(const std::string& relative) {
  std::ifstream in(std::string(QV_TEST_PAGES_DIR) + "/" + relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PageTable, EveryFileIsFoundByItsOwnPathInItsOwnSlot) {
  const platform::AssetTable& table = qv_test_pages();
  ASSERT_EQ(table.count, 5u);
  std::set<std::uint64_t> slots;
  for (size_t i = 0; i < table.count; ++i) {
    const platform::EmbeddedAsset& asset = table.entries[i];
    // Compares addresses, so each path must lead back to its own entry, not to an equal copy.
    EXPECT_EQ(table.find(asset.path), &asset) << asset.path;
    // The slot of a path is its hash with the table's seed, masked; five distinct slots for five
    // entries means no two paths collide.
    slots.insert(platform::asset_hash(asset.path, table.seed) & table.mask);
    EXPECT_LT(asset.size, asset.original_size) << asset.path;  // stored compressed
  }
  EXPECT_EQ(slots.size(), table.count);  // no two share a slot
  // Near misses without the leading "/", with another extension or empty all fail, so lookups
  // match the whole path exactly.
  EXPECT_EQ(table.find("/index.htm"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

TEST(PageTable, ServesFilesDecompressedWithTheirType) {
  const struct {
    const char* uri;
    const char* file;
    const char* mime;
  } cases[] = {
      {"quorraveline://localhost/index.html", "index.html", "text/html"},
      {"quorraveline://localhost/floating.html", "floating.html", "text/html"},
      {"quorraveline://localhost/assets/harness.js", "assets/harness.js", "text/javascript"},
      {"quorraveline://localhost/assets/test.css", "assets/test.css", "text/css"},
  };
  for (const auto& c : cases) {
    const platform::PageResponse response = platform::serve_page(qv_test_pages(), c.uri);
    EXPECT_EQ(response.status, 200) << c.uri;
    EXPECT_EQ(response.mime, c.mime) << c.uri;
    EXPECT_EQ(response.body, source(c.file)) << c.uri;
  }
}

TEST(PageTable, EverythingElseIsNotFound) {
  // Dot segments, percent escapes, a query, a fragment, a backslash, other hosts, ports, user
  // parts and other schemes are all refused; none of them is decoded or normalised into a served
  // path.
  for (const char* uri : {
           "quorraveline://localhost/nope.html",
           "quorraveline://localhost/",
           "quorraveline://localhost",
           "quorraveline://localhost/../index.html",
           "quorraveline://localhost/assets/../index.html",
           "quorraveline://localhost/./index.html",
           "quorraveline://localhost/assets/..",
           "quorraveline://localhost/%2e%2e/index.html",
           "quorraveline://localhost/assets/%2E%2E/index.html",
           "quorraveline://localhost/%69ndex.html",
           "quorraveline://localhost/index.html?x=1",
           "quorraveline://localhost/index.html?",
           "quorraveline://localhost/index.html#top",
           "quorraveline://localhost/assets\\harness.js",
           // Only our own host is served.
           "quorraveline://other/index.html",
           "quorraveline://localhost.example/index.html",
           "quorraveline://localhost:80/index.html",
           "quorraveline://user@localhost/index.html",
           "quorraveline:///index.html",
           "other://localhost/index.html",
           "http://localhost/index.html",
           "/index.html",
           "",
       }) {
    const platform::PageResponse response = platform::serve_page(qv_test_pages(), uri);
    EXPECT_EQ(response.status, 404) << uri;
    EXPECT_TRUE(response.body.empty()) << uri;
  }
}

TEST(PageTable, ADamagedFileIsAnErrorNotAPage) {
  const unsigned char junk[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  // Six bytes that are not valid compressed data, with an original size of 100, in a one-entry
  // table of their own.
  const platform::EmbeddedAsset asset{"/broken.js", "text/javascript", junk, sizeof junk, 100};
  const std::uint16_t slots[2] = {1, 1};
  const platform::AssetTable table{&asset, 1, slots, 1, 0};
  auto body = platform::decompress(asset);
  ASSERT_FALSE(body);
  // The error names the damaged path, and serve_page reports that failure as status 500 rather
  // than as a missing page.
  EXPECT_EQ(body.error(), "The page file /broken.js is damaged.");
  const platform::PageResponse response = platform::serve_page(table, "quorraveline://localhost/broken.js");
  EXPECT_EQ(response.status, 500);
}

}  // namespace
