#include "service/import/excel.h"

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "common/xml_tokens.h"
#include "localize/catalog.h"
#include "service/assets/sheet.h"
#include "service/documents/attachment.h"
#include "service/documents/docpath.h"
#include "service/import/xls.h"
#include "service/import/xlsx.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kSheetZipSignature = "PK\x03\x04";
constexpr std::string_view kSheetOleSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr char kDefaultSheetName[] = "导入表格";


std::string_view LastNameElement(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The name without its extension: from the last dot of the last element.
std::string_view WithoutExtension(std::string_view base) {
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

// Only "does not exist" counts as free: a name that cannot be checked is
// taken.
bool SheetFileFree(const std::string& path) {
  struct stat st;
  return CurrentFileSystem().lstat(path, &st) == -ENOENT;
}

// UTF-16 or UTF-32 code units of `unit` bytes, little- or big-endian, as
// UTF-8; a lone surrogate, a value past U+10FFFF and a cut-off last unit
// become U+FFFD (counted in *replaced).
std::string DecodeUnits(std::string_view b, size_t unit, bool little, size_t* replaced) {
  auto at = [&](size_t i) {
    uint32_t v = 0;
    for (size_t k = 0; k < unit; ++k) {
      const uint32_t byte = static_cast<unsigned char>(b[i + (little ? unit - 1 - k : k)]);
      v = v << 8 | byte;
    }
    return v;
  };
  std::string out;
  out.reserve(b.size() * 3 / unit + 4);
  size_t i = 0;
  for (; i + unit <= b.size(); i += unit) {
    uint32_t v = at(i);
    if (unit == 2 && v >= 0xD800 && v < 0xDC00 && i + 2 * unit <= b.size()) {
      const uint32_t low = at(i + unit);
      if (low >= 0xDC00 && low < 0xE000) {
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        i += unit;
      }
    }
    if ((v >= 0xD800 && v < 0xE000) || v > 0x10FFFF) {
      v = utf8::kRuneError;
      ++*replaced;
    }
    utf8::AppendRune(out, static_cast<char32_t>(v));
  }
  if (i < b.size()) {
    utf8::AppendRune(out, utf8::kRuneError);
    ++*replaced;
  }
  return out;
}

// A text without a mark in UTF-16 or UTF-32 shows itself by its NUL bytes:
// the high bytes of the ASCII letters, digits, commas and line ends that
// every CSV file has. The unit size and order, or 0 when the bytes do not
// have that pattern.
struct WideGuess {
  size_t unit = 0;
  bool little = false;
};
WideGuess GuessWideText(std::string_view b) {
  if (b.find('\0') == std::string_view::npos) return {};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // UTF-32: every unit below U+110000, so its top byte 0 and the next one
  // at most 0x10.
  if (b.size() % 4 == 0) {
    bool le = true, be = true;
    for (size_t i = 0; i < b.size() && (le || be); i += 4) {
      le = le && byte(i + 3) == 0 && byte(i + 2) <= 0x10;
      be = be && byte(i) == 0 && byte(i + 1) <= 0x10;
    }
    if (le != be) return {4, le};
  }
  // UTF-16: the NUL bytes on one side of the units. Chinese text has few
  // (U+4E00 and the like have a zero low byte), so the side with NULs must
  // have more than twice as many as the other, and at least two and one
  // unit in 64; where the bytes are also valid UTF-8 (Latin text, whose
  // every other byte is then NUL), one in 4, so that a stray NUL in a UTF-8
  // file does not count.
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\0') ++(i % 2 == 0 ? even : odd);
  }
  const size_t units = b.size() / 2 + b.size() % 2;
  const size_t most = std::max(even, odd), least = std::min(even, odd);
  const size_t share = utf8::Valid(b) ? units / 4 : units / 64;
  if (most < 2 * least + 1 || most < std::max<size_t>(share, 2)) return {};
  return {2, odd > even};
}

// Whether bytes that are not UTF-8 read as GB18030 Chinese: the two-byte
// characters of the GB2312 rows (the everyday characters and full-width
// punctuation) must be at least twice as many as the rarer GBK and
// four-byte forms and the sequences GB18030 does not have together. Latin
// text in an 8-bit code page fails: its accented letters stand before
// ASCII letters, blanks and commas, which make rare forms or none
// ("na\xEFve" would read as a GBK character, "caf\xE9," as none).
bool PlausibleGB18030(std::string_view b) {
  size_t common = 0, rare = 0, bad = 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  for (size_t i = 0; i < b.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c == 0x80 || c == 0xFF || i + 1 >= b.size()) {
      ++bad;
      ++i;
      continue;
    }
    const unsigned char d = byte(i + 1);
    if (d >= 0x30 && d <= 0x39) {
      if (i + 3 < b.size() && byte(i + 2) >= 0x81 && byte(i + 2) <= 0xFE && byte(i + 3) >= 0x30 && byte(i + 3) <= 0x39) {
        ++rare;
        i += 4;
      } else {
        ++bad;
        ++i;
      }
      continue;
    }
    if (d < 0x40 || d == 0x7F || d == 0xFF) {
      ++bad;
      ++i;
      continue;
    }
    const bool gb2312 = d >= 0xA1 && ((c >= 0xA1 && c <= 0xA9) || (c >= 0xB0 && c <= 0xF7));
    ++(gb2312 ? common : rare);
    i += 2;
  }
  return common > 0 && common >= 2 * (rare + bad);
}

