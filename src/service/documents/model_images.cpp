/*
 * Turns attachment URLs into inline data URIs for a model request. A URL passes through type, path
 * and size checks before its file is read; the bytes are then shrunk if the picture is too large,
 * encoded as base64 and counted against the request's budget. Failures in reading end that picture
 * with an error, which the list function logs and steps over, whereas a failure in shrinking falls
 * back to the stored bytes.
 */
#include "service/documents/model_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/base64.h"
#include "common/fileio.h"
#include "common/image_codec.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kAttachmentsPrefix = "/attachments/";
constexpr int kModelJPEGQuality = 85;

// The MIME type of a lower-cased extension, or empty.
std::string_view ImageMimeOf(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".webp", "image/webp"}, {".bmp", "image/bmp"},
  };
  for (const auto& [e, mime] : kTypes) {
    if (e == ext) return mime;
  }
  return {};
}

// Shared by the checks of the path, so a missing vault, a path outside the folder and a link
// leading out of it give the same message.
Error InvalidPicturePath() { return catalog::Errorf("service.error.invalid_picture_path_2a4888"); }

}  // namespace

Result<ImageFile> imageFileBytes(const VaultSession& session, std::string_view url) {
  if (!url.starts_with(kAttachmentsPrefix)) return catalog::Errorf("service.error.non_local_image_address_fa9779");
  std::string_view rest = url.substr(kAttachmentsPrefix.size());
  // Without '?' or '#' the search gives npos and the whole rest is kept; "2025/a.PNG?v=2" becomes
  // "2025/a.PNG".
  rest = rest.substr(0, rest.find_first_of("?#"));

  const size_t sep = rest.find_last_of("/\\");
  const size_t dot = rest.rfind('.');
  std::string ext;
  // The dot must come after the last separator, or a folder's dot would pass for an extension: in
  // "v1.2/file" the dot is at 2 and the slash at 4, so ext stays empty and the type is refused.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    ext = utf8::AsciiLower(rest.substr(dot));
  }
  const std::string_view mime = ImageMimeOf(ext);
  if (mime.empty()) return catalog::Errorf("service.error.unsupported_image_type_q_6002f2", ext);

  // Lexically inside the attachments folder first, as the URL reads; then,
  // once links are followed, still inside it: a link in the folder must
  // not send any file of the machine to the model's provider.
  if (!session.vault || session.vault->paths.AttachmentsDir.empty()) return InvalidPicturePath();
  const VaultPaths& paths = session.vault->paths;
  const std::string dir = CleanPath(paths.AttachmentsDir);
  std::string joined(rest);
  // Backslashes become slashes before the path is cleaned, so that "..\\" steps are resolved like
  // "../" and seen by the comparison below.
  std::replace(joined.begin(), joined.end(), '\\', '/');
  const std::string full = CleanPath(dir + "/" + joined);
  // The character after the folder's name must be '/', since a sibling such as "attachments-old"
  // starts with the same text.
  if (full != dir && !(full.size() > dir.size() && full.starts_with(dir) && full[dir.size()] == '/')) {
    return InvalidPicturePath();
  }
  const std::string rel = vaultRelOf(paths, full);
  const std::string area = vaultRelOf(paths, dir);
  // System calls read a path up to its first NUL, so a name holding one could pass the extension
  // check by its tail and open a different file.
  if (rel.empty() || area.empty() || rest.find('\0') != std::string_view::npos) return InvalidPicturePath();
  Result<VaultPath> checked = CheckVaultPath(session, rel, area);
  if (!checked.ok()) return IsBadPathError(checked.error()) ? InvalidPicturePath() : checked.error();

  struct stat st;
  if (int r = CurrentFileSystem().stat(full, &st); r < 0) {
    if (r == -ENOENT) return catalog::Errorf("service.error.file_does_not_exist_s_a1663a", rel);
    return ErrnoError("stat " + full, -r);
  }
  // Pipes and devices are refused before the read, which could block on them. Folders go on to the
  // next check and get the size message instead.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return InvalidPicturePath();
  if (S_ISDIR(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxChatImageBytes) {
    return catalog::Errorf("service.error.image_size_invalid_f3f4e7");
  }
  // The limit is given again because the file may have grown since the stat; the check for empty
  // bytes below covers one that shrank.
  Result<std::string> bytes = ReadFile(full, static_cast<size_t>(kMaxChatImageBytes));
  if (!bytes.ok()) {
    if (IsError(bytes.error(), kErrFileTooLarge)) return catalog::Errorf("service.error.image_size_invalid_f3f4e7");
    return bytes.error();
  }
  if (bytes->empty()) return catalog::Errorf("service.error.image_size_invalid_f3f4e7");
  return ImageFile{std::move(bytes).value(), std::string(mime)};
}

