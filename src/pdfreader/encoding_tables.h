// The fixed tables of the font decoders: Windows code page 1252, Mac OS
// Roman, Adobe StandardEncoding (U+FFFD where it has no glyph), the Adobe
// Glyph List (sorted by name in byte order) and the 391 standard strings
// of CFF fonts (glyph names by string id).
#ifndef QEL_PDFREADER_ENCODING_TABLES_H_
#define QEL_PDFREADER_ENCODING_TABLES_H_

#include <cstddef>

namespace qel::pdf {

extern const char32_t winAnsiTable[256];
extern const char32_t macRomanTable[256];
extern const char32_t standardTable[256];

struct GlyphRune {
  const char* name;
  char32_t rune;
};
extern const GlyphRune glyphRunes[];
extern const size_t glyphRuneCount;

inline constexpr int kCffStandardStrings = 391;
extern const char* const cffStandardStrings[kCffStandardStrings];

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_ENCODING_TABLES_H_
