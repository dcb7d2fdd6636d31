// The chunker of the chunk index: a Markdown document cut into heading-aware
// chunks, each with the heading path it stands under.
#ifndef QEL_SERVICE_SEARCH_CHUNKER_H_
#define QEL_SERVICE_SEARCH_CHUNKER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// Joins the headings of a chunk's heading path.
inline constexpr char kHeadingPathSep[] = " > ";

struct chunkPiece {
  std::string Heading;  // the heading path, outermost first, joined by " > "
  std::string Text;
};

// Heading-aware chunks of a Markdown text, about 1,200 characters each,
// cut pieces of a long line overlapping by 150 characters.
std::vector<chunkPiece> chunkDocument(std::string_view markdown);

// Line breaks as blanks, trimmed, cut to n characters plus "…" when longer.
std::string snippetOf(std::string_view text, size_t n);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_CHUNKER_H_
