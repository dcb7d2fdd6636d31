// The upkeep of the conversation store at vault open: conversations that
// older vaults kept only in the database become files (or trash entries,
// for the ones they had soft-deleted), every conversation file is
// re-indexed when it changed outside, inflated update times are set back,
// and the old "/images/..." addresses of chat pictures are rewritten when
// the legacy images move into the attachments.
//
// Nothing here fails the open: every failure is logged, and the routine
// goes on with the next conversation or file.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/tree_walk.h"
#include "models/conversation.h"
#include "models/trash.h"
#include "service/assistant/conversation.h"
#include "service/assistant/conversation_file.h"
#include "service/documents/migrate_images.h"
#include "service/documents/trash.h"

namespace qel {

namespace {

constexpr std::string_view kChatSuffix = ".chat.json";
constexpr std::string_view kOldImagePrefix = "/images/";

bool FileMissing(const std::string& full) {
  struct stat st;
  return full.empty() || CurrentFileSystem().lstat(full, &st) != 0;
}

// The names of the conversation files in the chat folder, in name order:
// regular files (never followed links) whose name ends in ".chat.json".
// False when the folder exists but cannot be read.
bool ListChatFiles(const std::string& dir, std::vector<std::string>* names, Error* err) {
  WalkOptions one_level;
  one_level.skip_hidden = false;
  Error walked = WalkTree(dir, one_level, [&](const WalkEntry& e) {
    if (e.type == DT_REG && e.name.ends_with(kChatSuffix) && e.name.size() > kChatSuffix.size()) {
      names->push_back(e.name);
    }
    return WalkNext::kSkip;
  });
  if (IsError(walked, kErrNotExist)) return true;
  if (walked) {
    *err = walked;
    return false;
  }
  return true;
}

std::string StemOf(const std::string& name) { return name.substr(0, name.size() - kChatSuffix.size()); }

// Rows of older vaults may lack their uuid, and their messages theirs: each
// gets a new one, stored before anything else. `what` names the row in the
// log lines.
bool GiveUUID(Database& db, Conversation& c, std::string_view what) {
  if (c.UUID.empty()) {
    const std::string uuid = newUUID();
    if (Error err = SetConversationUUID(db, c.ID, uuid)) {
      QLOG("[conv] migrate: set uuid on %s %d: %v", what, c.ID, err);
      return false;
    }
    c.UUID = uuid;
  }
  return true;
}

bool LoadWithUUIDs(Database& db, const Conversation& c, std::vector<ChatMessage>* messages, std::string_view what) {
  Result<std::vector<ChatMessage>> rows = GetMessages(db, c.ID);
  if (!rows.ok()) {
    QLOG("[conv] migrate: get messages for %s %d: %v", what, c.ID, rows.error());
    return false;
  }
  *messages = std::move(rows).value();
  for (ChatMessage& m : *messages) {
    if (!m.MsgUUID.empty()) continue;
    const std::string uuid = newUUID();
    if (Error err = SetMessageUUID(db, m.ID, uuid)) {
      QLOG("[conv] migrate: set msg_uuid on message %d: %v", m.ID, err);
      return false;
    }
    m.MsgUUID = uuid;
  }
  return true;
}

// A live row kept only in the database gets its file. True when it did.
bool migrateOneLiveConversation(const VaultSession& session, Conversation c) {
  Database& db = *session.db;
  if (!GiveUUID(db, c, "conversation")) return false;
  const std::string full = chatFilePath(session, c.UUID);
  if (full.empty()) {
    QLOG("[conv] migrate: conversation %d has an unusable uuid %q; leaving it", c.ID, c.UUID);
    return false;
  }
  std::shared_ptr<std::mutex> mu = conversationMu(session, c.UUID);
  std::lock_guard<std::mutex> lock(*mu);
  struct stat st;
  if (CurrentFileSystem().lstat(full, &st) == 0) return false;  // migrated already
  std::vector<ChatMessage> messages;
  if (!LoadWithUUIDs(db, c, &messages, "conversation")) return false;
  EncodedConversation enc = encodeConversationFileWithHash(conversationFileOf(c, messages));
  c.ContentHash = enc.hash;
  if (Error err = writeConversationFileText(session, c.UUID, enc.text)) {
    QLOG("[conv] migrate: write file for conversation %d: %v", c.ID, err);
    return false;
  }
  if (Error err = UpdateConversationPrimary(db, c)) {
    QLOG("[conv] migrate: update content_hash for conversation %d: %v", c.ID, err);
  }
  return true;
}

// A row an older version soft-deleted becomes a trash entry of kind "chat"
// holding its file; its rows go. True when it did.
bool migrateOneDeletedConversation(const VaultSession& session, Conversation c) {
  Database& db = *session.db;
  if (!GiveUUID(db, c, "soft-deleted conversation")) return false;
  std::vector<ChatMessage> messages;
  if (!LoadWithUUIDs(db, c, &messages, "soft-deleted conversation")) return false;
  const std::string text = encodeConversationFile(conversationFileOf(c, messages));
  const std::string& trash_dir = session.vault->paths.TrashDir;
  if (Error err = EnsureDir(trash_dir, 0755)) {
    QLOG("[conv] migrate: create trash dir: %v", err);
    return false;
  }
  TrashDoc entry;
  entry.Kind = "chat";
  entry.Title = c.Title;
  entry.RelPath = chatFileRel(c.UUID);
  entry.FileSize = static_cast<int64_t>(text.size());
  int64_t ns = WallClockNs();
  do {
    entry.TrashName = TrashFileName(ns++, c.UUID + std::string(kChatSuffix));
  } while (FileExists(trash_dir + "/" + entry.TrashName));
  const std::string trash_file = trash_dir + "/" + entry.TrashName;
  if (Error err = WriteFileAtomic(trash_file, text, 0644)) {
    QLOG("[conv] migrate: write soft-deleted conversation %d to trash: %v", c.ID, err);
    return false;
  }
  // The entry and the removal of the rows together: a failure leaves the
  // rows for the next open and takes the trash file back, so no open
  // leaves a second entry of one conversation.
  const char* failed = nullptr;
  Error err = db.WithTransaction([&]() -> Error {
    if (Error e = CreateTrashDoc(db, entry)) {
      failed = "[conv] migrate: record trash for soft-deleted conversation %d: %v";
      return e;
    }
    if (Error e = DeleteConversationMessages(db, c.ID)) {
      failed = "[conv] migrate: delete messages of soft-deleted conversation %d: %v";
      return e;
    }
    if (Error e = DeleteConversationRow(db, c.ID)) {
      failed = "[conv] migrate: delete soft-deleted conversation %d: %v";
      return e;
    }
    return Error();
  });
  if (err) {
    QLOG(failed != nullptr ? failed : "[conv] migrate: move soft-deleted conversation %d to trash: %v", c.ID, err);
    (void)CurrentFileSystem().unlink(trash_file);
    return false;
  }
  return true;
}

std::vector<std::string> RewriteList(const std::vector<std::string>& list, const ImageAddressMap& map) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(ReplaceImageAddresses(s, map));
  return out;
}

// The messages of conversations that have a file are rewritten through it
// (RewriteImageRefs); these are the others: rows older vaults keep only
// in the database, soft-deleted ones included. Each conversation's rows
// are rewritten under its lock, once it is sure no file came meanwhile.
Result<int> RewriteRowsWithoutFile(const VaultSession& session, const ImageAddressMap& map) {
  Database& db = *session.db;
  Result<std::vector<ChatMessage>> rows = ListMessagesContaining(db, kOldImagePrefix);
  if (!rows.ok()) return rows.error();
  std::map<uint64_t, std::vector<const ChatMessage*>> by_conversation;
  for (const ChatMessage& m : *rows) by_conversation[m.ConversationID].push_back(&m);
  int changed = 0;
  for (const auto& [conversation_id, messages] : by_conversation) {
    Result<Conversation> c = GetConversation(db, conversation_id);
    const std::string uuid = c.ok() ? c->UUID : std::string();
    std::shared_ptr<std::mutex> mu = conversationMu(session, uuid.empty() ? std::to_string(conversation_id) : uuid);
    std::lock_guard<std::mutex> lock(*mu);
    if (!uuid.empty() && !FileMissing(chatFilePath(session, uuid))) continue;
    int done = 0;
    Error err = db.WithTransaction([&]() -> Error {
      for (const ChatMessage* m : messages) {
        const std::string content = ReplaceImageAddresses(m->Content, map);
        std::string images = m->ImagesJSON;
        if (!m->Images.empty()) {
          std::vector<std::string> list = RewriteList(m->Images, map);
          if (list != m->Images) images = DumpJSON(nlohmann::json(list));
        } else if (!images.empty()) {
          images = ReplaceImageAddresses(images, map);  // a column that does not decode: as text
        }
        if (content == m->Content && images == m->ImagesJSON) continue;
        if (Error e = UpdateMessageContentImages(db, m->ID, content, images)) return e;
        ++done;
      }
      return Error();
    });
    if (err) return err;
    changed += done;
  }
  return changed;
}

}  // namespace

