#include "service/search/textsearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/fileio.h"
#include "common/html_text.h"
#include "common/utf8.h"
#include "models/db.h"
#include "service/assets/item_digest.h"
#include "service/documents/docpath.h"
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

// Visits the regular files below `dir` in lexical order, folders as they
// come in that order; names beginning with "." are skipped (folders with
// all they hold) and links are never followed. fn returns false to stop.
// An unreadable folder is an error when `strict`, else skipped.
Error WalkRegularFiles(const std::string& dir, const std::string& rel, bool strict, const WalkFn& fn, bool* stop) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return strict ? ::qel::ErrnoError("open " + dir, errno) : Error();
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    entries.push_back({e->d_name, e->d_type});
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0 && strict) return ::qel::ErrnoError("read " + dir, read_err);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (Entry& e : entries) {
    const std::string full = dir + "/" + e.name;
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    const std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == DT_DIR) {
      if (Error err = WalkRegularFiles(full, sub, strict, fn, stop)) return err;
    } else if (e.type == DT_REG) {
      if (!fn(sub, full)) *stop = true;
    }
    if (*stop) break;
  }
  return Error();
}

// Walks `root`: nothing when it is not a folder (a link to one is not
// followed); a missing root is an error when `strict`.
Error WalkTree(const std::string& root, bool strict, const WalkFn& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return strict ? ::qel::ErrnoError("lstat " + root, errno) : Error();
  if (!S_ISDIR(st.st_mode)) return Error();
  bool stop = false;
  return WalkRegularFiles(root, "", strict, fn, &stop);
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

// One asset kind's folder, file extension and units.
struct AssetWalk {
  std::string VaultPaths::*dir;
  std::string_view ext;
  std::string_view kind;
  std::vector<std::string> (*units)(std::string_view);
};

}  // namespace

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
  Result<std::vector<wbDigestElement>> elements = parseWhiteboardElements(bytes);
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
  Result<mindmapOutlineNode> root = parseMindmapRoot(bytes);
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
  Result<std::vector<SheetData>> sheets = parseSheetFile(bytes);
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
                                    bool wholeWord, bool isRegex) {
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
  Error err = WalkTree(paths.PostDir, true, [&](const std::string& rel, const std::string& full) {
    if (!rel.ends_with(".md")) return true;
    Result<std::string> text = ReadFile(full, static_cast<size_t>(kTextSearchMaxFileBytes));
    if (!text.ok()) return true;
    TextFileMatch match;
    if (!MatchLines(re, *text, !isRegex, &match)) return true;
    match.RelPath = post_rel.empty() ? rel : post_rel + "/" + rel;
    match.Title = extractTitle(*text, rel.substr(rel.rfind('/') + 1));
    return add(std::move(match));
  });
  if (err) return err;

  static const AssetWalk kAssets[] = {
      {&VaultPaths::WhiteboardDir, ".excalidraw.json", "whiteboard", whiteboardSearchUnits},
      {&VaultPaths::MindmapDir, ".smm.json", "mindmap", mindmapSearchUnits},
      {&VaultPaths::SheetDir, ".sheet.json", "sheet", sheetSearchUnits},
  };
  for (const AssetWalk& kind : kAssets) {
    if (result.Truncated) break;
    (void)WalkTree(paths.*kind.dir, false, [&](const std::string& rel, const std::string& full) {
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
  return result;
}

}  // namespace qel
