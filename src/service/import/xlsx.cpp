#include "service/import/xlsx.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/logger.h"
#include "common/utf8.h"
#include "common/xml_tokens.h"
#include "common/zip_reader.h"
#include "localize/catalog.h"
#include "service/import/xlsx_format.h"

namespace qel {

namespace xlsx_read {

constexpr size_t kMaxXlsxUnpacked = size_t{200} << 20;  // 200 MiB
constexpr size_t kMaxXlsxSmallPart = size_t{32} << 20;  // workbook, relationships, styles
constexpr char kParseFailed[] = "service.error.could_not_parse_xlsx_v_b0a872";
constexpr uint64_t kMaxXlsxRows = 1'048'576;  // Excel's own: a larger row number is none

// Streamed parts hold an element or two a cell: the unpacked bound, not an
// element count, limits them.
constexpr XmlLimits kStreamLimits{.max_depth = 64, .max_elements = std::numeric_limits<size_t>::max()};

// A failure that ends the whole import (not only a worksheet).
struct Fatal {
  Error err;
  bool wrap = true;  // told as "解析 .xlsx 失败：..."; false: as it is
};

struct Rel {
  std::string target;  // the part's name in the archive
  std::string type;
};

struct Workbook {
  bool date1904 = false;
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
};

// The shared strings, each cut to one code point over what a cell keeps.
struct SharedStrings {
  std::string arena;
  std::vector<size_t> ends;
  std::string_view At(size_t i) const {
    if (i >= ends.size()) return {};
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(arena).substr(start, ends[i] - start);
  }
};

struct Styles {
  std::map<int, std::string> custom;  // numFmtId -> code
  std::vector<int> xf_format;         // cellXfs index -> numFmtId
};

bool ParseUint(std::string_view s, uint64_t* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The archive name of a relationship target, relative to `dir` ("xl") or
// from the root when it begins with "/".
std::string PartPath(std::string_view dir, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : std::string(dir) + "/" + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string DirOf(std::string_view part) {
  const size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

std::optional<std::string> ReadSmallPart(ZipReader& zr, const std::string& name) {
  Result<std::string> part = zr.Read(name, kMaxXlsxSmallPart);
  if (part.ok()) return std::move(part).value();
  if (IsError(part.error(), ErrZipBudgetSpent())) throw Fatal{part.error()};
  if (!IsError(part.error(), ErrZipNoEntry())) QLOG("[import] excel xlsx part %s: %v", name, part.error());
  return std::nullopt;
}

std::map<std::string, Rel> ParseRels(const std::optional<std::string>& part, std::string_view dir) {
  std::map<std::string, Rel> out;
  if (!part) return out;
  XmlTokenReader r(*part);
  while (const XmlToken* t = r.Next()) {
    if (!t->IsStart("Relationship") || t->Attr("TargetMode") == "External") continue;
    out[std::string(t->Attr("Id"))] = {PartPath(dir, t->Attr("Target")), std::string(t->Attr("Type"))};
  }
  return out;
}

// The date system and the worksheets of the workbook part. Names are local
// (the reader drops prefixes), so only the places tell the main elements
// from their namesakes in extensions: <workbookPr> is a child of the root,
// <sheet> a child of its <sheets>. Current Excel writes an
// <x14:workbookPr> (or x15) without date1904 inside <extLst>, which must
// not reset a 1904 workbook to 1900.
Workbook ParseWorkbook(std::string_view xml) {
  Workbook wb;
  XmlTokenReader r(xml);
  int depth = 0;
  bool in_sheets = false;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) {
      if (depth == 2 && t->name == "sheets") in_sheets = false;
      --depth;
      continue;
    }
    if (t->kind != XmlToken::kStart) continue;
    ++depth;
    if (depth == 2 && t->name == "workbookPr") {
      const std::string_view v = t->Attr("date1904");
      wb.date1904 = v == "1" || v == "true";
    } else if (depth == 2 && t->name == "sheets") {
      in_sheets = true;
    } else if (depth == 3 && in_sheets && t->name == "sheet") {
      wb.sheets.emplace_back(std::string(t->Attr("name")), std::string(t->Attr("id")));
    }
  }
  if (r.error()) QLOG("[import] excel xlsx workbook: %v", r.error());
  return wb;
}

Styles ParseStyles(const std::optional<std::string>& part) {
  Styles st;
  if (!part) return st;
  XmlTokenReader r(*part);
  int depth = 0;
  int xfs_depth = -1;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) {
      if (depth == xfs_depth) xfs_depth = -1;
      --depth;
      continue;
    }
    if (t->kind != XmlToken::kStart) continue;
    ++depth;
    uint64_t id = 0;
    if (t->name == "numFmt" && ParseUint(t->Attr("numFmtId"), &id) && id < 100'000) {
      st.custom[static_cast<int>(id)] = std::string(t->Attr("formatCode"));
    } else if (t->name == "cellXfs") {
      xfs_depth = depth;
    } else if (t->name == "xf" && xfs_depth >= 0 && depth == xfs_depth + 1) {
      st.xf_format.push_back(ParseUint(t->Attr("numFmtId"), &id) && id < 100'000 ? static_cast<int>(id) : 0);
    }
  }
  if (r.error()) QLOG("[import] excel xlsx styles: %v", r.error());
  return st;
}

// Tokens of a part inflated as they are read; the stream's errors become
// the reader's.
struct PartTokens {
  std::unique_ptr<ZipEntryStream> stream;
  std::unique_ptr<XmlTokenReader> reader;
};

Result<PartTokens> OpenPartTokens(ZipReader& zr, const std::string& name, const Context* cancel) {
  Result<std::unique_ptr<ZipEntryStream>> stream = zr.OpenStream(name);
  if (!stream.ok()) return stream.error();
  PartTokens p;
  p.stream = std::move(stream).value();
  ZipEntryStream* s = p.stream.get();
  p.reader = std::make_unique<XmlTokenReader>([s](size_t max) { return s->Next(max); }, kStreamLimits, cancel);
  return p;
}

// The text of an <si> or <is> element just started: its <t> texts, without
// the phonetic runs (<rPh>), cut after one code point over a cell's limit.
std::string ReadRichText(XmlTokenReader& r) {
  std::string out;
  constexpr size_t kKeep = kMaxSheetCellRunes + 1;
  int depth = 1;
  bool phonetic = false;
  int phonetic_depth = 0;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kStart) {
      ++depth;
      if (t->name == "rPh") {
        phonetic = true;
        phonetic_depth = depth;
      } else if (t->name == "t" && !phonetic) {
        --depth;
        std::string text = r.ReadText();
        if (out.size() < 4 * kKeep) out += text;
      }
    } else if (t->kind == XmlToken::kEnd) {
      if (phonetic && depth == phonetic_depth) phonetic = false;
      if (--depth == 0) break;
    }
  }
  const size_t cut = utf8::RuneOffset(out, kKeep);
  if (cut < out.size()) out.resize(cut);
  return out;
}

