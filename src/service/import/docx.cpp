#include "service/import/docx.h"

#include <re2/re2.h>

#include <charconv>
#include <climits>
#include <set>
#include <stdexcept>

#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "common/xml_tokens.h"
#include "localize/catalog.h"

namespace qel {

namespace docx_parse {

// The cells a document's tables may hold in all, counted as rows times
// their widest row, filler cells included: a few small elements may claim
// 64 columns each, and every row is padded to the widest.
constexpr size_t kMaxTableCells = 1'000'000;

// Ends the walk of a body that passed a bound of its own (the blocks read
// before stay).
struct BoundPassed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Fails the decoding of a small part (a value that must be an integer).
struct DecodeFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BodyWalk {
  XmlTokenReader& r;
  const docxDoc& doc;
  size_t cells = 0;  // grid cells of the tables read so far
  // The prefix of the part's relationship ids in doc.rels: empty for the
  // main part.
  std::string rel_prefix;
  // The header (false) and footer (true) references met, by relationship
  // id; none wanted when null.
  std::vector<std::pair<std::string, bool>>* sections = nullptr;
  std::set<std::string> comment_ids;  // the comments anchored in the part
};

// A reference to a page header or footer, or a comment's anchor: kept for
// the list of what the import leaves out.
void RecordLeftOut(BodyWalk& w, const XmlToken& t) {
  if (t.name == "headerReference" || t.name == "footerReference") {
    if (w.sections != nullptr) w.sections->emplace_back(w.rel_prefix + std::string(t.Attr("id")), t.name[0] == 'f');
  } else if (t.name == "commentReference" || t.name == "commentRangeStart") {
    w.comment_ids.insert(std::string(t.Attr("id")));
  }
}

struct RunFormat {
  bool bold = false;
  bool italic = false;
  std::string color;
  std::string highlight;
};

// An int from an optional sign and decimal digits, nothing else.
std::optional<int> DocxAtoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.starts_with("-")) return std::nullopt;
  }
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An integer field of a decoded record: blanks trimmed, empty reads as 0,
// anything else that is no integer fails the part.
int DecodeInt(std::string_view s) {
  s = utf8::TrimSpace(s);
  if (s.empty()) return 0;
  std::optional<int> v = DocxAtoi(s);
  if (!v) throw DecodeFailed("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
  return *v;
}

std::optional<int> IntAttr(const XmlToken& t, int lo, int hi) {
  std::optional<int> v = DocxAtoi(t.Attr("val"));
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

bool DocxIEquals(std::string_view a, std::string_view b) { return utf8::AsciiLower(a) == utf8::AsciiLower(b); }

std::string NamedHighlight(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kColors = {
      {"yellow", "#FFFF00"},      {"green", "#00FF00"},      {"cyan", "#00FFFF"},      {"magenta", "#FF00FF"},
      {"blue", "#0000FF"},        {"red", "#FF0000"},        {"darkBlue", "#000080"},  {"darkCyan", "#008080"},
      {"darkGreen", "#008000"},   {"darkMagenta", "#800080"}, {"darkRed", "#800000"},  {"darkYellow", "#808000"},
      {"darkGray", "#808080"},    {"lightGray", "#C0C0C0"},  {"black", "#000000"},     {"white", "#FFFFFF"},
  };
  auto it = kColors.find(name);
  return it == kColors.end() ? std::string() : it->second;
}

// Walks the content of the element just started, up to and including its
// end element: `on_start` is called on every start element inside it, at
// any depth (given the depth it opens, 1 for a child), and returns true when
// it has read that element to its end itself, false to have the walk enter
// it; `on_end` is called on the end of each element entered, with its depth.
template <typename Start, typename End>
void WalkElement(XmlTokenReader& r, Start on_start, End on_end) {
  int depth = 0;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) {
      if (depth == 0) return;
      on_end(depth--);
    } else if (t->kind == XmlToken::kStart && !on_start(*t, depth + 1)) {
      ++depth;
    }
  }
}
template <typename Start>
void WalkElement(XmlTokenReader& r, Start on_start) {
  WalkElement(r, on_start, [](int) {});
}

