/*
 * Checks that links follow documents that move or get a new name, at two levels. The first two
 * tests work in memory: they build one lookup of the documents before the move and one after it,
 * hand both to rewriteMovedLinks through LinkMoves and compare the text that comes back. The
 * fixture tests use a vault with files, index rows and version history, through RenameEntry and
 * MoveEntry or by calling planLinkRewrite and applyLinkRewrite themselves. The plan must be made
 * before the entry moves and applied after its rows are updated, since each reads the documents as
 * they stand at that moment.
 */
#include "service/documents/linkrewrite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "models/doclink.h"
#include "models/document.h"
#include "service/documents/docmove.h"
#include "service/documents/doclink.h"
#include "service/documents/document.h"
#include "service/documents/recent.h"
#include "service/documents/version.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

Document Ref(uint64_t id, std::string title, std::string path) {
  Document d;
  d.ID = id;
  d.Title = std::move(title);
  d.RelPath = std::move(path);
  return d;
}

// The vault the table below moves things in.
std::vector<Document> TableDocs() {
  // Ids run from 1 without gaps, because the table test finds a document at index id - 1.
  // Documents 5 and 6 have titles that differ from their file names, so a link by title and a link
  // by file name can be told apart.
  return {
      Ref(1, "Plan", "personal/post/notes/Plan.md"),
      Ref(2, "index", "personal/post/index.md"),
      Ref(3, "ref", "personal/post/other/ref.md"),
      Ref(4, "Road Map", "personal/post/notes/Road Map.md"),
      Ref(5, "The Brief", "personal/post/notes/Brief.md"),
      Ref(6, "Taken", "personal/post/x/Plan3.md"),
      Ref(7, "笔记", "personal/post/notes/笔记.md"),
  };
}

struct Move {
  uint64_t id;
  std::string to;
  std::string title;  // the title after the move; empty: unchanged
};

struct RewriteCase {
  const char* what;
  std::vector<Move> moves;
  std::string src;  // the linking document (not moved)
  std::string text, want;
};

