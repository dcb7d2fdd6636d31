/*
 * Pins the byte format of the conversation file, the reach of its content hash, the strictness of
 * its decoder and the order of new ids. One sample record and its expected text serve both
 * directions: the first test encodes the record and compares the bytes, the second decodes the
 * text and encodes it again. The other tests build their own inputs, a table of accepted and
 * refused texts and a run of generated ids. No vault or disk is touched.
 */
#include "service/assistant/conversation_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "service/documents/docpath.h"

namespace qel {
namespace {

TimeValue FileTime(const char* text) { return ParseTime(text).value(); }

// A null `created` leaves the time at its zero value, which the encoder writes as
// "0001-01-01T00:00:00Z".
conversationFileMessage FileMessage(const char* id, const char* role, const char* content, const char* created) {
  conversationFileMessage m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.created_at = created ? FileTime(created) : TimeValue{};
  return m;
}

// Each message exercises different members: m1 the escapes, m2 an invalid byte, a tool event and
// usage, m3 images, a linked document and the zero time. A change here needs the same change in
// kSampleText.
conversationFile Sample() {
  conversationFile f;
  f.id = "c-1";
  f.title = "Plan <a> & b";
  f.created_at = FileTime("2026-03-01T09:30:05.1234567+08:00");
  f.updated_at = FileTime("2026-03-01T01:31:00Z");
  f.messages.push_back(FileMessage("m1", "user", "Hi\u2028there <b>", "2026-03-01T09:30:05+08:00"));
  conversationFileMessage reply = FileMessage("m2", "assistant", "bad \xff byte", "2026-03-01T01:31:00.5-05:30");
  // The JSON value at the end has no counterpart in kSampleText, where the event keeps just its
  // kind and path.
  reply.tool_events.push_back({"doc_read", "personal/post/a.md", {}, "", "", nlohmann::json{{"card", 1}}});
  reply.model = "qwen";
  // Zero counts are still written, because usage is present; m1 and m3 have none and get no
  // "usage" member.
  reply.usage = TokenUsage{0, 0};
  f.messages.push_back(reply);
  conversationFileMessage linked = FileMessage("m3", "user", "see", nullptr);
  linked.images = {"/attachments/2026/a.png"};
  linked.linked_doc = "personal/post/a.md";
  f.messages.push_back(linked);
  return f;
}

constexpr char kSampleText[] = R"({
  "id": "c-1",
  "title": "Plan \u003ca\u003e \u0026 b",
  "created_at": "2026-03-01T09:30:05.1234567+08:00",
  "updated_at": "2026-03-01T01:31:00Z",
  "messages": [
    {
      "id": "m1",
      "role": "user",
      "content": "Hi\u2028there \u003cb\u003e",
      "created_at": "2026-03-01T09:30:05+08:00"
    },
    {
      "id": "m2",
      "role": "assistant",
      "content": "bad )"
                               "\xEF\xBF\xBD"
                               R"( byte",
      "tool_events": [
        {
          "kind": "doc_read",
          "path": "personal/post/a.md"
        }
      ],
      "model": "qwen",
      "usage": {
        "prompt": 0,
        "completion": 0
      },
      "created_at": "2026-03-01T01:31:00.5-05:30"
    },
    {
      "id": "m3",
      "role": "user",
      "content": "see",
      "images": [
        "/attachments/2026/a.png"
      ],
      "linked_doc": "personal/post/a.md",
      "created_at": "0001-01-01T00:00:00Z"
    }
  ]
}
)";

TEST(ConversationFileTest, GoldenTextAndHash) {
  const conversationFile f = Sample();
  EncodedConversation enc = encodeConversationFileWithHash(f);
  EXPECT_EQ(enc.text, kSampleText);
  EXPECT_EQ(enc.hash, contentHashOf(f));

  // An empty message list is still written, as [], unlike a message's empty images, which are left
  // out.
  conversationFile empty;
  empty.id = "c-2";
  empty.title = "T";
  empty.created_at = empty.updated_at = FileTime("2026-03-01T09:30:05Z");
  EXPECT_EQ(encodeConversationFile(empty), R"({
  "id": "c-2",
  "title": "T",
  "created_at": "2026-03-01T09:30:05Z",
  "updated_at": "2026-03-01T09:30:05Z",
  "messages": []
}
)");
  EXPECT_EQ(contentHashOf(empty), HashContent(R"({"title":"T","messages":[]})"));

  // The hash covers the title and the messages (their times too), not the
  // conversation's id and times.
  conversationFile other = f;
  other.id = "elsewhere";
  other.created_at = other.updated_at = FileTime("2030-01-01T00:00:00Z");
  EXPECT_EQ(contentHashOf(other), enc.hash);
  // One nanosecond later than before, so the hash must see the full precision of a message's time.
  other.messages[0].created_at = FileTime("2026-03-01T09:30:05.000000001+08:00");
  EXPECT_NE(contentHashOf(other), enc.hash);
}

TEST(ConversationFileTest, DecodingReadsWhatEncodingWrites) {
  Result<conversationFile> back = decodeConversationFile(kSampleText);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(encodeConversationFile(*back), kSampleText);
  EXPECT_EQ(back->messages[1].content, "bad \xEF\xBF\xBD byte");
  // The offset is checked apart from the instant: +08:00 must come back as 28800 seconds, not be
  // normalised to UTC.
  EXPECT_EQ(back->messages[0].created_at.offset_seconds, 8 * 3600);
  EXPECT_TRUE(back->messages[1].usage.has_value());
  EXPECT_FALSE(back->messages[0].usage.has_value());
  // Invalid UTF-8 in a file reads as U+FFFD, as it would have been written.
  Result<conversationFile> raw = decodeConversationFile("{\"title\":\"a\xff\"}");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->title, "a\xEF\xBF\xBD");
}

// The usage counts mark the integer limit: 9223372036854775807, the largest signed 64-bit value,
// is read, and one more is refused rather than wrapped or rounded.
TEST(ConversationFileTest, DecodingRefusesWhatGoWouldRefuse) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"id":null,"title":null,"messages":null,"extra":{"x":[1]}})", true},
      {R"({"messages":[{"content":"x","usage":null,"images":null,"tool_events":null}]})", true},
      {R"({"messages":[{"usage":{"prompt":9223372036854775807}}]})", true},
      {"", false},
      {R"([])", false},
      {R"({"title":5})", false},
      {R"({"messages":{}})", false},
      {R"({"messages":["x"]})", false},
      {R"({"messages":[{"images":"a.png"}]})", false},
      {R"({"messages":[{"images":[1]}]})", false},
      {R"({"messages":[{"tool_events":[{"kind":1}]}]})", false},
      {R"({"messages":[{"usage":{"prompt":1.5}}]})", false},
      {R"({"messages":[{"usage":{"prompt":9223372036854775808}}]})", false},
      {R"({"messages":[{"created_at":"yesterday"}]})", false},
      {R"({"created_at":12})", false},
      {R"({"title":"a")", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeConversationFile(c.text).ok(), c.ok) << c.text;
}

// Ids are lower-case hex of fixed width, so comparing them as strings follows their numeric order.
// The strict comparison also rules out duplicates, and the empty `last` lets the first id pass.
TEST(ConversationFileTest, NewIDsAreVersion7AndIncrease) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string last;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = newUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_GT(id, last);
    last = id;
  }
}

}  // namespace
}  // namespace qel
