#include "service/import/xls_workbook.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <utility>

#include "common/format.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/import/excel.h"
#include "service/import/xls_container.h"
#include "service/import/xlsx_format.h"

namespace qel {

namespace {

// The record types read; all others are passed over.
enum : uint16_t {
  kBof = 0x0809,
  kEof = 0x000A,
  kContinue = 0x003C,
  kFilePass = 0x002F,
  kCodePage = 0x0042,
  kDateMode = 0x0022,
  kFormat = 0x041E,
  kXf = 0x00E0,
  kBoundSheet = 0x0085,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kLabel = 0x0204,
  kRString = 0x00D6,
  kRk = 0x027E,
  kMulRk = 0x00BD,
  kNumber = 0x0203,
  kBoolErr = 0x0205,
  kFormula = 0x0006,
  kString = 0x0207,
  kNote = 0x001C,
  kObj = 0x005D,
};

constexpr uint16_t kBiff8 = 0x0600;
constexpr size_t kMaxXlsSheets = 65'535;
constexpr uint16_t kGlobals = 0x0005;
constexpr uint16_t kWorksheet = 0x0010;
// A cell keeps one code point over its limit, so that appendSheetRow sees
// (and counts) the cut.
constexpr size_t kKeepRunes = kMaxSheetCellRunes + 1;

uint16_t U16(std::string_view s, size_t at) { return xlsU16(s, at); }
uint32_t U32(std::string_view s, size_t at) { return xlsU32(s, at); }

double F64(std::string_view s, size_t at) {
  const uint64_t bits = static_cast<uint64_t>(U32(s, at)) | static_cast<uint64_t>(U32(s, at + 4)) << 32;
  return std::bit_cast<double>(bits);
}

// An RK number: a 30-bit integer or the high 30 bits of a double, either
// perhaps times 100.
double RkValue(uint32_t rk) {
  double v = (rk & 2) != 0 ? static_cast<double>(static_cast<int32_t>(rk) >> 2)
                           : std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32);
  return (rk & 1) != 0 ? v / 100 : v;
}

std::string_view ErrorText(uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    case 0x2B:
      return "#GETTING_DATA";
    default:
      return "#N/A";
  }
}

void AppendUnit(std::string& out, char32_t c) {
  utf8::AppendRune(out, c >= 0xD800 && c < 0xE000 ? utf8::kRuneError : c);
}

// The bytes of one record and its CONTINUE records, read across their
// seams: a string's characters that a seam splits go on after a flags
// byte of their own (BIFF8), every other field just goes on.
class Segments {
 public:
  explicit Segments(std::vector<std::string_view> segs) : segs_(std::move(segs)) {}

  bool ok() const { return ok_; }

  uint8_t U8() {
    if (!Ready()) return 0;
    return static_cast<unsigned char>(segs_[seg_][pos_++]);
  }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | U8() << 8);
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | static_cast<uint32_t>(U16()) << 16;
  }
  void Skip(size_t n) {
    while (n > 0 && Ready()) {
      const size_t step = std::min(n, segs_[seg_].size() - pos_);
      pos_ += step;
      n -= step;
    }
  }

  // A BIFF8 string (XLUnicodeString, or the rich and extended one of the
  // shared strings: the same fields where its flags say so) whose length
  // field is `wide_length` two bytes or else one. At most kKeepRunes
  // characters kept.
  std::string Text(bool wide_length) {
    const size_t cch = wide_length ? U16() : U8();
    const uint8_t flags = U8();
    const size_t runs = (flags & 0x08) != 0 ? U16() : 0;
    const size_t ext = (flags & 0x04) != 0 ? U32() : 0;
    std::string out;
    bool high = (flags & 0x01) != 0;
    size_t runes = 0;
    uint16_t pending_high = 0;  // a high surrogate waiting for its pair
    for (size_t left = cch; left > 0 && ok_;) {
      if (pos_ >= segs_[seg_].size()) {
        // A seam inside the characters: the next segment's first byte is
        // their flags from here on.
        if (seg_ + 1 >= segs_.size()) {
          ok_ = false;
          break;
        }
        ++seg_;
        pos_ = 0;
        high = (U8() & 0x01) != 0;
        continue;
      }
      uint32_t c = 0;
      if (high) {
        if (pos_ + 2 > segs_[seg_].size()) {
          ok_ = false;
          break;
        }
        c = xlsU16(segs_[seg_], pos_);
        pos_ += 2;
      } else {
        c = static_cast<unsigned char>(segs_[seg_][pos_++]);
      }
      --left;
      if (runes >= kKeepRunes) continue;
      if (pending_high != 0) {
        if (c >= 0xDC00 && c < 0xE000) {
          utf8::AppendRune(out, 0x10000 + ((pending_high - 0xD800u) << 10) + (c - 0xDC00));
          pending_high = 0;
          ++runes;
          continue;
        }
        AppendUnit(out, pending_high);
        pending_high = 0;
        ++runes;
      }
      if (c >= 0xD800 && c < 0xDC00) {
        pending_high = static_cast<uint16_t>(c);
        continue;
      }
      AppendUnit(out, c);
      ++runes;
    }
    if (pending_high != 0 && runes < kKeepRunes) AppendUnit(out, pending_high);
    Skip(4 * runs);
    Skip(ext);
    return out;
  }

 private:
  bool Ready() {
    while (ok_ && seg_ < segs_.size() && pos_ >= segs_[seg_].size()) {
      ++seg_;
      pos_ = 0;
    }
    if (seg_ >= segs_.size()) ok_ = false;
    return ok_;
  }

  std::vector<std::string_view> segs_;
  size_t seg_ = 0, pos_ = 0;
  bool ok_ = true;
};

