/*
 * Checks the Markdown import at two levels: the text scans on plain strings, and the whole import
 * against a test vault on disk. The scans are tested by exact output and then with fuzzed input.
 * The import test uses a text without remote references, so no test here needs the network.
 */
#include "service/import/markdown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/fileio.h"
#include "common/fuzz_test_support.h"
#include "service/import/outbound.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

// Invisible in an editor, so the expected texts spell it by name.
const std::string kZWSP = "\u200B";

// An empty item loses its trailing blanks and "\r", while an item with text keeps its "\r", since
// only a blank is inserted. The number 1234567890 has ten digits, one more than a list marker may
// have, so that line stays.
TEST(MarkdownImportTest, TaskItems) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"- [ ]", "- [ ] " + kZWSP},
      {"- [x]   \r", "- [x] " + kZWSP},
      {"  * [X]", "  * [X] " + kZWSP},
      {"1. [ ]do", "1. [ ] do"},
      {"12) [x]done\r", "12) [x] done\r"},
      {"+ [ ]\tkept", "+ [ ]\tkept"},
      {"- [ ] fine", "- [ ] fine"},
      {"-[ ]no space after the marker", "-[ ]no space after the marker"},
      {"1234567890. [ ]x", "1234567890. [ ]x"},
      {"text [ ]x", "text [ ]x"},
      // Inside a ``` fence nothing changes; the fence lines themselves stay.
      {"```\n- [ ]\n- [x]a\n```\n- [ ]", "```\n- [ ]\n- [x]a\n```\n- [ ] " + kZWSP},
      {"  ```md\n- [ ]\n  ```\n- [x]a", "  ```md\n- [ ]\n  ```\n- [x] a"},
      // Fences of ~~~ are not recognised.
      {"~~~\n- [ ]\n~~~", "~~~\n- [ ] " + kZWSP + "\n~~~"},
      {"no boxes\n- item\n", "no boxes\n- item\n"},
      {"- [ ]\n", "- [ ] " + kZWSP + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeTaskItems(c.in), c.want) << c.in;
}

// Flattens the references to one line each, so that order, kind, address and name are compared in
// a single string.
std::string Refs(std::string_view text) {
  std::string out;
  for (const assetRef& r : collectAssetRefs(text)) {
    out += (r.isImage ? "img " : "file ") + r.url + " [" + r.name + "]\n";
  }
  return out;
}

// The report link stands first in the text but comes out after the images. logo.png occurs three
// times and is listed once, with the trimmed name of its first occurrence. Left out are a link
// without an allowed extension, an address in capitals, local targets, HTML tags, autolinks, bare
// addresses and reference definitions. The fenced picture is collected.
TEST(MarkdownImportTest, CollectsRemoteImagesThenAllowedFiles) {
  const std::string text =
      "[Q3 report](https://h.test/report.pdf?x=1) and ![ Logo ](http://h.test/logo.png \"The logo\")\n"
      "![again](http://h.test/logo.png) [as a link](http://h.test/logo.png)\n"
      "![](<https://h.test/a b.png>) ![](https://h.test/a_(1).png) [(v2)](https://h.test/notes_(v2).md)\n"
      "[tool](https://h.test/setup.exe) [page](https://h.test/about) [UP](HTTPS://h.test/UP.pdf)\n"
      "![local](/attachments/2025/x.png) ![rel](img/x.png) [mail](mailto:a@h.test)\n"
      "<img src=\"https://h.test/tag.png\"> <https://h.test/auto.pdf> https://h.test/bare.pdf\n"
      "[ref][1]\n\n[1]: https://h.test/defined.pdf\n"
      "```\n![fenced](https://h.test/fenced.png)\n```\n";
  EXPECT_EQ(Refs(text),
            "img http://h.test/logo.png [Logo]\n"
            "img https://h.test/a b.png []\n"
            "img https://h.test/a_(1).png []\n"
            "img https://h.test/fenced.png [fenced]\n"
            "file https://h.test/report.pdf?x=1 [Q3 report]\n"
            "file https://h.test/notes_(v2).md [(v2)]\n");
  EXPECT_EQ(Refs("no references at all"), "");
}

