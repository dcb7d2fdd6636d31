// What tests compare of the sticky card reader (models/sticky.h).
#ifndef QEL_MODELS_STICKY_TEST_UTIL_H_
#define QEL_MODELS_STICKY_TEST_UTIL_H_

#include <optional>
#include <string_view>

#include "models/sticky.h"

namespace qel {
namespace sticky_internal {

// ParseStickyFile without its fast reader of the usual header form; for
// tests that check both read the same. Defined in models/sticky.cpp, beside
// the reader it leaves out.
std::optional<Sticky> ParseStickyFileWithYAML(std::string_view id, std::string_view bytes);

}  // namespace sticky_internal
}  // namespace qel

#endif  // QEL_MODELS_STICKY_TEST_UTIL_H_