RunFormat parseRunProps(XmlTokenReader& r) {
  RunFormat f;
  WalkElement(r, [&](const XmlToken& t, int) {
    if (t.name == "b") {
      f.bold = xmlToggleOn(t);
    } else if (t.name == "i") {
      f.italic = xmlToggleOn(t);
    } else if (t.name == "color") {
      f.color = docxFontColor(t.Attr("val"));
    } else if (t.name == "highlight") {
      f.highlight = NamedHighlight(utf8::TrimSpace(t.Attr("val")));
    } else if (t.name == "shd" && f.highlight.empty()) {
      f.highlight = docxColorHex(t.Attr("fill"));
    }
    return false;
  });
  return f;
}

void parseRun(BodyWalk& w, const std::string& link, std::vector<docxInline>& out) {
  XmlTokenReader& r = w.r;
  RunFormat f;
  auto add = [&](int kind) -> docxInline& {
    docxInline& in = out.emplace_back();
    in.kind = kind;
    return in;
  };
  WalkElement(r, [&](const XmlToken& t, int) {
    const std::string& n = t.name;
    if (n == "rPr") {
      f = parseRunProps(r);
    } else if (n == "t") {
      std::string text = r.ReadText();
      if (text.empty()) return true;
      docxInline& in = add(docxInline::kText);
      in.text = std::move(text);
      in.bold = f.bold;
      in.italic = f.italic;
      in.color = f.color;
      in.highlight = f.highlight;
      in.link = link;
    } else if (n == "delText" || n == "instrText") {
      (void)r.ReadText();
    } else if (n == "Fallback") {
      r.Skip();
    } else {
      if (n == "tab") {
        docxInline& in = add(docxInline::kText);
        in.text = "\t";
        in.link = link;
      } else if (n == "br" || n == "cr") {
        add(docxInline::kBreak);
      } else if (n == "blip" || n == "imagedata") {
        // (A picture linked to a file outside the archive names it in "link".)
        std::string_view id = n == "blip" ? t.Attr("embed") : t.Attr("id");
        if (id.empty() && n == "blip") id = t.Attr("link");
        if (!id.empty()) add(docxInline::kPicture).imgRel = w.rel_prefix + std::string(id);
      } else if (n == "footnoteReference" || n == "endnoteReference") {
        docxInline& in = add(docxInline::kNote);
        in.noteID = t.Attr("id");
        in.endnote = n[0] == 'e';
      } else {
        RecordLeftOut(w, t);
      }
      return false;
    }
    return true;
  });
}

void parseParaProps(BodyWalk& w, docxPara& p) {
  int outline = 0;
  int style = 0;
  bool own_num = false, own_lvl = false;
  const docxStyleNum* style_num = nullptr;
  WalkElement(w.r, [&](const XmlToken& t, int) {
    if (t.name == "rPr") {
      w.r.Skip();
      return true;
    }
    if (t.name == "ilvl") {
      if (std::optional<int> v = IntAttr(t, 0, 8)) {
        p.ilvl = *v;
        own_lvl = true;
      }
    } else if (t.name == "numId") {
      if (std::optional<int> v = IntAttr(t, 0, INT_MAX)) {
        own_num = true;
        if (*v > 0) p.numID = *v;
      }
    } else if (t.name == "pStyle") {
      const std::string id(t.Attr("val"));
      auto it = w.doc.styleHeading.find(id);
      style = it == w.doc.styleHeading.end() ? 0 : it->second;
      auto num = w.doc.styleNum.find(id);
      style_num = num == w.doc.styleNum.end() ? nullptr : &num->second;
    } else if (t.name == "outlineLvl") {
      if (std::optional<int> v = IntAttr(t, 0, 5)) outline = *v + 1;
    } else {
      RecordLeftOut(w, t);  // a section's headers, in its last paragraph
    }
    return false;
  });
  p.heading = outline > 0 ? outline : style;
  // A numbering of the paragraph's own (numId 0 among them) wins over the
  // style's.
  if (!own_num && style_num != nullptr && style_num->numID > 0) {
    p.numID = style_num->numID;
    if (!own_lvl) p.ilvl = style_num->ilvl;
  }
}

docxPara parsePara(BodyWalk& w) {
  docxPara p;
  struct OpenLink {
    std::string link;
    int depth;
  };
  std::vector<OpenLink> links;
  const std::string none;
  WalkElement(
      w.r,
      [&](const XmlToken& t, int depth) {
        const std::string& n = t.name;
        if (n == "r") {
          parseRun(w, links.empty() ? none : links.back().link, p.inlines);
        } else if (n == "del" || n == "moveFrom") {
          w.r.Skip();
        } else if (n == "pPr") {
          parseParaProps(w, p);
        } else {
          if (n == "hyperlink") {
            std::string link;
            auto it = w.doc.rels.find(w.rel_prefix + std::string(t.Attr("id")));
            if (it != w.doc.rels.end() && it->second.external) link = it->second.target;
            links.push_back({std::move(link), depth});
          } else {
            RecordLeftOut(w, t);
          }
          return false;
        }
        return true;
      },
      [&](int depth) {
        if (!links.empty() && links.back().depth == depth) links.pop_back();
      });
  return p;
}