ImageFile downsampleForModel(ImageFile image) {
  const std::optional<ImageSize> size = ReadImageSize(image.bytes);
  if (!size || (size->width <= kModelImageSide && size->height <= kModelImageSide)) return image;
  // One side is over the limit here, but the other may still be zero or negative, and a negative
  // value would turn huge in the unsigned product that follows.
  if (size->width <= 0 || size->height <= 0) return image;
  if (static_cast<uint64_t>(size->width) * static_cast<uint64_t>(size->height) > kMaxDecodePixels) return image;

  const double scale = static_cast<double>(kModelImageSide) / std::max(size->width, size->height);
  // The product is cut down to a whole number, so a very flat picture could lose a side: 1600x1
  // has scale 0.98 and height 0, raised to 1.
  int w = std::max(1, static_cast<int>(size->width * scale));
  int h = std::max(1, static_cast<int>(size->height * scale));
  // The longer side exactly, whatever the rounding of the product.
  if (size->width >= size->height) w = kModelImageSide;
  // Both conditions hold for a square, which gets the full side twice.
  if (size->height >= size->width) h = kModelImageSide;

  std::optional<RGBImage> canvas = DecodeOntoWhite(image.bytes, kMaxDecodePixels, w, h);
  if (!canvas) return image;
  std::string jpeg = EncodeJPEG(*canvas, kModelJPEGQuality);
  if (jpeg.empty()) return image;
  QLOG("[chat] downsampled image %dx%d -> %dx%d (%d -> %d bytes)", size->width, size->height, w, h,
       static_cast<int64_t>(image.bytes.size()), static_cast<int64_t>(jpeg.size()));
  // The type changes with the bytes; keeping the old one would label a JPEG as, say, a PNG.
  return ImageFile{std::move(jpeg), "image/jpeg"};
}

std::string modelDataURI(ImageFile image) {
  ImageFile sent = downsampleForModel(std::move(image));
  return "data:" + sent.mime + ";base64," + Base64Encode(sent.bytes);
}

Result<std::string> imageToDataURI(const VaultSession& session, std::string_view url) {
  Result<ImageFile> file = imageFileBytes(session, url);
  if (!file.ok()) return file.error();
  return modelDataURI(std::move(file).value());
}

std::vector<ContentPart> imagePartsFromURLs(const VaultSession& session, const std::vector<std::string>& urls,
                                            size_t budget) {
  std::vector<ContentPart> parts;
  size_t total = 0;
  for (const std::string& url : urls) {
    Result<std::string> uri = imageToDataURI(session, url);
    if (!uri.ok()) {
      QLOG("[chat] skipping image %q: %v", url, uri.error());
      continue;
    }
    // The budget counts characters of the finished URI, about a third more than the bytes. Two
    // unshrunk files of 10 MiB take 27,962,032 plus their prefixes and fit the default of
    // 31,457,280; a third does not.
    if (total + uri->size() > budget) {
      QLOG("[chat] total image size over limit, skipping %q", url);
      continue;
    }
    // Added before the move below, after which the string's size can no longer be relied on.
    total += uri->size();
    ContentPart part;
    part.type = "image_url";
    part.image_url = std::move(uri).value();
    part.detail = "auto";
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace qel
