// UI preferences: the UIConfig record, its two YAML files and the lock that
// serialises changes to them.
//
// The front end keeps its preferences on the backend because the desktop
// shell serves every launch on a new port, so browser storage starts empty
// each time. One record is stored in two files:
//   global  UIConfigPath()       locale, appearance, panes, views, desktop,
//                                keymap (what belongs to the user here)
//   vault   VaultUIConfigPath()  graph, last_view, layout, chat, sidebar,
//                                sticky, whiteboard, mindmap, sheet, window,
//                                doc_view (what belongs to one vault)
// Both files hold a whole record; each side reads and writes only its own
// sections. A vault file written before any global file existed also holds
// global sections: they count only while there is no global file. Nothing
// is cached: every read goes to the files.
//
// The YAML and JSON key of every field is the same; the comments give it.
// The keys, omission rules, sides and checks that the code follows are the
// field tables of models/uiconfig_fields.h.
#ifndef QEL_MODELS_UICONFIG_H_
#define QEL_MODELS_UICONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

// Topic-graph settings. Every key is always written but `hidden`, which is
// omitted when empty. A zero record is what a request starts from; the
// defaults of a missing file are in DefaultGraphPrefs().
struct GraphPrefs {
  int64_t Days = 0;                 // days: time window, 0 = no limit
  std::string Semantic;             // semantic: "auto" or a number
  std::string Merge;                // merge: "auto", "off" or a number
  std::string Gravity;              // gravity: "auto" or a number
  std::string Charge;               // charge: "auto" or a number
  int64_t MaxNodes = 0;             // max_nodes
  std::vector<std::string> Hidden;  // hidden: edge kinds "ref", "cotag", "sem", "co"
  bool operator==(const GraphPrefs&) const = default;
};

// Look of the pages. All omitted when empty, except locate_on_select, which
// is always written.
struct AppearancePrefs {
  std::string Theme;            // theme
  std::string Font;             // font
  double FontScale = 0;         // font_scale
  std::string Toc;              // toc: "on"/"off", the outline pane
  bool LocateOnSelect = false;  // locate_on_select
  std::string EditorToolbar;    // editor_toolbar: "on"/"off"
  bool operator==(const AppearancePrefs&) const = default;
};

// Pane sizes in pixels; all omitted when zero.
struct PanePrefs {
  int64_t Sidebar = 0;        // sidebar
  int64_t AI = 0;             // ai
  int64_t Toc = 0;            // toc
  int64_t WBLibrary = 0;      // wb_library
  double RawSplit = 0;        // raw_split: percent of the source pane
  int64_t StickyArchive = 0;  // sticky_archive: height
  bool operator==(const PanePrefs&) const = default;
};

// View flags ("on"/"off") and panel layouts (JSON texts); all omitted when
// empty.
struct ViewPrefs {
  std::string WBSections;         // wb_sections
  std::string WBHeights;          // wb_heights
  std::string MMSections;         // mm_sections
  std::string MMHeights;          // mm_heights
  std::string SHSections;         // sh_sections
  std::string SHHeights;          // sh_heights
  std::string WBToolbar;          // wb_toolbar (flag)
  std::string StickyLayout;       // sticky_layout: "free" or "grid"
  std::string StickyArchiveOpen;  // sticky_archive_open (flag)
  std::string TextSearch;         // text_search
  std::string TextSearchTree;     // text_search_tree (flag)
  std::string DocMetaCollapsed;   // doc_meta_collapsed (flag)
  std::string RecentEmoji;        // recent_emoji
  std::string RecentColors;       // recent_colors
  std::string RecentBgColors;     // recent_bg_colors
  std::string VaultHint;          // vault_hint (flag)
  bool operator==(const ViewPrefs&) const = default;
};

// Desktop behaviour. The whole section is omitted from YAML when empty.
struct DesktopPrefs {
  bool OpenVaultInNewWindow = false;  // open_vault_in_new_window
  bool operator==(const DesktopPrefs&) const = default;
};

// What was open last; both omitted when empty.
struct LastView {
  std::string EditPath;  // edit_path: document open in the editor
  std::string File;      // file: file shown
  bool operator==(const LastView&) const = default;
};

