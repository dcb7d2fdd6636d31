// The YAML form of UIConfig, written: a hand-written emitter (the key order,
// the omission rules, the quoting and the spelling of numbers are fixed, and
// follow what Go's yaml.v3 wrote for these files before). The decoder is in
// uiconfig_yaml_decode.cpp.
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/utf8.h"
#include "models/uiconfig.h"
#include "models/uiconfig_yaml_scalars.h"

namespace qel {

namespace {

// --- Scalars ------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseInt(s, 0, 64): optional sign, then a 0x, 0o or 0b
// prefix, a leading 0 for octal, or decimal digits.
bool ParseGoInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, the floats yaml.v3
// reads from a plain scalar.
bool IsYAMLFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
    if (int_digits == 0 && frac == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool ParseDecimalFloat(std::string_view s, double* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view m : set) {
    if (s == m) return true;
  }
  return false;
}

}  // namespace

namespace uiconfig_internal {

Resolved ResolvePlain(std::string_view s) {
  Resolved r;
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) {
    r.kind = Resolved::kNull;
  } else if (OneOf(s, {"true", "True", "TRUE"})) {
    r.kind = Resolved::kBool;
    r.b = true;
  } else if (OneOf(s, {"false", "False", "FALSE"})) {
    r.kind = Resolved::kBool;
  } else if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.kind = Resolved::kFloat;
    r.f = std::numeric_limits<double>::infinity();
  } else if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    r.kind = Resolved::kFloat;
    r.f = -std::numeric_limits<double>::infinity();
  } else if (OneOf(s, {".nan", ".NaN", ".NAN"})) {
    r.kind = Resolved::kFloat;
    r.f = std::numeric_limits<double>::quiet_NaN();
  } else if (IsDigit(s[0]) || s[0] == '+' || s[0] == '-' || s[0] == '.') {
    std::string plain;
    for (char c : s) {
      if (c != '_') plain.push_back(c);
    }
    if (ParseGoInt(plain, &r.i)) {
      r.kind = Resolved::kInt;
    } else if (IsYAMLFloatSyntax(plain) && ParseDecimalFloat(plain, &r.f)) {
      r.kind = Resolved::kFloat;
    }
  }
  return r;
}

// yaml.v3 quotes these too although they read as strings: YAML 1.1
// booleans and sexagesimal numbers.
bool IsOldBool(std::string_view s) {
  return OneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "n", "N", "no", "No", "NO",
                   "off", "Off", "OFF"});
}
bool OldBoolValue(std::string_view s) {
  return OneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"});
}

}  // namespace uiconfig_internal

