/*
 * Builds the monthly report of a vault from its documents and topic graph, with contradictions and
 * a narrative from the AI steps on request, and keeps it in the database as JSON.
 * EnsureMonthlyReport returns the stored report or generates and stores a new one;
 * MonthlyReportPreview uses the stored one or generates figures without the AI steps and without
 * storing them. Generation depends on its order: earlier tags come before the month's topics,
 * topics before the graph, and the narrative last. ReportDataJSON and parseReportData mirror each
 * other, so a member changed in one has to change in the other.
 */
#include "service/report/report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/jsonutil.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "localize/catalog.h"
#include "models/monthly_report.h"
#include "service/documents/document.h"
#include "service/report/report_ai.h"
#include "service/search/graphcache.h"

namespace qel {

namespace {

using report_json = nlohmann::ordered_json;

// The caps shorten the lists, not the counts in Stats: 20 new documents give a count of 20 and a
// list of 12.
constexpr size_t kReportMaxNewDocs = 12;
constexpr size_t kReportMaxRising = 8;
constexpr size_t kReportMaxNewTopics = 12;
constexpr size_t kReportMaxLinks = 10;
constexpr size_t kReportMaxNeglected = 8;
constexpr size_t kReportMaxBlindSpots = 8;
constexpr size_t kReportMaxTopTopics = 6;
constexpr int kReportGraphDays = 365;
constexpr auto kReportNeglectedAfter = std::chrono::hours(24 * 90);

bool IsSystemReportDoc(const Document& d) { return d.Category == "system"; }

TimeValue ReportNow() { return LocalTimeOf(TimeInstant(std::chrono::nanoseconds(WallClockNs()))); }

std::tm ReportCalendar(const TimeValue& t) {
  // Rounds down, not towards zero, so an instant before 1970 with a fraction of a second still
  // falls in the right second.
  const time_t secs =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.instant).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// The padding makes keys such as "2024-03" sort by time when sorted as text, and gives the
// two-digit month that parseReportMonth insists on.
std::string FormatMonthKey(int year, int month) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", year, month);
  return buf;
}

// Local midnight of the 1st of (year, month), the month normalised as the
// calendar does (month 13 is January of the next year).
TimeValue LocalMonthStart(int year, int month) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = 1;
  // Lets mktime find out whether daylight-saving time applies on that date; a fixed 0 would put
  // the start of a summer month an hour off.
  tm.tm_isdst = -1;
  const time_t secs = std::mktime(&tm);
  return LocalTimeOf(TimeInstant(std::chrono::seconds(secs)));
}

// The end is excluded, so a document dated exactly at midnight of the 1st belongs to the new month
// only and is not counted twice.
bool InReportMonth(const TimeValue& t, const ReportMonth& m) {
  return t.instant >= m.Start.instant && t.instant < m.End.instant;
}

// The parser's texts, worded as they have always read in the error.
Error MonthFormatError(std::string_view detail) {
  return catalog::Errorf("service.error.the_month_format_should_read_yyy_mm_v_c9b7fe", std::string(detail));
}
Error MonthCannotParse(std::string_view text, std::string_view elem, std::string_view layout_elem) {
  return MonthFormatError(Sprintf("parsing time %q as \"2006-01\": cannot parse %q as %q", std::string(text),
                                        std::string(elem), std::string(layout_elem)));
}

bool MonthDigit(char c) { return c >= '0' && c <= '9'; }

// --- JSON ------------------------------------------------------------------------

report_json ReportDocRefJSON(const ReportDocRef& d) {
  report_json o = {{"title", d.Title}, {"rel_path", d.RelPath}};
  // Left out when zero, which is what new documents carry; ReadMember then leaves the field
  // untouched on the way back.
  if (d.IdleDays != 0) o["idle_days"] = d.IdleDays;
  return o;
}

report_json ReportStatsJSON(const ReportStats& s) {
  return {{"new_docs", s.NewDocs},
          {"updated_docs", s.UpdatedDocs},
          {"new_topics", s.NewTopics},
          {"total_docs", s.TotalDocs},
          {"total_topics", s.TotalTopics}};
}