// Chat panel state; all omitted when empty.
struct ChatState {
  bool Open = false;                  // open
  int64_t ConversationID = 0;         // conversation_id
  std::string Doc;                    // doc: chat link of the attached item
  std::string Model;                  // model
  std::optional<bool> CtrlEnterSend;  // ctrl_enter_send: absent = default (send)
  bool operator==(const ChatState&) const = default;
};

// Side bar state; all omitted when empty.
struct SidebarState {
  std::vector<std::string> Expanded;  // expanded: open folders of the tree
  std::string View;                   // view: "explorer", "search", "whiteboard", ...
  std::string Visible;                // visible (flag)
  std::string Sections;               // sections (JSON text)
  std::string SectionVis;             // section_vis (JSON text)
  std::string SectionHeights;         // section_heights (JSON text)
  std::string ActivityBar;            // activity_bar (JSON text)
  bool operator==(const SidebarState&) const = default;
};

// Sticky wall state; all omitted when empty.
struct StickyState {
  std::string Toolbar;                 // toolbar (flag)
  std::vector<std::string> Lists;      // lists
  std::vector<std::string> ListOrder;  // list_order
  std::string Active;                  // active
  bool operator==(const StickyState&) const = default;
};

// An asset library's tree state; both omitted when empty.
struct AssetLibState {
  std::string Last;                   // last: item opened last
  std::vector<std::string> Expanded;  // expanded: open folders
  bool operator==(const AssetLibState&) const = default;
};

// The whiteboard library: the two keys of AssetLibState at this level, then
// the shape panel's state (JSON texts, omitted when empty).
struct WhiteboardState {
  AssetLibState Lib;        // last, expanded
  std::string SidebarOpen;  // sidebar_open
  std::string ShapesDock;   // shapes_dock
  bool operator==(const WhiteboardState&) const = default;
};

// Main window geometry, written only by the desktop shell. x and y are
// always written; width and height omitted when zero, maximised when false.
struct WindowPrefs {
  int64_t X = 0;           // x
  int64_t Y = 0;           // y
  int64_t Width = 0;       // width
  int64_t Height = 0;      // height
  bool Maximised = false;  // maximised
  bool operator==(const WindowPrefs&) const = default;
};

// Per-document view state. The lists are omitted when empty (YAML and
// JSON); raw and wide are omitted when false in YAML only.
struct DocViewPrefs {
  std::vector<std::string> HeadingFolded;  // heading_folded
  std::vector<std::string> TocFolded;      // toc_folded
  bool Raw = false;                        // raw: shown as Markdown source
  bool Wide = false;                       // wide: wide reading column
  std::vector<int64_t> Folded;             // folded: folded code blocks
  std::vector<int64_t> Wrapped;            // wrapped: wrapped code blocks
  bool operator==(const DocViewPrefs&) const = default;
};

// The whole record, in the key order of the files. G = global section,
// V = vault section.
struct UIConfig {
  std::string Locale;                           // locale (G), omitted when empty
  GraphPrefs Graph;                             // graph (V)
  AppearancePrefs Appearance;                   // appearance (G)
  PanePrefs Panes;                              // panes (G)
  ViewPrefs Views;                              // views (G)
  DesktopPrefs Desktop;                         // desktop (G), omitted when empty
  std::map<std::string, std::string> Keymap;    // keymap (G): action -> keys; omitted when empty, also in JSON
  qel::LastView LastView;                       // last_view (V)
  std::string Layout;                           // layout (V): dock layout JSON; omitted when empty, also in JSON
  ChatState Chat;                               // chat (V)
  SidebarState Sidebar;                         // sidebar (V)
  StickyState Sticky;                           // sticky (V)
  WhiteboardState Whiteboard;                   // whiteboard (V)
  AssetLibState Mindmap;                        // mindmap (V)
  AssetLibState Sheet;                          // sheet (V)
  WindowPrefs Window;                           // window (V)
  std::map<std::string, DocViewPrefs> DocView;  // doc_view (V): path -> state; omitted when empty, also in JSON
  bool operator==(const UIConfig&) const = default;
};

