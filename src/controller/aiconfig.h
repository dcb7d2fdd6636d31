// The AI configuration routes of the settings page: the view (masked keys,
// resolved bindings, platform model lists), the provider presets, the save
// of what the page changed, the connection tests and the progress of a
// re-embedding a save started. No key value ever leaves in the clear.
#ifndef QEL_CONTROLLER_AICONFIG_H_
#define QEL_CONTROLLER_AICONFIG_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/http.h"
#include "models/aiconfig.h"
#include "service/ai/aiconfig_edit.h"

namespace qel {

// Binds the body of a save or a slot test strictly: a member of the wrong
// type fails; slot keys other than the five slot ids are dropped.
Result<AIConfigReq> BindAIConfigReq(const nlohmann::json& body);

// GET /api/config/ai: 200 with the view; 500 "Could not load settings"
// when the file exists but cannot be examined or read.
Response HandleGetAIConfig(const Request& req);

// The view of a configuration; `saved`: the file exists. Platform names
// are in `locale`.
nlohmann::json AIConfigView(const AIConfig& stored, bool saved, std::string_view locale);

// GET /api/config/ai/presets: 200 {"presets": [...]}.
Response HandleGetAIPresets(const Request& req);

// POST /api/config/ai: merges the body into the stored configuration and
// saves it; 200 {message, rerank_model, reembedding}. 400 for a body that
// does not bind and for a slot left without a key for its new platform,
// 500 when the file cannot be read or written. Shares its name with the
// file operation of models/aiconfig.h; this one takes a request.
Response HandleSaveAIConfig(const Request& req);

// POST /api/config/ai/test: one model (target, provider, base, key, model)
// or the slots of the configuration as edited; 200 with the results, 400
// for a body that does not bind.
Response HandleTestAIConnection(const Request& req);

// GET /api/config/ai/reembed: 200 {active, total, done, failed}.
Response HandleGetReembedProgress(const Request& req);

}  // namespace qel

#endif  // QEL_CONTROLLER_AICONFIG_H_
