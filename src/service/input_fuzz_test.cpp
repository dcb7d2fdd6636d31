// Mutation fuzzing of the parsers that read outside input: files a user
// (or another program) may have edited, request bodies, headers and paths.
// Each runs a few thousand deterministic mutations of valid seeds; under the
// sanitizer build a crash, an overflow or a leak fails the test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_tree.h"
#include "common/file_tree_pack.h"
#include "common/fileio.h"
#include "common/fuzz_test_support.h"
#include "common/localsecret_fake.h"
#include "common/rawjson.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "common/xml_tokens.h"
#include "common/zip_test_support.h"
#include "localize/translate.h"
#include "models/aiconfig.h"
#include "models/fts_tokenizer.h"
#include "models/sticky.h"
#include "models/sticky_test_util.h"
#include "models/uiconfig.h"
#include "pdfreader/pdf.h"
#include "pdfreader/pdf_test_support.h"
#include "service/ai/gemini.h"
#include "service/ai/openai_client.h"
#include "service/ai/toolcalls.h"
#include "service/assets/sticky.h"
#include "service/assistant/conversation_file.h"
#include "service/documents/attachment.h"
#include "service/documents/doclink.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_excerpt.h"
#include "service/documents/docpath.h"
#include "service/documents/favfile.h"
#include "service/documents/version.h"
#include "service/import/docx.h"
#include "service/import/docx_markdown.h"
#include "service/import/docx_test_support.h"
#include "service/import/excel.h"
#include "service/import/pdf.h"
#include "service/import/word.h"
#include "service/import/xlsx.h"
#include "service/search/keywords.h"
#include "service/vault/test_vault.h"
#include "service/vault/uiconfig_normalize.h"