void ReadSharedStrings(ZipReader& zr, const std::string& name, SharedStrings& out, const Context* cancel) {
  Result<PartTokens> part = OpenPartTokens(zr, name, cancel);
  if (!part.ok()) {
    if (!IsError(part.error(), ErrZipNoEntry())) QLOG("[import] excel xlsx shared strings: %v", part.error());
    return;
  }
  XmlTokenReader& r = *part->reader;
  while (const XmlToken* t = r.Next()) {
    if (!t->IsStart("si")) continue;
    const std::string text = ReadRichText(r);
    if (r.error()) break;
    out.arena += text;
    out.ends.push_back(out.arena.size());
  }
  if (const Error& err = r.error()) {
    if (IsError(err, ErrZipBudgetSpent())) throw Fatal{err};
    QLOG("[import] excel xlsx shared strings stopped: %v (kept %d)", err, out.ends.size());
  }
}

struct SheetContext {
  const SharedStrings& strings;
  const Styles& styles;
  bool date1904 = false;
};

std::string FormatCodeOf(const Styles& st, std::string_view s_attr) {
  uint64_t xf = 0;
  if (!ParseUint(s_attr, &xf) || xf >= st.xf_format.size()) return "General";
  const int id = st.xf_format[xf];
  auto it = st.custom.find(id);
  return it != st.custom.end() ? it->second : std::string(xlsxBuiltinFormat(id));
}

