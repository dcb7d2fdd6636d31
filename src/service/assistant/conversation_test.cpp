#include "service/assistant/conversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "service/assistant/conversation_file_test_util.h"
#include "service/documents/docpath.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ConversationStoreTest : public ::testing::Test {
 protected:
  const VaultSession& s() const { return vault_.session(); }
  Database& db() const { return vault_.db(); }
  std::string File(const Conversation& c) const { return ReadFile(chatFilePath(s(), c.UUID)).value_or("<none>"); }
  json FileJSON(const Conversation& c) const { return json::parse(File(c)); }
  Conversation Row(uint64_t id) const { return GetConversation(db(), id).value(); }
  std::vector<std::string> Contents(uint64_t id) const {
    std::vector<std::string> out;
    for (const ChatMessage& m : std::vector<ChatMessage>(GetMessages(db(), id).value())) out.push_back(m.Content);
    return out;
  }
  std::vector<std::string> FileContents(const Conversation& c) const {
    std::vector<std::string> out;
    const json file = FileJSON(c);
    for (const json& m : file["messages"]) out.push_back(m["content"]);
    return out;
  }
  // The row's hash is the file's, and the rows hold its messages.
  void ExpectInLine(uint64_t id) const {
    const Conversation row = Row(id);
    Result<conversationFile> f = readConversationFile(s(), row.UUID);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(row.ContentHash, contentHashOf(*f));
    EXPECT_EQ(Contents(id), FileContents(row));
  }
  static ChatMessage Msg(const char* role, const char* content) {
    ChatMessage m;
    m.Role = role;
    m.Content = content;
    return m;
  }

  TestVault vault_{"qel_conv_store"};
};

TEST_F(ConversationStoreTest, CreateAddAndRemoveTheTrailingReply) {
  Result<Conversation> c = CreateConversation(s(), "Budget");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(FileJSON(*c)["messages"], json::array());
  EXPECT_EQ(Row(c->ID).ContentHash, HashContent(R"({"title":"Budget","messages":[]})"));
  EXPECT_EQ(FileJSON(*c)["id"], c->UUID);

  Result<ChatMessage> user = AddMessage(s(), c->ID, Msg("user", "hi"));
  ASSERT_TRUE(user.ok()) << user.error().message();
  std::vector<std::string> keys;
  const json first = FileJSON(*c)["messages"][0];
  for (auto& [k, v] : first.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "created_at", "id", "role"}));
  EXPECT_EQ(FileJSON(*c)["messages"][0]["id"], user->MsgUUID);
  EXPECT_EQ(Row(c->ID).UpdatedAt.instant, user->CreatedAt.instant);

  // A reply with a usage of zero counts keeps it in the file until the next
  // rewrite, which builds the message from its row (that stores none).
  ChatMessage reply = Msg("assistant", "hello");
  reply.Usage = TokenUsage{0, 0};
  reply.Model = "m";
  reply.ToolEvents.push_back({"doc_read", "personal/post/a.md", {}, "", "", json{{"live", true}}});
  ASSERT_TRUE(AddMessage(s(), c->ID, reply).ok());
  EXPECT_EQ(FileJSON(*c)["messages"][1]["usage"], (json{{"prompt", 0}, {"completion", 0}}));
  EXPECT_EQ(FileJSON(*c)["messages"][1]["tool_events"],
            (json::array({{{"kind", "doc_read"}, {"path", "personal/post/a.md"}}})));
  ExpectInLine(c->ID);
  ASSERT_TRUE(AddMessage(s(), c->ID, Msg("user", "again")).ok());
  EXPECT_FALSE(FileJSON(*c)["messages"][1].contains("usage"));

  // The last message is the user's: nothing changes.
  const std::string before = File(*c);
  const TimeValue updated = Row(c->ID).UpdatedAt;
  EXPECT_FALSE(DeleteTrailingAssistant(s(), c->ID).value());
  EXPECT_EQ(File(*c), before);
  ASSERT_TRUE(AddMessage(s(), c->ID, Msg("assistant", "answer")).ok());
  const TimeValue answered = Row(c->ID).UpdatedAt;
  EXPECT_GT(answered.instant, updated.instant);
  EXPECT_TRUE(DeleteTrailingAssistant(s(), c->ID).value());
  EXPECT_EQ(Contents(c->ID), (std::vector<std::string>{"hi", "hello", "again"}));
  EXPECT_EQ(FileContents(*c), Contents(c->ID));
  EXPECT_EQ(Row(c->ID).UpdatedAt.instant, answered.instant);  // kept
  ExpectInLine(c->ID);
}

