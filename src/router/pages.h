// The two pages of the front end, / and /settings: the values they are
// handed before their scripts run (the page data), and their templates.
//
// The templates live in the web assets: templates/index.html,
// templates/settings.html and templates/_partials.html, whose named parts
// ({{!define NAME}} ... {{!end}}) both pages include as {{>NAME}}. They are
// mustache templates, and every value comes out escaped for where it
// stands: {{Key}} in HTML text and in quoted attributes, {{{json.Key}}} (the
// value as a JSON text, with "<", ">", "&", U+2028 and U+2029 escaped)
// inside a script element. A page also gets the part {{>appScripts}}: the
// script elements of js/app/*.js in name order.
#ifndef QEL_ROUTER_PAGES_H_
#define QEL_ROUTER_PAGES_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_tree.h"
#include "common/http.h"
#include "router/options.h"

namespace qel {

inline constexpr std::string_view kProductTitle = "Orvel Razo";

// The optional import button of an asset family.
struct AssetImport {
  std::string ID;
  std::string Title;
};

// One asset family (whiteboards, mind maps, sheets) as the templates lay
// out its sidebar view and its name dialog.
struct AssetFam {
  std::string View;         // in "view" + View and "dlg" + View + "Name"
  std::string Lower;        // prefix of its buttons', tree's and fields' ids
  std::string Cap;          // in "sec" + Cap + "Tree" / "Recent" / "Favs"
  std::string Icon;         // its icon, and its folder personal/<Icon>/
  std::string Brand;        // the view's title
  std::string TreeTitle;    // the library tree's title
  std::string NewTitle;     // the new-item button's and dialog's title
  std::string Filter;       // placeholder of the recent list's filter
  std::string Placeholder;  // placeholder of the name field
  std::optional<AssetImport> Import;
};

// Whiteboard, Mindmap, Sheet, in this order.
const std::vector<AssetFam>& AssetFams();

// The page data of /.
struct IndexPageData {
  std::string Locale;
  bool LocaleExplicit = false;  // the global preferences hold a locale
  std::string title;            // kProductTitle
  bool Desktop = false;         // shown in the desktop window
  std::string DesktopOS;
  std::string VaultName;     // localised display name, or kProductTitle
  std::string SampleLocale;  // "zh-CN"/"en-US" for a sample vault, else ""
  std::string VaultToken;    // "" with no vault open
  std::string Version;
  std::string Theme;
  std::string Font;
  double FontScale = 0;
  std::string Toc;
  std::string EditorToolbar;
  std::string LocateOnSelect;  // "on" or "off"
  std::vector<AssetFam> AssetFams;
};

// The page data of /settings.
struct SettingsPageData {
  std::string Locale;
  std::string Version;
  bool Desktop = false;
  std::string Theme;
  std::string Font;
  double FontScale = 0;
};

// The page locale: the saved locale as it is stored when there is one, else
// the normalised Accept-Language when there is one, else SystemLocale().
std::string PageLocale(std::string_view saved_locale, std::string_view accept_language);

// The page data as of now: the global UI preferences (unreadable ones count
// as defaults) and the current vault, read without the preferences lock.
IndexPageData MakeIndexPageData(std::string_view accept_language, const std::string& desktop_os,
                                const std::string& version);
SettingsPageData MakeSettingsPageData(std::string_view accept_language, const std::string& desktop_os,
                                      const std::string& version);

// The parsed templates of a web assets tree. Rendering may run on any
// number of threads at once.
class PageTemplates {
 public:
  // Parses both pages and every part; the error names the file that is
  // missing or does not parse.
  static Result<std::shared_ptr<const PageTemplates>> Load(const FileTree& assets);

  ~PageTemplates();
  PageTemplates(const PageTemplates&) = delete;
  PageTemplates& operator=(const PageTemplates&) = delete;

  Result<std::string> RenderIndex(const IndexPageData& data) const;
  Result<std::string> RenderSettings(const SettingsPageData& data) const;

 private:
  struct Impl;
  explicit PageTemplates(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PageHandlers {
  Handler index;     // GET /
  Handler settings;  // GET /settings
};

// The two page handlers over ServedAssets(options). Packed templates are
// parsed here, once: one that is missing or does not parse is a broken
// build, and the process ends with a message on standard error. Templates
// on disk are read and parsed on every request, so edits show at once. A
// build without web assets answers 500.
PageHandlers MakePageHandlers(const RouterOptions& options);

}  // namespace qel

#endif  // QEL_ROUTER_PAGES_H_
