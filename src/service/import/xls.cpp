#include "service/import/xls.h"

#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/import/xlsx_format.h"

namespace qel {

namespace {

constexpr std::string_view kXlsFrameMagic = "QXLS1\n";
// The job's error when the cells would pass the spreadsheet's limit.
constexpr std::string_view kXlsTooLarge = "cells over the spreadsheet limit";
constexpr size_t kMaxXlsTables = 65'535;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

struct FrameReader {
  std::string_view s;
  bool ok = true;
  uint32_t U32() {
    if (s.size() < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    s.remove_prefix(4);
    return v;
  }
  char Byte() {
    if (s.empty()) {
      ok = false;
      return 0;
    }
    const char c = s[0];
    s.remove_prefix(1);
    return c;
  }
  std::string Text(size_t max) {
    const uint32_t n = U32();
    if (!ok || n > max || n > s.size()) {
      ok = false;
      return "";
    }
    std::string out(s.substr(0, n));
    s.remove_prefix(n);
    return out;
  }
};

// The text FreeXL gives a cell for display.
std::string XlsCellText(const FreeXL_CellValue& v) {
  switch (v.type) {
    case FREEXL_CELL_INT:
      return std::to_string(v.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return xlsxGeneral(v.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      return v.value.text_value != nullptr ? std::string(v.value.text_value) : std::string();
    default:
      return "";
  }
}

// Reads worksheet `index` into `table`. An error when FreeXL fails on the
// worksheet as a whole (the rows read so far stay), with *too_large set
// when the cells passed the spreadsheet's limit.
Error ReadXlsSheet(const void* handle, unsigned short index, sheetTable& table, sheetBudget& budget,
                   bool* too_large) {
  const char* name = nullptr;
  if (freexl_get_worksheet_name(handle, index, &name) == FREEXL_OK && name != nullptr) table.Name = name;
  if (freexl_select_active_worksheet(handle, index) != FREEXL_OK) {
    table.Name.clear();  // a worksheet that cannot be found: empty and nameless
    return Error();
  }
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (const int rc = freexl_worksheet_dimensions(handle, &rows, &cols); rc != FREEXL_OK) {
    return Errorf("FreeXL error %d reading the dimensions", rc);
  }
  const unsigned short width = std::min<unsigned short>(cols, static_cast<unsigned short>(kMaxSheetCells));
  std::vector<std::string> cells;
  for (unsigned int r = 0; r < rows && table.Rows.size() < kMaxSheetRows; ++r) {
    cells.assign(width, std::string());
    bool failed = false;
    for (unsigned short c = 0; c < width; ++c) {
      FreeXL_CellValue v;
      if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) {
        failed = true;  // a row that fails is an empty row
        break;
      }
      cells[c] = XlsCellText(v);
    }
    if (failed) cells.clear();
    if (Error err = appendSheetRow(table, std::move(cells), budget)) {
      *too_large = true;
      return err;
    }
    cells = {};
  }
  trimSheetRows(table);
  return Error();
}

}  // namespace

WorkerLimits xlsWorkerLimits() {
  return WorkerLimits{.memory = size_t{1} << 30, .cpu_seconds = 30, .timeout = std::chrono::seconds(30),
                      .max_output = size_t{64} << 20};
}

std::string xlsEncodeTables(const std::vector<sheetTable>& tables, const std::vector<std::string>& log) {
  std::string out(kXlsFrameMagic);
  for (const std::string& line : log) {
    out += 'L';
    PutText(out, line);
  }
  for (const sheetTable& t : tables) {
    out += 'T';
    PutText(out, t.Name);
    out += t.Skip ? '\1' : '\0';
    PutU32(out, static_cast<uint32_t>(t.Rows.size()));
    for (size_t r = 0; r < t.Rows.size(); ++r) {
      for (const sheetCell& cell : t.Rows[r].cells) {
        out += 'C';
        PutU32(out, static_cast<uint32_t>(r));
        PutU32(out, static_cast<uint32_t>(cell.col));
        PutText(out, cell.text);
      }
    }
  }
  out += 'E';
  return out;
}

Result<std::vector<sheetTable>> xlsDecodeTables(std::string_view data, std::vector<std::string>* log) {
  const Error bad = Error::New("malformed worker answer");
  if (!data.starts_with(kXlsFrameMagic)) return bad;
  FrameReader in{data.substr(kXlsFrameMagic.size())};
  std::vector<sheetTable> tables;
  size_t last_row = 0;
  int last_col = -1;
  constexpr size_t kMaxCellBytes = 4 * (kMaxSheetCellRunes + 1);
  for (;;) {
    const char kind = in.Byte();
    if (!in.ok) return bad;
    if (kind == 'E') break;
    if (kind == 'L') {
      std::string line = in.Text(4096);
      if (log != nullptr) log->push_back(std::move(line));
    } else if (kind == 'T') {
      if (tables.size() >= kMaxXlsTables) return bad;
      sheetTable& t = tables.emplace_back();
      t.Name = in.Text(4096);
      t.Skip = in.Byte() != '\0';
      const uint32_t rows = in.U32();
      if (rows > kMaxSheetRows) return bad;
      t.Rows.resize(rows);
      last_row = 0;
      last_col = -1;
    } else if (kind == 'C') {
      const uint32_t r = in.U32();
      const uint32_t c = in.U32();
      std::string text = in.Text(kMaxCellBytes);
      // Cells come row by row, each row's in column order.
      if (tables.empty() || r >= tables.back().Rows.size() || c >= kMaxSheetCells || text.empty() || r < last_row ||
          (r == last_row && static_cast<int>(c) <= last_col)) {
        return bad;
      }
      last_row = r;
      last_col = static_cast<int>(c);
      sheetRow& row = tables.back().Rows[r];
      if (row.blank && !utf8::TrimSpace(text).empty()) row.blank = false;
      row.cells.push_back({static_cast<int>(c), std::move(text)});
    } else {
      return bad;
    }
    if (!in.ok) return bad;
  }
  if (!in.s.empty()) return bad;
  return tables;
}

Result<std::string> xlsWorkerJob(std::string_view bytes) {
  // FreeXL opens a path: the bytes go to a memory file of this process
  // alone, gone with it however it ends.
  const int fd = ::memfd_create("qel-xls", MFD_CLOEXEC);
  if (fd < 0) return Errorf("memfd: %s", std::strerror(errno));
  for (std::string_view left = bytes; !left.empty();) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errorf("memfd write: %s", std::strerror(errno));
    left.remove_prefix(static_cast<size_t>(n));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const void* handle = nullptr;
  if (const int rc = freexl_open(path.c_str(), &handle); rc != FREEXL_OK || handle == nullptr) {
    if (handle != nullptr) freexl_close(handle);
    return Errorf("FreeXL error %d", rc);
  }
  unsigned int count = 0;
  if (const int rc = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    freexl_close(handle);
    return Errorf("FreeXL error %d", rc);
  }
  std::vector<sheetTable> tables;
  std::vector<std::string> log;
  sheetBudget budget;
  for (unsigned int i = 0; i < count && i < kMaxXlsTables; ++i) {
    sheetTable& t = tables.emplace_back();
    if (i >= static_cast<unsigned int>(kMaxSheetTables)) {
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name) == FREEXL_OK && name != nullptr) {
        t.Name = name;
      }
      t.Skip = true;
      continue;
    }
    bool too_large = false;
    if (Error err = ReadXlsSheet(handle, static_cast<unsigned short>(i), t, budget, &too_large)) {
      if (too_large) {
        freexl_close(handle);
        return Error::New(std::string(kXlsTooLarge));
      }
      log.push_back(Sprintf("[import] excel xls sheet %d panic: %v (kept %d rows)", i, err, t.Rows.size()));
    }
  }
  freexl_close(handle);
  return xlsEncodeTables(tables, log);
}

Result<std::vector<sheetTable>> readXLS(std::string_view bytes, const Context* cancel) {
  WorkerLimits limits = xlsWorkerLimits();
  limits.cancel = cancel;
  Result<std::string> answer = RunWorker("xls", bytes, limits);
  if (!answer.ok()) {
    const Error& err = answer.error();
    if (cancel != nullptr && cancel->Done()) return cancel->Err();
    QLOG("[import] excel xls worker: %v", err);
    if (IsError(err, ErrWorkerJobFailed())) {
      if (err.message().ends_with(kXlsTooLarge)) return sheetTooLargeError();
      // The job's own refusal: FreeXL could not open the file.
      const std::string& text = err.message();
      const size_t at = text.find("failed: ");
      const std::string cause = at == std::string::npos ? text : text.substr(at + 8);
      return catalog::Errorf("service.error.parsing_xls_failed_1_v_it_is_recommended_that_ex_01177f", cause);
    }
    return catalog::NewError("service.error.parsing_xls_failed_files_may_be_corrupted_and_it_afb7dd");
  }
  std::vector<std::string> log;
  Result<std::vector<sheetTable>> tables = xlsDecodeTables(*answer, &log);
  for (const std::string& line : log) QLOG("%s", line);
  if (!tables.ok()) {
    QLOG("[import] excel xls worker: %v", tables.error());
    return catalog::NewError("service.error.parsing_xls_failed_files_may_be_corrupted_and_it_afb7dd");
  }
  return tables;
}

}  // namespace qel
