/*
 * Imports a PDF as a Markdown document with its pictures. ImportPDF asks one half for the text and
 * then another for the pictures, stores the pictures, merges both by page number in
 * buildPDFMarkdown and writes the result. By default each half runs in a worker process: the
 * worker job encodes its result as bytes, and the importing side decodes them, so each encoder and
 * its decoder must change together. Either half may fail and the import still goes on with what
 * the other gave; it is refused only when there is neither a text block nor a stored picture.
 */
#include "service/import/pdf.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/logger.h"
#include "common/utf8.h"
#include "common/worker_process.h"
#include "localize/catalog.h"
#include "service/documents/attachment.h"
#include "service/import/destination.h"
#include "service/import/import_text.h"

namespace qel {

namespace {

constexpr char kParseText[] = "service.error.could_not_parse_pdf_text_v_15a1e6";
constexpr char kTimeout[] = "service.error.text_extraction_timeout_possibly_abnormal_layout_b0fffb";
constexpr char kParsePdf[] = "service.error.could_not_parse_pdf_w_131330";
constexpr char kNotPdf[] = "service.error.not_a_pdf_file_s_4cdc1d";
constexpr char kDamagedPdf[] = "service.error.damaged_pdf_file_s_543914";
constexpr char kUnsupportedPdf[] = "service.error.a_pdf_feature_that_is_not_supported_s_6b2d88";

// The reader's refusal of a file, worded by the catalogue: its kind from
// the reader's prefix ("not a PDF file", "malformed PDF", "unsupported
// PDF"), the rest of its text as the detail. An encryption refusal stays
// as it is (the import words it).
Error PdfReaderRefusal(const Error& err) {
  // An error that already has an id passes unchanged, so a worded message is not wrapped in a
  // second one.
  if (isEncryptedPDFErr(err) || !err.id().empty()) return err;
  const std::string& text = err.message();
  // The first matching prefix wins, so "malformed PDF file" has to stand before "malformed PDF":
  // the other way round, "malformed PDF file: bad xref" would leave " file: bad xref" as its
  // detail.
  struct Kind {
    const char* prefix;
    const char* id;
  } kinds[] = {{"not a PDF file", kNotPdf},
               {"malformed PDF file", kDamagedPdf},
               {"malformed PDF", kDamagedPdf},
               {"unsupported PDF", kUnsupportedPdf}};
  for (const Kind& k : kinds) {
    if (!text.starts_with(k.prefix)) continue;
    std::string detail = text.substr(std::strlen(k.prefix));
    // "malformed PDF: bad xref" leaves "bad xref". A text that is nothing but the prefix leaves an
    // empty detail, and the whole text is used instead.
    if (detail.starts_with(": ")) detail.erase(0, 2);
    return catalog::Errorf(k.id, detail.empty() ? text : detail);
  }
  return catalog::Errorf(kDamagedPdf, text);
}

// The reader's warnings: into `warnings` when given (a worker's answer
// carries them to the import's log), else to the log.
void PdfKeepWarnings(const pdf::Reader& r, std::vector<std::string>* warnings) {
  for (std::string& w : r.Warnings()) {
    if (warnings != nullptr) {
      warnings->push_back(std::move(w));
    } else {
      QLOG("[import] pdf reader: %s", w);
    }
  }
}

// "20s", "1.5s", "250ms": a limit as the timeout message writes it.
std::string PdfDurationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  // Whole seconds are tested first, so 0 reads "0s" and 20000 reads "20s"; only what is left falls
  // to milliseconds or a fraction.
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  return Sprintf("%gs", static_cast<double>(ms) / 1000);
}

// A half's worker: the memory and processor time a hostile file may take,
// killed at the half's limit or when ctx ends.
WorkerLimits PdfWorkerLimits(const Context& ctx, std::chrono::milliseconds limit) {
  // The cast drops fractions: 1500 ms counts as 1 second and allows 6 of processor time. The 5
  // extra seconds let the wall-clock limit normally strike first, which is the case the timeout
  // message words. The limits hold the address of ctx, so they must not outlive it; both callers
  // use them within one RunWorker call.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return WorkerLimits{.memory = size_t{1} << 30, .cpu_seconds = static_cast<int>(seconds) + 5, .timeout = limit,
                      .max_output = size_t{128} << 20, .cancel = &ctx};
}

