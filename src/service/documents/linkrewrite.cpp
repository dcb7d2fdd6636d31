#include "service/documents/linkrewrite.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "common/fileio.h"
#include "common/logger.h"
#include "common/pathutil.h"
#include "common/utf8.h"
#include "models/db.h"
#include "models/doclink.h"
#include "models/document.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/revision.h"
#include "service/documents/version.h"
#include "service/vault/vault_session.h"

namespace qel {

namespace {

constexpr std::string_view kAreaPrefix = "personal/post/";

// Whether `s` holds a percent-escape ("%" and two hex digits); with
// `past_ascii_only`, one of a byte past ASCII.
bool HasPercentEscape(std::string_view s, bool past_ascii_only) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%' || utf8::HexValue(s[i + 1]) < 0 || utf8::HexValue(s[i + 2]) < 0) continue;
    if (!past_ascii_only || (s[i + 1] | 0x20) >= '8') return true;
  }
  return false;
}

bool EndsWithMdInAnyCase(std::string_view s) {
  return s.size() >= 3 && s[s.size() - 3] == '.' && (s[s.size() - 2] | 0x20) == 'm' && (s[s.size() - 1] | 0x20) == 'd';
}

std::vector<std::string_view> LinkPathElements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The path `to` as seen from the folder `from` (both vault-relative).
std::string RelativeLinkPath(std::string_view from, std::string_view to) {
  const std::vector<std::string_view> a = from.empty() || from == "." ? std::vector<std::string_view>{}
                                                                       : LinkPathElements(from);
  const std::vector<std::string_view> b = LinkPathElements(to);
  size_t common = 0;
  while (common < a.size() && common + 1 < b.size() && a[common] == b[common]) ++common;
  std::string out;
  for (size_t i = common; i < a.size(); ++i) out += "../";
  for (size_t i = common; i < b.size(); ++i) {
    if (i > common) out += '/';
    out += b[i];
  }
  return out;
}

