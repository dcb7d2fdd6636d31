/*
 * Turns the text of either catalogue file into a vector in one pass over its top-level object. The
 * first value of the wrong shape ends the pass with an error, so a caller gets the whole file or
 * nothing.
 */
#include "localize/catalog_parse.h"

#include <nlohmann/json.hpp>

namespace qel::catalog {

Result<std::vector<ParsedEntry>> ParseMessagesJson(std::string_view json) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // for before the document is used.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("message catalogue: not valid JSON");
  if (!doc.is_object()) return Error::New("message catalogue: not a JSON object");
  std::vector<ParsedEntry> entries;
  // An object's members come in key order (nlohmann's std::map).
  for (const auto& [id, value] : doc.items()) {
    if (!value.is_object()) return qel::Errorf("message catalogue: entry %q is not an object", id);
    ParsedEntry entry;
    entry.id = id;
    // The pairs point into this entry, so both texts must be stored before it is moved into the
    // vector.
    for (auto [name, field] : {std::pair{"en-US", &entry.en_us}, std::pair{"zh-CN", &entry.zh_cn}}) {
      auto it = value.find(name);
      // An absent text stays empty, while a null one is found and fails the string check.
      if (it == value.end()) continue;
      if (!it->is_string()) return qel::Errorf("message catalogue: %s of %q is not a string", name, id);
      *field = it->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseTranslationsJson(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error::New("translation table: not a JSON object");
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [zh, en] : doc.items()) {
    if (!en.is_string()) return Errorf("translation table: value of %q is not a string", zh);
    rows.emplace_back(zh, en.get<std::string>());
  }
  return rows;
}

}  // namespace qel::catalog
