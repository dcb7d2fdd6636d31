/*
 * Sets a wall clock, fills a vault with documents of chosen dates and compares the generated month
 * with figures that can be counted by hand. The tests go from the month text through document,
 * topic and graph figures to the JSON, then to storing, serving and refreshing a report. Two of
 * them hand a built graph or report straight to the function under test. Chat calls received by
 * the fake provider tell a stored report from a regenerated one.
 */
#include "service/report/report.h"

#include <gtest/gtest.h>

#include "models/monthly_report.h"
#include "service/report/report_test_env.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;

class MonthlyReportTest : public ReportTestBase {};

// The loop calls generateMonthlyReport itself, which rejects even an empty text; a blank month
// becomes the current one in the entry points called after the loop. Other text is not trimmed, so
// a space before or after "2025-03" is an error as well.
TEST_F(MonthlyReportTest, MonthTextsThatDoNotParse) {
  struct Case {
    std::string text, detail;
  };
  const Case cases[] = {
      {"2025-3", R"(parsing time "2025-3" as "2006-01": cannot parse "3" as "01")"},
      {"2025-13", R"(parsing time "2025-13": month out of range)"},
      {"2025-00", R"(parsing time "2025-00": month out of range)"},
      {" 2025-03", R"(parsing time " 2025-03" as "2006-01": cannot parse " 2025-03" as "2006")"},
      {"2025-03 ", R"(parsing time "2025-03 ": extra text: " ")"},
      {"2025/03", R"(parsing time "2025/03" as "2006-01": cannot parse "/03" as "-")"},
      {"", R"(parsing time "" as "2006-01": cannot parse "" as "2006")"},
  };
  for (const Case& c : cases) {
    Result<ReportData> r = generateMonthlyReport(Context::Background(), vault_.session(), c.text, false);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), "月份格式应为 YYYY-MM：" + c.detail);
    EXPECT_EQ(r.error().id(), "service.error.the_month_format_should_read_yyy_mm_v_c9b7fe");
  }
  // A blank month is the current one, on both entry points.
  SetNow(At(2025, 3, 31, 23, 59));
  EXPECT_EQ(CurrentReportMonth(), "2025-03");
  EXPECT_EQ(MonthlyReportPreview(Context::Background(), vault_.session(), "  ").value().Month, "2025-03");
  // Local midnight on 1 April is still 16:00 on 31 March in UTC, so this fails if the month is
  // taken from UTC.
  SetNow(At(2025, 4, 1, 0, 0));
  EXPECT_EQ(EnsureMonthlyReport(Context::Background(), vault_.session(), "", false).value().Month, "2025-04");
  // The preview of March above left nothing stored; only the ensured month is listed.
  EXPECT_EQ(MonthlyReportMonths(vault_.session()), (Strings{"2025-04"}));
}

