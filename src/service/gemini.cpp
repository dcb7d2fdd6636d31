/*
 * Recognises the Gemini endpoint by taking a base URL apart with libcurl and checking its parts,
 * and merges two JSON texts by walking the newer one into the older.
 */
#include "service/gemini.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "common/jsonutil.h"
#include "models/aipreset.h"

namespace qel {

namespace {

// The part of url, or empty when it is absent.
std::string URLPart(CURLU* url, CURLUPart part) {
  // libcurl allocates the part, so it is copied and then released with curl_free.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

void MergeInto(nlohmann::json& older, const nlohmann::json& newer) {
  if (!older.is_object() || !newer.is_object()) {
    // Also taken when the newer value is null: it replaces the older one and does not delete the
    // key.
    older = newer;
    return;
  }
  for (auto it = newer.begin(); it != newer.end(); ++it) {
    auto have = older.find(it.key());
    if (have == older.end()) {
      older[it.key()] = it.value();
    } else {
      MergeInto(*have, it.value());
    }
  }
}

}  // namespace

bool IsGeminiBase(std::string_view base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  std::string scheme = URLPart(url.get(), CURLUPART_SCHEME);  // libcurl gives it in lower case
  // Empty unless the URL names a port, since no default is asked for.
  std::string port = URLPart(url.get(), CURLUPART_PORT);
  std::string path = URLPart(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme == "https" && URLPart(url.get(), CURLUPART_HOST) == hostOfBase(preset_base::kGemini) &&
         (port.empty() || port == "443") && URLPart(url.get(), CURLUPART_USER).empty() &&
         URLPart(url.get(), CURLUPART_QUERY).empty() && path == "/v1beta/openai";
}

std::string MergeGeminiExtra(std::string_view older, std::string_view newer) {
  // With exceptions off, bad JSON gives a discarded value, which is no object, so the newer text
  // is returned untouched below.
  nlohmann::json old_value = nlohmann::json::parse(older, nullptr, false);
  nlohmann::json new_value = nlohmann::json::parse(newer, nullptr, false);
  if (!old_value.is_object() || !new_value.is_object()) return std::string(newer);
  MergeInto(old_value, new_value);
  return DumpJSON(old_value);
}

void AddGeminiReplay(OpenAIClient&) {}

}  // namespace qel