// days 0, semantic "auto", merge "0.93", gravity "0.22", charge "-140",
// max_nodes 500, nothing hidden.
GraphPrefs DefaultGraphPrefs();
// Every field empty, zero or false but the graph, which has its defaults.
UIConfig DefaultUIConfig();

// Copies the global sections (side G of the section table: locale,
// appearance, panes, views, desktop, keymap) whole from `from` into `to`,
// empty ones included.
void CopyGlobalSections(const UIConfig& from, UIConfig& to);
// Copies the vault sections (graph, last_view, layout, chat, sidebar,
// sticky, whiteboard, mindmap, sheet, window, doc_view) whole.
void CopyVaultSections(const UIConfig& from, UIConfig& to);

// --- Files ------------------------------------------------------------------

// The record in a file. Never fails: a missing, unreadable or malformed file
// reads as DefaultUIConfig(). Keys present replace the defaults, keys absent
// keep them; a file that does not decode as a whole (bad syntax, a value of
// the wrong type, a repeated key) gives the defaults, never a partial record.
UIConfig LoadUIConfig(const std::string& path);
// The same, telling a damaged file apart: the defaults when the file does
// not exist, an error when it exists but cannot be read or decoded. For a
// change of one section, which must not turn a damaged file's other
// sections into the defaults.
Result<UIConfig> ReadUIConfigFile(const std::string& path);

// Writes the record to `path` (mode 0644), creating its folder (0755) when
// missing. The write is atomic: the old file stays whole when it fails.
// Returns the error of creating the folder or of writing.
Error SaveUIConfig(const std::string& path, const UIConfig& cfg);

// The merged record of two files: the vault file's record with the global
// sections replaced by the global file's when that file exists (even when
// its sections are empty). An empty vault path means no vault is open.
UIConfig MergeUIConfigFiles(const std::string& global_path, const std::string& vault_path);

// The global record that an update of global sections starts from: the
// global file, or, while it does not exist, the defaults with the vault
// file's appearance, so that the first global save keeps the vault's look.
UIConfig LoadGlobalUIConfigForSave(const std::string& global_path, const std::string& vault_path);
UIConfig LoadGlobalUIConfigForSave();

// Writes the global sections of `cfg` into the global file and its vault
// sections into the vault file, each file keeping its other sections. With
// no vault (empty vault path) only the global file is written. Stops at the
// first failure.
Error SaveSplitUIConfig(const std::string& global_path, const std::string& vault_path, const UIConfig& cfg);
Error SaveSplitUIConfig(const UIConfig& cfg);

// The process-wide lock of the two files (uiConfigMu). Every
// read-modify-write of either file by the API, the setup screen (the
// open-in-new-window check) and the desktop shell (window geometry) holds it
// exclusively; the API's plain read holds it shared. The pages, the request
// locale, the start-up locale and language and the migration do without it.
// Lock order: the vault switch lock (vaultSwitchMu) is taken before this one,
// never while holding it.
std::shared_mutex& UIConfigMutex();

// --- Encodings ----------------------------------------------------------------

// The YAML text of a file: four-space indentation, keys in record order,
// the omission rules above, strings quoted only where a plain scalar would
// read as another type or would not parse back.
std::string EncodeUIConfigYAML(const UIConfig& cfg);
// Decodes a file's text over the defaults; an error when it does not decode.
// An empty document gives the defaults.
Result<UIConfig> DecodeUIConfigYAML(std::string_view text);

// The record as the API replies with it: every key present but keymap,
// layout and doc_view (left out when empty) and the empty lists of a
// doc_view entry; other empty lists and an absent ctrl_enter_send are null.
// Compact, with the HTML-safe escapes of common/jsonutil.h.
std::string UIConfigToJSON(const UIConfig& cfg);

namespace uiconfig_internal {
// Exposed for tests: one string as a YAML scalar (plain, '...' or "...").
std::string YAMLString(std::string_view s);
// Exposed for tests: a number in its shortest form (FormatFloatG of
// common/format.h), with .inf, -.inf and .nan for the special values.
std::string YAMLFloat(double v);
}  // namespace uiconfig_internal

}  // namespace qel

#endif  // QEL_MODELS_UICONFIG_H_
