// The fixed tables of the font decoders: Windows code page 1252, Mac OS
// Roman and the Adobe Glyph List (sorted by name in byte order).
#ifndef QEL_PDFREADER_ENCODING_TABLES_H_
#define QEL_PDFREADER_ENCODING_TABLES_H_

#include <cstddef>

namespace qel::pdf {

extern const char32_t winAnsiTable[256];
extern const char32_t macRomanTable[256];

struct GlyphRune {
  const char* name;
  char32_t rune;
};
extern const GlyphRune glyphRunes[];
extern const size_t glyphRuneCount;

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_ENCODING_TABLES_H_
