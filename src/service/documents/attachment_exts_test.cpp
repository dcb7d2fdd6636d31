/*
 * Checks the extension list with accepted names in mixed case and with near misses.
 */
#include "service/documents/attachment_exts.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(AttachmentExtsTest, TheAllowedSetIgnoresCase) {
  for (const char* ok : {".pdf", ".PDF", ".Docx", ".m4a", ".7z", ".md"}) EXPECT_TRUE(IsAllowedAttachmentExt(ok)) << ok;
  // The dot is required and the match is whole: "pdf" and ".pdf.exe" both fail.
  for (const char* no : {"pdf", ".html", ".svg", ".exe", ".js", "", ".pdf.exe", ".markdown"}) {
    EXPECT_FALSE(IsAllowedAttachmentExt(no)) << no;
  }
}

}  // namespace
}  // namespace qel
