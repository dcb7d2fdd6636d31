/*
 * Selects pairs of notes by vector similarity, has the chat model judge each pair, and turns a
 * filled report into a list of facts for one narrative call. detectContradictions builds the
 * ranked candidates, hands them one by one to judgeContradiction and keeps only the positive
 * verdicts. generateReportNarrative reads the counts and lists of the report, so these must be
 * filled before it runs. Both parts choose the prompt language from the content, and both turn a
 * failed call into a missing result plus a count in the caller's outcome.
 */
#include "service/report/report_ai.h"

#include <algorithm>
#include <map>
#include <span>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/utf8.h"
#include "service/ai/aitext.h"
#include "service/ai/embedding.h"
#include "service/ai/llm.h"
#include "service/search/pairsim.h"
#include "service/search/vectorcache.h"

namespace qel {

namespace {

// The first limit bounds the model calls of one run and the second ends the run early: with enough
// pairs, a run makes between 5 calls (all contradict) and 8.
constexpr size_t kReportCandidates = 8;
constexpr size_t kReportMaxContradictions = 5;

// The keys "contradict" and "detail" asked for here, and in the Chinese text, are the ones
// judgeContradiction looks up; change them together.
constexpr char kJudgeSystemEN[] =
    "Compare the core facts and conclusions of these two notes. Mark a contradiction only if they give mutually "
    "exclusive answers to the same question or one explicitly negates the other. Different angles or complementary "
    "detail are not contradictions. Return only JSON: {\"contradict\":true/false,\"detail\":\"One short English "
    "sentence explaining the conflict\"}.";
constexpr char kJudgeSystemZH[] =
    "你是知识库审校助手。给你两篇笔记的标题与摘要，判断它们的核心事实或结论之间是否存在直接矛盾（对同一问题给出互斥答案，"
    "或一方明确否定另一方）。主题相近但角度不同、互为补充、各有侧重都不算矛盾——只有实质性冲突才判为矛盾。只返回 JSON："
    "{\"contradict\": true/false, \"detail\": \"一句话说明冲突点（中文，40字以内）\"}，不要输出任何其它文字。";
// Both user prompts take the same four arguments in the same order: title and summary of A, then
// of B.
constexpr char kJudgeUserEN[] = "Note A title: %s\nSummary: %s\n\nNote B title: %s\nSummary: %s";
constexpr char kJudgeUserZH[] = "笔记A 标题：%s\n摘要：%s\n\n笔记B 标题：%s\n摘要：%s";

constexpr char kQuietZH[] = "这个月知识库比较安静，没有新增或更新。随时回来记录你的想法吧。";
constexpr char kQuietEN[] =
    "Your vault was quiet this month, with no new or updated documents. Come back whenever you have an idea to "
    "capture.";
constexpr char kNarrativeSystemZH[] =
    "你是知识库月度小结助手。根据下面给出的统计事实，用 2-3 句中文写一段温暖、鼓励式的月度小结，概括这个月知识库的成长重点。"
    "只能使用给出的事实，不要编造具体文档名或未给出的数字，不要分点列举，直接输出正文。";
constexpr char kNarrativeSystemEN[] =
    "Write a warm, encouraging monthly vault summary in 2\u20133 English sentences using only the supplied facts. "
    "Describe the main areas of growth. Do not invent document names or numbers, and do not use bullets. Return only "
    "the prose.";

// Half-open on instants: for March, 31 March 23:59:59 is in and 1 April 00:00:00 belongs to April
// alone.
bool InReportSpan(const TimeValue& t, const TimeValue& start, const TimeValue& end) {
  return t.instant >= start.instant && t.instant < end.instant;
}

std::string JoinReportList(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

ContradictionVerdict judgeContradiction(const Context& ctx, const Document& a, const Document& b) {
  ContradictionVerdict v;
  // One language for the pair, detected over both notes together, so that the system and user
  // prompts match.
  const bool en = contentLanguage(a.Title + " " + a.Summary + " " + b.Title + " " + b.Summary) == "en-US";
  const std::string user = Sprintf(en ? kJudgeUserEN : kJudgeUserZH, a.Title, a.Summary, b.Title, b.Summary);
  Result<std::string> reply = ChatModel(ctx, "report-contradiction", "", en ? kJudgeSystemEN : kJudgeSystemZH, user);
  if (!reply.ok()) {
    v.Failed = true;
    return v;
  }
  // With exceptions off, unparsable text gives a discarded value, which is not an object and so
  // ends as Failed below.
  nlohmann::json answer = nlohmann::json::parse(extractJSON(*reply), nullptr, false);
  const auto contradict = answer.is_object() ? answer.find("contradict") : answer.end();
  const auto detail = answer.is_object() ? answer.find("detail") : answer.end();
  // A missing or null member is accepted, so {} reads as "no contradiction"; a wrong type such as
  // "contradict": "yes" fails the whole answer.
  if (!answer.is_object() || (contradict != answer.end() && !contradict->is_boolean() && !contradict->is_null()) ||
      (detail != answer.end() && !detail->is_string() && !detail->is_null())) {
    v.Failed = true;
    return v;
  }
  v.Contradict = contradict != answer.end() && contradict->is_boolean() && contradict->get<bool>();
  // The detail is filled even when Contradict is false; callers must test the flag, not the text.
  if (detail != answer.end() && detail->is_string()) v.Detail = std::string(utf8::TrimSpace(detail->get<std::string>()));
  return v;
}

std::vector<ReportContradiction> detectContradictions(const Context& ctx, const VaultSession& session,
                                                      const std::vector<Document>& docs, const TimeValue& start,
                                                      const TimeValue& end, AIPartOutcome* outcome) {
  std::vector<ReportContradiction> out;
  // This and the other early returns leave *outcome as the caller passed it, so it should start
  // out zeroed.
  if (!embeddingEnabled()) return out;
  Result<std::shared_ptr<const VectorSet>> set = ChunkVectors(session);
  if (!set.ok() || (*set)->rows == 0) return out;
  const std::map<uint64_t, std::vector<float>> centroids = docCentroids(**set);

  // The eligible documents in ascending id order, those of the month first:
  // the scan then compares only the pairs that touch the month.
  std::vector<const Document*> month, rest;
  for (const Document& d : docs) {
    // The centroid check also guarantees that centroids.at() below finds an entry for each
    // document kept.
    if (d.Category == "system" || utf8::TrimSpace(d.Summary).empty() || !centroids.count(d.ID)) continue;
    (InReportSpan(d.CreatedAt, start, end) || InReportSpan(d.UpdatedAt, start, end) ? month : rest).push_back(&d);
  }
  if (month.empty()) return out;
  const auto byID = [](const Document* x, const Document* y) { return x->ID < y->ID; };
  // Sorting by id makes the scan order independent of the order of docs.
  std::sort(month.begin(), month.end(), byID);
  std::sort(rest.begin(), rest.end(), byID);
  std::vector<const Document*> order = month;
  order.insert(order.end(), rest.begin(), rest.end());
  VectorViews views;
  views.reserve(order.size());
  for (const Document* d : order) views.emplace_back(centroids.at(d->ID));

  AIPartOutcome tally;
  // month.size() tells the scan how many leading views belong to the month. With 3 such documents
  // and 100 others that leaves 303 pairs instead of 5253.
  for (const SimilarPair& p : BestPairs(views, kContradictionMinSimilarity, kReportCandidates, month.size())) {
    // Tested before the call, so nothing more is asked once the fifth contradiction is in.
    if (out.size() >= kReportMaxContradictions) break;
    const Document* a = order[p.a];
    const Document* b = order[p.b];
    // A month document comes first in the scan whatever its id: with 7 in the month and 3 outside,
    // the pair is (7, 3). The swap makes the lower id note A in both prompt and result.
    if (a->ID > b->ID) std::swap(a, b);
    ++tally.Calls;
    ContradictionVerdict v = judgeContradiction(ctx, *a, *b);
    if (v.Failed) ++tally.Failed;
    // A failed verdict has Contradict false, so it is counted above and dropped here.
    if (!v.Contradict) continue;
    out.push_back({{docDisplayTitle(*a), a->RelPath, 0}, {docDisplayTitle(*b), b->RelPath, 0}, std::move(v.Detail)});
  }
  if (outcome) *outcome = tally;
  return out;
}

std::string reportContentLanguage(const ReportData& r) {
  std::string text;
  for (const ReportDocRef& d : r.NewDocs) text += d.Title + " ";
  for (const ReportTopicStat& t : r.RisingTopics) text += t.Topic + " ";
  for (const std::string& t : r.NewTopics) text += t + " ";
  return contentLanguage(text);
}

std::string generateReportNarrative(const Context& ctx, const ReportData& r, AIPartOutcome* outcome) {
  const bool en = reportContentLanguage(r) == "en-US";
  const ReportStats& s = r.Stats;
  // No call is made for a quiet month and *outcome stays untouched, so this does not count as a
  // failure.
  if (s.NewDocs == 0 && s.UpdatedDocs == 0) return en ? kQuietEN : kQuietZH;
  // The English facts use the key "2025-03" because the label is written in Chinese. The topic
  // count covers all first-seen topics while the list below is capped: 15 new topics give the
  // number 15 but 12 names.
  std::string facts = en ? Sprintf("Month: %s\nNew documents: %d\nUpdated documents: %d\nNew topics: %d\nTotal documents: %d\n",
                                   r.Month, s.NewDocs, s.UpdatedDocs, s.NewTopics, s.TotalDocs)
                         : Sprintf("月份：%s\n新增文档：%d 篇\n更新文档：%d 篇\n首次出现的新主题：%d 个\n知识库文档总数：%d 篇\n",
                                   r.MonthLabel, s.NewDocs, s.UpdatedDocs, s.NewTopics, s.TotalDocs);
  const std::string_view sep = en ? ", " : "、";
  if (!r.RisingTopics.empty()) {
    std::vector<std::string> topics;
    for (const ReportTopicStat& t : r.RisingTopics) topics.push_back(t.Topic);
    facts += Sprintf(en ? "Frequent topics: %s\n" : "本月高频主题：%s\n", JoinReportList(topics, sep));
  }
  if (!r.NewTopics.empty()) facts += Sprintf(en ? "First-time topics: %s\n" : "首次出现的主题：%s\n", JoinReportList(r.NewTopics, sep));
  // Only the lengths of this list and of the blind spots are passed on, so the model gets no
  // titles to repeat.
  if (!r.Neglected.empty()) {
    facts += Sprintf(en ? "Long-unupdated areas: %d\n" : "较久未更新的领域：%d 处\n", r.Neglected.size());
  }
  if (!r.BlindSpots.empty()) {
    facts += Sprintf(en ? "Topics not yet linked to other knowledge: %d\n" : "尚未与其它知识连接的孤立主题：%d 个\n",
                     r.BlindSpots.size());
  }
  Result<std::string> reply =
      ChatModel(ctx, "report-narrative", "", en ? kNarrativeSystemEN : kNarrativeSystemZH, facts);
  if (outcome) {
    outcome->Calls = 1;
    outcome->Failed = reply.ok() ? 0 : 1;
  }
  // An empty text alone could also be a blank reply; outcome->Failed tells the two apart.
  if (!reply.ok()) return "";
  return std::string(utf8::TrimSpace(*reply));
}

}  // namespace qel
