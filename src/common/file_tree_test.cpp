/*
 * Packs small trees with PackTree and reads them back through FileTree, so writer and reader are
 * tested against each other. The cases cover lookups, listings, unclean paths, an empty tree and
 * damaged blobs.
 */
#include "common/file_tree.h"

#include "common/file_tree_pack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qel {
namespace {

std::string Pack(std::vector<std::pair<std::string, std::string>> files) { return PackTree(std::move(files)); }

TEST(FileTreeTest, ReadsAPackedTree) {
  std::string blob = Pack({{"css/app.css", "body{}"}, {"js/app/00-core.js", "x"}, {"templates/index.html", "<p>"}});
  Result<FileTree> tree = FileTree::FromBlob(blob.data(), blob.data() + blob.size());
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  EXPECT_TRUE(tree->present());
  EXPECT_EQ(*tree->View("templates/index.html"), "<p>");
  EXPECT_EQ(*tree->ReadFile("css/app.css"), "body{}");
  EXPECT_TRUE(tree->IsDir("js"));
  EXPECT_TRUE(tree->IsDir("js/app"));
  // "js/ap" is a textual prefix of "js/app" but not a folder, which a search without the closing
  // slash would get wrong.
  EXPECT_FALSE(tree->IsDir("js/ap"));
  EXPECT_TRUE(tree->IsFile("js/app/00-core.js"));
  auto top = tree->List("");
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name, "css");
  EXPECT_TRUE(top[0].is_dir);
  // Paths that climb or are not clean are never found.
  for (const char* bad : {"../css/app.css", "/css/app.css", "css//app.css", "./css/app.css", "css/", ""}) {
    EXPECT_FALSE(tree->View(bad).has_value()) << bad;
    EXPECT_FALSE(tree->ReadFile(bad).ok()) << bad;
  }
}

TEST(FileTreeTest, EmptyAndBrokenBlobs) {
  // No files still gives a valid blob of 12 bytes, the header with a count of 0, so parsing
  // succeeds while present() is false.
  std::string empty = Pack({});
  Result<FileTree> tree = FileTree::FromBlob(empty.data(), empty.data() + empty.size());
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE(tree->present());
  EXPECT_FALSE(FileTree().present());

  // This blob has 12 + 20 + 1 + 5 = 38 bytes. Cut to 37, the content at offset 33 has 4 bytes left
  // for a length of 5, so the range check refuses it.
  std::string blob = Pack({{"a", "hello"}});
  // Every truncation of a valid blob is refused or read safely, never read
  // past its end.
  for (size_t n = 0; n < blob.size(); ++n) {
    Result<FileTree> t = FileTree::FromBlob(blob.data(), blob.data() + n);
    if (t.ok()) {
      auto v = t->View("a");
      if (v) {
        EXPECT_LE(v->data() + v->size(), blob.data() + n);
      }
    }
  }
  // Only the signature is damaged here; the table stays valid, so the refusal must come from the
  // header check.
  std::string bad = blob;
  bad[0] = 'X';
  EXPECT_FALSE(FileTree::FromBlob(bad.data(), bad.data() + bad.size()).ok());
}

}  // namespace
}  // namespace qel
