/*
 * Runs the Word import on small .docx files built in memory and compares the saved Markdown, the
 * stored pictures and the failure list with exact texts. Most cases go through the fixture's
 * Import, which calls ImportWord on a test vault; one drives docxImageSaver directly, and the last
 * one reads files committed with the tests. GoogleTest builds a new fixture object for each test,
 * but imports inside one test share its vault, which the tests about repeated imports rely on.
 */
#include "service/import/word.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/fileio.h"
#include "service/import/docx_test_support.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// The PNG signature. Tests append different tails to it where they need pictures with different
// contents, since equal bytes are stored only once.
const std::string kPngHead = "\x89PNG\r\n\x1a\n";

class WordImportTest : public ::testing::Test {
 protected:
  // The import refuses a target folder that does not exist, so the inbox has to be there first.
  WordImportTest() { fs::create_directories(vault_.Full("personal/post/inbox")); }

  // The file name matters to the expected texts: it gives the document's heading, its path and the
  // base of the picture names.
  Result<ImportResult> Import(const std::string& bytes, const std::string& name = "报告.docx") {
    return ImportWord(Context::Background(), vault_.session(), name, "personal/post/inbox", "", bytes);
  }
  // An unreadable document reads as "?", so the comparison fails and shows it instead of ending
  // the test run.
  std::string Doc(const ImportResult& r) { return ReadFile(vault_.Full(r.doc_path)).value_or("?"); }
  // The stored pictures, by file name.
  std::vector<std::string> Pictures() {
    std::vector<std::string> out;
    const fs::path dir = vault_.paths().AttachmentsDir;
    // Without this check the directory iterator would throw on a missing folder; no folder simply
    // means no pictures.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // One line per failure, so that a single comparison checks the entries, their number and their
  // order.
  static std::string Failures(const ImportResult& r) {
    std::string out;
    for (const ImportFailure& f : r.failures) out += f.url + ": " + f.reason + "\n";
    return out;
  }

  TestVault vault_{"qel_word_import"};
};

TEST_F(WordImportTest, RefusedFiles) {
  using namespace docx_test;
  DocxFixture empty;
  // Three kinds of blank paragraph: one without a run, one with only spaces and a tab as text, and
  // one with a break and a tab element.
  empty.body = P("") + P(R(" \t ")) + P("<w:r><w:br/><w:tab/></w:r>");
  DocxFixture text;
  text.body = P(R("x"));
  DocxFixture huge;  // one text of 51 MiB: the body is cut inside it
  huge.body = P(R(std::string(51 << 20, 'a')));
  // The only text is an entity that the DOCTYPE declares, so importing "x" or calling the document
  // empty would both miss the expected refusal.
  const std::string doctype =
      MakeZip({{"word/document.xml", std::string("<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e \"x\">]><w:document") +
                                         kNamespaces + "><w:body>" + P(R("&e;")) + "</w:body></w:document>"}});
  // The bare ZIP header passes ImportWord's signature check and fails in the parser, while the
  // other ZIP opens but lacks the body part. "personal/postbox" begins with the letters of
  // "personal/post", which a plain prefix comparison would accept; paired with bytes that are no
  // .docx, it also shows that the folder is checked first.
  struct Case {
    const char* name;
    std::string bytes;
    std::string dst;
    std::string error;
  } cases[] = {
      {"a DOCTYPE", doctype, "personal/post/inbox", "文件含有 DOCTYPE 声明，出于安全考虑不予导入"},
      {"a body over 50 MiB with nothing before the cut", huge.Build(), "personal/post/inbox",
       "文档正文（word/document.xml）解压后超过 50MB 上限，无法导入"},
      {"an old .doc under a .docx name", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 rest of an OLE file", "personal/post/inbox",
       "检测到 Word 97-2003 旧格式（.doc），请用 Word/WPS 另存为 .docx 后再导入"},
      {"a text file", "just some text", "personal/post/inbox", "不是有效的 .docx 文件"},
      {"a ZIP header only", "PK\x03\x04", "personal/post/inbox", "不是有效的 .docx 文件（无法作为 zip 打开）"},
      {"another ZIP", MakeZip({{"content.xml", "<a/>"}}), "personal/post/inbox",
       "不是有效的 .docx 文件（缺少 word/document.xml）"},
      {"breaks and tabs are no content", empty.Build(), "personal/post/inbox", "未提取到任何内容（文档可能为空）"},
      {"the target first", "just some text", "personal/postbox", "导入目标必须位于 personal/post 下"},
      {"a missing folder", text.Build(), "personal/post/none", "目标目录不存在: personal/post/none"},
  };
  for (const Case& c : cases) {
    Result<ImportResult> got = ImportWord(Context::Background(), vault_.session(), "a.docx", c.dst, "", c.bytes);
    // Stops here if an import succeeds, since the next line needs an error to read.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // All the cases share the name a.docx, so one look after the loop covers every one that aims at
  // the inbox.
  EXPECT_FALSE(fs::exists(vault_.Full("personal/post/inbox/a.md")));
}

// A body cut at its 50 MiB keeps what came before the cut, and the reply
// says that it was cut.
TEST_F(WordImportTest, ABodyCutAtItsLimitIsListed) {
  using namespace docx_test;
  DocxFixture f;
  // The first paragraph ends well before the limit; the second, 51 MiB long, crosses it. The
  // expected document has nothing of the second, so a paragraph the cut falls into is dropped
  // whole.
  f.body = P(R("kept")) + P(R(std::string(51 << 20, 'a')));
  Result<ImportResult> r = Import(f.Build(), "cut.docx");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->action, "created");
  EXPECT_EQ(Failures(*r), "word/document.xml: 文档正文解压后超过 50MB 上限，只导入了前面的部分\n");
  EXPECT_EQ(Doc(*r), "# cut\n\nkept\n");
}

// Footnotes and endnotes become Markdown footnotes, numbered in the order
// of their first reference whichever kind they are; a note's links and
// pictures are its own part's; a document whose only text is a note is
// imported; page headers and footers that hold text and the comments are
// listed as left out, an empty header is not.
TEST_F(WordImportTest, NotesKeptAndWhatIsLeftOutListed) {
  using namespace docx_test;
  // Wraps the given notes in a notes part that starts with the two separator entries such parts
  // usually carry. The text "sep" would show up in the Markdown if an entry with such a type were
  // taken for a real note.
  const auto notes = [](const char* kind, const std::string& notes) {
    return std::string("<w:") + kind + "s" + kNamespaces + "><w:" + kind + " w:type=\"separator\" w:id=\"-1\">" +
           P("<w:r><w:separator/></w:r>") + "</w:" + kind + "><w:" + kind + " w:type=\"continuationSeparator\" w:id=\"0\">" +
           P(R("sep")) + "</w:" + kind + ">" + notes + "</w:" + kind + "s>";
  };
  const auto note = [](const char* kind, const char* id, const std::string& content) {
    return std::string("<w:") + kind + " w:id=\"" + id + "\">" + content + "</w:" + kind + ">";
  };
  const auto ref = [](const char* kind, const char* id) {
    return std::string("<w:r><w:") + kind + "Reference w:id=\"" + id + "\"/></w:r>";
  };
  // The note's own number mark inside its text; the expected Markdown has no trace of it, as the
  // "[^n]:" label takes its place.
  const std::string mark = "<w:r><w:footnoteRef/></w:r>";
  DocxFixture f;
  // Numbers follow the first reference: endnote 1 becomes [^1], footnote 2 becomes [^2] and keeps
  // it when used again, and footnote 4 in the table cell becomes [^3]. Footnote 3 is blank, so its
  // reference vanishes and uses up no number. The comment references 0 and 1 make the count of 2
  // in the failures.
  f.body = P(R("Claim") + ref("endnote", "1") + R(" and more") + ref("footnote", "2")) +
           P(R("Again") + ref("footnote", "2") + ref("footnote", "3")) +
           Table({{P(R("cell") + ref("footnote", "4"))}}) +
           P(R("noted") + "<w:commentRangeStart w:id=\"0\"/>" + "<w:r><w:commentReference w:id=\"0\"/></w:r>") +
           P("<w:r><w:commentReference w:id=\"1\"/></w:r>",
             "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"rH1\"/>"
             "<w:footerReference w:type=\"default\" r:id=\"rF1\"/></w:sectPr>") +
           "<w:headerReference w:type=\"first\" r:id=\"rH2\"/><w:headerReference w:type=\"even\" r:id=\"rH1\"/>";
  // rH1 is referenced twice, as default and as even header, yet is expected once in the failures;
  // rH2 leads to the header without text and is expected not at all.
  f.rels = Rel("rH1", "header1.xml") + Rel("rH2", "header2.xml") + Rel("rF1", "footer1.xml");
  // rId1 and rId2 are defined in the footnotes' own relationships and not in f.rels, so the link
  // and the picture come out right only if they are looked up there.
  f.media = {
      {"word/footnotes.xml",
       notes("footnote", note("footnote", "2", P(mark + R(" See ") + "<w:hyperlink r:id=\"rId1\">" + R("the site") +
                                                  "</w:hyperlink>" + R(".")) +
                                                P(R("# Second paragraph") + "<w:r><w:br/></w:r>" + R("next line"))) +
                             note("footnote", "3", P(mark + R("  "))) +
                             note("footnote", "4", P(mark + Picture("rId2"))))},
      {"word/_rels/footnotes.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
           Rel("rId1", "https://notes.test/", true) + Rel("rId2", "media/n.png") + "</Relationships>"},
      {"word/media/n.png", kPngHead + std::string(32, '\0')},
      {"word/endnotes.xml", notes("endnote", note("endnote", "1", P(mark + R("The end note.", "<w:i/>"))))},
      {"word/header1.xml", std::string("<w:hdr") + kNamespaces + ">" + P(R("Company confidential")) + "</w:hdr>"},
      {"word/header2.xml", std::string("<w:hdr") + kNamespaces + ">" + P("") + "</w:hdr>"},
      {"word/footer1.xml", std::string("<w:ftr") + kNamespaces + ">" + P(R("Page ") + R("1")) + "</w:ftr>"},
  };
  Result<ImportResult> r = Import(f.Build(), "notes.docx");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string year = ImportStampNow().year;
  // The note's second paragraph is indented by four spaces, which keeps it inside the footnote in
  // Markdown. Its leading "#" is escaped so that it does not become a heading, and the break
  // inside it becomes two trailing spaces.
  EXPECT_EQ(Doc(*r), "# notes\n\nClaim[^1] and more[^2]\n\nAgain[^2]\n\n| cell[^3] |\n| --- |\n\nnoted\n\n"
                     "[^1]: *The end note*.\n\n"
                     "[^2]: See [the site](https://notes.test/).\n\n    \\# Second paragraph  \n    next line\n\n"
                     "[^3]: ![](/attachments/" + year + "/notes-1.png)\n");
  // A picture inside a note is stored and counted like one of the body.
  EXPECT_EQ(r->images, 1);
  EXPECT_EQ(Failures(*r),
            "word/header1.xml: 页眉中的文字未导入\nword/footer1.xml: 页脚中的文字未导入\nword/comments.xml: 2 条批注未导入\n");

  DocxFixture only;
  // The body holds nothing but the reference, so docxHasContent has to follow it into the note to
  // find the text.
  only.body = P(ref("footnote", "1"));
  only.media = {{"word/footnotes.xml", notes("footnote", note("footnote", "1", P(mark + R("Only here."))))}};
  r = Import(only.Build(), "only-note.docx");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Doc(*r), "# only-note\n\n[^1]\n\n[^1]: Only here.\n");
  EXPECT_EQ(Failures(*r), "");

