/*
 * Turns a settings request from the front end into a typed update and applies it to the stored
 * settings. ParseUIConfigUpdate reads the sections through one Binder, where a single value of the
 * wrong type refuses the whole body; a section that is absent stays unset. ApplyGlobalUpdate and
 * ApplyVaultUpdate then change the sections that are set, each through its normaliser. Types are
 * strict but values are lenient: one that is out of range or too long is dropped, emptied or
 * replaced by the stored one without an error. The locale is the exception and is refused with an
 * error.
 */
#include "service/vault/uiconfig_normalize.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <type_traits>

#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/uiconfig_fields.h"

namespace qel {

// Shared by ParseLocaleRequest and ApplyGlobalUpdate, so both ways of setting the language fail
// with the same error.
const Error kErrUnsupportedLocale = Error::New("Unsupported locale");

namespace {

using json = nlohmann::json;

// Limits of the values the front end may store.
constexpr size_t kMaxJSONText = 4096;  // view and side-bar layouts
constexpr size_t kMaxLayout = 204800;  // the dock layout
constexpr size_t kMaxKeyText = 64;     // key map name and binding
constexpr size_t kMaxKeymapEntries = 200;
constexpr size_t kMaxModelName = 100;  // bytes
constexpr size_t kMaxExpandedPaths = 2000;
constexpr size_t kMaxStickyName = 80;  // characters
constexpr size_t kMaxStickyNames = 200;
constexpr int64_t kMaxFoldIndex = 199;  // code blocks 0..199
constexpr size_t kMaxFoldText = 4096;
constexpr size_t kMaxStringFolds = 1000;
constexpr size_t kMaxDocViewEntries = 2000;

using uiconfig_fields::Check;
using uiconfig_fields::FieldInfo;
using uiconfig_fields::ForEachField;
using uiconfig_fields::kEdgeKinds;

bool In(std::string_view s, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool IsFlag(std::string_view s) { return s == "on" || s == "off"; }

// Accepts a JSON value of any kind, a bare number included; the text is checked without building a
// value or throwing.
bool IsJSON(std::string_view s) { return json::accept(s); }

// A JSON text of a layout: non-empty, at most `max` bytes, valid.
bool IsJSONText(std::string_view s, size_t max) { return !s.empty() && s.size() <= max && IsJSON(s); }

std::string Trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// A number spelled as the whole text, with an optional sign (std::from_chars
// decimal forms: digits, a fraction, an exponent, inf and nan).
bool ParseNumber(std::string_view s, double* out) {
  // std::from_chars takes no leading plus, so it is removed here. The second test stops "+-5" from
  // passing as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The end must be reached too: "0.5x" parses as 0.5 but stops before the "x" and is refused.
  return ec == std::errc() && end == s.data() + s.size();
}

// A graph threshold: "auto", one of the extra words, or a number in
// [lo, hi] spelled as sent (trimmed); anything else, empty included, "auto".
std::string GraphNumber(std::string_view raw, double lo, double hi,
                        std::initializer_list<std::string_view> words = {}) {
  std::string s = Trimmed(raw);
  if (std::find(words.begin(), words.end(), s) != words.end()) return s;
  double v = 0;
  // The text is returned, not the number, so " 0.50 " stays "0.50". A NaN fails both comparisons
  // and an infinity fails one, so they end as "auto".
  if (ParseNumber(s, &v) && v >= lo && v <= hi) return s;
  return "auto";
}

// The cleaned path, or "" when the rule refuses it.
std::string CleanPath(std::string_view p, const RelPathRule& rule) {
  // Without a rule each path is refused, so a caller that passes nullptr gets "" for it.
  if (p.empty() || !rule) return {};
  Result<std::string> clean = rule(p);
  return clean.ok() ? *clean : std::string();
}

std::vector<std::string> CleanPaths(const std::vector<std::string>& paths, const RelPathRule& rule) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // The limit counts the paths kept; refused ones take up no room.
    if (out.size() >= kMaxExpandedPaths) break;
    std::string clean = CleanPath(p, rule);
    if (!clean.empty()) out.push_back(std::move(clean));
  }
  return out;
}

std::vector<int64_t> FoldIndexes(const std::vector<int64_t>& list) {
  std::bitset<kMaxFoldIndex + 1> seen;
  std::vector<int64_t> out;
  for (int64_t i : list) {
    // The range test has to come first, because the bitset has no place for a negative or larger
    // index. The request's order is kept: 3, 200, 3, -1, 0 becomes 3, 0.
    if (i < 0 || i > kMaxFoldIndex || seen[static_cast<size_t>(i)]) continue;
    seen[static_cast<size_t>(i)] = true;
    out.push_back(i);
  }
  return out;
}

// --- The checks of the field tables -----------------------------------------------

// The request's value as its field's check keeps it; nullopt when refused.
std::optional<std::string> Checked(const Check& c, const std::string& v, const RelPathRule& rule) {
  if (c.kind == Check::kOneOf && !In(v, c.set)) return std::nullopt;
  if (c.kind == Check::kJSONText && !IsJSONText(v, kMaxJSONText)) return std::nullopt;
  // A refused path comes back as "", not as nullopt. Merged would therefore clear a path field
  // instead of keeping the stored one, so path fields belong in sections that go through Replaced
  // with a rule.
  if (c.kind == Check::kPath) return CleanPath(v, rule);
  return v;
}
std::optional<std::vector<std::string>> Checked(const Check& c, const std::vector<std::string>& v,
                                                const RelPathRule& rule) {
  if (c.kind == Check::kPaths) return CleanPaths(v, rule);
  return v;
}
// Takes the field types that have no check, such as an optional flag or a list of integers.
// Arithmetic types match this template as well, but the constrained one below is preferred for
// them.
template <typename V>
std::optional<V> Checked(const Check&, const V& v, const RelPathRule&) {
  return v;
}
template <typename N>
requires std::is_arithmetic_v<N> std::optional<N> Checked(const Check& c, const N& v, const RelPathRule&) {
  if constexpr (!std::is_same_v<N, bool>) {
    const N lo = static_cast<N>(c.lo), hi = static_cast<N>(c.hi);
    if (c.kind == Check::kRange && !(v >= lo && v <= hi)) return std::nullopt;
    // Zero and negative values are refused, not raised to the lower bound. With bounds 200 and
    // 600, 50 becomes 200 and 900 becomes 600, while 0 gives nullopt, for which Merged keeps the
    // stored value.
    if (c.kind == Check::kClamp) return v > 0 ? std::optional<N>(std::clamp(v, lo, hi)) : std::nullopt;
  }
  return v;
}

// A section replaced by the request: a refused value becomes empty.
template <typename S>
S Replaced(const S& req, const RelPathRule& rule) {
  S out;
  // The empty value is that of the field's type ("" or 0 or false), not a default that S may give
  // the field.
  ForEachField<S>([&](const FieldInfo& f, auto& o,
                      const auto& r) { o = Checked(f.check, r, rule).value_or(std::decay_t<decltype(o)>{}); },
                  out, req);
  return out;
}

// A section merged field by field: a refused value keeps the stored one.
template <typename S>
S Merged(const S& stored, const S& req) {
  // A member missing from the request arrives here as the field's default in S. The stored value
  // survives only if the field's check refuses that default; otherwise the default overwrites it.
  S out = stored;
  ForEachField<S>(
      [&](const FieldInfo& f, auto& o, const auto& r) {
        if (auto v = Checked(f.check, r, nullptr)) o = std::move(*v);
      },
      out, req);
  return out;
}

// --- Strict binding of the request body ---------------------------------------

// Reads members of JSON objects into typed fields; the first member of the
// wrong type marks the whole body bad. A null member counts as absent.
class Binder {
 public:
  // To be asked once all members are read: reading goes on after a failure, and the fields filled
  // by then are not to be used if this is false.
  bool ok() const { return ok_; }

