// The clearing of every stored AI API key: POST /api/security/clear-ai,
// mounted beside the /api table (no vault needed, no vault header), behind
// its own guard against other origins and other content types.
#ifndef QEL_CONTROLLER_SECURITY_H_
#define QEL_CONTROLLER_SECURITY_H_

#include <cstddef>

#include "common/http.h"

namespace qel {

// The request body is read up to this size; a longer one is refused (400).
inline constexpr size_t kClearAISecretsBodyLimit = 1024;

// The group's guard, then the handler: "Cache-Control: no-store" on every
// reply; 403 (no body) for an `Origin` that is not http(s) on exactly the
// request's Host; 415 (no body) unless the Content-Type is
// application/json; 400 (no body) unless the body is {"confirm":
// "clear-ai"}. Then clears the AI keys of the global ai_config.yml, of the
// open vault's .qel/ai_config.yml and of every recent vault's, each distinct
// path once: 200 {"ok": true}, or 500 {"error": "api.security.cleanup_failed"}
// when the recent list cannot be read or any file failed (the others are
// cleared anyway).
Response HandleClearAISecrets(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_SECURITY_H_
