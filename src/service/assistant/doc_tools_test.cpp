// The read tools and the folder walks against a temporary vault.
#include "service/assistant/doc_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "common/utf8.h"
#include "models/document.h"
#include "service/ai/ai_test_env.h"
#include "service/documents/document.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Put writes only to disk and Index only to the database, so a test chooses which source a tool
// may draw on: the list tests index documents that have no file, and the name search tests write
// files that are never indexed. GoogleTest builds a new fixture for each test, so no vault is
// shared between them.
class DocToolsTest : public ::testing::Test {
 protected:
  void Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full(rel);
    // An ofstream does not create missing folders and would fail here without a sign, so the
    // parents come first.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void Index(const std::string& rel, const std::string& title, const std::string& tags = "") {
    Document d;
    d.RelPath = rel;
    d.Title = title;
    d.Tags = tags;
    // A fatal assertion returns only from this helper. A failed insert marks the test as failed,
    // but the calling test runs on.
    ASSERT_TRUE(UpsertDoc(vault_.db(), d).ok());
  }
  // Going through dump() escapes backslashes and quotes, so the paths with "\" below reach the
  // tools as valid JSON.
  static std::string Args(const json& j) { return j.dump(); }
  bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  TestVault vault_{"qel_doc_tools"};
};

// No file exists on disk here, so the list must come from the index alone. The folder "working"
// shares a prefix with "work" and shows that the scope ends at a path separator. The path
// "../../etc" falls back to the whole list instead of failing.
TEST_F(DocToolsTest, ListDocsScopesAndLines) {
  Index("personal/post/work/plan.md", "plan", "roadmap");          // title equals the name: no title field
  Index("personal/post/work/notes.md", "Meeting notes");           // no tags: no tag field
  Index("personal/post/a.md", "A doc", "x, y");
  Index("personal/post/working/other.md", "Other");                 // not inside "work"
  Index("system/ai-memory.md", "memory");
  struct Case {
    std::string dir;
    std::string scope;  // the event's path
    std::vector<std::string> listed;
  } cases[] = {
      {"", "全库文档清单", {"a.md", "notes.md", "plan.md", "other.md"}},
      {"../../etc", "全库文档清单", {"a.md", "notes.md", "plan.md", "other.md"}},
      {"work", "personal/post/work", {"notes.md", "plan.md"}},
      {"/personal/post/work/", "personal/post/work", {"notes.md", "plan.md"}},
      {"personal\\post\\work", "personal/post/work", {"notes.md", "plan.md"}},
      {"personal/post/x/../work", "personal/post/work", {"notes.md", "plan.md"}},
      {"empty", "personal/post/empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ChatToolResult r = execListDocs(vault_.session(), Args({{"dir", c.dir}}));
    ASSERT_TRUE(r.event);
    EXPECT_EQ(r.event->Kind, "docs_searched");
    EXPECT_EQ(r.event->Path, c.scope);
    EXPECT_FALSE(r.source);
    // The expected text names one folder, so only the "empty" row may have an empty list.
    if (c.listed.empty()) {
      EXPECT_EQ(r.text, "目录 personal/post/empty 下没有已索引的文档。可尝试不带 dir 参数列出全库，或用 search_docs 检索。");
      continue;
    }
    // Five documents are indexed but the full list counts four, since system/ai-memory.md lies
    // outside personal/post.
    EXPECT_TRUE(r.text.starts_with(Sprintf("共 %d 篇文档，按目录分组", c.listed.size()))) << r.text;
    size_t at = 0;
    for (const std::string& name : c.listed) {
      const size_t found = r.text.find("- " + name, at);
      ASSERT_NE(found, std::string::npos) << name << "\n" << r.text;
      // Searching on from the last hit makes the order count: a.md in the root folder comes first,
      // then notes.md and plan.md in work, then other.md in working.
      at = found;
    }
    EXPECT_FALSE(Has(r.text, "ai-memory"));
    EXPECT_TRUE(r.text.ends_with("拼出的完整 rel_path。"));
  }
  // An empty argument string, not even "{}", must act like a call without a folder.
  ChatToolResult all = execListDocs(vault_.session(), "");
  EXPECT_TRUE(Has(all.text, "\n【personal/post/work/】\n- notes.md｜Meeting notes\n- plan.md｜roadmap\n")) << all.text;
  EXPECT_TRUE(Has(all.text, "\n【personal/post/】\n- a.md｜A doc｜x, y\n")) << all.text;
}

TEST_F(DocToolsTest, ListDocsStopsAtItsByteBound) {
  // Each line takes about 213 bytes, so 300 documents need some 63,900 bytes, about twice
  // kListDocsMaxBytes, and the cut must happen.
  const std::string title(200, 't');
  for (int i = 0; i < 300; ++i) Index(Sprintf("personal/post/d%03d.md", i), title);
  ChatToolResult r = execListDocs(vault_.session(), "{}");
  // The reply also holds its heading, the omission note and the closing hint, hence the 400 bytes
  // on top of the bound.
  EXPECT_LE(r.text.size(), kListDocsMaxBytes + 400);
  const size_t listed = [&] {
    size_t n = 0;
    for (size_t at = r.text.find("\n- d"); at != std::string::npos; at = r.text.find("\n- d", at + 1)) ++n;
    return n;
  }();
  // This must be fatal: the next check subtracts from 300, and the note is expected only when
  // something was left out.
  ASSERT_LT(listed, 300u);
  EXPECT_TRUE(Has(r.text, Sprintf("…（清单过长，其余 %d 篇省略；可用 dir 参数分目录查看）", 300 - listed))) << r.text;
}

TEST_F(DocToolsTest, ReadDocPathsAndRepeats) {
  Put("personal/post/work/plan.md", "# Plan\nbody\n");
  Index("personal/post/work/plan.md", "Plan");
  Put("system/ai-memory.md", "remember");
  Put(".trash/old.md", "deleted");
  Put(".qel/x.md", "data");
  Put("personal/post/.hidden/h.md", "hidden");
  // The rows run in order against one chatTurnState. The second row repeats the first and gets the
  // short "already read" reply only because the first row's read was recorded there.
  struct Case {
    std::string arg;
    std::string text;  // the start of the reply
    std::string read;  // the document read, "" for none
  } cases[] = {
      {"personal/post/work/plan.md", "【文档｜personal/post/work/plan.md】\n# Plan\nbody\n", "personal/post/work/plan.md"},
      {"personal/post/work/plan.md", "本轮已完整读取过 personal/post/work/plan.md，", ""},
      {"system/ai-memory.md", "【文档｜system/ai-memory.md】\nremember", "system/ai-memory.md"},
      {" ../../etc/passwd.md", "读取失败: 路径 \" ../../etc/passwd.md\" 非法", ""},
      {"/etc/x.md", "读取失败: 路径 \"/etc/x.md\" 非法", ""},
      {"", "读取失败: 路径 \"\" 非法", ""},
      {".trash/old.md", "读取失败: 路径 \".trash/old.md\" 非法", ""},
      {"personal/post/../../.qel/x.md", "读取失败: 路径 \"personal/post/../../.qel/x.md\" 非法", ""},
      {"personal/post/.hidden/h.md", "读取失败: 路径 \"personal/post/.hidden/h.md\" 非法", ""},
      {"personal/post/work", "读取失败: read_doc 只能读取具体的 .md 文档", ""},
      {"personal/post/nowhere/plan.md", "未找到文档 personal/post/nowhere/plan.md。名称相近的文档：personal/post/work/plan.md。", ""},
      {"personal/post/zzz.md", "未找到文档 personal/post/zzz.md，请先用 search_docs 检索确认路径。", ""},
  };
  chatTurnState state;
  state.session = vault_.session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    ChatToolResult r = execReadDoc(state, Args({{"rel_path", c.arg}}));
    EXPECT_TRUE(r.text.starts_with(c.text)) << r.text;
    // Source and event come only with a real read, so refusals, misses and repeats must carry
    // neither.
    EXPECT_EQ(r.source.has_value(), !c.read.empty());
    EXPECT_EQ(r.event.has_value(), !c.read.empty());
    // The expectation on the source does not stop the test, so this check also keeps the lines
    // below from dereferencing an empty source.
    if (c.read.empty() || !r.source) continue;
    EXPECT_EQ(r.event->Kind, "doc_read");
    EXPECT_EQ(r.event->Path, c.read);
    EXPECT_EQ(r.source->RelPath, c.read);
  }
  // The indexed title, else the file name; a cleaned path inside the vault reads.
  chatTurnState next;
  // A new state is needed, as the first one has already read both documents and a repeat returns
  // no source to take a title from.
  next.session = vault_.session();
  // The backslashes become slashes and "x/.." drops out, which leaves personal/post/work/plan.md.
  EXPECT_EQ(execReadDoc(next, Args({{"rel_path", "personal\\post\\x\\..\\work\\plan.md"}})).source->Title, "Plan");
  EXPECT_EQ(execReadDoc(next, Args({{"rel_path", "system/ai-memory.md"}})).source->Title, "ai-memory.md");
}

