/*
 * Exercises the way from an attachment URL to the parts of a model request, on files written into
 * a test vault. One test asks for single files and compares the exact error of each refusal, one
 * feeds generated pictures straight to the shrinking step, and one sends a list of URLs through
 * the whole chain under a small budget. Log lines are captured where the code reports what it did
 * or left out.
 */
#include "service/documents/model_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/image_codec.h"
#include "common/image_test_support.h"
#include "common/logger.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class ChatImagesTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full("personal/attachments/" + rel);
    fs::create_directories(p.parent_path());
    // Binary mode keeps the byte count exact on platforms that translate line ends, which the size
    // limits need. The temporary stream closes at the end of the statement, so the file is
    // complete on return.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  const VaultSession& session() { return vault_.session(); }
  TestVault vault_;
};

TEST_F(ChatImagesTest, FileBytesOfAttachmentURLs) {
  // The content is no PNG, yet the type must come out as image/png, since it is taken from the
  // extension, whatever its case.
  Put("2025/a.PNG", "png bytes");
  Put("2025/empty.png", "");
  // Exactly the limit is accepted and one byte more is refused.
  Put("2025/max.jpg", std::string(kMaxChatImageBytes, 'x'));
  Put("2025/over.jpg", std::string(kMaxChatImageBytes + 1, 'x'));
  // The folder has a picture's extension so that it gets past the type check and reaches the size
  // error.
  fs::create_directories(vault_.Full("personal/attachments/dir.png"));
  std::ofstream(vault_.Full("personal/secret.png")) << "secret";
  fs::create_symlink(vault_.Full("personal/secret.png"), vault_.Full("personal/attachments/2025/link.png"));
  fs::create_directories(vault_.Full("personal/attachments/files"));
  std::ofstream(vault_.Full("personal/attachments/files/in.gif")) << "gif";
  fs::create_symlink(vault_.Full("personal/attachments/files/in.gif"), vault_.Full("personal/attachments/2025/in.gif"));

  Result<ImageFile> ok = imageFileBytes(session(), "/attachments/2025/a.PNG?v=2");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->bytes, "png bytes");
  EXPECT_EQ(ok->mime, "image/png");
  EXPECT_TRUE(imageFileBytes(session(), "/attachments/2025/max.jpg").ok());
  Result<ImageFile> linked = imageFileBytes(session(), "/attachments/2025/in.gif#x");  // a link that stays inside
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_EQ(linked->mime, "image/gif");

  // The message shows which check stopped the URL. The type is looked at before the path, so the
  // URLs meant to fail on their path all end in .png.
  struct Case {
    std::string url, error;
  } cases[] = {
      {"https://example.com/a.png", "非本地图片地址"},
      {"attachments/2025/a.png", "非本地图片地址"},
      {"/attachments/2025/a.svg", "不支持的图片类型: \".svg\""},
      {"/attachments/2025/noext", "不支持的图片类型: \"\""},
      {"/attachments/v1.2/file", "不支持的图片类型: \"\""},
      {"/attachments/../secret.png", "非法图片路径"},
      {"/attachments/2025/../../secret.png", "非法图片路径"},
      {"/attachments/2025/link.png", "非法图片路径"},  // leads out of the folder
      {"/attachments/2025/empty.png", "图片大小非法"},
      {"/attachments/2025/over.jpg", "图片大小非法"},
      {"/attachments/dir.png", "图片大小非法"},
  };
  for (const Case& c : cases) {
    Result<ImageFile> got = imageFileBytes(session(), c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
  }
  Result<ImageFile> missing = imageFileBytes(session(), "/attachments/2025/none.png");
  ASSERT_FALSE(missing.ok());
  // Searched for as a part, because the message also carries the path of the file.
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);

  // The URL names a file that exists in the test vault; what is refused is the session without a
  // vault.
  VaultSession none;
  EXPECT_EQ(imageFileBytes(none, "/attachments/2025/a.PNG").error().message(), "非法图片路径");
}

// An unreadable picture gives a default size, so the comparison fails instead of an empty optional
// being read.
ImageSize SizeOf(const ImageFile& f) { return ReadImageSize(f.bytes).value_or(ImageSize{}); }