  // The member, or null when absent or JSON null.
  static const json* Member(const json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    // The pointer leads into obj, so the parsed body must outlive its use.
    return &*it;
  }
  // The member when it is an object; null when absent; fails otherwise.
  const json* Object(const json& obj, std::string_view key) {
    const json* v = Member(obj, key);
    // The null returned by Fail makes the caller skip the section as if it were absent; the
    // failure shows in ok() alone.
    if (v && !v->is_object()) return Fail();
    return v;
  }

  void Str(const json& obj, std::string_view key, std::string& out) {
    if (const json* v = Member(obj, key)) StrValue(*v, out);
  }
  void OptStr(const json& obj, std::string_view key, std::optional<std::string>& out) {
    // The optional is set before the type is checked, so after a failure it holds an empty string.
    // That does not matter as long as a bad body is dropped whole.
    if (const json* v = Member(obj, key)) StrValue(*v, out.emplace());
  }
  void Int(const json& obj, std::string_view key, int64_t& out) {
    if (const json* v = Member(obj, key)) IntValue(*v, out);
  }
  void Float(const json& obj, std::string_view key, double& out) {
    if (const json* v = Member(obj, key)) {
      // Integers count as numbers here, so 1 is accepted for a fractional field, whereas IntValue
      // refuses 1.0.
      if (!v->is_number()) return (void)Fail();
      out = v->get<double>();
    }
  }
  void Bool(const json& obj, std::string_view key, bool& out) {
    if (const json* v = Member(obj, key)) {
      if (!v->is_boolean()) return (void)Fail();
      out = v->get<bool>();
    }
  }
  void OptBool(const json& obj, std::string_view key, std::optional<bool>& out) {
    // Tested before the emplace so that an absent flag stays unset and can be told from false.
    if (Member(obj, key)) Bool(obj, key, out.emplace());
  }
  // A null item reads as "" (and as 0 in IntList).
  void StrList(const json& obj, std::string_view key, std::vector<std::string>& out) {
    if (const json* v = Member(obj, key)) StrListValue(*v, out);
  }
  void OptStrList(const json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (const json* v = Member(obj, key)) StrListValue(*v, out.emplace());
  }
  void IntList(const json& obj, std::string_view key, std::vector<int64_t>& out) {
    const json* v = Member(obj, key);
    if (!v) return;
    if (!v->is_array()) return (void)Fail();
    out.clear();
    for (const auto& item : *v) {
      int64_t n = 0;
      if (!item.is_null()) IntValue(item, n);
      out.push_back(n);
    }
  }
  // Unlike the other readers this one takes the object itself, which the caller has already
  // checked with Object().
  void StrMap(const json& v, std::map<std::string, std::string>& out) {
    for (const auto& [k, item] : v.items()) {
      std::string s;
      if (!item.is_null()) StrValue(item, s);
      out[k] = std::move(s);
    }
  }

