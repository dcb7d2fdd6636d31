#include "service/assistant/conversation.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/clock.h"
#include "common/fileio.h"
#include "common/keyed_mutex.h"
#include "common/logger.h"
#include "models/trash.h"
#include "service/documents/trash.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

// Process-wide: the lock of each conversation, keyed by the full path of
// its file (so two vaults never share one). Every change of a conversation
// in this file holds its lock; anyone may take one through conversationMu.
KeyedMutexes& ConversationLocks() {
  static auto* locks = new KeyedMutexes;
  return *locks;
}

// Process-wide: for the file of each conversation changed or read lately
// (by full path), a fingerprint of the bytes it last held (their size and
// 64-bit hash) and the content hash those bytes decode to. A change then
// compares the fingerprint of the file's bytes instead of decoding a file
// it wrote itself; any other bytes (an edit outside, which would have to
// keep the size and the hash) are decoded. Guarded by g_known_mu, held
// only to look up or store; emptied when it grows past kMaxKnownFiles.
struct KnownFile {
  size_t size = 0;
  size_t fingerprint = 0;
  std::string content_hash;
};
std::mutex g_known_mu;
auto* g_known_files = new std::unordered_map<std::string, KnownFile>;
constexpr size_t kMaxKnownFiles = 256;

size_t Fingerprint(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

std::optional<std::string> KnownContentHash(const std::string& full, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(g_known_mu);
  auto it = g_known_files->find(full);
  if (it == g_known_files->end() || it->second.size != bytes.size() || it->second.fingerprint != Fingerprint(bytes)) {
    return std::nullopt;
  }
  return it->second.content_hash;
}

void RememberContentHash(const std::string& full, std::string_view bytes, std::string content_hash) {
  KnownFile known{bytes.size(), Fingerprint(bytes), std::move(content_hash)};
  std::lock_guard<std::mutex> lock(g_known_mu);
  if (g_known_files->size() >= kMaxKnownFiles) g_known_files->clear();
  (*g_known_files)[full] = std::move(known);
}

// Writes the encoded file and remembers what it holds.
Error WriteKnown(const VaultSession& session, std::string_view uuid, const std::string& full,
                 const EncodedConversation& enc) {
  if (Error err = writeConversationFileText(session, uuid, enc.text)) return err;
  RememberContentHash(full, enc.text, enc.hash);
  return Error();
}

Error CheckStore(const VaultSession& session) {
  if (!session.vault || session.vault->paths.ChatDir.empty() || !session.db) return ErrVaultNotOpen();
  return Error();
}

Result<std::string> ChatFile(const VaultSession& session, std::string_view uuid) {
  std::string full = chatFilePath(session, uuid);
  if (full.empty()) return Errorf("invalid conversation id %q", uuid);
  return full;
}

Error InsertFileMessages(Database& db, const conversationFile& f, uint64_t conversation_id) {
  for (const conversationFileMessage& fm : f.messages) {
    ChatMessage m = messageOfFile(fm, conversation_id);
    if (Error err = InsertMessage(db, m)) return err;
  }
  return Error();
}

// The row and messages of a file that has no row.
Result<Conversation> insertConversationFromFile(Database& db, std::string_view uuid, const conversationFile& f,
                                                const std::string& hash) {
  Conversation c;
  c.Title = f.title;
  c.UUID = std::string(uuid);
  c.ContentHash = hash;
  c.CreatedAt = f.created_at;
  c.UpdatedAt = f.updated_at;
  if (Error err = InsertConversation(db, c)) return err;
  if (Error err = InsertFileMessages(db, f, c.ID)) return err;
  return c;
}

// Makes the rows of `uuid` say what the file says, in one transaction, so
// that no row ever carries the file's hash with only part of its messages.
Result<Conversation> IndexFromFile(Database& db, std::string_view uuid, const conversationFile& f,
                                   const std::string& hash, const std::optional<Conversation>& row) {
  Result<Conversation> out = ErrRecordNotFound();
  Error err = db.WithTransaction([&]() -> Error {
    if (!row) {
      out = insertConversationFromFile(db, uuid, f, hash);
      return out.error();
    }
    Conversation c = *row;
    if (Error e = DeleteConversationMessages(db, c.ID)) return e;
    if (Error e = InsertFileMessages(db, f, c.ID)) return e;
    c.Title = f.title;
    c.CreatedAt = f.created_at;
    c.UpdatedAt = f.updated_at;
    c.ContentHash = hash;
    if (Error e = UpdateConversationPrimary(db, c)) return e;
    if (Error e = ResetConversationDerived(db, c.ID)) return e;
    c.Topics.clear();
    c.TopicTokens.clear();
    c.TopicsAt = TimeValue{};
    c.HistorySummary.clear();
    c.SummaryUptoMsgID = 0;
    out = std::move(c);
    return Error();
  });
  if (err) return err;
  return out;
}

// Under the conversation's lock: the row of `uuid`, re-indexed from the
// file first when the file says something else. A missing file is an error
// only when `need_file`; the row (or none) is then returned as it is.
Result<std::optional<Conversation>> SyncWithFile(const VaultSession& session, std::string_view uuid,
                                                 const std::string& full, bool need_file) {
  Database& db = *session.db;
  Result<std::string> bytes = ReadFile(full, kMaxConversationFileBytes);
  if (!bytes.ok()) {
    if (need_file || !IsError(bytes.error(), kErrNotExist)) return bytes.error();
    return FindConvByUUID(db, uuid);
  }
  Result<std::optional<Conversation>> row = FindConvByUUID(db, uuid);
  if (!row.ok()) return row.error();
  if (*row && KnownContentHash(full, *bytes) == (*row)->ContentHash) return row;
  Result<conversationFile> f = decodeConversationFile(*bytes);
  if (!f.ok()) return Errorf("parse conversation file %s: %w", uuid, f.error());
  std::string hash = contentHashOf(*f);
  RememberContentHash(full, *bytes, hash);
  if (*row && (*row)->ContentHash == hash) return row;
  Result<Conversation> indexed = IndexFromFile(db, uuid, *f, hash, *row);
  if (!indexed.ok()) return indexed.error();
  return std::optional<Conversation>(std::move(indexed).value());
}

bool SameEvent(const ToolEvent& a, const ToolEvent& b) {
  return a.Kind == b.Kind && a.Path == b.Path && a.Hits == b.Hits && a.Mermaid == b.Mermaid && a.Content == b.Content;
}

// Whether two messages store the same (the JSON columns as their values).
bool SameStored(const ChatMessage& a, const ChatMessage& b) {
  if (a.Role != b.Role || a.MsgUUID != b.MsgUUID || a.Content != b.Content || a.Images != b.Images ||
      a.LinkedDoc != b.LinkedDoc || a.Model != b.Model || a.CreatedAt.instant != b.CreatedAt.instant ||
      a.CreatedAt.offset_seconds != b.CreatedAt.offset_seconds || a.Usage.has_value() != b.Usage.has_value() ||
      a.ToolEvents.size() != b.ToolEvents.size()) {
    return false;
  }
  if (a.Usage && (a.Usage->Prompt != b.Usage->Prompt || a.Usage->Completion != b.Usage->Completion)) return false;
  for (size_t i = 0; i < a.ToolEvents.size(); ++i) {
    if (!SameEvent(a.ToolEvents[i], b.ToolEvents[i])) return false;
  }
  return true;
}

// The change of one conversation, under its lock (see ReplaceMessages).
// `want_id` 0 takes whatever row the uuid has.
Result<LoadedConversation> ChangeLocked(const VaultSession& session, std::string_view uuid, uint64_t want_id,
                                        const MessageEdit& edit) {
  Database& db = *session.db;
  Result<std::string> full = ChatFile(session, uuid);
  if (!full.ok()) return full.error();
  Result<std::optional<Conversation>> row = SyncWithFile(session, uuid, *full, /*need_file=*/false);
  if (!row.ok()) return row.error();
  if (!*row || (want_id != 0 && (*row)->ID != want_id)) return ErrRecordNotFound();
  LoadedConversation out{std::move(**row), {}};
  Conversation& conv = out.conversation;
  Result<std::vector<ChatMessage>> stored = GetMessages(db, conv.ID);
  if (!stored.ok()) return stored.error();
  out.messages = *stored;
  if (Error err = edit(out.messages)) return err;

  // Kept messages in their order, new ones after them.
  std::map<uint64_t, const ChatMessage*> before;
  for (const ChatMessage& m : *stored) before[m.ID] = &m;
  std::vector<ChatMessage*> changed, added;
  uint64_t last_kept = 0;
  for (ChatMessage& m : out.messages) {
    if (m.ID == 0) {
      added.push_back(&m);
      continue;
    }
    auto it = before.find(m.ID);
    if (!added.empty() || it == before.end() || m.ID <= last_kept) {
      return Errorf("change conversation %d: message %d is unknown or out of order", conv.ID, m.ID);
    }
    last_kept = m.ID;
    if (!SameStored(m, *it->second)) changed.push_back(&m);
    before.erase(it);
  }
  if (before.empty() && changed.empty() && added.empty()) return out;

  const TimeValue now = NowLocal();
  for (ChatMessage* m : added) {
    m->ConversationID = conv.ID;
    if (m->Role.empty()) m->Role = "user";
    if (m->MsgUUID.empty()) m->MsgUUID = newUUID();
    if (IsZeroTime(m->CreatedAt)) m->CreatedAt = now;
    conv.UpdatedAt = m->CreatedAt;
  }
  EncodedConversation enc = encodeConversationFileWithHash(conversationFileOf(conv, out.messages));
  conv.ContentHash = enc.hash;
  if (Error err = WriteKnown(session, uuid, *full, enc)) return err;
  Error err = db.WithTransaction([&]() -> Error {
    for (const auto& [id, m] : before) {
      if (Error e = DeleteMessage(db, id)) return e;
    }
    for (ChatMessage* m : changed) {
      if (Error e = UpdateMessage(db, *m)) return e;
    }
    for (ChatMessage* m : added) {
      if (Error e = InsertMessage(db, *m)) return e;
    }
    return UpdateConversationPrimary(db, conv);
  });
  if (err) {
    for (ChatMessage* m : added) m->ID = 0;
    return err;
  }
  return out;
}

// The uuid of conversation `id`, read before its lock is taken (a row's
// uuid never changes while the row lives).
Result<std::string> UUIDOf(const VaultSession& session, uint64_t id) {
  Result<Conversation> c = GetConversation(*session.db, id);
  if (!c.ok()) return c.error();
  if (c->UUID.empty()) return Errorf("conversation %d has no uuid", id);
  return c->UUID;
}

Result<LoadedConversation> ChangeByID(const VaultSession& session, uint64_t id, const MessageEdit& edit) {
  if (Error err = CheckStore(session)) return err;
  Result<std::string> uuid = UUIDOf(session, id);
  if (!uuid.ok()) return uuid.error();
  std::shared_ptr<std::mutex> mu = conversationMu(session, *uuid);
  std::lock_guard<std::mutex> lock(*mu);
  return ChangeLocked(session, *uuid, id, edit);
}

int64_t NowNs() { return WallClockNs(); }

}  // namespace