TEST_F(MonthlyReportTest, DocumentFigures) {
  SetNow(At(2025, 4, 20));
  // Thirty documents of March, newest listed first; a system note and one
  // of February do not count.
  for (int i = 0; i < 30; ++i) {
    // Days run from 1 to 28; i = 28 and 29 wrap to 1 and 2 March at 09:00, which leaves m27 as the
    // newest of the thirty. Their update in April keeps them out of March's updated count.
    Add({"personal/post/m" + std::to_string(i) + ".md", At(2025, 3, 1 + i % 28, 8 + i / 28), At(2025, 4, 10)});
  }
  Add({"system/s.md", At(2025, 3, 5), At(2025, 3, 6), "", "", "", "", "system"});
  // Created and updated within March: new, not updated.
  Add({"personal/post/both.md", At(2025, 3, 30, 23, 59, 59), At(2025, 3, 31, 23, 0), "", "", "Both"});
  // Created before March, updated in it: updated.
  Add({"personal/post/old.md", At(2025, 2, 1), At(2025, 3, 15)});
  // The month ends before 1 April 00:00:00, so this update is not one of March.
  Add({"personal/post/later.md", At(2025, 2, 1), At(2025, 4, 1, 0, 0, 0)});
  // The 90-day line, measured from the month's end (1 April 00:00).
  Add({"personal/post/edge.md", At(2024, 12, 31), At(2025, 1, 1, 0, 0, 0)});  // exactly 90 days
  // One second beyond the line: this is neglected and shown as 90 whole days, while exactly 90
  // days is not neglected. The blank title falls back to the file name without its extension,
  // "idle".
  Add({"personal/post/idle.md", At(2024, 12, 1), At(2024, 12, 31, 23, 59, 59), "", "", "  "});
  Add({"personal/post/idler.md", At(2024, 6, 1), At(2024, 6, 1, 0, 0, 0), "", "", "Idler"});

  const ReportData r = Generate("2025-03");
  EXPECT_EQ(r.Month, "2025-03");
  EXPECT_EQ(r.MonthLabel, "2025 年 3 月");
  EXPECT_EQ(FormatRFC3339(r.GeneratedAt), "2025-04-20T12:00:00+08:00");
  EXPECT_EQ(r.Stats.NewDocs, 31);
  EXPECT_EQ(r.Stats.UpdatedDocs, 1);
  EXPECT_EQ(r.Stats.TotalDocs, 36);
  ASSERT_EQ(r.NewDocs.size(), 12u);
  EXPECT_EQ(r.NewDocs[0].Title, "Both");
  EXPECT_EQ(r.NewDocs[1].RelPath, "personal/post/m27.md");  // 28 March
  EXPECT_EQ(r.NewDocs[1].Title, "m27");
  ASSERT_EQ(r.Neglected.size(), 2u);
  EXPECT_EQ(r.Neglected[0].Title, "Idler");
  // 1 June 2024 to 1 April 2025 is 214 days up to the new year and 90 after it; the longest idle
  // comes first.
  EXPECT_EQ(r.Neglected[0].IdleDays, 304);
  EXPECT_EQ(r.Neglected[1].Title, "idle");
  EXPECT_EQ(r.Neglected[1].IdleDays, 90);

  // 30 listed as 12; the stats say 31 (the 30 and "both").
  const json j = json::parse(ReportDataJSON(r));
  EXPECT_EQ(j["stats"]["new_docs"], 31);
  EXPECT_EQ(j["new_docs"].size(), 12u);
  EXPECT_FALSE(j["new_docs"][0].contains("idle_days"));
  EXPECT_EQ(j["neglected"][1]["idle_days"], 90);
}

TEST_F(MonthlyReportTest, TopicsOfTheMonth) {
  SetNow(At(2025, 4, 2));
  Add({"personal/post/prior.md", At(2025, 2, 10), At(2025, 2, 10), "legacy, Shared"});
  // RAG and rag in one document count once, and the manual tag Vector counts like the others. The
  // terms md, post and x appear in neither list below.
  Add({"personal/post/a.md", At(2025, 3, 2), At(2025, 3, 2), "RAG, rag, md, post, x, Legacy", "Vector"});
  Add({"personal/post/b.md", At(2025, 3, 3), At(2025, 3, 3), "rag, vector, shared, Zeta"});
  Add({"personal/post/c.md", At(2025, 3, 4), At(2025, 3, 4), "Alpha, Vector"});
  Add({"system/s.md", At(2025, 3, 5), At(2025, 3, 5), "Secret", "", "", "", "system"});

  const ReportData r = Generate("2025-03");
  // Newest document first: c, then b, then a; a key counts once a document.
  std::vector<std::pair<std::string, int>> rising;
  for (const ReportTopicStat& t : r.RisingTopics) rising.emplace_back(t.Topic, t.Count);
  // The spelling kept is that of the newest document: rag from b, not RAG from a. Equal counts are
  // ordered by bytes, which puts Zeta before shared.
  EXPECT_EQ(rising, (std::vector<std::pair<std::string, int>>{
                        {"Vector", 3}, {"rag", 2}, {"Alpha", 1}, {"Legacy", 1}, {"Zeta", 1}, {"shared", 1}}));
  // Terms carried by an earlier document, in any case, are not new.
  EXPECT_EQ(r.NewTopics, (Strings{"Vector", "rag", "Alpha", "Zeta"}));
  EXPECT_EQ(r.Stats.NewTopics, 4);
}