void MigrateConversationsToFiles() {
  const VaultSession session = CurrentSession();
  if (!session.db || session.vault->paths.ChatDir.empty()) return;
  Database& db = *session.db;
  Result<std::vector<Conversation>> live = ListLiveConversations(db);
  if (!live.ok()) {
    QLOG("[conv] migrate: list live conversations: %v", live.error());
    return;
  }
  int written = 0, trashed = 0;
  for (const Conversation& c : *live) written += migrateOneLiveConversation(session, c) ? 1 : 0;
  Result<std::vector<Conversation>> deleted = ListLegacySoftDeletedConversations(db);
  if (!deleted.ok()) {
    QLOG("[conv] migrate: list soft-deleted conversations: %v", deleted.error());
    return;
  }
  for (const Conversation& c : *deleted) trashed += migrateOneDeletedConversation(session, c) ? 1 : 0;
  if (written > 0 || trashed > 0) {
    QLOG("[conv] migrate: %d conversation(s) written to files, %d deleted one(s) moved to the trash", written, trashed);
  }
}

void ReconcileConversations(const BootJob& job) {
  const VaultSession& session = job.session;
  if (!session.db || session.vault->paths.ChatDir.empty()) return;
  std::vector<std::string> names;
  Error err;
  if (!ListChatFiles(session.vault->paths.ChatDir, &names, &err)) {
    QLOG("[conv] reconcile: read chat dir: %v", err);
    return;
  }
  for (const std::string& name : names) {
    if (job.ctx.Done() || !session.Current()) return;
    if (Error e = reconcileOneConversationFile(session, StemOf(name))) QLOG("[conv] reconcile: file %s: %v", name, e);
  }
  Result<std::vector<Conversation>> live = ListLiveConversations(*session.db);
  if (!live.ok()) {
    QLOG("[conv] reconcile: list conversations: %v", live.error());
    return;
  }
  for (const Conversation& c : *live) {
    if (c.UUID.empty()) {
      QLOG("[conv] reconcile: conversation %d has empty uuid, skipping", c.ID);
    } else if (FileMissing(chatFilePath(session, c.UUID))) {
      QLOG("[conv] reconcile: orphan conversation %d (uuid=%s) has no file; leaving in place", c.ID, c.UUID);
    }
  }
}

