/*
 * Runs the contradiction search, the judge, the narrative, the refresh rule and the monthly
 * schedule against a scripted chat endpoint. Each test adds notes and hand-made vectors, scripts
 * the replies, then checks both the result and the recorded calls. Replies are used in script
 * order and the last one repeats, so the order of the calls decides which part gets which text.
 * Rescript replaces the replies but keeps the recorded calls; ForgetCalls clears those.
 */
#include "service/report/report_ai.h"

#include <gtest/gtest.h>

#include <cmath>

#include "models/monthly_report.h"
#include "service/report/report_schedule.h"
#include "service/report/report_test_env.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;

class ReportAITest : public ReportTestBase {
 protected:
  // A unit vector at cosine c to (1, 0, 0, 0, 0).
  static std::vector<float> AtCosine(double c) {
    // The second component brings the length to 1: c = 0.6 gives (0.6, 0.8, 0, 0, 0), whose dot
    // product with kAxis is 0.6.
    return {static_cast<float>(c), static_cast<float>(std::sqrt(1 - c * c)), 0, 0, 0};
  }
  static const std::vector<float> kAxis;

  // Searches March 2025, with midnight of 1 April as the exclusive end. Taking docs as an argument
  // lets a test alter its copies without touching the database.
  std::vector<ReportContradiction> Detect(const std::vector<Document>& docs) {
    return detectContradictions(Context::Background(), vault_.session(), docs, At(2025, 3, 1, 0, 0, 0),
                                At(2025, 4, 1, 0, 0, 0));
  }
  std::vector<Document> Docs() { return ListAllDocs(vault_.db()).value(); }
  static std::string Titles(const ChatCall& c) {
    // 14 is the length of "Note A title: ", so this works for the English prompt only. Each title
    // runs to the next line break.
    const size_t a = c.user.find("Note A title: ") + 14;
    const size_t b = c.user.find("Note B title: ") + 14;
    return c.user.substr(a, c.user.find('\n', a) - a) + "/" + c.user.substr(b, c.user.find('\n', b) - b);
  }
};
const std::vector<float> ReportAITest::kAxis = {1, 0, 0, 0, 0};