TEST_F(MonthlyReportTest, GraphLinksAndBlindSpots) {
  GraphData g;
  for (const char* label : {"Rag", "Vector", "Same", "Lonely", "Alone", "Quiet"}) {
    GraphNode n;
    n.ID = std::string("topic:") + label;
    n.Label = label;
    g.Nodes.push_back(n);
  }
  g.Nodes[3].Val = 4;  // Lonely
  g.Nodes[4].Val = 4;  // Alone
  GraphNode twin;      // another node with the label "Same"
  twin.ID = "topic:same2";
  twin.Label = "Same";
  g.Nodes.push_back(twin);
  auto link = [&](const char* a, const char* b, const char* kind) {
    g.Links.push_back(GraphLink{std::string("topic:") + a, std::string("topic:") + b, kind, 1});
  };
  link("Rag", "Vector", "cotag");
  link("Vector", "Rag", "ref");       // the same pair the other way round
  link("Same", "same2", "semantic");  // equal labels
  link("Vector", "Same", "co");       // no focus topic
  link("Same", "Rag", "usertag");
  ReportData r;
  // The focus key is lower case and still matches the label Rag. Two of the five links remain: a
  // pair is listed once, under the kind that came first, and needs an end in focus.
  addReportGraphFigures(g, {"rag"}, r);
  EXPECT_EQ(r.Stats.TotalTopics, 7);
  ASSERT_EQ(r.NewLinks.size(), 2u);
  EXPECT_EQ(r.NewLinks[0].A + ">" + r.NewLinks[0].B + " " + r.NewLinks[0].Kind, "Rag>Vector cotag");
  EXPECT_EQ(r.NewLinks[1].A + ">" + r.NewLinks[1].B + " " + r.NewLinks[1].Kind, "Same>Rag usertag");
  std::vector<std::pair<std::string, int>> blind;
  for (const ReportBlindSpot& b : r.BlindSpots) blind.emplace_back(b.Topic, b.Docs);
  // Nodes without a link, larger Val first and then by name; Quiet, whose Val is not set here, is
  // expected with 1.
  EXPECT_EQ(blind, (std::vector<std::pair<std::string, int>>{{"Alone", 4}, {"Lonely", 4}, {"Quiet", 1}}));
}

