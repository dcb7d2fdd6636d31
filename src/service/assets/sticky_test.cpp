#include "service/assets/sticky.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/logger.h"
#include "common/test_support.h"
#include "common/vault_paths.h"
#include "service/assets/sticky_test_env.h"
#include "service/documents/docpath.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

TEST_F(StickyWallTest, EmptyVaultListsNothingAndCreatesNothing) {
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok());
  EXPECT_TRUE(cards->empty());
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(StickyWallTest, ListingOrdersBySeqThenCreatedThenId) {
  Put("b.md", "---\ncolor: blue\nseq: 1\n---\n");
  Put("a.md", "---\ncolor: blue\nseq: 1\n---\n");
  Put("c.md", "no header at all");  // seq -1: last
  Put("d.md", "---\ncolor: blue\nseq: 0\ncreated: z\n---\n");
  Put("e.md", "---\ncolor: blue\nseq: 1\ncreated: 0\n---\n");
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok());
  EXPECT_EQ(Ids(*cards), (std::vector<std::string>{"d", "a", "b", "e", "c"}));
}

TEST_F(StickyWallTest, SkippedFilesAreLoggedAndSurviveEverySave) {
  Put("bad.md", "---\ncolor: blue\n");
  Put("two words.md", "---\ncolor: blue\n---\nx");
  Put("Dup.md", "---\ncolor: blue\n---\nupper");
  Put("dup.md", "---\ncolor: blue\n---\nlower");
  Put("notes.txt", "x");
  Put(".hidden.md", "x");
  ScopedLogCapture log;
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok());
  EXPECT_EQ(Ids(*cards), (std::vector<std::string>{"Dup"}));
  std::string lines;
  for (const auto& l : log.Lines()) lines += l + "\n";
  EXPECT_NE(lines.find("skip malformed card bad.md (bad frontmatter), left untouched on disk"), std::string::npos);
  EXPECT_NE(lines.find("skip card two words.md"), std::string::npos);
  EXPECT_NE(lines.find("skip card dup.md"), std::string::npos);

  // A post without `deleted` is the whole wall: only cards the loader kept
  // can be removed, and a saved card never multiplies the skipped ones.
  ASSERT_TRUE(SaveStickies(session_, {}, std::nullopt).ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"bad.md", "two words.md", "dup.md", "notes.txt", ".hidden.md"}));
}

TEST_F(StickyWallTest, AssistantRevisionWinsOverAStaleBrowser) {
  Put("a.md", "---\ncolor: blue\nseq: 0\nupdated: 2026-09-06T09:46\nai_rev: 3\n---\n\nassistant text\n");
  Put("b.md", "---\ncolor: blue\nseq: 1\nai_rev: 3\n---\n\nb text\n");
  Sticky stale = Card("a", "browser text", 2);
  stale.Color = "pink";
  stale.X = 40;
  stale.Y = 50;
  Sticky eager = Card("b", "b new", 5);
  Sticky fresh = Card("new", "n", 9);
  Result<StickySaveResult> saved = SaveStickies(session_, {stale, eager, fresh}, std::vector<std::string>{});
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->conflicts.size(), 1u);
  EXPECT_EQ(saved->conflicts[0].Text, "assistant text");
  EXPECT_EQ(saved->conflicts[0].AIRev, 3);
  EXPECT_TRUE(saved->added.empty());
  EXPECT_EQ(
      Read("a"),
      "---\ncolor: pink\nx: 40\n\"y\": 50\nupdated: 2026-09-06T09:46\nseq: 0\nai_rev: 3\n---\n\nassistant text\n");
  EXPECT_NE(Read("b").find("ai_rev: 3\n"), std::string::npos);  // a post never raises it
  EXPECT_NE(Read("b").find("b new"), std::string::npos);
  EXPECT_EQ(Read("new").find("ai_rev"), std::string::npos);
}

