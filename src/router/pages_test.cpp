/*
 * Checks the data behind the index and settings pages, the templates rendered from it, and the
 * handlers that join the two. The page data depends on process-wide state (the open vault, the
 * preferences file, the locale environment), so those tests share a fixture that puts each of
 * these in a known state first. The template tests need none of it: they fill the data by hand and
 * load either the project's static directory or a small tree packed in memory.
 */
#include "router/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/file_tree_pack.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/uiconfig.h"

namespace qel {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Member order matters: config_env_ takes its value from config_, so the directory must be
// declared first, and on destruction the variable is restored before the directory goes. Members
// are built before SetUp() runs, so even the first SetupVault() call sees the temporary
// configuration directory.
class PageDataTest : public ::testing::Test {
 protected:
  // The page data functions take no vault argument and read the open one, so a vault left by
  // another test would change names and tokens here.
  void SetUp() override { SetupVault(""); }
  void TearDown() override { SetupVault(""); }

  // Replaces the whole preferences file. The stream is a temporary, closed at the end of its
  // statement, so the text is on disk before the next page data call reads it.
  void WritePrefs(const std::string& yaml) {
    std::filesystem::create_directories(std::filesystem::path(UIConfigPath()).parent_path());
    std::ofstream(UIConfigPath()) << yaml;
  }

