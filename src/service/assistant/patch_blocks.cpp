/*
 * Turns a patch made of SEARCH/REPLACE blocks into the new text of a document, which is returned
 * to the caller and not saved here. ApplyPatchText reads the document, parsePatchBlocks cuts the
 * patch into blocks, and applyPatchBlocks runs them in order on one running text. Each block goes
 * through replaceUnique, which tries an exact match first and falls back to whole lines compared
 * without their outer blanks. An ambiguous place is refused, not guessed. A failed block does not
 * stop the others, but ApplyPatchText returns a text only when every block succeeded.
 */
#include "service/assistant/patch_blocks.h"

#include "common/utf8.h"
#include "localize/catalog.h"
#include "service/documents/document.h"

namespace qel {

namespace {

// The non-overlapping occurrences of `needle` (not empty) in `text`.
size_t countOccurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // The search resumes after the whole match, so an empty needle would never advance and the loop
  // would not end. replaceUnique turns away an empty old_text before calling this.
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// `old_text` must occur in `text`, or the offsets below are meaningless; replaceUnique calls this
// only after counting exactly one match.
std::string replaceFirst(std::string_view text, std::string_view old_text, std::string_view new_text) {
  const size_t at = text.find(old_text);
  std::string out;
  out.reserve(text.size() - old_text.size() + new_text.size());
  out.append(text.substr(0, at)).append(new_text).append(text.substr(at + old_text.size()));
  return out;
}

// Gives one line more than there are newlines: "" yields one empty line and "a\n" yields "a" and
// "". Joining the lines with '\n' therefore restores the text exactly, final newline included. A
// '\r' stays on its line.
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
  // Adding on the left avoids an unsigned wrap when `want` is longer than `lines`. An empty `want`
  // would match everywhere, so the caller rules it out first.
  for (size_t p = 0; p + want.size() <= lines.size(); ++p) {
    bool all = true;
    for (size_t i = 0; i < want.size() && all; ++i) all = norm(lines[p + i]) == norm(want[i]);
    if (!all) continue;
    // Overlapping places count as well: two lines "a", "a" fit at both 0 and 1 in "a", "a", "a",
    // so the result is none.
    if (found) return std::nullopt;
    found = p;
  }
  return found;
}

}  // namespace

// Only the edges are cut; blank lines in between stay, so "", "a", "", "b", "" becomes "a", "",
// "b". Lines that are all blank give an empty vector.
std::vector<std::string> trimBlankEdges(std::vector<std::string> lines) {
  auto blank = [](const std::string& l) { return utf8::TrimSpace(l).empty(); };
  size_t front = 0;
  while (front < lines.size() && blank(lines[front])) ++front;
  size_t back = lines.size();
  while (back > front && blank(lines[back - 1])) --back;
  // The tail goes first, because erasing the front would shift the positions that `back` refers
  // to.
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(back), lines.end());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(front));
  return lines;
}

std::optional<std::string> replaceLinesTrimmed(std::string_view text, std::string_view old_text,
                                               std::string_view new_text) {
  const std::vector<std::string> want = trimBlankEdges(splitLines(old_text));
  if (want.empty()) return std::nullopt;
  // May end up empty, in which case the matched lines are simply removed.
  const std::vector<std::string> with = trimBlankEdges(splitLines(new_text));
  const std::vector<std::string> lines = splitLines(text);
  // The stricter comparison, which ignores only trailing spaces and tabs, goes first so that
  // indentation can tell similar places apart. The second ignores indentation too, and the new
  // lines then go in with their own indentation, not the document's.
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
    // Adding a neighbouring newline can single out a match that ends or starts a line. For old "a"
    // in "ab\na\n" there are two matches, but "a\n" occurs once, so the second is replaced. The
    // newline is added to both sides of the pair, so the line break survives.
    const std::pair<std::string, std::string> forms[] = {
        {o + "\n", n + "\n"}, {"\n" + o, "\n" + n}, {"\n" + o + "\n", "\n" + n + "\n"}};
    for (const auto& [from, to] : forms) {
      if (countOccurrences(text, from) == 1) return replaceFirst(text, from, to);
    }
    return catalog::Errorf("service.error.found_d_matches_in_the_original_text_the_locatio_b20a50",
                           static_cast<int64_t>(count));
  }
  // Reached only when the exact text does not occur at all; several exact matches have already
  // returned above.
  if (std::optional<std::string> lines = replaceLinesTrimmed(text, old_text, new_text)) return std::move(*lines);
  return catalog::NewError("service.error.no_match_found_in_original_tried_to_ignore_line_0e1e82");
}

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kSearchMarker = "<<<<<<< SEARCH";
constexpr std::string_view kDividerMarker = "=======";
constexpr std::string_view kReplaceMarker = ">>>>>>> REPLACE";

