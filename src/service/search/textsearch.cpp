#include "service/search/textsearch.h"

#include <emmintrin.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/executor.h"
#include "common/fileio.h"
#include "common/html_text.h"
#include "common/tree_walk.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "models/db.h"
#include "service/assets/item_digest.h"
#include "service/documents/docpath.h"
#include "service/search/textsearch_test_util.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// The memory RE2 may use for one expression; a pattern needing more is
// refused as invalid.
constexpr int64_t kMatcherMaxMem = 8 << 20;
// Characters shown before a long line's first match.
constexpr size_t kLineLead = 30;

// One file of a walk: its path below the walked folder ("/" separators)
// and its full path.
using WalkFn = std::function<bool(const std::string& rel, const std::string& full)>;

// Visits the regular files below `root` in lexical order, folders as they
// come in that order; names beginning with "." are skipped (folders with
// all they hold), and so are folders that hold another vault; links are
// never followed, the root included (a root that is not a folder holds
// nothing). fn returns false to stop. A missing root or an unreadable
// folder is an error when `strict`, else skipped.
Error WalkRegularFiles(const std::string& root, bool strict, const WalkFn& fn) {
  struct stat st;
  if (int r = CurrentFileSystem().lstat(root, &st); r < 0) {
    return strict ? ::qel::ErrnoError("lstat " + root, -r) : Error();
  }
  if (!S_ISDIR(st.st_mode)) return Error();
  WalkOptions options;
  options.strict = strict;
  options.skip_vaults = true;
  Error err = WalkTree(root, options, [&](const WalkEntry& e) {
    if (e.type != DT_REG) return WalkNext::kGoOn;
    return fn(e.rel, e.full) ? WalkNext::kGoOn : WalkNext::kStop;
  });
  return strict ? err : Error();
}

// Adds one line's match to `out`.
void AddLine(const RE2& re, std::string_view line, int64_t number, TextFileMatch* out) {
  Ranges ranges = nonEmptyMatches(re, line);
  if (ranges.empty()) return;
  ++out->Count;
  if (out->Matches.size() < kTextSearchLinesPerFile) {
    out->Matches.push_back({number, renderMatchedLine(re, line, ranges)});
  }
}

// matchFile where the expression may be run over the whole text to find
// the lines worth matching: true for escaped queries, whose matches never
// depend on where a line starts or ends.
bool MatchLines(const RE2& re, std::string_view text, bool whole_text, TextFileMatch* out) {
  out->Matches.clear();
  out->Count = 0;
  int64_t number = 1;
  size_t start = 0;  // of line `number`
  for (;;) {
    if (whole_text) {
      re2::StringPiece m;
      if (!re.Match(re2::StringPiece(text.data(), text.size()), start, text.size(), RE2::UNANCHORED, &m, 1)) break;
      // On to the line that holds the match.
      const size_t at = static_cast<size_t>(m.data() - text.data());
      while (const void* nl = std::memchr(text.data() + start, '\n', at - start)) {
        start = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        ++number;
      }
    }
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    AddLine(re, text.substr(start, end - start), number, out);
    if (end == text.size()) break;
    start = end + 1;
    ++number;
  }
  return out->Count > 0;
}

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Several documents are read and matched at once.
constexpr size_t kTextSearchThreads = 8;

// A document of the walk: its path below the documents folder, and in full.
struct DocEntry {
  std::string rel;
  std::string full;
};

// The match of one document, or none.
std::unique_ptr<TextFileMatch> MatchDocument(const RE2& re, const std::optional<LiteralFinder>& finder, bool whole_text,
                                             const DocEntry& doc, const std::string& post_rel) {
  Result<std::string> text = ReadFile(doc.full, static_cast<size_t>(kTextSearchMaxFileBytes));
  if (!text.ok()) return nullptr;
  if (finder && !finder->MayMatch(*text)) return nullptr;
  auto match = std::make_unique<TextFileMatch>();
  if (!MatchLines(re, *text, whole_text, match.get())) return nullptr;
  match->RelPath = post_rel.empty() ? doc.rel : post_rel + "/" + doc.rel;
  match->Title = extractTitle(*text, doc.rel.substr(doc.rel.rfind('/') + 1));
  return match;
}