  // A section of the record's shape, member by member through its table.
  template <typename S>
  void Section(const json& obj, std::string_view key, std::optional<S>& out) {
    const json* o = Object(obj, key);
    if (!o) return;
    // The section is created as soon as its object exists, so "panes": {} gives a set section full
    // of defaults, while a missing "panes" leaves it unset.
    ForEachField<S>([&](const FieldInfo& f, auto& v) { Field(*o, f.key, v); }, out.emplace());
  }

 private:
  const json* Fail() {
    ok_ = false;
    return nullptr;
  }
  // The overload is chosen by the field's type when the table is walked. A field of a new type
  // needs its own overload, or the table no longer compiles.
  void Field(const json& o, std::string_view key, std::string& v) { Str(o, key, v); }
  void Field(const json& o, std::string_view key, int64_t& v) { Int(o, key, v); }
  void Field(const json& o, std::string_view key, double& v) { Float(o, key, v); }
  void Field(const json& o, std::string_view key, bool& v) { Bool(o, key, v); }
  void Field(const json& o, std::string_view key, std::optional<bool>& v) { OptBool(o, key, v); }
  void Field(const json& o, std::string_view key, std::vector<std::string>& v) { StrList(o, key, v); }
  void Field(const json& o, std::string_view key, std::vector<int64_t>& v) { IntList(o, key, v); }

  void StrValue(const json& v, std::string& out) {
    if (!v.is_string()) return (void)Fail();
    out = v.get<std::string>();
  }
  // Integers only: 1.0 and 1e2 are floats and fail.
  void IntValue(const json& v, int64_t& out) {
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this case must come first. 9223372036854775808 is one above the int64_t
    // maximum and fails instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return (void)Fail();
      out = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      out = v.get<int64_t>();
    } else {
      Fail();
    }
  }
  void StrListValue(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return (void)Fail();
    out.clear();
    for (const auto& item : v) {
      std::string s;
      if (!item.is_null()) StrValue(item, s);
      out.push_back(std::move(s));
    }
  }

