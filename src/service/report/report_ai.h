// The two parts of a monthly report that the chat model writes: the
// contradictions between notes (pairs of documents whose chunk centroids
// are close, one of them touched in the month, judged by the model) and a
// few warm sentences over the report's figures. A failing model only
// leaves a part empty; no report fails because of it.
#ifndef QEL_SERVICE_REPORT_REPORT_AI_H_
#define QEL_SERVICE_REPORT_REPORT_AI_H_

#include <string>
#include <vector>

#include "common/context.h"
#include "common/timefmt.h"
#include "models/document.h"
#include "service/report/report.h"
#include "service/vault/vault_session.h"

namespace qel {

// How many model calls a part made and how many of them failed (an error,
// or an answer that does not parse).
struct AIPartOutcome {
  int Calls = 0;
  int Failed = 0;
  bool AllFailed() const { return Calls > 0 && Failed == Calls; }
};

// Centroids of similarity 0.55 or more make a candidate pair.
inline constexpr double kContradictionMinSimilarity = 0.55;

// At most 5 contradictions among the 8 most similar candidate pairs of the
// documents with a summary and chunk vectors (not of category "system"),
// at least one of each pair created or updated in [start, end). None when
// semantic features are off or there are no vectors.
std::vector<ReportContradiction> detectContradictions(const Context& ctx, const VaultSession& session,
                                                      const std::vector<Document>& docs, const TimeValue& start,
                                                      const TimeValue& end, AIPartOutcome* outcome = nullptr);

struct ContradictionVerdict {
  bool Contradict = false;
  std::string Detail;   // trimmed
  bool Failed = false;  // the call failed or its answer did not parse
};
// The chat model's judgement of two notes by their titles and summaries.
ContradictionVerdict judgeContradiction(const Context& ctx, const Document& a, const Document& b);

// The narrative of a report whose figures and lists are filled: a fixed
// text for a month with no new or updated document, else the model's
// answer trimmed (empty when the call fails).
std::string generateReportNarrative(const Context& ctx, const ReportData& r, AIPartOutcome* outcome = nullptr);

// "zh-CN" or "en-US": the content language of the new documents' titles
// and the topics of the report.
std::string reportContentLanguage(const ReportData& r);

}  // namespace qel

#endif  // QEL_SERVICE_REPORT_REPORT_AI_H_
