// Image captions: what the vision model sees in a document's pictures.
//
// With image recognition on (image_ocr not false and a usable vision
// binding), the metadata worker passes each document's text through
// InlineImageCaptions before the summary, the tags and the chunks are made:
// every Markdown image becomes a caption block, the file on disk stays as it
// is. Captions are kept in image_captions by the SHA-256 of the picture's
// bytes, so a picture is described once however many documents show it and
// whatever its file is called. The user can read a caption, set a manual one
// or have it made again; each change sends the documents that reference the
// picture back through the worker.
//
// An image source is an attachment URL ("/attachments/2025/a.png"), read by
// imageFileBytes (service/documents/model_images.h). The vision model gets
// the picture as downsampleForModel shrinks it; the cache key stays the hash
// of the file's own bytes.
//
// imageURLFromRef is also what the Markdown importer reads reference
// targets with.
#ifndef QEL_SERVICE_DOCUMENTS_CAPTION_H_
#define QEL_SERVICE_DOCUMENTS_CAPTION_H_

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

struct VaultSession;

struct CaptionedText {
  std::string text;
  int count = 0;  // images replaced by their caption
  // Set when a picture could not be described for a passing reason (time
  // limit or cancellation, a 429 or 5xx answer, a network error, the vault
  // closing): `text` is then the input unchanged and a later run should try
  // again rather than make the summary and chunks without the picture.
  Error failure;
};

// Replaces each Markdown image of `markdown` by its caption block
// ("\n\n[图片内容] <caption>\n\n"), or removes it when no caption can be had
// (not an attachment, an unreadable file, a permanent refusal, an empty
// caption). Unchanged with image recognition off. Never fails otherwise
// than through `failure`; sets no time limit of its own. All database work
// goes through `session`, and nothing is stored once it is no longer the
// current vault.
CaptionedText InlineImageCaptions(const Context& ctx, const VaultSession& session, std::string_view markdown);

// The address part of a Markdown image or link target (what stands between
// the parentheses): trimmed of white space; when it begins with "<" and
// holds a ">", the text between the "<" and the first ">"; otherwise the
// text up to the first blank or tab, so that a title after the address is
// dropped (all of it when there is none).
std::string_view imageURLFromRef(std::string_view target);

// The caption of the attachment picture `src`: the stored one, else one
// made now by the vision model and stored as "auto" (an empty answer is
// returned as empty and not stored). Errors: those of imageFileBytes and of
// the vision call.
Result<std::string> ResolveImageCaption(const Context& ctx, const VaultSession& session, std::string_view src);

// JSON reply of the caption view; all empty or false (cached false) when
// the picture has no caption yet.
struct ImageCaptionInfo {
  std::string caption;
  std::string model;
  std::string source;  // "auto" or "manual"
  bool pinned = false;
  bool cached = false;
};
Result<ImageCaptionInfo> GetImageCaptionInfo(const VaultSession& session, std::string_view src);

// Stores the user's caption for the picture (manual, pinned) and schedules
// the documents that reference it; returns their number. A caption of only
// blanks fails with "描述内容不能为空".
Result<int> SetImageCaption(const VaultSession& session, std::string_view src, std::string_view caption);

struct ReOCRResult {
  std::string caption;  // empty when the model gave none: the stored caption stays
  int reindexed = 0;
};
// Has the vision model describe the picture again. The stored caption (a
// manual one too) is replaced only by a new non-empty caption, which is
// stored as "auto"; a failed call returns its error and an empty answer
// returns an empty caption, both keeping what was stored.
Result<ReOCRResult> ReOCRImage(const Context& ctx, const VaultSession& session, std::string_view src);

// `text` followed by the stored captions of its attachment pictures
// ("\n\n[图片内容] <caption>" each, a picture shown twice once), as the
// full-text index holds a document so that search finds what its pictures
// show. Nothing is asked of the vision model; pictures that cannot be read
// or have no caption add nothing.
std::string WithCaptionSearchText(const VaultSession& session, std::string_view text);
// What WithCaptionSearchText adds to `text`: "" when no picture has a
// caption, so that a long text is indexed without a copy of it.
std::string CaptionSearchSuffix(const VaultSession& session, std::string_view text);

// For every document whose indexed text holds `src`: writes its full-text
// row again (with the captions as they are now), clears its derived hashes
// and schedules its metadata job after 1 second; returns how many were
// scheduled (failures only log).
int reindexDocsReferencing(const VaultSession& session, std::string_view src);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_CAPTION_H_