// One asset kind's folder, file extension and units.
struct AssetWalk {
  std::string VaultPaths::*dir;
  std::string_view ext;
  std::string_view kind;
  std::vector<std::string> (*units)(std::string_view);
};

}  // namespace

std::optional<LiteralFinder> LiteralFinder::For(std::string_view query, bool caseSensitive) {
  if (query.empty()) return std::nullopt;
  LiteralFinder f;
  f.fold_ = !caseSensitive;
  for (char c : query) {
    if (f.fold_ && static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    const char lower = f.fold_ ? AsciiLower(c) : c;
    if (f.fold_ && (lower == 'k' || lower == 's')) f.odd_folds_ = true;
    f.needle_ += lower;
  }
  return f;
}

bool LiteralFinder::MayMatch(std::string_view text) const {
  const size_t n = needle_.size();
  if (text.size() < n) return false;
  // The Kelvin sign (U+212A) and the long s (U+017F) fold to "k" and "s":
  // a text holding either is left to the expression.
  if (odd_folds_ &&
      (text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos)) {
    return true;
  }
  const char first = needle_[0];
  const char last = needle_[n - 1];
  const auto upper = [&](char c) { return fold_ && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  const auto equal_at = [&](size_t at) {
    if (!fold_) return std::memcmp(text.data() + at, needle_.data(), n) == 0;
    for (size_t k = 0; k < n; ++k) {
      if (AsciiLower(text[at + k]) != needle_[k]) return false;
    }
    return true;
  };
  // Sixteen places at a time: those where the first and the last byte of
  // the needle (either case) stand are compared in full.
  const __m128i first_lo = _mm_set1_epi8(first), first_up = _mm_set1_epi8(upper(first));
  const __m128i last_lo = _mm_set1_epi8(last), last_up = _mm_set1_epi8(upper(last));
  const char* p = text.data();
  size_t i = 0;
  for (; i + n - 1 + 16 <= text.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    const __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, first_lo), _mm_cmpeq_epi8(a, first_up)),
                                      _mm_or_si128(_mm_cmpeq_epi8(b, last_lo), _mm_cmpeq_epi8(b, last_up)));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      if (equal_at(i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
    }
  }
  for (; i + n <= text.size(); ++i) {
    if (equal_at(i)) return true;
  }
  return false;
}

nlohmann::ordered_json TextFileMatchToJSON(const TextFileMatch& f) {
  nlohmann::ordered_json matches = nlohmann::ordered_json::array();
  for (const TextLineMatch& m : f.Matches) matches.push_back({{"line", m.Line}, {"html", m.HTML}});
  nlohmann::ordered_json out = {{"rel_path", f.RelPath}, {"title", f.Title}};
  if (!f.Kind.empty()) out["kind"] = f.Kind;
  out["matches"] = std::move(matches);
  out["count"] = f.Count;
  return out;
}

Result<std::unique_ptr<RE2>> buildTextMatcher(std::string_view query, bool caseSensitive, bool wholeWord,
                                              bool isRegex) {
  std::string pattern = isRegex ? std::string(query) : RE2::QuoteMeta(re2::StringPiece(query.data(), query.size()));
  if (wholeWord) pattern = "\\b(?:" + pattern + ")\\b";
  if (!caseSensitive) pattern = "(?i)" + pattern;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMatcherMaxMem);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return Error::New("invalid pattern: " + re->error());
  return re;
}