  bool ok_ = true;
};

void BindAssetLib(Binder& b, const json& o, bool whiteboard, AssetLibUpdate& out) {
  b.OptStr(o, "last", out.Last);
  b.OptStrList(o, "expanded", out.Expanded);
  // The three library sections share one update type. For a mind map or a sheet these two members
  // are not read, so sending them has no effect and is no error.
  if (whiteboard) {
    b.OptStr(o, "sidebar_open", out.SidebarOpen);
    b.OptStr(o, "shapes_dock", out.ShapesDock);
  }
}

bool KeepDocEntry(const DocViewPrefs& d) {
  // An entry for which this is false equals no entry, and UpsertDoc erases it. A new field of
  // DocViewPrefs has to be added here, or an entry that sets nothing else would be lost.
  return d.Raw || d.Wide || !d.HeadingFolded.empty() || !d.TocFolded.empty() || !d.Folded.empty() || !d.Wrapped.empty();
}

// The common part of the four document upserts.
template <typename Set>
void UpsertDoc(DocViewMap& docs, std::string_view raw_path, const RelPathRule& rule, Set set) {
  // The map is keyed by the cleaned path, so different spellings that the rule cleans to one path
  // share an entry. A refused path changes nothing.
  const std::string path = CleanPath(raw_path, rule);
  if (path.empty()) return;
  auto it = docs.find(path);
  // The change is made on a copy, with the parts that `set` leaves alone carried over from the
  // stored entry.
  DocViewPrefs entry = it != docs.end() ? it->second : DocViewPrefs{};
  set(entry);
  if (!KeepDocEntry(entry)) {
    if (it != docs.end()) docs.erase(it);
  } else if (it != docs.end()) {
    it->second = std::move(entry);
  } else if (docs.size() < kMaxDocViewEntries) {
    // A full map takes no new document, but the ones it holds can still be changed or removed.
    docs.emplace(path, std::move(entry));
  }
}

}  // namespace

// The match is exact: "en" and "en-us" are refused.
bool IsSupportedLocale(std::string_view locale) { return locale == "zh-CN" || locale == "en-US"; }

// Names the same sections as ApplyGlobalUpdate, as HasVaultPart does for ApplyVaultUpdate; a new
// section goes into both places. A section that is present but empty counts.
bool UIConfigUpdate::HasGlobalPart() const { return Appearance || Locale || Panes || Views || Desktop || Keymap; }

bool UIConfigUpdate::HasVaultPart() const {
  return Graph || LastView || Layout || Chat || Sidebar || Sticky || Whiteboard || Mindmap || Sheet || DocView ||
         DocFolds || DocHeadingFolds || DocTocFolds || DocWraps;
}

