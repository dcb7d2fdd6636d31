/*
 * Runs uploaded files through one shared sequence of checks and hands the accepted ones to an
 * importer. Each route handler describes its differences in an ImportSteps value, and
 * RunImportSteps does the work: it refuses at the first failing check, takes an import slot if the
 * route asks for one, calls the importer and words the result for the request's language. The
 * checks run from the cheapest to the costliest, so a slot is not waited for until the upload has
 * passed the rest.
 */
#include "controller/import.h"

#include <charconv>
#include <optional>

#include "common/logger.h"
#include "common/utf8.h"
#include "controller/reply.h"
#include "localize/message.h"
#include "localize/translate.h"
#include "service/import/excel.h"
#include "service/import/import_gate.h"
#include "service/import/markdown.h"
#include "service/import/pdf.h"
#include "service/import/word.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr char kNoTarget[] = "api.error.please_provide_a_list_of_the_targets_a216f9";
constexpr char kImportFailed[] = "api.error.import_failed_073b34";
constexpr char kImportBusy[] = "api.error.the_server_is_busy_with_other_imports_please_try_919ecf";

// The declared length of the body, -1 when there is none.
long long ContentLength(const Request& req) {
  const std::string text = req.Header("Content-Length");
  long long n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must fill the whole header: "120" gives 120, while "120x" and an empty header give
  // -1. The value goes into log lines; the size checks use the received content instead.
  return ec == std::errc() && end == text.data() + text.size() ? n : -1;
}

// A text of the catalogue in the request's language.
std::function<std::string(const Request&)> Worded(std::string id, Args args = {}) {
  // The closure owns its id and arguments, because it is stored in static steps that outlive the
  // call. The locale is looked up when the closure runs, so one stored closure serves requests in
  // different languages.
  return [id = std::move(id), args = std::move(args)](const Request& req) { return Message(LocaleOf(req), id, args); };
}

}  // namespace

// Each refusal returns at once, so the order of the blocks decides which text a request with
// several faults gets.
Response RunImportSteps(const Request& req, const ImportSteps& steps) {
  // The session is taken once, at the start, and this same one reaches the importer even if the
  // request first waits for a slot.
  const VaultSession session = CurrentSession();
  const bool log = !steps.kind.empty();
  // This pointer borrows from steps.kind, so steps must stay unchanged until the call returns.
  const char* kind = steps.kind.c_str();
  if (log) {
    QLOG("[import] %s request received: content-length=%d content-type=%q", kind, ContentLength(req),
         req.Header("Content-Type"));
  }
  // A body past the route's cap was dropped unread, form fields and all:
  // the refusal is the size one, naming the limit.
  if (req.body_too_large) {
    if (log) QLOG("[import] %s reject: bad size %d (max %d)", kind, ContentLength(req), steps.limit);
    return ErrorReply(400, steps.bad_size(req));
  }
  // Trimming comes before the empty check, so a target of blanks counts as missing on a route that
  // requires one.
  const std::string dst_dir(utf8::TrimSpace(req.FormValue("dst_dir")));
  if (steps.dst_required && dst_dir.empty()) {
    if (log) QLOG("[import] %s reject: empty dst_dir", kind);
    return MessageReply(req, 400, kNoTarget);
  }
  const std::string sub_dir(utf8::TrimSpace(req.FormValue("sub_dir")));
  const FormPart* file = req.FormFile("file");
  if (file == nullptr) {
    if (log) QLOG("[import] %s reject: FormFile err: %v", kind, "http: no such file");
    return ErrorReply(400, steps.missing_file(req));
  }
  const size_t size = file->content.size();
  if (log) QLOG("[import] %s file: name=%q size=%d dst=%q sub=%q", kind, file->filename, size, dst_dir, sub_dir);
  // The lower-cased name serves the extension check alone: "Report.DOCX" is accepted as .docx,
  // while the importer and the log get the name as it was sent.
  const std::string lower = utf8::ToLower(file->filename);
  // An empty string means accepted; any other text is the refusal itself and is sent as the reply.
  if (std::string refused = steps.check_ext(req, lower); !refused.empty()) {
    if (log) QLOG("[import] %s reject: extension not accepted: %q", kind, file->filename);
    return ErrorReply(400, std::move(refused));
  }
  // This check is needed besides body_too_large: the body may exceed the limit by 1024 bytes for
  // the form's overhead, so a file slightly over the limit can still arrive. The limit itself is
  // allowed: with a limit of 10, 10 bytes pass and 11 are refused, as is an empty file.
  if (size < 1 || size > steps.limit) {
    if (log) QLOG("[import] %s reject: bad size %d (max %d)", kind, size, steps.limit);
    return ErrorReply(400, steps.bad_size(req));
  }
  // Declared outside the block so that the slot is still held while the importer runs; it stays
  // empty for a route that takes none.
  std::optional<ImportSlot> slot;
  if (steps.takes_slot) {
    Result<ImportSlot> got = AcquireImportSlot(req.ctx);
    // Any failure to get a slot, whatever its cause, is answered as busy with 503; the cause goes
    // to the log.
    if (!got.ok()) {
      if (log) QLOG("[import] %s reject: no import slot: %v", kind, got.error());
      return MessageReply(req, 503, kImportBusy);
    }
    slot.emplace(std::move(got).value());
  }
  Result<ImportResult> result =
      steps.importer(req.ctx, session, file->filename, dst_dir, sub_dir, file->content);
  // The slot is given back as soon as the importer returns, on success and on error alike, so that
  // another import need not wait for this reply to be built. Without a slot this does nothing.
  slot.reset();
  if (!result.ok()) {
    if (log) QLOG("[import] %s FAILED name=%q: %v", kind, file->filename, result.error());
    return DetailReply(req, 400, kImportFailed, result.error());
  }
  // The importers word their failures in Chinese, as their errors.
  const std::string locale = LocaleOf(req);
  // The reasons are replaced in place, so this must come before the result is turned into JSON.
  for (ImportFailure& f : result->failures) f.reason = Translate(locale, f.reason);
  if (log) {
    // The log names the document if the import made one, else the asset, as for a spreadsheet.
    QLOG("[import] %s OK name=%q -> %s (%s, images=%d, sheets=%d)", kind, file->filename,
         result->doc_path.empty() ? result->asset_path : result->doc_path, result->action, result->images,
         result->sheets);
  }
  return JSON(200, ImportResultJSON(*result, LocaleOf(req)));
}