TEST_F(ReportAITest, CandidatesTouchTheMonthAndNeedASummary) {
  const uint64_t a = Add({"personal/post/a.md", At(2025, 1, 5), At(2025, 1, 6), "", "", "A", "Summary of A"});
  const uint64_t b = Add({"personal/post/b.md", At(2025, 1, 5), At(2025, 1, 6), "", "", "B", "Summary of B"});
  // Without a summary: never compared, however close.
  const uint64_t c = Add({"personal/post/c.md", At(2025, 3, 5), At(2025, 3, 6), "", "", "C", "  "});
  Vector(a, kAxis);
  Vector(b, {11, 15, 7, 2, 1});  // cosine 11/20 = 0.55 with a
  Vector(c, kAxis);
  Answer(R"({"contradict": true, "detail": "  They disagree.  "})");

  std::vector<Document> docs = Docs();
  // Of the three only c falls in March, and it has no summary, so the month group is empty and the
  // search ends before any call.
  EXPECT_TRUE(Detect(docs).empty());
  EXPECT_TRUE(Calls().empty());

  // The last second before the exclusive end still counts. The index relies on the documents being
  // listed in the order they were added.
  docs[1].UpdatedAt = At(2025, 3, 31, 23, 59, 59);  // b touched in the month
  const std::vector<ReportContradiction> found = Detect(docs);
  ASSERT_EQ(found.size(), 1u);
  // b is the one touched in the month and leads the scan, yet a has the lower id and so becomes
  // DocA.
  EXPECT_EQ(found[0].DocA.RelPath, "personal/post/a.md");
  EXPECT_EQ(found[0].DocB.Title, "B");
  EXPECT_EQ(found[0].Detail, "They disagree.");
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].user, "Note A title: A\nSummary: Summary of A\n\nNote B title: B\nSummary: Summary of B");
  EXPECT_EQ(Calls()[0].system.rfind("Compare the core facts and conclusions of these two notes.", 0), 0u);

  // A system note takes no part either.
  docs[1].Category = "system";
  // Without b no eligible document is left in the month, so the count of calls stays at 1.
  EXPECT_TRUE(Detect(docs).empty());
  EXPECT_EQ(Calls().size(), 1u);

  // No embedding model: no contradictions, the narrative still written.
  ai_.Write("api_base: " + fake_.BaseURL() + "\napi_key: sk-test\nmodel: chat-m\n");
  docs[1].Category = "";
  EXPECT_TRUE(Detect(docs).empty());
  fake_.Rescript(kChatPath, ChatAnswer("A good month."));
  SetNow(At(2025, 4, 2));
  // This reads the database, where the edits to docs never arrived. c, created on 5 March, makes
  // the month count as active, so the narrative call is made.
  const ReportData r = Generate("2025-03", true);
  EXPECT_TRUE(r.Contradictions.empty());
  EXPECT_EQ(r.Narrative, "A good month.");
  // One judge call from before plus the narrative call.
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ReportAITest, TheEightClosestPairsAreJudgedUntilTheFifthContradiction) {
  const uint64_t m = Add({"personal/post/m.md", At(2025, 3, 5), At(2025, 3, 5), "", "", "M", "The month's note"});
  Vector(m, kAxis);
  // The similarities to m run from 0.6 (n0) to 0.915 (n9), all above 0.55, so the limit of 8 pairs
  // and not the threshold drops n0 and n1.
  for (int i = 0; i < 10; ++i) {
    const std::string name = "n" + std::to_string(i);
    const uint64_t id = Add({"personal/post/" + name + ".md", At(2024, 5, 1), At(2024, 5, 1), "", "", name, "S " + name});
    Vector(id, AtCosine(0.6 + 0.035 * i));
  }
  fake_.Rescript(kChatPath, ChatAnswer(R"({"contradict": false, "detail": "filled anyway"})"));
  // The notes n0 to n9 are closer to one another than to m (n8 and n9 are above 0.99), but none of
  // them is in the month, so those pairs must not take up candidate places.
  EXPECT_TRUE(Detect(Docs()).empty());
  Strings judged;
  for (const ChatCall& c : Calls()) judged.push_back(Titles(c));
  // Most similar first: n9 at 0.915 down to n2 at 0.67.
  EXPECT_EQ(judged, (Strings{"M/n9", "M/n8", "M/n7", "M/n6", "M/n5", "M/n4", "M/n3", "M/n2"}));

  ForgetCalls();
  fake_.Rescript(kChatPath, ChatAnswer(R"({"contradict": true, "detail": "one"})"));
  Answer(R"({"contradict": false})");
  Answer(R"({"contradict": true, "detail": "three"})");
  const std::vector<ReportContradiction> found = Detect(Docs());
  // n9 contradicts, n8 does not, n7 does, and the repeated last reply adds n6, n5 and n4. That
  // makes 5 contradictions in 6 calls, with n3 and n2 never asked about.
  EXPECT_EQ(found.size(), 5u);
  EXPECT_EQ(Calls().size(), 6u);
  EXPECT_EQ(found[0].Detail, "one");
  EXPECT_EQ(found[1].DocB.Title, "n7");
}

TEST_F(ReportAITest, JudgeAnswers) {
  Document a, b;
  a.Title = "Tea";
  a.Summary = "Tea is best hot.";
  b.Title = "Iced tea";
  b.Summary = "Tea is best cold.";
  struct Case {
    FakeReply reply;
    bool contradict, failed;
    std::string detail;
  };
  // In order: JSON wrapped in prose and a code fence, a plain no that keeps its detail, prose
  // without JSON, a member of the wrong type, and a refused call. The last three must count as
  // failed, not as "no contradiction".
  const Case cases[] = {
      {ChatAnswer("Here it is:\n```json\n{\"contradict\": true, \"detail\": \" Hot or cold. \"}\n```"), true, false,
       "Hot or cold."},
      {ChatAnswer(R"({"contradict": false, "detail": "They differ"})"), false, false, "They differ"},
      {ChatAnswer("I cannot tell."), false, true, ""},
      {ChatAnswer(R"({"contradict": "yes"})"), false, true, ""},
      {ChatRefused(), false, true, ""},
  };
  for (const Case& c : cases) {
    fake_.Rescript(kChatPath, c.reply);
    const ContradictionVerdict v = judgeContradiction(Context::Background(), a, b);
    EXPECT_EQ(v.Contradict, c.contradict) << c.reply.body;
    EXPECT_EQ(v.Failed, c.failed) << c.reply.body;
    // The detail is compared only for answers that parsed.
    if (!c.failed) {
      EXPECT_EQ(v.Detail, c.detail);
    }
  }
  // Chinese notes get the Chinese prompt.
  ForgetCalls();
  a.Title = "喝茶";
  a.Summary = "茶要热着喝";
  b.Title = "冰茶";
  b.Summary = "茶要冰着喝";
  (void)judgeContradiction(Context::Background(), a, b);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].user, "笔记A 标题：喝茶\n摘要：茶要热着喝\n\n笔记B 标题：冰茶\n摘要：茶要冰着喝");
  EXPECT_EQ(Calls()[0].system.rfind("你是知识库审校助手。", 0), 0u);
}

