#include "service/documents/doclink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "models/db.h"
#include "service/documents/document.h"
#include "service/documents/reconcile.h"
#include "service/vault/boot_steps.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Targets = std::vector<std::string>;

TEST(DocLinkExtractTest, WhatCountsAsALink) {
  const struct {
    const char* text;
    Targets want;
  } cases[] = {
      {"[[Plan]] and [[ Plan | the plan ]] then [b](Plan.md)", {"Plan", "Plan", "Plan.md"}},
      {"[x](b.md) [[w]]", {"w", "b.md"}},  // wiki links first on a line
      {"![pic](a.png) [top](#intro) [m](mailto:a@b.c) [u](https://x.org/a.md) [p](//cdn/x.md)", {}},
      {"[d](C:\\notes\\a.md) [s](File:a.md)", {}},
      {"[x](b.md 'title') [y](<c.md>) [z](d.md\tt)", {"b.md", "c.md", "d.md"}},
      {"[a [b] c](d.md)", {"d.md"}},
      {"[x](My Note.md) [y](My%20Note.md)", {"My", "My%20Note.md"}},
      {"[[]] [[ ]] [e]( ) [f](< >)", {}},
      {"inline `[[code]]` counts", {"code"}},
      {"````\n[[in fence]]\n```\n[[after]]", {"after"}},
      {"  ~~~ lang\n[[a]]\n```\n[[b]]\n~~~\n[[c]]", {"c"}},
      {"```\n[[never closed]]", {}},
      {"[[caf\xc3\xa9]] [[bad\xff byte]]", {"caf\xc3\xa9", "bad\xff byte"}},
      {"[[a]][[b]]\r\n[c](d.md)", {"a", "b", "d.md"}},
      // "[[x]]" where "[x]" is a defined reference link is that link in
      // brackets, the label matched as Markdown does (case, blanks).
      {"[[*foo* bar]]\n\n[*foo*  BAR]: /url \"title\"", {}},
      {"[[Ref]] [[other]]\n   [ref]: https://x.org", {"other"}},
      {"[[Ref]]\n    [ref]: indented four is code\n```\n[ref]: in a fence\n```", {"Ref"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractLinkTargets(c.text), c.want) << c.text;
}

TEST(DocLinkExtractTest, Normalisation) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"  notes/a.md  ", "notes/a.md"},
      {"#top", ""},
      {"a.md#part", "a.md"},
      {"a.md?x=1", "a.md"},
      {"My%20Note.md", "My Note.md"},
      {"100%.md", "100%.md"},
      {"a%zz.md", "a%zz.md"},
      {"notes\\a.md", "notes/a.md"},
      {"./a.md", "a.md"},
      {"/a.md", "a.md"},
      {".//a.md", "a.md"},
      {"././a.md", "./a.md"},
      {"%2e%2e/x.md", "../x.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLinkTarget(c.raw), c.want) << c.raw;
}

Document Ref(uint64_t id, std::string path, std::string title) {
  Document d;
  d.ID = id;
  d.RelPath = std::move(path);
  d.Title = std::move(title);
  return d;
}

TEST(DocLinkResolveTest, StepsInOrderAlikeInTheLookupAndInOnePassOverTheRows) {
  const std::vector<Document> docs = {
      Ref(1, "personal/post/Plan.md", "The Plan"), Ref(2, "personal/post/x/same.md", "one"),
      Ref(3, "personal/post/y/same.md", "two"),    Ref(4, "personal/post/notes/a.md", "Alpha"),
      Ref(5, "personal/post/other/b.md", "Alpha"), Ref(6, "personal/post/My Note.md", ""),
      Ref(7, "system/Guide.md", "Ünïcode Tïtle"),  Ref(8, "personal/post/deep/dir/Unique.md", "u"),
      Ref(9, "personal/post/dup.md", "first"),     Ref(10, "personal/dup.md", "second"),
  };
  const DocLookup lookup = buildDocLookup(docs);
  TestVault vault("doclink_resolve_test");
  for (const Document& d : docs) {
    ASSERT_TRUE(vault.db()
                    .Exec("INSERT INTO documents (id, title, rel_path) VALUES (?, ?, ?)", {d.ID, d.Title, d.RelPath})
                    .ok());
  }
  const struct {
    const char* raw;
    std::optional<uint64_t> want;
  } cases[] = {
      {"personal/post/Plan.md", 1},  // path
      {"personal/post/Plan", 1},     // path with extension
      {"Plan", 1},                   // path ending
      {"x/same", 2},
      {"same", 2},             // ending: the lower id of two
      {"SAME", std::nullopt},  // endings are exact, file name not unique
      {"notes/a.md", 4},
      {"../notes/a.md", 4},     // only by the unique file name
      {"the plan", 1},          // title
      {"alpha", std::nullopt},  // ambiguous title
      {"My%20Note.md", 6},
      {"My Note", 6},
      {"ünïcode tÏtle", 7},  // Unicode lower case
      {"guide", 7},          // file name, any case
      {"UNIQUE", 8},
      {"Missing", std::nullopt},
      {"#top", std::nullopt},
      {"dup", 9},  // ending: the lower id
      {"post/dup", 9},
  };
  std::vector<std::string> raws;
  for (const auto& c : cases) {
    EXPECT_EQ(lookup.resolve(c.raw), c.want) << c.raw;
    raws.emplace_back(c.raw);
  }
  Result<std::vector<std::optional<uint64_t>>> streamed = resolveLinkTargets(vault.db(), raws);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  for (size_t i = 0; i < raws.size(); ++i) EXPECT_EQ((*streamed)[i], cases[i].want) << raws[i];
}

// A new document finds the unresolved links it may take by the keys of its
// names; the key of every target that resolves to it must be one of them.
TEST(DocLinkResolveTest, EveryTargetThatNamesADocumentCarriesOneOfItsNameKeys) {
  const std::vector<Document> docs = {
      Ref(1, "personal/post/Plan.md", "The Plan"), Ref(2, "personal/post/x/My Note.md", ""),
      Ref(3, "system/Guide.MD", "Ünïcode/Tïtle"),  Ref(4, "personal/post/noext", "  Spaced Out  "),
      Ref(5, "personal/post/a.md.md", "a"),        Ref(6, "personal/post/Ça/Été.md", "ÉTÉ"),
      Ref(7, "personal/post/", "empty name"),      Ref(8, "personal/dir/Sub.md", "x\\y"),
  };
  // Targets made from every document's path and title, written the ways a
  // text may write them; each is tried against every document.
  std::vector<std::string> raws = {"#top", "", "a/", "./", "..", "%zz", "Plan%", "x%2FMy Note"};
  auto upper = [](std::string s) { return utf8::AsciiUpper(s); };
  for (const Document& d : docs) {
    std::vector<std::string> forms = {d.RelPath, d.Title, std::string(utf8::TrimSpace(d.Title))};
    std::string_view display = d.RelPath;
    if (display.starts_with("personal/post/")) display.remove_prefix(14);
    forms.emplace_back(display);
    for (size_t slash = d.RelPath.find('/'); slash != std::string::npos; slash = d.RelPath.find('/', slash + 1)) {
      forms.push_back(d.RelPath.substr(slash + 1));
    }
    for (const std::string& f : std::vector<std::string>(forms)) {
      if (f.ends_with(".md") || f.ends_with(".MD")) forms.push_back(f.substr(0, f.size() - 3));
      forms.push_back(f + ".md");
    }
    for (const std::string& f : forms) {
      std::string slashes = f, spaces;
      std::replace(slashes.begin(), slashes.end(), '/', '\\');
      for (char c : f) spaces += c == ' ' ? std::string("%20") : std::string(1, c);
      for (const std::string& r : {f, upper(f), utf8::ToLower(f), "./" + f, "/" + f, " " + f + " ", slashes, spaces,
                                   f + "#part", f + "?q=1", "../" + f, "other/" + f}) {
        raws.push_back(r);
      }
    }
  }
  int matches = 0;
  for (const Document& d : docs) {
    const DocLookup one = buildDocLookup({d});
    const std::vector<std::string> keys = DocNameKeys(d);
    for (const std::string& raw : raws) {
      if (one.resolve(raw) != d.ID) continue;
      ++matches;
      EXPECT_NE(std::find(keys.begin(), keys.end(), LinkTargetKey(raw)), keys.end())
          << "doc " << d.RelPath << ", target " << raw << ", key " << LinkTargetKey(raw);
    }
  }
  EXPECT_GT(matches, 300);
  EXPECT_EQ(DocNameKeys(docs[0]), (std::vector<std::string>{"plan", "plan.md", "plan.md.md", "the plan"}));
}

class DocLinkServiceTest : public ::testing::Test {
 protected:
  uint64_t Save(const std::string& rel, const std::string& text) {
    Error err = SaveDoc(vault_.session(), rel, text);
    EXPECT_TRUE(err.ok()) << rel << ": " << err.message();
    return FindDocByPath(vault_.db(), rel).value_or(Document{}).ID;
  }
  // (target id or 0, raw) of the outgoing rows of `id`, in insertion order.
  std::vector<std::pair<uint64_t, std::string>> Links(uint64_t id) {
    std::vector<std::pair<uint64_t, std::string>> out;
    Error err = vault_.db().Query(
        "SELECT COALESCE(target_doc_id, 0), target_raw FROM doc_links WHERE src_doc_id = ? ORDER BY id", {id},
        [&](const DbRow& row) {
          out.emplace_back(static_cast<uint64_t>(row.Int(0)), row.Text(1));
          return Error();
        });
    EXPECT_TRUE(err.ok()) << err.message();
    return out;
  }
  using Rows = std::vector<std::pair<uint64_t, std::string>>;

  TestVault vault_{"doclink_service_test"};
};

TEST_F(DocLinkServiceTest, OneRowPerTargetSelfLinksDroppedUnresolvedOncePerName) {
  const uint64_t plan = Save("personal/post/Plan.md", "# Plan\n");
  const uint64_t src =
      Save("personal/post/src.md", "# Src\n[[Plan]] [[Plan|the plan]] [b](Plan.md) [[Src]] [[x]] [[x#part]] [[X]]\n");
  EXPECT_EQ(Links(src), (Rows{{plan, "Plan"}, {0, "x"}, {0, "X"}}));
}

TEST_F(DocLinkServiceTest, DanglingLinksReconnectWhenTheirTargetAppearsOrReturns) {
  const uint64_t src = Save("personal/post/src.md", "[[Missing]] and [[Elsewhere]]");
  EXPECT_EQ(Links(src), (Rows{{0, "Missing"}, {0, "Elsewhere"}}));

  const uint64_t missing = Save("personal/post/x/Missing.md", "# Something else\n");
  EXPECT_EQ(Links(src), (Rows{{missing, "Missing"}, {0, "Elsewhere"}}));
  Result<std::optional<std::vector<BacklinkDoc>>> back = Backlinks(vault_.session(), "personal/post/x/Missing.md", 0);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  ASSERT_EQ((*back)->size(), 1u);
  EXPECT_EQ((**back)[0].RelPath, "personal/post/src.md");

  // Deleted: the link dangles with its raw text; re-created: it reconnects.
  ASSERT_TRUE(NullifyLinksToTarget(vault_.db(), missing).ok());
  ASSERT_TRUE(DeleteDocByPath(vault_.db(), "personal/post/x/Missing.md").ok());
  EXPECT_EQ(Links(src), (Rows{{0, "Missing"}, {0, "Elsewhere"}}));
  const uint64_t again = Save("personal/post/x/Missing.md", "# Back\n");
  EXPECT_NE(again, missing);
  EXPECT_EQ(Links(src), (Rows{{again, "Missing"}, {0, "Elsewhere"}}));
}

TEST_F(DocLinkServiceTest, ANewDocumentTakesTheDanglingLinksThatNameItAndNoOthers) {
  const struct {
    const char* link;  // the text of the linking document, saved first
    const char* path;  // the document saved next
    const char* text;  // its text
    bool reconnects;
  } cases[] = {
      {"[[Alpha]]", "personal/post/deep/Alpha.md", "", true},  // path ending
      {"[[post/Bravo.md]]", "personal/post/Bravo.md", "", true},
      {"[[charlie NOTE]]", "personal/post/c.md", "# Charlie Note\n", true},  // title, any case
      {"[d](sub/Delta%20Two.md)", "personal/post/a/sub/Delta Two.md", "", true},
      {"[[ECHO.md]]", "personal/post/x/echo.md", "", true},              // file name, any case
      {"[[y/Foxtrot]]", "personal/post/x/Foxtrot.md", "", true},         // the only one of that file name
      {"[[golf/hotel]]", "personal/post/h.md", "# Golf/Hotel\n", true},  // a title with a slash
      {"[[India]]", "personal/post/Indiana.md", "", false},
      {"[[Juliet]]", "personal/post/Juliet/index.md", "", false},
      {"[[kilo.md]]", "personal/post/kilo.md.txt.md", "", false},
      {"[[Lima#part]]", "personal/post/LIMA.md", "# Something else\n", true},
      {"[[Mike]]", "personal/post/m.md", "# Mike Two\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string src_path = std::string("personal/post/src/") + std::to_string(&c - cases) + ".md";
    const uint64_t src = Save(src_path, c.link);
    ASSERT_EQ(Links(src).size(), 1u);
    ASSERT_EQ(Links(src)[0].first, 0u);
    const uint64_t doc = Save(c.path, c.text);
    EXPECT_EQ(Links(src)[0].first, c.reconnects ? doc : 0u);
  }
  // A document never takes its own unresolved links.
  const uint64_t self = Save("personal/post/self.md", "[[November]]");
  ASSERT_TRUE(
      vault_.db().Exec("UPDATE documents SET rel_path = 'personal/post/November.md' WHERE id = ?", {self}).ok());
  Document doc = FindDocByID(vault_.db(), self).value();
  ASSERT_TRUE(ReconnectDanglingLinks(vault_.session(), doc).ok());
  EXPECT_EQ(Links(self), (Rows{{0, "November"}}));
}

TEST_F(DocLinkServiceTest, SavesTakeInNewDocumentsAsALookupOfAllRowsWould) {
  // A run of new documents, each saved with links to those before it and
  // to the next: every save resolves as a lookup of all rows would.
  for (int i = 0; i < 6; ++i) {
    const std::string text = "# Note " + std::to_string(i) + "\n[[note " + std::to_string(i - 1) + "]] [[n" +
                             std::to_string(i - 2) + "]] [[n" + std::to_string(i + 1) + "]]";
    const uint64_t id = Save("personal/post/d" + std::to_string(i % 2) + "/n" + std::to_string(i) + ".md", text);
    const std::vector<std::string> raws = extractLinkTargets(text);
    Result<std::vector<std::optional<uint64_t>>> want = resolveLinkTargets(vault_.db(), raws);
    ASSERT_TRUE(want.ok());
    Rows expected;
    for (size_t r = 0; r < raws.size(); ++r) {
      if ((*want)[r] != id) expected.emplace_back((*want)[r].value_or(0), raws[r]);
    }
    EXPECT_EQ(Links(id), expected) << i;
  }
  // Rows another writer inserts are taken in too, in any id order.
  const uint64_t src = Save("personal/post/src.md", "[[same]]");
  ASSERT_TRUE(vault_.db()
                  .Exec("INSERT INTO documents (id, title, rel_path) VALUES (1000, 't', 'personal/post/a/same.md')")
                  .ok());
  Save("personal/post/src.md", "[[same]] 1");
  EXPECT_EQ(Links(src), (Rows{{1000, "same"}}));
  ASSERT_TRUE(vault_.db()
                  .Exec("INSERT INTO documents (id, title, rel_path) VALUES (500, 't', 'personal/post/b/same.md')")
                  .ok());
  Save("personal/post/src.md", "[[same]] 2");
  EXPECT_EQ(Links(src), (Rows{{500, "same"}}));  // the path ending of the lower id
  // An insert and a change after it are not one insert.
  ASSERT_TRUE(
      vault_.db().Exec("INSERT INTO documents (title, rel_path) VALUES ('t', 'personal/post/c/other.md')").ok());
  ASSERT_TRUE(vault_.db().Exec("UPDATE documents SET title = 'Renamed' WHERE id = 500").ok());
  Save("personal/post/src.md", "[[same]] [[renamed]] 3");
  EXPECT_EQ(Links(src), (Rows{{500, "same"}}));
  Save("personal/post/src.md", "[[renamed]] 4");
  EXPECT_EQ(Links(src), (Rows{{500, "renamed"}}));
}

// A save finds its targets' documents through the indexes of names (whose
// letters compare without case in ASCII only), or, for a target of other
// letters with a case, in one pass over the rows: either way as a lookup
// of every document resolves them, step for step.
TEST_F(DocLinkServiceTest, ASaveResolvesItsTargetsAsALookupOfEveryDocumentWould) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"personal/post/Alpha.md", "# Alpha Plan\n"},
      {"personal/post/x/alpha.md", "# Other\n"},
      {"personal/post/Überblick.md", "# Überblick\n"},
      {"personal/post/日本/文档.md", "# 项目 计划\n"},
      {"personal/post/notes/Report.md", "# Q3/Summary\n"},
      {"personal/post/notes/Twice.md", "# Same Title\n"},
      {"personal/post/Twice.md", "# same title\n"},
      {"system/Readme.md", "# Read me\n"},
  };
  for (const auto& [rel, text] : docs) Save(rel, text);
  const std::string text =
      "[[alpha]] [[ALPHA.md]] [[x/alpha]] [[alpha plan]] [[überblick]] [[ÜBERBLICK.md]] "
      "[[文档]] [[项目 计划]] [[summary]] [[q3/SUMMARY]] [[same title]] [[twice]] "
      "[Readme](system/Readme.md) [[readme]] [[README.MD]] [[notes/report]] [[nothing]] [[post/alpha]]\n";
  const uint64_t src = Save("personal/post/src.md", text);
  const std::vector<std::string> raws = extractLinkTargets(text);
  Result<DocLookup> all = newDocLookup(vault_.db());
  ASSERT_TRUE(all.ok());
  Rows want;
  std::set<uint64_t> linked;
  std::set<std::string> unresolved;
  for (const std::string& raw : raws) {
    const std::optional<uint64_t> id = all->resolve(raw);
    if (id && *id != src && linked.insert(*id).second) want.emplace_back(*id, raw);
    if (!id && unresolved.insert(normalizeLinkTarget(raw)).second) want.emplace_back(0, raw);
  }
  EXPECT_EQ(Links(src), want);
  EXPECT_GE(linked.size(), 6u);  // most of them name a document
}

