// The AI document-edit routes: the revised text of a document for a chat
// reply that suggests changes to it. Neither saves anything; the page shows
// the difference and saves through POST /api/doc once the user confirms.
#ifndef QEL_CONTROLLER_AI_EDIT_H_
#define QEL_CONTROLLER_AI_EDIT_H_

#include <chrono>

#include "common/http.h"

namespace qel {

// The time an assisted edit may take: the edit loop's rounds and a full
// rewrite.
inline constexpr std::chrono::seconds kApplyDocLimit{300};

// POST /api/ai/apply-patch {path, patch}: {"content"} with every block of
// the patch applied, no model asked; 400 for a body without both, 422
// {"error"} for any failure (the page then asks apply-doc).
Response HandleApplyPatch(const Request& req);

// POST /api/ai/apply-doc {path, instruction, suggestion, patch}: {"content"}
// as revised with the model's help; 400 for a body without path and
// suggestion, 500 with the AI error body for any failure.
Response HandleApplyDoc(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_AI_EDIT_H_
