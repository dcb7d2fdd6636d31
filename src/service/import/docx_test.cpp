/*
 * Builds small .docx archives and bare XML parts in memory, runs them through the parser and
 * compares the result with expected text. The Dump functions flatten the parsed model into short
 * strings, so that one comparison covers block order, formatting, lists and tables. ParseDocxBody
 * takes the whole path, from zip to model, with one fixed style sheet and set of relationships,
 * and the body cases lean on those ids. The numbering and damage tests call the part parsers
 * directly with raw XML, while the archive test checks the zip itself and how picture targets
 * resolve.
 */
#include "service/import/docx.h"

#include <gtest/gtest.h>

#include <string>

#include "service/import/docx_test_support.h"

namespace qel {
namespace {


std::string DumpInlines(const std::vector<docxInline>& inlines) {
  std::string out;
  for (const docxInline& in : inlines) {
    if (in.kind == docxInline::kPicture) {
      // Prints the relationship id, not a path. The case with rId9, which ParseDocxBody never
      // declares, still expects "[img rId9]", so an unknown id must survive parsing.
      out += " [img " + in.imgRel + "]";
    } else if (in.kind == docxInline::kBreak) {
      out += " [br]";
    } else {
      out += " '" + in.text + "'";
      if (in.bold) out += "b";
      if (in.italic) out += "i";
      // Unset values print nothing, so a colour the parser drops, such as "auto", shows up as a
      // bare 'b' in the expected text.
      if (!in.color.empty()) out += " c" + in.color;
      if (!in.highlight.empty()) out += " h" + in.highlight;
      if (!in.link.empty()) out += " ->" + in.link;
    }
  }
  return out;
}

// Gives "p", then the heading and list markers, then a colon and the inlines. An empty paragraph
// is therefore "p:" and not an empty string.
std::string DumpPara(const docxPara& p) {
  std::string out = "p";
  if (p.heading > 0) out += " h" + std::to_string(p.heading);
  // No list is numID -1 with level 0, and a change in either prints both. Num(0, 1) therefore
  // dumps as "n-1.1": the list is gone but its level is kept, which a test on numID alone would
  // hide.
  if (p.numID != -1 || p.ilvl != 0) out += " n" + std::to_string(p.numID) + "." + std::to_string(p.ilvl);
  return out + ":" + DumpInlines(p.inlines);
}

// One line a block; a table as its rows, "|" before each cell.
std::string DumpDocx(const docxDoc& doc) {
  // A paragraph block gives one line. A table gives the line "table" and then a line for each row,
  // so a row without cells would still show as an empty line.
  std::string out;
  for (const docxBlock& b : doc.blocks) {
    if (b.para) out += DumpPara(*b.para) + "\n";
    if (!b.table) continue;
    out += "table\n";
    for (const auto& row : b.table->rows) {
      for (const docxCell& c : row) {
        out += "|";
        // Filler cells are printed too, since the model holds a wide cell as the cell itself
        // followed by padding: a span of 3 reads "| span3 vm1 (p: 'b')| pad| pad".
        if (c.padded) out += " pad";
        if (c.span > 1) out += " span" + std::to_string(c.span);
        // 1 marks the cell that starts a vertical merge and 2 a cell that continues it. A w:vMerge
        // without a value counts as a continuation, as the table case expects.
        if (c.vmerge > 0) out += " vm" + std::to_string(c.vmerge);
        for (const docxPara& p : c.paras) out += " (" + DumpPara(p) + ")";
      }
      out += "\n";
    }
  }
  return out;
}

// Each style reaches its result by a different route. Heading3 has a name that says nothing, so
// only its id gives level 3; Titel1 is the reverse, found by its name "HEADING1". Deep asks for
// level 9 and is held to 6. ListBullet2 carries both list and level, ListNumber only the list,
// which leaves the level to the paragraph. Changing an id or name here changes what the cases
// below prove.
const std::string kDocxStyles = std::string("<w:styles") + docx_test::kNamespaces + ">" +
                            R"(<w:style w:styleId="Heading2"><w:name w:val="heading 2"/></w:style>)"
                            R"(<w:style w:styleId="Heading3"><w:name w:val="My Heading"/></w:style>)"
                            R"(<w:style w:styleId="Titel1"><w:name w:val="HEADING1"/></w:style>)"
                            R"(<w:style w:styleId="Deep"><w:name w:val="Heading 9"/></w:style>)"
                            R"(<w:style w:styleId="Body"><w:name w:val="Normal"/></w:style>)"
                            R"(<w:style w:styleId="ListBullet2"><w:name w:val="List Bullet 2"/><w:pPr>)"
                            R"(<w:numPr><w:ilvl w:val="1"/><w:numId w:val="2"/></w:numPr></w:pPr></w:style>)"
                            R"(<w:style w:styleId="ListNumber"><w:name w:val="List Number"/><w:pPr>)"
                            R"(<w:numPr><w:numId w:val="5"/></w:numPr></w:pPr></w:style>)"
                            "</w:styles>";

// Wraps a body in a complete archive and parses it, so the cases also pass through unzipping and
// the reading of styles and relationships.
Result<docxDoc> ParseDocxBody(const std::string& body) {
  using namespace docx_test;
  DocxFixture f;
  f.body = body;
  f.styles = kDocxStyles;
  // Only rId1 is external, and only it yields a link in the hyperlink case. rId3 is internal and
  // "nope" is not declared, and runs under either must come out as plain text.
  f.rels = Rel("rId1", "https://h.test/a?b=1", true) + Rel("rId2", "media/image1.png") + Rel("rId3", "other.xml");
  return parseDocx(f.Build());
}

// Some expectations are easy to misread. Near-black 2F2F2F is dropped like 000000, while 343434 is
// kept. A highlight beats shading even when it is "none", so run 'd' has no background despite its
// 00FF00 fill. A gridSpan of 65 is ignored and the cell counts as one column. A nested table
// leaves no table of its own: its paragraphs n1, n2 and n3 follow 'c' in the outer cell.
TEST(DocxParserTest, ParagraphsRunsAndTables) {
  using namespace docx_test;
  // Heading2 alone gives h2; together with outline level 0 it gives h1, since outline levels count
  // from 0 and override the style.
  const std::string styled = R"(<w:pStyle w:val="Heading2"/>)";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"heading by style name", P(R("T"), styled), "p h2: 'T'\n"},
      {"heading by style id", P(R("T"), R"(<w:pStyle w:val="Heading3"/>)"), "p h3: 'T'\n"},
      {"name without blank, any case", P(R("T"), R"(<w:pStyle w:val="Titel1"/>)"), "p h1: 'T'\n"},
      {"heading 9 is 6", P(R("T"), R"(<w:pStyle w:val="Deep"/>)"), "p h6: 'T'\n"},
      {"outline level wins", P(R("T"), styled + R"(<w:outlineLvl w:val="0"/>)"), "p h1: 'T'\n"},
      {"outline level past 5 ignored", P(R("T"), R"(<w:outlineLvl w:val="9"/>)"), "p: 'T'\n"},
      {"not a heading style", P(R("T"), R"(<w:pStyle w:val="Body"/>)"), "p: 'T'\n"},
      {"list item", P(R("i"), Num(3, 2)), "p n3.2: 'i'\n"},
      {"numId 0 is no list", P(R("i"), Num(0, 1)), "p n-1.1: 'i'\n"},
      {"list by its style", P(R("i"), R"(<w:pStyle w:val="ListBullet2"/>)"), "p n2.1: 'i'\n"},
      {"the style's list at the paragraph's level",
       P(R("i"), R"(<w:pStyle w:val="ListNumber"/><w:numPr><w:ilvl w:val="2"/></w:numPr>)"), "p n5.2: 'i'\n"},
      {"the paragraph's own list wins", P(R("i"), R"(<w:pStyle w:val="ListNumber"/>)" + Num(3, 1)), "p n3.1: 'i'\n"},
      {"taken out of the style's list", P(R("i"), R"(<w:pStyle w:val="ListNumber"/>)" + Num(0, 0)), "p: 'i'\n"},
      {"bad level ignored",
       P(R("i"), R"(<w:numPr><w:ilvl w:val="9"/><w:numId w:val="x"/></w:numPr>)"), "p: 'i'\n"},
      {"paragraph mark formatting passed over", P(R("t"), R"(<w:rPr><w:b/></w:rPr>)"), "p: 't'\n"},
      {"bold toggles", P(R("a", "<w:b/>") + R("b", R"(<w:b w:val="false"/>)") + R("c", R"(<w:b w:val="0"/><w:i w:val="on"/>)")),
       "p: 'a'b 'b' 'c'i\n"},
      {"colours",
       P(R("a", R"(<w:color w:val="000000"/>)") + R("b", R"(<w:color w:val="auto"/>)") +
         R("c", R"(<w:color w:val=" ff00aa "/>)") + R("d", R"(<w:color w:val="2F2F2F"/>)") +
         R("e", R"(<w:color w:val="343434"/>)")),
       "p: 'a' 'b' 'c' c#FF00AA 'd' 'e' c#343434\n"},
      {"highlight and shading",
       P(R("a", R"(<w:highlight w:val="yellow"/>)") + R("b", R"(<w:shd w:fill="00ff00"/>)") +
         R("c", R"(<w:highlight w:val="darkRed"/><w:shd w:fill="00FF00"/>)") +
         R("d", R"(<w:shd w:fill="00FF00"/><w:highlight w:val="none"/>)") + R("e", R"(<w:shd w:fill="auto"/>)")),
       "p: 'a' h#FFFF00 'b' h#00FF00 'c' h#800000 'd' 'e'\n"},
      {"tracked changes",
       P("<w:del><w:r><w:t>gone</w:t></w:r></w:del><w:ins><w:r><w:t>kept</w:t></w:r></w:ins>"
         "<w:r><w:delText>x</w:delText></w:r><w:moveFrom><w:r><w:t>moved</w:t></w:r></w:moveFrom>"
         "<w:moveTo><w:r><w:t>here</w:t></w:r></w:moveTo>"),
       "p: 'kept' 'here'\n"},
      {"fields: the code dropped, the result read",
       P(R"(<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>)"
         R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r>)" + R("7") +
         R"(<w:fldSimple w:instr="DATE"><w:r><w:t>today</w:t></w:r></w:fldSimple>)"),
       "p: '7' 'today'\n"},
      {"breaks and tabs", P(R"(<w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:cr/></w:r>)"),
       "p: 'a' [br] 'b' '\t' [br]\n"},
      {"DrawingML picture with a VML fallback, read once",
       P(R"(<w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><a:blip r:embed="rId2"/></w:drawing></mc:Choice>)"
         R"(<mc:Fallback><w:pict><v:shape><v:imagedata r:id="rId2"/></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>)"),
       "p: [img rId2]\n"},
      {"VML picture alone", P(R"(<w:r><w:pict><v:shape><v:imagedata r:id="rId9" o:title=""/></v:shape></w:pict></w:r>)"),
       "p: [img rId9]\n"},
      {"picture without id", P(R"(<w:r><w:drawing><a:blip/></w:drawing></w:r>)"), "p:\n"},
      {"text box text joins the run",
       P(R("before") + R"(<w:r><w:drawing><wps:txbx><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></w:r>)"),
       "p: 'before' 'boxed'\n"},
      {"links: external on each run, bookmark and internal none",
       P(R"(<w:hyperlink r:id="rId1">)" + R("x", "<w:b/>") + R("y") + "</w:hyperlink>" + R("z") +
         R"(<w:hyperlink w:anchor="bm">)" + R("m") + R"(</w:hyperlink><w:hyperlink r:id="rId3">)" + R("n") +
         R"(</w:hyperlink><w:hyperlink r:id="nope">)" + R("o") + "</w:hyperlink>"),
       "p: 'x'b ->https://h.test/a?b=1 'y' ->https://h.test/a?b=1 'z' 'm' 'n' 'o'\n"},
      {"content control wrapper", R"(<w:sdt><w:sdtPr/><w:sdtContent>)" + P(R("in")) + "</w:sdtContent></w:sdt>",
       "p: 'in'\n"},
      {"table: spans, merges, nested table folded in",
       Table({{P(R("a")), R"(<w:tcPr><w:gridSpan w:val="3"/><w:vMerge w:val="restart"/></w:tcPr>)" + P(R("b"))},
              {R"(<w:tcPr><w:vMerge/></w:tcPr>)" + P(R("c")) + Table({{P(R("n1")), P(R("n2"))}, {P(R("n3"))}}),
               R"(<w:tcPr><w:gridSpan w:val="65"/><w:vMerge w:val="continue"/></w:tcPr>)"}}),
       "table\n| (p: 'a')| span3 vm1 (p: 'b')| pad| pad\n| vm2 (p: 'c') (p: 'n1') (p: 'n2') (p: 'n3')| vm2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<docxDoc> doc = ParseDocxBody(c.body);
    // A failed parse ends the whole test here, because the next line dereferences the result. A
    // wrong dump only records a failure and lets the remaining cases run.
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_EQ(DumpDocx(*doc), c.want);
  }
}

