/*
 * Pulls link targets out of document text, decides which document each one names, and stores the
 * result as link rows in the database. Text goes through extractLinkTargets, each raw target
 * through DocLookup::resolve, and the rows through ReplaceDocLinks. A target that names no
 * document is stored unresolved, and ReconnectDanglingLinks tries it again when a new document
 * arrives. The lookup is a snapshot of the document list, so SweepDocLinks builds it once for the
 * whole run, while SyncDocLinks builds a new one for each text that has links. Backlinks reads the
 * rows the other way round.
 */
#include "service/doclink.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "models/db.h"
#include "service/boot_steps.h"
#include "service/docpath.h"
#include "service/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kPostPrefix = "personal/post/";

// The patterns only name ASCII characters, so they are matched byte by
// byte: valid UTF-8 matches as it would code point by code point, and
// invalid bytes in a document cannot make a link vanish.
RE2::Options ByteOptions() {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  return opt;
}

// Group 1 stops at "|", so [[plan|My plan]] gives "plan". The pattern object is built on first use
// and not deleted, so it stays usable during program exit.
const RE2& WikiLinkRE() {
  static const RE2* re = new RE2(R"(\[\[([^\]|]+)(?:\|[^\]]*)?\]\])", ByteOptions());
  return *re;
}

// The link text may hold one level of square brackets.
const RE2& MarkdownLinkRE() {
  // The inner brackets let a linked image match as one link: [![alt](i.png)](a.md) gives "a.md",
  // and the scan goes on after it, so "i.png" is not reported.
  static const RE2* re = new RE2(R"(\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^)]+)\))", ByteOptions());
  return *re;
}

// A URL with a scheme, a mail address, a drive path or a protocol-relative URL.
const RE2& SchemeRE() {
  // The pattern knows lower-case letters only, so the caller must lower the target first.
  static const RE2* re = new RE2(R"(^([a-z][a-z0-9+.\-]*:|//))", ByteOptions());
  return *re;
}

// Calls fn(match_begin, group1) for every non-overlapping match in line.
template <typename Fn>
void ForEachMatch(const RE2& re, std::string_view line, Fn fn) {
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= line.size() &&
         re.Match(text, pos, line.size(), RE2::UNANCHORED, groups, 2)) {
    // The groups point into line itself, which is why a pointer difference gives the offset.
    const size_t begin = static_cast<size_t>(groups[0].data() - line.data());
    const size_t end = begin + groups[0].size();
    fn(begin, std::string_view(groups[1].data(), groups[1].size()));
    // Going on at the end of the match keeps matches apart. The pos + 1 branch guarantees progress
    // if a pattern ever matches nothing.
    pos = end > pos ? end : pos + 1;
  }
}

// Go's strings.Trim(s, "<>").
std::string_view TrimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// The target of a Markdown link, or empty when it names no document.
std::string_view MarkdownTarget(std::string_view group) {
  // Cutting at the first blank drops a link title: a.md "Plan" becomes a.md.
  const size_t cut = group.find_first_of(" \t");
  if (cut != std::string_view::npos) group = group.substr(0, cut);
  std::string_view target = utf8::TrimSpace(TrimAngles(group));
  if (target.empty() || target.front() == '#') return {};
  if (RE2::PartialMatch(utf8::ToLower(target), SchemeRE())) return {};
  return target;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.PathUnescape: false on a malformed escape.
bool PathUnescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must lie inside s: "%41" has size 3 and passes at i = 0, "%4" has size 2 and
    // fails.
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool EndsWithMd(std::string_view s) { return s.ends_with(".md"); }

}  // namespace

// Returns targets as written, duplicates included. Within one line the wiki links come before the
// Markdown links, whatever their order in the text.
std::vector<std::string> extractLinkTargets(std::string_view text) {
  std::vector<std::string> out;
  std::string_view fence;  // the open fence's marker, empty outside one
  size_t start = 0;
  // With <= the last line is handled even without a final newline. The loop ends once start is
  // text.size() + 1.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;

    const std::string_view trimmed = utf8::TrimSpace(line);
    if (!fence.empty()) {
      // Only the marker that opened the fence closes it, so "~~~" inside a "```" block is still
      // code. A fence left open hides the links down to the end of the text.
      if (trimmed.starts_with(fence)) fence = {};
      continue;
    }
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      fence = trimmed.substr(0, 3);
      continue;
    }
    ForEachMatch(WikiLinkRE(), line, [&](size_t, std::string_view group) {
      const std::string_view target = utf8::TrimSpace(group);
      if (!target.empty()) out.emplace_back(target);
    });
    ForEachMatch(MarkdownLinkRE(), line, [&](size_t begin, std::string_view group) {
      if (begin > 0 && line[begin - 1] == '!') return;  // an image
      const std::string_view target = MarkdownTarget(group);
      if (!target.empty()) out.emplace_back(target);
    });
  }
  return out;
}