  // A reference to a note that is blank or missing is no content.
  only.body = P(ref("footnote", "5") + ref("endnote", "1"));
  r = Import(only.Build(), "blank-note.docx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "未提取到任何内容（文档可能为空）");
}

// An import whose request has gone stops and writes nothing.
TEST_F(WordImportTest, StopsWhenItsRequestEnds) {
  using namespace docx_test;
  // File and folder are both valid, which leaves the cancelled context as the only reason to stop.
  DocxFixture f;
  f.body = P(R("text"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Result<ImportResult> r = ImportWord(ctx, vault_.session(), "gone.docx", "personal/post/inbox", "", f.Build());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsError(r.error(), ErrCanceled()));
  EXPECT_FALSE(fs::exists(vault_.Full("personal/post/inbox/gone.md")));
}

// Every way a picture can go: stored once however often it is used or
// whatever its target, a remote one kept as a reference, the others left out
// and listed with their reasons.
TEST_F(WordImportTest, PicturesStoredOnceOrListed) {
  using namespace docx_test;
  // rId1 is used three times, and rId2 has the same bytes under another target. rId3 is a web
  // address, rId4 is external but a file: address, and rId5 has no relationship at all. rId8 has
  // an absolute target, and rId9 points to a part that is not in the archive.
  DocxFixture f;
  f.body = P(R("图") + Picture("rId1") + Picture("rId1")) + Table({{P(Picture("rId1")), P(Picture("rId2"))}}) +
           P(Picture("rId3") + Picture("rId4") + Picture("rId5") + Picture("rId6") + Picture("rId7") +
             Picture("rId8") + Picture("rId9"));
  f.rels = Rel("rId1", "media/image1.png") + Rel("rId2", "media/copy.png") +
           Rel("rId3", "https://h.test/remote.png", true) + Rel("rId4", "file:///C:/x.png", true) +
           Rel("rId6", "media/image6.wmf") + Rel("rId7", "media/big.png") + Rel("rId8", "/word/media/photo.jpg") +
           Rel("rId9", "media/gone.png");
  // big.png is set to 11 MiB, one more than a single picture may have.
  f.media = {{"word/media/image1.png", kPngHead + "one"},
             {"word/media/copy.png", kPngHead + "one"},
             {"word/media/image6.wmf", "\xD7\xCD\xC6\x9A wmf"},
             {"word/media/big.png", kPngHead, true, size_t{11} << 20},
             {"word/media/photo.jpg", "\xFF\xD8\xFF\xE0 jpeg", false}};
  Result<ImportResult> r = Import(f.Build());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->doc_path, "personal/post/inbox/报告.md");
  EXPECT_EQ(r->action, "created");
  // Only two are stored: the bytes shared by rId1 and rId2, and the photo. The remote picture
  // stays a reference and is not counted.
  EXPECT_EQ(r->images, 2);
  EXPECT_EQ(r->files, 0);
  // In the order the renderer meets them. rId5 is listed by its id because there is no target to
  // take a name from.
  EXPECT_EQ(Failures(*r),
            "x.png: 外部图片引用无法读取\n"
            "rId5: 图片引用无法解析\n"
            "image6.wmf: 不支持的图片格式（如 wmf/emf），已跳过\n"
            "big.png: 图片超过单张大小上限，已跳过\n"
            "gone.png: 读取内嵌图片失败\n");
  const ImportStamp stamp = ImportStampNow();
  const std::string one = "/attachments/" + stamp.year + "/报告-1.png";
  // The photo is number 2 although other pictures were tried before it, because those left out
  // take no number.
  EXPECT_EQ(Doc(*r), "# 报告\n\n图![](" + one + ")![](" + one + ")\n\n| ![](" + one + ") | ![](" + one +
                         ") |\n| --- | --- |\n\n![](https://h.test/remote.png)![](/attachments/" + stamp.year +
                         "/报告-2.jpg)\n");
  EXPECT_EQ(Pictures(), (std::vector<std::string>{"报告-1.png", "报告-2.jpg"}));
}

TEST_F(WordImportTest, AtMost300Pictures) {
  using namespace docx_test;
  // Durability is not under test here: skip the flushes.
  FileSystem fast = DefaultFileSystem();
  fast.fsync = [](int) { return 0; };
  fast.fsync_dir = [](const std::string&) { return 0; };
  // The override holds while `use` lives, here to the end of the test; operations other than the
  // two flushes stay the default ones.
  ScopedFileSystemOverride use(fast);
  DocxFixture f;
  // One more than kMaxWordImages. Each picture has its index in its bytes, since identical ones
  // would be stored once and never reach the limit.
  for (int i = 1; i <= 301; ++i) {
    const std::string id = "rId" + std::to_string(i);
    f.body += P(Picture(id));
    f.rels += Rel(id, "media/p" + std::to_string(i) + ".png");
    f.media.push_back({"word/media/p" + std::to_string(i) + ".png", kPngHead + std::to_string(i), false});
  }
  Result<ImportResult> r = Import(f.Build(), "many.docx");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->images, 300);
  // Pictures 1 to 300 are met with counts of 0 to 299 and pass; the last one meets a count of 300
  // and is refused.
  EXPECT_EQ(Failures(*r), "p301.png: 图片数量或总体积超出上限，已跳过\n");
  EXPECT_EQ(Pictures().size(), 300u);
}

