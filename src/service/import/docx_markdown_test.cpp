/*
 * Checks the Markdown rendering from small pieces up to whole documents. Number formats, emphasis
 * and spans, table cells and link destinations are called directly, with tables of inputs and
 * expected texts. Whole documents go through RenderDocx, which builds a .docx in memory, parses it
 * and renders the result, so those cases depend on parseDocx and the fixture helpers as well.
 * Texts are compared in full, so a change in blank lines or trailing blanks fails a case.
 */
#include "service/import/docx_markdown.h"

#include <gtest/gtest.h>

#include <string>

#include "service/import/docx_test_support.h"
#include "service/import/markdown_table.h"

namespace qel {
namespace {


// The values sit where a rule changes: 3999 and 4000 for Roman numerals, 26, 27, 52 and 53 for
// letters, 10, 11 and 20 for Chinese ones. Numbers a format cannot write, such as 0 and -3, are
// expected in decimal digits.
TEST(DocxMarkdownTest, NumberFormats) {
  struct Case {
    const char* format;
    int64_t n;
    const char* want;
  } cases[] = {
      {"decimal", 12, "12"},          {"bullet", 3, "3"},           {"somethingElse", 0, "0"},
      {"upperRoman", 1994, "MCMXCIV"}, {"lowerRoman", 3999, "mmmcmxcix"}, {"upperRoman", 4000, "4000"},
      {"lowerRoman", 0, "0"},         {"lowerRoman", 4, "iv"},      {"lowerLetter", 1, "a"},
      {"lowerLetter", 26, "z"},       {"lowerLetter", 27, "aa"},    {"lowerLetter", 28, "ab"},
      {"upperLetter", 52, "AZ"},      {"upperLetter", 53, "BA"},    {"upperLetter", 0, "0"},
      {"chineseCounting", 1, "一"},   {"chineseCounting", 10, "十"}, {"chineseCounting", 11, "十一"},
      {"chineseCounting", 20, "二十"}, {"ideographTraditional", 21, "二十一"}, {"chineseCountingThousand", 101, "一百零一"},
      {"koreanCounting", 110, "一百一十"}, {"japaneseCounting", 1001, "一千零一"}, {"chineseCounting", 1010, "一千零一十"},
      {"chineseCounting", 2000, "二千"}, {"chineseCounting", 1100, "一千一百"}, {"chineseCounting", 9999, "九千九百九十九"},
      {"chineseCounting", 10000, "10000"}, {"taiwaneseCountingThousand", 3, "三"}, {"chineseCounting", 0, "0"}, {"ideographDigital", -3, "-3"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatListNumber(c.format, c.n), c.want) << c.format << " " << c.n;
}

TEST(DocxMarkdownTest, EmphasisColourAndEscapes) {
  // Calling wrapInline covers wrapEmphasis too. In "&a&" the "&" counts as punctuation and stays
  // outside the markers, while the "<" of "<i>" does not and stays inside; both still get their
  // backslash. Text without a core, such as "!!", gets no markers even when bold.
  struct Case {
    std::string text;
    bool bold, italic;
    std::string color, highlight;
    std::string want;
  } cases[] = {
      {" Note: ", true, false, "", "", " **Note**: "},
      {"word", true, true, "", "", "***word***"},
      {"“引号”，", false, true, "", "", "“*引号*”，"},
      {"!!", true, false, "", "", "!!"},
      {"  ", true, false, "#FF0000", "", "  "},
      {"plain", false, false, "", "", "plain"},
      {"word", true, false, "#FF0000", "", "<span style=\"color: #FF0000;\">**word**</span>"},
      {"hi", false, false, "#FF0000", "#FFFF00", "<span style=\"color: #FF0000;background-color: #FFFF00;\">hi</span>"},
      {"x", false, false, "", "#00FF00", "<span style=\"background-color: #00FF00;\">x</span>"},
      // Document text never becomes markup.
      {"<b>x</b> & <!--", false, false, "", "", "\\<b>x\\</b> \\& \\<!--"},
      {"<i>", true, false, "", "", "**\\<i>**"},
      {"&a&", true, false, "", "", "\\&**a**\\&"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapInline(c.text, c.bold, c.italic, c.color, c.highlight), c.want) << c.text;
  }
}

TEST(DocxMarkdownTest, PipeTables) {
  // A line end of any form becomes one "<br>", with "\r\n" counted once, and those at either end
  // vanish. Only the outer blanks go: " x \r\n y\r" keeps the ones beside its break.
  struct Cell {
    std::string in, want;
  } cells[] = {
      {"a|b", "a\\|b"},     {" x \r\n y\r", "x <br> y"}, {"\n\nz\n", "z"},
      {"a\\b", "a\\b"},     {"*x*", "*x*"},             {"a\rb", "a<br>b"},
  };
  for (const Cell& c : cells) EXPECT_EQ(escapeMDTableCell(c.in), c.want) << c.in;
  // The first row is the header, and shorter rows are filled up to the widest: rows of 1, 3 and 0
  // cells make three columns. Rows without a single cell give no table at all.
  struct Case {
    std::vector<std::vector<std::string>> rows;
    std::string want;
  } tables[] = {
      {{{"a", "b"}, {"c", "d"}}, "| a | b |\n| --- | --- |\n| c | d |"},
      {{{"only", "header"}}, "| only | header |\n| --- | --- |"},
      {{{"a"}, {"b", "c", "d"}, {}}, "| a |  |  |\n| --- | --- | --- |\n| b | c | d |\n|  |  |  |"},
      {{}, ""},
      {{{}, {}}, ""},
  };
  for (const Case& t : tables) EXPECT_EQ(renderMarkdownTable(t.rows), t.want);
}

TEST(DocxMarkdownTest, LinkDestinations) {
  // The last two addresses with parentheses differ in kind: "a(b" leaves one open, while "a)b("
  // ends with a count of zero but closes one before it opens. Blanks stay as they are inside the
  // angle brackets, and only the brackets of "<x>" are percent-encoded.
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"https://h.test/a?b=1#c", "https://h.test/a?b=1#c"},
      {"https://h.test/a_(1)", "https://h.test/a_(1)"},
      {"https://h.test/a b", "<https://h.test/a b>"},
      {"https://h.test/a(b", "<https://h.test/a(b>"},
      {"https://h.test/a)b(", "<https://h.test/a)b(>"},
      {"file:///C:/My Docs/<x>.doc", "<file:///C:/My Docs/%3Cx%3E.doc>"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownLinkDestination(c.link), c.want) << c.link;
}

// A body, numbering part and relationships through the parser and the
// renderer; pictures named after their relationship id, "rId0" left out.
std::string RenderDocx(const std::string& body, const std::string& numbering = "", const std::string& name = "Doc.docx") {
  using namespace docx_test;
  DocxFixture f;
  f.body = body;
  f.numbering = numbering;
  // The second address has both a blank and an open parenthesis, so its link must come out in
  // angle brackets.
  f.rels = Rel("rId1", "https://h.test/x", true) + Rel("rId5", "https://h.test/a b(", true);
  // Held in a variable because the parsed model refers to these bytes and must not outlive them.
  const std::string bytes = f.Build();
  Result<docxDoc> doc = parseDocx(bytes);
  // No expected text begins with "! ", so a failed parse fails the comparison and shows its
  // message there.
  if (!doc.ok()) return "! " + doc.error().message();
  return docxMarkdown(name, *doc, [](const std::string& rel) -> std::optional<std::string> {
    if (rel == "rId0") return std::nullopt;
    return "/attachments/2026/" + rel + ".png";
  });
}

TEST(DocxMarkdownTest, Documents) {
  using namespace docx_test;
  // The cases pick a list by its place here, counted from 1: Num(3, 0) is the list that starts at
  // 3, and Num(4, 1) would be a second level of the fourth. Number 99 has no definition and is
  // expected to become a bullet.
  const std::string numbering = NumberingXml({
      {{"decimal", "%1."}, {"decimal", "%2."}},
      {{"bullet", "\xEF\x82\xB7"}, {"bullet", "o"}},
      {{"decimal", "%1.", 3}},
      {{"chineseCounting", "第%1章"}},
      {{"decimal", "%1."}, {"decimal", "%1.%2."}},
      {{"upperRoman", "%1)"}},
  });
  // Outline levels count from 0, so this makes heading 1, written with two marks below the title.
  // In the cases, 4 and 5 make headings 5 and 6, which both end at six marks.
  const std::string h1 = R"(<w:outlineLvl w:val="0"/>)";
  // Each want begins with the title "# Doc" from the default file name. For "%1.%2." the first
  // item has the marker "1." and stays a list line; its sub-item has "1.1.", which is no Markdown
  // marker, and so stands as a paragraph without a blank after the marker.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"a table alone", Table({{P(R("a")), P(R("b"))}, {P(R("c")), P(R("d"))}}),
       "# Doc\n\n| a | b |\n| --- | --- |\n| c | d |\n"},
      {"headings one level down, five and six both six marks",
       P(R("One"), h1) + P(R("Five"), R"(<w:outlineLvl w:val="4"/>)") + P(R("Six"), R"(<w:outlineLvl w:val="5"/>)") +
           P(R(" "), h1),
       "# Doc\n\n## One\n\n###### Five\n\n###### Six\n"},
      {"breaks at a paragraph's ends leave no empty line",
       P(R"(<w:r><w:br w:type="page"/><w:t>after</w:t></w:r>)") + P(R"(<w:r><w:t>before</w:t><w:br/></w:r>)"),
       "# Doc\n\nafter\n\nbefore\n"},
      {"a numbered list resumed after a paragraph",
       P(R("a"), Num(1, 0)) + P(R("b"), Num(1, 0)) + P(R("c"), Num(1, 0)) + P(R("between")) + P(R("d"), Num(1, 0)),
       "# Doc\n\n1. a\n2. b\n3. c\n\nbetween\n\n4. d\n"},
      {"sub-items restart after each item above",
       P(R("x"), Num(1, 0)) + P(R("y"), Num(1, 1)) + P(R("z"), Num(1, 1)) + P(R("w"), Num(1, 0)) + P(R("v"), Num(1, 1)),
       "# Doc\n\n1. x\n    1. y\n    2. z\n2. w\n    1. v\n"},
      {"bullets by level; an unknown list is a bullet",
       P(R("a"), Num(2, 0)) + P(R("b"), Num(2, 1)) + P(R("c"), Num(99, 0)), "# Doc\n\n- a\n    - b\n- c\n"},
      {"start 3", P(R("first"), Num(3, 0)), "# Doc\n\n3. first\n"},
      {"第%1章 in chineseCounting", P(R("总则"), Num(4, 0)) + P(R("分则"), Num(4, 0)), "# Doc\n\n第一章总则\n\n第二章分则\n"},
      {"%1.%2. is its own paragraph", P(R("Top"), Num(5, 0)) + P(R("Sub"), Num(5, 1)), "# Doc\n\n1. Top\n\n1.1.Sub\n"},
      {"an empty item leaves the count", P(R("a"), Num(1, 0)) + P(R(" "), Num(1, 0)) + P(R("b"), Num(1, 0)),
       "# Doc\n\n1. a\n2. b\n"},
      {"roman with a parenthesis is not a list marker", P(R("x"), Num(6, 0)), "# Doc\n\nI)x\n"},
      {"breaks: hard break, space in a heading, <br> in a cell",
       P(R("a") + "<w:r><w:br/></w:r>" + R("b  ")) + P(R("h") + "<w:r><w:br/></w:r>" + R("i"), h1) +
           Table({{P(R("c") + "<w:r><w:br/></w:r>" + R("d")) + P(R(" ")) + P(R("e"))}}),
       "# Doc\n\na  \nb\n\n## h i\n\n| c<br>d<br>e |\n| --- |\n"},
      {"leading markers and HTML in body text",
       P(R("# not a heading")) + P(R("- not a bullet")) + P(R("-fine")) + P(R("> q")) + P(R("`x`")) +
           P(R("&lt;div&gt;hidden?&lt;/div&gt; &amp; more")),
       "# Doc\n\n\\# not a heading\n\n\\- not a bullet\n\n-fine\n\n\\> q\n\n\\`x`\n\n\\<div>hidden?\\</div> \\& more\n"},
      {"a link over three runs of different formatting",
       P(R("see ") + R"(<w:hyperlink r:id="rId1">)" + R("a", "<w:b/>") + R("b") + R("c ", "<w:i/>") + "</w:hyperlink>"),
       "# Doc\n\nsee [**a**b*c*](https://h.test/x)\n"},
      {"a link whose address holds a blank", P(R"(<w:hyperlink r:id="rId5">)" + R("t") + "</w:hyperlink>"),
       "# Doc\n\n[t](<https://h.test/a b(>)\n"},
      {"pictures, one left out", P(Picture("rId2") + R("between") + Picture("rId0")),
       "# Doc\n\n![](/attachments/2026/rId2.png)between\n"},
      {"empty paragraphs only", P("") + P(R("  ")), "# Doc\n"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the comparison below prints only the texts.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderDocx(c.body, numbering), c.want);
  }
  // The base name is blank, so there is no title and the paragraph is the only part.
  EXPECT_EQ(RenderDocx(P(R("x")), "", " .docx"), "x\n");
  // The folders of a Windows path are cut off, and only the last extension goes: "v2.final" stays
  // in the title.
  EXPECT_EQ(RenderDocx(P(R("x")), "", "C:\\in\\报告 v2.final.docx"), "# 报告 v2.final\n\nx\n");
}

}  // namespace
}  // namespace qel
