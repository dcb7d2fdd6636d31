#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "controller/trash.h"
#include "models/conversation.h"
#include "models/trash.h"
#include "service/assistant/conversation.h"
#include "service/vault/vault.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A vault opened as the program opens it (the open-time migrations run; the
// boot pipeline does not), in a folder of its own.
class OpenedVault {
 public:
  OpenedVault() {
    SetBootPipelineForTest([](const BootJob&) {});
  }
  ~OpenedVault() {
    CloseVault();
    SetBootPipelineForTest(nullptr);
  }
  void Open() { ASSERT_TRUE(OpenVaultAt(root_).ok()); }
  void Reopen() {
    CloseVault();
    Open();
  }
  VaultSession Session() const { return CurrentSession(); }
  Database& Db() const { return *CurrentSession().db; }
  std::string Full(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(Full(rel)).parent_path());
    ASSERT_FALSE(WriteFileAtomic(Full(rel), text));
  }
  std::string Read(const std::string& rel) const { return ReadFile(Full(rel)).value_or("<none>"); }
  void Sql(const std::string& sql) const { ASSERT_TRUE(Db().Exec(sql).ok()) << sql; }
  void Reconcile() const { ReconcileConversations(BootJob{Context::Background(), Session()}); }
  std::vector<std::string> Contents(uint64_t id) const {
    std::vector<std::string> out;
    for (const ChatMessage& m : std::vector<ChatMessage>(GetMessages(Db(), id).value())) out.push_back(m.Content);
    return out;
  }
  std::optional<Conversation> ByUUID(const std::string& uuid) const { return FindConvByUUID(Db(), uuid).value(); }

 private:
  ScopedTempDir tmp_{"qel_conv_open"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  std::string root_ = tmp_.Sub("v");
};

std::string ConvFile(const std::string& id, const std::string& title, const std::vector<std::string>& contents) {
  json messages = json::array();
  for (size_t i = 0; i < contents.size(); ++i) {
    messages.push_back({{"id", id + "-m" + std::to_string(i)},
                        {"role", i % 2 ? "assistant" : "user"},
                        {"content", contents[i]},
                        {"created_at", "2026-02-01T10:0" + std::to_string(i) + ":00+08:00"}});
  }
  return json{{"id", id},
              {"title", title},
              {"created_at", "2026-02-01T10:00:00+08:00"},
              {"updated_at", "2026-02-01T10:09:00+08:00"},
              {"messages", messages}}
      .dump(2);
}

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n == 1;
}

TEST(ConversationReconcileTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(OpenedVault&)> setup;
    std::function<void(OpenedVault&, const std::vector<std::string>& log)> check;
  } cases[] = {
      {"no chat folder: nothing done, nothing logged", [](OpenedVault&) {},
       [](OpenedVault& v, const std::vector<std::string>& log) {
         for (const std::string& l : log) EXPECT_EQ(l.find("[conv]"), std::string::npos) << l;
         EXPECT_TRUE(ListConversations(v.Db())->empty());
       }},
      {"a copied file gets a row named by the file",
       [](OpenedVault& v) {
         v.Put("personal/chat/orig.chat.json", ConvFile("orig", "Plan", {"q", "a"}));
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
         v.Reconcile();
         const uint64_t id = v.ByUUID("c")->ID;
         ASSERT_TRUE(UpdateConvTopics(v.Db(), id, "plan", R"({"plan":["plan"]})", NowLocal()).ok());
         ASSERT_TRUE(UpdateConvHistorySummary(v.Db(), id, "summary", 3).ok());
         v.Put("personal/chat/c.chat.json", ConvFile("c", "Plan", {"q", "edited"}));
       },
       [](OpenedVault& v, const std::vector<std::string>&) {
         const Conversation c = *v.ByUUID("c");
         EXPECT_EQ(c.ID, 1u);
         EXPECT_EQ(v.Contents(c.ID), (std::vector<std::string>{"q", "edited"}));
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
         v.Sql(
             "INSERT INTO conversations (title, uuid, created_at, updated_at) VALUES "
             "('gone', 'gone', '2026-01-01 10:00:00+00:00', '2026-01-01 10:00:00+00:00')");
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
    OpenedVault v;
    v.Open();
    c.setup(v);
    ScopedLogCapture cap;
    v.Reconcile();
    c.check(v, cap.Lines());
  }
}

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
  v.Reopen();

  const Conversation live = GetConversation(v.Db(), 1).value();
  ASSERT_FALSE(live.UUID.empty());
  Result<conversationFile> file = readConversationFile(v.Session(), live.UUID);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(live.ContentHash, contentHashOf(*file));
  ASSERT_EQ(file->messages.size(), 2u);
  EXPECT_EQ(file->messages[0].images, std::vector<std::string>{"/attachments/a.png"});
  EXPECT_EQ(file->messages[1].usage->Prompt, 5);
  for (const ChatMessage& m : std::vector<ChatMessage>(GetMessages(v.Db(), 1).value())) EXPECT_FALSE(m.MsgUUID.empty());
  EXPECT_EQ(file->messages[0].id, GetMessages(v.Db(), 1).value()[0].MsgUUID);

  EXPECT_TRUE(IsError(GetConversation(v.Db(), 2).error(), ErrRecordNotFound()));
  EXPECT_TRUE(GetMessages(v.Db(), 2)->empty());
  std::vector<TrashDoc> trash = ListTrashDocs(v.Db()).value();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].Kind, "chat");
  EXPECT_EQ(trash[0].Title, "Gone");
  const std::string trashed = v.Read(".trash/" + trash[0].TrashName);
  EXPECT_EQ(trash[0].FileSize, static_cast<int64_t>(trashed.size()));
  Result<conversationFile> gone = decodeConversationFile(trashed);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->messages.at(0).content, "old question");
  EXPECT_FALSE(fs::exists(v.Full(trash[0].RelPath)));

  // A second open finds nothing to do.
  const std::string text = v.Read("personal/chat/" + live.UUID + ".chat.json");
  v.Reopen();
  EXPECT_EQ(v.Read("personal/chat/" + live.UUID + ".chat.json"), text);
  EXPECT_EQ(GetConversation(v.Db(), 1)->ContentHash, live.ContentHash);
  EXPECT_EQ(ListTrashDocs(v.Db())->size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(v.Full("personal/chat")), fs::directory_iterator()), 1);

  // The trashed one comes back with its messages.
  Request req;
  req.method = "POST";
  req.body = json{{"type", "chat"}, {"id", trash[0].ID}}.dump();
  Response r = RestoreTrash(req);
  ASSERT_EQ(r.status, 200) << r.body;
  std::optional<Conversation> back = v.ByUUID(gone->id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Title, "Gone");
  EXPECT_EQ(v.Contents(back->ID), std::vector<std::string>{"old question"});
}

