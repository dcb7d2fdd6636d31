/*
 * Tests the folder scan, its sorting, the JSON text of the tree and the upkeep of order files.
 * Most cases run on a temporary vault whose post folder SetUp fills with a mix of shown and
 * ignored entries, so the expected default listing is Notes, Zed, a.md, b.md. Tests then plant
 * order files, links, locked folders or a nested vault and compare the names that come back. The
 * JSON text is compared with the value-based form instead of a fixed string.
 */
#include "service/documents/orderfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/logger.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Takes the names of one level without descending, so expected lists stay short.
std::vector<std::string> Names(const std::vector<TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const TreeNode& n : nodes) out.push_back(n.Name);
  return out;
}

class OrderFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Of these seven a.md and b.md should be shown. "Plan.MD" fails the case-sensitive suffix
    // test, and the dot names are hidden although one ends in ".md".
    for (const char* f : {"b.md", "a.md", "notes.txt", "image.png", "Plan.MD", ".hidden.md", ".a.md.tags.json"}) {
      PlantFile(vault_.Full(std::string("personal/post/") + f), "x");
    }
    fs::create_directories(vault_.Full("personal/post/Notes"));
    fs::create_directories(vault_.Full("personal/post/Zed"));
    // Zed holds a file but no note, so it has to appear as a folder without children.
    PlantFile(vault_.Full("personal/post/Zed/only.txt"), "x");
  }
  std::vector<TreeNode> Tree() {
    Result<std::vector<TreeNode>> tree = scanDir(vault_.paths().PostDir, vault_.root());
    EXPECT_TRUE(tree.ok()) << tree.error().message();
    // EXPECT does not stop the test, so a failed scan yields an empty tree here instead of reading
    // a missing value.
    return tree.ok() ? *tree : std::vector<TreeNode>{};
  }
  TestVault vault_;
};

// TreeJSONText builds its text by hand, so it is held against DumpJSON of the same nodes. The
// names cover quotes, backslashes, control characters, invalid UTF-8 and an empty string.
TEST(TreeJSONTextTest, WritesWhatTheJSONValueDumpsTo) {
  // Names that need escapes, HTML-safe forms, replaced bytes or none.
  const char* names[] = {"plain.md",
                         "say \"hi\"\\.md",
                         "a<b>&c.md",
                         "tab\there.md",
                         "计划.md",
                         "bad\xff\xfe.md",
                         "line\xE2\x80\xA8sep.md",
                         "del\x7f.md",
                         ""};
  std::vector<TreeNode> tree;
  TreeNode dir{"folder", "personal/post/folder", "dir", {}};
  for (const char* n : names) {
    // Each name is placed both inside the folder and at the top level, to exercise nested and
    // outer arrays.
    dir.Children.push_back(TreeNode{n, std::string("personal/post/folder/") + n, "file", {}});
    tree.push_back(TreeNode{n, n, "file", {}});
  }
  // Added after the loop because push_back copies the node with the children it has by then.
  tree.push_back(dir);
  // A folder without children must come out without the "children" key in both forms.
  tree.push_back(TreeNode{"empty", "personal/post/empty", "dir", {}});
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const TreeNode& n : tree) nodes.push_back(TreeNodeJSON(n));
  EXPECT_EQ(TreeJSONText(tree), DumpJSON(nlohmann::ordered_json{{"tree", std::move(nodes)}}));
  EXPECT_EQ(TreeJSONText({}), "{\"tree\":[]}");
}

TEST_F(OrderFileTest, TreeOrdersFoldersThenListedThenByName) {
  struct Case {
    std::string order_file;  // empty: none
    std::vector<std::string> want;
  } cases[] = {
      {"", {"Notes", "Zed", "a.md", "b.md"}},
      {R"(["b.md","Zed","x.md"])", {"Zed", "Notes", "b.md", "a.md"}},
      {R"(["a.md","b.md","a.md"])", {"Notes", "Zed", "b.md", "a.md"}},  // the last position counts
      {R"({"b.md":1})", {"Notes", "Zed", "a.md", "b.md"}},              // broken: default order
      {"null", {"Notes", "Zed", "a.md", "b.md"}},
  };
  // In the second case Zed moves before Notes and b.md before a.md, yet folders still lead
  // although b.md is listed first; x.md matches no entry and changes nothing.
  for (const Case& c : cases) {
    const std::string file = vault_.Full("personal/post/.qelorder.json");
    // The cases share one folder, so the file of an earlier case has to go.
    if (c.order_file.empty()) {
      fs::remove(file);
    } else {
      PlantFile(file, c.order_file);
    }
    EXPECT_EQ(Names(Tree()), c.want) << c.order_file;
  }
}

TEST_F(OrderFileTest, TreeShowsOnlyMarkdownAndFolders) {
  std::vector<TreeNode> tree = Tree();
  // Sorted as Notes, Zed, a.md, b.md, which gives the indexes used below.
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[1].Path, "personal/post/Zed");
  EXPECT_EQ(tree[1].Type, "dir");
  EXPECT_TRUE(tree[1].Children.empty());
  EXPECT_FALSE(TreeNodeJSON(tree[1]).contains("children"));
  EXPECT_EQ(tree[2].Path, "personal/post/a.md");
  EXPECT_EQ(tree[2].Type, "file");
  // Byte order: upper case before lower case and before "_".
  std::vector<TreeNode> nodes = {
      {"a", "", "file", {}}, {"_", "", "file", {}}, {"Z", "", "file", {}}, {"B", "", "file", {}}};
  // With no order list the names alone decide: B is 66, Z 90, "_" 95 and a 97.
  sortTreeNodes(nodes, {});
  EXPECT_EQ(Names(nodes), (std::vector<std::string>{"B", "Z", "_", "a"}));
}