// A list as an array, or null when it has no entry.
template <typename T, typename F>
report_json ReportListJSON(const std::vector<T>& items, F each) {
  // PayloadMember treats null like a missing member, so an empty list survives the round trip as
  // an empty list.
  if (items.empty()) return nullptr;
  report_json a = report_json::array();
  for (const T& item : items) a.push_back(each(item));
  return a;
}

// A stored payload whose shape is not a report's.
struct BadReportPayload {};

// The members read back; a member of the wrong type throws (the caller
// turns that into "not a report"), a missing or null one stays empty.
const nlohmann::json* PayloadMember(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) throw BadReportPayload{};
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}
template <typename T>
void ReadMember(const nlohmann::json& o, const char* key, T& out) {
  // A wrong type makes get throw a JSON exception, which parseReportData catches; without a value,
  // out keeps what it had.
  if (const nlohmann::json* v = PayloadMember(o, key)) out = v->get<T>();
}
template <typename T, typename F>
void ReadMemberList(const nlohmann::json& o, const char* key, std::vector<T>& out, F each) {
  const nlohmann::json* v = PayloadMember(o, key);
  if (!v) return;
  if (!v->is_array()) throw BadReportPayload{};
  // Appends to out, so the caller has to pass an empty list.
  for (const nlohmann::json& item : *v) out.push_back(each(item));
}
ReportDocRef ReadReportDocRef(const nlohmann::json& o) {
  ReportDocRef d;
  ReadMember(o, "title", d.Title);
  ReadMember(o, "rel_path", d.RelPath);
  ReadMember(o, "idle_days", d.IdleDays);
  return d;
}

}  // namespace

std::string ReportDataJSON(const ReportData& r) {
  // Built by hand instead of with ReportListJSON, so this list is written as [] when empty, where
  // the others become null.
  report_json rising = report_json::array();
  for (const ReportTopicStat& t : r.RisingTopics) rising.push_back({{"topic", t.Topic}, {"count", t.Count}});
  report_json o = {
      {"month", r.Month},
      {"month_label", r.MonthLabel},
      {"generated_at", FormatRFC3339(r.GeneratedAt)},
      {"stats", ReportStatsJSON(r.Stats)},
      {"new_docs", ReportListJSON(r.NewDocs, ReportDocRefJSON)},
      {"rising_topics", rising},
      {"new_topics", ReportListJSON(r.NewTopics, [](const std::string& s) { return report_json(s); })},
      {"new_links", ReportListJSON(r.NewLinks,
                             [](const ReportLink& l) { return report_json{{"a", l.A}, {"b", l.B}, {"kind", l.Kind}}; })},
      {"neglected", ReportListJSON(r.Neglected, ReportDocRefJSON)},
      {"blind_spots", ReportListJSON(r.BlindSpots,
                               [](const ReportBlindSpot& b) { return report_json{{"topic", b.Topic}, {"docs", b.Docs}}; })},
      {"contradictions", ReportListJSON(r.Contradictions,
                                  [](const ReportContradiction& c) {
                                    // The reference is rebuilt with zero idle days, which keeps
                                    // idle_days out of the contradiction whatever the original
                                    // held.
                                    return report_json{{"doc_a", ReportDocRefJSON({c.DocA.Title, c.DocA.RelPath, 0})},
                                                 {"doc_b", ReportDocRefJSON({c.DocB.Title, c.DocB.RelPath, 0})},
                                                 {"detail", c.Detail}};
                                  })},
      {"narrative", r.Narrative},
  };
  return DumpJSON(o);
}

