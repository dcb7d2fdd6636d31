/*
 * Chooses where an import goes and writes it there. A caller gets a folder from
 * resolveImportTarget, passes it to importDocDestination for a document path, and hands that
 * result to writeImportedDoc, whose handling of old text depends on the exists flag found in
 * between. Pictures and files take a separate path: size and type are checked before the year
 * folder is made and a free name is taken. One ImportStamp supplies the year folder and the
 * fallback names, so the parts of an import agree.
 */
#include "service/import/destination.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/fileio.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/documents/attachment.h"
#include "service/documents/attachment_exts.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/trash.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kImportArea = "personal/post";
constexpr int kMaxSameName = 10000;

// What stands at a path, links followed.
enum class Found { kNothing, kRegularFile, kOther };

// Only ENOENT and ENOTDIR mean that the path is free. Any other failure, such as a denied access,
// counts as kOther, so that importDocDestination moves on to another name.
Found WhatIsAt(const std::string& full) {
  struct stat st {};
  if (int r = CurrentFileSystem().stat(full, &st); r < 0)
    return r == -ENOENT || r == -ENOTDIR ? Found::kNothing : Found::kOther;
  return S_ISREG(st.st_mode) ? Found::kRegularFile : Found::kOther;
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// The extension of the last element of a "/" path: from its last "." on.
std::string LastElementExt(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last "/" belongs to a folder: "/v1.2/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return utf8::AsciiLower(path.substr(dot));
}

}  // namespace

ImportStamp ImportStampNow() {
  std::string timestamp = FormatFileStamp(NowLocal());
  // Braced initialisers run left to right, so the year is copied out before the string is moved.
  // Taking it from the same timestamp keeps the two in step at the turn of a year.
  return {timestamp.substr(0, 4), std::move(timestamp)};
}

Result<std::string> resolveImportTarget(const VaultSession& session, std::string_view dst_dir,
                                        std::string_view sub_dir) {
  // Cleaned before the area check, so that the comparison sees the path with its ".." parts
  // resolved: "personal/post/../post" becomes "personal/post".
  Result<std::string> clean = SafeRelPath(dst_dir);
  if (!clean.ok()) return clean.error();
  std::string target = std::move(clean).value();
  // The prefix ends in "/", which keeps out a sibling such as "personal/postbox".
  if (target != kImportArea && !std::string_view(target).starts_with("personal/post/")) {
    return catalog::Errorf("service.error.import_destination_must_be_located_s_down_8caf1f", kImportArea);
  }
  Result<VaultPath> checked = CheckVaultPath(session, target, kImportArea, dst_dir);
  if (!checked.ok()) return checked.error();
  if (!IsDir(checked->full)) {
    return catalog::Errorf("service.error.destination_directory_does_not_exist_s_36032f", target);
  }
  const std::string sub = sanitizeSubDir(sub_dir);
  // With no sub-folder left after cleaning, the existing target is the answer and nothing is
  // created.
  if (sub.empty()) return target;
  target += "/" + sub;
  // A link below the target must not lead the new folders out of the vault.
  Result<VaultPath> inner = CheckVaultPath(session, target, kImportArea);
  if (!inner.ok()) return inner.error();
  if (Error err = EnsureDir(inner->full, 0755)) {
    return catalog::Errorf("service.error.could_not_create_subdirectory_w_9e7da8", err);
  }
  return target;
}

