/*
 * Checks the conversation and message records by writing rows and reading them back through the
 * same functions the program uses. Each test makes its own TestDatabase and builds its rows with
 * NewConversation and then Insert, since a message needs the id its conversation got on insertion.
 * Raw SQL is used where a test needs a state set directly in the row, such as damaged JSON text.
 * Steps within a test build on the rows left by earlier ones, so their order matters.
 */
#include "models/conversation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/jsonutil.h"
#include "models/model_test_db.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

TimeValue At(const char* text) { return ParseTime(text).value(); }
// The database keeps times in the local zone: how one reads back.
std::string Local(const char* text) { return FormatJSONTime(LocalTimeOf(At(text).instant)); }

// The text in uuid serves as title too. InsertConversation sets the id on c, so the returned
// record can be used for later calls; its times stay as parsed here, not as the database would
// give them back.
Conversation NewConversation(Database& db, const char* uuid, const char* updated) {
  Conversation c;
  c.Title = uuid;
  c.UUID = uuid;
  c.CreatedAt = At("2026-01-01T08:00:00Z");
  c.UpdatedAt = At(updated);
  EXPECT_FALSE(InsertConversation(db, c));
  return c;
}

// Takes m by value: the id and the encoded JSON columns land on the returned copy, not on the
// caller's message. Conversation, role and creation time always come from the arguments, whatever
// m held.
ChatMessage Insert(Database& db, uint64_t conv, const char* role, const char* created, ChatMessage m = {}) {
  m.ConversationID = conv;
  m.Role = role;
  m.CreatedAt = At(created);
  EXPECT_FALSE(InsertMessage(db, m));
  return m;
}

TEST(ConversationRecordsTest, JSONColumnsRoundTripAndDamagedOnesReadEmpty) {
  TestDatabase db;
  Conversation c = NewConversation(*db, "c1", "2026-01-01T09:00:00Z");
  ChatMessage full;
  full.Images = {"/attachments/2026/a.png"};
  // The last member is Transient, which must not be stored: the expected column text below has no
  // "x", and no "mermaid" or "content" either, as both are empty.
  full.ToolEvents = {{"docs_searched", "budget", {"personal/post/a.md"}, "", "", nlohmann::json{{"x", 1}}}};
  full.Usage = TokenUsage{12, 3};
  full.Model = "m1";
  full.LinkedDoc = "mindmap:plan";
  // With its +08:00 offset this is 00:30:00.5 UTC; the half second checks that fractions survive
  // storage.
  Insert(*db, c.ID, "assistant", "2026-01-01T08:30:00.5+08:00", full);
  ChatMessage zero;
  zero.Usage = TokenUsage{0, 0};
  Insert(*db, c.ID, "assistant", "2026-01-01T08:31:00Z", zero);
  ChatMessage plain = Insert(*db, c.ID, "user", "2026-01-01T08:32:00Z");
  // Two kinds of damage: the tool events are cut off in the middle of an object, while the usage
  // is well-formed JSON with a fractional count.
  ASSERT_FALSE(
      db->Exec("UPDATE messages SET tool_events = '[{\"kind\":', usage = '{\"prompt\":1.5}' WHERE id = ?", {plain.ID})
          .error());

  Result<std::vector<ChatMessage>> got = GetMessages(*db, c.ID);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Stops the test here on a wrong count, as the lines below index three messages.
  ASSERT_EQ(got->size(), 3u);
  const ChatMessage& a = (*got)[0];
  EXPECT_EQ(a.ImagesJSON, R"(["/attachments/2026/a.png"])");
  EXPECT_EQ(a.ToolEventsJSON, R"([{"kind":"docs_searched","path":"budget","hits":["personal/post/a.md"]}])");
  EXPECT_EQ(a.UsageJSON, R"({"prompt":12,"completion":3})");
  EXPECT_EQ(DumpJSON(MessageToJSON(a)),
            Sprintf(R"({"id":%d,"conversation_id":%d,"role":"assistant","content":"",)"
                    R"("images":["/attachments/2026/a.png"],"linked_doc":"mindmap:plan",)"
                    R"("tool_events":[{"kind":"docs_searched","path":"budget","hits":["personal/post/a.md"]}],)"
                    R"("model":"m1","usage":{"prompt":12,"completion":3},"created_at":"%s"})",
                    a.ID, c.ID, Local("2026-01-01T08:30:00.5+08:00")));
  // Zero usage is stored as nothing and reads back absent.
  EXPECT_EQ((*got)[1].UsageJSON, "");
  EXPECT_FALSE((*got)[1].Usage.has_value());
  // Damaged columns read empty; the rest of the row is intact.
  const ChatMessage& p = (*got)[2];
  EXPECT_TRUE(p.ToolEvents.empty());
  EXPECT_FALSE(p.Usage.has_value());
  EXPECT_EQ(p.Role, "user");
  EXPECT_EQ(DumpJSON(MessageToJSON(p)),
            Sprintf(R"({"id":%d,"conversation_id":%d,"role":"user","content":"","images":null,)"
                    R"("tool_events":null,"created_at":"%s"})",
                    p.ID, c.ID, Local("2026-01-01T08:32:00Z")));
  // c was never read back from the database, so its times keep the Z they were parsed with and
  // need no Local().
  EXPECT_EQ(DumpJSON(ConversationToJSON(c)),
            Sprintf(R"({"id":%d,"title":"c1","created_at":"2026-01-01T08:00:00Z","updated_at":"2026-01-01T09:00:00Z"})",
                    c.ID));
}

