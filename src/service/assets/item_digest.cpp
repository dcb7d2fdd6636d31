/*
 * Turns the stored JSON of mind maps, whiteboards and sheets into short Chinese plain-text
 * digests. Each kind has a parse step, which checks shapes and fills plain structs, and a write
 * step, which reads only those structs. Mind maps and whiteboards are parsed into a json tree,
 * while sheets are walked as raw text so that a number keeps the spelling it was saved with. The
 * mind map and whiteboard writers take parsed structs, so their callers see a parse error
 * themselves; the sheet digest parses on its own and turns a failure into an empty string.
 */
#include "service/assets/item_digest.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "common/format.h"
#include "common/html_text.h"
#include "common/rawjson.h"
#include "common/utf8.h"

namespace qel {

namespace {

using json = nlohmann::json;

Error WrongShape(std::string_view what) { return Error::New("unexpected JSON: " + std::string(what)); }

// A string member (null and absent read as ""); false for another type.
bool ReadString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // Leaves *out alone, so a missing member reads as empty only because callers pass the field of a
  // freshly built struct.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Same contract as ReadString: null or absent keeps the default the struct was built with, and any
// type but a boolean fails.
bool ReadBool(const json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// Fills node from j, then recurses into the children. A null node is accepted and stays empty,
// which the outline later shows as an empty node, whereas a wrong type anywhere in the visited
// part fails the whole map. The root is read at depth 0.
Error ReadMindmapNode(const json& j, int depth, mindmapOutlineNode* node) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return WrongShape("a node is not an object");
  if (auto d = j.find("data"); d != j.end() && !d->is_null()) {
    if (!d->is_object()) return WrongShape("node data is not an object");
    if (!ReadString(*d, "text", &node->Data.Text) || !ReadBool(*d, "richText", &node->Data.RichText) ||
        !ReadString(*d, "note", &node->Data.Note)) {
      return WrongShape("a node field has the wrong type");
    }
    if (auto icons = d->find("icon"); icons != d->end() && !icons->is_null()) {
      if (!icons->is_array()) return WrongShape("node icons are not a list");
      for (const json& icon : *icons) {
        if (!icon.is_string()) return WrongShape("a node icon is not a text");
        node->Data.Icon.push_back(icon.get<std::string>());
      }
    }
  }
  if (auto kids = j.find("children"); kids != j.end() && !kids->is_null()) {
    if (!kids->is_array()) return WrongShape("node children are not a list");
    // A node at the depth limit keeps its own text but loses its children without an error, which
    // bounds the recursion here and in writeMindmapOutline. The dropped children are not checked
    // for shape.
    if (depth >= kMaxMindmapDepth) return Error();
    node->Children.reserve(kids->size());
    for (const json& kid : *kids) {
      // The child is built in place and filled through a pointer to it. The recursion grows only
      // that child's own list, so the pointer stays valid until the call returns.
      node->Children.emplace_back();
      if (Error err = ReadMindmapNode(kid, depth + 1, &node->Children.back())) return err;
    }
  }
  return Error();
}

// "  [图标: ...]" and the like.
constexpr std::string_view kIconOpen = "  [图标: ";
constexpr std::string_view kNoteOpen = "  [备注: ";
constexpr std::string_view kNoteCut = "…（已截断）";
constexpr std::string_view kEmptyNode = "（空节点）";
constexpr std::string_view kOutlineCut = "\n…（导图过大，其余节点已截断）";

// The digest writers end each line with a newline, sheets add a blank line as well, and this takes
// the surplus off the finished text.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// ---- Raw JSON walking, for sheets (cell values stay as written) ----

size_t SkipJSONSpace(std::string_view s, size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  return p;
}

// Calls fn on the text of each element of the array `text`; false when it
// is not an array (null is an empty one) or fn says stop.
bool ForEachArrayElement(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  size_t p = SkipJSONSpace(text, 0);
  // A null array counts as success with no calls to fn, so callers pass "null" for a member that
  // is absent.
  if (text.substr(p, 4) == "null") return true;
  if (p >= text.size() || text[p] != '[') return false;
  p = SkipJSONSpace(text, p + 1);
  if (p < text.size() && text[p] == ']') return true;
  for (;;) {
    const size_t start = SkipJSONSpace(text, p);
    const size_t end = ScanJSONValueAt(text, start);
    if (end == std::string_view::npos) return false;
    // fn gets a slice of text, not a copy, so whatever must outlive the underlying buffer has to
    // be copied by fn. A stop asked for by fn and malformed text both come back as false.
    if (!fn(text.substr(start, end - start))) return false;
    p = SkipJSONSpace(text, end);
    if (p >= text.size()) return false;
    if (text[p] == ']') return true;
    if (text[p] != ',') return false;
    ++p;
  }
}

// An absent member and a written null are treated alike throughout the sheet code.
bool IsJSONNull(std::optional<std::string_view> v) { return !v || utf8::TrimSpace(*v) == "null"; }

// A JSON string value's text; null reads as "". False for another type.
bool DecodeJSONString(std::optional<std::string_view> v, std::string* out) {
  if (IsJSONNull(v)) return true;
  const std::string_view t = utf8::TrimSpace(*v);
  if (t.empty() || t[0] != '"') return false;
  // Parsing without exceptions gives a discarded value on bad input, which is not a string and so
  // fails the next test.
  const json j = json::parse(t, nullptr, false);
  if (!j.is_string()) return false;
  *out = j.get<std::string>();
  return true;
}

// An integer written as one (no fraction, no exponent).
std::optional<int64_t> JSONInteger(std::optional<std::string_view> v) {
  // Null or absent is 0, not a failure: a cell without "r" lands in the first row.
  if (IsJSONNull(v)) return int64_t{0};
  const std::string_view t = utf8::TrimSpace(*v);
  // Both 2.0 and 2e0 are refused here although their value is whole; only a spelling such as 2
  // passes.
  if (t.empty() || t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  const json j = json::parse(t, nullptr, false);
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

}  // namespace

// ---- Mind maps ---------------------------------------------------------------

std::string mindmapOutlineNode::plainText() const {
  // Text that is neither flagged rich nor contains '<' skips the HTML route, so entities typed
  // literally into a plain node stay as typed.
  if (!Data.RichText && Data.Text.find('<') == std::string::npos) return utf8::CollapseSpace(Data.Text);
  // Compiled once on first use and deliberately left allocated, so no destructor runs for it at
  // exit.
  static const RE2* const kTag = new RE2("<[^>]+>");
  std::string text = Data.Text;
  // Each tag becomes a space, not nothing, so that words in neighbouring paragraphs do not run
  // together. Tags go before entities are unescaped; the other way round, an escaped '<' in the
  // user's text would be taken for the start of a tag and removed.
  RE2::GlobalReplace(&text, *kTag, " ");
  return utf8::CollapseSpace(UnescapeHTML(text));
}

std::string mindmapOutlineNode::attrSuffix() const {
  std::string out;
  if (!Data.Icon.empty()) {
    out += kIconOpen;
    for (size_t i = 0; i < Data.Icon.size(); ++i) {
      if (i > 0) out += ", ";
      out += Data.Icon[i];
    }
    out += "]";
  }
  const std::string note = utf8::CollapseSpace(Data.Note);
  if (!note.empty()) {
    out += kNoteOpen;
    out += utf8::TruncateRunes(note, kNoteRunes);
    // The length is compared after whitespace is collapsed, and a note of exactly kNoteRunes runes
    // carries no cut mark.
    if (utf8::RuneCount(note) > kNoteRunes) out += kNoteCut;
    out += "]";
  }
  return out;
}

// A null document or one without "root" gives an empty root node and no error. Only invalid JSON
// or a wrong shape fails.
Result<mindmapOutlineNode> ParseMindmapRoot(std::string_view bytes) {
  const json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid JSON");
  mindmapOutlineNode root;
  if (doc.is_null()) return root;
  if (!doc.is_object()) return WrongShape("a mind map is not an object");
  if (auto it = doc.find("root"); it != doc.end()) {
    if (Error err = ReadMindmapNode(*it, 0, &root)) return err;
  }
  return root;
}

void writeMindmapOutline(std::string& out, int depth, const mindmapOutlineNode& node) {
  // The size is tested before a node is written, so the output can pass kOutlineMaxBytes by the
  // length of one node. After that each remaining call returns at once, and the text is never cut
  // in the middle of a line here.
  if (out.size() > kOutlineMaxBytes) return;
  // Two spaces per level: a node at depth 2 starts with four spaces, then the dash.
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += "- ";
  const std::string text = node.plainText();
  out += text.empty() ? std::string(kEmptyNode) : text;
  out += node.attrSuffix();
  out += "\n";
  for (const mindmapOutlineNode& child : node.Children) writeMindmapOutline(out, depth + 1, child);
}

std::string mindmapOutlineOf(const mindmapOutlineNode& root) {
  std::string out;
  writeMindmapOutline(out, 0, root);
  out = TrimTrailingNewlines(std::move(out));
  // Counted in runes so that no multi-byte character is split. The cut mark is added after
  // truncation, so a cut outline is longer than kSnapshotRunes by that mark.
  if (utf8::RuneCount(out) > kSnapshotRunes) out = utf8::TruncateRunes(out, kSnapshotRunes) + std::string(kOutlineCut);
  return out;
}

// ---- Whiteboards -------------------------------------------------------------

Result<std::vector<wbDigestElement>> ParseWhiteboardElements(std::string_view bytes) {
  const json doc = json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid JSON");
  std::vector<wbDigestElement> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return WrongShape("a whiteboard is not an object");
  auto elements = doc.find("elements");
  if (elements == doc.end() || elements->is_null()) return out;
  if (!elements->is_array()) return WrongShape("elements are not a list");
  out.reserve(elements->size());
  for (const json& e : *elements) {
    wbDigestElement el;
    if (e.is_null()) {
      out.push_back(el);
      continue;
    }
    if (!e.is_object()) return WrongShape("an element is not an object");
    if (!ReadString(e, "id", &el.ID) || !ReadString(e, "type", &el.Type) || !ReadBool(e, "isDeleted", &el.IsDeleted) ||
        !ReadString(e, "text", &el.Text) || !ReadString(e, "containerId", &el.ContainerID)) {
      return WrongShape("an element field has the wrong type");
    }
    // Returns false only for a wrong type. A missing or null binding is fine and leaves the end
    // marked as not bound.
    auto binding = [&](const char* key, bool* has, std::string* id) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) return true;
      if (!it->is_object()) return false;
      *has = true;
      return ReadString(*it, "elementId", id);
    };
    if (!binding("startBinding", &el.HasStart, &el.StartID) || !binding("endBinding", &el.HasEnd, &el.EndID)) {
      return WrongShape("an arrow binding has the wrong type");
    }
    out.push_back(std::move(el));
  }
  return out;
}

// Works in three passes because elements may come in any order: a label can precede or follow its
// shape, and an arrow can precede the shapes it joins. Labels must be complete before shapes are
// named, and names before arrows are written.
std::string buildWhiteboardDigest(const std::vector<wbDigestElement>& elements) {
  static const auto* const kNouns = new std::unordered_map<std::string_view, std::string_view>{
      {"rectangle", "矩形"}, {"diamond", "菱形"}, {"ellipse", "椭圆"}, {"image", "图片"}, {"frame", "分组框"}};
  auto noun = [](const std::string& type) -> std::string {
    auto it = kNouns->find(type);
    // A type without a Chinese noun is shown under its own type name.
    return it != kNouns->end() ? std::string(it->second) : type;
  };

  // Pass 1: the texts bound to a container label it.
  std::unordered_map<std::string, std::string> labels;
  for (const wbDigestElement& e : elements) {
    if (e.IsDeleted || e.Type != "text" || e.ContainerID.empty()) continue;
    const std::string text = utf8::CollapseSpace(e.Text);
    if (text.empty()) continue;
    auto [it, fresh] = labels.emplace(e.ContainerID, text);
    // Several texts in one container are joined in element order: "A" and then "B" give the label
    // "A B". The key may also be an arrow's id, which the third pass looks up.
    if (!fresh) it->second += " " + text;
  }

  // Pass 2: shapes, named by their label or as the n-th unnamed one.
  std::vector<std::string> shapes;
  // Maps a shape's id to the name arrows use for it. Unnamed shapes are entered too, although they
  // are not listed under shapes.
  std::unordered_map<std::string, std::string> names;
  int unnamed = 0;
  for (const wbDigestElement& e : elements) {
    if (e.IsDeleted) continue;
    if (e.Type == "line" || e.Type == "text" || e.Type == "arrow" || e.Type == "freedraw" || e.Type == "selection") {
      continue;
    }
    const std::string n = noun(e.Type);
    if (auto it = labels.find(e.ID); it != labels.end()) {
      shapes.push_back("- 「" + it->second + "」（" + n + "）");
      names[e.ID] = it->second;
    } else {
      ++unnamed;
      // One counter serves all kinds: an unlabelled rectangle followed by an unlabelled ellipse
      // become 未命名矩形#1 and 未命名椭圆#2.
      names[e.ID] = Sprintf("未命名%s#%d", n, unnamed);
    }
  }

  // Pass 3: free text and arrows.
  std::vector<std::string> free_text, arrows;
  // Tells an end that is attached to nothing from one whose target has no name, such as a deleted
  // shape, which the second pass skipped.
  auto end_name = [&](bool has, const std::string& id) -> std::string {
    if (!has || id.empty()) return "（未连接）";
    auto it = names.find(id);
    return it != names.end() ? it->second : "（未知图形）";
  };
  for (const wbDigestElement& e : elements) {
    if (e.IsDeleted) continue;
    // Only text outside a container is free text; bound text was already collected as a label.
    if (e.Type == "text" && e.ContainerID.empty()) {
      const std::string text = utf8::CollapseSpace(e.Text);
      if (!text.empty()) free_text.push_back("- " + text);
    } else if (e.Type == "arrow") {
      std::string line = "- 「" + end_name(e.HasStart, e.StartID) + "」→「" + end_name(e.HasEnd, e.EndID) + "」";
      if (auto it = labels.find(e.ID); it != labels.end()) line += "（标注：" + it->second + "）";
      arrows.push_back(std::move(line));
    }
  }

  auto joined = [](const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\n";
      out += lines[i];
    }
    return out;
  };
  std::string out;
  if (!shapes.empty()) {
    out += Sprintf("图形节点（%d 个）：\n%s\n", static_cast<int64_t>(shapes.size()), joined(shapes));
  }
  if (!arrows.empty()) out += Sprintf("连线（%d 条）：\n%s\n", static_cast<int64_t>(arrows.size()), joined(arrows));
  if (!free_text.empty()) out += Sprintf("独立文字：\n%s\n", joined(free_text));
  if (unnamed > 0) out += Sprintf("另有 %d 个无文字图形（含手绘/装饰元素）未列出。\n", unnamed);
  if (out.empty()) return "（白板上暂无可提取的文字内容——可能只有手绘笔迹或空白画布）";
  return TrimTrailingNewlines(std::move(out));
}

