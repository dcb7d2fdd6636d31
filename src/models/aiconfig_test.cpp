#include "models/aiconfig.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "common/localsecret.h"
#include "common/localsecret_fake.h"

namespace qel {
namespace {

class AIConfigFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return secrets_.ConfigDir() + "/ai_config.yml"; }
  void Put(const std::string& text) {
    ASSERT_FALSE(EnsureDir(secrets_.ConfigDir(), 0700));
    ASSERT_FALSE(WriteFileAtomic(Path(), text));
  }
  std::string Text() const { return ReadFile(Path()).value(); }
  std::string Sealed(const std::string& plain) {
    return SealLocalSecret(plain, kAIKeySecretPurpose).value();
  }

  FakeLocalSecrets secrets_;
};

TEST_F(AIConfigFileTest, PlainKeysAreSealedOnLoad) {
  Put("keys:\n  - id: k1\n    base: https://a\n    key: sk-plain\napi_key: sk-flat\nmodel: m\n");
  Result<AIConfig> cfg = LoadAIConfig(Path());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_FALSE(cfg->HasUnavailableSecrets());
  EXPECT_EQ(cfg->doc["keys"][0]["key"].as<std::string>(), "sk-plain");
  EXPECT_EQ(cfg->doc["api_key"].as<std::string>(), "sk-flat");
  const std::string text = Text();
  EXPECT_EQ(text.find("sk-plain"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-flat"), std::string::npos) << text;
  EXPECT_NE(text.find("model: m"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading again opens the sealed values and writes nothing.
  Result<AIConfig> again = LoadAIConfig(Path());
  EXPECT_EQ(again->doc["keys"][0]["key"].as<std::string>(), "sk-plain");
  EXPECT_EQ(Text(), text);
}

TEST_F(AIConfigFileTest, ValuesOfAnotherDeviceStayLockedAndAreWrittenBack) {
  std::string foreign;
  {
    FakeLocalSecrets other("another-machine");
    foreign = SealLocalSecret("sk-elsewhere", kAIKeySecretPurpose).value();
  }
  Put("api_key: " + foreign + "\nvision_api_key: enc:v9:zzz\n");
  const std::string before = Text();
  Result<AIConfig> cfg = LoadAIConfig(Path());
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->HasUnavailableSecrets());
  EXPECT_EQ(cfg->doc["api_key"].as<std::string>(), "");
  EXPECT_EQ(Text(), before);  // not rewritten
  const std::string copy = secrets_.ConfigDir() + "/copy.yml";
  ASSERT_FALSE(SaveAIConfig(copy, *cfg));
  Result<std::string> saved = ReadFile(copy);
  EXPECT_NE(saved->find(foreign), std::string::npos) << *saved;
  EXPECT_NE(saved->find("enc:v9:zzz"), std::string::npos);
}

TEST_F(AIConfigFileTest, MissingOrBrokenFilesLoadEmpty) {
  EXPECT_TRUE(LoadAIConfig(Path()).ok());
  Put("keys: [unclosed\n");
  Result<AIConfig> cfg = LoadAIConfig(Path());
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->HasUnavailableSecrets());
  EXPECT_EQ(Text(), "keys: [unclosed\n");
}

TEST_F(AIConfigFileTest, ClearAISecretsRemovesEveryKeyAndKeepsTheRest) {
  EXPECT_FALSE(ClearAISecrets(Path()));  // missing: nothing to do
  EXPECT_FALSE(FileExists(Path()));

  Put("keys:\n  - id: k1\n    base: https://a\n    key: " + Sealed("sk-1") +
      "\n  - id: k2\n    key: sk-2\nslots:\n  chat:\n    key_id: k1\napi_key: sk-flat\n"
      "vision_api_key: sk-v\nunknown_member: kept\n");
  ASSERT_FALSE(ClearAISecrets(Path()));
  const std::string text = Text();
  for (const char* gone : {"sk-2", "sk-flat", "sk-v", "enc:v2:", "api_key", "key: "}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
  }
  for (const char* kept : {"unknown_member: kept", "id: k1", "base: https://a", "key_id: k1"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " not in\n" << text;
  }

  Put("# only a comment\n");
  EXPECT_FALSE(ClearAISecrets(Path()));
  EXPECT_EQ(Text(), "# only a comment\n");
  Put("keys: [unclosed\n");
  EXPECT_TRUE(ClearAISecrets(Path()));
}

}  // namespace
}  // namespace qel
