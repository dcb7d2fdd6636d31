#include "service/import/sheet_rows.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "common/jsonutil.h"
#include "common/utf8.h"
#include "localize/catalog.h"

namespace qel {

namespace {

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

}  // namespace

Error sheetTooLargeError() {
  return catalog::Errorf("service.error.excess_of_spreadsheet_data_over_dmb_ceiling_d29fbd", 20);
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

}  // namespace qel