TEST(LinkRewriteTest, RewritesOnlyTheTargetsOfLinksToMovedDocuments) {
  const std::string notes = "personal/post/notes/";
  // The rename changes title and file name together, so a bare [[Plan]] loses both of its matches.
  // The move below keeps both, so there a bare name stays and only links that spell out folders
  // change.
  const std::vector<Move> rename_plan = {{1, notes + "Plan2.md", "Plan2"}};
  const std::vector<Move> move_plan = {{1, "personal/post/archive/Plan.md", ""}};
  const std::string index = "personal/post/index.md";
  const std::string ref = "personal/post/other/ref.md";
  // Two rows worth tracing. Plan3.md becomes x/Plan.md: the shortest ending, "Plan", does not lead
  // to document 6 because document 1 has that name, so the loop in NewLinkName takes one more
  // element and settles on "x/Plan". "Road Map 2.md" in a Markdown link has each space encoded,
  // which gives "Road%20Map%202.md": the last "2" is the name's own digit after "%20". In a wiki
  // link a space may stay, so "C# plan" has only its "#" encoded.
  const RewriteCase cases[] = {
      {"wiki by display name", rename_plan, index, "See [[Plan]].\n", "See [[Plan2]].\n"},
      {"wiki with a label", rename_plan, index, "[[Plan|the plan]]", "[[Plan2|the plan]]"},
      {"wiki with a heading and label", rename_plan, index, "[[ Plan#Goals | g ]]", "[[ Plan2#Goals | g ]]"},
      {"wiki by path ending", rename_plan, index, "[[notes/Plan]]", "[[notes/Plan2]]"},
      {"wiki by whole path", rename_plan, index, "[[personal/post/notes/Plan.md]]",
       "[[personal/post/notes/Plan2.md]]"},
      {"wiki by file name in another case", rename_plan, index, "[[plan]]", "[[Plan2]]"},
      {"markdown relative from the root folder", rename_plan, index, "[x](notes/Plan.md \"t\")",
       "[x](notes/Plan2.md \"t\")"},
      {"markdown relative from another folder", rename_plan, ref, "[x](../notes/Plan.md#goals)",
       "[x](../notes/Plan2.md#goals)"},
      {"markdown in angle brackets", rename_plan, index, "[x](<./notes/Plan.md>)", "[x](<./notes/Plan2.md>)"},
      {"markdown from the vault root", rename_plan, ref, "[x](/personal/post/notes/Plan.md)",
       "[x](/personal/post/notes/Plan2.md)"},
      {"a fence is no link", rename_plan, index, "```\n[[Plan]]\n```\n[[Plan]]", "```\n[[Plan]]\n```\n[[Plan2]]"},
      {"an image is no link", rename_plan, index, "![p](notes/Plan.md)", "![p](notes/Plan.md)"},
      {"CRLF and a BOM stay", rename_plan, index, "\xEF\xBB\xBF" "a [[Plan]]\r\nb [x](notes/Plan.md)\r\n",
       "\xEF\xBB\xBF" "a [[Plan2]]\r\nb [x](notes/Plan2.md)\r\n"},
      {"other links stay", rename_plan, index, "[[index]] [[ref]] [[Missing]] [w](https://x/Plan.md)",
       "[[index]] [[ref]] [[Missing]] [w](https://x/Plan.md)"},
      {"a name still naming it stays", move_plan, ref, "[[Plan]] [[plan]] [[Plan.md]]", "[[Plan]] [[plan]] [[Plan.md]]"},
      {"moved: path ending and relative links follow", move_plan, index,
       "[[notes/Plan]] [a](notes/Plan.md) [b](./notes/Plan.md)",
       "[[archive/Plan]] [a](archive/Plan.md) [b](./archive/Plan.md)"},
      {"moved: relative from another folder", move_plan, ref, "[x](../notes/Plan.md)", "[x](../archive/Plan.md)"},
      {"a Markdown link before a wiki link on a line", rename_plan, index,
       "[x](notes/Plan.md) [[Plan]]\n[[notes/Plan]] [y](notes/Plan.md)", "[x](notes/Plan2.md) [[Plan2]]\n[[notes/Plan2]] [y](notes/Plan2.md)"},
      {"H1 title link stays, file name link follows", {{5, notes + "Brief2.md", ""}}, index,
       "[[The Brief]] [[Brief]] [[the brief|s]]", "[[The Brief]] [[Brief2]] [[the brief|s]]"},
      {"a name with spaces", {{4, notes + "Road Map 2.md", "Road Map 2"}}, index,
       "[[Road Map]] [r](notes/Road%20Map.md)", "[[Road Map 2]] [r](notes/Road%20Map%202.md)"},
      {"a taken name gets a longer path", {{6, "personal/post/x/Plan.md", ""}}, index, "[[Plan3]]", "[[x/Plan]]"},
      {"a name a wiki link cannot hold is escaped", {{1, notes + "C# plan.md", "C# plan"}}, index, "[[Plan]]",
       "[[C%23 plan]]"},
      {"escaped bytes stay escaped", {{7, notes + "新笔记.md", "新笔记"}}, index,
       "[a](notes/%E7%AC%94%E8%AE%B0.md) [b](notes/笔记.md)",
       "[a](notes/%E6%96%B0%E7%AC%94%E8%AE%B0.md) [b](notes/新笔记.md)"},
      {"folder moved: whole paths and relative links follow",
       {{1, "personal/post/archive/notes/Plan.md", ""}, {4, "personal/post/archive/notes/Road Map.md", ""}},
       index, "[[notes/Plan]] [[personal/post/notes/Plan]] [x](notes/Road%20Map.md)",
       "[[notes/Plan]] [[personal/post/archive/notes/Plan]] [x](archive/notes/Road%20Map.md)"},
  };
  for (const RewriteCase& c : cases) {
    std::vector<Document> after = TableDocs();
    LinkMoves moves;
    for (const Move& m : c.moves) {
      Document& d = after[m.id - 1];
      // The old path has to be recorded before the next line overwrites it through the reference;
      // swapped, before and after would be equal and the document would not count as moved.
      moves.moved[m.id] = {d.RelPath, m.to};
      d.RelPath = m.to;
      if (!m.title.empty()) d.Title = m.title;
    }
    // LinkMoves holds plain pointers, so both lookups are locals that outlive the call. The second
    // is built only after the loop above has applied each move.
    const DocLookup before_lookup = buildDocLookup(TableDocs());
    const DocLookup after_lookup = buildDocLookup(after);
    moves.before = &before_lookup;
    moves.after = &after_lookup;
    // Starts at a count the function cannot return, so a row whose text should stay fails the last
    // check if the count is not written.
    int changed = -1;
    const std::string got = rewriteMovedLinks(c.text, c.src, c.src, moves, &changed);
    EXPECT_EQ(got, c.want) << c.what;
    // Every link that named a moved document still does, by the same text
    // the index would read from the file.
    for (const std::string& raw : extractLinkTargets(got)) {
      // Targets come from the rewritten text, so one that resolved to nothing before, or to a
      // document that stayed, is passed over. What remains are mostly kept links, such as
      // [[notes/Plan]] in the folder row, which must still find document 1.
      std::optional<uint64_t> was = before_lookup.resolve(raw);
      if (!was || !moves.moved.contains(*was)) continue;
      EXPECT_EQ(after_lookup.resolve(raw), was) << c.what << ": " << raw;
    }
    EXPECT_EQ(changed == 0, got == c.text) << c.what;
  }
}

