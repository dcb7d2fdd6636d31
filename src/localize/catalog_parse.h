// Reading the catalogue's two JSON files (localize/catalog/messages.json and
// translations.json). Only the build reads them this way (the tool
// qel_pack_catalog, which packs them into the table of
// localize/catalog_format.h) and the tests; the executable reads the packed
// table in place.
#ifndef QEL_LOCALIZE_CATALOG_PARSE_H_
#define QEL_LOCALIZE_CATALOG_PARSE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qel::catalog {

struct ParsedEntry {
  std::string id;
  std::string en_us;
  std::string zh_cn;
};

// A JSON object of id -> {"en-US": text, "zh-CN": text}, members optional
// (a missing one is ""), in id order.
Result<std::vector<ParsedEntry>> ParseMessagesJson(std::string_view json);

// A JSON object of Chinese text -> English text, in key order.
Result<std::vector<std::pair<std::string, std::string>>> ParseTranslationsJson(std::string_view json);

}  // namespace qel::catalog

#endif  // QEL_LOCALIZE_CATALOG_PARSE_H_