  ScopedTempDir config_;
  ScopedEnv config_env_{"QEL_CONFIG_HOME", config_.path()};
  // LC_ALL and LC_MESSAGES outrank LANG in the usual POSIX lookup. With all three cleared, the
  // locale of the machine running the tests cannot decide a result, and a test that sets LANG
  // alone is in control.
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", std::nullopt};
};

TEST_F(PageDataTest, NoVaultAndNoPreferences) {
  IndexPageData d = MakeIndexPageData("en-GB,en;q=0.9", "", "1.2.3");
  // British English becomes the supported en-US. Nothing is saved, so the locale counts as derived
  // and LocaleExplicit stays false.
  EXPECT_EQ(d.Locale, "en-US");
  EXPECT_FALSE(d.LocaleExplicit);
  EXPECT_EQ(d.title, "Orvel Razo");
  EXPECT_EQ(d.VaultName, "Orvel Razo");
  EXPECT_EQ(d.VaultToken, "");
  EXPECT_EQ(d.SampleLocale, "");
  EXPECT_EQ(d.Version, "1.2.3");
  EXPECT_FALSE(d.Desktop);
  EXPECT_EQ(d.DesktopOS, "");
  EXPECT_EQ(d.Theme, "");
  EXPECT_EQ(d.Font, "");
  EXPECT_EQ(d.FontScale, 0);
  EXPECT_EQ(d.Toc, "");
  EXPECT_EQ(d.EditorToolbar, "");
  // Unlike the theme, font and toc, which stay empty when unset, this one has a spelled-out
  // default.
  EXPECT_EQ(d.LocateOnSelect, "off");
  // Fatal on purpose: the lines below index into the list.
  ASSERT_EQ(d.AssetFams.size(), 3u);
  EXPECT_EQ(d.AssetFams[0].View, "Whiteboard");
  EXPECT_EQ(d.AssetFams[2].View, "Sheet");
}

TEST_F(PageDataTest, PageLocaleRule) {
  // The saved locale wins, then the browser's header, then LANG. The header's first language
  // decides alone: "fr-FR,en;q=0.8" gives zh-CN although English is listed second and LANG is
  // English. With no header, "en_US.UTF-8" gives en-US and "C" gives zh-CN.
  struct Case {
    const char* saved;
    const char* accept;
    const char* lang_env;  // LANG, for the system locale
    const char* want;
  } cases[] = {
      {"en-US", "zh-CN,zh", "zh_CN.UTF-8", "en-US"},
      {"zh-CN", "en-US", "en_US.UTF-8", "zh-CN"},
      {"en", "zh-CN", "", "en"},  // kept as stored
      {"", "en-GB", "zh_CN.UTF-8", "en-US"},
      {"", "fr-FR,en;q=0.8", "en_US.UTF-8", "zh-CN"},
      {"", "", "en_US.UTF-8", "en-US"},
      {"", "", "C", "zh-CN"},
  };
  for (const Case& c : cases) {
    // Set anew for each row and restored at the end of the iteration, so no row inherits the
    // previous one's system locale.
    ScopedEnv lang("LANG", std::string(c.lang_env));
    EXPECT_EQ(PageLocale(c.saved, c.accept), c.want) << c.saved << " / " << c.accept;
  }

  // The same rule through the preferences file: the stored en-US beats a Chinese header, and the
  // index page also learns that the choice was explicit.
  WritePrefs("locale: en-US\n");
  IndexPageData d = MakeIndexPageData("zh-CN", "", "v");
  EXPECT_EQ(d.Locale, "en-US");
  EXPECT_TRUE(d.LocaleExplicit);
  EXPECT_EQ(MakeSettingsPageData("zh-CN", "", "v").Locale, "en-US");
}

TEST_F(PageDataTest, AppearanceAndVault) {
  // "on" and "off" are quoted because YAML 1.1 reads them bare as booleans. locate_on_select is a
  // real boolean and reaches the page as the text "on".
  WritePrefs(
      "appearance:\n"
      "    theme: nord\n"
      "    font: system\n"
      "    font_scale: 1.1\n"
      "    toc: \"on\"\n"
      "    locate_on_select: true\n"
      "    editor_toolbar: \"off\"\n");
  ScopedTempDir vault;
  SetupVault(vault.path());

  IndexPageData d = MakeIndexPageData("zh-CN", "linux", "v");
  EXPECT_EQ(d.Theme, "nord");
  EXPECT_EQ(d.Font, "system");
  EXPECT_DOUBLE_EQ(d.FontScale, 1.1);
  EXPECT_EQ(d.Toc, "on");
  EXPECT_EQ(d.EditorToolbar, "off");
  EXPECT_EQ(d.LocateOnSelect, "on");
  EXPECT_TRUE(d.Desktop);
  EXPECT_EQ(d.DesktopOS, "linux");
  EXPECT_EQ(d.VaultToken, VaultTokenFor(vault.path()));
  EXPECT_EQ(d.VaultName, std::filesystem::path(vault.path()).filename().string());
  EXPECT_EQ(d.SampleLocale, "");

  SettingsPageData s = MakeSettingsPageData("", "linux", "v");
  EXPECT_EQ(s.Theme, "nord");
  EXPECT_EQ(s.Font, "system");
  EXPECT_DOUBLE_EQ(s.FontScale, 1.1);
  EXPECT_TRUE(s.Desktop);

  // Unreadable preferences count as defaults.
  WritePrefs("appearance: [not, a, map\n");
  // The "nord" read earlier must not survive: each call reads the preferences afresh and keeps no
  // last good copy.
  d = MakeIndexPageData("zh-CN", "", "v");
  EXPECT_EQ(d.Theme, "");
  EXPECT_EQ(d.LocateOnSelect, "off");
}

// The project's own templates.
FileTree ProjectAssets() { return FileTree::OnDisk(std::string(QEL_SOURCE_DIR) + "/static"); }

// LocaleExplicit, Desktop and DesktopOS are left at their defaults, which the index test relies on
// when it expects an explicit flag of false and no desktop variable.
IndexPageData SampleData() {
  IndexPageData d;
  d.Locale = "zh-CN";
  d.title = "Orvel Razo";
  d.VaultName = "Notes";
  d.VaultToken = "0123456789abcdef";
  d.Version = "1.2.3";
  d.Theme = "nord";
  d.FontScale = 1.1;
  d.LocateOnSelect = "on";
  d.AssetFams = AssetFams();
  return d;
}

TEST(PageTemplatesTest, IndexCarriesThePageData) {
  Result<std::shared_ptr<const PageTemplates>> t = PageTemplates::Load(ProjectAssets());
  ASSERT_TRUE(t.ok()) << t.error().message();
  Result<std::string> html = (*t)->RenderIndex(SampleData());
  ASSERT_TRUE(html.ok()) << html.error().message();
  // Refers into `html`, so every check through `h` has to come before `html` is assigned the next
  // rendering.
  const std::string& h = *html;
  for (const char* want : {
           "<html lang=\"zh-CN\" class=\"starting\">",
           "window.QEL_VERSION = \"1.2.3\";",
           "window.QEL_VAULT_TOKEN = \"0123456789abcdef\";",
           "window.QEL_LOCATE_ON_SELECT = \"on\";",
           "window.QEL_LOCALE_EXPLICIT = false;",
           "|| \"nord\"",
           "scale(1.1)",
           "<link rel=\"stylesheet\" href=\"/static/css/style.css\">",
           // The asset families' ids and texts.
           "id=\"viewWhiteboard\"",
           "id=\"dlgMindmapName\"",
           "id=\"secShTree\"",
           "id=\"secMmRecent\"",
           "id=\"secWbFavs\"",
           "id=\"wbNew\"",
           "personal/sheet/",
           "placeholder=\"未命名导图\"",
           "id=\"mmImport\"",
           "title=\"导入（Excel / CSV）\"",
           "placeholder=\"过滤电子表格…\"",
       }) {
    EXPECT_TRUE(Contains(h, want)) << want;
  }
  // Absences count too: mind maps and sheets have an import control but whiteboards have none, and
  // outside the desktop the variable is left out altogether, not set to an empty string.
  EXPECT_FALSE(Contains(h, "wbImport"));
  EXPECT_FALSE(Contains(h, "QEL_DESKTOP"));

  IndexPageData desktop = SampleData();
  desktop.Desktop = true;
  desktop.DesktopOS = "linux";
  html = (*t)->RenderIndex(desktop);
  ASSERT_TRUE(html.ok());
  EXPECT_TRUE(Contains(*html, "window.QEL_DESKTOP = \"linux\";"));

  SettingsPageData s;
  s.Locale = "en-US";
  s.Version = "1.2.3";
  s.Theme = "dark";
  html = (*t)->RenderSettings(s);
  ASSERT_TRUE(html.ok()) << html.error().message();
  EXPECT_TRUE(Contains(*html, "<html lang=\"en-US\">"));
  EXPECT_TRUE(Contains(*html, "window.QEL_VERSION = \"1.2.3\";"));
  EXPECT_TRUE(Contains(*html, "|| \"dark\""));
}

TEST(PageTemplatesTest, VaultNameIsEscapedInEveryContext) {
  Result<std::shared_ptr<const PageTemplates>> t = PageTemplates::Load(ProjectAssets());
  ASSERT_TRUE(t.ok()) << t.error().message();
  struct Case {
    const char* name;
    const char* text;       // HTML text
    const char* attribute;  // inside title="..."
    const char* json;       // inside the script element
  } cases[] = {
      {"<script>alert(1)</script>", ">&lt;script&gt;alert(1)&lt;/script&gt;</span>",
       "title=\"&lt;script&gt;alert(1)&lt;/script&gt;\"",
       "QEL_VAULT_NAME = \"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";"},
      {"\"quote'", ">&quot;quote&apos;</span>", "title=\"&quot;quote&apos;\"", "QEL_VAULT_NAME = \"\\\"quote'\";"},
      {"a&b\xE2\x80\xA8", ">a&amp;b\xE2\x80\xA8</span>", "title=\"a&amp;b\xE2\x80\xA8\"",
       "QEL_VAULT_NAME = \"a\\u0026b\\u2028\";"},
  };
  for (const Case& c : cases) {
    IndexPageData d = SampleData();
    d.VaultName = c.name;
    d.Desktop = true;
    d.DesktopOS = c.name;  // another user-controlled text in the same contexts
    Result<std::string> html = (*t)->RenderIndex(d);
    ASSERT_TRUE(html.ok());
    EXPECT_TRUE(Contains(*html, c.text)) << c.name;
    EXPECT_TRUE(Contains(*html, c.attribute)) << c.name;
    EXPECT_TRUE(Contains(*html, c.json)) << c.name;
    // The checks above are met by a single escaped occurrence; these two fail on a raw one
    // anywhere in the page, including where DesktopOS is written. The first matters for the script
    // row, the second for the "a&b" row.
    EXPECT_FALSE(Contains(*html, "<script>alert")) << c.name;
    EXPECT_FALSE(Contains(*html, "a&b")) << c.name;
  }
}

// FromBlob() gets pointers into the caller's string, so `blob` must outlive the tree's use and
// stay unmodified meanwhile.
FileTree Packed(std::string& blob, std::vector<std::pair<std::string, std::string>> files) {
  blob = PackTree(std::move(files));
  Result<FileTree> tree = FileTree::FromBlob(blob.data(), blob.data() + blob.size());
  EXPECT_TRUE(tree.ok());
  return std::move(tree).value();
}

TEST(PageTemplatesTest, PartsAppScriptsAndLoadErrors) {
  std::string blob;
  // Text outside a define is dropped, and so are the line breaks just inside one:
  // "\nV={{Version}}\n" renders as "V=1.2.3". The section repeats `fam` for each asset family,
  // giving wb, mm and sh. Scripts come out in name order although 01-b.js is packed first, and
  // notes.txt gets no tag.
  FileTree good =
      Packed(blob, {
                       {"templates/index.html", "[{{>head}}]{{#AssetFams}}{{>fam}}{{/AssetFams}}{{>appScripts}}"},
                       {"templates/settings.html", "{{>head}}"},
                       {"templates/_partials.html",
                        "ignored\n{{!define head}}\nV={{Version}}\n{{!end}}\n{{!define fam}}<{{Lower}}>{{!end}}"},
                       {"js/app/01-b.js", ""},
                       {"js/app/00-a.js", ""},
                       {"js/app/notes.txt", ""},
                   });
  Result<std::shared_ptr<const PageTemplates>> t = PageTemplates::Load(good);
  ASSERT_TRUE(t.ok()) << t.error().message();
  IndexPageData d = SampleData();
  Result<std::string> html = (*t)->RenderIndex(d);
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(*html,
            "[V=1.2.3]<wb><mm><sh><script src=\"/static/js/app/00-a.js\"></script>\n"
            "<script src=\"/static/js/app/01-b.js\"></script>\n");

  // Each row breaks one thing and leaves the other files empty, which is valid content, so the
  // error can only come from the broken piece. The message has to name the file or part concerned.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    const char* error_mentions;
  } cases[] = {
      {"no index", {{"templates/settings.html", ""}, {"templates/_partials.html", ""}}, "templates/index.html"},
      {"no partials", {{"templates/index.html", ""}, {"templates/settings.html", ""}}, "_partials.html"},
      {"unclosed section",
       {{"templates/index.html", "{{#Desktop}}"}, {"templates/settings.html", ""}, {"templates/_partials.html", ""}},
       "templates/index.html"},
      {"bad part",
       {{"templates/index.html", ""},
        {"templates/settings.html", ""},
        {"templates/_partials.html", "{{!define p}}{{/x}}{{!end}}"}},
       "part p"},
      {"part without end",
       {{"templates/index.html", ""}, {"templates/settings.html", ""}, {"templates/_partials.html", "{{!define p}}x"}},
       "part p"},
      {"part twice",
       {{"templates/index.html", ""},
        {"templates/settings.html", ""},
        {"templates/_partials.html", "{{!define p}}{{!end}}{{!define p}}{{!end}}"}},
       "twice"},
  };
  for (auto& c : cases) {
    std::string b;
    FileTree tree = Packed(b, c.files);
    Result<std::shared_ptr<const PageTemplates>> bad = PageTemplates::Load(tree);
    ASSERT_FALSE(bad.ok()) << c.what;
    EXPECT_TRUE(Contains(bad.error().message(), c.error_mentions)) << c.what << ": " << bad.error().message();
  }
}

TEST_F(PageDataTest, TemplatesOnDiskAreReadOnEveryRequest) {
  ScopedTempDir assets;
  std::filesystem::create_directories(assets.Sub("templates"));
  // Writes all three templates, since loading fails if one is missing. Each stream closes at the
  // end of its statement, so a request never meets a half-written file.
  auto write = [&](const std::string& index) {
    std::ofstream(assets.Sub("templates/index.html")) << index;
    std::ofstream(assets.Sub("templates/settings.html")) << "s {{Locale}}";
    std::ofstream(assets.Sub("templates/_partials.html")) << "";
  };
  write("<b>{{VaultName}}</b> {{Locale}}");
  RouterOptions options;
  options.Assets = FileTree::OnDisk(assets.path());
  // Made once, before the later rewrites: the changed output below can only come from reading the
  // disk again.
  PageHandlers pages = MakePageHandlers(options);

  Request req;
  req.method = "GET";
  req.path = "/";
  req.headers.emplace("Accept-Language", "en-US");
  Response res = pages.index(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(res.body, "<b>Orvel Razo</b> en-US");
  EXPECT_EQ(pages.settings(req).body, "s en-US");

  // A broken template fails its request only; fixed, the next one renders.
  write("{{#oops}}");
  // The unclosed section comes back as a reply whose log_error holds the reason; no exception
  // reaches the caller.
  res = pages.index(req);
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.log_error.empty());
  write("fixed");
  EXPECT_EQ(pages.index(req).body, "fixed");

  // A build without web assets answers 500 rather than stopping.
  PageHandlers none = MakePageHandlers(RouterOptions());
  // Making the handlers without assets succeeds, and the failure shows only when a request
  // arrives.
  EXPECT_EQ(none.index(req).status, 500);
}

}  // namespace
}  // namespace qel
