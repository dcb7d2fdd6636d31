// The YAML form of UIConfig, read: a decoder over yaml-cpp that applies a
// file over the defaults the way yaml.v3 decoded it.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/uiconfig.h"
#include "models/uiconfig_yaml_scalars.h"
#include "models/yaml_fields.h"

namespace qel {

namespace {

using uiconfig_internal::IsOldBool;
using uiconfig_internal::OldBoolValue;
using uiconfig_internal::Resolved;
using uiconfig_internal::ResolvePlain;

// --- Decoder ------------------------------------------------------------------

// Applies YAML nodes over a record the way yaml.v3 decodes into Go values:
// a null leaves a scalar field as it was and empties a list or map; a key
// the record does not know is ignored; a value of the wrong type or a
// repeated key fails the whole decode.
class Decoder : public YAMLFieldDecoder {
 public:
  void Config(const YAML::Node& n, UIConfig& c) {
    Fields(n, "", [&](std::string_view k, const YAML::Node& v, const std::string& at) {
      if (k == "locale") Str(v, c.Locale, at);
      else if (k == "graph") Graph(v, c.Graph, at);
      else if (k == "appearance") Appearance(v, c.Appearance, at);
      else if (k == "panes") Panes(v, c.Panes, at);
      else if (k == "views") Views(v, c.Views, at);
      else if (k == "desktop") Desktop(v, c.Desktop, at);
      else if (k == "keymap") StrMap(v, c.Keymap, at);
      else if (k == "last_view") LastViewOf(v, c.LastView, at);
      else if (k == "layout") Str(v, c.Layout, at);
      else if (k == "chat") Chat(v, c.Chat, at);
      else if (k == "sidebar") Sidebar(v, c.Sidebar, at);
      else if (k == "sticky") Sticky(v, c.Sticky, at);
      else if (k == "whiteboard") Whiteboard(v, c.Whiteboard, at);
      else if (k == "mindmap") AssetLib(v, c.Mindmap, at);
      else if (k == "sheet") AssetLib(v, c.Sheet, at);
      else if (k == "window") Window(v, c.Window, at);
      else if (k == "doc_view") DocViews(v, c.DocView, at);
    });
  }