std::shared_ptr<std::mutex> conversationMu(const VaultSession& session, std::string_view uuid) {
  std::string key = chatFilePath(session, uuid);
  if (key.empty()) key = "?" + std::string(uuid);  // no file of its own: still one lock per id
  return ConversationLocks().Get(key);
}

Result<Conversation> CreateConversation(const VaultSession& session, std::string_view title) {
  if (Error err = CheckStore(session)) return err;
  const TimeValue now = NowLocal();
  Conversation c;
  c.Title = std::string(title);
  c.UUID = newUUID();
  c.CreatedAt = now;
  c.UpdatedAt = now;
  std::shared_ptr<std::mutex> mu = conversationMu(session, c.UUID);
  std::lock_guard<std::mutex> lock(*mu);
  EncodedConversation enc = encodeConversationFileWithHash(conversationFileOf(c, {}));
  c.ContentHash = enc.hash;
  if (Error err = WriteKnown(session, c.UUID, chatFilePath(session, c.UUID), enc)) return err;
  if (Error err = InsertConversation(*session.db, c)) return err;
  return c;
}

Result<LoadedConversation> LoadConversation(const VaultSession& session, uint64_t conversation_id) {
  return ChangeByID(session, conversation_id, [](std::vector<ChatMessage>&) { return Error(); });
}

