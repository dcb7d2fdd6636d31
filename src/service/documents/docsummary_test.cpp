#include "service/documents/docsummary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "common/test_support.h"
#include "models/document.h"
#include "service/ai/ai_test_env.h"
#include "service/vault/test_vault.h"

#if defined(__SANITIZE_ADDRESS__)
// sanitizer/allocator_interface.h
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                                         void (*on_free)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace qel {
namespace {

// A chat answer whose content is `content`.
FakeReply Answer(const std::string& content) {
  nlohmann::json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return PlainReply(200, body.dump());
}

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override { ai_.WriteChat(fake_.BaseURL(), "sk-test", "chat-m"); }
  // The system and user messages of the last chat request.
  std::pair<std::string, std::string> LastPrompt() const {
    nlohmann::json body = nlohmann::json::parse(fake_.Requests().back().body);
    return {body["messages"][0]["content"], body["messages"][1]["content"]};
  }
  Result<SummaryAndTags> Run(const std::string& title, const std::string& text) {
    return GenerateSummaryAndTags(Context::Background(), vault_.session(), title, text);
  }

  ScopedAIConfig ai_;
  FakeProvider fake_;
  TestVault vault_;
};

TEST_F(SummaryTest, PromptsFollowTheContentLanguageAndTheVocabulary) {
  fake_.Script("/v1/chat/completions",
               Answer("```json\n{\"summary\":\" 一句话。 \",\"tags\":[\"Go\",\" x \",\"Go\"]}\n```"));
  Result<SummaryAndTags> got = Run("笔记", "正文内容 ![图](a.png)");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->summary, "一句话。");
  EXPECT_EQ(got->tags, "Go, x ,Go");  // as the model gave them
  auto [system, user] = LastPrompt();
  EXPECT_TRUE(system.starts_with("你是一个中文知识库助手。"));
  EXPECT_NE(system.find("\n3. "), std::string::npos);
  EXPECT_EQ(system.find("\n2. "), std::string::npos);  // empty vault: no vocabulary rule
  EXPECT_EQ(system.find("已有标签词表"), std::string::npos);
  EXPECT_TRUE(system.ends_with("不要输出任何其它文字。"));
  EXPECT_EQ(user, "标题：笔记\n\n内容：\n正文内容");

  for (int i = 0; i < 2; ++i) {
    Document d;
    d.RelPath = "d" + std::to_string(i) + ".md";
    d.Tags = "Docker,MySQL";
    ASSERT_TRUE(UpsertDoc(vault_.db(), d).ok());
  }
  ASSERT_TRUE(Run("笔记", "正文").ok());
  system = LastPrompt().first;
  EXPECT_NE(system.find("\n2. "), std::string::npos);
  EXPECT_NE(system.find("已有标签词表：Docker、MySQL\n"), std::string::npos);

  ASSERT_TRUE(Run("Notes", "An English text about containers.").ok());
  system = LastPrompt().first;
  EXPECT_TRUE(system.starts_with("You are a knowledge-base metadata assistant."));
  EXPECT_TRUE(system.ends_with(" Existing tags (reuse exact spelling only for the same concept): Docker, MySQL"));
}

TEST_F(SummaryTest, RepliesThatDoNotDecode) {
  struct Case {
    const char* reply;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{\"summary\":null,\"tags\":null,\"extra\":1}", true},
      {"{\"summary\":\"s\",\"tags\":\"a,b\"}", false},
      {"{\"summary\":5}", false},
      {"{\"tags\":[1]}", false},
      {"no json at all", false},
      {"[\"a\"]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    fake_.Rescript("/v1/chat/completions", Answer(c.reply));
    Result<SummaryAndTags> got = Run("t", "text");
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->summary, "");
      EXPECT_EQ(got->tags, "");
    } else {
      EXPECT_EQ(got.error().id(), "service.error.could_not_parse_summary_result_w_299819");
    }
  }
  // Model errors pass through unchanged.
  fake_.Rescript("/v1/chat/completions", PlainReply(401, R"({"error":{"message":"bad key"}})"));
  Result<SummaryAndTags> denied = Run("t", "text");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(ProviderErrorStatus(denied.error()), 401);
}

#if defined(__SANITIZE_ADDRESS__)
// The most bytes the process's allocations held at once while `fn` ran,
// beyond what they held when it began (the allocator's hooks count every
// block, on every thread).
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};
void CountMalloc(const volatile void*, size_t size) {
  const int64_t now = live_bytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
void CountFree(const volatile void* p) {
  live_bytes.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}
template <typename Fn>
int64_t PeakGrowth(Fn fn) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree) != 0;
  EXPECT_TRUE(installed);
  peak_bytes = live_bytes.load();
  const int64_t start = peak_bytes.load();
  fn();
  return peak_bytes.load() - start;
}
#endif

// Every summary job reads the vault's tag vocabulary: at 100,000 documents
// a copy of every row per job (five at once) was most of what the per-document
// work held. The job holds the tags, not the rows: here 4,000 rows of
// 4 KiB summaries (16 MiB) may not show in its peak.
TEST_F(SummaryTest, AJobsVocabularyHoldsTheTagsNotTheRows) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the peak is counted by the address sanitizer's allocator hooks";
#else
  const std::string summary(4096, 's');
  ASSERT_FALSE(vault_.db().WithTransaction([&] {
    for (int i = 0; i < 4000; ++i) {
      Document d;
      d.RelPath = "personal/post/d" + std::to_string(i) + ".md";
      d.Summary = summary;
      d.Tags = i % 2 ? "Docker,MySQL" : "docker";
      d.ManualTags = i % 2 ? "" : "MySQL";
      if (Result<uint64_t> id = UpsertDoc(vault_.db(), d); !id.ok()) return id.error();
    }
    return Error();
  }));
  fake_.Script("/v1/chat/completions", Answer("{\"summary\":\"s\",\"tags\":[]}"));
  ASSERT_TRUE(Run("Notes", "An English text about containers.").ok());  // the statements, the connection
  const int64_t grown = PeakGrowth([&] { ASSERT_TRUE(Run("Notes", "An English text about containers.").ok()); });
  EXPECT_LT(grown, int64_t{2} << 20) << "a summary job's peak was " << (grown >> 10) << " KiB";
  EXPECT_TRUE(LastPrompt().first.ends_with(": Docker, MySQL"));
#endif
}

}  // namespace
}  // namespace qel