std::optional<ReportData> parseReportData(std::string_view payload) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value,
  // tested on the next line.
  nlohmann::json o = nlohmann::json::parse(payload, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  try {
    ReportData r;
    ReadMember(o, "month", r.Month);
    ReadMember(o, "month_label", r.MonthLabel);
    std::string at;
    ReadMember(o, "generated_at", at);
    // A missing or empty time is accepted and leaves GeneratedAt as it was, but a text that does
    // not parse as a time refuses the whole payload.
    if (!at.empty()) {
      Result<TimeValue> t = ParseTime(at);
      if (!t.ok()) return std::nullopt;
      r.GeneratedAt = *t;
    }
    // A payload without stats is still a report; the figures then keep their initial values.
    if (const nlohmann::json* s = PayloadMember(o, "stats")) {
      ReadMember(*s, "new_docs", r.Stats.NewDocs);
      ReadMember(*s, "updated_docs", r.Stats.UpdatedDocs);
      ReadMember(*s, "new_topics", r.Stats.NewTopics);
      ReadMember(*s, "total_docs", r.Stats.TotalDocs);
      ReadMember(*s, "total_topics", r.Stats.TotalTopics);
    }
    ReadMemberList(o, "new_docs", r.NewDocs, ReadReportDocRef);
    ReadMemberList(o, "rising_topics", r.RisingTopics, [](const nlohmann::json& t) {
      ReportTopicStat s;
      ReadMember(t, "topic", s.Topic);
      ReadMember(t, "count", s.Count);
      return s;
    });
    // The entries here are plain strings, so there is no member to look up, and any other type
    // throws.
    ReadMemberList(o, "new_topics", r.NewTopics, [](const nlohmann::json& t) { return t.get<std::string>(); });
    ReadMemberList(o, "new_links", r.NewLinks, [](const nlohmann::json& t) {
      ReportLink l;
      ReadMember(t, "a", l.A);
      ReadMember(t, "b", l.B);
      ReadMember(t, "kind", l.Kind);
      return l;
    });
    ReadMemberList(o, "neglected", r.Neglected, ReadReportDocRef);
    ReadMemberList(o, "blind_spots", r.BlindSpots, [](const nlohmann::json& t) {
      ReportBlindSpot b;
      ReadMember(t, "topic", b.Topic);
      ReadMember(t, "docs", b.Docs);
      return b;
    });
    ReadMemberList(o, "contradictions", r.Contradictions, [](const nlohmann::json& t) {
      ReportContradiction c;
      if (const nlohmann::json* a = PayloadMember(t, "doc_a")) c.DocA = ReadReportDocRef(*a);
      if (const nlohmann::json* b = PayloadMember(t, "doc_b")) c.DocB = ReadReportDocRef(*b);
      ReadMember(t, "detail", c.Detail);
      return c;
    });
    ReadMember(o, "narrative", r.Narrative);
    return r;
  } catch (const nlohmann::json::exception&) {
    // One member of the wrong type refuses the payload as a whole, never half of it.
    // StoredMonthlyReport passes that on as "no report", so the month is generated again.
    return std::nullopt;
  } catch (const BadReportPayload&) {
    return std::nullopt;
  }
}

// Here new_links, blind_spots and contradictions are numbers, while ReportDataJSON writes lists
// under the same names.
std::string ReportPreviewJSON(const ReportPreview& p) {
  report_json o = {
      {"month", p.Month},
      {"month_label", p.MonthLabel},
      {"generated", p.Generated},
      {"narrative", p.Narrative},
      {"stats", ReportStatsJSON(p.Stats)},
      {"new_links", p.NewLinks},
      {"blind_spots", p.BlindSpots},
      {"contradictions", p.Contradictions},
      {"top_topics", ReportListJSON(p.TopTopics, [](const std::string& s) { return report_json(s); })},
  };
  return DumpJSON(o);
}

// --- Months ------------------------------------------------------------------------

