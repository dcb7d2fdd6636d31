#include "service/import/xls.h"

#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/import/xls_container.h"
#include "service/import/xls_workbook.h"

namespace qel {

namespace {

constexpr std::string_view kXlsFrameMagic = "QXLS1\n";
// The job's errors, which the parent words: the cells would pass the
// spreadsheet's limit; the file is encrypted; it holds no workbook; its
// compound file or workbook stream does not hold together.
constexpr std::string_view kXlsTooLarge = "cells over the spreadsheet limit";
constexpr std::string_view kXlsEncrypted = "encrypted";
constexpr std::string_view kXlsNoWorkbook = "no workbook stream";
constexpr std::string_view kXlsDamaged = "damaged";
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
    if (!t.failure.empty()) {
      out += 'F';
      PutText(out, t.failure);
    }
    if (t.left.any()) {
      const sheetLeftOut& l = t.left;
      out += 'O';
      for (size_t n : {l.rows, l.columns, l.cut_cells, l.no_result, l.comments, l.drawings}) {
        PutU32(out, static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
      }
      out += l.not_cells ? '\1' : '\0';
    }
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
    } else if (kind == 'F') {
      if (tables.empty() || !tables.back().failure.empty() || tables.back().left.any() || last_col >= 0) return bad;
      tables.back().failure = in.Text(4096);
      if (tables.back().failure.empty()) return bad;
    } else if (kind == 'O') {
      if (tables.empty() || tables.back().left.any() || last_col >= 0) return bad;
      sheetLeftOut& l = tables.back().left;
      for (size_t* n : {&l.rows, &l.columns, &l.cut_cells, &l.no_result, &l.comments, &l.drawings}) *n = in.U32();
      l.not_cells = in.Byte() != '\0';
      if (!l.any()) return bad;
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

Result<std::string> XLSWorkerJob(std::string_view bytes) {
  Result<cfbFile> file = cfbFile::Open(bytes);
  if (!file.ok()) return Error::New(std::string(kXlsDamaged));
  // An .xlsx with a password to open is a compound file too.
  if (file->Has("EncryptedPackage")) return Error::New(std::string(kXlsEncrypted));
  Result<std::string> stream = file->Read("Workbook");
  if (!stream.ok() && IsError(stream.error(), ErrCfbNoStream())) stream = file->Read("Book");  // Excel 5.0/95
  if (!stream.ok()) {
    return Error::New(std::string(IsError(stream.error(), ErrCfbNoStream()) ? kXlsNoWorkbook : kXlsDamaged));
  }
  std::vector<std::string> log;
  Result<std::vector<sheetTable>> tables = xlsReadWorkbook(*stream, &log);
  if (!tables.ok()) {
    const Error& err = tables.error();
    if (IsError(err, ErrXlsEncrypted())) return Error::New(std::string(kXlsEncrypted));
    if (IsError(err, ErrXlsDamaged())) return Error::New(std::string(kXlsDamaged));
    return Error::New(std::string(kXlsTooLarge));
  }
  return xlsEncodeTables(*tables, log);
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
      // The job's own refusals.
      const std::string& text = err.message();
      if (text.ends_with(kXlsTooLarge)) return sheetTooLargeError();
      if (text.ends_with(kXlsEncrypted)) {
        return catalog::NewError("service.error.the_file_is_protected_with_a_password_and_cann_b06066");
      }
      if (text.ends_with(kXlsNoWorkbook)) {
        return catalog::NewError("service.error.the_file_is_not_an_excel_workbook_it_may_be_an_25bf46");
      }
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
