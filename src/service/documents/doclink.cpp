#include "service/documents/doclink.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "common/context.h"
#include "common/fileio.h"
#include "common/logger.h"
#include "common/utf8.h"
#include "models/db.h"
#include "service/documents/docpath.h"
#include "service/vault/vault_session.h"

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

const RE2& WikiLinkRE() {
  static const RE2* re = new RE2(R"(\[\[([^\]|]+)(?:\|[^\]]*)?\]\])", ByteOptions());
  return *re;
}

// The link text may hold one level of square brackets.
const RE2& MarkdownLinkRE() {
  static const RE2* re = new RE2(R"(\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^)]+)\))", ByteOptions());
  return *re;
}

// A URL with a scheme, a mail address, a drive path or a protocol-relative URL.
const RE2& SchemeRE() {
  static const RE2* re = new RE2(R"(^([a-z][a-z0-9+.\-]*:|//))", ByteOptions());
  return *re;
}

// Calls fn(match_begin, group1, match_end) for every non-overlapping match
// in line (fn may leave out the third).
template <typename Fn>
void ForEachMatch(const RE2& re, std::string_view line, Fn fn) {
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= line.size() && re.Match(text, pos, line.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t begin = static_cast<size_t>(groups[0].data() - line.data());
    const size_t end = begin + groups[0].size();
    const std::string_view group(groups[1].data(), groups[1].size());
    if constexpr (std::is_invocable_v<Fn, size_t, std::string_view, size_t>) {
      fn(begin, group, end);
    } else {
      fn(begin, group);
    }
    pos = end > pos ? end : pos + 1;
  }
}

// A link reference definition's label at the start of a line: "[label]:"
// after at most three blanks, the label without unescaped brackets.
const RE2& ReferenceDefinitionRE() {
  static const RE2* re = new RE2(R"(^ {0,3}\[((?:[^\[\]\\]|\\.)+)\]:)", ByteOptions());
  return *re;
}

// A reference label as Markdown matches it: blanks trimmed and runs of them
// one space, letters lower-cased.
std::string ReferenceKey(std::string_view label) {
  std::string collapsed;
  for (char c : utf8::TrimSpace(label)) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += blank ? ' ' : c;
  }
  return utf8::ToLower(collapsed);
}

// Calls fn(line) for every line of text outside fenced code blocks (the
// fence lines themselves left out too).
template <typename Fn>
void ForEachLineOutsideFences(std::string_view text, Fn fn) {
  std::string_view fence;  // the open fence's marker, empty outside one
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    const std::string_view trimmed = utf8::TrimSpace(line);
    if (!fence.empty()) {
      if (trimmed.starts_with(fence)) fence = {};
      continue;
    }
    if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
      fence = trimmed.substr(0, 3);
      continue;
    }
    fn(line);
  }
}

// The labels the text's reference definitions give, outside fenced code.
std::set<std::string> ReferenceLabels(std::string_view text) {
  std::set<std::string> labels;
  if (text.find("]:") == std::string_view::npos) return labels;
  ForEachLineOutsideFences(text, [&](std::string_view line) {
    re2::StringPiece label;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ReferenceDefinitionRE(), &label)) {
      labels.insert(ReferenceKey(std::string_view(label.data(), label.size())));
    }
  });
  return labels;
}

// `s` without the "<" and ">" at either end.
std::string_view TrimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// The target of a Markdown link, or empty when it names no document.
std::string_view MarkdownTarget(std::string_view group) {
  const size_t cut = group.find_first_of(" \t");
  if (cut != std::string_view::npos) group = group.substr(0, cut);
  std::string_view target = utf8::TrimSpace(TrimAngles(group));
  if (target.empty() || target.front() == '#') return {};
  if (RE2::PartialMatch(utf8::ToLower(target), SchemeRE())) return {};
  return target;
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool EndsWithMd(std::string_view s) { return s.ends_with(".md"); }

// EndsWithMd(utf8::ToLower(s)) without lower-casing all of s: only ASCII
// letters lower-case to "m" and "d", and no other code point's bytes hold
// an ASCII byte.
bool EndsWithMdAnyCase(std::string_view s) {
  return s.size() >= 3 && s[s.size() - 3] == '.' && (s[s.size() - 2] | 0x20) == 'm' && (s[s.size() - 1] | 0x20) == 'd';
}

// Lower case into `buf` without an allocation for ASCII text.
std::string_view LowerInto(std::string& buf, std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    buf = utf8::ToLower(s);
    return buf;
  }
  buf.assign(s);
  for (char& c : buf) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return buf;
}

