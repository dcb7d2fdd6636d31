/*
 * Checks the naming and sniffing helpers with tables of input and expected output, and
 * CreateUniqueFile against a temporary folder. The file tests close the descriptors they are
 * given, as the caller owns them, and then look at the folder to see which names were used and
 * that taken files were left alone.
 */
#include "service/documents/attachment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_support.h"

namespace qel {
namespace {

// In "a - b" the two blanks become dashes beside the one already there, which gives three. The
// input with 59 letters before the blank is cut at 60 code points, which leaves a dash at the end;
// that dash is trimmed, so 59 letters remain.
TEST(AttachmentTest, SanitizeBaseNameKeepsLettersDigitsAndDashes) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"My Report (final).v2", "My-Report-finalv2"},
      {"a - b", "a---b"},
      {"   hello    world   ", "hello-world"},
      {"!!! ... ???", ""},
      {"会议 记录", "会议-记录"},
      {"__x__", "x"},
      {"tab\there\u00a0nb", "tab-here-nb"},
      {"bad\xff"
       "byte",
       "badbyte"},
      {std::string(59, 'a') + " b" + std::string(8, 'c'), std::string(59, 'a')},
      {std::string(70, 'x'), std::string(60, 'x')},
      // Device names Windows reserves get a mark, so that the file can be
      // made there too.
      {"con", "con_"},
      {"NUL.", "NUL_"},
      {"LPT1", "LPT1_"},
      {"con tent", "con-tent"},
      {"COM10", "COM10"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeBaseName(c.in), c.want) << c.in;
}

// Only the last extension goes, and the dot left in "report.tar" is then dropped as a character.
// Generic names match whole and without regard to case, so "BLOB" falls back while "untitled-2"
// stays.
TEST(AttachmentTest, ReadableBaseNameFallsBackForGenericOrEmptyNames) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"IMG_2041.JPG", "IMG_2041"},
      {"image.png", "FB"},
      {"Screenshot.png", "FB"},
      {"Untitled.png", "FB"},
      {"BLOB", "FB"},
      {"未命名.jpg", "FB"},
      {"untitled-2.png", "untitled-2"},
      {"image (1).png", "image-1"},
      {"report.tar.gz", "reporttar"},
      {"!!!.pdf", "FB"},
      {"", "FB"},
      {"//", "FB"},
      {"C:\\Users\\me\\会议 记录.docx", "会议-记录"},
      {"dir/sub/photo.jpeg", "photo"},
      {"a.b/", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadableBaseName(c.in, "FB"), c.want) << c.in;
  EXPECT_EQ(ReadableBaseName("pasted.png", "pasted-20260101-120000"), "pasted-20260101-120000");
}

// A RIFF file counts as an image only when WEBP follows the four size bytes; a PNG signature cut
// short counts as nothing.
TEST(AttachmentTest, ImageTypesAreSniffedFromTheFirstBytes) {
  const struct {
    std::string head, ext;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", ".png"},
      {"\xFF\xD8\xFF\xE0", ".jpg"},
      {"GIF87a..", ".gif"},
      {"GIF89a..", ".gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", ".webp"},
      {"RIFF\x01\x02\x03\x04WAVEfmt ", ""},
      {"BM....", ".bmp"},
      {"\x89PNG", ""},
      {"<svg xmlns=", ""},
      {"hello", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageExtByMIME(c.head), c.ext) << c.head;
}

TEST(AttachmentTest, CreateUniqueFileTakesTheFirstFreeNameExclusively) {
  ScopedTempDir dir;
  for (const char* taken : {"photo.png", "photo-1.png", "photo-3.png"}) std::ofstream(dir.Sub(taken)) << "old";
  Result<UniqueFile> f = CreateUniqueFile(dir.path(), "photo", ".png");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->name, "photo-2.png");
  ASSERT_EQ(::write(f->fd, "new", 3), 3);
  ::close(f->fd);
  struct stat st;
  ASSERT_EQ(::stat(dir.Sub("photo-2.png").c_str(), &st), 0);
  // Group and other write bits are masked out of both sides; 0644 has neither, so 0644 is still
  // the value expected.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644 & ~0022);
  std::ifstream three(dir.Sub("photo-3.png"));
  std::string old;
  three >> old;
  EXPECT_EQ(old, "old");

  // photo-2.png is now taken as well, so the search passes -1, -2 and -3 and stops at -4.
  Result<UniqueFile> next = CreateUniqueFile(dir.path(), "photo", ".png");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->name, "photo-4.png");
  ::close(next->fd);
}

TEST(AttachmentTest, CreateUniqueFileFailsAtOnceWithoutTheFolder) {
  ScopedTempDir dir;
  Result<UniqueFile> f = CreateUniqueFile(dir.Sub("missing"), "a", ".pdf");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("no such file or directory"), std::string::npos) << f.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace qel
