/*
 * Checks loading, saving and clearing of ai_config.yml against real files in a configuration
 * folder supplied by a fake secret environment. A typical test writes a file text, loads it
 * through the fixture, examines the slots and bindings, and then reads the file again to see
 * whether and how it was rewritten. Log lines are captured for the whole test, so key text can be
 * looked for in the log as well as in the file. Values from another machine are made by installing
 * a second fake environment for a moment, and write failures by a file system override.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.h"
#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/localsecret.h"
#include "common/localsecret_fake.h"
#include "common/logger.h"
#include "models/aiconfig.h"

namespace qel {
namespace {

namespace b = preset_base;

// The secret environment provides both the sealing and the folder that holds the file, so a test
// can load, save and load again under one machine identity. Load reports a failure and then
// returns an empty config, which lets the remaining checks of the test run.
class AIConfigFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return secrets_.ConfigDir() + "/ai_config.yml"; }
  void Put(const std::string& text) {
    // An Error converts to true when something failed, so ASSERT_FALSE here means success; the
    // same reading applies to the save and clear calls below.
    ASSERT_FALSE(EnsureDir(secrets_.ConfigDir(), 0700));
    ASSERT_FALSE(WriteFileAtomic(Path(), text));
  }
  // A file that is missing or cannot be read gives an empty string.
  std::string Text() const { return ReadFile(Path()).value_or(""); }
  AIConfig Load() {
    Result<AIConfig> cfg = LoadAIConfig(Path());
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : AIConfig{};
  }
  // No key text is in the file, nor in any line logged meanwhile.
  void ExpectNowhere(std::initializer_list<std::string_view> keys) {
    // The file is read once, as it is now, while the log covers everything since the test began.
    // In a loop over several files, only the last file's text is checked by a call made after the
    // loop.
    const std::string text = Text();
    for (std::string_view k : keys) {
      EXPECT_EQ(text.find(k), std::string::npos) << k << " in\n" << text;
      for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find(k), std::string::npos) << line;
    }
  }
  // An "enc:v1:" text as older versions sealed it under the machine key of
  // the installed environment.
  static std::string SealV1(const std::string& plain) {
    // Twelve bytes, the nonce length decryptSecret splits off; the nonce goes in front of the
    // sealed bytes before the base64 step. A fixed nonce makes the sealed text repeatable.
    const std::string nonce(12, '\x07');
    return "enc:v1:" + Base64Encode(nonce + AESGCMSeal(deriveMachineKey(), nonce, "", plain).value());
  }
  static std::string SealedElsewhere(const std::string& plain, bool legacy) {
    // Replaces the fixture's environment until the function returns. deriveMachineKey notices the
    // change by its generation, so the value is sealed under a key that the fixture's environment
    // does not derive.
    FakeLocalSecrets other("another-machine");
    return legacy ? SealV1(plain) : SealLocalSecret(plain, kAIKeySecretPurpose).value();
  }

  FakeLocalSecrets secrets_;
  ScopedLogCapture log_;
};

TEST_F(AIConfigFileTest, LegacyFilesBecomeSlotsAndKeys) {
  // The fields after file are what the load must give: the number of stored keys, the vision
  // slot's key ID and base, and the slot that the embed binding is taken from.
  struct Case {
    std::string name, file;
    size_t keys;
    std::string vision_key_id, vision_base, embed_from;
  };
  const std::string ds(b::kDashScope);
  // In the first case the vision base differs from the chat base by a trailing slash alone: the
  // scope is still the same, so both slots share k1, but the base keeps its slash. Different key
  // texts at one address give two entries, k1 and k2. In the last case vision cannot serve
  // embedding, so embed falls back to chat.
  const Case cases[] = {
      {"equal keys, same base",
       "api_base: " + ds + "\napi_key: sk-same\nmodel: qwen3.7-max\nvision_api_base: " + ds +
           "/\nvision_api_key: sk-same\nvision_model: qwen3.7-plus\n",
       1, "k1", ds + "/", "embed"},
      {"equal keys, blank vision base on DashScope",
       "api_base: " + ds +
           "\napi_key: sk-same\nmodel: qwen3.7-max\nvision_api_key: sk-same\n"
           "vision_model: qwen3.7-plus\n",
       1, "k1", ds, "embed"},
      {"different keys",
       "api_base: " + ds + "\napi_key: sk-chat\nvision_api_key: sk-vision\nvision_model: qwen3.7-plus\n", 2, "k2", ds,
       "embed"},
      {"vision without embedding, chat with it",
       "api_base: " + std::string(b::kOpenAI) + "\napi_key: sk-chat\nvision_api_base: " + std::string(b::kDeepSeek) +
           "\nvision_api_key: sk-vision\nvision_model: deepseek-flash\n"
           "embedding_model: text-embedding-3-small\n",
       2, "k2", std::string(b::kDeepSeek), "chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adds a keys list to a file without slots; the conversion must drop it, which is checked by
    // the key count and by the absence of "stale" from the rewritten file.
    Put(c.file + "keys:\n  - {id: stale, base: x, key: sk-stale}\n");
    AIConfig cfg = Load();
    ASSERT_TRUE(cfg.Slots);
    ASSERT_EQ(cfg.Keys.size(), c.keys);
    EXPECT_EQ(cfg.Slots->Chat.KeyID, "k1");
    EXPECT_EQ(cfg.Slots->Vision.Mode, "own");
    EXPECT_EQ(cfg.Slots->Vision.KeyID, c.vision_key_id);
    EXPECT_EQ(cfg.Slots->Vision.Base, c.vision_base);
    EXPECT_EQ(cfg.Bind("embed").From, c.embed_from);
    EXPECT_TRUE(cfg.Bind("vision").Usable);
    // Rewritten sealed, in the new form.
    const std::string text = Text();
    // The plain keys in the file make the load save it again, so the sealed form and the slots are
    // there without an explicit save.
    EXPECT_NE(text.find("enc:v2:"), std::string::npos);
    EXPECT_NE(text.find("slots:"), std::string::npos);
    EXPECT_EQ(text.find("stale"), std::string::npos);
    ExpectNowhere({"sk-same", "sk-chat", "sk-vision"});
    struct stat st;
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    // The file holds key values, so its mode must give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // And reads back the same.
    AIConfig again = Load();
    // The second load has to open the values that the first one sealed, which checks the round
    // trip and not just the conversion in memory.
    EXPECT_EQ(again.Bind("vision").Key, cfg.Bind("vision").Key);
    EXPECT_EQ(again.Slots->Vision.KeyID, c.vision_key_id);
  }
}

TEST_F(AIConfigFileTest, LegacyVisionOnBlankBaseGoesToDashScope) {
  // Chat is on DeepSeek and no vision base is given, so the vision base cannot be taken from chat;
  // the expected endpoint is DashScope, with the vision key.
  Put("api_base: " + std::string(b::kDeepSeek) +
      "\napi_key: sk-chat\nmodel: deepseek-v4-pro\n"
      "vision_api_key: sk-vision\nvision_model: qwen3.7-plus\nembedding_model: text-embedding-v4\n");
  AIConfig cfg = Load();
  EXPECT_EQ(cfg.Slots->Vision.Provider, "dashscope");
  EXPECT_EQ(cfg.Slots->Vision.Base, b::kDashScope);
  // The legacy file has no search fields; the model comes from vision because the DashScope
  // provider supports search.
  EXPECT_EQ(cfg.Slots->Search.Model, "qwen3.7-plus");
  Binding search = cfg.Bind("search");
  EXPECT_TRUE(search.Usable);
  EXPECT_EQ(search.Key, "sk-vision");
  Binding embed = cfg.Bind("embed");
  // The embed slot got an endpoint of its own, copied from vision, so the binding comes from
  // "embed" and not from "chat".
  EXPECT_EQ(embed.From, "embed");
  EXPECT_EQ(embed.Base, b::kDashScope);
  EXPECT_TRUE(embed.Usable);
  // The mirror still says what the legacy file said.
  EXPECT_EQ(cfg.VisionAPIKey, "sk-vision");
  EXPECT_EQ(cfg.APIKey, "sk-chat");
}

TEST_F(AIConfigFileTest, KeysThatDoNotOpenStayLockedAndAreWrittenBack) {
  // Both values are sealed in another environment, one in each form, so they are well formed but
  // cannot be opened here.
  const std::string foreign_v2 = SealedElsewhere("sk-elsewhere", false);
  const std::string foreign_v1 = SealedElsewhere("sk-old-elsewhere", true);
  for (const std::string& file :
       {"api_key: " + foreign_v2 + "\n", "api_key: " + foreign_v1 + "\n", std::string("api_key: enc:v9:zzz\n"),
        "keys:\n  - id: k1\n    base: https://a\n    key: " + foreign_v2 +
            "\nslots:\n  chat: {base: https://a, key_id: k1, model: m}\n"}) {
    // Covers four ways to be unreadable: a foreign enc:v2: value, a foreign enc:v1: value, an
    // unknown version, and a foreign value in a stored key of a file that already has slots. The
    // first three also go through the legacy conversion.
    SCOPED_TRACE(file);
    Put(file);
    AIConfig cfg = Load();
    EXPECT_TRUE(cfg.HasUnavailableSecrets());
    EXPECT_EQ(cfg.Bind("chat").Key, "");
    ASSERT_FALSE(cfg.Keys.empty());
    // A locked key still counts as stored although its binding gives no key text.
    EXPECT_TRUE(cfg.HasStoredKey(cfg.Keys[0].ID));
    EXPECT_EQ(Text(), file);  // not rewritten
    // A save writes the stored text back as it was.
    cfg.Slots->Chat.Model = "changed";
    ASSERT_FALSE(SaveAIConfig(Path(), cfg));
    // Cuts the sealed text out of the file, from "enc:" to the end of that line, to compare it
    // unchanged with the saved file.
    const std::string locked = file.substr(file.find("enc:"), file.find('\n', file.find("enc:")) - file.find("enc:"));
    EXPECT_NE(Text().find(locked), std::string::npos) << Text();
    AIConfig again = Load();
    EXPECT_TRUE(again.HasUnavailableSecrets());
    EXPECT_EQ(again.Slots->Chat.Model, "changed");
  }
  // The machine key was tried and the failure logged, without the value.
  bool logged = false;
  // This message comes from the enc:v1: case; the enc:v2: and unknown forms return without it.
  for (const std::string& line : log_.Lines()) {
    logged |= line.find("config: decrypt stored secret failed (machine identity changed?)") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  ExpectNowhere({"sk-elsewhere", "sk-old-elsewhere"});
}

TEST_F(AIConfigFileTest, OlderFormsThatOpenAreResealed) {
  // Sealed under the fixture's own environment, so unlike the foreign values above it can be
  // opened.
  const std::string v1 = SealV1("sk-legacy-one");
  Put("keys:\n  - {id: k1, base: 'https://a', key: '" + v1 +
      "'}\n  - {id: k2, base: 'https://b', key: sk-plain}\n"
      "slots:\n  chat: {base: 'https://a', key_id: k1, model: m}\n  vision: {mode: own, base: 'https://b', key_id: k2, "
      "model: v}\n");
  AIConfig cfg = Load();
  EXPECT_FALSE(cfg.HasUnavailableSecrets());
  EXPECT_EQ(cfg.Bind("chat").Key, "sk-legacy-one");
  EXPECT_EQ(cfg.Bind("vision").Key, "sk-plain");
  const std::string text = Text();
  // One value was enc:v1: and the other plain text; the single load must have replaced both.
  EXPECT_EQ(text.find("enc:v1:"), std::string::npos) << text;
  ExpectNowhere({"sk-legacy-one", "sk-plain"});
  // With the values now in the enc:v2: form, a load has no reason to write, so the text must stay
  // the same to the byte.
  const std::string before = Text();
  EXPECT_EQ(Load().Bind("chat").Key, "sk-legacy-one");
  EXPECT_EQ(Text(), before);  // sealed now: no second write
}

TEST_F(AIConfigFileTest, LegacyMachineKeyFromMachineKeyFile) {
  // No machine identity: machine.key (32 bytes) of the configuration folder.
  LocalSecretEnv env = FakeLocalSecrets::Make("", std::make_shared<FakeKeyring>());
  // The identity lookup fails, which sends deriveMachineKey on to the machine.key file.
  env.machine_id = []() -> Result<std::string> { return Error::New("none"); };
  ScopedLocalSecretEnv no_identity(env);
  ASSERT_FALSE(EnsureDir(secrets_.ConfigDir(), 0700));
  // The length matters: a file that is not exactly 32 bytes long is not used.
  ASSERT_FALSE(WriteFileAtomic(secrets_.ConfigDir() + "/machine.key", std::string(32, 'm')));
  const std::string from_file = deriveMachineKey();
  EXPECT_EQ(from_file.size(), 32u);
  EXPECT_NE(from_file, std::string(32, '\0'));
  // SealV1 and decryptSecret both call deriveMachineKey, so this shows that the key from the file
  // works in both directions.
  EXPECT_EQ(decryptSecret(SealV1("sk-file")), "sk-file");
  EXPECT_EQ(decryptSecret("plain"), "plain");
  // The first value is not valid base64; the one after it decodes to 3 bytes, too few for the
  // nonce. Both give an empty string instead of an error.
  EXPECT_EQ(decryptSecret("enc:v1:%%%"), "");
  EXPECT_EQ(decryptSecret("enc:v1:AAAA"), "");
}

TEST_F(AIConfigFileTest, EmptyMissingAndBrokenFiles) {
  // Missing: the defaults.
  AIConfig missing = Load();
  EXPECT_EQ(missing.APIBase, b::kOpenAI);
  EXPECT_EQ(missing.Model, "gpt-4o");
  EXPECT_EQ(missing.EmbeddingModel, "text-embedding-3-small");
  // The defaults are returned before the conversion, so they are still in the flat form.
  EXPECT_FALSE(missing.Slots.has_value());

  // Comments only: an empty configuration, not the defaults; not rewritten.
  Put("# nothing yet\n");
  // The text parses to a null document, which decodes to an empty config and then goes through the
  // conversion, hence the slots. There is no key value to seal, so no save follows.
  AIConfig empty = Load();
  ASSERT_TRUE(empty.Slots);
  EXPECT_EQ(empty.Slots->Chat.Mode, "own");
  EXPECT_EQ(empty.APIBase, "");
  EXPECT_TRUE(empty.Slots->Vision.Mode.empty());
  EXPECT_EQ(Text(), "# nothing yet\n");

  // Unparsable (bad YAML or a member of the wrong type): the defaults, the
  // file untouched; a later save keeps it beside.
  for (std::string bad : {"keys: [unclosed\n", "keys: 5\napi_key: sk-typo\n", "slots: [1]\n", "image_ocr: maybe\n",
                          "model: a\nmodel: b\n", "just text\n"}) {
    // The list mixes broken YAML, members of the wrong type, a repeated key and a document that is
    // no mapping; each must end in the defaults and not in a partly read config.
    SCOPED_TRACE(bad);
    Put(bad);
    AIConfig cfg = Load();
    EXPECT_EQ(cfg.APIBase, b::kOpenAI);
    EXPECT_FALSE(cfg.HasUnavailableSecrets());
    EXPECT_EQ(Text(), bad);
  }
  Put("keys: 5\napi_key: sk-typo\n");
  // The load gives the defaults and leaves the bad file in place, so it is the save that finds it
  // and copies it aside.
  ASSERT_FALSE(SaveAIConfig(Path(), Load()));
  bool kept = false;
  // The copy's name ends in a time stamp, so it is found by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(secrets_.ConfigDir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ai_config.yml.bad-")) {
      kept = ReadFile(e.path().string()).value_or("") == "keys: 5\napi_key: sk-typo\n";
      struct stat st;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(DecodeAIConfigYAML(Text()).ok());
}

TEST_F(AIConfigFileTest, SaveWritesSlotsAndMirror) {
  // Only flat fields are set; the save itself has to make the slots and keys.
  AIConfig legacy;
  legacy.APIBase = std::string(b::kDashScope);
  legacy.APIKey = "sk-dash";
  legacy.Model = "qwen3.7-max";
  legacy.RerankModel = "gte-rerank-v2";
  legacy.ImageOCR = false;
  ASSERT_FALSE(SaveAIConfig(Path(), legacy));
  EXPECT_EQ(legacy.APIKey, "sk-dash");  // the caller's value stays plain
  ExpectNowhere({"sk-dash"});
  const std::string text = Text();
  // Members such as vision_api_key are expected although they were not set here: the flat mirror
  // is written with its blank members.
  for (const char* member :
       {"keys:", "slots:", "  chat:", "api_base:", "api_key: enc:v2:", "rerank_model: gte-rerank-v2",
        "image_ocr: false", "vision_api_key: ", "embedding_model: "}) {
    EXPECT_NE(text.find(member), std::string::npos) << member << " not in\n" << text;
  }
  EXPECT_LT(text.find("keys:"), text.find("slots:"));
  EXPECT_LT(text.find("slots:"), text.find("api_base:"));
  AIConfig back = Load();
  EXPECT_FALSE(back.ImageOCREnabled());
  // Rerank was given a model but no endpoint or key, so it is usable only through another slot's
  // endpoint, here that of chat.
  EXPECT_TRUE(back.Bind("rerank").Usable);
  EXPECT_EQ(back.APIKey, "sk-dash");
}

TEST_F(AIConfigFileTest, FailedResaveStillLoads) {
  // The plain key makes the load want to save again. The file is written before the override
  // below, or this step would fail too.
  Put("api_base: " + std::string(b::kOpenAI) + "\napi_key: sk-plain-ro\nmodel: gpt-4o\n");
  FaultyFileSystem fake;
  // Renaming fails as on a read-only file system, which breaks the atomic write at its last step.
  fake.FailAlways(FaultyFileSystem::Op::kRename, EROFS);
  ScopedFileSystemOverride use(fake.fs());
  Result<AIConfig> cfg = LoadAIConfig(Path());
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Bind("chat").Usable);
  bool logged = false;
  for (const std::string& line : log_.Lines()) logged |= line.find("[config] re-save") != std::string::npos;
  EXPECT_TRUE(logged);
  // The failure message may name the file but must not contain the key.
  for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find("sk-plain-ro"), std::string::npos);
}

TEST_F(AIConfigFileTest, ClearAISecrets) {
  EXPECT_FALSE(ClearAISecrets(Path()));  // missing: nothing to do
  // Clearing a missing file must not create one.
  EXPECT_FALSE(FileExists(Path()));

  // A legacy file: converted to slots and keys, every key value gone, the
  // rest (unknown members too) kept.
  Put("api_base: https://a/v1\napi_key: sk-flat\nmodel: m\nvision_api_base: https://b/v1\n"
      "vision_api_key: sk-v\nvision_model: v\nunknown_member: kept\n");
  // The two addresses differ, so the conversion makes k1 and k2 before the flat keys are removed.
  ASSERT_FALSE(ClearAISecrets(Path()));
  std::string text = Text();
  // "api_key" also matches vision_api_key, and "key: " matches a key member left in an entry but
  // not "key_id: k2", which has to stay.
  for (const char* gone : {"sk-flat", "sk-v", "api_key", "key: "}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
  }
  for (const char* kept : {"unknown_member: kept", "slots:", "keys:", "id: k1", "id: k2", "key_id: k2", "model: m"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " not in\n" << text;
  }
  AIConfig cleared = Load();
  EXPECT_FALSE(cleared.Bind("chat").Usable);
  // The key's value is gone but the slot still names its entry.
  EXPECT_EQ(cleared.Slots->Vision.KeyID, "k2");

  // With slots: only the key values go.
  Put("keys:\n  - id: k1\n    base: https://a\n    key: " + SealLocalSecret("sk-1", kAIKeySecretPurpose).value() +
      "\n  - 3\nslots:\n  chat:\n    key_id: k1\nextra: [1, 2]\n");
  // The entry 3 is no mapping and must be passed over. Because the file has slots, it is not
  // decoded into an AIConfig, so such an entry does not stop the clearing.
  ASSERT_FALSE(ClearAISecrets(Path()));
  text = Text();
  EXPECT_EQ(text.find("enc:v2:"), std::string::npos) << text;
  EXPECT_NE(text.find("extra:"), std::string::npos) << text;

  // No keys at all: still rewritten.
  Put("model: m   # a comment\n");
  ASSERT_FALSE(ClearAISecrets(Path()));
  // The comment is lost when the YAML tree is written out, so a changed text shows that the file
  // was rewritten.
  EXPECT_NE(Text(), "model: m   # a comment\n");

  Put("# only a comment\n");
  EXPECT_FALSE(ClearAISecrets(Path()));
  EXPECT_EQ(Text(), "# only a comment\n");
  Put("keys: [unclosed\n");
  // Unlike loading, which falls back to the defaults, clearing reports a file it cannot parse, so
  // the caller learns that keys may remain in it.
  EXPECT_TRUE(ClearAISecrets(Path()));
  Put("keys: 5\n");
  // This is valid YAML, but without slots it has to be decoded for the conversion, and there a
  // number in place of the list is an error.
  EXPECT_TRUE(ClearAISecrets(Path()));
}

}  // namespace
}  // namespace qel
