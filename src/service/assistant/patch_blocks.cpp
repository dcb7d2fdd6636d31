#include "service/assistant/patch_blocks.h"

#include "common/utf8.h"
#include "localize/catalog.h"

namespace qel {

namespace {

// The non-overlapping occurrences of `needle` (not empty) in `text`.
size_t countOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string replaceFirst(std::string_view text, std::string_view old_text, std::string_view new_text) {
  const size_t at = text.find(old_text);
  std::string out;
  out.reserve(text.size() - old_text.size() + new_text.size());
  out.append(text.substr(0, at)).append(new_text).append(text.substr(at + old_text.size()));
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

std::string_view trimTrailingBlanks(std::string_view s) {
  const size_t end = s.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// The one start position in `lines` where `want` matches line by line
// after `norm`; none for no place or several.
template <typename Norm>
std::optional<size_t> uniqueLineMatch(const std::vector<std::string>& lines, const std::vector<std::string>& want,
                                      Norm norm) {
  std::optional<size_t> found;
  for (size_t p = 0; p + want.size() <= lines.size(); ++p) {
    bool all = true;
    for (size_t i = 0; i < want.size() && all; ++i) all = norm(lines[p + i]) == norm(want[i]);
    if (!all) continue;
    if (found) return std::nullopt;
    found = p;
  }
  return found;
}

}  // namespace

std::vector<std::string> trimBlankEdges(std::vector<std::string> lines) {
  auto blank = [](const std::string& l) { return utf8::TrimSpace(l).empty(); };
  size_t front = 0;
  while (front < lines.size() && blank(lines[front])) ++front;
  size_t back = lines.size();
  while (back > front && blank(lines[back - 1])) --back;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(back), lines.end());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(front));
  return lines;
}

std::optional<std::string> replaceLinesTrimmed(std::string_view text, std::string_view old_text,
                                               std::string_view new_text) {
  const std::vector<std::string> want = trimBlankEdges(splitLines(old_text));
  if (want.empty()) return std::nullopt;
  const std::vector<std::string> with = trimBlankEdges(splitLines(new_text));
  const std::vector<std::string> lines = splitLines(text);
  std::optional<size_t> at = uniqueLineMatch(lines, want, trimTrailingBlanks);
  if (!at) at = uniqueLineMatch(lines, want, [](std::string_view s) { return utf8::TrimSpace(s); });
  if (!at) return std::nullopt;
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(*at));
  out.insert(out.end(), with.begin(), with.end());
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(*at + want.size()), lines.end());
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

Result<std::string> replaceUnique(std::string_view text, std::string_view old_text, std::string_view new_text) {
  if (old_text.empty()) return catalog::NewError("service.error.no_match_found_in_original_tried_to_ignore_line_0e1e82");
  const size_t count = countOccurrences(text, old_text);
  if (count == 1) return replaceFirst(text, old_text, new_text);
  if (count > 1) {
    const std::string o(old_text), n(new_text);
    const std::pair<std::string, std::string> forms[] = {
        {o + "\n", n + "\n"}, {"\n" + o, "\n" + n}, {"\n" + o + "\n", "\n" + n + "\n"}};
    for (const auto& [from, to] : forms) {
      if (countOccurrences(text, from) == 1) return replaceFirst(text, from, to);
    }
    return catalog::Errorf("service.error.found_d_matches_in_the_original_text_the_locatio_b20a50",
                           static_cast<int64_t>(count));
  }
  if (std::optional<std::string> lines = replaceLinesTrimmed(text, old_text, new_text)) return std::move(*lines);
  return catalog::NewError("service.error.no_match_found_in_original_tried_to_ignore_line_0e1e82");
}

}  // namespace qel