// The text half in a worker process: its result, or the timeout message
// when it was killed at its limit, or "PDF 文本解析异常: %v" when it died.
Result<std::vector<pdfPageMD>> PdfTextInWorker(const Context& ctx, std::string_view bytes,
                                               std::chrono::milliseconds limit) {
  Result<std::string> answer = RunWorker("pdf.text", bytes, PdfWorkerLimits(ctx, limit));
  if (!answer.ok()) {
    if (IsError(answer.error(), ErrWorkerTimedOut())) return catalog::Errorf(kTimeout, PdfDurationText(limit));
    return catalog::Errorf(kParseText, answer.error());
  }
  // A worker that ran to its end may still bring a refusal of the file; the decoder turns it back
  // into an error.
  return decodePdfTextResult(*answer);
}

// The picture half in a worker process; its pictures are stored by the
// import, so a killed worker leaves none behind.
Result<pdfPictures> PdfImagesInWorker(const Context& ctx, std::string_view bytes, std::chrono::milliseconds limit) {
  Result<std::string> answer = RunWorker("pdf.images", bytes, PdfWorkerLimits(ctx, limit));
  if (!answer.ok()) {
    if (IsError(answer.error(), ErrWorkerTimedOut())) return Errorf("TIMEOUT after %s", PdfDurationText(limit));
    return answer.error();
  }
  return decodePdfPictures(*answer);
}

// Big-endian, highest byte first: 258 is written as 00 00 01 02. PdfGetU32 reads the same order.
void PdfPutU32(std::string& out, uint32_t v) {
  for (int k = 3; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}
// Takes four bytes off the front of the caller's view. With fewer than four left it returns false
// and leaves both the view and v untouched.
bool PdfGetU32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  // Without the cast to unsigned char, a byte above 0x7F would be sign-extended where char is
  // signed and overwrite the higher bits already read.
  for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(in[static_cast<size_t>(k)]);
  in.remove_prefix(4);
  return true;
}

}  // namespace

// Judges by the message text in any letter case, so "Encrypted" and "encryption" both match. The
// test therefore still works on an error that came back from a worker, as long as its wording is
// kept. No error gives false.
bool isEncryptedPDFErr(const Error& err) {
  return err && utf8::ToLower(err.message()).find("encrypt") != std::string::npos;
}

Result<std::vector<pdfPageMD>> readPDFPagesText(std::string_view bytes, std::vector<std::string>* warnings) {
  Result<std::unique_ptr<pdf::Reader>> r = pdf::NewReaderEncrypted(bytes, nullptr);
  if (!r.ok()) return r.error();
  auto layout = [&]() -> Result<std::vector<pdfPageMD>> {
    try {
      return pdfDocMarkdown(**r);
    } catch (const std::exception& e) {
      return catalog::Errorf(kParseText, std::string(e.what()));
    }
  };
  // The warnings are collected after the layout and whether or not it succeeded, so those raised
  // while pages are read are kept too. An exception has become an error by then and cannot skip
  // that step.
  Result<std::vector<pdfPageMD>> pages = layout();
  PdfKeepWarnings(**r, warnings);
  return pages;
}

