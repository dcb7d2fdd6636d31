// Pictures in memory: the size a picture's header declares, its pixels,
// a Catmull-Rom scale onto a white canvas and JPEG encoding. PNG, GIF (its
// first frame) and BMP go through stb_image, JPEG through libjpeg-turbo,
// WebP through libwebp.
//
//   std::optional<ImageSize> size = ReadImageSize(bytes);       // header only
//   std::optional<RGBAImage> pic = DecodeImage(bytes, 50'000'000);
//   std::optional<RGBImage> small = ScaleOntoWhite(*pic, 1568, 1176);
//   std::string jpeg = EncodeJPEG(*small, 85);
//   // or, decoding and scaling in one pass:
//   std::optional<RGBImage> shrunk = DecodeOntoWhite(bytes, 50'000'000, 1568, 1176);
//
// Every function takes bytes from outside: a damaged or hostile picture
// gives nullopt (or an empty text), never a crash, and nothing is decoded
// beyond the pixel count the caller allows.
#ifndef QEL_COMMON_IMAGE_CODEC_H_
#define QEL_COMMON_IMAGE_CODEC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Decoded pixels, rows top to bottom, no padding.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, alpha not premultiplied
};
struct RGBImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

// The width and height the picture's header declares; nullopt when no
// decoder knows the bytes.
std::optional<ImageSize> ReadImageSize(std::string_view bytes);

// The picture's pixels; nullopt when it does not decode, is empty, or
// declares more than `max_pixels` pixels (checked before decoding). With
// `min_long_side`, a JPEG may come out smaller than its full size, at
// 1/8, 2/8, ... of it, with the longer side still at least that long
// (it is scaled in the decoder, at a fraction of the cost).
std::optional<RGBAImage> DecodeImage(std::string_view bytes, uint64_t max_pixels, int min_long_side = 0);

// `src` scaled to width x height with the Catmull-Rom kernel and laid over
// opaque white (transparent areas turn white). nullopt for an empty source
// or size.
std::optional<RGBImage> ScaleOntoWhite(const RGBAImage& src, int width, int height);

// The picture decoded and scaled as ScaleOntoWhite does; nullopt as for
// DecodeImage. A JPEG is decoded at the smallest eighth of its size that
// still covers width x height, its rows going into the scaler as they come,
// so the whole picture is never in memory.
std::optional<RGBImage> DecodeOntoWhite(std::string_view bytes, uint64_t max_pixels, int width, int height);

// Baseline JPEG at `quality` (1 to 100); empty when encoding fails.
std::string EncodeJPEG(const RGBImage& image, int quality);

}  // namespace qel

#endif  // QEL_COMMON_IMAGE_CODEC_H_
