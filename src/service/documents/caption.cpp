/*
 * Connects attachment pictures with the captions stored for their bytes. The picture is read and
 * hashed first, and the hash finds the row; the vision model is called only by
 * ResolveImageCaption, when no row is found, and by ReOCRImage, which skips the lookup. The
 * full-text path never calls the model and remembers hashes in a process-wide map under a lock.
 * When a caption is set or replaced, the row is written before reindexDocsReferencing runs,
 * because that function builds the search text from the stored rows.
 */
#include "service/documents/caption.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/aiconfig.h"
#include "models/db.h"
#include "models/document.h"
#include "models/image_caption.h"
#include "service/ai/aiclient.h"
#include "service/ai/llm.h"
#include "service/ai/llm_retry.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_excerpt.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/fts_due.h"
#include "service/documents/model_images.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kAttachmentsPrefix = "/attachments/";
constexpr char kCaptionMarker[] = "[图片内容] ";
constexpr std::chrono::seconds kReindexDelay{1};

// Loads the configuration on each call, so a changed setting counts from the next document on. A
// configuration that cannot be loaded reads as off, and the credentials are fetched only to learn
// whether there is a usable set.
bool imageOCREnabled() {
  Result<AIConfig> cfg = LoadAIConfig(aiConfigPath());
  if (!cfg.ok() || !cfg->ImageOCREnabled()) return false;
  std::string base, key, model;
  return cfg->VisionCreds(&base, &key, &model);
}

// A failure that says nothing about the picture: a later run may succeed.
bool isPassingFailure(const Error& err) {
  // InlineImageCaptions treats an error outside this list as final and drops the picture from the
  // text, so a temporary error missing here would lose the picture without a later run.
  return IsRetryableAIError(err) || IsError(err, ErrCanceled()) || IsError(err, ErrDeadlineExceeded()) ||
         IsError(err, ErrVaultNotOpen());
}

// "/attachments/2025/a.png" gives "2025/a.png"; a source without the prefix is kept whole.
std::string relOf(std::string_view src) {
  return std::string(src.starts_with(kAttachmentsPrefix) ? src.substr(kAttachmentsPrefix.size()) : src);
}

// The picture's bytes and their hash, the cache key.
struct HashedImage {
  ImageFile file;
  std::string hash;
};

Result<HashedImage> readHashed(const VaultSession& session, std::string_view src) {
  Result<ImageFile> file = imageFileBytes(session, src);
  if (!file.ok()) return file.error();
  HashedImage out{std::move(file).value(), ""};
  // Hashed from `out`, since `file` has been moved from by now.
  out.hash = HashContent(out.file.bytes);
  return out;
}

// One vision call on the picture as the model is sent it.
Result<ImageDescription> describe(const Context& ctx, const VaultSession& session, const HashedImage& image) {
  // Refused before the request is made, so a vault closed while the picture was read costs no
  // model call.
  if (!session.Current()) return ErrVaultNotOpen();
  return describeImage(ctx, modelDataURI(image.file));
}

// The hashes of the pictures read for the full-text rows, by file: a
// document is indexed on every save, and its pictures seldom change.
// Process-wide; any thread, under its own lock. Emptied when it grows past
// kMaxKnownHashes.
struct KnownHash {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // Tells apart a file that was replaced by another one of the same size and modification time.
  uint64_t inode = 0;
  std::string hash;
};
constexpr size_t kMaxKnownHashes = 4096;
std::mutex g_known_mu;
// Never deleted, so no destructor runs on the map at exit while another thread may still be using
// it.
std::map<std::string, KnownHash>* g_known = new std::map<std::string, KnownHash>;

// The hash of the attachment picture `src`, read only when its file is new
// or changed since it was last hashed here.
Result<std::string> pictureHash(const VaultSession& session, std::string_view src) {
  // Stays or becomes empty when the picture has no file that can be looked up; the map is then
  // neither read nor written.
  std::string full;
  struct stat st {};
  if (session.vault && src.starts_with(kAttachmentsPrefix)) {
    std::string_view rest = src.substr(kAttachmentsPrefix.size());
    // A query or fragment is no part of the file name: "/attachments/2025/a.png?v=2" is looked up
    // as 2025/a.png below the attachments folder.
    full = session.vault->paths.AttachmentsDir + "/" + std::string(rest.substr(0, rest.find_first_of("?#")));
    if (CurrentFileSystem().stat(full, &st) != 0) full.clear();
  }
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!full.empty()) {
    // The lock is not held over the read and the hashing below. Two threads may therefore hash the
    // same new file at once, which costs time but gives the same entry.
    std::lock_guard<std::mutex> lock(g_known_mu);
    auto it = g_known->find(full);
    if (it != g_known->end() && it->second.size == st.st_size && it->second.mtime_ns == mtime_ns &&
        it->second.inode == st.st_ino) {
      return it->second.hash;
    }
  }
  // Read through the one reader of pictures, with all its checks.
  Result<HashedImage> image = readHashed(session, src);
  // A failure is not remembered, so the next call tries the file again.
  if (!image.ok()) return image.error();
  if (!full.empty()) {
    // The size and time stored were taken before the read. If the file changed in between, they no
    // longer match it, and the next call hashes it again.
    std::lock_guard<std::mutex> lock(g_known_mu);
    // Checked before the insert, so the map holds at most 4096 entries. Clearing costs only time,
    // as a missing entry is hashed anew.
    if (g_known->size() >= kMaxKnownHashes) g_known->clear();
    (*g_known)[full] = KnownHash{st.st_size, mtime_ns, st.st_ino, image->hash};
  }
  return image->hash;
}

}  // namespace