std::string CellText(const SheetContext& ctx, std::string_view type, const std::string& value,
                     const std::string& inline_text, std::string_view style) {
  if (type == "s") {
    uint64_t i = 0;
    return ParseUint(utf8::TrimSpace(value), &i) ? std::string(ctx.strings.At(i)) : std::string();
  }
  if (type == "inlineStr") return inline_text;
  if (type == "b") {
    if (value.empty()) return "";
    return utf8::TrimSpace(value) == "1" ? "TRUE" : "FALSE";
  }
  if (type == "e" || type == "str" || type == "d") return value;
  const std::string_view v = utf8::TrimSpace(value);
  if (v.empty()) return "";
  double number = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
  if (ec != std::errc() || end != v.data() + v.size()) return value;
  return xlsxFormatNumber(number, FormatCodeOf(ctx.styles, style), ctx.date1904);
}

// One <row> just started, row `row` (from 0) of the worksheet: its cells
// by column. Cells past kMaxSheetCells, and with `keep` false (a row past
// kMaxSheetRows) all of them, are only noted in table.left when they hold
// something; formula cells without a saved result are counted.
std::vector<std::string> ReadRow(XmlTokenReader& r, const SheetContext& ctx, sheetTable& table, size_t row, bool keep) {
  std::vector<std::string> cells;
  int next_col = 0;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) {
      if (t->name == "row") break;
      continue;
    }
    if (!t->IsStart("c")) {
      if (t->kind == XmlToken::kStart) r.Skip();
      continue;
    }
    int col = t->HasAttr("r") ? xlsxColumnOf(t->Attr("r")) : next_col;
    if (col < 0) col = next_col;
    next_col = col + 1;
    const std::string type(t->Attr("t"));
    const std::string style(t->Attr("s"));
    std::string value, inline_text;
    bool formula = false, has_value = false;
    while (const XmlToken* in = r.Next()) {
      if (in->kind == XmlToken::kEnd) break;  // </c>
      if (in->kind != XmlToken::kStart) continue;
      if (in->name == "v") {
        value = r.ReadText();
        has_value = true;
      } else if (in->name == "is") {
        inline_text = ReadRichText(r);
        has_value = true;
      } else {
        formula = formula || in->name == "f";
        r.Skip();
      }
    }
    // A formula's result is missing without a <v>, or with an empty one
    // where the result would be a number (openpyxl writes <v></v>); an
    // empty <v> of type "str" is an empty text.
    if (formula && (!has_value || (value.empty() && type != "str" && type != "inlineStr"))) ++table.left.no_result;
    if (!keep || static_cast<size_t>(col) >= kMaxSheetCells) {
      if (!value.empty() || !inline_text.empty()) noteSheetCellPastCaps(table, row, static_cast<size_t>(col));
      continue;
    }
    std::string text = CellText(ctx, type, value, inline_text, style);
    if (text.empty()) continue;
    if (cells.size() <= static_cast<size_t>(col)) cells.resize(static_cast<size_t>(col) + 1);
    cells[static_cast<size_t>(col)] = std::move(text);
  }
  return cells;
}

