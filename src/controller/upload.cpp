#include "controller/upload.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/fileio.h"
#include "common/pathutil.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "controller/reply.h"
#include "service/documents/attachment.h"
#include "service/documents/attachment_exts.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using ojson = nlohmann::ordered_json;

constexpr char kNoFile[] = "api.error.no_file_or_file_exceeding_limit_received_aa7cbc";
constexpr char kSaveFailed[] = "api.error.could_not_save_the_file_0f04c4";

// The first file part named "file" (a part without a file name is a plain
// form value, not a file).
const FormPart* FormFile(const Request& req) {
  if (req.body_too_large) return nullptr;
  for (const FormPart& part : req.parts) {
    if (part.name == "file" && !part.filename.empty()) return &part;
  }
  return nullptr;
}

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
  *year = FormatFileStamp(NowLocal()).substr(0, 4);
  const std::string folder = JoinPath(root, *year);
  // The year folder must be one of the attachments folder, wherever links
  // in the vault lead.
  const VaultSession session = CurrentSession();
  const VaultPaths& paths = session.vault->paths;
  Result<VaultPath> checked = CheckVaultPath(session, vaultRelOf(paths, folder), vaultRelOf(paths, root));
  if (!checked.ok()) {
    out.error = DetailReply(req, 500, "api.error.failed_to_create_directory_249362", checked.error());
    return out;
  }
  if (Error err = EnsureDir(folder, 0755)) {
    out.error = DetailReply(req, 500, "api.error.failed_to_create_directory_249362", err);
    return out;
  }
  const std::string base = ReadableBaseName(file.filename, fallback_prefix + FormatFileStamp(NowLocal()));
  Result<UniqueFile> created = CreateUniqueFile(folder, base, ext);
  if (!created.ok()) {
    out.error = MessageReply(req, 500, kSaveFailed);
    out.error.log_error = created.error().message();
    return out;
  }
  FileSystem& fs = CurrentFileSystem();
  const std::string full = JoinPath(folder, created->name);
  Error err = WriteAll(fs, created->fd, file.content, full);
  const int closed = fs.close(created->fd);
  if (!err && closed < 0) err = ErrnoError("close " + full, -closed);
  if (err) {
    fs.unlink(full);
    out.error = MessageReply(req, 500, kSaveFailed);
    out.error.log_error = err.message();
    return out;
  }
  out.name = std::move(created->name);
  out.ok = true;
  return out;
}

}  // namespace

Response UploadImage(const Request& req) {
  const FormPart* file = FormFile(req);
  if (file == nullptr) return MessageReply(req, 400, kNoFile);
  if (file->content.empty() || file->content.size() > kMaxUploadImage) {
    return MessageReply(req, 400, "api.error.file_size_invalid_10mb_cap_d92dae");
  }
  const std::string_view ext = ImageExtByMIME(file->content);
  if (ext.empty()) return MessageReply(req, 400, "api.error.unsupported_file_type_only_pictures_allowed_2888c1");
  std::string year;
  Stored stored = StoreUpload(req, CurrentSession().vault->paths.AttachmentsDir, *file, "pasted-", ext, &year);
  if (!stored.ok) return stored.error;
  return JSON(200, ojson{{"url", "/attachments/" + year + "/" + stored.name}});
}

Response UploadFile(const Request& req) {
  const FormPart* file = FormFile(req);
  if (file == nullptr) return MessageReply(req, 400, kNoFile);
  if (file->content.empty() || file->content.size() > kMaxUploadFile) {
    return MessageReply(req, 400, "api.error.file_size_invalid_ceiling_50mb_a2f9e6");
  }
  const std::string ext = utf8::AsciiLower(FileNameExt(file->filename));
  if (!IsAllowedAttachmentExt(ext)) return MessageReply(req, 400, "api.error.unsupported_attachment_type_70918b");
  std::string year;
  Stored stored = StoreUpload(req, CurrentSession().vault->paths.AttachmentFilesDir, *file, "file-", ext, &year);
  if (!stored.ok) return stored.error;
  return JSON(200, ojson{{"url", "/attachments/files/" + year + "/" + stored.name}, {"name", stored.name}});
}

}  // namespace qel
