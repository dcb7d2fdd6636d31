// What tests check of catalogue texts (localize/catalog.h).
#ifndef QEL_LOCALIZE_CATALOG_TEST_UTIL_H_
#define QEL_LOCALIZE_CATALOG_TEST_UTIL_H_

#include <string_view>

#include "localize/catalog.h"

namespace qel::catalog {

// Parses a catalogue text the way the build reads messages.json: a JSON
// object of id -> {"en-US": text, "zh-CN": text}, members optional.
Error CheckMessagesJson(std::string_view json);

}  // namespace qel::catalog

#endif  // QEL_LOCALIZE_CATALOG_TEST_UTIL_H_