namespace qel {
namespace {

// Mutants that fail to decode are dropped. Those that decode must also survive encoding, since odd
// values accepted by the reader reach the writer next.
TEST(InputFuzzTest, UIPreferencesFiles) {
  UIConfig full = DefaultUIConfig();
  full.Locale = "en-US";
  full.Appearance.Theme = "dark";
  full.Keymap["save"] = "Ctrl+S";
  full.Sidebar.Expanded = {"personal/post/a", "personal/post/b"};
  full.DocView["personal/post/a.md"].Folded = {1, 2};
  // The third seed gives locale a list with a nested mapping where the other seeds have a string,
  // so mutation also starts from input of the wrong type.
  Fuzz({EncodeUIConfigYAML(DefaultUIConfig()), EncodeUIConfigYAML(full), "locale: [a, {b: c}]\n"}, 4000,
       [](const std::string& text) {
         Result<UIConfig> cfg = DecodeUIConfigYAML(text);
         if (cfg.ok()) (void)EncodeUIConfigYAML(*cfg);
       });
}

TEST(InputFuzzTest, ConversationFiles) {
  conversationFile f;
  f.id = "0190a1b2-0000-7000-8000-000000000001";
  f.title = "Plan <a>";
  f.created_at = f.updated_at = ParseTime("2026-03-01T09:30:05.25+08:00").value();
  conversationFileMessage m;
  m.id = "m1";
  m.role = "assistant";
  m.content = "答 \"x\"\n";
  m.images = {"/attachments/2026/a.png"};
  m.tool_events.push_back({"docs_searched", "q", {"personal/post/a.md"}, "graph TD", "text", {}});
  m.usage = TokenUsage{3, 4};
  m.created_at = f.created_at;
  // The same message goes in twice, so the seed already carries a duplicate message id.
  f.messages = {m, m};
  // The second seed leaves out the id, title and times and gives only part of the usage, so
  // decoding starts from missing members as well as from damaged ones.
  Fuzz({encodeConversationFile(f), R"({"messages":[{"usage":{"prompt":1}}]})"}, 3000, [](const std::string& text) {
    Result<conversationFile> got = decodeConversationFile(text);
    if (got.ok()) (void)encodeConversationFileWithHash(*got);
  });
}

TEST(InputFuzzTest, StickyCardFiles) {
  Sticky card;
  card.ID = "a1";
  card.List = "To Do";
  card.Text = "# Title\n\n- [x] done";
  card.Color = "yellow";
  card.X = 12.5;
  card.Y = 4;
  card.Col = card.Row = 0;
  card.Folded = {1, 2};
  card.ColW = {{0, {120, 80}}};
  card.Created = "2026-09-01T08:00";
  card.Seq = 3;
  card.AIRev = 2;
  Sticky plain = card;
  plain.ColW.clear();
  // A list name outside ASCII and no column widths give a second serialized shape to mutate.
  plain.List = "默认";
  // The hand-written seeds hold values of the wrong kind (a nested list among widths, a letter
  // among folded numbers) and front matter with nothing in it.
  Fuzz({SerializeSticky(card), SerializeSticky(plain), "---\ncolw: {0: [1, [2]], x: {}}\nfolded: [a, 1]\n---\n",
        "---\n---\n"},
       4000, [](const std::string& bytes) {
         std::optional<Sticky> c = ParseStickyFile("a1", bytes);
         // The fast reader of the usual form reads what the YAML reader does.
         std::optional<Sticky> slow = sticky_internal::ParseStickyFileWithYAML("a1", bytes);
         // Both readers must agree on acceptance before either result is used. After this
         // assertion the single check of c below also covers the dereference of slow.
         ASSERT_EQ(c.has_value(), slow.has_value()) << bytes;
         if (!c) return;
         // NaN never equals itself, so two cards that both read X as NaN would fail the comparison
         // although the readers agree. The second half lets that case through.
         ASSERT_TRUE(*c == *slow || (std::isnan(c->X) && std::isnan(slow->X))) << bytes;
         // What was read writes back and reads the same again.
         std::optional<Sticky> again = ParseStickyFile("a1", SerializeSticky(*c));
         ASSERT_TRUE(again.has_value()) << SerializeSticky(*c);
         (void)SanitizeSticky(*c);
       });
  // This is the form with many cards in one text: a heading for the list, then each card's
  // attributes in an HTML comment. In colw, 0:120x80 corresponds to the ColW entry {0, {120, 80}}
  // used above.
  Fuzz({"## Work\n<!-- sticky id=a x=0.5 y=3 colw=0:120x80,1:9 folded=1,2 pinned=true -->\ntext\n"}, 3000,
       [](const std::string& bytes) { (void)SanitizeStickies(sticky_internal::ParseStickies(bytes)); });
}

// Files a vault brings along or a user edits: the AI configuration (loaded,
// resealed and cleared) and the favourites file.
TEST(InputFuzzTest, AIConfigAndFavoritesFiles) {
  // Nothing names this object again, so it works only by being alive. It has to stay in the scope
  // of the whole test, not of one step.
  FakeLocalSecrets secrets;
  ScopedTempDir dir("qel_fuzz_files");
  // Durability is not under test here: skip the flushes.
  FileSystem fast = DefaultFileSystem();
  // Only the two flush calls are replaced, and they return 0 for success, so writes still take
  // their normal path through the default file system.
  fast.fsync = [](int) { return 0; };
  fast.fsync_dir = [](const std::string&) { return 0; };
  ScopedFileSystemOverride use(fast);
  const std::string ai = dir.Sub("ai_config.yml");
  // The seeds mix a plain key with one carrying the enc:v2 prefix, put lists and mappings where
  // strings belong, and include strings that need quoting when written back. The last one is 300
  // opening brackets, which tests nesting depth.
  Fuzz({"keys:\n  - id: k1\n    base: https://a\n    key: sk-1\nslots:\n  chat: {key_id: k1}\n"
        "api_key: enc:v2:AAAA\nvision_api_key: plain\n",
        "slots:\n  vision: {mode: own, base: \"h\\u2028\", extra_models: ['- x', 'y: z', null]}\n"
        "platform_models:\n  - {domain: 'preset:openai', hidden: [\"#a\", '1']}\nimage_ocr: yes\n",
        "keys: [{id: k2, key: [1, 2]}, 3]\napi_key: {a: b}\n", std::string(300, '[')},
       500, [&](const std::string& text) {
         // WriteFileAtomic returns something that converts to true on failure, hence ASSERT_FALSE.
         // A failed write would otherwise leave the previous mutant in place to be tested again.
         ASSERT_FALSE(WriteFileAtomic(ai, text));
         (void)LoadAIConfig(ai);
         // Loading may rewrite the file with its secrets resealed, so the mutant is written again.
         // Without this, clearing would start from what the load left behind.
         ASSERT_FALSE(WriteFileAtomic(ai, text));
         (void)ClearAISecrets(ai);
         // What decodes is written so that it decodes to the same.
         Result<AIConfig> cfg = DecodeAIConfigYAML(text);
         if (!cfg.ok()) return;
         // The first encoding is compared with the second, not with the input. Decoding may drop
         // or normalise parts of a mutant, but from the first encoding on, the text must stay
         // fixed.
         const std::string once = EncodeAIConfigYAML(*cfg);
         Result<AIConfig> back = DecodeAIConfigYAML(once);
         ASSERT_TRUE(back.ok()) << once;
         ASSERT_EQ(EncodeAIConfigYAML(*back), once);
       });
  const std::string fav = dir.Sub("favorites.json");
  Fuzz({R"({"documents": [{"path": "personal/post/a.md", "created_at": "2024-01-01T00:00:00.5+08:00"}],
 "assets": [{"kind": "sheet", "path": "s", "created_at": "2024-01-01T00:00:00Z"}]})",
        R"({"documents": null, "assets": [], "x": [[[1]]]})"},
       500, [&](const std::string& text) {
         ASSERT_FALSE(WriteFileAtomic(fav, text));
         // A file that reads is written back over the same path. The next round replaces it in
         // full, so no mutant sees the result of an earlier one.
         Result<favoritesFile> file = readFavoritesFile(fav);
         if (file.ok()) (void)writeFavoritesFile(fav, *file);
       });
}

