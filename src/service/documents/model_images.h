// The vault's pictures as a model sees them (those of a chat message, and
// those the image captions describe): the page names each picture by its
// vault URL ("/attachments/2025/a.png", as the upload route made it); the
// file is read from the vault's attachments folder, a large picture shrunk,
// and the bytes sent inline as a data URI. Nothing is fetched from the
// network.
//
//   std::vector<ContentPart> parts = imagePartsFromURLs(session, {"/attachments/2025/a.png"});
//
// imageFileBytes is also how the image captions read a picture by its URL.
#ifndef QEL_SERVICE_DOCUMENTS_MODEL_IMAGES_H_
#define QEL_SERVICE_DOCUMENTS_MODEL_IMAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/ai/llm.h"

namespace qel {

struct VaultSession;

// A picture file holds 1 to this many bytes.
inline constexpr int64_t kMaxChatImageBytes = 10 * 1024 * 1024;
// A picture with a longer side is shrunk to this many pixels.
inline constexpr int kModelImageSide = 1568;
// A picture declaring more pixels than this is sent as stored, undecoded:
// a small file can declare a size whose pixels take gigabytes.
inline constexpr uint64_t kMaxDecodePixels = 50'000'000;
// The data URIs of one request add up to at most this many characters.
inline constexpr size_t kMaxImageURIChars = 30 * 1024 * 1024;

struct ImageFile {
  std::string bytes;
  std::string mime;  // from the extension, never from the content
};

// The bytes of the picture a local attachment URL names. Errors:
//   not "/attachments/..."                       "非本地图片地址"
//   extension not .png .jpg .jpeg .gif .webp .bmp "不支持的图片类型: %q"
//   outside the attachments folder, also once    "非法图片路径"
//   links are followed, or not a regular file
//   a folder, empty, or over kMaxChatImageBytes   "图片大小非法"
// and the stat or read error as it is.
Result<ImageFile> imageFileBytes(const VaultSession& session, std::string_view url);

// A picture whose width or height passes kModelImageSide, scaled so that
// its longer side is kModelImageSide, over white, as a JPEG of quality 85
// ("image/jpeg"); anything else (small, undecodable, over
// kMaxDecodePixels, failed to encode) unchanged.
ImageFile downsampleForModel(ImageFile image);

// "data:<mime>;base64,<bytes>" of a picture as the model is sent it
// (downsampleForModel).
std::string modelDataURI(ImageFile image);
// The same for the picture at `url`.
Result<std::string> imageToDataURI(const VaultSession& session, std::string_view url);

// The image parts of the URLs in their order; a picture that fails, or
// whose data URI would take the request past kMaxImageURIChars, is logged
// and left out (a later, smaller one may still fit). Never fails.
std::vector<ContentPart> imagePartsFromURLs(const VaultSession& session, const std::vector<std::string>& urls,
                                            size_t budget = kMaxImageURIChars);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_MODEL_IMAGES_H_
