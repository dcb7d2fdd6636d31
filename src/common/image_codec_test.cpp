/*
 * Exercises the picture codec end to end on small pictures built in memory, so the sizes and
 * pixels to expect are known in advance. Each test encodes or fills a picture, passes it through
 * the size reader, decoder, scaler or encoder, and checks the result or the refusal. The tests
 * share no state. The last one feeds altered inputs through the same calls and looks at no result,
 * only that they return.
 */
#include "common/image_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/fuzz_test_support.h"
#include "common/image_test_support.h"

namespace qel {
namespace {

TEST(ImageCodecTest, EveryFormatDecodes) {
  const std::vector<uint8_t> px = SolidPixels(3, 2, 10, 200, 30);
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;
  } cases[] = {
      {"png", EncodeTestPNG(3, 2, px), 3, 2},   {"bmp", EncodeTestBMP(3, 2, px), 3, 2},
      {"jpeg", EncodeTestJPEG(3, 2, px), 3, 2}, {"webp", EncodeTestWebP(3, 2, px), 3, 2},
      {"gif", TestGIF(), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ImageSize> size = ReadImageSize(c.bytes);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.w);
    EXPECT_EQ(size->height, c.h);
    const std::optional<RGBAImage> pic = DecodeImage(c.bytes, 100);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->pixels.size(), static_cast<size_t>(c.w * c.h * 4));
    // One pixel under the picture's area: 5 for the 3x2 pictures, 1 for the 2x1 GIF.
    EXPECT_FALSE(DecodeImage(c.bytes, static_cast<uint64_t>(c.w * c.h - 1)));  // over the allowed pixels
  }
  const std::optional<RGBAImage> gif = DecodeImage(TestGIF(), 100);
  ASSERT_TRUE(gif);
  // A red pixel, then a blue one, both with alpha 255. Reading 8 bytes relies on the 2 * 1 * 4
  // size checked in the loop.
  EXPECT_EQ(std::vector<uint8_t>(gif->pixels.begin(), gif->pixels.begin() + 8),
            (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
  EXPECT_FALSE(ReadImageSize("not a picture"));
  EXPECT_FALSE(ReadImageSize(""));
  // Its 16 pixels are within the cap of 100, so the cap is not what refuses it.
  EXPECT_FALSE(DecodeImage(PNGHeaderOnly(4, 4), 100));  // a header without pixels
}

TEST(ImageCodecTest, ScaleOntoWhiteAndEncode) {
  // A transparent picture turns white; an opaque one keeps its colour.
  RGBAImage clear{40, 20, SolidPixels(40, 20, 0, 0, 0, 0)};
  // Alpha 0 everywhere makes each filtered sum 0, leaving 0 + 255 * (1 - 0) = 255 in every
  // channel.
  std::optional<RGBImage> white = ScaleOntoWhite(clear, 10, 5);
  ASSERT_TRUE(white);
  for (uint8_t v : white->pixels) ASSERT_EQ(v, 255);
  RGBAImage red{40, 20, SolidPixels(40, 20, 255, 0, 0)};
  // Full opacity takes the three-channel path. The weights sum to 1, so a flat colour survives the
  // scaling.
  std::optional<RGBImage> small = ScaleOntoWhite(red, 10, 5);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->pixels[0], 255);
  EXPECT_EQ(small->pixels[1], 0);
  EXPECT_FALSE(ScaleOntoWhite(red, 0, 5));
  EXPECT_FALSE(ScaleOntoWhite(RGBAImage{}, 1, 1));

  const std::string jpeg = EncodeJPEG(*small, 85);
  const std::optional<ImageSize> size = ReadImageSize(jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 10);
  EXPECT_EQ(size->height, 5);
  EXPECT_EQ(EncodeJPEG(RGBImage{}, 85), "");
}

// A JPEG shrunk in the decoder: the smallest eighth that keeps the longer
// side long enough.
TEST(ImageCodecTest, JPEGDecodedAtAScale) {
  const std::string jpeg = EncodeTestJPEG(64, 48, SolidPixels(64, 48, 200, 30, 30));
  // With a longer side of 64, M eighths give 8 * M pixels. A minimum of 20 or 24 stops at M = 3
  // (24x18), while 25 needs M = 4 (32x24). 100 cannot be met, so the full size comes out; 1 stops
  // at the floor, M = 1.
  struct Case {
    int min_long_side, width, height;
  } cases[] = {{0, 64, 48}, {20, 24, 18}, {24, 24, 18}, {25, 32, 24}, {64, 64, 48}, {100, 64, 48}, {1, 8, 6}};
  for (const Case& c : cases) {
    std::optional<RGBAImage> pic = DecodeImage(jpeg, 1 << 20, c.min_long_side);
    ASSERT_TRUE(pic) << c.min_long_side;
    EXPECT_EQ(pic->width, c.width) << c.min_long_side;
    EXPECT_EQ(pic->height, c.height) << c.min_long_side;
    // JPEG is lossy, so the colour is only near 200; alpha is filled in by the decoder and exact.
    EXPECT_NEAR(pic->pixels[0], 200, 8);
    EXPECT_EQ(pic->pixels[3], 255);
  }
  // The pixel cap is of the full size.
  EXPECT_FALSE(DecodeImage(jpeg, 64 * 48 - 1, 8));
}

// Decoding and scaling in one pass gives what the two steps give, for a
// JPEG streamed from its decoder and for a PNG alike.
TEST(ImageCodecTest, DecodeOntoWhiteMatchesDecodeThenScale) {
  std::vector<uint8_t> px(64 * 48 * 4);
  // Alpha stays 255 so that ScaleOntoWhite filters three channels, as the streamed JPEG path does;
  // the exact pixel comparison below depends on that.
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>((i * 37) % 251);
  for (const std::string& bytes : {EncodeTestJPEG(64, 48, px), EncodeTestPNG(64, 48, px)}) {
    const bool jpeg = bytes[0] == '\xFF';
    // 7x30 has another shape than the source: the height governs, 30 / 48 * 64 = 40, so the JPEG
    // is decoded at 40x30 and then narrowed to 7.
    struct Case {
      int width, height;
    } cases[] = {{20, 15}, {40, 30}, {64, 48}, {7, 30}};
    for (const Case& c : cases) {
      // The eighth the one-pass decode takes for that target.
      const int long_side = static_cast<int>(std::ceil(std::max(c.width / 64.0, c.height / 48.0) * 64 - 1e-9));
      // The long side must follow the same formula as DecodeOntoWhite, or the two results would
      // start from different decode scales.
      std::optional<RGBAImage> whole = DecodeImage(bytes, 1 << 20, jpeg ? long_side : 0);
      ASSERT_TRUE(whole);
      std::optional<RGBImage> two_steps = ScaleOntoWhite(*whole, c.width, c.height);
      std::optional<RGBImage> one_pass = DecodeOntoWhite(bytes, 1 << 20, c.width, c.height);
      ASSERT_TRUE(two_steps && one_pass) << c.width;
      EXPECT_EQ(one_pass->width, c.width);
      EXPECT_EQ(one_pass->height, c.height);
      EXPECT_EQ(one_pass->pixels, two_steps->pixels) << jpeg << " " << c.width << "x" << c.height;
    }
    EXPECT_FALSE(DecodeOntoWhite(bytes, 64 * 48 - 1, 8, 6));  // the cap is of the full size
    EXPECT_FALSE(DecodeOntoWhite(bytes, 1 << 20, 0, 6));
  }
  // The first three bytes select the JPEG branch, so the refusal comes from libjpeg's header read.
  EXPECT_FALSE(DecodeOntoWhite("\xFF\xD8\xFF\xE0 not a picture", 1 << 20, 8, 6));
}

// A Huffman table declaring more than 256 codes is refused, header read
// included.
TEST(ImageCodecTest, JPEGWithTooManyHuffmanCodesIsRefused) {
  std::string jpeg = EncodeTestJPEG(8, 8, SolidPixels(8, 8, 9, 9, 9));
  const size_t dht = jpeg.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  ASSERT_TRUE(ReadImageSize(jpeg));
  // The 16 code counts start 5 bytes in, after the marker (2), the segment length (2) and the
  // table id (1).
  for (size_t i = 0; i < 16; ++i) jpeg[dht + 5 + i] = static_cast<char>(17);  // 272 codes
  EXPECT_FALSE(ReadImageSize(jpeg));
  EXPECT_FALSE(DecodeImage(jpeg, 1000));
}

TEST(ImageCodecFuzzTest, DecodersNeverCrash) {
  // Half-transparent pixels, so that pictures keeping their alpha reach the four-channel filter
  // too.
  const std::vector<uint8_t> px = SolidPixels(9, 7, 1, 2, 3, 128);
  Fuzz({EncodeTestPNG(9, 7, px), EncodeTestBMP(9, 7, px), EncodeTestJPEG(9, 7, px), EncodeTestWebP(9, 7, px),
        TestGIF()},
       4000, [](const std::string& bytes) {
         (void)ReadImageSize(bytes);
         std::optional<RGBAImage> pic = DecodeImage(bytes, 1 << 20);
         if (pic) (void)ScaleOntoWhite(*pic, 3, 2);
         (void)DecodeImage(bytes, 1 << 20, 4);
         (void)DecodeOntoWhite(bytes, 1 << 20, 5, 3);
       });
}

}  // namespace
}  // namespace qel
