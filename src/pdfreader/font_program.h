// What text extraction takes from a font's embedded program (the stream
// under FontFile, FontFile2 or FontFile3 of its descriptor): the encoding a
// Type 1 or CFF font carries for itself, and the characters of its glyphs
// (a TrueType or OpenType "cmap" turned round, the glyph names of a CFF
// font). The parsers read outside data: every read is bounded, and a
// program they cannot read gives an empty result.
#ifndef QEL_PDFREADER_FONT_PROGRAM_H_
#define QEL_PDFREADER_FONT_PROGRAM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::pdf {

struct fontProgram {
  // The program's built-in encoding, code -> character (U+0000: the code
  // has no glyph or its glyph no known character); empty when it has none.
  std::u32string builtin;
  // Characters by glyph id (U+0000: none known).
  std::u32string byGlyph;
  // A CID-keyed CFF font: the glyph of each CID (its charset).
  bool cidKeyed = false;
  std::unordered_map<uint32_t, uint32_t> glyphOfCid;
};

enum class programKind {
  type1,  // FontFile
  cff,    // FontFile3 of subtype Type1C or CIDFontType0C
  sfnt,   // FontFile2, FontFile3 of subtype OpenType
};

// Bytes of a program past this are not read.
inline constexpr size_t kMaxFontProgram = 32u << 20;

fontProgram parseFontProgram(std::string_view data, programKind kind);

// The character the Adobe Glyph List gives a glyph name, or 0.
char32_t glyphListRune(std::string_view name);

// The character of a glyph name: the Adobe Glyph List's, else the one that
// a "uniXXXX" or "uXXXX" name spells; a suffix after a period is ignored and
// a ligature name ("f_i") gives its first component's. 0 for none.
char32_t glyphNameRune(std::string_view name);

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_FONT_PROGRAM_H_