TEST_F(DocToolsTest, ReadDocNearNamesAndLongText) {
  // "plan-.md" is no part of "plan-0.md", so a near match needs the extension dropped first. All
  // seven files then match "plan-", and kSimilarNamesLimit keeps f0 to f4.
  for (int i = 0; i < 7; ++i) Put(Sprintf("personal/post/f%d/plan-%d.md", i, i), "x");
  chatTurnState state;
  state.session = vault_.session();
  ChatToolResult r = execReadDoc(state, Args({{"rel_path", "personal/post/plan-.md"}}));
  EXPECT_EQ(r.text,
            "未找到文档 personal/post/plan-.md。名称相近的文档：personal/post/f0/plan-0.md、personal/post/f1/plan-1.md、"
            "personal/post/f2/plan-2.md、personal/post/f3/plan-3.md、personal/post/f4/plan-4.md。也可先用 search_docs 检索。");
  std::string long_text;
  // Each character takes three bytes in UTF-8, so the file has 90,003 bytes but is just one
  // character over kReadDocMaxChars. A limit counted in bytes would cut far too early.
  for (int i = 0; i < 30001; ++i) long_text += "字";
  Put("personal/post/long.md", long_text);
  r = execReadDoc(state, Args({{"rel_path", "personal/post/long.md"}}));
  EXPECT_TRUE(r.text.ends_with("字\n（文档过长，已截断）"));
  // The heading and the truncation note come on top of the 30,000 characters of the document.
  EXPECT_EQ(utf8::RuneCount(r.text), utf8::RuneCount("【文档｜personal/post/long.md】\n") + 30000 +
                                          utf8::RuneCount("\n（文档过长，已截断）"));
}