TEST(InputFuzzTest, RequestBodiesHeadersAndPaths) {
  // Each body goes to both parsers, so each also meets bodies shaped for the other, such as a
  // locale request without a locale.
  Fuzz({R"({"locale":"en-US","appearance":{"theme":"dark","font_scale":1.1},"panes":{"sidebar":240}})",
        R"({"doc_view":{"path":"personal/post/a.md","folded":[1,2]},"keymap":{"save":"Ctrl+S"}})",
        R"({"locale":"zh-CN"})"},
       3000, [](const std::string& body) {
         (void)ParseUIConfigUpdate(body);
         (void)ParseLocaleRequest(body);
       });
  // Byte ranges and attachment names: router/files_test.cpp.
  Fuzz({"personal/post/a.md", "2026/图片.png", "files/2026/a b.pdf", "../x"}, 3000,
       [](const std::string& p) { (void)SafeRelPath(p); });
  // Uploaded file names and the first bytes of uploads.
  Fuzz({"IMG_2041.JPG", "C:\\x\\会议 记录.docx", "report.tar.gz/", "\x89PNG\r\n\x1a\n", "RIFF1234WEBPVP8"}, 3000,
       [](const std::string& name) {
         // Whatever the upload is called, the base name must be non-empty and free of separators,
         // dots and colons, so it can neither climb directories nor bring its own extension.
         const std::string base = ReadableBaseName(name, "fallback");
         EXPECT_FALSE(base.empty());
         // The limit counts code points, not bytes: 60 Chinese characters pass although they take
         // 180 bytes in UTF-8.
         EXPECT_LE(utf8::RuneCount(base), 60u);
         EXPECT_EQ(base.find_first_of("/\\.:"), std::string::npos) << base;
         (void)ImageExtByMIME(name);
       });
}

TEST(InputFuzzTest, TimesAndErrorTexts) {
  // The seeds differ in the separator, the number of fraction digits (nine, one, none) and the
  // zone (offset, offset with abbreviation, Z). Both parsers get each of them, including forms
  // meant for the other.
  Fuzz({"2026-10-08T09:44:54.106941962+08:00", "2026-10-08 09:44:54.1 +0800 CST", "2026-02-28 23:59:59Z"}, 4000,
       [](const std::string& t) {
         (void)ParseTime(t);
         (void)ParseDBTime(t);
       });
  // The last seed has a number as the error member, where the others have text. Translate gets the
  // raw body instead of the message inside it, so it also sees braces and quotes.
  Fuzz({R"({"error":"移动失败: 非法路径: a/b"})",
        R"({"error":"资料库已切换，当前页面属于另一个仓库，请重新载入","code":"x"})", R"({"error":5})"},
       3000, [](const std::string& body) {
         (void)LocalizeErrorBody("en-US", 400, "application/json; charset=utf-8", body);
         (void)Translate("en-US", body);
       });
}

TEST(InputFuzzTest, DocumentLinksAndTheirTargets) {
  // The lookup is built from no documents, so resolving exercises the handling of the target text
  // and the miss path rather than a successful match.
  const DocLookup lookup = buildDocLookup({});
  // Covered here are links inside fenced code, brackets nested in a link label, an angle-bracketed
  // target with an escape and a fragment, a [[ left open at the end, and a fence of three tildes
  // closed by four.
  Fuzz({"# T\n[[Plan|the plan]] [b](Plan.md 'x') ![i](a.png)\n```\n[[no]]\n```\n[a [b] c](<d%20e.md#x>)",
        "[[caf\xc3\xa9]] [m](mailto:a) [[", "~~~\n[x](y)\n~~~~\n[[z]]"},
       4000, [&](const std::string& text) {
         for (const std::string& raw : extractLinkTargets(text)) {
           (void)normalizeLinkTarget(raw);
           (void)lookup.resolve(raw);
         }
       });
}

TEST(InputFuzzTest, SummaryExcerptsOfDocumentText) {
  Fuzz({"# T\n![i](a.png) text\n```\ncode\n```\n## U\nline\n\nmore", "![a](b", "![x![y](z)\n# h\n\xe4\xb8\xad"}, 4000,
       [](const std::string& text) {
         // A limit of 0 must give an empty excerpt, while 3 is likely to cut inside a line.
         // Lengths are in code points, so the last character of the third seed counts as one
         // although it has three bytes.
         for (int limit : {0, 3, 40}) {
           const std::string excerpt = buildSummaryExcerpt(text, limit);
           ASSERT_LE(utf8::RuneCount(excerpt), static_cast<size_t>(limit));
         }
       });
}

