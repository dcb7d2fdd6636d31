#include "controller/reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel {
namespace {

using json = nlohmann::json;

// What the full decoder makes of member `key`: false when the body or the
// member does not bind, else the text (nullopt for absent or null).
bool FullRead(const Request& req, const char* key, std::optional<std::string>* out) {
  json body;
  if (!ParseBodyObject(req, &body)) return false;
  out->reset();
  std::string text;
  if (!BindText(body, key, text)) return false;
  if (body.contains(key) && !body[key].is_null()) *out = text;
  return true;
}

TEST(ReadTextMembersTest, GivesWhatTheFullDecoderGivesOrStepsAside) {
  const struct {
    std::string body;
    bool direct;  // read straight from the text
  } cases[] = {
      {R"({"path":"a.md","content":"# T\n\tline \"q\" \\ \/ \b\f\r"})", true},
      {R"( {"content": "", "path": null, "other": [1.5e3, {"x": true}]} )", true},
      {R"({"path":"a.md","path":"b.md","content":"中文 text"})", true},  // the last one counts
      {R"({"path":"a.md"})", true},
      {R"({"path":"a.md","content":"\u00e9"})", false},
      {R"({"path":"a.md","content":"x","other":"\ud800"})", false},  // refused in full
      {"{\"path\":\"a.md\",\"content\":\"bad \xff byte\"}", false},
      {"{\"path\":\"a.md\",\"content\":\"\xED\xA0\x80\"}", false},  // an encoded surrogate
      {R"({"path":"a.md","content":7})", false},
      {R"({"path":["a.md"],"content":"x"})", false},
      {R"({"path":"a.md","content":"x"} trailing)", false},
      {R"(["path","a.md"])", false},
      {"\xEF\xBB\xBF{\"path\":\"a.md\",\"content\":\"x\"}", false},
      {R"({"path":"a.md","content":"unterminated})", false},
  };
  constexpr std::string_view kKeys[] = {"path", "content"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request req;
    req.body = c.body;
    std::optional<std::string> direct[2];
    ASSERT_EQ(ReadTextMembers(req, kKeys, direct), c.direct);
    if (!c.direct) continue;
    std::optional<std::string> path, content;
    ASSERT_TRUE(FullRead(req, "path", &path));
    ASSERT_TRUE(FullRead(req, "content", &content));
    EXPECT_EQ(direct[0], path);
    EXPECT_EQ(direct[1], content);
  }
}

}  // namespace
}  // namespace qel