TEST_F(ReportAITest, NarrativeFacts) {
  // A quiet month: the fixed text, no call, though there are neglected notes.
  ReportData quiet;
  quiet.Neglected.resize(2);
  quiet.BlindSpots.resize(1);
  const std::string text = generateReportNarrative(Context::Background(), quiet);
  // An empty report has no titles or topics to detect a language from, so either fixed text is
  // accepted.
  EXPECT_TRUE(text == "这个月知识库比较安静，没有新增或更新。随时回来记录你的想法吧。" ||
              text == "Your vault was quiet this month, with no new or updated documents. Come back whenever you "
                      "have an idea to capture.")
      << text;
  EXPECT_TRUE(Calls().empty());

  ReportData r;
  r.Month = "2025-03";
  r.MonthLabel = "2025 年 3 月";
  // In order: new, updated, new topics, total documents, total topics. The 9 must not turn up in
  // the facts.
  r.Stats = {2, 1, 2, 40, 9};
  r.NewDocs = {{"Weekly planning", "p/a.md", 0}, {"Garden log", "p/b.md", 0}};
  r.RisingTopics = {{"Planning", 2}, {"Garden", 1}};
  r.NewTopics = {"Garden", "Seeds"};
  r.Neglected.resize(3);
  r.BlindSpots.resize(2);
  // New links are filled in to show that the facts leave them out.
  r.NewLinks.resize(4);
  Answer("  Quite a month.  ");
  EXPECT_EQ(generateReportNarrative(Context::Background(), r), "Quite a month.");
  ASSERT_EQ(Calls().size(), 1u);
  // The exact text pins what the model may see: topic names without their counts, and only the
  // number of neglected notes and blind spots.
  EXPECT_EQ(Calls()[0].user,
            "Month: 2025-03\nNew documents: 2\nUpdated documents: 1\nNew topics: 2\nTotal documents: 40\n"
            "Frequent topics: Planning, Garden\nFirst-time topics: Garden, Seeds\nLong-unupdated areas: 3\n"
            "Topics not yet linked to other knowledge: 2\n");
  EXPECT_EQ(Calls()[0].system.rfind("Write a warm, encouraging monthly vault summary in 2\u20133 English", 0), 0u);

  r.NewDocs = {{"周计划", "p/a.md", 0}};
  r.RisingTopics = {{"计划", 1}};
  // Clearing the list drops its line, but Stats.NewTopics is still 2, so the expected text keeps
  // that count.
  r.NewTopics = {};
  r.Neglected.clear();
  r.BlindSpots.clear();
  ForgetCalls();
  EXPECT_EQ(reportContentLanguage(r), "zh-CN");
  (void)generateReportNarrative(Context::Background(), r);
  ASSERT_EQ(Calls().size(), 1u);
  // The Chinese facts carry the month label instead of the key, and the sections with empty lists
  // leave no line behind.
  EXPECT_EQ(Calls()[0].user,
            "月份：2025 年 3 月\n新增文档：2 篇\n更新文档：1 篇\n首次出现的新主题：2 个\n知识库文档总数：40 篇\n"
            "本月高频主题：计划\n");
}