TEST(InputFuzzTest, VersionIndexesAndBlobs) {
  TestVault vault("fuzz_versions");
  const std::string rel = "personal/post/a.md";
  {
    // The mutex belongs to this one document path. It is held across both snapshots and released
    // at the end of the block, before the fuzzing below starts reading. Because mu is declared
    // before the lock, it still exists when the lock is released.
    auto mu = versionItemMu(vault.session(), rel);
    std::lock_guard<std::mutex> lock(*mu);
    ASSERT_TRUE(writeSnapshot(vault.session(), rel, "doc", "one", false, "").ok());
    ASSERT_TRUE(writeSnapshot(vault.session(), rel, "doc", "two", true, "named").ok());
  }
  const std::string dir = versionDir(vault.paths(), rel);
  const std::string index = ReadFile(dir + "/index.json").value();
  Fuzz({index, R"({"kind":"doc","versions":null})"}, 600, [&](const std::string& text) {
    // The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed
    // and the file closed before readIndex opens it. Truncation keeps the tail of a longer earlier
    // mutant from remaining.
    std::ofstream(dir + "/index.json", std::ios::binary | std::ios::trunc) << text;
    (void)readIndex(vault.session(), rel);
  });
  // A change can land in the gzip header, in the deflate data or in the trailing checksum and
  // length, and each place fails at a different stage of unpacking.
  const std::string blob = gzipBytes("some earlier text of a document").value();
  Fuzz({blob}, 3000, [](const std::string& gz) { (void)gunzipBytes(gz); });
}

TEST(InputFuzzTest, PackedTrees) {
  const std::string blob = PackTree({{"a/b.txt", "hello"}, {"c", std::string(100, 'x')}});
  Fuzz({blob}, 3000, [](const std::string& b) {
    // The tree is given only a pointer range and hands out views into it, so b has to outlive the
    // tree.
    Result<FileTree> tree = FileTree::FromBlob(b.data(), b.data() + b.size());
    if (!tree.ok()) return;
    tree->ForEachFile([&](std::string_view path, std::string_view data) {
      // Each file's data must lie inside the blob. A damaged offset or length could otherwise
      // yield a view outside it that goes unnoticed until somebody reads it.
      ASSERT_GE(data.data(), b.data());
      ASSERT_LE(data.data() + data.size(), b.data() + b.size());
      (void)path;
    });
    (void)tree->List("");
    (void)tree->IsDir("a");
  });
}

// Opening a PDF and reading every page every way; faults inside the
// reader must come out as errors or pdf::Abort, never as a crash.
void ReadWholePdf(const std::string& data) {
  auto r = pdf::NewReader(data);
  if (!r.ok()) return;
  // Only pdf::Abort is expected to leave these calls. An exception of another type passes this
  // handler and fails the test.
  try {
    (void)(*r)->Outline();
    // A damaged file can claim a huge number of pages, so at most 20 are read. A count of zero or
    // below skips the loop.
    int64_t n = std::min<int64_t>((*r)->NumPage(), 20);
    // Page numbers start at 1, so the loop includes n itself.
    for (int64_t i = 1; i <= n; ++i) {
      pdf::Page p = (*r)->Page(i);
      (void)p.GetTextByRow();
      (void)p.GetTextByColumn();
      (void)p.GetPlainText();
      (void)p.Content();
    }
    (void)(*r)->GetPlainText();
  } catch (const pdf::Abort&) {
  }
}

TEST(InputFuzzTest, PdfFiles) {
  using pdf::testing::OnePage;
  using pdf::testing::StreamObj;
  // The map sends code 0003 to a space. The range 0041 to 0043 has three codes but only two
  // targets: 0041 becomes a, 0042 becomes b and 0043 has no entry, so a lookup must not run past
  // the array.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <0000> <FFFF> "
      "endcodespacerange 1 beginbfchar <0003> <0020> endbfchar 1 beginbfrange <0041> <0043> [<0061> <0062>] "
      "endbfrange endcmap CMapName currentdict /CMap defineresource pop end end";
  // In the first page H is code 72, index 0 in Widths, so its width is 722. The letter i is code
  // 105, index 33, beyond the four widths given. In the second page <00030041> is two two-byte
  // codes: 3 has width 500, and 65 falls in the range 65 to 70 with width 600. Its ToUnicode
  // reference needs the cmap stream to be object 6.
  std::vector<std::string> seeds = {
      OnePage("q 1 0 0 1 0 0 cm BT /F1 12 Tf 100 700 Td (Hi) Tj [(A) -50 (B)] TJ 2 Tc T* (x) ' 1 2 (y) \" ET Q "
              "BI /W 1 /H 1 ID \x01 EI 0 0 5 5 re",
              {"<< /FirstChar 72 /LastChar 105 /Widths [722 0 0 278] /Encoding << /Differences [72 /bullet] >> >>"}),
      OnePage("BT /F1 10 Tf <00030041> Tj ET",
              {"<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R /DescendantFonts [<< /W [3 [500] 65 70 "
               "600] /DW 900 >>] >>",
               StreamObj("", cmap)}),
  };
  for (const char* f : {"latin-table.pdf", "latin-objstm.pdf", "enc-rc4-40.pdf", "enc-aes-128.pdf"}) {
    seeds.push_back(pdf::testing::Fixture(f));
  }
  Fuzz(seeds, 1500, ReadWholePdf);
}

