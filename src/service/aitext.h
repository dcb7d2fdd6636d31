// Text tasks asked of the language model: a document's summary and tags.
//
// Declared here for the metadata worker; the body is in
// service/pending_features.cpp (failing with the not-configured error) until
// the text tasks land in service/aitext.cpp.
#ifndef QEL_SERVICE_AITEXT_H_
#define QEL_SERVICE_AITEXT_H_

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace qel {

struct VaultSession;

struct SummaryAndTags {
  std::string summary;  // trimmed
  std::string tags;     // joined with ","
};

// Asks the chat model once for a summary and tags of a document. Writes
// nothing; the caller's context carries the time limit.
Result<SummaryAndTags> GenerateSummaryAndTags(const Context& ctx, const VaultSession& session,
                                              std::string_view title, std::string_view text);

}  // namespace qel

#endif  // QEL_SERVICE_AITEXT_H_