// `name` as a link of `kind` can hold it. A Markdown link, or one written
// with escapes (`escaped`), has what would end or cut it percent-encoded,
// and bytes past ASCII too when it encoded those (`escaped_past_ascii`). A
// wiki link holds its name as it is, unless a character would end or cut
// it: then that and every "%" is encoded.
std::string EncodeLinkName(std::string_view name, LinkKind kind, bool escaped, bool escaped_past_ascii) {
  auto markdown_needs = [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '%' || c == '#' || c == '?' || c == '(' || c == ')' || c == '<' ||
           c == '>' || c == '[' || c == ']' || c == '|';
  };
  auto wiki_needs = [](unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '#' || c == '?' || c == '|' || c == ']';
  };
  const bool url_style = kind == LinkKind::kMarkdown || escaped;
  if (!url_style && !std::any_of(name.begin(), name.end(), [&](char c) { return wiki_needs(c); }) &&
      !HasPercentEscape(name, false)) {
    return std::string(name);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool esc = c >= 0x80 ? url_style && escaped_past_ascii
                               : (url_style ? markdown_needs(c) : wiki_needs(c) || c == '%');
    if (!esc) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// One link target of a text, cut into the parts a rewrite keeps and the
// one it replaces.
struct LinkTargetParts {
  std::string_view lead;  // "./" or "/" (either separator) that resolution drops
  std::string_view name;  // the document's name: what is replaced
};

LinkTargetParts SplitLinkTarget(std::string_view target) {
  std::string_view name = target.substr(0, std::min(target.size(), target.find_first_of("#?")));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  size_t lead = 0;
  if (name.size() >= 2 && name[0] == '.' && (name[1] == '/' || name[1] == '\\')) lead = 2;
  if (lead < name.size() && (name[lead] == '/' || name[lead] == '\\')) ++lead;
  return {name.substr(0, lead), name.substr(lead)};
}

// The new name of the target `target` (a link of `kind` in the document
// at `src_before` / `src_after`) of the document `was.id`, at `doc`
// before and after the move (which `moved` tells whether it moved), or
// nullopt when it is kept.
std::optional<std::string> NewLinkName(LinkKind kind, std::string_view target, const LinkTargetParts& parts,
                                       const LinkMatch& was, const MovedDocPath& doc, bool moved,
                                       std::string_view src_before, std::string_view src_after,
                                       const LinkMoves& moves) {
  const std::string norm = normalizeLinkTarget(target);
  const bool with_ext = EndsWithMdInAnyCase(norm);
  const bool back_slashes = parts.name.find('\\') != std::string_view::npos &&
                            parts.name.find('/') == std::string_view::npos;
  const bool escaped = HasPercentEscape(parts.name, false);
  const bool escaped_past_ascii = HasPercentEscape(parts.name, true);
  // `path` (vault-relative, with ".md") written as this link writes names.
  auto spelled = [&](std::string path) {
    if (!with_ext && path.ends_with(".md")) path.resize(path.size() - 3);
    if (back_slashes) std::replace(path.begin(), path.end(), '/', '\\');
    return EncodeLinkName(path, kind, escaped, escaped_past_ascii);
  };
  // Whether the target with `name` in place of its name resolves to the document.
  const uint64_t id = was.id;
  auto names_it = [&](std::string_view lead, const std::string& name) {
    const size_t at = static_cast<size_t>(parts.name.data() - target.data());
    std::string candidate(lead);
    candidate += name;
    candidate += target.substr(at + parts.name.size());
    std::optional<LinkMatch> m = moves.after->match(candidate);
    return m && m->id == id;
  };

  // A Markdown link that reads as a path from its document's folder (not
  // from the root: a lead of one separator, or of "./" and one).
  const bool from_root = parts.lead.size() == 1 || parts.lead.size() == 3;
  if (kind == LinkKind::kMarkdown && !from_root &&
      (CleanPath(JoinPath(DirName(src_before), norm)) == doc.before ||
       (!with_ext && CleanPath(JoinPath(DirName(src_before), norm + ".md")) == doc.before))) {
    const std::string still = CleanPath(JoinPath(DirName(src_after), norm));
    if (still == doc.after || (!with_ext && still + ".md" == doc.after)) return std::nullopt;
    const std::string rel = spelled(RelativeLinkPath(DirName(src_after), doc.after));
    // "./" stays where the path still goes down from the folder.
    const std::string_view lead = rel.starts_with("..") ? std::string_view() : parts.lead;
    if (names_it(lead, rel)) return std::string(lead) + rel;
    const std::string anchored = "/" + spelled(doc.after);
    if (names_it("", anchored)) return anchored;
    return std::nullopt;
  }

  // Only a link relative to its document's folder changes when no more
  // than the document moved.
  if (!moved) return std::nullopt;

  // Kept while it still names the document by its path (or an ending of
  // it), or by what it named it by: a title or a bare file name. A link
  // that named the file and now finds it only by its title, or by a file
  // name whose folders it gets wrong, no longer says where it goes.
  std::optional<LinkMatch> now = moves.after->match(target);
  if (now && now->id == id &&
      (now->step == was.step || now->step == LinkStep::kPath || now->step == LinkStep::kSuffix ||
       now->step == LinkStep::kDisplay)) {
    return std::nullopt;
  }

  // The form it had: the whole path, the display name, or the fewest last
  // elements of the new path that name the document.
  const std::vector<std::string_view> elems = LinkPathElements(doc.after);
  const size_t total = elems.size();
  size_t from = 1;
  switch (was.step) {
    case LinkStep::kPath:
      from = total;
      break;
    case LinkStep::kDisplay:
      from = doc.after.starts_with(kAreaPrefix) ? total - 2 : total;
      break;
    case LinkStep::kSuffix:
      from = std::clamp<size_t>(LinkPathElements(norm).size(), 1, total);
      break;
    case LinkStep::kTitle:
    case LinkStep::kFileName:
      from = 1;
      break;
  }
  for (size_t k = from; k <= total; ++k) {
    std::string tail;
    for (size_t i = total - k; i < total; ++i) {
      if (!tail.empty()) tail += '/';
      tail += elems[i];
    }
    const std::string name = spelled(std::move(tail));
    if (name == parts.name) continue;  // what it says already
    if (names_it(parts.lead, name)) return std::string(parts.lead) + name;
  }
  return std::nullopt;
}

}  // namespace

std::string rewriteMovedLinks(std::string_view text, std::string_view src_before, std::string_view src_after,
                              const LinkMoves& moves, int* changed) {
  struct Edit {
    size_t at = 0, len = 0;
    std::string with;
  };
  std::vector<Edit> edits;
  if (moves.before != nullptr && moves.after != nullptr && !moves.moved.empty()) {
    const bool src_moved = src_before != src_after;
    forEachLinkTarget(text, [&](LinkKind kind, std::string_view target) {
      std::optional<LinkMatch> was = moves.before->match(target);
      if (!was) return;
      auto doc = moves.moved.find(was->id);
      const bool moved = doc != moves.moved.end();
      MovedDocPath stays;
      if (!moved) {
        // A document that stays is named anew only by a relative link of
        // one that moved.
        if (!src_moved || kind != LinkKind::kMarkdown) return;
        const std::vector<Document>& docs = moves.before->docs;
        auto it = std::lower_bound(docs.begin(), docs.end(), was->id,
                                   [](const Document& d, uint64_t id) { return d.ID < id; });
        if (it == docs.end() || it->ID != was->id || it->RelPath == src_before) return;
        stays = {it->RelPath, it->RelPath};
      }
      const LinkTargetParts parts = SplitLinkTarget(target);
      std::optional<std::string> name = NewLinkName(kind, target, parts, *was, moved ? doc->second : stays, moved,
                                                    src_before, src_after, moves);
      if (!name) return;
      // The lead is part of the new name: it may go ("./" before "../").
      const size_t at = static_cast<size_t>(parts.lead.data() - text.data());
      edits.push_back({at, parts.lead.size() + parts.name.size(), std::move(*name)});
    });
  }
  if (changed != nullptr) *changed = static_cast<int>(edits.size());
  if (edits.empty()) return std::string(text);
  // A line's wiki links come before its Markdown links.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(text.size() + 64);
  size_t pos = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(pos, e.at - pos));
    out += e.with;
    pos = e.at + e.len;
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

std::string PathAfterMove(const std::string& path, const std::string& src, const std::string& target) {
  if (path == src) return target;
  if (path.size() > src.size() && path.starts_with(src) && path[src.size()] == '/') {
    return target + path.substr(src.size());
  }
  return path;
}

}  // namespace