// ---- Sheets ------------------------------------------------------------------

std::string rawCellText(std::string_view raw) {
  const std::string_view t = utf8::TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  if (t[0] == '"') {
    const json j = json::parse(t, nullptr, false);
    if (j.is_string()) return j.get<std::string>();
  }
  return std::string(t);
}

std::string sheetCellText(std::string_view m, std::string_view raw) {
  // The display text m wins over the raw value: with v 0.5 and m "50%" the digest shows 50%. The
  // temporary string behind the view lives until the whole return expression is done, so the view
  // must not be moved into a variable of its own.
  return utf8::CollapseSpace(m.empty() ? std::string_view(rawCellText(raw)) : m);
}

// Strict about shape, lenient about position: one malformed sheet or cell fails the whole file,
// but a cell whose row or column is not an integer is kept with -1. Results own their text, so
// bytes may go away afterwards.
Result<std::vector<SheetData>> ParseSheetFile(std::string_view bytes) {
  std::vector<SheetData> sheets;
  if (utf8::TrimSpace(bytes) == "null") return sheets;
  static constexpr std::string_view kFileKeys[] = {"data"};
  std::optional<std::string_view> data[1];
  if (!ScanJSONMembers(bytes, kFileKeys, data)) return Error::New("a sheet file is not a JSON object");
  bool ok = ForEachArrayElement(data[0].value_or("null"), [&](std::string_view sheet_text) {
    SheetData sheet;
    if (utf8::TrimSpace(sheet_text) == "null") {
      // A null sheet keeps its place as an unnamed, empty sheet.
      sheets.push_back(std::move(sheet));
      return true;
    }
    static constexpr std::string_view kSheetKeys[] = {"name", "celldata"};
    std::optional<std::string_view> sv[2];
    if (!ScanJSONMembers(sheet_text, kSheetKeys, sv) || !DecodeJSONString(sv[0], &sheet.name)) return false;
    const bool cells_ok = ForEachArrayElement(sv[1].value_or("null"), [&](std::string_view cell_text) {
      SheetCell cell;
      if (utf8::TrimSpace(cell_text) == "null") {
        sheet.cells.push_back(std::move(cell));
        return true;
      }
      static constexpr std::string_view kCellKeys[] = {"r", "c", "v"};
      std::optional<std::string_view> cv[3];
      if (!ScanJSONMembers(cell_text, kCellKeys, cv)) return false;
      // A position that is no integer puts the cell outside the digest.
      const std::optional<int64_t> r = JSONInteger(cv[0]), c = JSONInteger(cv[1]);
      // -1 fails the range test in sheetDigestOf, which drops the cell there.
      cell.r = r.value_or(-1);
      cell.c = c.value_or(-1);
      if (!IsJSONNull(cv[2])) {
        static constexpr std::string_view kValueKeys[] = {"v", "m"};
        std::optional<std::string_view> vv[2];
        if (!ScanJSONMembers(*cv[2], kValueKeys, vv) || !DecodeJSONString(vv[1], &cell.m)) return false;
        // Copied because the slice points into bytes. Quotes and escapes are kept, and rawCellText
        // decodes them later.
        if (vv[0]) cell.raw = std::string(*vv[0]);
      }
      sheet.cells.push_back(std::move(cell));
      return true;
    });
    if (!cells_ok) return false;
    sheets.push_back(std::move(sheet));
    return true;
  });
  if (!ok) return Error::New("a sheet file does not hold sheets with cells");
  return sheets;
}