Result<UIConfigUpdate> ParseUIConfigUpdate(std::string_view body) {
  const Error bad = catalog::NewError("api.error.invalid_request_3e64ed");
  // Without exceptions a malformed text gives a discarded value, tested on the next line. Members
  // with unknown names are ignored.
  json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return bad;

  Binder b;
  UIConfigUpdate up;
  b.Section(root, "appearance", up.Appearance);
  b.OptStr(root, "locale", up.Locale);
  b.Section(root, "panes", up.Panes);
  b.Section(root, "views", up.Views);
  b.Section(root, "desktop", up.Desktop);
  if (const json* o = b.Object(root, "keymap")) b.StrMap(*o, up.Keymap.emplace());
  b.Section(root, "graph", up.Graph);
  b.Section(root, "last_view", up.LastView);
  b.OptStr(root, "layout", up.Layout);
  b.Section(root, "chat", up.Chat);
  b.Section(root, "sidebar", up.Sidebar);
  if (const json* o = b.Object(root, "sticky")) {
    StickyUpdate& s = up.Sticky.emplace();
    b.Str(*o, "toolbar", s.Toolbar);
    // Optional, so that an absent list keeps the stored one while an empty list clears it.
    b.OptStrList(*o, "lists", s.Lists);
    b.OptStrList(*o, "list_order", s.ListOrder);
    b.Str(*o, "active", s.Active);
  }
  if (const json* o = b.Object(root, "whiteboard")) BindAssetLib(b, *o, true, up.Whiteboard.emplace());
  if (const json* o = b.Object(root, "mindmap")) BindAssetLib(b, *o, false, up.Mindmap.emplace());
  if (const json* o = b.Object(root, "sheet")) BindAssetLib(b, *o, false, up.Sheet.emplace());
  if (const json* o = b.Object(root, "doc_view")) {
    DocViewUpdate& d = up.DocView.emplace();
    b.Str(*o, "path", d.Path);
    b.Bool(*o, "raw", d.Raw);
    b.Bool(*o, "wide", d.Wide);
  }
  if (const json* o = b.Object(root, "doc_folds")) {
    DocIntListUpdate& d = up.DocFolds.emplace();
    b.Str(*o, "path", d.Path);
    b.IntList(*o, "folded", d.List);
  }
  if (const json* o = b.Object(root, "doc_heading_folds")) {
    DocStringListUpdate& d = up.DocHeadingFolds.emplace();
    b.Str(*o, "path", d.Path);
    b.StrList(*o, "folded", d.List);
  }
  if (const json* o = b.Object(root, "doc_toc_folds")) {
    DocStringListUpdate& d = up.DocTocFolds.emplace();
    b.Str(*o, "path", d.Path);
    b.StrList(*o, "folded", d.List);
  }
  if (const json* o = b.Object(root, "doc_wraps")) {
    DocIntListUpdate& d = up.DocWraps.emplace();
    b.Str(*o, "path", d.Path);
    b.IntList(*o, "wrapped", d.List);
  }
  // One check covers all sections, so an update is never returned with some of its members
  // silently skipped for their type.
  if (!b.ok()) return bad;
  return up;
}

Result<std::string> ParseLocaleRequest(std::string_view body) {
  json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return kErrUnsupportedLocale;
  auto it = root.find("locale");
  // Here null is a refusal, not an absent member, because the language is all that this request
  // carries.
  if (it == root.end() || !it->is_string()) return kErrUnsupportedLocale;
  std::string locale = it->get<std::string>();
  if (!IsSupportedLocale(locale)) return kErrUnsupportedLocale;
  return locale;
}

// --- Normalisers ------------------------------------------------------------------

AppearancePrefs NormalizeAppearance(const AppearancePrefs& req) { return Replaced(req, nullptr); }

// Starts from the stored panes, so a refused width or choice leaves the old one standing, where
// NormalizeAppearance would empty it.
PanePrefs NormalizePanes(const PanePrefs& stored, const PanePrefs& req) { return Merged(stored, req); }

ViewPrefs NormalizeViews(const ViewPrefs& stored, const ViewPrefs& req) { return Merged(stored, req); }

std::map<std::string, std::string> NormalizeKeymap(const std::map<std::string, std::string>& req) {
  std::map<std::string, std::string> out;
  for (const auto& [raw_name, raw_keys] : req) {
    if (out.size() >= kMaxKeymapEntries) break;
    std::string name = Trimmed(raw_name);
    std::string keys = Trimmed(raw_keys);
    // Names and bindings that are too long are skipped, not cut. The sizes are in bytes and taken
    // after trimming.
    if (name.empty() || keys.empty() || name.size() > kMaxKeyText || keys.size() > kMaxKeyText) continue;
    // Two names can become equal by trimming. emplace keeps the first in the map's order: of " a"
    // and "a" the entry of " a" wins, since the space sorts first.
    out.emplace(std::move(name), std::move(keys));
  }
  return out;
}

GraphPrefs NormalizeGraphPrefs(const GraphPrefs& req) {
  GraphPrefs out;
  // The condition covers both sides of the "or": 0 and 7 to 365 are kept, while 3 or 400 becomes
  // 0.
  out.Days = req.Days == 0 || (req.Days >= 7 && req.Days <= 365) ? req.Days : 0;
  out.Semantic = GraphNumber(req.Semantic, 0.3, 0.9, {"auto"});
  out.Merge = GraphNumber(req.Merge, 0.8, 0.98, {"auto", "off"});
  out.Gravity = GraphNumber(req.Gravity, 0, 1, {"auto"});
  out.Charge = GraphNumber(req.Charge, -2000, 0, {"auto"});
  out.MaxNodes = req.MaxNodes >= 10 && req.MaxNodes <= 2000 ? req.MaxNodes : 0;
  std::set<std::string> named;
  for (const auto& kind : req.Hidden) named.insert(Trimmed(kind));
  // Walking the known kinds instead of the request gives a fixed order and drops duplicates and
  // unknown names.
  for (std::string_view kind : kEdgeKinds) {
    if (named.count(std::string(kind))) out.Hidden.emplace_back(kind);
  }
  return out;
}