struct Record {
  uint16_t type = 0;
  std::string_view data;
};

// The records of the stream from an offset; a record whose length passes
// the stream's end is where the stream breaks off.
class Records {
 public:
  Records(std::string_view s, size_t pos) : s_(s), pos_(pos) {}

  bool Next(Record* r) {
    if (pos_ + 4 > s_.size()) {
      broken_ = true;
      return false;
    }
    const size_t len = U16(s_, pos_ + 2);
    if (pos_ + 4 + len > s_.size()) {
      broken_ = true;
      return false;
    }
    r->type = U16(s_, pos_);
    r->data = s_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    return true;
  }

  // The record just read and the CONTINUE records after it (taken).
  std::vector<std::string_view> WithContinues(const Record& r) {
    std::vector<std::string_view> segs{r.data};
    while (pos_ + 4 <= s_.size() && U16(s_, pos_) == kContinue) {
      const size_t len = U16(s_, pos_ + 2);
      if (pos_ + 4 + len > s_.size()) break;
      segs.push_back(s_.substr(pos_ + 4, len));
      pos_ += 4 + len;
    }
    return segs;
  }

  // True once the stream ended inside a record or before an EOF.
  bool broken() const { return broken_; }

 private:
  std::string_view s_;
  size_t pos_;
  bool broken_ = false;
};

// The iconv name of a BIFF5 code page (8-bit texts); Windows-1252 for one
// it does not know.
const char* CodePageCharset(uint16_t cp) {
  switch (cp) {
    case 367:
      return "ASCII";
    case 437:
      return "CP437";
    case 850:
      return "CP850";
    case 852:
      return "CP852";
    case 866:
      return "CP866";
    case 874:
      return "CP874";
    case 932:
      return "CP932";
    case 936:
      return "CP936";
    case 949:
      return "CP949";
    case 950:
      return "CP950";
    case 1250:
      return "CP1250";
    case 1251:
      return "CP1251";
    case 1253:
      return "CP1253";
    case 1254:
      return "CP1254";
    case 1255:
      return "CP1255";
    case 1256:
      return "CP1256";
    case 1257:
      return "CP1257";
    case 1258:
      return "CP1258";
    case 1361:
      return "JOHAB";
    case 10000:
    case 32768:
      return "MACINTOSH";
    default:
      return "CP1252";
  }
}

struct Globals {
  bool biff8 = true;
  bool date1904 = false;
  uint16_t codepage = 1252;
  std::map<int, std::string> formats;  // ifmt -> code
  std::vector<uint16_t> xf_format;     // XF index -> ifmt
  std::vector<std::string> sst;
  struct Sheet {
    std::string name;
    uint32_t offset = 0;
    uint8_t type = 0;  // 0 worksheet (or dialog), 1 macro sheet, 2 chart, 6 module
  };
  std::vector<Sheet> sheets;
};

