/*
 * Checks the shipped catalogue against the rules its ids and texts keep, against the ids the
 * sources use and against the JSON files it is packed from. The tests that read sources or JSON
 * find them through QEL_SOURCE_DIR, so they need the source tree when they run. Other tests pin
 * the lookup and error functions, including their fallback for an unknown id, and feed small
 * hand-made inputs to the parser and the packed table to see damaged ones refused.
 */
#include "localize/catalog.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/logger.h"
#include "localize/catalog_format.h"
#include "localize/catalog_parse.h"
#include "localize/catalog_test_util.h"
#include "localize/translate.h"
#include "localize/translate_test_util.h"

namespace qel {
namespace {

// An id no code uses, spelled so that the source scan below does not see it.
const std::string kMissingId = std::string("service.error.") + "no_such_message_000000";

// Gives two lowercase hex digits per digest byte, high half first, so a byte 0x3e becomes "3e" and
// a SHA-1 digest of 20 bytes becomes 40 digits. The case matters, because the ids compared with it
// are matched as lowercase.
std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

TEST(CatalogTest, EmbeddedCataloguesParseAndEveryEntryHasBothTexts) {
  ASSERT_TRUE(catalog::Load().ok()) << catalog::Load().message();
  ASSERT_TRUE(LoadLocalization().ok()) << LoadLocalization().message();
  int entries = 0;
  catalog::ForEach([&](std::string_view id, std::string_view en, std::string_view zh) {
    ++entries;
    EXPECT_FALSE(en.empty()) << id;
    EXPECT_FALSE(zh.empty()) << id;
  });
  // Without this, a walk that visits no entry would pass, since the checks above run only inside
  // the callback.
  EXPECT_GT(entries, 0);
}

// An id of these two families ends in the first six hex digits of the SHA-1 of its Chinese text,
// so changing that text means changing the id wherever it is used. For
// "service.error.move_failed_w_96613e" the pattern gives the slug "move_failed_w" and the hash
// "96613e".
TEST(CatalogTest, SlugAndHashOfServiceAndApiErrorIds) {
  const std::regex form(R"(^(service\.error\.|api\.error\.)([a-z0-9_]{1,48})_([0-9a-f]{6})$)");
  catalog::ForEach([&](std::string_view id_view, std::string_view, std::string_view zh) {
    // The match results hold iterators into this string, so it has to be a named copy that
    // outlives them.
    const std::string id(id_view);
    if (!id.starts_with("service.error.") && !id.starts_with("api.error.")) return;
    std::smatch m;
    // A failed ASSERT returns from the callback only, so the walk goes on and reports every id of
    // the wrong form.
    ASSERT_TRUE(std::regex_match(id, m, form)) << id << " is not <prefix><slug>_<hash>";
    EXPECT_EQ(m[3].str(), Sha1Hex(zh).substr(0, 6)) << id << ": hash of " << zh;
  });
}

// Every id literal in the sources must be in the catalogue with both texts.
TEST(CatalogTest, EveryIdUsedInTheSourcesIsInTheCatalogue) {
  namespace fs = std::filesystem;
  const fs::path root = QEL_SOURCE_DIR;
  // Matches an id only when it fills a whole literal in double quotes, single quotes or backticks.
  // The last character cannot be a dot, so a bare prefix such as "service.error." that code
  // completes at run time is not taken for an id. Ids under "vault." have a single part after the
  // prefix. A new family of ids has to be added here, or its uses go unchecked.
  const std::regex id_literal(
      R"re(["'`]((?:service\.error|api\.(?:error|vault|sticky|trash|import|security|success)|model\.(?:db|aipreset)|desktop\.(?:menu|pdf|dialog|notice)|cli\.(?:help|error|ai)|service\.ai)\.[A-Za-z0-9_.]*[A-Za-z0-9_]|vault\.[A-Za-z0-9_]+)["'`])re");
  std::map<std::string, std::string> used;  // id -> first file
  auto scan = [&](const fs::path& dir, std::set<std::string> extensions) {
    // A missing directory adds nothing and raises no error here; the list of known ids further
    // down is what notices that too little was scanned.
    if (!fs::is_directory(dir)) return;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const fs::path& p = entry.path();
      const std::string name = p.filename().string();
      if (!entry.is_regular_file() || !extensions.contains(p.extension().string())) continue;
      // Tests and fuzzers may name ids that are made up, so their files do not count as uses.
      if (name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp")) continue;
      std::ifstream in(p, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string content = text.str();
      // The iterator refers to the text while it runs, which is why the content is kept in a named
      // string instead of a temporary.
      for (std::sregex_iterator it(content.begin(), content.end(), id_literal), end; it != end; ++it) {
        // Group 1 is the id without its quotes. Emplace keeps the file already recorded when the
        // id turns up again, so a failure names one place of use.
        used.emplace((*it)[1].str(), fs::relative(p, root).string());
      }
    }
  };
  scan(root / "src", {".cpp", ".h"});
  scan(root / "static" / "js", {".js", ".mjs"});

  // The scan itself works: ids known to be in use are found.
  for (const char* known : {"model.db.vault_not_open", "vault.chineseSample",
                            "service.error.no_ai_large_model_configured_yet_please_fill_in_9aa417",
                            "api.success.document_restored", "model.aipreset.custom.note", "cli.help.usage"}) {
    EXPECT_TRUE(used.contains(known)) << known << " not found under " << root;
  }
  for (const auto& [id, file] : used) {
    EXPECT_TRUE(catalog::Has(id)) << id << " (used in " << file << ") is missing from the catalogue";
    // For an unknown id Value() falls back to the id itself, which is not empty, so the two checks
    // below would say nothing about it.
    if (!catalog::Has(id)) continue;
    EXPECT_FALSE(catalog::Value(id, "zh-CN").empty()) << id << " has no zh-CN text";
    EXPECT_FALSE(catalog::Value(id, "en-US").empty()) << id << " has no en-US text";
  }
}

// The success texts of replies follow the request's language; their Chinese
// texts are the fixed ones the replies carried before, unchanged.
TEST(CatalogTest, SuccessTextsOfRepliesInBothLanguages) {
  const struct {
    const char* id;
    const char* en;
    const char* zh;
  } cases[] = {
      {"api.success.saved", "Saved", "保存成功"},
      {"api.success.favorited", "Added to favourites", "收藏成功"},
      {"api.success.unfavorited", "Removed from favourites", "已取消收藏"},
      {"api.success.settings_saved", "Settings saved", "配置保存成功"},
      {"api.success.document_saved", "Document saved", "文档保存成功"},
      {"api.success.document_deleted", "Document deleted", "文档删除成功"},
      {"api.success.tags_saved", "Tags saved", "标签保存成功"},
      {"api.success.deleted", "Deleted", "已删除"},
      {"api.success.renamed", "Renamed", "重命名成功"},
      {"api.success.moved", "Moved", "移动成功"},
      {"api.success.created", "Created", "创建成功"},
      {"api.success.folder_created", "Folder created", "目录创建成功"},
      {"api.success.folder_deleted", "Folder deleted", "目录删除成功"},
      {"api.success.order_saved", "Order saved", "排序已保存"},
      {"api.success.rebuild_scheduled", "Rebuild scheduled", "重建已调度"},
      {"api.success.manual_caption_saved", "Manual caption saved", "已保存人工描述"},
      {"api.success.version_saved", "Version saved", "已保存版本"},
      {"api.success.restored", "Restored", "已恢复"},
      {"api.success.document_restored", "Document restored", "文档已恢复"},
      {"api.success.conversation_restored", "Conversation restored", "会话已恢复"},
      {"api.success.trash_emptied", "Trash emptied", "回收站已清空"},
      {"api.success.deleted_permanently", "Deleted permanently", "已彻底删除"},
      {"api.success.opened_with_default_app", "Opened with the default application", "已用默认程序打开"},
      {"api.success.shown_in_file_manager", "Shown in the file manager", "已在系统文件管理器中显示"},
      {"api.success.vault_folder_opened", "Opened the vault folder in the file manager",
       "已在系统文件管理器中打开仓库目录"},
      {"api.vault.already_open", "This is the vault that is open now", "这就是当前打开的仓库"},
      {"api.vault.switched_to_window", "Switched to that vault's window", "已切换到该仓库的窗口"},
      {"api.vault.removed", "Removed", "已移除"},
  };
  // The table is checked both ways: each row must be in the catalogue, and the walk below requires
  // each "api.success." id of the catalogue to have a row. Adding such an id therefore means
  // adding a row here. The "api.vault." rows are checked in the first direction only.
  std::set<std::string> listed;
  for (const auto& c : cases) {
    listed.insert(c.id);
    EXPECT_TRUE(catalog::Has(c.id)) << c.id;
    EXPECT_EQ(catalog::Value(c.id, "en-US"), c.en) << c.id;
    EXPECT_EQ(catalog::Value(c.id, "zh-CN"), c.zh) << c.id;
  }
  catalog::ForEach([&](std::string_view id, std::string_view, std::string_view) {
    if (id.starts_with("api.success.")) {
      EXPECT_TRUE(listed.contains(std::string(id))) << id << " is not listed here";
    }
  });
}

TEST(CatalogTest, ValueAndNewError) {
  EXPECT_EQ(catalog::Value("vault.chineseSample", "en-US"), "Chinese Sample");
  EXPECT_EQ(catalog::Value("vault.chineseSample", "zh-CN"), "中文示例");
  EXPECT_EQ(catalog::Value("vault.englishSample", "en-US"), "English Sample");
  EXPECT_EQ(catalog::Value("vault.englishSample", "zh-CN"), "英文示例");
  // An error made from an id carries the Chinese text as its message and keeps the id beside it;
  // with no error passed in, its cause is ok.
  Error err = catalog::NewError("api.error.invalid_request_3e64ed");
  EXPECT_EQ(err.message(), "参数错误");
  EXPECT_EQ(err.id(), "api.error.invalid_request_3e64ed");
  EXPECT_TRUE(err.cause().ok());
}

// An Error argument does two jobs: its message fills the verb in the text, and it stays reachable
// through IsError(). A plain string argument, as in the second half, only fills the text and
// leaves no cause.
TEST(CatalogTest, ErrorfFormatsTheChineseTextAndKeepsTheCause) {
  const Error cause = Error::New("源条目不存在");
  Error err = catalog::Errorf("service.error.move_failed_w_96613e", cause);
  EXPECT_EQ(err.message(), "移动失败: 源条目不存在");
  EXPECT_EQ(err.id(), "service.error.move_failed_w_96613e");
  EXPECT_TRUE(IsError(err, cause));

  Error path = catalog::Errorf("service.error.illegal_path_s_017175", std::string("/a b"));
  EXPECT_EQ(path.message(), "非法路径: /a b");
  EXPECT_TRUE(path.cause().ok());
}

TEST(CatalogTest, MissingIdLogsAndFallsBackToTheId) {
  // The capture has to exist before the first lookup, because the number of lines is checked at
  // the end.
  ScopedLogCapture log;
  EXPECT_EQ(catalog::Value(kMissingId, "en-US"), kMissingId);
  EXPECT_EQ(catalog::NewError(kMissingId).message(), kMissingId);
  const Error cause = Error::New("boom");
  Error err = catalog::Errorf(kMissingId, 7, cause);
  // With no text to format, the arguments are appended to the id, separated by spaces, so the
  // details of the failure are still readable.
  EXPECT_EQ(err.message(), kMissingId + " 7 boom");
  EXPECT_TRUE(IsError(err, cause));
  EXPECT_FALSE(catalog::Has(kMissingId));
  const auto lines = log.Lines();
  // Four lookups ran under the capture but three lines are expected: asking Has() about an unknown
  // id is not an error and should not log.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_NE(line.find(kMissingId), std::string::npos) << line;
}

TEST(CatalogTest, ParseRejectsMalformedCatalogues) {
  // In order: empty input, a cut object, an array at the top, an entry that is a string, a text
  // that is a number and a text that is null. Null is refused although leaving the member out is
  // allowed.
  for (const char* bad : {"", "{", "[]", R"({"a": "text"})", R"({"a": {"en-US": 3}})", R"({"a": {"zh-CN": null}})"}) {
    EXPECT_FALSE(catalog::CheckMessagesJson(bad).ok()) << bad;
  }
  // A missing member is allowed (it reads as the empty text).
  EXPECT_TRUE(catalog::CheckMessagesJson(R"({"a": {"en-US": "x"}, "b": {}})").ok());
}

// The Chinese-to-English table is one table: a Chinese text has one English.
TEST(CatalogTest, ChineseTextsHaveOneEnglishText) {
  std::map<std::string, std::pair<std::string, std::string>> english;  // zh -> (en, where)
  auto add = [&](std::string_view zh, std::string_view en, std::string_view where) {
    // Emplace leaves an existing row alone and returns it, so the English text seen first is
    // compared with the new one. Repeating the same pair is fine. A differing pair matters because
    // TranslationTable keeps the first row for a Chinese text and ignores later ones.
    auto [it, inserted] = english.emplace(zh, std::pair{std::string(en), std::string(where)});
    if (!inserted) {
      EXPECT_EQ(it->second.first, en) << "\"" << zh << "\" is \"" << it->second.first << "\" in " << it->second.second
                                      << " but \"" << en << "\" in " << where;
    }
  };
  catalog::ForEach([&](std::string_view id, std::string_view en, std::string_view zh) {
    // Texts with placeholders are left out, as ShippedState() also keeps them out of the
    // translation table.
    if (zh.find("{{") == std::string_view::npos) add(zh, en, id);
  });
  catalog::ForEachTranslation([&](std::string_view zh, std::string_view en) { add(zh, en, "translations.json"); });
}

// A file that cannot be opened reads as empty text, which the JSON parsers reject, so a wrong path
// shows up as a parse failure in the caller.
std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The table the build packed holds what the JSON files say, entry for entry
// and row for row, and every id is found by its lookup.
TEST(CatalogTest, PackedTableHoldsTheJsonFiles) {
  auto entries = catalog::ParseMessagesJson(SourceFile("src/localize/catalog/messages.json"));
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  size_t i = 0;
  catalog::ForEach([&](std::string_view id, std::string_view en, std::string_view zh) {
    // Guards the indexing below when the table has more entries than the file. The return leaves
    // only the callback, and the index stays put, so each further entry fails here too.
    ASSERT_LT(i, entries->size());
    EXPECT_EQ(id, (*entries)[i].id);
    EXPECT_EQ(en, (*entries)[i].en_us) << id;
    EXPECT_EQ(zh, (*entries)[i].zh_cn) << id;
    EXPECT_EQ(catalog::Value(id, "en-US"), (*entries)[i].en_us) << id;
    EXPECT_EQ(catalog::Value(id, "zh-CN"), (*entries)[i].zh_cn) << id;
    ++i;
  });
  // Catches the opposite case, a table that ends before the file does.
  EXPECT_EQ(i, entries->size());

  auto rows = catalog::ParseTranslationsJson(SourceFile("src/localize/catalog/translations.json"));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::pair<std::string, std::string>> packed;
  catalog::ForEachTranslation([&](std::string_view zh, std::string_view en) { packed.emplace_back(zh, en); });
  EXPECT_EQ(packed, *rows);
}

TEST(CatalogTest, PackedTableLookupsAndDamage) {
  // The ids are in strictly ascending order, which packing requires. The empty texts show that a
  // missing translation survives packing.
  std::vector<catalog::ParsedEntry> entries = {{"a", "A", "甲"}, {"b.c", "", "乙"}, {"d", "D", ""}};
  const std::string blob = catalog::PackCatalogue(entries, {{"丙", "C"}});
  ASSERT_FALSE(blob.empty());
  catalog::PackedCatalogue table;
  ASSERT_TRUE(table.Open(blob));
  ASSERT_EQ(table.size(), 3u);
  ASSERT_EQ(table.rows(), 1u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(table.Find(entries[i].id), i);
    EXPECT_EQ(table.EnUs(i), entries[i].en_us);
    EXPECT_EQ(table.ZhCn(i), entries[i].zh_cn);
  }
  // Find() answers size() for an unknown id. These ids fall before the first entry ("" and "0"),
  // between entries ("a.", "b" and "c") and after the last ("e"); "b" is also a prefix of "b.c",
  // which must not count as a match.
  for (const char* absent : {"", "0", "a.", "b", "c", "e"}) EXPECT_EQ(table.Find(absent), table.size()) << absent;
  EXPECT_EQ(table.RowZhCn(0), "丙");
  EXPECT_EQ(table.RowEnUs(0), "C");

  // Repeated or unordered ids do not pack.
  EXPECT_TRUE(catalog::PackCatalogue({{"b", "", ""}, {"a", "", ""}}, {}).empty());
  EXPECT_TRUE(catalog::PackCatalogue({{"a", "", ""}, {"a", "", ""}}, {}).empty());
  // A cut, misnamed or overreaching blob does not open (and leaves an empty view).
  std::string cut = blob.substr(0, blob.size() - 1);
  std::string magic = blob;
  magic[0] = 'X';
  std::string count = blob;
  // The blob holds three messages; with this byte set, the count claims at least 255, more than
  // the blob has room for.
  count[8] = static_cast<char>(0xFF);  // the number of messages
  for (const std::string& bad : {std::string(), blob.substr(0, 10), cut, magic, count}) {
    catalog::PackedCatalogue damaged;
    EXPECT_FALSE(damaged.Open(bad));
    EXPECT_EQ(damaged.size(), 0u);
  }
}

}  // namespace
}  // namespace qel
