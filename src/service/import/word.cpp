/*
 * Turns the bytes of one .docx into a saved Markdown document and a list of what was left out.
 * ImportWord settles the target folder, checks the file's signature, parses, and refuses a
 * document without content before anything is stored. Rendering then calls back into
 * docxImageSaver for each picture, so the pictures are stored while the text is made and before
 * the document is written. The saver keeps references to the session and the parsed document,
 * which therefore have to outlive it.
 */
#include "service/import/word.h"

#include "common/logger.h"
#include "common/utf8.h"
#include "common/xml_tokens.h"
#include "localize/catalog.h"
#include "service/documents/attachment.h"
#include "service/documents/docpath.h"
#include "service/import/docx_markdown.h"

namespace qel {

namespace {

// The signature of the OLE container that old binary Office files use. Neither signature holds a
// zero byte, so the view built from the literal covers all of it.
constexpr std::string_view kOleSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kZipSignature = "PK\x03\x04";

// What the Markdown does not hold: the page headers and footers with text,
// and the comments.
void AppendLeftOut(const docxDoc& doc, std::vector<ImportFailure>& failures) {
  for (const std::string& part : doc.headerParts) {
    failures.push_back({part, catalog::NewError("service.error.the_text_of_the_page_header_is_not_imported_10a7d3").message()});
  }
  for (const std::string& part : doc.footerParts) {
    failures.push_back({part, catalog::NewError("service.error.the_text_of_the_page_footer_is_not_imported_ac10bf").message()});
  }
  if (doc.comments > 0) {
    failures.push_back(
        {"word/comments.xml",
         catalog::Errorf("service.error.d_comment_s_not_imported_8054f3", doc.comments).message()});
  }
}

std::string_view LastPathElement(std::string_view target) {
  const size_t slash = target.rfind('/');
  // "media/image1.png" gives "image1.png"; a relationship id without a slash comes back whole.
  return slash == std::string_view::npos ? target : target.substr(slash + 1);
}

}  // namespace

bool docxHasContent(const docxDoc& doc) {
  for (const docxBlock& block : doc.blocks) {
    if (block.para && docxParaHasContent(doc, *block.para)) return true;
    if (!block.table) continue;
    for (const auto& row : block.table->rows) {
      for (const docxCell& cell : row) {
        for (const docxPara& p : cell.paras) {
          if (docxParaHasContent(doc, p)) return true;
        }
      }
    }
  }
  return false;
}

std::optional<std::string> docxImageSaver::save(const std::string& rel_id) {
  auto it = answers_.find(rel_id);
  // Left-out pictures are remembered too, as an empty string, so a second use of the same id is
  // neither tried nor listed again.
  if (it == answers_.end()) it = answers_.emplace(rel_id, saveNew(rel_id)).first;
  if (it->second.empty()) return std::nullopt;
  return it->second;
}

void docxImageSaver::fail(std::string_view target, std::string reason) {
  QLOG("[import] word image skipped: %s (%s)", target, reason);
  failures_.push_back({std::string(LastPathElement(target)), std::move(reason)});
}

// Every empty return follows a call of fail(), which is how save can treat an empty answer as
// already reported.
std::string docxImageSaver::saveNew(const std::string& rel_id) {
  auto rel = doc_.rels.find(rel_id);
  if (rel == doc_.rels.end()) {
    fail(rel_id, catalog::NewError("service.error.image_reference_cannot_be_resolved_f5a8fa").message());
    return "";
  }
  const std::string& target = rel->second.target;
  if (rel->second.external) {
    // Handed back as it stands: nothing is downloaded, and it counts towards neither the number
    // nor the total size.
    if (target.starts_with("http://") || target.starts_with("https://")) return target;
    fail(target, catalog::NewError("service.error.external_image_reference_cannot_be_read_56001b").message());
    return "";
  }
  // Asks for one byte more than the limit, so that a picture over it can be told from one of
  // exactly that size.
  Result<std::string> bytes = doc_.mediaBytes(target, kMaxImportImage + 1);
  if (!bytes.ok()) {
    QLOG("[import] word image read %s: %v", target, bytes.error());
    fail(target, catalog::NewError("service.error.could_not_read_the_embedded_image_ac46a5").message());
    return "";
  }
  if (bytes->size() > kMaxImportImage) {
    fail(target, catalog::NewError("service.error.image_exceeds_the_size_limit_skipped_adb4f6").message());
    return "";
  }
  const std::string digest = HashContent(*bytes);
  // Comes before the limits, so bytes already stored still get their reference when no new picture
  // is taken.
  if (auto same = by_digest_.find(digest); same != by_digest_.end()) return same->second;
  // The total includes the picture at hand: with 79 MiB stored, 1 MiB more fits and 2 MiB does
  // not. A refusal changes no counter, so a smaller picture after it may still fit.
  if (count_ >= kMaxWordImages || total_ + bytes->size() > kMaxWordImageTotal) {
    fail(target, catalog::NewError("service.error.too_many_images_or_too_large_in_total_skipped_b2588b").message());
    return "";
  }
  Result<std::string> ref =
      saveImageBytes(session_, *bytes, base_ + "-" + std::to_string(count_ + 1), stamp_);
  if (!ref.ok()) {
    // Only a type the attachments do not take is the format's fault; any
    // other failure (a full disk) tells its own cause.
    const bool type = ref.error().id() == "service.error.non_picture_type_c83a4d";
    fail(target, type ? catalog::NewError("service.error.unsupported_image_format_such_as_wmf_emf_skipped_d098c7").message()
                      : ref.error().message());
    return "";
  }
  // Recorded only after a successful save; the same bytes under another id are tried again if the
  // first attempt failed.
  by_digest_[digest] = *ref;
  ++count_;
  total_ += bytes->size();
  return *ref;
}

Result<ImportResult> ImportWord(const Context& ctx, const VaultSession& session, std::string_view name,
                                std::string_view dst_dir, std::string_view sub_dir, std::string_view bytes) {
  // Resolved before the bytes are looked at, so a wrong folder is reported even for a file that is
  // no .docx.
  Result<std::string> target = resolveImportTarget(session, dst_dir, sub_dir);
  if (!target.ok()) return target.error();
  if (bytes.starts_with(kOleSignature)) {
    return catalog::NewError("service.error.word_97_2003_old_format_doc_detected_save_word_w_f926de");
  }
  if (!bytes.starts_with(kZipSignature)) return catalog::NewError("service.error.not_a_valid_docx_file_a583a7");
  QLOG("[import] word parse: start name=%q bytes=%d", name, bytes.size());
  Result<docxDoc> doc = parseDocx(bytes, &ctx);
  if (!doc.ok()) return doc.error();
  // A stopped or cut body refuses the import only when nothing usable was read; with content, a
  // cut body becomes a failure entry further down.
  if (!docxHasContent(*doc)) {
    // A body that could not be read says why, rather than "empty".
    if (IsError(doc->bodyStopped, ErrXmlDoctype())) {
      return catalog::NewError("service.error.the_file_holds_a_doctype_declaration_which_is_no_60084e");
    }
    if (doc->bodyCut) {
      return catalog::Errorf("service.error.the_document_s_body_word_document_xml_unpacks_to_12cff9", kMaxDocxPart >> 20);
    }
    return catalog::NewError("service.error.no_contents_retrieved_document_may_be_empty_4c05fc");
  }
  QLOG("[import] word parse: done blocks=%d", doc->blocks.size());
  // One stamp serves both the picture names and the document's destination.
  const ImportStamp stamp = ImportStampNow();
  docxImageSaver saver(session, *doc, ReadableBaseName(name, "docx-img-" + stamp.timestamp), stamp);
  const std::string text =
      docxMarkdown(name, *doc, [&saver](const std::string& rel_id) { return saver.save(rel_id); });
  // The text is made: the model's copy of it goes before the save indexes it.
  const size_t blocks = doc->blocks.size();
  doc->blocks = {};
  Result<DocDestination> dest = importDocDestination(session, *target, name, stamp.timestamp);
  if (!dest.ok()) return dest.error();
  std::vector<ImportFailure> cut;
  Result<std::string> action = writeImportedDoc(session, *dest, text, &cut);
  if (!action.ok()) return action.error();
  // Changes only the log line; pictures and failures are reported for an unchanged document as
  // well.
  if (*action == "unchanged") {
    QLOG("[import] word unchanged %s: identical content, write skipped", dest->path);
  } else {
    QLOG("[import] word %s %s: %d block(s), %d image(s), %d failure(s)", *action, dest->path, blocks, saver.saved(),
         saver.failures().size());
  }
  ImportResult result;
  result.doc_path = std::move(dest->path);
  result.action = std::move(action).value();
  result.images = saver.saved();
  result.failures = saver.failures();
  // The order of the reply: pictures as the renderer met them, then what the save cut, the body's
  // own cut, and last headers, footers and comments.
  result.failures.insert(result.failures.end(), cut.begin(), cut.end());
  if (doc->bodyCut) {
    result.failures.push_back(
        {"word/document.xml",
         catalog::Errorf("service.error.the_document_s_body_unpacks_to_more_than_the_mb_79d1dc", kMaxDocxPart >> 20)
             .message()});
  }
  AppendLeftOut(*doc, result.failures);
  return result;
}

}  // namespace qel
