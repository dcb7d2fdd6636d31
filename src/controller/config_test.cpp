/*
 * Calls the preferences handlers directly, without a server, and then reads the global and the
 * vault file back to see what was stored. The fixture gives each test its own temporary vault and
 * config folder, and its helpers build requests, parse replies and make a path unwritable. Tests
 * about the language also put a recording lambda into LocaleChangedHook, and tests about dropped
 * links or failed saves look at the captured log. The window geometry is covered here too, because
 * it shares the vault's file with the preferences route.
 */
#include "controller/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/logger.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "controller/setup.h"
#include "models/uiconfig.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/window_prefs.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class UIConfigRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = tmp_.Sub("vault");
    ASSERT_TRUE(OpenVaultAt(vault_).ok());
  }
  void TearDown() override {
    // The hook is global and the tests' lambdas capture a local vector by reference, so one left
    // in place would write to a vector that no longer exists.
    LocaleChangedHook = nullptr;
  }

  // An empty accept_language leaves the header out altogether, and the error texts are then
  // expected in Chinese.
  static Request Post(const std::string& body, const std::string& accept_language = "") {
    Request req;
    req.method = "POST";
    req.body = body;
    if (!accept_language.empty()) req.headers.emplace("Accept-Language", accept_language);
    return req;
  }
  static json Body(const Response& res) { return json::parse(res.body); }
  // Makes a file's path unwritable by putting a folder in its place.
  static void Block(const std::string& path) { fs::create_directories(path); }

  // Members are built in the order of declaration: config_ calls tmp_.Sub(), so tmp_ has to stay
  // above it.
  ScopedTempDir tmp_{"qel_uiroutes"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  std::string vault_;
  StubbedBootVaults vaults_;
};

// Gives 0 when the path cannot be examined, so two missing files would compare equal; the test
// using it saves the file first.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

WindowPrefs G(int64_t x, int64_t y, int64_t w, int64_t h, bool maximised = false) {
  return WindowPrefs{x, y, w, h, maximised};
}

// The window geometry in the vault's ui_config.yml (service/vault/window_prefs.h)
// and the preferences route, which writes the same file.
TEST_F(UIConfigRoutesTest, SaveReplacesOnlyTheWindowAndTheRoutesKeepIt) {
  const std::string file = VaultUIConfigPath();
  EXPECT_EQ(LoadWindowPrefs(), WindowPrefs{});
  {
    // Other sections are filled first, so the checks below can show that saving a geometry leaves
    // them as they were.
    UIConfig cfg = LoadUIConfig(file);
    cfg.Sidebar.View = "search";
    cfg.Graph.Days = 30;
    // An Error is true when something failed, so ASSERT_FALSE passes on a successful save; other
    // tests express the same with ok().
    ASSERT_FALSE(SaveUIConfig(file, cfg));
  }
  ASSERT_FALSE(SaveWindowPrefs(G(10, 20, 1200, 800, true)));
  EXPECT_EQ(LoadWindowPrefs(), G(10, 20, 1200, 800, true));
  EXPECT_EQ(LoadUIConfig(file).Sidebar.View, "search");
  EXPECT_EQ(LoadUIConfig(file).Graph.Days, 30);

  // The same geometry again is not written.
  const ino_t before = Inode(file);
  ASSERT_FALSE(SaveWindowPrefs(G(10, 20, 1200, 800, true)));
  EXPECT_EQ(Inode(file), before);  // every write replaces the file

  // The preferences route's vault part keeps the window section.
  Request req;
  req.method = "POST";
  req.body = R"({"sidebar":{"view":"explorer"}})";
  ASSERT_EQ(HandleSaveUIConfig(req).status, 200);
  EXPECT_EQ(LoadUIConfig(file).Sidebar.View, "explorer");
  EXPECT_EQ(LoadWindowPrefs(), G(10, 20, 1200, 800, true));
}

