// Trash records (table "trash_docs"): one row per item in the vault's
// trash folder, saying what it was (kind, title, summary and tags of a
// document) and where it lived. The trash itself is service/documents/trash.h.
#ifndef QEL_MODELS_TRASH_H_
#define QEL_MODELS_TRASH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "models/db.h"

namespace qel {

struct TrashDoc {
  static constexpr std::string_view TableName() { return "trash_docs"; }

  uint64_t ID = 0;
  std::string Kind = "doc";  // "doc", "whiteboard", "mindmap", "sheet" or "chat"
  std::string Title;
  std::string RelPath;    // where the item's file lived, with its extension
  std::string TrashName;  // its file name in the trash folder; never sent
  int64_t FileSize = 0;
  std::string Summary;     // a document's, at deletion; never sent
  std::string Tags;        // never sent
  std::string ManualTags;  // never sent
  TimeValue DeletedAt;
};

// Sets rec.DeletedAt to now, inserts the row and sets rec.ID.
Error CreateTrashDoc(Database& db, TrashDoc& rec);
// The row with that id, or ErrRecordNotFound().
Result<TrashDoc> GetTrashDoc(Database& db, uint64_t id);
// Every row, newest deleted_at first.
Result<std::vector<TrashDoc>> ListTrashDocs(Database& db);
Error DeleteTrashDoc(Database& db, uint64_t id);

}  // namespace qel

#endif  // QEL_MODELS_TRASH_H_
