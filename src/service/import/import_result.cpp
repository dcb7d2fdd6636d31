/*
 * Turns the outcome of an import into the JSON of a reply, with the failure reasons put into the
 * reader's locale.
 */
#include "service/import/import_result.h"

#include "localize/translate.h"

namespace qel {

nlohmann::ordered_json ImportResultJSON(const ImportResult& result, std::string_view locale) {
  nlohmann::ordered_json out;
  out["doc_path"] = result.doc_path;
  if (!result.asset_path.empty()) out["asset_path"] = result.asset_path;
  if (!result.kind.empty()) out["kind"] = result.kind;
  out["action"] = result.action;
  out["images"] = result.images;
  out["files"] = result.files;
  if (result.sheets != 0) out["sheets"] = result.sheets;
  if (result.failures.empty()) {
    out["failures"] = nullptr;
  } else {
    // The reference points into out, so no key may be added there while it is used: ordered_json
    // keeps its members in a vector, which can move them.
    nlohmann::ordered_json& list = out["failures"] = nlohmann::ordered_json::array();
    for (const ImportFailure& f : result.failures) {
      list.push_back({{"url", f.url}, {"reason", Translate(locale, f.reason)}});
    }
  }
  return out;
}

}  // namespace qel
