/*
 * Checks that the tag counts popularTags keeps in step with the change log give the same answer as
 * a recount of every document row. FromScratch makes that reference by reading the whole table,
 * and the fixture's ExpectFresh compares the two for several limits. One test runs a chain of
 * edits and compares after each; the other runs readers against a writer and then bounds the
 * length of the log. Both sides share mergedTagList and suffixedVariantOfKept, so the comparison
 * bears on counting, order and chosen forms.
 */
#include "service/documents/popular_tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"
#include "models/document.h"
#include "models/trash.h"
#include "service/documents/docmove.h"
#include "service/documents/document.h"
#include "service/documents/popular_tags_test_util.h"
#include "service/documents/trash.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

using Tags = std::vector<std::string>;

// The answer from every committed row, made from nothing: per key the
// documents carrying it and its forms, the form the most of them write.
Tags FromScratch(Database& db, int min_docs, int n) {
  std::unordered_map<std::string, int> count;
  std::unordered_map<std::string, std::map<std::string, int>> forms;
  Error err = db.Read("SELECT manual_tags, tags FROM documents", {}, [&](const DbRow& row) {
    // The merged list names a tag once per document, so a tag that is both manual and AI adds 1 to
    // its key, not 2.
    for (const std::string& tag : mergedTagList(row.TextView(0), row.TextView(1))) {
      const std::string key = utf8::ToLower(tag);
      ++count[key];
      ++forms[key][tag];
    }
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return RankPopularTags(
      count,
      [&](const std::string& key) {
        const auto& f = forms[key];
        // max_element returns the first of equal maxima and the map is in byte order, so with
        // "Rust" and "rust" at 1 each "Rust" wins, as the strict comparison in MostUsedForm also
        // decides.
        return std::max_element(f.begin(), f.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
      },
      min_docs, n);
}

class PopularTagsTest : public ::testing::Test {
 protected:
  // The document is saved first because both tag updates need the id of its row.
  uint64_t Add(const std::string& name, const std::string& manual, const std::string& ai) {
    const std::string rel = "personal/post/" + name + ".md";
    EXPECT_TRUE(SaveDoc(vault_.session(), rel, "# " + name + "\n").ok());
    const uint64_t id = Id(name);
    EXPECT_TRUE(UpdateManualTags(vault_.db(), id, manual).ok());
    EXPECT_TRUE(UpdateDocMeta(vault_.db(), id, "summary", ai, "").ok());
    return id;
  }
  uint64_t Id(const std::string& name) {
    return FindDocByPath(vault_.db(), "personal/post/" + name + ".md").value().ID;
  }
  // The kept answers against those made from nothing.
  void ExpectFresh() {
    // The pairs cover a practically unlimited answer, a higher threshold, a cut after one tag, and
    // n = 0, where the answer must be empty.
    for (const auto& [min_docs, n] : {std::pair{1, 1000}, {2, 80}, {2, 1}, {3, 0}}) {
      EXPECT_EQ(popularTags(vault_.session(), min_docs, n), FromScratch(vault_.db(), min_docs, n))
          << "min_docs " << min_docs << ", n " << n;
    }
  }
  int64_t LogRows() {
    int64_t rows = 0;
    EXPECT_TRUE(vault_.db()
                    .Query("SELECT count(*) FROM doc_tag_changes", {},
                           [&](const DbRow& row) {
                             rows = row.Int(0);
                             return Error();
                           })
                    .ok());
    return rows;
  }

  TestVault vault_{"popular_tags_test"};
};

TEST_F(PopularTagsTest, CountsKeptInStepEqualThoseMadeFromNothing) {
  // The tags include extensions of others: "ai 绘画" is left out while "ai" is popular, and "机器学习"
  // while "机器" is.
  Add("a", "AI", "ai, 机器学习");
  Add("b", "", "ai, Rust, 机器");
  Add("c", "ai 绘画", "Rust");
  Add("d", "机器", "rust, go");
  Add("e", "Go", "ai 绘画");
  ExpectFresh();  // the counts are made here

  using Step = std::function<void()>;
  // The steps build on one another, so their order matters: the restore, for instance, needs the
  // deletion before it.
  const struct {
    const char* name;
    Step step;
  } steps[] = {
      {"AI tags written", [&] { ASSERT_TRUE(UpdateDocMeta(vault_.db(), Id("a"), "s", "go, 机器学习", "").ok()); }},
      {"manual tags written", [&] { ASSERT_TRUE(UpdateManualTags(vault_.db(), Id("c"), "Travel, ai 绘画").ok()); }},
      {"a document deleted", [&] { ASSERT_TRUE(DeleteDoc(vault_.session(), "personal/post/b.md").ok()); }},
      {"the document restored from the trash",
       [&] {
         RestoreResult r = RestoreTrashDoc(vault_.session(), ListTrashDocs(vault_.db()).value().at(0).ID);
         ASSERT_TRUE(r.err.ok()) << r.err.message();
         EXPECT_EQ(FindDocByPath(vault_.db(), r.path).value().Tags, "ai, Rust, 机器");
       }},
      {"a tagged document indexed again",
       [&] { ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/d.md", "# d\nnew words\n").ok()); }},
      {"a tag's case changed in one document", [&] { ASSERT_TRUE(UpdateManualTags(vault_.db(), Id("e"), "GO").ok()); }},
      {"a form no document carries any more",
       [&] {
         // "Rust" was the form of two documents, "rust" of one.
         ASSERT_TRUE(UpdateManualTags(vault_.db(), Id("c"), "Travel").ok());
         ASSERT_TRUE(UpdateDocMeta(vault_.db(), Id("c"), "s", "", "").ok());
         // With c's "Rust" gone and b now writing "rust", the count of the form "Rust" falls to 0
         // and Apply erases it, while the key lives on.
         ASSERT_TRUE(UpdateDocMeta(vault_.db(), Id("b"), "s", "rust, ai", "").ok());
         const Tags got = popularTags(vault_.session(), 1, 1000);
         EXPECT_EQ(std::count(got.begin(), got.end(), "rust"), 1);
         EXPECT_EQ(std::count(got.begin(), got.end(), "Rust"), 0);
       }},
      {"a transaction rolled back",
       [&] {
         Error err = vault_.db().WithTransaction([&]() -> Error {
           if (Error e = UpdateManualTags(vault_.db(), Id("a"), "phantom, go")) return e;
           // Asked inside, the answer sees the transaction's own rows.
           const Tags inside = popularTags(vault_.session(), 1, 1000);
           EXPECT_EQ(std::count(inside.begin(), inside.end(), "phantom"), 1);
           // Returning an error makes the transaction roll back. The call inside counted for
           // itself alone, so "phantom" must not have reached the kept counts.
           return Error::New("undo");
         });
         ASSERT_FALSE(err.ok());
         const Tags after = popularTags(vault_.session(), 1, 1000);
         EXPECT_EQ(std::count(after.begin(), after.end(), "phantom"), 0);
       }},
      {"a document's tags all removed",
       [&] {
         ASSERT_TRUE(UpdateManualTags(vault_.db(), Id("d"), "").ok());
         ASSERT_TRUE(UpdateDocMeta(vault_.db(), Id("d"), "s", "", "").ok());
       }},
      {"the vault opened again", [&] { vault_.Reopen(); }},
      {"a change after the open", [&] { Add("f", "Travel", "GO"); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // A failed ASSERT inside a step leaves only that lambda; the comparison and the later steps
    // still run.
    s.step();
    ExpectFresh();
  }
}

TEST_F(PopularTagsTest, TheLogStaysShortAndCallersOnSeveralThreadsAgree) {
  // Both documents carry "x" throughout, so a reader may expect a non-empty answer at any moment.
  const uint64_t id = Add("a", "x", "");
  Add("b", "x", "");
  ExpectFresh();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) EXPECT_FALSE(popularTags(vault_.session(), 1, 10).empty());
    });
  }
  constexpr int kChanges = 1500;
  for (int i = 0; i < kChanges; ++i) {
    // The remainder changes the second tag on every pass, so no update writes the same text as the
    // one before.
    ASSERT_TRUE(UpdateManualTags(vault_.db(), id, "x, t" + std::to_string(i % 7)).ok());
  }
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  for (std::thread& t : readers) t.join();
  // Also counts the last entries. Fewer than 512 counted entries may then still await deletion,
  // which the bound of 600 allows for.
  ExpectFresh();
  // Each change logs two entries; those counted are deleted as they gather.
  EXPECT_LT(LogRows(), 600);
}

}  // namespace
}  // namespace qel