// Brings the spellings of a target to one form, for lookup and for spotting duplicates. Empty
// means the target names no document, as with "#top". Elements like "../" are kept as they are.
std::string normalizeLinkTarget(std::string_view raw) {
  std::string_view t = utf8::TrimSpace(raw);
  if (t.empty() || t.front() == '#') return {};
  // The fragment is cut before unescaping, so an escaped "#" stays part of the name:
  // "a%23b.md#top" becomes "a#b.md".
  const size_t cut = t.find_first_of("#?");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  std::string out;
  // A malformed escape means the text is taken literally, so "100%.md" can still name a file.
  if (!PathUnescape(t, &out)) out = std::string(t);
  // Separators are changed first so that the prefix tests below also catch ".\a.md".
  std::replace(out.begin(), out.end(), '\\', '/');
  if (out.starts_with("./")) out.erase(0, 2);
  if (out.starts_with("/")) out.erase(0, 1);
  return out;
}

// Takes over docs and indexes them by path, shortened path, title, file name and path ending.
// bySuffix holds positions in docs instead of IDs, because resolve compares listing order; docs
// must therefore not be reordered afterwards.
DocLookup buildDocLookup(std::vector<Document> docs) {
  DocLookup l;
  l.docs = std::move(docs);
  l.byPath.reserve(l.docs.size());
  l.byDisplay.reserve(l.docs.size());
  l.byTitle.reserve(l.docs.size());
  l.byBase.reserve(l.docs.size());
  l.bySuffix.reserve(l.docs.size() * 4);
  for (size_t i = 0; i < l.docs.size(); ++i) {
    const Document& d = l.docs[i];
    l.byPath[d.RelPath] = d.ID;
    std::string_view display = d.RelPath;
    if (display.starts_with(kPostPrefix)) display.remove_prefix(kPostPrefix.size());
    // "personal/post/notes/a.md" is entered as "notes/a".
    if (EndsWithMd(display)) display.remove_suffix(3);
    l.byDisplay[std::string(display)] = d.ID;
    const std::string_view title = utf8::TrimSpace(d.Title);
    if (!title.empty()) {
      std::string key = utf8::ToLower(title);
      // The first document keeps the title entry, and a second one marks the title as ambiguous.
      // The key is copied by emplace, so it is still whole when moved into titleAmbig.
      if (!l.byTitle.emplace(key, d.ID).second) l.titleAmbig.insert(std::move(key));
    }
    l.byBase[utf8::ToLower(LastElement(d.RelPath))].push_back(d.ID);
    // "a/b/c.md" adds "b/c.md" and "c.md". emplace keeps an existing entry, so the earliest listed
    // document wins a shared ending.
    for (size_t slash = d.RelPath.find('/'); slash != std::string::npos;
         slash = d.RelPath.find('/', slash + 1)) {
      l.bySuffix.emplace(d.RelPath.substr(slash + 1), i);
    }
  }
  return l;
}

Result<DocLookup> newDocLookup(Database& db) {
  Result<std::vector<Document>> docs = ListDocRefs(db);
  if (!docs.ok()) return docs.error();
  return buildDocLookup(std::move(docs).value());
}

// Tries the strictest reading first and stops at the first hit: full path, path ending, shortened
// path, title, file name. Only the last two ignore case. For "personal/post/notes/plan.md", the
// target "notes/plan" is found as the ending "notes/plan.md".
std::optional<uint64_t> DocLookup::resolve(std::string_view raw) const {
  const std::string target = normalizeLinkTarget(raw);
  if (target.empty()) return std::nullopt;
  // The test ignores case so that "A.MD" does not become "A.MD.md".
  const std::string with_ext = EndsWithMd(utf8::ToLower(target)) ? target : target + ".md";

  if (auto it = byPath.find(target); it != byPath.end()) return it->second;
  if (auto it = byPath.find(with_ext); it != byPath.end()) return it->second;

  // The first document, in listing order, whose path ends with "/" and
  // the target, with or without the extension.
  size_t first = docs.size();
  if (auto it = bySuffix.find(target); it != bySuffix.end()) first = it->second;
  if (auto it = bySuffix.find(with_ext); it != bySuffix.end()) first = std::min(first, it->second);
  if (first < docs.size()) return docs[first].ID;

  std::string_view display = target;
  if (display.ends_with(".md")) display.remove_suffix(3);
  if (auto it = byDisplay.find(std::string(display)); it != byDisplay.end()) return it->second;

  const std::string lower = utf8::ToLower(target);
  // A title shared by several documents names none of them, and the search moves on to the file
  // name.
  if (auto it = byTitle.find(lower); it != byTitle.end() && !titleAmbig.contains(lower)) {
    return it->second;
  }
  // The target's folders are ignored here, so "old/plan" still finds a plan.md elsewhere, provided
  // just one document has that file name.
  if (auto it = byBase.find(utf8::ToLower(LastElement(with_ext)));
      it != byBase.end() && it->second.size() == 1) {
    return it->second.front();
  }
  return std::nullopt;
}