std::string_view DisplayKey(std::string_view path) {
  if (path.starts_with(kPostPrefix)) path.remove_prefix(kPostPrefix.size());
  if (EndsWithMd(path)) path.remove_suffix(3);
  return path;
}

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Key -> the indices of the targets that ask for it, with the byte
// lengths of the keys: most keys of a row are ruled out by their length
// alone, without hashing them.
struct Wanted {
  std::unordered_map<std::string, std::vector<size_t>, ViewHash, std::equal_to<>> keys;
  std::vector<bool> lengths;

  void Add(std::string key, size_t target) {
    if (key.size() >= lengths.size()) lengths.resize(key.size() + 1);
    lengths[key.size()] = true;
    keys[std::move(key)].push_back(target);
  }
  bool MayHave(size_t length) const { return length < lengths.size() && lengths[length]; }
};

template <typename Fn>
void ForWanted(const Wanted& wanted, std::string_view key, Fn fn) {
  if (!wanted.MayHave(key.size())) return;
  auto it = wanted.keys.find(key);
  if (it == wanted.keys.end()) return;
  for (size_t t : it->second) fn(t);
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ForWanted of the lower-cased `text`; ASCII text of a length no key has is
// passed over before it is lower-cased (lower-casing keeps the length of
// ASCII, not of every other text).
template <typename Fn>
void ForWantedLower(const Wanted& wanted, std::string& buf, std::string_view text, Fn fn) {
  const bool ascii = IsASCII(text);
  if (ascii && !wanted.MayHave(text.size())) return;
  ForWanted(wanted, LowerInto(buf, text), fn);
}

}  // namespace

void forEachLinkTarget(std::string_view text, const std::function<void(LinkKind, std::string_view)>& fn) {
  // "[[x]]" where "[x]" is a defined reference is that link in brackets.
  const std::set<std::string> references = ReferenceLabels(text);
  ForEachLineOutsideFences(text, [&](std::string_view line) {
    // A wiki link holds "[[", a Markdown link "](": most lines hold neither
    // and skip the patterns.
    if (line.find("[[") != std::string_view::npos) {
      ForEachMatch(WikiLinkRE(), line, [&](size_t begin, std::string_view group, size_t end) {
        if (!references.empty() && references.contains(ReferenceKey(line.substr(begin + 2, end - begin - 4)))) return;
        const std::string_view target = utf8::TrimSpace(group);
        if (!target.empty()) fn(LinkKind::kWiki, target);
      });
    }
    if (line.find("](") != std::string_view::npos) {
      ForEachMatch(MarkdownLinkRE(), line, [&](size_t begin, std::string_view group) {
        if (begin > 0 && line[begin - 1] == '!') return;  // an image
        const std::string_view target = MarkdownTarget(group);
        if (!target.empty()) fn(LinkKind::kMarkdown, target);
      });
    }
  });
}

std::vector<std::string> extractLinkTargets(std::string_view text) {
  std::vector<std::string> out;
  forEachLinkTarget(text, [&](LinkKind, std::string_view target) { out.emplace_back(target); });
  return out;
}

namespace {

// Enters l.docs[i] into the lookup's tables.
void IndexDocName(DocLookup& l, size_t i) {
  const Document& d = l.docs[i];
  l.byPath[d.RelPath] = d.ID;
  l.byDisplay[std::string(DisplayKey(d.RelPath))] = d.ID;
  const std::string_view title = utf8::TrimSpace(d.Title);
  if (!title.empty()) {
    std::string key = utf8::ToLower(title);
    if (!l.byTitle.emplace(key, d.ID).second) l.titleAmbig.insert(std::move(key));
  }
  l.byBase[utf8::ToLower(LastElement(d.RelPath))].push_back(d.ID);
  for (size_t slash = d.RelPath.find('/'); slash != std::string::npos; slash = d.RelPath.find('/', slash + 1)) {
    l.bySuffix.emplace(d.RelPath.substr(slash + 1), i);
  }
}

}  // namespace