// A BIFF5 text of 8-bit characters in the workbook's code page, cut after
// kKeepRunes characters.
std::string Text8(const Globals& g, std::string_view bytes) {
  std::string out;
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(bytes);
  } else {
    size_t replaced = 0;
    Result<std::string> text = convertToUTF8(bytes, CodePageCharset(g.codepage), 1, &replaced);
    if (!text.ok()) text = convertToUTF8(bytes, "CP1252", 1, &replaced);
    out = text.ok() ? std::move(text).value() : std::string();
  }
  const size_t cut = utf8::RuneOffset(out, kKeepRunes);
  if (cut < out.size()) out.resize(cut);
  return out;
}

// A string record's text (LABEL, RSTRING, STRING, FORMAT's code) from
// `at` in the record: BIFF8 a wide-length XLUnicodeString across the
// CONTINUE records, BIFF5 a length of two bytes (one for FORMAT) and 8-bit
// characters.
std::string RecordText(const Globals& g, std::vector<std::string_view> segs, size_t at, bool short_length = false) {
  if (segs.empty() || segs[0].size() < at) return "";
  segs[0].remove_prefix(at);
  if (g.biff8) {
    Segments in(std::move(segs));
    return in.Text(true);
  }
  const std::string_view d = segs[0];
  const size_t head = short_length ? 1 : 2;
  if (d.size() < head) return "";
  const size_t cch = short_length ? static_cast<unsigned char>(d[0]) : U16(d, 0);
  return Text8(g, d.substr(head, std::min(cch, d.size() - head)));
}

Error ReadGlobals(std::string_view stream, Globals& g) {
  Records in(stream, 0);
  Record r;
  if (!in.Next(&r) || r.type != kBof || r.data.size() < 4 || U16(r.data, 2) != kGlobals) return ErrXlsDamaged();
  g.biff8 = U16(r.data, 0) >= kBiff8 || U16(r.data, 0) < 0x0500;
  while (in.Next(&r)) {
    const std::string_view d = r.data;
    switch (r.type) {
      case kEof:
        return Error();
      case kFilePass:
        return ErrXlsEncrypted();
      case kCodePage:
        if (d.size() >= 2) g.codepage = U16(d, 0);
        break;
      case kDateMode:
        if (d.size() >= 2) g.date1904 = U16(d, 0) != 0;
        break;
      case kFormat:
        if (d.size() >= 3) {
          const uint16_t id = U16(d, 0);
          g.formats[id] = RecordText(g, in.WithContinues(r), 2, !g.biff8);
        }
        break;
      case kXf:
        if (d.size() >= 4) g.xf_format.push_back(U16(d, 2));
        break;
      case kBoundSheet: {
        if (d.size() < 7) break;
        Globals::Sheet s;
        s.offset = U32(d, 0);
        s.type = static_cast<uint8_t>(d[5]);
        if (g.biff8) {
          Segments name({d.substr(6)});
          s.name = name.Text(false);
        } else {
          const size_t cch = static_cast<unsigned char>(d[6]);
          s.name = Text8(g, d.substr(7, std::min(cch, d.size() - 7)));
        }
        // As many as the worker's answer may carry.
        if (g.sheets.size() < kMaxXlsSheets) g.sheets.push_back(std::move(s));
        break;
      }
      case kSst: {
        if (d.size() < 8) break;
        const uint32_t unique = U32(d, 4);
        Segments strings(in.WithContinues(r));
        strings.Skip(8);
        // Each string takes three bytes at least: the records bound the count.
        for (uint32_t i = 0; i < unique && strings.ok(); ++i) {
          std::string text = strings.Text(true);
          if (!strings.ok()) break;
          g.sst.push_back(std::move(text));
        }
        break;
      }
      default:
        break;
    }
  }
  // Globals that break off keep what they read.
  return Error();
}

// One worksheet's cells as its records give them, in any order.
class SheetCells {
 public:
  SheetCells(const Globals& g, sheetTable& table) : g_(g), table_(table) {}

  // The text a number shows under the format of XF `xf`.
  std::string Number(uint16_t xf, double v) const {
    std::string code = "General";
    if (xf < g_.xf_format.size()) {
      const int id = g_.xf_format[xf];
      auto it = g_.formats.find(id);
      code = it != g_.formats.end() ? it->second : std::string(xlsxBuiltinFormat(id));
    }
    return xlsxFormatNumber(v, code, g_.date1904);
  }