RepairResult RepairInflatedConvUpdatedAt(const BootJob& job) {
  RepairResult out;
  if (!job.session.db) return out;
  Result<int> n = RepairInflatedConvUpdatedAt(*job.session.db);
  if (n.ok()) {
    out.corrected = *n;
  } else {
    out.err = n.error();
  }
  return out;
}

Result<int> RewriteImageRefs(const VaultSession& session, const ImageAddressMap& map) {
  if (map.empty()) return 0;
  if (!session.db || !session.vault || session.vault->paths.ChatDir.empty()) return ErrVaultNotOpen();
  // The files first: they are the truth, and a re-index from one would
  // bring its old addresses back into the rows.
  std::vector<std::string> names;
  Error first;
  if (!ListChatFiles(session.vault->paths.ChatDir, &names, &first)) first = Errorf("read chat dir: %w", first);
  int changed = 0;
  for (const std::string& name : names) {
    // A name no conversation can have is never indexed (the reconciliation
    // logs it): nothing to keep the old images for.
    if (chatFilePath(session, StemOf(name)).empty()) continue;
    Result<std::string> bytes = ReadFile(session.vault->paths.ChatDir + "/" + name, kMaxConversationFileBytes);
    if (!bytes.ok()) {
      if (first.ok()) first = Errorf("read %s: %w", name, bytes.error());
      continue;
    }
    if (bytes->find(kOldImagePrefix) == std::string::npos) continue;
    int in_file = 0;
    Result<LoadedConversation> done =
        ReplaceMessagesOf(session, StemOf(name), [&](std::vector<ChatMessage>& messages) -> Error {
          in_file = 0;
          for (ChatMessage& m : messages) {
            std::string content = ReplaceImageAddresses(m.Content, map);
            std::vector<std::string> images = RewriteList(m.Images, map);
            if (content == m.Content && images == m.Images) continue;
            m.Content = std::move(content);
            m.Images = std::move(images);
            ++in_file;
          }
          return Error();
        });
    if (!done.ok()) {
      if (first.ok()) first = Errorf("rewrite %s: %w", name, done.error());
      continue;
    }
    changed += in_file;
  }
  Result<int> rows = RewriteRowsWithoutFile(session, map);
  if (!rows.ok()) return rows.error();
  if (first) return first;
  return changed + *rows;
}

}  // namespace qel
