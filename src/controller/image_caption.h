// The routes of image captions: the caption view, a manual caption, and a
// caption made again by the vision model.
#ifndef QEL_CONTROLLER_IMAGE_CAPTION_H_
#define QEL_CONTROLLER_IMAGE_CAPTION_H_

#include "common/http.h"

namespace qel {

// GET /api/image/caption?src=/attachments/...: 200 {"caption", "model",
// "source", "pinned", "cached"}; 400 without src, or with the failure's text
// when the picture cannot be read or the lookup fails.
Response HandleGetImageCaption(const Request& req);
// POST /api/image/caption {"src", "caption"} (both required): 200
// {"message", "reindexed"}; 400 for a missing member or a failed save.
Response HandleSaveImageCaption(const Request& req);
// POST /api/image/reocr {"src"} (required), within 60 seconds: 200
// {"caption", "reindexed"}; 400 without src; 500 with the failure's text.
Response HandleReOCRImage(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_IMAGE_CAPTION_H_