TEST_F(WordImportTest, AgainIsUnchangedOrUpdated) {
  using namespace docx_test;
  DocxFixture text;
  text.body = P(R("same"));
  Result<ImportResult> first = Import(text.Build(), "again.docx");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->action, "created");
  // The same bytes under the same name render to the same text, so the save has nothing to write
  // and the path stays as it was.
  Result<ImportResult> second = Import(text.Build(), "again.docx");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->action, "unchanged");
  EXPECT_EQ(second->doc_path, first->doc_path);
  EXPECT_TRUE(second->failures.empty());

  // With a picture, the second import stores it under a new name.
  DocxFixture pic;
  pic.body = P(Picture("rId1"));
  pic.rels = Rel("rId1", "media/a.png");
  pic.media = {{"word/media/a.png", kPngHead}};
  // A failed import turns into an empty result here, so its action does not match and the test
  // stops.
  ASSERT_EQ(Import(pic.Build(), "pic.docx").value_or({}).action, "created");
  Result<ImportResult> updated = Import(pic.Build(), "pic.docx");
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->action, "updated");
  EXPECT_EQ(updated->images, 1);
  // Stored bytes are remembered only within one import's saver, so the second import stores the
  // picture again. The name pic-1 is taken by then, hence pic-1-1, and the changed reference is
  // what makes the document "updated".
  EXPECT_EQ(Doc(*updated), "# pic\n\n![](/attachments/" + ImportStampNow().year + "/pic-1-1.png)\n");
}