TEST_F(DocLinkServiceTest, LinksOfABatchAreWrittenAfterAllItsDocumentsAndSparedWhereASaveCameBetween) {
  // Stored before the batch: a link waiting for a document of the batch.
  const uint64_t older = Save("personal/post/older.md", "[[Late]] [[Nowhere]]");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"personal/post/a.md", "# A\n[[Late]] [[b]] [[Ghost]]"},  // forwards, and to nothing
      {"personal/post/b.md", "# B\n[[a]] [[older]]"},           // backwards
      {"personal/post/x/Late.md", "# Late\n"},
      {"personal/post/saved.md", "[[a]]"},
      {"personal/post/gone.md", "[[a]]"},
  };
  IndexBatch batch;
  for (const auto& [rel, text] : files) {
    fs::create_directories(fs::path(vault_.Full(rel)).parent_path());
    std::ofstream(vault_.Full(rel)) << text;
    ASSERT_TRUE(EnsureDocIndexed(vault_.session(), rel, &batch).ok()) << rel;
  }
  ASSERT_EQ(batch.links.size(), files.size());
  auto id = [&](const std::string& rel) { return FindDocByPath(vault_.db(), rel).value_or(Document{}).ID; };
  const uint64_t a = id("personal/post/a.md"), b = id("personal/post/b.md"), late = id("personal/post/x/Late.md");
  const uint64_t saved = id("personal/post/saved.md"), gone = id("personal/post/gone.md");
  for (uint64_t doc : {a, b, late, saved}) EXPECT_TRUE(Links(doc).empty());
  // Between the indexing and the links: one document saved with another
  // text (and its own links), one deleted.
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/saved.md", "[[b]]").ok());
  ASSERT_TRUE(DeleteDocByPath(vault_.db(), "personal/post/gone.md").ok());

  SyncLinksOfDocs(Context::Background(), vault_.session(), batch.links);
  EXPECT_EQ(Links(older), (Rows{{late, "Late"}, {0, "Nowhere"}}));
  EXPECT_EQ(Links(a), (Rows{{late, "Late"}, {b, "b"}, {0, "Ghost"}}));
  EXPECT_EQ(Links(b), (Rows{{a, "a"}, {older, "older"}}));
  EXPECT_TRUE(Links(late).empty());
  EXPECT_EQ(Links(saved), (Rows{{b, "b"}}));
  EXPECT_TRUE(Links(gone).empty());
  // The lookup stays for the next save, right for the documents as they are.
  const uint64_t next = Save("personal/post/next.md", "[[Late]] [[saved]]");
  EXPECT_EQ(Links(next), (Rows{{late, "Late"}, {saved, "saved"}}));
}

