/*
 * Checks the tokenizer, the object reader, the operator machine and the Value accessors on small
 * inputs held in memory. Lexer cases wrap a string in a MemorySource and compare what the buffer
 * yields, mostly as text. Interpreter cases first build a complete stream object around the
 * content and parse it with the lexer, then give a Reader the same bytes, because the parsed
 * stream records only an offset. The strings therefore have to outlive the buffers that read them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdfreader/object.h"
#include "pdfreader/pdf.h"

namespace qel::pdf {
namespace {

// Every token of `text` in the form failure texts use, with the lexer set
// up as for content streams (refs false) or for file objects.
std::vector<std::string> Objects(const std::string& text, bool refs = true) {
  buffer b(MemorySource(text), 0);
  b.allowEOF = true;
  b.allowObjptr = refs;
  std::vector<std::string> out;
  // The bound ends the loop even for input with very many tokens, such as the deep nesting below.
  for (int i = 0; i < 100; ++i) {
    object tok = b.readToken();
    if (tok.get<eod>()) break;
    const keyword* kw = tok.get<keyword>();
    // Keywords that cannot begin an object are logged here, since readObject would turn them into
    // failures and lose their text.
    if (kw && kw->s != "null" && kw->s != "[" && kw->s != "<<") {
      out.push_back("kw:" + kw->s);
      continue;
    }
    b.unreadToken(std::move(tok));
    object o = b.readObject();
    if (o.get<failure>()) {
      // Also checks that a failure looks like Null through Value; otherwise the "?" makes the
      // comparison fail.
      out.push_back(Value(nullptr, {}, o).Kind() == Null ? "failure" : "?");
    } else {
      out.push_back(o.get<std::string>() ? "str:" + *o.get<std::string>() : objectString(o));
    }
  }
  return out;
}

TEST(PdfLexerTest, Tokens) {
  // The backslashes are doubled for C++, so the lexer sees \101, which is octal for 65, "A". Rows
  // with broken input go on after the fault to show where reading resumes.
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"<4 1 4 2>", {"str:AB"}},
      {"<414> 7", {"str:A", "7"}},
      {"<414G> 7", {"str:A", "7"}},
      {"(a(b)c)", {"str:a(b)c"}},
      {"(a\\)b)", {"str:a)b"}},
      {"(\\101\\0121)", {"str:A\n1"}},
      {"(\\q)", {"str:\\q"}},
      {"(a\\\r\nb)", {"str:ab"}},
      {"(a\r\nb)", {"str:a\r\nb"}},
      {"/A#20B / /A/B", {"/A B", "/", "/A", "/B"}},
      {"+5 -0 5. .5 -.5 1e3 1.2.3", {"5", "0", "5", "0.5", "-0.5", "kw:1e3", "kw:1.2.3"}},
      {"99999999999999999999 -99999999999999999999", {"9223372036854775807", "-9223372036854775808"}},
      {"true false null", {"true", "false", "<nil>"}},
      {"12 0 R", {"12 0 R"}},
      {"1 2 3", {"1", "2", "3"}},
      {"1 0 % comment\n R", {"1 0 R"}},
      {"[1 (x) endobj] 5", {"failure", "kw:]", "5"}},
      {"<< /A 1 /B [2 3] 4 /C << /D /E >> >>", {"<</A 1 /B [2 3] /C <</D /E>>>>"}},
      {"<< /A 1 /A 2 >>", {"<</A 2>>"}},
      {"(unterminated", {"str:unterminated"}},
      {"[1 2", {"[1 2]"}},
      {") > 7", {"7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Objects(c.in), c.want) << c.in;
  // With references off the same text stays two numbers and a keyword, as content streams need.
  EXPECT_EQ(Objects("12 0 R", false), (std::vector<std::string>{"12", "0", "kw:R"}));
}

TEST(PdfLexerTest, DefinitionsAndStreams) {
  std::string text = "4 0 obj\n<< /Length 3 >>stream\r\nabc\nendstream\nendobj\n";
  // The start of 100 only labels the first byte. "abc" is at index 31 of the text, so the stream
  // offset must be 131, past both bytes of the CR LF.
  buffer b(MemorySource(text), 100);
  object o = b.readObject();
  const auto* def = o.get<std::shared_ptr<objdef>>();
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)->ptr, (objptr{4, 0}));
  const auto* s = (*def)->obj.get<std::shared_ptr<stream>>();
  ASSERT_TRUE(s);
  // The stream takes its number from the definition around it.
  EXPECT_EQ((*s)->ptr, (objptr{4, 0}));
  EXPECT_EQ((*s)->offset, 100 + static_cast<int64_t>(text.find("abc")));

  buffer bad(MemorySource("endobj"), 0);
  object f = bad.readObject();
  ASSERT_TRUE(failed(f));
  EXPECT_EQ(f.get<failure>()->text, "unexpected keyword \"endobj\" parsing object");
}

TEST(PdfLexerTest, DeepNestingFailsWithoutExhaustingTheStack) {
  // One recursion per bracket would go 200000 levels deep without the nesting limit.
  std::string deep(200000, '[');
  buffer b(MemorySource(deep), 0);
  b.allowEOF = true;
  object o = b.readObject();
  EXPECT_TRUE(failed(o));
  std::string dicts;
  for (int i = 0; i < 100000; ++i) dicts += "<< /A ";
  // Dictionaries need their own case: they turn a failed value into null, so only the too-deep
  // flag brings the failure to the outermost one.
  EXPECT_EQ(Objects(dicts).front(), "failure");
  std::string ok;
  for (int i = 0; i < 50; ++i) ok += "[";
  // Fifty levels are within the limit, and the end of the data closes all of them, leaving a
  // single object.
  EXPECT_EQ(Objects(ok).size(), 1u);
}

TEST(PdfLexerTest, SeekForwardRefusesBackwardTargets) {
  std::string data(10000, ' ');
  buffer b(MemorySource(data), 0);
  EXPECT_TRUE(b.seekForward(5000));
  EXPECT_EQ(b.readOffset(), 5000);
  EXPECT_FALSE(b.seekForward(100));  // before the window
  // The source runs dry at 10000, before the target is reached.
  EXPECT_FALSE(b.seekForward(20000));
}

TEST(PdfInterpTest, OperatorsDictionariesAndStrayTokens) {
  // In the image row "ID" finds four operands, /W 2 /H 2, and the "EI" before \x03 does not end
  // the data. In the "]" row the stray bracket stops the run, so the second Tj is not reported.
  struct Case {
    std::string content;
    std::string want;  // "op(n)" per callback, n = stack size
  } cases[] = {
      {"/F1 12 Tf", "Tf(2)"},
      {"[(a) (b) 3] TJ", "TJ(1)"},
      {"1 dict begin /x 5 def x end", ""},
      {"(a) Tj ] (b) Tj", "Tj(1)"},
      {"BI /W 2 /H 2 ID \x01\x02 EI\x03 Q EI Q", "BI(0)ID(4)Q(0)"},
      {"{ }", "{(0)}(0)"},
  };
  for (const auto& c : cases) {
    // The length is computed from the content so that the stream covers exactly those bytes.
    std::string doc = "%PDF-1.4\n1 0 obj\n<< /Length " + std::to_string(c.content.size()) + " >>\nstream\n" +
                      c.content + "\nendstream\nendobj\n";
    buffer b(MemorySource(doc), 0);
    object o = b.readObject();
    ASSERT_TRUE(o.get<std::shared_ptr<objdef>>());
    Reader r;
    r.f = doc;
    r.end = static_cast<int64_t>(doc.size());
    Value strm(&r, {1, 0}, (*o.get<std::shared_ptr<objdef>>())->obj);
    std::string log;
    Interpret(strm, [&](Stack& stk, const std::string& op) {
      log += op + "(" + std::to_string(stk.Len()) + ")";
      // Interpret leaves the operands in place, so without this each count would include those of
      // earlier operators.
      stk.stack.clear();
    });
    EXPECT_EQ(log, c.want) << c.content;
  }
}

TEST(PdfInterpTest, DictionaryFaultsAbort) {
  // "5 5 def" needs a dictionary opened first, because "def" checks for one before it looks at the
  // key.
  for (const auto& [content, want] :
       std::vector<std::pair<std::string, std::string>>{{"/x 5 def", "def without open dict"},
                                                        {"end", "mismatched begin/end"},
                                                        {"5 begin", "cannot begin non-dict"},
                                                        {"1 dict begin 5 5 def", "def of non-name"},
                                                        {"currentdict", "no current dictionary"}}) {
    std::string doc =
        "1 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n";
    buffer b(MemorySource(doc), 0);
    object o = b.readObject();
    Reader r;
    r.f = doc;
    r.end = static_cast<int64_t>(doc.size());
    Value strm(&r, {1, 0}, (*o.get<std::shared_ptr<objdef>>())->obj);
    try {
      Interpret(strm, [](Stack&, const std::string&) {});
      // Reached only when Interpret returns without throwing.
      ADD_FAILURE() << content;
    } catch (const Abort& a) {
      EXPECT_EQ(std::string(a.what()), want);
    }
  }
}

TEST(PdfInterpTest, UTF16) {
  // The explicit lengths are needed because the data holds zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(utf16Decode(std::string("\xD8\x3D\xDE\x00", 4)), "\U0001F600");
  EXPECT_EQ(utf16Decode(std::string("\xD8\x3D\x00\x41", 4)),
            "\uFFFD"
            "A");
  EXPECT_EQ(utf16Decode(std::string("\x00\x41\x00", 3)), "A");
}

TEST(PdfValueTest, AccessorsAndTextStrings) {
  Value real(nullptr, {}, object{3.7});
  // A real is not truncated to 3 but gives 0, while an integer does convert to a floating value in
  // the next check.
  EXPECT_EQ(real.Int64(), 0);
  EXPECT_EQ(Value(nullptr, {}, object{int64_t{3}}).Float64(), 3.0);
  EXPECT_EQ(Value(nullptr, {}, object{std::string("x")}).Name(), "");
  auto text = [](const std::string& s) { return Value(nullptr, {}, object{s}).Text(); };
  EXPECT_EQ(text(std::string("\xFE\xFF\x00\x41", 4)), "A");
  // Without a byte order mark, bytes are mapped one by one, and 0x80 is the bullet.
  EXPECT_EQ(text("\x80"), "\u2022");
  EXPECT_EQ(text("a\x7F"), "a\x7F");
  // A little-endian mark is not honoured: these bytes come back unchanged, while FF FE 41 42 below
  // is read as one character per byte.
  EXPECT_EQ(text(std::string("\xFF\xFE\x41\x00", 4)), std::string("\xFF\xFE\x41\x00", 4));
  EXPECT_EQ(text("\xFF\xFE\x41\x42"),
            "\u00FF\u00FE"
            "AB");
  EXPECT_EQ(Value(nullptr, {}, object{std::string("\x00\x41", 2)}).TextFromUTF16(), "A");
  // Three bytes cannot be whole UTF-16 units, and the result is empty.
  EXPECT_EQ(Value(nullptr, {}, object{std::string("abc")}).TextFromUTF16(), "");
  // An empty dictionary still has a key list, which sets it apart from a value that is no
  // dictionary.
  EXPECT_TRUE(Value(nullptr, {}, object{std::make_shared<dict>()}).Keys().has_value());
  EXPECT_FALSE(Value(nullptr, {}, object{int64_t{1}}).Keys().has_value());
  Value arr(nullptr, {}, object{std::make_shared<array>(array{object{int64_t{1}}})});
  // An index outside the array on either side gives null instead of failing.
  EXPECT_TRUE(arr.Index(-1).IsNull());
  EXPECT_TRUE(arr.Index(1).IsNull());
  EXPECT_EQ(arr.Index(0).Int64(), 1);
}

}  // namespace
}  // namespace qel::pdf