Ranges nonEmptyMatches(const RE2& re, std::string_view text) {
  Ranges out;
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t start = static_cast<size_t>(m.data() - text.data());
    const size_t end = start + m.size();
    if (end > start) {
      out.emplace_back(start, end);
      pos = end;
      continue;
    }
    // An empty match: go on one character further.
    if (start >= text.size()) break;
    size_t len = 0;
    utf8::DecodeRune(text.substr(start), &len);
    pos = start + std::max<size_t>(len, 1);
  }
  return out;
}

std::string markRanges(std::string_view text, const Ranges& ranges) {
  std::string out;
  out.reserve(text.size() + ranges.size() * 13);
  size_t at = 0;
  for (const auto& [start, end] : ranges) {
    if (start < at || end > text.size() || end < start) continue;
    AppendEscapedHTML(out, text.substr(at, start - at));
    out += "<mark>";
    AppendEscapedHTML(out, text.substr(start, end - start));
    out += "</mark>";
    at = end;
  }
  AppendEscapedHTML(out, text.substr(at));
  return out;
}

std::string renderMatchedLine(const RE2& re, std::string_view line, const Ranges& ranges) {
  const size_t total = utf8::RuneCount(line);
  if (total <= kTextSearchLineChars) return markRanges(line, ranges);
  const size_t first = ranges.empty() ? 0 : utf8::RuneCount(line.substr(0, ranges.front().first));
  size_t from = first > kLineLead ? first - kLineLead : 0;
  size_t to = from + kTextSearchLineChars;
  if (to > total) {
    to = total;
    from = total - kTextSearchLineChars;
  }
  const size_t from_byte = utf8::RuneOffset(line, from);
  const size_t to_byte = from_byte + utf8::RuneOffset(line.substr(from_byte), to - from);
  const std::string_view window = line.substr(from_byte, to_byte - from_byte);
  std::string out;
  if (from > 0) out += "…";
  out += markRanges(window, nonEmptyMatches(re, window));
  if (to < total) out += "…";
  return out;
}

bool matchFile(const RE2& re, std::string_view text, TextFileMatch* out) { return MatchLines(re, text, false, out); }

bool matchUnits(const RE2& re, const std::vector<std::string>& units, TextFileMatch* out) {
  out->Matches.clear();
  out->Count = 0;
  for (const std::string& unit : units) AddLine(re, unit, 0, out);
  return out->Count > 0;
}

std::vector<std::string> whiteboardSearchUnits(std::string_view bytes) {
  std::vector<std::string> units;
  Result<std::vector<wbDigestElement>> elements = ParseWhiteboardElements(bytes);
  if (!elements.ok()) return units;
  for (const wbDigestElement& e : *elements) {
    if (e.IsDeleted || e.Type != "text") continue;
    std::string text = utf8::CollapseSpace(e.Text);
    if (!text.empty()) units.push_back(std::move(text));
  }
  return units;
}

std::vector<std::string> mindmapSearchUnits(std::string_view bytes) {
  std::vector<std::string> units;
  Result<mindmapOutlineNode> root = ParseMindmapRoot(bytes);
  if (!root.ok()) return units;
  // Depth first, parent before children, children in order.
  std::vector<const mindmapOutlineNode*> stack{&*root};
  while (!stack.empty()) {
    const mindmapOutlineNode* node = stack.back();
    stack.pop_back();
    std::string text = node->plainText();
    if (!text.empty()) units.push_back(std::move(text));
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) stack.push_back(&*it);
  }
  return units;
}

std::vector<std::string> sheetSearchUnits(std::string_view bytes) {
  std::vector<std::string> units;
  Result<std::vector<SheetData>> sheets = ParseSheetFile(bytes);
  if (!sheets.ok()) return units;
  for (const SheetData& sheet : *sheets) {
    std::string name = utf8::CollapseSpace(sheet.name);
    if (!name.empty()) units.push_back(std::move(name));
    for (const SheetCell& cell : sheet.cells) {
      std::string text = sheetCellText(cell.m, cell.raw);
      if (!text.empty()) units.push_back(std::move(text));
    }
  }
  return units;
}

