/*
 * Checks the link queries against a test database. Documents go in first because links refer to
 * them by id; ReplaceDocLinks then stores their outgoing links, and the tests read the rows back
 * as backlinks, dangling rows or resolved path pairs. GoogleTest builds a new fixture for every
 * test, so the tests share no fixture object.
 */
#include "models/doclink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "models/db.h"
#include "models/doclink_test_util.h"
#include "models/model_test_db.h"

namespace qel {
namespace {

class DocLinkTest : public ::testing::Test {
 protected:
  // Returns the new row's id, or 0 after recording a failure when the upsert fails; the test
  // itself goes on. `updated` matters because ListBacklinks sorts by it.
  uint64_t Add(const std::string& path, const char* updated) {
    Document d;
    d.RelPath = path;
    d.Title = path;
    d.UpdatedAt = ParseTime(updated).value_or(TimeValue{});
    Result<uint64_t> id = UpsertDoc(*db_, d);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  }
  // SrcDocID stays 0 here, since ReplaceDocLinks sets the source of each link it inserts.
  static DocLink To(uint64_t target, std::string raw) {
    DocLink l;
    l.TargetDocID = target;
    l.TargetRaw = std::move(raw);
    return l;
  }
  // Leaving TargetDocID empty is what makes the stored row unresolved.
  static DocLink Dangling(std::string raw) {
    DocLink l;
    l.TargetRaw = std::move(raw);
    return l;
  }
  // Keeps the order of the query, so callers can compare it directly. A `limit` of 0 means no
  // limit.
  std::vector<std::string> BacklinkPaths(uint64_t target, int limit) {
    Result<std::vector<BacklinkDoc>> list = ListBacklinks(*db_, target, limit);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> out;
    for (const BacklinkDoc& b : list.value_or(std::vector<BacklinkDoc>{})) out.push_back(b.RelPath);
    return out;
  }

  TestDatabase db_;
};

TEST_F(DocLinkTest, BacklinksAreDistinctNewestFirstAndLimited) {
  const uint64_t target = Add("t.md", "2026-01-01T00:00:00Z");
  const uint64_t old_src = Add("old.md", "2026-01-02T00:00:00Z");
  const uint64_t new_src = Add("new.md", "2026-01-03T00:00:00Z");
  // Two rows from one source to one target: old.md must still appear once among the backlinks,
  // while ListResolvedLinks reports both rows.
  ASSERT_TRUE(ReplaceDocLinks(*db_, old_src, {To(target, "t"), To(target, "t.md")}).ok());
  ASSERT_TRUE(ReplaceDocLinks(*db_, new_src, {To(target, "t"), Dangling("x")}).ok());
  EXPECT_EQ(BacklinkPaths(target, 0), (std::vector<std::string>{"new.md", "old.md"}));
  EXPECT_EQ(BacklinkPaths(target, 1), (std::vector<std::string>{"new.md"}));
  EXPECT_TRUE(BacklinkPaths(old_src, 0).empty());

  // Two rows leave old.md, one resolved row leaves new.md and none leaves t.md, which makes three.
  Result<std::vector<ResolvedLink>> resolved = ListResolvedLinks(*db_, {old_src, new_src, target});
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->size(), 3u);  // once per row, dangling ones left out
  // Only the links leaving the documents asked for.
  resolved = ListResolvedLinks(*db_, {new_src});
  ASSERT_TRUE(resolved.ok());
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].SrcRel, "new.md");
  // No source ids must give no rows, not the links of every document.
  resolved = ListResolvedLinks(*db_, {});
  ASSERT_TRUE(resolved.ok());
  EXPECT_TRUE(resolved->empty());

  // An empty list removes every outgoing link.
  ASSERT_TRUE(ReplaceDocLinks(*db_, new_src, {}).ok());
  EXPECT_EQ(BacklinkPaths(target, 0), (std::vector<std::string>{"old.md"}));
}

TEST_F(DocLinkTest, NullifiedLinksDangleWithTheirRawTextAndResolveAgain) {
  const uint64_t target = Add("t.md", "2026-01-01T00:00:00Z");
  const uint64_t src = Add("s.md", "2026-01-02T00:00:00Z");
  const uint64_t self = Add("self.md", "2026-01-02T00:00:00Z");
  ASSERT_TRUE(ReplaceDocLinks(*db_, src, {To(target, "T note")}).ok());
  ASSERT_TRUE(ReplaceDocLinks(*db_, self, {To(self, "self")}).ok());
  // Only the row from s.md points at t.md, so the self link stays resolved and exactly one row
  // dangles.
  ASSERT_TRUE(NullifyLinksToTarget(*db_, target).ok());

  Result<std::vector<DocLink>> dangling = ListDanglingLinks(*db_);
  ASSERT_TRUE(dangling.ok());
  ASSERT_EQ(dangling->size(), 1u);
  EXPECT_EQ((*dangling)[0].SrcDocID, src);
  EXPECT_EQ((*dangling)[0].TargetRaw, "T note");
  EXPECT_FALSE((*dangling)[0].TargetDocID.has_value());

  // The row is chosen by its id, so the raw text "T note" need not match the path t.md.
  ASSERT_TRUE(ResolveDanglingLinks(*db_, {(*dangling)[0].ID}, target).ok());
  EXPECT_EQ(BacklinkPaths(target, 0), (std::vector<std::string>{"s.md"}));
  // Self links are not pairs of the graph.
  Result<std::vector<ResolvedLink>> resolved = ListResolvedLinks(*db_, {src, self, target});
  ASSERT_TRUE(resolved.ok());
  ASSERT_EQ(resolved->size(), 1u);
  EXPECT_EQ((*resolved)[0].SrcRel, "s.md");
  EXPECT_EQ((*resolved)[0].TargetRel, "t.md");
}

TEST_F(DocLinkTest, AFailedReplacementKeepsTheOldLinks) {
  const uint64_t target = Add("t.md", "2026-01-01T00:00:00Z");
  const uint64_t src = Add("s.md", "2026-01-02T00:00:00Z");
  ASSERT_TRUE(ReplaceDocLinks(*db_, src, {To(target, "t")}).ok());
  // A trigger that refuses the second insert makes the replacement fail
  // half-way.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON doc_links WHEN NEW.target_raw = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // "fine" is inserted before "bad" is refused, and SQLite's ABORT undoes only the failing
  // statement. The transaction's rollback must therefore restore the deleted link, seen in the
  // backlinks, and remove "fine", seen in the empty dangling list.
  EXPECT_FALSE(ReplaceDocLinks(*db_, src, {Dangling("fine"), Dangling("bad")}).ok());
  EXPECT_EQ(BacklinkPaths(target, 0), (std::vector<std::string>{"s.md"}));
  Result<std::vector<DocLink>> dangling = ListDanglingLinks(*db_);
  ASSERT_TRUE(dangling.ok());
  EXPECT_TRUE(dangling->empty());
}

}  // namespace
}  // namespace qel
