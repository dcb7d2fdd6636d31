// Parsed character maps: a ToUnicode map (code space ranges and the
// single-code and range mappings to UTF-16 text) or an embedded CMap of a
// composite font (code space ranges and the codes' CIDs, and the
// predefined CMap it uses); and the decoder of a composite font's codes.
#ifndef QEL_PDFREADER_CMAP_H_
#define QEL_PDFREADER_CMAP_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cidmap_format.h"
#include "pdfreader/font_program.h"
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

// Codes lo .. hi of one length: CIDs cid, cid + 1, ...
struct cidRange {
  uint32_t lo = 0, hi = 0, cid = 0;
  size_t len = 0;
};

struct cmap {
  std::vector<byteRange> space[4];
  std::vector<bfrange> ranges;
  std::vector<bfchar> chars;
  // (length << 32 | code) -> the first entry of `chars` for it.
  std::unordered_map<uint64_t, size_t> charIndex;
  // cidrange, cidchar and notdefrange entries, sorted by length and first
  // code, and the predefined CMap of "usecmap".
  std::vector<cidRange> cids;
  const cidmap::CMap* use = nullptr;

  // The length (1 to 4) of the code at the start of s, or 0 when no code
  // space range holds it.
  size_t codeLength(std::string_view s) const;
  // Appends the text of one code (whose length codeLength gave); false,
  // appending nothing, when no entry maps it.
  bool lookup(std::string_view code, std::string& out) const;
  // Unmapped codes give U+FFFD.
  std::string Decode(std::string_view raw) const;
  // The CID of a code by the cid entries, then by the CMap used; none when
  // neither maps it.
  std::optional<uint32_t> cidOf(std::string_view code) const;
};

// The codes of a composite font: how a string splits into codes, each
// code's CID and its text. The CMap is the font's "Encoding": a predefined
// one, an embedded one, or the identity (two-byte codes that are their
// CIDs) for "Identity-H", "Identity-V" and anything unknown. A code's text
// comes from, in turn: the ToUnicode map; the code itself for the
// predefined Unicode CMaps (UniGB-UCS2-H and the like); the CID through
// the CID -> Unicode table of the font's character collection (Adobe-GB1,
// -CNS1, -Japan1, -Korea1); the CID through the glyph the embedded font
// program draws for it and the character its own "cmap" or glyph names
// give that glyph; else U+FFFD.
struct cidDecoder {
  const cidmap::CMap* predefined = nullptr;
  std::shared_ptr<const cmap> embedded;
  std::shared_ptr<const cmap> toUnicode;
  int ordering = -1;  // cid::OrderingIndex of the collection
  std::shared_ptr<const fontProgram> program;
  std::shared_ptr<const std::vector<uint16_t>> cidToGid;  // CIDToGIDMap stream; none: the identity

  size_t codeLength(std::string_view s) const;
  uint32_t cidOf(std::string_view code) const;
  // Appends the text of one code.
  void append(std::string_view code, std::string& out) const;
};

// Parses a ToUnicode stream; none when the map is unusable.
std::shared_ptr<const cmap> readCmap(const Value& toUnicode);

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_CMAP_H_
