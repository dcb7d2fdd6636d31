// The monthly report: one calendar month of the open vault summed up (new
// and updated documents, frequent and first-seen topics with the graph
// links that touch them, documents left alone, graph topics without links)
// with two parts made by the chat model (contradictions between notes and
// a short narrative, service/report/report_ai.h). A report is generated on
// request, stored as JSON in monthly_reports and served from there until a
// refresh; a preview for the home screen comes from the stored report or,
// when there is none, from a report made without the model.
//
// Months are keys "2025-03" in the local time zone: a month runs from local
// midnight of its 1st to local midnight of the next month's 1st.
#ifndef QEL_SERVICE_REPORT_REPORT_H_
#define QEL_SERVICE_REPORT_REPORT_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "models/document.h"
#include "service/search/graph.h"
#include "service/vault/vault_session.h"

namespace qel {

struct ReportStats {
  int NewDocs = 0;      // "new_docs": non-system documents created in the month
  int UpdatedDocs = 0;  // "updated_docs": updated in the month, created before it
  int NewTopics = 0;    // "new_topics": every first-seen topic (not only those listed)
  int TotalDocs = 0;    // "total_docs": non-system documents now
  int TotalTopics = 0;  // "total_topics": nodes of the 365-day graph
};

struct ReportDocRef {
  std::string Title;    // "title": the display title
  std::string RelPath;  // "rel_path"
  int IdleDays = 0;     // "idle_days", left out when 0
};

struct ReportTopicStat {
  std::string Topic;  // "topic"
  int Count = 0;      // "count"
};

struct ReportLink {
  std::string A, B;  // "a", "b": the labels of the link's ends
  std::string Kind;  // "kind": the graph link kind
};

struct ReportBlindSpot {
  std::string Topic;  // "topic"
  int Docs = 0;       // "docs": the node's val
};

struct ReportContradiction {
  ReportDocRef DocA, DocB;  // "doc_a", "doc_b" (never with idle days)
  std::string Detail;       // "detail": the model's explanation
};

// The report; its JSON members in this order, empty lists as null except
// rising_topics ([]).
struct ReportData {
  std::string Month;                                // "month": as requested
  std::string MonthLabel;                           // "month_label": "2025 年 3 月"
  TimeValue GeneratedAt;                            // "generated_at": local RFC 3339
  ReportStats Stats;                                // "stats"
  std::vector<ReportDocRef> NewDocs;                // "new_docs": newest first, at most 12
  std::vector<ReportTopicStat> RisingTopics;        // "rising_topics": at most 8
  std::vector<std::string> NewTopics;               // "new_topics": at most 12
  std::vector<ReportLink> NewLinks;                 // "new_links": at most 10
  std::vector<ReportDocRef> Neglected;              // "neglected": at most 8, with idle days
  std::vector<ReportBlindSpot> BlindSpots;          // "blind_spots": at most 8
  std::vector<ReportContradiction> Contradictions;  // "contradictions": at most 5
  std::string Narrative;                            // "narrative"
};

// The small form for the home screen.
struct ReportPreview {
  std::string Month;
  std::string MonthLabel;
  bool Generated = false;  // from a stored report
  std::string Narrative;
  ReportStats Stats;
  int NewLinks = 0;  // list lengths
  int BlindSpots = 0;
  int Contradictions = 0;
  std::vector<std::string> TopTopics;  // at most 6; null when empty
};

std::string ReportDataJSON(const ReportData& r);
// A stored payload; nullopt when it is not a report (bad JSON, a member of
// the wrong type).
std::optional<ReportData> parseReportData(std::string_view payload);
std::string ReportPreviewJSON(const ReportPreview& p);

// A parsed month key: its bounds in the local zone.
struct ReportMonth {
  int Year = 0;
  int Month = 0;  // 1..12
  TimeValue Start, End;
};
// "YYYY-MM" exactly (two-digit month 01..12, nothing around it); else the
// catalogue's month-format error carrying the parser's text.
Result<ReportMonth> parseReportMonth(std::string_view text);

// The key of the local date now.
std::string CurrentReportMonth();
// The key of the month before the local month of t.
std::string reportMonthBefore(const TimeValue& t);

// The current month first, then the stored months, newest first, the
// current one not repeated; the current month alone when the query fails.
std::vector<std::string> MonthlyReportMonths(const VaultSession& session);

// The stored report of `month` (blank: the current month; otherwise the
// text as given) unless `refresh` or none parses; else a new one with its
// AI parts, stored (a failed store is logged, the report still returned).
// A refresh keeps the stored contradictions or narrative where that part
// made model calls and every one of them failed.
Result<ReportData> EnsureMonthlyReport(const Context& ctx, const VaultSession& session, std::string_view month,
                                       bool refresh);

// What the AI parts of one generation did, for EnsureMonthlyReport.
struct ReportAIOutcome {
  bool ContradictionsFailed = false;  // judge calls were made and all failed
  bool NarrativeFailed = false;       // the narrative call was made and failed
};

// Generates the report of `month` without storing it; the AI parts only
// with `withAI`.
Result<ReportData> generateMonthlyReport(const Context& ctx, const VaultSession& session, std::string_view month,
                                         bool withAI, ReportAIOutcome* outcome = nullptr);

// The figures the topic graph gives: total_topics, the links (up to 10,
// each pair of labels once) that touch a focus topic (lower-cased keys),
// and the topics without links (up to 8, most documents first).
void addReportGraphFigures(const GraphData& g, const std::set<std::string>& focus, ReportData& r);

// From the stored report (generated true), else from one generated without
// AI parts and not stored.
Result<ReportPreview> MonthlyReportPreview(const Context& ctx, const VaultSession& session, std::string_view month);
ReportPreview buildReportPreview(const ReportData& r, bool generated);

// The row's title unless blank after trimming; else the file name of
// rel_path without a final ".md".
std::string docDisplayTitle(const Document& doc);

}  // namespace qel

#endif  // QEL_SERVICE_REPORT_REPORT_H_
