/*
 * Caps the rows that the readers deliver, keeps them as sparse tables and writes those tables as
 * the sheet library's JSON. A reader hands each row to appendSheetRow with one budget for the
 * whole import, so the size estimate runs across worksheets. trimSheetRows has to come after the
 * last row and before sheetTablesToWorkbook, because it moves the row indices that the JSON
 * carries. Whatever is cut on the way is counted in table.left, which sheetLeftOutReasons turns
 * into messages.
 */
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

// Zero counts as one digit, as it is written; 255 goes to 25 and then 2, which gives 3.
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
  // Starts from the raw bytes and the two quotes, then adds only what each escape grows by: a"b is
  // 3 + 2 + 1 = 6.
  size_t n = s.size() + 2;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 1;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      n += 5;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 take three bytes and become six characters. Their two trailing bytes
      // match no branch, so nothing is added twice.
      n += 3;
    }
  }
  return n;
}

// {"r":R,"c":C,"v":{"v":T,"m":T}} and its comma.
size_t CellJSONLength(size_t row, size_t col, std::string_view text) {
  // The braces, keys, colons and commas make 28; the text counts twice because it is written under
  // both "v" and "m". "hi" at (0, 0) costs 28 + 1 + 1 + 2 * 4 = 38.
  return 28 + DecimalDigits(row) + DecimalDigits(col) + 2 * JSONStringLength(text);
}

// What one worksheet adds besides its cells.
constexpr size_t kSheetJSONOverhead = 120;

}  // namespace

Error sheetTooLargeError() {
  return catalog::Errorf("service.error.excess_of_spreadsheet_data_over_dmb_ceiling_d29fbd", 20);
}

Error appendSheetRow(sheetTable& table, std::vector<std::string> cells, sheetBudget& budget) {
  // Charged once, with the first row; a table that never gets a row costs nothing and is not
  // written either.
  if (table.Rows.empty()) budget.json_bytes += kSheetJSONOverhead + JSONStringLength(table.Name);
  const size_t row = table.Rows.size();
  if (cells.size() > kMaxSheetCells) {
    // Looks from the right, so one note gives the full width: content last at index 259 of 300
    // cells is noted as 260 columns. Empty cells past the cap are dropped without a note.
    for (size_t c = cells.size(); c-- > kMaxSheetCells;) {
      if (cells[c].empty()) continue;
      noteSheetCellPastCaps(table, row, c);
      break;
    }
    cells.resize(kMaxSheetCells);
  }
  // Added even when all cells are empty, so that the index in Rows stays the worksheet's row
  // number.
  sheetRow& out = table.Rows.emplace_back();
  for (size_t c = 0; c < cells.size(); ++c) {
    std::string& text = cells[c];
    if (text.empty()) continue;
    const size_t cut = utf8::RuneOffset(text, kMaxSheetCellRunes);
    if (cut < text.size()) {
      text.resize(cut);
      text += kEllipsis;
      ++table.left.cut_cells;
    }
    // A cell of white space alone is still stored, but it leaves the row blank for trimSheetRows.
    if (out.blank && !utf8::TrimSpace(text).empty()) out.blank = false;
    // Measured after the cut and before the text is moved away.
    budget.json_bytes += CellJSONLength(row, c, text);
    out.cells.push_back({static_cast<int>(c), std::move(text)});
  }
  // Exactly the limit still passes. On failure the row stays in the table and the budget stays
  // over, so later calls fail too.
  if (budget.json_bytes > kMaxSheetJSON) return sheetTooLargeError();
  return Error();
}

void noteSheetCellPastCaps(sheetTable& table, size_t row, size_t col) {
  // Index plus one is a count, and the maximum makes the order of the notes irrelevant.
  if (row >= kMaxSheetRows) table.left.rows = std::max(table.left.rows, row + 1);
  if (col >= kMaxSheetCells) table.left.columns = std::max(table.left.columns, col + 1);
}

std::vector<std::string> sheetLeftOutReasons(const sheetTable& table) {
  std::vector<std::string> out;
  const sheetLeftOut& left = table.left;
  if (table.Skip) {
    out.push_back(
        catalog::Errorf("service.error.only_the_first_d_worksheets_are_imported_this_on_d05969", kMaxSheetTables)
            .message());
  }
  if (!table.failure.empty()) out.push_back(table.failure);
  if (left.not_cells) {
    out.push_back(catalog::NewError("service.error.not_a_worksheet_of_cells_a_chart_macro_or_dialo_507d51").message());
  }
  if (left.rows > 0) {
    out.push_back(catalog::Errorf("service.error.the_worksheet_has_d_rows_only_the_first_d_were_i_ccab6c", left.rows,
                                  kMaxSheetRows)
                      .message());
  }
  if (left.columns > 0) {
    out.push_back(catalog::Errorf("service.error.the_worksheet_has_d_columns_only_the_first_d_wer_7803fd", left.columns,
                                  kMaxSheetCells)
                      .message());
  }
  if (left.cut_cells > 0) {
    out.push_back(catalog::Errorf("service.error.d_cells_longer_than_d_characters_were_cut_to_the_917fe5",
                                  left.cut_cells, kMaxSheetCellRunes, kMaxSheetCellRunes)
                      .message());
  }
  if (left.no_result > 0) {
    out.push_back(
        catalog::Errorf("service.error.d_formula_cells_have_no_saved_result_and_were_le_784c4a", left.no_result)
            .message());
  }
  if (left.comments > 0) {
    out.push_back(
        catalog::Errorf("service.error.d_comments_of_the_worksheet_were_not_imported_a245d6", left.comments).message());
  }
  if (left.drawings > 0) {
    out.push_back(catalog::Errorf("service.error.d_pictures_charts_or_shapes_of_the_worksheet_we_d81687", left.drawings)
                      .message());
  }
  return out;
}

void trimSheetRows(sheetTable& table) {
  auto& rows = table.Rows;
  size_t end = rows.size();
  while (end > 0 && rows[end - 1].blank) --end;
  size_t start = 0;
  while (start < end && rows[start].blank) ++start;
  // The tail goes first, while `end` still fits the indices. Of five rows with 0, 3 and 4 blank,
  // rows 1 and 2 stay and become 0 and 1.
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(start));
}

sheetWorkbook sheetTablesToWorkbook(const std::vector<sheetTable>& tables) {
  sheetWorkbook wb;
  std::string& out = wb.json;
  out = "{\"data\":[";
  for (const sheetTable& t : tables) {
    // Passed over before the numbering, so ids and orders have no gaps and the first sheet written
    // gets status 1.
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
    // Six spare rows, at least 60: 10 rows give 60, 100 give 106. Columns get two spare, at least
    // 20, also when last_col is still -1.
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
        // A copy of its own, since appending a part of `out` to itself could read memory that the
        // growth has released.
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