void DocLookup::add(Document d) {
  docs.push_back(std::move(d));
  IndexDocName(*this, docs.size() - 1);
}

DocLookup buildDocLookup(std::vector<Document> docs) {
  DocLookup l;
  // The records themselves, not a copy: a vault's worth of them is tens of MB.
  l.docs = std::move(docs);
  l.byPath.reserve(l.docs.size());
  l.byDisplay.reserve(l.docs.size());
  l.byTitle.reserve(l.docs.size());
  l.byBase.reserve(l.docs.size());
  l.bySuffix.reserve(l.docs.size() * 4);
  for (size_t i = 0; i < l.docs.size(); ++i) IndexDocName(l, i);
  return l;
}

Result<DocLookup> newDocLookup(Database& db) {
  Result<std::vector<Document>> docs = ListDocRefs(db);
  if (!docs.ok()) return docs.error();
  return buildDocLookup(std::move(docs).value());
}

std::optional<uint64_t> DocLookup::resolve(std::string_view raw) const {
  std::optional<LinkMatch> m = match(raw);
  if (!m) return std::nullopt;
  return m->id;
}

std::optional<LinkMatch> DocLookup::match(std::string_view raw) const {
  const std::string target = normalizeLinkTarget(raw);
  if (target.empty()) return std::nullopt;
  const std::string with_ext = EndsWithMdAnyCase(target) ? target : target + ".md";

  if (auto it = byPath.find(target); it != byPath.end()) return LinkMatch{it->second, LinkStep::kPath};
  if (auto it = byPath.find(with_ext); it != byPath.end()) return LinkMatch{it->second, LinkStep::kPath};

  // The first document, in listing order, whose path ends with "/" and
  // the target, with or without the extension.
  size_t first = docs.size();
  if (auto it = bySuffix.find(target); it != bySuffix.end()) first = it->second;
  if (auto it = bySuffix.find(with_ext); it != bySuffix.end()) first = std::min(first, it->second);
  if (first < docs.size()) return LinkMatch{docs[first].ID, LinkStep::kSuffix};

  std::string_view display = target;
  if (display.ends_with(".md")) display.remove_suffix(3);
  if (auto it = byDisplay.find(std::string(display)); it != byDisplay.end()) {
    return LinkMatch{it->second, LinkStep::kDisplay};
  }

  const std::string lower = utf8::ToLower(target);
  if (auto it = byTitle.find(lower); it != byTitle.end() && !titleAmbig.contains(lower)) {
    return LinkMatch{it->second, LinkStep::kTitle};
  }
  if (auto it = byBase.find(utf8::ToLower(LastElement(with_ext))); it != byBase.end() && it->second.size() == 1) {
    return LinkMatch{it->second.front(), LinkStep::kFileName};
  }
  return std::nullopt;
}

