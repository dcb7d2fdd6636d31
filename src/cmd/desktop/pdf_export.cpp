/*
 * Takes a document posted by the page through to a PDF on disk. ExportPDF checks the text, asks
 * for a path and parks the HTML under a random id; RenderPagePDF then has the window system print
 * a loopback address, and that request comes back to PrintPage while the export is still waiting.
 * For this reason the parked pages have a lock of their own: PrintPage takes only pages_mu, since
 * job_mu is held for the whole print.
 */
#include "cmd/desktop/pdf_export.h"

#include <openssl/rand.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "cmd/desktop/dialogs.h"
#include "cmd/desktop/pdf_text_layer.h"
#include "common/base64.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "controller/reply.h"
#include "localize/catalog.h"
#include "localize/message.h"
#include "localize/translate.h"
#include "router/router.h"

namespace qel {

namespace {

// One MiB above the limit on the HTML, leaving room for the name and the JSON around it, so a text
// just over 32 MiB can still arrive and get the answer about its size.
constexpr size_t kExportBodyLimit = size_t{33} << 20;
constexpr size_t kMaxHTML = size_t{32} << 20;
// What the print page may do: show the document, its style sheets, fonts
// and pictures; run nothing (the shell judges its readiness itself).
constexpr std::string_view kPrintPolicy =
    "default-src 'self'; script-src 'none'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: "
    "http:; font-src 'self' data:; media-src 'self' data: blob:; object-src 'none'; frame-src 'none'; base-uri "
    "'self'; form-action 'none'";
// A PDF larger than this is no print of a 32 MiB page.
constexpr size_t kMaxPDF = size_t{2} << 30;

// An empty member name leaves the status alone, as in {"status":"cancelled"}. The ordered type
// keeps the status first in the text.
Response ExportReply(std::string_view status, std::string_view member = {}, std::string_view value = {}) {
  nlohmann::ordered_json body;
  body["status"] = status;
  if (!member.empty()) body[std::string(member)] = value;
  return JSON(200, body);
}

Response ExportFailed(const Request& req, std::string_view id) {
  return ExportReply("failed", "error", Message(LocaleOf(req), id));
}

// 16 random bytes as 32 hex digits.
std::optional<std::string> NewPageID() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; anything else gives no id at all, and the export fails.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The HTML parked under an id for as long as this object lives.
class ParkedPage {
 public:
  ParkedPage(PdfExports& exports, std::string id, std::string html) : exports_(exports), id_(std::move(id)) {
    std::lock_guard<std::mutex> lock(exports_.pages_mu);
    exports_.pages[id_] = std::move(html);
  }
  // Runs on each way out of the export, a failed print included; from then on PrintPage answers
  // 404 for the id.
  ~ParkedPage() {
    std::lock_guard<std::mutex> lock(exports_.pages_mu);
    exports_.pages.erase(id_);
  }
  ParkedPage(const ParkedPage&) = delete;
  ParkedPage& operator=(const ParkedPage&) = delete;

