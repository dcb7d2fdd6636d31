/*
 * Records outcomes against a conversation in a test vault and reads them back from both the
 * database rows and the chat file. The fixture stores a user message and a reply with a read and a
 * proposal, and the tests cover saving the proposal, applying a patch twice and refusing outcomes
 * that are malformed or match nothing.
 */
#include "service/assistant/reply_outcome.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "models/conversation.h"
#include "models/db.h"
#include "service/assistant/conversation.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

using json = nlohmann::json;

// Each test gets a fresh vault and conversation, so the positions of messages and events used
// below are fixed.
class ReplyOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Conversation> c = CreateConversation(s(), "Notes");
    ASSERT_TRUE(c.ok()) << c.error().message();
    conv_ = *c;
    ChatMessage user;
    user.Content = "write me a note";
    user_ = AddMessage(s(), conv_.ID, user).value();
    ChatMessage reply;
    reply.Role = "assistant";
    reply.Content = "Here it is.";
    // The fields are given by position; the fifth holds the content, which a saved proposal must
    // keep.
    reply.ToolEvents = {{"doc_read", "personal/post/a.md", {}, "", "", nullptr},
                        {"doc_pending", "personal/post/AI notes/Plan.md", {}, "", "# Plan\n", nullptr}};
    reply_ = AddMessage(s(), conv_.ID, reply).value();
  }
  const VaultSession& s() const { return vault_.session(); }
  // Reads through the database, looking the reply up by its id; an empty list means that the reply
  // was not found.
  std::vector<ToolEvent> Events() const {
    const std::vector<ChatMessage> msgs = GetMessages(vault_.db(), conv_.ID).value();
    for (const ChatMessage& m : msgs) {
      if (m.ID == reply_.ID) return m.ToolEvents;
    }
    return {};
  }
  // Reads the chat file itself, independently of the rows. Index 1 is the reply, since SetUp adds
  // the user message first.
  json FileEvents() const {
    const json file = json::parse(ReadFile(chatFilePath(s(), conv_.UUID)).value());
    return file["messages"][1]["tool_events"];
  }

  TestVault vault_{"qel_reply_outcome"};
  Conversation conv_;
  ChatMessage user_, reply_;
};

// The saved path differs from the proposed one in folder and name, so the test shows that the
// event takes the path chosen by the person while keeping its place and content.
TEST_F(ReplyOutcomeTest, ASavedProposalNamesWhereItWasSavedInTheRowsAndTheFile) {
  const ReplyOutcome saved{"doc_created", "personal/post/Inbox/Plan (1).md", "personal/post/AI notes/Plan.md"};
  ASSERT_FALSE(RecordReplyOutcome(s(), conv_.ID, reply_.ID, saved));
  std::vector<ToolEvent> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, "doc_read");
  EXPECT_EQ(events[1].Kind, "doc_created");
  EXPECT_EQ(events[1].Path, "personal/post/Inbox/Plan (1).md");
  EXPECT_EQ(events[1].Content, "# Plan\n");
  // The whole object is compared, so the file's event must hold these three keys and no others.
  EXPECT_EQ(FileEvents()[1],
            (json{{"kind", "doc_created"}, {"path", "personal/post/Inbox/Plan (1).md"}, {"content", "# Plan\n"}}));
  // Again: nothing changes, and it is no error.
  const std::string before = ReadFile(chatFilePath(s(), conv_.UUID)).value();
  EXPECT_FALSE(RecordReplyOutcome(s(), conv_.ID, reply_.ID, saved));
  // The file must be identical to the byte after the repeated call, not merely equal in its
  // events.
  EXPECT_EQ(ReadFile(chatFilePath(s(), conv_.UUID)).value(), before);
}

// Two calls leave three events, the two from SetUp and one mark; a fourth would mean that the
// second call added it again.
TEST_F(ReplyOutcomeTest, AnAppliedPatchIsMarkedOnce) {
  const ReplyOutcome applied{"patch_applied", "personal/post/a.md", ""};
  ASSERT_FALSE(RecordReplyOutcome(s(), conv_.ID, reply_.ID, applied));
  ASSERT_FALSE(RecordReplyOutcome(s(), conv_.ID, reply_.ID, applied));
  std::vector<ToolEvent> events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Kind, "patch_applied");
  EXPECT_EQ(events[2].Path, "personal/post/a.md");
}

// The first half sends valid outcomes to targets that do not fit, and the second half checks the
// validation alone, without touching the conversation.
TEST_F(ReplyOutcomeTest, RefusesWhatIsNotThereOrNoOutcome) {
  const ReplyOutcome saved{"doc_created", "personal/post/Plan.md", "personal/post/AI notes/Plan.md"};
  EXPECT_TRUE(IsError(RecordReplyOutcome(s(), conv_.ID, user_.ID, saved), ErrRecordNotFound())) << "a user message";
  EXPECT_TRUE(IsError(RecordReplyOutcome(s(), conv_.ID, reply_.ID + 100, saved), ErrRecordNotFound()));
  EXPECT_TRUE(IsError(RecordReplyOutcome(s(), conv_.ID + 100, reply_.ID, saved), ErrRecordNotFound()));
  // The reply holds neither this proposal nor a document created at this path, so there is nothing
  // to rewrite and nothing that counts as already done.
  const ReplyOutcome other{"doc_created", "personal/post/Plan.md", "personal/post/Other.md"};
  EXPECT_TRUE(IsError(RecordReplyOutcome(s(), conv_.ID, reply_.ID, other), ErrRecordNotFound()));

  // The refused paths cover a wrong ending, parent steps, a doubled slash, another area, a missing
  // name and an absolute path; a doc_created outcome also needs the proposal's path.
  struct Case {
    ReplyOutcome outcome;
    bool valid;
  } cases[] = {
      {{"doc_created", "personal/post/x.md", "personal/post/y.md"}, true},
      {{"doc_created", "personal/post/x.txt", "personal/post/y.md"}, false},
      {{"doc_created", "personal/post/../../x.md", "personal/post/y.md"}, false},
      {{"doc_created", "personal/post//x.md", "personal/post/y.md"}, false},
      {{"doc_created", "system/x.md", "personal/post/y.md"}, false},
      {{"doc_created", "personal/post/.md", "personal/post/y.md"}, false},
      {{"doc_created", "personal/post/x.md", ""}, false},
      {{"patch_applied", "personal/post/x.md", ""}, true},
      {{"patch_applied", "/etc/passwd", ""}, false},
      {{"patch_applied", "", ""}, false},
      {{"stopped", "", ""}, false},
      {{"doc_pending", "personal/post/x.md", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidReplyOutcome(c.outcome), c.valid) << c.outcome.kind << " " << c.outcome.path;
  }
  // The reply still has the two events of SetUp after all the refused calls.
  EXPECT_EQ(Events().size(), 2u) << "nothing was recorded";
}

}  // namespace
}  // namespace qel