namespace {

// resolveLinkTargets of targets that differ from each other.
Result<std::vector<std::optional<uint64_t>>> ResolveDistinctTargets(Database& db,
                                                                    const std::vector<std::string>& raws) {
  // What each target asks of the steps of DocLookup::resolve.
  struct Target {
    std::string norm, with_ext;
    std::optional<uint64_t> path, path_ext;  // steps 3 and 4
    std::optional<uint64_t> suffix;          // step 5 (first by id)
    std::optional<uint64_t> display;         // step 6 (last by id)
    std::optional<uint64_t> title;           // step 7 (first by id)
    int title_count = 0;
    std::optional<uint64_t> base;  // step 8
    int base_count = 0;
  };
  std::vector<Target> targets(raws.size());
  Wanted by_path, by_suffix, by_display, by_title, by_base;
  for (size_t i = 0; i < raws.size(); ++i) {
    Target& t = targets[i];
    t.norm = normalizeLinkTarget(raws[i]);
    if (t.norm.empty()) continue;
    t.with_ext = EndsWithMdAnyCase(t.norm) ? t.norm : t.norm + ".md";
    by_path.Add(t.norm, i);
    by_path.Add(t.with_ext, i);
    by_suffix.Add(t.norm, i);
    by_suffix.Add(t.with_ext, i);
    std::string_view display = t.norm;
    if (display.ends_with(".md")) display.remove_suffix(3);
    by_display.Add(std::string(display), i);
    by_title.Add(utf8::ToLower(t.norm), i);
    by_base.Add(utf8::ToLower(LastElement(t.with_ext)), i);
  }
  std::vector<std::optional<uint64_t>> out(raws.size());
  if (by_path.keys.empty()) return out;

  std::string lower;
  Error err = db.Query("SELECT id, title, rel_path FROM documents ORDER BY id", {}, [&](const DbRow& row) {
    const uint64_t id = static_cast<uint64_t>(row.Int(0));
    const std::string_view title = row.TextView(1);
    const std::string_view path = row.TextView(2);
    ForWanted(by_path, path, [&](size_t t) {
      if (path == targets[t].norm) targets[t].path = id;
      if (path == targets[t].with_ext) targets[t].path_ext = id;
    });
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      ForWanted(by_suffix, path.substr(slash + 1), [&](size_t t) {
        if (!targets[t].suffix) targets[t].suffix = id;
      });
    }
    ForWanted(by_display, DisplayKey(path), [&](size_t t) { targets[t].display = id; });
    const std::string_view trimmed = utf8::TrimSpace(title);
    if (!trimmed.empty()) {
      ForWantedLower(by_title, lower, trimmed, [&](size_t t) {
        if (targets[t].title_count++ == 0) targets[t].title = id;
      });
    }
    ForWantedLower(by_base, lower, LastElement(path), [&](size_t t) {
      ++targets[t].base_count;
      targets[t].base = id;
    });
    return Error();
  });
  if (err) return err;
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    if (t.path)
      out[i] = t.path;
    else if (t.path_ext)
      out[i] = t.path_ext;
    else if (t.suffix)
      out[i] = t.suffix;
    else if (t.display)
      out[i] = t.display;
    else if (t.title && t.title_count == 1)
      out[i] = t.title;
    else if (t.base && t.base_count == 1)
      out[i] = t.base;
  }
  return out;
}

}  // namespace

Result<std::vector<std::optional<uint64_t>>> resolveLinkTargets(Database& db, const std::vector<std::string>& raws) {
  // A long text names the same targets many times over: each is resolved
  // once, not given its keys once per mention.
  std::unordered_map<std::string_view, size_t> first;
  std::vector<size_t> slot(raws.size());
  std::vector<std::string> distinct;
  for (size_t i = 0; i < raws.size(); ++i) {
    auto [it, fresh] = first.try_emplace(raws[i], distinct.size());
    if (fresh) distinct.push_back(raws[i]);
    slot[i] = it->second;
  }
  if (distinct.size() == raws.size()) return ResolveDistinctTargets(db, raws);
  Result<std::vector<std::optional<uint64_t>>> ids = ResolveDistinctTargets(db, distinct);
  if (!ids.ok()) return ids.error();
  std::vector<std::optional<uint64_t>> out(raws.size());
  for (size_t i = 0; i < raws.size(); ++i) out[i] = (*ids)[slot[i]];
  return out;
}