TEST_F(DocLinkServiceTest, BacklinksOfUnknownAndUnlinkedPaths) {
  Save("personal/post/alone.md", "no links");
  Result<std::optional<std::vector<BacklinkDoc>>> none = Backlinks(vault_.session(), "personal/post/none.md", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Result<std::optional<std::vector<BacklinkDoc>>> alone = Backlinks(vault_.session(), "personal/post/alone.md", 0);
  ASSERT_TRUE(alone.ok());
  ASSERT_TRUE(alone->has_value());
  EXPECT_TRUE((*alone)->empty());
  EXPECT_EQ(Backlinks(vault_.session(), "../x.md", 0).error().id(), "service.error.illegal_path_s_017175");
}

TEST_F(DocLinkServiceTest, SweepMakesFromTheirFilesTheLinksNotMadeFromTheRowsText) {
  const uint64_t b = Save("personal/post/b.md", "# B\n");
  const uint64_t a = Save("personal/post/a.md", "[[B]] [[Ghost]]");
  sweepDocLinks(vault_.session());
  // Links lost after their text was indexed (a save cut short), and links
  // written without their source (as by an older version): both are made
  // again from the file.
  ASSERT_TRUE(vault_.db().Exec("DELETE FROM doc_links WHERE src_doc_id = ?", {a}).ok());
  ASSERT_TRUE(vault_.db().Exec("UPDATE documents SET links_hash = 'old' WHERE id = ?", {a}).ok());
  ASSERT_TRUE(vault_.db().Exec("INSERT INTO doc_links (src_doc_id, target_raw) VALUES (?, 'stale')", {b}).ok());
  ASSERT_TRUE(vault_.db().Exec("UPDATE documents SET links_hash = NULL WHERE id = ?", {b}).ok());
  // A row whose file is gone is skipped; a row that climbs out of the vault
  // is never read.
  fs::create_directories(vault_.Full("outside"));
  std::ofstream(vault_.Full("outside/evil.md")) << "[[A]]";
  ASSERT_TRUE(vault_.db()
                  .Exec("INSERT INTO documents (title, rel_path) VALUES ('gone', 'personal/post/gone.md'), "
                        "('evil', '../" +
                        fs::path(vault_.root()).filename().string() + "/outside/evil.md')")
                  .ok());
  const LinkSweepCounts counts = sweepDocLinks(vault_.session());
  EXPECT_EQ(counts.due, 4);
  EXPECT_EQ(counts.written, 2);
  EXPECT_EQ(Links(a), (Rows{{b, "B"}, {0, "Ghost"}}));
  EXPECT_TRUE(Links(b).empty());
  Result<std::vector<BacklinkDoc>> to_a = ListBacklinks(vault_.db(), a, 0);
  ASSERT_TRUE(to_a.ok());
  EXPECT_TRUE(to_a->empty());
  // The rows it could not read stay due; nothing else is read again.
  LinkSweepCounts again = sweepDocLinks(vault_.session());
  EXPECT_EQ(again.due, 2);
  EXPECT_EQ(again.written, 0);

  // A file changed outside the program is indexed again by the vault
  // open's reconciliation, its links with it: the sweep has nothing left.
  std::ofstream(vault_.Full("personal/post/a.md")) << "[[Ghost]] and more";
  EXPECT_EQ(reconcileIndex(Context::Background(), vault_.session()).reindexed, 1);
  EXPECT_EQ(Links(a), (Rows{{0, "Ghost"}}));
  again = sweepDocLinks(vault_.session());
  EXPECT_EQ(again.due, 2);
  EXPECT_EQ(again.written, 0);
}

TEST_F(DocLinkServiceTest, AnUnchangedVaultSweepsNothingAndAChangeOfNamesSweepsOnlyWhoNamesIt) {
  const uint64_t plan = Save("personal/post/Plan.md", "# Plan\n");
  const uint64_t src = Save("personal/post/src.md", "[[Plan]] [[Beta]] [x](notes/Absent.md)");
  const uint64_t other = Save("personal/post/other.md", "[[Gamma]]");
  const uint64_t plain = Save("personal/post/plain.md", "no links at all");
  sweepDocLinks(vault_.session());
  // Nothing changed since: no document is read or written.
  LinkSweepCounts counts = sweepDocLinks(vault_.session());
  EXPECT_EQ(counts.due + counts.renamed + counts.written, 0);

  // Each change of names (made here in plain SQL, as any writer may) sweeps
  // the one document that names it, once.
  auto changed = [&](const std::string& sql, std::vector<DbArg> args, const Rows& want) {
    SCOPED_TRACE(sql);
    if (!sql.empty()) {
      ASSERT_TRUE(vault_.db().Exec(sql, args).ok());
    }
    counts = sweepDocLinks(vault_.session());
    EXPECT_EQ(counts.due, 0);
    EXPECT_EQ(counts.renamed, 1);
    EXPECT_EQ(counts.written, 1);
    EXPECT_EQ(Links(src), want);
    EXPECT_EQ(Links(other), (Rows{{0, "Gamma"}}));
    EXPECT_EQ(sweepDocLinks(vault_.session()).written, 0);
  };
  // A document takes the title a link names: the link resolves to it.
  changed("UPDATE documents SET title = 'Beta' WHERE id = ?", {plain},
          {{plan, "Plan"}, {plain, "Beta"}, {0, "notes/Absent.md"}});
  // Its file name and title go: the link that named it waits again.
  changed("UPDATE documents SET rel_path = 'personal/post/x/Elsewhere.md', title = 'Elsewhere' WHERE id = ?", {plan},
          {{0, "Plan"}, {plain, "Beta"}, {0, "notes/Absent.md"}});
  // A document saved under the path ending a Markdown link names.
  const uint64_t added = Save("personal/post/notes/Absent.md", "# o\n");
  changed("", {}, {{0, "Plan"}, {plain, "Beta"}, {added, "notes/Absent.md"}});
  changed("DELETE FROM documents WHERE id = ?", {plain}, {{0, "Plan"}, {0, "Beta"}, {added, "notes/Absent.md"}});
}

TEST_F(DocLinkServiceTest, SavesOfTheSameTargetsKeepTheirRowsAndRecordTheirText) {
  const uint64_t plan = Save("personal/post/Plan.md", "# Plan\n");
  const uint64_t src = Save("personal/post/src.md", "[[Plan]] [[Ghost]]");
  const auto row_ids = [&] {
    std::vector<uint64_t> ids = vault_.db().QueryIDs("SELECT id FROM doc_links WHERE src_doc_id = ? ORDER BY id",
                                                     {src}).value_or(std::vector<uint64_t>{});
    EXPECT_EQ(ids.size(), 2u);
    return ids;
  };
  const auto due = [&] { return ListDocsLinksDue(vault_.db()).value_or(std::vector<uint64_t>{99}); };
  const std::vector<uint64_t> made = row_ids();
  EXPECT_EQ(due(), std::vector<uint64_t>{});
  // Typing around the links: the rows stay as they were made, and the row
  // of the document says they were made from its newest text.
  for (const char* text : {"[[Plan]] [[Ghost]] typed", "[[Plan]] and [[Ghost]] typed more"}) {
    Save("personal/post/src.md", text);
    EXPECT_EQ(row_ids(), made) << text;
    EXPECT_EQ(due(), std::vector<uint64_t>{}) << text;
  }
  // The same targets in another order are made again, in that order.
  Save("personal/post/src.md", "[[Ghost]] [[Plan]]");
  EXPECT_EQ(Links(src), (Rows{{0, "Ghost"}, {plan, "Plan"}}));
  EXPECT_NE(row_ids(), made);
  // A save whose links cannot be recorded leaves them to the sweep.
  ASSERT_TRUE(vault_.db().Exec("DROP TABLE doc_link_keys").ok());
  Save("personal/post/src.md", "[[Plan]] [[Other]]");
  EXPECT_EQ(due(), std::vector<uint64_t>{src});
}

TEST_F(DocLinkServiceTest, SavesFollowEveryChangeOfTitlesAndPaths) {
  // A title, path or row changed by any writer (here plain SQL), and a
  // change a rollback undid, are seen at the next save.
  const uint64_t a = Save("personal/post/a.md", "# Alpha\n");
  const uint64_t src = Save("personal/post/src.md", "[[Beta]]");
  for (int i = 0; i < 3; ++i) Save("personal/post/src.md", "[[Beta]] " + std::to_string(i));
  EXPECT_EQ(Links(src), (Rows{{0, "Beta"}}));

  ASSERT_TRUE(vault_.db().Exec("UPDATE documents SET title = 'Beta' WHERE id = ?", {a}).ok());
  Save("personal/post/src.md", "[[Beta]] after the title");
  EXPECT_EQ(Links(src), (Rows{{a, "Beta"}}));
  Save("personal/post/src.md", "[[Beta]] [[moved]] kept");
  ASSERT_TRUE(vault_.db().Exec("UPDATE documents SET rel_path = 'personal/post/moved.md' WHERE id = ?", {a}).ok());
  Save("personal/post/src.md", "[[Beta]] [[moved]] after the move");
  EXPECT_EQ(Links(src), (Rows{{a, "Beta"}}));  // one row per linked document
  Save("personal/post/src.md", "[[moved]]");
  EXPECT_EQ(Links(src), (Rows{{a, "moved"}}));

  // A change seen inside a transaction that then fails is undone.
  const Error failed = vault_.db().WithTransaction([&]() -> Error {
    EXPECT_TRUE(vault_.db().Exec("UPDATE documents SET title = 'Gamma' WHERE id = ?", {a}).ok());
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(SyncDocLinks(vault_.session(), src, "[[Gamma]]").ok());
    EXPECT_EQ(Links(src), (Rows{{a, "Gamma"}}));
    return Error::New("undo");
  });
  ASSERT_FALSE(failed.ok());
  Save("personal/post/src.md", "[[Gamma]]");
  EXPECT_EQ(Links(src), (Rows{{0, "Gamma"}}));

  ASSERT_TRUE(vault_.db().Exec("DELETE FROM documents WHERE id = ?", {a}).ok());
  Save("personal/post/src.md", "[[moved]] again");
  EXPECT_EQ(Links(src), (Rows{{0, "moved"}}));
}

}  // namespace
}  // namespace qel