// Reads one worksheet into `table`. A part that cannot be opened is an
// error (the worksheet is left out); one that breaks off keeps its rows.
// The rows past kMaxSheetRows are read only to be noted.
Error ReadSheet(ZipReader& zr, const std::string& name, const SheetContext& ctx, sheetTable& table,
                sheetBudget& budget, const Context* cancel) {
  Result<PartTokens> part = OpenPartTokens(zr, name, cancel);
  if (!part.ok()) return part.error();
  XmlTokenReader& r = *part->reader;
  bool any = false;
  size_t next_row = 0;  // from 0, of the row the next <row> is when it has no number
  while (const XmlToken* t = r.Next()) {
    if (t->kind != XmlToken::kStart) continue;
    any = true;
    if (t->name != "row") continue;
    uint64_t number = 0;
    size_t row = next_row;
    if (ParseUint(t->Attr("r"), &number) && number >= 1 && number <= kMaxXlsxRows) {
      row = static_cast<size_t>(number - 1);
    }
    next_row = row + 1;
    if (row >= kMaxSheetRows) {
      ReadRow(r, ctx, table, row, false);
      if (r.error()) break;
      continue;
    }
    // Rows missing from the file are empty rows, so rows keep their places.
    while (table.Rows.size() < row) {
      if (Error err = appendSheetRow(table, {}, budget)) throw Fatal{err, false};
    }
    std::vector<std::string> cells = ReadRow(r, ctx, table, table.Rows.size(), true);
    if (r.error()) break;  // a row the text broke off inside is left out
    if (Error err = appendSheetRow(table, std::move(cells), budget)) throw Fatal{err, false};
  }
  if (const Error& err = r.error()) {
    if (IsError(err, ErrZipBudgetSpent())) throw Fatal{err};
    if (!any) return err;
    QLOG("[import] excel xlsx sheet %q stopped: %v (kept %d rows)", table.Name, err, table.Rows.size());
    table.fault = err;
    table.failure =
        catalog::Errorf("service.error.the_worksheet_cannot_be_read_after_row_only_the_9965a3", table.Rows.size())
            .message();
  }
  return Error();
}

// A chart sheet, dialog sheet or macro sheet: no cells to import.
bool IsSheetWithoutCells(std::string_view rel_type) {
  for (std::string_view kind : {"/chartsheet", "/dialogsheet", "/xlMacrosheet", "/xlIntlMacrosheet"}) {
    if (rel_type.ends_with(kind)) return true;
  }
  return false;
}

// The number of start elements with one of the local names `locals` at
// `at_depth` (the root's children are at 2) in a part; 0 for a part that
// cannot be read.
size_t CountElements(ZipReader& zr, const std::string& name, std::initializer_list<std::string_view> locals,
                     int at_depth, const Context* cancel) {
  Result<PartTokens> part = OpenPartTokens(zr, name, cancel);
  if (!part.ok()) return 0;
  XmlTokenReader& r = *part->reader;
  size_t n = 0;
  int depth = 0;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kEnd) --depth;
    if (t->kind != XmlToken::kStart) continue;
    ++depth;
    if (depth == at_depth && std::find(locals.begin(), locals.end(), t->name) != locals.end()) ++n;
  }
  if (const Error& err = r.error(); err && IsError(err, ErrZipBudgetSpent())) throw Fatal{err};
  return n;
}

// What the worksheet part `sheet` holds beside its cells, as its own
// relationships name it: the notes (<comment> in the comments part) and
// the drawings (the anchored pictures, charts and shapes of its drawing
// part), noted in table.left.
void CountSheetExtras(ZipReader& zr, const std::string& sheet, sheetTable& table, const Context* cancel) {
  const std::string dir = DirOf(sheet);
  const std::string base = sheet.substr(dir.empty() ? 0 : dir.size() + 1);
  const std::map<std::string, Rel> rels = ParseRels(ReadSmallPart(zr, PartPath(dir, "_rels/" + base + ".rels")), dir);
  for (const auto& [id, rel] : rels) {
    if (rel.type.ends_with("/comments")) {
      // <comments><commentList><comment>.
      table.left.comments += CountElements(zr, rel.target, {"comment"}, 3, cancel);
    } else if (rel.type.ends_with("/drawing")) {
      table.left.drawings +=
          CountElements(zr, rel.target, {"twoCellAnchor", "oneCellAnchor", "absoluteAnchor"}, 2, cancel);
    }
  }
}

}  // namespace xlsx_read

int xlsxColumnOf(std::string_view ref) {
  int col = 0;
  size_t letters = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + (c - 'A' + 1);
    ++letters;
  }
  if (letters == 0 || letters > 3) return -1;
  return col - 1;
}