// Windows-1252 as the web reads it: Latin-1 with the printable characters
// of 0x80-0x9F; the five bytes without one stay the C1 controls.
std::string DecodeWindows1252(std::string_view b) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  out.reserve(b.size() * 2);
  for (char ch : b) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      utf8::AppendRune(out, c < 0xA0 ? kHigh[c - 0x80] : c);
    }
  }
  return out;
}

// The bytes with every run of invalid UTF-8 as U+FFFD, the runs counted.
std::string ValidUTF8(std::string_view b, size_t* replaced) {
  if (utf8::Valid(b)) return std::string(b);
  std::string out;
  out.reserve(b.size() + 16);
  bool in_run = false;
  while (!b.empty()) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(b, &len);
    if (r == utf8::kRuneError && len == 1) {
      if (!in_run) {
        out += "\xEF\xBF\xBD";
        ++*replaced;
      }
      in_run = true;
    } else {
      out.append(b.substr(0, len));
      in_run = false;
    }
    b.remove_prefix(len);
  }
  return out;
}

// Records of comma-separated fields, any number a record: a field in
// double quotes may hold commas, line ends and "" for a quote; a lone
// quote inside a field, or in one that does not begin with a quote, is
// text; a quoted field never closed takes the rest of the text. Empty
// lines are skipped; \r\n and a lone \r end a line as \n does.
class CSVRecords {
 public:
  explicit CSVRecords(std::string_view text) : s_(text) {}

  // The next record, false at the end.
  bool Next(std::vector<std::string>& fields) {
    fields.clear();
    // Empty lines are skipped.
    while (LineEndAt(pos_) > 0) pos_ += LineEndAt(pos_);
    if (pos_ >= s_.size()) return false;
    for (;;) {
      std::string field;
      bool end_of_record = false;
      if (pos_ < s_.size() && s_[pos_] == '"') {
        ++pos_;
        for (;;) {
          if (pos_ >= s_.size()) {  // no closing quote: the rest is the field
            end_of_record = true;
            break;
          }
          const char c = s_[pos_];
          if (c == '"') {
            const char next = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\n';
            if (next == '"') {
              field += '"';
              pos_ += 2;
            } else if (next == ',') {
              pos_ += 2;
              break;
            } else if (LineEndAt(pos_ + 1) > 0 || pos_ + 1 >= s_.size()) {
              pos_ += 1;
              pos_ += LineEndAt(pos_);
              end_of_record = true;
              break;
            } else {
              field += '"';  // a lone quote inside is text
              ++pos_;
            }
          } else if (c == '\r') {  // a line break inside quotes, of either kind, is "\n"
            field += '\n';
            pos_ += LineEndAt(pos_);
          } else {
            field += c;
            ++pos_;
          }
        }
      } else {
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && LineEndAt(pos_) == 0) ++pos_;
        field.assign(s_.substr(start, pos_ - start));
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          // A comma at the very end leaves one empty field.
          if (pos_ >= s_.size()) {
            fields.push_back(std::move(field));
            fields.emplace_back();
            return true;
          }
        } else {
          pos_ += LineEndAt(pos_);
          end_of_record = true;
        }
      }
      fields.push_back(std::move(field));
      if (end_of_record) return true;
    }
  }

 private:
  // The length of the line end at `at`: "\r\n" 2; "\n" and a lone "\r"
  // (the old Mac files) 1; else 0.
  size_t LineEndAt(size_t at) const {
    if (at >= s_.size()) return 0;
    if (s_[at] == '\n') return 1;
    if (s_[at] != '\r') return 0;
    return at + 1 < s_.size() && s_[at + 1] == '\n' ? 2 : 1;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> convertToUTF8(std::string_view bytes, const char* charset, size_t bad_step, size_t* replaced) {
  iconv_t cd = ::iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return Errorf("iconv %s: %s", charset, std::strerror(errno));
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16 * 1024];
  Error failed;
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {
      out += "\xEF\xBF\xBD";
      ++*replaced;
      const size_t step = std::min(bad_step, in_left);
      in += step;
      in_left -= step;
    } else if (errno == EINVAL) {  // cut off at the end
      out += "\xEF\xBF\xBD";
      ++*replaced;
      in_left = 0;
    } else {
      failed = Errorf("iconv %s: %s", charset, std::strerror(errno));
      break;
    }
  }
  ::iconv_close(cd);
  if (failed) return failed;
  return out;
}

