#include "common/zip_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "common/zip_test_support.h"

namespace qel {
namespace {

std::unique_ptr<ZipReader> OpenZipOrDie(const std::string& bytes, ZipLimits limits = {}) {
  Result<std::unique_ptr<ZipReader>> zip = ZipReader::Open(bytes, limits);
  EXPECT_TRUE(zip.ok()) << zip.error().message();
  return zip.ok() ? std::move(zip).value() : nullptr;
}

TEST(ZipReaderTest, ReadsEntriesByExactNameUpToTheirCap) {
  const std::string bytes = MakeZip({
      {"word/document.xml", "<w:document/>"},
      {"stored.txt", "plain bytes", false},
      {"中文/名.txt", "名"},
      {"Word/Document.xml", "other case"},
  });
  std::unique_ptr<ZipReader> zip = OpenZipOrDie(bytes);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->EntryCount(), 4u);
  EXPECT_EQ(zip->Read("word/document.xml", 100).value_or("?"), "<w:document/>");
  EXPECT_EQ(zip->Read("Word/Document.xml", 100).value_or("?"), "other case");
  EXPECT_EQ(zip->Read("stored.txt", 100).value_or("?"), "plain bytes");
  EXPECT_EQ(zip->Read("中文/名.txt", 100).value_or("?"), "名");
  EXPECT_EQ(zip->Read("stored.txt", 5).value_or("?"), "plain");
  using namespace std::string_literals;
  for (const std::string& missing : {"word/DOCUMENT.XML"s, "nope"s, ""s, "stored.txt\0x"s}) {
    Result<std::string> got = zip->Read(missing, 100);
    ASSERT_FALSE(got.ok()) << missing;
    EXPECT_TRUE(IsError(got.error(), ErrZipNoEntry())) << missing;
  }
}

// Crafted archives are refused or bounded, never trusted.
TEST(ZipReaderTest, CraftedArchivesAreRefusedOrBounded) {
  // Not ZIP at all, or cut short; no bytes at all are an empty archive.
  const std::string good = MakeZip({{"a", "x"}});
  for (const std::string& bad : {std::string("PK\x03\x04"), std::string("hello"), good.substr(0, good.size() - 10)}) {
    EXPECT_FALSE(ZipReader::Open(bad).ok()) << bad.size();
  }
  Result<std::unique_ptr<ZipReader>> none = ZipReader::Open("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->EntryCount(), 0u);
  // Entries beyond the bound.
  std::vector<ZipEntrySpec> many;
  for (int i = 0; i < 10001; ++i) many.push_back({"f" + std::to_string(i), "", false});
  Result<std::unique_ptr<ZipReader>> too_many = ZipReader::Open(MakeZip(many));
  ASSERT_FALSE(too_many.ok());
  EXPECT_TRUE(IsError(too_many.error(), ErrZipTooManyEntries()));
  EXPECT_EQ(too_many.error().message(), "zip: too many entries (10001, at most 10000)");
  many.pop_back();
  EXPECT_TRUE(ZipReader::Open(MakeZip(many)).ok());

  // 300 MiB of zeros in a few hundred kilobytes: the read stops at the cap
  // while inflating, whether the archive tells the size or lies about it.
  const std::string bomb = MakeZip({{"honest", "", true, size_t{300} << 20}, {"lying", "", true, size_t{300} << 20, 10}});
  ASSERT_LT(bomb.size(), 2u << 20);
  std::unique_ptr<ZipReader> zip = OpenZipOrDie(bomb);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->Read("honest", 1 << 20).value_or("").size(), 1u << 20);
  Result<std::string> lying = zip->Read("lying", 1 << 20);
  // Cut at the cap or refused; never more.
  if (lying.ok()) {
    EXPECT_LE(lying->size(), 1u << 20);
  }

  // A damaged stored entry fails its checksum.
  std::string damaged = MakeZip({{"a.txt", "some stored text", false}});
  damaged[damaged.find("some")] = 'S';
  zip = OpenZipOrDie(damaged);
  ASSERT_NE(zip, nullptr);
  EXPECT_FALSE(zip->Read("a.txt", 100).ok());
}

TEST(ZipReaderTest, ArchiveBudgetCoversAllReads) {
  const std::string bytes = MakeZip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  std::unique_ptr<ZipReader> zip = OpenZipOrDie(bytes, {10, 1000});
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->Read("a", 1000).value_or("").size(), 600u);
  Result<std::string> second = zip->Read("b", 1000);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsError(second.error(), ErrZipBudgetSpent()));
  EXPECT_FALSE(zip->Read("a", 1).ok());
}

}  // namespace
}  // namespace qel