// A picture that fails for another cause than its type says so.
TEST_F(WordImportTest, FullDiskIsNotCalledAFormat) {
  using namespace docx_test;
  FileSystem full = DefaultFileSystem();
  // Only writing fails, with a negative errno as its result; everything else works as usual.
  full.write = [](int, const void*, size_t) -> ssize_t { return -ENOSPC; };
  DocxFixture f;
  f.body = P(R("x") + Picture("rId1"));
  f.rels = Rel("rId1", "media/a.png");
  f.media = {{"word/media/a.png", kPngHead}};
  const std::string bytes = f.Build();
  docxDoc doc = parseDocx(bytes).value();
  // Used directly rather than through ImportWord, whose own document write would fail on the full
  // disk too and hide the picture's reason.
  docxImageSaver saver(vault_.session(), doc, "a", ImportStampNow());
  {
    ScopedFileSystemOverride use(full);
    EXPECT_EQ(saver.save("rId1"), std::nullopt);
    EXPECT_EQ(saver.save("rId1"), std::nullopt);  // asked again: listed once
  }
  ASSERT_EQ(saver.failures().size(), 1u);
  EXPECT_EQ(saver.failures()[0].url, "a.png");
  // The exact text of the cause is left open: it only has to be there and must not be the one
  // about formats.
  EXPECT_NE(saver.failures()[0].reason, "不支持的图片格式（如 wmf/emf），已跳过");
  EXPECT_FALSE(saver.failures()[0].reason.empty());
  // A failed save does not raise the count.
  EXPECT_EQ(saver.saved(), 0);
}

