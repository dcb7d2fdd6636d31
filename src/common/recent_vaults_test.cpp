#include "common/recent_vaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/configdir.h"
#include "common/fileio.h"
#include "common/pathutil.h"
#include "common/test_support.h"
#include "common/vault_paths.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class RecentVaultsTest : public ::testing::Test {
 protected:
  ScopedTempDir tmp_{"qel_recent"};
  fs::path dir_{tmp_.path()};
  ScopedEnv config_home_{"QEL_CONFIG_HOME", tmp_.path()};
  ScopedEnv vault_env_{"QEL_VAULT", std::nullopt};

  std::vector<std::string> Paths() {
    auto list = RecentVaults();
    EXPECT_TRUE(list.ok());
    std::vector<std::string> out;
    for (const auto& v : *list) out.push_back(v.path);
    return out;
  }
  std::string FileText() {
    std::ifstream in(RecentVaultsPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RecentVaultsTest, RecordingMovesToFrontKeepsNameAndCapsTheList) {
  EXPECT_TRUE(RecentVaults()->empty());
  for (int i = 0; i < 3; ++i) RecordVaultUse("/v/" + std::to_string(i));
  ASSERT_TRUE(SetVaultName("/v/0", "Zero").ok());
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/v/2", "/v/1", "/v/0"}));
  RecordVaultUse("/v/0");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/v/0", "/v/2", "/v/1"}));
  EXPECT_EQ(RecentVaults()->front().name, "Zero");
  EXPECT_FALSE(RecentVaults()->front().last_opened.empty());
  for (int i = 3; i < 12; ++i) RecordVaultUse("/v/" + std::to_string(i));
  auto paths = Paths();
  ASSERT_EQ(paths.size(), kMaxRecentVaults);
  EXPECT_EQ(paths.front(), "/v/11");
  EXPECT_EQ(paths.back(), "/v/0");  // /v/2 and /v/1, the oldest, dropped out

  // Two spellings that differ in case are two vaults.
  RecordVaultUse("/V/11");
  EXPECT_EQ(Paths()[0], "/V/11");
  EXPECT_EQ(Paths()[1], "/v/11");

  // The file: two-space indent, no final line end, mode 0644, no "name" key
  // for unnamed entries.
  std::string text = FileText();
  EXPECT_EQ(text.substr(0, 6), "[\n  {\n");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("\"name\": \"\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(RecentVaultsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RecentVaultsTest, NamesAndDisplayNames) {
  EXPECT_EQ(VaultDisplayName(""), "");
  EXPECT_EQ(VaultDisplayName("/x/notes"), "notes");
  ASSERT_TRUE(SetVaultName("/x/notes", "My Notes").ok());  // not listed: added in front
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/x/notes"}));
  EXPECT_EQ(VaultDisplayName("/x/notes"), "My Notes");
  ASSERT_TRUE(SetVaultName("/x/notes", "notes").ok());  // the folder's own name clears it
  EXPECT_EQ(RecentVaults()->front().name, "");
  EXPECT_EQ(VaultDisplayName("/x/notes"), "notes");
  // Forgetting an unlisted root rewrites the list unchanged.
  ASSERT_TRUE(ForgetVault("/nowhere").ok());
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/x/notes"}));
  ASSERT_TRUE(ForgetVault("/x/notes").ok());
  EXPECT_TRUE(Paths().empty());
  EXPECT_EQ(FileText(), "[]");
}

TEST_F(RecentVaultsTest, ABrokenFileFailsReadersAndIsReplacedByTheNextUse) {
  ASSERT_TRUE(EnsureDir(dir_.string() + "/qel").ok());
  for (const char* bad : {"not json", "{\"path\": 1}", "[{\"path\": 5}]"}) {
    std::ofstream(RecentVaultsPath()) << bad;
    auto list = RecentVaults();
    ASSERT_FALSE(list.ok()) << bad;
    EXPECT_EQ(list.error().message().rfind("parse recent vaults file: ", 0), 0u) << list.error().message();
    EXPECT_FALSE(SetVaultName("/a", "A").ok());
    EXPECT_FALSE(ForgetVault("/a").ok());
    EXPECT_EQ(FileText(), bad);  // untouched by the failed writers
  }
  RecordVaultUse("/a");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/a"}));
}

TEST_F(RecentVaultsTest, APathThatIsNotUTF8DoesNotBreakTheWriter) {
  RecordVaultUse(std::string("/v/bad\xff\xfe"));
  auto list = RecentVaults();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // Each invalid byte becomes U+FFFD, as the JSON writer has always done.
  EXPECT_EQ(list->front().path, "/v/bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The start-up root, recorded as the command line records it once the
// vault has opened.
Result<std::string> ResolveVaultRoot(std::string_view flag_value) {
  Result<ChosenVault> chosen = ChooseVaultRoot(flag_value);
  if (!chosen.ok()) return chosen.error();
  if (chosen->named) RecordVaultUse(chosen->root);
  return chosen->root;
}

TEST_F(RecentVaultsTest, ResolveOrder) {
  // Nothing at all (the test's working folder has no `document` folder).
  if (!IsDir(JoinPath(ProjectRoot(), "document"))) {
    auto none = ResolveVaultRoot("");
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().message().find("no vault specified"), std::string::npos);
  }
  // The flag wins over QEL_VAULT, and only the flag's root is recorded.
  std::optional<ScopedEnv> env;
  env.emplace("QEL_VAULT", "/env/vault");
  EXPECT_EQ(*ResolveVaultRoot("/flag/vault/"), "/flag/vault");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/flag/vault"}));
  EXPECT_EQ(*ResolveVaultRoot(""), "/env/vault");
  env.reset();
  // Then the newest recent entry, unrecorded.
  EXPECT_EQ(*ResolveVaultRoot(""), "/env/vault");
  EXPECT_EQ(Paths().size(), 2u);
}

}  // namespace
}  // namespace qel