Response HandleImportMarkdown(const Request& req) {
  // Built once, on the first request, and shared by later ones, possibly at the same time; the
  // callbacks must therefore take what they need from their arguments and keep no state of a
  // request. takes_slot keeps its default of false. The importer lambda also reorders the
  // arguments, since ImportMarkdown takes the context last.
  static const ImportSteps steps{
      .kind = "",  // the importer logs
      .limit = kMaxImportMarkdown,
      .dst_required = true,
      .missing_file = Worded("api.error.no_file_or_file_exceeding_limit_received_aa7cbc"),
      .check_ext =
          [](const Request& r, std::string_view name) {
            // The name arrives lower-cased, so these endings match "README.MD" too.
            if (name.ends_with(".md") || name.ends_with(".markdown")) return std::string();
            return Message(LocaleOf(r), "api.error.only_import_of_md_markdown_files_is_supported_0e189e");
          },
      .bad_size = Worded("api.error.file_size_invalid_up_to_5mb_773009"),
      .importer = [](const Context& ctx, const VaultSession& session, std::string_view name, std::string_view dst_dir,
                     std::string_view sub_dir,
                     std::string_view bytes) { return ImportMarkdown(session, name, dst_dir, sub_dir, bytes, ctx); },
  };
  return RunImportSteps(req, steps);
}

Response HandleImportPDF(const Request& req) {
  static const ImportSteps steps{
      .kind = "pdf",
      .limit = kMaxImportPDF,
      .dst_required = true,
      .takes_slot = true,
      .missing_file = Worded("api.error.no_file_or_file_exceeding_limit_ceiling_20mb_65046b"),
      .check_ext =
          [](const Request& r, std::string_view name) {
            if (name.ends_with(".pdf")) return std::string();
            return Message(LocaleOf(r), "api.error.only_import_is_supported_pdf_files_a05393");
          },
      .bad_size = Worded("api.error.file_size_invalid_20mb_cap_1dc10f"),
      .importer = [](const Context& ctx, const VaultSession& session, std::string_view name,
                     std::string_view dst_dir, std::string_view sub_dir,
                     std::string_view bytes) { return ImportPDF(ctx, session, name, dst_dir, sub_dir, bytes); },
  };
  return RunImportSteps(req, steps);
}

Response HandleImportWord(const Request& req) {
  // The "20MB" in the two texts is written separately from kMaxImportWord, so a change of the
  // limit has to be made in all three places.
  static const ImportSteps steps{
      .kind = "word",
      .limit = kMaxImportWord,
      .dst_required = true,
      .takes_slot = true,
      .missing_file = Worded("api.import.missing_file_with_limit", {{"limit", "20MB"}}),
      .check_ext =
          [](const Request& r, std::string_view name) {
            if (name.ends_with(".docx")) return std::string();
            // A name reaching this line does not end in .docx, so ".doc" here means the old
            // format: "old.doc" gets its own text, "report.docx.zip" the general one.
            return Message(LocaleOf(r), name.ends_with(".doc")
                                            ? "api.error.the_old_word_97_2003_format_doc_is_not_supported_9b9bf1"
                                            : "api.error.only_docx_files_can_be_imported_b07378");
          },
      .bad_size = Worded("api.import.invalid_size_with_limit", {{"limit", "20MB"}}),
      .importer = [](const Context& ctx, const VaultSession& session, std::string_view name,
                     std::string_view dst_dir, std::string_view sub_dir,
                     std::string_view bytes) { return ImportWord(ctx, session, name, dst_dir, sub_dir, bytes); },
  };
  return RunImportSteps(req, steps);
}

Response HandleImportExcel(const Request& req) {
  // The target is optional here, so an empty dst_dir goes through to the importer. As in the Word
  // steps, the size in the texts is separate from the limit constant.
  static const ImportSteps steps{
      .kind = "excel",
      .limit = kMaxImportExcel,
      .dst_required = false,
      .takes_slot = true,
      .missing_file = Worded("api.import.missing_file_with_limit", {{"limit", "10MB"}}),
      .check_ext =
          [](const Request& r, std::string_view name) {
            if (name.ends_with(".xlsx") || name.ends_with(".xls") || name.ends_with(".csv")) return std::string();
            return Message(LocaleOf(r), "api.error.only_xlsx_xls_csv_files_can_be_imported_c9c1bb");
          },
      .bad_size = Worded("api.import.invalid_size_with_limit", {{"limit", "10MB"}}),
      .importer = [](const Context& ctx, const VaultSession& session, std::string_view name,
                     std::string_view dst_dir, std::string_view sub_dir,
                     std::string_view bytes) { return ImportExcel(ctx, session, name, dst_dir, sub_dir, bytes); },
  };
  return RunImportSteps(req, steps);
}

}  // namespace qel
