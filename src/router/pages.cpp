/*
 * Turns the saved preferences, the current vault and the build options into the HTML of the two
 * front-end pages. For each request a handler obtains the parsed templates, gathers the page data
 * anew, turns it into template values, most of them with a JSON twin for scripts, adds the named
 * parts and renders. Values and parts lie in one key space, so a part must not take the name of a
 * value. Templates may be shared between threads: the parts do not change after loading, and each
 * page guards its renderer with its own mutex. A load or render that fails during a request is
 * answered with an empty 500.
 */
#include "router/pages.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/jsonutil.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/samplevault.h"
#include "common/vault_paths.h"
#include "models/uiconfig.h"
#include "router/files.h"
#include "service/vault/sample_seed.h"

namespace qel {

namespace {

namespace mstch = kainjow::mustache;

constexpr std::string_view kIndexTemplate = "templates/index.html";
constexpr std::string_view kSettingsTemplate = "templates/settings.html";
constexpr std::string_view kPartialsFile = "templates/_partials.html";
// Used both to list the folder in the asset tree and to build the script addresses, so the tree's
// root has to be what /static/ serves.
constexpr std::string_view kAppScriptsDir = "js/app";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// A number as the pages print it: the shortest text that reads back the
// same ("0", "1.1"); anything that is not finite counts as unset.
std::string FormatNumber(double v) {
  // to_chars would write "inf" or "nan", which are not JSON numbers, and this text also goes into
  // the json values unquoted.
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Builds the template data of a page: each value under its key for HTML
// (the template escapes it), and its JSON text under json.<key> for
// scripts (already safe inside a script element).
class PageValues {
 public:
  PageValues() : root_(mstch::data::type::object), json_(mstch::data::type::object) {}

  // The value is stored twice: as it is for HTML, and as a quoted JSON string for scripts. For a"b
  // the script form is "a\"b", quotes included, so a template adds none of its own.
  void Text(const std::string& key, const std::string& value) {
    root_.set(key, mstch::data(value));
    json_.set(key, mstch::data(DumpJSON(nlohmann::json(value))));
  }
  // The page value stays a real boolean, so a template section can test it; the script form is the
  // bare word true or false.
  void Bool(const std::string& key, bool value) {
    root_.set(key, mstch::data(value));
    json_.set(key, mstch::data(std::string(value ? "true" : "false")));
  }
  void Number(const std::string& key, double value) {
    std::string text = FormatNumber(value);
    root_.set(key, mstch::data(text));
    json_.set(key, mstch::data(text));
  }
  // Adds no entry under json, so scripts cannot read such a value through json.<key>.
  void Raw(const std::string& key, mstch::data value) { root_.set(key, std::move(value)); }

  // Call this once and last: json_ is copied into the root here, so later additions would not
  // reach it, and root_ is moved out.
  mstch::data Finish() {
    root_.set("json", json_);
    return std::move(root_);
  }

 private:
  mstch::data root_;
  mstch::data json_;
};

mstch::data AssetFamsData(const std::vector<AssetFam>& fams) {
  mstch::data list(mstch::data::type::list);
  for (const AssetFam& f : fams) {
    mstch::data row(mstch::data::type::object);
    row.set("View", f.View);
    row.set("Lower", f.Lower);
    row.set("Cap", f.Cap);
    row.set("Icon", f.Icon);
    row.set("Brand", f.Brand);
    row.set("TreeTitle", f.TreeTitle);
    row.set("NewTitle", f.NewTitle);
    row.set("Filter", f.Filter);
    row.set("Placeholder", f.Placeholder);
    // The key is set only when there is an import button, so a template section on Import is
    // skipped for the other families.
    if (f.Import) {
      mstch::data import(mstch::data::type::object);
      import.set("ID", f.Import->ID);
      import.set("Title", f.Import->Title);
      row.set("Import", import);
    }
    list.push_back(row);
  }
  return list;
}

mstch::data IndexValues(const IndexPageData& d) {
  PageValues v;
  v.Text("Locale", d.Locale);
  v.Bool("LocaleExplicit", d.LocaleExplicit);
  v.Text("title", d.title);
  v.Bool("Desktop", d.Desktop);
  v.Text("DesktopOS", d.DesktopOS);
  v.Text("VaultName", d.VaultName);
  v.Text("SampleLocale", d.SampleLocale);
  v.Text("VaultToken", d.VaultToken);
  v.Text("Version", d.Version);
  v.Text("Theme", d.Theme);
  v.Text("Font", d.Font);
  v.Number("FontScale", d.FontScale);
  v.Text("Toc", d.Toc);
  v.Text("EditorToolbar", d.EditorToolbar);
  v.Text("LocateOnSelect", d.LocateOnSelect);
  v.Raw("AssetFams", AssetFamsData(d.AssetFams));
  return v.Finish();
}

// A part that both pages include can count only on these keys; the index page has more, and a
// missing key renders as nothing.
mstch::data SettingsValues(const SettingsPageData& d) {
  PageValues v;
  v.Text("Locale", d.Locale);
  v.Text("Version", d.Version);
  v.Bool("Desktop", d.Desktop);
  v.Text("Theme", d.Theme);
  v.Text("Font", d.Font);
  v.Number("FontScale", d.FontScale);
  return v.Finish();
}

// The named parts of _partials.html: "{{!define NAME}}" up to "{{!end}}"
// (the line ends right after the opening and before the closing marker
// belong to the markers). Text outside the parts is ignored.
Result<std::map<std::string, std::string>> SplitPartials(std::string_view text) {
  constexpr std::string_view kOpen = "{{!define ";
  constexpr std::string_view kEnd = "{{!end}}";
  std::map<std::string, std::string> parts;
  size_t pos = 0;
  // Each round takes one part and goes on after its end marker. "{{!define a}}\nX\n{{!end}}" gives
  // part a the text "X". An opening marker inside a body does not start a part; it stays in the
  // body, where mustache reads it as a comment.
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    size_t name_end = text.find("}}", pos + kOpen.size());
    if (name_end == std::string_view::npos) return Errorf("%s: unterminated part marker", kPartialsFile);
    std::string name(text.substr(pos + kOpen.size(), name_end - pos - kOpen.size()));
    size_t body = name_end + 2;
    if (body < text.size() && text[body] == '\n') ++body;
    size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) return Errorf("%s: part %s has no {{!end}}", kPartialsFile, name);
    size_t body_end = end;
    // With "{{!define a}}\n{{!end}}" the opening marker has already taken the only line end.
    // Without the first test body_end would fall below body, and the length taken below would wrap
    // round to a huge number.
    if (body_end > body && text[body_end - 1] == '\n') --body_end;
    // The name is not trimmed, so a space before the closing braces, as in "{{!define head }}", is
    // an error.
    if (name.empty() || name.find_first_of(" \t\n{}") != std::string::npos) {
      return Errorf("%s: bad part name %q", kPartialsFile, name);
    }
    if (!parts.emplace(name, std::string(text.substr(body, body_end - body))).second) {
      return Errorf("%s: part %s defined twice", kPartialsFile, name);
    }
    pos = end + kEnd.size();
  }
  return parts;
}

// The script elements of the application's scripts, in name order. Only
// names of plain characters are taken, so the text needs no escaping.
std::string AppScriptTags(const FileTree& assets) {
  std::string out;
  for (const FileTree::DirEntry& e : assets.List(kAppScriptsDir)) {
    if (e.is_dir || !e.name.ends_with(".js")) continue;
    // A script with any other character in its name is left out without an error, so it simply
    // does not load.
    bool plain = e.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                 std::string::npos;
    if (!plain) continue;
    out += "<script src=\"/static/" + std::string(kAppScriptsDir) + "/" + e.name + "\"></script>\n";
  }
  return out;
}

// One parsed page. The library's renderer keeps its error state in the
// template object, so renders of one page take turns, and a failed render
// re-parses the text to start clean.
class ParsedPage {
 public:
  static Result<std::unique_ptr<ParsedPage>> Parse(std::string_view file, std::string text) {
    auto page = std::unique_ptr<ParsedPage>(new ParsedPage(std::string(file), std::move(text)));
    if (!page->tmpl_->is_valid()) {
      return Errorf("%s: %s", file, page->tmpl_->error_message());
    }
    return page;
  }

