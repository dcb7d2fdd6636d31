#include "service/assets/whiteboard.h"

#include <mutex>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/rawjson.h"
#include "common/rawjson_like.h"
#include "localize/catalog.h"
#include "models/db.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// Serialises saves of the shape library (two windows of one vault may post
// at once). Held only around the write.
std::mutex& LibraryMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string excalidrawLibraryFile(const VaultSession& session) {
  if (!session.vault || session.vault->paths.DatabaseDir.empty()) return "";
  return session.vault->paths.DatabaseDir + "/excalidraw-library.json";
}

Result<std::string> GetExcalidrawLibrary(const VaultSession& session) {
  const std::string file = excalidrawLibraryFile(session);
  if (file.empty()) return ErrVaultNotOpen();
  Result<std::string> data = ReadFile(file);
  if (!data.ok()) {
    if (IsError(data.error(), kErrNotExist)) return std::string("null");
    return Errorf("read excalidraw library: %w", data.error());
  }
  if (ScanJSON(*data) == JSONKind::kInvalid) {
    QLOG("[whiteboard] excalidraw library file is not valid JSON; serving empty");
    return std::string("[]");
  }
  return data;
}

bool isExcalidrawLibraryJSON(std::string_view body) {
  const JSONKind kind = ScanJSON(body);
  if (kind == JSONKind::kArray) return true;
  if (kind != JSONKind::kObject) return false;
  const std::optional<std::string_view> items = FindJSONMember(body, "libraryItems");
  return items && ScanJSON(*items) == JSONKind::kArray;
}

Error SaveExcalidrawLibrary(const VaultSession& session, std::string_view body) {
  // The route caps the body at the engine's limit before this scan; the
  // shape is tested first, so a large body of the wrong shape is told so.
  if (!isExcalidrawLibraryJSON(body)) {
    return catalog::NewError("service.error.the_database_data_must_be_a_json_array_or_excali_21ae80");
  }
  if (body.size() > kMaxAssetBytes) {
    return catalog::Errorf("service.error.data_base_is_too_large_over_and_above_dmb_ceilin_cc0b50",
                           int64_t{kMaxAssetBytes >> 20});
  }
  const std::string file = excalidrawLibraryFile(session);
  if (file.empty()) return ErrVaultNotOpen();
  if (Error err = EnsureDir(session.vault->paths.DatabaseDir)) return Errorf("create data dir: %w", err);
  std::lock_guard<std::mutex> lock(LibraryMu());
  // The page posts the whole library: one that holds what the file holds
  // leaves the file alone, and a changed one keeps the file's layout and
  // member order (a new file is written as it came).
  std::string text(body);
  if (Result<std::string> stored = ReadFile(file, kMaxAssetStoredBytes); stored.ok()) {
    if (Result<std::string> like = LayOutJSONLike(*stored, body); like.ok()) {
      if (*like == *stored) {
        QLOG("[whiteboard] excalidraw library unchanged, not written");
        return Error();
      }
      text = std::move(like).value();
    }
  }
  if (Error err = WriteFileAtomic(file, text, 0644)) return Errorf("write excalidraw library: %w", err);
  QLOG("[whiteboard] excalidraw library saved (%d bytes)", text.size());
  return Error();
}

}  // namespace qel
