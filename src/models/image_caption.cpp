/*
 * Stores captions keyed by image hash, one row per hash. The three writers differ in what they do
 * when the hash is already there: one leaves the row alone, one makes it the user's, one makes it
 * automatic again. Their ON CONFLICT(img_hash) clauses need a unique index on that column.
 */
#include "models/image_caption.h"
#include "models/image_caption_test_util.h"

namespace qel {

Result<std::optional<ImageCaption>> GetImageCaption(Database& db, std::string_view img_hash) {
  // Stays empty when no row matches, which is a result and not an error.
  std::optional<ImageCaption> out;
  Error err = db.Query(
      "SELECT id, img_hash, rel, caption, model, source, pinned, created_at FROM image_captions "
      "WHERE img_hash = ? ORDER BY id LIMIT 1",
      {img_hash}, [&](const DbRow& row) -> Error {
        ImageCaption c;
        c.ID = static_cast<uint64_t>(row.Int(0));
        c.ImgHash = row.Text(1);
        c.Rel = row.Text(2);
        c.Caption = row.Text(3);
        c.Model = row.Text(4);
        c.Source = row.Text(5);
        c.Pinned = row.Int(6) != 0;
        Result<TimeValue> created = row.Time(7);
        // An unreadable time fails the whole lookup rather than giving a caption without its date.
        if (!created.ok()) return created.error();
        c.CreatedAt = *created;
        out = std::move(c);
        return Error();
      });
  if (err) return err;
  return out;
}

Error PutImageCaption(Database& db, const ImageCaption& c) {
  // A caller may leave CreatedAt unset; it then becomes the current time.
  const TimeValue created = IsZeroTime(c.CreatedAt) ? NowLocal() : c.CreatedAt;
  // A skipped insert also returns no error, so the caller can't tell it from a stored one.
  return db
      .Exec(
          "INSERT INTO image_captions (img_hash, rel, caption, model, source, pinned, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(img_hash) DO NOTHING",
          {c.ImgHash, c.Rel, c.Caption, c.Model, c.Source.empty() ? std::string("auto") : c.Source, c.Pinned ? 1 : 0,
           created})
      .error();
}

Error PinImageCaption(Database& db, std::string_view img_hash, std::string_view rel, std::string_view caption,
                      std::string_view model) {
  // Numbered parameters let the insert and the update share one set of values. created_at is left
  // out of the update.
  return db
      .Exec(
          "INSERT INTO image_captions (img_hash, rel, caption, model, source, pinned, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 'manual', 1, ?5) ON CONFLICT(img_hash) DO UPDATE SET "
          "rel = ?2, caption = ?3, model = ?4, source = 'manual', pinned = 1",
          {img_hash, rel, caption, model, NowLocal()})
      .error();
}

Error ReplaceImageCaption(Database& db, const ImageCaption& c) {
  // The Source, Pinned and CreatedAt of `c` are ignored; the row gets fixed values and the current
  // time.
  return db
      .Exec(
          "INSERT INTO image_captions (img_hash, rel, caption, model, source, pinned, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 'auto', 0, ?5) ON CONFLICT(img_hash) DO UPDATE SET "
          "rel = ?2, caption = ?3, model = ?4, source = 'auto', pinned = 0, created_at = ?5",
          {c.ImgHash, c.Rel, c.Caption, c.Model, NowLocal()})
      .error();
}

Error DeleteImageCaption(Database& db, std::string_view img_hash) {
  // Deleting a hash that has no row succeeds too.
  return db.Exec("DELETE FROM image_captions WHERE img_hash = ?", {img_hash}).error();
}

bool AnyImageCaption(Database& db) {
  bool any = false;
  Error err = db.Query("SELECT 1 FROM image_captions LIMIT 1", {}, [&](const DbRow&) -> Error {
    any = true;
    return Error();
  });
  return err.ok() && any;
}

}  // namespace qel