  Result<std::string> Render(const mstch::data& data) {
    // The lock spans the render, the error check and the re-parse, because all of them use the
    // state inside tmpl_.
    std::lock_guard<std::mutex> lock(mu_);
    std::string out = tmpl_->render(data);
    if (!tmpl_->is_valid()) {
      // The message is copied out first, as the next line destroys the template that holds it.
      std::string message = tmpl_->error_message();
      tmpl_ = std::make_unique<mstch::mustache>(text_);
      return Errorf("render %s: %s", file_, message);
    }
    return out;
  }

 private:
  ParsedPage(std::string file, std::string text)
      : file_(std::move(file)), text_(std::move(text)), tmpl_(std::make_unique<mstch::mustache>(text_)) {}

  std::string file_;
  std::string text_;
  std::mutex mu_;
  // Must stay declared after text_: members are initialised in declaration order, and the
  // constructor parses text_ to make this one.
  std::unique_ptr<mstch::mustache> tmpl_;
};

}  // namespace

struct PageTemplates::Impl {
  std::unique_ptr<ParsedPage> index;
  std::unique_ptr<ParsedPage> settings;
  // Part name -> text; shared by the partial callbacks.
  std::shared_ptr<const std::map<std::string, std::string>> parts;

  // Adds the parts to a page's data, under their names.
  mstch::data WithParts(mstch::data data) const {
    for (const auto& [name, text] : *parts) {
      // The callback gets a pointer into the map instead of a copy of the text. Its own copy of
      // the shared pointer, keep, holds the map alive for as long as the data exists.
      const std::string* body = &text;
      data.set(name, mstch::partial([keep = parts, body] { return *body; }));
    }
    return data;
  }
};

