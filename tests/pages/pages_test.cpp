// The application's own page table: every file of the built pages is in it,
// comes back byte for byte, and everything the pages load is in it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "fakes/fake_shell.h"
#include "platform/assets.h"

// Declared here rather than in a header; the test binary must link the definition of the table.
const platform::AssetTable& qv_pages();

namespace {

namespace fs = std::filesystem;

// Paths come out as the part after the scheme and host, e.g. "/index.html", kept sorted by the
// set.
std::set<std::string> dist_paths() {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(QV_WEB_DIST_DIR)) {
    if (entry.is_regular_file()) paths.insert("/" + fs::relative(entry.path(), QV_WEB_DIST_DIR).string());
  }
  return paths;
}

TEST(Pages, TableHoldsTheElevenBuiltFilesByteForByte) {
  const auto paths = dist_paths();
  // Pins the size of the build output: adding or removing a built file means changing this count.
  ASSERT_EQ(paths.size(), 11u);
  for (const char* page : {"/index.html", "/floating.html", "/help.html", "/logo.png"}) {
    EXPECT_TRUE(paths.count(page)) << page;
  }
  EXPECT_EQ(qv_pages().count, paths.size());
  for (const auto& path : paths) {
    const platform::PageResponse response = platform::serve_page(qv_pages(), "quorraveline://localhost" + path);
    ASSERT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.body, fakes::read_file(fs::path(QV_WEB_DIST_DIR) / path.substr(1))) << path;
  }
  // rfind at position 0 is a prefix test, so a charset parameter after text/html still passes.
  EXPECT_EQ(platform::serve_page(qv_pages(), "quorraveline://localhost/index.html").mime.rfind("text/html", 0), 0u);
  EXPECT_EQ(platform::serve_page(qv_pages(), "quorraveline://localhost/logo.png").mime, "image/png");
}

TEST(Pages, EveryFileThePagesReferToIsServed) {
  // Only absolute src and href values are captured; relative or external references go unchecked.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  int references = 0;
  for (const char* page : {"index.html", "floating.html", "help.html"}) {
    const std::string html = fakes::read_file(fs::path(QV_WEB_DIST_DIR) / page);
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
      const std::string path = (*it)[1];
      ++references;
      const auto response = platform::serve_page(qv_pages(), "quorraveline://localhost" + path);
      EXPECT_EQ(response.status, 200) << page << " refers to " << path;
    }
  }
  // Guards against a pattern that silently matches nothing and so passes without checking
  // anything.
  EXPECT_GT(references, 3);
}

}  // namespace
