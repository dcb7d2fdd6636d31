// Every route of the table, sent a table of odd inputs in process: no reply
// is a server fault, and every refusal is a JSON text in the request's
// language that names no folder of the machine and carries no system text.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/localsecret_fake.h"
#include "common/test_support.h"
#include "models/db.h"
#include "router/router.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

using json = nlohmann::json;

const std::string kToken(64, 'f');

// The members the routes read, from the query or from a JSON body.
const char* const kMembers[] = {
    "path",       "rel_path",    "name",    "new_name",      "src",         "dst_dir",
    "target",     "targets",     "parent",  "dir",           "id",          "q",
    "month",      "kind",        "type",    "content",       "tags",        "names",
    "refs",       "href",        "key",     "word",          "regex",       "conversation_id",
    "limit",      "from",        "to",      "base_revision", "revision",    "data",
    "locale",     "mode",        "model",   "message",       "case",        "all",
    "suggestion", "instruction", "patch",   "sub_dir",       "current_doc", "label",
    "provider",   "base",        "proposed"};

// One odd input: the same value in every member (query and JSON body), or
// a raw body as it stands.
struct Case {
  const char* name;
  std::optional<json> value;                                    // every member set to it
  std::string raw_body;                                         // used when value is empty
  std::string query_value;                                      // every query member; empty: none
  std::vector<std::pair<std::string, std::string>> query = {};  // and these, in place of theirs
};

std::vector<Case> Cases() {
  const std::string long_name = std::string(300, 'n') + ".md";
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  deep += "x.md";
  const std::string bad_utf8 = "personal/post/\xff\xfe.md";
  const std::string nul = std::string("personal/post/a", 15) + std::string(1, '\0') + "b.md";
  return {
      {"no body", std::nullopt, "", ""},
      {"empty object", std::nullopt, "{}", ""},
      {"not JSON", std::nullopt, "{\"path\": ", ""},
      {"a list, not an object", std::nullopt, "[1,2,3]", ""},
      {"empty strings", json(""), "", ""},
      {"numbers", json(123), "", "123"},
      {"huge number", std::nullopt, R"({"path":1e999,"id":18446744073709551616,"limit":-99999999999999999999})",
       "18446744073709551616"},
      {"negative", json(-1), "", "-1"},
      {"lists", json::array({1, "x"}), "", ""},
      {"objects", json::object({{"a", 1}}), "", ""},
      {"booleans", json(true), "", "true"},
      {"nulls", json(nullptr), "", ""},
      {"invalid UTF-8", std::nullopt, "{\"path\":\"" + bad_utf8 + "\",\"name\":\"\xc3\",\"q\":\"\xff\"}", bad_utf8},
      {"escaped lone surrogate", std::nullopt, R"({"path":"\ud800.md","name":"\udfff","q":"\ud800"})", ""},
      {"parent path", json("../x.md"), "", "../x.md"},
      {"deeper parent path", json("personal/../../x"), "", "personal/../../x"},
      {"absolute path", json("/abs/x.md"), "", "/abs/x.md"},
      {"folder as file", json("personal/post/dir.md"), "", "personal/post/dir.md"},
      {"file as folder", json("personal/post/a.md/x.md"), "", "personal/post/a.md/x.md"},
      {"an existing file", json("personal/post/a.md"), "", "personal/post/a.md"},
      {"an existing folder", json("personal/post"), "", "personal/post"},
      {"a dangling link", json("personal/post/gone.md"), "", "personal/post/gone.md"},
      {"a folder whose name ends in .md, below", json("personal/post/dir.md/x.md"), "", "personal/post/dir.md/x.md"},
      {"very long name", json(long_name), "", long_name},
      {"deep path", json(deep), "", deep},
      {"NUL byte", json(nul), "", nul},
      {"duplicate members", std::nullopt, R"({"path":"personal/post/a.md","path":"../x","name":"a","name":7})", ""},
      {"a month out of range", json("2026-13"), "", "9999-99"},
      {"invalid UTF-8 as a pattern", std::nullopt, "", "x", {{"q", "\xff("}, {"regex", "true"}, {"case", "true"}}},
      {"invalid UTF-8 as a word", std::nullopt, "", "x", {{"q", "a\xc3"}, {"word", "true"}}},
  };
}

class RoutesFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_.MakeCurrent();  // the handlers take the current vault's database, as at run time
    RouterOptions options;
    options.AccessToken = kToken;
    options.Version = "0.0.0";
    options.Assets = FileTree::OnDisk(std::string(QEL_SOURCE_DIR) + "/static");
    router_ = SetupRouter(options);
    Plant();
  }

  // The items the cases name: a note, a folder whose name ends in .md, a
  // dangling link; made again before each request, which may have moved
  // or removed them.
  void Plant() {
    namespace fs = std::filesystem;
    fs::create_directories(vault_.Full("personal/post/dir.md"));
    fs::create_directories(vault_.Full("personal/post/sub"));
    if (!fs::exists(vault_.Full("personal/post/a.md"))) std::ofstream(vault_.Full("personal/post/a.md")) << "# a\n";
    std::error_code ec;
    if (!fs::is_symlink(vault_.Full("personal/post/gone.md"), ec)) {
      fs::create_symlink(vault_.Full("personal/post/nowhere.md"), vault_.Full("personal/post/gone.md"), ec);
    }
  }

  static Request Make(const Route& route, const Case& c, const std::string& locale) {
    Request req;
    req.method = route.method;
    req.path = route.tree ? route.path + "x/../y.md" : route.path;
    req.target = req.path;
    req.headers.emplace("Host", "127.0.0.1");
    req.headers.emplace("Cookie", "qel_token=" + kToken);
    req.headers.emplace("Accept-Language", locale);
    if (c.value) {
      json body = json::object();
      for (const char* m : kMembers) body[m] = *c.value;
      req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
      req.headers.emplace("Content-Type", "application/json");
    } else {
      req.body = c.raw_body;
      if (!req.body.empty()) req.headers.emplace("Content-Type", "application/json");
    }
    if (!c.query_value.empty()) {
      for (const char* m : kMembers) {
        bool replaced = false;
        for (const auto& [name, value] : c.query) replaced |= name == m;
        if (!replaced) req.query.emplace(m, c.query_value);
      }
      for (const auto& [name, value] : c.query) req.query.emplace(name, value);
    }
    return req;
  }

  FakeLocalSecrets secrets_;
  TestVault vault_;
  std::shared_ptr<Router> router_;
};

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool HasHan(const std::string& s) {
  // U+4E00..U+9FFF encode as E4 B8 80 .. E9 BF BF.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xE4 && b <= 0xE9) return true;
  }
  return false;
}

TEST_F(RoutesFuzzTest, NoOddInputIsAServerFault) {
  // Routes that switch the vault to a machine path or start desktop
  // programs are not sent guessed paths.
  const std::set<std::string> skipped = {"/api/setup/vault", "/api/setup/open",   "/api/setup/sample",
                                         "/api/reveal",      "/api/vault/reveal", "/api/open-file"};
  const std::string machine = std::filesystem::path(vault_.root()).parent_path().string();
  const std::vector<Case> cases = Cases();
  size_t sent = 0;
  for (const Route& route : RouteTable(router_->options())) {
    if (route.group == RouteGroup::kStatic || skipped.contains(route.path)) continue;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string locale = i % 2 == 0 ? "en-US" : "zh-CN";
      SCOPED_TRACE(route.method + " " + route.path + ": " + c.name + " (" + locale + ")");
      Plant();
      Request req = Make(route, c, locale);
      const Response res = router_->Handle(req);
      ++sent;
      // A model call with no model configured is the setup's fault, not the
      // request's: that reply is a 500 of its own code.
      const bool no_model = res.status == 500 && res.body.find(R"("code":"ai_config_required")") != std::string::npos;
      if (!no_model) EXPECT_LT(res.status, 500) << res.body;
      // The attachment tree and the pages answer as a browser expects.
      if (res.status < 400 || res.stream || res.chunked || route.group != RouteGroup::kApi) continue;
      const json body = json::parse(res.body, nullptr, false);
      if (!(body.is_object() && body.contains("error") && body["error"].is_string())) {
        ADD_FAILURE() << "not a JSON error: " << res.body;
        continue;
      }
      const std::string text = body["error"].get<std::string>();
      // A language the page cannot be set to is told in a text that is
      // the same in both.
      if (text == "Unsupported locale") continue;
      EXPECT_EQ(text.find(machine), std::string::npos) << text;
      for (const char* system : {"no such file", "not a directory", "file exists", "is a directory", "lstat ",
                                 "directory not empty", "errno", "permission denied"}) {
        EXPECT_EQ(Lower(text).find(system), std::string::npos) << text;
      }
      if (locale == "en-US") {
        EXPECT_FALSE(HasHan(text)) << text;
      } else {
        EXPECT_TRUE(HasHan(text)) << text;
      }
    }
  }
  EXPECT_GT(sent, 1000u);
}

}  // namespace
}  // namespace qel