// A regeneration whose model calls all fail keeps what the stored report
// had; one that gets answers replaces it.
TEST_F(ReportAITest, ARefreshWithAFailingModelKeepsTheStoredParts) {
  SetNow(At(2025, 3, 20));
  const uint64_t m = Add({"personal/post/m.md", At(2025, 3, 5), At(2025, 3, 5), "", "", "M", "Tea is best hot."});
  const uint64_t n = Add({"personal/post/n.md", At(2024, 5, 1), At(2024, 5, 1), "", "", "N", "Tea is best cold."});
  Vector(m, kAxis);
  Vector(n, AtCosine(0.9));
  // The contradictions are searched before the narrative is written, so the first reply goes to
  // the judge and the second becomes the narrative.
  fake_.Rescript(kChatPath, ChatAnswer(R"({"contradict": true, "detail": "Hot or cold."})"));
  Answer("Words of the month.");
  const ReportData first = EnsureMonthlyReport(Context::Background(), vault_.session(), "2025-03", false).value();
  ASSERT_EQ(first.Contradictions.size(), 1u);
  EXPECT_EQ(first.Narrative, "Words of the month.");

  // Now the judge call and the narrative call both fail, which is the condition for keeping each
  // stored part.
  fake_.Rescript(kChatPath, ChatRefused());
  const ReportData offline = EnsureMonthlyReport(Context::Background(), vault_.session(), "2025-03", true).value();
  ASSERT_EQ(offline.Contradictions.size(), 1u);
  EXPECT_EQ(offline.Contradictions[0].Detail, "Hot or cold.");
  EXPECT_EQ(offline.Narrative, "Words of the month.");
  // Reads the row back, because the kept parts must be stored again and not just returned;
  // otherwise the next refresh would have nothing to keep.
  const ReportData stored = parseReportData(GetMonthlyReport(vault_.db(), "2025-03").value()->Payload).value();
  EXPECT_EQ(stored.Narrative, "Words of the month.");
  EXPECT_EQ(stored.Contradictions.size(), 1u);

  // This one reply serves both parts. The judge reads a valid "no", which clears the stored
  // contradiction, and the narrative takes the same text as its prose.
  fake_.Rescript(kChatPath, ChatAnswer(R"({"contradict": false})"));
  const ReportData answered = EnsureMonthlyReport(Context::Background(), vault_.session(), "2025-03", true).value();
  EXPECT_TRUE(answered.Contradictions.empty());
  EXPECT_EQ(answered.Narrative, R"({"contradict": false})");
}

TEST_F(ReportAITest, TheScheduleRegeneratesThePreviousMonthOncePerDueMoment) {
  EXPECT_EQ(nextMonthlyReportDue(UnixNano(At(2026, 2, 10))), UnixNano(At(2026, 3, 1, 0, 5, 0)));
  // The due moment is 00:05 on the 1st of the following month, even when 00:05 of the current 1st
  // is still ahead: 00:01 on 1 March gives 1 April.
  EXPECT_EQ(nextMonthlyReportDue(UnixNano(At(2026, 3, 1, 0, 1, 0))), UnixNano(At(2026, 4, 1, 0, 5, 0)));
  // December rolls over into January of the next year.
  EXPECT_EQ(nextMonthlyReportDue(UnixNano(At(2026, 12, 31, 23))), UnixNano(At(2027, 1, 1, 0, 5, 0)));

  // Waking on 1 March regenerates February, over what was stored.
  Add({"personal/post/feb.md", At(2026, 2, 3), At(2026, 2, 3), "", "", "Feb"});
  ReportData old;
  old.Month = "2026-02";
  old.Narrative = "Old words.";
  ASSERT_FALSE(UpsertMonthlyReport(vault_.db(), "2026-02", ReportDataJSON(old)));
  // The February note has no summary, so no pair is judged and this reply goes to the narrative.
  Answer("February, told again.");
  int64_t due = nextMonthlyReportDue(UnixNano(At(2026, 2, 10)));
  // One second early nothing is regenerated; the due moment itself already counts. The tick moves
  // due forward through its argument, so the same variable must be passed each time.
  EXPECT_TRUE(monthlyReportTick(due, UnixNano(At(2026, 3, 1, 0, 4, 59)), vault_.session()).empty());
  EXPECT_EQ(monthlyReportTick(due, UnixNano(At(2026, 3, 1, 0, 5, 0)), vault_.session()), (Strings{"2026-02"}));
  EXPECT_EQ(due, UnixNano(At(2026, 4, 1, 0, 5, 0)));
  const ReportData feb = parseReportData(GetMonthlyReport(vault_.db(), "2026-02").value()->Payload).value();
  // The stored old report had no new documents, so the 1 shows that the figures were made afresh
  // too.
  EXPECT_EQ(feb.Stats.NewDocs, 1);
  EXPECT_EQ(feb.Narrative, "February, told again.");

  // A machine asleep from 31 January to 3 February: January, once.
  due = nextMonthlyReportDue(UnixNano(At(2026, 1, 20)));
  EXPECT_EQ(monthlyReportTick(due, UnixNano(At(2026, 2, 3, 9)), vault_.session()), (Strings{"2026-01"}));
  // The late tick has already moved due to 1 March, so an hour later nothing is left to do.
  EXPECT_TRUE(monthlyReportTick(due, UnixNano(At(2026, 2, 3, 10)), vault_.session()).empty());
  EXPECT_EQ(due, UnixNano(At(2026, 3, 1, 0, 5, 0)));
}

}  // namespace
}  // namespace qel