// Follows numbering id 7 to abstract definition 4 and its two levels. Id 8 points to definition 5,
// which does not exist, and so gets no entry.
TEST(DocxParserTest, NumberingDefinitions) {
  using namespace docx_test;
  // Copied into a std::string because a literal and a char array cannot be joined with +.
  const std::string ns = kNamespaces;
  // One piece uses the delimiter R"x( because its text "%1)" contains the sequence that would
  // close a plain raw string.
  docxNumbering n = parseDocxNumbering(
      "<w:numbering" + ns + R"(><w:abstractNum w:abstractNumId="4"><w:lvl w:ilvl="0"><w:start w:val="3"/>)"
      R"x(<w:numFmt w:val="lowerRoman"/><w:lvlText w:val="%1)"/></w:lvl><w:lvl w:ilvl="1"><w:start w:val="x"/></w:lvl>)x"
      R"(</w:abstractNum><w:num w:numId="7"><w:abstractNumId w:val="4"/><w:lvlOverride w:ilvl="0">)"
      R"(<w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl></w:lvlOverride></w:num>)"
      R"(<w:num w:numId="8"><w:abstractNumId w:val="5"/></w:num></w:numbering>)");
  ASSERT_EQ(n.size(), 1u);
  // Must hold before the lines below index levels 0 and 1.
  ASSERT_EQ(n[7].size(), 2u);
  // Still lowerRoman: the bullet format in the lvlOverride of id 7 is not applied.
  EXPECT_EQ(n[7][0].numFmt, "lowerRoman");
  EXPECT_EQ(n[7][0].lvlText, "%1)");
  EXPECT_EQ(n[7][0].start, 3);
  EXPECT_EQ(n[7][1].start, 1);  // not an integer
  // A value that must be an integer and is not fails the whole part, as
  // does damaged XML; an absent part is an empty table.
  EXPECT_TRUE(parseDocxNumbering("<w:numbering" + ns + R"(><w:abstractNum w:abstractNumId="a"/></w:numbering>)").empty());
  EXPECT_TRUE(parseDocxNumbering("<w:numbering" + ns + R"(><w:num w:numId="1"><w:abstractNumId w:val="0"/>)").empty());
  EXPECT_TRUE(parseDocxNumbering(std::nullopt).empty());
  EXPECT_TRUE(parseDocxRels(std::string("<Relationships><Relationship Id=\"a\"")).empty());
  EXPECT_TRUE(parseDocxStyles(std::string("<!DOCTYPE x><w:styles/>")).empty());
}

