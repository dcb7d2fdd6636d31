/*
 * Runs CollectFolders on real folders below a temporary directory. One test carries the result on
 * through PackTree and FromBlob to check the merged tree, the other checks the error for a path
 * held twice.
 */
#include "common/file_tree_pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_tree.h"
#include "common/test_support.h"

namespace qel {
namespace {

// The temporary stream is closed at the end of the statement, so the text is in the file before
// CollectFolders reads it.
void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CollectFoldersTest, OverlaysFoldersIntoOneTree) {
  ScopedTempDir dir;
  Put(dir.Sub("static/templates/index.html"), "<p>");
  Put(dir.Sub("static/js/app/00-state.js"), "x");
  Put(dir.Sub("web/vendor/i18next-1.0.0/i18next.min.js"), "i18n");
  Put(dir.Sub("web/vendor/manifest.json"), "{}");
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;
  // "missing" is never created, to show that such a folder is skipped and the one after it is
  // still read.
  ASSERT_TRUE(CollectFolders({dir.Sub("static"), dir.Sub("missing"), dir.Sub("web")}, &files, &error)) << error;
  // The tree holds views into blob, so blob needs a name and must outlive it.
  const std::string blob = PackTree(std::move(files));
  Result<FileTree> tree = FileTree::FromBlob(blob.data(), blob.data() + blob.size());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->file_count(), 4u);
  EXPECT_EQ(*tree->View("templates/index.html"), "<p>");
  EXPECT_EQ(*tree->View("vendor/i18next-1.0.0/i18next.min.js"), "i18n");
  auto top = tree->List("");
  // The four files share three top folders, sorted as js, templates, vendor.
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2].name, "vendor");
}

TEST(CollectFoldersTest, AFileInTwoFoldersFails) {
  ScopedTempDir dir;
  // Only this path clashes once the folder names are stripped; style.css is there to show that
  // other files do not matter.
  Put(dir.Sub("static/vendor/manifest.json"), "old");
  Put(dir.Sub("static/css/style.css"), "body{}");
  Put(dir.Sub("web/vendor/manifest.json"), "{}");
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;
  EXPECT_FALSE(CollectFolders({dir.Sub("static"), dir.Sub("web")}, &files, &error));
  EXPECT_EQ(error, "vendor/manifest.json is in both " + dir.Sub("static") + " and " + dir.Sub("web"));
}

}  // namespace
}  // namespace qel
