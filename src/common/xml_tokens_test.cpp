#include "common/xml_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/context.h"

namespace qel {
namespace {

// The tokens as one line each: "<name a=v>", "</name>", "'text'"; then
// "! error" when the reading stopped on one.
std::string XmlTokensOf(std::string_view xml, XmlLimits limits = {}) {
  XmlTokenReader r(xml, limits);
  std::string out;
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kStart) {
      out += "<" + t->name;
      for (const XmlAttr& a : t->attrs) out += " " + a.name + "=" + a.value;
      out += ">";
    } else if (t->kind == XmlToken::kEnd) {
      out += "</" + t->name + ">";
    } else {
      out += "'" + t->text + "'";
    }
  }
  if (r.error()) out += " ! " + r.error().message();
  return out;
}

TEST(XmlTokenReaderTest, TokensByLocalName) {
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"prefixes dropped, undeclared ones too",
       R"(<w:p xmlns:w="u"><w:r r:id="rId1" w:val='x'><w:t>a &amp; &#x4E2D;<![CDATA[<b>]]></w:t></w:r></w:p>)",
       "<p w=u><r id=rId1 val=x><t>'a & 中<b>'</t></r></p>"},
      {"declaration and comments pass", "<?xml version=\"1.0\"?><!-- c --><a>x<?pi y?>y</a>", "<a>'xy'</a>"},
      {"empty element", "<a/>", "<a></a>"},
      {"broken off: what came before is delivered", "<a><b>text</b><c>", "<a><b>'text'</b><c> ! XML syntax error"},
      {"mismatched tag", "<a><b></a>", "<a><b> ! XML syntax error"},
      {"not XML", "PK\x03\x04", " ! XML syntax error"},
      {"empty", "", " ! XML syntax error"},
      {"DOCTYPE refused", "<!DOCTYPE a [<!ENTITY x \"xx\">]><a>&x;</a>", " ! XML DOCTYPE not allowed"},
      {"DOCTYPE after a comment", "<?xml version=\"1.0\"?><!-- x --><!DOCTYPE a><a/>", " ! XML DOCTYPE not allowed"},
      {"unknown entity", "<a>&x;</a>", "<a> ! XML syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = XmlTokensOf(c.xml);
    // Only the start of an error's text is compared (its line and wording
    // are expat's).
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(got.size() > c.want.size(), c.want.ends_with("error")) << got;
  }
}

TEST(XmlTokenReaderTest, BoundsOnDepthAndElements) {
  auto nested = [](int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<e>";
    for (int i = 0; i < depth; ++i) xml += "</e>";
    return xml;
  };
  EXPECT_EQ(XmlTokensOf(nested(64)).find('!'), std::string::npos);
  const std::string deep = XmlTokensOf(nested(65));
  EXPECT_TRUE(deep.ends_with(" ! XML element depth exceeds 64")) << deep;
  // The 64 levels before the refusal were delivered.
  EXPECT_EQ(deep.find("<e>", 64 * 3), std::string::npos);
  EXPECT_EQ(deep.substr(0, 64 * 3), std::string(nested(64)).substr(0, 64 * 3));
  // Far deeper input is refused as soon as it passes the bound.
  EXPECT_TRUE(XmlTokensOf(nested(100000)).ends_with("depth exceeds 64"));

  std::string many = "<r>";
  for (int i = 0; i < 10; ++i) many += "<x/>";
  many += "</r>";
  EXPECT_EQ(XmlTokensOf(many, {64, 11}).find('!'), std::string::npos);
  EXPECT_TRUE(XmlTokensOf(many, {64, 10}).ends_with(" ! XML holds more than 10 elements"));
}

// Text larger than one piece fed to expat arrives whole through ReadText,
// and Skip passes over nested content to the element's end.
TEST(XmlTokenReaderTest, ReadTextAndSkip) {
  const std::string big(200 * 1024, 'a');
  const std::string xml = "<d><t>" + big + "<i>b</i>c</t><s><s>x</s></s><u v=\"1\"/></d>";
  XmlTokenReader r(xml);
  ASSERT_TRUE(r.Next()->IsStart("d"));
  ASSERT_TRUE(r.Next()->IsStart("t"));
  EXPECT_EQ(r.ReadText(), big + "bc");
  ASSERT_TRUE(r.Next()->IsStart("s"));
  r.Skip();
  const XmlToken* u = r.Next();
  ASSERT_TRUE(u != nullptr && u->IsStart("u"));
  EXPECT_EQ(u->Attr("v"), "1");
  EXPECT_TRUE(u->HasAttr("v"));
  EXPECT_FALSE(u->HasAttr("w"));
  EXPECT_EQ(u->Attr("w"), "");
  while (r.Next() != nullptr) {
  }
  EXPECT_TRUE(r.error().ok());
}