std::string WithCaptionSearchText(const VaultSession& session, std::string_view text) {
  return std::string(text) + CaptionSearchSuffix(session, text);
}

std::string CaptionSearchSuffix(const VaultSession& session, std::string_view text) {
  std::string out;
  // Cheapest test first: a text without "![" needs no query, and a vault without any caption needs
  // no picture read.
  if (!session.db || text.find("![") == std::string_view::npos || !AnyImageCaption(*session.db)) return out;
  std::set<std::string> seen;
  forEachImageRef(text, [&](size_t, size_t, std::string_view target) {
    const std::string url(imageURLFromRef(target));
    // Marked as seen before the lookup, so a picture that fails is not tried twice for one text.
    // Repeats are judged by URL: two files with the same bytes each add the caption.
    if (!url.starts_with(kAttachmentsPrefix) || !seen.insert(url).second) return;
    Result<std::string> hash = pictureHash(session, url);
    if (!hash.ok()) return;
    Result<std::optional<ImageCaption>> row = GetImageCaption(*session.db, *hash);
    if (row.ok() && row->has_value()) out.append("\n\n").append(kCaptionMarker).append((*row)->Caption);
  });
  return out;
}

// The result is a view into `target`, valid only as long as those characters are; the callers in
// this namespace that keep it copy it into a string.
std::string_view imageURLFromRef(std::string_view target) {
  target = utf8::TrimSpace(target);
  if (!target.empty() && target.front() == '<') {
    const size_t close = target.find('>', 1);
    // For "<ab>" the ">" is at 3, so two characters are taken from 1 on; "<>" gives an empty
    // address. Without a ">" the "<" stays part of the address.
    if (close != std::string_view::npos) return target.substr(1, close - 1);
  }
  return target.substr(0, target.find_first_of(" \t"));
}

Result<std::string> ResolveImageCaption(const Context& ctx, const VaultSession& session, std::string_view src) {
  // The file is read even when a caption is stored, because its bytes are the key to the row.
  Result<HashedImage> image = readHashed(session, src);
  if (!image.ok()) return image.error();
  if (session.db) {
    // A failed lookup reads as no caption: the model is asked.
    Result<std::optional<ImageCaption>> row = GetImageCaption(*session.db, image->hash);
    if (row.ok() && row->has_value()) return (*row)->Caption;
  }
  Result<ImageDescription> made = describe(ctx, session, *image);
  if (!made.ok()) return made.error();
  // Nothing is stored for an empty answer, so the model is asked again the next time.
  if (made->caption.empty()) return std::string();
  ImageCaption c;
  c.ImgHash = image->hash;
  c.Rel = relOf(src);
  c.Caption = made->caption;
  c.Model = made->model;
  c.Source = "auto";
  // A vault closed meanwhile keeps what it had.
  Error stored = session.Current() ? PutImageCaption(*session.db, c) : ErrVaultNotOpen();
  // A failed write costs the caller nothing but the cache entry: the caption is still returned,
  // and a later run asks the model again.
  if (stored) QLOG("[ocr] caption cache write failed for %q: %v", src, stored);
  return std::move(made->caption);
}

CaptionedText InlineImageCaptions(const Context& ctx, const VaultSession& session, std::string_view markdown) {
  CaptionedText out;
  if (!imageOCREnabled()) {
    out.text = std::string(markdown);
    return out;
  }
  // Everything of `markdown` before this offset has been copied to the output or deliberately left
  // out.
  size_t copied = 0;
  forEachImageRef(markdown, [&](size_t begin, size_t end, std::string_view target) {
    // The callback cannot end the walk, so after a failure the remaining images are passed over
    // here without further model calls.
    if (out.failure) return;
    if (!session.Current()) {
      out.failure = ErrVaultNotOpen();
      return;
    }
    out.text.append(markdown.substr(copied, begin - copied));
    // Moved past the image before its caption is known, so each later return drops the image. "a
    // ![x](u) b" with no caption becomes "a  b", with both blanks kept.
    copied = end;
    const std::string url(imageURLFromRef(target));
    Result<std::string> caption = ResolveImageCaption(ctx, session, url);
    if (!caption.ok()) {
      QLOG("[ocr] caption skipped for %q: %v", url, caption.error());
      if (isPassingFailure(caption.error())) out.failure = caption.error();
      return;
    }
    if (caption->empty()) return;
    out.text.append("\n\n").append(kCaptionMarker).append(*caption).append("\n\n");
    ++out.count;
  });
  // A close while the last picture was described.
  if (!out.failure && out.count > 0 && !session.Current()) out.failure = ErrVaultNotOpen();
  if (out.failure) {
    // The half-built text is thrown away, but captions stored before the failure remain, so the
    // later run finds those without asking the model.
    out.text = std::string(markdown);
    out.count = 0;
    return out;
  }
  out.text.append(markdown.substr(copied));
  return out;
}

