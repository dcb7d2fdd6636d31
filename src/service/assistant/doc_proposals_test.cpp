// The document proposals: their path checks, their events, and that
// staging them never changes the vault.
#include "service/assistant/doc_proposals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/test_support.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A vault with one document for each way a path can resolve: a file name that occurs once, one
// that merely resembles it, one that occurs twice, a file outside the area and a folder that looks
// like a document. The expected texts below depend on exactly these names.
class DocProposalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("personal/post/work/plan.md", "# Plan\n");
    // Close to plan-2024.md, which the tests ask for; it must not be taken for it.
    Put("personal/post/work/planning-2024.md", "# Planning\n");
    // The same file name in two folders makes a search by name ambiguous.
    Put("personal/post/a/dup.md", "x");
    Put("personal/post/b/dup.md", "x");
    Put("system/ai-memory.md", "memory");
    // A folder with a document's name: it blocks a new document, yet cannot be deleted as one.
    fs::create_directories(vault_.Full("personal/post/folder.md"));
  }
  void Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full(rel);
    fs::create_directories(p.parent_path());
    // Binary mode keeps the bytes as given on every platform. The temporary stream closes at the
    // end of the statement, so the file is complete when Put returns.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Every entry of the vault with its type and bytes.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(vault_.root())) {
      std::string& v = out[e.path().string()];
      if (e.is_directory()) {
        // Directories are recorded too, so a folder made on the way to a new document would show
        // up as a change.
        v = "dir";
      } else {
        std::ostringstream s;
        s << std::ifstream(e.path(), std::ios::binary).rdbuf();
        v = s.str();
      }
    }
    return out;
  }
  TestVault vault_{"qel_doc_proposals"};
};

