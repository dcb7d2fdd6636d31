/*
 * Tests how errors wrap, compare and travel in a Result. NotFound is the shared sentinel: the
 * tests wrap it once or twice and check the printed text, the direct cause and what IsError finds
 * by walking the chain. ParsePositive supplies a value or a wrapped error for the Result checks.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

// One record serves the whole process, so repeated calls return the same identity; a fresh Error
// on each call would make the comparisons fail.
const Error& NotFound() {
  static const Error* e = new Error(Error::New("file does not exist"));
  return *e;
}

TEST(ErrorWrap, ErrorfKeepsTheWCause) {
  Error e = Errorf("write file %s: %w", "notes/a.md", NotFound());
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "write file notes/a.md: file does not exist");
  EXPECT_EQ(e.cause(), NotFound());
  EXPECT_TRUE(IsError(e, NotFound()));

  // %v prints the same text but wraps nothing.
  Error flat = Errorf("write file %s: %v", "notes/a.md", NotFound());
  EXPECT_EQ(flat.message(), e.message());
  EXPECT_TRUE(flat.cause().ok());
  EXPECT_FALSE(IsError(flat, NotFound()));

  // Only the first %w becomes the cause.
  Error other = Error::New("other");
  Error two = Errorf("%w; %w", other, NotFound());
  EXPECT_EQ(two.message(), "other; file does not exist");
  EXPECT_EQ(two.cause(), other);
  // The second %w is in the text but not in the chain, so the walk does not meet it.
  EXPECT_FALSE(IsError(two, NotFound()));

  EXPECT_EQ(Errorf("plain text").message(), "plain text");
  EXPECT_EQ(FormatError("fixed text", {}, "msg.id").id(), "msg.id");
}

TEST(ErrorWrap, IsErrorWalksTheChainByIdentity) {
  Error inner = Errorf("open %s: %w", "a.md", NotFound());
  Error outer = Errorf("load vault: %w", inner);
  EXPECT_EQ(outer.message(), "load vault: open a.md: file does not exist");
  EXPECT_TRUE(IsError(outer, NotFound()));
  EXPECT_TRUE(IsError(outer, inner));
  EXPECT_TRUE(IsError(outer, outer));
  // The chain runs from outer to inner, so the wrapped error knows nothing of its wrapper.
  EXPECT_FALSE(IsError(inner, outer));

  // A copy is the same error; the same text in a fresh error is not.
  Error copy = NotFound();
  EXPECT_EQ(copy, NotFound());
  EXPECT_TRUE(IsError(Errorf("x: %w", copy), NotFound()));
  Error lookalike = Error::New("file does not exist");
  EXPECT_NE(lookalike, NotFound());
  EXPECT_FALSE(IsError(outer, lookalike));

  // "No error" is only ever itself.
  EXPECT_TRUE(IsError(Error(), Error()));
  EXPECT_FALSE(IsError(outer, Error()));
  EXPECT_FALSE(IsError(Error(), NotFound()));
  EXPECT_EQ(Error().message(), "");
  EXPECT_TRUE(Error().cause().ok());
}

Result<int> ParsePositive(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
    // The Error converts to a Result implicitly, as does the int below.
    return Errorf("parse %q: %w", s, NotFound());
  }
  return std::stoi(s);
}

TEST(ErrorResult, ValueAndErrorPaths) {
  Result<int> good = ParsePositive("42");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  EXPECT_TRUE(good.error().ok());
  EXPECT_EQ(good.value_or(7), 42);

  Result<int> bad = ParsePositive("4x");
  ASSERT_FALSE(bad.ok());
  // %q puts the input in quotes, and %w adds the sentinel's text.
  EXPECT_EQ(bad.error().message(), "parse \"4x\": file does not exist");
  EXPECT_TRUE(IsError(bad.error(), NotFound()));
  EXPECT_EQ(bad.value_or(7), 7);

  struct Doc {
    std::string title;
    std::vector<std::string> tags;
  };
  Result<Doc> doc = Doc{"Title", {"a", "b"}};
  EXPECT_EQ(doc->title, "Title");
  doc->tags.push_back("c");
  // The moved Result selects the && overload of value(), so the Doc is moved out, not copied; the
  // third tag is the one added through operator->.
  Doc taken = std::move(doc).value();
  EXPECT_EQ(taken.tags.size(), 3u);
}

}  // namespace
}  // namespace qel