Result<TextSearchResult> TextSearch(const VaultSession& session, std::string_view query, bool caseSensitive,
                                    bool wholeWord, bool isRegex, const Context& ctx) {
  TextSearchResult result;
  if (utf8::TrimSpace(query).empty()) return result;
  Result<std::unique_ptr<RE2>> matcher = buildTextMatcher(query, caseSensitive, wholeWord, isRegex);
  if (!matcher.ok()) return matcher.error();
  const RE2& re = **matcher;
  if (!session.vault || session.vault->paths.PostDir.empty()) return ErrVaultNotOpen();
  const VaultPaths& paths = session.vault->paths;

  // After each listed file: stop at the file or line limit.
  auto add = [&](TextFileMatch match) {
    result.Total += match.Count;
    result.Files.push_back(std::move(match));
    if (result.Files.size() >= kTextSearchMaxFiles || result.Total >= kTextSearchMaxLines) result.Truncated = true;
    return !result.Truncated;
  };

  const std::string post_rel = vaultRelOf(paths, paths.PostDir);
  std::vector<DocEntry> docs;
  Error err = WalkRegularFiles(paths.PostDir, true, [&](const std::string& rel, const std::string& full) {
    if (rel.ends_with(".md")) docs.push_back({rel, full});
    return !ctx.Done();
  });
  if (err) return err;
  if (Error e = ctx.Err()) return e;

  // The documents are matched on several threads; their matches are taken
  // into the result in walk order, up to the limits, as they come in.
  const std::optional<LiteralFinder> finder = isRegex ? std::nullopt : LiteralFinder::For(query, caseSensitive);
  std::vector<std::unique_ptr<TextFileMatch>> found(docs.size());
  std::vector<char> done(docs.size(), 0);
  std::mutex mu;  // guards found, done, next and result
  size_t next = 0;
  std::atomic<bool> stop{false};
  ParallelFor(docs.size(), kTextSearchThreads, [&](size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    if (ctx.Done()) {
      stop = true;
      return;
    }
    std::unique_ptr<TextFileMatch> match = MatchDocument(re, finder, !isRegex, docs[i], post_rel);
    std::lock_guard<std::mutex> lock(mu);
    found[i] = std::move(match);
    done[i] = 1;
    for (; next < docs.size() && done[next] && !result.Truncated; ++next) {
      if (found[next]) add(std::move(*found[next]));
      found[next].reset();
    }
    if (result.Truncated) stop = true;
  });
  if (Error e = ctx.Err()) return e;

  static const AssetWalk kAssets[] = {
      {&VaultPaths::WhiteboardDir, ".excalidraw.json", "whiteboard", whiteboardSearchUnits},
      {&VaultPaths::MindmapDir, ".smm.json", "mindmap", mindmapSearchUnits},
      {&VaultPaths::SheetDir, ".sheet.json", "sheet", sheetSearchUnits},
  };
  for (const AssetWalk& kind : kAssets) {
    if (result.Truncated) break;
    (void)WalkRegularFiles(paths.*kind.dir, false, [&](const std::string& rel, const std::string& full) {
      if (ctx.Done()) return false;
      if (rel.size() <= kind.ext.size() || !rel.ends_with(kind.ext)) return true;
      Result<std::string> bytes = ReadFile(full, static_cast<size_t>(kTextSearchMaxFileBytes));
      if (!bytes.ok()) return true;
      const std::string name = rel.substr(0, rel.size() - kind.ext.size());
      std::vector<std::string> units{name.substr(name.rfind('/') + 1)};
      std::vector<std::string> more = kind.units(*bytes);
      units.insert(units.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      TextFileMatch match;
      if (!matchUnits(re, units, &match)) return true;
      match.RelPath = name;
      match.Title = units.front();
      match.Kind = std::string(kind.kind);
      return add(std::move(match));
    });
  }
  if (Error e = ctx.Err()) return e;
  return result;
}

}  // namespace qel