tableKind sniffTableKind(std::string_view name, std::string_view bytes) {
  if (bytes.starts_with(kSheetZipSignature)) return kTableXLSX;
  if (bytes.starts_with(kSheetOleSignature)) return kTableXLS;
  if (utf8::ToLower(name).ends_with(".csv")) return kTableCSV;
  return kTableUnknown;
}

Result<std::string> decodeTextBytes(std::string_view bytes, textDecoding* how) {
  textDecoding local;
  textDecoding& d = how != nullptr ? *how : local;
  d = {};
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    d.charset = "UTF-8";
    return ValidUTF8(bytes.substr(3), &d.replaced);
  }
  // UTF-32 before UTF-16: FF FE 00 00 begins both.
  for (const auto& [mark, unit, little, name] :
       {std::tuple{std::string_view("\xFF\xFE\0\0", 4), 4, true, "UTF-32LE"},
        std::tuple{std::string_view("\0\0\xFE\xFF", 4), 4, false, "UTF-32BE"},
        std::tuple{std::string_view("\xFF\xFE"), 2, true, "UTF-16LE"},
        std::tuple{std::string_view("\xFE\xFF"), 2, false, "UTF-16BE"}}) {
    if (!bytes.starts_with(mark)) continue;
    // A UTF-16 text whose first character is U+0000 begins like UTF-32.
    if (unit == 4 && little && GuessWideText(bytes.substr(4)).unit != 4) continue;
    d.charset = name;
    return DecodeUnits(bytes.substr(mark.size()), static_cast<size_t>(unit), little, &d.replaced);
  }
  if (const WideGuess wide = GuessWideText(bytes); wide.unit != 0) {
    d.charset = wide.unit == 4 ? (wide.little ? "UTF-32LE" : "UTF-32BE") : (wide.little ? "UTF-16LE" : "UTF-16BE");
    return DecodeUnits(bytes, wide.unit, wide.little, &d.replaced);
  }
  if (utf8::Valid(bytes)) {
    d.charset = "UTF-8";
    return std::string(bytes);
  }
  if (!PlausibleGB18030(bytes)) {
    d.charset = "Windows-1252";
    return DecodeWindows1252(bytes);
  }
  d.charset = "GB18030";
  Result<std::string> text = convertToUTF8(bytes, "GB18030", 1, &d.replaced);
  if (!text.ok()) {
    QLOG("[import] excel csv gb18030: %v", text.error());
    return catalog::NewError("service.error.unidentifiable_file_encoding_neither_utf_8_nor_g_37aa83");
  }
  return text;
}