namespace {

// The rows of a document's links from its targets, resolved by `resolve`.
template <typename Resolve>
std::vector<DocLink> LinkRows(uint64_t doc_id, std::vector<std::string> raws, Resolve resolve) {
  std::vector<DocLink> rows;
  std::unordered_set<uint64_t> linked;
  std::unordered_set<std::string> unresolved;
  for (size_t i = 0; i < raws.size(); ++i) {
    std::string& raw = raws[i];
    if (std::optional<uint64_t> id = resolve(i, raw)) {
      if (*id == doc_id || !linked.insert(*id).second) continue;
      DocLink row;
      row.TargetDocID = *id;
      row.TargetRaw = std::move(raw);
      rows.push_back(std::move(row));
      continue;
    }
    std::string norm = normalizeLinkTarget(raw);
    if (norm.empty() || !unresolved.insert(std::move(norm)).second) continue;
    DocLink row;
    row.TargetRaw = std::move(raw);
    rows.push_back(std::move(row));
  }
  return rows;
}


std::vector<DocLink> RowsByLookup(const DocLookup& lookup, uint64_t doc_id, std::vector<std::string> raws) {
  return LinkRows(doc_id, std::move(raws), [&](size_t, const std::string& raw) { return lookup.resolve(raw); });
}

// Whether the indexes of names cannot find the documents of `key`: its
// letters compare there without their case in ASCII only, so a key with
// another letter that has a case (or bytes that are no UTF-8) cannot be
// looked up in them.
bool KeyNeedsUnicodeCase(std::string_view key) {
  if (!utf8::Valid(key)) return true;
  for (size_t i = 0; i < key.size();) {
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    const UChar32 r = static_cast<UChar32>(utf8::DecodeRune(key.substr(i), &len));
    if (u_hasBinaryProperty(r, UCHAR_CASED) || u_hasBinaryProperty(r, UCHAR_CHANGES_WHEN_CASEMAPPED)) return true;
    i += len > 0 ? len : 1;
  }
  return false;
}

// resolveLinkTargets through the indexes of names: a target can only name
// a document whose names give its key (DocNameKeys), so a lookup of those
// documents alone resolves it as a lookup of every document would. None
// when a key cannot be looked up there (KeyNeedsUnicodeCase).
Result<std::optional<std::vector<std::optional<uint64_t>>>> ResolveByNames(Database& db,
                                                                            const std::vector<std::string>& raws) {
  std::vector<std::string> keys;
  keys.reserve(raws.size());
  for (const std::string& raw : raws) {
    std::string key = LinkTargetKey(raw);
    if (KeyNeedsUnicodeCase(key)) return std::optional<std::vector<std::optional<uint64_t>>>();
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Result<std::vector<Document>> named = ListDocRefsByNameKeys(db, keys);
  if (!named.ok()) return named.error();
  const DocLookup lookup = buildDocLookup(std::move(named).value());
  std::vector<std::optional<uint64_t>> ids;
  ids.reserve(raws.size());
  for (const std::string& raw : raws) ids.push_back(lookup.resolve(raw));
  return std::optional<std::vector<std::optional<uint64_t>>>(std::move(ids));
}

}  // namespace

Error SyncDocLinks(const VaultSession& session, uint64_t doc_id, std::string_view text,
                   const std::string* text_hash) {
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  std::vector<std::string> raws = extractLinkTargets(text);
  // Read before the names are: a change of names after it is left to the
  // next sweep. Without it the links are written as made from no known
  // text, and the next sweep makes them again.
  std::optional<LinkSource> source;
  if (Result<int64_t> seq = ReadDocNamesSeq(db); seq.ok()) {
    std::string hash = text_hash != nullptr ? *text_hash : HashContent(text);
    // The same targets, resolved since the last change of names, come out
    // as they are stored (typing, mostly): only their text is recorded.
    Result<std::optional<StoredLinkSource>> stored = ReadStoredLinkSource(db, doc_id);
    if (!stored.ok()) return stored.error();
    if (*stored && (*stored)->names_seq == *seq && (*stored)->targets_hash == TargetsHash(raws)) {
      return MarkLinksMadeFrom(db, doc_id, hash);
    }
    source = LinkSourceOf(std::move(hash), *seq, raws);
  }
  const LinkSource* mark = source ? &*source : nullptr;
  // A text without links resolves nothing.
  if (raws.empty()) return ReplaceDocLinks(db, doc_id, {}, mark);
  // The few documents its targets may name, through the indexes of names;
  // failing that, one pass over the rows (no lookup of them all is made).
  Result<std::optional<std::vector<std::optional<uint64_t>>>> by_names = ResolveByNames(db, raws);
  if (!by_names.ok()) return by_names.error();
  std::vector<std::optional<uint64_t>> ids;
  if (*by_names) {
    ids = std::move(**by_names);
  } else {
    Result<std::vector<std::optional<uint64_t>>> scanned = resolveLinkTargets(db, raws);
    if (!scanned.ok()) return scanned.error();
    ids = std::move(scanned).value();
  }
  return ReplaceDocLinks(
      db, doc_id, LinkRows(doc_id, std::move(raws), [&](size_t i, const std::string&) { return ids[i]; }), mark);
}

std::vector<std::string> DocNameKeys(const Document& doc) {
  // A target names the document by its path, an ending of it or its
  // display name (the last element with or without ".md"), by its file name
  // in any case (with or without ".md"), or by its title.
  const std::string base = utf8::ToLower(LastElement(doc.RelPath));
  std::vector<std::string> keys = {base, base + ".md"};
  if (EndsWithMd(base)) keys.push_back(base.substr(0, base.size() - 3));
  const std::string_view title = utf8::TrimSpace(doc.Title);
  if (!title.empty()) keys.push_back(utf8::ToLower(LastElement(title)));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

Error ReconnectDanglingLinks(const VaultSession& session, const Document& doc) {
  if (!session.db) return ErrVaultNotOpen();
  Database& db = *session.db;
  Result<std::vector<DocLink>> dangling = ListDanglingLinksByKeys(db, DocNameKeys(doc));
  if (!dangling.ok()) return dangling.error();
  if (dangling->empty()) return Error();
  DocLookup lookup;
  lookup.add(Document{.ID = doc.ID, .Title = doc.Title, .RelPath = doc.RelPath});
  std::vector<uint64_t> ids;
  for (const DocLink& link : *dangling) {
    if (link.SrcDocID == doc.ID) continue;
    std::optional<uint64_t> id = lookup.resolve(link.TargetRaw);
    if (id && *id == doc.ID) ids.push_back(link.ID);
  }
  if (Error err = ResolveDanglingLinks(db, ids, doc.ID)) {
    QLOG("reconnecting %d dangling link(s) -> doc %d failed: %v", ids.size(), doc.ID, err);
  }
  return Error();
}

void PendingDocLinks::SetTargets(const std::vector<std::string>& list) {
  targets.clear();
  for (const std::string& t : list) {
    targets += t;
    targets += '\n';
  }
  targets.shrink_to_fit();
}

std::vector<std::string> PendingDocLinks::TargetList() const {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = targets.find('\n', at)) != std::string::npos; at = end + 1) {
    out.emplace_back(targets, at, end - at);
  }
  return out;
}