Result<std::vector<pdfPageMD>> extractPDFTextResilient(std::string_view bytes, std::vector<std::string>* warnings) {
  Result<std::vector<pdfPageMD>> first = readPDFPagesText(bytes, warnings);
  // An error with an id, such as an exception during layout, is final: the file did open, so a
  // mended copy is not tried.
  if (first.ok() || !first.error().id().empty()) return first;
  // The reader refused the file (encrypted, or a cross-reference it cannot
  // follow): qpdf opens it with the empty password, mends what it can and
  // writes a plain copy.
  std::optional<std::string> resaved = decryptEmptyPasswordPDF(bytes);
  if (resaved) {
    Result<std::vector<pdfPageMD>> second = readPDFPagesText(*resaved, warnings);
    if (second.ok()) return second;
  }
  // When the copy fails as well, the first error is reported, since it speaks of the file the user
  // gave. Warnings of both attempts stay in the list.
  return PdfReaderRefusal(first.error());
}

std::string buildPDFMarkdown(std::string_view upload_name, const std::vector<pdfPageMD>& pages,
                             const std::map<int, std::vector<std::string>>& pictures) {
  std::vector<std::string> parts;
  const std::string title = importDocTitle(upload_name);
  if (!title.empty()) parts.push_back("# " + title);
  int last = static_cast<int>(pages.size());
  // Page numbers in the map count from 1. Pictures beyond the last text page extend the loop: 2
  // text pages and a picture on page 5 give 5 rounds. With no text at all, the pictures alone make
  // the document.
  if (!pictures.empty()) last = std::max(last, pictures.rbegin()->first);
  // The unfinished last paragraph of a page, waiting for the next one. If page 1 ends with "the
  // result was" and page 2 opens with the paragraph "positive.", the two become one paragraph on
  // page 2.
  std::string carry;
  for (int p = 1; p <= last; ++p) {
    std::vector<pdfMDBlock> blocks;
    // A copy, because the blocks are changed and moved from below while the caller's pages are
    // const.
    if (p <= static_cast<int>(pages.size())) blocks = pages[static_cast<size_t>(p - 1)].blocks;
    auto pics = pictures.find(p);
    const bool hasPictures = pics != pictures.end() && !pics->second.empty();
    if (!carry.empty()) {
      // A page that is empty or opens with something other than a paragraph cannot continue the
      // sentence, so the carried text becomes a paragraph of its own ahead of that page.
      if (blocks.empty() || blocks.front().kind != kPdfParagraph) {
        parts.push_back(std::move(carry));
      } else {
        blocks.front().md = pdfJoinWrapped(carry, blocks.front().md);
      }
      // A moved-from string has no guaranteed content; clearing it keeps the old text from being
      // used again on a later page.
      carry.clear();
    }
    // This runs after the join, so a sentence may be carried across several pages. A page with
    // pictures keeps its paragraph, as the pictures follow the page's text, and the last page has
    // no next one to carry to.
    if (!hasPictures && !blocks.empty() && p != last && blocks.back().kind == kPdfParagraph &&
        !pdfEndsTerminal(blocks.back().md)) {
      carry = std::move(blocks.back().md);
      blocks.pop_back();
    }
    for (pdfMDBlock& b : blocks) {
      if (!b.md.empty()) parts.push_back(std::move(b.md));
    }
    if (hasPictures) {
      for (const std::string& ref : pics->second) parts.push_back("![](" + ref + ")");
    }
  }
  if (!carry.empty()) parts.push_back(std::move(carry));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out + "\n";
}

const PdfHalves& DefaultPdfHalves() {
  // The halves run one after the other, so their limits add up to about 60 seconds for one import.
  static const PdfHalves halves{
      .text_limit = std::chrono::milliseconds(20000),
      .image_limit = std::chrono::milliseconds(40000),
      .text = PdfTextInWorker,
      .images = PdfImagesInWorker,
  };
  return halves;
}

