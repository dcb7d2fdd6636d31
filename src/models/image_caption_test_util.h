// What tests change of the caption rows (models/image_caption.h).
#ifndef QEL_MODELS_IMAGE_CAPTION_TEST_UTIL_H_
#define QEL_MODELS_IMAGE_CAPTION_TEST_UTIL_H_

#include <string_view>

#include "models/image_caption.h"

namespace qel {

// Drops the caption of `img_hash`, if any.
Error DeleteImageCaption(Database& db, std::string_view img_hash);

}  // namespace qel

#endif  // QEL_MODELS_IMAGE_CAPTION_TEST_UTIL_H_