// The address must match in full: report.pdf is mapped, but report.pdf#p2 is another address and
// stays. Text next to a reference, such as the "." or "!" after it, must survive.
TEST(MarkdownImportTest, RewritesStoredReferencesOnly) {
  const std::map<std::string, std::string> local = {
      {"http://h.test/logo.png", "/attachments/2025/Logo.png"},
      {"https://h.test/a_(1).png", "/attachments/2025/img-1.png"},
      {"https://h.test/report.pdf", "/attachments/files/2025/Q3-report.pdf"},
  };
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"![Logo](http://h.test/logo.png \"The logo\")", "![Logo](/attachments/2025/Logo.png)"},
      {"![Logo]( <http://h.test/logo.png> )", "![Logo](/attachments/2025/Logo.png)"},
      {"![](https://h.test/a_(1).png).", "![](/attachments/2025/img-1.png)."},
      {"see [it](http://h.test/logo.png)!", "see [it](/attachments/2025/Logo.png)!"},
      {"[Q3 report](https://h.test/report.pdf 'r') [x](https://h.test/report.pdf#p2)",
       "[Q3 report](/attachments/files/2025/Q3-report.pdf) [x](https://h.test/report.pdf#p2)"},
      {"![failed](http://h.test/missing.png)", "![failed](http://h.test/missing.png)"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewriteRefs(c.in, local), c.want) << c.in;
  // An empty map returns the text before any pattern runs.
  EXPECT_EQ(rewriteRefs("![x](http://h.test/logo.png)", {}), "![x](http://h.test/logo.png)");
}

// The text of an upload is outside input: the scans never crash, task
// items settle after one pass, and a rewrite touches only what it maps.
TEST(MarkdownImportTest, FuzzedTexts) {
  Fuzz({"- [ ]\n```\n- [x]a\n```\n1. [X]b\r\n",
        "![a](http://h/a_(1).png \"t\") [r](https://h/r.pdf?x) ![](<https://h/b c.png>)",
        "[x](http://h/(a)(b).zip) ![y](https://[::1]:80/y.png) [z](http://h/z.md#(f))"},
       3000, [](const std::string& text) {
         const std::string once = normalizeTaskItems(text);
         // A second pass must find nothing to do: the blank added after a box, or the blank and
         // U+200B, may not be added again.
         EXPECT_EQ(normalizeTaskItems(once), once);
         std::map<std::string, std::string> local;
         for (const assetRef& r : collectAssetRefs(text)) {
           (void)guardSSRF(r.url);
           (void)attachmentExtOf(r.url);
           // Maps every address collected, so the rewrite below really replaces references in the
           // fuzzed text.
           local[r.url] = "/attachments/2025/x.png";
         }
         EXPECT_EQ(rewriteRefs(text, {}), text);
         (void)rewriteRefs(text, local);
       });
}

// Without remote references nothing is downloaded; the text is imported
// with its task items tidied, and importing it again changes nothing.
TEST(MarkdownImportTest, ImportsTextWithoutRemoteAssets) {
  TestVault vault("qel_import_md");
  // Only the parent folder is made here; "week 1" is left for the import to create.
  std::filesystem::create_directories(vault.Full("personal/post/inbox"));
  // The extension .markdown is replaced: the document is stored as Plan.md.
  Result<ImportResult> first = ImportMarkdown(vault.session(), "Plan.markdown", "personal/post/inbox", "week 1",
                                              "# Plan\n- [ ]\n![local](/attachments/2025/a.png)\n");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->doc_path, "personal/post/inbox/week 1/Plan.md");
  EXPECT_EQ(first->action, "created");
  EXPECT_EQ(first->images + first->files, 0);
  EXPECT_TRUE(first->failures.empty());
  // Read back from disk, so this covers the written file and not just the reply. The local picture
  // reference is untouched.
  EXPECT_EQ(*ReadFile(vault.Full(first->doc_path)), "# Plan\n- [ ] " + kZWSP + "\n![local](/attachments/2025/a.png)\n");

  // Both upload names give the title Plan and so the same path. The raw text is tidied again
  // before it is compared with the stored document, hence "unchanged".
  Result<ImportResult> again = ImportMarkdown(vault.session(), "Plan.md", "personal/post/inbox", "week 1",
                                              "# Plan\n- [ ]\n![local](/attachments/2025/a.png)\n");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->action, "unchanged");
  EXPECT_EQ(again->doc_path, first->doc_path);

  // "personal/postbox" begins with the characters of "personal/post" but is a different folder, so
  // a bare prefix comparison would wrongly let it through.
  Result<ImportResult> bad = ImportMarkdown(vault.session(), "Plan.md", "personal/postbox", "", "# x\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "导入目标必须位于 personal/post 下");
}

}  // namespace
}  // namespace qel