Result<ImportResult> ImportPDF(const Context& ctx, const VaultSession& session, std::string_view name,
                               std::string_view dst_dir, std::string_view sub_dir, std::string_view bytes,
                               const PdfHalves& halves) {
  // The destination is settled first, so an unusable one is refused before any worker starts.
  Result<std::string> target = resolveImportTarget(session, dst_dir, sub_dir);
  if (!target.ok()) return target.error();
  const ImportStamp stamp = ImportStampNow();
  QLOG("[import] pdf extract: start bytes=%d", bytes.size());

  Result<std::vector<pdfPageMD>> text = halves.text(ctx, bytes, halves.text_limit);
  // Checked before the half's own result: a cancelled worker would otherwise look like a failed
  // text half, and the import would carry on with the pictures.
  if (Error err = ctx.Err()) return err;
  if (!text.ok()) {
    QLOG("[import] pdf text: %v", text.error());
  } else {
    QLOG("[import] pdf text: done pages=%d", text->size());
  }

  std::map<int, std::vector<std::string>> table;
  int saved = 0;
  Result<pdfPictures> pics = halves.images(ctx, bytes, halves.image_limit);
  if (Error err = ctx.Err()) return err;
  if (!pics.ok()) {
    QLOG("[import] pdf images: %v", pics.error());
  } else {
    if (!pics->note.empty()) QLOG("[import] pdf image extraction note: %s", pics->note);
    const std::string base = ReadableBaseName(name, "pdf-img-" + stamp.timestamp);
    for (const pdfPicture& pic : pics->pictures) {
      // The number follows the pictures stored, not those found: if the second of three cannot be
      // saved, the third is tried under "-2".
      Result<std::string> ref = saveImageBytes(session, pic.bytes, base + "-" + std::to_string(saved + 1), stamp);
      if (!ref.ok()) {
        QLOG("[import] pdf image skipped on page %d: %v", pic.page, ref.error());
        continue;
      }
      ++saved;
      table[pic.page].push_back(std::move(ref).value());
    }
  }
  QLOG("[import] pdf images: done count=%d", saved);

  // Pages alone do not count as content: a scanned file may give pages without a single block.
  bool anyBlock = false;
  if (text.ok()) {
    for (const pdfPageMD& p : *text) anyBlock = anyBlock || !p.blocks.empty();
  }
  // With no content, a failed text half explains the refusal, encryption in its own words. A
  // failure of the picture half is only logged.
  if (!anyBlock && saved == 0) {
    if (!text.ok()) {
      if (isEncryptedPDFErr(text.error())) {
        return catalog::NewError("service.error.the_pdf_is_encrypted_cipher_required_and_import_e4c417");
      }
      return catalog::Errorf(kParsePdf, text.error());
    }
    return catalog::NewError("service.error.no_text_or_pictures_have_been_retrieved_from_pdf_645187");
  }
  // The static empty list gives the reference something lasting to bind to when the text half
  // failed.
  static const std::vector<pdfPageMD> kNoPages;
  const std::vector<pdfPageMD>& pages = text.ok() ? *text : kNoPages;
  const std::string doc = buildPDFMarkdown(name, pages, table);

  Result<DocDestination> dest = importDocDestination(session, *target, name, stamp.timestamp);
  if (!dest.ok()) return dest.error();
  ImportResult result;
  Result<std::string> action = writeImportedDoc(session, *dest, doc, &result.failures);
  if (!action.ok()) return action.error();
  if (*action == "unchanged") {
    QLOG("[import] pdf unchanged %s: identical content, write skipped", dest->path);
  } else {
    QLOG("[import] pdf %s %s: %d page(s), %d image(s)", *action, dest->path, pages.size(), saved);
  }
  // The path and the action are moved only now, after the log lines that read them.
  result.doc_path = std::move(dest->path);
  result.action = std::move(action).value();
  result.images = saved;
  return result;
}