TEST_F(StickyWallTest, DeletedAbsentVersusEmpty) {
  SaveWall({"a", "b", "c"});
  // An empty list: nothing is deleted; the missing cards come back in added.
  Result<StickySaveResult> kept = SaveStickies(session_, {Card("b", "text of b")}, std::vector<std::string>{});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(Ids(kept->added), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Files(), (std::set<std::string>{"a.md", "b.md", "c.md"}));
  // Listed as deleted and also posted: written, not deleted.
  ASSERT_TRUE(SaveStickies(session_, {Card("b", "text of b"), Card("A", "x")}, std::vector<std::string>{" A ", "c"}).ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"a.md", "b.md"}));
  // The posted "A" is the stored "a": written under the stored name.
  EXPECT_EQ(Read("a").find("text of a"), std::string::npos);
  // Absent: the post is the whole wall.
  ASSERT_TRUE(SaveStickies(session_, {Card("b", "text of b")}, std::nullopt).ok());
  EXPECT_EQ(Files(), (std::set<std::string>{"b.md"}));
}

TEST_F(StickyWallTest, RenumberingRewritesOnlyWhatMoved) {
  SaveWall({"A", "B", "C"});
  const std::string a = Read("A"), b = Read("B"), c = Read("C");
  EXPECT_NE(a.find("seq: 0"), std::string::npos);

  ScopedLogCapture log;
  SaveWall({"A", "B", "C"});  // nothing changes
  SaveWall({"B", "C", "A"});
  EXPECT_EQ(Read("B"), b);
  EXPECT_EQ(Read("C"), c);
  EXPECT_NE(Read("A").find("seq: 3"), std::string::npos);
  SaveWall({"C", "A", "B"});
  EXPECT_EQ(Read("C"), c);
  EXPECT_NE(Read("A").find("seq: 3"), std::string::npos);
  EXPECT_NE(Read("B").find("seq: 4"), std::string::npos);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("(3 cards, 0 written, 0 removed, 0 retained, 0 conflicts)"), std::string::npos);
  EXPECT_NE(lines[1].find("1 written"), std::string::npos);
  EXPECT_NE(lines[2].find("1 written"), std::string::npos);  // B only: A keeps seq 3
}

TEST_F(StickyWallTest, ASaveComparesWithTheBytesLastSeen) {
  SaveWall({"a"});
  const std::string mine = Read("a");
  Put("a.md", "---\ncolor: blue\nseq: 0\n---\n\nedited elsewhere\n");
  SaveWall({"a"});  // the cache still holds the old bytes: nothing written
  EXPECT_NE(Read("a").find("edited elsewhere"), std::string::npos);
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok());
  EXPECT_EQ((*cards)[0].Text, "edited elsewhere");
  SaveWall({"a"});
  EXPECT_EQ(Read("a"), mine);
}

// A card changed outside after the page read it: a save whose cards name
// the revisions they were made from is refused whole, nothing written.
TEST_F(StickyWallTest, AStaleCardRefusesTheWholeWall) {
  std::vector<Sticky> wall = {Card("a", "text of a"), Card("b", "text of b")};
  Result<StickySaveResult> made = SaveStickies(session_, wall, std::nullopt, {}, {std::string("none"), std::string("none")});
  ASSERT_TRUE(made.ok() && made->stale.empty());
  ASSERT_EQ(made->revisions.size(), 2u);
  std::vector<std::string> revisions;
  ASSERT_TRUE(LoadStickies(session_, &revisions).ok());
  EXPECT_EQ(revisions, (std::vector<std::string>{HashContent(Read("a")), HashContent(Read("b"))}));
  EXPECT_EQ(made->revisions[0], std::make_pair(std::string("a"), revisions[0]));

  Put("a.md", "---\ncolor: blue\nseq: 0\n---\n\nedited elsewhere\n");
  const std::string a = Read("a"), b = Read("b");
  std::vector<Sticky> edited = {Card("a", "mine"), Card("b", "mine too")};
  const std::vector<std::optional<std::string>> bases = {revisions[0], revisions[1]};
  Result<StickySaveResult> refused = SaveStickies(session_, edited, std::nullopt, {}, bases);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  ASSERT_EQ(refused->stale.size(), 1u);
  EXPECT_EQ(refused->stale[0].id, "a");
  EXPECT_EQ(refused->stale[0].revision, HashContent(a));
  EXPECT_TRUE(refused->revisions.empty());
  EXPECT_EQ(Read("a"), a);
  EXPECT_EQ(Read("b"), b);
  // From the bytes the file holds now the save goes through; a card that
  // is not written is no conflict, whatever its base.
  Result<StickySaveResult> saved =
      SaveStickies(session_, {Card("a", "mine"), Card("b", "text of b")}, std::nullopt, {}, {HashContent(a), revisions[0]});
  ASSERT_TRUE(saved.ok() && saved->stale.empty());
  EXPECT_NE(Read("a").find("mine"), std::string::npos);
  EXPECT_EQ(Read("b"), b);
  // A card posted as new whose id is taken is refused.
  EXPECT_EQ(SaveStickies(session_, {Card("a", "new")}, std::vector<std::string>{}, {}, {std::string("none")})->stale.size(), 1u);
  EXPECT_EQ(StickyRevision(session_, "a").value_or(""), HashContent(Read("a")));
  EXPECT_EQ(StickyRevision(session_, "zz").value_or(""), "none");
  EXPECT_FALSE(StickyRevision(session_, "../x").ok());
}