void SyncLinksOfDocs(const Context& ctx, const VaultSession& session, const std::vector<PendingDocLinks>& pending) {
  if (!session.db || pending.empty()) return;
  Database& db = *session.db;
  constexpr size_t kBatch = 100;
  // Stored links that wait for a document of a new one's name. Before the
  // new rows are written: those resolve against the lookup below.
  if (Result<bool> any = HasDanglingLinks(db); !any.ok() || *any) {
    for (size_t start = 0; start < pending.size() && !ctx.Done(); start += kBatch) {
      Error err = db.WithTransaction([&]() -> Error {
        for (size_t i = start; i < std::min(pending.size(), start + kBatch); ++i) {
          if (!pending[i].first_indexing) continue;
          // Gone since, it is waited for no more.
          Result<Document> doc = FindDocByID(db, pending[i].id);
          if (!doc.ok()) continue;
          if (Error e = ReconnectDanglingLinks(session, *doc)) {
            QLOG("failed to reconnect links to %s (doc %d): %v", doc->RelPath, doc->ID, e);
          }
        }
        return Error();
      });
      if (err) QLOG("reconnecting links: commit failed: %v", err);
    }
  }
  std::unique_ptr<DocLookup> lookup;
  DocRefsVersion version;
  for (size_t start = 0; start < pending.size() && !ctx.Done(); start += kBatch) {
    const size_t end = std::min(pending.size(), start + kBatch);
    Error err = db.WithTransaction([&]() -> Error {
      // Inside the transaction nothing else writes: the lookup and the
      // hashes read here hold for the rows written.
      Result<DocRefsVersion> now = ReadDocRefsVersion(db);
      if (!now.ok()) return now.error();
      // The lookup holds the names as they stand: those of the log so far.
      Result<int64_t> seq = ReadDocNamesSeq(db);
      if (!seq.ok()) return seq.error();
      if (!lookup || !(*now == version)) {
        Result<DocLookup> built = newDocLookup(db);
        if (!built.ok()) return built.error();
        lookup = std::make_unique<DocLookup>(std::move(built).value());
        version = *now;
      }
      std::vector<uint64_t> ids;
      ids.reserve(end - start);
      for (size_t i = start; i < end; ++i) ids.push_back(pending[i].id);
      Result<std::unordered_map<uint64_t, std::string>> hashes = ListContentHashes(db, ids);
      if (!hashes.ok()) return hashes.error();
      ids.clear();
      std::vector<DocLink> rows;
      std::vector<LinkSource> sources;
      for (size_t i = start; i < end; ++i) {
        const PendingDocLinks& doc = pending[i];
        auto it = hashes->find(doc.id);
        if (it == hashes->end() || it->second != doc.content_hash) continue;
        ids.push_back(doc.id);
        std::vector<std::string> targets = doc.TargetList();
        sources.push_back(LinkSourceOf(doc.content_hash, *seq, targets));
        for (DocLink& row : RowsByLookup(*lookup, doc.id, std::move(targets))) {
          row.SrcDocID = doc.id;
          rows.push_back(std::move(row));
        }
      }
      return ReplaceLinksOfDocs(db, ids, rows, sources);
    });
    if (err) QLOG("writing the links of %d document(s) failed: %v", end - start, err);
  }
}