Result<ImageCaptionInfo> GetImageCaptionInfo(const VaultSession& session, std::string_view src) {
  Result<HashedImage> image = readHashed(session, src);
  if (!image.ok()) return image.error();
  if (!session.db) return ErrVaultNotOpen();
  Result<std::optional<ImageCaption>> row = GetImageCaption(*session.db, image->hash);
  // A failed lookup is reported here, while ResolveImageCaption takes it as no caption and goes on
  // to the model.
  if (!row.ok()) return row.error();
  ImageCaptionInfo info;
  if (!row->has_value()) return info;
  const ImageCaption& c = **row;
  info.caption = c.Caption;
  info.model = c.Model;
  info.source = c.Source;
  info.pinned = c.Pinned;
  info.cached = true;
  return info;
}

Result<int> SetImageCaption(const VaultSession& session, std::string_view src, std::string_view caption) {
  // The trimmed text is also what gets stored: "  my words " is kept as "my words".
  const std::string_view text = utf8::TrimSpace(caption);
  if (text.empty()) return catalog::Errorf("service.error.description_cannot_be_empty_ec86d2");
  Result<HashedImage> image = readHashed(session, src);
  if (!image.ok()) return image.error();
  if (!session.db) return ErrVaultNotOpen();
  if (Error err = PinImageCaption(*session.db, image->hash, relOf(src), text, "")) return err;
  return reindexDocsReferencing(session, src);
}

Result<ReOCRResult> ReOCRImage(const Context& ctx, const VaultSession& session, std::string_view src) {
  Result<HashedImage> image = readHashed(session, src);
  if (!image.ok()) return image.error();
  if (!session.db) return ErrVaultNotOpen();
  // Asked first: a failing or empty answer must not cost the stored caption.
  Result<ImageDescription> made = describe(ctx, session, *image);
  if (!made.ok()) return made.error();
  ReOCRResult out;
  if (made->caption.empty()) {
    QLOG("[ocr] re-caption of %q gave no text; the stored caption stays", src);
    return out;
  }
  ImageCaption c;
  c.ImgHash = image->hash;
  c.Rel = relOf(src);
  c.Caption = made->caption;
  c.Model = made->model;
  if (Error err = ReplaceImageCaption(*session.db, c)) return err;
  // Moved only after the row was written from its own copy; the reindexing below reads the caption
  // from the database, not from here.
  out.caption = std::move(made->caption);
  out.reindexed = reindexDocsReferencing(session, src);
  return out;
}

int reindexDocsReferencing(const VaultSession& session, std::string_view src) {
  if (!session.db) return 0;
  AwaitDueFullText(session);  // the rows searched hold every saved text
  Result<std::vector<Document>> docs = ListDocsReferencing(*session.db, src);
  if (!docs.ok()) {
    QLOG("[ocr] reindex lookup failed for %q: %v", src, docs.error());
    return 0;
  }
  int count = 0;
  for (const Document& d : *docs) {
    Result<std::string> text = ReadFile(GetDocFullPath(session, d.RelPath));
    if (!text.ok()) {
      QLOG("[ocr] reindex read %s failed: %v", d.RelPath, text.error());
      continue;
    }
    // Search finds the new caption at once; the summary and the vectors
    // follow when the worker has made them again.
    if (Error err = SyncFTS(*session.db, d.ID, d.Title, WithCaptionSearchText(session, *text),
                            MergeDocTags(d.ManualTags, d.Tags))) {
      // Only logged: a search row that could not be written does not keep the summary and the
      // vectors from being made again.
      QLOG("[ocr] reindex full-text %s failed: %v", d.RelPath, err);
    }
    // Comes before the job is scheduled. A new caption leaves the file's content hash as it was,
    // so derived hashes left in place would still match it.
    if (Error err = InvalidateDocDerived(*session.db, d.ID)) {
      QLOG("[ocr] reindex invalidate %s failed: %v", d.RelPath, err);
      continue;
    }
    // The job reads the document's text when it runs.
    scheduleDocMetaAfter(session, d.ID, kReindexDelay);
    ++count;
  }
  if (count > 0) QLOG("[ocr] caption change: %d referencing document(s) scheduled for re-derivation", count);
  return count;
}

}  // namespace qel