Result<ChatMessage> AddMessage(const VaultSession& session, uint64_t conversation_id, ChatMessage message) {
  message.ID = 0;
  message.MsgUUID = newUUID();
  message.CreatedAt = NowLocal();
  Result<LoadedConversation> done = ChangeByID(session, conversation_id, [&](std::vector<ChatMessage>& messages) {
    messages.push_back(message);
    return Error();
  });
  if (!done.ok()) return done.error();
  return done->messages.back();
}

Result<bool> DeleteTrailingAssistant(const VaultSession& session, uint64_t conversation_id) {
  bool removed = false;
  Result<LoadedConversation> done = ChangeByID(session, conversation_id, [&](std::vector<ChatMessage>& messages) {
    removed = !messages.empty() && messages.back().Role == "assistant";
    if (removed) messages.pop_back();
    return Error();
  });
  if (!done.ok()) return done.error();
  return removed;
}

Result<LoadedConversation> ReplaceMessages(const VaultSession& session, uint64_t conversation_id,
                                           const MessageEdit& edit) {
  return ChangeByID(session, conversation_id, edit);
}

Result<LoadedConversation> ReplaceMessagesOf(const VaultSession& session, std::string_view uuid,
                                             const MessageEdit& edit) {
  if (Error err = CheckStore(session)) return err;
  std::shared_ptr<std::mutex> mu = conversationMu(session, uuid);
  std::lock_guard<std::mutex> lock(*mu);
  return ChangeLocked(session, uuid, 0, edit);
}