namespace {

using uiconfig_internal::IsOldBool;
using uiconfig_internal::Resolved;
using uiconfig_internal::ResolvePlain;

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
    if (i == start || (i - start == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Begins like a date (2006-1-2), which yaml.v3 reads as a timestamp.
bool LooksLikeDate(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && i < 4 && IsDigit(s[i])) ++i;
  if (i != 4 || i >= s.size() || s[i] != '-') return false;
  ++i;
  size_t m = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > m && i - m <= 2 && i < s.size() && s[i] == '-' && i + 1 < s.size() && IsDigit(s[i + 1]);
}

// A plain scalar of this text would not read back as this string.
bool ReadsAsAnotherType(std::string_view s) {
  return ResolvePlain(s).kind != Resolved::kString || IsOldBool(s) || IsBase60(s) ||
         LooksLikeDate(s) || s == "<<";
}

// Characters that only a double-quoted scalar can carry: controls (tab and
// line ends included), DEL, C1 controls, the byte-order mark, the Unicode
// line and paragraph separators and the non-characters U+FFFE and U+FFFF.
bool NeedsEscapes(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0xFEFF || r == 0x2028 || r == 0x2029 ||
         r == 0xFFFE || r == 0xFFFF;
}

// Whether the text may stand as a plain scalar in block context. Stricter
// than YAML requires where that costs nothing but a pair of quotes.
bool PlainAllowed(std::string_view s) {
  if (s.empty()) return false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  const char first = s[0];
  if (std::string_view("#,[]{}&*!|>'\"%@`?:").find(first) != std::string_view::npos) return false;
  if (first == '-' && (s.size() == 1 || s[1] == ' ')) return false;
  if (first == ' ' || s.back() == ' ') return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

void AppendHex(std::string& out, char kind, uint32_t v, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += kind;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t r = utf8::DecodeRune(s.substr(i), &len);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (NeedsEscapes(r)) {
          // U+0085 too: yaml-cpp reads "\N" as a bare byte, "\x85" right.
          if (r <= 0xFF) {
            AppendHex(out, 'x', r, 2);
          } else {
            AppendHex(out, 'u', r, 4);
          }
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// --- Emitter ------------------------------------------------------------------

// Keys longer than this are written in the explicit "? key" form, as
// yaml.v3 (libyaml) does; implicit keys are limited to 1024 characters.
constexpr size_t kMaxSimpleKey = 128;

// One mapping being written at a depth (four spaces per level).
class Block {
 public:
  explicit Block(int depth) : depth_(depth) {}

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

  void Str(std::string_view key, std::string_view v) { Scalar(key, uiconfig_internal::YAMLString(v)); }
  void StrOmit(std::string_view key, std::string_view v) {
    if (!v.empty()) Str(key, v);
  }
  void Int(std::string_view key, int64_t v) { Scalar(key, std::to_string(v)); }
  void IntOmit(std::string_view key, int64_t v) {
    if (v != 0) Int(key, v);
  }
  void FloatOmit(std::string_view key, double v) {
    if (v != 0) Scalar(key, uiconfig_internal::YAMLFloat(v));
  }
  void Bool(std::string_view key, bool v) { Scalar(key, v ? "true" : "false"); }
  void BoolOmit(std::string_view key, bool v) {
    if (v) Bool(key, v);
  }
  void StrListOmit(std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    std::vector<std::string> items;
    for (const auto& s : list) items.push_back(uiconfig_internal::YAMLString(s));
    Sequence(key, items);
  }
  void IntListOmit(std::string_view key, const std::vector<int64_t>& list) {
    if (list.empty()) return;
    std::vector<std::string> items;
    for (int64_t v : list) items.push_back(std::to_string(v));
    Sequence(key, items);
  }
  // A nested mapping built at depth + 1; "key: {}" when it has no entries.
  void Child(std::string_view key, const Block& child) {
    if (child.empty()) {
      Scalar(key, "{}");
    } else {
      Key(key);
      text_ += '\n';
      text_ += child.text();
    }
  }

 private:
  std::string Indent(int depth) const { return std::string(4 * static_cast<size_t>(depth), ' '); }

  // Writes the key and its ":" and leaves the line open.
  void Key(std::string_view key) {
    const std::string pad = Indent(depth_);
    const std::string rendered = uiconfig_internal::YAMLString(key);
    if (key.size() > kMaxSimpleKey) {
      text_ += pad + "? " + rendered + "\n" + pad + ":";
    } else {
      text_ += pad + rendered + ":";
    }
  }
  void Scalar(std::string_view key, const std::string& rendered) {
    Key(key);
    text_ += ' ';
    text_ += rendered;
    text_ += '\n';
  }
  void Sequence(std::string_view key, const std::vector<std::string>& items) {
    Key(key);
    text_ += '\n';
    const std::string pad = Indent(depth_ + 1);
    for (const auto& item : items) text_ += pad + "- " + item + "\n";
  }

  int depth_;
  std::string text_;
};

Block EncodeDocView(const DocViewPrefs& d, int depth) {
  Block b(depth);
  b.StrListOmit("heading_folded", d.HeadingFolded);
  b.StrListOmit("toc_folded", d.TocFolded);
  b.BoolOmit("raw", d.Raw);
  b.BoolOmit("wide", d.Wide);
  b.IntListOmit("folded", d.Folded);
  b.IntListOmit("wrapped", d.Wrapped);
  return b;
}

Block EncodeAssetLib(const AssetLibState& a, int depth) {
  Block b(depth);
  b.StrOmit("last", a.Last);
  b.StrListOmit("expanded", a.Expanded);
  return b;
}

}  // namespace

namespace uiconfig_internal {

std::string YAMLString(std::string_view raw) {
  // A YAML text is UTF-8; invalid bytes could not be written back as they are.
  const std::string s = utf8::Valid(raw) ? std::string(raw) : utf8::ToValid(raw);
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (NeedsEscapes(utf8::DecodeRune(std::string_view(s).substr(i), &len))) return DoubleQuoted(s);
    i += len;
  }
  // yaml.v3 asks for double quotes where the text would read as another
  // type, and falls back to single quotes where YAML syntax forbids a plain
  // scalar.
  if (ReadsAsAnotherType(s)) return DoubleQuoted(s);
  if (!PlainAllowed(s)) return SingleQuoted(s);
  return s;
}

std::string YAMLFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return FormatFloatG(v);
}

}  // namespace uiconfig_internal

std::string EncodeUIConfigYAML(const UIConfig& c) {
  Block top(0);
  top.StrOmit("locale", c.Locale);

  Block graph(1);
  graph.Int("days", c.Graph.Days);
  graph.Str("semantic", c.Graph.Semantic);
  graph.Str("merge", c.Graph.Merge);
  graph.Str("gravity", c.Graph.Gravity);
  graph.Str("charge", c.Graph.Charge);
  graph.Int("max_nodes", c.Graph.MaxNodes);
  graph.StrListOmit("hidden", c.Graph.Hidden);
  top.Child("graph", graph);

  Block appearance(1);
  appearance.StrOmit("theme", c.Appearance.Theme);
  appearance.StrOmit("font", c.Appearance.Font);
  appearance.FloatOmit("font_scale", c.Appearance.FontScale);
  appearance.StrOmit("toc", c.Appearance.Toc);
  appearance.Bool("locate_on_select", c.Appearance.LocateOnSelect);
  appearance.StrOmit("editor_toolbar", c.Appearance.EditorToolbar);
  top.Child("appearance", appearance);

  Block panes(1);
  panes.IntOmit("sidebar", c.Panes.Sidebar);
  panes.IntOmit("ai", c.Panes.AI);
  panes.IntOmit("toc", c.Panes.Toc);
  panes.IntOmit("wb_library", c.Panes.WBLibrary);
  panes.FloatOmit("raw_split", c.Panes.RawSplit);
  panes.IntOmit("sticky_archive", c.Panes.StickyArchive);
  top.Child("panes", panes);

  const ViewPrefs& w = c.Views;
  Block views(1);
  views.StrOmit("wb_sections", w.WBSections);
  views.StrOmit("wb_heights", w.WBHeights);
  views.StrOmit("mm_sections", w.MMSections);
  views.StrOmit("mm_heights", w.MMHeights);
  views.StrOmit("sh_sections", w.SHSections);
  views.StrOmit("sh_heights", w.SHHeights);
  views.StrOmit("wb_toolbar", w.WBToolbar);
  views.StrOmit("sticky_layout", w.StickyLayout);
  views.StrOmit("sticky_archive_open", w.StickyArchiveOpen);
  views.StrOmit("text_search", w.TextSearch);
  views.StrOmit("text_search_tree", w.TextSearchTree);
  views.StrOmit("doc_meta_collapsed", w.DocMetaCollapsed);
  views.StrOmit("recent_emoji", w.RecentEmoji);
  views.StrOmit("recent_colors", w.RecentColors);
  views.StrOmit("recent_bg_colors", w.RecentBgColors);
  views.StrOmit("vault_hint", w.VaultHint);
  top.Child("views", views);

  if (c.Desktop.OpenVaultInNewWindow) {
    Block desktop(1);
    desktop.Bool("open_vault_in_new_window", true);
    top.Child("desktop", desktop);
  }

  if (!c.Keymap.empty()) {
    Block keymap(1);
    for (const auto& [action, keys] : c.Keymap) keymap.Str(action, keys);
    top.Child("keymap", keymap);
  }

  Block last_view(1);
  last_view.StrOmit("edit_path", c.LastView.EditPath);
  last_view.StrOmit("file", c.LastView.File);
  top.Child("last_view", last_view);

  top.StrOmit("layout", c.Layout);

  Block chat(1);
  chat.BoolOmit("open", c.Chat.Open);
  chat.IntOmit("conversation_id", c.Chat.ConversationID);
  chat.StrOmit("doc", c.Chat.Doc);
  chat.StrOmit("model", c.Chat.Model);
  if (c.Chat.CtrlEnterSend) chat.Bool("ctrl_enter_send", *c.Chat.CtrlEnterSend);
  top.Child("chat", chat);

  Block sidebar(1);
  sidebar.StrListOmit("expanded", c.Sidebar.Expanded);
  sidebar.StrOmit("view", c.Sidebar.View);
  sidebar.StrOmit("visible", c.Sidebar.Visible);
  sidebar.StrOmit("sections", c.Sidebar.Sections);
  sidebar.StrOmit("section_vis", c.Sidebar.SectionVis);
  sidebar.StrOmit("section_heights", c.Sidebar.SectionHeights);
  sidebar.StrOmit("activity_bar", c.Sidebar.ActivityBar);
  top.Child("sidebar", sidebar);

  Block sticky(1);
  sticky.StrOmit("toolbar", c.Sticky.Toolbar);
  sticky.StrListOmit("lists", c.Sticky.Lists);
  sticky.StrListOmit("list_order", c.Sticky.ListOrder);
  sticky.StrOmit("active", c.Sticky.Active);
  top.Child("sticky", sticky);

  Block whiteboard = EncodeAssetLib(c.Whiteboard.Lib, 1);
  whiteboard.StrOmit("sidebar_open", c.Whiteboard.SidebarOpen);
  whiteboard.StrOmit("shapes_dock", c.Whiteboard.ShapesDock);
  top.Child("whiteboard", whiteboard);
  top.Child("mindmap", EncodeAssetLib(c.Mindmap, 1));
  top.Child("sheet", EncodeAssetLib(c.Sheet, 1));

  Block window(1);
  window.Int("x", c.Window.X);
  window.Int("y", c.Window.Y);
  window.IntOmit("width", c.Window.Width);
  window.IntOmit("height", c.Window.Height);
  window.BoolOmit("maximised", c.Window.Maximised);
  top.Child("window", window);

  if (!c.DocView.empty()) {
    Block docs(1);
    for (const auto& [path, d] : c.DocView) docs.Child(path, EncodeDocView(d, 2));
    top.Child("doc_view", docs);
  }
  return top.text();
}


}  // namespace qel
