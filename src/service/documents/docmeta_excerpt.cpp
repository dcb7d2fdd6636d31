/*
 * Reduces a document's Markdown to the part sent for its summary. Image references are cut out
 * first, so neither the length test nor the outline counts them. A text still over the limit is
 * replaced by its outline, or cut from the start when the outline is too thin. Scanning works on
 * byte positions, while limits are in code points.
 */
#include "service/documents/docmeta_excerpt.h"

#include "common/utf8.h"

namespace qel {

// The positions of the next "]" and ")" are remembered, so a text full of
// unclosed "![" stays linear.
void forEachImageRef(std::string_view s,
                     const std::function<void(size_t begin, size_t end, std::string_view target)>& fn) {
  size_t next_bracket = 0, next_paren = 0;  // npos once none is left
  size_t i = 0;
  while (i + 1 < s.size()) {
    i = s.find("![", i);
    if (i == std::string_view::npos) break;
    // The remembered "]" is searched for again only once i has passed it. In "![x![y](z)" the
    // opener at 0 pairs with the "]" at 6, so the match is bytes 0 to 10 and the inner "![" is alt
    // text.
    if (next_bracket != std::string_view::npos && next_bracket < i + 2) next_bracket = s.find(']', i + 2);
    if (next_bracket == std::string_view::npos) break;  // no later reference can close
    const size_t close = next_bracket;
    if (close + 1 >= s.size() || s[close + 1] != '(') {
      ++i;
      continue;
    }
    if (next_paren != std::string_view::npos && next_paren < close + 2) next_paren = s.find(')', close + 2);
    if (next_paren == std::string_view::npos) break;
    fn(i, next_paren + 1, s.substr(close + 2, next_paren - close - 2));
    i = next_paren + 1;
  }
}

std::string StripImageRefs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  forEachImageRef(s, [&](size_t begin, size_t end, std::string_view) {
    out.append(s.substr(copied, begin - copied));
    copied = end;
  });
  out.append(s.substr(copied));
  return out;
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Headings with at most six lines of the first paragraph below each; text
// before the first heading counts as a section. Code fences are left out.
std::string buildOutline(std::string_view text) {
  constexpr int kParagraphLines = 6;
  std::string out;
  bool in_fence = false, para_open = true;
  int para_lines = 0;
  auto keep = [&](std::string_view line) {
    if (!out.empty()) out += '\n';
    out.append(line);
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = utf8::TrimSpace(text.substr(start, end - start));
    // When the last line has no newline, end is the size and start goes one past it, which ends
    // the loop.
    start = end + 1;
    if (startsWith(line, "```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    if (startsWith(line, "#")) {
      keep(line);
      para_open = true;
      para_lines = 0;
      continue;
    }
    if (!para_open) continue;
    if (line.empty()) {
      // Blank lines directly below a heading do not end the section; its paragraph has not begun
      // yet.
      if (para_lines > 0) para_open = false;
      continue;
    }
    keep(line);
    if (++para_lines == kParagraphLines) para_open = false;
  }
  return out;
}

}  // namespace

std::string buildSummaryExcerpt(std::string_view text, int max_runes) {
  const size_t limit = max_runes > 0 ? static_cast<size_t>(max_runes) : 0;
  const std::string stripped_all = StripImageRefs(text);
  const std::string_view stripped = utf8::TrimSpace(stripped_all);
  if (utf8::RuneCount(stripped) <= limit) return std::string(stripped);
  const std::string outline = buildOutline(stripped);
  // With a limit of 300, an outline under 150 code points loses to the plain cut text.
  if (utf8::RuneCount(outline) < limit / 2) return utf8::TruncateRunes(stripped, limit);
  return utf8::TruncateRunes(outline, limit);
}

}  // namespace qel