  // Fails with sheetTooLargeError once the texts held pass what the
  // spreadsheet could hold.
  Error Put(size_t row, size_t col, std::string text) {
    if (text.empty()) return Error();
    if (row >= kMaxSheetRows || col >= kMaxSheetCells) {
      noteSheetCellPastCaps(table_, row, col);
      return Error();
    }
    held_ += text.size() + 16;
    if (held_ > kMaxSheetJSON) return sheetTooLargeError();
    if (rows_.size() <= row) rows_.resize(row + 1);
    rows_[row].emplace_back(static_cast<uint16_t>(col), std::move(text));
    return Error();
  }

  size_t rows() const { return rows_.size(); }

  // The rows into the table, in order; a cell given twice keeps its last text.
  Error Flush(sheetBudget& budget) {
    std::vector<std::string> dense;
    for (auto& cells : rows_) {
      std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      dense.assign(cells.empty() ? 0 : cells.back().first + 1u, std::string());
      for (auto& [col, text] : cells) dense[col] = std::move(text);
      cells = {};
      if (Error err = appendSheetRow(table_, std::move(dense), budget)) return err;
      dense = {};
    }
    rows_.clear();
    return Error();
  }

 private:
  const Globals& g_;
  sheetTable& table_;
  std::vector<std::vector<std::pair<uint16_t, std::string>>> rows_;
  size_t held_ = 0;
};

bool IsCellRecord(uint16_t type) {
  constexpr uint16_t kBlank = 0x0201, kMulBlank = 0x00BE;
  switch (type) {
    case kLabelSst:
    case kLabel:
    case kRString:
    case kRk:
    case kMulRk:
    case kNumber:
    case kBoolErr:
    case kFormula:
    case kBlank:
    case kMulBlank:
      return true;
    default:
      return false;
  }
}

// How the records of one worksheet ended.
enum class SheetEnd { kWhole, kNoSheet, kBroken };