TEST_F(UIConfigRoutesTest, UpdateSplitsSectionsOverTheTwoFiles) {
  std::vector<std::string> relabelled;
  LocaleChangedHook = [&](const std::string& locale) { relabelled.push_back(locale); };

  // One body for both files: panes goes to the global one, graph to the vault's, and window and
  // extra are ignored without a refusal. The width of 100 is raised to 180 before it is stored,
  // and the reply shows the stored value.
  Response res = HandleSaveUIConfig(Post(R"({"panes":{"sidebar":100},"graph":{"days":30},"window":{"x":5},"extra":1})"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.content_type, kJSONContentType);
  EXPECT_EQ(Body(res)["panes"]["sidebar"], 180);
  EXPECT_EQ(Body(res)["graph"]["days"], 30);
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Panes.Sidebar, 180);
  EXPECT_EQ(LoadUIConfig(VaultUIConfigPath()).Graph.Days, 30);
  EXPECT_EQ(LoadUIConfig(VaultUIConfigPath()).Window.X, 0);  // not settable here
  // The body named no language, so the hook must stay silent.
  EXPECT_TRUE(relabelled.empty());

  // A second update with the language alone must keep the width saved by the first one.
  res = HandleSaveUIConfig(Post(R"({"locale":"en-US"})"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["locale"], "en-US");
  EXPECT_EQ(Body(res)["panes"]["sidebar"], 180);
  EXPECT_EQ(relabelled, std::vector<std::string>{"en-US"});
}

TEST_F(UIConfigRoutesTest, FirstGlobalSaveKeepsTheVaultsLook) {
  // The theme exists only in the vault's file and the request sends only views, so "nord" can
  // reach the new global file only by being carried over.
  UIConfig old = DefaultUIConfig();
  old.Appearance.Theme = "nord";
  ASSERT_TRUE(SaveUIConfig(VaultUIConfigPath(), old).ok());
  ASSERT_FALSE(fs::exists(UIConfigPath()));
  ASSERT_EQ(HandleSaveUIConfig(Post(R"({"views":{"wb_toolbar":"on"}})")).status, 200);
  UIConfig global = LoadUIConfig(UIConfigPath());
  EXPECT_EQ(global.Appearance.Theme, "nord");
  EXPECT_EQ(global.Views.WBToolbar, "on");
}

TEST_F(UIConfigRoutesTest, RefusalsSaveNothing) {
  std::vector<std::string> relabelled;
  LocaleChangedHook = [&](const std::string& locale) { relabelled.push_back(locale); };
  // In turn: a language outside the supported ones beside two valid sections, a fractional width,
  // a number sent as text, and an empty body. The third also asks for English, which changes the
  // wording but not the status.
  struct Case {
    std::string body, accept_language, error;
  } cases[] = {
      {R"({"locale":"en","panes":{"sidebar":300},"graph":{"days":30}})", "", "Unsupported locale"},
      {R"({"panes":{"sidebar":300.5}})", "", "参数错误"},
      {R"({"panes":{"sidebar":300},"graph":{"days":"30"}})", "en-US", "Invalid request"},
      {"", "", "参数错误"},
  };
  for (const Case& c : cases) {
    Response res = HandleSaveUIConfig(Post(c.body, c.accept_language));
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(Body(res), json({{"error", c.error}})) << c.body;
  }
  // Neither file existed before, so their absence proves that the valid sections of a refused body
  // were not saved either.
  EXPECT_FALSE(fs::exists(UIConfigPath()));
  EXPECT_FALSE(fs::exists(VaultUIConfigPath()));
  EXPECT_TRUE(relabelled.empty());
}

TEST_F(UIConfigRoutesTest, WriteFailuresStopAtTheFailingFile) {
  // The vault file cannot be written: the global part stays saved.
  Block(VaultUIConfigPath());
  // The global part is written first, so the width of 400 is already stored when the vault's save
  // meets the folder and the reply turns into a 500.
  Response res = HandleSaveUIConfig(Post(R"({"panes":{"ai":400},"graph":{"days":30}})", "en-US"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res), json({{"error", "Could not save settings"}}));
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Panes.AI, 400);
  fs::remove_all(VaultUIConfigPath());

  // The global file cannot be written: the vault part is not tried.
  fs::remove(UIConfigPath());
  // The file written by the first half has to be removed before a folder can take its path.
  Block(UIConfigPath());
  res = HandleSaveUIConfig(Post(R"({"panes":{"ai":500},"graph":{"days":30}})"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res), json({{"error", "保存配置失败"}}));
  EXPECT_FALSE(fs::exists(VaultUIConfigPath()));
}

