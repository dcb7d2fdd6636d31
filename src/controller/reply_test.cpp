/*
 * Checks two promises of the reply helpers: the direct reader of body members agrees with the full
 * JSON decoder or declines, and failures leave with the right status and without the machine's
 * folders. The first two tests run over tables of cases, with FullRead supplying the reference
 * answer for the reader. The last one needs an open vault, since the folder to cut is taken from
 * the current session.
 */
#include "controller/reply.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/fileio.h"
#include "localize/catalog.h"
#include "service/vault/test_vault.h"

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
  // BindText leaves text empty for an absent member as well as for "", so presence is tested
  // separately to tell nullopt from an empty text. Testing contains first also keeps body[key]
  // from inserting the key.
  if (body.contains(key) && !body[key].is_null()) *out = text;
  return true;
}

// Each case says whether the direct reader must answer. Where it must, both members are compared
// with the full decoder; where it must decline, nothing but the false is checked, since some of
// those bodies are valid and others are not.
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
    // Names the body in a failure message, as the cases carry no label of their own.
    SCOPED_TRACE(c.body);
    Request req;
    req.body = c.body;
    std::optional<std::string> direct[2];
    // An ASSERT leaves the test at once, so a wrong answer here also ends the remaining cases.
    ASSERT_EQ(ReadTextMembers(req, kKeys, direct), c.direct);
    if (!c.direct) continue;
    std::optional<std::string> path, content;
    ASSERT_TRUE(FullRead(req, "path", &path));
    ASSERT_TRUE(FullRead(req, "content", &content));
    EXPECT_EQ(direct[0], path);
    EXPECT_EQ(direct[1], content);
  }
}

// The failures of the request take their 4xx, a full disk its 507, and
// the server's own failures keep the route's status.
TEST(FailureStatusTest, ClientFaultsAndAFullDiskLeaveThe5xx) {
  // Several rows pin the order of the tests in FailureStatus. The too-long name has no row in the
  // client fault table, so its 400 must come from the bad path check. ENOENT alone stays 500,
  // because a 404 needs one of the listed ids. The last row has an id listed as 404, yet keeps the
  // 400 it came with.
  const struct {
    const char* what;
    Error err;
    int status;
    int want;
  } cases[] = {
      {"name too long", catalog::NewError("service.error.name_is_too_long_at_most_255_bytes_5cb2c7"), 500, 400},
      {"missing, wrapped",
       catalog::Errorf("service.error.could_not_read_file_information_w_75a84d",
                       catalog::Errorf("service.error.file_does_not_exist_s_a1663a", "personal/post/a.md")),
       500, 404},
      {"folder not empty", catalog::NewError("service.error.folders_are_not_empty_please_remove_or_delete_co_ccb272"),
       500, 409},
      {"over the size limit", catalog::Errorf("service.error.mind_map_data_exceeds_the_d_mb_limit_fc4cf7", 20), 500,
       413},
      {"disk full", Errorf("write x: %w", ErrnoError("write /v/personal/post/a.md", ENOSPC)), 500, 507},
      {"quota", ErrnoError("write /v/a.md", EDQUOT), 500, 507},
      {"another errno", ErrnoError("open /v/a.md", ENOENT), 500, 500},
      {"the server's own", Error::New("database is locked"), 500, 500},
      {"a 4xx stays", catalog::NewError("service.error.folder_does_not_exist_1b4e52"), 400, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureStatus(c.err, c.status), c.want) << c.what;
  }
}

// A full disk reads as such, naming the file inside the vault only.
TEST(FailureStatusTest, AFullDiskNamesNoFolderOfTheMachine) {
  TestVault vault;
  // WithoutVaultRoot reads the current session, so without this step the folder would stay in the
  // text.
  vault.MakeCurrent();
  const std::string file = vault.paths().DocumentDir + "/personal/post/a.md";
  const Error err = Errorf("write doc: %w", ErrnoError("write " + file, ENOSPC));
  // The cut follows the translation, so it has to hold in both wordings.
  for (const char* lang : {"en-US", "zh-CN"}) {
    Request req;
    req.headers.emplace("Accept-Language", lang);
    const Response res = DetailReply(req, 500, "api.error.could_not_save_the_document_6b505b", err);
    EXPECT_EQ(res.status, 507);
    const std::string text = json::parse(res.body)["error"].get<std::string>();
    // Both halves are needed: the root must be gone, and the part inside the vault must remain so
    // that the reader still learns which file failed.
    EXPECT_EQ(text.find(vault.root()), std::string::npos) << text;
    EXPECT_NE(text.find("personal/post/a.md"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qel
