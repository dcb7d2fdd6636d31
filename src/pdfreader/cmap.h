// A parsed ToUnicode character map: code space ranges and the single-code
// and range mappings to UTF-16 text.
#ifndef QEL_PDFREADER_CMAP_H_
#define QEL_PDFREADER_CMAP_H_

#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "pdfreader/pdf.h"

namespace qel::pdf {

struct byteRange {
  std::string low, high;
};
struct bfchar {
  std::string orig, repl;
};
struct bfrange {
  std::string lo, hi;
  Value dst;
};

struct cmap {
  std::vector<byteRange> space[4];
  std::vector<bfrange> ranges;
  std::vector<bfchar> chars;
  std::unordered_map<std::string, size_t> charIndex;  // code -> first entry in `chars`

  // The length (1 to 4) of the code at the start of s, or 0 when no code
  // space range holds it.
  size_t codeLength(std::string_view s) const;
  std::string Decode(std::string_view raw) const;
};

// Parses a ToUnicode stream; none when the map is unusable.
std::shared_ptr<const cmap> readCmap(const Value& toUnicode);

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_CMAP_H_
