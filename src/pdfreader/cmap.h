// A parsed ToUnicode character map: code space ranges and the single-code
// and range mappings to UTF-16 text.
#ifndef QEL_PDFREADER_CMAP_H_
#define QEL_PDFREADER_CMAP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pdfreader/pdf.h"

namespace qel::pdf {

// Codes of one length compare byte-wise as their big-endian values do, so
// the maps keep codes as integers beside their length.
struct byteRange {
  std::string low, high;
  uint32_t lo = 0, hi = 0;
};
struct bfchar {
  std::string orig, repl;
};
struct bfrange {
  std::string lo, hi;
  Value dst;
  uint32_t loCode = 0, hiCode = 0;
};

struct cmap {
  std::vector<byteRange> space[4];
  std::vector<bfrange> ranges;
  std::vector<bfchar> chars;
  // (length << 32 | code) -> the first entry of `chars` for it.
  std::unordered_map<uint64_t, size_t> charIndex;

  // The length (1 to 4) of the code at the start of s, or 0 when no code
  // space range holds it.
  size_t codeLength(std::string_view s) const;
  // Appends the text of one code (whose length codeLength gave); false,
  // appending nothing, when no entry maps it.
  bool lookup(std::string_view code, std::string& out) const;
  // Unmapped codes give U+FFFD.
  std::string Decode(std::string_view raw) const;
};

// Parses a ToUnicode stream; none when the map is unusable.
std::shared_ptr<const cmap> readCmap(const Value& toUnicode);

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_CMAP_H_