TEST(LinkRewriteTest, ADocumentThatMovesKeepsItsOwnRelativeLinksRight) {
  // notes/ moves below archive/: a relative link between two of its
  // documents stays, one out of it gets one more "../", one by the whole
  // path follows, and links by name to what stayed stay.
  std::vector<Document> docs = {
      Ref(1, "a", "personal/post/notes/a.md"),
      Ref(2, "b", "personal/post/notes/b.md"),
      Ref(3, "index", "personal/post/index.md"),
      Ref(4, "c", "personal/post/other/c.md"),
  };
  std::vector<Document> after = docs;
  after[0].RelPath = "personal/post/archive/notes/a.md";
  after[1].RelPath = "personal/post/archive/notes/b.md";
  const DocLookup before_lookup = buildDocLookup(docs);
  const DocLookup after_lookup = buildDocLookup(after);
  LinkMoves moves{&before_lookup, &after_lookup, {}};
  moves.moved[1] = {docs[0].RelPath, after[0].RelPath};
  moves.moved[2] = {docs[1].RelPath, after[1].RelPath};
  int changed = 0;
  // The link to c.md loses its "./" because the new relative path starts with "..": from
  // archive/notes, two steps up reach personal/post, then other/c.md follows. [n](index.md) reads
  // as notes/index.md from this folder, which is not document 3, so it counts as a link by name
  // and stays.
  EXPECT_EQ(rewriteMovedLinks("[b](b.md) [[personal/post/notes/b]] [i](../index.md) [c](./../other/c.md#x) "
                              "[[index]] [n](index.md) [s](a.md)",
                              docs[0].RelPath, after[0].RelPath, moves, &changed),
            "[b](b.md) [[personal/post/archive/notes/b]] [i](../../index.md) [c](../../other/c.md#x) "
            "[[index]] [n](index.md) [s](a.md)");
  // The whole-path wiki link, [i] and [c]. The table test only tells zero from non-zero, so the
  // exact count is checked here.
  EXPECT_EQ(changed, 3);
  // A document that did not move keeps its relative links to what stayed.
  EXPECT_EQ(rewriteMovedLinks("[c](other/c.md)", docs[2].RelPath, docs[2].RelPath, moves), "[c](other/c.md)");
}

class LinkRewriteVaultTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_.MakeCurrent(); }
  const VaultSession& s() { return vault_.session(); }
  // An ASSERT inside a helper returns from the helper only; after a failed save the test goes on,
  // already marked as failed.
  void Save(const std::string& rel, const std::string& text) { ASSERT_FALSE(SaveDoc(s(), rel, text)) << rel; }
  std::string Read(const std::string& rel) { return ReadFile(vault_.Full(rel)).value_or("<missing>"); }
  // Goes past SaveDoc, so the row keeps the content hash of the old text, which is what
  // planLinkRewrite compares. Binary mode keeps line ends as given, and the temporary stream
  // closes at the end of the statement, so the next read sees the whole text.
  void WriteOutside(const std::string& rel, const std::string& text) {
    std::ofstream(vault_.Full(rel), std::ios::binary | std::ios::trunc) << text;
  }
  // A failed or absent result gives an empty list, which then fails the comparison in the test.
  // Sorting frees the expectations from the order in which Backlinks lists its documents.
  std::vector<std::string> BacklinkPaths(const std::string& rel) {
    std::vector<std::string> out;
    Result<std::optional<std::vector<BacklinkDoc>>> list = Backlinks(s(), rel, 0);
    if (list.ok() && *list) {
      for (const BacklinkDoc& d : **list) out.push_back(d.RelPath);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  TestVault vault_;
};

TEST_F(LinkRewriteVaultTest, RenameRewritesLinkingFilesKeepsAVersionAndSkipsChangedOnes) {
  Save("personal/post/notes/Plan.md", "no heading\n");
  Save("personal/post/a.md", "# A\r\nSee [[Plan|the plan]] and [p](notes/Plan.md).\r\n");
  Save("personal/post/b.md", "[[notes/Plan#Goals]]\n");
  Save("personal/post/c.md", "[[Plan]] once\n");
  // b was saved a moment ago: its version history holds nothing of its
  // current text, which the rewrite must keep all the same.
  // c changes outside the app after it was indexed: its row no longer
  // describes it, so it is named and left as it is.
  WriteOutside("personal/post/c.md", "[[Plan]] typed elsewhere\n");
  MoveResult r = RenameEntry(s(), "personal/post/notes/Plan.md", "Plan2");
  ASSERT_FALSE(r.err) << r.err.message();
  // The order counts in this comparison: the outcome lists files in the order of the plan's
  // sources.
  EXPECT_EQ(r.links.rewritten, (std::vector<std::string>{"personal/post/a.md", "personal/post/b.md"}));
  EXPECT_EQ(r.links.skipped, (std::vector<std::string>{"personal/post/c.md"}));
  EXPECT_EQ(Read("personal/post/a.md"), "# A\r\nSee [[Plan2|the plan]] and [p](notes/Plan2.md).\r\n");
  EXPECT_EQ(Read("personal/post/b.md"), "[[notes/Plan2#Goals]]\n");
  EXPECT_EQ(Read("personal/post/c.md"), "[[Plan]] typed elsewhere\n");
  Result<VersionIndex> versions = readIndex(s(), "personal/post/b.md");
  ASSERT_TRUE(versions.ok());
  ASSERT_FALSE(versions->versions.empty());
  // applyLinkRewrite stores the text it read before it calls SaveDocRevision, so the last version
  // must hold the old link and not the new one.
  EXPECT_EQ(ReadVersion(s(), "personal/post/b.md", versions->versions.back().id).value_or(""),
            "[[notes/Plan#Goals]]\n");
  // The index was made from the new texts.
  EXPECT_EQ(BacklinkPaths("personal/post/notes/Plan2.md"),
            (std::vector<std::string>{"personal/post/a.md", "personal/post/b.md", "personal/post/c.md"}));
  // If row and file disagreed here, the next planLinkRewrite would skip a.md as changed elsewhere.
  EXPECT_EQ(FindDocByPath(vault_.db(), "personal/post/a.md")->ContentHash, HashContent(Read("personal/post/a.md")));
}

TEST_F(LinkRewriteVaultTest, AFileChangedBetweenItsReadAndItsRewriteIsNeverOverwritten) {
  Save("personal/post/Plan.md", "plan\n");
  Save("personal/post/a.md", "[[Plan]]\n");
  LinkRewritePlan plan = planLinkRewrite(s(), "personal/post/Plan.md", false);
  // With no source in the plan, applyLinkRewrite would return early and the refused save would not
  // be tested.
  ASSERT_EQ(plan.sources.size(), 1u);
  // The person saves a.md while the rename runs.
  Save("personal/post/a.md", "[[Plan]] and more\n");
  ASSERT_FALSE(Rename(vault_.Full("personal/post/Plan.md"), vault_.Full("personal/post/Plan2.md")));
  ASSERT_FALSE(rewriteDocPaths(s(), "personal/post/Plan.md", "personal/post/Plan2.md", false));
  // The title must be refreshed before the apply step. With "Plan" still in the row, [[Plan]]
  // could still match, no edit would be made and no save tried, so a.md would not show up as
  // skipped.
  ASSERT_TRUE(EnsureDocIndexed(s(), "personal/post/Plan2.md").ok());
  // The plan still carries the revision of "[[Plan]]\n" while the file holds the longer text, so
  // SaveDocRevision refuses the rewrite and the file is named as skipped.
  LinkRewriteOutcome out = applyLinkRewrite(s(), std::move(plan), "personal/post/Plan.md", "personal/post/Plan2.md");
  EXPECT_TRUE(out.rewritten.empty());
  EXPECT_EQ(out.skipped, (std::vector<std::string>{"personal/post/a.md"}));
  EXPECT_EQ(Read("personal/post/a.md"), "[[Plan]] and more\n");
}

TEST_F(LinkRewriteVaultTest, FolderMoveRewritesLinksIntoItFromInsideAndOutside) {
  Save("personal/post/notes/a.md", "[b](b.md) [[personal/post/notes/b]] [i](../index.md)\n");
  Save("personal/post/notes/b.md", "b\n");
  Save("personal/post/index.md", "[a](notes/a.md) [[notes/b]]\n");
  ASSERT_FALSE(CreateDir(s(), "personal/post/archive"));
  // The second path is the folder to move into, so the entry ends up at archive/notes.
  MoveResult r = MoveEntry(s(), "personal/post/notes", "personal/post/archive");
  ASSERT_FALSE(r.err) << r.err.message();
  // b.md moves too but holds no links, so it is in neither list; a.md is named by its path after
  // the move.
  EXPECT_EQ(r.links.rewritten,
            (std::vector<std::string>{"personal/post/archive/notes/a.md", "personal/post/index.md"}));
  EXPECT_EQ(Read("personal/post/archive/notes/a.md"),
            "[b](b.md) [[personal/post/archive/notes/b]] [i](../../index.md)\n");
  // [[notes/b]] stays because archive/notes/b.md still ends in it, while the relative link has to
  // name the new folder on the way down.
  EXPECT_EQ(Read("personal/post/index.md"), "[a](archive/notes/a.md) [[notes/b]]\n");
  EXPECT_EQ(BacklinkPaths("personal/post/archive/notes/b.md"),
            (std::vector<std::string>{"personal/post/archive/notes/a.md", "personal/post/index.md"}));
}

}  // namespace
}  // namespace qel