Result<ReportMonth> parseReportMonth(std::string_view text) {
  // As a parser of the layout "2006-01" words its refusals.
  if (text.size() < 4 || !MonthDigit(text[0])) return MonthCannotParse(text, text, "2006");
  for (size_t i = 1; i < 4; ++i) {
    if (!MonthDigit(text[i])) return MonthCannotParse(text, text, "2006");
  }
  std::string_view rest = text.substr(4);
  // The refusal quotes what is left after the year: "2024/05" is reported with "/05".
  if (rest.empty() || rest[0] != '-') return MonthCannotParse(text, rest, "-");
  rest.remove_prefix(1);
  // Both digits are required, so "2024-5" is refused and a month has just one accepted spelling.
  if (rest.empty() || !MonthDigit(rest[0]) || rest.size() < 2 || !MonthDigit(rest[1])) return MonthCannotParse(text, rest, "01");
  ReportMonth m;
  // Every character used here was checked to be a digit, so the year lies between 0 and 9999.
  m.Year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  m.Month = (rest[0] - '0') * 10 + (rest[1] - '0');
  // Checked before the extra text, so "2024-13x" is reported as a month out of range and not for
  // its trailing "x".
  if (m.Month < 1 || m.Month > 12) {
    return MonthFormatError(Sprintf("parsing time %q: month out of range", std::string(text)));
  }
  if (rest.size() > 2) {
    return MonthFormatError(Sprintf("parsing time %q: extra text: %q", std::string(text), std::string(rest.substr(2))));
  }
  m.Start = LocalMonthStart(m.Year, m.Month);
  // The end is the start of the following month: "2024-12" runs up to local midnight of 1 January
  // 2025.
  m.End = LocalMonthStart(m.Year, m.Month + 1);
  return m;
}

std::string CurrentReportMonth() {
  const std::tm tm = ReportCalendar(ReportNow());
  return FormatMonthKey(tm.tm_year + 1900, tm.tm_mon + 1);
}

std::string reportMonthBefore(const TimeValue& t) {
  const std::tm tm = ReportCalendar(t);
  // tm_mon counts from 0, so it already is the number of the month before: in March it is 2,
  // giving "-02". January has no such number and goes to December of the previous year.
  return tm.tm_mon == 0 ? FormatMonthKey(tm.tm_year + 1900 - 1, 12) : FormatMonthKey(tm.tm_year + 1900, tm.tm_mon);
}

std::vector<std::string> MonthlyReportMonths(const VaultSession& session) {
  const std::string current = CurrentReportMonth();
  // The current month comes first even if no report is stored for it, and it is all the caller
  // gets when no vault is open or the lookup fails.
  std::vector<std::string> out{current};
  if (!session.db) return out;
  Result<std::vector<std::string>> stored = ListMonthlyReportMonths(*session.db);
  if (!stored.ok()) return out;
  for (const std::string& m : *stored) {
    // The current month is already in the list, so a stored report for it must not add it again.
    if (m != current) out.push_back(m);
  }
  return out;
}

