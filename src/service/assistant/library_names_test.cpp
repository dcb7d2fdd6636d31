// The library names the mind-map and whiteboard tools accept: cleaning of
// prefixes and extensions, the library rules, and taken or missing names.
#include "service/assistant/library_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Stores two mind maps, one of them in a subfolder, a whiteboard, and a folder that bears a mind
// map's file name. Put makes the parent folders itself; the "{}" it writes does not matter, since
// the name checks do not open the files.
class LibraryNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("personal/mindmap/计划.smm.json");
    Put("personal/mindmap/sub/deep.smm.json");
    Put("personal/whiteboard/流程.excalidraw.json");
    // A directory at the path must count as taken just like a file.
    fs::create_directories(vault_.Full("personal/mindmap/folder.smm.json"));
  }
  void Put(const std::string& rel) {
    const fs::path p = vault_.Full(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
  }
  // Folds value and error into one string, so a table row needs a single expected text.
  static std::string Text(const Result<std::string>& r) { return r.ok() ? *r : "ERR " + r.error().message(); }
  TestVault vault_{"qel_library_names"};
};

TEST_F(LibraryNamesTest, NewMindmapNames) {
  struct Case {
    std::string given, want;
  } cases[] = {
      {"新图", "新图"},
      {" personal/mindmap/sub/新图.smm.json ", "sub/新图"},
      {"personal\\mindmap\\x.smm.json", "x"},
      {"/a/b/", "a/b"},
      {"a/./b", "a/b"},
      {"计划", "ERR 已存在同名思维导图 计划，请换一个名字"},
      {"personal/mindmap/sub/deep.smm.json", "ERR 已存在同名思维导图 sub/deep，请换一个名字"},
      {"folder", "ERR 已存在同名思维导图 folder，请换一个名字"},  // anything at the path
      {"a/.hidden", "ERR 名称 \"a/.hidden\" 非法: 名称不能以 . 开头"},
      {"x:y", "ERR 名称 \"x:y\" 非法: 名称不能包含 < > : \" | ? * 字符"},
      {"../out", "ERR 名称 \"../out\" 非法: 非法路径: ../out"},
      {"", "ERR 名称 \"\" 非法: 非法路径: "},
  };
  for (const Case& c : cases) {
    // Names the input of a failing row in the test output.
    SCOPED_TRACE(c.given);
    EXPECT_EQ(Text(validateNewMindmapPath(vault_.session(), c.given)), c.want);
  }
}

TEST_F(LibraryNamesTest, ExistingMindmapAndNewWhiteboardNames) {
  const VaultSession& s = vault_.session();
  EXPECT_EQ(Text(validateExistingMindmapPath(s, "personal/mindmap/计划.smm.json")), "计划");
  // Back slashes are read as separators for existing maps too.
  EXPECT_EQ(Text(validateExistingMindmapPath(s, "sub\\deep")), "sub/deep");
  EXPECT_EQ(Text(validateExistingMindmapPath(s, "没有")),
            "ERR 找不到名为 没有 的思维导图（请核对导图名称/路径；确需新建请改用 create_mindmap）");
  // The library rules come before the look at the disk: the name is refused as bad, not as
  // missing.
  EXPECT_EQ(Text(validateExistingMindmapPath(s, ".x")), "ERR 名称 \".x\" 非法: 名称不能以 . 开头");

  EXPECT_EQ(Text(validateNewWhiteboardPath(s, "personal/whiteboard/架构/拓扑.excalidraw.json")), "架构/拓扑");
  EXPECT_EQ(Text(validateNewWhiteboardPath(s, "流程")), "ERR 已存在同名白板 流程，请换一个名字");
  // The other library's prefix is a folder name like any other.
  EXPECT_EQ(Text(validateNewWhiteboardPath(s, "personal/mindmap/计划")), "personal/mindmap/计划");
}

}  // namespace
}  // namespace qel
