// The fields of UIConfig described once: key, type (through the member),
// omission rule, side and the check the preferences API applies. These
// tables drive the YAML decoder and writer, the JSON replies, the binding of
// the API's request body and the value-by-value checks of
// service/vault/uiconfig_normalize.cpp. The YAML key and the JSON key of every
// field are the same.
//
// Adding a field: add the member to its struct in models/uiconfig.h and one
// line to its table here, in the key order of the files.
//
// The sections with a rule of their own (graph, chat, sticky, the asset
// libraries, keymap, layout, doc_view and the document entries) are normalised
// by their named functions in service/vault/uiconfig_normalize.cpp; their fields
// carry no check here. The defaults are DefaultUIConfig(): zero everywhere
// but the graph (DefaultGraphPrefs()).
#ifndef QEL_MODELS_UICONFIG_FIELDS_H_
#define QEL_MODELS_UICONFIG_FIELDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "models/uiconfig.h"

namespace qel::uiconfig_fields {

// --- Allowed values -------------------------------------------------------------

inline constexpr std::string_view kThemes[] = {"light", "dark", "catppuccin", "nord",       "rosepine", "primary",
                                               "latte", "dawn", "sakura",     "fairyfloss", "waterleaf"};
inline constexpr std::string_view kFonts[] = {"auto", "system", "wenkai", "kuaile"};
inline constexpr std::string_view kSidebarViews[] = {"explorer", "search", "whiteboard", "mindmap", "sheet"};
inline constexpr std::string_view kEdgeKinds[] = {"ref", "cotag", "sem", "co"};  // in this order
inline constexpr std::string_view kFlags[] = {"on", "off"};
inline constexpr std::string_view kStickyLayouts[] = {"free", "grid"};

// --- Descriptors ----------------------------------------------------------------

// When a key is left out. Empty means "", 0, false, an absent optional or
// an empty list, map or (for a section) a section that writes no key.
enum class Omit {
  kNever,  // always written
  kYAML,   // left out of YAML when empty; always in JSON (an empty list as null)
  kBoth,   // left out of YAML and of JSON when empty
};

// What the API keeps of a request's value. A value that fails its check is
// replaced by the empty one where the section is replaced, and leaves the
// stored value where the section is merged field by field.
struct Check {
  enum Kind {
    kAsGiven,
    kOneOf,     // a member of `set`
    kJSONText,  // non-empty valid JSON of at most 4096 bytes
    kRange,     // within lo..hi
    kClamp,     // positive, then clamped to lo..hi
    kPath,      // the cleaned vault-relative path; refused = empty
    kPaths,     // the accepted non-empty paths, at most 2000
  } kind = kAsGiven;
  std::span<const std::string_view> set = {};
  double lo = 0;
  double hi = 0;
};
constexpr Check OneOf(std::span<const std::string_view> set) { return {Check::kOneOf, set}; }
constexpr Check Range(double lo, double hi) { return {Check::kRange, {}, lo, hi}; }
constexpr Check Clamp(double lo, double hi) { return {Check::kClamp, {}, lo, hi}; }
inline constexpr Check kFlag = {Check::kOneOf, kFlags};
inline constexpr Check kJSONText = {Check::kJSONText};
inline constexpr Check kPath = {Check::kPath};
inline constexpr Check kPaths = {Check::kPaths};

struct FieldInfo {
  std::string_view key;
  Omit omit;
  Check check;
};

// A field of a section struct S. An AssetLibState member stands for its
// keys written at S's own level (the whiteboard library).
template <typename S>
struct Field {
  using Member = std::variant<std::string S::*, int64_t S::*, double S::*, bool S::*, std::optional<bool> S::*,
                              std::vector<std::string> S::*, std::vector<int64_t> S::*, AssetLibState S::*>;
  constexpr Field(std::string_view key, Member m, Omit omit = Omit::kYAML, Check check = {})
      : info{key, omit, check}, member(m) {}
  FieldInfo info;
  Member member;
};

template <typename S>
struct Table;

template <>
struct Table<GraphPrefs> {
  static constexpr Field<GraphPrefs> kFields[] = {
      {"days", &GraphPrefs::Days, Omit::kNever},
      {"semantic", &GraphPrefs::Semantic, Omit::kNever},
      {"merge", &GraphPrefs::Merge, Omit::kNever},
      {"gravity", &GraphPrefs::Gravity, Omit::kNever},
      {"charge", &GraphPrefs::Charge, Omit::kNever},
      {"max_nodes", &GraphPrefs::MaxNodes, Omit::kNever},
      {"hidden", &GraphPrefs::Hidden},
  };
};

// Replaced value by value.
template <>
struct Table<AppearancePrefs> {
  static constexpr Field<AppearancePrefs> kFields[] = {
      {"theme", &AppearancePrefs::Theme, Omit::kYAML, OneOf(kThemes)},
      {"font", &AppearancePrefs::Font, Omit::kYAML, OneOf(kFonts)},
      {"font_scale", &AppearancePrefs::FontScale, Omit::kYAML, Range(0.85, 1.25)},
      {"toc", &AppearancePrefs::Toc, Omit::kYAML, kFlag},
      {"locate_on_select", &AppearancePrefs::LocateOnSelect, Omit::kNever},
      {"editor_toolbar", &AppearancePrefs::EditorToolbar, Omit::kYAML, kFlag},
  };
};

// Merged field by field.
template <>
struct Table<PanePrefs> {
  static constexpr Field<PanePrefs> kFields[] = {
      {"sidebar", &PanePrefs::Sidebar, Omit::kYAML, Clamp(180, 560)},
      {"ai", &PanePrefs::AI, Omit::kYAML, Clamp(370, 760)},
      {"toc", &PanePrefs::Toc, Omit::kYAML, Clamp(160, 520)},
      {"wb_library", &PanePrefs::WBLibrary, Omit::kYAML, Clamp(240, 560)},
      {"raw_split", &PanePrefs::RawSplit, Omit::kYAML, Clamp(20, 80)},
      {"sticky_archive", &PanePrefs::StickyArchive, Omit::kYAML, Clamp(72, 2000)},
  };
};

// Merged field by field.
template <>
struct Table<ViewPrefs> {
  static constexpr Field<ViewPrefs> kFields[] = {
      {"wb_sections", &ViewPrefs::WBSections, Omit::kYAML, kJSONText},
      {"wb_heights", &ViewPrefs::WBHeights, Omit::kYAML, kJSONText},
      {"mm_sections", &ViewPrefs::MMSections, Omit::kYAML, kJSONText},
      {"mm_heights", &ViewPrefs::MMHeights, Omit::kYAML, kJSONText},
      {"sh_sections", &ViewPrefs::SHSections, Omit::kYAML, kJSONText},
      {"sh_heights", &ViewPrefs::SHHeights, Omit::kYAML, kJSONText},
      {"wb_toolbar", &ViewPrefs::WBToolbar, Omit::kYAML, kFlag},
      {"sticky_layout", &ViewPrefs::StickyLayout, Omit::kYAML, OneOf(kStickyLayouts)},
      {"sticky_archive_open", &ViewPrefs::StickyArchiveOpen, Omit::kYAML, kFlag},
      {"text_search", &ViewPrefs::TextSearch, Omit::kYAML, kJSONText},
      {"text_search_tree", &ViewPrefs::TextSearchTree, Omit::kYAML, kFlag},
      {"doc_meta_collapsed", &ViewPrefs::DocMetaCollapsed, Omit::kYAML, kFlag},
      {"recent_emoji", &ViewPrefs::RecentEmoji, Omit::kYAML, kJSONText},
      {"recent_colors", &ViewPrefs::RecentColors, Omit::kYAML, kJSONText},
      {"recent_bg_colors", &ViewPrefs::RecentBgColors, Omit::kYAML, kJSONText},
      {"vault_hint", &ViewPrefs::VaultHint, Omit::kYAML, kFlag},
  };
};

template <>
struct Table<DesktopPrefs> {
  static constexpr Field<DesktopPrefs> kFields[] = {
      {"open_vault_in_new_window", &DesktopPrefs::OpenVaultInNewWindow},
  };
};

// Replaced.
template <>
struct Table<LastView> {
  static constexpr Field<LastView> kFields[] = {
      {"edit_path", &LastView::EditPath, Omit::kYAML, kPath},
      {"file", &LastView::File, Omit::kYAML, kPath},
  };
};

template <>
struct Table<ChatState> {
  static constexpr Field<ChatState> kFields[] = {
      {"open", &ChatState::Open},   {"conversation_id", &ChatState::ConversationID}, {"doc", &ChatState::Doc},
      {"model", &ChatState::Model}, {"ctrl_enter_send", &ChatState::CtrlEnterSend},
  };
};

// Replaced.
template <>
struct Table<SidebarState> {
  static constexpr Field<SidebarState> kFields[] = {
      {"expanded", &SidebarState::Expanded, Omit::kYAML, kPaths},
      {"view", &SidebarState::View, Omit::kYAML, OneOf(kSidebarViews)},
      {"visible", &SidebarState::Visible, Omit::kYAML, kFlag},
      {"sections", &SidebarState::Sections, Omit::kYAML, kJSONText},
      {"section_vis", &SidebarState::SectionVis, Omit::kYAML, kJSONText},
      {"section_heights", &SidebarState::SectionHeights, Omit::kYAML, kJSONText},
      {"activity_bar", &SidebarState::ActivityBar, Omit::kYAML, kJSONText},
  };
};

template <>
struct Table<StickyState> {
  static constexpr Field<StickyState> kFields[] = {
      {"toolbar", &StickyState::Toolbar},
      {"lists", &StickyState::Lists},
      {"list_order", &StickyState::ListOrder},
      {"active", &StickyState::Active},
  };
};

template <>
struct Table<AssetLibState> {
  static constexpr Field<AssetLibState> kFields[] = {
      {"last", &AssetLibState::Last},
      {"expanded", &AssetLibState::Expanded},
  };
};

template <>
struct Table<WhiteboardState> {
  static constexpr Field<WhiteboardState> kFields[] = {
      {"", &WhiteboardState::Lib},  // last, expanded
      {"sidebar_open", &WhiteboardState::SidebarOpen},
      {"shapes_dock", &WhiteboardState::ShapesDock},
  };
};

template <>
struct Table<WindowPrefs> {
  static constexpr Field<WindowPrefs> kFields[] = {
      {"x", &WindowPrefs::X, Omit::kNever}, {"y", &WindowPrefs::Y, Omit::kNever},   {"width", &WindowPrefs::Width},
      {"height", &WindowPrefs::Height},     {"maximised", &WindowPrefs::Maximised},
  };
};

// Lists omitted when empty in YAML and JSON, raw and wide when false in
// YAML only.
template <>
struct Table<DocViewPrefs> {
  static constexpr Field<DocViewPrefs> kFields[] = {
      {"heading_folded", &DocViewPrefs::HeadingFolded, Omit::kBoth},
      {"toc_folded", &DocViewPrefs::TocFolded, Omit::kBoth},
      {"raw", &DocViewPrefs::Raw},
      {"wide", &DocViewPrefs::Wide},
      {"folded", &DocViewPrefs::Folded, Omit::kBoth},
      {"wrapped", &DocViewPrefs::Wrapped, Omit::kBoth},
  };
};

// Calls f(info, objs.*member...) for each field of S in table order, the
// keys of an inlined AssetLibState in its place.
template <typename S, typename F, typename... T>
void ForEachField(F&& f, T&... objs) {
  for (const Field<S>& field : Table<S>::kFields) {
    std::visit(
        [&](auto m) {
          if constexpr (std::is_same_v<decltype(m), AssetLibState S::*>) {
            ForEachField<AssetLibState>(f, (objs.*m)...);
          } else {
            f(field.info, (objs.*m)...);
          }
        },
        field.member);
  }
}

// --- The record's sections ------------------------------------------------------

enum class Side { kGlobal, kVault };

struct Section {
  using Member =
      std::variant<std::string UIConfig::*, GraphPrefs UIConfig::*, AppearancePrefs UIConfig::*, PanePrefs UIConfig::*,
                   ViewPrefs UIConfig::*, DesktopPrefs UIConfig::*, std::map<std::string, std::string> UIConfig::*,
                   LastView UIConfig::*, ChatState UIConfig::*, SidebarState UIConfig::*, StickyState UIConfig::*,
                   WhiteboardState UIConfig::*, AssetLibState UIConfig::*, WindowPrefs UIConfig::*,
                   std::map<std::string, DocViewPrefs> UIConfig::*>;
  std::string_view key;
  Member member;
  Side side;
  Omit omit;
};

// In the key order of the files. A section with Omit::kNever is written
// even when it has no key (as an empty mapping).
inline constexpr Section kSections[] = {
    {"locale", &UIConfig::Locale, Side::kGlobal, Omit::kYAML},
    {"graph", &UIConfig::Graph, Side::kVault, Omit::kNever},
    {"appearance", &UIConfig::Appearance, Side::kGlobal, Omit::kNever},
    {"panes", &UIConfig::Panes, Side::kGlobal, Omit::kNever},
    {"views", &UIConfig::Views, Side::kGlobal, Omit::kNever},
    {"desktop", &UIConfig::Desktop, Side::kGlobal, Omit::kYAML},
    {"keymap", &UIConfig::Keymap, Side::kGlobal, Omit::kBoth},
    {"last_view", &UIConfig::LastView, Side::kVault, Omit::kNever},
    {"layout", &UIConfig::Layout, Side::kVault, Omit::kBoth},
    {"chat", &UIConfig::Chat, Side::kVault, Omit::kNever},
    {"sidebar", &UIConfig::Sidebar, Side::kVault, Omit::kNever},
    {"sticky", &UIConfig::Sticky, Side::kVault, Omit::kNever},
    {"whiteboard", &UIConfig::Whiteboard, Side::kVault, Omit::kNever},
    {"mindmap", &UIConfig::Mindmap, Side::kVault, Omit::kNever},
    {"sheet", &UIConfig::Sheet, Side::kVault, Omit::kNever},
    {"window", &UIConfig::Window, Side::kVault, Omit::kNever},
    {"doc_view", &UIConfig::DocView, Side::kVault, Omit::kBoth},
};

// Calls f(section, objs.*member...) for each section in file order.
template <typename F, typename... T>
void ForEachSection(F&& f, T&... objs) {
  for (const Section& section : kSections) {
    std::visit([&](auto m) { f(section, (objs.*m)...); }, section.member);
  }
}

// Whether a value counts as empty for the omission rules. A section is
// never empty here: the YAML writer leaves out one that writes no key.
template <typename V>
bool IsEmpty(const V& v) {
  if constexpr (std::is_same_v<V, std::optional<bool>>) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == V{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace qel::uiconfig_fields

#endif  // QEL_MODELS_UICONFIG_FIELDS_H_
