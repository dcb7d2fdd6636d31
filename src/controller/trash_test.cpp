/*
 * Tests how conversations pass into the trash and back, through real vault files, database rows
 * and the restore route. One test starts from rows that have no files and lets reopening the vault
 * migrate them; the other deletes conversations through the service, once with a failing file
 * system. Both then post to the restore handler, which works on the current session, so the vault
 * has to stay open. Conversations are found again by UUID, the name their files carry.
 */
#include "controller/trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "models/conversation.h"
#include "models/trash.h"
#include "service/assistant/conversation.h"
#include "service/assistant/conversation_file_test_util.h"
#include "service/assistant/conversation_test_env.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(ConversationMigrateTest, DatabaseOnlyRowsBecomeFilesAndSoftDeletedOnesTrashEntries) {
  OpenedVault v;
  v.Open();
  // As an older version left them: no uuids, the deleted one soft-deleted.
  v.Sql(
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES "
      "(1, 'Live', '2026-01-01 10:00:00+00:00', '2026-01-01 10:05:00+00:00')");
  v.Sql(
      "INSERT INTO conversations (id, title, created_at, updated_at, deleted_at) VALUES "
      "(2, 'Gone', '2026-01-02 10:00:00+00:00', '2026-01-02 10:05:00+00:00', '2026-01-03 10:00:00+00:00')");
  v.Sql(
      "INSERT INTO messages (conversation_id, role, content, images, usage, created_at) VALUES "
      "(1, 'user', 'question <1>', '[\"/attachments/a.png\"]', '', '2026-01-01 10:00:00+00:00'), "
      "(1, 'assistant', 'answer', '', '{\"prompt\":5,\"completion\":2}', '2026-01-01 10:05:00+00:00'), "
      "(2, 'user', 'old question', '', '', '2026-01-02 10:00:00+00:00')");
  // The rows were inserted with plain SQL beneath the running vault; opening it again is what
  // makes their files and trash entry.
  v.Reopen();

  const Conversation live = GetConversation(v.Db(), 1).value();
  ASSERT_FALSE(live.UUID.empty());
  Result<conversationFile> file = readConversationFile(v.Session(), live.UUID);
  ASSERT_TRUE(file.ok()) << file.error().message();
  // The row keeps the hash of its file's content, so the two have to agree right after the
  // migration.
  EXPECT_EQ(live.ContentHash, contentHashOf(*file));
  ASSERT_EQ(file->messages.size(), 2u);
  EXPECT_EQ(file->messages[0].images, std::vector<std::string>{"/attachments/a.png"});
  EXPECT_EQ(file->messages[1].usage->Prompt, 5);
  for (const ChatMessage& m : std::vector<ChatMessage>(GetMessages(v.Db(), 1).value())) EXPECT_FALSE(m.MsgUUID.empty());
  // A message has one id in both places: the file's id is the row's MsgUUID.
  EXPECT_EQ(file->messages[0].id, GetMessages(v.Db(), 1).value()[0].MsgUUID);

  EXPECT_TRUE(IsError(GetConversation(v.Db(), 2).error(), ErrRecordNotFound()));
  EXPECT_TRUE(GetMessages(v.Db(), 2)->empty());
  std::vector<TrashDoc> trash = ListTrashDocs(v.Db()).value();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].Kind, "chat");
  EXPECT_EQ(trash[0].Title, "Gone");
  const std::string trashed = v.Read(".trash/" + trash[0].TrashName);
  // FileSize is the byte length of the file in .trash, not a count of messages or characters.
  EXPECT_EQ(trash[0].FileSize, static_cast<int64_t>(trashed.size()));
  Result<conversationFile> gone = decodeConversationFile(trashed);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->messages.at(0).content, "old question");
  // RelPath is where the file belongs outside the trash; nothing may lie there while the entry is
  // trashed.
  EXPECT_FALSE(fs::exists(v.Full(trash[0].RelPath)));

  // A second open finds nothing to do.
  const std::string text = v.Read("personal/chat/" + live.UUID + ".chat.json");
  // Checks that the migration is idempotent: same bytes, same hash, still one trash entry, and one
  // file in the chat folder.
  v.Reopen();
  EXPECT_EQ(v.Read("personal/chat/" + live.UUID + ".chat.json"), text);
  EXPECT_EQ(GetConversation(v.Db(), 1)->ContentHash, live.ContentHash);
  EXPECT_EQ(ListTrashDocs(v.Db())->size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(v.Full("personal/chat")), fs::directory_iterator()), 1);

  // The trashed one comes back with its messages.
  Request req;
  req.method = "POST";
  req.body = json{{"type", "chat"}, {"id", trash[0].ID}}.dump();
  Response r = HandleRestoreTrash(req);
  ASSERT_EQ(r.status, 200) << r.body;
  // Looked up by the id inside the trashed file, since the test does not count on the row getting
  // its old number 2 back.
  std::optional<Conversation> back = v.ByUUID(gone->id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Title, "Gone");
  EXPECT_EQ(v.Contents(back->ID), std::vector<std::string>{"old question"});
}