// A card file spelt otherwise than the wall writes it (another program's
// key order) is rewritten once by a save of the same card, then left alone.
TEST_F(StickyWallTest, AForeignSpellingIsRewrittenOnceThenLeftAlone) {
  Put("b.md", "---\nseq: 0\ncolor: blue\n---\n\ntext of b\n");
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok() && cards->size() == 1);
  ScopedLogCapture log;
  ASSERT_TRUE(SaveStickies(session_, *cards, std::nullopt).ok());
  EXPECT_EQ(Read("b"), "---\ncolor: blue\nseq: 0\n---\n\ntext of b\n");
  ASSERT_TRUE(SaveStickies(session_, *cards, std::nullopt).ok());
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("1 written"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("0 written"), std::string::npos) << lines[1];
}

// A wall posted back as it was listed skips sanitising the cards it finds
// unchanged; what it stores must still be what sanitising every card gives.
TEST_F(StickyWallTest, APostOfTheListedWallStoresWhatSanitisingGives) {
  Put("a.md", "---\ncolor: blue\nseq: 0\nai_rev: 2\n---\n\ntext of a\n");
  Put("b.md", "---\ncolor: blue\nx: 5\n\"y\": 150000\nseq: 1\n---\n\ntext of b\n");  // y past the bound
  Result<std::vector<Sticky>> listed = LoadStickies(session_);
  ASSERT_TRUE(listed.ok() && listed->size() == 2);
  const std::string a = Read("a");
  ScopedLogCapture log;

  // b is clamped and written; a stays as it is.
  ASSERT_TRUE(SaveStickies(session_, *listed, std::nullopt).ok());
  EXPECT_NE(Read("b").find("\"y\": 100000\n"), std::string::npos) << Read("b");
  EXPECT_EQ(Read("a"), a);

  // A second copy of a in the same post gets an id of its own; a posted
  // spelling in another case names the stored card; a stale revision with
  // the text unchanged is still reported.
  Sticky copy = (*listed)[0];
  copy.Text = "the copy";
  Sticky upper = (*listed)[1];
  upper.ID = "B";
  upper.Y = 100000;
  Sticky stale = (*listed)[0];
  stale.AIRev = 1;
  Result<StickySaveResult> saved = SaveStickies(session_, {stale, upper, copy}, std::nullopt);
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->conflicts.size(), 1u);
  EXPECT_EQ(saved->conflicts[0].ID, "a");
  EXPECT_EQ(saved->conflicts[0].AIRev, 2);
  EXPECT_EQ(Read("a"), a);
  const std::set<std::string> files = Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files.count("a.md") && files.count("b.md"));
  for (const std::string& f : files) {
    if (f == "a.md" || f == "b.md") continue;
    EXPECT_TRUE(ValidStickyID(f.substr(0, f.size() - 3))) << f;
    EXPECT_NE(ReadFile(Dir() + "/" + f).value_or("").find("the copy"), std::string::npos);
  }
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(2 cards, 1 written, 0 removed, 0 retained, 0 conflicts)"), std::string::npos);
  EXPECT_NE(lines[1].find("(3 cards, 1 written, 0 removed, 0 retained, 1 conflicts)"), std::string::npos);
}