Result<std::vector<sheetTable>> readXLSX(std::string_view bytes, const Context* cancel) {
  using namespace xlsx_read;
  try {
    Result<std::unique_ptr<ZipReader>> opened = ZipReader::Open(bytes, ZipLimits{.max_total = kMaxXlsxUnpacked});
    if (!opened.ok()) {
      QLOG("[import] excel xlsx archive: %v", opened.error());
      if (IsError(opened.error(), ErrZipTooManyEntries())) return catalog::Errorf(kParseFailed, opened.error());
      return catalog::NewError("service.error.could_not_parse_xlsx_the_file_is_not_a_valid_zip_2dff95");
    }
    ZipReader& zr = **opened;
    // The workbook part, as the package's relationships name it.
    std::string wb_path = "xl/workbook.xml";
    for (const auto& [id, rel] : ParseRels(ReadSmallPart(zr, "_rels/.rels"), "")) {
      if (rel.type.ends_with("/officeDocument")) wb_path = rel.target;
    }
    std::optional<std::string> wb_xml = ReadSmallPart(zr, wb_path);
    if (!wb_xml)
      return catalog::Errorf("service.error.could_not_parse_xlsx_the_file_holds_no_workbook_30c8a9", wb_path);
    const Workbook wb = ParseWorkbook(*wb_xml);
    const std::string dir = DirOf(wb_path);
    const std::map<std::string, Rel> rels = ParseRels(ReadSmallPart(zr, PartPath(dir, "_rels/" + wb_path.substr(dir.empty() ? 0 : dir.size() + 1) + ".rels")), dir);
    std::string strings_path = PartPath(dir, "sharedStrings.xml");
    std::string styles_path = PartPath(dir, "styles.xml");
    for (const auto& [id, rel] : rels) {
      if (rel.type.ends_with("/sharedStrings")) strings_path = rel.target;
      if (rel.type.ends_with("/styles")) styles_path = rel.target;
    }
    SharedStrings strings;
    ReadSharedStrings(zr, strings_path, strings, cancel);
    if (cancel != nullptr && cancel->Done()) return cancel->Err();
    const Styles styles = ParseStyles(ReadSmallPart(zr, styles_path));
    const SheetContext ctx{strings, styles, wb.date1904};
    sheetBudget budget;
    std::vector<sheetTable> tables;
    for (size_t i = 0; i < wb.sheets.size(); ++i) {
      const auto& [name, rel_id] = wb.sheets[i];
      sheetTable table;
      table.Name = name;
      if (i >= static_cast<size_t>(kMaxSheetTables)) {
        table.Skip = true;
        tables.push_back(std::move(table));
        continue;
      }
      auto rel = rels.find(rel_id);
      if (rel != rels.end() && IsSheetWithoutCells(rel->second.type)) {
        table.left.not_cells = true;
        tables.push_back(std::move(table));
        continue;
      }
      Error err = rel == rels.end() ? Errorf("no relationship %q", rel_id)
                                    : ReadSheet(zr, rel->second.target, ctx, table, budget, cancel);
      // A worksheet the request no longer wants is no reason to go on.
      if (cancel != nullptr && cancel->Done()) return cancel->Err();
      if (err) {
        QLOG("[import] excel xlsx sheet %q unreadable: %v", name, err);
        // Listed without rows: the workbook JSON passes it over.
        table.Rows.clear();
        table.fault = std::move(err);
        table.failure = catalog::NewError("service.error.the_worksheet_could_not_be_read_and_was_left_out_f0098b").message();
        tables.push_back(std::move(table));
        continue;
      }
      trimSheetRows(table);
      CountSheetExtras(zr, rel->second.target, table, cancel);
      tables.push_back(std::move(table));
    }
    return tables;
  } catch (const Fatal& f) {
    if (!f.wrap) return f.err;
    if (IsError(f.err, ErrZipBudgetSpent())) {
      return catalog::Errorf("service.error.could_not_parse_xlsx_over_d_mb_once_unpacked_aeb5f9",
                             static_cast<int>(kMaxXlsxUnpacked >> 20));
    }
    return catalog::Errorf(kParseFailed, f.err);
  } catch (const std::exception& e) {
    return catalog::Errorf(kParseFailed, e.what());
  }
}

}  // namespace qel