TEST(DownsampleForModelTest, SizesAndWhiteBackground) {
  struct Case {
    // 1568 is the last side left alone. 1569x1000 gives 1000 * 1568 / 1569 = 999.36, cut to 999;
    // 1600x1 keeps a height of 1; 1000x4000 is scaled by its height, 0.392, to a width of 392.
    int w, h, want_w, want_h;
  } cases[] = {{1568, 1000, 1568, 1000}, {1569, 1000, 1568, 999}, {1600, 1, 1568, 1}, {1000, 4000, 392, 1568}};
  for (const Case& c : cases) {
    ImageFile in{EncodeTestBMP(c.w, c.h, SolidPixels(c.w, c.h, 0, 90, 200)), "image/bmp"};
    const ImageFile out = downsampleForModel(in);
    const ImageSize size = SizeOf(out);
    EXPECT_EQ(size.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.want_h) << c.w << "x" << c.h;
    const bool shrunk = c.w > kModelImageSide || c.h > kModelImageSide;
    EXPECT_EQ(out.mime, shrunk ? "image/jpeg" : "image/bmp");
    if (!shrunk) {
      EXPECT_EQ(out.bytes, in.bytes);
    }
  }

  // A large transparent PNG comes back a JPEG on white.
  ScopedLogCapture cap;
  // The pixels are black with alpha 0, so a conversion that merely dropped the alpha would come
  // out black, not white. The height is 300 * 0.784 = 235.2, cut to 235.
  const ImageFile clear = downsampleForModel({EncodeTestPNG(2000, 300, SolidPixels(2000, 300, 0, 0, 0, 0)), "image/png"});
  EXPECT_EQ(clear.mime, "image/jpeg");
  const std::optional<RGBAImage> pic = DecodeImage(clear.bytes, 1u << 24);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 1568);
  EXPECT_EQ(pic->height, 235);
  // JPEG is lossy, so the white is allowed to be slightly off 255.
  EXPECT_GE(pic->pixels[0], 250);
  EXPECT_GE(pic->pixels[1], 250);
  bool logged = false;
  // The match stops at the bracket, as the byte counts after it depend on the encoder.
  for (const std::string& l : cap.Lines()) logged |= l.find("[chat] downsampled image 2000x300 -> 1568x235 (") == 0;
  EXPECT_TRUE(logged);

  // Undecodable, or declaring more than 50 megapixels: sent as stored.
  const ImageFile broken{PNGHeaderOnly(3000, 3000), "image/png"};
  // 9 million pixels are under the limit, so this one goes as far as the decoder and fails there
  // for lack of pixel data.
  EXPECT_EQ(downsampleForModel(broken).bytes, broken.bytes);
  const ImageFile huge{PNGHeaderOnly(8000, 7000), "image/png"};
  // 56 million pixels are over the limit of 50 million, so this one is returned before any
  // decoding.
  EXPECT_EQ(downsampleForModel(huge).bytes, huge.bytes);
  const ImageFile junk{"not a picture", "image/gif"};
  EXPECT_EQ(downsampleForModel(junk).mime, "image/gif");
}

TEST_F(ChatImagesTest, PartsKeepToTheBudget) {
  // Data URIs of 2000, 1500 and 500 characters against a budget of 3000:
  // the second does not fit, the third still does.
  auto uri_len = [](size_t bytes) { return std::string("data:image/gif;base64,").size() + (bytes + 2) / 3 * 4; };
  const size_t prefix = uri_len(0);
  // Base64 turns each 3 bytes into 4 characters, and the division rounds down to whole groups.
  // With the prefix of 22 characters, a length of 2000 gives 1482 bytes and a URI of 1998; 1500
  // and 500 give 1498 and 498.
  auto bytes_for = [&](size_t len) { return (len - prefix) / 4 * 3; };
  Put("a.gif", std::string(bytes_for(2000), 'a'));
  Put("b.gif", std::string(bytes_for(1500), 'b'));
  Put("c.gif", std::string(bytes_for(500), 'c'));
  ScopedLogCapture cap;
  // The running total is 1998 after a.gif. The missing file adds nothing, b.gif would make 3496
  // and is left out without being counted, and c.gif brings it to 2496.
  const std::vector<ContentPart> parts = imagePartsFromURLs(
      session(), {"/attachments/a.gif", "/attachments/missing.gif", "/attachments/b.gif", "/attachments/c.gif"}, 3000);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, "image_url");
  EXPECT_EQ(parts[0].detail, "auto");
  EXPECT_EQ(parts[0].image_url, "data:image/gif;base64," + Base64Encode(std::string(bytes_for(2000), 'a')));
  EXPECT_EQ(parts[1].image_url, "data:image/gif;base64," + Base64Encode(std::string(bytes_for(500), 'c')));
  const std::vector<std::string> lines = cap.Lines();
  auto has = [&](const std::string& s) {
    for (const std::string& l : lines) {
      if (l.find(s) == 0) return true;
    }
    return false;
  };
  // The check ends before the error text, which is not this test's concern.
  EXPECT_TRUE(has("[chat] skipping image \"/attachments/missing.gif\": "));
  EXPECT_TRUE(has("[chat] total image size over limit, skipping \"/attachments/b.gif\""));
  EXPECT_TRUE(imagePartsFromURLs(session(), {}).empty());
}

}  // namespace
}  // namespace qel