LastView NormalizeLastView(const LastView& req, const RelPathRule& rel_path) { return Replaced(req, rel_path); }

std::string NormalizeLayout(std::string_view layout) {
  // The size is tested first, so an oversized text is not parsed. It is dropped whole, since a cut
  // layout would no longer be valid JSON.
  if (layout.size() <= kMaxLayout && IsJSON(layout)) return std::string(layout);
  return {};
}

ChatState NormalizeChatState(const ChatState& req, const RelPathRule& rel_path) {
  ChatState out;
  out.Open = req.Open;
  out.CtrlEnterSend = req.CtrlEnterSend;
  out.ConversationID = req.ConversationID > 0 ? req.ConversationID : 0;
  out.Doc = CleanPath(req.Doc, rel_path);
  out.Model = Trimmed(req.Model);
  // "auto" is stored as the empty name, so the two mean the same afterwards. A name over the limit
  // is cleared as well, not shortened.
  if (out.Model == "auto" || out.Model.size() > kMaxModelName) out.Model.clear();
  return out;
}

SidebarState NormalizeSidebar(const SidebarState& req, const RelPathRule& rel_path) { return Replaced(req, rel_path); }

StickyState NormalizeSticky(const StickyState& stored, const StickyUpdate& req) {
  StickyState out = stored;
  // Anything but "on" or "off" keeps the stored flag, which includes the empty text of a request
  // without a toolbar.
  if (IsFlag(req.Toolbar)) out.Toolbar = req.Toolbar;
  if (req.Lists) out.Lists = NormalizeStickyListOrder(*req.Lists);
  if (req.ListOrder) out.ListOrder = NormalizeStickyListOrder(*req.ListOrder);
  std::string_view active = utf8::TrimSpace(req.Active);
  // A blank name keeps the stored active list, so a request cannot clear it.
  if (!active.empty()) out.Active = utf8::TruncateRunes(active, kMaxStickyName);
  return out;
}

