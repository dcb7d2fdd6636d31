// The upload routes: an image pasted into the editor or attached to a chat
// message, and any other allowed file, stored under the attachment folders
// (service/documents/attachment.h) with a readable unique name. Both read one
// multipart field `file`; their body caps are in the route table, and an
// oversized body reaches the handler with no parts, so it answers "no file".
#ifndef QEL_CONTROLLER_UPLOAD_H_
#define QEL_CONTROLLER_UPLOAD_H_

#include <cstddef>

#include "common/http.h"

namespace qel {

inline constexpr size_t kMaxUploadImage = size_t{10} << 20;  // 10 MiB
inline constexpr size_t kMaxUploadFile = size_t{50} << 20;   // 50 MiB
inline constexpr size_t kUploadImageBodyLimit = kMaxUploadImage + 1024;
inline constexpr size_t kUploadFileBodyLimit = kMaxUploadFile + 1024;

// POST /api/upload: 200 {"url": "/attachments/<year>/<name>"}; 400, 500.
Response HandleUploadImage(const Request& req);
// POST /api/upload/file: 200 {"url": "/attachments/files/<year>/<name>",
// "name"}; 400, 500.
Response HandleUploadFile(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_UPLOAD_H_
