/*
 * Exercises how conversation files and database rows are brought back in step. The first test runs
 * a table of cases, where a setup step puts a vault in some state, one reconciliation runs, and a
 * check looks at rows and log lines. The second follows old chat pictures through a migration at
 * vault open, first with a write that fails and then with a second open that finishes the work.
 * Both rely on order: log capture starts just before the run under test, so earlier output is not
 * counted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "models/conversation.h"
#include "models/trash.h"
#include "service/assistant/conversation.h"
#include "service/assistant/conversation_file_test_util.h"
#include "service/assistant/conversation_test_env.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Adds one for each line that holds the text and demands a total of exactly one, so a message that
// is missing and one logged twice both fail.
bool Logged(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n == 1;
}

TEST(ConversationReconcileTest, Cases) {
  // The log passed to check covers only the final reconciliation, not what setup did.
  struct Case {
    const char* name;
    std::function<void(OpenedVault&)> setup;
    std::function<void(OpenedVault&, const std::vector<std::string>& log)> check;
  } cases[] = {
      {"no chat folder: nothing done, nothing logged", [](OpenedVault&) {},
       [](OpenedVault& v, const std::vector<std::string>& log) {
         // Only lines with the conversation tag are refused; other parts of the program may log.
         for (const std::string& l : log) EXPECT_EQ(l.find("[conv]"), std::string::npos) << l;
         EXPECT_TRUE(ListConversations(v.Db())->empty());
       }},
      {"a copied file gets a row named by the file",
       [](OpenedVault& v) {
         v.Put("personal/chat/orig.chat.json", ConvFile("orig", "Plan", {"q", "a"}));
         // The JSON inside still says "orig", as after a plain file copy. The row must take its
         // uuid from the file name, or both files would claim one conversation.
         v.Put("personal/chat/copy.chat.json", ConvFile("orig", "Plan", {"q", "a"}));
       },
       [](OpenedVault& v, const std::vector<std::string>&) {
         ASSERT_TRUE(v.ByUUID("copy").has_value());
         EXPECT_NE(v.ByUUID("copy")->ID, v.ByUUID("orig")->ID);
         EXPECT_EQ(v.Contents(v.ByUUID("copy")->ID), (std::vector<std::string>{"q", "a"}));
         EXPECT_EQ(v.ByUUID("copy")->Title, "Plan");
       }},
      {"a hand-edited file replaces the messages, keeps the id and clears the derived data",
       [](OpenedVault& v) {
         v.Put("personal/chat/c.chat.json", ConvFile("c", "Plan", {"q", "a"}));
         // Indexes the first version, so there is a row whose derived data can be filled before
         // the file changes.
         v.Reconcile();
         const uint64_t id = v.ByUUID("c")->ID;
         ASSERT_TRUE(UpdateConvTopics(v.Db(), id, "plan", R"({"plan":["plan"]})", NowLocal()).ok());
         ASSERT_TRUE(UpdateConvHistorySummary(v.Db(), id, "summary", 3).ok());
         v.Put("personal/chat/c.chat.json", ConvFile("c", "Plan", {"q", "edited"}));
       },
       [](OpenedVault& v, const std::vector<std::string>&) {
         const Conversation c = *v.ByUUID("c");
         // The first row of a new vault has id 1, so the edit was applied without moving the
         // conversation to another id.
         EXPECT_EQ(c.ID, 1u);
         EXPECT_EQ(v.Contents(c.ID), (std::vector<std::string>{"q", "edited"}));
         // The joined string is empty only if all three fields are.
         EXPECT_EQ(c.Topics + c.TopicTokens + c.HistorySummary, "");
         EXPECT_EQ(c.SummaryUptoMsgID, 0u);
       }},
      {"an unchanged file leaves topics and summary alone",
       [](OpenedVault& v) {
         v.Put("personal/chat/c.chat.json", ConvFile("c", "Plan", {"q"}));
         v.Reconcile();
         ASSERT_TRUE(UpdateConvTopics(v.Db(), v.ByUUID("c")->ID, "plan", "", NowLocal()).ok());
       },
       [](OpenedVault& v, const std::vector<std::string>&) { EXPECT_EQ(v.ByUUID("c")->Topics, "plan"); }},
      {"folders, other names and unreadable files are passed over",
       [](OpenedVault& v) {
         // A folder with the right suffix, a file without it, and a file whose title has the wrong
         // type; only the last is worth a log line.
         fs::create_directories(v.Full("personal/chat/dir.chat.json"));
         v.Put("personal/chat/notes.json", ConvFile("notes", "N", {}));
         v.Put("personal/chat/bad.chat.json", "{\"title\": 5}");
         v.Put("personal/chat/good.chat.json", ConvFile("good", "G", {"q"}));
       },
       [](OpenedVault& v, const std::vector<std::string>& log) {
         EXPECT_EQ(ListConversations(v.Db())->size(), 1u);
         EXPECT_TRUE(v.ByUUID("good").has_value());
         EXPECT_TRUE(Logged(log, "[conv] reconcile: file bad.chat.json: parse conversation file bad:"));
       }},
      {"a live row without a file is an orphan, logged once and kept",
       [](OpenedVault& v) {
         // Plain SQL creates rows without writing files. The two rows get ids 1 and 2 in this
         // order, and the expected log lines quote those ids.
         v.Sql(
             "INSERT INTO conversations (title, uuid, created_at, updated_at) VALUES "
             "('gone', 'gone', '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00')");
         // An empty uuid cannot name a file, so this row is reported as skipped and not as an
         // orphan.
         v.Sql(
             "INSERT INTO conversations (title, uuid, created_at, updated_at) VALUES "
             "('nameless', '', '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00')");
       },
       [](OpenedVault& v, const std::vector<std::string>& log) {
         EXPECT_TRUE(v.ByUUID("gone").has_value());
         EXPECT_TRUE(Logged(log, "[conv] reconcile: orphan conversation 1 (uuid=gone) has no file; leaving in place"));
         EXPECT_TRUE(Logged(log, "[conv] reconcile: conversation 2 has empty uuid, skipping"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case keeps row ids predictable and files from leaking between cases.
    OpenedVault v;
    v.Open();
    c.setup(v);
    ScopedLogCapture cap;
    v.Reconcile();
    c.check(v, cap.Lines());
  }
}

// Covers a conversation that has a file and one that lives only in rows, and a picture whose name
// is already used in the new folder.
TEST(ConversationMigrateTest, OldChatPicturesEndAsAttachmentsInFilesAndRows) {
  OpenedVault v;
  v.Open();
  const VaultSession s = v.Session();
  const Conversation c = CreateConversation(s, "pictures").value();
  ChatMessage m;
  // The second path merely begins with the picture's address. It must survive unchanged, which a
  // plain text replacement would not manage.
  m.Content = "look ![](/images/a.png) and /images/a.png.bak";
  m.Images = {"/images/a.png"};
  ASSERT_TRUE(AddMessage(s, c.ID, m).ok());
  // A conversation an older version kept only in the database.
  v.Sql(
      "INSERT INTO conversations (id, title, created_at, updated_at) VALUES "
      "(50, 'old', '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00')");
  v.Sql(
      "INSERT INTO messages (conversation_id, role, content, images, created_at) VALUES "
      "(50, 'user', '![](/images/a.png)', '[\"/images/a.png\"]', '2026-01-01 10:00:00+00:00')");
  // Closed before the old folder is laid out, so that the next open is the one that meets it.
  CloseVault();
  v.Put("personal/images/a.png", "PNG");
  // Occupies the name, so the picture has to become a-1.png and the addresses must follow the new
  // name.
  v.Put("personal/attachments/a.png", "taken");

  // The first open cannot write the conversation file: the old folder and
  // its address map stay for the next open.
  {
    // Only renames onto this conversation's file fail, so the rest of the open proceeds. Open
    // still has to succeed, and the override ends with the block, leaving the second open on the
    // real file system.
    FaultyFileSystem fake;
    fake.FailRenamesTo(c.UUID + ".chat.json", EIO);
    ScopedFileSystemOverride use(fake.fs());
    v.Open();
  }
  EXPECT_TRUE(fs::exists(v.Full("personal/images/.qel-image-map.json")));
  EXPECT_NE(v.Read("personal/chat/" + c.UUID + ".chat.json").find("/images/a.png"), std::string::npos);
  ScopedLogCapture cap;
  v.Reopen();

  EXPECT_FALSE(fs::exists(v.Full("personal/images")));
  EXPECT_EQ(v.Read("personal/attachments/a-1.png"), "PNG");
  const std::string want = "look ![](/attachments/a-1.png) and /images/a.png.bak";
  Result<conversationFile> file = readConversationFile(v.Session(), c.UUID);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->messages.at(0).content, want);
  EXPECT_EQ(file->messages.at(0).images, std::vector<std::string>{"/attachments/a-1.png"});
  const std::vector<ChatMessage> rows = GetMessages(v.Db(), c.ID).value();
  EXPECT_EQ(rows.at(0).Content, want);
  EXPECT_EQ(rows.at(0).Images, std::vector<std::string>{"/attachments/a-1.png"});
  // Matching hashes show that the row was updated together with the rewritten file, so it does not
  // look changed from outside.
  EXPECT_EQ(GetConversation(v.Db(), c.ID)->ContentHash, contentHashOf(*file));
  // The database-only one: rows rewritten, then its file written from them.
  const Conversation old = GetConversation(v.Db(), 50).value();
  EXPECT_EQ(GetMessages(v.Db(), 50).value().at(0).Content, "![](/attachments/a-1.png)");
  // The row was inserted without a uuid; by now it must have one, since its file is looked up
  // under it.
  Result<conversationFile> old_file = readConversationFile(v.Session(), old.UUID);
  ASSERT_TRUE(old_file.ok());
  EXPECT_EQ(old_file->messages.at(0).images, std::vector<std::string>{"/attachments/a-1.png"});
  EXPECT_TRUE(Logged(cap.Lines(), "0 docs + 1 messages rewritten"));
}

}  // namespace
}  // namespace qel
