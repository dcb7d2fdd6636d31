/*
 * Checks that a document's manual tags stay the same in two places: a JSON sidecar file beside the
 * document and the ManualTags column of its row. One test goes through SetManualTags, which writes
 * both; the other makes the two disagree, then runs the migration followed by the reconcile. An
 * Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
 */
#include "service/documents/tagfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "models/document.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class TagFileTest : public ::testing::Test {
 protected:
  const VaultSession& s() { return vault_.session(); }
  // A missing row gives an empty Document, so an empty ManualTags alone does not prove that the
  // row exists.
  Document Row(const std::string& rel) { return FindDocByPath(vault_.db(), rel).value_or(Document{}); }
  std::string Side(const std::string& rel) {
    return ReadFile(docTagsSidecarPath(vault_.paths(), rel)).value_or("<none>");
  }
  TestVault vault_;
};

TEST_F(TagFileTest, SetManualTagsNormalisesIntoSidecarAndColumn) {
  ASSERT_FALSE(SaveDoc(s(), "personal/post/a/Plan.md", "plan text"));
  const std::string rel = "personal/post/a/Plan.md";
  EXPECT_EQ(docTagsSidecarPath(vault_.paths(), rel), vault_.Full("personal/post/a/.Plan.md.tags.json"));
  // Tags are trimmed, empty ones dropped and repeats found without regard to case, the first
  // spelling winning: " AI " becomes "AI" and "ai" disappears.
  ASSERT_FALSE(SetManualTags(s(), rel, {" AI ", "ai", "", "Work"}));
  EXPECT_EQ(Side(rel), "[\n  \"AI\",\n  \"Work\"\n]\n");
  EXPECT_EQ(Row(rel).ManualTags, "AI,Work");
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("t" + std::to_string(i));
  ASSERT_FALSE(SetManualTags(s(), rel, many));
  EXPECT_EQ(readDocTagsSidecar(s(), rel)->size(), 20u);
  ASSERT_FALSE(SetManualTags(s(), rel, {}));
  EXPECT_EQ(Side(rel), "<none>");
  EXPECT_EQ(Row(rel).ManualTags, "");
  // Written straight to disk, not through SaveDoc, so the file has no row and tagging it must fail
  // without leaving a sidecar.
  std::ofstream(vault_.Full("personal/post/loose.md")) << "x";
  Error err = SetManualTags(s(), "personal/post/loose.md", {"a"});
  EXPECT_TRUE(err.message().starts_with("文档尚未建立索引: ")) << err.message();
  EXPECT_EQ(Side("personal/post/loose.md"), "<none>");
}

TEST_F(TagFileTest, OpenTimeStepsMakeTheColumnFollowTheSidecars) {
  for (const char* rel : {"personal/post/edited.md", "personal/post/lost.md", "personal/post/same.md"}) {
    ASSERT_FALSE(SaveDoc(s(), rel, "text"));
  }
  ASSERT_FALSE(SetManualTags(s(), "personal/post/edited.md", {"old"}));
  std::ofstream(docTagsSidecarPath(vault_.paths(), "personal/post/edited.md")) << R"(["x","y"])";
  // A column whose sidecar was deleted by hand is written back first.
  ASSERT_FALSE(UpdateManualTags(vault_.db(), Row("personal/post/lost.md").ID, "a，b"));
  ASSERT_FALSE(SetManualTags(s(), "personal/post/same.md", {"a", "b"}));
  ASSERT_FALSE(UpdateManualTags(vault_.db(), Row("personal/post/same.md").ID, "a, b"));

  // Migration comes first because the tags of lost.md exist only in its column; they need a
  // sidecar before the reconcile compares the two.
  ASSERT_FALSE(migrateDocTagsToFiles(s()));
  EXPECT_EQ(*readDocTagsSidecar(s(), "personal/post/lost.md"), (std::vector<std::string>{"a", "b"}));
  ReconcileDocTags(BootJob{Context::Background(), s()});
  EXPECT_EQ(Row("personal/post/edited.md").ManualTags, "x,y");
  EXPECT_EQ(Row("personal/post/lost.md").ManualTags, "a，b");  // equal once split
  EXPECT_EQ(Row("personal/post/same.md").ManualTags, "a, b");  // equal once split: untouched
}

}  // namespace
}  // namespace qel