TEST(ConversationMigrateTest, DeleteThenRestoreThroughTheTrashRoute) {
  OpenedVault v;
  v.Open();
  const VaultSession s = v.Session();
  // Makes a conversation of two messages, "<title> question" and "<title> answer". The returned
  // copy dates from before they were added, so use it for its ID, UUID and title.
  auto make = [&](const char* title) {
    Conversation c = CreateConversation(s, title).value();
    ChatMessage m;
    m.Content = std::string(title) + " question";
    EXPECT_TRUE(AddMessage(s, c.ID, m).ok());
    m.Role = "assistant";
    m.Content = std::string(title) + " answer";
    EXPECT_TRUE(AddMessage(s, c.ID, m).ok());
    return c;
  };
  auto restore = [&](uint64_t trash_id) {
    Request req;
    req.method = "POST";
    req.body = json{{"type", "chat"}, {"id", trash_id}}.dump();
    return HandleRestoreTrash(req);
  };

  // A move that fails leaves no trash row and the conversation as it was.
  const Conversation kept = make("kept");
  {
    // Both the rename and the link are made to fail, so the file cannot reach the trash by either
    // call. The override ends with this block, and the checks after it read the real file system.
    FaultyFileSystem fake;
    fake.FailAlways(FaultyFileSystem::Op::kRenameNoReplace, EIO);
    fake.FailAlways(FaultyFileSystem::Op::kLink, EIO);
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_FALSE(DeleteConversation(s, kept.ID).ok());
  }
  EXPECT_TRUE(ListTrashDocs(v.Db())->empty());
  EXPECT_EQ(v.Contents(kept.ID).size(), 2u);
  EXPECT_TRUE(fs::exists(chatFilePath(s, kept.UUID)));

  // With its file, and without (written into the trash from its rows).
  const Conversation plain = make("plain");
  const Conversation lost = make("lost");
  // Removed behind the service's back, so the delete below finds rows but no file to move.
  fs::remove(chatFilePath(s, lost.UUID));
  for (const Conversation& c : {plain, lost}) {
    SCOPED_TRACE(c.Title);
    ASSERT_TRUE(DeleteConversation(s, c.ID).ok());
    EXPECT_FALSE(v.ByUUID(c.UUID).has_value());
    EXPECT_TRUE(GetMessages(v.Db(), c.ID)->empty());
    EXPECT_FALSE(fs::exists(chatFilePath(s, c.UUID)));
    // Each round starts with an empty trash, because the one before restored its entry; front() is
    // therefore the conversation just deleted.
    const TrashDoc entry = ListTrashDocs(v.Db()).value().front();
    EXPECT_EQ(entry.Title, c.Title);
    EXPECT_GT(entry.FileSize, 0);
    EXPECT_EQ(entry.RelPath, "personal/chat/" + c.UUID + ".chat.json");

    Response r = restore(entry.ID);
    ASSERT_EQ(r.status, 200) << r.body;
    std::optional<Conversation> back = v.ByUUID(c.UUID);
    ASSERT_TRUE(back.has_value());
    // Compares the order as well as the texts: for "lost" both have passed from rows to a trash
    // file and back to rows.
    EXPECT_EQ(v.Contents(back->ID), (std::vector<std::string>{c.Title + " question", c.Title + " answer"}));
    EXPECT_TRUE(ListTrashDocs(v.Db())->empty());
  }
}

}  // namespace
}  // namespace qel