// A folder with .qel/qel.db inside is left out whole, its notes included. Notes holds a plain file
// called .qel, which does not make it a vault, so it stays.
TEST_F(OrderFileTest, TreeLeavesOutAVaultAtRestInsideThisOne) {
  PlantFile(vault_.Full("personal/post/Other vault/.qel/qel.db"), "db");
  PlantFile(vault_.Full("personal/post/Other vault/personal/post/n.md"), "n");
  PlantFile(vault_.Full("personal/post/Notes/.qel"), "a file, not a vault");
  EXPECT_EQ(Names(Tree()), (std::vector<std::string>{"Notes", "Zed", "a.md", "b.md"}));
}

TEST_F(OrderFileTest, TreeNeverFollowsLinksAndSkipsUnreadableFolders) {
  fs::create_directories(vault_.Full("outside"));
  PlantFile(vault_.Full("outside/secret.md"), "x");
  // The targets exist and hold a note, so the links are missing from the tree because they are
  // links, not because they are broken.
  fs::create_directory_symlink(vault_.Full("outside"), vault_.Full("personal/post/link"));
  fs::create_symlink(vault_.Full("outside/secret.md"), vault_.Full("personal/post/s.md"));
  PlantFile(vault_.Full("personal/post/Notes/locked/in.md"), "x");
  ::chmod(vault_.Full("personal/post/Notes/locked").c_str(), 0);
  // Root reads a folder whatever its mode, so the checks for the unreadable case apply to other
  // users.
  const bool root = ::geteuid() == 0;
  ScopedLogCapture logs;
  std::vector<TreeNode> tree = Tree();
  ::chmod(vault_.Full("personal/post/Notes/locked").c_str(), 0755);
  // The mode was put back before this first check, because a failing ASSERT below leaves the test
  // at once and would leave the folder locked.
  EXPECT_EQ(Names(tree), (std::vector<std::string>{"Notes", "Zed", "a.md", "b.md"}));
  ASSERT_EQ(tree[0].Children.size(), 1u);
  // The locked folder itself is still shown; what is lost is its content.
  EXPECT_EQ(tree[0].Children[0].Name, "locked");
  if (!root) {
    EXPECT_TRUE(tree[0].Children[0].Children.empty());
    ASSERT_FALSE(logs.Lines().empty());
    EXPECT_NE(logs.Lines()[0].find("dir: skip unreadable folder"), std::string::npos);
  }
  // The folder asked for itself must be readable.
  EXPECT_FALSE(scanDir(vault_.Full("personal/none"), vault_.root()).ok());
}

TEST_F(OrderFileTest, SetDirOrderChecksAreaAndNames) {
  const VaultSession& s = vault_.session();
  // Begins with the right prefix but cleans to "personal/x", so the area test has to run on the
  // cleaned path.
  Error err = SetDirOrder(s, "personal/post/../x", {"a.md"});
  EXPECT_EQ(err.message(), "仅支持排序 personal/post 下的内容");
  err = SetDirOrder(s, "personal/post", {"a.md", ""});
  EXPECT_EQ(err.message(), "非法的子项名称: \"\"");
  EXPECT_FALSE(SetDirOrder(s, "personal/post", {"a/b"}).ok());
  // Backslashes are accepted in the folder path though refused in names. The folder does not exist
  // yet, and the write creates it.
  ASSERT_FALSE(SetDirOrder(s, "personal\\post\\a", {"b.md", "a.md"}));
  EXPECT_EQ(ReadFile(vault_.Full("personal/post/a/.qelorder.json")).value_or(""), "[\n  \"b.md\",\n  \"a.md\"\n]\n");
  // An empty list means back to the default order, so the file has to disappear.
  ASSERT_FALSE(SetDirOrder(s, "personal/post/a", {}));
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/a/.qelorder.json")));
  EXPECT_FALSE(SetDirOrder(s, "personal/post/a", {}));  // none to delete
}

// Follows one list through a rename and three removals: the renamed entry keeps its place in the
// middle, and the rest keep their order.
TEST_F(OrderFileTest, MaintenanceFollowsRenamesAndMoves) {
  const VaultPaths& p = vault_.paths();
  ASSERT_FALSE(writeDirOrderFile(p, "personal/post", {"a.md", "b.md", "Zed"}));
  ASSERT_FALSE(renameInDirOrder(p, "personal/post", "b.md", "c.md"));
  EXPECT_EQ(*readDirOrderFile(p, "personal/post"), (std::vector<std::string>{"a.md", "c.md", "Zed"}));
  ASSERT_FALSE(removeFromDirOrder(p, "personal/post", "c.md"));
  EXPECT_EQ(*readDirOrderFile(p, "personal/post"), (std::vector<std::string>{"a.md", "Zed"}));
  ASSERT_FALSE(removeFromDirOrder(p, "personal/post", "a.md"));
  ASSERT_FALSE(removeFromDirOrder(p, "personal/post", "Zed"));
  // Removing the last name empties the list, which deletes the file instead of storing [].
  EXPECT_FALSE(FileExists(vault_.Full("personal/post/.qelorder.json")));
  PlantFile(vault_.Full("personal/post/.qelorder.json"), "[1]");
  // A list with a number in it is reported as an error even though the name to drop is not there.
  EXPECT_FALSE(removeFromDirOrder(p, "personal/post", "a.md").ok());
}

}  // namespace
}  // namespace qel
