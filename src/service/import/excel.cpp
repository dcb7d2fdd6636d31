#include "service/import/excel.h"

#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/utf8.h"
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
constexpr char kEllipsis[] = "\xE2\x80\xA6";  // …

size_t DecimalDigits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The length of the JSON string of `s`, quotes included, as
// AppendJSONString writes valid UTF-8 (invalid bytes grow, which the save
// itself still catches).
size_t JSONStringLength(std::string_view s) {
  size_t n = s.size() + 2;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 1;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      n += 5;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      n += 3;
    }
  }
  return n;
}

// {"r":R,"c":C,"v":{"v":T,"m":T}} and its comma.
size_t CellJSONLength(size_t row, size_t col, std::string_view text) {
  return 28 + DecimalDigits(row) + DecimalDigits(col) + 2 * JSONStringLength(text);
}

// What one worksheet adds besides its cells.
constexpr size_t kSheetJSONOverhead = 120;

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
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// iconv of the whole text from `charset` to UTF-8; a sequence it cannot
// convert becomes U+FFFD and is passed over by `bad_step` bytes.
Result<std::string> ConvertToUTF8(std::string_view bytes, const char* charset, size_t bad_step) {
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
      const size_t step = std::min(bad_step, in_left);
      in += step;
      in_left -= step;
    } else if (errno == EINVAL) {  // cut off at the end
      out += "\xEF\xBF\xBD";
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

// Records of comma-separated fields, any number a record: a field in
// double quotes may hold commas, line ends and "" for a quote; a lone
// quote inside a field, or in one that does not begin with a quote, is
// text; a quoted field never closed takes the rest of the text. Empty
// lines are skipped; \r\n counts as \n.
class CSVRecords {
 public:
  explicit CSVRecords(std::string_view text) : s_(text) {}

  // The next record, false at the end.
  bool Next(std::vector<std::string>& fields) {
    fields.clear();
    // Empty lines are skipped.
    for (;;) {
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '\n') {
        ++pos_;
      } else if (s_.compare(pos_, 2, "\r\n") == 0) {
        pos_ += 2;
      } else {
        break;
      }
    }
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
            } else if (next == '\n' || (next == '\r' && s_.compare(pos_ + 1, 2, "\r\n") == 0) ||
                       pos_ + 1 >= s_.size()) {
              pos_ += 1;
              SkipLineEnd();
              end_of_record = true;
              break;
            } else {
              field += '"';  // a lone quote inside is text
              ++pos_;
            }
          } else if (c == '\r' && s_.compare(pos_, 2, "\r\n") == 0) {
            field += '\n';
            pos_ += 2;
          } else {
            field += c;
            ++pos_;
          }
        }
      } else {
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '\n' && s_.compare(pos_, 2, "\r\n") != 0) ++pos_;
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
          SkipLineEnd();
          end_of_record = true;
        }
      }
      fields.push_back(std::move(field));
      if (end_of_record) return true;
    }
  }

 private:
  void SkipLineEnd() {
    if (pos_ < s_.size() && s_[pos_] == '\n') {
      ++pos_;
    } else if (s_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Error sheetTooLargeError() {
  return catalog::Errorf("service.error.excess_of_spreadsheet_data_over_dmb_ceiling_d29fbd", 20);
}

tableKind sniffTableKind(std::string_view name, std::string_view bytes) {
  if (bytes.starts_with(kSheetZipSignature)) return kTableXLSX;
  if (bytes.starts_with(kSheetOleSignature)) return kTableXLS;
  if (utf8::ToLower(name).ends_with(".csv")) return kTableCSV;
  return kTableUnknown;
}

Error appendSheetRow(sheetTable& table, std::vector<std::string> cells, sheetBudget& budget) {
  if (table.Rows.empty()) budget.json_bytes += kSheetJSONOverhead + JSONStringLength(table.Name);
  if (cells.size() > kMaxSheetCells) cells.resize(kMaxSheetCells);
  const size_t row = table.Rows.size();
  sheetRow& out = table.Rows.emplace_back();
  for (size_t c = 0; c < cells.size(); ++c) {
    std::string& text = cells[c];
    if (text.empty()) continue;
    const size_t cut = utf8::RuneOffset(text, kMaxSheetCellRunes);
    if (cut < text.size()) {
      text.resize(cut);
      text += kEllipsis;
    }
    if (out.blank && !utf8::TrimSpace(text).empty()) out.blank = false;
    budget.json_bytes += CellJSONLength(row, c, text);
    out.cells.push_back({static_cast<int>(c), std::move(text)});
  }
  if (budget.json_bytes > kMaxSheetJSON) return sheetTooLargeError();
  return Error();
}

void trimSheetRows(sheetTable& table) {
  auto& rows = table.Rows;
  size_t end = rows.size();
  while (end > 0 && rows[end - 1].blank) --end;
  size_t start = 0;
  while (start < end && rows[start].blank) ++start;
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(start));
}

sheetWorkbook sheetTablesToWorkbook(const std::vector<sheetTable>& tables) {
  sheetWorkbook wb;
  std::string& out = wb.json;
  out = "{\"data\":[";
  for (const sheetTable& t : tables) {
    if (t.Skip || t.Rows.empty()) continue;
    const int n = ++wb.sheets;
    if (n > 1) out += ',';
    std::string name = t.Name;
    for (char& c : name) {
      if (c == '\n') c = ' ';
    }
    name = std::string(utf8::TrimSpace(name));
    if (name.empty()) name = "Sheet" + std::to_string(n);
    int last_col = -1;
    for (const sheetRow& r : t.Rows) {
      if (!r.cells.empty()) last_col = std::max(last_col, r.cells.back().col);
    }
    out += "{\"name\":";
    AppendJSONString(out, name);
    out += ",\"id\":\"sheet_" + std::to_string(n) + "\",\"order\":" + std::to_string(n - 1);
    out += ",\"status\":" + std::string(n == 1 ? "1" : "0");
    out += ",\"row\":" + std::to_string(std::max<size_t>(t.Rows.size() + 6, 60));
    out += ",\"column\":" + std::to_string(std::max(last_col + 1 + 2, 20));
    out += ",\"celldata\":[";
    bool first = true;
    for (size_t r = 0; r < t.Rows.size(); ++r) {
      for (const sheetCell& cell : t.Rows[r].cells) {
        if (!first) out += ',';
        first = false;
        out += "{\"r\":" + std::to_string(r) + ",\"c\":" + std::to_string(cell.col) + ",\"v\":{\"v\":";
        const size_t at = out.size();
        AppendJSONString(out, cell.text);
        const std::string quoted = out.substr(at);
        out += ",\"m\":";
        out += quoted;
        out += "}}";
      }
    }
    out += "]}";
  }
  out += "]}";
  return wb;
}

Result<std::string> decodeTextBytes(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  const bool le = bytes.starts_with("\xFF\xFE");
  if (le || bytes.starts_with("\xFE\xFF")) {
    Result<std::string> text = ConvertToUTF8(bytes.substr(2), le ? "UTF-16LE" : "UTF-16BE", 2);
    if (!text.ok()) {
      QLOG("[import] excel csv utf-16: %v", text.error());
      return catalog::NewError("service.error.unrecognized_file_encoding_utf_16_decode_failed_925408");
    }
    return text;
  }
  if (utf8::Valid(bytes)) return std::string(bytes);
  Result<std::string> text = ConvertToUTF8(bytes, "GB18030", 1);
  if (!text.ok()) {
    QLOG("[import] excel csv gb18030: %v", text.error());
    return catalog::NewError("service.error.unidentifiable_file_encoding_neither_utf_8_nor_g_37aa83");
  }
  return text;
}

Result<std::vector<sheetTable>> readCSV(std::string_view bytes) {
  Result<std::string> text = decodeTextBytes(bytes);
  if (!text.ok()) return text.error();
  sheetTable table;
  sheetBudget budget;
  CSVRecords records(*text);
  std::vector<std::string> fields;
  while (records.Next(fields)) {
    if (table.Rows.size() >= kMaxSheetRows) continue;  // read and dropped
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
  if (ValidateEntryName(base)) {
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

Result<ImportResult> ImportExcel(const VaultSession& session, std::string_view name, std::string_view dst_dir,
                                 std::string_view /*sub_dir*/, std::string_view bytes) {
  const tableKind kind = sniffTableKind(name, bytes);
  QLOG("[import] excel parse: start name=%q bytes=%d kind=%d", name, bytes.size(), static_cast<int>(kind));
  if (kind == kTableUnknown) {
    if (utf8::ToLower(name).ends_with(".xls")) {
      return catalog::NewError("service.error.this_xls_is_not_a_real_excel_file_possibly_expor_af0444");
    }
    return catalog::NewError("service.error.unrecognised_file_format_only_support_xx_xls_csv_35017f");
  }
  Result<std::vector<sheetTable>> tables = kind == kTableXLSX ? readXLSX(bytes)
                                           : kind == kTableXLS ? readXLS(bytes)
                                                               : readCSV(bytes);
  if (!tables.ok()) return tables.error();
  const sheetWorkbook wb = sheetTablesToWorkbook(*tables);
  if (wb.sheets == 0) return catalog::NewError("service.error.no_table_contents_retrieved_file_may_be_empty_5c3e25");
  Result<std::string> dest = sheetImportDestination(session, dst_dir, name);
  if (!dest.ok()) return dest.error();
  if (Error err = SaveSheet(session, *dest, wb.json)) return err;
  QLOG("[import] excel %s %s: %d sheet(s)", "created", *dest, wb.sheets);
  ImportResult result;
  result.asset_path = std::move(dest).value();
  result.kind = "sheet";
  result.action = "created";
  result.sheets = wb.sheets;
  return result;
}

}  // namespace qel