Result<std::vector<sheetTable>> readCSV(std::string_view bytes) {
  textDecoding how;
  Result<std::string> text = decodeTextBytes(bytes, &how);
  if (!text.ok()) return text.error();
  sheetTable table;
  if (how.replaced > 0) {
    QLOG("[import] excel csv: %d undecodable sequence(s) as %s", how.replaced, how.charset);
    table.failure = catalog::Errorf("service.error.byte_sequence_s_could_not_be_decoded_as_and_were_f40fbc",
                                    how.replaced, how.charset)
                        .message();
  }
  sheetBudget budget;
  CSVRecords records(*text);
  std::vector<std::string> fields;
  for (size_t record = 0; records.Next(fields); ++record) {
    if (record >= kMaxSheetRows) {  // read, counted and dropped
      if (std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return !f.empty(); })) {
        noteSheetCellPastCaps(table, record, 0);
      }
      continue;
    }
    if (Error err = appendSheetRow(table, std::move(fields), budget)) return err;
    fields = {};
  }
  trimSheetRows(table);
  std::vector<sheetTable> out;
  out.push_back(std::move(table));
  return out;
}

Result<std::string> sheetImportDestination(const VaultSession& session, std::string_view dst_dir,
                                           std::string_view name) {
  std::string base(WithoutExtension(utf8::TrimSpace(LastNameElement(name))));
  if (base.empty()) base = kDefaultSheetName;
  if (ValidateNewEntryName(base, kSheetKind.ext)) {
    base = SanitizeBaseName(base);
    if (base.empty()) base = kDefaultSheetName;
  }
  std::string_view folder = utf8::TrimSpace(dst_dir);
  while (folder.starts_with('/')) folder.remove_prefix(1);
  while (folder.ends_with('/')) folder.remove_suffix(1);
  const std::string wanted = folder.empty() ? base : std::string(folder) + "/" + base;
  Result<std::string> rel = sheetRel(wanted);
  if (!rel.ok()) {
    rel = sheetRel(base);
    if (!rel.ok()) return rel.error();
  }
  const VaultPaths& paths = session.vault->paths;
  const std::string candidate = *rel;
  for (int n = 0; n <= 10'000; ++n) {
    const std::string name_n = n == 0 ? candidate : candidate + " (" + std::to_string(n) + ")";
    Result<std::string> file = sheetFilePath(paths, name_n);
    if (!file.ok()) return file.error();
    if (SheetFileFree(*file)) return name_n;
  }
  return catalog::Errorf("service.error.too_many_spreadsheets_with_the_same_name_as_the_8bdbbe", candidate);
}

Result<ImportResult> ImportExcel(const Context& ctx, const VaultSession& session, std::string_view name,
                                 std::string_view dst_dir, std::string_view /*sub_dir*/, std::string_view bytes) {
  const tableKind kind = sniffTableKind(name, bytes);
  QLOG("[import] excel parse: start name=%q bytes=%d kind=%d", name, bytes.size(), static_cast<int>(kind));
  if (kind == kTableUnknown) {
    if (utf8::ToLower(name).ends_with(".xls")) {
      return catalog::NewError("service.error.this_xls_is_not_a_real_excel_file_possibly_expor_af0444");
    }
    return catalog::NewError("service.error.unrecognised_file_format_only_support_xx_xls_csv_35017f");
  }
  Result<std::vector<sheetTable>> tables = kind == kTableXLSX ? readXLSX(bytes, &ctx)
                                           : kind == kTableXLS ? readXLS(bytes, &ctx)
                                                               : readCSV(bytes);
  if (!tables.ok()) return tables.error();
  if (Error err = ctx.Err()) return err;
  const sheetWorkbook wb = sheetTablesToWorkbook(*tables);
  if (wb.sheets == 0) {
    for (const sheetTable& t : *tables) {
      if (IsError(t.fault, ErrXmlDoctype())) {
        return catalog::NewError("service.error.the_file_holds_a_doctype_declaration_which_is_no_60084e");
      }
    }
    return catalog::NewError("service.error.no_table_contents_retrieved_file_may_be_empty_5c3e25");
  }
  Result<std::string> dest = sheetImportDestination(session, dst_dir, name);
  if (!dest.ok()) return dest.error();
  if (Error err = SaveSheet(session, *dest, wb.json)) return err;
  QLOG("[import] excel %s %s: %d sheet(s)", "created", *dest, wb.sheets);
  ImportResult result;
  result.asset_path = std::move(dest).value();
  result.kind = "sheet";
  result.action = "created";
  result.sheets = wb.sheets;
  for (const sheetTable& t : *tables) {
    for (std::string& reason : sheetLeftOutReasons(t)) {
      result.failures.push_back({t.Name.empty() ? std::string(name) : t.Name, std::move(reason)});
    }
  }
  return result;
}

}  // namespace qel