// The PDF import's two halves on mutated files: the reader with the
// layout rebuild (and qpdf's re-save of what the reader refuses), and
// qpdf's picture walk. Nothing escapes as an exception or a crash.
TEST(InputFuzzTest, PdfImportHalves) {
  std::vector<std::string> seeds;
  for (const char* f : {"import/logo.pdf", "import/tounicode.pdf", "import/scan.pdf"}) {
    seeds.push_back(pdf::testing::Fixture(f));
  }
  // The two halves run independently on the same bytes, so a mutant refused by the text half still
  // reaches the picture half.
  Fuzz(seeds, 400, [](const std::string& data) {
    (void)extractPDFTextResilient(data);
    (void)extractPDFImages(data);
  });
}

// Word files: whole archives mutated (the archive reader under the parser),
// and the XML of their parts mutated on its own (the token reader and the
// walks of the body, relationships, numbering and styles). Whatever is read
// renders, its pictures read through the bounded archive reader.
void RenderWholeDocx(const docxDoc& doc) {
  (void)docxHasContent(doc);
  (void)docxMarkdown("f.docx", doc, [&](const std::string& rel) -> std::optional<std::string> {
    // Mutated bodies can name relationships that do not exist, so the lookup is checked before
    // use. The link is returned either way, which keeps rendering on the path that writes a
    // picture.
    auto it = doc.rels.find(rel);
    if (it != doc.rels.end()) (void)doc.mediaBytes(it->second.target, 1 << 16);
    // A bare Markdown link target cannot hold a space, so this path also exercises how the
    // renderer writes awkward targets.
    return "/attachments/2026/x y.png";
  });
}

TEST(InputFuzzTest, WordFiles) {
  using namespace docx_test;
  DocxFixture f;
  // The body combines a styled heading, list items on two levels, a link, a picture, and a table
  // whose vertical merge continues into a row holding another table. The ids used here must match
  // the relationships, numbering and styles set below, or those branches go untested.
  f.body = P(R("Title"), R"(<w:pStyle w:val="Heading1"/>)") + P(R("a", "<w:b/><w:color w:val=\"FF0000\"/>"), Num(1, 0)) +
           P(R("b") + "<w:r><w:br/><w:tab/></w:r>", Num(1, 1)) +
           P(R"(<w:hyperlink r:id="rId1">)" + R("<&> link", "<w:i/>") + "</w:hyperlink>" + Picture("rId2")) +
           Table({{P(R("c")), R"(<w:tcPr><w:gridSpan w:val="2"/><w:vMerge w:val="restart"/></w:tcPr>)" + P(R("d"))},
                  {R"(<w:tcPr><w:vMerge/></w:tcPr>)" + Table({{P(R("n"))}})}});
  // The second level's text refers to both counters, so its marker depends on the level above it
  // as well as on its own count.
  f.numbering = NumberingXml({{{"decimal", "%1."}, {"chineseCounting", "%1.%2"}}});
  f.styles = std::string("<w:styles") + kNamespaces +
             R"(><w:style w:styleId="Heading1"><w:name w:val="heading 1"/></w:style></w:styles>)";
  // The picture's target starts with a slash, which makes it a path from the root of the package,
  // while the archive entry below is named without one. Resolving it has to bridge that
  // difference.
  f.rels = Rel("rId1", "https://h.test/a b", true) + Rel("rId2", "/word/media/image1.png");
  f.media = {{"word/media/image1.png", "\x89PNG\r\n\x1a\n"}};
  std::vector<std::string> archives = {f.Build()};
  // The second archive stores its parts uncompressed. Mutations there land on the XML text itself,
  // while in the first they mostly hit compressed data.
  f.deflate = false;
  archives.push_back(f.Build());
  Fuzz(archives, 1500, [](const std::string& bytes) {
    Result<docxDoc> doc = parseDocx(bytes);
    if (doc.ok()) RenderWholeDocx(*doc);
  });

  // This model comes from the unmutated archive, so its value must be present.
  docxDoc model = parseDocx(archives[0]).value();
  Fuzz({DocumentXml(f.body)}, 3000, [&](const std::string& xml) {
    // Each mutant gets a fresh document with the relationships, numbering and styles of the intact
    // file. They are filled in before parseBody runs, and nothing one mutant adds carries over to
    // the next.
    docxDoc doc;
    doc.rels = model.rels;
    doc.numLvls = model.numLvls;
    doc.styleHeading = model.styleHeading;
    doc.zr = model.zr;
    parseBody(doc, xml);
    RenderWholeDocx(doc);
  });
  // Each text goes to all three parsers, so each one also meets well-formed XML with the wrong
  // root element.
  Fuzz({f.numbering, f.styles,
        R"(<Relationships><Relationship Id="rId1" Target="media/a.png" TargetMode="External"/></Relationships>)"},
       3000, [](const std::string& xml) {
         docxDoc doc;
         doc.rels = parseDocxRels(xml);
         doc.numLvls = parseDocxNumbering(xml);
         doc.styleHeading = parseDocxStyles(xml);
         for (const auto& [id, levels] : doc.numLvls) {
           std::map<int, int> counters;
           for (const auto& [level, def] : levels) {
             // Level 0 counts 1, level 1 counts 2 and so on, so a marker that joins several levels
             // shows different numbers. A mutant that has lost a lower level leaves that counter
             // missing, and formatting must cope with that.
             counters[level] = 1 + level;
             (void)formatListMarker(doc, id, level, counters);
           }
         }
       });
}