std::string_view trimTrailingBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}


// Joins the half-open range [from, to). An empty range gives "", so a block with nothing after its
// divider deletes the text it finds.
std::string joinPatchLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

// Drops the whole opening line, language tag included, and the closing fence: "```diff\nX\n```"
// becomes "X". Without a newline or a closing fence the text comes back unchanged.
std::string stripDocFence(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with(kFence)) return std::string(text);
  const size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return std::string(text);
  std::string_view rest = trimTrailingBreaks(text.substr(newline + 1));
  if (!rest.ends_with(kFence)) return std::string(text);
  rest.remove_suffix(kFence.size());
  return std::string(trimTrailingBreaks(rest));
}

std::vector<patchBlock> parsePatchBlocks(std::string_view patch) {
  // The fence is recognised only at the very start, so outer blanks are trimmed first.
  const std::string body = stripDocFence(utf8::TrimSpace(patch));
  const std::vector<std::string> lines = splitLines(body);
  std::vector<patchBlock> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Markers must begin their line but may have more text after them. Lines outside a block are
    // skipped, so prose between blocks does no harm.
    if (!lines[i].starts_with(kSearchMarker)) continue;
    size_t divider = i + 1;
    while (divider < lines.size() && !lines[divider].starts_with(kDividerMarker)) ++divider;
    // A block without its divider or end marker stops the parsing; the complete blocks before it
    // are kept.
    if (divider == lines.size()) break;
    size_t end = divider + 1;
    while (end < lines.size() && !lines[end].starts_with(kReplaceMarker)) ++end;
    if (end == lines.size()) break;
    blocks.push_back({joinPatchLines(lines, i + 1, divider), joinPatchLines(lines, divider + 1, end)});
    i = end;
  }
  return blocks;
}

// Each block searches the text left by the blocks before it, so if block 1 turns "a" into "b",
// block 2 can search for "b". A failed block is recorded with its number, counted from 1, and
// leaves the text as it was.
PatchOutcome applyPatchBlocks(std::string_view text, const std::vector<patchBlock>& blocks) {
  PatchOutcome out{std::string(text), 0, {}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    const patchBlock& b = blocks[i];
    const int index = static_cast<int>(i) + 1;
    if (utf8::TrimSpace(b.Search).empty()) {
      out.failures.push_back({index, b.Search, "SEARCH 为空"});
      continue;
    }
    Result<std::string> replaced = replaceUnique(out.text, b.Search, b.Replace);
    if (!replaced.ok()) {
      out.failures.push_back({index, b.Search, replaced.error().message()});
      continue;
    }
    out.text = std::move(*replaced);
    ++out.applied;
  }
  return out;
}

Result<std::string> ApplyPatchText(const VaultSession& session, std::string_view path, std::string_view patch) {
  Result<DocContent> doc = GetDoc(session, path);
  if (!doc.ok()) return catalog::Errorf("service.error.failed_to_read_document_w_49478f", doc.error());
  const std::vector<patchBlock> blocks = parsePatchBlocks(patch);
  if (blocks.empty()) return catalog::NewError("service.error.not_parsed_to_valid_change_block_85669f");
  PatchOutcome applied = applyPatchBlocks(doc->content, blocks);
  // All or nothing for the caller: a partly patched text is dropped. The message gives the number
  // of failures and of blocks, but details only the first failure.
  if (!applied.failures.empty()) {
    const patchFailure& first = applied.failures.front();
    return catalog::Errorf("service.error.d_of_d_edit_blocks_did_not_match_block_d_s_e612e9", applied.failures.size(),
                           blocks.size(), first.Index, first.Reason);
  }
  // A member of a local is not moved implicitly on return, so std::move avoids copying the whole
  // document.
  return std::move(applied.text);
}

}  // namespace qel