 private:
  void StrMap(const YAML::Node& n, std::map<std::string, std::string>& out, const std::string& at) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      std::string value;
      Str(v, value, sub);
      out[std::string(k)] = std::move(value);
    });
  }

  void Graph(const YAML::Node& n, GraphPrefs& g, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "days") Int(v, g.Days, sub);
      else if (k == "semantic") Str(v, g.Semantic, sub);
      else if (k == "merge") Str(v, g.Merge, sub);
      else if (k == "gravity") Str(v, g.Gravity, sub);
      else if (k == "charge") Str(v, g.Charge, sub);
      else if (k == "max_nodes") Int(v, g.MaxNodes, sub);
      else if (k == "hidden") StrList(v, g.Hidden, sub);
    });
  }

  void Appearance(const YAML::Node& n, AppearancePrefs& a, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "theme") Str(v, a.Theme, sub);
      else if (k == "font") Str(v, a.Font, sub);
      else if (k == "font_scale") Float(v, a.FontScale, sub);
      else if (k == "toc") Str(v, a.Toc, sub);
      else if (k == "locate_on_select") Bool(v, a.LocateOnSelect, sub);
      else if (k == "editor_toolbar") Str(v, a.EditorToolbar, sub);
    });
  }

  void Panes(const YAML::Node& n, PanePrefs& p, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "sidebar") Int(v, p.Sidebar, sub);
      else if (k == "ai") Int(v, p.AI, sub);
      else if (k == "toc") Int(v, p.Toc, sub);
      else if (k == "wb_library") Int(v, p.WBLibrary, sub);
      else if (k == "raw_split") Float(v, p.RawSplit, sub);
      else if (k == "sticky_archive") Int(v, p.StickyArchive, sub);
    });
  }

  void Views(const YAML::Node& n, ViewPrefs& w, const std::string& at) {
    const std::pair<std::string_view, std::string*> fields[] = {
        {"wb_sections", &w.WBSections},
        {"wb_heights", &w.WBHeights},
        {"mm_sections", &w.MMSections},
        {"mm_heights", &w.MMHeights},
        {"sh_sections", &w.SHSections},
        {"sh_heights", &w.SHHeights},
        {"wb_toolbar", &w.WBToolbar},
        {"sticky_layout", &w.StickyLayout},
        {"sticky_archive_open", &w.StickyArchiveOpen},
        {"text_search", &w.TextSearch},
        {"text_search_tree", &w.TextSearchTree},
        {"doc_meta_collapsed", &w.DocMetaCollapsed},
        {"recent_emoji", &w.RecentEmoji},
        {"recent_colors", &w.RecentColors},
        {"recent_bg_colors", &w.RecentBgColors},
        {"vault_hint", &w.VaultHint},
    };
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      for (const auto& [name, field] : fields) {
        if (k == name) return Str(v, *field, sub);
      }
    });
  }

  void Desktop(const YAML::Node& n, DesktopPrefs& d, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "open_vault_in_new_window") Bool(v, d.OpenVaultInNewWindow, sub);
    });
  }

  void LastViewOf(const YAML::Node& n, LastView& l, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "edit_path") Str(v, l.EditPath, sub);
      else if (k == "file") Str(v, l.File, sub);
    });
  }

  void Chat(const YAML::Node& n, ChatState& c, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "open") Bool(v, c.Open, sub);
      else if (k == "conversation_id") Int(v, c.ConversationID, sub);
      else if (k == "doc") Str(v, c.Doc, sub);
      else if (k == "model") Str(v, c.Model, sub);
      else if (k == "ctrl_enter_send") OptBool(v, c.CtrlEnterSend, sub);
    });
  }

  void Sidebar(const YAML::Node& n, SidebarState& s, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "expanded") StrList(v, s.Expanded, sub);
      else if (k == "view") Str(v, s.View, sub);
      else if (k == "visible") Str(v, s.Visible, sub);
      else if (k == "sections") Str(v, s.Sections, sub);
      else if (k == "section_vis") Str(v, s.SectionVis, sub);
      else if (k == "section_heights") Str(v, s.SectionHeights, sub);
      else if (k == "activity_bar") Str(v, s.ActivityBar, sub);
    });
  }

  void Sticky(const YAML::Node& n, StickyState& s, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "toolbar") Str(v, s.Toolbar, sub);
      else if (k == "lists") StrList(v, s.Lists, sub);
      else if (k == "list_order") StrList(v, s.ListOrder, sub);
      else if (k == "active") Str(v, s.Active, sub);
    });
  }

  void AssetLib(const YAML::Node& n, AssetLibState& a, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "last") Str(v, a.Last, sub);
      else if (k == "expanded") StrList(v, a.Expanded, sub);
    });
  }

  void Whiteboard(const YAML::Node& n, WhiteboardState& w, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "last") Str(v, w.Lib.Last, sub);
      else if (k == "expanded") StrList(v, w.Lib.Expanded, sub);
      else if (k == "sidebar_open") Str(v, w.SidebarOpen, sub);
      else if (k == "shapes_dock") Str(v, w.ShapesDock, sub);
    });
  }

  void Window(const YAML::Node& n, WindowPrefs& w, const std::string& at) {
    Fields(n, at, [&](std::string_view k, const YAML::Node& v, const std::string& sub) {
      if (k == "x") Int(v, w.X, sub);
      else if (k == "y") Int(v, w.Y, sub);
      else if (k == "width") Int(v, w.Width, sub);
      else if (k == "height") Int(v, w.Height, sub);
      else if (k == "maximised") Bool(v, w.Maximised, sub);
    });
  }

  void DocViews(const YAML::Node& n, std::map<std::string, DocViewPrefs>& out, const std::string& at) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    Fields(n, at, [&](std::string_view path, const YAML::Node& v, const std::string& sub) {
      DocViewPrefs& d = out[std::string(path)];
      Fields(v, sub, [&](std::string_view k, const YAML::Node& fv, const std::string& fsub) {
        if (k == "heading_folded") StrList(fv, d.HeadingFolded, fsub);
        else if (k == "toc_folded") StrList(fv, d.TocFolded, fsub);
        else if (k == "raw") Bool(fv, d.Raw, fsub);
        else if (k == "wide") Bool(fv, d.Wide, fsub);
        else if (k == "folded") IntList(fv, d.Folded, fsub);
        else if (k == "wrapped") IntList(fv, d.Wrapped, fsub);
      });
    });
  }

};

}  // namespace

Result<UIConfig> DecodeUIConfigYAML(std::string_view text) {
  UIConfig cfg = DefaultUIConfig();
  Decoder d;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    d.Config(doc, cfg);
  } catch (const std::exception& e) {
    return Errorf("decode ui config: %s", e.what());
  }
  if (!d.ok()) return Errorf("decode ui config: %s", d.problem());
  return cfg;
}

}  // namespace qel