TEST(DocxParserTest, ArchivesAndTheirParts) {
  using namespace docx_test;
  DocxFixture f;
  f.body = P(R("x"));
  // One part lies under word/ and one outside it, so that targets can be tried both within the
  // main part's folder and above it.
  f.media = {{"word/media/image1.png", "png bytes"}, {"customXml/item.png", "root bytes", false}};
  const std::string bytes = f.Build();
  Result<docxDoc> doc = parseDocx(bytes);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // Targets resolve against word/, so "../customXml/item.png" becomes "customXml/item.png". A
  // leading slash starts at the archive root instead, which is why "/media/image1.png" is missing
  // although "media/image1.png" is found. The error names the resolved path, not the target as
  // written.
  struct Case {
    const char* target;
    std::string want;
  } cases[] = {
      {"media/image1.png", "png bytes"},
      {"./media/../media/image1.png", "png bytes"},
      {"/word/media/image1.png", "png bytes"},  // from the archive root
      {"../customXml/item.png", "root bytes"},
      {"/customXml/item.png", "root bytes"},
      {"media/none.png", "! media part \"word/media/none.png\" not found"},
      {"/media/image1.png", "! media part \"media/image1.png\" not found"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = doc->mediaBytes(c.target, 100);
    // Folds bytes and error into one string; the "! " prefix keeps an error from passing as
    // content.
    EXPECT_EQ(got.ok() ? *got : "! " + got.error().message(), c.want) << c.target;
  }

  // The first input has the signature of a zip entry but no archive behind it; the second is a
  // real zip that lacks the main part. Each must give its own message.
  struct Bad {
    const char* name;
    std::string bytes;
    std::string error;
  } bad[] = {
      {"not a zip", "PK\x03\x04 but nothing more", "不是有效的 .docx 文件（无法作为 zip 打开）"},
      {"no main part", MakeZip({{"word/other.xml", "<a/>"}}), "不是有效的 .docx 文件（缺少 word/document.xml）"},
  };
  for (const Bad& b : bad) {
    Result<docxDoc> got = parseDocx(b.bytes);
    ASSERT_FALSE(got.ok()) << b.name;
    EXPECT_EQ(got.error().message(), b.error) << b.name;
  }
  std::vector<ZipEntrySpec> many = {{"word/document.xml", DocumentXml(P(R("x")))}};
  // With the main part this makes 10001 entries, one past the limit. The main part is present, so
  // the count alone explains the refusal.
  for (int i = 0; i < 10000; ++i) many.push_back({"f" + std::to_string(i), "", false});
  Result<docxDoc> too_many = parseDocx(MakeZip(many));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message(), "解析 .docx 失败：zip: too many entries (10001, at most 10000)");
}