TEST(XmlTokenReaderTest, DoctypeHasItsOwnError) {
  XmlTokenReader r(std::string_view("<!DOCTYPE a SYSTEM \"x.dtd\"><a/>"));
  EXPECT_EQ(r.Next(), nullptr);
  EXPECT_TRUE(IsError(r.error(), ErrXmlDoctype()));
  XmlTokenReader broken(std::string_view("<a>"));
  while (broken.Next() != nullptr) {
  }
  EXPECT_FALSE(IsError(broken.error(), ErrXmlDoctype()));
}

// One token larger than many pieces (a comment, an attribute, a name) is
// handed to expat in pieces that double while none brings a token, so it
// takes a few dozen pieces, not one per 64 KiB; the pieces shrink again
// after it. The tokens around it arrive whole and in order.
TEST(XmlTokenReaderTest, PiecesGrowWhileOneTokenLasts) {
  const std::string big(8 << 20, 'c');
  struct Case {
    const char* what;
    std::string xml;
    const char* names;  // of the elements, a long one as "X"
  } cases[] = {
      {"comment", "<r><a/><!--" + big + "--><b v=\"1\"/></r>", "rab"},
      {"attribute", "<r><a/><x v=\"" + big + "\"/><b v=\"1\"/></r>", "raxb"},
      {"name", "<r><a/><x" + big + "/><b v=\"1\"/></r>", "raXb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t at = 0, calls = 0, largest = 0, last = 0;
    XmlTokenReader r([&](size_t max) -> Result<std::string_view> {
      ++calls;
      largest = std::max(largest, max);
      last = max;
      const std::string_view piece = std::string_view(c.xml).substr(at, max);
      at += piece.size();
      return piece;
    });
    std::string names;
    size_t attr = 0;
    while (const XmlToken* t = r.Next()) {
      if (t->kind == XmlToken::kStart) {
        names += t->name.size() > 8 ? "X" : t->name;
        for (const XmlAttr& a : t->attrs) attr = std::max(attr, a.value.size());
      }
    }
    EXPECT_TRUE(r.error().ok()) << r.error().message();
    EXPECT_EQ(names, c.names);
    if (c.what == std::string("attribute")) {
      EXPECT_EQ(attr, big.size());
    }
    EXPECT_LT(calls, 30u);  // 128 pieces of 64 KiB without the doubling
    EXPECT_GE(largest, size_t{2} << 20);
    EXPECT_EQ(last, size_t{64} << 10);  // small again once tokens come
  }
}

// A large piece of many small elements (after a huge comment the pieces are
// large) never turns into a queue of all its tokens at once: expat is
// paused and resumed, and every token arrives in order.
TEST(XmlTokenReaderTest, ManySmallTokensAfterALargePiece) {
  std::string xml = "<r><!--" + std::string(2 << 20, 'c') + "-->";
  constexpr int kElements = 60'000;
  for (int i = 0; i < kElements; ++i) xml += "<e n=\"" + std::to_string(i) + "\"/>";
  xml += "</r>";
  XmlTokenReader r(xml, XmlLimits{.max_depth = 8, .max_elements = 1'000'000});
  int next = 0;
  bool in_order = true;
  while (const XmlToken* t = r.Next()) {
    if (t->IsStart("e")) in_order = in_order && t->Attr("n") == std::to_string(next++);
  }
  EXPECT_TRUE(r.error().ok()) << r.error().message();
  EXPECT_EQ(next, kElements);
  EXPECT_TRUE(in_order);
}

// A reading whose context ends stops before its next piece with the
// context's error; the tokens read before stay read.
TEST(XmlTokenReaderTest, StopsWhenItsContextEnds) {
  std::string xml = "<r>";
  for (int i = 0; i < 200'000; ++i) xml += "<e/>";
  xml += "</r>";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  XmlTokenReader r(xml, XmlLimits{.max_depth = 8, .max_elements = 1'000'000}, &ctx);
  int seen = 0;
  while (const XmlToken* t = r.Next()) {
    if (t->IsStart("e") && ++seen == 10) cancel();
  }
  EXPECT_TRUE(IsError(r.error(), ErrCanceled())) << r.error().message();
  EXPECT_GE(seen, 10);
  EXPECT_LT(seen, 200'000);

  auto [done, stop] = Context::WithCancel(Context::Background());
  stop();
  XmlTokenReader never(std::string_view("<a/>"), XmlLimits{}, &done);
  EXPECT_EQ(never.Next(), nullptr);
  EXPECT_TRUE(IsError(never.error(), ErrCanceled()));
}

}  // namespace
}  // namespace qel
