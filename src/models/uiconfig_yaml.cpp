// The YAML form of UIConfig: a hand-written emitter (the key order, the
// omission rules, the quoting and the spelling of numbers are fixed, and
// follow what Go's yaml.v3 wrote for these files before) and a decoder over
// yaml-cpp that applies a file over the defaults the way yaml.v3 decoded it.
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
#include "common/utf8.h"
#include "models/uiconfig.h"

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

// What a plain scalar means to yaml.v3.
struct Resolved {
  enum Kind { kNull, kBool, kInt, kFloat, kString } kind = kString;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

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

// --- Decoder ------------------------------------------------------------------

// Applies YAML nodes over a record the way yaml.v3 decodes into Go values:
// a null leaves a scalar field as it was and empties a list or map; a key
// the record does not know is ignored; a value of the wrong type or a
// repeated key fails the whole decode.
class Decoder {
 public:
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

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
  using FieldFn = std::function<void(std::string_view key, const YAML::Node& value, const std::string& at)>;

  void Fail(const std::string& at, std::string_view what) {
    if (problem_.empty()) problem_ = (at.empty() ? std::string("document") : at) + ": " + std::string(what);
  }

  // A scalar's meaning: quoted scalars (and !!str) are strings, plain ones
  // resolve by their text.
  static Resolved Meaning(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Resolved{};
    return ResolvePlain(n.Scalar());
  }

  // Calls fn for each entry of a mapping, after checking that no key
  // repeats. A null node is an empty mapping.
  void Fields(const YAML::Node& n, const std::string& at, const FieldFn& fn) {
    if (!ok() || n.IsNull()) return;
    if (!n.IsMap()) return Fail(at, "not a mapping");
    std::set<std::string> seen;
    for (const auto& entry : n) {
      if (entry.first.IsNull()) continue;
      if (!entry.first.IsScalar()) return Fail(at, "key is not a scalar");
      const std::string& key = entry.first.Scalar();
      if (!seen.insert(key).second) return Fail(at, "key \"" + key + "\" repeats");
      fn(key, entry.second, at.empty() ? key : at + "." + key);
      if (!ok()) return;
    }
  }

  void Str(const YAML::Node& n, std::string& out, const std::string& at) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return Fail(at, "not a text");
    out = n.Scalar();
  }

  // Integers; a float is cut towards zero, as yaml.v3 does.
  bool IntValue(const YAML::Node& n, int64_t& out, const std::string& at) {
    if (!n.IsScalar()) {
      Fail(at, "not an integer");
      return false;
    }
    Resolved r = Meaning(n);
    if (r.kind == Resolved::kInt) {
      out = r.i;
      return true;
    }
    // -2^63 <= f < 2^63
    if (r.kind == Resolved::kFloat && r.f >= -9223372036854775808.0 && r.f < 9223372036854775808.0) {
      out = static_cast<int64_t>(r.f);
      return true;
    }
    Fail(at, "not an integer");
    return false;
  }
  void Int(const YAML::Node& n, int64_t& out, const std::string& at) {
    if (n.IsNull()) return;
    IntValue(n, out, at);
  }

  void Float(const YAML::Node& n, double& out, const std::string& at) {
    if (n.IsNull()) return;
    Resolved r = n.IsScalar() ? Meaning(n) : Resolved{};
    if (r.kind == Resolved::kInt) {
      out = static_cast<double>(r.i);
    } else if (r.kind == Resolved::kFloat) {
      out = r.f;
    } else {
      Fail(at, "not a number");
    }
  }

  // true/false, and for a boolean field also the YAML 1.1 words (yes, on,
  // off, ...), quoted or not.
  bool BoolValue(const YAML::Node& n, bool& out, const std::string& at) {
    if (n.IsScalar()) {
      Resolved r = Meaning(n);
      if (r.kind == Resolved::kBool) {
        out = r.b;
        return true;
      }
      if (IsOldBool(n.Scalar())) {
        out = OldBoolValue(n.Scalar());
        return true;
      }
    }
    Fail(at, "not a boolean");
    return false;
  }
  void Bool(const YAML::Node& n, bool& out, const std::string& at) {
    if (n.IsNull()) return;
    BoolValue(n, out, at);
  }
  void OptBool(const YAML::Node& n, std::optional<bool>& out, const std::string& at) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    bool v = false;
    if (BoolValue(n, v, at)) out = v;
  }

  // Lists replace what was there; null items are skipped.
  void StrList(const YAML::Node& n, std::vector<std::string>& out, const std::string& at) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(at, "not a list");
    std::vector<std::string> list;
    for (const auto& item : n) {
      if (item.IsNull()) continue;
      if (!item.IsScalar()) return Fail(at, "item is not a text");
      list.push_back(item.Scalar());
    }
    out = std::move(list);
  }
  void IntList(const YAML::Node& n, std::vector<int64_t>& out, const std::string& at) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(at, "not a list");
    std::vector<int64_t> list;
    for (const auto& item : n) {
      if (item.IsNull()) continue;
      int64_t v = 0;
      if (!IntValue(item, v, at)) return;
      list.push_back(v);
    }
    out = std::move(list);
  }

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

  std::string problem_;
};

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
  // The shortest digits that read back as v, then Go's 'g' layout: the
  // exponent form when the decimal exponent is below -4 or at least 6
  // (strconv uses 6 for the shortest precision), else plain decimals.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)XX
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (nd <= dp) {
    out += digits + std::string(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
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
