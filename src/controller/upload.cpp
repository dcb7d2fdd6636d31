/*
 * Two handlers turn one multipart field into a file under the vault's attachment folders and
 * answer with its URL. Each checks the body cap, the field's presence, the size and the type in
 * that order, and goes on to the shared StoreUpload only when all pass. The image route takes the
 * extension from the bytes themselves; the general route takes it from the uploaded name and holds
 * it against a list. The year folder picked while storing comes back through an out parameter, so
 * the URL names the same folder.
 */
#include "controller/upload.h"

#include <nlohmann/json.hpp>
#include <string>

#include "common/timefmt.h"
#include "common/utf8.h"
#include "controller/reply.h"
#include "service/documents/attachment.h"
#include "service/documents/attachment_exts.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using ojson = nlohmann::ordered_json;

constexpr char kNoFile[] = "api.error.no_file_or_file_exceeding_limit_received_aa7cbc";
constexpr char kSaveFailed[] = "api.error.could_not_save_the_file_0f04c4";

// Either `ok` is set and `name` is the stored file's name, or `error` is a finished reply that the
// handler returns unchanged.
struct Stored {
  Response error;
  std::string name;
  bool ok = false;
};

// Stores `content` in <root>/<local year>/ under a unique name from the
// uploaded name (else `fallback_prefix` and the local date-time) and `ext`.
Stored StoreUpload(const Request& req, const std::string& root, const FormPart& file,
                   const std::string& fallback_prefix, std::string_view ext, std::string* year) {
  Stored out;
  // One clock reading feeds both the folder and the fallback name, so a request running across New
  // Year cannot mix two years.
  const std::string stamp = FormatFileStamp(NowLocal());
  *year = stamp.substr(0, 4);
  Result<std::string> folder = EnsureAttachmentYearDir(CurrentSession(), root, *year);
  if (!folder.ok()) {
    out.error = DetailReply(req, 500, "api.error.failed_to_create_directory_249362", folder.error());
    return out;
  }
  Result<std::string> name =
      StoreUniqueFile(*folder, ReadableBaseName(file.filename, fallback_prefix + stamp), ext, file.content);
  if (!name.ok()) {
    out.error = MessageReply(req, 500, kSaveFailed);
    // The reply's text stays general; the underlying cause is kept in log_error.
    out.error.log_error = name.error().message();
    return out;
  }
  out.name = std::move(name).value();
  out.ok = true;
  return out;
}

}  // namespace

// A body past the route's cap arrives dropped unread (no file at all): it
// is refused by its size, with the limit, like a file one byte too large.
Response HandleUploadImage(const Request& req) {
  constexpr char kBadSize[] = "api.error.file_size_invalid_10mb_cap_d92dae";
  if (req.body_too_large) return MessageReply(req, 400, kBadSize);
  const FormPart* file = req.FormFile("file");
  if (file == nullptr) return MessageReply(req, 400, kNoFile);
  // The limit itself still passes: 10485760 bytes are accepted, 10485761 refused.
  if (file->content.empty() || file->content.size() > kMaxUploadImage) return MessageReply(req, 400, kBadSize);
  const std::string_view ext = ImageExtByMIME(file->content);
  if (ext.empty()) return MessageReply(req, 400, "api.error.unsupported_file_type_only_pictures_allowed_2888c1");
  std::string year;
  Stored stored = StoreUpload(req, CurrentSession().vault->paths.AttachmentsDir, *file, "pasted-", ext, &year);
  if (!stored.ok) return stored.error;
  return JSON(200, ojson{{"url", "/attachments/" + year + "/" + stored.name}});
}

Response HandleUploadFile(const Request& req) {
  constexpr char kBadSize[] = "api.error.file_size_invalid_ceiling_50mb_a2f9e6";
  if (req.body_too_large) return MessageReply(req, 400, kBadSize);
  const FormPart* file = req.FormFile("file");
  if (file == nullptr) return MessageReply(req, 400, kNoFile);
  if (file->content.empty() || file->content.size() > kMaxUploadFile) return MessageReply(req, 400, kBadSize);
  // Lowered before both the check and the storing, so "A.PDF" and "a.pdf" are treated alike.
  const std::string ext = utf8::AsciiLower(FileNameExt(file->filename));
  if (!IsAllowedAttachmentExt(ext)) return MessageReply(req, 400, "api.error.unsupported_attachment_type_70918b");
  std::string year;
  Stored stored = StoreUpload(req, CurrentSession().vault->paths.AttachmentFilesDir, *file, "file-", ext, &year);
  if (!stored.ok) return stored.error;
  return JSON(200, ojson{{"url", "/attachments/files/" + year + "/" + stored.name}, {"name", stored.name}});
}

}  // namespace qel
