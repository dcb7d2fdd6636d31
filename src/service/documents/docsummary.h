// The summary and tags the chat model makes of a document for the metadata
// worker (service/documents/docmeta.h): a prompt in the document's language
// that offers the vault's popular tags as the vocabulary to reuse, and the
// reply decoded.
//
// No state: any number of callers may run these at once. Model errors pass
// through unchanged so that callers can tell permanent from passing
// failures.
#ifndef QEL_SERVICE_DOCUMENTS_DOCSUMMARY_H_
#define QEL_SERVICE_DOCUMENTS_DOCSUMMARY_H_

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
// nothing; the caller's context carries the time limit. A reply without a
// decodable {"summary", "tags"} object is the error "解析摘要结果失败: %w".
Result<SummaryAndTags> GenerateSummaryAndTags(const Context& ctx, const VaultSession& session, std::string_view title,
                                              std::string_view text);
// Whether err is, or wraps, that error of a reply that does not decode.
bool IsUnparsableSummaryReply(const Error& err);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_DOCSUMMARY_H_