std::string docDisplayTitle(const Document& doc) {
  // Trimming only decides whether the title is blank; a title that is used is returned as written.
  if (!utf8::TrimSpace(doc.Title).empty()) return doc.Title;
  std::string_view name = doc.RelPath;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Without a title, "personal/post/a.md" is shown as "a".
  if (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
  return std::string(name);
}

// --- Generation ----------------------------------------------------------------------

void addReportGraphFigures(const GraphData& g, const std::set<std::string>& focus, ReportData& r) {
  r.Stats.TotalTopics = static_cast<int>(g.Nodes.size());
  std::map<std::string, std::string> label;
  // Counted over all links before the filters and the cap below, so a topic whose links are merely
  // not listed is not taken for an isolated one.
  std::map<std::string, int> degree;
  for (const GraphNode& n : g.Nodes) label[n.ID] = n.Label;
  for (const GraphLink& l : g.Links) {
    ++degree[l.Source];
    ++degree[l.Target];
  }
  std::set<std::pair<std::string, std::string>> met;
  for (const GraphLink& l : g.Links) {
    // Links are taken in the order of the graph until the cap is reached; they are not ranked.
    if (r.NewLinks.size() >= kReportMaxLinks) break;
    auto a = label.find(l.Source);
    auto b = label.find(l.Target);
    // An end without a node has no label to show, so the link is skipped.
    if (a == label.end() || b == label.end()) continue;
    const std::string& A = a->second;
    const std::string& B = b->second;
    if (A.empty() || B.empty() || A == B) continue;
    // One end among the month's topics is enough. The focus set holds lower-case keys, so both
    // labels are folded before the lookup.
    if (!focus.count(utf8::ToLower(A)) && !focus.count(utf8::ToLower(B))) continue;
    // The pair is put in order first, so a link from A to B and one from B to A count as the same.
    // The first one met decides the direction and the kind that are listed.
    if (!met.insert(std::minmax(A, B)).second) continue;
    r.NewLinks.push_back({A, B, l.Kind});
  }
  for (const GraphNode& n : g.Nodes) {
    // A topic without any link is a blind spot; n.Val is carried over as its number of documents.
    if (degree[n.ID] == 0) r.BlindSpots.push_back({n.Label, n.Val});
  }
  std::stable_sort(r.BlindSpots.begin(), r.BlindSpots.end(), [](const ReportBlindSpot& x, const ReportBlindSpot& y) {
    // Topics with more documents come first and equal ones go by name, so the cut below drops the
    // smallest.
    return x.Docs != y.Docs ? x.Docs > y.Docs : x.Topic < y.Topic;
  });
  if (r.BlindSpots.size() > kReportMaxBlindSpots) r.BlindSpots.resize(kReportMaxBlindSpots);
}

Result<ReportData> generateMonthlyReport(const Context& ctx, const VaultSession& session, std::string_view month,
                                         bool withAI, ReportAIOutcome* outcome) {
  // The month is checked before the vault, so a malformed month is reported as such even when no
  // vault is open.
  Result<ReportMonth> span = parseReportMonth(month);
  if (!span.ok()) return span.error();
  const ReportMonth& m = *span;
  QLOG("[report] generating monthly report for %s", std::string(month));
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  Result<std::vector<Document>> all = ListAllDocs(db);
  if (!all.ok()) return all.error();
  Result<std::vector<Document>> created_or = ListDocsCreatedBetween(db, m.Start, m.End);
  if (!created_or.ok()) return created_or.error();
  const std::vector<Document>& created = *created_or;

  ReportData r;
  r.Month = std::string(month);
  r.MonthLabel = Sprintf("%d 年 %d 月", m.Year, m.Month);
  r.GeneratedAt = ReportNow();

  std::set<std::string> prior;  // lower-cased tags of documents created before the month
  for (const Document& d : *all) {
    // System documents stay out of the totals, the neglected list and the earlier tags, as they do
    // in the loop over new documents below.
    if (IsSystemReportDoc(d)) continue;
    ++r.Stats.TotalDocs;
    // A document created and edited within the month counts as new only, so the two figures do not
    // overlap.
    if (InReportMonth(d.UpdatedAt, m) && d.CreatedAt.instant < m.Start.instant) ++r.Stats.UpdatedDocs;
    // Measured up to the end of the month, not up to now. A document updated after that end gives
    // a negative value and cannot count as neglected.
    const auto idle = m.End.instant - d.UpdatedAt.instant;
    if (idle > kReportNeglectedAfter) {
      // Whole days, rounded down: 90 days and 23 hours passes the limit and is shown as 90.
      // Exactly 90 days does not pass.
      r.Neglected.push_back({docDisplayTitle(d), d.RelPath, static_cast<int>(idle / std::chrono::hours(24))});
    }
    if (d.CreatedAt.instant < m.Start.instant) {
      // Folded to lower case, so "Go" on an older document keeps "go" from being taken for a new
      // topic.
      for (const std::string& tag : mergedTagList(d)) prior.insert(utf8::ToLower(tag));
    }
  }
  // The longest idle documents come first, so they are the ones that survive the cut.
  std::stable_sort(r.Neglected.begin(), r.Neglected.end(),
                   [](const ReportDocRef& x, const ReportDocRef& y) { return x.IdleDays > y.IdleDays; });
  if (r.Neglected.size() > kReportMaxNeglected) r.Neglected.resize(kReportMaxNeglected);

  std::map<std::string, int> count;
  std::map<std::string, std::string> display;
  std::set<std::string> fresh;  // keys first seen this month
  for (const Document& d : created) {
    if (IsSystemReportDoc(d)) continue;
    ++r.Stats.NewDocs;
    // Only the list is capped; the counter above has already gone up for this document.
    if (r.NewDocs.size() < kReportMaxNewDocs) r.NewDocs.push_back({docDisplayTitle(d), d.RelPath, 0});
    std::set<std::string> seen;
    for (const std::string& tag : mergedTagList(d)) {
      if (!keepGraphTerm(tag)) continue;
      std::string key = utf8::ToLower(tag);
      // "Go" and "go" on the same document count once, so a topic's count is the number of new
      // documents that carry it.
      if (!seen.insert(key).second) continue;
      ++count[key];
      // emplace does not overwrite, so the first spelling met is the one the report shows.
      display.emplace(key, tag);
      if (!prior.count(key)) fresh.insert(key);
    }
  }
  const auto byCount = [](const ReportTopicStat& x, const ReportTopicStat& y) {
    // Equal counts go by name. Keys that differ can still not swap places between two runs over
    // the same data.
    return x.Count != y.Count ? x.Count > y.Count : x.Topic < y.Topic;
  };
  std::vector<ReportTopicStat> fresh_stats;
  for (const auto& [key, n] : count) {
    // Rising topics are the most used ones of the month, whether new or known; the new ones are
    // also gathered on their own.
    r.RisingTopics.push_back({display[key], n});
    if (fresh.count(key)) fresh_stats.push_back({display[key], n});
  }
  std::sort(r.RisingTopics.begin(), r.RisingTopics.end(), byCount);
  if (r.RisingTopics.size() > kReportMaxRising) r.RisingTopics.resize(kReportMaxRising);
  std::sort(fresh_stats.begin(), fresh_stats.end(), byCount);
  for (size_t i = 0; i < fresh_stats.size() && i < kReportMaxNewTopics; ++i) r.NewTopics.push_back(fresh_stats[i].Topic);
  // Taken from the full set, so it can be larger than the list of new topics, which stops at 12.
  r.Stats.NewTopics = static_cast<int>(fresh.size());

  Result<std::shared_ptr<const BuiltGraph>> graph = BuildGraph(session, kReportGraphDays, 0, 0, 0);
  if (!graph.ok()) {
    // A failed graph costs only the topic total, the links and the blind spots; the report goes on
    // without them.
    QLOG("[report] graph build failed for %s: %v", std::string(month), graph.error());
  } else {
    // Starts from every new topic, including those cut from the list, and adds the rising topics
    // that survived their cap. Those hold the display spelling and are folded again to match the
    // keys.
    std::set<std::string> focus = fresh;
    for (const ReportTopicStat& t : r.RisingTopics) focus.insert(utf8::ToLower(t.Topic));
    addReportGraphFigures((*graph)->data, focus, r);
  }

  if (withAI) {
    AIPartOutcome judged, told;
    r.Contradictions = detectContradictions(ctx, session, *all, m.Start, m.End, &judged);
    // Runs last because it is handed the report itself, with the figures and contradictions
    // already in place.
    r.Narrative = generateReportNarrative(ctx, r, &told);
    // The outcome is optional; a caller that has no older report to fall back on can pass null.
    if (outcome) {
      outcome->ContradictionsFailed = judged.AllFailed();
      outcome->NarrativeFailed = told.AllFailed();
    }
  }
  QLOG("[report] %s done: %d new docs, %d updated, %d new topics, %d links, %d blind spots, %d contradictions",
       std::string(month), r.Stats.NewDocs, r.Stats.UpdatedDocs, r.Stats.NewTopics, r.NewLinks.size(),
       r.BlindSpots.size(), r.Contradictions.size());
  return r;
}

namespace {

// The month key a request names: blank means the current month; anything
// else goes on as written.
std::string RequestedReportMonth(std::string_view month) {
  // A key with blanks around it, such as " 2024-05", is passed on unchanged and refused by
  // parseReportMonth.
  return utf8::TrimSpace(month).empty() ? CurrentReportMonth() : std::string(month);
}

// The stored report of a month; nullopt when there is none, it does not
// parse or the lookup fails.
std::optional<ReportData> StoredMonthlyReport(const VaultSession& session, const std::string& key) {
  if (!session.db) return std::nullopt;
  Result<std::optional<MonthlyReport>> row = GetMonthlyReport(*session.db, key);
  if (!row.ok() || !row->has_value()) return std::nullopt;
  return parseReportData((*row)->Payload);
}

}  // namespace

Result<ReportData> EnsureMonthlyReport(const Context& ctx, const VaultSession& session, std::string_view month,
                                       bool refresh) {
  const std::string key = RequestedReportMonth(month);
  // Looked up even for a refresh, because the old report fills in for the AI parts if their calls
  // fail.
  std::optional<ReportData> stored = StoredMonthlyReport(session, key);
  if (stored && !refresh) return *stored;
  ReportAIOutcome outcome;
  Result<ReportData> made = generateMonthlyReport(ctx, session, key, true, &outcome);
  if (!made.ok()) return made.error();
  ReportData r = std::move(made).value();
  // A part whose every model call failed (an offline machine, a provider
  // that is down) says nothing new: what the stored report had stays.
  if (stored && outcome.ContradictionsFailed) r.Contradictions = stored->Contradictions;
  if (stored && outcome.NarrativeFailed) r.Narrative = stored->Narrative;
  // The database is known to be there, since generateMonthlyReport has already returned an error
  // without it. A failed write is only logged: the caller still gets the report, and it is
  // generated again next time.
  if (Error err = UpsertMonthlyReport(*session.db, key, ReportDataJSON(r))) {
    QLOG("[report] store failed for %s: %v", key, err);
  }
  return r;
}

ReportPreview buildReportPreview(const ReportData& r, bool generated) {
  ReportPreview p;
  p.Month = r.Month;
  p.MonthLabel = r.MonthLabel;
  p.Generated = generated;
  p.Narrative = r.Narrative;
  p.Stats = r.Stats;
  // These are sizes of the capped lists, so a generated report yields at most 10 links and 8 blind
  // spots here.
  p.NewLinks = static_cast<int>(r.NewLinks.size());
  p.BlindSpots = static_cast<int>(r.BlindSpots.size());
  p.Contradictions = static_cast<int>(r.Contradictions.size());
  std::set<std::string> taken;
  // Adds a topic unless the list is full, the topic is blank or it was already taken in another
  // case. The comparison uses the trimmed, folded text, while the list keeps the original
  // spelling.
  auto offer = [&](const std::string& topic) {
    if (p.TopTopics.size() >= kReportMaxTopTopics) return;
    const std::string_view trimmed = utf8::TrimSpace(topic);
    if (trimmed.empty() || !taken.insert(utf8::ToLower(trimmed)).second) return;
    p.TopTopics.push_back(topic);
  };
  // Rising topics get the first claim on the six places; new topics fill what is left, and those
  // already listed as rising are skipped.
  for (const ReportTopicStat& t : r.RisingTopics) offer(t.Topic);
  for (const std::string& t : r.NewTopics) offer(t);
  return p;
}

Result<ReportPreview> MonthlyReportPreview(const Context& ctx, const VaultSession& session, std::string_view month) {
  const std::string key = RequestedReportMonth(month);
  if (std::optional<ReportData> stored = StoredMonthlyReport(session, key)) return buildReportPreview(*stored, true);
  // Generated without the AI steps and not stored, so a later EnsureMonthlyReport still finds no
  // report and makes the full one. The false passed on below marks the preview as not generated.
  Result<ReportData> made = generateMonthlyReport(ctx, session, key, false);
  if (!made.ok()) return made.error();
  return buildReportPreview(*made, false);
}

}  // namespace qel