// The XML token reader gives the same tokens and the same verdict whatever
// pieces its text comes in (the pieces grow while a token lasts, expat is
// paused while the queue is full); spreadsheet files, whole archives and
// CSV texts in every encoding, read into cells of valid UTF-8.
// One line a token, character data joined (it may come in more tokens
// when it spans pieces), and the verdict.
std::string XmlTokenLine(XmlTokenReader& r) {
  std::string out, text;
  auto flush = [&] {
    if (!text.empty()) out += "'" + text + "\n";
    text.clear();
  };
  while (const XmlToken* t = r.Next()) {
    if (t->kind == XmlToken::kText) {
      text += t->text;
      continue;
    }
    // Pending text is written before the tag that ends it, which keeps the lines in document
    // order.
    flush();
    out += (t->kind == XmlToken::kStart ? "<" : "/") + t->name;
    for (const XmlAttr& a : t->attrs) out += " " + a.name + "=" + a.value;
    out += "\n";
  }
  flush();
  // The error is asked for only after Next has run out, because a null token stands for both the
  // end of the input and a failure.
  return out + (r.error() ? "!" : ".");
}

TEST(InputFuzzTest, XmlPiecesAndSpreadsheetFiles) {
  // The text and the comment in the second seed are far longer than a piece, so both span many of
  // them. XML forbids a double hyphen inside a comment, so that seed also checks that an error is
  // reported alike in both runs.
  const std::vector<std::string> xml_seeds = {
      R"(<?xml version="1.0"?><w:d xmlns:w="u"><!-- note --><w:p a="1" b='&amp;'>t&#x4E2D;<![CDATA[<x>]]></w:p><?pi x?></w:d>)",
      "<r>" + std::string(3000, 'x') + "<!--" + std::string(5000, '-').replace(0, 2, "ab") + "--><e/><e/></r>",
      "<!DOCTYPE a><a/>",
  };
  uint32_t step = 1;
  Fuzz(xml_seeds, 2000, [&](const std::string& xml) {
    const std::string whole = [&] {
      XmlTokenReader r(xml);
      return XmlTokenLine(r);
    }();
    size_t at = 0;
    // Unsigned arithmetic wraps, so the sequence is the same on every run. The first step is
    // 1103527590, which leaves 9 modulo 97, giving pieces of at most 10 bytes. Adding 1 keeps the
    // size between 1 and 97, since an empty piece is what the source returns at the end of the
    // text.
    step = step * 1103515245u + 12345u;
    const size_t most = 1 + step % 97;
    XmlTokenReader pieces([&](size_t max) -> Result<std::string_view> {
      const std::string_view p = std::string_view(xml).substr(at, std::min(max, most));
      at += p.size();
      return p;
    });
    EXPECT_EQ(XmlTokenLine(pieces), whole);
  });

  // A refused file is an acceptable outcome. Once tables come back, though, sheet names and cell
  // texts must be valid UTF-8 whatever the input's encoding was.
  auto cellsValid = [](const Result<std::vector<sheetTable>>& tables) {
    if (!tables.ok()) return;
    for (const sheetTable& t : *tables) {
      EXPECT_TRUE(utf8::Valid(t.Name));
      for (const sheetRow& r : t.Rows) {
        for (const sheetCell& c : r.cells) EXPECT_TRUE(utf8::Valid(c.text));
      }
    }
  };
  // The two seeds with NUL bytes pass their lengths, 10 and 8, because the string would otherwise
  // stop at the first NUL. The literal after \xFE is split because the letter a would be read as
  // another hex digit of the escape.
  Fuzz({"名称,数量\r\n苹果,3\r\n", "\xEF\xBB\xBF\"a\rb\",c\r", std::string("\xFF\xFE" "a\0,\0b\0\n\0", 10),
        std::string("a\0\0\0,\0\0\0", 8), "\xC3\xFB\xB3\xC6,\xCA\xFD\n", "caf\xE9,na\xEFve\r"},
       3000, [&](const std::string& bytes) { cellsValid(readCSV(bytes)); });

  const std::string ns = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  // The sheet is found through rId1 and its first cell through index 0 of the shared strings. Rows
  // start at 2 and cells at column B, later cells carry no reference, and one names a style
  // although the archive has no styles part.
  std::vector<ZipEntrySpec> parts = {
      {"xl/workbook.xml", "<workbook" + ns + R"(><sheets><sheet name="表" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="w" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="x/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
      {"xl/sharedStrings.xml", "<sst" + ns + "><si><t>名称</t></si><si><r><t>富</t></r><rPh><t>ふ</t></rPh></si></sst>"},
      {"xl/worksheets/sheet1.xml", "<worksheet" + ns + R"(><sheetData><row r="2"><c r="B2" t="s"><v>0</v></c>)"
                                   R"(<c t="inlineStr"><is><t>x</t></is></c><c s="1"><v>45356</v></c></row></sheetData></worksheet>)"},
  };
  std::vector<std::string> books = {MakeZip(parts)};
  for (ZipEntrySpec& e : parts) e.deflate = false;
  books.push_back(MakeZip(parts));
  Fuzz(books, 1500, [&](const std::string& bytes) { cellsValid(readXLSX(bytes)); });
}

// The raw-JSON scanner of whiteboards, mind maps, sheets and the shape
// library: its verdict agrees with nlohmann on ASCII text, and whatever it
// accepts lays out again to text it accepts, with the same tokens.
TEST(InputFuzzTest, RawJSON) {
  // The seeds include repeated members, brackets and escaped quotes inside strings, and number
  // spellings such as 1.50 and 1e2 that would change if numbers were parsed and printed again.
  const std::vector<std::string> seeds = {
      R"({"type":"excalidraw","version":2,"elements":[{"id":"a","x":1.50,"y":1e2,"points":[[0,0],[-3.25E-2,4]]}],)"
      R"("appState":{"zoom":{"value":1}},"files":{},"type":"dup"})",
      R"([{"id":"s1","elements":[],"name":"\u4e2d\"x\\"}, null, true, false, "", {}, "中"])",
      R"({"libraryItems": [], "qelBuiltinVersion": 2})",
      R"([[[[[[{"a":[[[]]]}]]]]]])",
      R"({"elements":[{"t":"}]\"[","u":"\u00e9"}],"type":"x","elements":{"a":["]"]}})",
      R"({"type":"x","elements":[{"a":1.50},"}",[]]} )",
  };
  Fuzz(seeds, 4000, [](const std::string& s) {
    const JSONKind kind = ScanJSON(s);
    // (nlohmann reads a NUL byte as the end of the input.)
    const bool ascii = std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0 && c < 0x80; });
    // Only the comparison with nlohmann is limited to ASCII. Other mutants still go through the
    // checks below.
    if (ascii) {
      EXPECT_EQ(kind != JSONKind::kInvalid, nlohmann::json::accept(s)) << s;
    }
    FindJSONMember(s, "libraryItems");
    // The save route's scan, whose deferred member the layout checks,
    // refuses exactly what the whole scan refuses.
    {
      // Results are stored in the order of these keys, so slot 1 is elements, and the final 1 in
      // the deferring call selects that same member.
      constexpr std::string_view keys[] = {"type", "elements"};
      std::optional<std::string_view> whole[2], deferred[2];
      const bool whole_ok = ScanJSONMembers(s, keys, whole);
      bool deferred_ok = ScanJSONMembersDeferring(s, keys, deferred, 1);
      // The deferring scan leaves this value unchecked, so its verdict is final only after the
      // layout has read the value. If the member is absent, nothing was deferred and the verdict
      // stands.
      if (deferred_ok && deferred[1]) {
        std::string laid_out;
        // The value already sits one level inside the root object. Its own depth limit is
        // therefore one lower, otherwise the two routes would disagree on text nested right up to
        // the limit.
        deferred_ok =
            ScanAndFormatJSON(*deferred[1], JSONLayout::kIndent, &laid_out, kMaxJSONDepth - 1) != JSONKind::kInvalid;
      }
      EXPECT_EQ(deferred_ok, whole_ok) << s;
      if (whole_ok) {
        EXPECT_EQ(deferred[1], whole[1]) << s;
      }
    }
    if (kind == JSONKind::kInvalid) {
      EXPECT_FALSE(FormatJSON(s, JSONLayout::kIndent).ok());
      return;
    }
    Result<std::string> indented = FormatJSON(s, JSONLayout::kIndent);
    Result<std::string> compact = FormatJSON(s, JSONLayout::kCompact);
    ASSERT_TRUE(indented.ok() && compact.ok()) << s;
    // Indenting must keep the kind of the root, and compacting the indented text must give the
    // same bytes as compacting the original, so only whitespace differs. An error becomes an empty
    // string, which cannot match the compact form of valid JSON.
    EXPECT_EQ(ScanJSON(*indented), kind);
    EXPECT_EQ(FormatJSON(*indented, JSONLayout::kCompact).value_or(""), *compact);
  });
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Document text and queries through the full-text tokenizer (indexing,
// querying, highlighting) and the word segmenter.
TEST(InputFuzzTest, DocumentTextInFullTextAndSegmenter) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The tokenizer must be registered on this connection before the table is created, since FTS5
  // looks it up by name at that point.
  ASSERT_TRUE(RegisterFtsTokenizer(db).ok());
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(c, tokenize='qel compounds remove_diacritics 2')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* match = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, c) VALUES(1, ?)", -1, &insert, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT highlight(t, 0, '[', ']') FROM t WHERE t MATCH ?", -1, &match, nullptr),
            SQLITE_OK);
  std::shared_ptr<const Segmenter> seg = LoadKeywordSegmenter();
  Fuzz({"我们的数据库配置在C盘，API配置文件", "2024年3月 的周报: café, naïve 数据", "𠀀𠀁 abc\xe4\xb8 ok"}, 1500,
       [&](const std::string& text) {
         // Segmentation must lose nothing: the pieces joined together equal the input byte for
         // byte, even around the incomplete character in the third seed.
         std::string joined;
         for (std::string_view w : seg->Cut(text, true)) joined.append(w);
         EXPECT_EQ(joined, text);
         (void)ExtractKeywordsWith(*seg, text);
         // The insert uses the fixed rowid 1, so the previous mutant's row has to go first or the
         // step would end in a constraint error.
         sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr);
         // SQLITE_STATIC means SQLite keeps the pointer without copying, so text must outlive the
         // step. The length is passed because mutants may contain NUL bytes.
         sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
         EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
         // A statement that has been stepped must be reset before it can be bound again for the
         // next mutant.
         sqlite3_reset(insert);
         // Quoting makes the mutant one FTS5 phrase instead of query syntax, with inner quotes
         // doubled: a"b becomes "a""b". The cut at 40 bytes may split a character, so the query
         // side sees broken UTF-8 too.
         std::string phrase = "\"";
         for (char c : text.substr(0, 40)) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
         phrase += "\"";
         sqlite3_bind_text(match, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_STATIC);
         while (sqlite3_step(match) == SQLITE_ROW) (void)sqlite3_column_text(match, 0);
         sqlite3_reset(match);
       });
  // Both statements are finalized first because sqlite3_close refuses to close a connection that
  // still has open ones.
  sqlite3_finalize(insert);
  sqlite3_finalize(match);
  sqlite3_close(db);
}

