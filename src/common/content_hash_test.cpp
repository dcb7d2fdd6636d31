/*
 * Checks HashContent against known SHA-256 digests, and ContentHasher, fed in pieces, against
 * HashContent.
 */
#include "common/content_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(ContentHashTest, HashContentIsSha256OfTheBytes) {
  EXPECT_EQ(HashContent(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashContent("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Line endings are hashed as they stand, with no normalising.
  EXPECT_NE(HashContent("a\r\nb"), HashContent("a\nb"));
}

TEST(ContentHashTest, ContentHasherHashesThePiecesAsOneText) {
  ContentHasher none;
  EXPECT_EQ(none.Finish(), HashContent(""));
  ContentHasher pieces;
  const std::string text = "# Title\n\n" + std::string(100000, 'x') + "\n";
  // The 100,010 bytes go in as 24 pieces of 4097 and a last one of 1682.
  for (size_t at = 0; at < text.size(); at += 4097) pieces.Add(std::string_view(text).substr(at, 4097));
  EXPECT_EQ(pieces.Finish(), HashContent(text));
}

}  // namespace
}  // namespace qel