LinkRewritePlan planLinkRewrite(const VaultSession& session, const std::string& src, bool folder) {
  LinkRewritePlan plan;
  if (!session.db || !session.vault) return plan;
  Database& db = *session.db;
  Result<std::vector<Document>> linking = ListDocsLinkedWith(db, src, folder);
  if (!linking.ok()) {
    QLOG("links: cannot list the documents linking to %s: %v", src, linking.error());
    return plan;
  }
  if (linking->empty()) return plan;
  Result<std::vector<Document>> moved = ErrRecordNotFound();
  if (folder) {
    moved = ListDocsByPrefix(db, src);
  } else if (Result<Document> doc = FindDocByPath(db, src); doc.ok()) {
    moved = std::vector<Document>{std::move(doc).value()};
  } else {
    moved = doc.error();
  }
  Result<DocLookup> lookup = newDocLookup(db);
  if (!moved.ok() || !lookup.ok()) {
    QLOG("links: cannot read the documents before moving %s: %v", src,
         !moved.ok() ? moved.error() : lookup.error());
    return plan;
  }
  for (const Document& d : *moved) plan.moved.emplace(d.ID, d.RelPath);
  plan.before = std::make_unique<DocLookup>(std::move(lookup).value());
  for (Document& doc : *linking) {
    Result<VaultPath> checked = CheckVaultPath(session, doc.RelPath);
    Result<std::string> text = checked.ok() ? ReadFile(checked->full) : Result<std::string>(checked.error());
    if (!text.ok()) {
      QLOG("links: cannot read %s to rewrite its links: %v", doc.RelPath, text.error());
      plan.skipped.push_back(std::move(doc.RelPath));
      continue;
    }
    std::string revision = HashContent(*text);
    // A file changed elsewhere since it was indexed: its links in the index
    // are not those of its text.
    if (revision != doc.ContentHash) {
      plan.skipped.push_back(std::move(doc.RelPath));
      continue;
    }
    plan.sources.push_back({std::move(doc.RelPath), std::move(text).value(), std::move(revision)});
  }
  return plan;
}

LinkRewriteOutcome applyLinkRewrite(const VaultSession& session, LinkRewritePlan plan, const std::string& src,
                                    const std::string& target) {
  LinkRewriteOutcome out;
  for (const std::string& path : plan.skipped) out.skipped.push_back(PathAfterMove(path, src, target));
  if (plan.sources.empty() || !plan.before || !session.db) return out;
  Result<DocLookup> after = newDocLookup(*session.db);
  if (!after.ok()) {
    QLOG("links: cannot read the documents after moving %s: %v", src, after.error());
    for (const LinkRewritePlan::Source& s : plan.sources) out.skipped.push_back(PathAfterMove(s.path, src, target));
    return out;
  }
  LinkMoves moves;
  moves.before = plan.before.get();
  moves.after = &*after;
  for (auto& [id, path] : plan.moved) moves.moved.emplace(id, MovedDocPath{path, PathAfterMove(path, src, target)});
  for (const LinkRewritePlan::Source& s : plan.sources) {
    const std::string now = PathAfterMove(s.path, src, target);
    int changed = 0;
    const std::string text = rewriteMovedLinks(s.text, s.path, now, moves, &changed);
    if (changed == 0) continue;
    // The text before the rewrite stays in the history, however recent its
    // last version is. A save refused below leaves a version of the text
    // the file held when read, which loses nothing.
    {
      std::shared_ptr<std::mutex> mu = versionItemMu(session, now);
      std::lock_guard<std::mutex> lock(*mu);
      if (Error err = forceAutoSnapshot(session, now, "doc", s.text)) {
        QLOG("links: cannot keep a version of %s, its links stay: %v", now, err);
        out.skipped.push_back(now);
        continue;
      }
    }
    SavedRevision saved = SaveDocRevision(session, now, text, s.revision);
    if (saved.err) {
      if (!IsError(saved.err, ErrRevisionConflict)) QLOG("links: cannot rewrite the links of %s: %v", now, saved.err);
      out.skipped.push_back(now);
      continue;
    }
    out.rewritten.push_back(now);
  }
  return out;
}

}  // namespace qel