 private:
  PdfExports& exports_;
  std::string id_;
};

// A private folder for the print's own file, removed with this object.
class PrintFolder {
 public:
  PrintFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR counts only as an absolute path; unset, empty or relative it gives way to /tmp.
    std::string pattern = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    pattern += "/qel-print-XXXXXX";
    // mkdtemp writes the final name over the X's in place and makes the folder for this user only.
    // On failure dir_ stays empty, which RenderPagePDF checks.
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~PrintFolder() {
    if (dir_.empty()) return;
    std::error_code ignored;
    // The error_code form is used so that a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
  PrintFolder(const PrintFolder&) = delete;
  PrintFolder& operator=(const PrintFolder&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Prints the page at `url` and puts the PDF at `target`, its text layer
// mended (pdf_text_layer.h); one job at a time.
Error RenderPagePDF(DesktopShell& shell, const std::string& url, const std::string& target) {
  // Held through printing, reading and writing. Being declared before the folder, it is released
  // only after the folder is gone.
  std::lock_guard<std::mutex> lock(shell.exports.job_mu);
  PrintFolder folder;
  if (folder.dir().empty()) return catalog::NewError("desktop.pdf.init_failed");
  PrintJob job = shell.exports.limits;
  job.url = url;
  job.out = folder.dir() + "/export.pdf";
  if (Error err = shell.system.print_pdf(job)) return err;
  Result<std::string> pdf = ReadFile(job.out, kMaxPDF);
  if (!pdf.ok()) {
    // No file at all is reported like an empty one: the print gave no result.
    if (IsError(pdf.error(), kErrNotExist)) return catalog::NewError("desktop.pdf.result_empty");
    return catalog::Errorf("desktop.pdf.write_failed", pdf.error());
  }
  if (pdf->empty()) return catalog::NewError("desktop.pdf.result_empty");
  // Without a value from the fold, the PDF is saved as it was printed.
  if (std::optional<std::string> folded = FoldPdfTextLayer(*pdf)) *pdf = std::move(*folded);
  if (Error err = WriteFileAtomic(target, *pdf, 0644)) return catalog::Errorf("desktop.pdf.write_failed", err);
  return Error();
}

Response ExportPDF(DesktopShell& shell, const Request& req) {
  constexpr std::string_view kKeys[] = {"name", "html"};
  std::optional<std::string> members[2];
  if (req.body_too_large) return ExportFailed(req, "desktop.pdf.empty_content");
  // ReadTextMembers fills members in the order of kKeys, name then html. When it declines the
  // body, the full JSON parse below decides whether the body is usable.
  if (!ReadTextMembers(req, kKeys, members)) {
    nlohmann::json body;
    std::string name, html;
    if (!ParseBodyObject(req, &body) || !BindText(body, "name", name) || !BindText(body, "html", html)) {
      return ExportFailed(req, "desktop.pdf.empty_content");
    }
    members[0] = std::move(name);
    members[1] = std::move(html);
  }
  // A missing html becomes an empty text and is refused as blank on the next line.
  std::string html = members[1].value_or("");
  if (utf8::TrimSpace(html).empty()) return ExportFailed(req, "desktop.pdf.empty_content");
  if (html.size() > kMaxHTML) return ExportFailed(req, "desktop.pdf.document_too_large");
  // Checked before the dialog, so no file is asked for while there is no port to print from.
  const VaultContactInfo* contact = shell.contact.load();
  if (!shell.app_ready.load() || contact == nullptr) return ExportFailed(req, "desktop.pdf.window_not_ready");

  FileDialogSpec spec;
  // In the page's language, as its other texts.
  const std::string locale = LocaleOf(req);
  spec.title = catalog::Value("desktop.pdf.save_title", locale);
  spec.name = PdfSuggestedName(members[0].value_or(""));
  spec.filters = {{catalog::Value("desktop.pdf.pdf_document", locale), "*.pdf"}};
  // A path without an extension gets one: "report" becomes "report.pdf", while "report.txt" stays.
  Result<std::string> chosen = ChooseSavePath(shell, spec, [](const std::string& path) {
    return PathExtension(path).empty() ? path + ".pdf" : path;
  });
  // A dialog that fails is logged, but the page is told the same as when the user cancels.
  if (!chosen.ok()) {
    QLOG("desktop: export pdf: save dialog: %v", chosen.error());
    return ExportReply("cancelled");
  }
  if (chosen->empty()) return ExportReply("cancelled");
  const std::string& path = *chosen;

  std::optional<std::string> id = NewPageID();
  if (!id) return ExportFailed(req, "desktop.pdf.init_failed");
  // Must stay alive until the print has ended, as the print view fetches the page by this id. The
  // html has been moved away from here on.
  ParkedPage parked(shell.exports, *id, std::move(html));
  const std::string url = "http://127.0.0.1:" + std::to_string(contact->port) + "/api/desktop/print-page?id=" + *id +
                          "&token=" + EscapeURLPath(contact->token, "-_.~");
  if (Error err = RenderPagePDF(shell, url, path)) {
    QLOG("desktop: export pdf to %s: %v", path, err);
    return ExportReply("failed", "error", Translate(LocaleOf(req), err.message()));
  }
  return ExportReply("saved", "path", path);
}

Response PrintPage(DesktopShell& shell, const Request& req) {
  std::string html;
  {
    // The text is copied under the lock, so the reply stays valid even if the export ends and
    // erases its entry.
    std::lock_guard<std::mutex> lock(shell.exports.pages_mu);
    auto it = shell.exports.pages.find(req.Query("id"));
    if (it == shell.exports.pages.end()) return Text(404, "print page not found");
    html = it->second;
  }
  Response res = Text(200, std::move(html), "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.SetHeader("Content-Security-Policy", kPrintPolicy);
  return res;
}

}  // namespace

std::string PdfSuggestedName(std::string_view name) {
  std::string out;
  const std::string_view trimmed = utf8::TrimSpace(name);
  out.reserve(trimmed.size() + 4);
  // Working byte by byte keeps UTF-8 whole: the bytes of a longer character are 0x80 or above, and
  // the unsigned cast stops them from counting as control characters.
  for (char c : trimmed) {
    const bool bad = static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    out.push_back(bad ? '-' : c);
  }
  // Trimming comes after the replacement and takes dots too: "..x.." has its first and last kept
  // byte at index 2, which leaves "x". If nothing but spaces and dots is found, the placeholder
  // name is used.
  const size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) {
    out = "未命名文档";
  } else {
    out = out.substr(first, out.find_last_not_of(" .") - first + 1);
  }
  return out + ".pdf";
}

// The handlers hold the shell by reference, so it has to outlive the router.
void RegisterDesktopPdfRoutes(Router& router, DesktopShell& shell) {
  router.AddRoute({"POST", "/api/desktop/export-pdf", RouteGroup::kEngine,
                   [&shell](const Request& req) { return ExportPDF(shell, req); }, false, kExportBodyLimit,
                   /*own_oversize=*/true});
  router.AddRoute({"GET", "/api/desktop/print-page", RouteGroup::kEngine,
                   [&shell](const Request& req) { return PrintPage(shell, req); }});
}

}  // namespace qel
