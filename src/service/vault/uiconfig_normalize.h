// Partial updates of the UI preferences: the request body of the
// preferences API, the checks every value passes, and their application to
// the stored records (models/uiconfig.h).
//
// Validation is defensive: a bad value never fails an update, it is dropped,
// cleared or clamped. Only a body of the wrong shape (ParseUIConfigUpdate)
// or a language other than "zh-CN" / "en-US" is refused.
//
// Everything here is a pure function: the caller loads the files, holds
// UIConfigMutex() across load, apply and save, and writes the results.
//
//   Result<UIConfigUpdate> up = ParseUIConfigUpdate(body);      // 400 on error
//   std::unique_lock lock(UIConfigMutex());
//   if (up->HasGlobalPart()) {
//     UIConfig global = LoadGlobalUIConfigForSave();
//     if (Error err = ApplyGlobalUpdate(global, *up)) ...       // 400, nothing saved
//     ... SaveUIConfig(UIConfigPath(), global) ...
//   }
//   if (up->HasVaultPart()) {
//     UIConfig vault = LoadUIConfig(VaultUIConfigPath());
//     ApplyVaultUpdate(vault, *up, SafeRelPath);
//     ... SaveUIConfig(VaultUIConfigPath(), vault) ...
//   }
#ifndef QEL_SERVICE_VAULT_UICONFIG_NORMALIZE_H_
#define QEL_SERVICE_VAULT_UICONFIG_NORMALIZE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/uiconfig.h"

namespace qel {

// The vault path rule (SafeRelPath): the canonical vault-relative form of a
// path as sent, or an error when it is refused. Passed in so that these
// functions stay free of the open vault.
using RelPathRule = std::function<Result<std::string>(std::string_view)>;

// The refusal of a language: fixed text "Unsupported locale", the same in
// both languages (no message id).
extern const Error kErrUnsupportedLocale;

// Exactly "zh-CN" or "en-US".
bool IsSupportedLocale(std::string_view locale);

// --- Request shapes -------------------------------------------------------------

// `sticky`: merged into the stored state.
struct StickyUpdate {
  std::string Toolbar;                                // toolbar
  std::optional<std::vector<std::string>> Lists;      // lists (present also when empty)
  std::optional<std::vector<std::string>> ListOrder;  // list_order
  std::string Active;                                 // active
};

// `whiteboard`, `mindmap`, `sheet`: absent members keep the stored values.
// SidebarOpen and ShapesDock are read for `whiteboard` only.
struct AssetLibUpdate {
  std::optional<std::string> Last;                   // last
  std::optional<std::vector<std::string>> Expanded;  // expanded
  std::optional<std::string> SidebarOpen;            // sidebar_open
  std::optional<std::string> ShapesDock;             // shapes_dock
};

// `doc_view`: {path, raw, wide}.
struct DocViewUpdate {
  std::string Path;
  bool Raw = false;
  bool Wide = false;
};
// `doc_folds` {path, folded} and `doc_wraps` {path, wrapped}.
struct DocIntListUpdate {
  std::string Path;
  std::vector<int64_t> List;
};
// `doc_heading_folds` and `doc_toc_folds`: {path, folded}.
struct DocStringListUpdate {
  std::string Path;
  std::vector<std::string> List;
};

// The body of POST /api/config/ui. An absent (or null) member leaves its
// part untouched; `window` cannot be set this way.
struct UIConfigUpdate {
  // Global part.
  std::optional<AppearancePrefs> Appearance;
  std::optional<std::string> Locale;
  std::optional<PanePrefs> Panes;
  std::optional<ViewPrefs> Views;
  std::optional<DesktopPrefs> Desktop;
  std::optional<std::map<std::string, std::string>> Keymap;
  // Vault part.
  std::optional<GraphPrefs> Graph;
  std::optional<qel::LastView> LastView;
  std::optional<std::string> Layout;
  std::optional<ChatState> Chat;
  std::optional<SidebarState> Sidebar;
  std::optional<StickyUpdate> Sticky;
  std::optional<AssetLibUpdate> Whiteboard;
  std::optional<AssetLibUpdate> Mindmap;
  std::optional<AssetLibUpdate> Sheet;
  std::optional<DocViewUpdate> DocView;
  std::optional<DocIntListUpdate> DocFolds;
  std::optional<DocStringListUpdate> DocHeadingFolds;
  std::optional<DocStringListUpdate> DocTocFolds;
  std::optional<DocIntListUpdate> DocWraps;