TEST_F(StickyWallTest, ThePostsTailIsNeverDeleted) {
  std::vector<Sticky> cards;
  for (size_t i = 0; i <= kMaxStickies; ++i) cards.push_back(Card("c" + std::to_string(i)));
  const std::string last = cards.back().ID;
  Put(last + ".md", "---\ncolor: blue\nseq: 0\n---\n\nstored\n");
  ScopedLogCapture quiet;
  // Thousands of files: skip the flushes, which prove nothing here.
  FileSystem fast = DefaultFileSystem();
  fast.fsync = [](int) { return 0; };
  fast.fsync_dir = [](const std::string&) { return 0; };
  ScopedFileSystemOverride use(fast);
  // With deleted present the stored card is kept and reported.
  Result<StickySaveResult> saved = SaveStickies(session_, cards, std::vector<std::string>{});
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->added.size(), 1u);
  EXPECT_EQ(saved->added[0].ID, last);
  // Without it the stored card is not removed either.
  ASSERT_TRUE(SaveStickies(session_, cards, std::nullopt).ok());
  EXPECT_NE(Read(last).find("stored"), std::string::npos);
  EXPECT_EQ(Files().size(), kMaxStickies + 1);
}

TEST_F(StickyWallTest, AFailedWriteStopsTheSaveAndDropsTheCache) {
  SaveWall({"a", "b"});
  FaultyFileSystem fake;
  fake.FailNth(FaultyFileSystem::Op::kRename, 2, ENOSPC);
  {
    ScopedFileSystemOverride use(fake.fs());
    Result<StickySaveResult> saved = SaveStickies(session_, {Card("a", "1"), Card("b", "2"), Card("c", "3")}, std::nullopt);
    EXPECT_FALSE(saved.ok());
  }
  EXPECT_NE(Read("a").find("\n1\n"), std::string::npos);
  EXPECT_NE(Read("b").find("text of b"), std::string::npos);
  EXPECT_EQ(Read("c"), "<missing>");
  // The next save re-reads the folder and finishes the job.
  ASSERT_TRUE(SaveStickies(session_, {Card("a", "1"), Card("b", "2"), Card("c", "3")}, std::nullopt).ok());
  EXPECT_NE(Read("b").find("\n2\n"), std::string::npos);
}

TEST_F(StickyWallTest, AnUnreadableFolderOrCardIsReportedAndNeverLost) {
  Put("a.md", "---\ncolor: blue\nseq: 0\n---\nalpha");
  Put("b.md", "---\ncolor: blue\nseq: 1\n---\nbeta");
  {
    // The folder cannot be read: an error, not an empty wall.
    FaultyFileSystem fake;
    fake.FailPath(FaultyFileSystem::Op::kReadDir, Dir(), EIO);
    ScopedFileSystemOverride use(fake.fs());
    Result<std::vector<Sticky>> cards = LoadStickies(session_);
    ASSERT_FALSE(cards.ok());
    EXPECT_EQ(ErrnoOf(cards.error()), EIO) << cards.error().message();
    EXPECT_FALSE(SaveStickies(session_, {Card("a", "new")}, std::nullopt).ok());
  }
  EXPECT_NE(Read("a").find("alpha"), std::string::npos);
  EXPECT_NE(Read("b").find("beta"), std::string::npos);
  {
    // One card cannot be read: it is left out, and a save of the wall
    // without it leaves its file alone.
    FaultyFileSystem fake;
    fake.FailPath(FaultyFileSystem::Op::kRead, CardPath("b"), EIO);
    ScopedFileSystemOverride use(fake.fs());
    ScopedLogCapture log;
    Result<std::vector<Sticky>> cards = LoadStickies(session_);
    ASSERT_TRUE(cards.ok()) << cards.error().message();
    EXPECT_EQ(Ids(*cards), std::vector<std::string>{"a"});
    ASSERT_TRUE(SaveStickies(session_, {Card("a", "new")}, std::nullopt).ok());
    std::string lines;
    for (const auto& l : log.Lines()) lines += l + "\n";
    EXPECT_NE(lines.find("skip unreadable card b.md"), std::string::npos) << lines;
  }
  EXPECT_NE(Read("a").find("new"), std::string::npos);
  EXPECT_NE(Read("b").find("beta"), std::string::npos);
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok());
  EXPECT_EQ(Ids(*cards), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StickyWallTest, CreatingCards) {
  EXPECT_FALSE(AppendSticky(session_, "   ", "", "").ok());
  EXPECT_FALSE(fs::exists(Dir()));
  Result<Sticky> first = AppendSticky(session_, " hello ", " ", "Yellow");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Seq, 0);
  EXPECT_EQ(first->List, "") << "the default list has no name in the file";
  EXPECT_EQ(first->Text, "hello");
  EXPECT_EQ(first->AIRev, 1);
  EXPECT_EQ(first->Look, "tape-top");
  const std::string file = Read(first->ID);
  for (const char* absent : {"\nx:", "\"y\"", "\ncol:", "\nrow:", "\nlist:"}) {
    EXPECT_EQ(file.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(file.find("ai_rev: 1\n"), std::string::npos);

  Put("z.md", "---\ncolor: blue\nseq: 41\n---\n");
  Put("y.md", "no seq");
  Reopen();
  Result<Sticky> next = AppendSticky(session_, "two", "Work", "green");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Seq, 42);
  EXPECT_EQ(next->Color, "green");
  EXPECT_EQ(next->List, "Work");
}

