/*
 * Checks the cutting of an address with a table of plain, titled, bracketed and empty targets; a
 * "<" that is not closed stays part of the address.
 */
#include "service/ai/caption.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(ImageURLFromRefTest, TakesTheAddressOfATarget) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"http://h/a.png", "http://h/a.png"},
      {"  http://h/a.png \"A title\"", "http://h/a.png"},
      {"http://h/a.png\t'title'", "http://h/a.png"},
      {"<http://h/a b.png> \"title\"", "http://h/a b.png"},
      {"<http://h/a.png", "<http://h/a.png"},
      {"<>", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(imageURLFromRef(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace qel