TEST_F(MonthlyReportTest, AnEmptyMonthWritesNullListsAndAnEmptyRisingList) {
  SetNow(At(2025, 3, 10));
  const json j = json::parse(ReportDataJSON(Generate("2025-03")));
  EXPECT_EQ(j["rising_topics"], json::array());
  for (const char* key : {"new_docs", "new_topics", "new_links", "neglected", "blind_spots", "contradictions"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  // (json sorts its keys: the written order is checked on the text.)
  const std::string text = ReportDataJSON(Generate("2025-03"));
  // The closing quote keeps this search from stopping at "month_label"; the ":null" below skips
  // the count of the same name inside stats.
  EXPECT_LT(text.find("\"month\""), text.find("\"month_label\""));
  EXPECT_LT(text.find("\"stats\""), text.find("\"new_docs\":null"));
  EXPECT_LT(text.find("\"contradictions\""), text.find("\"narrative\""));
}

TEST_F(MonthlyReportTest, StoredReportsAndPreviews) {
  SetNow(At(2025, 3, 20));
  Add({"personal/post/a.md", At(2025, 3, 2), At(2025, 3, 2), "Rising, Other", "", "A"});
  ai_.Write("api_base: " + fake_.BaseURL() + "\napi_key: sk-test\nmodel: chat-m\n");
  Answer("A calm month.");

  // Not stored: generated without AI parts on every request.
  ReportPreview p = MonthlyReportPreview(Context::Background(), vault_.session(), "2025-03").value();
  EXPECT_FALSE(p.Generated);
  EXPECT_EQ(p.Narrative, "");
  EXPECT_EQ(p.Contradictions, 0);
  EXPECT_EQ(p.Stats.NewDocs, 1);
  // The provider is configured and has an answer ready, so an empty call list shows that the
  // preview itself asks for none.
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(GetMonthlyReport(vault_.db(), "2025-03").value().has_value());

  // Ensured once, then served as stored until a refresh.
  ReportData first = EnsureMonthlyReport(Context::Background(), vault_.session(), "2025-03", false).value();
  EXPECT_EQ(first.Narrative, "A calm month.");
  // The new document and the later clock would both show in a rebuilt report: 1 new document and
  // the first GeneratedAt mean it was read back.
  Add({"personal/post/b.md", At(2025, 3, 3), At(2025, 3, 3)});
  SetNow(At(2025, 3, 21));
  ReportData again = EnsureMonthlyReport(Context::Background(), vault_.session(), "2025-03", false).value();
  EXPECT_EQ(UnixNano(again.GeneratedAt), UnixNano(first.GeneratedAt));
  EXPECT_EQ(again.Stats.NewDocs, 1);
  p = MonthlyReportPreview(Context::Background(), vault_.session(), "2025-03").value();
  EXPECT_TRUE(p.Generated);
  EXPECT_EQ(p.Narrative, "A calm month.");
  EXPECT_EQ(p.TopTopics, (Strings{"Other", "Rising"}));
  ReportData fresh = EnsureMonthlyReport(Context::Background(), vault_.session(), "2025-03", true).value();
  EXPECT_EQ(fresh.Stats.NewDocs, 2);
  EXPECT_EQ(Calls().size(), 2u);

  // A payload that no longer parses is made again.
  ASSERT_FALSE(UpsertMonthlyReport(vault_.db(), "2025-03", R"({"stats":{"new_docs":"x"}})"));
  // The text "x" stands where a number belongs, so the stored payload is unusable and a third chat
  // call follows without a refresh.
  EXPECT_EQ(EnsureMonthlyReport(Context::Background(), vault_.session(), "2025-03", false).value().Stats.NewDocs, 2);
  EXPECT_EQ(Calls().size(), 3u);
  // The payload is March's, yet the list shows 2024-11: months come from the key they are stored
  // under, newest first.
  ASSERT_FALSE(UpsertMonthlyReport(vault_.db(), "2024-11", ReportDataJSON(fresh)));
  EXPECT_EQ(MonthlyReportMonths(vault_.session()), (Strings{"2025-03", "2024-11"}));
}

TEST_F(MonthlyReportTest, PreviewTopTopics) {
  ReportData r;
  r.RisingTopics = {{"RAG", 3}, {"AI", 2}};
  // "ai" and "rag " repeat rising topics once case and blanks are ignored, and the blank entry is
  // dropped, which leaves Vectors to follow the rising ones.
  r.NewTopics = {"ai", "Vectors", " ", "rag "};
  r.Contradictions.resize(2);
  r.NewLinks.resize(3);
  ReportPreview p = buildReportPreview(r, true);
  EXPECT_EQ(p.TopTopics, (Strings{"RAG", "AI", "Vectors"}));
  EXPECT_EQ(p.Contradictions, 2);
  EXPECT_EQ(p.NewLinks, 3);
  const json j = json::parse(ReportPreviewJSON(buildReportPreview(ReportData{}, false)));
  EXPECT_TRUE(j["top_topics"].is_null());
  EXPECT_EQ(j["generated"], false);
  for (int i = 0; i < 9; ++i) r.NewTopics.push_back("t" + std::to_string(i));
  EXPECT_EQ(buildReportPreview(r, true).TopTopics.size(), 6u);
}

}  // namespace
}  // namespace qel
