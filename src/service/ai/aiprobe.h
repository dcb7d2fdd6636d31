// Connection tests of the settings page: one small real request per model
// endpoint, timed, with a short diagnosis of what to fix when it fails.
// Tests never change the stored configuration. The requests use the
// clients' transport (AIClientTransport), which tests point at a fake.
#ifndef QEL_SERVICE_AI_AIPROBE_H_
#define QEL_SERVICE_AI_AIPROBE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "models/aiconfig.h"
#include "service/ai/openai_client.h"

namespace qel {

struct ProbeResult {
  bool ok = false;
  int64_t latency_ms = 0;
  std::string model;
  int dims = 0;
  std::string detail;
  std::string warning;
  std::string slot;
  int hits = 0;
};

// The JSON form: empty texts and zero counts are left out.
nlohmann::json ProbeResultJSON(const ProbeResult& r);

// One probe of target "text", "vision", "search", "embed" or "rerank". Its
// detail and warning are worded in `locale` ("en-US", else zh-CN).
ProbeResult TestProviderConnection(const Context& ctx, std::string_view target, std::string_view base,
                                   std::string_view key, std::string_view model, std::string_view locale = "zh-CN");

// The slot's binding probed, usable or not; `slot` is set.
ProbeResult ProbeSlot(const Context& ctx, std::string_view slot, const AIConfig& cfg,
                      std::string_view locale = "zh-CN");

// One result per listed slot, in list order (repeats are listed once), at
// most four probes at a time.
std::vector<ProbeResult> ProbeSlots(const Context& ctx, const std::vector<std::string>& slots, const AIConfig& cfg,
                                    std::string_view locale = "zh-CN");

// Base, key and model of the binding of the target's slot ("text" and
// "chat" name the chat slot); empty for any other target.
void ProbeCredsFor(std::string_view target, const AIConfig& cfg, std::string* base, std::string* key,
                   std::string* model);

// The probe target of a slot id ("chat" -> "text"), or "" for a name that
// is no slot.
std::string ProbeTargetOfSlot(std::string_view slot);

// The address of the DashScope native text-rerank service; the rerank
// probe posts there whatever the slot's base.
std::string RerankServiceURL();

}  // namespace qel

#endif  // QEL_SERVICE_AI_AIPROBE_H_