// Damage and crafted bodies: what was read before the fault stays.
TEST(DocxParserTest, DamagedBodiesKeepTheBlocksBefore) {
  using namespace docx_test;
  std::string deep;
  // None of these is closed. The paragraph 'deep' beneath them is complete in itself, yet must not
  // appear.
  for (int i = 0; i < 70; ++i) deep += "<w:sdt>";
  std::string nested_tables;
  // Three elements a round, so 90 levels in all. The outermost table never finishes and leaves no
  // block.
  for (int i = 0; i < 30; ++i) nested_tables += "<w:tbl><w:tr><w:tc>";
  // Cut two characters into "three", that is after "th". The unfinished paragraph is dropped
  // whole, not kept with half its text.
  const std::string three = DocumentXml(P(R("one")) + P(R("two")) + P(R("three")));
  std::string doctype = DocumentXml(P(R("&a;")));
  // The + 2 steps past "?>", since a DOCTYPE must stand after the XML declaration and before the
  // root element. The expected dump is empty: the entity is not expanded and not even the
  // paragraph remains.
  doctype.insert(doctype.find("?>") + 2, "<!DOCTYPE w [<!ENTITY a \"aaaa\">]>");
  struct Case {
    const char* name;
    std::string document;
    std::string want;
  } cases[] = {
      {"breaks off inside the third paragraph", three.substr(0, three.find("three") + 2), "p: 'one'\np: 'two'\n"},
      {"too deep", DocumentXml(P(R("one")) + deep + P(R("deep"))), "p: 'one'\n"},
      {"a table in a cell in a table ... past the depth", DocumentXml(P(R("one")) + nested_tables), "p: 'one'\n"},
      {"DOCTYPE", doctype, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new document for each case, so blocks from one cannot show up in the next.
    docxDoc doc;
    parseBody(doc, c.document);
    EXPECT_EQ(DumpDocx(doc), c.want);
  }
  // Tables whose filler cells would make the model huge stop the walk.
  std::string wide = "<w:tbl>";
  // Each row is one cell spanning 64 columns, which means 63 fillers: 20000 rows would come to
  // 1,280,000 cells from a short input.
  for (int i = 0; i < 20000; ++i) wide += R"(<w:tr><w:tc><w:tcPr><w:gridSpan w:val="64"/></w:tcPr></w:tc></w:tr>)";
  docxDoc doc;
  parseBody(doc, DocumentXml(P(R("kept")) + wide + "</w:tbl>"));
  // The table is dropped entirely, not shortened to the rows already read, while the paragraph
  // before it stays.
  EXPECT_EQ(DumpDocx(doc), "p: 'kept'\n");
}

}  // namespace
}  // namespace qel