Result<SheetEnd> ReadSheet(std::string_view stream, const Globals& g, const Globals::Sheet& sheet, sheetTable& table,
                           sheetBudget& budget) {
  Records in(stream, sheet.offset);
  Record r;
  if (sheet.offset >= stream.size() || !in.Next(&r) || r.type != kBof || r.data.size() < 4) return SheetEnd::kNoSheet;
  if (U16(r.data, 2) != kWorksheet) {
    table.left.not_cells = true;
    return SheetEnd::kWhole;
  }
  SheetCells cells(g, table);
  int depth = 1;  // an embedded chart is a BOF ... EOF of its own inside
  // A formula whose text result follows in a STRING record.
  bool string_due = false;
  size_t due_row = 0, due_col = 0;
  while (depth > 0 && in.Next(&r)) {
    const std::string_view d = r.data;
    if (r.type == kBof) {
      ++depth;
      continue;
    }
    if (r.type == kEof) {
      --depth;
      continue;
    }
    if (depth != 1) continue;
    // Only the formula's own records (a shared formula, an array) stand
    // between it and its text: another cell means it has none.
    if (string_due && r.type != kString && IsCellRecord(r.type)) string_due = false;
    Error err;
    const bool cell = d.size() >= 6;
    const size_t row = cell ? U16(d, 0) : 0, col = cell ? U16(d, 2) : 0;
    const uint16_t xf = cell ? U16(d, 4) : 0;
    switch (r.type) {
      case kLabelSst:
        if (d.size() >= 10) {
          const uint32_t i = U32(d, 6);
          if (i < g.sst.size()) err = cells.Put(row, col, g.sst[i]);
        }
        break;
      case kLabel:
      case kRString:
        if (cell) err = cells.Put(row, col, RecordText(g, in.WithContinues(r), 6));
        break;
      case kRk:
        if (d.size() >= 10) err = cells.Put(row, col, cells.Number(xf, RkValue(U32(d, 6))));
        break;
      case kMulRk:
        // rw, first column, (XF, RK) for each column, last column.
        for (size_t k = 0, at = 4; !err && d.size() >= 6 && at + 6 <= d.size() - 2; ++k, at += 6) {
          err = cells.Put(row, col + k, cells.Number(U16(d, at), RkValue(U32(d, at + 2))));
        }
        break;
      case kNumber:
        if (d.size() >= 14) err = cells.Put(row, col, cells.Number(xf, F64(d, 6)));
        break;
      case kBoolErr:
        if (d.size() >= 8) {
          const uint8_t v = static_cast<uint8_t>(d[6]);
          err = cells.Put(row, col, d[7] != 0 ? std::string(ErrorText(v)) : std::string(v != 0 ? "TRUE" : "FALSE"));
        }
        break;
      case kFormula:
        string_due = false;
        if (d.size() < 14) break;
        // The saved result: a double, or a marker in its top two bytes
        // (0xFFFF) whose first byte tells text (in the next STRING
        // record), boolean, error or empty text.
        if (U16(d, 12) != 0xFFFF) {
          err = cells.Put(row, col, cells.Number(xf, F64(d, 6)));
        } else if (d[6] == 0) {
          string_due = true;
          due_row = row;
          due_col = col;
        } else if (d[6] == 1) {
          err = cells.Put(row, col, d[8] != 0 ? "TRUE" : "FALSE");
        } else if (d[6] == 2) {
          err = cells.Put(row, col, std::string(ErrorText(static_cast<uint8_t>(d[8]))));
        }
        break;
      case kString:
        if (string_due) err = cells.Put(due_row, due_col, RecordText(g, in.WithContinues(r), 0));
        string_due = false;
        break;
      case kNote:
        // A BIFF5 note's text goes on in notes of row 0xFFFF.
        if (cell && row != 0xFFFF) ++table.left.comments;
        break;
      case kObj: {
        // BIFF8: the common sub-record (0x15) first; BIFF5: a count, then
        // the type. Groups, the drop-downs of filters and the notes'
        // own boxes are no drawings of their own.
        if (d.size() < 6 || (g.biff8 && U16(d, 0) != 0x15)) break;
        const uint16_t ot = U16(d, 4);
        if (ot != 0x00 && ot != 0x14 && ot != 0x19) ++table.left.drawings;
        break;
      }
      default:
        break;
    }
    if (err) return err;
  }
  const size_t rows = cells.rows();
  if (Error err = cells.Flush(budget)) return err;
  if (depth > 0 && in.broken()) {
    table.fault = Errorf("the worksheet's records break off after row %d", rows);
    return SheetEnd::kBroken;
  }
  return SheetEnd::kWhole;
}

}  // namespace

const Error& ErrXlsEncrypted() {
  static const Error e = Error::New("the workbook is encrypted");
  return e;
}

const Error& ErrXlsDamaged() {
  static const Error e = Error::New("no workbook globals");
  return e;
}

Result<std::vector<sheetTable>> xlsReadWorkbook(std::string_view stream, std::vector<std::string>* log) {
  Globals g;
  if (Error err = ReadGlobals(stream, g)) return err;
  std::vector<sheetTable> tables;
  sheetBudget budget;
  for (size_t i = 0; i < g.sheets.size(); ++i) {
    const Globals::Sheet& s = g.sheets[i];
    sheetTable& t = tables.emplace_back();
    t.Name = s.name;
    if (i >= static_cast<size_t>(kMaxSheetTables)) {
      t.Skip = true;
      continue;
    }
    if (s.type != 0) {
      t.left.not_cells = true;
      continue;
    }
    Result<SheetEnd> end = ReadSheet(stream, g, s, t, budget);
    if (!end.ok()) return end.error();
    if (*end == SheetEnd::kNoSheet) {
      t.fault = Errorf("no worksheet records at offset %d", s.offset);
      t.failure = catalog::NewError("service.error.the_worksheet_could_not_be_read_and_was_left_out_f0098b").message();
      if (log != nullptr) log->push_back(Sprintf("[import] excel xls sheet %q unreadable: %v", t.Name, t.fault));
      continue;
    }
    if (*end == SheetEnd::kBroken) {
      t.failure = catalog::Errorf("service.error.the_worksheet_cannot_be_read_after_row_only_the_9965a3", t.Rows.size())
                      .message();
      if (log != nullptr) {
        log->push_back(Sprintf("[import] excel xls sheet %d panic: %v (kept %d rows)", i, t.fault, t.Rows.size()));
      }
    }
    trimSheetRows(t);
  }
  return tables;
}

}  // namespace qel