std::vector<std::string> NormalizeStickyListOrder(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : names) {
    if (out.size() >= kMaxStickyNames) break;
    // Cut before the duplicate test, so two names that agree in their first 80 characters become
    // one entry, at the place of the first.
    std::string name = utf8::TruncateRunes(utf8::TrimSpace(raw), kMaxStickyName);
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

AssetLibState NormalizeAssetLib(const AssetLibState& stored, const AssetLibUpdate& req, const RelPathRule& rel_path) {
  AssetLibState out = stored;
  // An absent member keeps the stored path, but a path that is sent and refused clears it.
  if (req.Last) out.Last = CleanPath(*req.Last, rel_path);
  if (req.Expanded) out.Expanded = CleanPaths(*req.Expanded, rel_path);
  return out;
}

WhiteboardState NormalizeWhiteboard(const WhiteboardState& stored, const AssetLibUpdate& req,
                                    const RelPathRule& rel_path) {
  WhiteboardState out = stored;
  out.Lib = NormalizeAssetLib(stored.Lib, req, rel_path);
  // Three outcomes: absent keeps the stored text, valid JSON replaces it, and an empty, oversized
  // or malformed text clears it.
  if (req.SidebarOpen) out.SidebarOpen = IsJSONText(*req.SidebarOpen, kMaxJSONText) ? *req.SidebarOpen : "";
  if (req.ShapesDock) out.ShapesDock = IsJSONText(*req.ShapesDock, kMaxJSONText) ? *req.ShapesDock : "";
  return out;
}

void UpsertDocView(DocViewMap& docs, const DocViewUpdate& req, const RelPathRule& rel_path) {
  UpsertDoc(docs, req.Path, rel_path, [&](DocViewPrefs& d) {
    // Both flags are replaced together, so one the request omits takes its default. With both off
    // and no folds or wraps left, the whole entry goes.
    d.Raw = req.Raw;
    d.Wide = req.Wide;
  });
}

void UpsertDocFolds(DocViewMap& docs, const DocIntListUpdate& req, const RelPathRule& rel_path) {
  UpsertDoc(docs, req.Path, rel_path, [&](DocViewPrefs& d) { d.Folded = FoldIndexes(req.List); });
}

void UpsertDocStringFolds(DocViewMap& docs, const DocStringListUpdate& req, DocStringFolds which,
                          const RelPathRule& rel_path) {
  UpsertDoc(docs, req.Path, rel_path, [&](DocViewPrefs& d) {
    std::vector<std::string> keys;
    // The views point into req.List, which stays put. Views of the strings in `keys` could dangle
    // when that vector grows.
    std::set<std::string_view> seen;
    for (const auto& k : req.List) {
      if (keys.size() >= kMaxStringFolds) break;
      if (k.empty() || k.size() > kMaxFoldText || !seen.insert(k).second) continue;
      keys.push_back(k);
    }
    (which == DocStringFolds::kHeading ? d.HeadingFolded : d.TocFolded) = std::move(keys);
  });
}

void UpsertDocWraps(DocViewMap& docs, const DocIntListUpdate& req, const RelPathRule& rel_path) {
  UpsertDoc(docs, req.Path, rel_path, [&](DocViewPrefs& d) { d.Wrapped = FoldIndexes(req.List); });
}

// --- Whole updates -------------------------------------------------------------------

Error ApplyGlobalUpdate(UIConfig& global, const UIConfigUpdate& up) {
  // Checked first: a refused language saves nothing of the request.
  if (up.Locale && !IsSupportedLocale(*up.Locale)) return kErrUnsupportedLocale;
  if (up.Appearance) global.Appearance = NormalizeAppearance(*up.Appearance);
  if (up.Locale) global.Locale = *up.Locale;
  // Panes and views are merged into the stored sections, while appearance and the key map are
  // replaced whole by the request.
  if (up.Panes) global.Panes = NormalizePanes(global.Panes, *up.Panes);
  if (up.Views) global.Views = NormalizeViews(global.Views, *up.Views);
  if (up.Desktop) global.Desktop = *up.Desktop;
  if (up.Keymap) global.Keymap = NormalizeKeymap(*up.Keymap);
  return {};
}

void ApplyVaultUpdate(UIConfig& vault, const UIConfigUpdate& up, const RelPathRule& rel_path) {
  // Nothing from here on can fail: refused values were given a fallback by their normaliser, so
  // there is no error to return.
  if (up.Graph) vault.Graph = NormalizeGraphPrefs(*up.Graph);
  if (up.LastView) vault.LastView = NormalizeLastView(*up.LastView, rel_path);
  if (up.Layout) vault.Layout = NormalizeLayout(*up.Layout);
  if (up.Chat) vault.Chat = NormalizeChatState(*up.Chat, rel_path);
  if (up.Sidebar) vault.Sidebar = NormalizeSidebar(*up.Sidebar, rel_path);
  if (up.Sticky) vault.Sticky = NormalizeSticky(vault.Sticky, *up.Sticky);
  if (up.Whiteboard) vault.Whiteboard = NormalizeWhiteboard(vault.Whiteboard, *up.Whiteboard, rel_path);
  if (up.Mindmap) vault.Mindmap = NormalizeAssetLib(vault.Mindmap, *up.Mindmap, rel_path);
  if (up.Sheet) vault.Sheet = NormalizeAssetLib(vault.Sheet, *up.Sheet, rel_path);
  // The five document updates share one map and each sets its own part of the entry. If this one
  // empties an entry and erases it, a later one in the same request can create it again.
  if (up.DocView) UpsertDocView(vault.DocView, *up.DocView, rel_path);
  if (up.DocFolds) UpsertDocFolds(vault.DocView, *up.DocFolds, rel_path);
  if (up.DocHeadingFolds) {
    UpsertDocStringFolds(vault.DocView, *up.DocHeadingFolds, DocStringFolds::kHeading, rel_path);
  }
  if (up.DocTocFolds) UpsertDocStringFolds(vault.DocView, *up.DocTocFolds, DocStringFolds::kToc, rel_path);
  if (up.DocWraps) UpsertDocWraps(vault.DocView, *up.DocWraps, rel_path);
}

}  // namespace qel
