// For tests of the monthly report: a vault with a fake provider for its
// chat and embedding models, a fixed time zone (eight hours east of UTC)
// and a wall clock the test sets. Header-only.
#ifndef QEL_SERVICE_REPORT_REPORT_TEST_ENV_H_
#define QEL_SERVICE_REPORT_REPORT_TEST_ENV_H_

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/clock_test_util.h"
#include "common/test_support.h"
#include "models/chunk.h"
#include "models/document.h"
#include "service/report/report.h"
#include "service/search/chunkindex_test_env.h"
#include "service/search/graphcache.h"

namespace qel {

// Sets TZ while it lives.
class ReportTestZone {
 public:
  // The C library may keep the zone it last read, so tzset must follow each change of TZ. env_ is
  // optional so that the destructor can end the override before its own tzset; a plain member
  // would outlive the destructor's body.
  explicit ReportTestZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~ReportTestZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

// zone_ is built before SetUp and outlives TearDown, so At and the code under test share one local
// time throughout a test.
class ReportTestBase : public ChunkIndexTestBase {
 protected:
  static constexpr char kChatPath[] = "/v1/chat/completions";

  void TearDown() override {
    SetWallClockForTest(0);
    ChunkIndexTestBase::TearDown();
  }

  // A local wall-clock time of the test's zone.
  static TimeValue At(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    // mktime reads the local zone, so the result depends on zone_: At(2025, 4, 1, 0, 0) is 16:00
    // UTC on 31 March. With tm_isdst at -1 mktime works out daylight time itself.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return LocalTimeOf(TimeInstant(std::chrono::seconds(std::mktime(&tm))));
  }
  static void SetNow(const TimeValue& t) { SetWallClockForTest(UnixNano(t)); }

  // Tests fill this by position, so the order of the fields is part of its use; a new field
  // belongs at the end.
  struct DocSpec {
    std::string rel;
    TimeValue created{}, updated{};
    std::string tags{}, manual{}, title{}, summary{}, category{};
  };
  uint64_t Add(DocSpec s) {
    Document d;
    d.RelPath = s.rel;
    d.Title = s.title;
    d.Tags = s.tags;
    d.ManualTags = s.manual;
    d.Summary = s.summary;
    d.Category = s.category;
    d.CreatedAt = s.created;
    d.UpdatedAt = s.updated;
    Result<uint64_t> id = UpsertDoc(vault_.db(), d);
    EXPECT_TRUE(id.ok());
    return id.value_or(0);
  }
  // One chunk with this vector.
  void Vector(uint64_t doc, const std::vector<float>& v) {
    DocChunk c;
    c.Text = "chunk";
    c.Model = "emb-a";
    c.ChunkHash = "h";
    c.Vector = EncodeVector(v);
    EXPECT_FALSE(ReplaceDocChunks(vault_.db(), doc, {c}));
  }

  static FakeReply ChatAnswer(const std::string& content) {
    json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
                 {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
    return PlainReply(200, body.dump());
  }
  static FakeReply ChatRefused() { return PlainReply(400, R"({"error":{"message":"bad"}})"); }
  void Answer(const std::string& content) { fake_.Script(kChatPath, ChatAnswer(content)); }

  struct ChatCall {
    std::string system, user;
  };
  // The chat calls since the last ForgetCalls.
  std::vector<ChatCall> Calls() const {
    std::vector<ChatCall> out;
    const std::vector<FakeRequest> requests = fake_.Requests();
    // forgotten_ is an index into the log of requests of every path, so it is applied to the whole
    // log and the path is checked afterwards.
    for (size_t i = forgotten_; i < requests.size(); ++i) {
      const FakeRequest& r = requests[i];
      if (r.path != kChatPath) continue;
      ChatCall c;
      const json body = json::parse(r.body);
      // A role other than system lands in user, and a later message of the same kind overwrites an
      // earlier one.
      for (const json& m : body["messages"]) {
        (m["role"] == "system" ? c.system : c.user) = m["content"].get<std::string>();
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  void ForgetCalls() { forgotten_ = fake_.Requests().size(); }

  // On failure the test is marked failed but goes on with an empty report.
  ReportData Generate(const std::string& month, bool with_ai = false) {
    Result<ReportData> r = generateMonthlyReport(Context::Background(), vault_.session(), month, with_ai);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.value_or(ReportData{});
  }

  // POSIX writes the offset as what is added to local time to reach UTC, so -8 lies east; no
  // daylight rule is given, so local days have 24 hours.
  ReportTestZone zone_{"XST-8"};
  size_t forgotten_ = 0;
};

}  // namespace qel

#endif  // QEL_SERVICE_REPORT_REPORT_TEST_ENV_H_