// What a provider sends back: streamed events (tool-call fragments, Gemini
// extras), whole answers and error bodies, through the decoders, the
// tool-call assembly and the Gemini replay's watcher and error unwrapping.
TEST(InputFuzzTest, ModelProviderReplies) {
  // The last two seeds nest thousands of brackets, one as the whole reply and one inside
  // extra_content, where a reader that recurses without a limit would run out of stack.
  const std::vector<std::string> seeds = {
      R"({"choices":[{"index":0,"delta":{"content":"hi","reasoning_content":"r"}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"c","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":"x"}}}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
      R"({"choices":[{"index":0,"message":{"content":"a","tool_calls":[{"id":"x","function":{"name":"n"}}]}}]})",
      R"([{"error":{"code":400,"message":"API key not valid","status":"INVALID_ARGUMENT"}}])",
      R"({"error":{"message":"m","type":"t"}})",
      std::string(5000, '[') + std::string(5000, ']'),
      "{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"extra_content\":" + std::string(3000, '[') +
          std::string(3000, ']') + "}]}}]}",
  };
  OpenAIClient gemini;
  AddGeminiReplay(gemini);
  // This reference points into the client's vector of hooks, so no hook may be added while it is
  // in use.
  const RoundTripHooks& hooks = gemini.hooks.at(0);
  // One turn serves all mutants and is passed to both the stream and the request hook, so state
  // kept for it can build up across rounds until release is called after the loop.
  auto [turn, release] = withGeminiTurn(Context::Background());
  const std::string url = "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions";
  Fuzz(seeds, 2000, [&](const std::string& s) {
    Result<ChatChunk> chunk = DecodeChatChunk(s);
    if (chunk.ok()) {
      // The list starts empty for each chunk and is shared by its choices. The second seed's
      // fragment has index 1 with nothing at index 0, so merging must handle a gap.
      std::vector<ToolCallPart> calls;
      for (const ChatDelta& d : chunk->choices) {
        for (const ToolCallPart& p : d.tool_calls) (void)MergeToolCallDelta(calls, p);
      }
    }
    (void)DecodeProviderError(400, hooks.error_body(s));
    auto observe = hooks.stream(turn, {url, "Bearer k"}, R"({"model":"m"})");
    // The mutant is framed as a server-sent event with mixed line endings. A newline inside the
    // mutant splits it into several lines, so the watcher also sees partial events.
    observe("data: " + s + "\r\n\n");
    (void)hooks.request(turn, {url, "Bearer k"},
                        R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c"},{"id":"x"}]}]})");
  });
  release();
}

}  // namespace
}  // namespace qel