std::string sheetDigestOf(std::string_view bytes) {
  Result<std::vector<SheetData>> sheets = ParseSheetFile(bytes);
  // A file that cannot be parsed, a null file and one with no sheets all give an empty string, so
  // a caller cannot tell them apart.
  if (!sheets.ok() || sheets->empty()) return {};
  std::string out;
  for (const SheetData& sheet : *sheets) {
    // Ordered by row and then column, which lets the writer below take one row at a time in a
    // single walk.
    std::map<std::pair<int64_t, int64_t>, std::string> cells;
    int64_t max_r = -1, max_c = -1;
    for (const SheetCell& cell : sheet.cells) {
      // This range also bounds the size of the row vector below and lets column numbers be cast to
      // size_t.
      if (cell.r < 0 || cell.r >= kDigestRows || cell.c < 0 || cell.c >= kDigestCols) continue;
      std::string text = sheetCellText(cell.m, cell.raw);
      if (text.empty()) continue;
      // When a position occurs twice the later non-empty text wins; an empty one was skipped above
      // and erases nothing.
      cells[{cell.r, cell.c}] = std::move(text);
      max_r = std::max(max_r, cell.r);
      max_c = std::max(max_c, cell.c);
    }
    std::string name(utf8::TrimSpace(sheet.name));
    if (name.empty()) name = "（未命名工作表）";
    if (cells.empty()) {
      out += "工作表「" + name + "」：（空）\n\n";
      continue;
    }
    // The size is that of the area holding text within the digest range, not of the whole sheet.
    // Text at (0,0) and (2,1) gives 3 行 × 2 列.
    out += Sprintf("工作表「%s」（%d 行 × %d 列）：\n", name, max_r + 1, max_c + 1);
    for (auto it = cells.begin(); it != cells.end();) {
      const int64_t row = it->first.first;
      // Starts with a slot for each column up to max_c so that gaps keep their separators, then
      // trailing empty slots are dropped. With "a" at (0,0) and "b" at (2,1), the lines are "a"
      // and " | b"; row 1 has no cells and gets no line.
      std::vector<std::string> texts(static_cast<size_t>(max_c + 1));
      for (; it != cells.end() && it->first.first == row; ++it) texts[static_cast<size_t>(it->first.second)] = it->second;
      while (!texts.empty() && texts.back().empty()) texts.pop_back();
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += " | ";
        out += texts[i];
      }
      out += "\n";
    }
    out += "\n";
  }
  return TrimTrailingNewlines(std::move(out));
}

}  // namespace qel