std::string sanitizeSubDir(std::string_view sub_dir) {
  std::string out;
  size_t start = 0;
  // The "<=" lets an empty last part through, which is then dropped; start ends at size + 1, which
  // stops the loop.
  while (start <= sub_dir.size()) {
    size_t end = start;
    while (end < sub_dir.size() && !IsPathSeparator(sub_dir[end])) ++end;
    std::string part(utf8::TrimSpace(sub_dir.substr(start, end - start)));
    start = end + 1;
    // Tested after trimming, so " .. " is caught too. A ".." is dropped, not resolved: "a/../b"
    // gives "a/b".
    if (part.empty() || part == "." || part == "..") continue;
    if (ValidateNewEntryName(part)) part = SanitizeBaseName(part);
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Result<DocDestination> importDocDestination(const VaultSession& session, std::string_view target,
                                            std::string_view upload_name, std::string_view timestamp) {
  // Both separators count, whatever the uploader's system: "C:\Users\me\notes/plan.md" gives
  // "plan.md".
  size_t cut = upload_name.size();
  while (cut > 0 && !IsPathSeparator(upload_name[cut - 1])) --cut;
  std::string_view element = utf8::TrimSpace(upload_name.substr(cut));
  const size_t dot = element.rfind('.');
  // Only the last extension goes: "Aux.txt.docx" leaves "Aux.txt", and ".md" leaves an empty base,
  // which takes the fallback.
  std::string base(dot == std::string_view::npos ? element : element.substr(0, dot));
  const std::string fallback = "imported-" + std::string(timestamp);
  if (base.empty()) base = fallback;
  if (ValidateNewEntryName(base, ".md")) {
    base = SanitizeBaseName(base);
    if (base.empty()) base = fallback;
  }
  const std::string folder = std::string(target) + "/";
  DocDestination dest{folder + base + ".md", false};
  switch (WhatIsAt(GetDocFullPath(session, dest.path))) {
    case Found::kNothing:
      return dest;
    case Found::kRegularFile:
      // Tells writeImportedDoc to compare with the old text and to keep a copy of it before
      // writing.
      dest.exists = true;
      return dest;
    case Found::kOther:
      break;
  }
  for (int n = 1; n <= kMaxSameName; ++n) {
    dest.path = folder + Sprintf("%s (%d).md", base, n);
    // A numbered name must be wholly free; unlike the plain name, a regular file there is passed
    // over and not replaced. The exists flag therefore stays false.
    if (WhatIsAt(GetDocFullPath(session, dest.path)) == Found::kNothing) return dest;
  }
  return catalog::Errorf("service.error.too_many_files_with_the_same_name_in_the_target_6988de", base);
}

std::string_view savableDocText(std::string_view text) {
  // The path, the revision and the keys take far less than this.
  constexpr size_t kEnvelope = size_t{64} << 10;
  constexpr size_t kRoom = kMaxSaveBody - kEnvelope;
  // Six bytes is the dearest escape, so a text up to a sixth of the room needs no scan.
  if (text.size() <= kRoom / 6) return text;  // fits however it is escaped
  size_t body = 0;
  size_t line_end = std::string_view::npos;  // after the last line break that fits
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t cost = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f' ? 2
                        : c < 0x20                                                                             ? 6
                                                                                                               : 1;
    // Leaves i at the first byte that does not fit, so the bytes before it are the longest prefix
    // that does.
    if (body + cost > kRoom) break;
    body += cost;
    if (c == '\n') line_end = i + 1;
  }
  // Past this point i is below the size, so text[i] may be read. With a title line of 4 bytes and
  // then one huge line, line_end is 4, far below three quarters of i, and the cut falls at i
  // instead.
  if (i == text.size()) return text;
  // At a line break near the end; a long last line is cut where it must.
  if (line_end != std::string_view::npos && line_end >= i / 4 * 3) return text.substr(0, line_end);
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;  // not inside a character
  return text.substr(0, i);
}

Result<std::string> writeImportedDoc(const VaultSession& session, const DocDestination& dest, std::string_view text,
                                     std::vector<ImportFailure>* failures) {
  // Cut before the comparison below, so importing the same oversized text again can still be found
  // unchanged. failures is used only here and must not be null when a cut is made.
  if (const std::string_view kept = savableDocText(text); kept.size() < text.size()) {
    QLOG("[import] %s: text of %d bytes cut to the %d a save takes", dest.path, text.size(), kept.size());
    failures->push_back(
        {dest.path,
         catalog::Errorf("service.error.the_imported_text_passes_the_mb_a_document_can_21a6c9", kMaxSaveBody >> 20)
             .message()});
    text = kept;
  }
  if (dest.exists) {
    Result<VaultPath> checked = CheckVaultPath(session, dest.path, kImportArea);
    if (!checked.ok()) return checked.error();
    // (A file longer than the text cannot hold it: it is not read whole.)
    Result<std::string> old = ReadFile(checked->full, text.size());
    // A failed read is not an answer: the import goes on to the trash copy, which has to succeed.
    if (old.ok() && *old == text) return std::string("unchanged");
    // Must come before SaveDoc; when the copy fails the import stops with the old text still in
    // place.
    if (Error err = snapshotDocToTrash(session, dest.path)) {
      return catalog::Errorf("service.error.could_not_move_the_original_document_to_trash_w_083344", err);
    }
  }
  if (Error err = SaveDoc(session, dest.path, text)) return err;
  return std::string(dest.exists ? "updated" : "created");
}

Result<std::string> saveImageBytes(const VaultSession& session, std::string_view bytes, std::string_view name_hint,
                                   const ImportStamp& stamp) {
  if (bytes.empty() || bytes.size() > kMaxImportImage)
    return catalog::NewError("service.error.image_size_invalid_f3f4e7");
  // The type comes from the bytes alone; the hint only names the file and cannot change the
  // extension.
  const std::string_view ext = ImageExtByMIME(bytes);
  if (ext.empty()) return catalog::NewError("service.error.non_picture_type_c83a4d");
  Result<std::string> folder = EnsureAttachmentYearDir(session, session.vault->paths.AttachmentsDir, stamp.year);
  if (!folder.ok()) return folder.error();
  Result<std::string> name =
      StoreUniqueFile(*folder, ReadableBaseName(name_hint, "img-" + stamp.timestamp), ext, bytes);
  if (!name.ok()) return name.error();
  return "/attachments/" + stamp.year + "/" + *name;
}

Result<std::string> saveFileAsset(const VaultSession& session, std::string_view bytes, std::string_view address,
                                  std::string_view name_hint, const ImportStamp& stamp) {
  // The extension comes from the address and not from the hint, and it is checked before the size.
  const std::string ext = attachmentExtOf(address);
  if (!IsAllowedAttachmentExt(ext)) return catalog::Errorf("service.error.annex_type_does_not_allow_s_9d518d", ext);
  if (bytes.empty() || bytes.size() > kMaxImportFile) {
    return catalog::NewError("service.error.attachment_size_illegal_384765");
  }
  Result<std::string> folder = EnsureAttachmentYearDir(session, session.vault->paths.AttachmentFilesDir, stamp.year);
  if (!folder.ok()) return folder.error();
  Result<std::string> name =
      StoreUniqueFile(*folder, ReadableBaseName(name_hint, "file-" + stamp.timestamp), ext, bytes);
  if (!name.ok()) return name.error();
  return "/attachments/files/" + stamp.year + "/" + *name;
}

std::string attachmentExtOf(std::string_view address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* path = nullptr;
  // The path is decoded first, so "setup%2Eexe" yields ".exe" and meets the same check as a plain
  // dot.
  if (u && curl_url_set(u.get(), CURLUPART_URL, std::string(address).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK && path != nullptr) {
    std::string ext = LastElementExt(path);
    curl_free(path);
    return ext;
  }
  // Reached when the address does not parse or has no path to give; nothing was allocated then, so
  // nothing is freed.
  return LastElementExt(address);
}

}  // namespace qel