Error DeleteConversation(const VaultSession& session, uint64_t conversation_id) {
  if (Error err = CheckStore(session)) return err;
  Database& db = *session.db;
  Result<std::string> uuid = UUIDOf(session, conversation_id);
  if (!uuid.ok()) return uuid.error();
  std::shared_ptr<std::mutex> mu = conversationMu(session, *uuid);
  std::lock_guard<std::mutex> lock(*mu);
  Result<Conversation> row = GetConversation(db, conversation_id);
  if (!row.ok()) return row.error();
  Result<std::string> full = ChatFile(session, *uuid);
  if (!full.ok()) return full.error();
  struct stat st {};
  bool has_file = true;
  if (int r = CurrentFileSystem().lstat(*full, &st); r < 0) {
    if (r != -ENOENT) return Errorf("stat conversation file: %w", ErrnoError("lstat " + *full, -r));
    has_file = false;
  }
  const std::string& trash_dir = session.vault->paths.TrashDir;
  if (Error err = EnsureDir(trash_dir, 0755)) return Errorf("create trash dir: %w", err);

  // A conversation without its file goes to the trash as its rows say, so
  // that the entry restores like any other.
  std::string text;
  if (!has_file) {
    Result<std::vector<ChatMessage>> messages = GetMessages(db, row->ID);
    if (!messages.ok()) return messages.error();
    text = encodeConversationFile(conversationFileOf(*row, *messages));
  }
  TrashDoc entry;
  entry.Kind = "chat";
  entry.Title = row->Title;
  entry.RelPath = chatFileRel(*uuid);
  entry.FileSize = has_file ? static_cast<int64_t>(st.st_size) : static_cast<int64_t>(text.size());
  int64_t ns = NowNs();
  do {
    entry.TrashName = TrashFileName(ns++, *uuid + ".chat.json");
  } while (FileExists(trash_dir + "/" + entry.TrashName));
  const std::string trash_file = trash_dir + "/" + entry.TrashName;
  // The row first: a file in the trash is never without its row.
  if (Error err = CreateTrashDoc(db, entry)) return Errorf("record trash: %w", err);
  Error moved = has_file ? RenameNoReplace(*full, trash_file) : WriteFileAtomic(trash_file, text, 0644);
  if (moved) {
    if (Error undo = DeleteTrashDoc(db, entry.ID)) QLOG("[conv] delete: drop trash row of a failed move: %v", undo);
    return Errorf("move to trash: %w", moved);
  }
  return db.WithTransaction([&]() -> Error {
    if (Error err = DeleteConversationMessages(db, row->ID)) return err;
    return DeleteConversationRow(db, row->ID);
  });
}

Error reconcileOneConversationFile(const VaultSession& session, std::string_view uuid) {
  if (Error err = CheckStore(session)) return err;
  Result<std::string> full = ChatFile(session, uuid);
  if (!full.ok()) return full.error();
  std::shared_ptr<std::mutex> mu = conversationMu(session, uuid);
  std::lock_guard<std::mutex> lock(*mu);
  return SyncWithFile(session, uuid, *full, /*need_file=*/true).error();
}

}  // namespace qel