TEST(ConversationRecordsTest, LookupsAndTrailingAssistant) {
  TestDatabase db;
  Result<std::optional<Conversation>> none = FindConvByUUID(*db, "nope");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Unlike the lookup by UUID, a missing id is an error.
  EXPECT_TRUE(IsError(FindConvByID(*db, 42).error(), ErrRecordNotFound()));

  Conversation c = NewConversation(*db, "c1", "2026-01-01T09:00:00Z");
  EXPECT_FALSE(DeleteTrailingAssistant(*db, c.ID).value());  // no messages
  Insert(*db, c.ID, "user", "2026-01-01T08:00:00Z");
  // The newest message is the user's, so it stays.
  EXPECT_FALSE(DeleteTrailingAssistant(*db, c.ID).value());
  Insert(*db, c.ID, "assistant", "2026-01-01T08:01:00Z");
  EXPECT_TRUE(DeleteTrailingAssistant(*db, c.ID).value());
  EXPECT_EQ(GetMessages(*db, c.ID)->size(), 1u);
  EXPECT_EQ(FindConvByUUID(*db, "c1").value()->ID, c.ID);
}

TEST(ConversationRecordsTest, TopicListsAndInflatedUpdateTimes) {
  TestDatabase db;
  Conversation never = NewConversation(*db, "never", "2026-01-03T10:00:00Z");
  Conversation tagged = NewConversation(*db, "tagged", "2026-01-02T10:00:00Z");
  ASSERT_FALSE(UpdateConvTopics(*db, tagged.ID, "AI", "", tagged.UpdatedAt));
  Conversation old = NewConversation(*db, "old", "2025-12-01T10:00:00Z");
  EXPECT_EQ(ListConvsTopicsStale(*db, At("2026-01-01T00:00:00Z")).value(), std::vector<uint64_t>{never.ID});
  // Only "tagged" has topics, and its tokens were stored empty.
  ASSERT_EQ(ListConvsTokensMissing(*db, At("2026-01-01T00:00:00Z"))->size(), 1u);
  ASSERT_FALSE(UpdateConvTopicTokens(*db, tagged.ID, R"({"AI":["ai"]})"));
  EXPECT_TRUE(ListConvsTokensMissing(*db, At("2026-01-01T00:00:00Z"))->empty());

  // 60 seconds after the newest message is left alone, 61 is set back.
  Insert(*db, never.ID, "user", "2026-01-03T09:59:00Z");
  // An older message one second before the newest: the repair must measure from 09:59:00, not from
  // this one.
  Insert(*db, tagged.ID, "user", "2026-01-02T09:58:59Z");
  Insert(*db, tagged.ID, "assistant", "2026-01-02T09:59:00Z");
  // Moves updated_at from 10:00:00 to 10:00:01, which is 61 seconds after the newest message.
  ASSERT_FALSE(db->Exec("UPDATE conversations SET updated_at = ? WHERE id = ?",
                        {TimeValue{At("2026-01-02T10:00:01Z")}, tagged.ID})
                   .error());
  EXPECT_EQ(RepairInflatedConvUpdatedAt(*db).value(), 1);
  // Compares instants, because the time read back carries the local offset.
  EXPECT_EQ(GetConversation(*db, tagged.ID)->UpdatedAt.instant, At("2026-01-02T09:59:00Z").instant);
  EXPECT_EQ(GetConversation(*db, never.ID)->UpdatedAt.instant, At("2026-01-03T10:00:00Z").instant);
  EXPECT_EQ(GetConversation(*db, old.ID)->UpdatedAt.instant, old.UpdatedAt.instant);  // no messages

  // Gives the summary and its message id values, so that the reset has something to clear besides
  // the topics and tokens set above.
  ASSERT_FALSE(UpdateConvHistorySummary(*db, tagged.ID, "sum", 7));
  ASSERT_FALSE(ResetConversationDerived(*db, tagged.ID));
  Conversation reset = GetConversation(*db, tagged.ID).value();
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(reset.Topics + reset.TopicTokens + reset.HistorySummary, "");
  EXPECT_EQ(reset.SummaryUptoMsgID, 0u);
  EXPECT_TRUE(IsZeroTime(reset.TopicsAt));
}

}  // namespace
}  // namespace qel