TEST_F(StickyWallTest, CompareAndSet) {
  Put("abc.md", "---\ncolor: mauve\nseq: 0\nai_rev: 1\n---\n\nold\n");
  Sticky card;
  // An expect that differs by a trailing space fails and returns the card.
  Error err = SetStickyTextIf(session_, "abc", "new", "old ", &card);
  EXPECT_TRUE(IsError(err, ErrStickyChanged));
  EXPECT_EQ(card.Text, "old");
  // Same text once trimmed: success without a write.
  EXPECT_TRUE(SetStickyTextIf(session_, "ABC", " old ", "old", &card).ok());
  EXPECT_EQ(card.AIRev, 1);
  // A change raises ai_rev, keeps the unknown colour and cuts long texts.
  EXPECT_TRUE(SetStickyTextIf(session_, "ABC", std::string(20001, 'n'), "old", &card).ok());
  EXPECT_EQ(card.AIRev, 2);
  EXPECT_EQ(card.Text.size(), 20000u);
  EXPECT_NE(Read("abc").find("color: mauve\n"), std::string::npos);
  EXPECT_NE(Read("abc").find("ai_rev: 2\n"), std::string::npos);

  err = SetStickyTextIf(session_, "nope", "x", "y", &card);
  EXPECT_TRUE(IsError(err, ErrStickyNotFound));
  EXPECT_EQ(err.message(), "便签 nope 不存在");
  EXPECT_TRUE(card.ID.empty());
  err = SetStickyTextIf(session_, "abc", "  ", GetSticky(session_, "abc")->Text, &card);
  EXPECT_EQ(err.message(), "便签正文为空");

  Result<Sticky> got = GetSticky(session_, "ABC");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ID, "abc");
  EXPECT_FALSE(IsError(GetSticky(session_, "zz").error(), ErrStickyNotFound));
}

TEST(StickyTitleTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"## **Word**\nmore", "Word"},
      {"- [x] done task", "done task"},
      {"> > quoted", "quoted"},
      {"****", "****"},
      {"**Bold** and more", "**Bold** and more"},
      {"\n  \n", "（空白便签）"},
      {"\n\n  * item", "item"},
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(StickyTitle(text), title) << text;
}

// --- Legacy forms ----------------------------------------------------------------

class StickyLegacyTest : public StickyWallTest {
 protected:
  std::string Legacy() const { return root_.Sub("personal/便签.md"); }
  void PutLegacy(const std::string& text) { std::ofstream(Legacy(), std::ios::binary) << text; }
};