  // Any of appearance, locale, panes, views, desktop, keymap.
  bool HasGlobalPart() const;
  // Any of graph ... doc_wraps.
  bool HasVaultPart() const;
};

// Decodes the body strictly: it must be one JSON object; a known member of
// the wrong type (a float or a string for an integer, a number for a text,
// anything but an object for a section) fails; unknown members are ignored.
// The error is the catalogue's "api.error.invalid_request_3e64ed".
Result<UIConfigUpdate> ParseUIConfigUpdate(std::string_view body);

// The body of POST /api/setup/locale, {"locale": text}: the language, or
// kErrUnsupportedLocale when the body does not decode or names another.
Result<std::string> ParseLocaleRequest(std::string_view body);

// --- Normalisers ------------------------------------------------------------------

// The sections checked value by value through the checks of their field
// tables (models/uiconfig_fields.h). Replaced: a refused value becomes
// empty. Merged: a refused value (an empty one, a pane size <= 0) keeps the
// stored one.
AppearancePrefs NormalizeAppearance(const AppearancePrefs& req);                      // replaced
PanePrefs NormalizePanes(const PanePrefs& stored, const PanePrefs& req);              // merged
ViewPrefs NormalizeViews(const ViewPrefs& stored, const ViewPrefs& req);              // merged
LastView NormalizeLastView(const LastView& req, const RelPathRule& rel_path);         // replaced
SidebarState NormalizeSidebar(const SidebarState& req, const RelPathRule& rel_path);  // replaced

// Names and bindings trimmed; an entry is kept when both are non-empty and
// at most 64 bytes. At most 200 entries: the first in name order.
std::map<std::string, std::string> NormalizeKeymap(const std::map<std::string, std::string>& req);

// Replaces the section: days 0 or 7..365 (else 0); semantic "auto" or a
// number in 0.3..0.9; merge "auto", "off" or a number in 0.8..0.98; gravity
// "auto" or 0..1; charge "auto" or -2000..0 (texts trimmed, empty or out of
// range = "auto", a kept number keeps its spelling); max_nodes 10..2000
// (else 0); hidden = the known edge kinds named, once each, in set order.
GraphPrefs NormalizeGraphPrefs(const GraphPrefs& req);
// Kept when valid JSON of at most 204800 bytes, else empty.
std::string NormalizeLayout(std::string_view layout);
// open and ctrl_enter_send as given, conversation_id when positive, doc
// cleaned by the path rule, model trimmed and cleared when "auto" or longer
// than 100 bytes.
ChatState NormalizeChatState(const ChatState& req, const RelPathRule& rel_path);
// Merge: toolbar when a flag, lists / list_order when present, active when
// non-empty after trimming (cut to 80 characters).
StickyState NormalizeSticky(const StickyState& stored, const StickyUpdate& req);
// Names trimmed and cut to 80 characters; empty names and repeats dropped;
// at most 200, in request order.
std::vector<std::string> NormalizeStickyListOrder(const std::vector<std::string>& names);
// last / expanded when present (cleaned, refused paths dropped, at most
// 2000); absent members keep the stored values.
AssetLibState NormalizeAssetLib(const AssetLibState& stored, const AssetLibUpdate& req, const RelPathRule& rel_path);
// NormalizeAssetLib plus sidebar_open and shapes_dock: when present, kept
// when non-empty, valid JSON and at most 4096 bytes, else cleared.
WhiteboardState NormalizeWhiteboard(const WhiteboardState& stored, const AssetLibUpdate& req,
                                    const RelPathRule& rel_path);

// Per-document entries. Each cleans the path (a refused or empty path does
// nothing), takes the stored entry or an empty one, sets its part, and then
// stores the entry when raw or wide is set or any list is non-empty (a new
// path only while fewer than 2000 are stored), else removes it.
using DocViewMap = std::map<std::string, DocViewPrefs>;
// raw and wide.
void UpsertDocView(DocViewMap& docs, const DocViewUpdate& req, const RelPathRule& rel_path);
// folded: the integers in 0..199, once each, in request order.
void UpsertDocFolds(DocViewMap& docs, const DocIntListUpdate& req, const RelPathRule& rel_path);
enum class DocStringFolds { kHeading, kToc };
// heading_folded or toc_folded: the texts of 1..4096 bytes, once each, at
// most 1000, in request order.
void UpsertDocStringFolds(DocViewMap& docs, const DocStringListUpdate& req, DocStringFolds which,
                          const RelPathRule& rel_path);
// wrapped: the integers in 0..199, once each, in request order.
void UpsertDocWraps(DocViewMap& docs, const DocIntListUpdate& req, const RelPathRule& rel_path);

// --- Whole updates -------------------------------------------------------------------

// Applies the global part to the global record (from
// LoadGlobalUIConfigForSave): appearance replaced, locale set, panes and
// views merged, desktop set, keymap replaced. A locale other than "zh-CN" /
// "en-US" returns kErrUnsupportedLocale and leaves `global` unchanged.
Error ApplyGlobalUpdate(UIConfig& global, const UIConfigUpdate& update);

// Applies the vault part to the vault record, in the order graph,
// last_view, layout, chat, sidebar, sticky, whiteboard, mindmap, sheet,
// doc_view, doc_folds, doc_heading_folds, doc_toc_folds, doc_wraps.
void ApplyVaultUpdate(UIConfig& vault, const UIConfigUpdate& update, const RelPathRule& rel_path);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_UICONFIG_NORMALIZE_H_
