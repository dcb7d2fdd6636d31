/*
 * Takes caption rows through the writers in different orders and reads each result back, to show
 * which writer wins over an existing row and which columns it changes.
 */
#include "models/image_caption.h"

#include <gtest/gtest.h>

#include "models/image_caption_test_util.h"
#include "models/model_test_db.h"

namespace qel {
namespace {

TEST(ImageCaptionTest, AutomaticCaptionsNeverReplaceAndPinningMakesThemManual) {
  TestDatabase db;
  Result<std::optional<ImageCaption>> none = GetImageCaption(*db, "h1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // The user's caption is there first. The automatic one that follows must report success and yet
  // leave text, source and pin as they are.
  ASSERT_TRUE(PinImageCaption(*db, "h1", "/attachments/a.png", "mine", "m").ok());
  ImageCaption automatic;
  automatic.ImgHash = "h1";
  automatic.Caption = "machine";
  ASSERT_TRUE(PutImageCaption(*db, automatic).ok());
  std::optional<ImageCaption> got = GetImageCaption(*db, "h1").value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Caption, "mine");
  EXPECT_EQ(got->Source, "manual");
  EXPECT_TRUE(got->Pinned);

  // The other order: an automatic row exists and is then pinned.
  automatic.ImgHash = "h2";
  ASSERT_TRUE(PutImageCaption(*db, automatic).ok());
  const std::optional<ImageCaption> before = GetImageCaption(*db, "h2").value();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Source, "auto");
  EXPECT_FALSE(before->Pinned);
  ASSERT_TRUE(PinImageCaption(*db, "h2", "/attachments/b.png", "fixed", "m2").ok());
  const std::optional<ImageCaption> after = GetImageCaption(*db, "h2").value();
  ASSERT_TRUE(after.has_value());
  // The same ID shows that the row was updated in place, not deleted and inserted again.
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->Caption, "fixed");
  EXPECT_EQ(after->Rel, "/attachments/b.png");
  EXPECT_EQ(after->Source, "manual");
  EXPECT_TRUE(after->Pinned);
  // Pinning must keep the creation time, compared here to the nanosecond.
  EXPECT_EQ(UnixNano(after->CreatedAt), UnixNano(before->CreatedAt));

  ASSERT_TRUE(DeleteImageCaption(*db, "h2").ok());
  // After the delete, the lookup succeeds with no caption.
  EXPECT_FALSE(GetImageCaption(*db, "h2").value().has_value());
}

TEST(ImageCaptionTest, AReplacementIsAutomaticWhateverItReplaces) {
  TestDatabase db;
  ImageCaption made;
  made.ImgHash = "h1";
  made.Rel = "2025/a.png";
  made.Caption = "first";
  made.Model = "vis";
  ASSERT_TRUE(ReplaceImageCaption(*db, made).ok());  // none yet: inserted
  // Makes the row manual, with an empty model, so that the next replacement has every one of these
  // columns to change back.
  ASSERT_TRUE(PinImageCaption(*db, "h1", "2025/a.png", "mine", "").ok());
  made.Caption = "again";
  made.Rel = "2026/b.png";
  ASSERT_TRUE(ReplaceImageCaption(*db, made).ok());
  const std::optional<ImageCaption> got = GetImageCaption(*db, "h1").value();
  ASSERT_TRUE(got.has_value());
  // Text, reference and model come from `made`; source and pin are set by the replacement itself.
  EXPECT_EQ(got->Caption, "again");
  EXPECT_EQ(got->Rel, "2026/b.png");
  EXPECT_EQ(got->Model, "vis");
  EXPECT_EQ(got->Source, "auto");
  EXPECT_FALSE(got->Pinned);
}

}  // namespace
}  // namespace qel