PageTemplates::PageTemplates(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageTemplates::~PageTemplates() = default;

Result<std::shared_ptr<const PageTemplates>> PageTemplates::Load(const FileTree& assets) {
  auto impl = std::make_unique<Impl>();
  Result<std::string> partials = assets.ReadFile(kPartialsFile);
  if (!partials.ok()) return Errorf("page templates: %w", partials.error());
  Result<std::map<std::string, std::string>> parts = SplitPartials(*partials);
  if (!parts.ok()) return Errorf("page templates: %w", parts.error());
  (*parts)["appScripts"] = AppScriptTags(assets);
  // Partials are otherwise parsed only during a render, so parsing each one here brings errors out
  // at load time. It also means a section must open and close within the same part. appScripts is
  // in the map by now, in place of any part of that name from the file.
  for (const auto& [name, text] : *parts) {
    mstch::mustache check(text);
    if (!check.is_valid()) {
      return Errorf("page templates: %s part %s: %s", kPartialsFile, name, check.error_message());
    }
  }
  impl->parts = std::make_shared<const std::map<std::string, std::string>>(std::move(parts).value());

  // Each file is paired with the member that receives it. An error on either page drops the whole
  // Impl, so no half-loaded set is handed out.
  for (auto [file, slot] : {std::pair{kIndexTemplate, &impl->index}, std::pair{kSettingsTemplate, &impl->settings}}) {
    Result<std::string> text = assets.ReadFile(file);
    if (!text.ok()) return Errorf("page templates: %w", text.error());
    Result<std::unique_ptr<ParsedPage>> page = ParsedPage::Parse(file, std::move(text).value());
    if (!page.ok()) return Errorf("page templates: %w", page.error());
    *slot = std::move(page).value();
  }
  return std::shared_ptr<const PageTemplates>(new PageTemplates(std::move(impl)));
}

// The data is built before Render takes its lock, so only the rendering itself waits its turn. The
// two pages have separate locks and do not hold each other up.
Result<std::string> PageTemplates::RenderIndex(const IndexPageData& data) const {
  return impl_->index->Render(impl_->WithParts(IndexValues(data)));
}

Result<std::string> PageTemplates::RenderSettings(const SettingsPageData& data) const {
  return impl_->settings->Render(impl_->WithParts(SettingsValues(data)));
}

const std::vector<AssetFam>& AssetFams() {
  // The values follow the member order of AssetFam, so moving a member there means moving the
  // texts here.
  static const std::vector<AssetFam> kFams = {
      {"Whiteboard", "wb", "Wb", "whiteboard", "白板", "白板库", "新建白板", "过滤白板…", "未命名白板", std::nullopt},
      {"Mindmap", "mm", "Mm", "mindmap", "思维导图", "导图库", "新建导图", "过滤导图…", "未命名导图",
       AssetImport{"mmImport", "导入（Markdown / XMind / .smm / .json）"}},
      {"Sheet", "sh", "Sh", "sheet", "电子表格", "表格库", "新建电子表格", "过滤电子表格…", "未命名电子表格",
       AssetImport{"shImport", "导入（Excel / CSV）"}},
  };
  return kFams;
}

std::string PageLocale(std::string_view saved_locale, std::string_view accept_language) {
  if (!saved_locale.empty()) return std::string(saved_locale);
  if (!accept_language.empty()) return NormalizeLocale(accept_language);
  return SystemLocale();
}

IndexPageData MakeIndexPageData(std::string_view accept_language, const std::string& desktop_os,
                                const std::string& version) {
  const UIConfig cfg = LoadUIConfig(UIConfigPath());
  // Holding the snapshot for the whole function keeps the root reference valid and makes name,
  // sample locale and token come from the same vault, even if another is opened meanwhile.
  const std::shared_ptr<const VaultSnapshot> vault = CurrentVault();
  const std::string& root = vault->paths.VaultRoot;

  IndexPageData d;
  d.Locale = PageLocale(cfg.Locale, accept_language);
  d.LocaleExplicit = !cfg.Locale.empty();
  d.title = std::string(kProductTitle);
  d.Desktop = !desktop_os.empty();
  d.DesktopOS = desktop_os;
  if (!root.empty()) {
    d.VaultName = VaultLocalizedDisplayName(root, d.Locale);
    d.SampleLocale = SampleVaultLocale(root);
  }
  // Covers both no open vault and a vault whose display name came back empty.
  if (d.VaultName.empty()) d.VaultName = std::string(kProductTitle);
  d.VaultToken = vault->token;
  d.Version = version;
  const AppearancePrefs& a = cfg.Appearance;
  d.Theme = a.Theme;
  d.Font = a.Font;
  d.FontScale = a.FontScale;
  d.Toc = a.Toc;
  d.EditorToolbar = a.EditorToolbar;
  d.LocateOnSelect = a.LocateOnSelect ? "on" : "off";
  d.AssetFams = AssetFams();
  return d;
}

SettingsPageData MakeSettingsPageData(std::string_view accept_language, const std::string& desktop_os,
                                      const std::string& version) {
  const UIConfig cfg = LoadUIConfig(UIConfigPath());
  SettingsPageData d;
  d.Locale = PageLocale(cfg.Locale, accept_language);
  d.Version = version;
  d.Desktop = !desktop_os.empty();
  d.Theme = cfg.Appearance.Theme;
  d.Font = cfg.Appearance.Font;
  d.FontScale = cfg.Appearance.FontScale;
  return d;
}

namespace {

// The error text goes to the log and to the response's log_error; the client gets only the status.
Response PageReply(const Result<std::string>& html) {
  if (!html.ok()) {
    QLOG("[pages] %v", html.error());
    Response res = Empty(500);
    res.log_error = html.error().message();
    return res;
  }
  return Text(200, *html, kHTMLType);
}

}  // namespace

PageHandlers MakePageHandlers(const RouterOptions& options) {
  auto assets = std::make_shared<const FileTree>(ServedAssets(options));
  const std::string desktop_os = options.DesktopOS;
  const std::string version = options.Version;

  // Gives the templates for one request: the ones parsed here, or, for
  // assets on disk, the files as they are now.
  std::function<Result<std::shared_ptr<const PageTemplates>>()> templates;
  // A load that fails here costs only the request that asked for it; the next one reads the files
  // again.
  if (assets->on_disk()) {
    templates = [assets] { return PageTemplates::Load(*assets); };
  } else if (!assets->present()) {
    templates = []() -> Result<std::shared_ptr<const PageTemplates>> {
      return Error::New("page templates: this build has no web assets");
    };
  } else {
    // Runs while the handlers are being made, so broken packed templates end the process before
    // either page is answered.
    Result<std::shared_ptr<const PageTemplates>> parsed = PageTemplates::Load(*assets);
    if (!parsed.ok()) {
      std::fprintf(stderr, "broken build: %s\n", parsed.error().message().c_str());
      std::exit(1);
    }
    // Every call hands out the same object, so both handlers share one set of templates and its
    // locks.
    templates = [parsed = *parsed]() -> Result<std::shared_ptr<const PageTemplates>> { return parsed; };
  }

  PageHandlers handlers;
  handlers.index = [templates, desktop_os, version](const Request& req) {
    // For assets on disk, t is the only owner of the templates just loaded, so it has to outlive
    // the render below.
    Result<std::shared_ptr<const PageTemplates>> t = templates();
    if (!t.ok()) return PageReply(t.error());
    return PageReply((*t)->RenderIndex(MakeIndexPageData(req.Header("Accept-Language"), desktop_os, version)));
  };
  handlers.settings = [templates, desktop_os, version](const Request& req) {
    Result<std::shared_ptr<const PageTemplates>> t = templates();
    if (!t.ok()) return PageReply(t.error());
    return PageReply((*t)->RenderSettings(MakeSettingsPageData(req.Header("Accept-Language"), desktop_os, version)));
  };
  return handlers;
}

}  // namespace qel