namespace {

// From this many documents to sweep on, their targets are resolved against
// one lookup of every document; below it,
// against the rows read once for all of them (resolveLinkTargets).
constexpr size_t kSweepLookupFrom = 1000;

// The documents whose links may come out otherwise than they are stored:
// those not made from their row's text, and those with a target of a key
// that a change of names since their links were made concerns. By id.
Result<std::vector<uint64_t>> LinksToSweep(Database& db, LinkSweepCounts& counts) {
  Result<std::vector<uint64_t>> due = ListDocsLinksDue(db);
  if (!due.ok()) return due.error();
  counts.due = static_cast<int>(due->size());
  Result<std::vector<DocNameChange>> changes = ListDocNameChanges(db);
  if (!changes.ok()) return changes.error();
  // Each key with the newest change of names that gives it.
  std::unordered_map<std::string, int64_t> keys;
  for (const DocNameChange& c : *changes) {
    for (std::string& key : DocNameKeys(Document{.Title = c.title, .RelPath = c.rel_path})) {
      int64_t& seq = keys[std::move(key)];
      seq = std::max(seq, c.seq);
    }
  }
  std::vector<uint64_t> out = std::move(due).value();
  const size_t only_due = out.size();
  for (const auto& [key, seq] : keys) {
    Result<std::vector<uint64_t>> linking = ListDocsLinkingByKey(db, key, seq);
    if (!linking.ok()) return linking.error();
    out.insert(out.end(), linking->begin(), linking->end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  counts.renamed = static_cast<int>(out.size() - std::min(out.size(), only_due));
  return out;
}

// One document to sweep: its row and the targets of its file's text.
struct SweptDoc {
  uint64_t id = 0;
  std::string text_hash;
  std::vector<std::string> targets;
};

}  // namespace

LinkSweepCounts sweepDocLinks(const VaultSession& session) {
  LinkSweepCounts counts;
  if (!session.db || !session.vault) return counts;
  Database& db = *session.db;
  // Read before anything else: every change of names after it waits in the
  // log for the next sweep.
  Result<int64_t> seq = ReadDocNamesSeq(db);
  if (!seq.ok()) {
    QLOG("doc-links sweep: list docs failed: %v", seq.error());
    return counts;
  }
  Result<std::vector<uint64_t>> todo = LinksToSweep(db, counts);
  if (!todo.ok()) {
    QLOG("doc-links sweep: list docs failed: %v", todo.error());
    return counts;
  }
  bool complete = true;
  if (!todo->empty()) {
    Result<std::vector<Document>> refs = ListDocRefs(db);
    if (!refs.ok()) {
      QLOG("doc-links sweep: list docs failed: %v", refs.error());
      return counts;
    }
    std::unordered_map<uint64_t, size_t> at;
    for (size_t i = 0; i < refs->size(); ++i) at.emplace((*refs)[i].ID, i);
    // The texts, one file at a time: only their targets are kept.
    std::vector<SweptDoc> docs;
    for (uint64_t id : *todo) {
      auto it = at.find(id);
      if (it == at.end()) continue;  // deleted meanwhile
      const Document& doc = (*refs)[it->second];
      // A row's path comes from a database that may have been copied in
      // with the vault: only a path inside the vault is read.
      Result<std::string> rel = SafeRelPath(doc.RelPath);
      Result<std::string> text = rel.ok() ? ReadFile(GetDocFullPath(session, *rel)) : Result<std::string>(rel.error());
      if (!text.ok()) {
        // Made again by the next sweep, which may read it.
        if (Error err = ForgetLinkSource(db, id)) {
          QLOG("doc-links sweep: doc %d failed: %v", id, err);
          complete = false;
        }
        continue;
      }
      docs.push_back(SweptDoc{id, HashContent(*text), extractLinkTargets(*text)});
    }
    std::unique_ptr<DocLookup> lookup;
    std::vector<std::optional<uint64_t>> resolved;  // without a lookup: every target in order
    if (docs.size() >= kSweepLookupFrom) {
      lookup = std::make_unique<DocLookup>(buildDocLookup(std::move(refs).value()));
    } else {
      refs->clear();
      refs->shrink_to_fit();
      std::vector<std::string> all;
      for (const SweptDoc& d : docs) all.insert(all.end(), d.targets.begin(), d.targets.end());
      Result<std::vector<std::optional<uint64_t>>> ids = resolveLinkTargets(db, all);
      if (!ids.ok()) {
        QLOG("doc-links sweep: list docs failed: %v", ids.error());
        return counts;
      }
      resolved = std::move(ids).value();
    }
    constexpr size_t kBatch = 100;
    size_t next_target = 0;
    for (size_t start = 0; start < docs.size(); start += kBatch) {
      const size_t end = std::min(docs.size(), start + kBatch);
      std::vector<uint64_t> ids;
      std::vector<DocLink> rows;
      std::vector<LinkSource> sources;
      for (size_t i = start; i < end; ++i) {
        SweptDoc& d = docs[i];
        const size_t first = next_target;
        next_target += d.targets.size();
        ids.push_back(d.id);
        sources.push_back(LinkSourceOf(std::move(d.text_hash), *seq, d.targets));
        auto resolve = [&](size_t k, const std::string& raw) {
          return lookup ? lookup->resolve(raw) : resolved[first + k];
        };
        for (DocLink& row : LinkRows(d.id, std::move(d.targets), resolve)) {
          row.SrcDocID = d.id;
          rows.push_back(std::move(row));
        }
      }
      if (Error err = ReplaceLinksOfDocs(db, ids, rows, sources)) {
        for (uint64_t id : ids) QLOG("doc-links sweep: doc %d failed: %v", id, err);
        complete = false;
        continue;
      }
      counts.written += static_cast<int>(ids.size());
    }
  }
  // Every document the changes so far concern has its links made again.
  if (complete) {
    if (Error err = ForgetDocNameChanges(db, *seq)) QLOG("doc-links sweep: list docs failed: %v", err);
  }
  QLOG("doc-links sweep: indexed links for %d document(s)", counts.written);
  return counts;
}

void SweepDocLinks(const BootJob& job) { sweepDocLinks(job.session); }

Result<std::optional<std::vector<BacklinkDoc>>> Backlinks(const VaultSession& session, std::string_view path,
                                                          int limit) {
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