// Builds the full set of rows for one document and replaces the old set, even when the new one is
// empty.
Error syncDocLinksWith(Database& db, const DocLookup& lookup, uint64_t doc_id, std::string_view text) {
  std::vector<DocLink> rows;
  std::unordered_set<uint64_t> linked;
  std::unordered_set<std::string> unresolved;
  for (std::string& raw : extractLinkTargets(text)) {
    if (std::optional<uint64_t> id = lookup.resolve(raw)) {
      // A link to the document itself is not recorded, and a document linked several times gets
      // one row, with the first spelling.
      if (*id == doc_id || !linked.insert(*id).second) continue;
      DocLink row;
      row.TargetDocID = *id;
      row.TargetRaw = std::move(raw);
      rows.push_back(std::move(row));
      continue;
    }
    // Unresolved targets are compared in normalized form, so "./a.md" and "a.md#x" share a row.
    // The row keeps the raw text, which ReconnectDanglingLinks resolves later.
    std::string norm = normalizeLinkTarget(raw);
    if (norm.empty() || !unresolved.insert(std::move(norm)).second) continue;
    DocLink row;
    row.TargetRaw = std::move(raw);
    rows.push_back(std::move(row));
  }
  return ReplaceDocLinks(db, doc_id, rows);
}

// The document should have its own database row by now; otherwise a link to itself would not be
// recognised as one.
Error SyncDocLinks(const VaultSession& session, uint64_t doc_id, std::string_view text) {
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  // A text without links needs no lookup: its rows are simply removed.
  if (extractLinkTargets(text).empty()) return ReplaceDocLinks(db, doc_id, {});
  Result<DocLookup> lookup = newDocLookup(db);
  if (!lookup.ok()) return lookup.error();
  return syncDocLinksWith(db, *lookup, doc_id, text);
}

Error ReconnectDanglingLinks(const VaultSession& session, const Document& doc) {
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  Result<std::vector<DocLink>> dangling = ListDanglingLinks(db);
  if (!dangling.ok()) return dangling.error();
  if (dangling->empty()) return Error();
  // A lookup of this one document answers whether a link names it without listing the others. ID,
  // title and path are all that buildDocLookup reads.
  Document only;
  only.ID = doc.ID;
  only.Title = doc.Title;
  only.RelPath = doc.RelPath;
  const DocLookup lookup = buildDocLookup({only});
  for (const DocLink& link : *dangling) {
    if (link.SrcDocID == doc.ID) continue;
    std::optional<uint64_t> id = lookup.resolve(link.TargetRaw);
    if (!id || *id != doc.ID) continue;
    // One failed update is logged and the remaining links are still tried.
    if (Error err = ResolveDanglingLink(db, link.ID, doc.ID)) {
      QLOG("reconnect dangling link %d -> doc %d failed: %v", link.ID, doc.ID, err);
    }
  }
  return Error();
}

void SweepDocLinks(const BootJob& job) {
  if (!job.session.db || !job.session.vault) return;
  Database& db = *job.session.db;
  Result<std::vector<Document>> docs = ListDocRefs(db);
  if (!docs.ok()) {
    QLOG("doc-links sweep: list docs failed: %v", docs.error());
    return;
  }
  const DocLookup lookup = buildDocLookup(std::move(docs).value());
  int indexed = 0;
  // The list was moved into the lookup, so it is walked there.
  for (const Document& doc : lookup.docs) {
    // A row's path comes from a database that may have been copied in with
    // the vault: only a path inside the vault is read.
    Result<std::string> rel = SafeRelPath(doc.RelPath);
    if (!rel.ok()) continue;
    Result<std::string> text = ReadFile(GetDocFullPath(job.session, *rel));
    // A file that cannot be read is skipped and keeps the link rows it had.
    if (!text.ok()) continue;
    if (Error err = syncDocLinksWith(db, lookup, doc.ID, *text)) {
      QLOG("doc-links sweep: doc %d failed: %v", doc.ID, err);
      continue;
    }
    ++indexed;
  }
  QLOG("doc-links sweep: indexed links for %d document(s)", indexed);
}

// Tells three results apart: an error, no value when the path has no document row, and a list,
// possibly empty, for a known document.
Result<std::optional<std::vector<BacklinkDoc>>> Backlinks(const VaultSession& session,
                                                          std::string_view path, int limit) {
  Result<std::string> rel = SafeRelPath(path);
  if (!rel.ok()) return rel.error();
  if (!session.db) return ErrVaultNotOpen();
  Result<Document> doc = FindDocByPath(*session.db, *rel);
  if (!doc.ok()) {
    if (IsError(doc.error(), ErrRecordNotFound())) return std::optional<std::vector<BacklinkDoc>>();
    return doc.error();
  }
  Result<std::vector<BacklinkDoc>> list = ListBacklinks(*session.db, doc->ID, limit);
  if (!list.ok()) return list.error();
  return std::optional<std::vector<BacklinkDoc>>(std::move(list).value());
}

}  // namespace qel
