// Image caption records (table "image_captions"): one caption per image
// content hash, made by a vision model ("auto") or set by the user
// ("manual", pinned). An automatic caption never replaces an existing one.
#ifndef QEL_MODELS_IMAGE_CAPTION_H_
#define QEL_MODELS_IMAGE_CAPTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"

namespace qel {

struct ImageCaption {
  static constexpr std::string_view TableName() { return "image_captions"; }

  uint64_t ID = 0;
  std::string ImgHash;  // unique
  std::string Rel;
  std::string Caption;
  std::string Model;
  std::string Source = "auto";  // "manual" for a caption the user set
  bool Pinned = false;
  TimeValue CreatedAt;
};

// The caption of an image hash; none (and no error) when there is none.
Result<std::optional<ImageCaption>> GetImageCaption(Database& db, std::string_view img_hash);
// Inserts `caption` unless its hash has a caption already.
Error PutImageCaption(Database& db, const ImageCaption& caption);
// Sets the user's caption: inserted as manual and pinned, or the existing
// row becomes so with the new reference, text and model (created_at kept).
Error PinImageCaption(Database& db, std::string_view img_hash, std::string_view rel, std::string_view caption,
                      std::string_view model);
// A caption made again by the vision model: inserted, or replacing the
// existing row whatever it held (a manual one too), as "auto" and unpinned.
Error ReplaceImageCaption(Database& db, const ImageCaption& caption);
// Whether any picture has a caption (false too when the lookup fails).
bool AnyImageCaption(Database& db);

}  // namespace qel

#endif  // QEL_MODELS_IMAGE_CAPTION_H_