TEST_F(UIConfigRoutesTest, ReadDropsAChatLinkWhoseTargetIsGone) {
  fs::create_directories(vault_ + "/notes/folder");
  std::ofstream(vault_ + "/notes/a.md") << "# a";
  fs::create_directories(vault_ + "/personal/mindmap/plans");
  std::ofstream(vault_ + "/personal/mindmap/plans/q1.smm.json") << "{}";
  fs::create_directories(vault_ + "/personal/mindmap/a");
  std::ofstream(vault_ + "/personal/mindmap/a/.b.smm.json") << "{}";  // hidden: no library names it
  fs::create_directories(vault_ + "/personal/sheet");
  std::ofstream(vault_ + "/personal/sheet/budget.sheet.json") << "{}";
  // This file exists beside the vault, so "../outside.md" is dropped for leaving the vault and not
  // for a missing target.
  std::ofstream(tmp_.Sub("outside.md")) << "x";
  // A link is either a document path or a prefixed library name: "mindmap:plans/q1" stands for
  // personal/mindmap/plans/q1.smm.json. Outer blanks and backslashes are tolerated in the lookup,
  // but the reply returns the link exactly as stored. "notes/folder" exists and is still dropped,
  // because it is a folder.
  struct Case {
    std::string link;
    bool kept;
  } cases[] = {
      {"notes/a.md", true},
      {"  notes/a.md\t", true},
      {"notes\\a.md", true},
      {"notes/missing.md", false},
      {"notes/folder", false},
      {"../outside.md", false},
      {"mindmap:plans/q1", true},
      {"mindmap:plans/q2", false},
      {"Mindmap:plans/q1", false},  // a document path, which does not exist
      {"mindmap:../../../outside", false},
      {"mindmap:a/.b", false},
      {"whiteboard:plans/q1", false},
      {"sheet:budget", true},
      {"sheet:", false},
      {"sticky:1", false},
  };
  for (const Case& c : cases) {
    UIConfig cfg = DefaultUIConfig();
    cfg.Chat.Doc = c.link;
    cfg.Chat.Open = true;
    ASSERT_TRUE(SaveUIConfig(VaultUIConfigPath(), cfg).ok());
    // A new capture for each case keeps a line logged for an earlier link from counting for this
    // one.
    ScopedLogCapture cap;
    Response res = HandleGetUIConfig(Request());
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(Body(res)["chat"]["doc"], c.kept ? c.link : "") << c.link;
    // Dropping the link must not close the chat: only the doc field is emptied.
    EXPECT_EQ(Body(res)["chat"]["open"], true);
    EXPECT_EQ(AnyLineContains(cap.Lines(), "[uiconfig] dropping linked doc missing from this vault: " + c.link), !c.kept) << c.link;
    EXPECT_EQ(LoadUIConfig(VaultUIConfigPath()).Chat.Doc, c.link);  // the file keeps it
  }
}

TEST_F(UIConfigRoutesTest, SaveLocaleWithoutAVault) {
  // With the vault closed, the route has only the global file to work with.
  CloseVault();
  std::vector<std::string> relabelled;
  LocaleChangedHook = [&](const std::string& locale) { relabelled.push_back(locale); };
  // An unsupported value, a wrong type, an empty body and a missing key all get the same error
  // here, unlike the route for partial updates, which words a malformed body differently.
  for (const char* body : {R"({"locale":"en"})", R"({"locale":1})", "", R"({"lang":"en-US"})"}) {
    Response res = HandleSaveLocale(Post(body));
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(Body(res), json({{"error", "Unsupported locale"}}));
  }
  EXPECT_FALSE(fs::exists(UIConfigPath()));

  ScopedLogCapture cap;
  Response res = HandleSaveLocale(Post(R"({"locale":"en-US"})"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), json({{"locale", "en-US"}}));
  res = HandleSaveLocale(Post(R"({"locale":"zh-CN"})"));
  EXPECT_EQ(res.status, 200);
  UIConfig global = LoadUIConfig(UIConfigPath());
  EXPECT_EQ(global.Locale, "zh-CN");
  // There is no vault whose look could be carried over, so the new file holds the default
  // appearance.
  EXPECT_EQ(global.Appearance, AppearancePrefs());
  EXPECT_EQ(relabelled, (std::vector<std::string>{"en-US", "zh-CN"}));
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "[locale] preference saved (from=, to=en-US)"));
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "[locale] preference saved (from=en-US, to=zh-CN)"));

  fs::remove(UIConfigPath());
  Block(UIConfigPath());
  res = HandleSaveLocale(Post(R"({"locale":"en-US"})"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res), json({{"error", "保存配置失败"}}));
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "[locale] could not save preference (locale=en-US): "));
  // Still the two calls from the successful saves: a language that could not be stored is not
  // announced.
  EXPECT_EQ(relabelled.size(), 2u);
}

TEST_F(UIConfigRoutesTest, StartupLanguageFillsOnlyAnEmptyLocale) {
  UIConfig cfg = DefaultUIConfig();
  // The font is a marker: it shows that filling in the language keeps the rest of the file.
  cfg.Appearance.Font = "wenkai";
  ASSERT_TRUE(SaveUIConfig(UIConfigPath(), cfg).ok());
  PersistStartupLanguage("");
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Locale, "");
  // "en_GB" is stored as "en-US", and the later "zh" finds a saved language and changes nothing.
  PersistStartupLanguage("en_GB");
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Locale, "en-US");
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Appearance.Font, "wenkai");
  PersistStartupLanguage("zh");
  EXPECT_EQ(LoadUIConfig(UIConfigPath()).Locale, "en-US");

  fs::remove(UIConfigPath());
  Block(UIConfigPath());
  ScopedLogCapture cap;
  // A folder in the file's place yields no saved language, so the function goes on to the save. It
  // returns nothing, which leaves the log as the only sign of the failure.
  PersistStartupLanguage("en-US");
  EXPECT_TRUE(AnyLineContains(cap.Lines(), "[locale] could not persist installer language: "));
}

}  // namespace
}  // namespace qel