TEST_F(StickyLegacyTest, ConvertsTheSingleFile) {
  PutLegacy(
      "stray line\n"
      "<!-- sticky id=one color=green x=0.35 y=10 pinned=true colw=0:120x80,1:90xA folded=2,x,1 -->\n"
      "first\n\n"
      "## Work\n"
      "ignored\n"
      "<!-- sticky id=ONE pinned=yes -->\r\n"
      "second\n"
      "## Home\n"
      "<!-- sticky -->\n"
      "third\n"
      "## Later\n"
      "<!-- sticky id=con -->\n"
      "fourth\n");
  ScopedLogCapture log;
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok());
  ASSERT_EQ(cards->size(), 4u);
  const Sticky& one = (*cards)[0];
  EXPECT_EQ(one.ID, "one");
  EXPECT_EQ(one.X, 0.35);
  EXPECT_TRUE(one.Pinned);
  EXPECT_EQ(one.Text, "first");
  EXPECT_EQ(one.ColW, (std::map<int64_t, std::vector<int64_t>>{{0, {120, 80}}}));
  EXPECT_EQ(one.Folded, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ((*cards)[1].List, "Work");
  EXPECT_FALSE((*cards)[1].Pinned);
  EXPECT_EQ((*cards)[1].ID.size(), 8u);  // repeated id
  EXPECT_EQ((*cards)[1].Color, "yellow");
  EXPECT_EQ((*cards)[2].List, "Home");
  EXPECT_EQ((*cards)[3].ID.size(), 8u);  // reserved id
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*cards)[i].Seq, static_cast<int64_t>(i));
  EXPECT_FALSE(fs::exists(Legacy()));
  EXPECT_TRUE(fs::exists(Legacy() + ".bak"));
  EXPECT_FALSE(fs::exists(root_.Sub("personal/.sticky-migrate-tmp")));
  bool logged = false;
  for (const auto& l : log.Lines()) logged |= l.find("migrated legacy wall: 4 cards ->") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(StickyLegacyTest, AnInterruptedRunIsFinishedLater) {
  PutLegacy("<!-- sticky id=a -->\nA\n<!-- sticky id=b -->\nB\n");
  std::ofstream(Legacy() + ".bak") << "an older backup";
  fs::create_directories(root_.Sub("personal/.sticky-migrate-tmp/junk"));
  FaultyFileSystem fake;
  // The publishing rename fails: nothing changes but the temporary folder.
  fake.FailNth(FaultyFileSystem::Op::kRename, 3, EIO);
  {
    ScopedFileSystemOverride use(fake.fs());
    Result<std::vector<Sticky>> failed = LoadStickies(session_);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("publish sticky dir: "), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(Legacy()));
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_FALSE(fs::exists(root_.Sub("personal/.sticky-migrate-tmp")));

  // Now the backup rename fails: the wall is published, the file stays.
  fake.FailNth(FaultyFileSystem::Op::kRename, 4, EIO);
  {
    ScopedFileSystemOverride use(fake.fs());
    ASSERT_EQ(LoadStickies(session_)->size(), 2u);
  }
  EXPECT_TRUE(fs::exists(Legacy()));
  // The next operation finishes the backup under a stamped name.
  ScopedLogCapture log;
  ASSERT_EQ(LoadStickies(session_)->size(), 2u);
  EXPECT_FALSE(fs::exists(Legacy()));
  size_t stamped = 0;
  for (const auto& e : fs::directory_iterator(root_.Sub("personal"))) {
    stamped += e.path().filename().string().starts_with("便签.md.bak.");
  }
  EXPECT_EQ(stamped, 1u);
  EXPECT_NE(log.Lines().at(0).find("finished pending legacy backup: "), std::string::npos);
}

TEST_F(StickyLegacyTest, FoldersAndEmptyFiles) {
  // A legacy folder beside the file: the folder moves, the file is only
  // backed up.
  fs::create_directories(root_.Sub("personal/便签"));
  std::ofstream(root_.Sub("personal/便签/k.md")) << "---\ncolor: gray\nseq: 0\n---\n\nkept\n";
  PutLegacy("<!-- sticky id=other -->\nnot converted\n");
  Result<std::vector<Sticky>> cards = LoadStickies(session_);
  ASSERT_TRUE(cards.ok());
  EXPECT_EQ(Ids(*cards), (std::vector<std::string>{"k"}));
  EXPECT_TRUE(fs::exists(Legacy() + ".bak"));

  // Both folders: the legacy one is ignored, at every operation.
  fs::create_directories(root_.Sub("personal/便签"));
  ScopedLogCapture log;
  ASSERT_TRUE(LoadStickies(session_).ok());
  ASSERT_TRUE(LoadStickies(session_).ok());
  size_t both = 0;
  for (const auto& l : log.Lines()) both += l.find("and legacy dir exist, ignoring legacy dir") != std::string::npos;
  EXPECT_EQ(both, 2u);

  // A file without card lines gives an empty folder.
  fs::remove_all(Dir());
  fs::remove_all(root_.Sub("personal/便签"));
  PutLegacy("# just a title\n");
  ASSERT_TRUE(LoadStickies(session_)->empty());
  EXPECT_TRUE(fs::is_directory(Dir()));
}

}  // namespace
}  // namespace qel
