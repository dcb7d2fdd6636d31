// Workbooks that other programs made, read cell by cell against a trusted
// reader (tests/fixtures/excel/trusted_cells.py: xlrd for .xls, openpyxl
// for .xlsx): the sample workbooks of Debian's r-cran-readxl,
// r-cran-openxlsx and python3-xlrd (tests/fixtures/excel/fetch_real.sh
// fetches them into the test's folder; skipped where the registry cannot
// be reached) and the LibreOffice-written ones committed beside them.
//
// A cell agrees when ours shows the trusted reader's text, boolean
// (TRUE/FALSE) or error as it stands, and a number as one that rounds to
// what ours shows under its format (a date or fraction: something shown).
// Ours start at the first row with content, as the import trims.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/test_support.h"
#include "common/utf8.h"
#include "service/import/excel.h"
#include "service/import/xls.h"
#include "service/import/xlsx.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(QEL_SOURCE_DIR) + "/tests/fixtures/excel/";

// The command's standard output and exit status.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The number ours shows, read back: digits, one point, a sign, a
// percent (scaling by 1/100) or parentheses for a negative, an exponent;
// every other character (currency, separators, literal text) passed
// over. *places is the digits after the point (of the mantissa).
bool ShownNumber(std::string_view shown, double* value, int* places, int* exponent) {
  std::string digits;
  bool negative = false, percent = false, point = false;
  *places = 0;
  *exponent = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (point) ++*places;
    } else if (c == '.' && !point && !digits.empty()) {
      digits += c;
      point = true;
    } else if (c == '-' || c == '(') {
      negative = negative || digits.empty();
    } else if (c == '%') {
      percent = true;
    } else if ((c == 'E' || c == 'e') && !digits.empty() && i + 1 < shown.size() &&
               (shown[i + 1] == '+' || shown[i + 1] == '-')) {
      *exponent = std::atoi(std::string(shown.substr(i + 1)).c_str());
      break;
    }
  }
  if (digits.empty()) return false;
  *value = std::strtod(digits.c_str(), nullptr) * std::pow(10.0, *exponent);
  if (negative) *value = -*value;
  if (percent) {
    *value /= 100;
    *places += 2;
  }
  return true;
}

bool Agrees(const nlohmann::json& cell, const std::string& ours) {
  const std::string kind = cell[2];
  const std::string format = cell[4];
  if (kind == "text") {
    // A text past the cell's limit keeps its first 2,000 code points.
    const std::string text = cell[3];
    const size_t cut = utf8::RuneOffset(text, kMaxSheetCellRunes);
    return ours == (cut < text.size() ? text.substr(0, cut) + "\xE2\x80\xA6" : text);
  }
  if (kind == "bool") return ours == (cell[3].get<int>() != 0 ? "TRUE" : "FALSE");
  if (kind == "error") return ours == cell[3].get<std::string>();
  const bool fraction = format.find('/') != std::string::npos && format.find('?') != std::string::npos;
  if (kind == "date" || fraction) return !ours.empty();
  const double want = cell[3];
  double shown = 0;
  int places = 0, exponent = 0;
  if (!ShownNumber(ours, &shown, &places, &exponent)) return false;
  const double step = 0.5 * std::pow(10.0, exponent - places);
  return std::fabs(shown - want) <= step * (1 + 1e-9) + 1e-9 * std::fabs(want);
}

struct Tally {
  size_t cells = 0, agree = 0, extra = 0;
  std::vector<std::string> faults;  // the first few
};

void Fault(Tally& t, const std::string& what) {
  if (t.faults.size() < 8) t.faults.push_back(utf8::TruncateRunes(what, 300));
}