docxTable parseTable(BodyWalk& w);

// A table's paragraphs, row by row and cell by cell, appended to `out`.
void FoldTable(docxTable&& table, std::vector<docxPara>& out) {
  for (std::vector<docxCell>& row : table.rows) {
    for (docxCell& cell : row) {
      for (docxPara& p : cell.paras) out.push_back(std::move(p));
    }
  }
}

docxCell parseTableCell(BodyWalk& w) {
  docxCell c;
  WalkElement(w.r, [&](const XmlToken& t, int) {
    if (t.name == "p") {
      c.paras.push_back(parsePara(w));
      return true;
    }
    if (t.name == "tbl") {
      FoldTable(parseTable(w), c.paras);
      return true;
    }
    if (t.name == "vMerge") {
      c.vmerge = DocxIEquals(t.Attr("val"), "restart") ? 1 : 2;
    } else if (t.name == "gridSpan") {
      if (std::optional<int> v = IntAttr(t, 2, 64)) c.span = *v;
    }
    return false;
  });
  return c;
}

std::vector<docxCell> parseTableRow(BodyWalk& w) {
  std::vector<docxCell> row;
  WalkElement(w.r, [&](const XmlToken& t, int) {
    if (t.name != "tc") return false;
    docxCell cell = parseTableCell(w);
    const int span = cell.span;
    row.push_back(std::move(cell));
    for (int i = 1; i < span; ++i) row.emplace_back().padded = true;
    return true;
  });
  return row;
}

docxTable parseTable(BodyWalk& w) {
  docxTable table;
  size_t width = 0;
  size_t counted = 0;  // what this table adds to w.cells
  WalkElement(w.r, [&](const XmlToken& t, int) {
    if (t.name != "tr") return false;
    table.rows.push_back(parseTableRow(w));
    width = std::max(width, table.rows.back().size());
    const size_t now = table.rows.size() * std::max<size_t>(width, 1);
    w.cells += now - counted;
    counted = now;
    if (w.cells > kMaxTableCells) throw BoundPassed(Sprintf("tables hold more than %d cells", kMaxTableCells));
    return true;
  });
  return table;
}

// The paragraphs of the element just started, to its end: those of its
// tables folded in.
std::vector<docxPara> ReadParas(BodyWalk& w) {
  std::vector<docxPara> out;
  WalkElement(w.r, [&](const XmlToken& t, int) {
    if (t.name == "p") {
      out.push_back(parsePara(w));
    } else if (t.name == "tbl") {
      FoldTable(parseTable(w), out);
    } else {
      return false;
    }
    return true;
  });
  return out;
}

// Text, a picture or a note reference (`notes`) makes content.
bool ParaContent(const docxDoc& doc, const docxPara& p, bool notes) {
  for (const docxInline& in : p.inlines) {
    if (in.kind == docxInline::kPicture) return true;
    if (in.kind == docxInline::kText && !utf8::TrimSpace(in.text).empty()) return true;
    if (in.kind != docxInline::kNote || !notes) continue;
    if (const std::vector<docxPara>* note = docxNoteOf(doc, in)) {
      for (const docxPara& q : *note) {
        if (ParaContent(doc, q, false)) return true;
      }
    }
  }
  return false;
}

}  // namespace docx_parse

bool docxParaHasContent(const docxDoc& doc, const docxPara& p) { return docx_parse::ParaContent(doc, p, true); }

const std::vector<docxPara>* docxNoteOf(const docxDoc& doc, const docxInline& ref) {
  const auto& notes = ref.endnote ? doc.endnotes : doc.footnotes;
  auto it = notes.find(ref.noteID);
  return it == notes.end() ? nullptr : &it->second;
}

std::string docxColorHex(std::string_view value) {
  value = utf8::TrimSpace(value);
  if (value.size() != 6) return "";
  for (char c : value) {
    if (utf8::HexValue(c) < 0) return "";
  }
  return "#" + utf8::AsciiUpper(value);
}

