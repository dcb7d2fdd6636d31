#include "models/uiconfig.h"

#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/pathutil.h"
#include "common/vault_paths.h"

namespace qel {

namespace {

// A preference file is small; one past this size is not one of ours and
// reads as the defaults like any other unusable file.
constexpr size_t kMaxUIConfigFileSize = size_t{64} << 20;

// "Does the file exist" as the merge asks it: stat(2), following links.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

using OJ = nlohmann::ordered_json;

// An empty list is null in the replies.
OJ ListOrNull(const std::vector<std::string>& list) { return list.empty() ? OJ(nullptr) : OJ(list); }
OJ IntList(const std::vector<int64_t>& list) { return OJ(list); }

// Whole numbers go out without a fraction ("50", not "50.0"), as the
// replies always had them.
OJ Number(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) return OJ(static_cast<int64_t>(v));
  return OJ(v);
}

OJ AssetLibJSON(const AssetLibState& a) {
  OJ o = OJ::object();
  o["last"] = a.Last;
  o["expanded"] = ListOrNull(a.Expanded);
  return o;
}

}  // namespace

GraphPrefs DefaultGraphPrefs() {
  GraphPrefs g;
  g.Days = 0;
  g.Semantic = "auto";
  g.Merge = "0.93";
  g.Gravity = "0.22";
  g.Charge = "-140";
  g.MaxNodes = 500;
  return g;
}

UIConfig DefaultUIConfig() {
  UIConfig c;
  c.Graph = DefaultGraphPrefs();
  return c;
}

void CopyGlobalSections(const UIConfig& from, UIConfig& to) {
  to.Locale = from.Locale;
  to.Appearance = from.Appearance;
  to.Panes = from.Panes;
  to.Views = from.Views;
  to.Desktop = from.Desktop;
  to.Keymap = from.Keymap;
}

void CopyVaultSections(const UIConfig& from, UIConfig& to) {
  to.Graph = from.Graph;
  to.LastView = from.LastView;
  to.Layout = from.Layout;
  to.Chat = from.Chat;
  to.Sidebar = from.Sidebar;
  to.Sticky = from.Sticky;
  to.Whiteboard = from.Whiteboard;
  to.Mindmap = from.Mindmap;
  to.Sheet = from.Sheet;
  to.Window = from.Window;
  to.DocView = from.DocView;
}

UIConfig LoadUIConfig(const std::string& path) {
  if (path.empty()) return DefaultUIConfig();
  Result<std::string> text = ReadFile(path, kMaxUIConfigFileSize);
  if (!text.ok()) return DefaultUIConfig();
  Result<UIConfig> cfg = DecodeUIConfigYAML(*text);
  if (!cfg.ok()) return DefaultUIConfig();
  return std::move(cfg).value();
}

// Written atomically (temporary file in the same folder, fsync, rename)
// rather than in place: a torn write of this file would read as the
// defaults and so drop every preference of its side.
Error SaveUIConfig(const std::string& path, const UIConfig& cfg) {
  if (path.empty()) return Error::New("save ui config: no file path");
  if (Error err = EnsureDir(DirName(path), 0755)) return err;
  return WriteFileAtomic(path, EncodeUIConfigYAML(cfg), 0644);
}

UIConfig MergeUIConfigFiles(const std::string& global_path, const std::string& vault_path) {
  UIConfig cfg = LoadUIConfig(vault_path);
  if (Exists(global_path)) CopyGlobalSections(LoadUIConfig(global_path), cfg);
  return cfg;
}

UIConfig LoadMergedUIConfig() { return MergeUIConfigFiles(UIConfigPath(), VaultUIConfigPath()); }

UIConfig LoadGlobalUIConfigForSave(const std::string& global_path, const std::string& vault_path) {
  if (Exists(global_path)) return LoadUIConfig(global_path);
  UIConfig cfg = DefaultUIConfig();
  cfg.Appearance = LoadUIConfig(vault_path).Appearance;
  return cfg;
}

UIConfig LoadGlobalUIConfigForSave() { return LoadGlobalUIConfigForSave(UIConfigPath(), VaultUIConfigPath()); }

Error SaveSplitUIConfig(const std::string& global_path, const std::string& vault_path,
                        const UIConfig& cfg) {
  UIConfig global = LoadUIConfig(global_path);
  CopyGlobalSections(cfg, global);
  if (Error err = SaveUIConfig(global_path, global)) return err;
  if (vault_path.empty()) return {};
  UIConfig vault = LoadUIConfig(vault_path);
  CopyVaultSections(cfg, vault);
  return SaveUIConfig(vault_path, vault);
}

Error SaveSplitUIConfig(const UIConfig& cfg) {
  return SaveSplitUIConfig(UIConfigPath(), VaultUIConfigPath(), cfg);
}

// Who takes it and in which order: see the header. Never destroyed, so a
// thread still holding it at exit is harmless.
std::shared_mutex& UIConfigMutex() {
  static std::shared_mutex* mu = new std::shared_mutex;
  return *mu;
}