// Files that LibreOffice and python-docx wrote (tests/fixtures/word/make.sh)
// import to the Markdown committed beside them, read by eye once; the
// stored pictures' year is written "YYYY" there. QEL_UPDATE_FIXTURES=1
// writes the Markdown again after a change of the fixtures.
TEST_F(WordImportTest, FilesOfRealWriters) {
  const std::string dir = std::string(QEL_SOURCE_DIR) + "/tests/fixtures/word/";
  const std::string year = "/attachments/" + ImportStampNow().year + "/";
  struct Case {
    const char* name;
    int images;
    std::string failures;
  } cases[] = {
      // LibreOffice writes its pictures again, the EMF one as WMF.
      {"word-libreoffice", 1, "image2.wmf: 不支持的图片格式（如 wmf/emf），已跳过\n"},
      {"word-python", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads with a limit of 1 MiB, ample for fixtures meant to stay small.
    Result<std::string> bytes = ReadFile(dir + c.name + ".docx", size_t{1} << 20);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    Result<ImportResult> r = Import(*bytes, std::string(c.name) + ".docx");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->images, c.images);
    EXPECT_EQ(Failures(*r), c.failures);
    std::string got = Doc(*r);
    // Each search resumes where the replacement was put. "YYYY" cannot match a year in digits, so
    // the loop moves on and ends.
    for (size_t at = got.find(year); at != std::string::npos; at = got.find(year, at)) {
      got.replace(at, year.size(), "/attachments/YYYY/");
    }
    const std::string want_path = dir + c.name + ".md";
    // The rewrite comes before the comparison, so an updating run compares the text with what it
    // has just written.
    if (std::getenv("QEL_UPDATE_FIXTURES") != nullptr) {
      ASSERT_FALSE(WriteFileAtomic(want_path, got));
    }
    // A missing file is replaced by a text with its path, so the failed comparison names what to
    // create.
    EXPECT_EQ(got, ReadFile(want_path).value_or("(missing " + want_path + ")"));
  }
}

}  // namespace
}  // namespace qel