std::string docxFontColor(std::string_view value) {
  std::string hex = docxColorHex(value);
  if (hex.empty()) return "";
  for (int i = 1; i < 7; i += 2) {
    if (utf8::HexValue(hex[i]) * 16 + utf8::HexValue(hex[i + 1]) > 0x33) return hex;
  }
  return "";
}

bool xmlToggleOn(const XmlToken& element) {
  const std::string v = utf8::AsciiLower(element.Attr("val"));
  return !(v == "0" || v == "off" || v == "none" || v == "false");
}

std::optional<std::string> readZipPart(ZipReader& zr, std::string_view name) {
  Result<std::string> part = zr.Read(name, kMaxDocxPart);
  if (!part.ok()) return std::nullopt;
  return std::move(part).value();
}

namespace docx_parse {

// The archive part a relationship target of a part under word/ names.
std::string PartName(std::string_view target) {
  return target.starts_with("/") ? CleanPath(target.substr(1)) : CleanPath("word/" + std::string(target));
}

}  // namespace docx_parse

Result<std::string> docxDoc::mediaBytes(std::string_view target, size_t cap) const {
  std::string name = docx_parse::PartName(target);
  if (zr == nullptr) return Errorf("media part %q not found", name);
  Result<std::string> bytes = zr->Read(name, cap);
  if (!bytes.ok() && IsError(bytes.error(), ErrZipNoEntry())) return Errorf("media part %q not found", name);
  return bytes;
}

std::map<std::string, docxRel> parseDocxRels(const std::optional<std::string>& part) {
  std::map<std::string, docxRel> rels;
  if (!part) return rels;
  XmlTokenReader r(*part);
  int depth = 0;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) --depth;
    if (t->kind != XmlToken::kStart) continue;
    if (++depth == 2 && t->name == "Relationship") {
      rels[std::string(t->Attr("Id"))] = {std::string(t->Attr("Target")),
                                          docx_parse::DocxIEquals(t->Attr("TargetMode"), "External")};
    }
  }
  if (r.error()) {
    QLOG("[import] word rels parse: %v", r.error());
    return {};
  }
  return rels;
}

namespace docx_parse {

// The direct children of the element just started: `fn` is called on each
// child's start token and reads the child to its end itself.
template <typename Fn>
void ForEachChild(XmlTokenReader& r, Fn fn) {
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) return;
    if (t->kind == XmlToken::kStart) fn(*t);
  }
}

std::map<int, docxLvl> DecodeAbstractNum(XmlTokenReader& r) {
  std::map<int, docxLvl> levels;
  ForEachChild(r, [&](const XmlToken& lvl) {
    if (lvl.name != "lvl") return r.Skip();
    const int ilvl = DecodeInt(lvl.Attr("ilvl"));
    docxLvl def;
    std::optional<std::string> start;
    ForEachChild(r, [&](const XmlToken& c) {
      if (c.name == "start") {
        start = std::string(c.Attr("val"));
      } else if (c.name == "numFmt") {
        def.numFmt = c.Attr("val");
      } else if (c.name == "lvlText") {
        def.lvlText = c.Attr("val");
      }
      r.Skip();
    });
    std::optional<int> s = start ? DocxAtoi(*start) : std::nullopt;
    def.start = s ? *s : 1;
    levels[ilvl] = std::move(def);
  });
  return levels;
}

}  // namespace docx_parse

docxNumbering parseDocxNumbering(const std::optional<std::string>& part) {
  docxNumbering out;
  if (!part) return out;
  XmlTokenReader r(*part);
  std::map<int, std::map<int, docxLvl>> abstract;
  std::vector<std::pair<int, int>> nums;  // numbering id -> abstract id, in order
  try {
    const XmlToken* root = r.Next();
    while (root != nullptr && root->kind != XmlToken::kStart) root = r.Next();
    if (root != nullptr) {
      docx_parse::ForEachChild(r, [&](const XmlToken& t) {
        if (t.name == "abstractNum") {
          const int id = docx_parse::DecodeInt(t.Attr("abstractNumId"));
          abstract[id] = docx_parse::DecodeAbstractNum(r);
        } else if (t.name == "num") {
          const int id = docx_parse::DecodeInt(t.Attr("numId"));
          std::optional<int> target;
          docx_parse::ForEachChild(r, [&](const XmlToken& c) {
            if (c.name == "abstractNumId") target = docx_parse::DecodeInt(c.Attr("val"));
            r.Skip();
          });
          nums.emplace_back(id, target.value_or(0));
        } else {
          r.Skip();
        }
      });
    }
    while (r.Next() != nullptr) {
    }
  } catch (const docx_parse::DecodeFailed& e) {
    QLOG("[import] word numbering parse: %v", e.what());
    return {};
  }
  if (r.error()) {
    QLOG("[import] word numbering parse: %v", r.error());
    return {};
  }
  for (const auto& [id, target] : nums) {
    auto it = abstract.find(target);
    if (it != abstract.end()) out[id] = it->second;
  }
  return out;
}