TEST_F(ConversationStoreTest, AFailedWriteKeepsTheOldFileAndRowsAndNoTemporary) {
  Conversation c = CreateConversation(s(), "T").value();
  ASSERT_TRUE(AddMessage(s(), c.ID, Msg("user", "one")).ok());
  const std::string before = File(c);
  {
    FaultyFileSystem fake;
    fake.FailRenamesTo(".chat.json", EIO);
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_FALSE(AddMessage(s(), c.ID, Msg("user", "two")).ok());
  }
  EXPECT_EQ(File(c), before);
  EXPECT_EQ(Contents(c.ID), std::vector<std::string>{"one"});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(vault_.paths().ChatDir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{c.UUID + ".chat.json"});
  ExpectInLine(c.ID);
}

// A change that would make the file larger than its reader reads is
// refused: the file, the rows and the next read stay as they were. The
// message is held in bytes that the file spells six times as long.
TEST_F(ConversationStoreTest, AFileIsNeverWrittenPastWhatItsReaderReads) {
  Conversation c = CreateConversation(s(), "T").value();
  ASSERT_TRUE(AddMessage(s(), c.ID, Msg("user", "one")).ok());
  const std::string before = File(c);
  ChatMessage huge = Msg("assistant", "");
  huge.Content.assign(kMaxConversationFileBytes / 6 + 1, '\x01');  // each "\u0001" in the file
  Result<ChatMessage> added = AddMessage(s(), c.ID, huge);
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(IsError(added.error(), ErrConversationFull())) << added.error().message();
  EXPECT_EQ(added.error().message(), "对话已达到 64 MiB 的存储上限，无法再保存；请新建一个对话继续");
  EXPECT_EQ(File(c), before);
  EXPECT_EQ(Contents(c.ID), std::vector<std::string>{"one"});
  ExpectInLine(c.ID);
  // What still fits is written, and read back.
  huge.Content.resize(kMaxConversationFileBytes / 8);
  ASSERT_TRUE(AddMessage(s(), c.ID, huge).ok());
  ExpectInLine(c.ID);
  EXPECT_EQ(writeConversationFileText(s(), c.UUID, std::string(kMaxConversationFileBytes + 1, ' ')).id(),
            ErrConversationFull().id());
}

TEST_F(ConversationStoreTest, AFileChangedOutsideIsIndexedBeforeAChangeRewritesIt) {
  Conversation c = CreateConversation(s(), "T").value();
  ASSERT_TRUE(AddMessage(s(), c.ID, Msg("user", "one")).ok());
  ASSERT_TRUE(UpdateConvTopics(db(), c.ID, "budget", "", NowLocal()).ok());
  std::string text = File(c);
  text.replace(text.find("\"one\""), 5, "\"edited by hand\"");
  ASSERT_FALSE(WriteFileAtomic(chatFilePath(s(), c.UUID), text));

  ASSERT_TRUE(AddMessage(s(), c.ID, Msg("user", "two")).ok());
  EXPECT_EQ(FileContents(c), (std::vector<std::string>{"edited by hand", "two"}));
  EXPECT_EQ(Contents(c.ID), FileContents(c));
  EXPECT_EQ(Row(c.ID).Topics, "");  // replaced messages: derived data cleared
  ExpectInLine(c.ID);
}

TEST_F(ConversationStoreTest, ReplaceMessagesIsOneChange) {
  Conversation c = CreateConversation(s(), "T").value();
  ASSERT_TRUE(AddMessage(s(), c.ID, Msg("user", "q")).ok());
  const uint64_t old_reply = AddMessage(s(), c.ID, Msg("assistant", "old")).value().ID;

  // Regenerate: the old reply goes, by id, in the write that stores the new one.
  Result<LoadedConversation> done = ReplaceMessages(s(), c.ID, [&](std::vector<ChatMessage>& messages) {
    std::erase_if(messages, [&](const ChatMessage& m) { return m.ID == old_reply; });
    messages.push_back(Msg("assistant", "new"));
    return Error();
  });
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_NE(done->messages.back().ID, 0u);
  EXPECT_EQ(Contents(c.ID), (std::vector<std::string>{"q", "new"}));
  ExpectInLine(c.ID);

  // A kept message may change; nothing changed writes nothing.
  ASSERT_TRUE(ReplaceMessages(s(), c.ID, [](std::vector<ChatMessage>& messages) {
                messages[0].Content = "q2";
                return Error();
              }).ok());
  EXPECT_EQ(FileContents(c), (std::vector<std::string>{"q2", "new"}));
  ExpectInLine(c.ID);
  const std::string before = File(c);
  ASSERT_TRUE(ReplaceMessages(s(), c.ID, [](std::vector<ChatMessage>&) { return Error(); }).ok());
  EXPECT_EQ(File(c), before);

  // New messages only after the kept ones, kept ones in order; an edit's
  // error or a refused edit writes nothing.
  const std::function<Error(std::vector<ChatMessage>&)> refused[] = {
      [](std::vector<ChatMessage>& m) {
        m.insert(m.begin(), Msg("user", "first"));
        return Error();
      },
      [](std::vector<ChatMessage>& m) {
        std::swap(m[0], m[1]);
        return Error();
      },
      [](std::vector<ChatMessage>& m) {
        m[0].ID = 999;
        return Error();
      },
      [](std::vector<ChatMessage>& m) {
        m.push_back(Msg("user", "x"));
        return Error::New("turn failed");
      },
  };
  for (const auto& edit : refused) {
    EXPECT_FALSE(ReplaceMessages(s(), c.ID, edit).ok());
    EXPECT_EQ(File(c), before);
    EXPECT_EQ(Contents(c.ID), (std::vector<std::string>{"q2", "new"}));
  }
  EXPECT_TRUE(IsError(AddMessage(s(), 12345, Msg("user", "x")).error(), ErrRecordNotFound()));
}

