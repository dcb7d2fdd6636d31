/*
 * Stores the links between documents in SQLite, with a record of what each document's links were
 * made from, so that stale links can be found and made again. Raw targets are reduced to
 * lower-case file name keys, and those keys tie link rows, link sources and document name changes
 * together. A document is due when its links_hash differs from its content_hash; a name change
 * concerns the documents that hold its key and whose names_seq lies before it. Links without a
 * target stay as rows with a NULL target_doc_id until they are resolved. The remaining queries
 * read backlinks, short document records and a version counter for those records.
 */
#include "models/doclink.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/content_hash.h"
#include "common/utf8.h"
#include "models/batch.h"
#include "models/doclink_test_util.h"
#include "models/schema.h"

namespace qel {

namespace {

// Keeps only the error of an Exec result and drops its number, so callers can test or return it
// like any other Error.
Error ExecError(const Result<int64_t>& r) { return r.error(); }

// Runs `run(sql, args)` for `ids` in parts that stay under the bound limit:
// `head` followed by "(?, ...)" with the ids of the part; stops at the
// first error.
template <typename Run>
Error ForIdLists(std::string_view head, std::span<const uint64_t> ids, Run run) {
  // With a limit of 3, seven ids would run as parts of 3, 3 and 1. An empty list runs nothing, so
  // no statement ends in an empty list. Parts that ran before an error are not undone here; a
  // caller that needs all or nothing wraps the call in a transaction.
  for (size_t start = 0; start < ids.size(); start += kMaxBoundValues) {
    const std::span<const uint64_t> part = ids.subspan(start, std::min(kMaxBoundValues, ids.size() - start));
    std::string sql(head);
    std::vector<DbArg> args;
    args.reserve(part.size());
    for (uint64_t id : part) {
      // `args` is empty just for the first id of a part, which therefore opens the parenthesis:
      // three ids give "(?, ?, ?)".
      sql += args.empty() ? "(?" : ", ?";
      args.emplace_back(id);
    }
    sql += ")";
    if (Error err = run(sql, args)) return err;
  }
  return Error();
}

// `s` with every %XX escape decoded ("+" stays as it is): false on a
// malformed escape.
bool PathUnescape(std::string_view s, std::string* out) {
  // On a false return `out` holds the part decoded so far, so the caller must not use it.
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must lie inside the string: in "a%2" the escape starts at 1 and 1 + 2 reaches
    // the size 3, so it is malformed.
    if (i + 2 >= s.size()) return false;
    const int hi = utf8::HexValue(s[i + 1]);
    const int lo = utf8::HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    // Steps over the two digits, and the loop's own step passes the "%". Decoded bytes are not
    // looked at again: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return true;
}

// The unresolved rows `sql` selects (id, src_doc_id, target_raw, created_at).
Result<std::vector<DocLink>> QueryDanglingLinks(Database& db, std::string_view sql, std::span<const DbArg> args) {
  std::vector<DocLink> out;
  Error err = db.Query(sql, args, [&](const DbRow& row) -> Error {
    // TargetDocID is left unset, since the statements passed in select unresolved rows only.
    DocLink l;
    l.ID = static_cast<uint64_t>(row.Int(0));
    l.SrcDocID = static_cast<uint64_t>(row.Int(1));
    l.TargetRaw = row.Text(2);
    Result<TimeValue> created = row.Time(3);
    // A time that cannot be read fails the whole query; the rows gathered before it are not
    // returned.
    if (!created.ok()) return created.error();
    l.CreatedAt = *created;
    out.push_back(std::move(l));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace

// Brings a raw target to the form of a relative path, keeping its case: "./my%20notes\A.md#top"
// becomes "my notes/A.md". A blank target or a mere "#anchor" gives an empty string.
std::string normalizeLinkTarget(std::string_view raw) {
  std::string_view t = utf8::TrimSpace(raw);
  if (t.empty() || t.front() == '#') return {};
  // The cut comes before the decoding, so an escaped "#" stays part of the name: "a%23b.md#top"
  // gives "a#b.md".
  const size_t cut = t.find_first_of("#?");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  std::string out;
  // A target such as "100%.md" is no valid escape and is taken literally, which also replaces the
  // partly decoded text.
  if (!PathUnescape(t, &out)) out = std::string(t);
  std::replace(out.begin(), out.end(), '\\', '/');
  // Runs after the backslashes are turned, so ".\a.md" loses its prefix too. One "./" and then one
  // "/" are removed; "../" is kept.
  if (out.starts_with("./")) out.erase(0, 2);
  if (out.starts_with("/")) out.erase(0, 1);
  return out;
}

// The key is the last path segment in lower case with its extension: "Notes/Plan.md#x" gives
// "plan.md". It is empty for a target without a file name, such as "#top" or "dir/". Stored keys
// depend on this form, so a change here makes them disagree with newly computed ones.
std::string LinkTargetKey(std::string_view raw) {
  const std::string norm = normalizeLinkTarget(raw);
  const size_t slash = norm.rfind('/');
  return utf8::ToLower(slash == std::string::npos ? std::string_view(norm) : std::string_view(norm).substr(slash + 1));
}

namespace {

// Deletes the rows of the sources `srcs`, then inserts `links` in order,
// link i from source src_of(i) (ascending ids, as one insert each would
// give them); all in one transaction. With `sources` (one per source, in
// the order of `srcs`) what each source's links were made from is
// recorded; without, that record is dropped, so the next link sweep
// makes them again.
template <typename SrcOf>
Error ReplaceLinksOf(Database& db, std::span<const uint64_t> srcs, const std::vector<DocLink>& links, SrcOf src_of,
                     std::span<const LinkSource> sources) {
  // The transaction keeps readers from finding a source with its old links gone and the new ones
  // not yet written, and an error restores the old state.
  return db.WithTransaction([&]() -> Error {
    // Source and key rows are deleted even when no new ones follow, so a record never outlives the
    // links it describes.
    for (const char* head : {"DELETE FROM doc_links WHERE src_doc_id IN ", "DELETE FROM doc_link_keys WHERE doc_id IN ",
                             "DELETE FROM doc_link_sources WHERE doc_id IN "}) {
      Error err = ForIdLists(head, srcs, [&](const std::string& sql, const std::vector<DbArg>& args) {
        return ExecError(db.Exec(sql, args));
      });
      if (err) return err;
    }
    // `sources` is read with the index of `srcs`, so it must be empty or have an entry for each of
    // them.
    if (!sources.empty()) {
      std::vector<DbArg> marks, keys;
      marks.reserve(srcs.size() * 3);
      for (size_t i = 0; i < srcs.size(); ++i) {
        if (Error err = MarkLinksMadeFrom(db, srcs[i], sources[i].text_hash)) return err;
        marks.emplace_back(srcs[i]);
        marks.emplace_back(sources[i].names_seq);
        marks.emplace_back(sources[i].targets_hash);
        // A source without keys still gets its doc_link_sources row, but no doc_link_keys row;
        // ListDocNameChanges relies on that to pass over it.
        for (const std::string& key : sources[i].keys) {
          keys.emplace_back(srcs[i]);
          keys.emplace_back(key);
        }
      }
      // The values lie flat, three to a row here and two to a row for the keys, so the order in
      // which they were appended must match the column lists.
      Error err = ExecBatchedInsert(db, "INSERT INTO doc_link_sources (doc_id, names_seq, targets_hash) VALUES", 3,
                                    "", marks);
      if (!err) err = ExecBatchedInsert(db, "INSERT INTO doc_link_keys (doc_id, key) VALUES", 2, "", keys);
      if (err) return err;
    } else {
      // NULL differs from any content hash under IS NOT, which is what makes ListDocsLinksDue
      // select these documents.
      Error err = ForIdLists("UPDATE documents SET links_hash = NULL WHERE links_hash IS NOT NULL AND id IN ", srcs,
                             [&](const std::string& sql, const std::vector<DbArg>& args) {
                               return ExecError(db.Exec(sql, args));
                             });
      if (err) return err;
    }
    // The time as the database stores it, written once for every row.
    const std::string now = DbArg(NowLocal()).as_text();
    std::vector<DbArg> values;
    values.reserve(links.size() * 5);
    for (size_t i = 0; i < links.size(); ++i) {
      const DocLink& link = links[i];
      values.emplace_back(src_of(i));
      // An unresolved link is stored with NULL, the mark by which the dangling link queries find
      // it.
      values.push_back(link.TargetDocID ? DbArg(*link.TargetDocID) : DbArg(nullptr));
      values.emplace_back(link.TargetRaw);
      values.emplace_back(now);
      // Computed by the same function as the keys in doc_link_keys, so both tables can be searched
      // with one key.
      values.emplace_back(LinkTargetKey(link.TargetRaw));
    }
    return ExecBatchedInsert(
        db, "INSERT INTO doc_links (src_doc_id, target_doc_id, target_raw, created_at, target_key) VALUES", 5, "",
        values);
  });
}

}  // namespace

// Targets "a.md", "dir/A.md" and "#top" give the single key "a.md", while the targets hash still
// covers all three as written and in their order.
LinkSource LinkSourceOf(std::string text_hash, int64_t names_seq, const std::vector<std::string>& targets) {
  LinkSource source{std::move(text_hash), names_seq, {}, TargetsHash(targets)};
  for (const std::string& raw : targets) {
    std::string key = LinkTargetKey(raw);
    // A target without a file name cannot be matched to a document's name, so it adds no key.
    if (!key.empty()) source.keys.push_back(std::move(key));
  }
  // unique removes only neighbouring duplicates, hence the sort; each key then makes one row for
  // the document.
  std::sort(source.keys.begin(), source.keys.end());
  source.keys.erase(std::unique(source.keys.begin(), source.keys.end()), source.keys.end());
  return source;
}

// Every row gets src_doc_id, whatever SrcDocID the links carry. A null `source` becomes an empty
// span, which drops the record of what the links were made from.
Error ReplaceDocLinks(Database& db, uint64_t src_doc_id, const std::vector<DocLink>& links, const LinkSource* source) {
  return ReplaceLinksOf(
      db, std::span<const uint64_t>(&src_doc_id, 1), links, [&](size_t) { return src_doc_id; },
      source ? std::span<const LinkSource>(source, 1) : std::span<const LinkSource>());
}

// Here each link names its own source through SrcDocID. That id must be among src_doc_ids, or the
// new rows are added beside that document's old ones.
Error ReplaceLinksOfDocs(Database& db, std::span<const uint64_t> src_doc_ids, const std::vector<DocLink>& links,
                         std::span<const LinkSource> sources) {
  return ReplaceLinksOf(
      db, src_doc_ids, links, [&](size_t i) { return links[i].SrcDocID; }, sources);
}

// The line break keeps the borders between targets: without it {"ab", "c"} and {"a", "bc"} would
// both hash the bytes "abc". The order of the targets counts as well.
std::string TargetsHash(const std::vector<std::string>& targets) {
  ContentHasher h;
  for (const std::string& raw : targets) {
    h.Add(raw);
    h.Add("\n");  // a target holds no line break
  }
  return h.Finish();
}

// SQLite keeps the highest id given out for an AUTOINCREMENT table in sqlite_sequence, so the
// number does not fall back when ForgetDocNameChanges deletes rows. Before the first change there
// is no row and the result is 0.
Result<int64_t> ReadDocNamesSeq(Database& db) {
  int64_t seq = 0;
  Error err = db.Query("SELECT seq FROM sqlite_sequence WHERE name = 'doc_name_changes'", {}, [&](const DbRow& row) {
    seq = row.Int(0);
    return Error();
  });
  if (err) return err;
  return seq;
}

// IS NOT treats NULL as a value, so a document whose links_hash was reset is selected; "<>" would
// yield NULL and skip it.
Result<std::vector<uint64_t>> ListDocsLinksDue(Database& db) {
  return db.QueryIDs("SELECT id FROM documents WHERE links_hash IS NOT content_hash ORDER BY id", {});
}

// Takes the hash of the text that was really read: if the document has changed since, its
// content_hash differs from it and the document stays due.
Error MarkLinksMadeFrom(Database& db, uint64_t doc_id, std::string_view text_hash) {
  // A row that says so already is not written again.
  return ExecError(
      db.Exec("UPDATE documents SET links_hash = ?2 WHERE id = ?1 AND links_hash IS NOT ?2", {doc_id, text_hash}));
}

// A document without a record gives an empty optional, which is distinct from a failed query.
Result<std::optional<StoredLinkSource>> ReadStoredLinkSource(Database& db, uint64_t doc_id) {
  std::optional<StoredLinkSource> out;
  Error err = db.Query("SELECT names_seq, targets_hash FROM doc_link_sources WHERE doc_id = ?", {doc_id},
                       [&](const DbRow& row) {
                         out = StoredLinkSource{row.Int(0), row.Text(1)};
                         return Error();
                       });
  if (err) return err;
  return out;
}

// With link sources at names_seq 5 and 9 the changes from 6 on are listed; the second document has
// seen some of them, which ListDocsLinkingByKey sorts out by its `seq`. Without any document that
// has keys the bound is 0 and all stored changes are returned.
Result<std::vector<DocNameChange>> ListDocNameChanges(Database& db) {
  std::vector<DocNameChange> out;
  // Only the changes that a document's links may not have seen yet: those
  // after the oldest names_seq of a document that has link targets.
  Error err = db.Query(
      "SELECT id, title, rel_path FROM doc_name_changes WHERE id > (SELECT coalesce(min(names_seq), 0) FROM "
      "doc_link_sources WHERE doc_id IN (SELECT doc_id FROM doc_link_keys)) ORDER BY id",
      {}, [&](const DbRow& row) {
        out.push_back(DocNameChange{row.Int(0), row.Text(1), row.Text(2)});
        return Error();
      });
  if (err) return err;
  return out;
}

// `key` must have the form LinkTargetKey gives. For `seq` 7 a document at names_seq 5 is returned
// and one at 7 is not, as its links were made with that change known. The ids come in no set
// order.
Result<std::vector<uint64_t>> ListDocsLinkingByKey(Database& db, std::string_view key, int64_t seq) {
  return db.QueryIDs(
      "SELECT k.doc_id FROM doc_link_keys k JOIN doc_link_sources s ON s.doc_id = k.doc_id "
      "WHERE k.key = ? AND s.names_seq < ?",
      {key, seq});
}

// Deletes up to and including `upto`. A document whose names_seq is lower can no longer learn of
// these changes from the list, so they must be dealt with first.
Error ForgetDocNameChanges(Database& db, int64_t upto) {
  return ExecError(db.Exec("DELETE FROM doc_name_changes WHERE id <= ?", {upto}));
}

// Both statements go together: the missing source row takes the document out of
// ListDocsLinkingByKey, and the NULL hash makes it due. The link rows themselves are not touched
// by these statements.
Error ForgetLinkSource(Database& db, uint64_t doc_id) {
  return db.WithTransaction([&]() -> Error {
    if (Error err = ExecError(db.Exec("DELETE FROM doc_link_sources WHERE doc_id = ?", {doc_id}))) return err;
    return ExecError(db.Exec("UPDATE documents SET links_hash = NULL WHERE id = ? AND links_hash IS NOT NULL", {doc_id}));
  });
}

// Removes the link rows alone; links_hash and the source record are not reset by this statement.
Error DeleteLinksBySrc(Database& db, uint64_t src_doc_id) {
  return ExecError(db.Exec("DELETE FROM doc_links WHERE src_doc_id = ?", {src_doc_id}));
}

// The rows remain and become dangling, with target_raw and target_key intact, so they can be
// resolved again when a matching document appears.
Error NullifyLinksToTarget(Database& db, uint64_t target_doc_id) {
  return ExecError(db.Exec("UPDATE doc_links SET target_doc_id = NULL WHERE target_doc_id = ?", {target_doc_id}));
}

Result<bool> HasDanglingLinks(Database& db) {
  return db.HasRow("SELECT 1 FROM doc_links WHERE target_doc_id IS NULL LIMIT 1");
}

Result<std::vector<DocLink>> ListDanglingLinks(Database& db) {
  return QueryDanglingLinks(
      db, "SELECT id, src_doc_id, target_raw, created_at FROM doc_links WHERE target_doc_id IS NULL ORDER BY id", {});
}

// Each key takes a bound value of one single statement, so the list must stay within the bound
// limit. INDEXED BY is binding: if that index is dropped or renamed, SQLite rejects the statement
// instead of choosing another plan.
Result<std::vector<DocLink>> ListDanglingLinksByKeys(Database& db, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::vector<DocLink>();
  // Without the hint the planner takes the target index for "IS NULL" and
  // reads every unresolved row.
  std::string sql =
      "SELECT id, src_doc_id, target_raw, created_at FROM doc_links INDEXED BY idx_doc_links_target_key "
      "WHERE target_doc_id IS NULL AND target_key IN (";
  std::vector<DbArg> args;
  args.reserve(keys.size());
  for (const std::string& key : keys) {
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(key);
  }
  sql += ") ORDER BY id";
  return QueryDanglingLinks(db, sql, args);
}

// Collects the rows before updating, so the table is not changed under the running SELECT. Rows
// that have a key are skipped, so a run after an error takes up what is left.
Error FillLinkTargetKeys(Database& db) {
  std::vector<std::pair<int64_t, std::string>> rows;
  Error err = db.Query("SELECT id, target_raw FROM doc_links WHERE target_key IS NULL", {}, [&](const DbRow& row) {
    rows.emplace_back(row.Int(0), row.Text(1));
    return Error();
  });
  if (err) return err;
  for (const auto& [id, raw] : rows) {
    if (Error e = ExecError(db.Exec("UPDATE doc_links SET target_key = ? WHERE id = ?", {LinkTargetKey(raw), id}))) {
      return e;
    }
  }
  return Error();
}

Error ResolveDanglingLinks(Database& db, const std::vector<uint64_t>& link_ids, uint64_t target_doc_id) {
  // The target id takes one bound value in every part, which leaves one fewer for link ids: with a
  // limit of 4, seven ids run as 3, 3 and 1.
  for (size_t start = 0; start < link_ids.size(); start += kMaxBoundValues - 1) {
    const size_t end = std::min(link_ids.size(), start + kMaxBoundValues - 1);
    std::string sql = "UPDATE doc_links SET target_doc_id = ? WHERE id IN (";
    std::vector<DbArg> args;
    args.reserve(end - start + 1);
    args.emplace_back(target_doc_id);
    for (size_t i = start; i < end; ++i) {
      // `args` already holds the target id, so the first place is told by the index and not by an
      // empty list.
      sql += i == start ? "?" : ", ?";
      args.emplace_back(link_ids[i]);
    }
    sql += ")";
    if (Error err = ExecError(db.Exec(sql, args))) return err;
  }
  return Error();
}

// DISTINCT lists a document once however many of its links point to the target. The most recently
// updated come first, and a limit of 0 or less means no limit.
Result<std::vector<BacklinkDoc>> ListBacklinks(Database& db, uint64_t target_doc_id, int limit) {
  static constexpr char kSQL[] =
      "SELECT DISTINCT d.id AS doc_id, d.title, d.rel_path, d.updated_at FROM doc_links l "
      "JOIN documents d ON d.id = l.src_doc_id WHERE l.target_doc_id = ? "
      "ORDER BY d.updated_at DESC";
  std::vector<BacklinkDoc> out;
  auto read = [&](const DbRow& row) {
    out.push_back({static_cast<uint64_t>(row.Int(0)), row.Text(1), row.Text(2)});
    return Error();
  };
  Error err = limit > 0 ? db.Query(std::string(kSQL) + " LIMIT ?", {target_doc_id, limit}, read)
                        : db.Query(kSQL, {target_doc_id}, read);
  if (err) return err;
  return out;
}

// Returns the source documents of resolved links that touch the entry at either end. The first
// half finds links into it, from inside or outside; the second finds links from it to elsewhere.
// For folder "a" with links a/x to b and c to a/y the result is a/x and c, but not b.
Result<std::vector<Document>> ListDocsLinkedWith(Database& db, std::string_view path, bool folder) {
  // A folder's documents are the paths from "dir/" up to "dir0" ("0"
  // follows "/"): a range of the path index, compared byte by byte.
  const std::string_view in_entry = folder ? "(%1.rel_path >= ?1 AND %1.rel_path < ?2)" : "%1.rel_path = ?1";
  // Puts a table alias in place of "%1": for 't' and a file the result is "t.rel_path = ?1". The
  // numbered parameters let all three uses share the same bound values.
  auto in = [&](char side) {
    std::string cond(in_entry);
    for (size_t at = cond.find("%1"); at != std::string::npos; at = cond.find("%1")) cond.replace(at, 2, 1, side);
    return cond;
  };
  const std::string sql =
      "SELECT d.id, d.rel_path, d.content_hash FROM documents t JOIN doc_links l ON l.target_doc_id = t.id "
      "JOIN documents d ON d.id = l.src_doc_id WHERE " +
      in('t') +
      " UNION SELECT d.id, d.rel_path, d.content_hash FROM documents d JOIN doc_links l ON l.src_doc_id = d.id "
      "JOIN documents t ON t.id = l.target_doc_id WHERE " +
      in('d') + " AND NOT " + in('t') + " ORDER BY 1";
  // For folder "a" the range "a/" to "a0" holds "a/b.md" but neither "a.md" nor "ab.md". ?2 occurs
  // only in the folder condition, so only then is it bound.
  std::vector<DbArg> args = {std::string(path) + (folder ? "/" : "")};
  if (folder) args.emplace_back(std::string(path) + "0");
  std::vector<Document> out;
  Error err = db.Query(sql, args, [&](const DbRow& row) {
    Document d;
    d.ID = static_cast<uint64_t>(row.Int(0));
    d.RelPath = row.Text(1);
    d.ContentHash = row.Text(2);
    out.push_back(std::move(d));
    return Error();
  });
  if (err) return err;
  return out;
}

// An id without a document is simply absent from the map, so callers must look it up instead of
// expecting an entry for each id.
Result<std::unordered_map<uint64_t, std::string>> ListContentHashes(Database& db, std::span<const uint64_t> ids) {
  std::unordered_map<uint64_t, std::string> out;
  Error err = ForIdLists("SELECT id, content_hash FROM documents WHERE id IN ", ids,
                         [&](const std::string& sql, const std::vector<DbArg>& args) {
                           return db.Query(sql, args, [&](const DbRow& row) {
                             out[static_cast<uint64_t>(row.Int(0))] = row.Text(1);
                             return Error();
                           });
                         });
  if (err) return err;
  return out;
}

namespace {

// A row of "id, title, rel_path".
Document DocRefOf(const DbRow& row) {
  // Only these three fields are filled, and the columns are read by position, so each query that
  // uses this must select them in that order.
  Document d;
  d.ID = static_cast<uint64_t>(row.Int(0));
  d.Title = row.Text(1);
  d.RelPath = row.Text(2);
  return d;
}

}  // namespace

Result<std::vector<Document>> ListDocRefsByNameKeys(Database& db, const std::vector<std::string>& keys) {
  std::vector<Document> out;
  if (keys.empty()) return out;
  // A key may name a file with or without its extension: "plan" looks for files "plan" and
  // "plan.md", "plan.md" also for "plan". Titles are compared with the key as it is. As JSON
  // arrays the lists take two bound values, however many keys there are.
  nlohmann::json files = nlohmann::json::array(), titles = nlohmann::json::array();
  for (const std::string& key : keys) {
    files.push_back(key);
    files.push_back(key + ".md");
    if (key.ends_with(".md")) files.push_back(key.substr(0, key.size() - 3));
    titles.push_back(key);
  }
  static const std::string kSQL = std::string("SELECT id, title, rel_path FROM documents WHERE ") + kDocFileNameSQL +
                                  " IN (SELECT value FROM json_each(?1)) OR " + kDocTitleNameSQL +
                                  " IN (SELECT value FROM json_each(?2)) ORDER BY id";
  // A key may hold bytes that are not valid UTF-8, on which the default dump throws; with
  // `replace` they become the replacement character.
  const auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  Error err = db.Query(kSQL, {dump(files), dump(titles)}, [&](const DbRow& row) {
    out.push_back(DocRefOf(row));
    return Error();
  });
  if (err) return err;
  return out;
}

Result<std::vector<Document>> ListDocRefs(Database& db) {
  std::vector<Document> out;
  // Sized first: a vault's worth of records grown by doubling is held twice
  // over for a moment.
  Error err = db.Query("SELECT count(*) FROM documents", {}, [&](const DbRow& row) {
    // The count only sizes the buffer; the list is still right if the number of rows differs.
    out.reserve(static_cast<size_t>(row.Int(0)));
    return Error();
  });
  if (err) return err;
  err = db.Query("SELECT id, title, rel_path FROM documents ORDER BY id", {}, [&](const DbRow& row) {
    out.push_back(DocRefOf(row));
    return Error();
  });
  if (err) return err;
  return out;
}

namespace {

// Temporary objects: they live on this connection only and never reach
// the file.
constexpr const char* kDocRefsCounting[] = {
    "CREATE TEMP TABLE IF NOT EXISTS doc_refs_changes(n INTEGER NOT NULL, inserted INTEGER NOT NULL)",
    "INSERT INTO temp.doc_refs_changes SELECT 0, 0 WHERE NOT EXISTS (SELECT 1 FROM temp.doc_refs_changes)",
    "CREATE TEMP TRIGGER IF NOT EXISTS doc_refs_insert AFTER INSERT ON main.documents "
    "BEGIN UPDATE doc_refs_changes SET n = n + 1, inserted = NEW.id; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS doc_refs_delete AFTER DELETE ON main.documents "
    "BEGIN UPDATE doc_refs_changes SET n = n + 1, inserted = 0; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS doc_refs_update AFTER UPDATE OF id, title, rel_path ON main.documents "
    "WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.rel_path IS NOT NEW.rel_path "
    "BEGIN UPDATE doc_refs_changes SET n = n + 1, inserted = 0; END",
};

}  // namespace

// The triggers raise n by one for each insert, delete or real change of id, title or rel_path, and
// `inserted` is the new id only if the latest was an insert: from n = 4, inserting 12 gives (5,
// 12), and a new title then gives (6, 0). A rollback takes n back too, so a later change could
// reach the same n; the rollback count tells such versions apart.
Result<DocRefsVersion> ReadDocRefsVersion(Database& db) {
  DocRefsVersion v;
  // The rollbacks first: a rollback after the count is read only makes
  // the version look newer than it is.
  v.rollbacks = db.RollbackCount();
  int64_t objects = 0;
  Error err = db.Query(
      "SELECT count(*) FROM sqlite_temp_master WHERE name IN "
      "('doc_refs_changes', 'doc_refs_insert', 'doc_refs_delete', 'doc_refs_update')",
      {}, [&](const DbRow& row) {
        objects = row.Int(0);
        return Error();
      });
  if (err) return err;
  // Four is the table and its three triggers. If one is absent, all statements run; they leave
  // existing objects and the running count alone.
  if (objects != 4) {
    for (const char* sql : kDocRefsCounting) {
      if (Result<int64_t> r = db.Exec(sql); !r.ok()) return r.error();
    }
  }
  bool found = false;
  err = db.Query("SELECT n, inserted FROM temp.doc_refs_changes", {}, [&](const DbRow& row) {
    v.changes = row.Int(0);
    v.inserted = static_cast<uint64_t>(row.Int(1));
    found = true;
    return Error();
  });
  if (err) return err;
  // Without this check a missing row would pass for a valid version with the initial counts.
  if (!found) return Errorf("doc refs version: no counter row");
  return v;
}

// Gives path pairs for links with a target, leaving out links of a document to itself. Two links
// between the same documents give two pairs, in no set order.
Result<std::vector<ResolvedLink>> ListResolvedLinks(Database& db, const std::vector<uint64_t>& from) {
  std::vector<ResolvedLink> out;
  if (from.empty()) return out;
  // The ids travel as one JSON text such as "[3,17]", a single bound value, so the list needs no
  // splitting.
  std::string ids = "[";
  for (uint64_t id : from) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  Error err = db.Query(
      "SELECT s.rel_path AS src_rel, t.rel_path AS target_rel FROM doc_links l "
      "JOIN documents s ON s.id = l.src_doc_id JOIN documents t ON t.id = l.target_doc_id "
      "WHERE l.src_doc_id IN (SELECT value FROM json_each(?)) "
      "AND l.target_doc_id IS NOT NULL AND l.src_doc_id <> l.target_doc_id",
      {ids}, [&](const DbRow& row) {
        out.push_back({row.Text(0), row.Text(1)});
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace qel