std::map<std::string, int> parseDocxStyles(const std::optional<std::string>& part,
                                           std::map<std::string, docxStyleNum>* numbering) {
  std::map<std::string, int> out;
  if (!part) return out;
  static const RE2 heading(R"((?i)^heading\s*([1-9])$)");
  XmlTokenReader r(*part);
  int depth = 0;
  std::string id;
  std::optional<std::string> name;
  std::optional<docxStyleNum> num;
  bool in_ppr = false;
  auto settle = [&] {
    if (num && numbering != nullptr) (*numbering)[id] = *num;
    int level = 0;
    if (name && RE2::FullMatch(*name, heading, &level)) {
    } else if (!RE2::FullMatch(id, heading, &level)) {
      return;
    }
    out[id] = std::min(level, 6);
  };
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) {
      if (depth == 3 && t->name == "pPr") in_ppr = false;
      if (depth-- == 2 && t->name == "style") settle();
      continue;
    }
    if (t->kind != XmlToken::kStart) continue;
    ++depth;
    if (depth == 2 && t->name == "style") {
      id = t->Attr("styleId");
      name.reset();
      num.reset();
      in_ppr = false;
    } else if (depth == 3 && t->name == "name") {
      name = std::string(t->Attr("val"));
    } else if (depth == 3 && t->name == "pPr") {
      in_ppr = true;
    } else if (in_ppr && depth == 5 && (t->name == "numId" || t->name == "ilvl")) {
      // pPr > numPr > numId | ilvl; a value out of range is passed over.
      const bool is_num = t->name == "numId";
      if (std::optional<int> v = docx_parse::IntAttr(*t, 0, is_num ? INT_MAX : 8)) {
        if (!num) num.emplace();
        (is_num ? num->numID : num->ilvl) = *v;
      }
    }
  }
  if (r.error()) {
    QLOG("[import] word styles parse: %v", r.error());
    if (numbering != nullptr) numbering->clear();
    return {};
  }
  return out;
}

void parseBody(docxDoc& doc, std::string_view xml, const Context* cancel,
               std::vector<std::pair<std::string, bool>>* sections) {
  XmlTokenReader r(xml, XmlLimits{}, cancel);
  docx_parse::BodyWalk w{r, doc};
  w.sections = sections;
  Error stopped;
  try {
    while (const XmlToken* t = r.Next()) {
      if (t->kind != XmlToken::kStart) continue;
      docxBlock block;
      if (t->name == "p") {
        block.para = docx_parse::parsePara(w);
      } else if (t->name == "tbl") {
        block.table = docx_parse::parseTable(w);
      } else {
        docx_parse::RecordLeftOut(w, *t);
        continue;
      }
      // A block the input broke off inside is not kept.
      if (r.error()) break;
      doc.blocks.push_back(std::move(block));
    }
    stopped = r.error();
  } catch (const docx_parse::BoundPassed& e) {
    stopped = Error::New(e.what());
  }
  if (stopped) QLOG("[import] word body parse stopped: %v (kept %d blocks)", stopped, doc.blocks.size());
  doc.bodyStopped = std::move(stopped);
  doc.comments += static_cast<int>(w.comment_ids.size());
}

void parseDocxNotes(docxDoc& doc, std::string_view xml, bool endnotes, const std::string& rel_prefix) {
  auto& notes = endnotes ? doc.endnotes : doc.footnotes;
  const std::string_view element = endnotes ? "endnote" : "footnote";
  XmlTokenReader r(xml);
  docx_parse::BodyWalk w{r, doc};
  w.rel_prefix = rel_prefix;
  Error stopped;
  try {
    while (const XmlToken* t = r.Next()) {
      if (t->kind != XmlToken::kStart || t->name != element) continue;
      // Word's own notes: the line above the notes and its continuation.
      const std::string_view type = t->Attr("type");
      if (!type.empty() && type != "normal") {
        r.Skip();
        continue;
      }
      std::string id(t->Attr("id"));
      std::vector<docxPara> paras = docx_parse::ReadParas(w);
      if (r.error()) break;
      notes[std::move(id)] = std::move(paras);
    }
    stopped = r.error();
  } catch (const docx_parse::BoundPassed& e) {
    stopped = Error::New(e.what());
  }
  if (stopped) QLOG("[import] word %ss parse stopped: %v (kept %d)", element, stopped, notes.size());
  doc.comments += static_cast<int>(w.comment_ids.size());
}