// Ours against the trusted reader's worksheets, by name in order.
Tally Compare(const std::vector<sheetTable>& tables, const nlohmann::json& trusted) {
  Tally t;
  std::map<std::string, const sheetTable*> ours;
  for (const sheetTable& table : tables) {
    if (!table.Skip && !table.left.not_cells) ours[table.Name] = &table;
  }
  for (const nlohmann::json& sheet : trusted) {
    const std::string name = sheet["name"];
    const nlohmann::json& cells = sheet["cells"];
    // The first row with content: where ours begin.
    long first = -1;
    for (const nlohmann::json& c : cells) {
      const bool blank = c[2] == "text" && utf8::TrimSpace(c[3].get<std::string>()).empty();
      if (!blank && (first < 0 || c[0].get<long>() < first)) first = c[0];
    }
    auto it = ours.find(name);
    const sheetTable* table = it == ours.end() ? nullptr : it->second;
    std::map<std::pair<long, long>, std::string> shown;
    if (table != nullptr) {
      for (size_t r = 0; r < table->Rows.size(); ++r) {
        for (const sheetCell& c : table->Rows[r].cells) shown[{static_cast<long>(r), c.col}] = c.text;
      }
    }
    for (const nlohmann::json& c : cells) {
      const long r = c[0].get<long>() - std::max(first, 0L), col = c[1];
      if (r < 0 || r >= static_cast<long>(kMaxSheetRows) || col >= static_cast<long>(kMaxSheetCells)) continue;
      ++t.cells;
      auto s = shown.find({r, col});
      const std::string mine = s == shown.end() ? "(none)" : s->second;
      if (s != shown.end()) shown.erase(s);
      if (Agrees(c, mine)) {
        ++t.agree;
      } else {
        Fault(t, name + "!" + std::to_string(c[0].get<long>()) + ":" + std::to_string(col) + " " + c.dump() +
                     " shown " + mine);
      }
    }
    t.extra += shown.size();
    for (const auto& [at, text] : shown) {
      Fault(t, name + " extra " + std::to_string(at.first) + ":" + std::to_string(at.second) + " " + text);
    }
  }
  return t;
}

TEST(SheetImportRealFiles, CellsAgreeWithTrustedReaders) {
  ASSERT_EQ(RunCommand("/usr/bin/python3 -c 'import xlrd, openpyxl' 2>&1").first, 0)
      << "python3-xlrd and python3-openpyxl are missing (scripts/setup.sh test)";
  ScopedTempDir tmp("qel_sheet_real");
  const auto [status, listing] =
      RunCommand("bash " + Quoted(kFixtures + "fetch_real.sh") + " " + Quoted(tmp.path()) + " 2>&1");
  if (status == 77) GTEST_SKIP() << listing;
  ASSERT_EQ(status, 0) << listing;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(tmp.Sub("files"))) files.push_back(e.path().string());
  for (const auto& e : fs::directory_iterator(kFixtures)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("excel-libreoffice") && (n.ends_with(".xls") || n.ends_with(".xlsx"))) {
      files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 25u);
  std::string table;
  size_t all = 0, agree = 0;
  for (const std::string& path : files) {
    const std::string name = fs::path(path).filename().string();
    SCOPED_TRACE(name);
    Result<std::string> bytes = ReadFile(path, size_t{10} << 20);
    ASSERT_TRUE(bytes.ok());
    const tableKind kind = sniffTableKind(name, *bytes);
    Result<std::vector<sheetTable>> tables = kind == kTableXLS ? readXLS(*bytes) : readXLSX(*bytes);
    ASSERT_TRUE(tables.ok()) << tables.error().message();
    const auto [rc, json] =
        RunCommand("/usr/bin/python3 " + Quoted(kFixtures + "trusted_cells.py") + " " + Quoted(path) + " 2>/dev/null");
    if (rc != 0) {  // a file the trusted reader cannot read: ours read it, and that is all
      table += Sprintf("%-58s (the trusted reader cannot read it)\n", name);
      continue;
    }
    const Tally t = Compare(*tables, nlohmann::json::parse(json));
    all += t.cells;
    agree += t.agree;
    table += Sprintf("%-58s %6d of %6d cells equal, %d extra\n", name, t.agree, t.cells, t.extra);
    for (const std::string& f : t.faults) table += "    " + f + "\n";
    EXPECT_EQ(t.agree, t.cells);
    EXPECT_EQ(t.extra, 0u);
  }
  std::printf("%s%d of %d cells equal in %d workbooks\n", table.c_str(), static_cast<int>(agree), static_cast<int>(all),
              static_cast<int>(files.size()));
}

}  // namespace
}  // namespace qel
