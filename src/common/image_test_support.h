// For tests only: pictures made in memory, in the formats the decoders read.
#ifndef QEL_COMMON_IMAGE_TEST_SUPPORT_H_
#define QEL_COMMON_IMAGE_TEST_SUPPORT_H_

#include <stb_image_write.h>
#include <webp/encode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel {

// Pixels of one colour (RGBA).
inline std::vector<uint8_t> SolidPixels(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  return px;
}

inline void AppendTo(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

inline std::string EncodeTestPNG(int w, int h, const std::vector<uint8_t>& rgba) {
  std::string out;
  stbi_write_png_to_func(AppendTo, &out, w, h, 4, rgba.data(), w * 4);
  return out;
}
inline std::string EncodeTestBMP(int w, int h, const std::vector<uint8_t>& rgba) {
  std::string out;
  stbi_write_bmp_to_func(AppendTo, &out, w, h, 4, rgba.data());
  return out;
}
inline std::string EncodeTestJPEG(int w, int h, const std::vector<uint8_t>& rgba) {
  std::string out;
  stbi_write_jpg_to_func(AppendTo, &out, w, h, 4, rgba.data(), 90);
  return out;
}
inline std::string EncodeTestWebP(int w, int h, const std::vector<uint8_t>& rgba) {
  uint8_t* data = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &data);
  std::string out(reinterpret_cast<char*>(data), n);
  WebPFree(data);
  return out;
}
// A 2x1 GIF: one red and one blue pixel.
inline std::string TestGIF() {
  static const unsigned char kGif[] = {
      'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,  // screen 2x1, global table of 2
      0xFF, 0, 0, 0, 0, 0xFF,                                // red, blue
      0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0,                       // image 2x1
      2, 2, 0x44, 0x0A, 0,                                   // LZW: clear, 0, 1, end
      0x3B};
  return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
}
// A PNG that is only its signature and header, declaring w x h.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  be32(13);
  s += "IHDR";
  be32(w);
  be32(h);
  s += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // CRC, not checked by a header read
  return s;
}

}  // namespace qel

#endif  // QEL_COMMON_IMAGE_TEST_SUPPORT_H_