TEST(ConversationMigrateTest, DeleteThenRestoreThroughTheTrashRoute) {
  OpenedVault v;
  v.Open();
  const VaultSession s = v.Session();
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
    return RestoreTrash(req);
  };

  // A move that fails leaves no trash row and the conversation as it was.
  const Conversation kept = make("kept");
  {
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
  fs::remove(chatFilePath(s, lost.UUID));
  for (const Conversation& c : {plain, lost}) {
    SCOPED_TRACE(c.Title);
    ASSERT_TRUE(DeleteConversation(s, c.ID).ok());
    EXPECT_FALSE(v.ByUUID(c.UUID).has_value());
    EXPECT_TRUE(GetMessages(v.Db(), c.ID)->empty());
    EXPECT_FALSE(fs::exists(chatFilePath(s, c.UUID)));
    const TrashDoc entry = ListTrashDocs(v.Db()).value().front();
    EXPECT_EQ(entry.Title, c.Title);
    EXPECT_GT(entry.FileSize, 0);
    EXPECT_EQ(entry.RelPath, "personal/chat/" + c.UUID + ".chat.json");

    Response r = restore(entry.ID);
    ASSERT_EQ(r.status, 200) << r.body;
    std::optional<Conversation> back = v.ByUUID(c.UUID);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(v.Contents(back->ID), (std::vector<std::string>{c.Title + " question", c.Title + " answer"}));
    EXPECT_TRUE(ListTrashDocs(v.Db())->empty());
  }
}

TEST(ConversationMigrateTest, OldChatPicturesEndAsAttachmentsInFilesAndRows) {
  OpenedVault v;
  v.Open();
  const VaultSession s = v.Session();
  const Conversation c = CreateConversation(s, "pictures").value();
  ChatMessage m;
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
  CloseVault();
  v.Put("personal/images/a.png", "PNG");
  v.Put("personal/attachments/a.png", "taken");

  // The first open cannot write the conversation file: the old folder and
  // its address map stay for the next open.
  {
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
  EXPECT_EQ(GetConversation(v.Db(), c.ID)->ContentHash, contentHashOf(*file));
  // The database-only one: rows rewritten, then its file written from them.
  const Conversation old = GetConversation(v.Db(), 50).value();
  EXPECT_EQ(GetMessages(v.Db(), 50).value().at(0).Content, "![](/attachments/a-1.png)");
  Result<conversationFile> old_file = readConversationFile(v.Session(), old.UUID);
  ASSERT_TRUE(old_file.ok());
  EXPECT_EQ(old_file->messages.at(0).images, std::vector<std::string>{"/attachments/a-1.png"});
  EXPECT_TRUE(Logged(cap.Lines(), "0 docs + 1 messages rewritten"));
}

}  // namespace
}  // namespace qel