namespace docx_parse {

// The relationships of the part `name` (under word/) into doc.rels, each id
// under `prefix`.
void AddPartRels(docxDoc& doc, ZipReader& zr, std::string_view name, const std::string& prefix) {
  for (auto& [id, rel] : parseDocxRels(readZipPart(zr, "word/_rels/" + std::string(name) + ".rels"))) {
    doc.rels[prefix + id] = std::move(rel);
  }
}

// The header and footer parts the sections name that hold text, each once.
void FindSectionParts(docxDoc& doc, const std::vector<std::pair<std::string, bool>>& sections) {
  std::set<std::string> seen;
  for (const auto& [rel_id, footer] : sections) {
    auto rel = doc.rels.find(rel_id);
    if (rel == doc.rels.end() || rel->second.external) continue;
    std::string name = PartName(rel->second.target);
    if (!seen.insert(name).second) continue;
    std::optional<std::string> part = readZipPart(*doc.zr, name);
    if (!part) continue;
    XmlTokenReader r(*part);
    BodyWalk w{r, doc};
    bool text = false;
    try {
      for (const docxPara& p : ReadParas(w)) text = text || ParaContent(doc, p, false);
    } catch (const BoundPassed&) {
      text = true;  // more than a header holds: something is in it
    }
    if (text) (footer ? doc.footerParts : doc.headerParts).push_back(std::move(name));
  }
}

}  // namespace docx_parse

Result<docxDoc> parseDocx(std::string_view bytes, const Context* cancel) {
  try {
    Result<std::unique_ptr<ZipReader>> zip = ZipReader::Open(bytes);
    if (!zip.ok()) {
      if (IsError(zip.error(), ErrZipTooManyEntries())) {
        return catalog::Errorf("service.error.could_not_parse_docx_v_105220", zip.error());
      }
      return catalog::NewError("service.error.not_a_valid_docx_file_could_not_open_it_as_a_zip_6d3f8e");
    }
    docxDoc doc;
    doc.zr = std::shared_ptr<ZipReader>(std::move(zip).value());
    doc.rels = parseDocxRels(readZipPart(*doc.zr, "word/_rels/document.xml.rels"));
    doc.numLvls = parseDocxNumbering(readZipPart(*doc.zr, "word/numbering.xml"));
    doc.styleHeading = parseDocxStyles(readZipPart(*doc.zr, "word/styles.xml"), &doc.styleNum);
    for (const bool endnotes : {false, true}) {
      const std::string name = endnotes ? "endnotes.xml" : "footnotes.xml";
      std::optional<std::string> part = readZipPart(*doc.zr, "word/" + name);
      if (!part) continue;
      docx_parse::AddPartRels(doc, *doc.zr, name, name + "#");
      parseDocxNotes(doc, *part, endnotes, name + "#");
    }
    if (cancel != nullptr && cancel->Done()) return cancel->Err();
    // One byte over the cap tells a part that is cut.
    Result<std::string> main = doc.zr->Read("word/document.xml", kMaxDocxPart + 1);
    if (!main.ok()) return catalog::NewError("service.error.not_a_valid_docx_file_word_document_xml_is_missi_759194");
    if (main->size() > kMaxDocxPart) {
      main->resize(kMaxDocxPart);
      doc.bodyCut = true;
      QLOG("[import] word body: word/document.xml is longer than %d bytes, cut there", kMaxDocxPart);
    }
    std::vector<std::pair<std::string, bool>> sections;
    parseBody(doc, *main, cancel, &sections);
    // A walk the request no longer wants is no document.
    if (cancel != nullptr && cancel->Done()) return cancel->Err();
    docx_parse::FindSectionParts(doc, sections);
    return doc;
  } catch (const std::exception& e) {
    return catalog::Errorf("service.error.could_not_parse_docx_v_105220", e.what());
  }
}

}  // namespace qel