TEST_F(ConversationStoreTest, AFailedInsertLeavesNoRowWithTheFilesHash) {
  ASSERT_TRUE(db().Exec("CREATE TRIGGER boom BEFORE INSERT ON messages WHEN NEW.content = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'injected'); END")
                  .ok());
  auto put = [&](const std::string& uuid, std::vector<std::string> contents) {
    conversationFile f;
    f.id = uuid;
    f.title = "T";
    for (size_t i = 0; i < contents.size(); ++i) {
      f.messages.push_back({"m" + std::to_string(i), "user", contents[i], {}, "", {}, "", {}, NowLocal()});
    }
    ASSERT_FALSE(writeConversationFile(s(), uuid, f));
  };
  // A new file: no row at all.
  put("fresh", {"a", "boom", "c"});
  EXPECT_FALSE(reconcileOneConversationFile(s(), "fresh").ok());
  EXPECT_FALSE(FindConvByUUID(db(), "fresh").value().has_value());
  // A changed file: the row keeps its old hash and messages, so the next
  // reconciliation tries again.
  put("known", {"a"});
  ASSERT_TRUE(reconcileOneConversationFile(s(), "known").ok());
  const Conversation known = FindConvByUUID(db(), "known").value().value();
  put("known", {"a", "b", "boom"});
  EXPECT_FALSE(reconcileOneConversationFile(s(), "known").ok());
  EXPECT_EQ(Row(known.ID).ContentHash, known.ContentHash);
  EXPECT_EQ(Contents(known.ID), std::vector<std::string>{"a"});

  ASSERT_TRUE(db().Exec("DROP TRIGGER boom").ok());
  ASSERT_TRUE(reconcileOneConversationFile(s(), "known").ok());
  EXPECT_EQ(Contents(known.ID), (std::vector<std::string>{"a", "b", "boom"}));
  ExpectInLine(known.ID);
}

TEST_F(ConversationStoreTest, AddMessageRacingReconciliationLosesNothing) {
  // A conversation long enough that re-indexing it takes a while: without
  // its lock a reconciliation that read the file before one turn wrote it
  // puts the older messages back after the next turn checked the file, and
  // that turn's write then drops the newer message (most runs lose one).
  const std::string filler(1000, 'x');
  std::vector<std::string> want(200, filler);
  Conversation c = CreateConversation(s(), "T").value();
  ASSERT_TRUE(ReplaceMessages(s(), c.ID, [&](std::vector<ChatMessage>& messages) {
                for (const std::string& text : want) messages.push_back(Msg("user", text.c_str()));
                return Error();
              }).ok());
  std::atomic<bool> done{false};
  // The reconciliation finds the row behind its file every time (as after
  // a change outside) and re-indexes it from the file while turns append.
  std::thread reconcile([&] {
    while (!done) {
      (void)db().Exec("UPDATE conversations SET content_hash = 'stale' WHERE id = ?", {c.ID});
      EXPECT_TRUE(reconcileOneConversationFile(s(), c.UUID).ok());
    }
  });
  for (int i = 0; i < 20; ++i) {
    want.push_back("turn " + std::to_string(i));
    Result<ChatMessage> added = AddMessage(s(), c.ID, Msg("user", want.back().c_str()));
    EXPECT_TRUE(added.ok()) << added.error().message();
  }
  done = true;
  reconcile.join();
  ASSERT_TRUE(reconcileOneConversationFile(s(), c.UUID).ok());
  EXPECT_EQ(FileContents(c), want);
  EXPECT_EQ(Contents(c.ID), want);
}

}  // namespace
}  // namespace qel
