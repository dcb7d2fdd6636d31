/*
 * Tests the cleaning of vault names and the routes that open, set up or sample a vault, calling
 * the handlers directly and checking status, JSON body, the open vault and the head of the recent
 * list. Each fixture test starts with vault a open, while b is just a path until something opens
 * or locks it. The window hooks outlive a test, so they are cleared after each one. Config folder
 * and locale variables are redirected too, and with these settings a request without a language
 * header is answered in Chinese.
 */
#include "controller/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/recent_vaults.h"
#include "common/samplevault.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "models/uiconfig.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault.h"
#include "service/vault/vault_test_util.h"
#include "service/vault/vaultswitch.h"

namespace qel {
namespace {

using json = nlohmann::json;

TEST(SanitizeVaultNameTest, DropsControlsTrimsAndCuts) {
  const std::string sixty(60, 'x');
  // Sixty characters of three UTF-8 bytes each, 180 bytes in all: a limit counted in bytes would
  // cut this string, one counted in code points keeps it whole.
  const std::string zh60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "库";
    return s;
  }();
  struct Case {
    // These are std::string and not char pointers so that the case with an embedded NUL keeps its
    // three bytes. Some literals below are split after a hex escape because a following b or c is
    // a hex digit and would be read as part of it.
    std::string in, want;
  } cases[] = {
      {"  My Vault  ", "My Vault"},
      {"a\tb\nc\rd", "abcd"},
      {std::string("x\0y", 3) + "\x7f", "xy"},
      {"a\xc2\x80"
       "b\xc2\x9f"
       "c",
       "abc"},                           // U+0080, U+009F
      {"\xc2\xa0name\xc2\xa0", "name"},  // U+00A0 is kept inside, trimmed at the ends
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {" \t\x01\n ", ""},
      {sixty + "yyyyyyyyyy", sixty},
      {std::string(59, 'x') + " yyyyy", std::string(59, 'x')},  // cut, then trimmed again
      {zh60 + "多出来的", zh60},                                // code points, not bytes
      {"bad\xff"
       "byte",
       "bad\xff"
       "byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeVaultName(c.in), c.want) << c.in;
}

// Holds a vault's lock through its own open file, as another process would.
class ForeignHolder {
 public:
  // Creates the folder and lock file itself, so a vault can be held before it was ever opened.
  explicit ForeignHolder(const std::string& root) {
    std::filesystem::create_directories(root + "/.qel");
    fd_ = ::open((root + "/.qel/qel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Zeroed because an open-file-description lock requires l_pid to be 0.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // An OFD lock belongs to the open file and not to the process, so it conflicts with a lock
    // taken through another descriptor even inside this test. F_OFD_SETLK does not wait: if the
    // byte is taken, locked() stays false.
    locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  ~ForeignHolder() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

class SetupRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = tmp_.Sub("a");
    b_ = tmp_.Sub("b");
    ASSERT_TRUE(OpenVaultAt(a_).ok());
  }
  // The tests' hooks capture local variables by reference, so one left installed would refer to
  // dead objects in the next test.
  void TearDown() override {
    CloseVault();
    SetBlockedVault("");
    OpenVaultWindowHook = nullptr;
    FocusVaultWindowHook = nullptr;
    BeforeVaultSwitchHook = nullptr;
    AfterVaultSwitchHook = nullptr;
  }

  static Request Post(const json& body, const std::string& accept_language = "") {
    Request req;
    req.method = "POST";
    req.body = body.dump();
    if (!accept_language.empty()) req.headers.emplace("Accept-Language", accept_language);
    return req;
  }
  static json Body(const Response& res) { return json::parse(res.body); }
  // An unreadable list and an empty one both give an empty string, which matches no vault path.
  static std::string FirstRecent() {
    auto list = RecentVaults();
    return list.ok() && !list->empty() ? list->front().path : std::string();
  }
  // Loads the config and changes one field, so other saved settings survive.
  static void PreferNewWindow(bool on) {
    UIConfig cfg = LoadUIConfig(UIConfigPath());
    cfg.Desktop.OpenVaultInNewWindow = on;
    ASSERT_TRUE(SaveUIConfig(UIConfigPath(), cfg).ok());
  }

  // Declared before config_, whose initializer uses it; destruction runs in reverse, so the
  // environment is restored before the folder object goes.
  ScopedTempDir tmp_{"qel_setup"};
  ScopedEnv config_{"QEL_CONFIG_HOME", tmp_.Sub("config")};
  // LC_ALL and LC_MESSAGES outrank LANG in the usual locale lookup, so they get no value and LANG
  // alone decides.
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", "C"};
  std::string a_, b_;
  StubbedBootVaults vaults_;
};

TEST_F(SetupRoutesTest, HeldVaultIsFocusedThroughTheHookOrRefused) {
  ForeignHolder holder(b_);
  ASSERT_TRUE(holder.locked());

  // No focus hook is installed yet, so a held vault can only be refused.
  Response res = HandleOpenVault(Post({{"path", b_}}));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res)["error"], "该资料库已在其它窗口/进程中打开，请先关闭后再试");

  std::vector<std::string> asked;
  // Fails on the first call and succeeds on the second, covering both outcomes with one hook.
  FocusVaultWindowHook = [&](const std::string& root) {
    asked.push_back(root);
    return asked.size() == 1 ? Error::New("no answer") : Error();
  };
  res = HandleOpenVault(Post({{"path", b_}}, "en-US"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res)["error"],
            "This vault is open in another window or process. Close it there and try again.");
  // A refused open leaves the recent list alone; the focused one below moves b to its head,
  // although this process keeps a open.
  EXPECT_EQ(FirstRecent(), a_);

  res = HandleOpenVault(Post({{"path", b_}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), json({{"opened", true}, {"message", "已切换到该仓库的窗口"}}));
  EXPECT_EQ(asked, (std::vector<std::string>{b_, b_}));
  EXPECT_EQ(FirstRecent(), b_);
  EXPECT_EQ(VaultRoot(), a_);
}

TEST_F(SetupRoutesTest, NewWindowPreferenceStartsAnInstanceAndKeepsThisVault) {
  std::vector<std::string> started;
  // The first start succeeds, the second fails.
  OpenVaultWindowHook = [&](const std::string& root) {
    started.push_back(root);
    return started.size() == 1 ? Error() : Error::New("exec failed");
  };
  PreferNewWindow(true);

  Response res = HandleOpenVault(Post({{"path", b_}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), json({{"opened", true}}));
  EXPECT_EQ(VaultRoot(), a_);
  EXPECT_EQ(FirstRecent(), b_);

  res = HandleOpenVault(Post({{"path", tmp_.Sub("c")}}, "en-US"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res)["error"], "Failed to open new window: exec failed");
  EXPECT_EQ(FirstRecent(), tmp_.Sub("c"));  // recorded before the hook ran
  EXPECT_EQ(started.size(), 2u);

  // With the preference off the same hook is not used: the switch is in place.
  PreferNewWindow(false);
  res = HandleOpenVault(Post({{"path", b_}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(VaultRoot(), b_);
}

TEST_F(SetupRoutesTest, InPlaceSwitchRunsTheWindowHooksAroundIt) {
  std::vector<std::string> seen;  // the open vault as each hook saw it
  BeforeVaultSwitchHook = [&] { seen.push_back("before " + VaultRoot()); };
  AfterVaultSwitchHook = [&] { seen.push_back("after " + VaultRoot()); };

  Response res = HandleOpenVault(Post({{"path", b_}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), json({{"opened", true}, {"switched", true}, {"vault", b_}}));
  // The first hook still sees the old vault, the second already the new one.
  EXPECT_EQ(seen, (std::vector<std::string>{"before " + a_, "after " + b_}));

  // A target that cannot be opened: 500, the old vault is back, no "after".
  const std::string file = tmp_.Sub("plain-file");
  std::ofstream(file) << "x";
  seen.clear();
  res = HandleOpenVault(Post({{"path", file}}));
  EXPECT_EQ(res.status, 500);
  // Only the prefix is compared, since the detail after it depends on the underlying error.
  EXPECT_EQ(Body(res)["error"].get<std::string>().rfind("打开资料库失败：", 0), 0u) << res.body;
  EXPECT_EQ(seen, (std::vector<std::string>{"before " + b_}));
  EXPECT_EQ(VaultRoot(), b_);
}

TEST_F(SetupRoutesTest, FirstVaultOfAProcessWithoutOne) {
  Response res = HandleSetupVault(Post({{"path", b_}}));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res)["error"], "资料库已配置，切换仓库请走「打开仓库」");

  // From here on the process has no vault, the one state in which the setup route does not refuse
  // outright.
  CloseVault();
  ForeignHolder holder(b_);
  res = HandleSetupVault(Post({{"path", b_}}));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res)["error"], "该资料库已在其它进程中打开");
  // Without an open vault the open route gives the setup route's refusal, not the one about
  // another window.
  res = HandleOpenVault(Post({{"path", b_}}, "en-US"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res)["error"], "This vault is open in another process");

  const std::string file = tmp_.Sub("plain-file");
  std::ofstream(file) << "x";
  res = HandleSetupVault(Post({{"path", file}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res)["error"].get<std::string>().rfind("初始化资料库失败：", 0), 0u) << res.body;
  EXPECT_EQ(VaultRoot(), "");

  // Outer blanks and the trailing slash are dropped: " a/ " opens and reports a.
  res = HandleSetupVault(Post({{"path", " " + a_ + "/ "}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), json({{"vault", a_}}));
  EXPECT_EQ(VaultRoot(), a_);
}

TEST_F(SetupRoutesTest, CreatedIsCarriedByEveryOutcomeOfTheSampleRoute) {
  // This build's map holds no tree for the locale: nothing can be laid down.
  Response res = HandleOpenSampleVault(Post({{"locale", "en-US"}}), {});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Body(res)["error"], ErrNoSampleVault.message());

  // A folder already there is not laid down again, and it gets its name.
  const std::string en = SampleVaultRootForLocale("en-US");
  std::filesystem::create_directories(en);
  res = HandleOpenSampleVault(Post({{"locale", "en-US"}}), {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res), json({{"opened", true}, {"switched", true}, {"vault", en}, {"created", false}}));
  EXPECT_EQ(VaultDisplayName(en), "Sample Vault");
  // The posted locale picks the sample, not the language of the reply: with no header the message
  // is Chinese although en-US was asked for.
  res = HandleOpenSampleVault(Post({{"locale", "en-US"}}), {});
  EXPECT_EQ(Body(res), json({{"opened", false}, {"message", "这就是当前打开的仓库"}, {"created", false}}));
}

TEST_F(SetupRoutesTest, ShownNamesFollowSavedLocaleThenHeaderThenSystem) {
  const std::string zh = SampleVaultRootForLocale("zh-CN");
  // The stored name differs from both expected ones, so the checks below prove that the shown name
  // is looked up by language.
  ASSERT_TRUE(SetVaultName(zh, "示例仓库").ok());
  auto name = [&](const std::string& header) {
    Request req;
    if (!header.empty()) req.headers.emplace("Accept-Language", header);
    return SetupVaultDisplayName(req, zh);
  };
  EXPECT_EQ(name(""), "中文示例");
  // en-GB comes first and has the default weight 1 against 0.5 for zh.
  EXPECT_EQ(name("en-GB,zh;q=0.5"), "Chinese Sample");
  {
    ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(name(""), "Chinese Sample");
  }
  UIConfig cfg;
  cfg.Locale = "zh-CN";
  ASSERT_TRUE(SaveUIConfig(UIConfigPath(), cfg).ok());
  // The saved locale wins over a header that asks for English.
  EXPECT_EQ(name("en-US"), "中文示例");
  EXPECT_EQ(SetupVaultDisplayName(Request(), ""), "");
}

}  // namespace
}  // namespace qel