TEST_F(DocProposalsTest, NewDocPathRules) {
  // Backslashes, outer spaces and inner dot-dot parts are cleaned before any rule applies, and
  // missing folders on the way are fine. An existing folder refuses the name just as a file does,
  // and personal/postx shows that the area ends at a slash.
  struct Case {
    std::string path;
    std::string want;  // the cleaned path, or the refusal
  } cases[] = {
      {"personal/post/work/new.md", "personal/post/work/new.md"},
      {" personal\\post\\work\\new.md ", "personal/post/work/new.md"},
      {"personal/post/not/yet/there.md", "personal/post/not/yet/there.md"},
      {"personal/post/x/../y.md", "personal/post/y.md"},
      {"personal/post/work/plan.md", "personal/post/work/plan.md 已存在同名文档，请换一个文件名（不允许覆盖已有文档）"},
      {"personal/post/folder.md", "personal/post/folder.md 已存在同名文档，请换一个文件名（不允许覆盖已有文档）"},
      {"personal/post/.md", "文件名必须以 .md 结尾"},
      {"personal/post/work/new.txt", "文件名必须以 .md 结尾"},
      {"system/new.md", "路径必须位于 personal/post/ 目录下，请修正后重试"},
      {"personal/postx/a.md", "路径必须位于 personal/post/ 目录下，请修正后重试"},
      {"../outside.md", "路径 \"../outside.md\" 非法"},
      {"/etc/a.md", "路径 \"/etc/a.md\" 非法"},
      {"", "路径 \"\" 非法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> r = validateNewDocPath(vault_.session(), c.path);
    // Path or message, whichever came back, is compared as one string, so a success where a
    // refusal is due fails and shows the path.
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

TEST_F(DocProposalsTest, ExistingDocPathRules) {
  // Only an exact file name is looked up elsewhere: lan.md is a part of plan.md and still finds
  // nothing. folder.md exists but is no file, so it reads as not found. The last path cleans to
  // ../x.md and is refused before the disk is looked at.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"personal/post/work/plan.md", "personal/post/work/plan.md"},
      {"personal/post/wrong/plan.md", "personal/post/work/plan.md"},  // wrong folder, exact file name
      {"personal/post/plan-2024.md", "未找到文档 personal/post/plan-2024.md，也没有名称相近的文档；请核对后重试"},
      {"personal/post/lan.md", "未找到文档 personal/post/lan.md，也没有名称相近的文档；请核对后重试"},
      {"personal/post/dup.md",
       "未找到文档 personal/post/dup.md，且有多篇名称相近的文档：personal/post/a/dup.md、personal/post/b/dup.md。"
       "请与用户确认目标后，用准确路径重新发起"},
      {"personal/post/folder.md", "未找到文档 personal/post/folder.md，也没有名称相近的文档；请核对后重试"},
      {"system/ai-memory.md", "只能删除 personal/post/ 目录下的文档"},
      {"personal/post/work", "只能删除 .md 文档"},
      {"personal/post/../../../x.md", "路径 \"personal/post/../../../x.md\" 非法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> r = validateExistingDocPath(vault_.session(), c.path);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

// A folder or file of personal/post that is a link to somewhere outside
// the area: the model learns nothing of what lies there, and no card is
// raised for it. A link that stays inside counts as what it points to.
TEST_F(DocProposalsTest, LinksOutOfTheAreaAreIllegalPaths) {
  // Stands for a place outside the vault, with files that really exist, so a check that followed
  // the links would find them.
  ScopedTempDir outside("qel_doc_proposals_outside");
  fs::create_directories(outside.path() + "/deep");
  std::ofstream(outside.path() + "/secret.md") << "secret";
  std::ofstream(outside.path() + "/deep/plan.md") << "secret";
  fs::create_directory_symlink(outside.path(), vault_.Full("personal/post/linked"));
  fs::create_symlink(outside.path() + "/secret.md", vault_.Full("personal/post/alias.md"));
  // Leads to a folder of the same vault; leaving personal/post is enough to make it illegal.
  fs::create_directory_symlink(vault_.Full("system"), vault_.Full("personal/post/sys"));
  // The one link that stays inside the area. It can be deleted under its own name, and that name
  // is taken for a new document.
  fs::create_symlink(vault_.Full("personal/post/work/plan.md"), vault_.Full("personal/post/inside.md"));
  Put("personal/post/.hidden/x.md", "x");
  // Existing and absent targets behind a link get the same answer. In linked/deep/more/new.md the
  // last folder does not exist, so the link has to be noticed further up the path. The name of 303
  // characters is longer than common file systems allow, so the lookup itself fails, and that must
  // read as illegal and not as missing.
  struct Case {
    bool create;
    std::string path;
    std::string want;
  } cases[] = {
      {false, "personal/post/linked/secret.md", "路径 \"personal/post/linked/secret.md\" 非法"},
      {false, "personal/post/alias.md", "路径 \"personal/post/alias.md\" 非法"},
      {false, "personal/post/sys/ai-memory.md", "路径 \"personal/post/sys/ai-memory.md\" 非法"},
      {false, "personal/post/.hidden/x.md", "路径 \"personal/post/.hidden/x.md\" 非法"},
      {false, "personal/post/" + std::string(300, 'n') + ".md", "路径 \"personal/post/" + std::string(300, 'n') + ".md\" 非法"},
      {false, "personal/post/inside.md", "personal/post/inside.md"},
      {true, "personal/post/linked/secret.md", "路径 \"personal/post/linked/secret.md\" 非法"},
      {true, "personal/post/linked/new.md", "路径 \"personal/post/linked/new.md\" 非法"},
      {true, "personal/post/linked/deep/more/new.md", "路径 \"personal/post/linked/deep/more/new.md\" 非法"},
      {true, "personal/post/alias.md", "路径 \"personal/post/alias.md\" 非法"},
      {true, "personal/post/.hidden/new.md", "路径 \"personal/post/.hidden/new.md\" 非法"},
      {true, "personal/post/inside.md", "personal/post/inside.md 已存在同名文档，请换一个文件名（不允许覆盖已有文档）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> r = c.create ? validateNewDocPath(vault_.session(), c.path)
                                     : validateExistingDocPath(vault_.session(), c.path);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
  // The tools: no delete card for the file outside, and no word of it.
  ChatToolResult r = execDeleteDoc(vault_.session(), json{{"path", "personal/post/linked/secret.md"}}.dump());
  EXPECT_FALSE(r.event);
  EXPECT_EQ(r.text, "删除请求失败: 路径 \"personal/post/linked/secret.md\" 非法");
  // A plan.md already lies at the far end; saying that the name is taken would give that away.
  r = execCreateDoc(vault_.session(), json{{"path", "personal/post/linked/deep/plan.md"}, {"content", "x"}}.dump());
  EXPECT_FALSE(r.event);
  EXPECT_EQ(r.text, "创建失败: 路径 \"personal/post/linked/deep/plan.md\" 非法");
}

TEST_F(DocProposalsTest, ProposalsStageEventsAndNeverWrite) {
  // Taken before the first call and compared after the last, so it covers the accepted proposals
  // as well as the refused ones.
  const auto before = Tree();
  // The folder new does not exist, and staging must not create it.
  ChatToolResult r = execCreateDoc(vault_.session(),
                                   json{{"path", "personal\\post\\new\\idea.md"}, {"content", "\n\n# Idea\n"}}.dump());
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->Kind, "doc_pending");
  EXPECT_EQ(r.event->Path, "personal/post/new/idea.md");
  EXPECT_EQ(r.event->Content, "\n\n# Idea\n");  // as sent, leading blank lines kept
  EXPECT_FALSE(r.source);
  EXPECT_TRUE(r.text.starts_with("文档 personal/post/new/idea.md 的内容已生成并受理。请告知用户：")) << r.text;

  // No such folder exists; the single plan.md under work stands in, and both the event and the
  // text must name that file.
  r = execDeleteDoc(vault_.session(), json{{"path", "personal/post/elsewhere/plan.md"}}.dump());
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->Kind, "doc_delete_request");
  EXPECT_EQ(r.event->Path, "personal/post/work/plan.md");
  EXPECT_EQ(r.text,
            "已在界面上生成 personal/post/work/plan.md 的删除确认请求。请告知用户：点击回复下方的「确认删除」按钮后才会真正删除；"
            "你无法也不应代替用户确认。");

  // Covers each stage that can refuse: argument types, the path rules and blank content. A failed
  // parse names the tool, while the later refusals start with the failed action.
  struct Refusal {
    bool create;
    json args;
    std::string text;
  } refusals[] = {
      {true, {{"path", "personal/post/a.md"}, {"content", " \n\t"}}, "创建失败: content 为空，请提供文档内容"},
      {true, {{"path", "personal/post/work/plan.md"}, {"content", "x"}},
       "创建失败: personal/post/work/plan.md 已存在同名文档，请换一个文件名（不允许覆盖已有文档）"},
      {true, {{"path", 7}, {"content", "x"}}, "create_doc 参数解析失败: path 应为字符串，收到的是 number"},
      {false, {{"path", "system/ai-memory.md"}}, "删除请求失败: 只能删除 personal/post/ 目录下的文档"},
      {false, {{"path", true}}, "delete_doc 参数解析失败: path 应为字符串，收到的是 boolean"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.args.dump());
    r = c.create ? execCreateDoc(vault_.session(), c.args.dump()) : execDeleteDoc(vault_.session(), c.args.dump());
    EXPECT_EQ(r.text, c.text);
    // A refusal must not raise a card, or the user could confirm something that was turned down.
    EXPECT_FALSE(r.event);
  }
  // Neither the two staged proposals nor the refusals added, removed or changed an entry.
  EXPECT_EQ(Tree(), before);
}

}  // namespace
}  // namespace qel