TEST_F(DocToolsTest, FindByNameWalksWithoutLinks) {
  Put("personal/post/b/计划-2024.md", "x");
  Put("personal/post/a/年度计划.md", "x");
  Put("personal/post/a/Plan.md", "x");
  Put("personal/post/a/plan.txt", "x");
  Put("personal/post/.secret/计划.md", "x");
  Put("personal/post/.计划.md", "x");
  Put("elsewhere/计划.md", "x");
  // The target is relative to the link's own folder, so it leads back to personal/post. A walk
  // that followed it would go round in circles.
  fs::create_directory_symlink("..", vault_.Full("personal/post/a/loop"));
  // This link and the next lead to a matching file outside personal/post, which would show up as
  // an extra hit if links were followed.
  fs::create_directory_symlink(vault_.Full("elsewhere"), vault_.Full("personal/post/out"));
  fs::create_symlink(vault_.Full("elsewhere/计划.md"), vault_.Full("personal/post/link-计划.md"));
  struct Case {
    std::string name;
    std::vector<std::string> hits;
  } cases[] = {
      {"计划.md", {"personal/post/a/年度计划.md", "personal/post/b/计划-2024.md"}},
      {"  计划 ", {"personal/post/a/年度计划.md", "personal/post/b/计划-2024.md"}},
      {"plan", {}},                        // case-sensitive; .txt is no document
      {"Plan", {"personal/post/a/Plan.md"}},
      {".md", {"personal/post/a/Plan.md", "personal/post/a/年度计划.md", "personal/post/b/计划-2024.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatToolResult r = execFindByName(vault_.session(), Args({{"name", c.name}}));
    // The tool drops the ".md" suffix and is left with a blank name, which it refuses.
    // findDocsByName matches the full file name, suffix included, and so finds every document.
    if (c.name == ".md") {
      EXPECT_EQ(r.text, "按名查找失败: name 为空，请提供文件名或其片段");
      EXPECT_FALSE(r.event);
      EXPECT_EQ(findDocsByName(vault_.session(), ".md", 15), c.hits);
      continue;
    }
    ASSERT_TRUE(r.event);
    EXPECT_EQ(r.event->Hits, c.hits);
    if (c.hits.empty()) {
      EXPECT_TRUE(r.text.starts_with("没有文件名包含 \"plan\" 的文档。")) << r.text;
    }
  }
  // The reply quotes the name without its suffix, which is also why "计划.md" finds 计划-2024.md.
  EXPECT_EQ(execFindByName(vault_.session(), Args({{"name", "计划.md"}})).text,
            "文件名包含 \"计划\" 的文档共 2 篇：\n- personal/post/a/年度计划.md\n- personal/post/b/计划-2024.md\n"
            "用 read_doc 读取目标文档的完整 rel_path。");
  for (int i = 0; i < 20; ++i) Put(Sprintf("personal/post/many/n%02d.md", i), "x");
  // Twenty new files and Plan.md contain "n", 21 in all, so the limit is what yields 15.
  EXPECT_EQ(findDocsByName(vault_.session(), "n", 15).size(), 15u);
  EXPECT_EQ(findDocsNamed(vault_.session(), "Plan.md", 5), std::vector<std::string>{"personal/post/a/Plan.md"});
}

TEST_F(DocToolsTest, DirSnapshot) {
  const std::string head = "\n\n【知识库当前目录结构】（每轮实时读取，以此为准）\n";
  const std::string tail = "\n注意：目录可能随时被用户移动或重命名";
  // No personal/post at all.
  EXPECT_TRUE(buildDirSnapshot(vault_.session()).starts_with(head + "personal/post/" + tail));

  // Neither the hidden folder and its child, nor the link, nor the file a.md may appear among the
  // folders listed.
  fs::create_directories(vault_.Full("personal/post/work/plans"));
  fs::create_directories(vault_.Full("personal/post/.hidden/inner"));
  fs::create_directory_symlink("..", vault_.Full("personal/post/work/loop"));
  Put("personal/post/work/a.md", "x");
  EXPECT_TRUE(buildDirSnapshot(vault_.session())
                  .starts_with(head + "personal/post/\npersonal/post/work/\npersonal/post/work/plans/" + tail));

  // With the root, work and work/plans this makes 61 folders, above kDirSnapshotEntries. The new
  // names sort before "work", so the cut falls among them.
  for (int i = 0; i < 58; ++i) fs::create_directories(vault_.Full(Sprintf("personal/post/d%02d", i)));
  const std::string snap = buildDirSnapshot(vault_.session());
  std::vector<std::string> lines;
  const std::string body = snap.substr(head.size(), snap.find(tail) - head.size());
  // The body has no final newline. For the last line find() returns npos, min() turns that into
  // the body's size, and the step past it ends the loop.
  for (size_t at = 0; at <= body.size();) {
    const size_t nl = std::min(body.find('\n', at), body.size());
    lines.push_back(body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 51u) << body;  // the root, 49 folders, the note
  EXPECT_EQ(lines[0], "personal/post/");
  EXPECT_EQ(lines[1], "personal/post/d00/");
  EXPECT_EQ(lines[49], "personal/post/d48/");
  EXPECT_EQ(lines[50], "…（目录过多，其余省略）");
  EXPECT_TRUE(snap.ends_with("仅当用户明确要求、或确实没有合适的现有目录时，才新建目录。"));
}

TEST_F(DocToolsTest, GrepDocsListsLinesAndRefusesBadExpressions) {
  // Neither file is indexed, so the title "Alpha" must come from the heading in the file. The
  // heading of b.md equals its file name and is therefore not shown.
  Put("personal/post/a.md", "# Alpha\nfoo &amp; <b> bar\nnothing\nfoo again\n");
  Put("personal/post/b.md", "# b\nfoo\nfoo\nfoo\nfoo\nfoo\nfoo\nfoo\n");
  ChatToolResult r = execGrepDocs(vault_.session(), Args({{"query", "foo"}}));
  ASSERT_TRUE(r.event);
  // The nine lines are two in a.md and seven in b.md. kGrepLinesShown prints five of the seven and
  // reports the other two as a remainder.
  EXPECT_EQ(r.event->Hits, (std::vector<std::string>{"personal/post/a.md", "personal/post/b.md"}));
  EXPECT_EQ(r.text,
            "grep 命中 2 篇文档（共 9 行匹配）：\n【personal/post/a.md｜Alpha】\n  L2: foo &amp; <b> bar\n  L4: foo again\n"
            "【personal/post/b.md】\n  L2: foo\n  L3: foo\n  L4: foo\n  L5: foo\n  L6: foo\n  …（该文档另有 2 行匹配）\n"
            "如需完整内容，请用 read_doc 读取对应 rel_path。");
  // An unclosed group is a bad expression and gives an error without an event, whereas a valid
  // search with no hits still has one.
  r = execGrepDocs(vault_.session(), Args({{"query", "a("}, {"regex", true}}));
  EXPECT_FALSE(r.event);
  EXPECT_TRUE(r.text.starts_with("精确匹配失败: ")) << r.text;
  EXPECT_TRUE(r.text.ends_with("（若 regex 为 true，请检查正则语法）")) << r.text;
  r = execGrepDocs(vault_.session(), Args({{"query", "FOO"}, {"case_sensitive", true}}));
  ASSERT_TRUE(r.event);
  EXPECT_TRUE(r.text.starts_with("知识库中没有任何文档的正文字面包含 \"FOO\"。")) << r.text;
  EXPECT_EQ(execGrepDocs(vault_.session(), Args({{"query", " "}})).text,
            "精确匹配失败: query 为空，请提供要匹配的文本或正则");
}

TEST_F(DocToolsTest, WebSearchFailureKeepsItsEvent) {
  ScopedAIConfig no_config;
  chatTurnState state;
  state.session = vault_.session();
  // The search fails, yet the event with the query must survive. An empty query is refused without
  // an event.
  ChatToolResult r = execWebSearch(Context::Background(), state, Args({{"query", "今天的新闻"}}));
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->Kind, "web_searched");
  EXPECT_EQ(r.event->Path, "今天的新闻");
  EXPECT_TRUE(r.text.starts_with("联网搜索失败: ")) << r.text;
  r = execWebSearch(Context::Background(), state, Args({{"query", ""}}));
  EXPECT_FALSE(r.event);
}

}  // namespace
}  // namespace qel
