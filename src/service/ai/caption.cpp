/*
 * Cuts the address out of a Markdown target as a view into the caller's text, which must outlive
 * the result.
 */
#include "service/ai/caption.h"

#include "common/utf8.h"

namespace qel {

std::string_view imageURLFromRef(std::string_view target) {
  target = utf8::TrimSpace(target);
  if (!target.empty() && target.front() == '<') {
    const size_t close = target.find('>', 1);
    if (close != std::string_view::npos) return target.substr(1, close - 1);
  }
  return target.substr(0, target.find_first_of(" \t"));
}

}  // namespace qel