std::string UIConfigToJSON(const UIConfig& c) {
  OJ j = OJ::object();
  j["locale"] = c.Locale;

  OJ g = OJ::object();
  g["days"] = c.Graph.Days;
  g["semantic"] = c.Graph.Semantic;
  g["merge"] = c.Graph.Merge;
  g["gravity"] = c.Graph.Gravity;
  g["charge"] = c.Graph.Charge;
  g["max_nodes"] = c.Graph.MaxNodes;
  g["hidden"] = ListOrNull(c.Graph.Hidden);
  j["graph"] = std::move(g);

  OJ a = OJ::object();
  a["theme"] = c.Appearance.Theme;
  a["font"] = c.Appearance.Font;
  a["font_scale"] = Number(c.Appearance.FontScale);
  a["toc"] = c.Appearance.Toc;
  a["locate_on_select"] = c.Appearance.LocateOnSelect;
  a["editor_toolbar"] = c.Appearance.EditorToolbar;
  j["appearance"] = std::move(a);

  OJ p = OJ::object();
  p["sidebar"] = c.Panes.Sidebar;
  p["ai"] = c.Panes.AI;
  p["toc"] = c.Panes.Toc;
  p["wb_library"] = c.Panes.WBLibrary;
  p["raw_split"] = Number(c.Panes.RawSplit);
  p["sticky_archive"] = c.Panes.StickyArchive;
  j["panes"] = std::move(p);

  const ViewPrefs& w = c.Views;
  OJ v = OJ::object();
  v["wb_sections"] = w.WBSections;
  v["wb_heights"] = w.WBHeights;
  v["mm_sections"] = w.MMSections;
  v["mm_heights"] = w.MMHeights;
  v["sh_sections"] = w.SHSections;
  v["sh_heights"] = w.SHHeights;
  v["wb_toolbar"] = w.WBToolbar;
  v["sticky_layout"] = w.StickyLayout;
  v["sticky_archive_open"] = w.StickyArchiveOpen;
  v["text_search"] = w.TextSearch;
  v["text_search_tree"] = w.TextSearchTree;
  v["doc_meta_collapsed"] = w.DocMetaCollapsed;
  v["recent_emoji"] = w.RecentEmoji;
  v["recent_colors"] = w.RecentColors;
  v["recent_bg_colors"] = w.RecentBgColors;
  v["vault_hint"] = w.VaultHint;
  j["views"] = std::move(v);

  j["desktop"] = OJ{{"open_vault_in_new_window", c.Desktop.OpenVaultInNewWindow}};

  if (!c.Keymap.empty()) {
    OJ k = OJ::object();
    for (const auto& [action, keys] : c.Keymap) k[action] = keys;
    j["keymap"] = std::move(k);
  }

  j["last_view"] = OJ{{"edit_path", c.LastView.EditPath}, {"file", c.LastView.File}};
  if (!c.Layout.empty()) j["layout"] = c.Layout;

  OJ chat = OJ::object();
  chat["open"] = c.Chat.Open;
  chat["conversation_id"] = c.Chat.ConversationID;
  chat["doc"] = c.Chat.Doc;
  chat["model"] = c.Chat.Model;
  chat["ctrl_enter_send"] = c.Chat.CtrlEnterSend ? OJ(*c.Chat.CtrlEnterSend) : OJ(nullptr);
  j["chat"] = std::move(chat);

  OJ s = OJ::object();
  s["expanded"] = ListOrNull(c.Sidebar.Expanded);
  s["view"] = c.Sidebar.View;
  s["visible"] = c.Sidebar.Visible;
  s["sections"] = c.Sidebar.Sections;
  s["section_vis"] = c.Sidebar.SectionVis;
  s["section_heights"] = c.Sidebar.SectionHeights;
  s["activity_bar"] = c.Sidebar.ActivityBar;
  j["sidebar"] = std::move(s);

  OJ st = OJ::object();
  st["toolbar"] = c.Sticky.Toolbar;
  st["lists"] = ListOrNull(c.Sticky.Lists);
  st["list_order"] = ListOrNull(c.Sticky.ListOrder);
  st["active"] = c.Sticky.Active;
  j["sticky"] = std::move(st);

  OJ wb = AssetLibJSON(c.Whiteboard.Lib);
  wb["sidebar_open"] = c.Whiteboard.SidebarOpen;
  wb["shapes_dock"] = c.Whiteboard.ShapesDock;
  j["whiteboard"] = std::move(wb);
  j["mindmap"] = AssetLibJSON(c.Mindmap);
  j["sheet"] = AssetLibJSON(c.Sheet);

  OJ win = OJ::object();
  win["x"] = c.Window.X;
  win["y"] = c.Window.Y;
  win["width"] = c.Window.Width;
  win["height"] = c.Window.Height;
  win["maximised"] = c.Window.Maximised;
  j["window"] = std::move(win);

  if (!c.DocView.empty()) {
    OJ docs = OJ::object();
    for (const auto& [path, d] : c.DocView) {
      OJ e = OJ::object();
      if (!d.HeadingFolded.empty()) e["heading_folded"] = d.HeadingFolded;
      if (!d.TocFolded.empty()) e["toc_folded"] = d.TocFolded;
      e["raw"] = d.Raw;
      e["wide"] = d.Wide;
      if (!d.Folded.empty()) e["folded"] = IntList(d.Folded);
      if (!d.Wrapped.empty()) e["wrapped"] = IntList(d.Wrapped);
      docs[path] = std::move(e);
    }
    j["doc_view"] = std::move(docs);
  }
  return DumpJSON(j);
}

}  // namespace qel