// One JSON object: "warnings" if there are some, then either "error" with "id", or "pages" as a
// list of pages, each a list of [kind, text] pairs. An empty page is still written as [], because
// a page's number is its position in the list.
std::string encodePdfTextResult(const Result<std::vector<pdfPageMD>>& result,
                                const std::vector<std::string>& warnings) {
  nlohmann::json j;
  if (!warnings.empty()) j["warnings"] = warnings;
  if (!result.ok()) {
    j["error"] = result.error().message();
    j["id"] = result.error().id();
  } else {
    nlohmann::json pages = nlohmann::json::array();
    for (const pdfPageMD& p : *result) {
      nlohmann::json blocks = nlohmann::json::array();
      for (const pdfMDBlock& b : p.blocks) blocks.push_back({b.kind, b.md});
      pages.push_back(std::move(blocks));
    }
    j["pages"] = std::move(pages);
  }
  // Text taken from a PDF may hold invalid UTF-8, on which dump throws by default; the replace
  // handler writes a replacement character instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<pdfPageMD>> decodePdfTextResult(std::string_view data) {
  try {
    nlohmann::json j = nlohmann::json::parse(data);
    if (auto w = j.find("warnings"); w != j.end() && w->is_array()) {
      for (const auto& line : *w) {
        if (line.is_string()) QLOG("[import] pdf reader: %s", line.get<std::string>());
      }
    }
    if (j.contains("error")) {
      // The id travels with the message, so the import receives the worded error as the worker
      // made it.
      return Error::WithCause(j.at("error").get<std::string>(), j.value("id", std::string()), Error());
    }
    std::vector<pdfPageMD> pages;
    // at() throws when "pages" is absent or a value has the wrong type, and the handler below
    // turns this, like unparsable JSON, into an ordinary error.
    for (const auto& p : j.at("pages")) {
      pdfPageMD page;
      for (const auto& b : p) page.blocks.push_back({b.at(0).get<int>(), b.at(1).get<std::string>()});
      pages.push_back(std::move(page));
    }
    return pages;
  } catch (const std::exception& e) {
    return catalog::Errorf(kParseText, std::string("worker result: ") + e.what());
  }
}

// After the mark come records of page, length and raw bytes. One picture of 3 bytes on page 2 with
// no note takes 4 + 8 + 3 + 8 = 23 bytes. Picture pages must count from 1, as 0 marks the end.
std::string encodePdfPictures(const pdfPictures& pictures) {
  std::string out = "QPIC";
  for (const pdfPicture& p : pictures.pictures) {
    PdfPutU32(out, static_cast<uint32_t>(p.page));
    PdfPutU32(out, static_cast<uint32_t>(p.bytes.size()));
    out += p.bytes;
  }
  PdfPutU32(out, 0);  // page 0 ends the list; the note follows
  PdfPutU32(out, static_cast<uint32_t>(pictures.note.size()));
  out += pictures.note;
  return out;
}

Result<pdfPictures> decodePdfPictures(std::string_view data) {
  if (!data.starts_with("QPIC")) return Error::New("worker result: not a picture list");
  data.remove_prefix(4);
  pdfPictures out;
  for (;;) {
    uint32_t page = 0, len = 0;
    // The length is checked against what is left before any bytes are taken. An answer cut off
    // before the end record is an error too, never a shorter list.
    if (!PdfGetU32(data, page) || !PdfGetU32(data, len) || data.size() < len) {
      return Error::New("worker result: truncated picture list");
    }
    if (page == 0) {
      out.note.assign(data.substr(0, len));
      return out;
    }
    out.pictures.push_back({static_cast<int>(page), std::string(data.substr(0, len))});
    data.remove_prefix(len);
  }
}

// A file that cannot be read is still a finished job: the refusal travels inside the encoded
// answer, and the warnings go with it to be logged by the importing side.
Result<std::string> PDFTextWorkerJob(std::string_view bytes) {
  std::vector<std::string> warnings;
  Result<std::vector<pdfPageMD>> pages = extractPDFTextResilient(bytes, &warnings);
  return encodePdfTextResult(pages, warnings);
}

Result<std::string> PDFImagesWorkerJob(std::string_view bytes) { return encodePdfPictures(extractPDFImages(bytes)); }

}  // namespace qel
